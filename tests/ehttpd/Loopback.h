// Loopback sockets for the web server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "v6sock.h"

namespace ehttpdtest {

// The wildcard (any) or loopback address of family at port.
inline socklen_t address_of(v6sockaddr& a, int family, int port, bool any)
{
    std::memset(&a, 0, sizeof a);
    if (family == AF_INET6) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_addr = any ? in6addr_any : in6addr_loopback;
        a.sin6.sin6_port = htons((uint16_t)port);
        return sizeof a.sin6;
    }
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin.sin_port = htons((uint16_t)port);
    return sizeof a.sin;
}

// Whether port can be bound on the wildcard address of family, as the
// server binds it.
inline bool bindable(int port, int family)
{
    int s = ::socket(family, SOCK_STREAM, 0);
    if (s < 0)
        return family == AF_INET6;  // a host without IPv6 listens on IPv4 alone
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    v6sockaddr a;
    socklen_t len = address_of(a, family, port, true);
    bool ok = ::bind(s, &a.sa, len) == 0;
    ::close(s);
    return ok;
}

// A free port for a server of the test: below the range the kernel picks
// clients' ports from, so that the connections of tests running beside this
// one cannot take it between this check and the server's bind, and free on
// both families.
inline int free_port()
{
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    const int first = 10000;
    const int span = low > first + 1000 ? low - first : 20000;
    static unsigned next = (unsigned)::getpid() * 7919u;
    for (int tries = 0; tries < 1000; ++tries) {
        int port = first + (int)(next++ * 2654435761u % (unsigned)span);
        if (bindable(port, AF_INET) && bindable(port, AF_INET6))
            return port;
    }
    return 0;
}

inline int connect_to(int port, int family = AF_INET)
{
    int s = ::socket(family, SOCK_STREAM, 0);
    v6sockaddr a;
    socklen_t len = address_of(a, family, port, false);
    if (::connect(s, &a.sa, len) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace ehttpdtest
