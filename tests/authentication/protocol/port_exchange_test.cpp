// The port-exchange client: the connect request against plain loopback
// peers, and service registration, endpoints and descriptor hand-over
// against the stand-in exchange. The whole program runs in a network
// namespace of its own, since the exchange's query port is fixed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "StandinBroker.h"
#include "trel.h"

namespace {

using standin::Event;
using standin::StandinBroker;

// The file must already exist, since there is no create flag. The text goes out in a single write,
// as the kernel requires for the ID maps, and a short write counts as failure.
bool write_file(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A network namespace of our own with the loopback up; as an unprivileged
// user through a user namespace first.
bool private_network()
{
    // A new network namespace alone needs privilege. If that is refused, a user namespace created
    // in the same call supplies the privilege.
    if (unshare(CLONE_NEWNET) != 0) {
        // The IDs are read before the second unshare, because inside a user namespace without a
        // map the kernel reports the overflow IDs instead.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // comes first. Its result is not checked; a refusal would show up in the gid_map write.
        write_file("/proc/self/setgroups", "deny");
        // Each map has the form inside, outside, length. For user 1000 the text is "0 1000 1",
        // which makes that one user root within the namespace.
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // The socket serves only as a handle for the interface requests; nothing is sent through it.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Stays false until the environment has been set up. The tests assert it, so they fail rather than
// run in the host's own network.
bool g_netns = false;

class Namespace : public ::testing::Environment {
public:
    // Runs before the first test, while the process still has a single thread, which a new user
    // namespace requires. Threads and sockets made later belong to the new network. The program
    // started by child_output passes through here again.
    void SetUp() override { g_netns = private_network(); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Namespace);

// The port field is left at zero, so the kernel picks a free port, and getsockname then reads back
// which one it was. Returns -1 if binding or listening fails.
int listen_v4(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_v4(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    // A peer that stays silent ends a read after ten seconds instead of blocking the test for
    // good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Collects data until max bytes have arrived, the peer closes, an error occurs or five seconds
// pass without data. Whatever came by then is returned, so callers see a short string. The time
// limit stays set on the descriptor.
std::string read_some(int fd, size_t max)
{
    std::string out(max, '\0');
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    while (got < max) {
        ssize_t n = recv(fd, &out[got], max - got, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

trel_inet_addr_storage_t address(const char* id, int port)
{
    trel_inet_addr_storage_t a;
    // Clearing the whole record also guarantees the terminator: strncpy below fills at most all
    // but the last byte of the service ID.
    memset(&a, 0, sizeof a);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sock_addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(uint16_t(port));
    strncpy(a.service_id, id, sizeof a.service_id - 1);
    return a;
}

// A peer that accepts one connection, reads the request and answers with
// the given bytes (none: closes).
struct Peer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::string request;
    // The listener is ready before the thread starts, so port is valid as soon as the constructor
    // returns. The thread keeps a pointer to this object, which therefore must not be copied or
    // moved. The answer is captured by value because the argument may be a temporary.
    Peer(const std::string& answer, size_t request_size, int delay_ms = 0)
    {
        listener = listen_v4(&port);
        thread = std::thread([this, answer, request_size, delay_ms] {
            // A client that never comes must not hold the test.
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                return;
            // The thread writes request without a lock, so a test may read it only after joining
            // the thread. The size must match exactly: too large a value waits for the read limit,
            // too small a value cuts the text.
            request = read_some(c, request_size);
            if (delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (!answer.empty())
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // The connection stays open a little longer after the answer, so the close does not
            // coincide with it. With an empty answer the client sees the end only after this
            // pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            close(c);
        });
    }
    ~Peer()
    {
        // Tests that inspect the request have already joined the thread, and joining twice is an
        // error. The listener is closed only afterwards, since the thread may still be polling it.
        if (thread.joinable())
            thread.join();
        close(listener);
    }
};

TEST(PortExchangeConnect, RequestAndAcknowledgement)
{
    ASSERT_TRUE(g_netns);
    // One byte is enough as an acknowledgement, whatever its value, zero included. The explicit
    // length keeps the zero byte, which a plain literal would lose. With no reply expected, the
    // call succeeds even though the peer sends nothing.
    struct Case {
        const char* id;
        int reply_expected;
        std::string answer;
        int result;
        int err;
        const char* request;
    } cases[] = {
        {"standin", 1, std::string("\x7f", 1), 0, 0, "ack=1\nextension=standin\n\n"},
        {"standin", 1, std::string("\0", 1), 0, 0, "ack=1\nextension=standin\n\n"},
        {"svc", 0, "", 0, 0, "ack=0\nextension=svc\n\n"},
        {"svc", 1, "", -1, ECONNRESET, "ack=1\nextension=svc\n\n"},
    };
    for (const Case& c : cases) {
        Peer peer(c.answer, strlen(c.request));
        trel_socket_t s = nullptr;
        ASSERT_EQ(trelAllocSocket(&s), 0);
        // A fresh record has neither a descriptor nor a known mode; -1 stands for both.
        EXPECT_EQ(s->sock, -1);
        EXPECT_EQ(s->mode, -1);
        trel_inet_addr_storage_t a = address(c.id, peer.port);
        errno = 0;
        EXPECT_EQ(trelConnectEx(s, &a, c.reply_expected, trel_timeout_t{5, 0}), c.result) << c.request;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_NE(s->sock, -1) << "the record opened the connection";
        int fd = -1;
        EXPECT_EQ(trelGetSocketHandle(s, &fd), 0);
        struct stat before {};
        ASSERT_EQ(fstat(fd, &before), 0);
        EXPECT_EQ(trelClose(s, 1), 0);
        // Without an acknowledgement to wait for, the peer may accept only
        // now and be given the freed number: compare the socket, not the number.
        struct stat after {};
        EXPECT_TRUE(fstat(fd, &after) != 0 || after.st_ino != before.st_ino) << "closed with the record";
        peer.thread.join();
        EXPECT_EQ(peer.request, c.request);
    }
}

TEST(PortExchangeConnect, ServiceIdsThatCannotBeSent)
{
    ASSERT_TRUE(g_netns);
    trel_socket_t s = nullptr;
    ASSERT_EQ(trelAllocSocket(&s), 0);
    // The request is made of lines, so a line break in the ID would add a field of its own.
    // Control characters and an empty ID are refused before a socket is opened.
    for (const char* id : {"", "svc\nextension=other", "svc\r", "a\tb"}) {
        trel_inet_addr_storage_t a = address(id, 9);
        errno = 0;
        EXPECT_EQ(trelConnectEx(s, &a, 1, trel_timeout_t{1, 0}), -1) << id;
        EXPECT_EQ(errno, EINVAL) << id;
        EXPECT_EQ(s->sock, -1) << "nothing was opened";
    }
    EXPECT_EQ(trelConnectEx(nullptr, nullptr, 1, trel_timeout_t{1, 0}), -1);
    trelClose(s, 1);

    // 127 characters go out whole.
    std::string longest(127, 'x');
    // The prefix "ack=1\nextension=" takes 16 bytes, the ID 127 and the two closing line breaks 2,
    // so the peer reads 145 bytes.
    Peer peer("\1", 16 + 127 + 2);
    ASSERT_EQ(trelAllocSocket(&s), 0);
    trel_inet_addr_storage_t a = address(longest.c_str(), peer.port);
    EXPECT_EQ(trelConnectEx(s, &a, 1, trel_timeout_t{5, 0}), 0);
    trelClose(s, 1);
    peer.thread.join();
    EXPECT_EQ(peer.request, "ack=1\nextension=" + longest + "\n\n");
}

TEST(PortExchangeConnect, GivenSocketAndTimeouts)
{
    ASSERT_TRUE(g_netns);
    // The caller's own socket is used and left open by trelClose(s, 0).
    Peer peer("\1", 25, 0);
    int fd = connect_v4(peer.port);
    ASSERT_GE(fd, 0);
    // The descriptor is really made non-blocking, in agreement with the mode 0 recorded below, so
    // the check after the connect can tell whether that mode was put back.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    trel_socket_t s = nullptr;
    ASSERT_EQ(trelAllocSocket(&s), 0);
    ASSERT_EQ(trelSetSocketHandle(s, fd, 0), 0);
    trel_inet_addr_storage_t a = address("standin", 1);   // port unused: the socket is connected
    EXPECT_EQ(trelConnectEx(s, &a, 1, trel_timeout_t{5, 0}), 0);
    EXPECT_EQ(is_blocking_socket(fd), 0) << "the recorded mode is restored";
    EXPECT_EQ(trelGetSocketMode(s), 0);
    EXPECT_EQ(trelClose(s, 0), 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "left to its owner";
    close(fd);
    peer.thread.join();

    // An acknowledgement later than the timeout.
    Peer slow("\1", 25, 2500);
    ASSERT_EQ(trelAllocSocket(&s), 0);
    a = address("standin", slow.port);
    errno = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(trelConnectEx(s, &a, 1, trel_timeout_t{1, 0}), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    trelClose(s, 1);
}

TEST(PortExchangeConnect, Addresses)
{
    ASSERT_TRUE(g_netns);
    trel_inet_addr_storage_t a;
    ASSERT_EQ(trelSetAddrEx(&a, "::1", 4000, "svc"), 0);
    EXPECT_EQ(a.sock_addr.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&a.sock_addr)->sin6_port), 4000);
    EXPECT_STREQ(a.service_id, "svc");
    // Without a host name the call chooses a loopback address itself, and with IPv4 available it
    // is expected to prefer that one.
    ASSERT_EQ(trelSetAddrEx(&a, nullptr, 4001, "svc"), 0);
    EXPECT_EQ(a.sock_addr.ss_family, AF_INET) << "the IPv4 loopback is up";
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&a.sock_addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    errno = 0;
    // The .invalid domain is reserved and never resolves, so the failure does not depend on any
    // name server.
    EXPECT_EQ(trelSetAddrEx(&a, "no-such-host.invalid", 1, "svc"), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    trel_inet_addr_t v4{};
    errno = 0;
    // The IPv4-only form fails with ENOSYS even for a well-formed address.
    EXPECT_EQ(trelSetAddr(&v4, "127.0.0.1", 1, "svc"), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(is_v4_loopback_enabled(), 1);
}

// Runs this program's DebugChild test with the environment given; its
// standard output.
std::string child_output(const char* level)
{
    // The child's environment is made before the fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> env;
    // A level inherited from the caller is dropped, so a null level really means that the variable
    // is unset. The prefix with its equals sign is 17 characters long.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TREL_C_API_DEBUG=", 17) != 0)
            env.push_back(*e);
    if (level)
        env.push_back(std::string("TREL_C_API_DEBUG=") + level);
    env.push_back("TREL_DEBUG_CHILD=1");
    std::vector<char*> envp;
    // The pointers are taken only once env is complete, because adding another string could move
    // the earlier ones and leave the pointers dangling.
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2];
    // Both ends close on exec. The copy that dup2 makes on descriptor 1 does not carry that flag,
    // so the new program keeps the pipe only as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execle("/proc/self/exe", "port_exchange_test", "--gtest_filter=PortExchangeDebug.DebugChild", nullptr,
               envp.data());
        // Reached only if the exec failed. _exit skips the exit handlers and buffered output that
        // the child shares with the test program.
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    // The output is drained before waiting for the child; the other way round, a child blocked on
    // a full pipe would never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return text;
}

TEST(PortExchangeDebug, DebugChild)
{
    // In an ordinary run this test has nothing to check; it exists as the body of the child
    // process, whose trace output the parent inspects.
    if (!getenv("TREL_DEBUG_CHILD"))
        GTEST_SKIP() << "run by LevelFromTheEnvironment";
    trel_socket_t s = nullptr;
    trelAllocSocket(&s);
    trel_inet_addr_storage_t a = address("svc", 1);
    trelConnectEx(s, &a, 1, trel_timeout_t{1, 0});   // nothing listens: fails
    trelClose(s, 1);
}

TEST(PortExchangeDebug, LevelFromTheEnvironment)
{
    // Within the child this test must not run, since it would start further children.
    if (getenv("TREL_DEBUG_CHILD"))
        GTEST_SKIP();
    // The allocation message appears at the highest level but not at level 1, while the connection
    // message appears at both, so the pair tells the levels apart.
    std::string four = child_output("9");   // above 4 counts as 4
    EXPECT_NE(four.find("TREL C API -- trelAllocSocket\n"), std::string::npos) << four;
    EXPECT_NE(four.find("TREL C API -- Connecting using IPv4 socket\n"), std::string::npos) << four;
    std::string one = child_output("1");
    EXPECT_EQ(one.find("TREL C API -- trelAllocSocket"), std::string::npos) << one;
    EXPECT_NE(one.find("TREL C API -- Connecting using IPv4 socket\n"), std::string::npos) << one;
    std::string none = child_output(nullptr);
    EXPECT_EQ(none.find("TREL C API"), std::string::npos) << none;
}

class Registration : public ::testing::Test {
protected:
    void start(const std::string& exchange)
    {
        ASSERT_TRUE(g_netns);
        sb = std::make_unique<StandinBroker>(R"({"exchange": )" + exchange + "}");
        ASSERT_TRUE(sb->ready());
        ASSERT_GT(sb->exchange_port(), 0);
        ASSERT_EQ(trelAllocSocket(&s), 0);
    }
    void TearDown() override
    {
        if (s)
            trelClose(s, 1);
        // The list comes from the library and is released with free, which does nothing when no
        // list was handed out.
        free(alternates);
    }
    int do_register(const char* id)
    {
        // The test's own socket with a receive bound: an exchange that goes
        // quiet fails the test instead of holding it.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        trelSetSocketHandle(s, fd, 1);
        memset(&addr, 0, sizeof addr);
        strncpy(addr.service_id, id, sizeof addr.service_id - 1);
        // The start value of -1 cannot be mistaken for a result, so a later count of 0 must have
        // been written by the call.
        count = -1;
        return trelRegisterEx(s, &addr, &alternates, trel_timeout_t{5, 0}, &count);
    }
    // A plain client of the service: the connect request and its data in
    // one send; the acknowledgement read back.
    int client(const char* id, const std::string& data)
    {
        // Returns the connected descriptor, or -1, and leaves closing it to the caller. The
        // acknowledgement is not read here, because it comes only once the test has accepted the
        // connection.
        int fd = connect_v4(sb->exchange_port());
        if (fd < 0)
            return -1;
        std::string request = std::string("ack=1\nextension=") + id + "\n\n" + data;
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }
    std::vector<std::string> errors() const
    {
        std::vector<std::string> out;
        for (const Event& e : sb->events("error"))
            out.push_back(e.note);
        return out;
    }

    std::unique_ptr<StandinBroker> sb;
    trel_socket_t s = nullptr;
    trel_inet_addr_storage_t addr{};
    trel_inet_addr_storage_t* alternates = nullptr;
    int count = -1;
};

TEST_F(Registration, VersionOneWithTwoIPv4EndpointsThenAHandOver)
{
    start(R"({"registration": true, "version": 1, "ipv4": ["127.0.0.1", "127.0.0.2"]})");
    ASSERT_EQ(do_register("svcA"), 0);
    EXPECT_EQ(s->state, PE_DONE);
    EXPECT_STREQ(addr.service_id, "svcA");
    auto* primary = reinterpret_cast<sockaddr_in*>(&addr.sock_addr);
    ASSERT_EQ(primary->sin_family, AF_INET);
    EXPECT_EQ(primary->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The real port: the host-order word's low 16 bits in network order.
    EXPECT_EQ(ntohs(primary->sin_port), sb->exchange_port());
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(alternates);
    auto* alt = reinterpret_cast<sockaddr_in*>(&alternates[0].sock_addr);
    EXPECT_EQ(alt->sin_family, AF_INET);
    EXPECT_EQ(alt->sin_addr.s_addr, htonl(0x7F000002));
    EXPECT_EQ(alt->sin_port, primary->sin_port) << "an IPv4 alternate carries the primary's port";

    // Two rounds show that one registration serves several clients in turn.
    for (const char* data : {"hello", "again"}) {
        int c = client("svcA", data);
        ASSERT_GE(c, 0);
        int fd = -1;
        ASSERT_EQ(trelAccept(s, &fd), 0);
        EXPECT_EQ(read_some(c, 1), std::string("\x01", 1)) << "acknowledged";
        // These bytes travelled in the same send as the connect request, so they must still be
        // readable on the descriptor that was handed over.
        EXPECT_EQ(read_some(fd, strlen(data)), data);
        send(fd, "back", 4, MSG_NOSIGNAL);
        EXPECT_EQ(read_some(c, 4), "back");
        close(fd);
        close(c);
    }
    sb->settle(0);
    auto in = sb->events("in");
    ASSERT_GE(in.size(), 1u);
    // The request: version 0, REGISTER, REQ_ID, 3, length 129 + name.
    std::string name = getpwuid(geteuid())->pw_name;
    // Sixteen header bytes make 32 hex digits, plus one place for the terminator. For the user
    // name "root" the length is 129 + 4 = 133, printed as 00000085.
    char expected[33];
    snprintf(expected, sizeof expected, "00010103%08X0000000000000000", unsigned(129 + name.size()));
    EXPECT_EQ(in[0].header_hex, expected);
    // The name follows 128 bytes of other payload and ends with a zero byte, which accounts for
    // the 129 in the length above.
    EXPECT_EQ(in[0].payload.substr(128), name + std::string(1, '\0'));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Registration, IPv4FormKeepsTheIPv4Alternates)
{
    start(R"({"registration": true, "version": 2, "ipv4": ["127.0.0.1", "127.0.0.3"], "ipv6": ["[::1]:X"]})");
    // Set up by hand because do_register uses the extended call, and this test is about the IPv4
    // form with its smaller address record.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    trelSetSocketHandle(s, fd, 1);
    trel_inet_addr_t a{};
    strncpy(a.service_id, "svcF", sizeof a.service_id - 1);
    trel_inet_addr_t* alts = nullptr;
    ASSERT_EQ(trelRegister(s, &a, &alts, trel_timeout_t{5, 0}), 0);
    ASSERT_TRUE(alts);
    EXPECT_STREQ(a.service_id, "svcF");
    EXPECT_EQ(a.sock_addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sock_addr.sin_port), sb->exchange_port());
    // Two alternates, an IPv4 one and an IPv6 one: only the first is kept.
    EXPECT_EQ(alts[0].sock_addr.sin_family, AF_INET);
    EXPECT_EQ(alts[0].sock_addr.sin_addr.s_addr, htonl(0x7F000003));
    EXPECT_EQ(alts[1].sock_addr.sin_family, 0) << "records after the IPv4 ones stay zero";
    free(alts);
    trel_inet_addr_t empty{};
    // errno is cleared first, so the EINVAL below can only come from the call with an empty
    // service ID.
    errno = 0;
    EXPECT_EQ(trelRegister(s, &empty, &alts, trel_timeout_t{5, 0}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Registration, VersionTwoIPv6Only)
{
    // X stands for the exchange's own port, as the check on the primary shows. The second entry
    // names port 7, and an IPv6 alternate keeps the port it was given.
    start(R"({"registration": true, "version": 2, "ipv4": [], "ipv6": ["[::1]:X", "[::1]:7"]})");
    ASSERT_EQ(do_register("svcB"), 0);
    auto* primary = reinterpret_cast<sockaddr_in6*>(&addr.sock_addr);
    ASSERT_EQ(primary->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(primary->sin6_port), sb->exchange_port());
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&primary->sin6_addr));
    ASSERT_EQ(count, 1);
    auto* alt = reinterpret_cast<sockaddr_in6*>(&alternates[0].sock_addr);
    EXPECT_EQ(alt->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(alt->sin6_port), 7);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Registration, PipeOfVersionZeroIsAnsweredWithVersionOne)
{
    start(R"({"registration": true, "version": 1, "ipv4": ["127.0.0.1"]})");
    ASSERT_EQ(sb->fault(R"({"on":"register","action":"pipe_version0"})").substr(0, 2), "ok");
    ASSERT_EQ(do_register("svcC"), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(alternates, nullptr);
    EXPECT_TRUE(errors().empty()) << "the stand-in checks the answer's version";
}

TEST_F(Registration, OversizedEndpointMessageFails)
{
    start(R"({"registration": true, "version": 1, "ipv4": ["127.0.0.1"]})");
    ASSERT_EQ(sb->fault(R"({"on":"register","action":"oversize"})").substr(0, 2), "ok");
    EXPECT_EQ(do_register("svcD"), -1);
    // A failed registration leaves a definite state behind: marked as failed, with the Unix
    // connection closed and its descriptor reset to -1.
    EXPECT_EQ(s->state, PE_FAILED);
    EXPECT_EQ(s->pipe_sock, -1);
}

TEST_F(Registration, HandOverFaults)
{
    start(R"({"registration": true, "version": 1, "ipv4": ["127.0.0.1"]})");
    ASSERT_EQ(do_register("svcE"), 0);
    // Another header than CONNECT: refused, the registration stays usable.
    ASSERT_EQ(sb->fault(R"({"on":"handover","action":"not_connect"})").substr(0, 2), "ok");
    int c = client("svcE", "x");
    ASSERT_GE(c, 0);
    int fd = -1;
    errno = 0;
    EXPECT_EQ(trelAccept(s, &fd), -1);
    EXPECT_EQ(errno, EINVAL);
    close(c);
    c = client("svcE", "ok");
    // The transcript is put together only if this assertion fails, because the streamed part is
    // evaluated on the failing path alone.
    ASSERT_EQ(trelAccept(s, &fd), 0) << [&] {
        std::string t;
        for (const Event& e : sb->transcript())
            t += e.event + " " + std::to_string(e.conn) + " " + e.note + "\n";
        return t;
    }();
    EXPECT_EQ(read_some(fd, 2), "ok");
    close(fd);
    close(c);
    // A hand-over without a descriptor fails and ends the Unix connection.
    ASSERT_EQ(sb->fault(R"({"on":"handover","action":"no_fd"})").substr(0, 2), "ok");
    c = client("svcE", "y");
    // The variable still holds the number of the descriptor closed above. Resetting it lets the
    // check below show that a failed accept hands out none.
    fd = -1;
    EXPECT_EQ(trelAccept(s, &fd), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(s->pipe_sock, -1);
    close(c);
    EXPECT_EQ(trelAccept(nullptr, &fd), -1);
}

} // namespace
