// zebd, nginx and a minimal epoll server in one run, each answering a
// "-state" view POSTed to /ZEB with the same reply bytes, one request per
// connection read to the end of the connection by zebd_loadgen:
// - requests per second at 1, 16 and 64 connections (zebd/nginx >= 1.0);
// - system calls per request at 1 connection, counted by strace (<= 9);
// - memory per idle connection over 10,000 of them (<= 8 KB), and what the
//   daemon keeps once they have closed (released).
// Options: seconds per rate run (default 5), rounds (default 3; the median
// ratio is reported), idle connections (default 10000).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

const int NGINX_PORT = 18080;
const int EPOLL_PORT = 18081;
const std::string DIR = "/var/zebd-bench";

double loadgen(int port, int connections, int seconds, long max_replies = -1)
{
    std::string out;
    std::vector<std::string> argv{LOADGEN_PROGRAM, std::to_string(port), std::to_string(connections),
                                  std::to_string(seconds), DIR + "/request"};
    if (max_replies > 0)
        argv.push_back(std::to_string(max_replies));
    run(argv, &out, seconds + 60);
    size_t at = out.find("rate ");
    long errors = 0;
    size_t e = out.find("errors ");
    if (e != std::string::npos)
        errors = std::atol(out.c_str() + e + 7);
    if (errors > 0)
        std::fprintf(stderr, "loadgen on port %d: %s", port, out.c_str());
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

// System calls of pid per reply over n replies at one connection.
double syscalls_per_request(pid_t pid, int port, long n)
{
    std::string file = DIR + "/strace." + std::to_string(pid);
    pid_t tracer = spawn({STRACE_PROGRAM, "-c", "-f", "-o", file, "-p", std::to_string(pid)});
    usleep(500000);
    loadgen(port, 1, 120, n);
    usleep(300000);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    std::string text = zebtest::readFile(file);
    // "100.00    0.01    1    14000    12   total": the calls column.
    size_t at = text.rfind("total");
    if (at == std::string::npos)
        return -1;
    size_t line = text.rfind('\n', at);
    std::vector<std::string> cols;
    std::string l = text.substr(line + 1, at - line - 1);
    for (size_t p = 0; p < l.size();) {
        size_t q = l.find_first_not_of(' ', p);
        if (q == std::string::npos)
            break;
        size_t r = l.find(' ', q);
        cols.push_back(l.substr(q, r - q));
        p = r == std::string::npos ? l.size() : r;
    }
    return cols.size() >= 4 ? std::atof(cols[3].c_str()) / (double)n : -1;
}

long rss(pid_t pid)
{
    std::string text = zebtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6) * 1024;
}

// Opens n idle connections to port from several loopback addresses.
std::vector<int> idle_connections(int port, int n)
{
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ("127.0.1." + std::to_string(1 + i % 200)).c_str(), &a.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            continue;
        }
        out.push_back(s);
    }
    return out;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (getuid() != 0 || !enterSandbox()) {
        std::fprintf(stderr, "zebd_bench: needs root and private namespaces\n");
        return 1;
    }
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
    run({"/bin/mkdir", "-p", DIR + "/logs"}, &out);
    zebtest::writeFile(DIR + "/request", "POST /ZEB HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Authorization: Basic cm9vdDpyb290cHc=\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    // The same bytes as zebd's: its bare status line and the view.
    zebtest::writeFile(DIR + "/reply", "HTTP/1.1 200 OK\r\n\r\n" + reply.body);
    std::string quoted = reply.body;  // JSON holds no single quote
    zebtest::writeFile(DIR + "/nginx.conf",
                       "worker_processes 1;\nuser root;\npid " + DIR + "/nginx.pid;\nerror_log " + DIR +
                           "/logs/error.log;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n"
                           "  access_log off;\n  keepalive_timeout 0;\n  client_body_temp_path " +
                           DIR + "/body;\n  proxy_temp_path " + DIR + "/proxy;\n  fastcgi_temp_path " + DIR +
                           "/fastcgi;\n  uwsgi_temp_path " + DIR + "/uwsgi;\n  scgi_temp_path " + DIR +
                           "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(NGINX_PORT) +
                           ";\n    location /ZEB {\n      default_type application/json;\n      return 200 '" +
                           quoted + "';\n    }\n  }\n}\n");
    pid_t nginx = spawn({NGINX_PROGRAM, "-e", DIR + "/logs/error.log", "-p", DIR, "-c", DIR + "/nginx.conf"});
    pid_t epoll = spawn({EPOLL_SERVER_PROGRAM, std::to_string(EPOLL_PORT), DIR + "/reply"});
    sleep(1);
    // nginx's worker does the serving.
    pid_t nginx_worker = -1;
    {
        std::string kids = zebtest::readFile("/proc/" + std::to_string(nginx) + "/task/" + std::to_string(nginx) +
                                             "/children");
        nginx_worker = kids.empty() ? nginx : (pid_t)std::atol(kids.c_str());
    }

    std::printf("reply: %zu bytes; %d s per run, %d rounds, one request per connection read to its end\n",
                reply.body.size(), seconds, rounds);
    std::printf("%-6s %12s %12s %12s %14s %14s\n", "conns", "zebd req/s", "nginx req/s", "epoll req/s",
                "zebd/nginx", "target >= 1.0");
    bool all_met = true;
    for (int conns : {1, 16, 64}) {
        std::vector<double> ratios;
        double z = 0, n = 0, e = 0;
        for (int r = 0; r < rounds; ++r) {
            z = loadgen(PLAIN_PORT, conns, seconds);
            n = loadgen(NGINX_PORT, conns, seconds);
            e = loadgen(EPOLL_PORT, conns, seconds);
            if (n > 0)
                ratios.push_back(z / n);
        }
        std::sort(ratios.begin(), ratios.end());
        double ratio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
        all_met = all_met && ratio >= 1.0;
        std::printf("%-6d %12.0f %12.0f %12.0f %14.2f %14s\n", conns, z, n, e, ratio, verdict(ratio >= 1.0));
    }

    const long counted = 2000;
    double zs = syscalls_per_request(daemon.pid(), PLAIN_PORT, counted);
    double ns = syscalls_per_request(nginx_worker, NGINX_PORT, counted);
    double es = syscalls_per_request(epoll, EPOLL_PORT, counted);
    all_met = all_met && zs > 0 && zs <= 9.0;
    std::printf("system calls per request (strace -c, %ld requests, 1 connection): zebd %.2f, nginx %.2f, "
                "epoll server %.2f; target zebd <= 9: %s\n",
                counted, zs, ns, es, verdict(zs > 0 && zs <= 9.0));

    const int idle = argc > 3 ? std::atoi(argv[3]) : 10000;
    long before = rss(daemon.pid());
    std::vector<int> held = idle_connections(PLAIN_PORT, idle);
    sleep(2);
    long during = rss(daemon.pid());
    for (int s : held)
        ::close(s);
    // The daemon sees the closes within a pass or two.
    sleep(3);
    curlPost(body);
    sleep(1);
    long after = rss(daemon.pid());
    double per = held.empty() ? 0 : (double)(during - before) / (double)held.size() / 1024.0;
    bool released = after - before <= 2L << 20;
    all_met = all_met && per <= 8.0 && released;
    std::printf("idle connections: %zu held, %.2f KB each (target <= 8 KB: %s); RSS %ld KB before, %ld KB with them, "
                "%ld KB after they closed (released: %s)\n",
                held.size(), per, verdict(per <= 8.0), before / 1024, during / 1024, after / 1024,
                verdict(released));

    kill(nginx, SIGTERM);
    kill(epoll, SIGTERM);
    waitpid(nginx, nullptr, 0);
    waitpid(epoll, nullptr, 0);
    daemon.kill();
    leaveSandbox();
    std::printf("all targets %s\n", all_met ? "met" : "NOT met");
    return 0;
}
