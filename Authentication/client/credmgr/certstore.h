// The certificate store on disk: one PEM chain per identity and broker in
// one directory, trusted certificates in a hashed directory, all behind one
// thread-and-file lock per store.
#pragma once

#include <openssl/x509.h>

#include "at_lock.h"
#include "at_string.h"
#include "credmgr_types.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CERTSTORE_KIND_USER   0
#define CERTSTORE_KIND_SYSTEM 1
#define CERTSTORE_KIND_LHC    2

#define CERTSTORE_LOCK_FILE   "CertStore.lock"
#define CERTSTORE_TRUSTED_DIR "trusted"
#define CERTSTORE_DEFAULT_BROKER_PORT 2821

typedef struct zelkat_certstore_s zelkat_certstore_t;
typedef int (*zelkat_session_cb_t)(void* cookie, X509* cert, int reserved);
typedef void (*certstore_empty_slot_t)(void);

typedef struct zelkat_certstore_method_s {
    int (*finalize)(zelkat_certstore_t* store);
    certstore_empty_slot_t slot1, slot2;
    int (*retrieve_cert_chains)(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                                const zelkat_brokerinfo_t* broker, STACK_OF_STACK_OF_X509** out);
    int (*delete_credentials)(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                              const zelkat_brokerinfo_t* broker, int* count);
    int (*store_certificate_chain)(zelkat_certstore_t* store, STACK_OF(X509)* chain, const zelkat_userinfo_t* user,
                                   const zelkat_brokerinfo_t* broker, X509* renewed);
    certstore_empty_slot_t slot6;
    int (*add_trustpoint)(zelkat_certstore_t* store, X509* cert, const unsigned char* digest);
    int (*remove_trustpoint)(zelkat_certstore_t* store, X509* cert);
    int (*add_trustpoint_from_chain)(zelkat_certstore_t* store, STACK_OF(X509)* chain, const unsigned char** digests,
                                     int count, int mode, int* added);
    certstore_empty_slot_t slot10, slot11, slot12, slot13;
    int (*get_all_cert_chains)(zelkat_certstore_t* store, STACK_OF_STACK_OF_X509** out);
    int (*get_all_trustpoints)(zelkat_certstore_t* store, STACK_OF(X509)** out);
    int (*delete_expired_credentials)(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                                      const zelkat_brokerinfo_t* broker, int* count);
    int (*delete_credential)(zelkat_certstore_t* store, X509* cert);
    certstore_empty_slot_t slot18, slot19;
    int (*get_trusted_store_directory)(zelkat_certstore_t* store, at_string_t* out);
    certstore_empty_slot_t slot21;
    int (*set_session_cache_cb_data)(zelkat_certstore_t* store, void* cookie, zelkat_session_cb_t cb);
} zelkat_certstore_method_t;

struct zelkat_certstore_s {
    zelkat_store_details_t* details;
    int tolerance;
    const zelkat_certstore_method_t* method;
    int kind;
    void* session_cookie;
    zelkat_session_cb_t session_cb;
};

typedef struct zelkat_file_certstore_s {
    zelkat_certstore_t base;
    at_tflock_t* lock;
} zelkat_file_certstore_t;

zelkat_certstore_t* certstore_new(void* reserved, const zelkat_store_details_t* details, int kind, int tolerance);
zelkat_certstore_t* file_certstore_new(void* reserved, const zelkat_store_details_t* details, int kind,
                                       int tolerance);
int zelkat_certstore_t_initialize(zelkat_certstore_t* store, const zelkat_store_details_t* details, int kind,
                                  int tolerance);
int zelkat_file_certstore_t_initialize(zelkat_file_certstore_t* store, const zelkat_store_details_t* details,
                                       int kind, int tolerance);
int zelkat_certstore_t_finalize(zelkat_certstore_t* store);
int zelkat_file_certstore_t_finalize(zelkat_certstore_t* store);
const zelkat_certstore_method_t* get_zelkat_certstore_t_method(void);
const zelkat_certstore_method_t* get_zelkat_file_certstore_t_method(void);
// Finalizes through the table and releases the block; NULL is ignored.
void certstore_free(zelkat_certstore_t* store);

// The file name of a credential without ".0": the subject hash of the user
// record's name (or of the certificate's subject), and "-host!port" when a
// broker with a host is given.
int make_file_filter(const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker, const X509* cert,
                     at_string_t* out);
// The subject-name hash as the store names files: eight lower-case hex digits.
int certstore_name_hash(const X509_NAME* name, at_string_t* out);

// Reading.
int load_chain_from_disk(const char* path, STACK_OF(X509)** out);
int load_from_disk(const char* path, X509** out);
int is_valid_cert(const X509* cert, int tolerance);

// The broker parts of a credential file name (exposed for tests and fuzzing).
typedef struct certstore_fname_parts_s {
    at_string_t host;
    int port;
    int trel_port;
    at_string_t service_id;
} certstore_fname_parts_t;
int certstore_split_fname(const char* name, certstore_fname_parts_t* out);
void certstore_fname_parts_fini(certstore_fname_parts_t* parts);

#ifdef __cplusplus
}
#endif
