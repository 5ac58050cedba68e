// Loopback sockets for the web server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "v6sock.h"

namespace ehttpdtest {

// A free port: bound to port 0, then released.
inline int free_port()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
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
