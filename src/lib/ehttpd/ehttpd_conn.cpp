// Connections: one request each, moved between the client stream and the
// handler's stream through one buffer per stream.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <unordered_map>

#include "ehttpd_internal.h"
#include "poll_fd_set.h"
#include "tul_string.h"

const char* const known_http_methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", nullptr};

// The daemon's own credential, when the program is the daemon: its secure
// port presents the cluster's identity, not the host login of the service.
char* get_zeb_cred() __attribute__((weak));

namespace {

const int METHOD_POST = 1;

// The two I/O buffers of a connection are one block, taken when the client
// first sends something: an idle connection holds only its record. Closed
// connections' blocks are kept for the next ones (handing them back to the
// heap at every close made it shrink and grow again, with page faults, on
// every request), and none is zeroed: a buffer's data is what was put there.
struct buf_pool {
    std::mutex lock;
    void* blocks[32];
    size_t sizes[32];
    int n = 0;
};

buf_pool& pool()
{
    static buf_pool* p = new buf_pool;  // outlives the connections closed at exit
    return *p;
}

// Under AddressSanitizer every block goes back to the heap, so that a use
// after close is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr int POOLED = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int POOLED = 0;
#else
constexpr int POOLED = 32;
#endif
#else
constexpr int POOLED = 32;
#endif

void* take_buf_block(size_t size)
{
    {
        buf_pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        for (int i = p.n - 1; i >= 0; --i)
            if (p.sizes[i] == size) {
                void* block = p.blocks[i];
                p.blocks[i] = p.blocks[p.n - 1];
                p.sizes[i] = p.sizes[p.n - 1];
                --p.n;
                return block;
            }
    }
    return std::malloc(size);
}

void give_buf_block(void* block, size_t size)
{
    {
        buf_pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        if (p.n < POOLED) {
            p.blocks[p.n] = block;
            p.sizes[p.n] = size;
            ++p.n;
            return;
        }
    }
    std::free(block);
}

// The buffers, taken when first needed; false when memory is short.
bool ensure_buffers(conn* c)
{
    if (c->loc.io.buf != nullptr)
        return true;
    size_t size = (size_t)c->loc.io.size;
    char* block = static_cast<char*>(take_buf_block(2 * size > 0 ? 2 * size : 1));
    if (block == nullptr)
        return false;
    c->loc.io.buf = block;
    c->rem.io.buf = block + size;
    return true;
}

void release_buffers(conn* c)
{
    if (c->loc.io.buf == nullptr)
        return;
    size_t size = (size_t)c->loc.io.size;
    give_buf_block(c->loc.io.buf, 2 * size > 0 ? 2 * size : 1);
    c->loc.io.buf = c->rem.io.buf = nullptr;
}

int spare_fd = -1;  // see refuse_with_spare

// Connections held per peer address.
struct addr_key {
    uint64_t hi, lo;
    bool operator==(const addr_key& o) const { return hi == o.hi && lo == o.lo; }
};
struct addr_hash {
    size_t operator()(const addr_key& k) const { return (size_t)(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo); }
};

// An IPv6 host is usually given a whole /64: its connections count
// together. An IPv4-mapped address counts as the IPv4 address it holds.
addr_key key_of(const v6sockaddr& sa)
{
    unsigned char b[16] = {};
    if (sa.sa.sa_family == AF_INET6) {
        std::memcpy(b, &sa.sin6.sin6_addr, IN6_IS_ADDR_V4MAPPED(&sa.sin6.sin6_addr) ? 16 : 8);
    } else {
        b[10] = b[11] = 0xff;  // as an IPv4-mapped address
        std::memcpy(b + 12, &sa.sin.sin_addr, 4);
    }
    addr_key k;
    std::memcpy(&k.hi, b, 8);
    std::memcpy(&k.lo, b + 8, 8);
    return k;
}

}  // namespace

struct addr_counts {
    std::unordered_map<addr_key, int, addr_hash> n;
};

namespace {

addr_counts& counts(ehttpd_ctx* ctx)
{
    if (ctx->per_addr == nullptr)
        ctx->per_addr = new addr_counts;
    return *ctx->per_addr;
}

// Freed memory goes back to the system once most of a crowd of connections
// has gone, not at every close.
void after_close(ehttpd_ctx* ctx)
{
    if (ctx->peak_conns >= 256 && ctx->nconns * 4 <= ctx->peak_conns) {
        ::malloc_trim(0);
        ctx->peak_conns = ctx->nconns;
    }
}

// Plain sockets.
int read_socket(stream* s, void* buf, size_t len) { return (int)::recv(s->chan.sock, buf, len, 0); }
int write_socket(stream* s, const void* buf, size_t len)
{
    // The end of a reply after which the connection closes leaves with the
    // connection's end in one segment, and the client sees both at once.
    const conn* c = s->c;
    bool last = (c->loc.flags & STREAM_CLOSED) != 0 && c->do_close;
    int n = (int)::send(s->chan.sock, buf, len, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
    if (last && n == (int)len)
        ::shutdown(s->chan.sock, SHUT_WR);
    return n;
}
void close_socket(stream* s) { ::close(s->chan.sock); }

// Secure sockets through the authentication library.
void zelkat_handshake(stream* s)
{
    conn* c = s->c;
    if (c->at_ctx.credential == nullptr) {
        c->at_ctx.credential = get_zeb_cred != nullptr ? get_zeb_cred() : nullptr;
        if (c->at_ctx.credential == nullptr)
            c->at_ctx.credential = c->ctx->sec != nullptr ? c->ctx->sec->cred : nullptr;
        c->at_ctx.peer_credential = nullptr;
    }
    errno = 0;
    int rc = zelkAtSecConnAccept(s->chan.sock, c->at_ctx.credential, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT,
                                 &c->at_ctx.session, &c->at_ctx.peer_credential);
    if (rc == 0) {
        s->flags |= STREAM_SECURED;
        ll_del(&c->unrouted_link);  // a verified peer is never closed to make room
    } else if (rc == -2) {
        zelkAtFree(c->at_ctx.peer_credential);
        c->at_ctx.peer_credential = nullptr;
        s->flags |= STREAM_SECURED;
    } else if (errno != EAGAIN) {
        s->flags |= STREAM_CLOSED;
    }
}

int read_zelkat(stream* s, void* buf, size_t len)
{
    if ((s->flags & STREAM_SECURED) == 0)
        zelkat_handshake(s);
    if ((s->flags & STREAM_SECURED) == 0) {
        if ((s->flags & STREAM_CLOSED) == 0)
            errno = EAGAIN;
        return -1;
    }
    return zelkAtSecConnRead(s->c->at_ctx.session, buf, (int)len);
}

int write_zelkat(stream* s, const void* buf, size_t len)
{
    // As on a plain socket, the end of a reply after which the connection
    // closes waits in the kernel for the close_notify and the FIN, and the
    // client gets the three in one segment.
    const conn* c = s->c;
    if ((s->flags & STREAM_CORKED) == 0 && (c->loc.flags & STREAM_CLOSED) != 0 && c->do_close) {
        int on = 1;
        ::setsockopt(s->chan.sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        s->flags |= STREAM_CORKED;
    }
    return zelkAtSecConnWrite(s->c->at_ctx.session, buf, (int)len);
}

void close_zelkat(stream* s)
{
    zelkat_ctx& z = s->c->at_ctx;
    // The close_notify is sent and the peer's is not waited for: the socket
    // closes next. A library without the call leaves the session to the
    // ordinary close.
    if (z.session != nullptr)
        zelkAtSecConnCloseEx(&z.session, 1);
    if (z.session != nullptr)
        zelkAtSecConnClose(&z.session);
    zelkAtFree(z.peer_credential);
    z.peer_credential = nullptr;
    z.session = nullptr;
    z.credential = nullptr;  // the daemon's own, not freed here
    ::shutdown(s->chan.sock, SHUT_RDWR);
    ::close(s->chan.sock);
}

bool is_secure_stream(const stream* s) { return s->io_class == &io_zelkat; }

// Every touch sets the latest expiry yet, so the list stays in expiry order;
// the list of those that may be closed for room stays in order of their
// last transfer the same way.
void touch(conn* c)
{
    c->expire_time = current_time + c->ctx->expiry;
    ll_del(&c->exp_link);
    ll_add_tail(&c->ctx->expiry_order, &c->exp_link);
    if (!ll_empty(&c->unrouted_link)) {
        ll_del(&c->unrouted_link);
        ll_add_tail(&c->ctx->unrouted, &c->unrouted_link);
    }
}

void set_slot_owner(ehttpd_ctx* ctx, int slot, conn* c)
{
    if (slot < 0)
        return;
    if (slot >= ctx->slot_conn_size) {
        int size = slot + 64;
        conn** grown = static_cast<conn**>(std::realloc(ctx->slot_conn, sizeof(conn*) * (size_t)size));
        if (grown == nullptr)
            std::abort();
        for (int i = ctx->slot_conn_size; i < size; ++i)
            grown[i] = nullptr;
        ctx->slot_conn = grown;
        ctx->slot_conn_size = size;
    }
    ctx->slot_conn[slot] = c;
}

// Whether the connection can move without its socket becoming ready.
bool has_own_work(const conn* c)
{
    return c->draining || (c->loc.flags & STREAM_ALWAYS_READY) != 0 || io_data_len(&c->loc.io) > 0 ||
           (c->rem.flags & STREAM_CLOSED) != 0 || c->rem.poll_index < 0 ||
           (c->rem.io_class == &io_zelkat && (c->rem.flags & STREAM_SECURED) != 0 &&
            zelkAtDataPending(c->at_ctx.session) > 0);
}

void read_stream(stream* s)
{
    int len = io_space_len(&s->io);
    if (s->content_len > 0 && s->content_len - s->io.total < len)
        len = (int)(s->content_len - s->io.total);
    if (len <= 0)
        return;  // the whole body is in: a read of 0 bytes would look like the end
    int n = s->io_class->read(s, io_space(&s->io), (size_t)len);
    s->nread_last = n;
    if (n > 0) {
        touch(s->c);
        io_inc_head(&s->io, n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // nothing yet
    } else if ((s->flags & STREAM_KEEP) == 0) {
        stop_stream(s);
    }
}

void write_stream(stream* from, stream* to)
{
    int n = to->io_class->write(to, io_data(&from->io), (size_t)io_data_len(&from->io));
    if (n > 0) {
        io_inc_tail(&from->io, n);
        touch(from->c);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOTCONN)) {
        // try again at the next pass
    } else if ((to->flags & STREAM_KEEP) == 0) {
        stop_stream(to);
    }
}

void free_groups(conn* c)
{
    if (c->groups != nullptr) {
        tul_vector_clear(c->groups, std::free);
        tul_vector_delete(c->groups);
        c->groups = nullptr;
    }
    c->groups_read = 0;
}

void disconnect(conn* c)
{
    if (c->ctx->access_log != nullptr)
        log_access(c->ctx->access_log, c);
    if (c->ctx->inetd_mode)
        std::exit(0);
    std::free(c->request);
    c->request = nullptr;
    std::free(c->uri);
    c->uri = nullptr;
    if (!c->do_close)
        return;
    std::free(c->user_name);
    c->user_name = nullptr;
    free_groups(c);
    stop_stream(&c->loc);
    stop_stream(&c->rem);
    reserve_spare_descriptor();  // a descriptor is free now: re-arm a spare lost earlier
    // A login's credential, on a plain connection as on a secure one.
    zelkAtFree(c->at_ctx.peer_credential);
    c->at_ctx.peer_credential = nullptr;
    if (c->perms != nullptr)
        tul_vector_delete(c->perms);
    ll_del(&c->exp_link);
    ll_del(&c->busy_link);
    ll_del(&c->unrouted_link);
    enter_critical_section(&c->ctx->mutex);
    ll_del(&c->link);
    leave_critical_section(&c->ctx->mutex);
    ehttpd_ctx* ctx = c->ctx;
    auto at = counts(ctx).n.find(key_of(c->sa));
    if (at != counts(ctx).n.end() && --at->second <= 0)
        counts(ctx).n.erase(at);
    ctx->nconns--;
    release_buffers(c);
    std::free(c);
    after_close(ctx);
}

int set_request_method(conn* c)
{
    for (int i = 0; known_http_methods[i] != nullptr; ++i) {
        size_t n = std::strlen(known_http_methods[i]);
        if (std::strncmp(c->rem.io.buf + c->rem.io.tail, known_http_methods[i], n) == 0) {
            c->method = i;
            return 0;
        }
    }
    return 1;
}

struct header_row {
    const char* name;
    bool number;
    size_t field;
};

#define HDR(f) offsetof(headers, f)
const header_row http_headers[] = {
    {"Content-Length: ", true, HDR(cl)},
    {"User-Agent: ", false, HDR(useragent)},
    {"Authorization: ", false, HDR(auth)},
    {"Referer: ", false, HDR(referer)},
    {"X-KOLQ-Namespace: ", false, HDR(prod_namespace)},
    {"X-KOLQ-OnBehalf-User: ", false, HDR(obu)},
    {"X-KOLQ-OnBehalf-Ip: ", false, HDR(obi)},
    {"X-KOLQ-Operation: ", false, HDR(operation)},
};

void parse_headers(const char* s, int len, headers* parsed)
{
    const char* end = s + len;
    while (s < end) {
        const char* eol = static_cast<const char*>(std::memchr(s, '\n', (size_t)(end - s)));
        const char* line_end = eol != nullptr ? eol : end;
        for (const header_row& h : http_headers) {
            size_t n = std::strlen(h.name);
            if ((long)n >= end - s || strncasecmp(s, h.name, n) != 0)
                continue;
            variant* v = reinterpret_cast<variant*>(reinterpret_cast<char*>(parsed) + h.field);
            const char* value = s + n;
            const char* vend = line_end;
            if (vend > value && vend[-1] == '\r')
                --vend;
            if (h.number) {
                v->v_big_int = std::strtol(value, nullptr, 10);
            } else {
                v->v_vec.ptr = value;
                v->v_vec.len = (int)(vend - value);
            }
            break;
        }
        s = eol != nullptr ? eol + 1 : end;
    }
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// "HTTP/" major "." minor and nothing else.
bool parse_version(const char* p, unsigned long* major, unsigned long* minor)
{
    if (std::strncmp(p, "HTTP/", 5) != 0 || !is_digit(p[5]))
        return false;
    char* end;
    *major = std::strtoul(p + 5, &end, 10);
    if (*end != '.' || !is_digit(end[1]))
        return false;
    *minor = std::strtoul(end + 1, &end, 10);
    return *end == '\0';
}

void decide_what_to_do(conn* c);

// Steps 6 to 8 of a parsed head: the request line and the headers.
bool parse_request_line(conn* c, int head_len)
{
    char* line = c->request;
    char* eol = std::strchr(line, '\n');
    if (eol != nullptr) {
        *eol = '\0';
        if (eol > line && eol[-1] == '\r')
            eol[-1] = '\0';
        c->headers = eol + 1;
    } else {
        c->headers = line + std::strlen(line);
    }
    char* p = line + std::strlen(known_http_methods[c->method]);
    while (*p == ' ')
        ++p;
    char* uri = p;
    while (*p != '\0' && *p != ' ')
        ++p;
    char* uri_end = p;
    while (*p == ' ')
        ++p;
    if (!parse_version(p, &c->major_version, &c->minor_version)) {
        send_server_error(c, 400, "Bad HTTP version");
        return false;
    }
    if (c->major_version > 1) {
        send_server_error(c, 505, "HTTP version not supported");
        return false;
    }
    if (uri_end == uri) {
        send_server_error(c, 400, "Bad URI");
        return false;
    }
    c->uri = my_strndup(uri, (size_t)(uri_end - uri));
    if (c->uri == nullptr) {
        send_server_error(c, 500, "Cannot allocate URI");
        return false;
    }
    parse_headers(c->headers, (int)(c->request + head_len - c->headers), &c->ch);
    c->rem.io.total -= head_len;
    c->rem.content_len = c->ch.cl.v_big_int;
    return true;
}

int parse_http_request(conn* c)
{
    io_buf* in = &c->rem.io;
    int len = get_headers_len(io_data(in), io_data_len(in));
    if (len == 0) {
        if (io_space_len(in) > 0)
            return 0;
        io_clear(in);
        send_server_error(c, 400, "Request is too big");
        return 1;
    }
    if (len <= 15) {
        send_server_error(c, 400, "Bad request");
        return 1;
    }
    if (set_request_method(c) != 0) {
        send_server_error(c, 501, "Method Not Implemented");
        return 1;
    }
    c->request = my_strndup(io_data(in), (size_t)len);
    if (c->request == nullptr) {
        send_server_error(c, 500, "Cannot allocate request");
        return 1;
    }
    io_inc_tail(in, len);
    c->rem.flags |= STREAM_HEADERS_PARSED;
    if (!parse_request_line(c, len))
        return len;
    if (c->rem.content_len < 0 || c->rem.content_len > c->ctx->max_body) {
        send_server_error(c, 413, "Request body is too big");
        return len;
    }
    decide_what_to_do(c);
    return len;
}

void decide_what_to_do(conn* c)
{
    if (c->ns == nullptr)
        figure_out_namespace(c);
    char* q = std::strchr(c->uri, '?');
    if (q != nullptr) {
        *q = '\0';
        c->query = q + 1;
        send_server_error(c, 400, "query not support in embedded yarvld");
        return;
    }
    if (std::strcmp(c->uri, "/ZEB") != 0) {
        send_server_error(c, 400, "uri has to be /ZEB in embedded yarvld");
        return;
    }
    get_role_from_uri(c, 0);
    size_t root_len = c->ns != nullptr ? (size_t)c->ns->document_root.len : 0;
    if (std::strlen(c->uri) + root_len > 32767) {
        send_server_error(c, 400, "URI is too long");
        return;
    }
    int auth = check_authorization(c, nullptr);
    if (auth == 0)
        return;  // the 401 reply is composed
    if (auth != 1) {
        send_server_error(c, 403, "Forbidden");
        return;
    }
    registered_uri* ru = is_registered_uri(c->ctx, c->uri);
    if (ru != nullptr && c->method != METHOD_POST)
        // The handlers take only POST: another method is answered here and
        // closed, not left to a handler that would never end its reply.
        send_server_error_with_header(c, 405, "Method Not Allowed\r\nAllow: POST", "405 Method Not Allowed");
    else if (ru != nullptr)
        setup_embedded_stream(c, ru->callback, ru->callback_data);
    else if (c->method == METHOD_POST)
        send_server_error(c, 500, "Internal Error");
    else
        send_server_error(c, 501, "Bad method ");
}

bool client_failed(const conn* c)
{
    if (c->rem.poll_index < 0)
        return false;
    short ev = get_poll_fd_set()->fds[c->rem.poll_index].revents;
    return (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool client_readable(const conn* c)
{
    if (c->rem.poll_index < 0)
        return false;
    if ((get_poll_fd_set()->fds[c->rem.poll_index].revents & POLLIN) != 0)
        return true;
    // The SSL layer may hold decrypted bytes that poll cannot see.
    return is_secure_stream(&c->rem) && (c->rem.flags & STREAM_SECURED) != 0 &&
           zelkAtDataPending(c->at_ctx.session) > 0;
}

}  // namespace

const io_ops io_socket = {"socket", read_socket, write_socket, close_socket};
const io_ops io_zelkat = {"zelkat", read_zelkat, write_zelkat, close_zelkat};

int get_headers_len(const char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        unsigned char ch = (unsigned char)buf[i];
        if (ch < 0x80 && ch != '\r' && ch != '\n' && (ch < 0x20 || ch == 0x7f))
            return -1;
        if (i + 1 >= len || buf[i] != '\n')
            continue;
        if (buf[i + 1] == '\n')
            return i + 2;
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

void stop_stream(stream* s)
{
    // Out of the poll set while the descriptor is still open: a child that
    // shares it would otherwise keep it registered under a slot now free.
    if (s->poll_index >= 0) {
        if (s == &s->c->rem)
            set_slot_owner(s->c->ctx, s->poll_index, nullptr);
        // A plain or secure socket is closed right below, and only here.
        if (s->io_class == &io_socket || s->io_class == &io_zelkat)
            put_poll_index_to_close(s->poll_index);
        else
            put_poll_index(s->poll_index);
    }
    if (s->io_class != nullptr && s->io_class->close != nullptr)
        s->io_class->close(s);
    s->poll_index = -1;
    s->io_class = nullptr;
    s->flags &= ~STREAM_ALWAYS_READY;
    s->flags |= STREAM_CLOSED;
}

void send_server_error(conn* c, int status, const char* reason)
{
    io_buf* out = &c->loc.io;
    io_clear(out);
    if (!ensure_buffers(c)) {
        c->status = status;
        stop_stream(&c->loc);
        c->do_close = 1;
        return;
    }
    int n = my_snprintf(out->buf, (size_t)out->size, "HTTP/1.1 %d %s\r\n\r\n%d %s", status, reason, status, reason);
    io_inc_head(out, n);
    c->loc.headers_len = n;
    c->status = status;
    stop_stream(&c->loc);
    c->do_close = 1;
}

void send_server_error_with_header(conn* c, int status, const char* header, const char* body)
{
    io_buf* out = &c->loc.io;
    io_clear(out);
    if (!ensure_buffers(c)) {
        c->status = status;
        stop_stream(&c->loc);
        c->do_close = 1;
        return;
    }
    int n = my_snprintf(out->buf, (size_t)out->size, "HTTP/1.1 %d %s\r\n\r\n %s", status, header, body);
    io_inc_head(out, n);
    c->loc.headers_len = n;
    c->status = status;
    stop_stream(&c->loc);
    c->do_close = 1;
}

void ehttpd_add_socket(ehttpd_ctx* ctx, int sock, int is_ssl, int is_unsecure)
{
    add_socket(ctx, sock, is_ssl, is_unsecure, nullptr, 0);
}

void add_socket(ehttpd_ctx* ctx, int sock, int is_ssl, int is_unsecure, const v6sockaddr* peer, socklen_t peer_len)
{
    (void)is_ssl;
    int level = ctx->inetd_mode ? E_FATAL : E_LOG;
    const bool prepared = peer != nullptr;
    v6sockaddr sa;
    socklen_t sa_len = sizeof sa;
    if (prepared) {
        sa = *peer;
        sa_len = peer_len;
    }
    int flags = prepared ? O_NONBLOCK : ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 ||
        (!prepared && (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0 || ::getpeername(sock, &sa.sa, &sa_len) != 0))) {
        elog(level, nullptr, "add_socket: %s", std::strerror(errno));
        ::close(sock);
        return;
    }
    int bufsize = ctx->io_buf_size > 0 ? ctx->io_buf_size : 0;
    // Only the record is zeroed; the buffers come with the first bytes.
    conn* c = static_cast<conn*>(std::malloc(sizeof(conn)));
    if (c != nullptr)
        std::memset(c, 0, sizeof(conn));
    if (c == nullptr) {
        ::close(sock);
        elog(level, nullptr, "add_socket: calloc: %s", std::strerror(errno));
        return;
    }
    // A plain request is often served and closed within the pass that
    // accepted it: its socket joins the kernel's set only if it is still open
    // at the next wait.
    int slot = is_unsecure ? get_poll_index_later(sock) : get_poll_index(sock);
    if (slot < 0) {
        ::close(sock);
        std::free(c);
        elog(level, nullptr, "add_socket: get_poll_index: maximum connections reached\n");
        return;
    }
    c->ctx = ctx;
    c->loc.c = c->rem.c = c;
    c->sa = sa;
    c->sa_len = sa_len;
    c->birth_time = current_time;
    if (!prepared)
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    c->rem.io_class = &io_socket;
    c->rem.chan.sock = sock;
    c->rem.poll_index = slot;
    c->loc.poll_index = -1;
    c->loc.io.size = bufsize;
    c->rem.io.size = bufsize;
    ll_init(&c->link);
    ll_init(&c->exp_link);
    ll_init(&c->busy_link);
    ll_add_tail(&ctx->unrouted, &c->unrouted_link);
    counts(ctx).n[key_of(sa)]++;
    if (++ctx->nconns > ctx->peak_conns)
        ctx->peak_conns = ctx->nconns;
    touch(c);
    set_slot_owner(ctx, slot, c);
    ll_add_tail(&ctx->busy, &c->busy_link);  // advanced in the pass that accepted it
    if (!is_unsecure) {
        c->rem.io_class = &io_zelkat;
        zelkat_handshake(&c->rem);
    } else if (prepared) {
        c->rem.flags |= STREAM_UNREAD;
    }
    enter_critical_section(&ctx->mutex);
    ll_add_tail(&ctx->connections, &c->link);
    leave_critical_section(&ctx->mutex);
}

namespace {

const long DRAIN_MAX = 16L << 20;  // body bytes read and dropped after a reply
const int DRAIN_SECONDS = 10;

// The reply is out but the client is still sending its body: closing now
// would reset the connection and the client would lose the reply. The
// sending side is shut, so the client sees the reply end, and what it still
// sends is read and dropped, within bounds of bytes and time.
void start_drain(conn* c, long left)
{
    stream* rem = &c->rem;
    if (is_secure_stream(rem) && c->at_ctx.session != nullptr)
        zelkAtSecConnClose(&c->at_ctx.session);  // its close_notify ends the reply
    ::shutdown(rem->chan.sock, SHUT_WR);
    long body = left < DRAIN_MAX ? left : DRAIN_MAX;
    // Secure records carry framing beyond the body's bytes.
    c->drain_left = body + body / 8 + 65536;
    c->drain_until = current_time + DRAIN_SECONDS;
    c->draining = 1;
    poll_r(rem->poll_index);
}

// One step of a draining connection; false when it was freed.
bool drain(conn* c)
{
    if (current_time > c->drain_until || client_failed(c) || c->drain_left <= 0) {
        disconnect(c);
        return false;
    }
    if (!client_readable(c))
        return true;
    static char scratch[65536];
    for (int i = 0; i < 16 && c->drain_left > 0; ++i) {
        size_t want = c->drain_left < (long)sizeof scratch ? (size_t)c->drain_left : sizeof scratch;
        ssize_t n = ::recv(c->rem.chan.sock, scratch, want, 0);
        if (n > 0) {
            c->drain_left -= n;
            if ((size_t)n < want)
                return true;  // the socket has no more for now
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        disconnect(c);  // the client has finished, or failed
        return false;
    }
    if (c->drain_left > 0)
        return true;  // the rest at the next passes: closing now would reset it
    disconnect(c);
    return false;
}

// Body bytes the request declared and the server has not read.
long unread_body(const conn* c)
{
    const stream* rem = &c->rem;
    if ((rem->flags & STREAM_HEADERS_PARSED) == 0 || rem->content_len <= 0)
        return 0;
    return rem->content_len - rem->io.total;
}

// One step of a connection; false when it was freed. With handlers_only
// (outside a poll) only a running handler is called and its output sent.
bool advance(conn* c, bool handlers_only = false)
{
    stream* rem = &c->rem;
    stream* loc = &c->loc;
    if (c->draining)
        return drain(c);
    if (current_time > c->expire_time || (rem->flags & STREAM_CLOSED) != 0 || client_failed(c)) {
        c->do_close = 1;
        disconnect(c);
        return false;
    }
    // A client usually sends its request right behind the handshake: it may
    // be there already when the connection is accepted, and is then served
    // in this pass instead of after another wait.
    const bool unread = (rem->flags & STREAM_UNREAD) != 0;
    rem->flags &= ~STREAM_UNREAD;
    if (!handlers_only && (unread || client_readable(c)) && io_space_len(&rem->io) > 0) {
        if (!ensure_buffers(c)) {
            c->do_close = 1;
            disconnect(c);
            return false;
        }
        read_stream(rem);
        if (unread && io_data_len(&rem->io) == 0 && (rem->flags & STREAM_CLOSED) == 0)
            release_buffers(c);  // nothing yet: the record alone waits
    }
    if ((rem->flags & STREAM_HEADERS_PARSED) == 0) {
        if (io_data_len(&rem->io) == 0 || parse_http_request(c) == 0)
            return true;
    }
    ll_del(&c->unrouted_link);  // routed or refused
    if ((loc->flags & STREAM_ALWAYS_READY) != 0 && io_space_len(&loc->io) > 0)
        read_stream(loc);
    if (io_data_len(&loc->io) > 0 && rem->io_class != nullptr) {
        write_stream(loc, rem);
        if ((rem->flags & STREAM_CLOSED) != 0) {
            c->do_close = 1;
            disconnect(c);
            return false;
        }
    }
    const bool finished = (loc->flags & STREAM_CLOSED) != 0 && io_data_len(&loc->io) == 0;
    // The socket is watched for writing only while output waits for it, or
    // while the handler is giving output: a handler that waits for its reply
    // is called on every pass without the poll returning at once for it.
    if (rem->poll_index >= 0 && !(finished && c->do_close)) {
        if (io_data_len(&loc->io) > 0 || ((loc->flags & STREAM_ALWAYS_READY) != 0 && c->handler_wrote))
            poll_rw(rem->poll_index);
        else
            poll_r(rem->poll_index);
    }
    if (finished) {
        long left = unread_body(c);
        // A head refused before its end was read may be followed by more.
        bool head_refused = (rem->flags & STREAM_HEADERS_PARSED) == 0;
        if ((left > 0 || head_refused) && rem->io_class != nullptr && rem->poll_index >= 0) {
            start_drain(c, left);
            return true;
        }
        disconnect(c);
        return false;
    }
    return true;
}

void advance_and_file(conn* c, bool handlers_only = false)
{
    if (!advance(c, handlers_only))
        return;
    ll_del(&c->busy_link);
    if (has_own_work(c))
        ll_add_tail(&c->ctx->busy, &c->busy_link);
}

void pick(conn* c, unsigned long pass, conn**& list, int& n, int& room)
{
    if (c == nullptr || c->seen_pass == pass)
        return;
    c->seen_pass = pass;
    if (n == room) {
        room = room * 2 + 16;
        list = static_cast<conn**>(std::realloc(list, sizeof(conn*) * (size_t)room));
        if (list == nullptr)
            std::abort();
    }
    list[n++] = c;
}

}  // namespace

void process_connection(conn* c) { advance_and_file(c); }

void advance_connections(ehttpd_ctx* ctx)
{
    static conn** list = nullptr;
    static int room = 0;
    int n = 0;
    unsigned long pass = ++ctx->pass;
    int nready = 0;
    const int* ready = poll_ready_slots(&nready);
    for (int i = 0; i < nready; ++i)
        if (ready[i] < ctx->slot_conn_size)
            pick(ctx->slot_conn[ready[i]], pass, list, n, room);
    for (llhead* l = ctx->busy.next; l != &ctx->busy; l = l->next)
        pick(LL_ENTRY(l, conn, busy_link), pass, list, n, room);
    for (llhead* l = ctx->expiry_order.next; l != &ctx->expiry_order; l = l->next) {
        conn* c = LL_ENTRY(l, conn, exp_link);
        if (current_time <= c->expire_time)
            break;
        pick(c, pass, list, n, room);
    }
    for (int i = 0; i < n; ++i)
        advance_and_file(list[i]);
}

void ehttpd_run_handlers(ehttpd_ctx* ctx)
{
    static conn** list = nullptr;
    static int room = 0;
    int n = 0;
    unsigned long pass = ++ctx->pass;
    for (llhead* l = ctx->busy.next; l != &ctx->busy; l = l->next) {
        conn* c = LL_ENTRY(l, conn, busy_link);
        if ((c->loc.flags & STREAM_ALWAYS_READY) != 0)
            pick(c, pass, list, n, room);
    }
    for (int i = 0; i < n; ++i)
        advance_and_file(list[i], true);
    flush_access_log(ctx);
}

namespace {

int descriptor_bound()
{
    struct rlimit rl;
    long limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long)rl.rlim_cur : 65536;
    // The program's own files, scripts and outgoing clients keep their share.
    long reserve = limit / 8 > 64 ? limit / 8 : 64;
    long bound = limit - reserve;
    if (bound > POLL_SET_MAX - 64)
        bound = POLL_SET_MAX - 64;
    return bound < 16 ? 16 : (int)bound;
}

// Closes the connection quiet for longest among those neither a verified
// peer nor with a whole request head in (those leave the list): a client
// that sends its head a byte at a time is no safer than an idle one. One
// this pass will read is skipped, as its poll report or its being accepted
// in this pass shows (no system call for each one skipped).
bool close_oldest_unrouted(ehttpd_ctx* ctx)
{
    for (llhead* l = ctx->unrouted.next; l != &ctx->unrouted; l = l->next) {
        conn* c = LL_ENTRY(l, conn, unrouted_link);
        if ((c->rem.flags & STREAM_UNREAD) != 0 || client_readable(c))
            continue;
        c->do_close = 1;
        disconnect(c);
        return true;
    }
    return false;
}

// With no descriptor left, the spare one makes room to take the pending
// connection and close it at once: the listener does not stay readable
// with nothing accepted.
bool refuse_with_spare(int fd)
{
    if (spare_fd < 0)
        return false;
    ::close(spare_fd);
    spare_fd = -1;
    int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0)
        ::close(s);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return s >= 0;
}

const int ACCEPTS_PER_PASS = 256;

// The connections waiting in a listening socket's queue, as the kernel
// reports them in its TCP_INFO; -1 when it does not. Asking is cheaper than
// an accept that finds the queue empty, which builds and drops a socket.
int queued_connections(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_unacked) + sizeof ti.tcpi_unacked || ti.tcpi_state != TCP_LISTEN)
        return -1;
    return (int)ti.tcpi_unacked;
}

}  // namespace

void reserve_spare_descriptor()
{
    if (spare_fd < 0)
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool accept_connections(ehttpd_ctx* ctx, int fd, int is_ssl, int is_unsecure)
{
    if (ctx->max_conns <= 0)
        ctx->max_conns = descriptor_bound();
    reserve_spare_descriptor();
    // Those queued now; later ones keep the listener ready for the next pass.
    int queued = queued_connections(fd);
    int most = queued >= 0 && queued < ACCEPTS_PER_PASS ? queued : ACCEPTS_PER_PASS;
    for (int i = 0; i < most; ++i) {
        v6sockaddr peer;
        socklen_t len = sizeof peer;
        int s = ::accept4(fd, &peer.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EMFILE && errno != ENFILE)
                return true;  // nothing pending
            // The table is full whether a client waits or not: room is
            // made only for one that does.
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) != 1)
                return true;
            if (close_oldest_unrouted(ctx))
                continue;
            if (!refuse_with_spare(fd))
                return false;
            continue;
        }
        if (ctx->max_conns_per_addr > 0) {
            auto at = counts(ctx).n.find(key_of(peer));
            if (at != counts(ctx).n.end() && at->second >= ctx->max_conns_per_addr) {
                ::close(s);
                continue;
            }
        }
        if (ctx->nconns >= ctx->max_conns && !close_oldest_unrouted(ctx)) {
            ::close(s);
            continue;
        }
        add_socket(ctx, s, is_ssl, is_unsecure, &peer, len);
    }
    return true;
}
