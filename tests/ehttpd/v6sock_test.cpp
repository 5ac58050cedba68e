/*
 * Exercises a socket layer that hides IPv4 and IPv6 behind one integer identifier, using real
 * loopback connections. v6listen opens the listeners on a port and returns the identifier,
 * v6getsocket finds the descriptor of one family behind it, v6accept takes a pending connection
 * from either, and v6close ends them together. Failures come back as -1, with an errno value in
 * the optional last argument of v6listen. Turning addresses into text is tested apart from this
 * and needs no listener.
 */
#include "v6sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "Loopback.h"

using namespace ehttpdtest;

TEST(V6Sock, ProbeFindsTheHostsFamilies)
{
    v6init();
    EXPECT_TRUE(isipv4());
    // Linux with IPv6 lets a v4 connection reach a v6 wildcard socket.
    if (isipv6()) {
        EXPECT_NE(isdualip(), isdualstack());
    }
}

TEST(V6Sock, BothFamiliesListenOnOnePortAndAcceptInTurn)
{
    int port = free_port();
    // Starts at -1 so that the 0 expected below proves success writes it too.
    int err = -1;
    int id = v6listen(port, 128, &err);
    ASSERT_GE(id, 0) << std::strerror(err);
    EXPECT_EQ(0, err);
    ASSERT_GE(v6getsocket(id, V6_SOCK_IPV4), 0);
    // Neither a kind that is no family nor an identifier outside the table may yield a descriptor.
    EXPECT_EQ(-1, v6getsocket(id, 3));
    EXPECT_EQ(-1, v6getsocket(id + 100, V6_SOCK_IPV4));

    // The kernel completes a connection from the listen backlog, so connecting succeeds before
    // anyone accepts and one thread can play both sides.
    int c4 = connect_to(port, AF_INET);
    ASSERT_GE(c4, 0);
    int c6 = -1;
    if (isipv6()) {
        ASSERT_GE(v6getsocket(id, V6_SOCK_IPV6), 0);
        c6 = connect_to(port, AF_INET6);
        ASSERT_GE(c6, 0);
        usleep(50000);  // both connections are queued before the first accept
    }

    v6sockaddr peer;
    socklen_t len = sizeof peer;
    int kind = 0;
    int a = v6accept(id, &peer.sa, &len, &kind, 1000);
    ASSERT_GE(a, 0);
    EXPECT_EQ(V6_SOCK_IPV4, kind);
    char text[64];
    EXPECT_STREQ("127.0.0.1", v6inet_ntop(&peer.sa, text, sizeof text));
    ::close(a);
    if (c6 >= 0) {
        auto t0 = std::chrono::steady_clock::now();
        // The length is both input and output, as with accept. After the first call it may hold
        // the smaller IPv4 size, which would cut off an IPv6 address.
        len = sizeof peer;
        a = v6accept(id, &peer.sa, &len, &kind, 0);  // the pending one: no wait
        ASSERT_GE(a, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(V6_SOCK_IPV6, kind);
        EXPECT_STREQ("::1", v6inet_ntop(&peer.sa, text, sizeof text));
        ::close(a);
        ::close(c6);
    }
    ::close(c4);
    EXPECT_EQ(0, v6close(id));
    EXPECT_EQ(-1, v6getsocket(id, V6_SOCK_IPV4));
}

TEST(V6Sock, PortInUseFailsAndKeepsNothingOpen)
{
    int port = free_port();
    int first = v6listen(port, 16, nullptr);
    ASSERT_GE(first, 0);
    // dup returns the lowest free descriptor. If the failed listen left a socket open, the second
    // probe would get a higher number than the first.
    int fds_before = ::dup(0);
    ::close(fds_before);
    int err = 0;
    EXPECT_EQ(-1, v6listen(port, 16, &err));
    EXPECT_EQ(EADDRINUSE, err);
    int fds_after = ::dup(0);
    ::close(fds_after);
    EXPECT_EQ(fds_before, fds_after);  // no socket left behind
    v6close(first);
}

TEST(V6Sock, AcceptTimesOut)
{
    int id = v6listen(free_port(), 16, nullptr);
    ASSERT_GE(id, 0);
    auto t0 = std::chrono::steady_clock::now();
    int kind = 77;
    EXPECT_EQ(-1, v6accept(id, nullptr, nullptr, &kind, 300));
    auto waited = std::chrono::steady_clock::now() - t0;
    // The bound sits 10 ms under the requested 300 to allow for rounding in the wait. The kind
    // must keep its 77, as no connection set it.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(77, kind);
    v6close(id);
}

TEST(V6Sock, IdentifiersAreReusedAndTheTableGrows)
{
    int ids[10];
    for (int& id : ids) {
        id = v6listen(0, 4, nullptr);
        ASSERT_GE(id, 0);
    }
    for (int i = 1; i < 10; ++i)
        EXPECT_NE(ids[i - 1], ids[i]);
    v6close(ids[3]);
    // The repeat has to come before the next listen. Once that has reused the identifier, closing
    // it again would end the new listener.
    v6close(ids[3]);  // twice: ignored
    int again = v6listen(0, 4, nullptr);
    EXPECT_GE(again, 0);
    // Index 3 is skipped because its number may now belong to the listener in again, which is
    // closed by itself.
    for (int i = 0; i < 10; ++i)
        if (i != 3)
            v6close(ids[i]);
    v6close(again);
}

TEST(V6Sock, AddressTexts)
{
    struct Case {
        const char* addr;
        int family;
        const char* want;
    } cases[] = {
        {"192.0.2.7", AF_INET, "192.0.2.7"},
        {"::ffff:198.51.100.9", AF_INET6, "198.51.100.9"},
        {"2001:db8::1", AF_INET6, "2001:db8::1"},
    };
    for (const Case& c : cases) {
        v6sockaddr a;
        std::memset(&a, 0, sizeof a);
        // inet_pton fills in the address bytes alone; the family that v6inet_ntop goes by has to
        // be set by hand.
        a.sa.sa_family = (sa_family_t)c.family;
        ASSERT_EQ(1, ::inet_pton(c.family, c.addr,
                                 c.family == AF_INET ? (void*)&a.sin.sin_addr : (void*)&a.sin6.sin6_addr));
        char text[46];
        EXPECT_STREQ(c.want, v6inet_ntop(&a.sa, text, sizeof text)) << c.addr;
    }
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    a.sin.sin_family = AF_INET;
    // Every byte value, in every place, as the C library writes it.
    for (int v = 0; v < 256; ++v) {
        // For v = 100 the bytes are 100, 155, 33 and 188, the last being 700 modulo 256. One, two
        // and three digit numbers thus turn up in varying places.
        unsigned char b[4] = {(unsigned char)v, (unsigned char)(255 - v), (unsigned char)(v / 3), (unsigned char)(v * 7)};
        std::memcpy(&a.sin.sin_addr, b, 4);
        char want[16], text[46];
        ASSERT_NE(nullptr, ::inet_ntop(AF_INET, b, want, sizeof want));
        EXPECT_STREQ(want, v6inet_ntop(&a.sa, text, sizeof text));
    }
    // Room for the text and its end, and not one byte less.
    ::inet_pton(AF_INET, "255.255.255.255", &a.sin.sin_addr);
    // The longest IPv4 text has 15 characters and needs 16 bytes with its terminator.
    char exact[16], short_by_one[15];
    EXPECT_STREQ("255.255.255.255", v6inet_ntop(&a.sa, exact, sizeof exact));
    EXPECT_EQ(nullptr, v6inet_ntop(&a.sa, short_by_one, sizeof short_by_one));
    std::memset(&a.sin.sin_addr, 0, 4);
    char tiny[4];
    EXPECT_EQ(nullptr, v6inet_ntop(&a.sa, tiny, sizeof tiny));
    a.sa.sa_family = AF_UNIX;
    char text[46];
    EXPECT_EQ(nullptr, v6inet_ntop(&a.sa, text, sizeof text));
}
