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

// The context for a server connection of the handle presenting credential
// (null: none), as a new reference for the caller; null when no context can
// be made. A context is made again when the handle's settings, its session
// cache, a trusted directory or a trust file its store has read changed.
SSL_CTX* sslsrvctx_acquire(zelkat_handle_t handle, const char* credential);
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
