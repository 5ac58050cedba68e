/*
 * Opens TCP connections to a named host within a time budget and sets the socket options this
 * needs. The host is resolved to a list of addresses, which are tried in order until one connects;
 * each attempt alternates between connect and a poll for writability. The start time is taken once
 * and handed down, so the poll measures every attempt against the same limit. Success is 0
 * throughout, but failures may be errno values, library statuses, resolver codes, or the -1 and 1
 * of the poll, depending on the function.
 */
#include "at_os_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "at_os.h"
#include "at_status.h"
#include "at_trace.h"

namespace {

// Builds the address in a properly typed local and copies it as bytes, so the byte area needs no
// cast. For a family other than IPv4 or IPv6 only the family is filled in and the address stays
// zero.
void fill_sockaddr(const struct addrinfo* ai, at_sockaddr_t* out)
{
    memset(out, 0, sizeof *out);
    out->family = ai->ai_family;
    // Address only: port and flow label stay 0.
    if (ai->ai_family == AF_INET) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr)->sin_addr;
        memcpy(out->addr, &sin, sizeof sin);
    } else if (ai->ai_family == AF_INET6) {
        const struct sockaddr_in6* src = reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr);
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof sin6);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = src->sin6_addr;
        sin6.sin6_scope_id = src->sin6_scope_id;
        memcpy(out->addr, &sin6, sizeof sin6);
    }
}

// The resolver is asked without a service and so leaves the port 0. It is written into the list
// entry in network byte order, before connecting.
void set_port(struct addrinfo* ai, int port)
{
    if (ai->ai_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_port = htons(uint16_t(port));
    else if (ai->ai_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(uint16_t(port));
}

bool connect_pending(int err)
{
    return err == EINTR || err == EAGAIN || err == EINPROGRESS || err == EALREADY || err == EINVAL;
}

// Connects one socket; 0 when connected, else -1 or 1 (budget spent).
int connect_one(int fd, struct addrinfo* ai, const at_sockopts_t* opts, time_t start)
{
    for (;;) {
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        yublog_msg(3, "connect: rc %d errno %d\n", rc, err);
        if (rc == 0 || err == EISCONN)
            return 0;
        // A blocking socket gets a single attempt. On a non-blocking one these errno values mean
        // the attempt may still be under way, so polling follows.
        if (opts->blocking || !connect_pending(err))
            return -1;
        int prc = at_os_sock_poll(fd, POLLOUT, start, opts->connect_timeout, opts->poll_delay);
        if (prc != 0)
            return prc;
        // The socket is writable: a finished connect reports through
        // SO_ERROR; connecting again confirms it.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
            yublog_msg(3, "connect: rc %d errno %d\n", -1, soerr);
            return -1;
        }
    }
}

} // namespace

extern "C" {

// Returns 0 or an errno value, unlike the timeout function below, which returns a library status.
// The other file status flags are read first and preserved.
int at_os_sock_set_blocking_mode(int fd, int blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        int err = errno;
        yublog_msg(1, "failed to get socket opts: sock %d, err %d \n", fd, err);
        return err;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) {
        int err = errno;
        yublog_msg(1, "failed to set blocking mode: sock %d, err %d \n", fd, err);
        return err;
    }
    yublog_msg(3, "set blocking mode [%d] for sock %d\n", blocking, fd);
    return 0;
}

// Applies one limit to both sending and receiving. A value of 0 means no time limit to the kernel,
// not an immediate timeout.
int at_os_sock_set_timeout(int fd, int seconds)
{
    struct timeval tv{seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        yublog_msg(1, "Failed to set timeout on sock %d, errno %d\n", fd, errno);
        return ZELKAT_ERR_SYSCALL;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        yublog_msg(1, "Failed to set recv timeout on sock %d, errno %d\n", fd, errno);
        return ZELKAT_ERR_SYSCALL;
    }
    return 0;
}

int at_os_sock_set_sockopts(int fd, const at_sockopts_t* opts)
{
    if (!opts)
        return ZELKAT_ERR_INVALIDARG;
    int rc = at_os_sock_set_blocking_mode(fd, opts->blocking);
    if (rc != 0)
        return rc;
    rc = at_os_sock_set_timeout(fd, opts->connect_timeout);
    if (rc != 0)
        return rc;
    int reuse = opts->reuse_addr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        yublog_msg(1, "Failed to enable reuse address on sock %d, errno %d", fd, errno);
        return ZELKAT_ERR_SYSCALL;
    }
    return 0;
}

// Returns 0 when the event is there, 1 when the time is used up and -1 on error. With start 1000,
// timeout 30 and the clock at 1010, the poll may wait 20000 ms; at 1030 it still checks once
// without waiting, and from 1031 it returns 1 directly.
int at_os_sock_poll(int fd, short events, time_t start, int timeout, int delay_ms)
{
    time_t now = time(nullptr);
    yublog_msg(3, "polling socket %d for events %d; start %d, current %d, timeout %d\n", fd, int(events),
               int(start), int(now), timeout);
    if (start == time_t(-1) || now == time_t(-1) || start + timeout < now) {
        yublog_msg(3, "poll timedout");
        return 1;
    }
    if (delay_ms > 0)
        at_os_sleep_i(static_cast<unsigned long>(delay_ms) * 1000);
    struct pollfd p{fd, events, 0};
    long left_ms = long(start + timeout - now) * 1000;
    int rc = poll(&p, 1, int(left_ms));
    if (rc < 0) {
        int err = errno;
        yublog_msg(1, "poll failed : err %d \n", err);
        // An interrupted poll also returns 0, so 0 does not prove readiness. connect_one copes
        // with this because it calls connect again and polls once more if needed.
        return (err == EINTR || err == EAGAIN) ? 0 : -1;
    }
    if (rc == 0) {
        yublog_msg(3, "poll timedout on socket %d", fd);
        return 1;
    }
    // Tested before the requested events, because a failed connect can report writable and error
    // together.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        yublog_msg(3, "poll event error on socket %d", fd);
        return -1;
    }
    if (p.revents & events) {
        yublog_msg(3, "poll succeeded on socket %d revents %d", fd, int(p.revents));
        return 0;
    }
    return -1;
}

// On success *sock belongs to the caller and addr, if given, receives the address reached, without
// its port. Otherwise *sock is -1 and the result is that of the last address tried, or -1 if no
// socket could be created. A null host means this machine.
int at_sockaddr_connect_hostname(const char* host, int port, const at_sockopts_t* opts, at_sockaddr_t* addr,
                                 int* sock)
{
    if (!sock || !opts)
        return ZELKAT_ERR_INVALIDARG;
    *sock = -1;
    char local[1024];
    if (!host) {
        if (gethostname(local, sizeof local) != 0)
            return -1;
        // gethostname need not terminate a name that it had to cut.
        local[sizeof local - 1] = '\0';
        host = local;
    }
    if (port < 1)
        port = AT_BROKER_DEFAULT_PORT;
    yublog_msg(3, "Connecting to %s:%d", host, port);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int grc = getaddrinfo(host, nullptr, &hints, &list);
    if (grc != 0) {
        yublog_msg(1, "getaddrinfo err %d\n", grc);
        return grc;
    }
    time_t start = time(nullptr);   // one budget for every address
    int result = -1;
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        at_os_sock_set_sockopts(fd, opts);
        set_port(ai, port);
        result = connect_one(fd, ai, opts, start);
        if (result == 0) {
            *sock = fd;
            if (addr)
                fill_sockaddr(ai, addr);
            freeaddrinfo(list);
            return 0;
        }
        yublog_msg(3, "connect host <%s:%d> failed; err %d\n", host, port, result);
        // A socket whose connect failed is not reused; the next address may be of another family
        // and gets a new one.
        close(fd);
    }
    freeaddrinfo(list);
    return result;
}

int at_sockaddr_conv_s(const at_sockaddr_t* addr, void* area)
{
    if (!addr || !area)
        return ZELKAT_ERR_INVALIDARG;
    // Copies the full array whatever the family, so area must have room for all of it, not just
    // for an IPv4 address.
    memcpy(area, addr->addr, sizeof addr->addr);
    return 0;
}

} // extern "C"
