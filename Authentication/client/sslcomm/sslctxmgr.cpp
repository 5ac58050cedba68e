// SSL contexts, the security rule, peer verification (the context's own
// store first, then just in time against a store built for the call), the
// credential-manager accessors and the library's data slots.
#include "sslctxmgr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_trace.h"
#include "atssl_config.h"
#include "credmgr.h"
#include "sslcomm_status.h"
#include "sslconn.h"
#include "sslsrvctx.h"

namespace {

// Builds SSL contexts from a handle's configuration and trust directories, and decides which
// ciphers, signatures and peer certificates are acceptable. During a handshake atssl_security_cb
// and verify_callback find the connection through the slot that sslutl_get_at_data_index
// registers. When the context's own store lacks an issuer, verify_callback asks JITVerify, which
// may refresh the trust first and then checks against a fresh store. The credential-manager
// accessors supply directories, clock tolerance and private keys, and two functions at the end
// turn session text back into objects.
int g_ssl_index = -1;
int g_ctx_index = -1;
int g_sess_index = -1;

void put_err(int func, int status, const char* text)
{
    at_error_put(AT_ERRMOD_SSL, func, status, "sslctxmgr.c", __LINE__, text);
}

// Gives null both for a null handle and when the client library's entry point is absent, so
// callers need only one test.
zelkat_credmgr_t* credmgr_of(zelkat_handle_t handle)
{
    return handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
}

std::string oneline(X509_NAME* name)
{
    char buf[1024];
    if (!name || !X509_NAME_oneline(name, buf, sizeof buf))
        return std::string();
    return buf;
}

// Frees the half-built context and returns null, so each failing step of the set-up can leave in
// one statement; a null ctx is allowed.
SSL_CTX* ctx_fail(SSL_CTX* ctx, int status, const char* text)
{
    put_err(402, status, text);
    SSL_CTX_free(ctx);
    return nullptr;
}

// The cipher list of the configuration; the default is written back when
// the value cannot be read.
int context_cipher_list(zelkat_handle_t handle, at_string_t* out)
{
    if (atssl_get_keyval(handle, ATSSL_SSL_SECTION, "SSLCipherSuite", ATSSL_KEY_STRING, out) == AT_OK)
        return AT_OK;
    ERR_clear_error();
    at_string_t def{nullptr, 0};
    at_strinit(&def, ATSSL_DEFAULT_CIPHERS);
    // A default that cannot be written back fails the whole lookup, although its text is known.
    int rc = atssl_set_keyval(handle, ATSSL_SSL_SECTION, "SSLCipherSuite", ATSSL_KEY_STRING, &def);
    at_strfini(&def);
    if (rc != AT_OK)
        return rc;
    return at_strassign(out, ATSSL_DEFAULT_CIPHERS);
}

// Matches RSA with SHA-1 only; a SHA-1 signature made with another key type does not get the
// exceptions below.
bool is_sha1_signed(X509* cert)
{
    return cert && X509_get_signature_nid(cert) == NID_sha1WithRSAEncryption;
}

} // namespace

extern "C" {

// Level 1 of the SSL library (80 bits) with the library's exceptions:
// SHA-1 and MD5-SHA1 signatures (64 bits), and null or anonymous suites only
// on connections of the services that ask for them.
int atssl_security_cb(const SSL* s, const SSL_CTX*, int op, int bits, int nid, void* other, void*)
{
#define SECOP(x) ((x) & 0xfff)
    // The mask also removes the bits that tell what kind of object is passed:
    // SSL_SECOP_CIPHER_SUPPORTED is 0x10001, and 0x10001 & 0xfff is 1. The case labels go through
    // the same mask, so the two sides agree.
    switch (op & 0xfff) {   // the peer bit (0x1000) asks the same question of the peer
    case SECOP(SSL_SECOP_CIPHER_SUPPORTED):
    case SECOP(SSL_SECOP_CIPHER_SHARED):
    case SECOP(SSL_SECOP_CIPHER_CHECK): {
        const SSL_CIPHER* c = static_cast<const SSL_CIPHER*>(other);
        if (!c)
            return 0;
        const bool anon = SSL_CIPHER_get_auth_nid(c) == NID_auth_null;
        const bool null_enc = SSL_CIPHER_get_cipher_nid(c) == NID_undef;
        if (anon || null_enc) {
            // A question asked for a context alone, or for an SSL object whose slot is not filled,
            // yields mask 0 and so refuses null and anonymous suites.
            sslconn_t* conn = s ? sslconn_get_ex_data(s) : nullptr;
            unsigned mask = conn ? conn->service_mask : 0;
            if (null_enc && !anon)
                return (mask & SSLCONN_MASK_ENULL) != 0;
            if (anon && !null_enc)
                return (mask & SSLCONN_MASK_DH) != 0;
            return 0;   // neither encryption nor authentication
        }
        return bits >= 80;
    }
    case SECOP(SSL_SECOP_VERSION):
        // For this question nid carries a protocol version: TLS 1.0 is 0x0301 and passes, SSL 3.0
        // is 0x0300 and does not.
        return nid >= TLS1_VERSION;   // the highest version is capped on the context
    case SECOP(SSL_SECOP_SIGALG_SUPPORTED):
    case SECOP(SSL_SECOP_SIGALG_SHARED):
    case SECOP(SSL_SECOP_SIGALG_CHECK):
    case SECOP(SSL_SECOP_SIGALG_MASK):
        if (nid == NID_sha1 || nid == NID_md5_sha1)
            return bits >= 64;
        return bits >= 80;
    case SECOP(SSL_SECOP_CA_MD):
        // Stored chains signed with SHA-1 still load; the SSL library rates
        // such a signature at 63 bits.
        return nid == NID_sha1 || bits >= 80;
    case SECOP(SSL_SECOP_TICKET):
    // The library asks both questions with 0 bits, so the default rule below would turn them down.
    case SECOP(SSL_SECOP_COMPRESSION):
        return 1;
    default:
        // Covers the remaining questions, key and group sizes among them: a 1024-bit RSA key rates
        // 80 bits and just passes.
        return bits >= 80;
    }
#undef SECOP
}

// The start of validity may lie up to tolerance seconds ahead of the library's clock. With the
// clock at 1000 and a tolerance of 300 the limit is 1300: a start at 1200 is accepted, one at 1400
// is not.
int atssl_not_yet_valid_ok(X509* cert, int tolerance)
{
    if (!cert)
        return 0;
    time_t limit = at_cert_now() + tolerance;
    return X509_cmp_time(X509_get0_notBefore(cert), &limit) <= 0;
}

SSL_CTX* sslctxhandler_getctxobject(zelkat_handle_t handle)
{
    return sslctxhandler_getwatchedctx(handle, nullptr);
}

// The caller owns the returned context; null means that a step failed and was reported. A handle
// without a credential manager ends here too, since its trusted directory cannot be found. watch
// may be null, and then nothing is watched.
SSL_CTX* sslctxhandler_getwatchedctx(zelkat_handle_t handle, atssl_trust_watch_t* watch)
{
    // The global default named, not the thread's: a ticket is made and read
    // under another default (sslsess_ticket_read_end).
    SSL_CTX* ctx = SSL_CTX_new_ex(OSSL_LIB_CTX_get0_global_default(), nullptr, TLS_method());
    if (!ctx) {
        yublog_msg(1, "OpenSSL ctx initialization failed! \n");
        return ctx_fail(nullptr, AT_E_SSLCTX, "SSL_CTX_new");
    }
    // The SSL library's own session cache stays unused; sessions are not kept in the context.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    int allow_v2 = 0;
    if (atssl_get_keyval(handle, ATSSL_SSL_SECTION, "AllowV2", ATSSL_KEY_INT, &allow_v2) != AT_OK)
        allow_v2 = 0;
    ERR_clear_error();
    if (allow_v2 == 1)
        yublog_msg(1, "AllowV2 is set, but SSLv2 is not available; ignored\n");
    SSL_CTX_set_options(ctx, ATSSL_CTX_OPTIONS);
    // The level is not handed to the callback, which has its own limits. The chain check does use
    // it: at level 1 a SHA-1 signature is too weak, and that error is the one verify_callback
    // handles as X509_V_ERR_CA_MD_TOO_WEAK.
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_security_callback(ctx, atssl_security_cb);
    // Only a starting value: each connection sets its own mode in with_ssl_object. The callback is
    // the same in both places.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, verify_callback);
    // Installed once here, so no connection ever changes a shared context.
    SSL_CTX_set_tlsext_servername_callback(ctx, zelkat_comm_extn_sni_callback);

    at_string_t ciphers{nullptr, 0};
    int rc = context_cipher_list(handle, &ciphers);
    if (rc != AT_OK)
        return ctx_fail(ctx, rc, "SSLCipherSuite");
    yublog_msg(3, "SSLCipherSuite = %s\n ", ciphers.data ? ciphers.data : "");
    // An empty list is refused as well as one in which the library finds no usable cipher, so no
    // context leaves here with the library's default ciphers.
    if (!ciphers.data || !*ciphers.data || SSL_CTX_set_cipher_list(ctx, ciphers.data) != 1) {
        at_strfini(&ciphers);
        yublog_msg(1, "SSL_CTX_set_cipher_list failed in sslctxmgr \n");
        return ctx_fail(ctx, AT_E_SSLCTX, "SSL_CTX_set_cipher_list");
    }
    at_strfini(&ciphers);

    if (watch && atssl_trust_watch_attach(watch, SSL_CTX_get_cert_store(ctx)) != 1)
        return ctx_fail(ctx, AT_E_SSLCTX, "trust watch");
    at_string_t dir{nullptr, 0};
    rc = my_credmgr_get_trusted_store_directory(handle, &dir);
    if (rc != AT_OK)
        return ctx_fail(ctx, rc, "trusted store directory");
    // Registers the directory without reading its certificates; they are looked up by name hash
    // during verification. Success therefore does not show that the directory holds any.
    int ok = SSL_CTX_load_verify_dir(ctx, dir.data);
    if (ok == 1 && watch)
        atssl_trust_watch_dir(watch, dir.data);
    at_strfini(&dir);
    if (ok != 1) {
        yublog_msg(1, "SSL_CTX_load_verify_locations failed in sslctxmgr \n");
        return ctx_fail(ctx, AT_E_SSLCTX, "SSL_CTX_load_verify_locations");
    }
    // The public CA bundle is never trusted: any public CA could otherwise
    // vouch for a principal.
    if (my_credmgr_get_use_system_default_trust_dir(handle)) {
        at_string_t sys{nullptr, 0};
        if (my_certstore_get_sys_def_certstore_directory(handle, &sys) == AT_OK && sys.data) {
            // Unlike the handle's own directory, this one is an addition: if it cannot be used,
            // the context is still returned.
            if (SSL_CTX_load_verify_dir(ctx, sys.data) != 1)
                yublog_msg(1, "SSL_CTX_load_verify_locations failed in sslctxmgr\n");
            else if (watch)
                atssl_trust_watch_dir(watch, sys.data);
        }
        at_strfini(&sys);
    }
    // Steps that were allowed to fail may have queued errors, which must not reach the first
    // handshake on this thread.
    ERR_clear_error();
    return ctx;
}

// Called by the SSL library for each certificate that passes and for each error in the peer's
// chain. Returning 1 for an error excuses that one only: the check goes on, and a further error
// calls this again.
int verify_callback(int preverify_ok, X509_STORE_CTX* store)
{
    if (preverify_ok)
        return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    int err = X509_STORE_CTX_get_error(store);
    if (!cert || !X509_get_issuer_name(cert))
        return 0;
    yublog_msg(3, "Error with certificate at  depth: %d", depth);
    yublog_msg(3, "\tIssuer: %s\n ", oneline(X509_get_issuer_name(cert)).c_str());
    yublog_msg(3, "\tSubject: %s\n ", oneline(X509_get_subject_name(cert)).c_str());
    yublog_msg(3, "\terr %d:%s\n", err, X509_verify_cert_error_string(err));

    // The SSL library stores its object with the verification. Without a connection behind it
    // there is no handle and no service, so the just-in-time check and the optional service do not
    // apply.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    sslconn_t* conn = ssl ? sslconn_get_ex_data(ssl) : nullptr;
    int ok = 0;
    // These errors mean that no trusted issuer was found, which a refreshed trust directory or a
    // local-host credential may cure. Errors such as a bad signature do not get this second check.
    if (conn && (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                 err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_CERT_UNTRUSTED) &&
        JITVerify(conn->handle, cert, nullptr, 0, conn->call_flags) == 1) {
        ok = 1;
    } else if (err == X509_V_ERR_CERT_NOT_YET_VALID &&
               atssl_not_yet_valid_ok(cert, conn ? my_credmgr_get_clock_skew_tolerance(conn->handle) : 0)) {
        yublog_msg(3, "Ignoring the certificate not-yet-valid check.");
        ok = 1;
    } else if (err == X509_V_ERR_CERT_HAS_EXPIRED && conn && conn->handle &&
               has_expired(cert, my_credmgr_get_clock_skew_tolerance(conn->handle)) == 0) {
        yublog_msg(3, "Certificate expired but still within the tolerance limit.");
        ok = 1;
    } else if (err == X509_V_ERR_CA_MD_TOO_WEAK && is_sha1_signed(cert)) {
        ok = 1;   // stored SHA-1 chains still verify
    }
    if (!ok && conn && (conn->service_mask & SSLCONN_MASK_OPTIONAL)) {
        // The service accepts a peer it could not verify, so the failure is kept here; with the
        // error reset below, the SSL library's verify result no longer shows it.
        conn->verify_failed = 1;
        ok = 1;
    }
    // Without this reset the excused error would remain as the final verify result of the SSL
    // object.
    if (ok && err != X509_V_OK)
        X509_STORE_CTX_set_error(store, X509_V_OK);
    yublog_msg(3, "\tReturn Value from verify_callback %d", ok);
    return ok;
}

} // extern "C"

namespace {

// Carries the tolerance into the C callback. It lives on JITVerify's stack, which is enough
// because the verification ends before that function returns.
struct JitRule {
    int tolerance;
};

// Excuses two errors, a SHA-1 signature by RSA and a start of validity within the tolerance.
// Others, expiry among them, make the just-in-time check fail.
int jit_store_cb(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return 1;
    int err = X509_STORE_CTX_get_error(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    auto* rule = static_cast<JitRule*>(X509_STORE_CTX_get_app_data(store));
    if (err == X509_V_ERR_CA_MD_TOO_WEAK && is_sha1_signed(cert))
        return 1;
    if (err == X509_V_ERR_CERT_NOT_YET_VALID && atssl_not_yet_valid_ok(cert, rule ? rule->tolerance : 0))
        return 1;
    return 0;
}

// The local-host credential file of the certificate's principal, checked to
// belong to the user the certificate names.
void load_lhc(zelkat_handle_t handle, X509* cert, X509_STORE* store, const at_string_t* user,
              const at_string_t* domain)
{
    // Local-host credentials are looked for through the shared credential manager first, then
    // through the handle's own.
    zelkat_credmgr_t* cm = at_client_get_shared_cred_mgr_ctx ? at_client_get_shared_cred_mgr_ctx(handle) : nullptr;
    if (!cm)
        cm = credmgr_of(handle);
    if (!cm)
        return;
    at_string_t path{nullptr, 0};
    // If the check or the load fails, the store simply stays empty and the verification that
    // follows finds no trust, so no result is returned.
    if (cm->method->check_LHC_owner(cm, cert, user, domain, 0, &path) == AT_OK && path.data) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (!lookup || X509_LOOKUP_load_file(lookup, path.data, X509_FILETYPE_PEM) != 1)
            yublog_msg(1, "failed to load LH cred %s", path.data);
    }
    at_strfini(&path);
}

bool add_dir(X509_STORE* store, const char* dir)
{
    // The store owns the lookup and returns the existing one when asked again for the same method,
    // so a second directory joins the first.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    return lookup && X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) == 1;
}

// Fills the store from the trusted directories; false: not verified.
bool load_trust_dirs(zelkat_handle_t handle, X509_STORE* store)
{
    at_string_t dir{nullptr, 0};
    if (my_credmgr_get_trusted_store_directory(handle, &dir) != AT_OK) {
        put_err(700, ZELKAT_ERR_NOTFOUND, "trusted store directory");
        return false;
    }
    yublog_msg(3, "Loading X509_STORE_load");
    bool ok = add_dir(store, dir.data);
    at_strfini(&dir);
    if (!ok) {
        yublog_msg(1, "Auxillary store load location failed error ");
        return false;
    }
    if (my_credmgr_get_use_system_default_trust_dir(handle)) {
        at_string_t sys{nullptr, 0};
        // A system directory that cannot be named is passed over, but one that is named and cannot
        // be added makes the whole store unusable.
        if (my_certstore_get_sys_def_certstore_directory(handle, &sys) == AT_OK && sys.data &&
            !add_dir(store, sys.data)) {
            at_strfini(&sys);
            yublog_msg(1, "Sys default location load failed");
            put_err(700, 0x6004, "X509_STORE_load_locations failed");
            return false;
        }
        at_strfini(&sys);
    }
    return true;
}

} // namespace

extern "C" {

// Returns 1 if the certificate verifies against a store made for this call, 0 otherwise. untrusted
// may be null. Trust is refreshed only when no_refresh is 0, SSLCONN_FLAG_NO_REFRESH is not set
// and chk_refresh says it is due.
int JITVerify(zelkat_handle_t handle, X509* cert, STACK_OF(X509)* untrusted, int no_refresh, unsigned flags)
{
    yublog_msg(3, "Trying verification with JIT Trust store");
    if (!cert)
        return 0;
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        yublog_msg(1, "Auxillary store creation failed \n");
        return 0;
    }
    bool usable = true;
    // Read from the name's own entries: a principal or domain holding "/"
    // or "=" must neither be cut short nor pass for another domain type.
    at_string_t dtype{nullptr, 0}, dname{nullptr, 0}, prpl{nullptr, 0};
    if (get_prpl_details_X509(X509_get_subject_name(cert), &dtype, &dname, &prpl, 1) == AT_OK && dtype.data &&
        strcmp(dtype.data, "localhost") == 0) {
        // A local-host certificate is checked against its own credential file alone; the trusted
        // directories are not loaded for it.
        load_lhc(handle, cert, store, &prpl, &dname);
    } else if (handle) {
        if (!no_refresh && !(flags & SSLCONN_FLAG_NO_REFRESH) && chk_refresh(handle)) {
            zelkat_trusted_broker_info_t* info = nullptr;
            // A failed refresh is only logged, and the check goes on with the directories as they
            // are.
            if (!at_client_refresh_trust || at_client_refresh_trust(handle, &info) != AT_OK)
                yublog_msg(1, "zelkAtRefreshTrust Failed");
            at_free(info);
        } else {
            yublog_msg(3, "chk_refresh off");
        }
        // Comes after the refresh, so that certificates it brought in can be found. Without a
        // handle this branch is skipped, and the check runs on an empty store.
        usable = load_trust_dirs(handle, store);
    }
    ERR_clear_error();
    for (at_string_t* s : {&dtype, &dname, &prpl})
        at_strfini(s);

    int verified = 0;
    if (usable) {
        X509_STORE_CTX* vctx = X509_STORE_CTX_new();
        JitRule rule{my_credmgr_get_clock_skew_tolerance(handle)};
        if (vctx && X509_STORE_CTX_init(vctx, store, cert, untrusted) == 1) {
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
            // At level 1 a chain signed with SHA-1 raises X509_V_ERR_CA_MD_TOO_WEAK, which
            // jit_store_cb then excuses for RSA signatures.
            X509_VERIFY_PARAM_set_auth_level(param, 1);
            // Dates are judged by the library's clock, the one the tolerance checks use as well.
            X509_VERIFY_PARAM_set_time(param, at_cert_now());
            X509_STORE_CTX_set_app_data(vctx, &rule);
            X509_STORE_CTX_set_verify_cb(vctx, jit_store_cb);
            int r = X509_verify_cert(vctx);
            int err = X509_STORE_CTX_get_error(vctx);
            if (r == 1 || err == X509_V_OK)
                verified = 1;
            else
                yublog_msg(3, "\tX509_verify_cert err %d\n", err);
        }
        // The verification context only borrows the store, so it is released first.
        X509_STORE_CTX_free(vctx);
    }
    X509_STORE_free(store);
    // This usually runs inside a handshake through verify_callback; errors left here would be read
    // as the handshake's own.
    ERR_clear_error();
    yublog_msg(3, "\tReturn Value from JITVerify%d\n", verified);
    return verified;
}

// Returns the AutoRefresh setting itself when a refresh is due, and 0 when it is not due or a
// setting cannot be read.
int chk_refresh(zelkat_handle_t handle)
{
    at_string_t host{nullptr, 0};
    if (atssl_get_keyval(handle, "TrustRefresh", "PrimaryBrokerHost", ATSSL_KEY_STRING, &host) != AT_OK ||
        !host.data) {
        at_strfini(&host);
        yublog_msg(1, "Failed to get AT_CLIENT_TRUST_REFRESH_SECTION");
        return 0;
    }
    // The settings are kept per broker host: for a host named h the section is TrustRefresh\h.
    std::string section = std::string("TrustRefresh\\") + host.data;
    at_strfini(&host);
    int autoref = 0, interval = 0, last = 0;
    if (atssl_get_keyval(handle, section.c_str(), "AutoRefresh", ATSSL_KEY_INT, &autoref) != AT_OK) {
        yublog_msg(1, "Failed to get AutoRefresh Value");
        return 0;
    }
    if (atssl_get_keyval(handle, section.c_str(), "RefreshInterval", ATSSL_KEY_INT, &interval) != AT_OK) {
        yublog_msg(1, "Failed to get Refresh Interval Value");
        return 0;
    }
    if (atssl_get_keyval(handle, section.c_str(), "LastRefreshInterval", ATSSL_KEY_INT, &last) != AT_OK) {
        yublog_msg(1, "Failed to get Last Refresh Value");
        return 0;
    }
    // The interval counts from the last refresh and its end is included: with last 1000 and
    // interval 3600, a clock at 4600 gives 3600 >= 3600 and is due, while 4599 is not.
    if (long(at_cert_now()) - long(last) >= long(interval))
        return autoref;
    yublog_msg(3, "refresh Interval not expired");
    return 0;
}

// Without a credential manager, or when it reports an error, the tolerance is 0 and validity dates
// are applied exactly.
int my_credmgr_get_clock_skew_tolerance(zelkat_handle_t handle)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    int tolerance = 0;
    if (!cm || cm->method->get_clock_skew_tolerance(cm, &tolerance) != AT_OK)
        return 0;
    return tolerance;
}

int my_credmgr_get_use_system_default_trust_dir(zelkat_handle_t handle)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    if (!cm) {
        put_err(403, ZELKAT_ERR_NOTFOUND, "Unable to retrieve credmgr");
        return ZELKAT_ERR_NOTFOUND;
    }
    int flag = 0;
    int rc = cm->method->get_use_system_default_trust_dir(cm, &flag);
    return rc != AT_OK ? rc : flag;
}

int my_certstore_get_sys_def_certstore_directory(zelkat_handle_t handle, at_string_t* out)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    if (!cm)
        return ZELKAT_ERR_NOTFOUND;
    if (!cm->method->get_certstore(cm)) {
        put_err(404, -1, "Unable to get cred store");
        return -1;
    }
    zelkat_store_details_t* details = nullptr;
    if (cm->method->get_sys_store_details(cm, &details) != AT_OK || !details) {
        put_err(404, -1, "credmgr_get_sys_store_details failed ");
        return -1;
    }
    // The name lies inside details, so it is taken into out before details is freed.
    int rc = at_strassign(out, details->u.file.details.utf8_dir_name);
    at_free(details);
    return rc;
}

int my_credmgr_get_trusted_store_directory(zelkat_handle_t handle, at_string_t* out)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    if (!cm)
        return ZELKAT_ERR_NOTFOUND;
    return cm->method->get_trusted_store_directory(cm, out);
}

int my_cred_mgr_get_rsa_privkey(zelkat_handle_t handle, int kind, EVP_PKEY** out, int is_local_host)
{
    zelkat_credmgr_t* cm = nullptr;
    // A local-host credential has its key in the shared credential manager; the handle's own
    // serves when there is none.
    if (is_local_host && at_client_get_shared_cred_mgr_ctx)
        cm = at_client_get_shared_cred_mgr_ctx(handle);
    if (!cm)
        cm = credmgr_of(handle);
    if (!cm)
        return ZELKAT_ERR_NOTFOUND;
    zelkat_keystore_t* ks = cm->method->get_keystore(cm);
    if (!ks)
        return ZELKAT_ERR_NOTFOUND;
    // The kind comes from the first certificate of the loaded chain, so the key store returns the
    // key belonging to that kind of certificate.
    switch (kind) {
    case AT_CERT_KIND_ORDINARY:
        return ks->method->get_privkey(ks, out);
    case AT_CERT_KIND_RB:
        return ks->method->get_RB_privkey(ks, out);
    case AT_CERT_KIND_AB:
        return ks->method->get_AB_privkey(ks, out);
    default:
        // Leaves *out untouched, so the caller must start with a null key and test it, as
        // sslconn_loadkey does.
        return AT_OK;
    }
}

// With 0 it registers the three slots and returns 0 or -1; with 1, 2 or 3 it returns the slot for
// SSL objects, contexts or sessions. Those are -1 until registration has run, as is the answer for
// any other value.
int sslutl_get_at_data_index(int which)
{
    switch (which) {
    case 0: {
        int rc = 0;
        // Registers only while the slot is still negative, so repeated calls keep the same
        // numbers. One failure does not stop the others from being tried.
        if (g_ssl_index < 0 && (g_ssl_index = SSL_get_ex_new_index(0, (void*)"zelkat", nullptr, nullptr, nullptr)) < 0) {
            yublog_msg(1, "failed to register ssl ex_data index");
            rc = -1;
        }
        if (g_ctx_index < 0 &&
            (g_ctx_index = SSL_CTX_get_ex_new_index(0, (void*)"zelkat", nullptr, nullptr, nullptr)) < 0) {
            yublog_msg(1, "failed to register ssl_ctx ex_data index");
            rc = -1;
        }
        if (g_sess_index < 0 &&
            (g_sess_index = SSL_SESSION_get_ex_new_index(0, (void*)"zelkat", nullptr, nullptr, nullptr)) < 0) {
            yublog_msg(1, "failed to register session ex_data index");
            rc = -1;
        }
        return rc;
    }
    case 1:
        return g_ssl_index;
    case 2:
        return g_ctx_index;
    case 3:
        return g_sess_index;
    default:
        return -1;
    }
}

int sslutl_get_session(const char* text, int length, SSL_SESSION** out)
{
    if (!text || !out)
        return ZELKAT_ERR_INVALIDARG;
    // A negative length means that the text ends at its null byte. The BIO reads the caller's
    // memory in place, so the text must stay until the parsing is done.
    BIO* bio = BIO_new_mem_buf(text, length < 0 ? -1 : length);
    if (!bio)
        return ZELKAT_ERR_NOMEM;
    *out = PEM_read_bio_SSL_SESSION(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return *out ? AT_OK : AT_E_NO_SESSION;
}

int sslutl_get_session_t(char* text, zelkat_session_t** out, zelkat_session_t** parent, unsigned flags)
{
    if (!text || !*text || !out)
        return ZELKAT_ERR_INVALIDARG;
    SSL_SESSION* s = nullptr;
    int rc = sslutl_get_session(text, -1, &s);
    if (rc != AT_OK)
        return rc;
    long created = SSL_SESSION_get_time(s), timeout = SSL_SESSION_get_timeout(s);
    // The last second still counts: created at 1000 with a timeout of 300, a session is accepted
    // at 1300 and refused at 1301. Without the flag an expired session is returned like any other.
    if ((flags & SSLUTL_REFUSE_EXPIRED) && created + timeout < long(at_cert_now())) {
        SSL_SESSION_free(s);
        return AT_E_SESSION_EXPIRED;
    }
    // With a parent the record is allocated under it; without one it stands alone and belongs to
    // the caller.
    void* holder = parent && *parent ? static_cast<void*>(*parent) : nullptr;
    auto* rec = static_cast<zelkat_session_t*>(at_calloc(sizeof(zelkat_session_t), holder));
    if (!rec) {
        SSL_SESSION_free(s);
        return ZELKAT_ERR_NOMEM;
    }
    // Only the pointer is stored, so the text must live as long as the record.
    rec->text = text;
    unsigned idlen = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &idlen);
    // At least one byte is asked for, so a session without an id still gets a pointer and null
    // means only that memory ran out.
    rec->session_id = static_cast<unsigned char*>(at_calloc(idlen ? idlen : 1, rec));
    if (!rec->session_id)
        rc = ZELKAT_ERR_NOMEM;
    else {
        memcpy(rec->session_id, id, idlen);
        rec->session_id_len = int(idlen);
    }
    rec->time = int(created);
    rec->timeout = int(timeout);
    // Borrowed from the session, so the credential text has to be built before SSL_SESSION_free
    // below.
    X509* peer = SSL_SESSION_get0_peer(s);
    if (rc == AT_OK && peer) {
        void* p = rec;
        rc = to_zelkat_credential_t_from_X509(peer, &rec->peer_credential, &p);
    }
    SSL_SESSION_free(s);
    if (rc != AT_OK) {
        // A record under a parent is left for the parent to release; only a free-standing one is
        // freed here. *out is not set in either case.
        if (!holder)
            at_free(rec);
        return rc;
    }
    *out = rec;
    return AT_OK;
}

} // extern "C"
