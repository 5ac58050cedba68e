// One request on a fresh connection, answered by the web server's poll loop,
// with no idle connections and with 5,000 idle connections open: the active
// client's latency should follow the ready connections, not all open ones.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ehttpd.h"
#include "ehttpd_internal.h"

namespace {

// Runs the web server in a detached thread of this process and times one POST on a new loopback
// connection, while a chosen number of idle connections stays open. start_server writes a
// configuration, opens the listening socket and stores its number in port, which connect_server
// uses; it therefore has to run first. The handler answers from inside the poll loop, and main
// sets stop once the benchmarks are done.
void handler(ehttpd_arg* arg)
{
    arg->in.num_bytes = arg->in.len;
    if ((arg->flags & (ARG_MORE_POST_DATA | ARG_CONNECTION_CLOSING)) != 0)
        return;
    // The reply carries no Content-Length, so its end is marked by the close of the connection;
    // the receive loop in BM_Request reads until then.
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\" : 0}");
    arg->flags |= ARG_END_OF_OUTPUT;
}

int port = 0;
std::atomic<bool> stop{false};

// The server runs in its own thread, as the daemon's main loop would.
void start_server()
{
    // The library enters BM_Request several times, for both arguments and while it settles the
    // iteration count; one server serves them all.
    if (port != 0)
        return;
    std::thread server([] {
        std::string dir = "/tmp/zeb-ehttpd-bench." + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        std::string conf = dir + "/c.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fprintf(f, "yub_home %s\ndocument_root %s\nlisten_ports 0u\n", dir.c_str(), dir.c_str());
        std::fclose(f);
        ehttpd_ctx* ctx = init_from_argc_argv(conf.c_str(), 0, nullptr);
        open_listening_ports(ctx);
        ehttpd_register_uri(ctx, "/ZEB", handler, nullptr);
        // The configuration fixes no port number, so the one in use is read back from the
        // listening socket.
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(v6getsocket(0, V6_SOCK_IPV4), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        while (!stop)
            ehttpd_poll(ctx, 100);
    });
    server.detach();
    while (port == 0)
        std::this_thread::yield();
}

int connect_server()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Content-Length has to match the body: "{}" is 2 bytes.
const std::string kRequest = "POST /ZEB HTTP/1.1\r\nAuthorization: Basic cm9vdDpyb290cHc=\r\nContent-Length: 2\r\n\r\n{}";

void BM_Request(benchmark::State& state)
{
    start_server();
    std::vector<int> idle;
    for (int i = 0; i < state.range(0); ++i) {
        int s = connect_server();
        if (s < 0) {
            // After this the timed loop runs no iterations; the connections opened so far are
            // still closed below.
            state.SkipWithError("cannot open the idle connections (descriptor limit?)");
            break;
        }
        idle.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
    char buf[512];
    for (auto _ : state) {
        // Connecting is part of the timed body, so the server's work to accept a connection counts
        // too.
        int s = connect_server();
        ::send(s, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        while (::recv(s, buf, sizeof buf, 0) > 0) {
        }
        ::close(s);
    }
    for (int s : idle)
        ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all closed again
}
// Real time is needed because the answer is produced in the server thread while this one waits;
// its own CPU time would leave that out.
BENCHMARK(BM_Request)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv)
{
    rlimit r;
    ::getrlimit(RLIMIT_NOFILE, &r);
    // Both ends of each connection belong to this process, so 5,000 idle connections take over
    // 10,000 descriptors; the soft limit is raised to the hard one.
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    stop = true;
    return 0;
}
