/*
 * Wraps the BSD socket calls, epoll and the C library's name look-ups behind plain integer
 * signatures. Results keep the system convention of a negative value for failure, and functions
 * with an err parameter copy errno there. Polling needs a set order: create the epoll descriptor
 * and the event array, register descriptors, then wait repeatedly, with each ready descriptor
 * handed to a callback. Registration stores the descriptor in the event itself, which is how the
 * wait knows what to report.
 */
#include "TAQSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

s32 TAQSocketInit() { return 0; }
s32 TAQSocketCleanup() { return 0; }

s32 TAQSocketOpen(s32 domain, s32 type, s32 protocol, s32* err) {
    int fd = ::socket(domain, type, protocol);
    if (err) *err = fd < 0 ? errno : 0;
    return fd;
}

// Resets the caller's variable to -1, so a second call on the same variable closes nothing, even
// if the number has been reused meanwhile.
void TAQSocketClose(s32* fd) {
    if (!fd) return;
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

s32 TAQSocketShutdown(s32 fd, s32 how) { return ::shutdown(fd, how); }

s32 TAQSocketAccept(s32 fd, s32* err) {
    int s = ::accept(fd, nullptr, nullptr);
    if (err) *err = s < 0 ? errno : 0;
    return s;
}

s32 TAQSocketSetCloExec(s32 fd, s32* err) {
    int rc = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (err) *err = rc < 0 ? errno : 0;
    return rc;
}

s32 TAQSocketSetNonBlock(s32 fd, s32* err) {
    int rc = ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (err) *err = rc < 0 ? errno : 0;
    return rc;
}

// Reads the current flags first so that only O_NONBLOCK is cleared. On success err stays
// untouched, so test the return value and not err.
s32 TAQSocketSetBlock(s32 fd, s32* err) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        if (err) *err = errno;
        return flags;
    }
    int rc = ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (rc < 0 && err) *err = errno;
    return rc;
}

s32 TAQSockSelect(s32 n, fd_set* r, fd_set* w, fd_set* e, timeval* t) { return ::select(n, r, w, e, t); }

// The address length goes in by value, so the length the kernel writes back stays in l and does
// not reach the caller. With a null from, the length pointer must be null too.
s32 TAQSockRecvFrom(s32 fd, char* buf, s32 len, s32 flags, sockaddr* from, s32 fromlen) {
    socklen_t l = (socklen_t)fromlen;
    return (s32)::recvfrom(fd, buf, (size_t)len, flags, from, from ? &l : nullptr);
}

s32 TAQSockSendTo(s32 fd, char* buf, s32 len, s32 flags, sockaddr* to, s32 tolen) {
    return (s32)::sendto(fd, buf, (size_t)len, flags, to, (socklen_t)tolen);
}

s32 TAQSetSockOpt(s32 fd, s32 level, s32 name, void* val, s32 len) {
    return ::setsockopt(fd, level, name, val, (socklen_t)len);
}

s32 TAQGetSockOpt(s32 fd, s32 level, s32 name, void* val, void* len) {
    return ::getsockopt(fd, level, name, val, static_cast<socklen_t*>(len));
}

s32 TAQSocketError() { return errno; }

// Compares IPv4 addresses only: in a sockaddr_in the first two bytes of sa_data are the port and
// the next four the address. Port and family play no part in the result.
s32 TAQSocketCompareHost(sockaddr a, sockaddr b) {
    in_addr x, y;
    std::memcpy(&x, a.sa_data + 2, sizeof x);
    std::memcpy(&y, b.sa_data + 2, sizeof y);
    return x.s_addr == y.s_addr ? 1 : 0;
}

// epoll_create rejects a size of 0, hence the minimum of 1.
s32 TAQSetupPoll(u32 max_fds) { return ::epoll_create(max_fds > 0 ? (int)max_fds : 1); }

void* TAQSetupPollStructure(u32 max_fds) { return new epoll_event[max_fds > 0 ? max_fds : 1](); }

void TAQDestroyPollStructure(void* events) { delete[] static_cast<epoll_event*>(events); }

// The descriptor travels in ev.data.fd and comes back from epoll_wait; for EPOLL_CTL_DEL the
// kernel ignores the event.
static s32 pollCtl(s32 epfd, int op, s32 fd, s32 operation) {
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = (uint32_t)operation;
    ev.data.fd = fd;
    return ::epoll_ctl(epfd, op, fd, &ev);
}

s32 TAQAddfdToPoll(s32 epfd, s32 fd, s32 operation) { return pollCtl(epfd, EPOLL_CTL_ADD, fd, operation); }
s32 TAQModifyfdToPoll(s32 epfd, s32 fd, s32 operation) { return pollCtl(epfd, EPOLL_CTL_MOD, fd, operation); }
s32 TAQRemovefdFromPoll(s32 epfd, s32 fd) { return pollCtl(epfd, EPOLL_CTL_DEL, fd, 0); }

s32 TAQWaitForPollEvents(s32 epfd, void* events, events_available cb, s32 max_fds, s32 sleep, void* cookie) {
    epoll_event* ev = static_cast<epoll_event*>(events);
    int n = ::epoll_wait(epfd, ev, max_fds, sleep);
    // An interrupting signal also ends here, with errno EINTR, so -1 need not mean that the
    // descriptor is unusable.
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i)
        if (cb) cb(ev[i].data.fd, (s32)ev[i].events, cookie);
    return n;
}

s32 TAQInet_PtoN(s32 af, const char* src, void* dst) { return ::inet_pton(af, src, dst); }

const char* TAQInet_NtoP(s32 af, const void* src, char* dst, s32 len) {
    return ::inet_ntop(af, src, dst, (socklen_t)len);
}

hostent* TAQGetHostByName(const char* name, hostent* result, char* buf, s32 buflen, s32* herr) {
    hostent* out = nullptr;
    int h = 0;
    int rc = ::gethostbyname_r(name, result, buf, (size_t)buflen, &out, &h);
    if (herr) *herr = h;
    // A host that is not found can still give rc 0, with out left null; both must be tested.
    return rc == 0 && out ? result : nullptr;
}

hostent* TAQGetHostByAddr(const char* addr, s32 len, s32 type, hostent* result, char* buf, s32 buflen, s32* herr) {
    hostent* out = nullptr;
    int h = 0;
    int rc = ::gethostbyaddr_r(addr, (socklen_t)len, type, result, buf, (size_t)buflen, &out, &h);
    if (herr) *herr = h;
    return rc == 0 && out ? result : nullptr;
}

servent* TAQGetServByName(const char* name, const char* proto, servent*, char*, s32) {
    return ::getservbyname(name, proto);
}

protoent* TAQGetProtoByName(const char* name, protoent*, char*, s32) { return ::getprotobyname(name); }
