// Server contexts of connections accepted without a library handle: one per
// borrowed handle and credential, made once and kept while everything it
// was made from stays the same, so that its trust store and its tickets
// serve every later connection.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atssl_trust_watch_s atssl_trust_watch_t;

// What a kept context presents of its credential: when presents is 1 the
// context itself carries the credential's chain and the key the key store
// gave for it, and kind and lhc are the chain's (sslconn.h).
typedef struct sslsrvctx_own_s {
    int presents;
    int kind;
    int lhc;
} sslsrvctx_own_t;

// The context for a server connection of the handle presenting credential
// (null: none), as a new reference for the caller; null when no context can
// be made. A context is made again when the handle's settings, its session
// cache, a trusted directory or a trust file its store has read changed, or
// after sslsrvctx_key_changed. *own tells what the context presents.
SSL_CTX* sslsrvctx_acquire(zelkat_handle_t handle, const char* credential, sslsrvctx_own_t* own);
// The key store gave another key than the one ctx carries: the next
// connection gets a new context.
void sslsrvctx_key_changed(SSL_CTX* ctx);
// Drops the contexts kept for a handle (all with null); connections still
// open keep theirs.
void sslsrvctx_forget(zelkat_handle_t handle);

// For the context's maker: the watch's lookup must be the first of the
// store; each trusted directory the store searches is then given to it.
int atssl_trust_watch_attach(atssl_trust_watch_t* watch, X509_STORE* store);
void atssl_trust_watch_dir(atssl_trust_watch_t* watch, const char* dir);

#ifdef __cplusplus
}
#endif
