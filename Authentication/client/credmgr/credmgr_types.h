// Records shared by the credential manager, its stores and their callers:
// store details, credentials as PEM text, and lists of certificate chains.
#pragma once

#include <openssl/safestack.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKAT_STORE_TYPE_FILE 0

// One chained block; the directory text is its child.
typedef struct zelkat_store_details_s {
    int store_type;
    union {
        struct {
            struct {
                char* utf8_dir_name;
                void* reserved;   // NULL in every record the library builds
            } details;
        } file;
    } u;
    int obfuscated;
} zelkat_store_details_t;

// NUL-terminated PEM text of one certificate chain, leaf first, in one
// library block. Arrays of credentials are one block of pointers with every
// text chained to it.
typedef char* zelkat_credential_t;

// A list of certificate chains.
typedef STACK_OF(X509) STACK_OF_X509;
DEFINE_STACK_OF(STACK_OF_X509)

typedef STACK_OF(STACK_OF_X509) STACK_OF_STACK_OF_X509;

// Frees every chain with its certificates, then the list; NULL is ignored.
void sk_STACK_OF_STACK_OF_X509_free(STACK_OF_STACK_OF_X509* list);

#ifdef __cplusplus
}
#endif
