// The registration message engine fed through a socket pair: any bytes as
// the exchange's messages, in the states that read endpoints or a
// hand-over. Run in a network namespace of its own, so resolving the
// texts of IPv6 endpoints never leaves the machine.
#include <net/if.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "trel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (unshare(CLONE_NEWNET) == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
            ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        close(s);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    int link[2], pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
        close(link[0]);
        close(link[1]);
        return 0;
    }
    // The exchange's side writes everything, then closes; the engine's
    // answers are read away.
    const bool hand_fd = data[0] & 2;
    std::thread exchange([&] {
        if (hand_fd) {
            char two[2] = {0, 0};
            iovec iov{two, sizeof two};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            int fd = pipe[1];
            memcpy(CMSG_DATA(c), &fd, sizeof fd);
            sendmsg(pipe[1], &m, MSG_NOSIGNAL);
        }
        shutdown(pipe[1], SHUT_WR);
        size_t sent = 0;
        while (sent < size - 1) {
            ssize_t n = send(link[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        shutdown(link[1], SHUT_WR);
        char sink[256];
        while (recv(link[1], sink, sizeof sink, 0) > 0) {
        }
    });
    trel_socket_t s = nullptr;
    trelAllocSocket(&s);
    s->sock = link[0];
    s->pipe_sock = pipe[0];
    s->state = data[0] & 1 ? PE_WAIT_CONNECT : PE_WAIT_ENDPOINTS;
    trel_inet_addr_storage_t addr{};
    trel_inet_addr_storage_t* alternates = nullptr;
    int count = -7;
    int fd = -1;
    for (int rounds = 0; rounds < 64; ++rounds)
        if (protocol_engine(s, &addr, &alternates, &fd, &count) == -1)
            break;
    if (s->state != PE_DONE && s->state != PE_FAILED && s->state != PE_WAIT_CONNECT &&
        s->state != PE_WAIT_ENDPOINTS)
        __builtin_trap();
    if (alternates && count <= 0)
        __builtin_trap();
    if (fd >= 0)
        close(fd);
    free(alternates);
    shutdown(link[0], SHUT_RDWR);
    exchange.join();
    close(link[0]);
    close(link[1]);
    if (s->pipe_sock != -1)
        close(s->pipe_sock);   // the engine closes it itself on failure
    close(pipe[1]);
    s->pipe_sock = -1;
    s->sock = -1;
    trelClose(s, 0);
    return 0;
}
