// What a hostile or careless client must not do to the server: lose a
// refusal by sending on, fill the descriptor table, fill the access log, or
// hold a handler that never ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest-spi.h>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

class LimitsTest : public ServerTest {
protected:
    // Makes passes until cond holds; false when it did not within the bound.
    bool poll_until(const std::function<bool()>& cond, int seconds = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            ehttpd_poll(ctx, 10);
        }
        return true;
    }

    // Bytes the clients sent that wait unread in the server's sockets.
    int unread_on_server() const
    {
        int total = 0;
        for (llhead* l = ctx->connections.next; l != &ctx->connections; l = l->next) {
            const conn* c = LL_ENTRY(l, conn, link);
            int n = 0;
            if (c->rem.poll_index >= 0 && ::ioctl(c->rem.chan.sock, FIONREAD, &n) == 0)
                total += n;
        }
        return total;
    }

    // A pass waits for its time-out when nothing is to be done.
    bool pass_waits()
    {
        auto t0 = std::chrono::steady_clock::now();
        ehttpd_poll(ctx, 300);
        return std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(200);
    }

    // Whether the server has closed the client's socket s, within a few passes.
    bool closed_by_server(int s)
    {
        return poll_until([&] {
            char b;
            return ::recv(s, &b, 1, MSG_DONTWAIT) == 0;
        }, 5);
    }
};

// Connects a socket made earlier (while the table had room) to the port.
bool connect_made(int s, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    return ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

void set_timeouts(int s, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string post_head(long content_length, const std::string& extra = "")
{
    return "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + extra + "Content-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

// A client that sends its whole declared body whatever comes back, then
// reads to the end.
std::string send_everything_then_read(int port, const std::string& head, size_t body_len)
{
    int s = connect_to(port);
    if (s < 0)
        return "";
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(s, head);
    std::string chunk(65536, 'x');
    for (size_t sent = 0; sent < body_len;) {
        size_t n = body_len - sent < chunk.size() ? body_len - sent : chunk.size();
        ssize_t w = ::send(s, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0)
            break;  // the server has stopped reading
        sent += (size_t)w;
    }
    std::string reply = read_all(s);
    ::close(s);
    return reply;
}

// Handler that answers at its first call, before the body has come.
void early_handler(ehttpd_arg* arg)
{
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0)
        return;
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\nrefused early");
    arg->in.num_bytes = arg->in.len;
    arg->flags |= ARG_END_OF_OUTPUT;
}

TEST_F(LimitsTest, RefusalOfALargeBodyReachesAClientThatKeepsSending)
{
    start("max_body_size 1048576\n");
    // Over the server's bound the head alone is refused.
    std::string reply;
    drive([&] { reply = send_everything_then_read(port, post_head(3 << 20), 3 << 20); }, 30);
    EXPECT_EQ("HTTP/1.1 413 Request body is too big\r\n\r\n413 Request body is too big", reply);
    EXPECT_EQ(0u, connections_after_closing());
    // curl's view of it: the refusal, not a reset.
    std::string body = dir.file("body");
    ASSERT_TRUE(zebtest::writeFile(body, std::string(3 << 20, 'y')));
    // With curl's wait for a "100 Continue" and without it (the body follows the head at once).
    for (const char* expect : {"X-Plain: 1", "Expect:"}) {
        std::string out;
        int rc = -1;
        drive([&] {
            rc = zebtest::runProgram({"/usr/bin/curl", "-s", "-S", "--max-time", "20", "-u", "root:rootpw", "-H",
                                      expect, "-o", "-", "-w", "\n%{http_code}", "--data-binary", "@" + body,
                                      "http://127.0.0.1:" + std::to_string(port) + "/ZEB"},
                                     &out);
        }, 30);
        EXPECT_EQ(0, rc) << expect << ": " << out;
        EXPECT_NE(std::string::npos, out.find("\n413")) << expect << ": " << out;
    }
}

TEST_F(LimitsTest, HandlerThatAnswersBeforeTheBodyCameIsHeard)
{
    start("", early_handler);
    std::string reply;
    drive([&] { reply = send_everything_then_read(port, post_head(5 << 20), 5 << 20); }, 30);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nrefused early", reply);
    EXPECT_EQ(0u, connections_after_closing());
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d != nullptr && ::readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        ::closedir(d);
    return n;
}

// From a source address to loopback; an IPv6 source goes to ::1 and need
// only be routed to loopback.
int connect_from(const char* source, int port)
{
    const bool v6 = std::strchr(source, ':') != nullptr;
    v6sockaddr a;
    std::memset(&a, 0, sizeof a);
    const socklen_t len = v6 ? sizeof a.sin6 : sizeof a.sin;
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (v6)
        ::setsockopt(s, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    a.sa.sa_family = (sa_family_t)(v6 ? AF_INET6 : AF_INET);
    ::inet_pton(a.sa.sa_family, source, v6 ? (void*)&a.sin6.sin6_addr : (void*)&a.sin.sin_addr);
    if (::bind(s, &a.sa, len) != 0) {
        ::close(s);
        return -1;
    }
    if (v6)
        a.sin6.sin6_addr = in6addr_loopback;
    else
        a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin.sin_port = htons((uint16_t)port);  // at the same place in both
    if (::connect(s, &a.sa, len) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A child process that opens n connections (from sources picked by index),
// idle or having sent the bytes sent, says so on the pipe with the count it
// opened, and waits to be killed.
pid_t flood(int port, int n, const std::function<std::string(int)>& source, int* ready_fd,
            const std::string& sent = "")
{
    int p[2];
    if (::pipe(p) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        struct rlimit rl{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &rl);
        int opened = 0;
        for (int i = 0; i < n; ++i) {
            int s = connect_from(source(i).c_str(), port);
            if (s < 0)
                continue;
            ++opened;
            if (!sent.empty())
                send_all(s, sent);
        }
        (void)!::write(p[1], &opened, sizeof opened);
        for (;;)
            ::pause();
    }
    ::close(p[1]);
    *ready_fd = p[0];
    return pid;
}

// A child process that sends one request and exits 0 when the echo came back.
pid_t one_request(int port)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // The parent's table may be full: the child's own has room.
        struct rlimit rl;
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        int s = -1;
        for (int i = 0; i < 100 && s < 0; ++i)
            s = connect_from("127.0.0.1", port);
        if (s < 0)
            ::_exit(2);
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send_all(s, post_head(2) + "hi");
        std::string reply = read_all(s);
        ::_exit(reply.find("user=root") != std::string::npos && reply.find("body=hi") != std::string::npos ? 0 : 1);
    }
    return pid;
}

class FloodTest : public LimitsTest {
protected:
    void TearDown() override
    {
        if (flooder > 0) {
            ::kill(flooder, SIGKILL);
            ::waitpid(flooder, nullptr, 0);
        }
        if (saved.rlim_cur != 0)
            ::setrlimit(RLIMIT_NOFILE, &saved);
    }

    // Polls until the flood has connected.
    bool wait_for_flood(int ready_fd, int* opened)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            ehttpd_poll(ctx, 10);
            pollfd p{ready_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1)
                return ::read(ready_fd, opened, sizeof *opened) == (ssize_t)sizeof *opened;
        }
        return false;
    }

    // Polls until the child ends; its exit status or -1.
    int wait_child(pid_t pid, int seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            ehttpd_poll(ctx, 10);
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }

    pid_t flooder = -1;
    struct rlimit saved {};
};

TEST_F(FloodTest, DescriptorFloodNeitherSpinsNorShutsOutARequest)
{
    start();
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Room for a few dozen connections beside what the process holds.
    struct rlimit low = saved;
    low.rlim_cur = open_descriptors() + 100;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    int ready = -1;
    flooder = flood(port, 400, [](int i) { return "127.0.0." + std::to_string(2 + i % 100); }, &ready);
    ASSERT_GT(flooder, 0);
    int opened = 0;
    ASSERT_TRUE(wait_for_flood(ready, &opened));
    ::close(ready);
    EXPECT_GT(opened, 200);
    for (int i = 0; i < 20; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_LE(open_connections(), (size_t)low.rlim_cur);
    // Nothing to do: a pass waits for its time-out instead of spinning on
    // a listener that cannot be served.
    auto t0 = std::chrono::steady_clock::now();
    ehttpd_poll(ctx, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    // A request is served while the flood holds on.
    EXPECT_EQ(0, wait_child(one_request(port)));
    // And also when the descriptor table is full: the oldest idle
    // connection makes room.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    EXPECT_EQ(0, wait_child(one_request(port)));
    t0 = std::chrono::steady_clock::now();
    ehttpd_poll(ctx, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(FloodTest, ClientsThatSendAByteAndGoQuietDoNotShutOutARequest)
{
    start();
    ctx->max_conns = 64;
    int ready = -1;
    flooder = flood(port, 200, [](int i) { return "127.0.0." + std::to_string(2 + i % 4); }, &ready, "P");
    ASSERT_GT(flooder, 0);
    int opened = 0;
    ASSERT_TRUE(wait_for_flood(ready, &opened));
    ::close(ready);
    EXPECT_EQ(200, opened);
    for (int i = 0; i < 20; ++i)
        ehttpd_poll(ctx, 10);
    // The table is full of heads begun and never ended.
    size_t begun = 0;
    for (llhead* l = ctx->connections.next; l != &ctx->connections; l = l->next) {
        const conn* c = LL_ENTRY(l, conn, link);
        begun += c->rem.io.buf != nullptr && io_data_len(&c->rem.io) == 1 ? 1 : 0;
    }
    EXPECT_EQ(64u, begun);
    EXPECT_EQ(0, wait_child(one_request(port)));
    EXPECT_EQ(0, wait_child(one_request(port)));
}

TEST_F(FloodTest, ListenerThatCanNeitherTakeNorRefuseDoesNotSpinThePoll)
{
    start();
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made while there is room
    // The members are read while there is room too: the sanitizer tree's
    // checks of them need a descriptor.
    EXPECT_TRUE(pass_waits());
    const struct rlimit room = saved;
    struct rlimit none = saved;
    none.rlim_cur = 3;
    ehttpd_ctx* const server = ctx;
    const int server_port = port;
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // Below every descriptor held: no accept, no spare, nothing idle to close.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
    ASSERT_TRUE(connect_made(client, server_port));
    int passes = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
        ehttpd_poll(server, 300);
        ++passes;
    }
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &room));
    // A pass now and then retries; a spin would make thousands.
    EXPECT_LE(passes, 30);
    EXPECT_GE(passes, 2);  // but the listener is not left out for the whole wait
    // Room again: the pending connection is taken.
    for (int fd : fillers)
        ::close(fd);
    EXPECT_TRUE(poll_until([&] { return open_connections() == 1; }, 5));
    ::close(client);
}

TEST_F(FloodTest, OneAddressHoldsABoundedShare)
{
    start();
    int ready = -1;
    flooder = flood(port, 300, [](int) { return std::string("127.0.0.3"); }, &ready);
    ASSERT_GT(flooder, 0);
    int opened = 0;
    ASSERT_TRUE(wait_for_flood(ready, &opened));
    ::close(ready);
    for (int i = 0; i < 20; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(300, opened);
    EXPECT_EQ(256u, open_connections());
    // Another address is still served.
    EXPECT_EQ(0, wait_child(one_request(port)));
}

TEST_F(LimitsTest, HostileUnauthorizedRequestsKeepTheAccessLogBounded)
{
    start("access_log_max_size 65536\n");
    const std::string big(5000, 'h');  // the head still fits the server's buffer
    const std::string head = "POST /ZEB HTTP/1.1\r\nX-KOLQ-Operation: " + big + "\r\nX-KOLQ-OnBehalf-Ip: " + big +
                             "\r\nUser-Agent: " + big + "\r\n\r\n";
    ASSERT_LT(head.size(), 16384u);
    int answered = 0;
    drive([&] {
        for (int i = 0; i < 2000; ++i) {
            int s = connect_to(port);
            if (s < 0)
                continue;
            send_all(s, head);
            if (read_all(s).compare(0, 12, "HTTP/1.1 401") == 0)
                ++answered;
            ::close(s);
        }
    }, 120);
    EXPECT_EQ(2000, answered);
    std::string a = access_log();
    std::string b = zebtest::readFile(dir.file("access_B.log"));
    std::string c = zebtest::readFile(dir.file("access_C.log"));
    EXPECT_FALSE(b.empty());
    const size_t bound = 65536 + 4096;
    EXPECT_LE(a.size(), bound);
    EXPECT_LE(b.size(), bound);
    EXPECT_LE(c.size(), bound);
    // Each line names the request with its values cut short.
    size_t eol = a.find('\n');
    ASSERT_NE(std::string::npos, eol);
    EXPECT_LT(eol, 2048u) << a.substr(0, 300);
    EXPECT_NE(std::string::npos, a.find("\"POST /ZEB HTTP/1.1 op=hhh")) << a.substr(0, 300);
    EXPECT_NE(std::string::npos, a.find("\" 401 0 - \"hhh")) << a.substr(0, 300);
}

// As the daemon's handler: only POST, and a reply that comes later.
std::atomic<bool> reply_ready{false};
void post_only_handler(ehttpd_arg* arg)
{
    const char* method = ehttpd_get_env(arg, "REQUEST_METHOD");
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0 || method == nullptr || std::strcmp(method, "POST") != 0)
        return;
    arg->in.num_bytes = arg->in.len;
    if (!reply_ready)
        return;
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\nlater");
    arg->flags |= ARG_END_OF_OUTPUT;
}

std::string timed_request(int port, const std::string& text)
{
    int s = connect_to(port);
    if (s < 0)
        return "";
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(s, text);
    std::string reply = read_all(s);
    ::close(s);
    return reply;
}

TEST_F(LimitsTest, MethodsOtherThanPostAreAnsweredAtOnce)
{
    start("", post_only_handler);
    for (const char* method : {"GET", "PUT", "DELETE", "HEAD"}) {
        std::string reply;
        auto t0 = std::chrono::steady_clock::now();
        drive([&] {
            reply = timed_request(port, std::string(method) + " /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
        });
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << method;
        EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\n\r\n 405 Method Not Allowed", reply) << method;
        EXPECT_EQ(0u, connections_after_closing()) << method;
    }
    // Unauthenticated, the login is asked for first.
    std::string reply;
    drive([&] { reply = timed_request(port, "GET /ZEB HTTP/1.1\r\n\r\n"); });
    EXPECT_EQ(0u, reply.find("HTTP/1.1 401 Unauthorized\r\n")) << reply;
}

TEST_F(LimitsTest, HandlerWaitingForItsReplyDoesNotSpinThePoll)
{
    reply_ready = false;
    start("", post_only_handler);
    std::string reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
        reply = timed_request(port, post_head(2) + "hi");
        done = true;
    });
    auto handler_runs = [&] {
        for (llhead* l = ctx->connections.next; l != &ctx->connections; l = l->next)
            if ((LL_ENTRY(l, conn, link)->loc.flags & STREAM_ALWAYS_READY) != 0)
                return true;
        return false;
    };
    for (int i = 0; i < 500 && !handler_runs(); ++i)
        ehttpd_poll(ctx, 10);
    ASSERT_TRUE(handler_runs());
    auto t0 = std::chrono::steady_clock::now();
    ehttpd_poll(ctx, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    reply_ready = true;
    for (int i = 0; i < 500 && !done; ++i)
        ehttpd_poll(ctx, 10);
    client.join();
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nlater", reply);
}


TEST_F(LimitsTest, RefusalOfALargeBodyReachesASecureClientThatKeepsSending)
{
    start("max_body_size 1048576\n");
    std::string reply;
    drive([&] { reply = send_everything_then_read(secure_port, "ZEBID -\n" + post_head(3 << 20), 3 << 20); }, 30);
    EXPECT_EQ("HTTP/1.1 413 Request body is too big\r\n\r\n413 Request body is too big", reply);
    EXPECT_EQ(0u, connections_after_closing());
}

TEST_F(LimitsTest, RefusedBodyFarAheadOfTheServerIsDrainedOverSeveralPasses)
{
    start("max_body_size 1048576\n");
    const size_t body_len = 12 << 20;
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, post_head((long)body_len));
    std::string reply;
    ASSERT_TRUE(poll_until([&] {
        char b[256];
        ssize_t n = ::recv(s, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            reply.append(b, (size_t)n);
        return reply.find("413 Request body is too big", 20) != std::string::npos;
    }));
    // More than a pass reads waits in the server's socket when it comes
    // round to the connection.
    ASSERT_EQ(1u, open_connections());
    int room = 3 << 20, sending = 1 << 20;
    const conn* c = LL_ENTRY(ctx->connections.next, conn, link);
    ASSERT_EQ(0, ::setsockopt(c->rem.chan.sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sending, sizeof sending);
    std::string chunk(65536, 'x');
    size_t sent = 0;
    for (int stalls = 0; sent < body_len && stalls < 50;) {
        ssize_t w = ::send(s, chunk.data(), std::min(chunk.size(), body_len - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            sent += (size_t)w;
        } else {
            ++stalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(unread_on_server(), 3 << 19);
    ASSERT_LT(sent, body_len);  // and the client is still sending
    set_timeouts(s, 10);
    drive([&] {
        // The rest goes as well: a reset would fail a send ("Broken pipe").
        while (sent < body_len) {
            ssize_t w = ::send(s, chunk.data(), std::min(chunk.size(), body_len - sent), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += (size_t)w;
        }
        EXPECT_EQ(body_len, sent) << std::strerror(errno);
        EXPECT_EQ("", read_all(s));  // the end, not a reset
        ::close(s);
    }, 30);
    EXPECT_EQ(0u, connections_after_closing());
}

TEST(ReplyReading, AResetFailsTheTestInsteadOfPassingForAShortReply)
{
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(l, 1));
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int client = connect_to(ntohs(a.sin_port));
    ASSERT_GE(client, 0);
    int server = ::accept(l, nullptr, nullptr);
    ASSERT_GE(server, 0);
    send_all(server, "HTTP/1.1 200 OK\r\n");
    linger lg{1, 0};
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(server);  // a reset, not an end
    std::string got;
    EXPECT_NONFATAL_FAILURE(got = read_all(client), "Connection reset");
    ::close(client);
    ::close(l);
}

TEST_F(LimitsTest, OnlyIdleUnverifiedConnectionsAreClosedToMakeRoom)
{
    start();
    ::mkdir(dir.file("admin").c_str(), 0755);
    ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), "u-east@zeb_domain.tul:user\n"));
    ehttpd_access_files_changed();
    ctx->max_conns = 5;
    const std::string request = post_head(2) + "hi";
    const std::string echoed = "HTTP/1.1 200 OK\r\n\r\nuser=root method=POST addr=127.0.0.1 body=hi";
    // Connections whose request head has begun, as the server has read it.
    auto heads_begun = [&] {
        int n = 0;
        for (llhead* l = ctx->connections.next; l != &ctx->connections; l = l->next) {
            const conn* c = LL_ENTRY(l, conn, link);
            n += c->rem.io.buf != nullptr && io_data_len(&c->rem.io) > 0 ? 1 : 0;
        }
        return n;
    };
    // In order of their last transfer: a verified peer that has not sent its
    // request yet, a client midway through its head gone quiet, an idle
    // client, a client that came before the idle one but sent part of its
    // head after it, and one whose whole request waits unread.
    int peer = connect_to(secure_port);
    send_all(peer, "ZEBID tul zeb_domain u-east\n");
    ASSERT_TRUE(poll_until([&] { return open_connections() == 1 && unread_on_server() == 0; }));
    int stale = connect_to(port);
    send_all(stale, request.substr(0, 20));
    ASSERT_TRUE(poll_until([&] { return open_connections() == 2 && heads_begun() == 1; }));
    int fresh = connect_to(port);
    ASSERT_TRUE(poll_until([&] { return open_connections() == 3; }));
    int idle = connect_to(port);
    ASSERT_TRUE(poll_until([&] { return open_connections() == 4; }));
    send_all(fresh, request.substr(0, 20));
    ASSERT_TRUE(poll_until([&] { return heads_begun() == 2; }));
    int waiting = connect_to(port);
    ASSERT_TRUE(poll_until([&] { return open_connections() == 5; }));
    send_all(waiting, request);
    for (int i = 0; i < 500 && unread_on_server() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no pass: the request stays unread
    ASSERT_GT(unread_on_server(), 0);
    // Two newcomers while the server is full: the quietest of those that
    // may go make room, the stale head first, then the idle one.
    int first = connect_to(port);
    int second = connect_to(port);
    for (int s : {peer, stale, fresh, idle, waiting, first, second})
        set_timeouts(s, 10);
    std::string peer_reply, stale_reply, fresh_reply, waiting_reply, idle_reply;
    drive([&] {
        waiting_reply = read_all(waiting);
        stale_reply = read_all(stale);
        idle_reply = read_all(idle);
        send_all(peer, "POST /ZEB HTTP/1.1\r\n\r\n");
        peer_reply = read_all(peer);
        send_all(fresh, request.substr(20));
        fresh_reply = read_all(fresh);
    }, 60);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=u-east@zeb_domain.tul method=POST addr=127.0.0.1 body=", peer_reply);
    EXPECT_EQ(echoed, fresh_reply);
    EXPECT_EQ(echoed, waiting_reply);
    EXPECT_EQ("", stale_reply);
    EXPECT_EQ("", idle_reply);
    EXPECT_EQ(2u, open_connections());  // the newcomers, idle
    for (int s : {first, second}) {
        char b;
        EXPECT_EQ(-1, ::recv(s, &b, 1, MSG_DONTWAIT));  // still open
        EXPECT_EQ(EAGAIN, errno);
    }
    for (int s : {peer, stale, fresh, idle, waiting, first, second})
        ::close(s);
}

TEST_F(LimitsTest, AnAddressAtItsBoundHasItsNewcomerClosedAndNoOneElse)
{
    start("max_connections_per_address 2\n");
    ctx->max_conns = 3;  // the server is full too: still no one else goes
    int other = connect_from("127.0.0.2", port);
    int a1 = connect_from("127.0.0.3", port);
    int a2 = connect_from("127.0.0.3", port);
    ASSERT_TRUE(poll_until([&] { return open_connections() == 3; }));
    int a3 = connect_from("127.0.0.3", port);
    ASSERT_GE(a3, 0);
    EXPECT_TRUE(closed_by_server(a3));
    EXPECT_EQ(3u, open_connections());
    for (int s : {other, a1, a2}) {
        char b;
        EXPECT_EQ(-1, ::recv(s, &b, 1, MSG_DONTWAIT));  // still open, nothing sent
        EXPECT_EQ(EAGAIN, errno);
    }
    EXPECT_TRUE(pass_waits());
    for (int s : {other, a1, a2, a3})
        ::close(s);
}

// In a network namespace of its own, where all of 2001:db8::/32 is local.
TEST(AddressBound, AnIPv6HostCountsPerSlash64AndAMappedAddressAsIPv4)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") != 0)
            ::_exit(3);
        struct Server : LimitsTest {
            void TestBody() override
            {
                start("max_connections_per_address 3\n");
                std::vector<int> held;
                // Five hosts of one /64, two of another.
                for (const char* source : {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::4",
                                           "2001:db8:1:0:ffff::5", "2001:db8:1:1::1", "2001:db8:1:1::2"})
                    held.push_back(connect_from(source, port));
                for (int s : held)
                    EXPECT_GE(s, 0);
                poll_until([&] { return open_connections() >= 5; });
                for (int i = 0; i < 20; ++i)
                    ehttpd_poll(ctx, 10);
                EXPECT_EQ(5u, open_connections());
                // IPv4-mapped, handed over by a listener of both families:
                // one IPv4 host, not all of ::ffff:0:0/96 in one count.
                int l = ::socket(AF_INET6, SOCK_STREAM, 0);
                int off = 0;
                ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
                ::listen(l, 8);
                socklen_t len = sizeof a;
                ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
                for (int i = 0; i < 3; ++i) {
                    held.push_back(connect_from("127.0.0.5", ntohs(a.sin6_port)));
                    int s = ::accept(l, nullptr, nullptr);
                    ASSERT_GE(s, 0);
                    ehttpd_add_socket(ctx, s, 0, 1);
                }
                ::close(l);
                EXPECT_EQ(8u, open_connections());
                int same = connect_from("127.0.0.5", port);
                EXPECT_TRUE(closed_by_server(same));
                held.push_back(same);
                held.push_back(connect_from("127.0.0.6", port));
                poll_until([&] { return open_connections() == 9; }, 5);
                EXPECT_EQ(9u, open_connections());
                for (int s : held)
                    ::close(s);
            }
        };
        {
            Server t;  // gone before the exit, with its directory
            t.TestBody();
        }
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(FloodTest, SpareDescriptorIsReArmedAfterARefusalFailed)
{
    start();
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // The clients' sockets are made while there is room; connecting takes no descriptor.
    int clients[3];
    for (int& c : clients)
        c = ::socket(AF_INET, SOCK_STREAM, 0);
    auto connect_client = [&](int c) { return connect_made(c, port); };
    // Nothing to do yet: a pass waits. Done before the table fills, as the
    // sanitizer tree needs a descriptor to check the first of these calls.
    EXPECT_TRUE(pass_waits());
    struct rlimit none = saved;  // a limit below every descriptor held
    none.rlim_cur = 3;
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // A full table: a newcomer is taken with the spare and closed at once.
    ASSERT_TRUE(connect_client(clients[0]));
    EXPECT_TRUE(closed_by_server(clients[0]));
    EXPECT_TRUE(pass_waits());
    // Below every descriptor held, the refusal fails and its spare with it.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
    ASSERT_TRUE(connect_client(clients[1]));
    for (int i = 0; i < 5; ++i)
        ehttpd_poll(ctx, 10);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    // The table is full again once the spare is back: the floods after it
    // are refused as the first one, without a spin.
    EXPECT_TRUE(closed_by_server(clients[1]));
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    ASSERT_TRUE(connect_client(clients[2]));
    EXPECT_TRUE(closed_by_server(clients[2]));
    EXPECT_TRUE(pass_waits());
    EXPECT_EQ(0u, open_connections());
    for (int fd : fillers)
        ::close(fd);
    for (int c : clients)
        ::close(c);
}

TEST_F(FloodTest, AFullTableClosesOneIdleConnectionPerNewcomer)
{
    start();
    int idle = connect_to(port);
    ASSERT_TRUE(poll_until([&] { return open_connections() == 1; }));
    int newcomer = ::socket(AF_INET, SOCK_STREAM, 0);  // made while there is room
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // The newcomer takes the idle one's place and keeps it.
    ASSERT_TRUE(connect_made(newcomer, port));
    EXPECT_TRUE(closed_by_server(idle));
    for (int i = 0; i < 10; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(1u, open_connections());
    char b;
    EXPECT_EQ(-1, ::recv(newcomer, &b, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
    for (int fd : fillers)
        ::close(fd);
    ::close(idle);
    ::close(newcomer);
}

// Requests refused for want of a login, each logging a line of about 1 KB.
std::string unauthorized_head(const std::string& op)
{
    return "POST /ZEB HTTP/1.1\r\nX-KOLQ-Operation: " + op + "\r\nUser-Agent: " + std::string(900, 'u') + "\r\n\r\n";
}

TEST_F(LimitsTest, AccessLogGoesOnWhenItsNewFileCannotBeMade)
{
    // A file system of few files, in a mount namespace of the test's own.
    int rc = zebtest::runInPrivateMounts({dir.path()}, [&] {
        if (::mount("zebtest", dir.path().c_str(), "tmpfs", 0, "mode=0755,size=4m,nr_inodes=32") != 0)
            return 3;
        start("access_log_max_size 65536\n");
        std::vector<std::string> fillers;
        for (int i = 0;; ++i) {
            std::string f = dir.file("filler" + std::to_string(i));
            int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0)
                break;
            ::close(fd);
            fillers.push_back(f);
        }
        EXPECT_FALSE(fillers.empty());
        struct stat st;
        for (int i = 0; i < 200 && ::stat(dir.file("access_B.log").c_str(), &st) != 0; ++i)
            request(unauthorized_head("-fill"));
        EXPECT_EQ(0, ::stat(dir.file("access_B.log").c_str(), &st));
        // No new file: the lines go on to the old one.
        request(unauthorized_head("-while-full"));
        EXPECT_NE(std::string::npos, zebtest::readFile(dir.file("access_B.log")).find("op=-while-full"));
        // Room again: the next line makes the new file, for the lines after it.
        ::unlink(fillers.back().c_str());
        request(unauthorized_head("-with-room"));
        request(unauthorized_head("-after"));
        EXPECT_NE(std::string::npos, zebtest::readFile(dir.file("access_B.log")).find("op=-with-room"));
        EXPECT_NE(std::string::npos, access_log().find("op=-after"));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
