// zebd, nginx and a minimal epoll server in one run, each answering a
// "-state" view POSTed to /ZEB with the same reply bytes, one request per
// connection read to the end of the connection by zebd_loadgen:
// - requests per second at 1, 16 and 64 connections (zebd/nginx >= 1.0);
// - system calls per request at 1 connection, counted by strace (<= 9);
// - memory per idle connection over 10,000 of them (<= 8 KB), and what the
//   daemon keeps once they have closed (released).
// The rate runs share their connections among client processes (one per
// four connections, at most eight), so that the client is not the limit.
// Usage: zebd_bench [SECONDS [ROUNDS [IDLE [STAGES]]]]: seconds per rate run
// (default 2), rounds (default 15; the servers take turns within each round,
// in an order that alternates, and the ratio of each round counts: min,
// median and max are printed; on a shared machine many short rounds give a
// steadier median than a few long ones), idle connections (default 10000), and the
// stages to run, a comma list of "rate", "syscalls" and "idle" (default all),
// or "hold": the servers stay up for SECONDS, for a profiler to look at them
// under a load generator run in their namespaces (nsenter -t PID -m -n).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

const int NGINX_PORT = 18080;
const int EPOLL_PORT = 18081;
const std::string BENCH_DIR = "/var/zebd-bench";

// Client processes for a number of connections: a client process costs more
// per request than any of the servers, so one of them would be what limits
// the rate of all three; a process per four connections, at most eight,
// keeps the servers the limit.
int client_processes(int connections) { return std::min(8, std::max(1, connections / 4)); }

// Replies that were not the expected one (status 200 and the view's bytes),
// over every loadgen run; a stage with any fails.
long reply_errors = 0;

double loadgen(int port, int connections, int seconds, long max_replies = -1)
{
    std::string out;
    std::vector<std::string> argv{LOADGEN_PROGRAM, std::to_string(port), std::to_string(connections),
                                  std::to_string(seconds), BENCH_DIR + "/request",
                                  std::to_string(max_replies > 0 ? max_replies : -1),
                                  std::to_string(max_replies > 0 ? 1 : client_processes(connections)),
                                  BENCH_DIR + "/body"};
    run(argv, &out, seconds + 60);
    size_t at = out.find("rate ");
    long errors = at == std::string::npos ? 1 : 0;  // no report is a failed run
    size_t e = out.find("errors ");
    if (e != std::string::npos)
        errors = std::atol(out.c_str() + e + 7);
    if (errors > 0)
        std::fprintf(stderr, "loadgen on port %d: %s", port, out.c_str());
    reply_errors += errors;
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 5);
}

pid_t spawn(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

struct SyscallCount {
    std::string name;
    double per_request;
};

// The words of one line of strace's summary table.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    for (size_t p = 0; p < line.size();) {
        size_t q = line.find_first_not_of(' ', p);
        if (q == std::string::npos)
            break;
        size_t r = line.find(' ', q);
        out.push_back(line.substr(q, r - q));
        p = r == std::string::npos ? line.size() : r;
    }
    return out;
}

// System calls of pid per reply over n replies at one connection, each call
// by name, the total first ("total"); empty when strace gave no table.
std::vector<SyscallCount> syscalls_per_request(pid_t pid, int port, long n)
{
    std::string file = BENCH_DIR + "/strace." + std::to_string(pid);
    pid_t tracer = spawn({STRACE_PROGRAM, "-q", "-c", "-f", "-o", file, "-p", std::to_string(pid)});
    usleep(500000);
    loadgen(port, 1, 120, n);
    usleep(300000);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    std::string text = zebtest::readFile(file);
    // "% time seconds usecs/call calls [errors] syscall": calls is the 4th
    // word, the name the last.
    std::vector<SyscallCount> out;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        std::vector<std::string> w = words(text.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
        at = eol == std::string::npos ? text.size() : eol + 1;
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        SyscallCount c{w.back(), std::atof(w[3].c_str()) / (double)n};
        if (c.name == "total")
            out.insert(out.begin(), c);
        else
            out.push_back(c);
    }
    if (!out.empty() && out.front().name != "total")
        out.clear();
    return out;
}

double total_of(const std::vector<SyscallCount>& counts) { return counts.empty() ? -1 : counts.front().per_request; }

std::string breakdown(const std::vector<SyscallCount>& counts)
{
    std::string out;
    char item[96];
    for (size_t i = 1; i < counts.size(); ++i) {
        if (counts[i].per_request < 0.01)
            continue;
        std::snprintf(item, sizeof item, "%s%s %.2f", out.empty() ? "" : ", ", counts[i].name.c_str(),
                      counts[i].per_request);
        out += item;
    }
    return out;
}

long rss(pid_t pid)
{
    std::string text = zebtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6) * 1024;
}

// Descriptors pid holds open.
int open_descriptors(pid_t pid)
{
    ::DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// One connection to port from source, established within a bound; -1 with
// errno set when it was not.
int connect_from(const char* source, int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // The port is picked at connect time, for the whole four-tuple: a source
    // address is not limited to the ports no other socket has bound.
    int one = 1;
    ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(s);
        errno = err != 0 ? err : ETIMEDOUT;
        return -1;
    }
    return s;
}

// Opens n idle connections to port, spread over 200 loopback addresses so
// that none comes near the server's bound per address (256).
std::vector<int> idle_connections(int port, int n)
{
    std::vector<int> out;
    int failed = 0, first_errno = 0;
    for (int i = 0; i < n; ++i) {
        std::string source = "127.0.1." + std::to_string(1 + i % 200);
        int s = connect_from(source.c_str(), port);
        if (s >= 0) {
            out.push_back(s);
            continue;
        }
        if (failed++ == 0)
            first_errno = errno;
        if (failed >= 100)
            break;
    }
    if (failed > 0)
        std::fprintf(stderr, "idle connections: %d failed, the first with %s\n", failed, std::strerror(first_errno));
    return out;
}

// Room for the idle connections and the rate runs' in this process and, by
// inheritance, in the daemon: its own reserve is an eighth of its limit.
void raise_descriptor_limit(int idle)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    rlim_t want = (rlim_t)idle + (rlim_t)idle / 4 + 4096;
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) {
        rl.rlim_max = want;  // root may raise the hard limit up to the system's
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 && ::getrlimit(RLIMIT_NOFILE, &rl) == 0)
            want = rl.rlim_max;
    }
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 10000;
    const std::string stages = argc > 4 ? argv[4] : "rate,syscalls,idle";
    auto stage = [&](const char* name) { return ("," + stages + ",").find(std::string(",") + name + ",") != std::string::npos; };
    if (getuid() != 0 || !enterSandbox()) {
        std::fprintf(stderr, "zebd_bench: needs root and private namespaces\n");
        return 1;
    }
    raise_descriptor_limit(idle);
    resetFiles();
    Daemon daemon;
    if (!daemon.start({"-foreground"}) || !daemon.waitReady()) {
        std::fprintf(stderr, "zebd_bench: zebd did not start\n%s", daemon.output().c_str());
        return 1;
    }
    const std::string body = "{\"OperationType\" : \"-state\", \"ObjectType\" : \"QuillonService\", "
                             "\"CLIOperation\" : 1, \"ObjectNames\" : [\"shop\"]}";
    HttpReply reply;
    for (int i = 0; i < 100 && reply.body.find("\"shop\"") == std::string::npos; ++i) {
        reply = curlPost(body);
        usleep(100000);
    }
    if (reply.body.find("\"shop\"") == std::string::npos) {
        std::fprintf(stderr, "zebd_bench: no state view came back\n");
        return 1;
    }
    std::string out;
    run({"/bin/mkdir", "-p", BENCH_DIR + "/logs"}, &out);
    zebtest::writeFile(BENCH_DIR + "/request", "POST /ZEB HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Authorization: Basic cm9vdDpyb290cHc=\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    // The same bytes as zebd's: its bare status line and the view.
    zebtest::writeFile(BENCH_DIR + "/reply", "HTTP/1.1 200 OK\r\n\r\n" + reply.body);
    zebtest::writeFile(BENCH_DIR + "/body", reply.body);  // what every reply must carry
    std::string quoted = reply.body;  // JSON holds no single quote
    zebtest::writeFile(BENCH_DIR + "/nginx.conf",
                       "worker_processes 1;\nuser root;\npid " + BENCH_DIR + "/nginx.pid;\nerror_log " + BENCH_DIR +
                           "/logs/error.log;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n"
                           "  access_log off;\n  keepalive_timeout 0;\n  client_body_temp_path " +
                           BENCH_DIR + "/body;\n  proxy_temp_path " + BENCH_DIR + "/proxy;\n  fastcgi_temp_path " + BENCH_DIR +
                           "/fastcgi;\n  uwsgi_temp_path " + BENCH_DIR + "/uwsgi;\n  scgi_temp_path " + BENCH_DIR +
                           "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(NGINX_PORT) +
                           ";\n    location /ZEB {\n      default_type application/json;\n      return 200 '" +
                           quoted + "';\n    }\n  }\n}\n");
    pid_t nginx = spawn({NGINX_PROGRAM, "-e", BENCH_DIR + "/logs/error.log", "-p", BENCH_DIR, "-c", BENCH_DIR + "/nginx.conf"});
    pid_t epoll = spawn({EPOLL_SERVER_PROGRAM, std::to_string(EPOLL_PORT), BENCH_DIR + "/reply"});
    sleep(1);
    // nginx's worker does the serving.
    pid_t nginx_worker = -1;
    {
        std::string kids = zebtest::readFile("/proc/" + std::to_string(nginx) + "/task/" + std::to_string(nginx) +
                                             "/children");
        nginx_worker = kids.empty() ? nginx : (pid_t)std::atol(kids.c_str());
    }

    std::printf("zebd: the stand-in build (zebd_standin), whose login is a table look-up, not PAM\n");
    std::printf("reply: %zu bytes; %d s per run, %d rounds, one request per connection read to its end; a reply "
                "other than status 200 with the view's bytes is an error\n",
                reply.body.size(), seconds, rounds);
    bool all_met = true;
    if (stage("rate")) {
        std::printf("%-6s %8s %12s %12s %12s   %-22s %s\n", "conns", "clients", "zebd req/s", "nginx req/s",
                    "epoll req/s", "zebd/nginx min/med/max", "target >= 1.0 (median)");
        for (int conns : {1, 16, 64}) {
            const long errors_before = reply_errors;
            std::vector<double> ratios, z, n, e;
            for (int r = 0; r < rounds; ++r) {
                // Who goes first alternates, so that a drift of the machine's
                // speed within a round favours neither.
                double zr, nr;
                if (r % 2 == 0) {
                    zr = loadgen(PLAIN_PORT, conns, seconds);
                    nr = loadgen(NGINX_PORT, conns, seconds);
                } else {
                    nr = loadgen(NGINX_PORT, conns, seconds);
                    zr = loadgen(PLAIN_PORT, conns, seconds);
                }
                e.push_back(loadgen(EPOLL_PORT, conns, seconds));
                z.push_back(zr);
                n.push_back(nr);
                if (nr > 0)
                    ratios.push_back(zr / nr);
            }
            std::sort(ratios.begin(), ratios.end());
            double ratio = median(ratios);
            const long errors = reply_errors - errors_before;
            all_met = all_met && ratio >= 1.0 && errors == 0;
            char range[64] = "-";
            if (!ratios.empty())
                std::snprintf(range, sizeof range, "%.2f/%.2f/%.2f", ratios.front(), ratio, ratios.back());
            std::printf("%-6d %8d %12.0f %12.0f %12.0f   %-22s %.2f %s; errors %ld %s\n", conns,
                        client_processes(conns), median(z), median(n), median(e), range, ratio, verdict(ratio >= 1.0),
                        errors, verdict(errors == 0));
        }
    }

    if (stage("syscalls")) {
        const long counted = 2000;
        const long errors_before = reply_errors;
        std::vector<SyscallCount> zc = syscalls_per_request(daemon.pid(), PLAIN_PORT, counted);
        std::vector<SyscallCount> nc = syscalls_per_request(nginx_worker, NGINX_PORT, counted);
        std::vector<SyscallCount> ec = syscalls_per_request(epoll, EPOLL_PORT, counted);
        double zs = total_of(zc);
        const long errors = reply_errors - errors_before;
        all_met = all_met && zs > 0 && zs <= 9.0 && errors == 0;
        std::printf("system calls per request (strace -c, %ld requests, 1 connection): zebd %.2f, nginx %.2f, "
                    "epoll server %.2f; zebd against its target <= 9: %.2f %s\n",
                    counted, zs, total_of(nc), total_of(ec), zs, verdict(zs > 0 && zs <= 9.0));
        std::printf("  zebd: %s\n  nginx: %s\n  epoll server: %s\n", breakdown(zc).c_str(), breakdown(nc).c_str(),
                    breakdown(ec).c_str());
        std::printf("  replies other than the expected one: %ld %s\n", errors, verdict(errors == 0));
    }

    if (stage("idle")) {
        long before = rss(daemon.pid());
        int fds_before = open_descriptors(daemon.pid());
        std::vector<int> held = idle_connections(PLAIN_PORT, idle);
        // The daemon has taken them all once its descriptors say so.
        int fds_during = open_descriptors(daemon.pid());
        for (int i = 0; i < 100 && fds_during - fds_before < (int)held.size(); ++i) {
            usleep(100000);
            fds_during = open_descriptors(daemon.pid());
        }
        long during = rss(daemon.pid());
        for (int s : held)
            ::close(s);
        // The daemon sees the closes within a pass or two.
        for (int i = 0; i < 100 && open_descriptors(daemon.pid()) > fds_before; ++i)
            usleep(100000);
        curlPost(body);
        sleep(1);
        long after = rss(daemon.pid());
        double per = held.empty() ? 0 : (double)(during - before) / (double)held.size() / 1024.0;
        bool all_held = (int)held.size() == idle && fds_during - fds_before >= idle;
        bool released = after - before <= 2L << 20;
        all_met = all_met && all_held && per <= 8.0 && released;
        std::printf("idle connections: %zu of %d open, %d held by the daemon (%s); RSS %ld KB before, %ld KB with "
                    "them, %ld KB after they closed\n",
                    held.size(), idle, fds_during - fds_before, verdict(all_held), before / 1024, during / 1024,
                    after / 1024);
        std::printf("  memory per idle connection against its target <= 8 KB: %.2f KB %s; released after they "
                    "closed (within 2 MB of before): %+ld KB %s\n",
                    per, verdict(per <= 8.0), (after - before) / 1024, verdict(released));
    }

    if (stage("hold")) {
        std::printf("holding: zebd %d, nginx %d, epoll server %d for %d s\n", (int)daemon.pid(), (int)nginx_worker,
                    (int)epoll, seconds);
        // SIGTERM or SIGINT ends the hold early, and the servers with it.
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        sleep((unsigned)seconds);
    }

    kill(nginx, SIGTERM);
    kill(epoll, SIGTERM);
    waitpid(nginx, nullptr, 0);
    waitpid(epoll, nullptr, 0);
    daemon.kill();
    leaveSandbox();
    std::printf("all targets %s\n", all_met ? "met" : "NOT met");
    return all_met ? 0 : 3;
}
