// The plain HTTP client: URI parsing, the non-blocking connect, request
// framing in a 4096-byte window, and collection of the answer.
#include "HTTPClient.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "NetUtils.h"
#include "SecretText.h"
#include "TAQTime.h"
#include "taqstring.h"

namespace {

const char* const REQUEST_HEAD =
    "POST %s HTTP/1.1\r\nContent-Length: %u\r\nHost: %s:%d\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";

// Resolves addr and port as stream addresses; none (and the resolver's
// error text in err) on failure.
addrinfo* resolve(const char* addr, s32 port, const char** err)
{
    // Sixteen bytes hold any 32-bit number with its sign and terminator. The returned list belongs
    // to the caller, who releases it with freeaddrinfo.
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    s32 herr = 0;
    addrinfo* res = NetUtils::get_addr_info(addr, AF_UNSPEC, port_text, &herr, 0);
    if (res == nullptr)
        *err = gai_strerror(herr);
    return res;
}

}  // namespace

// Parsing, name lookup and socket creation all happen here, so a new client is already INVALID,
// FAILED or CONNECTING. CONNECTING only means that a socket exists: connect itself waits for
// do_connect. The start time is taken first, so a slow lookup counts against the deadline.
HTTPClient::HTTPClient(const char* uri)
    : m_sock(-1),
      m_logging(true),
      m_recv_buf(BUF_SIZE, TAQStrBuffer::NO_LIMIT),
      m_port(0),
      m_state(INIT),
      m_method(VERB_POST),
      m_post_data(nullptr),
      hdr_ptr(0),
      data_ptr(0),
      send_ptr(0),
      send_tail_ptr(0),
      sent_hdrs(false),
      sent_data(false),
      m_started(TAQGetElapsedTime(1)),
      m_deadline(DEFAULT_DEADLINE)
{
    m_addr[0] = m_uri[0] = m_in_uri[0] = m_proto[0] = '\0';
    hdr_buf[0] = send_buf[0] = '\0';
    parse_uri(uri);
    // A client whose URI did not parse never connects.
    if (m_state != INVALID)
        do_init();
}

// Only the plain close can run from here: a subclass part is already gone, so its do_ssl_close
// cannot be reached. The close hook still fires if the socket is open, so the hook's argument must
// outlive the client.
HTTPClient::~HTTPClient()
{
    delete[] m_post_data;
    // A client given up before it finished still holds its socket.
    close_socket();
}

const char* HTTPClient::state_name(ST st)
{
    static const char* const names[] = {"INVALID",       "INIT",       "CONNECTING", "FAILED",
                                        "CONNECTED",     "SSL_CONNECTING", "SSL_CONNECTED", "SSL_CLOSING",
                                        "SSL_CLOSED",    "DONE"};
    return st >= INVALID && st <= DONE ? names[st] : "?";
}

bool HTTPClient::is_secure() const { return std::strcmp(m_proto, "http") != 0; }

void HTTPClient::close_socket() { close_conn(); }

int HTTPClient::close_conn()
{
    if (m_sock < 0)
        return -1;
    if (m_close_hook != nullptr)
        m_close_hook(m_close_arg);
    int rc = ::close(m_sock);
    // With m_sock at -1 a repeated close does nothing: the hook runs once per socket, and a
    // descriptor number since given to another connection is not closed by mistake.
    m_sock = -1;
    return rc;
}

void HTTPClient::parse_uri(const char* uri)
{
    if (uri == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32200, "URI is NULL");
        m_state = INVALID;
        return;
    }
    ZEB_DBG(DBG_NETWORK1, "Trying to parse URI %s", uri);
    taqstrlcpy(m_uri, uri, sizeof m_uri);
    // Both parts must match, so a slash is required after the port: h:80/ behind the scheme gives
    // h:80 and /, while h:80 alone yields one part and is refused. The widths of 4095 leave room
    // for the terminator, and the path stops at the first blank.
    if (std::sscanf(m_uri, "http://%4095[^/]%4095s", m_addr, m_in_uri) == 2) {
        std::strcpy(m_proto, "http");
        ZEB_DBG(DBG_NETWORK1, "Non Secure connection %s", m_uri);
    } else if (std::sscanf(m_uri, "https://%4095[^/]%4095s", m_addr, m_in_uri) == 2) {
        std::strcpy(m_proto, "https");
        ZEB_DBG(DBG_NETWORK1, "Secure connection %s", m_uri);
    } else {
        ZEB_LOG(SEV_ERR, 25, 32201, "Invalid URI format %s", m_uri);
        m_state = INVALID;
        return;
    }
    if (!parse_port()) {
        ZEB_LOG(SEV_ERR, 25, 32202, "Invalid format, Failed to get port from URI %s", m_uri);
        m_state = INVALID;
    }
}

// Splits the port off m_addr; a bracketed IPv6 address loses its brackets.
bool HTTPClient::parse_port()
{
    size_t len = std::strlen(m_addr);
    long colon = 0;
    for (long i = (long)len - 1; i > 0; --i)
        if (m_addr[i] == ':') {
            colon = i;
            break;
        }
    if (m_addr[0] == '[') {
        long dropped = 0;
        size_t out = 0;
        for (size_t i = 0; i < len; ++i) {
            if ((i == 0 && m_addr[i] == '[') || m_addr[i] == ']') {
                ++dropped;
                continue;
            }
            m_addr[out++] = m_addr[i];
        }
        m_addr[out] = '\0';
        if (dropped % 2 != 0)
            return false;
        // Both brackets stood before the port's colon, so it moves left with them: [::1]:2410 has
        // it at 5, and ::1:2410 has it at 3. Without a port, [::1] gives 2 - 2 = 0 and is refused
        // below.
        colon -= dropped;
    }
    if (colon <= 0 || (size_t)colon >= std::strlen(m_addr))
        return false;
    char port_text[BUF_SIZE];
    taqstrlcpy(port_text, m_addr + colon + 1, sizeof port_text);
    m_addr[colon] = '\0';
    m_port = (s32)std::strtol(port_text, nullptr, 10);
    char back[32];
    std::snprintf(back, sizeof back, "%d", m_port);
    // Printing the number back and comparing catches what strtol lets pass: 080 and 80x both come
    // back as 80 and are refused. The result is true although the port is bad, because the error
    // is logged and m_state is already INVALID; false would make parse_uri log a second error.
    if (std::strcmp(back, port_text) != 0) {
        ZEB_LOG(SEV_ERR, 25, 32203, "Port %s is invalid", back);
        m_state = INVALID;
        return true;
    }
    if (m_port <= 0) {
        ZEB_LOG(SEV_ERR, 25, 32204, "Port %d is invalid.Port should be greater than zero", m_port);
        m_state = INVALID;
        return true;
    }
    ZEB_DBG(DBG_NETWORK1, "m_addr=%s port=%s m_in_uri= %s", m_addr, port_text, m_in_uri);
    return true;
}

void HTTPClient::do_init()
{
    const char* err = "";
    // This lookup serves only to pick the socket's address family from the first result;
    // do_connect looks the name up again for the address itself.
    addrinfo* res = resolve(m_addr, m_port, &err);
    if (res == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32218, "Failed to get address information for %s. %s", m_addr, err);
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p] Failed to get address information", m_uri, (void*)this);
        m_state = FAILED;
        return;
    }
    if (res->ai_family == AF_INET6) {
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p] Internet Family is AF_INET6 m_port=%d", m_uri, (void*)this, m_port);
        m_sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else {
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p] Internet Family AF_INET4 port=%d", m_uri, (void*)this, m_port);
        m_sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    freeaddrinfo(res);
    if (m_sock < 0) {
        ZEB_LOG(SEV_ERR, 25, 32219, "Failed to create socket for %s", m_addr);
        m_sock = -1;
        m_state = FAILED;
        return;
    }
    ::fcntl(m_sock, F_SETFL, ::fcntl(m_sock, F_GETFL, 0) | O_NONBLOCK);
    ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Obtained socket %d", m_uri, (void*)this, m_sock);
    m_state = CONNECTING;
}

// Keeps a private copy, measured by strlen, so the body ends at the first zero byte. Set it before
// the first write step: data_ptr and headers already placed are not reset here, and a later change
// would no longer match the announced Content-Length.
void HTTPClient::set_post_data(const char* s)
{
    if (s == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32221, "Request to %s failed. Post data is invalid", m_addr);
        ZEB_DBG(DBG_NETWORK1, "URI is '%s',pointer is '%p'. Post data is NULL", m_uri, (void*)this);
        m_state = FAILED;
        return;
    }
    delete[] m_post_data;
    size_t n = std::strlen(s) + 1;
    m_post_data = new char[n];
    std::memcpy(m_post_data, s, n);
}

// May be called repeatedly while CONNECTING: connect on a pending socket gives EALREADY, and
// EISCONN once it is through, which counts as success. In any other state it returns at once, so
// extra calls do no harm.
void HTTPClient::do_connect()
{
    if (m_state != CONNECTING)
        return;
    const char* err = "";
    addrinfo* res = resolve(m_addr, m_port, &err);
    if (res == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32218, "Failed to get address information for %s. %s", m_addr, err);
        close_socket();
        m_state = FAILED;
        return;
    }
    int rc = ::connect(m_sock, res->ai_addr, res->ai_addrlen);
    int e = errno;
    freeaddrinfo(res);
    if (rc == 0 || e == EISCONN) {
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Connect succeeded ret=%d sockerr=%d", m_uri, (void*)this, rc,
                rc == 0 ? 0 : e);
        if (!is_secure()) {
            m_state = CONNECTED;
        } else {
            ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Beginning SSL handshake on connected socket", m_uri, (void*)this);
            m_state = SSL_CONNECTING;
        }
        return;
    }
    if (e == EAGAIN || e == EINPROGRESS || e == EALREADY) {
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Connect failed ret=%d sockerr=%d", m_uri, (void*)this, rc, e);
        return;
    }
    close_socket();
    if (m_logging)
        ZEB_LOG(SEV_INFO, 25, 32220, "Error connecting to ZEB daemon on %s. %s", m_addr, std::strerror(e));
    ZEB_DBG(DBG_NETWORK1, "Failed to connect URI is '%s',pointer is '%p'. Return Value = %d and socket err = %d", m_uri,
            (void*)this, rc, e);
    m_state = FAILED;
}

// The common start of a read or write step: advance a pending connect,
// handshake or close first. False when the client cannot go on.
bool HTTPClient::do_pre()
{
    if (m_post_data == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32221, "Request to %s failed. Post data is invalid", m_addr);
        close_socket();
        m_state = FAILED;
        return false;
    }
    if (m_state == CONNECTING)
        do_connect();
    else if (m_state == SSL_CONNECTING)
        do_ssl_connect();
    else if (m_state == SSL_CLOSING)
        do_ssl_close();
    // A plain connect that completed just above lets the same step go on to its transfer; one
    // still pending gives false, and the caller tries again later.
    return m_state == CONNECTED || m_state == SSL_CONNECTED;
}

bool HTTPClient::write_needed() { return !sent_data || m_state == SSL_CLOSING; }

// Places the headers (once) and then as much of the body as fits.
void HTTPClient::fill_window()
{
    size_t body_len = std::strlen(m_post_data);
    if (!sent_hdrs) {
        int n = std::snprintf(send_buf, sizeof send_buf, REQUEST_HEAD, m_in_uri, (unsigned)body_len, m_addr, m_port);
        send_tail_ptr = n < 0 ? 0 : ((size_t)n < sizeof send_buf ? (size_t)n : sizeof send_buf - 1);
        send_ptr = 0;
        sent_hdrs = true;
    }
    // Takes what the window has left. With 150 header bytes and a body of 5000, the first window
    // gets 4096 - 150 = 3946 body bytes; once do_write has sent all 4096 and reset the pointers,
    // the second gets the other 1054.
    if (data_ptr < body_len && send_tail_ptr < BUF_SIZE) {
        size_t n = body_len - data_ptr;
        if (n > BUF_SIZE - send_tail_ptr)
            n = BUF_SIZE - send_tail_ptr;
        std::memcpy(send_buf + send_tail_ptr, m_post_data + data_ptr, n);
        data_ptr += n;
        send_tail_ptr += n;
    }
}

// The peer ended the connection, or a call failed: close our side.
void HTTPClient::end_connection()
{
    if (is_secure())
        do_ssl_close();
    else
        close_socket();
}

// After the connection ended: complete when the whole request had gone,
// a failure otherwise.
void HTTPClient::connection_lost(s32 id, const char* fmt)
{
    end_connection();
    if (write_needed()) {
        ZEB_LOG(SEV_ERR, 25, id, fmt, m_addr);
        ZEB_DBG(DBG_NETWORK1, "URI is '%s',pointer is '%p'. SSL %s failed", m_uri, (void*)this,
                id == 32222 ? "write" : "read");
        m_state = FAILED;
    } else {
        // DONE says only that the request went out and the connection ended; the answer may still
        // be empty, and the getters that return text then give null.
        m_state = DONE;
    }
}

void HTTPClient::do_write()
{
    if (!do_pre())
        return;
    fill_window();
    if (sent_data)
        return;
    ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Sending data of length [%u]", m_uri, (void*)this,
            (unsigned)(send_tail_ptr - send_ptr));
    int n;
    if (is_secure())
        n = ssl_write(send_buf + send_ptr, (unsigned)(send_tail_ptr - send_ptr));
    else
        n = (int)::send(m_sock, send_buf + send_ptr, send_tail_ptr - send_ptr, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        connection_lost(32222, "Write operation to %s failed");
        return;
    }
    send_ptr += (size_t)n;
    // The request is complete only when the window is empty and the body used up. The window
    // restarts at 0 only after all 4096 bytes have gone, so after a short send the rest stays in
    // place for the next call.
    if (send_ptr == send_tail_ptr && data_ptr == std::strlen(m_post_data))
        sent_data = true;
    else if (send_ptr >= BUF_SIZE)
        send_ptr = send_tail_ptr = 0;
}

void HTTPClient::do_read()
{
    if (!do_pre())
        return;
    // The reads below ask for one byte less than this, so that the terminator at buf[n] fits even
    // when n is 4095.
    char buf[BUF_SIZE];
    std::memset(buf, 0, sizeof buf);
    int n;
    if (is_secure())
        n = ssl_read(buf, BUF_SIZE - 1);
    else
        n = (int)::recv(m_sock, buf, BUF_SIZE - 1, 0);
    ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Read %d bytes", m_uri, (void*)this, n);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        connection_lost(32223, "Read operation from %s failed");
        return;
    }
    if (n == 0) {
        // A plain peer's orderly close ends the answer as a secure one's does.
        if (!is_secure())
            connection_lost(32223, "Read operation from %s failed");
        return;
    }
    buf[n] = '\0';
    m_recv_buf << buf;
    if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(DBG_NETWORK1)) {
        char* shown = zebhttpc::without_secrets(m_recv_buf.str());
        ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Received data : BEGIN[%s]END", m_uri, (void*)this, shown);
        delete[] shown;
    }
}

bool HTTPClient::check_deadline()
{
    if (m_state == DONE || m_state == FAILED || m_state == INVALID)
        return false;
    if (TAQGetElapsedTime(1) - m_started < m_deadline)
        return false;
    ZEB_LOG(SEV_ERR, 25, 32225, "Request to %s was given up after %u seconds without completion", m_addr,
            m_deadline);
    end_connection();
    // Set after the close, so that the result is FAILED whatever state a secure client's close
    // leaves.
    m_state = FAILED;
    return true;
}

bool HTTPClient::blocking_rw(const char* msg)
{
    if (msg == nullptr)
        return false;
    // The body has to be in place before the loop, since do_pre fails a client without one. A
    // client whose URI was invalid passes do_connect and the loop untouched and is turned into
    // FAILED at the end.
    set_post_data(msg);
    do_connect();
    while (m_state != DONE && m_state != FAILED && m_state != INVALID) {
        if (check_deadline() || m_sock < 0)
            break;
        // poll, not select: the descriptor may lie above FD_SETSIZE.
        const short want_w = write_needed() ? POLLOUT : 0;
        pollfd p{m_sock, (short)(POLLIN | want_w), 0};
        // Wake at least every 5 seconds; sooner when the deadline comes first.
        u32 left = m_deadline - (TAQGetElapsedTime(1) - m_started);
        int rc = ::poll(&p, 1, (int)(left < 5 ? left : 5) * 1000);
        // A connect gets this one wait, at most 5 seconds, even when the deadline is far off; an
        // established connection just waits again until the deadline.
        if (m_state == CONNECTING && rc < 1) {
            ZEB_DBG(DBG_NETWORK1, "Connect() timed out for address %s", m_addr);
            close_socket();
            m_state = FAILED;
            break;
        }
        if (rc < 1)
            continue;
        // Errors and hang-ups go to the read too, since it takes a system call on the socket to
        // bring the error out and move the state on.
        if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0)
            do_read();
        // The read may have closed the socket, hence the new test of m_sock.
        if (m_sock >= 0 && want_w != 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0)
            do_write();
    }
    if (m_state == INVALID)
        m_state = FAILED;
    return m_state != FAILED;
}

// The received text and the length of its header block; none when nothing
// came or there is no empty line.
const char* HTTPClient::body_split(size_t* header_len) const
{
    const char* text = m_recv_buf.str();
    if (text == nullptr || m_recv_buf.size() == 0)
        return nullptr;
    // The length leaves out the 4 bytes of the empty line, which the callers add to reach the
    // body.
    const char* sep = std::strstr(text, "\r\n\r\n");
    if (sep == nullptr)
        return nullptr;
    *header_len = (size_t)(sep - text);
    return text;
}

char* HTTPClient::get_response_headers()
{
    size_t hlen = 0;
    const char* text = body_split(&hlen);
    if (text == nullptr)
        return nullptr;
    char* out = new char[hlen + 1];
    std::memcpy(out, text, hlen);
    out[hlen] = '\0';
    return out;
}

char* HTTPClient::get_response_data()
{
    size_t hlen = 0;
    const char* text = body_split(&hlen);
    if (text == nullptr)
        return nullptr;
    // For the line HTTP/1.1 200 OK, the empty line and the body {} this is 21 - 15 - 4 = 2. A
    // header block with nothing after it gives an empty text, not null.
    size_t blen = m_recv_buf.size() - hlen - 4;
    char* out = new char[blen + 1];
    std::memcpy(out, text + hlen + 4, blen);
    out[blen] = '\0';
    return out;
}

// Without a header block the buffer is left untouched, so a caller who reads it must fill it
// first. A body too long for the buffer is cut to fit.
void HTTPClient::get_response_data(char* buf, unsigned size)
{
    size_t hlen = 0;
    const char* text = buf != nullptr && size > 0 ? body_split(&hlen) : nullptr;
    if (text == nullptr)
        return;
    taqstrlcpy(buf, text + hlen + 4, size);
    buf[size - 1] = '\0';
}
