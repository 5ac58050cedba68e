// The client side of the port exchange: the socket record, addresses,
// socket modes and the connect request with its acknowledgement.
#include "trel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Connects to a port exchange over TCP, sends a short text request naming a service, and
// optionally waits for one byte of acknowledgement. A caller allocates a socket record, fills an
// address, and passes both to trelConnectEx, which opens the socket unless the record already
// holds one. One timeout, measured from a single start, spans connecting, sending and waiting.
// Failures are reported as -1, mostly with errno, so cleanup steps save errno before calls that
// could change it. The two atomics cache process-wide answers, with -1 meaning not yet determined.
std::atomic<int> g_loopback{-1};
std::atomic<int> g_debug{-1};

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format.
void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug(int level, const char* format, ...)
{
    if (trel_debug_level() < level)
        return;
    va_list ap;
    va_start(ap, format);
    fputs("TREL C API -- ", stdout);
    vfprintf(stdout, format, ap);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(ap);
}

void entry(const char* name)
{
    debug(4, "%s", name);
}

// Tells whether a timeout sets a bound at all: 0 s with 500000 us does, while 0 s with 0 us and
// negative values mean waiting without limit.
bool definite(const trel_timeout_t& t)
{
    return (t.tv_sec > 0 && t.tv_usec >= 0) || (t.tv_sec == 0 && t.tv_usec > 0);
}

long long now_us()
{
    // The monotonic clock does not jump when the system time is set, so a running timeout neither
    // stretches nor shrinks.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// What is left of the timeout since start; false when nothing is.
bool remaining(const trel_timeout_t& t, long long start, timeval* left)
{
    // Example: a timeout of 2 s and 500000 us with 1200000 us gone leaves 1300000, stored as 1 s
    // and 300000 us.
    long long total = (long long)t.tv_sec * 1000000 + t.tv_usec;
    long long rest = total - (now_us() - start);
    if (rest <= 0)
        return false;
    left->tv_sec = time_t(rest / 1000000);
    left->tv_usec = suseconds_t(rest % 1000000);
    return true;
}

socklen_t addr_len(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Opens and connects a socket of the address's family, bounded by the
// timeout when it is definite.
int open_connected(trel_socket_t s, const sockaddr_storage& a, const trel_timeout_t& timeout)
{
    const int family = a.ss_family == AF_INET ? AF_INET : AF_INET6;
    debug(1, family == AF_INET ? "Connecting using IPv4 socket" : "Connecting using IPv6 socket");
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Stored before connecting, so after a failure the descriptor is still in the record, and
    // trelClose with close_handle set closes it.
    s->sock = fd;
    s->mode = 1;
    bool switched = false;
    // A blocking connect could outlast the timeout. In non-blocking mode it returns EINPROGRESS
    // and the select below does the waiting.
    if (definite(timeout) && is_blocking_socket(fd) == 1) {
        block_socket(fd, 0);
        switched = true;
    }
    auto restore = [&] {
        if (switched)
            block_socket(fd, 1);
    };
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), addr_len(a)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            // restore calls fcntl, which may overwrite errno, so connect's error is kept aside.
            int e = errno;
            restore();
            errno = e;
            return -1;
        }
        if (definite(timeout)) {
            fd_set rd, wr;
            FD_ZERO(&rd);
            FD_ZERO(&wr);
            FD_SET(fd, &rd);
            FD_SET(fd, &wr);
            timeval tv{timeout.tv_sec, suseconds_t(timeout.tv_usec)};
            int n = select(fd + 1, &rd, &wr, nullptr, &tv);
            if (n <= 0 || !FD_ISSET(fd, &wr)) {
                int e = n == 0 ? ETIME : errno;
                restore();
                if (n == 0)
                    debug(1, "Connection timeout");
                errno = e;
                return -1;
            }
            // Writable only means that the attempt has ended, not that it succeeded; SO_ERROR
            // holds the outcome. A failure found this way is reported as ECONNREFUSED, whatever
            // its cause.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                restore();
                return -1;
            }
            if (err != 0) {
                restore();
                errno = ECONNREFUSED;
                return -1;
            }
        }
    }
    restore();
    return 0;
}

bool has_control_char(const char* s)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as a control character.
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return true;
    return false;
}

} // namespace

extern "C" {

int trel_debug_level(void)
{
    int level = g_debug.load();
    if (level == -1) {
        const char* v = getenv("TREL_C_API_DEBUG");
        level = v ? int(strtol(v, nullptr, 10)) : 0;
        // Clamped to 0 to 4, so "9" gives 4 and "-1" gives 0. The lower limit also keeps -1 out of
        // the cache, where it would mean that the variable has not been read.
        if (level > 4)
            level = 4;
        if (level < 0)
            level = 0;
        g_debug.store(level);
    }
    return level;
}

int trel_connect_request(const char* service_id, int reply_expected, char* buffer, int size)
{
    // A line break inside the id would end the request early or add lines
    // the exchange reads as its own.
    if (!service_id || !*service_id || has_control_char(service_id) ||
        strnlen(service_id, TREL_SERVICE_ID_SIZE) >= TREL_SERVICE_ID_SIZE) {
        errno = EINVAL;
        return -1;
    }
    // For the id "abc" with a reply expected this is 21 characters. The longest accepted id has
    // 127, making 145, which fits the 256 bytes trelConnectEx provides. A truncated text is
    // refused, since it would lack the closing blank line.
    int n = snprintf(buffer, size_t(size), "ack=%d\nextension=%s\n\n", reply_expected ? 1 : 0, service_id);
    if (n < 0 || n >= size) {
        errno = EINVAL;
        return -1;
    }
    return n;
}

trel_error_t trelInitialize(void*)
{
    return 0;
}

trel_error_t trelUnInitialize(void)
{
    entry("trelUnInitialize");
    return 0;
}

trel_error_t trelAllocSocket(trel_socket_t* out)
{
    entry("trelAllocSocket");
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    auto* s = static_cast<trel_socket_t>(malloc(sizeof(struct trel_socket_s)));
    if (!s) {
        errno = ENOMEM;
        return -1;
    }
    // -1 rather than 0, because 0 is a valid descriptor and trelConnectEx opens a socket only when
    // it finds -1.
    s->sock = -1;
    s->state = PE_IDLE;
    s->pipe_sock = -1;
    s->mode = -1;
    *out = s;
    return 0;
}

// Releases memory alone; descriptors in a socket record stay open, which is what trelClose is for.
trel_error_t trelFree(void* memory)
{
    entry("trelFree");
    free(memory);
    return 0;
}

// Closes the Unix-domain connection and frees the record in any case, but the TCP socket only if
// close_handle is set. A caller that took the handle with trelGetSocketHandle can pass 0 and go on
// using it. The record must not be touched afterwards.
trel_error_t trelClose(trel_socket_t s, int close_handle)
{
    entry("trelClose");
    if (!s)
        return 0;
    if (s->pipe_sock != -1) {
        close(s->pipe_sock);
        s->pipe_sock = -1;
    }
    if (close_handle && s->sock != -1) {
        close(s->sock);
        s->sock = -1;
    }
    free(s);
    return 0;
}

// Puts an existing descriptor into the record, so that trelConnectEx uses it instead of opening
// one. A handle already there is replaced without being closed, and is_blocking is recorded
// without changing the socket.
trel_error_t trelSetSocketHandle(trel_socket_t s, int handle, int is_blocking)
{
    entry("trelSetSocketHandle");
    if (!s) {
        errno = EINVAL;
        return -1;
    }
    s->sock = handle;
    s->mode = is_blocking;
    return 0;
}

trel_error_t trelGetSocketHandle(trel_socket_t s, int* handle)
{
    entry("trelGetSocketHandle");
    if (!s || !handle) {
        errno = EINVAL;
        return -1;
    }
    *handle = s->sock;
    return 0;
}

int trelGetSocketMode(trel_socket_t s)
{
    entry("trelGetSocketMode");
    return s ? s->mode : -1;
}

trel_error_t trelSetAddr(trel_inet_addr_t*, const char*, u_short, const char*)
{
    errno = ENOSYS;
    return -1;
}

// Fills the service id and the socket address. Numeric IPv4 and IPv6 texts are tried first, so the
// resolver is asked only for names; its first result is taken, and a failed lookup gives
// ENETUNREACH.
trel_error_t trelSetAddrEx(trel_inet_addr_storage_t* addr, const char* host, u_short port, const char* service_id)
{
    entry("trelSetAddrEx");
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    memset(addr->service_id, 0, sizeof addr->service_id);
    if (service_id)
        memcpy(addr->service_id, service_id, strnlen(service_id, TREL_SERVICE_ID_SIZE));
    memset(&addr->sock_addr, 0, sizeof addr->sock_addr);
    if (!host)
        host = is_v4_loopback_enabled() ? "127.0.0.1" : "::1";
    // Both pointers view the same storage; the family written there decides which of them applies.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr->sock_addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr->sock_addr);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return 0;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return 0;
    }
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &res) != 0 || !res) {
        if (res)
            freeaddrinfo(res);
        errno = ENETUNREACH;
        return -1;
    }
    memcpy(&addr->sock_addr, res->ai_addr,
           res->ai_addrlen < sizeof addr->sock_addr ? res->ai_addrlen : sizeof addr->sock_addr);
    // The lookup was made without a service, so the result carries no port and it is filled in
    // here.
    if (addr->sock_addr.ss_family == AF_INET)
        v4->sin_port = htons(port);
    else
        v6->sin6_port = htons(port);
    freeaddrinfo(res);
    return 0;
}

trel_error_t trelConnectEx(trel_socket_t s, trel_inet_addr_storage_t* remote, int reply_expected,
                           trel_timeout_t timeout)
{
    entry("trelConnectEx");
    char request[256];
    if (!s || !remote) {
        errno = EINVAL;
        return -1;
    }
    // Built before anything is opened, so an unusable id fails without a connection attempt.
    const int length = trel_connect_request(remote->service_id, reply_expected, request, int(sizeof request));
    if (length < 0)
        return -1;
    // The time spent connecting counts against the wait for the acknowledgement: with 5 s in all
    // and 3 s used to connect and send, about 2 s remain.
    const long long start = now_us();
    if (s->sock == -1 && open_connected(s, remote->sock_addr, timeout) != 0)
        return -1;
    timeval left{};
    if (definite(timeout) && !remaining(timeout, start, &left)) {
        errno = ETIME;
        return -1;
    }
    debug(1, "Connecting to exchange with service id %s", remote->service_id);
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default.
    ssize_t sent = send(s->sock, request, size_t(length), MSG_NOSIGNAL);
    if (sent != length) {
        // A short send is no error to the system and leaves errno unset, so one is supplied.
        if (sent >= 0)
            errno = ECONNRESET;
        return -1;
    }
    if (!reply_expected)
        return 0;
    // The caller's mode is remembered, since the socket is made blocking for the acknowledgement
    // and put back on the ways out after that.
    const int mode = is_blocking_socket(s->sock);
    if (mode == -1)
        return -1;
    s->mode = mode;
    if (block_socket(s->sock, 1) != 0)
        return -1;
    if (definite(timeout)) {
        if (!remaining(timeout, start, &left)) {
            block_socket(s->sock, mode);
            errno = ETIME;
            return -1;
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s->sock, &rd);
        // The recv below has no time limit of its own, so the bound is applied here, before it.
        int n = select(s->sock + 1, &rd, nullptr, nullptr, &left);
        if (n < 1) {
            int e = n == 0 ? ETIME : errno;
            block_socket(s->sock, mode);
            if (n == 0)
                debug(1, "Connection timeout");
            errno = e;
            return -1;
        }
    }
    char ack = 0;
    ssize_t got = recv(s->sock, &ack, 1, 0);
    // Only the arrival of a byte counts; its value is not examined. A closed connection (0) and a
    // recv error both end in ECONNRESET.
    if (got == 1)
        return block_socket(s->sock, mode) == 0 ? 0 : -1;
    block_socket(s->sock, mode);
    debug(1, "No ack received ");
    errno = ECONNRESET;
    return -1;
}

// The IPv4 form: widens the address to the storage type and leaves the work to trelConnectEx. It
// fails for any destination when the IPv4 loopback test fails.
trel_error_t trelConnect(trel_socket_t s, trel_inet_addr_t* remote, int reply_expected, trel_timeout_t timeout)
{
    entry("trelConnect");
    if (!is_v4_loopback_enabled())
        return -1;
    if (!s || !remote || !remote->service_id[0]) {
        errno = EINVAL;
        return -1;
    }
    trel_inet_addr_storage_t a;
    memset(&a, 0, sizeof a);
    memcpy(&a.sock_addr, &remote->sock_addr, sizeof remote->sock_addr);
    // Copies at most 127 characters, so the zeroed last byte remains as the terminator.
    memcpy(a.service_id, remote->service_id, strnlen(remote->service_id, TREL_SERVICE_ID_SIZE - 1));
    return trelConnectEx(s, &a, reply_expected, timeout);
}

int is_v4_loopback_enabled(void)
{
    int cached = g_loopback.load();
    if (cached != -1)
        return cached;
    entry("is_v4_loopback_enabled");
    int result = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
        close(fd);
    }
    debug(1, result ? "IPv4 loopback is enabled" : "IPv4 loopback is not enabled");
    g_loopback.store(result);
    return result;
}

int block_socket(int socket, int block)
{
    int flags = fcntl(socket, F_GETFL);
    if (flags == -1)
        return -1;
    // Starts from the current flags, so that only O_NONBLOCK changes and the other status flags
    // survive.
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == -1 ? -1 : 0;
}

// Gives 1, 0, or -1 when the flags cannot be read. As -1 also counts as true, callers compare with
// a number.
int is_blocking_socket(int socket)
{
    int flags = fcntl(socket, F_GETFL);
    if (flags == -1)
        return -1;
    return (flags & O_NONBLOCK) ? 0 : 1;
}

int get_errno(void)
{
    return errno;
}

void set_errno(int error)
{
    errno = error;
}

} // extern "C"
