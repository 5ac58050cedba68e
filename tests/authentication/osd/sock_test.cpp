/*
 * Exercises socket options, polling and connecting against real local sockets. Most tests use the
 * loopback with a port picked by the kernel, while the scenario with several addresses per name
 * runs in a child under nss_wrapper with its own network namespace, since it needs a fixed port.
 * The results asserted share one pattern: 0 is success, 1 means the time budget ran out and -1 a
 * refused connection or a hang-up. Connect tests preset the socket variable so that they can see
 * it being written.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NssWrapper.h"
#include "at_os_sock.h"
#include "at_status.h"

namespace {

using authbase_test::runUnderNssWrapper;

// The timeout is in seconds and the delay in milliseconds. Members not named here stay zero.
at_sockopts_t opts(int timeout, int blocking, int delay = 0)
{
    at_sockopts_t o{};
    o.connect_timeout = timeout;
    o.blocking = blocking;
    o.poll_delay = delay;
    o.reuse_addr = 1;
    return o;
}

// A listening IPv4 socket on the loopback; port 0 picks a free one.
int listen_on(const char* addr, int port, int backlog, int* bound_port = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &sin.sin_addr);
    // On failure the descriptor is closed here and -1 returned. On success the caller owns it and
    // must close it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    // With port 0 the number is known only after bind, so it is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    if (bound_port)
        *bound_port = ntohs(sin.sin_port);
    return fd;
}

// A network namespace of our own with the loopback up, so fixed ports
// cannot collide with anything else on the machine.
bool private_network()
{
    // This moves the calling process itself, so it belongs in a child and needs the right to
    // create namespaces.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that the write below adds to them and clears none. A new
    // namespace starts with its loopback down.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

TEST(SocketOptions, BlockingModeAndTimeouts)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    at_sockopts_t o = opts(7, 0);
    o.reuse_addr = 1;
    ASSERT_EQ(at_os_sock_set_sockopts(fd, &o), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 7);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 7);
    int reuse = 0;
    // getsockopt reads the length as the size of the buffer, so it must be reset when the target
    // changes from a timeval to an int.
    len = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    EXPECT_EQ(at_os_sock_set_blocking_mode(fd, 1), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    // On the closed descriptor the two calls report differently: this one returns the errno value
    // itself, the next the library's own status.
    EXPECT_EQ(at_os_sock_set_blocking_mode(fd, 1), EBADF);
    EXPECT_EQ(at_os_sock_set_timeout(fd, 1), ZELKAT_ERR_SYSCALL);
}

TEST(SocketPoll, DelayBudgetAndReadiness)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The socket is writable from the start, yet the call still takes the 10 ms delay before it
    // reports ready.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLOUT, time(nullptr), 5, 10), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
    // Budget already spent.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLOUT, time(nullptr) - 10, 5, 0), 1);
    // A start time of -1 lies far in the past, so the 5 second budget counts as spent although the
    // socket is writable.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLOUT, time_t(-1), 5, 0), 1);
    // Nothing to read until the budget ends.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, time(nullptr), 1, 0), 1);
    // Closing the peer turns the wait for input into a hang-up, reported as -1 and not as a
    // timeout.
    close(sv[1]);
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, time(nullptr), 1, 0), -1);   // hang-up
    close(sv[0]);
}

TEST(SocketPoll, DelayOfASecondOrMoreIsKeptWhole)
{
    // A configured pause of 1.2 s must not shrink to 0.2 s.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The 10 second budget is far above the 1200 ms pause, so the pause cannot be cut short by it.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLOUT, time(nullptr), 10, 1200), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
    close(sv[0]);
    close(sv[1]);
}

TEST(Connect, LoopbackByAddressFillsTheRecordWithoutPort)
{
    int port = 0;
    int lfd = listen_on("127.0.0.1", 0, 4, &port);
    ASSERT_GE(lfd, 0);
    at_sockopts_t o = opts(5, 0);
    at_sockaddr_t addr;
    // Filling the record with a non-zero byte makes the check for a zeroed tail below meaningful.
    memset(&addr, 0xee, sizeof addr);
    int sock = -2;
    ASSERT_EQ(at_sockaddr_connect_hostname("127.0.0.1", port, &o, &addr, &sock), 0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(addr.family, AF_INET);
    sockaddr_storage area;   // the record's area is 128 bytes
    ASSERT_EQ(at_sockaddr_conv_s(&addr, &area), 0);
    sockaddr_in sin;
    memcpy(&sin, &area, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    // The record carries the address alone: the port stays 0 although the connection used a real
    // one.
    EXPECT_EQ(sin.sin_port, 0);
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0x7f000001u);
    // Every byte after the IPv4 structure must have been cleared, with nothing left of the 0xee
    // fill.
    for (size_t i = sizeof(sockaddr_in); i < sizeof addr.addr; ++i)
        ASSERT_EQ(addr.addr[i], 0);
    close(sock);
    close(lfd);
}

TEST(Connect, RefusedAndUnresolvable)
{
    int port = 0;
    int lfd = listen_on("127.0.0.1", 0, 4, &port);
    // A port that was just bound and released refuses connections at once, so both modes must give
    // -1 and not a timeout.
    close(lfd);   // nobody listens there any more
    for (int blocking : {0, 1}) {
        at_sockopts_t o = opts(2, blocking);
        // Starting from -2 shows that the call itself stores -1 when it fails.
        int sock = -2;
        EXPECT_EQ(at_sockaddr_connect_hostname("127.0.0.1", port, &o, nullptr, &sock), -1);
        EXPECT_EQ(sock, -1);
    }
    at_sockopts_t o = opts(2, 0);
    int sock = -2;
    // The .invalid domain is reserved and never resolves. Just a non-zero result is required here,
    // not a particular code.
    EXPECT_NE(at_sockaddr_connect_hostname("no-such-host.invalid", 1, &o, nullptr, &sock), 0);
    EXPECT_EQ(sock, -1);
}

TEST(Connect, HostThatNeverAnswersTimesOut)
{
    // A listener whose accept queue is full drops further handshakes.
    int port = 0;
    int lfd = listen_on("127.0.0.1", 0, 0, &port);
    ASSERT_GE(lfd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The fillers are non-blocking because some of their handshakes never finish, and a
        // blocking connect would stall the test. Their results are ignored on purpose.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(uint16_t(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        fillers.push_back(c);
    }
    // Gives the kernel time to finish the handshakes that fill the queue before the measured
    // attempt starts.
    usleep(100000);
    at_sockopts_t o = opts(1, 0);
    int sock = -2;
    auto t0 = std::chrono::steady_clock::now();
    // Silence gives 1, where a refusal gives -1. The budget is 1 second, and the 4 second bound
    // leaves slack for a busy machine.
    EXPECT_EQ(at_sockaddr_connect_hostname("127.0.0.1", port, &o, nullptr, &sock), 1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(sock, -1);
    EXPECT_LT(waited, std::chrono::seconds(4));
    for (int c : fillers)
        close(c);
    close(lfd);
}

// ---- names with several addresses, under nss_wrapper ----

const char kHosts[] =
    "fd00::dead dual\n"
    "127.0.0.1 dual\n"
    "127.0.0.2 twice\n"
    "127.0.0.1 twice\n"
    "127.0.0.1 brokerhost\n";

TEST(Connect, NamesWithSeveralAddresses)
{
    EXPECT_EQ(runUnderNssWrapper("NssChild.Connect*", {"root:x:0:0::/root:/bin/sh\n", "", kHosts, "brokerhost"}), 0);
}

TEST(NssChild, ConnectFirstAnsweringAddress)
{
    AUTHBASE_NSS_CHILD_ONLY();
    // This must come before listen_on, or the listener would sit in the old namespace and its
    // fixed port could be taken.
    ASSERT_TRUE(private_network());
    int lfd = listen_on("127.0.0.1", AT_BROKER_DEFAULT_PORT, 4);
    ASSERT_GE(lfd, 0);
    // Port 0 means the broker's default port; a NULL host the local host.
    at_sockopts_t o = opts(5, 0);
    at_sockaddr_t addr{};
    int sock = -1;
    ASSERT_EQ(at_sockaddr_connect_hostname(nullptr, 0, &o, &addr, &sock), 0);
    close(sock);
    // An unreachable IPv6 address first: the IPv4 one still answers in time.
    ASSERT_EQ(at_sockaddr_connect_hostname("dual", 0, &o, &addr, &sock), 0);
    EXPECT_EQ(addr.family, AF_INET);
    close(sock);
    // Blocking: the refused first address fails at once, the next is tried.
    at_sockopts_t b = opts(5, 1);
    auto t0 = std::chrono::steady_clock::now();
    // A negative port also selects the default one, as only that port has a listener.
    ASSERT_EQ(at_sockaddr_connect_hostname("twice", -5, &b, &addr, &sock), 0);
    // Staying under 2 seconds of a 5 second timeout shows that the refused address did not use up
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    sockaddr_storage area;
    at_sockaddr_conv_s(&addr, &area);
    sockaddr_in sin;
    memcpy(&sin, &area, sizeof sin);
    // The record must name the address that answered. The first one tried would give 0x7f000002.
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0x7f000001u);
    close(sock);
    close(lfd);
}

} // namespace
