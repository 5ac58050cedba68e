// The exported secure-connection functions: argument checks, the handshake
// bridges over the connection object, and the mapping of its results onto
// the library's statuses.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_os_watch.h"
#include "at_trace.h"
#include "at_utils.h"
#include "conninfo.h"
#include "sslcomm_status.h"
#include "sslconn.h"
#include "sslsess.h"

// Checks the arguments of the exported calls, turns a service number into a mask, drives the
// connection object through handshake, transfer and close, and translates its results into library
// statuses. A null *conn starts a handshake. One that has to wait leaves its object in *conn, and
// repeating the call with that handle resumes it. Plain calls fold a failed handshake or transfer
// into -1, while Ex calls return a status that names the cause. Both work on the calling thread's
// OpenSSL error queue, which must not carry old entries into the next operation. The last group
// works on a connection information record instead of the connection object.
#define ZELKAT_EXPORT __attribute__((visibility("default")))

namespace {

// Hands the status back unchanged, so a caller can record an error and return it in one
// expression. The func number and the text tell entries apart, since file and line are the same
// for each entry made here.
int put(int func, int status, const char* text)
{
    at_error_put(AT_ERRMOD_SSL, func, status, "secconn.c", __LINE__, text);
    return status;
}

// Ex calls dump the queue before clearing it; plain calls only clear it.
int finish_ex(int status)
{
    if (status != 0)
        utils_report_sslerr1(1);
    // SSL_get_error consults this thread's queue, so an entry left behind could make a later,
    // unrelated operation look failed.
    ERR_clear_error();
    return status;
}

int finish_plain(int status)
{
    ERR_clear_error();
    return status;
}

// One bit per service, with the number reduced modulo 32 because shifting a 32-bit value by 32 or
// more is undefined. Service 3 gives 1 << 3 = 8; service 33 wraps to 1 and gives 2, the same mask
// as service 1.
unsigned mask_of(zelkat_secservice_t service)
{
    return 1u << (unsigned(service) % 32u);
}

// The two sides fill in opposite fields: a client supplies data and neither callback nor context,
// a server supplies a callback and no data. A server's app_ctx is not checked. The first bad entry
// ends the loop and refuses the whole array.
bool comm_extn_valid(const zelkat_comm_extn_t* e, int count, bool client)
{
    // Tested before the count, so a null array is refused even when count is 0.
    if (!e) {
        yublog_msg(1, "Comm extension data is NULL.\n");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const zelkat_comm_extn_t& x = e[i];
        if (client) {
            if (x.extn_callback) {
                yublog_msg(1, "Comm extension callback not supported for client, must be set to NULL.\n");
                return false;
            }
            if (x.app_ctx) {
                yublog_msg(1, "Comm extension application context not supported for client, must be set to NULL.\n");
                return false;
            }
            if (!x.extn_data) {
                yublog_msg(1, "Comm extension data can not be NULL for client.\n");
                return false;
            }
        } else {
            if (!x.extn_callback) {
                yublog_msg(1, "Comm extension callback can not be NULL for server.\n");
                return false;
            }
            if (x.extn_data) {
                yublog_msg(1, "Comm extension data not supported for server, must be set to NULL.\n");
                return false;
            }
        }
        if (x.extn_type != COMM_EXTN_SNI) {
            yublog_msg(1, "Invalid comm extension type passed.\n");
            return false;
        }
    }
    return true;
}

// The own certificate's eight-digit subject hash, or empty.
void own_cert_hash(sslconn_t* c, char out[16])
{
    out[0] = '\0';
    // SSL_get_certificate lends its pointer without adding a reference, so the certificate must
    // not be freed here. It is null when no certificate has been loaded, and out then stays empty.
    X509* own = c && c->ssl ? SSL_get_certificate(c->ssl) : nullptr;
    at_string_t h{nullptr, 0};
    // The 16 matches the size of out: at most 15 characters and the terminator are written, and a
    // longer text is cut.
    if (own && utils_make_file_filter(X509_get_subject_name(own), &h) == AT_OK && h.data)
        snprintf(out, 16, "%s", h.data);
    at_strfini(&h);
}

// Runs the steps in order and stops at the first non-zero result, which is returned as it came. It
// does not free the connection on failure; sslConnect's helper and sslAccept do that.
int handshake_setup(sslconn_t* c, zelkat_handle_t handle, int socket, const char* cred, unsigned mask,
                    zelkat_comm_extn_t* extns, int count, unsigned flags, bool client)
{
    // A null handle leaves whatever the constructor stored, so it is not overwritten with nothing.
    if (handle)
        c->handle = handle;
    int rc = sslconn_initialize(c, cred, mask, extns, count, flags, client);
    if (rc == 0)
        rc = sslconn_masktoservice(c);
    if (rc == 0)
        rc = sslconn_setfd(c, socket);
    return rc;
}

// Plain reads and writes end alike: the byte count, or -1 with errno
// EAGAIN when the session only waits for traffic.
int plain_result(int n, int func, const char* retry_text)
{
    // Zero bytes is not a success here: it falls through and comes back as -1, with errno as the
    // transfer left it.
    if (n > 0)
        return finish_plain(n);
    // Saved at once, because recording the error and clearing the queue may change errno before
    // the caller sees it. It is put back as the last step before returning.
    int saved = errno;
    if (n == SSLCOMM_ERR_EWB_READ || n == SSLCOMM_ERR_EWB_WRITE) {
        put(func, AT_COMM_RETRY, retry_text);
        saved = EAGAIN;
    }
    finish_plain(-1);
    errno = saved;
    return -1;
}

// Ex reads and writes end alike: the count through *moved, or which way the
// session waits, without dumping a queue that holds no fault.
int ex_result(int n, int* moved)
{
    if (n > 0) {
        *moved = n;
        return finish_ex(0);
    }
    // A result of -2 becomes ZELKAT_COMM_WANT_READ and -3 becomes ZELKAT_COMM_WANT_WRITE. Zero and
    // other negative results become ZELKAT_COMM_FAILED below, and *moved is then left as the
    // caller set it.
    if (n == SSLCOMM_ERR_EWB_READ || n == SSLCOMM_ERR_EWB_WRITE) {
        ERR_clear_error();
        return n == SSLCOMM_ERR_EWB_READ ? ZELKAT_COMM_WANT_READ : ZELKAT_COMM_WANT_WRITE;
    }
    return finish_ex(ZELKAT_COMM_FAILED);
}

// Writing and reading report their outcome alike: a retry leaves the error
// queue empty and the log quiet, a closed peer gives -1.
int transfer_result(int n, int status, const char* who, int* done)
{
    if (n < 0) {
        if (status != AT_COMM_RETRY)
            yublog_msg(1, "%s: returing with error %d ", who, status);
        // The comma expression empties the queue and then yields the retry status. Going through
        // finish_ex would dump the queue as if a wait were a fault, since the status is not 0.
        return status == AT_COMM_RETRY ? (ERR_clear_error(), status) : finish_ex(status);
    }
    if (n == 0)
        return -1;
    *done = n;
    return 0;
}

} // namespace

extern "C" {

// A null peer: the peer's certificate is kept on the connection but its
// credential text is not built.
static int connect_conn(zelkat_handle_t handle, int socket, const char* cred, unsigned mask, const char* peer_id,
                        zelkat_comm_extn_t* extns, int count, unsigned flags, sslconn_t** conn,
                        zelkat_credential_t* peer)
{
    yublog_msg(3, "sslConnect: fd <%d>", socket);
    // A non-null *conn means an earlier call had to wait. The set-up below is then skipped, so
    // handle, socket, credential, mask, extensions and flags given on a resuming call have no
    // effect on it.
    sslconn_t* c = *conn;
    const bool fresh = c == nullptr;
    atssl_scache_t* cache = nullptr;
    // *peer is cleared only on the call that creates the connection. A caller that resumes must
    // pass a variable that is still null, or a missing certificate could not be told from an old
    // value.
    if (fresh) {
        if (peer)
            *peer = nullptr;
        c = sslconn_new(handle, flags);
        if (!c)
            return put(100, ZELKAT_COMM_NO_CONN, "sslconn_new failed");
        yublog_msg(3, "sslConnect: new connection <%x>", unsigned(uintptr_t(c)));
        int rc = handshake_setup(c, handle, socket, cred, mask, extns, count, flags, true);
        if (rc == 0)
            rc = sslconn_set_ex_data(c);
        // at_client_get_ssl_scache is itself tested before it is called, so where it is null the
        // connection simply works without a cache.
        if (rc == 0 && handle && !(flags & SSLCONN_FLAG_NO_SCACHE) && at_client_get_ssl_scache) {
            cache = at_client_get_ssl_scache(handle);
            if (cache && cache->mode > 0 && peer_id) {
                char hash[16];
                // Needs the finished set-up, because the hash is read from the certificate held by
                // c->ssl. The stored session is in turn looked up before sslconn_connect, since a
                // TLS client offers a session for resumption in its first message.
                own_cert_hash(c, hash);
                sslsess_load_peer_session(handle, c, hash, peer_id, int(strlen(peer_id)));
            }
        }
        // *conn is still null here, as only a fresh connection reaches this point, so the caller
        // is not left with a pointer to the deleted object.
        if (rc != 0) {
            sslconn_delete(c);
            return rc;
        }
    }
    int rc = sslconn_connect(c);
    // The object is handed to the caller although the handshake is unfinished; passing it back in
    // *conn continues it. The queue is emptied because waiting is no fault.
    if (rc == SSLCOMM_ERR_EWB_READ || rc == SSLCOMM_ERR_EWB_WRITE) {
        *conn = c;
        ERR_clear_error();
        return rc == SSLCOMM_ERR_EWB_READ ? ZELKAT_COMM_WANT_READ : ZELKAT_COMM_WANT_WRITE;
    }
    // A failed handshake frees the connection even when the caller already held it from an earlier
    // wait. Clearing *conn keeps that handle from being used or closed again.
    if (rc != 0) {
        sslconn_delete(c);
        *conn = nullptr;
        return rc == SSLCOMM_ERR_SESSION_CLOSED ? ZELKAT_COMM_CLOSED
               : rc == SSLCOMM_ERR_IO           ? ZELKAT_COMM_SYSCALL
               : rc == SSLCOMM_ERR_VERIFY_FAIL  ? ZELKAT_COMM_VERIFY_FAILED
                                                : ZELKAT_COMM_FAILED;
    }
    *conn = c;
    // Failing to obtain the peer's certificate does not undo the handshake. The call still returns
    // 0, and callers that care look at *peer.
    if ((peer ? sslconn_getpeercertificate(c, peer) : sslconn_keeppeercertificate(c)) != 0)
        ERR_clear_error();
    // Uses c->handle rather than the argument, so the handle stored at set-up also serves a
    // resumed call. peer_id does come from the argument, so a caller has to repeat it on the call
    // that finishes the handshake.
    if (peer_id && c->csinfo && c->handle && at_client_get_ssl_scache) {
        cache = at_client_get_ssl_scache(c->handle);
        if (cache && (cache->mode & SCACHE_MODE_CLIENT))
            sslsess_after_connect(c, cache);
    }
    return 0;
}

int sslConnect(zelkat_handle_t handle, int socket, const char* cred, unsigned mask, const char* peer_id,
               zelkat_comm_extn_t* extns, int count, unsigned flags, sslconn_t** conn, zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return put(100, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG");
    return connect_conn(handle, socket, cred, mask, peer_id, extns, count, flags, conn, peer);
}

// The file checks of a new accepted connection's set-up (the configuration's
// version, the kept context's trust, the key files) look for changes once.
// The handshake, whose callbacks may write files, is outside.
namespace {
// Ties the end of the watch to leaving the block, so the early returns during set-up end it too.
// Copying is disabled because a copy would call at_os_watch_end a second time for one begin.
struct WatchScope {
    WatchScope() { at_os_watch_begin(); }
    ~WatchScope() { at_os_watch_end(); }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;
};
} // namespace

int sslAccept(zelkat_handle_t handle, int socket, const char* cred, unsigned mask, zelkat_comm_extn_t* extns,
              int count, unsigned flags, sslconn_t** conn, zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return put(101, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG");
    yublog_msg(3, "sslAccept: fd <%d>", socket);
    sslconn_t* c = *conn;
    if (!c) {
        WatchScope checks;
        *peer = nullptr;
        // Without a handle the connection is built from the credential alone, and the flags are
        // not passed to the constructor; they still reach handshake_setup.
        c = handle ? sslconn_new(handle, flags) : sslconn_new_accepting(cred);
        if (!c)
            return put(101, ZELKAT_COMM_NO_CONN, "sslconn_new");
        yublog_msg(3, "sslAccept: new connection <%x>", unsigned(uintptr_t(c)));
        int rc = handshake_setup(c, handle, socket, cred, mask, extns, count, flags, false);
        if (rc == 0)
            rc = sslconn_set_ex_data(c);
        if (rc == 0 && handle && at_client_get_ssl_scache) {
            atssl_scache_t* cache = at_client_get_ssl_scache(handle);
            // An OpenSSL server that asks for client certificates refuses to reuse a session when
            // no session id context is set. The 7 is the length of "default" without its
            // terminator.
            if (cache && cache->mode > 0)
                SSL_set_session_id_context(c->ssl, reinterpret_cast<const unsigned char*>("default"), 7);
        }
        if (rc != 0) {
            sslconn_delete(c);
            return rc;
        }
    } else {
        yublog_msg(3, "sslAccept: continuing with connection <%x>\n", unsigned(uintptr_t(c)));
    }
    // The watch has ended by now, since its block is closed. A resumed connection comes straight
    // here with its set-up already done.
    int rc = sslconn_accept(c);
    if (rc == SSLCOMM_ERR_EWB_READ || rc == SSLCOMM_ERR_EWB_WRITE) {
        *conn = c;
        ERR_clear_error();
        return rc == SSLCOMM_ERR_EWB_READ ? ZELKAT_COMM_WANT_READ : ZELKAT_COMM_WANT_WRITE;
    }
    // Unlike connecting, a verification failure has no status of its own here and would be
    // reported as ZELKAT_COMM_FAILED.
    if (rc != 0) {
        sslconn_delete(c);
        *conn = nullptr;
        return rc == SSLCOMM_ERR_SESSION_CLOSED ? ZELKAT_COMM_CLOSED
               : rc == SSLCOMM_ERR_IO           ? ZELKAT_COMM_SYSCALL
                                                : ZELKAT_COMM_FAILED;
    }
    *conn = c;
    // A client may have sent no certificate, so a failure here leaves the accepted connection in
    // place and only clears the queue.
    if (sslconn_getpeercertificate(c, peer) != 0)
        ERR_clear_error();
    return 0;
}

// Optional verification: an established connection whose peer certificate
// is missing or did not verify.
static bool optional_unverified(unsigned mask, sslconn_t* c, zelkat_credential_t* peer)
{
    // Applies only when the mask is exactly the optional one. With that mask, a peer that showed
    // no certificate counts the same as one whose certificate did not verify.
    return mask == SSLCONN_MASK_OPTIONAL && c && (c->verify_failed || !*peer);
}

// The unverified peer's credential is never handed out.
static void drop_unverified_peer(zelkat_credential_t* peer)
{
    // Frees the text before clearing the pointer. The connection itself stays open and still
    // belongs to the caller.
    at_free(*peer);
    *peer = nullptr;
}

ZELKAT_EXPORT int zelkAtSecConnConnect(int socket, zelkat_credential_t credential, zelkat_secservice_t service,
                                       zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return finish_plain(put(201, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    const unsigned mask = mask_of(service);
    // With no handle and no peer id, neither cache step in connect_conn runs.
    int rc = sslConnect(nullptr, socket, credential, mask, nullptr, nullptr, 0, SSLCONN_FLAG_NO_SCACHE,
                        reinterpret_cast<sslconn_t**>(conn), peer);
    // A wait looks like a non-blocking system call: -1 with errno EAGAIN, and *conn kept for the
    // next call. The direction of the wait is lost, so a caller who needs it has to use the Ex
    // form.
    if (rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE) {
        errno = EAGAIN;
        return finish_plain(-1);
    }
    // An unverified peer under optional verification still returns 0 here. The null *peer is the
    // only sign of it, so a caller must check *peer before relying on the peer's identity.
    if (rc == 0 && optional_unverified(mask, static_cast<sslconn_t*>(*conn), peer))
        drop_unverified_peer(peer);
    return finish_plain(rc == 0 ? 0 : -1);
}

static int connect_ex(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                      zelkat_secservice_t service, const char* peer_id, zelkat_comm_extn_t* extns, int count,
                      unsigned flags, zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    const unsigned mask = mask_of(service);
    int rc = sslConnect(handle, socket, credential, mask, peer_id, extns, count, flags,
                        reinterpret_cast<sslconn_t**>(conn), peer);
    // Returned directly, because finish_ex would dump the queue for a non-zero status.
    // connect_conn has already emptied it.
    if (rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE)
        return rc;
    // Unlike other failures this one leaves *conn open, so the caller must either go on using the
    // connection or close it. A ZELKAT_COMM_VERIFY_FAILED from the handshake itself comes with
    // *conn null.
    if (rc == 0 && optional_unverified(mask, static_cast<sslconn_t*>(*conn), peer)) {
        drop_unverified_peer(peer);
        rc = ZELKAT_COMM_VERIFY_FAILED;   // established; the caller decides
    }
    return finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnConnectEx(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                                         zelkat_secservice_t service, const char* peer_id, unsigned flags,
                                         zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return finish_ex(put(201, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    return connect_ex(handle, socket, credential, service, peer_id, nullptr, 0, flags, conn, peer);
}

// Same outcome as the Ex connect without a peer id, but spares building the credential text when
// nobody needs it. The null peer passed to connect_conn selects that path.
int sslconn_connect_without_peer_text(zelkat_handle_t handle, int socket, const char* credential,
                                      zelkat_secservice_t service, unsigned flags, zelkat_connhandle_t* conn)
{
    if (!conn)
        return finish_ex(put(201, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    const unsigned mask = mask_of(service);
    if (mask == SSLCONN_MASK_OPTIONAL) {
        // Optional verification decides by the peer's credential.
        zelkat_credential_t peer = nullptr;
        int rc = zelkAtSecConnConnectEx(handle, socket, const_cast<char*>(credential), service, nullptr, flags,
                                        conn, &peer);
        // The text served only for the decision and is not passed on. The local variable starts as
        // null on each call, so a resumed handshake is judged by what its finishing call obtained.
        at_free(peer);
        return rc;
    }
    int rc = connect_conn(handle, socket, credential, mask, nullptr, nullptr, 0, flags,
                          reinterpret_cast<sslconn_t**>(conn), nullptr);
    if (rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE)
        return rc;
    return finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnConnectWithCommExtn(zelkat_handle_t handle, int socket,
                                                   zelkat_credential_t credential, zelkat_secservice_t service,
                                                   const char* peer_id, zelkat_comm_extn_t* extensions, int count,
                                                   unsigned flags, zelkat_connhandle_t* conn,
                                                   zelkat_credential_t* peer)
{
    // Stricter than the Ex form, which accepts a null handle and does not test the socket number.
    if (!handle || socket == -1 || !conn || !peer)
        return finish_ex(put(214, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    // Comes before the array is examined, so the validation loop runs exactly once.
    if (count != 1)
        return finish_ex(put(214, ZELKAT_ERR_INVALIDARG, "Currently only one comm extension is supported, invalid length of array"));
    if (!comm_extn_valid(extensions, count, true))
        return finish_ex(put(214, ZELKAT_ERR_INVALIDARG, "Invalid comm extenstions passed, request can not be served"));
    return connect_ex(handle, socket, credential, service, peer_id, extensions, count, flags, conn, peer);
}

ZELKAT_EXPORT int zelkAtSecConnAccept(int socket, zelkat_credential_t credential, zelkat_secservice_t service,
                                      zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return finish_plain(put(202, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    const unsigned mask = mask_of(service);
    int rc = sslAccept(nullptr, socket, credential, mask, nullptr, 0, 0, reinterpret_cast<sslconn_t**>(conn), peer);
    if (rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE) {
        errno = EAGAIN;
        return finish_plain(-1);
    }
    // The plain accept has a result of its own for this case: -2 means the connection stands but
    // the peer is unverified, while -1 means a wait or a failure. The caller still has to close
    // the connection after -2.
    if (rc == 0 && optional_unverified(mask, static_cast<sslconn_t*>(*conn), peer)) {
        drop_unverified_peer(peer);
        return finish_plain(-2);
    }
    return finish_plain(rc == 0 ? 0 : -1);
}

static int accept_ex(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                     zelkat_secservice_t service, zelkat_comm_extn_t* extns, int count, unsigned flags,
                     zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    const unsigned mask = mask_of(service);
    int rc = sslAccept(handle, socket, credential, mask, extns, count, flags, reinterpret_cast<sslconn_t**>(conn),
                       peer);
    if (rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE)
        return rc;
    // The connection survives this status and stays in *conn, as it does when connecting.
    if (rc == 0 && optional_unverified(mask, static_cast<sslconn_t*>(*conn), peer)) {
        drop_unverified_peer(peer);
        rc = ZELKAT_COMM_VERIFY_FAILED;
    }
    return finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnAcceptEx(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                                        zelkat_secservice_t service, unsigned flags, zelkat_connhandle_t* conn,
                                        zelkat_credential_t* peer)
{
    if (!conn || !peer)
        return finish_ex(put(202, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    return accept_ex(handle, socket, credential, service, nullptr, 0, flags, conn, peer);
}

ZELKAT_EXPORT int zelkAtSecConnAcceptWithCommExtn(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                                                  zelkat_secservice_t service, zelkat_comm_extn_t* extensions,
                                                  int count, unsigned flags, zelkat_connhandle_t* conn,
                                                  zelkat_credential_t* peer)
{
    if (!handle || socket == -1 || !conn || !peer)
        return finish_ex(put(215, ZELKAT_ERR_INVALIDARG, "ZELKAT_ERR_INVALIDARG"));
    if (count != 1)
        return finish_ex(put(215, ZELKAT_ERR_INVALIDARG, "Currently only one comm extension is supported, invalid length of array"));
    if (!comm_extn_valid(extensions, count, false))
        return finish_ex(put(215, ZELKAT_ERR_INVALIDARG, "Invalid comm extenstions passed, request can not be served"));
    // Non-zero flags are refused rather than ignored, and accept_ex is then given a literal 0.
    if (flags != 0)
        return finish_ex(put(215, ZELKAT_ERR_INVALIDARG,
                             "Invalid comm extension flags passed, currently no flags supported, set flags to 0"));
    return accept_ex(handle, socket, credential, service, extensions, count, 0, conn, peer);
}

ZELKAT_EXPORT int zelkAtSecConnRead(zelkat_connhandle_t conn, void* buffer, int length)
{
    // A zero length is an error here and in the plain write, so a caller cannot use either as an
    // empty probe.
    if (!conn || !buffer || length == 0) {
        put(203, ZELKAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return finish_plain(-1);
    }
    int n = sslconn_recv(static_cast<sslconn_t*>(conn), buffer, length);
    return plain_result(n, 203, "SecConnRead: retry ");
}

ZELKAT_EXPORT int zelkAtSecConnWrite(zelkat_connhandle_t conn, const void* buffer, int length)
{
    if (!conn || !buffer || length == 0) {
        put(204, ZELKAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return finish_plain(-1);
    }
    int n = sslconn_send(static_cast<sslconn_t*>(conn), buffer, length);
    return plain_result(n, 204, "SecConnWrite: retry ");
}

ZELKAT_EXPORT int zelkAtSecConnReadEx(zelkat_connhandle_t conn, void* buffer, int length, void*, int* bytes_read)
{
    // *bytes_read is not written on this path, nor when the read waits or fails; it is only
    // meaningful after a return of 0.
    if (!conn || !buffer || !bytes_read || length == 0) {
        put(203, ZELKAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return finish_ex(-1);
    }
    int n = sslconn_recv(static_cast<sslconn_t*>(conn), buffer, length);
    return ex_result(n, bytes_read);
}

ZELKAT_EXPORT int zelkAtSecConnWriteEx(zelkat_connhandle_t conn, const void* buffer, int length, int* bytes_written)
{
    // Cleared before the argument checks, so with a valid pointer the count is 0 after every
    // outcome but a successful write.
    if (bytes_written)
        *bytes_written = 0;
    if (!conn || !buffer || !bytes_written) {
        put(204, ZELKAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return finish_ex(-1);
    }
    // Writing nothing succeeds without touching the session, whereas the plain write rejects it.
    if (length == 0)
        return finish_ex(0);
    int n = sslconn_send(static_cast<sslconn_t*>(conn), buffer, length);
    return ex_result(n, bytes_written);
}

ZELKAT_EXPORT int zelkAtDataPending(zelkat_connhandle_t conn)
{
    // A null handle counts as nothing pending, while sslPending reports -1 for it.
    return conn ? sslconn_sslpending(static_cast<sslconn_t*>(conn)) : 0;
}

ZELKAT_EXPORT int zelkAtSecConnClose(zelkat_connhandle_t* conn)
{
    if (!conn)
        return finish_plain(put(206, ZELKAT_ERR_INVALIDARG, "connection handle"));
    // An already closed handle is a success, so closing twice through the same variable does no
    // harm.
    if (!*conn)
        return finish_plain(0);
    auto* c = static_cast<sslconn_t*>(*conn);
    // A connection that never got its SSL object cannot be shut down and yields -1, yet it is
    // still deleted below.
    int rc = c->ssl ? sslconn_close(c) : SSLCOMM_ERR_BAD_SESSION;
    sslconn_delete(c);
    *conn = nullptr;
    return finish_plain(rc == 0 ? 0 : -1);
}

// The flag decides how far the close goes. With 0 it also tries to take in the peer's close
// message, and the connection is kept if that must wait. With 1 it sends its own message once and
// frees the connection whatever happens. Other values try once but keep a waiting connection.
ZELKAT_EXPORT int zelkAtSecConnCloseEx(zelkat_connhandle_t* conn, int flag)
{
    // SSL_get_error below looks at this queue, so older entries must go before SSL_shutdown runs.
    ERR_clear_error();
    if (!conn)
        return finish_ex(put(206, ZELKAT_ERR_INVALIDARG, "connection handle"));
    if (!*conn)
        return 0;
    auto* c = static_cast<sslconn_t*>(*conn);
    yublog_msg(3, "closing connection <%x>", unsigned(uintptr_t(c)));
    int status = 0, want = 0;
    if (c->ssl) {
        // Returns 0 when our close message is sent but the peer's has not arrived, 1 when both are
        // done, and a negative number on a wait or an error.
        int r = SSL_shutdown(c->ssl);
        if (r == 0 && flag == 0)
            r = SSL_shutdown(c->ssl);
        // Only a negative result is classified. A 0 is a finished one-sided close, so it counts as
        // no error.
        int err = r < 0 ? SSL_get_error(c->ssl, r) : SSL_ERROR_NONE;
        yublog_msg(3, "SSL_shutdown status %d, err %d, errno %d\n", r, err, errno);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            status = AT_COMM_RETRY;
            want = err;
        } else if (err == SSL_ERROR_SYSCALL && errno == EAGAIN) {
            // No direction is known in this case, so want stays 0 and the caller receives
            // AT_COMM_RETRY itself.
            status = AT_COMM_RETRY;
        } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_NONE || err == SSL_ERROR_ZERO_RETURN) {
            // Nothing to clear: with this status the connection is freed below.
        } else {
            unsigned long e = ERR_peek_last_error();
            // The status stays 0 here, so a peer that dropped the link without a close message
            // still counts as closed.
            if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();   // a peer that just went away
            } else {
                utils_report_sslerr();
                put(510, ZELKAT_COMM_FAILED, "ssl error");
                status = ZELKAT_COMM_FAILED;
            }
        }
    }
    // Only a wait with a flag other than 1 keeps the object. Success and failure both free it, and
    // the caller's handle becomes null.
    if (!(status == AT_COMM_RETRY && flag != 1)) {
        sslconn_delete(c);
        *conn = nullptr;
    }
    // For example, with flag 0 a second shutdown that must read gives ZELKAT_COMM_WANT_READ and
    // *conn is kept for another call. With flag 1 a wait status can arrive with *conn already
    // null, so test *conn before repeating.
    if (want == SSL_ERROR_WANT_READ)
        status = ZELKAT_COMM_WANT_READ;
    else if (want == SSL_ERROR_WANT_WRITE)
        status = ZELKAT_COMM_WANT_WRITE;
    return status == ZELKAT_COMM_FAILED ? finish_ex(status) : (ERR_clear_error(), status);
}

ZELKAT_EXPORT int zelkAtSecConnUnidirClose(zelkat_connhandle_t* conn)
{
    // A null *conn is an error here, whereas the two other close calls take it as already closed.
    if (!conn || !*conn)
        return finish_plain(put(207, ZELKAT_ERR_INVALIDARG, "connection handle"));
    auto* c = static_cast<sslconn_t*>(*conn);
    int rc = sslconn_unidirclose(c);
    // Done whatever sslconn_unidirclose returned, so even after -1 there is nothing left to close.
    sslconn_delete(c);
    *conn = nullptr;
    return finish_plain(rc == 0 ? 0 : -1);
}

ZELKAT_EXPORT int zelkAtSecConnSetSocket(zelkat_connhandle_t conn, int socket)
{
    if (!conn) {
        yublog_msg(1, "Connhandle handle is NULL.");
        return finish_ex(put(216, ZELKAT_ERR_INVALIDARG, "connection handle"));
    }
    // The result of sslconn_setfd goes to the caller untranslated; any non-zero value also causes
    // a dump of the queue.
    return finish_ex(sslconn_setfd(static_cast<sslconn_t*>(conn), socket));
}

ZELKAT_EXPORT int zelkAtConnLibraryInit(void)
{
    return 0;
}

ZELKAT_EXPORT int zelkAtConnLibraryShutdown(void)
{
    return 0;
}

void sslRemoveState(void*)
{
    // The SSL library keeps one queue per thread and drops it itself when
    // the thread ends; what can be done now is to empty it.
    ERR_clear_error();
}

int sslPending(zelkat_connhandle_t conn)
{
    if (!conn) {
        put(104, -1, "session doesnt exist");
        return -1;
    }
    return sslconn_sslpending(static_cast<sslconn_t*>(conn));
}

} // extern "C"

// Hand-over of a live connection (connection information).
extern "C" {

ZELKAT_EXPORT int zelkAtSecConnGetConnInfo(zelkat_connhandle_t conn, int mode, zelkat_conn_info_t** out)
{
    if (!conn || !out) {
        yublog_msg(1, "Invalid arguments passed to function zelkAtSecConnGetConnInfo");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    int rc = conninfo_new_using_sslconn(static_cast<sslconn_t*>(conn), mode, out);
    // Success bypasses finish_ex and leaves the error queue as it is.
    return rc == AT_OK ? rc : finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnInfoSetSocket(zelkat_conn_info_t* info, int socket)
{
    if (!info) {
        yublog_msg(1, "connection info handle is NULL.");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    // Only -1 is refused. Other numbers are stored without testing whether they name an open
    // socket.
    if (socket == -1) {
        yublog_msg(1, "Bad fd: %d being set to connectioninfo\n", socket);
        return finish_ex(CONNINFO_E_SOCKET);
    }
    info->socket = socket;
    return 0;
}

ZELKAT_EXPORT int zelkAtSecConnSerializeConnInfo(zelkat_conn_info_t* info, void*, char** xml, int* length)
{
    if (!info || !xml || !length) {
        yublog_msg(1, "Invalid arguments passed to function SecConnSerializeConnInfo");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    // Any of these being non-zero means a packet is partly read or written. With bytes_read at 5,
    // for instance, the call gives CONNINFO_E_BUSY, and the caller has to finish that transfer
    // before handing the connection over.
    if (info->bytes_read || info->bytes_sent || info->packets_written || info->read_packet_state ||
        info->write_packet_state) {
        yublog_msg(1, "ConnectionInfo is in intermediate state and cannot be serialized now.");
        dump_conninfo(info);
        return finish_ex(CONNINFO_E_BUSY);
    }
    int rc = conninfo_serialize(info, xml, length);
    return rc == AT_OK ? rc : finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnDeserializeConnInfo(const char* xml, int length, void*, zelkat_conn_info_t** out)
{
    if (!xml || length == 0 || !out) {
        yublog_msg(1, "Invalid arguments passed to function SecConnDeserializeConnInfo");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    // The record must exist before the text can be read into it, so the second step runs only if
    // the first succeeded.
    int rc = conninfo_new(out);
    if (rc == AT_OK)
        rc = conninfo_deserialize(xml, length, *out);
    return rc == AT_OK ? rc : finish_ex(rc);
}

ZELKAT_EXPORT int zelkAtSecConnWriteWithConnInfo(zelkat_conn_info_t* info, const void* buffer, int size, void*,
                                                 int* written)
{
    // Zeroed first, and transfer_result sets it only for a positive count, so a wait, a closed
    // peer or a fault leaves 0. Unlike the Ex write, a size of 0 is refused.
    if (written)
        *written = 0;
    if (!info || !buffer || !written || size == 0) {
        yublog_msg(1, "Invalid argument zelkat_conn_info_t passed to function zelkAtSecConnWriteWithConnInfo");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    int status = AT_OK;
    int n = conninfo_send(info, buffer, size, nullptr, &status);
    return transfer_result(n, status, "SecConnInfoWrite", written);
}

ZELKAT_EXPORT int zelkAtSecConnReadWithConnInfo(zelkat_conn_info_t* info, void* buffer, int size, void*, int* read)
{
    if (read)
        *read = 0;
    if (!info || !buffer || !read || size == 0) {
        yublog_msg(1, "Invalid arguments passed to function zelkAtSecConnReadWithConnInfo");
        return finish_ex(ZELKAT_ERR_INVALIDARG);
    }
    int status = AT_OK;
    // The count and the status travel separately: a negative n sends transfer_result to the
    // status, which tells a retry from a real fault.
    int n = conninfo_recv(info, buffer, size, nullptr, &status);
    return transfer_result(n, status, "SecConnInfoRead", read);
}

} // extern "C"
