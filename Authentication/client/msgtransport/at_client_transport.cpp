// The client transport of a broker conversation: TCP to the broker (or to
// the port exchange of its host), the TLS handshake as a client, and the
// packets of the conversation over that secure connection.
#include "at_client_transport.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_msg_status.h"
#include "at_trace.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "sslcomm_status.h"
#include "sslconn.h"
#include "trel.h"

extern "C" {
int zelkAtSecConnConnectEx(zelkat_handle_t handle, int socket, zelkat_credential_t credential,
                           zelkat_secservice_t service, const char* peer_id, unsigned flags,
                           zelkat_connhandle_t* conn, zelkat_credential_t* peer);
int zelkAtSecConnClose(zelkat_connhandle_t* conn);
atconfig_t* at_client_get_config(zelkat_handle_t handle) __attribute__((weak, visibility("hidden")));
}

#define CT_SRC "client_transport"
#define CT_ERROR(status, text) at_error_put(AT_ERRLIB_MSGTRANSPORT, 0, (status), CT_SRC, __LINE__, (text))

namespace {

// No peer identifier and flags 3: a broker connection stays out of the
// handle's session cache and does not refresh the handle's trust.
constexpr unsigned kConnectFlags = SSLCONN_FLAG_NO_REFRESH | SSLCONN_FLAG_NO_SCACHE;

bool usable_conn(zelkat_connhandle_t conn)
{
    auto* c = static_cast<sslconn_t*>(conn);
    return c && c->ssl;
}

// Would-block results come back as EAGAIN so the packet loops repeat them
// within their bound; anything else is final.
int finish_io(int n)
{
    if (n > 0)
        return n;
    if (n == SSLCOMM_ERR_EWB_READ || n == SSLCOMM_ERR_EWB_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        errno = ECONNRESET;
    return -1;
}

int secconn_read(zelkat_connhandle_t conn, void* buffer, int count)
{
    if (!usable_conn(conn) || !buffer || count <= 0) {
        errno = EINVAL;
        return -1;
    }
    return finish_io(sslconn_recv(static_cast<sslconn_t*>(conn), buffer, count));
}

int secconn_write(zelkat_connhandle_t conn, const void* buffer, int count)
{
    if (!usable_conn(conn) || !buffer || count <= 0) {
        errno = EINVAL;
        return -1;
    }
    return finish_io(sslconn_send(static_cast<sslconn_t*>(conn), buffer, count));
}

long monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

// Each header field stays its own TLS record, as peers expect; the records
// of one packet are gathered under the connection and go out in one write
// (one segment), without a socket option per packet. A gathered packet
// that cannot be written breaks the connection: the reply's read fails.
void secconn_hold(zelkat_connhandle_t conn, int on)
{
    if (usable_conn(conn))
        sslconn_hold(static_cast<sslconn_t*>(conn), on);
}

// The packet's bound reaches the reads and writes under the SSL library,
// which go on reading inside one call until a record is whole.
void secconn_bound(zelkat_connhandle_t conn, int seconds)
{
    if (usable_conn(conn))
        sslconn_set_wait_bound(static_cast<sslconn_t*>(conn), seconds);
}

const at_conn_io_t kSecConnIo = {secconn_read, secconn_write, monotonic_seconds, secconn_hold, secconn_bound};

// Closing a secure connection empties the thread's error queue; the entries
// of the operation that used the connection are kept for its caller.
void close_session(at_client_transport_t* t)
{
    struct Entry {
        int lib, reason, line;
        std::string file, func, text;
    };
    std::vector<Entry> saved;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    for (unsigned long e; (e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0;)
        saved.push_back({ERR_GET_LIB(e), ERR_GET_REASON(e), line, file ? file : "", func ? func : "",
                         (flags & ERR_TXT_STRING) && data ? data : ""});
    // The close waits for the broker's close notification within the
    // same bound as a packet (at once failing after a packet ran out).
    secconn_bound(t->session, t->msg_transport ? t->msg_transport->wait_bound : AT_MSG_DEFAULT_WAIT_BOUND);
    zelkAtSecConnClose(&t->session);
    ERR_clear_error();
    for (const Entry& e : saved) {
        ERR_new();
        ERR_set_debug(e.file.c_str(), e.line, e.func.c_str());
        if (e.text.empty())
            ERR_set_error(e.lib, e.reason, nullptr);
        else
            ERR_set_error(e.lib, e.reason, "%s", e.text.c_str());
    }
}

void close_socket(at_client_transport_t* t)
{
    if (t->socket != -1) {
        close(t->socket);
        t->socket = -1;
    }
}

// The port-exchange client is initialised once per process; a failed
// initialisation is tried again by the next port-exchange connect.
std::mutex g_trel_lock;
bool g_trel_ready = false;

bool trel_ready()
{
    std::lock_guard<std::mutex> g(g_trel_lock);
    if (!g_trel_ready)
        g_trel_ready = trelInitialize(nullptr) == 0;
    return g_trel_ready;
}

// TCP to the exchange on the broker's host, then the connect request for
// the service id and its acknowledgement; the socket is then the
// transport's.
int trel_connect(at_client_transport_t* t, const char* host, int trel_port, const char* service_id)
{
    if (!trel_ready()) {
        yublog_msg(1, "Unable to initialize TREL\n");
        return -1;
    }
    t->socket = -1;
    trel_inet_addr_storage_t addr;
    memset(&addr, 0, sizeof addr);
    strncpy(addr.service_id, service_id, TREL_SERVICE_ID_SIZE - 1);
    trel_socket_t h = nullptr;
    if (trelAllocSocket(&h) != 0) {
        yublog_msg(1, "Failed to allocate trel_handle\n");
        return -1;
    }
    at_sockaddr_t peer{};
    int fd = -1;
    if (at_sockaddr_connect_hostname(host, trel_port, &t->sockopts, &peer, &fd) != 0 || fd < 0) {
        if (fd >= 0)
            close(fd);
        trelFree(h);
        return -1;
    }
    if (trelSetSocketHandle(h, fd, t->sockopts.blocking) == -1) {
        yublog_msg(1, "Failed to set socket handle with the input sockfd\n");
        trelClose(h, 1);
        return -1;
    }
    static_assert(sizeof addr.sock_addr <= sizeof peer.addr, "peer address fits");
    memcpy(&addr.sock_addr, peer.addr, sizeof addr.sock_addr);
    trel_timeout_t timeout{long(t->sockopts.connect_timeout), 0};
    int sock = -1;
    if (trelConnectEx(h, &addr, 1, timeout) != -1 && trelGetSocketHandle(h, &sock) == 0 && sock >= 0) {
        t->socket = sock;
        t->trel_handle = h;
        t->flags = AT_TRANSPORT_FLAG_TREL | AT_TRANSPORT_FLAG_TREL_CLOSE;
        yublog_msg(3, "trel connect succeeded. TRELPort = %d, TREL_ServiceID = %s", trel_port, service_id);
        return 0;
    }
    yublog_msg(1, "Failed (trelConnect) to connect to %s %d\n", host, trel_port);
    trelClose(h, 1);
    return -1;
}

int ct_finalize(at_client_transport_t* t)
{
    if (!t)
        return 0;
    if (t->session)
        close_session(t);
    at_msg_transport_delete(t->msg_transport);
    close_socket(t);
    if ((t->flags & AT_TRANSPORT_FLAG_TREL_CLOSE) && t->trel_handle) {
        // The transport closed the socket itself.
        trelClose(static_cast<trel_socket_t>(t->trel_handle), 0);
        t->trel_handle = nullptr;
    }
    at_free(t->sockopts.interface_name);
    at_free(t);
    return 0;
}

zelkat_connhandle_t ct_get_session(at_client_transport_t* t)
{
    if (!t || !t->session) {
        CT_ERROR(AT_MSG_E_BAD_STATE, "Invalid object state - session is null");
        return nullptr;
    }
    return t->session;
}

X509* ct_get_peer_cert(at_client_transport_t* t)
{
    if (!t || !usable_conn(t->session))
        return nullptr;
    return SSL_get1_peer_certificate(static_cast<sslconn_t*>(t->session)->ssl);
}

STACK_OF(X509) * ct_get_peer_cert_chain(at_client_transport_t* t)
{
    if (!t || !usable_conn(t->session))
        return nullptr;
    return SSL_get_peer_cert_chain(static_cast<sslconn_t*>(t->session)->ssl);
}

// The connection parameters a store gives: each key present or absent (an
// absent key leaves the transport's current value).
struct ConnParams {
    static constexpr const char* kNames[] = {"ConnectTimeout", "ProtocolTimeout", "SleepTime", "BlockOnConnect",
                                             "PortRangeMin",   "PortRangeMax"};
    static constexpr int kCount = int(sizeof kNames / sizeof kNames[0]);
    bool present[kCount] = {};
    int value[kCount] = {};
    bool has_interface = false;
    std::string interface_name;

    void read(atconfig_t* cfg)
    {
        for (int i = 0; i < kCount; ++i) {
            // Success without a value (no client section) leaves the output
            // as preset: a second preset tells that apart from a stored 0.
            int v = 0;
            present[i] = at_config_client_getval(cfg, nullptr, kNames[i], 1, &v) == 0;
            if (present[i] && v == 0) {
                int w = 1;
                present[i] = at_config_client_getval(cfg, nullptr, kNames[i], 1, &w) == 0 && w == 0;
            }
            value[i] = v;
        }
        at_string_t iface{nullptr, 0};
        has_interface = at_config_client_getval(cfg, nullptr, "UseInterface", 0, &iface) == 0 && at_strlen(&iface) > 0;
        interface_name = has_interface ? at_conststr(&iface) : "";
        at_strfini(&iface);
    }

    void apply(at_sockopts_t* o) const
    {
        int* fields[kCount] = {&o->connect_timeout, &o->protocol_timeout, &o->poll_delay,
                               &o->blocking,        &o->port_range_min,   &o->port_range_max};
        for (int i = 0; i < kCount; ++i)
            if (present[i])
                *fields[i] = value[i];
        if (has_interface) {
            at_free(o->interface_name);
            o->interface_name = at_alloc_string(interface_name.c_str());
        }
    }
};

// Every connection would otherwise read its parameters key by key, each read
// locking and checking the configuration file; they are kept per store until
// its version moves (a change here or in the file), so the next connection
// still sees a changed setting.
struct KeptParams {
    atconfig_t* cfg;
    uint64_t version;
    ConnParams params;
};
std::mutex g_params_lock;
std::vector<KeptParams> g_params;   // a few stores, most recently read last
constexpr size_t kKeptStores = 8;

ConnParams conn_params(atconfig_t* cfg)
{
    uint64_t version = 0;
    const bool versioned = atconfig_get_version(cfg, &version) == 0;
    if (versioned) {
        std::lock_guard<std::mutex> g(g_params_lock);
        for (const KeptParams& k : g_params)
            if (k.cfg == cfg && k.version == version)
                return k.params;
    }
    ConnParams p;
    p.read(cfg);
    if (versioned) {
        std::lock_guard<std::mutex> g(g_params_lock);
        for (auto it = g_params.begin(); it != g_params.end(); ++it)
            if (it->cfg == cfg) {
                g_params.erase(it);
                break;
            }
        if (g_params.size() >= kKeptStores)
            g_params.erase(g_params.begin());
        g_params.push_back(KeptParams{cfg, version, p});
    }
    return p;
}

// Handshake until done, or until a would-block result may not be waited on.
int handshake(at_client_transport_t* t, int verify, const char* credential)
{
    const zelkat_secservice_t service = verify == 1 ? ZELKAT_COMM_VERIFY_ENCRYPT : ZELKAT_COMM_VERIFY_NONE;
    const at_sockopts_t& o = t->sockopts;
    const time_t start = time(nullptr);
    yublog_msg(3, "establishing secure channel");
    for (;;) {
        const time_t now = time(nullptr);
        // The peer's certificate is read from the session when needed; its
        // credential text would be thrown away.
        int rc = sslconn_connect_without_peer_text(t->owner, t->socket, credential, service, kConnectFlags,
                                                   &t->session);
        if (rc == 0) {
            at_os_sock_set_blocking_mode(t->socket, 1);
            at_os_sock_set_timeout(t->socket, o.protocol_timeout);
            // A broker that stops answering fails a packet after about the
            // protocol time-out instead of holding the caller.
            at_msg_transport_set_limits(t->msg_transport, o.protocol_timeout, 0);
            yublog_msg(3, "zelkAtSecConnConnectEx successful");
            return 0;
        }
        const bool would_block = rc == AT_COMM_RETRY || rc == ZELKAT_COMM_WANT_READ || rc == ZELKAT_COMM_WANT_WRITE;
        int polled = 1;   // 1: the time is up (or a blocking connect), -1: the socket failed or hung up
        if (o.blocking == 0 && would_block && now < start + o.connect_timeout) {
            polled = at_os_sock_poll(t->socket, POLLIN | POLLOUT, start, o.connect_timeout, o.poll_delay);
            if (polled == 0)
                continue;
        }
        yublog_msg(1, "Error connecting at ssl (zelkAtSecConnConnectEx)");
        // A handshake still waiting when its time is up keeps its own code
        // (read or write needed, retry): the broker took the connection but
        // did not finish the handshake. One whose socket broke meanwhile
        // failed to connect.
        if (rc == ZELKAT_COMM_FAILED || (would_block && polled < 0))
            rc = AT_MSG_E_CONNECT;
        else if (rc == ZELKAT_COMM_VERIFY_FAILED)
            rc = AT_MSG_E_CERT_VERIFY;
        CT_ERROR(rc, "Error connecting at ssl (zelkAtSecConnConnectEx) ");
        return rc;
    }
}

int ct_connect(at_client_transport_t* t, const at_string_t* host, int port, int trel_port, const char* service_id,
               int verify, const char* credential)
{
    if (!t || !host || !t->msg_transport) {
        CT_ERROR(AT_MSG_E_INVALID_ARG, "client transport");
        return AT_MSG_E_INVALID_ARG;
    }
    const char* host_text = at_conststr(host);
    yublog_msg(3, "Connecting to broker host %s", host_text ? host_text : "");
    at_client_transport_get_conn_params(t);

    if (trel_port != 0 && service_id && *service_id) {
        yublog_msg(3, "Will try trel port now");
        int rc = trel_connect(t, host_text ? host_text : "", trel_port, service_id);
        if (rc != 0) {
            yublog_msg(3, "trel connect failed. rc = %d, host = %s, TRELPort = %d, TREL_ServiceID = %s\n", -1,
                       host_text ? host_text : "", trel_port, service_id);
            CT_ERROR(AT_MSG_E_CONNECT, "TREL connect failed");
            return AT_MSG_E_CONNECT;
        }
        rc = handshake(t, verify, credential);
        if (rc != 0) {
            if (t->session)
                close_session(t);
            close_socket(t);
        }
        return rc;
    }

    at_sockaddr_t peer{};
    int fd = -1;
    int rc = at_sockaddr_connect_hostname(host_text, port, &t->sockopts, &peer, &fd);
    if (rc != 0 || fd < 0) {
        yublog_msg(1, "connect failed rc = %d, host = %s, port = %d\n", rc, host_text ? host_text : "", port);
        if (fd >= 0)
            close(fd);
        CT_ERROR(AT_MSG_E_CONNECT, "connect failed");
        return AT_MSG_E_CONNECT;
    }
    t->socket = fd;
    yublog_msg(3, "connect succeeded. Host = %s, Port = %d\n", host_text ? host_text : "", port);

    rc = handshake(t, verify, credential);
    if (rc != 0) {
        if (t->session)
            close_session(t);
        close_socket(t);
    }
    return rc;
}

const at_client_transport_methods_t kMethods = {ct_finalize, ct_get_session, ct_connect, ct_get_peer_cert,
                                                ct_get_peer_cert_chain};

} // namespace

extern "C" {

const at_conn_io_t* at_secconn_io(void)
{
    return &kSecConnIo;
}

at_client_transport_t* get_at_client_transport(void)
{
    auto* t = static_cast<at_client_transport_t*>(at_calloc(sizeof(at_client_transport_t), nullptr));
    if (!t) {
        CT_ERROR(AT_MSG_E_NO_MEMORY, "Unable to alloc auth");
        return nullptr;
    }
    t->ops = &kMethods;
    t->socket = -1;
    t->sockopts.connect_timeout = 30;
    t->sockopts.protocol_timeout = 120;
    t->sockopts.poll_delay = 10;
    t->msg_transport = get_at_msg_transport();
    if (!t->msg_transport)
        CT_ERROR(AT_MSG_E_NO_MEMORY, "Message Transport is NULL");
    else
        at_msg_transport_set_io(t->msg_transport, &kSecConnIo);
    return t;
}

int at_client_transport_get_conn_params(at_client_transport_t* t)
{
    if (!t || !t->owner || !at_client_get_config)
        return AT_MSG_E_BAD_STATE;
    atconfig_t* cfg = at_client_get_config(t->owner);
    if (!cfg)
        return AT_MSG_E_BAD_STATE;
    conn_params(cfg).apply(&t->sockopts);
    return 0;
}

} // extern "C"
