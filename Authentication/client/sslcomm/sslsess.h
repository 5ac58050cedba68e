// The session cache of a library handle: client sessions kept by peer in
// memory (least recently used first out) and as files of the profile, and
// the server's ticket keys shared by every process of the profile.
#pragma once

#include <openssl/ssl.h>

#include "at_lock.h"
#include "at_string.h"
#include "sslconn.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCACHE_MODE_CLIENT   1
#define SCACHE_MODE_TICKETS  2
#define SCACHE_STORE_MEMORY  1
#define SCACHE_STORE_DISK    2
#define SCACHE_STORE_DB      4
#define SCACHE_STORE_FILES   8
#define SCACHE_SESSION_DIR   "sessions"
#define SCACHE_LOCK_FILE     "SessionStore.lock"
#define SCACHE_ALT_LINE      "AT_SESSION_FILE_NAME"

struct atssl_map_node_s {
    char* key;
    int key_len;
    SSL_SESSION* session;   // the cache's own copy
    int refs;               // the map and every csinfo pointing here
    int in_map;
    struct atssl_map_node_s* prev;
    struct atssl_map_node_s* next;
};

struct atssl_csinfo_s {
    char* peer_id;
    int peer_id_len;
    unsigned char session_id[32];
    int session_id_len;
    SSL_SESSION* session;
    atssl_map_node_t* node;
    unsigned char* ticket;
    int ticket_len;
    int had_cert;   // the connection presents a certificate
    char cert_hash[9];
};

typedef struct atssl_scache_s atssl_scache_t;

// What the SSL library no longer counts for a cache it does not keep.
typedef struct atssl_scache_stats_s {
    int cb_hits, misses, timeouts, cache_full;
} atssl_scache_stats_t;

struct atssl_scache_s {
    int mode;
    int cache_storage;
    int in_memory_size;
    int on_disk_size;
    int timeout;
    atssl_map_node_t* lru_head;
    atssl_map_node_t* lru_tail;
    void* map;
    at_string_t root_dir;
    void* db_handle;
    void* lock;                 // reader/writer lock of the map
    zelkat_handle_t handle;
    atssl_scache_stats_t stats; // updated atomically
    int entries;
    // The server's ticket keys as last read, so that a handshake does not
    // read the configuration and the key store; re-read after a minute or
    // when they expire.
    unsigned char ticket_params[48];
    long ticket_expires;
    long ticket_read_at;
    int ticket_cached;
};

int atssl_init_scache(zelkat_handle_t handle, SSL_CTX* ctx, zelkat_session_cache_params_t* params,
                      atssl_scache_t** out);
void atssl_free_scache(zelkat_handle_t handle, atssl_scache_t** cache);
// The server half of a handle's cache on a server context of another
// owner: the same ticket keys, session time-out and ticket checks, with
// sid_ctx as the session id context. Without a cache tickets stay off, as
// on the handle's own context.
void atssl_scache_serve(const atssl_scache_t* cache, SSL_CTX* ctx, const unsigned char* sid_ctx, unsigned sid_len);
int sslsess_load_peer_session(zelkat_handle_t handle, sslconn_t* conn, const char* cert_hash, const char* peer_id,
                              int peer_id_len);
int sslsess_cache_insert(SSL_CTX* ctx, atssl_scache_t* cache, sslconn_t* conn, SSL_SESSION* session, int lock);
int sslsess_cache_remove(SSL_CTX* ctx, atssl_scache_t* cache, atssl_map_node_t* node, const char* peer_key,
                         SSL_SESSION* session, int lock);
// After a client handshake: keep, renew or drop the session.
void sslsess_after_connect(sslconn_t* conn, atssl_scache_t* cache);
int atssl_delete_sessions(void* cache, X509* cert, int reserved);
int sslsess_ticket_key_cb(SSL* ssl, unsigned char key_name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                          EVP_MAC_CTX* hmac, int enc);
// The tickets' AES-128-CBC, fetched once under each state of the FIPS
// property; null when no provider offers it under the current state.
const EVP_CIPHER* sslsess_ticket_cipher(void);
// At the library's stop, with no connection left.
void sslsess_drop_ticket_ciphers(void);
// A ticket opened, or a session copied to make one, is read without building
// the peer's public key until this is called: by the ticket callbacks and
// after every call of the SSL library that may run a server handshake.
void sslsess_ticket_read_end(void);
int sslsess_get_ticket_params(zelkat_handle_t handle, at_tflock_t* held, unsigned char params[48]);
int atssl_lock_scache(zelkat_handle_t handle, int write, at_tflock_t** out);
void atssl_unlock_scache(at_tflock_t* lock);

// The session directory of a handle's profile; made 0700 when asked.
int sslsess_session_dir(zelkat_handle_t handle, int create, at_string_t* out);
// Primary file name of a peer key: 40 hexadecimal digits.
void sslsess_primary_name(const char* key, int key_len, char out[41]);
int sslsess_file_remove(const at_string_t* root, const char* path);
int sslsess_file_read(const char* path, SSL_SESSION** out);
int sslsess_map_entries(atssl_scache_t* cache);
int sslsess_expired(SSL_SESSION* s);

#ifdef __cplusplus
}
#endif
