// What a hostile or careless client must not do to the server: lose a
// refusal by sending on, fill the descriptor table, fill the access log, or
// hold a handler that never ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

class LimitsTest : public ServerTest {};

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

int connect_from(const char* source, int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A child process that opens n idle connections (from sources picked by
// index), says so on the pipe with the count it opened, and waits to be killed.
pid_t flood(int port, int n, const std::function<std::string(int)>& source, int* ready_fd)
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
        for (int i = 0; i < n; ++i)
            if (connect_from(source(i).c_str(), port) >= 0)
                ++opened;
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

}  // namespace
