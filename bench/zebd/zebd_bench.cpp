// wrk against zebd and against nginx in the same run: a "-state" view POSTed
// to a plain /ZEB port, one request per connection (Connection: close), and
// nginx (one worker, keep-alive off) answering the same POST with a reply of
// the same size. Prints requests per second and the 99th percentile latency
// of both and their ratios; the target is at least half of nginx's rate and
// a p99 within twice nginx's. Options: seconds per run (default 10),
// connections (default 16).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

const int NGINX_PORT = 18080;

struct Result {
    double rps = 0;
    double p99_ms = 0;
    std::string text;
};

// "Requests/sec:  1234.56" and the "99%  1.23ms" line of wrk --latency.
double latency_ms(const std::string& value)
{
    double v = std::atof(value.c_str());
    if (value.find("us") != std::string::npos)
        return v / 1000.0;
    if (value.find("ms") != std::string::npos)
        return v;
    if (value.find("s") != std::string::npos)
        return v * 1000.0;
    return v;
}

Result wrk(const std::string& url, const std::string& script, int seconds, int connections)
{
    Result r;
    run({WRK_PROGRAM, "-t", "2", "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s", "--latency",
         "-s", script, url},
        &r.text, seconds + 60);
    size_t at = r.text.find("Requests/sec:");
    if (at != std::string::npos)
        r.rps = std::atof(r.text.c_str() + at + 13);
    at = r.text.find(" 99%");
    if (at != std::string::npos) {
        size_t start = r.text.find_first_not_of(' ', at + 4);
        size_t end = r.text.find('\n', start);
        r.p99_ms = latency_ms(r.text.substr(start, end - start));
    }
    return r;
}

std::string lua_quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int connections = argc > 2 ? std::atoi(argv[2]) : 16;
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
    const std::string request = "{\"OperationType\" : \"-state\", \"ObjectType\" : \"QuillonService\", "
                                "\"CLIOperation\" : 1, \"ObjectNames\" : [\"shop\"]}";
    // Wait for the configuration, then take the reply nginx is to send.
    HttpReply reply;
    for (int i = 0; i < 100 && reply.body.find("\"shop\"") == std::string::npos; ++i) {
        reply = curlPost(request);
        usleep(100000);
    }
    if (reply.body.find("\"shop\"") == std::string::npos) {
        std::fprintf(stderr, "zebd_bench: no state view came back\n");
        return 1;
    }

    std::string dir = "/var/zebd-bench";
    std::string out;
    run({"/bin/mkdir", "-p", dir + "/logs"}, &out);
    std::string single_quoted = reply.body;  // JSON holds no single quote
    zebtest::writeFile(dir + "/nginx.conf",
                       "worker_processes 1;\nuser root;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                           "/logs/error.log;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n"
                           "  access_log off;\n  keepalive_timeout 0;\n  client_body_temp_path " +
                           dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
                           "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
                           "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(NGINX_PORT) +
                           ";\n    location /ZEB {\n      default_type application/json;\n      return 200 '" +
                           single_quoted + "';\n    }\n  }\n}\n");
    pid_t nginx = fork();
    if (nginx == 0) {
        execl(NGINX_PROGRAM, NGINX_PROGRAM, "-e", (dir + "/logs/error.log").c_str(), "-p", dir.c_str(), "-c",
              (dir + "/nginx.conf").c_str(), (char*)nullptr);
        _exit(127);
    }
    sleep(1);
    zebtest::writeFile(dir + "/post.lua", "wrk.method = \"POST\"\nwrk.body = " + lua_quote(request) +
                                              "\nwrk.headers[\"Connection\"] = \"close\"\n"
                                              "wrk.headers[\"Authorization\"] = \"Basic cm9vdDpyb290cHc=\"\n"
                                              "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
    Result z = wrk("http://127.0.0.1:" + std::to_string(PLAIN_PORT) + "/ZEB", dir + "/post.lua", seconds, connections);
    Result n = wrk("http://127.0.0.1:" + std::to_string(NGINX_PORT) + "/ZEB", dir + "/post.lua", seconds, connections);
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    daemon.kill();
    leaveSandbox();

    std::printf("reply: %zu bytes; %d s per run, %d connections, one request per connection\n", reply.body.size(),
                seconds, connections);
    std::printf("%-6s %12s %12s\n", "", "requests/s", "p99 ms");
    std::printf("%-6s %12.1f %12.3f\n", "zebd", z.rps, z.p99_ms);
    std::printf("%-6s %12.1f %12.3f\n", "nginx", n.rps, n.p99_ms);
    if (z.rps <= 0 || n.rps <= 0) {
        std::fprintf(stderr, "zebd_bench: a run gave no result\n--- zebd\n%s\n--- nginx\n%s\n", z.text.c_str(),
                     n.text.c_str());
        return 1;
    }
    double rate = z.rps / n.rps;
    double p99 = n.p99_ms > 0 ? z.p99_ms / n.p99_ms : 0;
    std::printf("rate zebd/nginx %.2f (target >= 0.50: %s), p99 zebd/nginx %.2f (target <= 2.00: %s)\n", rate,
                rate >= 0.5 ? "met" : "missed", p99, p99 <= 2.0 ? "met" : "missed");
    return 0;
}
