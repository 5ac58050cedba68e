// SSL contexts of the library and the decision whether a peer is trusted.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATSSL_DEFAULT_CIPHERS "HIGH:MEDIUM:!eNULL:!aNULL:!SSLv2"
#define ATSSL_ENULL_CIPHERS   "eNULL:!aNULL"
#define ATSSL_DH_CIPHERS      "DH"
// The protocol options every context gets.
#define ATSSL_CTX_OPTIONS \
    (SSL_OP_ALL | SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_LEGACY_SERVER_CONNECT)

// Kinds of the own credential's first certificate.
#define AT_CERT_KIND_ORDINARY 0
#define AT_CERT_KIND_RB       1
#define AT_CERT_KIND_AB       2

SSL_CTX* sslctxhandler_getctxobject(zelkat_handle_t handle);
typedef struct atssl_trust_watch_s atssl_trust_watch_t;
// The same with every trust file the context's store reads recorded in the
// watch (sslsrvctx.h), whose lookup comes first in the store.
SSL_CTX* sslctxhandler_getwatchedctx(zelkat_handle_t handle, atssl_trust_watch_t* watch);
int verify_callback(int preverify_ok, X509_STORE_CTX* store);
int JITVerify(zelkat_handle_t handle, X509* cert, STACK_OF(X509)* untrusted, int no_refresh, unsigned flags);
int chk_refresh(zelkat_handle_t handle);

int my_credmgr_get_clock_skew_tolerance(zelkat_handle_t handle);
int my_credmgr_get_use_system_default_trust_dir(zelkat_handle_t handle);
int my_certstore_get_sys_def_certstore_directory(zelkat_handle_t handle, at_string_t* out);
int my_credmgr_get_trusted_store_directory(zelkat_handle_t handle, at_string_t* out);
int my_cred_mgr_get_rsa_privkey(zelkat_handle_t handle, int kind, EVP_PKEY** out, int is_local_host);

// which 0 registers the three slots; 1 SSL, 2 context, 3 session slot.
int sslutl_get_at_data_index(int which);
int sslutl_get_session(const char* text, int length, SSL_SESSION** out);
#define SSLUTL_REFUSE_EXPIRED 8
int sslutl_get_session_t(char* text, zelkat_session_t** out, zelkat_session_t** parent, unsigned flags);

// The security rule of the library: level 1 with named exceptions.
int atssl_security_cb(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex);
// A certificate that is not yet valid, within the tolerance of now.
int atssl_not_yet_valid_ok(X509* cert, int tolerance);

#ifdef __cplusplus
}
#endif
