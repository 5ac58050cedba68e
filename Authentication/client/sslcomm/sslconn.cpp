// The connection object: set-up per security service, own credential and
// key, the two handshakes, data, shutdown, and the mapping of every result
// of the SSL library onto the connection layer's codes and errno.
#include "sslconn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_trace.h"
#include "atssl_config.h"
#include "sslcomm_status.h"
#include "sslctxmgr.h"
#include "sslsess.h"
#include "sslsrvctx.h"
#include "ssltap.h"

namespace {

// Drives one TLS connection from creation to release and turns the SSL library's results into
// return codes and errno. sslconn_new or sslconn_new_accepting makes the block with its context,
// SSL object and tap; sslconn_initialize loads the credential and key; sslconn_masktoservice then
// adjusts verification and ciphers, and sslconn_setfd puts the socket under the tap. After that
// sslconn_connect or sslconn_accept runs the handshake, and sslconn_recv and sslconn_send carry
// data. Library callbacks find the connection through the SSL object's ex-data slot. Parsed
// credentials are shared between connections in a process-wide cache behind a lock.
const char* const kDhPrime =
    "F881897D1424C5D1E6F7BF3AE490F4FC73FB34B5FA4C56A2EAA7E9C0C0CE89E1FA633FB06B3266F1D17BB0008FCA87C2AE98892617C2"
    "05D2EC08D08CFF17528CC5079303B1F62FB81C5247271BDBD18D9D691D524B3281AA7F00C8DCE6D9CCC1112D37346CEA02974B0EBBB171"
    "330915FDDD2387075E89AB6B7C5FECA624DC53";

// Returns code unchanged, so a failing caller can report and return in one statement. func is the
// number of the reporting function, for example 506 from sslconn_connect and 507 from
// sslconn_accept.
int put(int func, int code, const char* text)
{
    at_error_put(AT_ERRMOD_SSL, func, code, "sslconn.c", __LINE__, text);
    return code;
}

// A null name or a failed conversion gives an empty string, and a long name is cut to fit the
// buffer, so the text suits the trace but not a comparison.
std::string oneline(X509_NAME* name)
{
    char buf[1024];
    return name && X509_NAME_oneline(name, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The private extensions of a connection's peer, in the trace.
void trace_peer_extensions(X509* peer)
{
    at_string_t v{nullptr, 0};
    // The type extension decides whether the others are tried at all: without it the peer is
    // reported as having none of them.
    if (get_cert_type(peer, &v) == AT_OK && v.data) {
        yublog_msg(3, "Peer cert type = %s", v.data);
        if (get_groups(peer, &v) == AT_OK && v.data)
            yublog_msg(3, "Peer cert OS groups = %s", v.data);
        if (get_uuid_name(peer, &v) == AT_OK && v.data)
            yublog_msg(3, "Peer cert UUID = %s\n", v.data);
        int ca = 0;
        get_is_CA(peer, &ca);
        yublog_msg(3, "Peer cert constraints = %s\n", ca ? "CA" : "NONCA");
    } else {
        yublog_msg(3, "Peer certificate missing norvale extensions.\n");
    }
    at_strfini(&v);
}

// The built-in 1024-bit group with generator 2.
EVP_PKEY* builtin_dh()
{
    // BN_hex2bn allocates p itself because it starts as null. The free calls below accept null, so
    // one failure branch serves whichever of the steps failed.
    BIGNUM* p = nullptr;
    BIGNUM* g = BN_new();
    if (!BN_hex2bn(&p, kDhPrime) || !g || !BN_set_word(g, 2)) {
        BN_free(p);
        BN_free(g);
        return nullptr;
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* key = nullptr;
    // The builder only borrows p and g until OSSL_PARAM_BLD_to_param copies them, so both must
    // live at least until then.
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) && (params = OSSL_PARAM_BLD_to_param(bld))) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        // Only domain parameters are imported, with no key pair; the SSL library makes a fresh key
        // from them. If the import fails, key stays null and the caller reports it.
        if (pctx && EVP_PKEY_fromdata_init(pctx) == 1)
            EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEY_PARAMETERS, params);
        EVP_PKEY_CTX_free(pctx);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    return key;
}

// The SSL library reports a peer that drops the connection without a close_notify as a protocol
// error with this reason, not as a system call error. The mappings below use this test to treat it
// as a lost connection.
bool is_unexpected_eof(unsigned long e)
{
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Empties the queue into the log; true when the server certificate did not
// verify.
bool drain_queue_find_verify_failure()
{
    bool verify_failed = false;
    if (ERR_peek_error() == 0)
        return false;
    yublog_msg(2, "\tERROR STACK REPORT BEGIN");
    int frame = 0;
    unsigned long e;
    // ERR_get_error removes the oldest entry each time. Every entry is looked at, since the
    // verification failure may lie below later, more general errors.
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        yublog_msg(2, "\n \tFrame :%d\n", frame++);
        yublog_msg(2, "%s", text);
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            verify_failed = true;
    }
    return verify_failed;
}

// Looks at the newest entry without removing it, so the queue can still be reported or drained
// afterwards.
bool peek_unexpected_eof()
{
    unsigned long e = ERR_peek_last_error();
    return e && is_unexpected_eof(e);
}

// One handshake step's result on the connection layer.
int map_handshake(sslconn_t* c, int r, bool client, int func)
{
    // SSL_get_error also reads the thread's error queue, so the queue must have been emptied
    // before the handshake call; handshake_settled does that.
    int err = SSL_get_error(c->ssl, r);
    yublog_msg(r == 1 ? 3 : 2,
               client ? "SSL_connect returned with <%d> SSL error <%d> errno <%d>\n"
                      : "SSL_accept returned with <%d> SSL error <%d> errno <%d>\n",
               r, err, errno);
    if (r == 1)
        return SSLCOMM_OK;
    switch (err) {
    case SSL_ERROR_NONE:
        return SSLCOMM_OK;
    // The handshake is merely unfinished here: the caller waits for the socket and calls connect
    // or accept again, and nothing is put in the error record.
    case SSL_ERROR_WANT_READ:
        sslconn_seterrno(EAGAIN);
        return SSLCOMM_ERR_EWB_READ;
    case SSL_ERROR_WANT_WRITE:
        sslconn_seterrno(EAGAIN);
        return SSLCOMM_ERR_EWB_WRITE;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        sslconn_seterrno(ECONNRESET);
        return put(func, SSLCOMM_ERR_IO, "SSLCOMM_ERR_IO");
    case SSL_ERROR_ZERO_RETURN:
        sslconn_close(c);
        sslconn_seterrno(ECONNRESET);
        return put(func, SSLCOMM_ERR_SESSION_CLOSED, "SSLCOMM_ERR_SESSION_CLOSED");
    default:
        // Must come before the drain below, which would remove the entry this test needs.
        if (peek_unexpected_eof()) {
            ERR_clear_error();
            sslconn_seterrno(ECONNRESET);
            return put(func, SSLCOMM_ERR_IO, "SSLCOMM_ERR_IO");
        }
        // The drain stands first in the condition so that the queue is logged and emptied for a
        // server too; only a client gets the separate verification code.
        if (drain_queue_find_verify_failure() && client)
            return put(func, SSLCOMM_ERR_VERIFY_FAIL, "SSLCOMM_ERR_ZELK_VERIFY_FAIL");
        return put(func, SSLCOMM_ERR_FAILED, "SSLCOMM_ERR_FAILED_OPERATION");
    }
}

// A read or write result on the connection layer.
int map_io(sslconn_t* c, int r, int func)
{
    if (r > 0)
        return r;
    int err = SSL_get_error(c->ssl, r);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        sslconn_seterrno(EAGAIN);
        return SSLCOMM_ERR_EWB_READ;
    case SSL_ERROR_WANT_WRITE:
        sslconn_seterrno(EAGAIN);
        return SSLCOMM_ERR_EWB_WRITE;
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        put(func, SSLCOMM_ERR_FAILED, "SSLCOMM_ERR_FAILED_OPERATION");
        // errno is set after put, so nothing done while reporting can overwrite it. The tap knows
        // whether the bound of sslconn_set_wait_bound ran out, which the SSL library's own result
        // does not show.
        sslconn_seterrno(ssltap_timed_out(c->tap) ? ETIMEDOUT : ECONNRESET);
        return SSLCOMM_ERR_FAILED;
    default: {
        // Read before the queue is reported, because the answer depends on the entry still being
        // there. Other protocol errors leave errno at 0.
        bool reset = peek_unexpected_eof();
        utils_report_sslerr();
        put(func, SSLCOMM_ERR_FAILED, "SSLCOMM_ERR_FAILED_OPERATION");
        sslconn_seterrno(reset ? ECONNRESET : 0);
        return SSLCOMM_ERR_FAILED;
    }
    }
}

// The kind of a credential's first certificate, and whether it is a
// local-host credential (domain type "localhost").
struct ChainKind {
    int kind = AT_CERT_KIND_ORDINARY;
    int lhc = 0;
};

ChainKind kind_of(X509* leaf)
{
    ChainKind k;
    // The order of the tests matters: a certificate that passes the first test is RB even if it
    // would pass the second as well. sslconn_loadkey later picks the private key by this kind.
    k.kind = is_rb_auth_broker(leaf) ? AT_CERT_KIND_RB : is_auth_broker(leaf) ? AT_CERT_KIND_AB : AT_CERT_KIND_ORDINARY;
    if (k.kind == AT_CERT_KIND_ORDINARY) {
        // The domain type from the name's own entry: a "/" or "=" inside a
        // value would mislead a split of the one-line name.
        at_string_t type{nullptr, 0}, dtype{nullptr, 0};
        // Only an ordinary certificate that carries the type extension can count as local-host; a
        // domain type of "localhost" in the name is not enough alone.
        if (get_cert_type(leaf, &type) == AT_OK && type.data &&
            get_prpl_details_X509(X509_get_subject_name(leaf), &dtype, nullptr, nullptr, 1) == AT_OK &&
            dtype.data && strcmp(dtype.data, "localhost") == 0)
            k.lhc = 1;
        at_strfini(&type);
        at_strfini(&dtype);
    }
    // Looking for absent extensions can leave errors queued, and a later SSL_get_error on this
    // thread would take them for its own.
    ERR_clear_error();
    return k;
}

// Credential texts already parsed: decoding a certificate's public key
// and reading its extensions cost more than the rest of a connection's
// set-up. Keyed by the exact text, so a changed credential is parsed again.
struct CachedChain {
    std::string text;
    STACK_OF(X509)* chain;
    ChainKind kind;
};
// When 16 texts are held, the next new one pushes out the one stored first. A hit does not move an
// entry, so eviction goes by age and not by use.
constexpr size_t kChainCacheSize = 16;
std::mutex g_chains_lock;
// Null until the first parse and again after drop_caches; g_chains_lock guards both the pointer
// and the entries.
std::vector<CachedChain>* g_chains = nullptr;
void drop_caches();

// A new stack holding references to the certificates of the text, and
// the kind of its first one.
int parse_chain(const char* credential, STACK_OF(X509)** out, ChainKind* kind)
{
    {
        // The lock covers the search but not the parsing further down. Two threads that miss the
        // same text together both parse and store it; the search then uses the earlier entry, and
        // the other leaves by eviction.
        std::lock_guard<std::mutex> g(g_chains_lock);
        for (size_t i = 0; g_chains && i < g_chains->size(); ++i)
            if ((*g_chains)[i].text == credential) {
                *out = X509_chain_up_ref((*g_chains)[i].chain);
                *kind = (*g_chains)[i].kind;
                // The caller owns the new stack and one reference to each certificate, so an entry
                // may be evicted while a connection still works with its certificates.
                return *out ? AT_OK : ZELKAT_ERR_NOMEM;
            }
    }
    STACK_OF(X509)* chain = nullptr;
    int rc = to_STACK_OF_X509(credential, &chain);
    // Failures are not cached. A null chain can come back together with AT_OK, which callers must
    // allow for; sslconn_loadchain then loads nothing.
    if (rc != AT_OK || !chain) {
        *out = chain;
        return rc;
    }
    *kind = sk_X509_num(chain) > 0 ? kind_of(sk_X509_value(chain, 0)) : ChainKind();
    std::lock_guard<std::mutex> g(g_chains_lock);
    if (!g_chains) {
        g_chains = new std::vector<CachedChain>();
        // At exit the chains must go before libcrypto's own clean-up, which
        // frees the private OIDs their extensions point to; an atexit
        // handler registered after libcrypto's runs first.
        static bool registered = false;
        if (!registered)
            registered = atexit(drop_caches) == 0;
    }
    // Room is made before the push: with 16 entries the first is released and erased, leaving 15,
    // and the new one makes 16 again.
    if (g_chains->size() >= kChainCacheSize) {
        sk_X509_pop_free(g_chains->front().chain, X509_free);
        g_chains->erase(g_chains->begin());
    }
    // The cache takes its own references beside the caller's. If that fails the text is simply not
    // kept, and this call still succeeds.
    STACK_OF(X509)* kept = X509_chain_up_ref(chain);
    if (kept)
        g_chains->push_back(CachedChain{credential, kept, *kind});
    *out = chain;
    return AT_OK;
}

// What was cached goes when the library is unmapped.
__attribute__((destructor)) void drop_caches()
{
    std::lock_guard<std::mutex> g(g_chains_lock);
    if (g_chains) {
        for (CachedChain& c : *g_chains)
            sk_X509_pop_free(c.chain, X509_free);
        delete g_chains;
        g_chains = nullptr;
    }
}

// Connecting and accepting check the session alike before a handshake;
// true when there is nothing left to run, with *rc what to return.
bool handshake_settled(sslconn_t* c, int func, int* rc)
{
    if (!c || !c->ssl) {
        *rc = put(func, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
        return true;
    }
    // Errors left by earlier calls on this thread would otherwise be mistaken for results of the
    // coming handshake step.
    ERR_clear_error();
    *rc = SSLCOMM_OK;
    // A repeated connect or accept after a finished handshake returns SSLCOMM_OK without touching
    // the socket.
    return SSL_is_init_finished(c->ssl) != 0;
}

// The callers rely on a zeroed block: pointers they do not set stay null, and sslconn_delete can
// take the block at any stage.
sslconn_t* new_block()
{
    auto* c = static_cast<sslconn_t*>(at_calloc(sizeof(sslconn_t), nullptr));
    if (!c)
        put(502, ZELKAT_ERR_NOMEM, "sslconn");
    return c;
}

zelkat_handle_t borrowed_handle()
{
    zelkat_handle_t first = nullptr;
    // The entry point itself may be absent, and then the handle stays null.
    if (at_ms_get_athandle)
        at_ms_get_athandle(&first, nullptr);
    return first;
}

// Hands back the block even on failure, with ssl and tap null. Callers therefore see a failed
// set-up through c->ssl, which the functions below test, and must still pass the block to
// sslconn_delete.
sslconn_t* with_ssl_object(sslconn_t* c)
{
    if (!c->ctx) {
        put(502, SSLCOMM_ERR_CTX, "ssl context creation failed");
        return c;
    }
    c->ssl = SSL_new(c->ctx);
    c->tap = c->ssl ? ssltap_new() : nullptr;
    if (!c->ssl || !c->tap) {
        // Both or neither: a half-made pair is released and the pointers cleared, so
        // sslconn_delete does not free them a second time.
        SSL_free(c->ssl);
        BIO_free(c->tap);
        c->ssl = nullptr;
        c->tap = nullptr;
        put(502, SSLCOMM_ERR_CTX, "ssl connection object");
        return c;
    }
    // Passes the tap to the SSL object. With the same BIO for reading and writing just one
    // reference is taken, so the tap must not be freed separately from here on.
    SSL_set_bio(c->ssl, c->tap, c->tap);
    // Each connection starts with the strictest mode, in which a server also refuses a client
    // without a certificate; sslconn_masktoservice relaxes it for the services that allow that.
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    // Verification runs on the library's clock.
    X509_VERIFY_PARAM_set_time(SSL_get0_param(c->ssl), at_cert_now());
    c->cert_kind = AT_CERT_KIND_ORDINARY;
    return c;
}

} // namespace

extern "C" {

void sslconn_forget_kept(zelkat_handle_t handle)
{
    sslsrvctx_forget(handle);
}

void sslconn_seterrno(int value)
{
    errno = value;
}

sslconn_t* sslconn_new(zelkat_handle_t handle, unsigned call_flags)
{
    sslconn_t* c = new_block();
    if (!c)
        return nullptr;
    // With a handle, the context comes from that handle and stays its property. Without one, the
    // connection borrows the process's first handle and owns a context made for itself. ctx_shared
    // records which, and sslconn_delete and the SNI callback obey it.
    if (handle) {
        c->handle = handle;
        SSL_CTX* ctx = nullptr;
        if (at_client_get_ssl_ctx && at_client_get_ssl_ctx(handle, nullptr, call_flags, &ctx) == AT_OK && ctx) {
            c->ctx = ctx;
            c->ctx_shared = 1;
        }
    } else {
        c->handle = borrowed_handle();
        c->ctx = sslctxhandler_getctxobject(c->handle);
        c->ctx_shared = 0;
    }
    return with_ssl_object(c);
}

sslconn_t* sslconn_new_accepting(const char* credential)
{
    sslconn_t* c = new_block();
    if (!c)
        return nullptr;
    c->handle = borrowed_handle();
    c->ctx = sslsrvctx_acquire(c->handle, credential);   // the connection's own reference
    c->ctx_shared = 0;
    return with_ssl_object(c);
}


int sslconn_initialize(sslconn_t* c, const char* credential, unsigned mask, zelkat_comm_extn_t* extns, int count,
                       unsigned call_flags, int is_client)
{
    if (!c || !c->ssl)
        return put(503, SSLCOMM_ERR_BAD_SESSION, " SSL structure not created!\n");
    // Only the pointer is kept, so the caller's array must outlive the handshake, in which the SNI
    // callback reads it.
    c->extns = extns;
    c->extn_count = count;
    c->call_flags = call_flags;
    for (int i = 0; extns && i < count; ++i) {
        if (extns[i].extn_type != COMM_EXTN_SNI)
            continue;
        if (is_client) {
            if (extns[i].extn_data)
                SSL_set_tlsext_host_name(c->ssl, static_cast<const char*>(extns[i].extn_data));
        } else {
            // The SNI callback finds these extensions through the ex-data slot, so a server must
            // fill it before the handshake.
            int rc = sslconn_set_ex_data(c);
            if (rc != AT_OK)
                return rc;
        }
    }
    long before = SSL_get_mode(c->ssl);
    // Lets a write that ended in SSLCOMM_ERR_EWB_WRITE be repeated from a buffer at another
    // address, provided the contents are the same.
    SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    yublog_msg(3, "SSL mode before %x after %x", unsigned(before), unsigned(SSL_get_mode(c->ssl)));
    c->service_mask = mask;
    if (mask == SSLCONN_MASK_DH && SSL_set_cipher_list(c->ssl, ATSSL_DH_CIPHERS) != 1)
        return put(503, SSLCOMM_ERR_CIPHER_LIST, "SSLCOMM_ERR_SET_CIPHER_LIST");
    if (is_client && c->handle) {
        // Peers that cannot take the version-flexible hello get TLS 1.0 only.
        if (atssl_client_tls1_only(c->handle))
            SSL_set_max_proto_version(c->ssl, TLS1_VERSION);
        ERR_clear_error();
    }
    if (credential && *credential) {
        yublog_msg(3, "Credential for connection:");
        int rc = sslconn_loadchain(c, credential);
        // The chain goes first: it sets cert_kind and is_lhc, by which sslconn_loadkey picks the
        // key.
        if (rc == AT_OK)
            rc = sslconn_loadkey(c);
        return rc;
    }
    if (mask == SSLCONN_MASK_DH) {
        yublog_msg(3, "No certificate file, Using DH");
        EVP_PKEY* dh = builtin_dh();
        // SSL_set0_tmp_dh_pkey takes ownership only when it succeeds, so a failure leaves the key
        // to be freed here.
        if (!dh || SSL_set0_tmp_dh_pkey(c->ssl, dh) != 1) {
            EVP_PKEY_free(dh);
            return put(503, SSLCOMM_ERR_DH, "get_dh1024 failed");
        }
        SSL_set_options(c->ssl, SSL_OP_SINGLE_DH_USE);
    } else {
        yublog_msg(3, "No Credential for connection");
    }
    return SSLCOMM_OK;
}

// Call it after sslconn_initialize, which stores the mask and loads any certificate. A mask
// without a case, such as SSLCONN_MASK_VERIFY, keeps the strict mode of with_ssl_object;
// SSLCONN_MASK_ENULL keeps it too and changes only the ciphers.
int sslconn_masktoservice(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(520, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    switch (c->service_mask) {
    case SSLCONN_MASK_NOVERIFY:
        sslconn_setverifymode(c, SSL_VERIFY_NONE);
        break;
    case SSLCONN_MASK_DH:
        sslconn_setverifymode(c, SSL_VERIFY_NONE);
        // With a certificate the library chooses a group to match its strength; without one, the
        // built-in group set by sslconn_initialize stays in use.
        if (SSL_get_certificate(c->ssl))
            SSL_set_dh_auto(c->ssl, 1);
        break;
    case SSLCONN_MASK_ENULL:
        if (SSL_set_cipher_list(c->ssl, ATSSL_ENULL_CIPHERS) != 1)
            return put(520, SSLCOMM_ERR_CIPHER_LIST, "Failed to add ciphers in sslconn_masktoservice");
        break;
    case SSLCONN_MASK_OPTIONAL:
        // Drops the demand for a peer certificate: a server still asks for one, but a client may
        // send none. One that fails verification is let through by verify_callback, which notes it
        // in verify_failed.
        sslconn_setverifymode(c, SSL_VERIFY_PEER);
        break;
    default:
        break;
    }
    return SSLCOMM_OK;
}

int sslconn_setfd(sslconn_t* c, int fd)
{
    if (!c || !c->ssl || !c->tap)
        return put(518, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    if (fd == -1) {
        yublog_msg(1, "Bad fd: %d\n", fd);
        return put(518, SSLCOMM_ERR_BAD_SOCKET, "SSLCOMM_ERR_BAD_SOCKET");
    }
    // BIO_NOCLOSE leaves the descriptor with the caller: deleting the connection does not close
    // the socket.
    BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
    if (!sock)
        return put(518, SSLCOMM_ERR_SET_FD, "Failed to set fd for the connection");
    ssltap_set_next(c->tap, sock);
    return SSLCOMM_OK;
}

void sslconn_delete(sslconn_t* c)
{
    if (!c)
        return;
    // Releases the reference that sslconn_keeppeercertificate took, so pointers from
    // sslconn_peercertificate end with the connection.
    X509_free(c->peer_cert);
    if (c->csinfo)
        sslconn_remove_csinfo(c);
    SSL_free(c->ssl);   // the tap and the socket BIO under it go with it
    // A shared context belongs to its handle; freeing it here would take away a reference this
    // connection never held.
    if (!c->ctx_shared)
        SSL_CTX_free(c->ctx);
    at_free(c);
}

int sslconn_connect(sslconn_t* c)
{
    int rc = SSLCOMM_OK;
    if (handshake_settled(c, 506, &rc))
        return rc;
    // Set on the first call only. Setting it again on a retry would reset the state machine and
    // lose the handshake in progress.
    if (SSL_in_before(c->ssl))
        SSL_set_connect_state(c->ssl);
    return map_handshake(c, SSL_connect(c->ssl), true, 506);
}

int sslconn_accept(sslconn_t* c)
{
    int rc = SSLCOMM_OK;
    if (handshake_settled(c, 507, &rc))
        return rc;
    // The SNI, security and verification callbacks run inside SSL_accept and look the connection
    // up through this slot. Without it, null and anonymous suites would be refused even for the
    // services that ask for them.
    rc = sslconn_set_ex_data(c);
    if (rc != AT_OK)
        return rc;
    if (SSL_in_before(c->ssl))
        SSL_set_accept_state(c->ssl);
    // Each flight of the server's handshake goes out in one write instead of
    // one per record: the same bytes in fewer segments and system calls.
    ssltap_hold(c->tap);
    const int r = SSL_accept(c->ssl);
    sslsess_ticket_read_end();
    // A failed release overrides r, even when SSL_accept returned 1, because the held records
    // never reached the client.
    if (!ssltap_release(c->tap)) {
        ERR_clear_error();
        sslconn_seterrno(ECONNRESET);
        return put(507, SSLCOMM_ERR_IO, "SSLCOMM_ERR_IO");
    }
    return map_handshake(c, r, false, 507);
}

int sslconn_recv(sslconn_t* c, void* buffer, int length)
{
    if (!c || !c->ssl)
        return put(509, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    // map_io relies on SSL_get_error, which would take an older queued error for the result of
    // this read.
    ERR_clear_error();
    const int r = SSL_read(c->ssl, buffer, length);
    sslsess_ticket_read_end();   // a handshake step run here may have opened a ticket
    return map_io(c, r, 509);
}

int sslconn_send(sslconn_t* c, const void* buffer, int length)
{
    if (!c || !c->ssl)
        return put(508, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    ERR_clear_error();
    const int r = SSL_write(c->ssl, buffer, length);
    sslsess_ticket_read_end();
    return map_io(c, r, 508);
}

// Sends close_notify and tries to collect the peer's. On a non-blocking socket it can return one
// of the would-block codes, and the caller then calls it again.
int sslconn_close(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(510, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    ERR_clear_error();
    int r = SSL_shutdown(c->ssl);
    // 0 means that our close_notify went out but the peer's has not arrived; the second call reads
    // for it.
    if (r == 0)
        r = SSL_shutdown(c->ssl);
    if (r == 1) {
        // Puts the SSL object back to its state before a handshake, keeping its settings.
        SSL_clear(c->ssl);
        return SSLCOMM_OK;
    }
    int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        sslconn_seterrno(EAGAIN);
        return err == SSL_ERROR_WANT_READ ? SSLCOMM_ERR_EWB_READ : SSLCOMM_ERR_EWB_WRITE;
    }
    // A peer that just dropped the socket has closed the connection too, so this counts as
    // success.
    if (err == SSL_ERROR_SYSCALL || peek_unexpected_eof()) {
        ERR_clear_error();
        SSL_clear(c->ssl);
        return SSLCOMM_OK;
    }
    yublog_msg(2, "SSL_shutdown failed, SSL error %d", err);
    utils_report_sslerr();
    return put(510, SSLCOMM_ERR_FAILED, "SSLCOMM_ERR_FAILED_OPERATION");
}

// Sends close_notify without waiting for the answer. The result is ignored, and the queue is
// emptied so that a failure here does not colour the next call on this thread.
int sslconn_unidirclose(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(511, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    SSL_shutdown(c->ssl);
    ERR_clear_error();
    return SSLCOMM_OK;
}

// Counts bytes already decrypted but not yet read. Waiting on the socket does not reveal them, so
// a caller should ask here before it waits.
int sslconn_sslpending(sslconn_t* c)
{
    return c && c->ssl ? SSL_pending(c->ssl) : 0;
}

SSL* sslconn_getsslobject(sslconn_t* c)
{
    return c ? c->ssl : nullptr;
}

// Null until sslconn_keeppeercertificate has run. The reference stays with the connection.
X509* sslconn_peercertificate(sslconn_t* c)
{
    return c ? c->peer_cert : nullptr;
}

unsigned sslconn_getservicemask(sslconn_t* c)
{
    return c ? c->service_mask : 0;
}

int sslconn_getfd(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(519, SSLCOMM_ERR_BAD_SESSION, "Bad connection sslconn_getfd");
    return SSL_get_fd(c->ssl);
}

// Turning it off is the step that can fail, since that is when the gathered records are written;
// sslconn_accept uses the same pair around its handshake.
int sslconn_hold(sslconn_t* c, int on)
{
    if (!c || !c->ssl || !c->tap)
        return -1;
    if (on) {
        ssltap_hold(c->tap);
        return 0;
    }
    return ssltap_release(c->tap) ? 0 : -1;
}

void sslconn_set_wait_bound(sslconn_t* c, int seconds)
{
    if (c && c->tap)
        ssltap_set_wait_bound(c->tap, seconds);
}

int sslconn_loadchain(sslconn_t* c, const char* credential)
{
    if (!c || !c->ssl)
        return put(524, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    STACK_OF(X509)* chain = nullptr;
    ChainKind kind;
    int rc = parse_chain(credential, &chain, &kind);
    if (rc != AT_OK)
        return rc;
    rc = SSLCOMM_OK;
    yublog_msg(3, "Certificate Details:");
    // The names are formatted for the trace only.
    const bool traced = yublog_enabled(3) != 0;
    // A null or empty chain skips the loop and succeeds. The first failure ends it, leaving what
    // was already added on the SSL object.
    for (int i = 0; chain && i < sk_X509_num(chain) && rc == SSLCOMM_OK; ++i) {
        X509* x = sk_X509_value(chain, i);
        if (traced) {
            yublog_msg(3, "\t Subject name: %s \n", oneline(X509_get_subject_name(x)).c_str());
            yublog_msg(3, "\t Issue namer: %s \n", oneline(X509_get_issuer_name(x)).c_str());
        }
        // The leaf must go in first: SSL_add1_chain_cert attaches to the current certificate,
        // which SSL_use_certificate selects.
        if (i == 0) {
            c->cert_kind = kind.kind;
            // Only ever raised here, never cleared, so the SNI callback resets it before it loads
            // another credential.
            if (kind.lhc)
                c->is_lhc = 1;
            if (SSL_use_certificate(c->ssl, x) != 1)
                rc = put(524, SSLCOMM_ERR_FAILED, "Failed to add certificate in sslconn_loadchain");
        } else if (SSL_add1_chain_cert(c->ssl, x) != 1) {
            rc = put(524, SSLCOMM_ERR_FAILED, "Failed to add certificate in sslconn_loadchain");
        }
    }
    // The SSL object took its own references, so this releases only those from parse_chain.
    sk_X509_pop_free(chain, X509_free);
    return rc;
}

int sslconn_loadkey(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(525, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    // The key store keeps what it decoded and reads a key file again only
    // when the file changed.
    EVP_PKEY* key = nullptr;
    int rc = my_cred_mgr_get_rsa_privkey(c->handle, c->cert_kind, &key, c->is_lhc);
    if (rc != AT_OK) {
        put(525, rc, "private key");
        return rc;
    }
    // A null key can arrive with AT_OK, for a kind the key lookup does not know.
    // SSL_use_PrivateKey also fails when the key does not match the loaded certificate.
    if (!key || SSL_use_PrivateKey(c->ssl, key) != 1) {
        EVP_PKEY_free(key);
        return put(525, SSLCOMM_ERR_PRIVKEY, "Failed to add Private Key file in sslconn_loadkey");
    }
    EVP_PKEY_free(key);
    return SSLCOMM_OK;
}

int sslconn_getpeercertificate(sslconn_t* c, zelkat_credential_t* out)
{
    if (!c || !c->ssl || !out)
        return put(513, ZELKAT_ERR_INVALIDARG, "sslconn_getpeercertificate");
    // An output that is already set is left alone, so the caller must pass it as null to get this
    // peer's text.
    if (*out) {
        yublog_msg(3, "Peer certificate already attached to connection %x \n", unsigned(uintptr_t(c)));
        return SSLCOMM_OK;
    }
    int rc = sslconn_keeppeercertificate(c);
    if (rc != SSLCOMM_OK)
        return rc;
    rc = to_zelkat_credential_t_from_X509(c->peer_cert, out, nullptr);
    return rc == AT_OK ? SSLCOMM_OK : put(513, rc, "sslconn_getpeercertificate");
}

int sslconn_keeppeercertificate(sslconn_t* c)
{
    if (!c || !c->ssl)
        return put(513, ZELKAT_ERR_INVALIDARG, "sslconn_getpeercertificate");
    // The first call takes a reference that the connection keeps; later calls reuse it rather than
    // take another.
    X509* peer = c->peer_cert ? c->peer_cert : SSL_get1_peer_certificate(c->ssl);
    if (!peer) {
        yublog_msg(1, "No peer certificate attached to connection %x \n", unsigned(uintptr_t(c)));
        return put(513, SSLCOMM_ERR_NO_PEER_CERT, "No peer certificate attached");
    }
    c->peer_cert = peer;
    // The rest only traces the peer: each connection would print its names
    // and read its extensions for nothing.
    const bool traced = yublog_enabled(3) != 0;
    if (traced) {
        yublog_msg(3, "Peer subject: %s", oneline(X509_get_subject_name(peer)).c_str());
        yublog_msg(3, "Peer issuer: %s", oneline(X509_get_issuer_name(peer)).c_str());
    }
    if (c->service_mask != SSLCONN_MASK_NOVERIFY && c->service_mask != SSLCONN_MASK_OPTIONAL) {
        if (traced)
            trace_peer_extensions(peer);
        ERR_clear_error();
    }
    return SSLCOMM_OK;
}

int sslconn_setverifymode(sslconn_t* c, int mode)
{
    if (!c || !c->ssl)
        return put(512, SSLCOMM_ERR_BAD_SESSION, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    yublog_msg(3, "verify mode before %d", SSL_get_verify_mode(c->ssl));
    SSL_set_verify(c->ssl, mode, SSL_get_verify_callback(c->ssl));
    yublog_msg(3, "verify mode after %d", SSL_get_verify_mode(c->ssl));
    return SSLCOMM_OK;
}

int sslconn_set_ex_data(sslconn_t* c)
{
    if (!c || !c->ssl)
        return ZELKAT_ERR_INVALIDARG;
    if (c->ex_data_set)
        return AT_OK;
    // The slot number is negative until sslutl_get_at_data_index(0) has registered it, so
    // registration must come before any connection is attached.
    int idx = sslutl_get_at_data_index(1);
    if (idx < 0 || SSL_set_ex_data(c->ssl, idx, c) != 1)
        return put(503, ZELKAT_COMM_EX_DATA, "failed to set ex_data");
    c->ex_data_set = 1;
    return AT_OK;
}

sslconn_t* sslconn_get_ex_data(const SSL* ssl)
{
    int idx = sslutl_get_at_data_index(1);
    return ssl && idx >= 0 ? static_cast<sslconn_t*>(SSL_get_ex_data(ssl, idx)) : nullptr;
}

// Runs inside SSL_accept when the client's hello is handled. The application may answer with a
// handle and a credential, which replace the connection's own, or with neither, which keeps them;
// one without the other ends the handshake.
int zelkat_comm_extn_sni_callback(SSL* ssl, int*, void*)
{
    yublog_msg(3, "Entering SNI callback function zelkat_comm_extn_sni_callback.");
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name) {
        yublog_msg(1, "The server id returned by SNI extn is NULL.");
        return SSL_TLSEXT_ERR_OK;
    }
    yublog_msg(3, "The server id received is %s.", name);
    sslconn_t* c = sslconn_get_ex_data(ssl);
    zelkat_comm_extn_t* ext = nullptr;
    for (int i = 0; c && c->extns && i < c->extn_count; ++i)
        if (c->extns[i].extn_type == COMM_EXTN_SNI) {
            ext = &c->extns[i];
            break;
        }
    // A connection that asked for no server-name selection keeps its own
    // credential whatever name the client sends.
    if (!ext) {
        yublog_msg(3, "No SNI extension on this connection; continuing.");
        return SSL_TLSEXT_ERR_OK;
    }
    if (!ext->extn_callback) {
        yublog_msg(1, "No SNI extenstion found though SNI callback is called.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    zelkat_comm_extn_t req{COMM_EXTN_SNI, const_cast<char*>(name), nullptr, ext->app_ctx};
    zelkat_handle_t h = nullptr;
    zelkat_credential_t cred = nullptr;
    yublog_msg(3, "Calling the application callback for processing server id.");
    if (ext->extn_callback(&req, &h, &cred, nullptr) != 0) {
        yublog_msg(1, "The application callback returned an error.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (!h && !cred) {
        yublog_msg(3, "Both the credential and AT handle are set to NULL by the application callback.");
        yublog_msg(3, "Nothing to be done.");
        return SSL_TLSEXT_ERR_OK;
    }
    if (h && !cred) {
        yublog_msg(1, "The application callback returned an AT handle but did not did not return a cred, "
                      "terminating the connection.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (!h) {
        yublog_msg(1, "The application callback returned a cred but did not did not return an AT handle, "
                      "terminating the connection.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    yublog_msg(3, "Got a new Credential and AT handle for the connection from application callback.");
    SSL_CTX* ctx = nullptr;
    if (!at_client_get_ssl_ctx || at_client_get_ssl_ctx(h, nullptr, 0, &ctx) != AT_OK || !ctx) {
        put(529, SSLCOMM_ERR_CTX, "ssl context creation failed in SNI callback.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    yublog_msg(3, "Creating a new context for SNI connection.");
    // Saved first, because the connection's own reference to the old context is still to be
    // dropped. SSL_set_SSL_CTX handles only the SSL object's references.
    SSL_CTX* old = c->ctx;
    // This replaces the certificate and key on the SSL object by the context's, so the new
    // credential has to be loaded afterwards. The verify mode set on the connection stays.
    SSL_set_SSL_CTX(ssl, ctx);
    if (!c->ctx_shared) {
        yublog_msg(3, "Freeing older SSL_CTX <%x> in SNI callback.", unsigned(uintptr_t(old)));
        SSL_CTX_free(old);
    }
    c->ctx = ctx;
    c->ctx_shared = 1;
    // From here on the key lookup, and the verification of a client certificate, go by the handle
    // the application chose.
    c->handle = h;
    c->is_lhc = 0;
    zelkat_credential_details_t* details = nullptr;
    if (at_client_extract_info && at_client_extract_info(h, cred, &details) == AT_OK && details && details->userinfo &&
        details->userinfo->domain.domaintype && strcmp(details->userinfo->domain.domaintype, "localhost") == 0)
        c->is_lhc = 1;
    at_free(details);
    int rc = sslconn_loadchain(c, cred);
    if (rc == SSLCOMM_OK)
        rc = sslconn_loadkey(c);
    yublog_msg(3, "Exiting SNI callback function zelkat_comm_extn_sni_callback.");
    return rc == SSLCOMM_OK ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // extern "C"
