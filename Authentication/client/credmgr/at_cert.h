// The certificate toolkit: private extensions and certificate types, field
// readers, conversions between PEM text, certificates and credentials, and
// make_cert.
#pragma once

#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "at_string.h"
#include "credmgr_types.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKAT_CREDENTIAL_VERSION 23
#define ZELKAT_LOCALHOST_OU "__BrokerLocalHostAuth__"

// Certificate type codes (rows of at_extn_table).
#define AT_CERT_ROOT              1
#define AT_CERT_LOCALBROKER       2
#define AT_CERT_BROKER            3
#define AT_CERT_CREDENTIAL        4
#define AT_CERT_WEBCREDENTIAL     5
#define AT_CERT_CANPROXY          6
#define AT_CERT_CANACCEPTPROXY    7
#define AT_CERT_CANANDACCEPTPROXY 8

typedef struct at_extn_row_s {
    int code;
    const char* constraints;
    const char* name;
} at_extn_row_t;
extern const at_extn_row_t at_extn_table[8];

extern int NID_ZELKAT_EXT;
extern int NID_ZELKAT_CREDENTIAL_VERSION;
extern int NID_ZELKAT_GROUPS;
extern int NID_ZELKAT_GSSNAME;
extern int NID_ZELKAT_UUID;
extern int NID_ZELKAT_AUTH_PLUGIN;

// Registration (library start-up).
int register_OIDs(void);
int unregister_OIDs(void);

// The clock the certificate routines read; tests replace it.
time_t at_cert_now(void);
void at_cert_set_clock(time_t (*clock)(void));

// Private extension readers.
int get_at_extn_with_nid(const X509* cert, int nid, at_string_t* out);
int get_cert_type(const X509* cert, at_string_t* out);
int get_groups(const X509* cert, at_string_t* out);
int get_gss_name(const X509* cert, at_string_t* out);
int get_uuid_name(const X509* cert, at_string_t* out);
int get_auth_plugin_name(const X509* cert, at_string_t* out);

// Type predicates.
int get_is_CA(const X509* cert, int* out);
int check_extensions(const X509* cert, int type);
int is_auth_broker(const X509* cert);
int is_web_credential(const X509* cert);
int is_can_proxy(const X509* cert);
int is_can_accept_proxy(const X509* cert);
int is_rb_auth_broker(const X509* cert);
int is_root(const X509* cert);

// Field readers. The one-line name is "/" + field=value per entry ("+"
// between the entries of one multi-valued part), each value its own UTF-8
// text, unescaped but for control characters ("\0A").
int get_str_X509_NAME(const X509_NAME* name, at_string_t* out);
int get_subject_name(const X509* cert, at_string_t* out);
int get_issuer_name(const X509* cert, at_string_t* out);
int get_prpl_details(const char* subject, at_string_t* domaintype, at_string_t* domainname, at_string_t* principal,
                     int flags);
// The same details read from the name's own entries (O, OU, CN as UTF-8),
// so that no value is mistaken for a separator; a value that is no text
// fails with 0x6062.
int get_prpl_details_X509(const X509_NAME* name, at_string_t* domaintype, at_string_t* domainname,
                          at_string_t* principal, int flags);
int get_serial_number(const X509* cert, at_string_t* out);
int get_expiry_time(const X509* cert, at_string_t* out);
int has_expired(const X509* cert, int tolerance);
int get_hash(const X509* cert, unsigned char out[20]);
int cert_is_in_chain(const STACK_OF_STACK_OF_X509* list, const STACK_OF(X509)* chain);

// Names.
int create_X509_name(const zelkat_userinfo_t* user, X509_NAME** out);
int convert_to_cannonical_form(const char* domaintype, const char* value, at_string_t* out);
int add_entry_to_X509_NAME(X509_NAME* name, const char* field, const char* value);

// Conversions.
int to_X509(char** credential, X509** out);
int to_STACK_OF_X509(const char* text, STACK_OF(X509)** out);
// Like to_STACK_OF_X509 over a buffer that need not end with a NUL; counts
// the PEM objects seen.
int pem_to_certs(const char* data, int length, STACK_OF(X509)** out, int* objects);
// The chain of a certificate reply, read as to_STACK_OF_X509 reads it, except
// for a leaf holding exactly the SubjectPublicKeyInfo DER given (the key
// sent): its public key is not built (X509_get0_pubkey gives null), since
// that is the dearest step of reading the new leaf. Other leaves are read in full.
int to_issued_chain(const char* text, const unsigned char* spki, long spki_len, STACK_OF(X509)** out);
// The library context in which a certificate is read without building its
// public key (it holds only the "null" provider); null when it cannot be made.
OSSL_LIB_CTX* at_cert_keyless_context(void);
// 1 when the certificate's SubjectPublicKeyInfo is exactly these DER bytes.
int is_same_spki(const X509* cert, const unsigned char* spki, long length);
int to_zelkat_credential_t(const STACK_OF(X509)* chain, char** out, void** parent);
int to_zelkat_credential_ts(const STACK_OF_STACK_OF_X509* list, zelkat_credential_t** out, int* count);
int to_zelkat_credential_t_from_X509(const X509* cert, char** out, void** parent);
// A public key from SubjectPublicKeyInfo PEM text.
int to_RSA(const at_string_t* text, EVP_PKEY** out);

// Certificate making. Both key objects are taken over by the call (released
// on every path); pass distinct references.
int add_at_extn_with_nid(X509* cert, int nid, const char* text, int length);
int add_extensions(X509* cert, int version, int type, X509* signer, const at_string_t* groups,
                   const at_string_t* gss_name, const at_string_t* uuid);
__attribute__((visibility("default"))) int make_cert(const zelkat_userinfo_t* user, int type, long validity,
                                                     const at_string_t* groups, const at_string_t* gss_name,
                                                     const at_string_t* uuid, EVP_PKEY* pubkey,
                                                     const at_string_t* pubkey_text, X509* signer, void* reserved,
                                                     X509_NAME* issuer_name, const at_string_t* issuer_cn,
                                                     EVP_PKEY* signing_key, X509** out);

#ifdef __cplusplus
}
#endif
