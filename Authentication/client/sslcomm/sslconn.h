// The connection object behind every secure-connection handle: one SSL
// object on one socket, its context, the handle that supplies keys and
// trust, the security service and the client's session information.
#pragma once

#include <openssl/ssl.h>

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atssl_csinfo_s atssl_csinfo_t;
typedef struct atssl_map_node_s atssl_map_node_t;

// Service masks: 1 << zelkat_secservice_t.
#define SSLCONN_MASK_VERIFY   1u
#define SSLCONN_MASK_NOVERIFY 2u
#define SSLCONN_MASK_ENULL    4u
#define SSLCONN_MASK_DH       8u
#define SSLCONN_MASK_OPTIONAL 16u

// Call flags of the Ex calls.
#define SSLCONN_FLAG_NO_REFRESH   1u
#define SSLCONN_FLAG_NO_SCACHE    2u
#define SSLCONN_FLAG_RENEW_SCACHE 4u

typedef struct sslconn_s {
    zelkat_handle_t handle;
    SSL_CTX* ctx;
    int ctx_shared;
    SSL* ssl;
    X509* peer_cert;
    unsigned service_mask;
    int verify_failed;
    int cert_kind;
    int is_lhc;
    atssl_csinfo_t* csinfo;
    int ex_data_set;
    zelkat_comm_extn_t* extns;
    int extn_count;
    unsigned call_flags;
    BIO* tap;   // the record tap under the SSL object (hand-over)
} sslconn_t;

sslconn_t* sslconn_new(zelkat_handle_t handle, unsigned call_flags);
// A server connection without a handle: it borrows the process's first
// handle as sslconn_new does, and takes the context kept for that handle and
// the credential it will present (sslsrvctx.h).
sslconn_t* sslconn_new_accepting(const char* credential);
int sslconn_initialize(sslconn_t* c, const char* credential, unsigned mask, zelkat_comm_extn_t* extns, int count,
                       unsigned call_flags, int is_client);
int sslconn_masktoservice(sslconn_t* c);
int sslconn_setfd(sslconn_t* c, int fd);
void sslconn_delete(sslconn_t* c);

int sslconn_connect(sslconn_t* c);
int sslconn_accept(sslconn_t* c);
int sslconn_recv(sslconn_t* c, void* buffer, int length);
int sslconn_send(sslconn_t* c, const void* buffer, int length);
int sslconn_close(sslconn_t* c);
int sslconn_unidirclose(sslconn_t* c);
int sslconn_sslpending(sslconn_t* c);

SSL* sslconn_getsslobject(sslconn_t* c);
X509* sslconn_peercertificate(sslconn_t* c);
unsigned sslconn_getservicemask(sslconn_t* c);
int sslconn_getfd(sslconn_t* c);
// With 1, the records written next are gathered; with 0 they go out in one
// write: 0, or -1 when they could not (the connection is then unusable).
int sslconn_hold(sslconn_t* c, int on);
// Bounds the waits of the reads and writes from now on to the given seconds
// (0: unbounded); past it they fail with errno ETIMEDOUT, and so does every
// later one. Unbounded unless set, as non-blocking callers need.
void sslconn_set_wait_bound(sslconn_t* c, int seconds);
void sslconn_seterrno(int value);

int sslconn_loadchain(sslconn_t* c, const char* credential);
int sslconn_loadkey(sslconn_t* c);
// Drops what the connections keep for a handle (all handles with null):
// the server contexts of its connections without a handle.
void sslconn_forget_kept(zelkat_handle_t handle);
int sslconn_getpeercertificate(sslconn_t* c, zelkat_credential_t* out);
// Attaches the peer's certificate to the connection (as the above does)
// without building its credential text.
int sslconn_keeppeercertificate(sslconn_t* c);
// zelkAtSecConnConnectEx without a peer identifier, for callers that have no
// use for the peer's credential text: it is not built.
int sslconn_connect_without_peer_text(zelkat_handle_t handle, int socket, const char* credential,
                                      zelkat_secservice_t service, unsigned flags, zelkat_connhandle_t* conn);
int sslconn_setverifymode(sslconn_t* c, int mode);

int sslconn_set_ex_data(sslconn_t* c);
sslconn_t* sslconn_get_ex_data(const SSL* ssl);
int sslconn_set_csinfo(sslconn_t* c, SSL_SESSION* session, atssl_map_node_t* node);
int sslconn_remove_csinfo(sslconn_t* c);

int zelkat_comm_extn_sni_callback(SSL* ssl, int* alert, void* arg);

#ifdef __cplusplus
}
#endif
