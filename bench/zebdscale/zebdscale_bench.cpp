// zebd at scale: configurations of 10,000, 100,000 and 1,000,000 groups from
// the snapshot generator (50 clusters, a service per ten groups), each loaded
// by the daemon in its sandbox and asked over the plain port, one request per
// connection read to its end:
//  - "-state" of one service, p50 and p99, beside a minimal epoll server
//    sending the same reply bytes in the same run (alternating rounds);
//  - the full "-state" view, p50 and p99 (the epoll server's time for the
//    same bytes printed beside it);
//  - the longest wait of a one-service request sent while full views are
//    being answered: how long a pass keeps other requests out;
//  - the daemon's resident memory after the load and its peak.
// Each ratio is printed against its target:
//  - one-service p50 ratio to the epoll server at 1M within 1.5x of 10k's;
//  - full view p50 at 1M within 10x of 100k's;
//  - no one-service request waits more than 50 ms behind a full view.
// Usage: zebdscale_bench [-sizes 10000,100000,1000000] [-requests N] [-fulls M]
// [-view -display|-grpdep]
// (N one-service requests per server and size, default 4000, enough for a steady p50 on a shared machine; M full views per
// size, default 40, 12 and 6; -view: the full view asked for instead of
// "-state"; the daemon's pid is printed when they start, for a profiler).
// Needs root and about 4 GB of memory for 1M groups.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SnapshotGen.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;
using Clock = std::chrono::steady_clock;

namespace {

const int EPOLL_PORT = 18090;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string http_post(const std::string& body)
{
    return "POST /ZEB HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic cm9vdDpyb290cHc=\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange: connect, send, read until the server closes. The reply, or
// "" when the connection failed.
std::string exchange(int port, const std::string& request, size_t expect = 0)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return std::string();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{120, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return out;
    }
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    out.reserve(expect + 1);
    static thread_local std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    ::close(s);
    return out;
}

struct Stats {
    std::vector<double> ms;
    double pct(double p) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> v(ms);
        std::sort(v.begin(), v.end());
        size_t i = std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()));
        return v[i];
    }
};

// Where a reply differs from the expected one, shown once per run.
void show_difference(int port, const std::string& got, const std::string& want)
{
    static bool shown = false;
    if (shown)
        return;
    shown = true;
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    size_t from = i > 80 ? i - 80 : 0;
    std::fprintf(stderr, "zebdscale: port %d: reply of %zu bytes differs at %zu from the expected %zu:\n got  %s\n want %s\n",
                 port, got.size(), i, want.size(), got.substr(from, 160).c_str(), want.substr(from, 160).c_str());
}

// Times one exchange; false when the reply differs from the expected one.
bool timed(int port, const std::string& request, const std::string& expect, Stats& into)
{
    auto t0 = Clock::now();
    std::string r = exchange(port, request, expect.size());
    into.ms.push_back(ms_since(t0));
    if (r == expect)
        return true;
    show_difference(port, r, expect);
    return false;
}

long status_kb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

pid_t start_epoll_server(const std::string& reply_file)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(EPOLL_SERVER_PROGRAM, EPOLL_SERVER_PROGRAM, std::to_string(EPOLL_PORT).c_str(), reply_file.c_str(),
                (char*)nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 200; i++) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)EPOLL_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok)
            return pid;
        usleep(10000);
    }
    return pid;
}

void stop_child(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

struct SizeResult {
    int groups = 0;
    double load_s = 0;
    long rss_kb = 0, hwm_kb = 0;
    Stats one_zebd, one_epoll, full_zebd, full_epoll, stall;
    size_t one_bytes = 0, full_bytes = 0;
    bool ok = false;
    double one_ratio() const { return one_zebd.pct(50) / std::max(1e-9, one_epoll.pct(50)); }
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string full_view_op = "-state";

bool measure(int groups, int requests, int full_views, SizeResult& r)
{
    r.groups = groups;
    SnapshotShape shape;
    shape.clusters = 50;
    shape.groups = groups;
    shape.services = std::max(1, groups / 10);
    std::fprintf(stderr, "zebdscale: %d groups: writing the configuration\n", groups);
    resetFiles(make_snapshot(shape));
    Daemon daemon;
    auto t0 = Clock::now();
    if (!daemon.start({"-foreground"}) || !daemon.waitReady(60)) {
        std::fprintf(stderr, "zebdscale: zebd did not start\n%s", daemon.output().c_str());
        return false;
    }
    const std::string service = "svc" + std::to_string(shape.services - 1);
    const std::string one = http_post("{\"OperationType\" : \"-state\", \"ObjectType\" : \"QuillonService\", "
                                      "\"CLIOperation\" : 1, \"ObjectNames\" : [\"" +
                                      service + "\"]}");
    const std::string full = http_post("{\"OperationType\" : \"" + full_view_op +
                                       "\", \"ObjectType\" : \"QuillonService\", \"CLIOperation\" : 1}");
    std::string one_reply;
    while (one_reply.find("\"" + service + "\"") == std::string::npos) {
        if (ms_since(t0) > 600000 || !daemon.running()) {
            std::fprintf(stderr, "zebdscale: no state of %s came back\n%s", service.c_str(),
                         daemon.output().c_str());
            return false;
        }
        one_reply = exchange(PLAIN_PORT, one);
        if (one_reply.find("\"" + service + "\"") == std::string::npos)
            usleep(50000);
    }
    r.load_s = ms_since(t0) / 1000.0;
    r.rss_kb = status_kb(daemon.pid(), "VmRSS");
    std::string full_reply = exchange(PLAIN_PORT, full);
    r.one_bytes = one_reply.size();
    r.full_bytes = full_reply.size();

    const std::string dir = "/var/zebdscale";
    std::string out;
    run({"/bin/mkdir", "-p", dir}, &out);
    zebtest::writeFile(dir + "/one.reply", one_reply);
    zebtest::writeFile(dir + "/full.reply", full_reply);

    // One-service view, alternating rounds of the two servers.
    pid_t epoll = start_epoll_server(dir + "/one.reply");
    const int rounds = 8, per_round = std::max(1, requests / rounds);
    bool same = true;
    for (int round = 0; round < rounds; round++) {
        for (int i = 0; i < per_round; i++)
            same = timed(PLAIN_PORT, one, one_reply, r.one_zebd) && same;
        for (int i = 0; i < per_round; i++)
            same = timed(EPOLL_PORT, one, one_reply, r.one_epoll) && same;
    }
    stop_child(epoll);

    std::fprintf(stderr, "zebdscale: %d groups: full views (zebd pid %d)\n", groups, (int)daemon.pid());
    // Full view; a prober asks for one service meanwhile, back to back.
    int fulls = full_views > 0 ? full_views : groups >= 1000000 ? 6 : groups >= 100000 ? 12 : 40;
    std::atomic<bool> busy{true};
    Stats probe;
    std::thread prober([&] {
        while (busy.load()) {
            auto p0 = Clock::now();
            std::string reply = exchange(PLAIN_PORT, one, one_reply.size());
            if (!busy.load())
                break;
            probe.ms.push_back(ms_since(p0));
            if (reply != one_reply) {
                show_difference(PLAIN_PORT, reply, one_reply);
                same = false;
            }
        }
    });
    for (int i = 0; i < fulls; i++)
        same = timed(PLAIN_PORT, full, full_reply, r.full_zebd) && same;
    busy = false;
    prober.join();
    r.stall = probe;
    epoll = start_epoll_server(dir + "/full.reply");
    for (int i = 0; i < fulls; i++)
        timed(EPOLL_PORT, full, full_reply, r.full_epoll);
    stop_child(epoll);
    r.hwm_kb = status_kb(daemon.pid(), "VmHWM");
    if (!same)
        std::fprintf(stderr, "zebdscale: %d groups: a reply differed from the first one\n", groups);
    r.ok = same && daemon.running();
    daemon.kill();
    return r.ok;
}

std::vector<int> parse_sizes(const char* text)
{
    std::vector<int> v;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (std::atoi(item.c_str()) > 0)
            v.push_back(std::atoi(item.c_str()));
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {10000, 100000, 1000000};
    int requests = 4000, full_views = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-sizes") == 0)
            sizes = parse_sizes(argv[i + 1]);
        else if (std::strcmp(argv[i], "-requests") == 0)
            requests = std::max(8, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "-fulls") == 0)
            full_views = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "-view") == 0)
            full_view_op = argv[i + 1];
    }
    if (getuid() != 0 || !enterSandbox()) {
        std::fprintf(stderr, "zebdscale_bench: needs root and private namespaces\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::map<int, SizeResult> results;
    bool all_ok = true;
    for (int g : sizes) {
        SizeResult r;
        all_ok = measure(g, requests, full_views, r) && all_ok;
        results[g] = r;
        std::printf("%8d groups: load %.1f s, RSS %.0f MB (peak %.0f MB)\n", g, r.load_s, r.rss_kb / 1024.0,
                    r.hwm_kb / 1024.0);
        std::printf("  one service  (%zu B): zebd p50 %.3f ms p99 %.3f ms | epoll p50 %.3f ms p99 %.3f ms | "
                    "ratio p50 %.2fx p99 %.2fx\n",
                    r.one_bytes, r.one_zebd.pct(50), r.one_zebd.pct(99), r.one_epoll.pct(50), r.one_epoll.pct(99),
                    r.one_ratio(), r.one_zebd.pct(99) / std::max(1e-9, r.one_epoll.pct(99)));
        std::printf("  full %s view (%zu B): zebd p50 %.1f ms p99 %.1f ms | epoll p50 %.1f ms p99 %.1f ms\n",
                    full_view_op.c_str(), r.full_bytes, r.full_zebd.pct(50), r.full_zebd.pct(99), r.full_epoll.pct(50),
                    r.full_epoll.pct(99));
        std::printf("  one service during full views: %zu requests, p50 %.2f ms, longest %.2f ms (target <= 50 ms: "
                    "%s)\n",
                    r.stall.ms.size(), r.stall.pct(50), r.stall.pct(100), verdict(r.stall.pct(100) <= 50.0));
        std::fflush(stdout);
    }
    std::printf("targets:\n");
    if (results.count(10000) && results.count(1000000)) {
        double a = results[10000].one_ratio(), b = results[1000000].one_ratio();
        std::printf("  one-service ratio to epoll: 10k %.2fx, 1M %.2fx; 1M / 10k = %.2f (target <= 1.5: %s)\n", a, b,
                    b / a, verdict(b / a <= 1.5));
    }
    if (results.count(100000) && results.count(1000000)) {
        double a = results[100000].full_zebd.pct(50), b = results[1000000].full_zebd.pct(50);
        std::printf("  full view p50: 100k %.1f ms, 1M %.1f ms; 1M / 100k = %.2f (target <= 10: %s)\n", a, b, b / a,
                    verdict(b / a <= 10.0));
    }
    double longest = 0;
    for (auto& kv : results)
        longest = std::max(longest, kv.second.stall.pct(100));
    std::printf("  longest wait behind a full view: %.2f ms (target <= 50 ms: %s)\n", longest,
                verdict(longest <= 50.0));
    leaveSandbox();
    return all_ok ? 0 : 1;
}
