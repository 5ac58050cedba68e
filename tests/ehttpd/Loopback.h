// Loopback sockets for the web server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "v6sock.h"

namespace ehttpdtest {

// A free port: bound to port 0, then released. Bound as the server's
// listeners are, to every address of both families: a client socket bound
// to another loopback address (and left waiting after its close) holds the
// port against them, not against 127.0.0.1 alone.
inline int free_port()
{
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    socklen_t len = sizeof a.sin6;
    if (s >= 0) {
        int off = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_addr = in6addr_any;
    } else {
        s = ::socket(AF_INET, SOCK_STREAM, 0);
        len = sizeof a.sin;
        a.sin.sin_family = AF_INET;
        a.sin.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    ::bind(s, &a.sa, len);
    ::getsockname(s, &a.sa, &len);
    ::close(s);
    return ntohs(a.sin.sin_port);  // at the same place in both families
}

inline int connect_to(int port, int family = AF_INET)
{
    int s = ::socket(family, SOCK_STREAM, 0);
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    socklen_t len;
    if (family == AF_INET6) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_addr = in6addr_loopback;
        a.sin6.sin6_port = htons((uint16_t)port);
        len = sizeof a.sin6;
    } else {
        a.sin.sin_family = AF_INET;
        a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin.sin_port = htons((uint16_t)port);
        len = sizeof a.sin;
    }
    if (::connect(s, &a.sa, len) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace ehttpdtest
