/*
 * Gives a server one integer id for a pair of listening sockets, IPv6 and IPv4, on the same port.
 * Initialisation probes the machine with a real loopback connection and records which families
 * work and whether an IPv6 listener also receives IPv4, which decides whether listeners are made
 * IPv6-only. Ids index a growable table whose entries are taken and released under a spin lock.
 * Accepting waits on both sockets of a pair and remembers an IPv6 connection that was ready while
 * an IPv4 one was served. Peer addresses are turned into text here too.
 */
#include "v6sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int is_ipv6 = 0;
int is_ipv4 = 0;
int is_dualip = 0;
int is_dualstack = 0;
int v6debug = 0;
FILE* v6logfile = nullptr;
bool v6initialised = false;

// lastempty is the entry the next take_pair will use, or -1 when none is known to be free; size
// counts the allocated entries, used or not.
struct v4v6socklist {
    v4v6sockpair* list;
    int lastempty;
    int size;
};
v4v6socklist pairs = {nullptr, 0, 0};

std::atomic_flag pair_lock = ATOMIC_FLAG_INIT;

// The probe's own connection is recognised by this text.
const char PROBE_MARKER[] = "zeb dual-stack probe: v4 reaches v6 ok";
// isdualIP sends and compares a literal 38, so a changed text must keep this length.
static_assert(sizeof(PROBE_MARKER) - 1 == 38, "the marker is 38 characters");

void trace(const char* fmt, ...)
{
    if (!v6debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(v6logfile != nullptr ? v6logfile : stdout, fmt, ap);
    va_end(ap);
    std::fflush(v6logfile != nullptr ? v6logfile : stdout);
}

// Sleeps 100 microseconds between attempts so that a waiting thread does not keep the processor
// busy. The lock is not recursive: a holder that locks again waits forever.
void v6lock()
{
    while (pair_lock.test_and_set(std::memory_order_acquire)) {
        timeval tv = {0, 100};
        if (::select(0, nullptr, nullptr, nullptr, &tv) < 0)
            trace("select failed\n");
    }
}

void v6unlock() { pair_lock.clear(std::memory_order_release); }

// Resets the caller's variable to -1, so closing it again does nothing; isdualIP relies on this
// for its common cleanup.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits at most ms milliseconds for fd to be readable (or writable).
bool wait_fd(int fd, short events, int ms)
{
    pollfd p = {fd, events, 0};
    int n;
    do
        n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    // Also true for an error or hang-up, which poll reports unasked; connect_v4 therefore asks for
    // SO_ERROR afterwards.
    return n > 0;
}

// The port stays 0, so the system picks a free one and the result depends on the address rather
// than on a busy port.
bool bind_loopback(int fd, int family)
{
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    if (family == AF_INET6) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_addr = in6addr_loopback;
        return ::bind(fd, &a.sa, sizeof a.sin6) == 0;
    }
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, &a.sa, sizeof a.sin) == 0;
}

// A fresh stream socket of the family when the family can bind its loopback
// address, else -1 with *err set.
int family_usable(int family, int* err)
{
    int probe = ::socket(family, SOCK_STREAM, 0);
    if (probe < 0 || !bind_loopback(probe, family)) {
        *err = errno;
        close_fd(probe);
        return -1;
    }
    close_fd(probe);
    // The probe socket is already bound, so the caller gets a second, unbound one to bind or
    // connect itself.
    int fresh = ::socket(family, SOCK_STREAM, 0);
    if (fresh < 0)
        *err = errno;
    return fresh;
}

int port_of(int fd, bool peer, int* port)
{
    v6sockaddr a;
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(fd, &a.sa, &len) : ::getsockname(fd, &a.sa, &len);
    if (rc != 0)
        return -1;
    *port = ntohs(a.sa.sa_family == AF_INET6 ? a.sin6.sin6_port : a.sin.sin_port);
    return 0;
}

// Connects v4 to 127.0.0.1:port without blocking longer than 2 s.
bool connect_v4(int v4, int port)
{
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin.sin_port = htons((uint16_t)port);
    // The original blocking mode comes back only on success; after a failure the caller closes the
    // socket anyway.
    int flags = ::fcntl(v4, F_GETFL);
    ::fcntl(v4, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(v4, &a.sa, sizeof a.sin);
    // A connect in progress ends by making the socket writable, whether it worked or not; SO_ERROR
    // tells which.
    if (rc != 0 && errno == EINPROGRESS) {
        if (!wait_fd(v4, POLLOUT, 2000))
            return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(v4, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
        rc = 0;
    }
    if (rc != 0)
        return false;
    ::fcntl(v4, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

// Whether an IPv4 connection to the loopback reaches an IPv6 wildcard
// listener: then a port's IPv6 socket must be IPv6-only for both to bind.
int isdualIP(int* error)
{
    int e6 = 0, e4 = 0;
    *error = 0;
    int v6 = family_usable(AF_INET6, &e6);
    if (v6 >= 0) {
        is_ipv6 = 1;
        trace("isdualIP: ipv6 support available\n");
    }
    int v4 = family_usable(AF_INET, &e4);
    if (v4 >= 0) {
        is_ipv4 = 1;
        trace("isdualIP: ipv4 support available\n");
    }
    if (v6 < 0 && v4 < 0) {
        trace("isdualIP: Neither ipv4 nor ipv6 socket can be created\n");
        std::fprintf(stderr, "isdualIP: Neither ipv4 nor ipv6 socket can be created\n");
        std::exit(1);
    }
    // With a single family there is nothing to compare, so is_dualip and is_dualstack both stay 0.
    if (v6 < 0 || v4 < 0) {
        close_fd(v6);
        close_fd(v4);
        return 0;
    }

    // The steps form a chain in which the first one that fails decides: some failed calls set
    // *error, while an IPv4 connection that does not verifiably arrive at the IPv6 listener sets
    // is_dualstack.
    int accepted = -1, v6port = 0, v4port = 0, peerport = 0;
    v6sockaddr any;
    std::memset(&any, 0, sizeof any);
    any.sin6.sin6_family = AF_INET6;
    any.sin6.sin6_addr = in6addr_any;
    // Binding to port 0 lets the system choose a free port, which port_of reads back as the target
    // for connect_v4.
    if (::bind(v6, &any.sa, sizeof any.sin6) != 0) {
        *error = errno;
        trace("isdualIP: Bind on v6 socket failed\n");
    } else if (::listen(v6, 128) != 0) {
        *error = errno;
        trace("isdualIP: Listen on v6 socket failed\n");
    } else if (port_of(v6, false, &v6port) != 0) {
        *error = errno;
        trace("isdualIP: getsockname on v6 socket failed\n");
    } else if (!connect_v4(v4, v6port)) {
        is_dualstack = 1;
    } else if (port_of(v4, false, &v4port) != 0) {
        trace("isdualIP: Connect was successfull, but could not get portname\n");
        is_dualstack = 1;
    } else if (!wait_fd(v6, POLLIN, 100)) {
        is_dualstack = 1;
    } else if ((accepted = ::accept(v6, nullptr, nullptr)) < 0) {
        *error = errno;
    } else {
        close_fd(v6);
        // The accepted connection could come from another client, so it counts only when its peer
        // port is the local port of v4.
        if (port_of(accepted, true, &peerport) != 0) {
            *error = errno;
        } else if (peerport != v4port) {
            is_dualstack = 1;
        } else if (::send(v4, PROBE_MARKER, 38, MSG_NOSIGNAL) != 38) {
            *error = errno;
        } else {
            // TCP still delivers the bytes already sent after this close, so the marker can be
            // read below.
            close_fd(v4);
            char got[39];
            ssize_t n = wait_fd(accepted, POLLIN, 100) ? ::recv(accepted, got, sizeof got, 0) : -1;
            if (n >= 38 && std::memcmp(got, PROBE_MARKER, 38) == 0)
                is_dualip = 1;
            else
                is_dualstack = 1;
        }
    }
    close_fd(accepted);
    close_fd(v6);
    close_fd(v4);
    return is_dualip;
}

void open_trace()
{
    const char* path = std::getenv("IPV6_TRACEFILE");
    if (path == nullptr || *path == '\0' || std::strlen(path) > 4096)
        return;
    // Tracing is switched on before the file is opened, so a failed fopen sends the lines to
    // stdout instead of losing them.
    v6debug = 1;
    v6logfile = std::fopen(path, "a+");
    if (v6logfile == nullptr)
        std::printf("Error in the opening the %s logfile, the trace will sent to stdout\n", path);
}

// Ids out of range and closed entries both give null, so an old id is refused until its entry is
// taken again.
v4v6sockpair* pair_of(int id)
{
    if (id < 0 || id >= pairs.size || (pairs.list[id].flag & V6_PAIR_IN_USE) == 0)
        return nullptr;
    return &pairs.list[id];
}

// Adds 8 free entries and points lastempty at the first of them. When realloc fails, the old list
// stays valid and nothing changes. A successful call may move the list, so pointers from pair_of
// do not outlast it.
bool grow_pairs()
{
    int size = pairs.size + 8;
    v4v6sockpair* grown = static_cast<v4v6sockpair*>(std::realloc(pairs.list, sizeof(v4v6sockpair) * size));
    if (grown == nullptr)
        return false;
    for (int i = pairs.size; i < size; ++i)
        grown[i] = {0, -1, -1};
    pairs.list = grown;
    pairs.lastempty = pairs.size;
    pairs.size = size;
    return true;
}

// Takes the entry at lastempty; lastempty moves to the next free entry above
// it, else the first below it, else to a new one.
int take_pair(SOCKET s6, SOCKET s4)
{
    v6lock();
    int id = pairs.lastempty;
    // lastempty is negative only after an earlier growth failed, so growth is tried once more.
    if (id < 0 && grow_pairs())
        id = pairs.lastempty;
    if (id < 0) {
        v6unlock();
        return -1;
    }
    pairs.list[id] = {V6_PAIR_IN_USE, s6, s4};
    // Taking id 0 of a fresh table moves lastempty to 1. Taking id 7 of 8 with all others in use
    // finds nothing in either scan, so the table grows to 16 and lastempty becomes 8. If that
    // growth fails, this id is still good.
    pairs.lastempty = -1;
    for (int i = id + 1; i < pairs.size && pairs.lastempty < 0; ++i)
        if ((pairs.list[i].flag & V6_PAIR_IN_USE) == 0)
            pairs.lastempty = i;
    for (int i = 0; i < id && pairs.lastempty < 0; ++i)
        if ((pairs.list[i].flag & V6_PAIR_IN_USE) == 0)
            pairs.lastempty = i;
    if (pairs.lastempty < 0)
        grow_pairs();
    v6unlock();
    return id;
}

// One listening socket of the family on the wildcard address, or -1.
SOCKET listen_family(int family, int port, int backlog, int* error)
{
    SOCKET s = ::socket(family, SOCK_STREAM, 0);
    if (s < 0) {
        *error = errno;
        return -1;
    }
    // Both options must be set before bind to have an effect on it. SO_REUSEADDR lets a restarted
    // server bind while old connections on the port are still in TIME_WAIT.
    int on = 1;
    if (family == AF_INET6 && is_dualip) {
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0)
            trace("v6listen: setsockopt IPV6_V6ONLY set.\n");
        else
            trace("v6listen: setsockopt IPV6_V6ONLY failed.\n");
    }
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    socklen_t len;
    if (family == AF_INET6) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_addr = in6addr_any;
        a.sin6.sin6_port = htons((uint16_t)port);
        len = sizeof a.sin6;
    } else {
        a.sin.sin_family = AF_INET;
        a.sin.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin.sin_port = htons((uint16_t)port);
        len = sizeof a.sin;
    }
    const char* kind = family == AF_INET6 ? "v6" : "v4";
    // On failure errno is stored before trace and close, either of which may overwrite it.
    if (::bind(s, &a.sa, len) != 0) {
        *error = errno;
        trace("v6listen: Bind on %s socket failed\n", kind);
        ::close(s);
        return -1;
    }
    if (::listen(s, backlog) != 0) {
        *error = errno;
        trace("v6listen: Listen on %s socket failed\n", kind);
        ::close(s);
        return -1;
    }
    trace("v6listen: Listen successfull on %d port for %s\n", port, family == AF_INET6 ? "ipv6" : "ipv4");
    return s;
}

// On success *error receives kind, which tells the caller the family of the connection; only with
// a result of -1 does it hold an errno value.
SOCKET accept_on(SOCKET s, sockaddr* addr, socklen_t* addrlen, int* error, int kind)
{
    SOCKET c = ::accept(s, addr, addrlen);
    const char* name = kind == V6_SOCK_IPV4 ? "v4" : "v6";
    if (c < 0) {
        if (error != nullptr)
            *error = errno;
        trace("v6accept: error in %s accept\n", name);
        return -1;
    }
    if (error != nullptr)
        *error = kind;
    trace("v6accept: %s connection accepted\n", name);
    return c;
}

}  // namespace

// Runs its body once. Listening, socket lookup, accepting and closing call it first, so the table
// exists before an id is looked up.
void v6init()
{
    if (v6initialised)
        return;
    v6initialised = true;
    open_trace();
    int error = 0;
    int dual = isdualIP(&error);
    // The order counts: is_ipv6 is also 1 on machines with both families, so it is tested only
    // after the dual cases.
    if (dual)
        trace("v6init: This is dual IP machine\n");
    else if (error != 0)
        trace("v6init: isdualIP returned with error %d\n", error);
    else if (is_dualstack)
        trace("v6init: This is a dual stack machine\n");
    else if (is_ipv6)
        trace("v6init: This is a pure ipv6 machine\n");
    else
        trace("v6init: This is a pure ipv4 machine\n");
    pairs.list = static_cast<v4v6sockpair*>(std::malloc(sizeof(v4v6sockpair) * 8));
    if (pairs.list == nullptr)
        std::abort();
    for (int i = 0; i < 8; ++i)
        pairs.list[i] = {0, -1, -1};
    pairs.size = 8;
    pairs.lastempty = 0;
}

// All or nothing: when a usable family cannot listen or no table entry can be had, both sockets
// are closed and -1 is returned. The result is a table id for the other calls here, not a
// descriptor.
int v6listen(int port, int backlog, int* error)
{
    v6init();
    int err = 0;
    SOCKET s6 = -1, s4 = -1;
    bool ok = true;
    if (is_ipv6 && (s6 = listen_family(AF_INET6, port, backlog, &err)) < 0)
        ok = false;
    if (ok && is_ipv4 && (s4 = listen_family(AF_INET, port, backlog, &err)) < 0)
        ok = false;
    int id = ok ? take_pair(s6, s4) : -1;
    if (id < 0) {
        if (ok)
            err = ENOMEM;
        close_fd(s6);
        close_fd(s4);
        if (error != nullptr)
            *error = err;
        return -1;
    }
    if (error != nullptr)
        *error = 0;
    return id;
}

// Also -1 when the pair has no socket of that family. The pair keeps ownership, and v6close closes
// the socket.
SOCKET v6getsocket(int id, int type)
{
    v6init();
    v4v6sockpair* p = pair_of(id);
    if (p == nullptr)
        return -1;
    if (type == V6_SOCK_IPV4)
        return p->sock4;
    if (type == V6_SOCK_IPV6)
        return p->sock6;
    return -1;
}

// The timeout is in milliseconds, and 0 waits without limit. When time runs out the result is -1
// with *error untouched, so a caller must preset *error to tell this from a failure.
SOCKET v6accept(int id, sockaddr* addr, socklen_t* addrlen, int* error, int timeout)
{
    v6init();
    v4v6sockpair* p = pair_of(id);
    if (p == nullptr) {
        if (error != nullptr)
            *error = EBADF;
        return -1;
    }
    // An earlier call already saw this IPv6 socket ready, so poll is skipped. The mark is cleared
    // before accepting, so a failed accept does not lead back here next time.
    if ((p->flag & V6_PAIR_PENDING) != 0) {
        p->flag &= ~V6_PAIR_PENDING;
        trace("v6accept: PENDING socket is processed\n");
        return accept_on(p->sock6, addr, addrlen, error, V6_SOCK_IPV6);
    }
    pollfd fds[2];
    int n = 0;
    // fds holds only the sockets the pair has; i4 and i6 keep their places in it, or -1.
    int i4 = -1, i6 = -1;
    if (p->sock4 >= 0) {
        i4 = n;
        fds[n++] = {p->sock4, POLLIN, 0};
    }
    if (p->sock6 >= 0) {
        i6 = n;
        fds[n++] = {p->sock6, POLLIN, 0};
    }
    int rc;
    do
        rc = ::poll(fds, (nfds_t)n, timeout == 0 ? -1 : timeout);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (error != nullptr)
            *error = errno;
        trace("v6accept: error in select\n");
        return -1;
    }
    if (rc == 0)
        return -1;
    bool ready4 = i4 >= 0 && (fds[i4].revents & POLLIN) != 0;
    bool ready6 = i6 >= 0 && (fds[i6].revents & POLLIN) != 0;
    // IPv4 goes first, but an IPv6 socket that is ready as well is marked and served by the next
    // call, so steady IPv4 traffic cannot starve it.
    if (ready4) {
        if (ready6)
            p->flag |= V6_PAIR_PENDING;
        return accept_on(p->sock4, addr, addrlen, error, V6_SOCK_IPV4);
    }
    if (ready6)
        return accept_on(p->sock6, addr, addrlen, error, V6_SOCK_IPV6);
    return -1;
}

// Returns 0 for an unknown id too. Clearing flag frees the entry and drops a pending mark.
// lastempty is left alone; the scans in take_pair find the entry later.
int v6close(int id)
{
    v6init();
    v6lock();
    v4v6sockpair* p = pair_of(id);
    if (p != nullptr) {
        close_fd(p->sock4);
        close_fd(p->sock6);
        p->flag = 0;
    }
    v6unlock();
    return 0;
}

namespace {

// inet_ntop's text of an IPv4 address, without its formatted printing (the
// address is written for every request); none, with ENOSPC, when size is
// too small.
char* dotted_quad(const void* address, char* text, size_t size)
{
    const unsigned char* b = static_cast<const unsigned char*>(address);
    char out[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100)
            out[n++] = (char)('0' + v / 100);
        // Testing v rather than the digit keeps a middle zero: 105 gives 1, then 105 / 10 % 10 =
        // 0, then 5, while 7 gives a single digit.
        if (v >= 10)
            out[n++] = (char)('0' + v / 10 % 10);
        out[n++] = (char)('0' + v % 10);
        out[n++] = i < 3 ? '.' : '\0';
    }
    if (n > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(text, out, n);
    return text;
}

}  // namespace

char* v6inet_ntop(const sockaddr* address, char* text, size_t size)
{
    if (address == nullptr || text == nullptr)
        return nullptr;
    if (address->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(address);
        return dotted_quad(&a->sin_addr, text, size);
    }
    if (address->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            return dotted_quad(&a->sin6_addr.s6_addr[12], text, size);
        return ::inet_ntop(AF_INET6, &a->sin6_addr, text, (socklen_t)size) != nullptr ? text : nullptr;
    }
    return nullptr;
}

// These four do not run the probe themselves; they return 0 until v6init has run.
int isipv6() { return is_ipv6; }
int isipv4() { return is_ipv4; }
int isdualip() { return is_dualip; }
int isdualstack() { return is_dualstack; }
