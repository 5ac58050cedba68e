// Listening over IPv4 and IPv6 at once behind one pair identifier.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

typedef int SOCKET;

union v6sockaddr {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
    sockaddr_storage ss;
};

struct v4v6sockpair {
    int flag;  // bit 0 in use; bit 1 the IPv6 socket is known ready
    SOCKET sock6;
    SOCKET sock4;
};

const int V6_PAIR_IN_USE = 1;
const int V6_PAIR_PENDING = 2;
const int V6_SOCK_IPV4 = 1;
const int V6_SOCK_IPV6 = 2;

// Probes the host once per process; later calls return at once.
void v6init();
// Pair identifier (0 or more), or -1 with *error the system error number.
int v6listen(int port, int backlog, int* error);
SOCKET v6getsocket(int id, int type);
// Accepts from whichever socket of the pair is ready; *error (may be null)
// receives 1 for IPv4, 2 for IPv6 or the failure's error number. timeout in
// milliseconds, 0 waits without limit.
SOCKET v6accept(int id, sockaddr* addr, socklen_t* addrlen, int* error, int timeout);
int v6close(int id);
// Dotted decimal for IPv4 and IPv4-mapped IPv6 addresses; null when the
// family is unknown or the text does not fit.
char* v6inet_ntop(const sockaddr* address, char* text, size_t size);
int isipv6();
int isipv4();
// The probe's findings, for tests.
int isdualip();
int isdualstack();
