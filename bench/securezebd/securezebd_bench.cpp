// The real zebd's secure port against OpenSSL's own server, in one run.
//
// Inside private mount and network namespaces: the stand-in broker issues
// the cluster's credential, zebcred (the library's own logon) stores it in
// the daemon's profile, and zebd runs on the real library through the
// loader. The load generator here speaks TLS with OpenSSL directly,
// presenting the credential zebsvc presents on the daemon's host (the local
// cluster's, which the access list admits), and POSTs the body zebsvc sends
// for "-state" of one service; every reply is checked to be the daemon's
// state view. Beside it, "openssl s_server" with the daemon's own key,
// certificate and the cipher the daemon chose serves a file holding that
// reply, and "openssl s_time" (one process per client, their rates summed)
// fetches it. Both run with new sessions per request and with resumed ones;
// the daemon's profile has its session cache on, as "joqat
// setsessioncacheparams -u on" leaves it, so that its port issues tickets.
// A client of the daemon that offers a session and gets a full handshake
// fails the run.
//
// Usage: securezebd_bench [seconds per run (2)] [client counts (1,16,64)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "SessionCacheSetup.h"
#include "StandinBroker.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"
#include "at_crypt.h"

using namespace zebdtest;
using Clock = std::chrono::steady_clock;

namespace {

const int SSERVER_PORT = 14433;
const char* const WORK_DIR = "/var/zebbench";

// Set by SIGINT or SIGTERM: the run ends after the measurement under way,
// and everything it started is stopped as at a normal end.
volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

// The user and system CPU time a process has used so far, in milliseconds.
struct CpuSplit {
    double user = 0, system = 0;
};
CpuSplit cpu_split(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return CpuSplit();
    // After the command: state is field 3, utime and stime fields 14 and 15.
    const char* p = stat.c_str() + paren + 2;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return CpuSplit();
    const double tick = 1000.0 / (double)::sysconf(_SC_CLK_TCK);
    return CpuSplit{(double)utime * tick, (double)stime * tick};
}

// The CPU time a process has used so far, in milliseconds.
double cpu_ms(pid_t pid)
{
    const CpuSplit t = cpu_split(pid);
    return t.user + t.system;
}

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

std::string broker_config()
{
    std::string users;
    for (const char* uuid : {EAST_UUID}) {
        if (!users.empty())
            users += ",";
        users += std::string("{\"type\":\"tul\",\"domain\":\"") + ZEB_DOMAIN_AT + "\",\"name\":\"" + uuid +
                 "\",\"password\":\"" + password_of(uuid) + "\",\"kind\":\"credential\"}";
    }
    return "{\"users\":[" + users + "]}";
}

bool obtain_credential(const standin::StandinBroker& broker, const std::string& uuid, const std::string& dir,
                       std::string* out)
{
    std::string pwfile = dir + ".pw";
    if (!zebtest::writeFile(pwfile, password_of(uuid) + "\n"))
        return false;
    int rc = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM, "--broker",
                  "127.0.0.1:" + std::to_string(broker.port()), "--uuid", uuid, "--domain", ZEB_DOMAIN_AT,
                  "--root-sha1", broker.root_sha1(), "--data-dir", dir},
                 out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", pwfile}});
    ::unlink(pwfile.c_str());
    return rc == 0;
}

// A profile's own credential file (HASH.0 or HASH-BROKER.0 in the store
// directory) and the key store's private key, read with the store's pass
// phrase and written out unencrypted for OpenSSL's programs.
struct Identity {
    std::string chain;      // PEM, leaf first
    std::string key_file;   // PEM, unencrypted
    std::string chain_file;
    std::string rest_file;  // the chain without its leaf (empty: none)
    int certificates = 0;
    std::string trusted;    // the profile's trusted directory
};

bool find_files(const std::string& dir, std::vector<std::string>* credential_files, std::string* key_file,
                std::string* trusted)
{
    std::string out;
    run({"/usr/bin/find", dir, "-type", "f"}, &out);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string path = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        std::string base = path.substr(path.rfind('/') + 1);
        if (base == "PrivKeyFile.pem")
            *key_file = path;
        else if (base.size() > 2 && base.compare(base.size() - 2, 2, ".0") == 0 &&
                 path.find("/trusted/") == std::string::npos && path.find("/keystore/") == std::string::npos)
            credential_files->push_back(path);
        else if (path.find("/trusted/") != std::string::npos)
            *trusted = path.substr(0, path.rfind('/'));
    }
    return !credential_files->empty() && !key_file->empty() && !trusted->empty();
}

bool load_identity(const std::string& dir, const std::string& name, Identity* id)
{
    std::vector<std::string> creds;
    std::string key_path;
    if (!find_files(dir, &creds, &key_path, &id->trusted)) {
        std::string out;
        run({"/usr/bin/find", dir}, &out);
        std::fprintf(stderr, "securezebd_bench: no credential, key or trusted directory in %s:\n%s", dir.c_str(),
                     out.c_str());
        return false;
    }
    id->chain = readFile(creds.front());
    FILE* f = std::fopen(key_path.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, key_cb, nullptr) : nullptr;
    if (f != nullptr)
        std::fclose(f);
    if (key == nullptr) {
        std::fprintf(stderr, "securezebd_bench: cannot read %s\n", key_path.c_str());
        return false;
    }
    id->key_file = std::string(WORK_DIR) + "/" + name + ".key";
    id->chain_file = std::string(WORK_DIR) + "/" + name + ".pem";
    FILE* out = std::fopen(id->key_file.c_str(), "w");
    bool ok = out != nullptr && ::fchmod(fileno(out), 0600) == 0 &&
              PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr)
        std::fclose(out);
    EVP_PKEY_free(key);
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    for (size_t at = id->chain.find(begin); at != std::string::npos; at = id->chain.find(begin, at + 1))
        ++id->certificates;
    size_t second = id->chain.find(begin, id->chain.find(begin) + 1);
    if (second != std::string::npos) {
        id->rest_file = std::string(WORK_DIR) + "/" + name + "-rest.pem";
        ok = ok && zebtest::writeFile(id->rest_file, id->chain.substr(second));
    }
    return ok && zebtest::writeFile(id->chain_file, id->chain);
}

// One measured run of the load generator.
struct LoadResult {
    long ok = 0;
    long failed = 0;
    long resumed = 0;
    long offered = 0;       // requests that offered a session
    long not_resumed = 0;   // of those, the ones that got a full handshake
    double seconds = 0;
    double p99_ms = 0;
    std::string failure;  // the first one seen
    double rate() const { return seconds > 0 ? ok / seconds : 0; }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Where one request's time went, as its client saw it, in milliseconds:
// connect, handshake, request written, reply's first bytes, the rest of the
// reply to the server's close, the client's own close.
const char* const PHASE_NAMES[] = {"connect", "handshake", "write", "first reply", "to close", "close"};
const int PHASES = 6;
struct Phases {
    double ms[PHASES] = {};
};

// One request over a new connection: the reply read until the server
// closes, the session kept for the next request when resuming.
bool one_request(SSL_CTX* ctx, const sockaddr_in& to, const std::string& request, SSL_SESSION** session,
                 std::string* reply, bool* resumed, std::string* error, bool* offered = nullptr,
                 Phases* phases = nullptr)
{
    Clock::time_point at[PHASES + 1];
    at[0] = Clock::now();
    reply->clear();
    *resumed = false;
    if (offered != nullptr)
        *offered = session != nullptr && *session != nullptr;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    at[1] = Clock::now();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr)
        SSL_set_session(ssl, *session);
    bool ok = false;
    const int connected = SSL_connect(ssl);
    at[2] = Clock::now();
    if (connected != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        *error = std::string("handshake: ") + text;
    } else if (SSL_write(ssl, request.data(), (int)request.size()) != (int)request.size()) {
        *error = "write failed";
    } else {
        char buf[16384];
        int n;
        at[3] = at[4] = Clock::now();
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            if (reply->empty())
                at[4] = Clock::now();
            reply->append(buf, (size_t)n);
        }
        at[5] = Clock::now();
        ok = true;
        *resumed = SSL_session_reused(ssl) == 1;
        if (session != nullptr) {
            SSL_SESSION_free(*session);
            *session = SSL_get1_session(ssl);
        }
    }
    // As s_time does: the server has closed, nothing more is sent.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
    ::close(fd);
    at[6] = Clock::now();
    if (ok && phases != nullptr)
        for (int i = 0; i < PHASES; ++i)
            phases->ms[i] = std::chrono::duration<double, std::milli>(at[i + 1] - at[i]).count();
    ERR_clear_error();
    return ok;
}

LoadResult load(SSL_CTX* ctx, int port, const std::string& request, const std::function<bool(const std::string&)>& good,
                int clients, double seconds, bool resume)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    struct PerThread {
        long ok = 0, failed = 0, resumed = 0, offered = 0, not_resumed = 0;
        std::vector<double> latencies;
        std::string failure;
    };
    std::vector<PerThread> per((size_t)clients);
    std::atomic<bool> go{false};
    Clock::time_point start, stop;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            PerThread& me = per[(size_t)i];
            me.latencies.reserve(65536);
            std::string reply, error;
            SSL_SESSION* session = nullptr;
            while (!go.load())
                std::this_thread::yield();
            while (Clock::now() < stop && !interrupted) {
                Clock::time_point t = Clock::now();
                bool resumed = false, offered = false;
                error.clear();
                bool sent =
                    one_request(ctx, to, request, resume ? &session : nullptr, &reply, &resumed, &error, &offered);
                double ms = ms_since(t);
                if (sent && good(reply)) {
                    ++me.ok;
                    me.resumed += resumed ? 1 : 0;
                    me.offered += offered ? 1 : 0;
                    me.not_resumed += offered && !resumed ? 1 : 0;
                    me.latencies.push_back(ms);
                } else {
                    ++me.failed;
                    if (me.failure.empty())
                        me.failure = sent ? "reply: " + reply.substr(0, 300) : error;
                }
            }
            SSL_SESSION_free(session);
        });
    start = Clock::now();
    stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    LoadResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (PerThread& p : per) {
        r.ok += p.ok;
        r.failed += p.failed;
        r.resumed += p.resumed;
        r.offered += p.offered;
        r.not_resumed += p.not_resumed;
        all.insert(all.end(), p.latencies.begin(), p.latencies.end());
        if (r.failure.empty())
            r.failure = p.failure;
    }
    if (!all.empty()) {
        size_t at = std::min(all.size() - 1, (size_t)(0.99 * (double)all.size()));
        std::nth_element(all.begin(), all.begin() + (long)at, all.end());
        r.p99_ms = all[at];
    }
    return r;
}

// "openssl s_time", one process per client at once: the summed rate of
// connections each completed over its own wall-clock time, and how many of
// them resumed a session.
struct STimeResult {
    double rate = 0;
    long connections = 0;
    long resumed = 0;
    std::string failure;
};

// s_time prints one character per connection on lines of their own: "r"
// for a resumed session, another for a new one.
long resumed_marks(const std::string& text)
{
    long n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("r*t3") == std::string::npos)
            n += (long)std::count(line.begin(), line.end(), 'r');
        start = end + 1;
    }
    return n;
}

// In a forked child: becomes openssl with args (args[0] included); exits
// with 127 when it cannot.
[[noreturn]] void exec_openssl(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::execv(OPENSSL_PROGRAM, argv.data());
    ::_exit(127);
}

STimeResult s_time(const std::string& cipher, const Identity& client, const std::string& page, int clients,
                   double seconds, bool resume)
{
    struct Proc {
        pid_t pid;
        std::string out;
        Clock::time_point started;
    };
    std::vector<Proc> procs;
    std::fflush(stdout);
    int whole = std::max(1, (int)(seconds + 0.5));
    for (int i = 0; i < clients; ++i) {
        Proc p;
        p.out = std::string(WORK_DIR) + "/s_time." + std::to_string(i);
        p.started = Clock::now();
        p.pid = ::fork();
        if (p.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            FILE* f = std::freopen(p.out.c_str(), "w", stdout);
            (void)f;
            ::dup2(fileno(stdout), 2);
            std::vector<std::string> args{OPENSSL_PROGRAM, "s_time", "-connect",
                                          "127.0.0.1:" + std::to_string(SSERVER_PORT), resume ? "-reuse" : "-new",
                                          "-time", std::to_string(whole), "-tls1_2", "-cipher", cipher, "-cert",
                                          client.chain_file, "-key", client.key_file, "-www", page};
            // s_time loads the leaf alone; with the rest of the chain in its
            // store the SSL library sends the whole chain, as the daemon's
            // clients and this load generator do, so that s_server decodes
            // and checks as many certificates as zebd.
            if (!client.rest_file.empty()) {
                args.push_back("-CAfile");
                args.push_back(client.rest_file);
            }
            exec_openssl(args);
        }
        procs.push_back(p);
    }
    STimeResult r;
    for (Proc& p : procs) {
        int st = 0;
        ::waitpid(p.pid, &st, 0);
        double wall = std::chrono::duration<double>(Clock::now() - p.started).count();
        std::string text = readFile(p.out);
        // "N connections in X.XXs; ..." is of the timed loop (with -reuse,
        // after one new connection); the dots and stars count new and
        // resumed connections.
        size_t at = text.rfind(" connections in ");
        size_t line = at == std::string::npos ? at : text.rfind('\n', at);
        long n = at == std::string::npos ? -1 : std::atol(text.c_str() + (line == std::string::npos ? 0 : line + 1));
        if (n < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            if (r.failure.empty())
                r.failure = text.substr(0, 400);
            continue;
        }
        r.connections += n;
        r.rate += wall > 0 ? n / wall : 0;
        if (resume)
            r.resumed += resumed_marks(text);
    }
    return r;
}

std::string join_headers_and_body(const std::string& body, int port)
{
    return "POST /ZEB HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

std::vector<int> parse_counts(const char* text)
{
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        int n = std::atoi(p);
        if (n > 0)
            out.push_back(n);
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return out;
}

struct Server {
    pid_t pid = -1;
    ~Server() { stop(); }
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

bool wait_for_port(int port, int seconds)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// SECUREZEBD_PAIRED=<n>: one client alternates n new-session requests to
// each server, one to zebd, the next to s_server, so that a drift of the
// machine weighs on both alike, and prints the median of each phase of a
// request on each, with their ratio. Answers whether zebd's requests take
// longer, and where, beyond the spread between the timed runs.
bool paired(SSL_CTX* ctx, int n, const std::string& request, const std::function<bool(const std::string&)>& good,
            const std::string& get, const std::function<bool(const std::string&)>& is_file)
{
    sockaddr_in to[2] = {};
    const int ports[2] = {SECURE_PORT, SSERVER_PORT};
    for (int w = 0; w < 2; ++w) {
        to[w].sin_family = AF_INET;
        to[w].sin_port = htons((uint16_t)ports[w]);
        ::inet_pton(AF_INET, "127.0.0.1", &to[w].sin_addr);
    }
    std::vector<double> ms[2][PHASES + 1];  // the last: the whole request
    std::string reply, error;
    bool resumed = false;
    for (int i = 0; i < 2 * n && !interrupted; ++i) {
        const int w = i % 2;
        Phases p;
        if (!one_request(ctx, to[w], w == 0 ? request : get, nullptr, &reply, &resumed, &error, nullptr, &p) ||
            !(w == 0 ? good(reply) : is_file(reply))) {
            std::fprintf(stderr, "securezebd_bench: paired request to %s failed: %s %s\n", w == 0 ? "zebd" : "s_server",
                         error.c_str(), reply.substr(0, 200).c_str());
            return false;
        }
        double whole = 0;
        for (int k = 0; k < PHASES; ++k) {
            ms[w][k].push_back(p.ms[k]);
            whole += p.ms[k];
        }
        ms[w][PHASES].push_back(whole);
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::printf("paired, new sessions, 1 client, %d requests each, median ms: phase zebd s_server (ratio)\n", n);
    for (int k = 0; k <= PHASES; ++k) {
        const double z = median(ms[0][k]), o = median(ms[1][k]);
        std::printf("  %-12s %7.3f %7.3f (%.2f)\n", k < PHASES ? PHASE_NAMES[k] : "whole", z, o, o > 0 ? z / o : 0.0);
    }
    std::fflush(stdout);
    return true;
}

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::vector<int> counts = parse_counts(argc > 2 ? argv[2] : "1,16,64");
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (seconds <= 0 || counts.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: securezebd_bench [seconds per run] [client counts, e.g. 1,16,64] [rounds]\n");
        return 2;
    }
    if (getuid() != 0 || !enterSandbox()) {
        std::fprintf(stderr, "securezebd_bench: needs root and private namespaces\n");
        return 1;
    }
    // Declared first, so it goes last, after the daemon and the broker.
    struct SandboxGuard {
        ~SandboxGuard() { leaveSandbox(); }
    } sandbox_guard;
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::string out;
    // Short-lived connections by the ten thousand: ports and TIME_WAIT of
    // this namespace only.
    run({"/bin/sh", "-c",
         "sysctl -qw net.ipv4.ip_local_port_range='1024 65000' net.ipv4.tcp_tw_reuse=1 "
         "net.core.somaxconn=4096"},
        &out);
    resetFiles();
    run({"/bin/mkdir", "-p", WORK_DIR}, &out);
    auto broker = std::make_unique<standin::StandinBroker>(broker_config());
    if (!broker->ready()) {
        std::fprintf(stderr, "securezebd_bench: the stand-in broker did not start\n");
        return 1;
    }
    if (!obtain_credential(*broker, EAST_UUID, DATA_DIR, &out)) {
        std::fprintf(stderr, "securezebd_bench: zebcred failed:\n%s", out.c_str());
        return 1;
    }
    Identity east;
    if (!load_identity(DATA_DIR, "east", &east))
        return 1;
    if (!enableSessionCache(DATA_DIR)) {
        std::fprintf(stderr, "securezebd_bench: the daemon's session cache could not be turned on\n");
        return 1;
    }
    // The daemon makes its server context again while the trust files it
    // was made from are younger than the file system's clock can tell
    // apart; the runs begin once they are older.
    const Clock::time_point settled = Clock::now() + std::chrono::seconds(3);

    // The body zebsvc sends for "-state shop" from this host's configuration.
    std::string body;
    if (run({REQUEST_PROGRAM, "shop"}, &body) != 0 || body.find("-state") == std::string::npos) {
        std::fprintf(stderr, "securezebd_bench: no request body:\n%s", body.c_str());
        return 1;
    }
    const std::string request = join_headers_and_body(body, SECURE_PORT);

    // SECUREZEBD_ZEBD=<program>: another build of zebd, for comparisons.
    std::vector<std::string> launcher;
    if (const char* other = std::getenv("SECUREZEBD_ZEBD"))
        launcher = {"/bin/sh", "-c", std::string("shift; exec '") + other + "' \"$@\"", "sh"};
    Daemon daemon;
    if (!daemon.start({"-foreground"}, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}}, launcher)) {
        std::fprintf(stderr, "securezebd_bench: zebd did not start\n");
        return 1;
    }
    auto until = Clock::now() + std::chrono::seconds(30);
    while (daemon.output().find("R-16-25-40117") == std::string::npos && daemon.running() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!wait_for_port(SECURE_PORT, 10)) {
        std::fprintf(stderr, "securezebd_bench: zebd's secure port is not open\n%s", daemon.output().c_str());
        return 1;
    }

    // The client: the local cluster's credential as zebsvc presents it, TLS
    // 1.2 at most as the daemon, the server's certificate not checked
    // (s_time checks none either).
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx, east.chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, east.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "securezebd_bench: the credential does not load\n");
        return 1;
    }

    // The daemon's state view: wait until its configuration is in, take the
    // reply, and learn the cipher it chose.
    auto is_state_view = [](const std::string& reply) {
        return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 && reply.find("{\"QuillonServices\"") != std::string::npos &&
               reply.find("\"shop\"") != std::string::npos;
    };
    std::string reply, error, cipher;
    bool resumed = false;
    until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)SECURE_PORT);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (one_request(ctx, to, request, nullptr, &reply, &resumed, &error) && is_state_view(reply))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!is_state_view(reply)) {
        std::fprintf(stderr, "securezebd_bench: no state view came back: %s\n%s\n%s", error.c_str(), reply.c_str(),
                     daemon.output().c_str());
        return 1;
    }
    {
        // The cipher the daemon picks for this client.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)SECURE_PORT);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        SSL* ssl = SSL_new(ctx);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && SSL_set_fd(ssl, fd) == 1 &&
            SSL_connect(ssl) == 1)
            cipher = SSL_get_cipher_name(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    if (cipher.empty()) {
        std::fprintf(stderr, "securezebd_bench: no cipher learnt\n");
        return 1;
    }
    SSL_CTX_set_cipher_list(ctx, cipher.c_str());

    // OpenSSL's server: the daemon's key, chain and cipher, asking for and
    // checking the client's certificate as the daemon does, serving the
    // daemon's reply body as a file.
    size_t head_end = reply.find("\r\n\r\n");
    std::string reply_body = head_end == std::string::npos ? reply : reply.substr(head_end + 4);
    zebtest::writeFile(std::string(WORK_DIR) + "/state.json", reply_body);
    std::string ca_file = std::string(WORK_DIR) + "/ca.pem";
    run({"/bin/sh", "-c", "cat " + east.trusted + "/* " + east.chain_file + " > " + ca_file}, &out);
    Server sserver;
    std::fflush(stdout);
    sserver.pid = ::fork();
    if (sserver.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(WORK_DIR) != 0)
            ::_exit(127);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> args{OPENSSL_PROGRAM, "s_server", "-accept", "127.0.0.1:" + std::to_string(SSERVER_PORT),
                                      "-cert", east.chain_file, "-key", east.key_file, "-tls1_2", "-cipher", cipher,
                                      "-verify", "4", "-CAfile", ca_file, "-WWW", "-quiet"};
        if (!east.rest_file.empty()) {
            args.push_back("-cert_chain");
            args.push_back(east.rest_file);
        }
        exec_openssl(args);
    }
    if (!wait_for_port(SSERVER_PORT, 10)) {
        std::fprintf(stderr, "securezebd_bench: s_server did not start\n");
        return 1;
    }
    const std::string page = "/state.json";
    const std::string get = "GET " + page + " HTTP/1.0\r\n\r\n";
    auto is_file = [&](const std::string& r) {
        return r.compare(0, 12, "HTTP/1.0 200") == 0 && r.size() >= reply_body.size() &&
               r.compare(r.size() - reply_body.size(), reply_body.size(), reply_body) == 0;
    };
    if (!one_request(ctx, [] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons((uint16_t)SSERVER_PORT);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            return to;
        }(), get, nullptr, &reply, &resumed, &error) || !is_file(reply)) {
        std::fprintf(stderr, "securezebd_bench: s_server does not serve the reply: %s %s\n", error.c_str(),
                     reply.substr(0, 200).c_str());
        return 1;
    }

    std::this_thread::sleep_until(settled);
    std::printf("zebd on the real library, %s, TLS 1.2; the client presents the cluster's own credential, the\n"
                "servers the daemon's (chains of %d certificates)\n",
                cipher.c_str(), east.certificates);
    std::printf("request: %zu bytes (zebsvc -state shop), reply: %zu bytes; %.1f s per run, %d round%s, the three\n"
                "runs (s_time, zebd, this client against s_server) in turn, zebd between its references, their order\n"
                "reversed every other round\n",
                request.size(), reply.size(), seconds, rounds, rounds == 1 ? "" : "s");
    if (const char* n = std::getenv("SECUREZEBD_PAIRED")) {
        if (std::atoi(n) <= 0 || !paired(ctx, std::atoi(n), request, is_state_view, get, is_file))
            return 1;
    }
    std::printf("%-8s %7s | %10s %8s %6s %5s %7s | %10s %5s %7s | %10s %8s %5s %7s | %5s %5s\n", "sessions",
                "clients", "zebd req/s", "p99 ms", "failed", "resum", "cpu ms", "s_time c/s", "resum", "cpu ms",
                "ossl req/s", "p99 ms", "resum", "cpu ms", "ratio", "same");
    struct Row {
        bool resume;
        int clients;
        double ratio;        // zebd req/s / s_time c/s
        double same;         // zebd req/s / this client's req/s against s_server
        double cpu_ratio;    // server CPU per request, zebd / s_server under s_time
        double cpu_same;     // the same under this client
    };
    std::vector<Row> rows;
    bool all_good = true;
    long offered = 0, not_resumed = 0;
    const char* perf_file = std::getenv("SECUREZEBD_PERF");
    const char* perf_run = std::getenv("SECUREZEBD_PERF_RUN");
    const char* perf_sserver_file = std::getenv("SECUREZEBD_PERF_SSERVER");
    const bool perf_resumed = perf_run != nullptr && std::strcmp(perf_run, "resumed") == 0;
    const char* stat_prefix = std::getenv("SECUREZEBD_STAT");
    for (int round = 0; round < rounds; ++round)
        for (bool resume : {false, true})
            for (int n : counts) {
                if (interrupted)
                    break;
                LoadResult z, o;
                STimeResult s;
                double zebd_cpu = 0, sserver_cpu = 0, ossl_cpu = 0;
                auto start_perf = [&](const char* file, pid_t pid) -> pid_t {
                    if (file == nullptr || round != 0 || resume != perf_resumed || n != counts.back())
                        return -1;
                    std::fflush(stdout);
                    pid_t perf = ::fork();
                    if (perf == 0) {
                        ::execlp("perf", "perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "--call-graph",
                                 "dwarf,32768", "-p", std::to_string(pid).c_str(), "-o", file, (char*)nullptr);
                        ::_exit(127);
                    }
                    return perf;
                };
                // SECUREZEBD_STAT=<prefix>: counts of the same run as the
                // recorder's (CPU, faults, switches, system calls by kind)
                // into <prefix>.zebd, <prefix>.s_time and <prefix>.ossl, and
                // the user and system CPU time with the request count into
                // the same names ending in ".cpu".
                struct Stat {
                    pid_t perf = -1, of = -1;
                    CpuSplit before;
                    std::string file;
                };
                auto start_stat = [&](const char* which, pid_t pid) -> Stat {
                    Stat st;
                    if (stat_prefix == nullptr || round != 0 || resume != perf_resumed || n != counts.back())
                        return st;
                    st.file = std::string(stat_prefix) + "." + which;
                    st.of = pid;
                    std::fflush(stdout);
                    st.perf = ::fork();
                    if (st.perf == 0) {
                        ::execlp("perf", "perf", "stat", "-x", ",", "-e",
                                 "task-clock,minor-faults,major-faults,context-switches,raw_syscalls:sys_enter,"
                                 "syscalls:sys_enter_*",
                                 "-p", std::to_string(pid).c_str(), "-o", st.file.c_str(), (char*)nullptr);
                        ::_exit(127);
                    }
                    // perf attaches before the run starts.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    st.before = cpu_split(pid);
                    return st;
                };
                auto stop_stat = [](const Stat& st, long requests) {
                    if (st.perf <= 0)
                        return;
                    const CpuSplit after = cpu_split(st.of);
                    ::kill(st.perf, SIGINT);
                    ::waitpid(st.perf, nullptr, 0);
                    zebtest::writeFile(st.file + ".cpu", "user_ms " + std::to_string(after.user - st.before.user) +
                                                             "\nsystem_ms " +
                                                             std::to_string(after.system - st.before.system) +
                                                             "\nrequests " + std::to_string(requests) + "\n");
                };
                auto stop_perf = [](pid_t perf) {
                    if (perf > 0) {
                        ::kill(perf, SIGINT);
                        ::waitpid(perf, nullptr, 0);
                    }
                };
                auto run_zebd = [&] {
                    pid_t perf = start_perf(perf_file, daemon.pid());
                    Stat stat = start_stat("zebd", daemon.pid());
                    double before = cpu_ms(daemon.pid());
                    z = load(ctx, SECURE_PORT, request, is_state_view, n, seconds, resume);
                    zebd_cpu = cpu_ms(daemon.pid()) - before;
                    stop_perf(perf);
                    stop_stat(stat, z.ok + z.failed);
                };
                auto run_s_time = [&] {
                    const std::string perf_s_time =
                        perf_sserver_file != nullptr ? std::string(perf_sserver_file) + ".s_time" : std::string();
                    pid_t perf = start_perf(perf_sserver_file != nullptr ? perf_s_time.c_str() : nullptr, sserver.pid);
                    Stat stat = start_stat("s_time", sserver.pid);
                    double before = cpu_ms(sserver.pid);
                    s = s_time(cipher, east, page, n, seconds, resume);
                    sserver_cpu = cpu_ms(sserver.pid) - before;
                    stop_perf(perf);
                    stop_stat(stat, s.connections + (resume ? n : 0));
                };
                auto run_ossl = [&] {
                    pid_t perf = start_perf(perf_sserver_file, sserver.pid);
                    Stat stat = start_stat("ossl", sserver.pid);
                    double before = cpu_ms(sserver.pid);
                    o = load(ctx, SSERVER_PORT, get, is_file, n, seconds, resume);
                    ossl_cpu = cpu_ms(sserver.pid) - before;
                    stop_perf(perf);
                    stop_stat(stat, o.ok + o.failed);
                };
                // A drift of the machine during a round weighs on both sides:
                // zebd runs between its two references, right beside each.
                if (round % 2 == 0) {
                    run_s_time();
                    run_zebd();
                    run_ossl();
                } else {
                    run_ossl();
                    run_zebd();
                    run_s_time();
                }
                // s_time's first connection in -reuse mode is not in its count.
                long s_total = s.connections + (resume ? n : 0);
                double zebd_per = z.ok + z.failed > 0 ? zebd_cpu / (z.ok + z.failed) : 0.0;
                double sserver_per = s_total > 0 ? sserver_cpu / s_total : 0.0;
                double ossl_per = o.ok + o.failed > 0 ? ossl_cpu / (o.ok + o.failed) : 0.0;
                Row row{resume, n, s.rate > 0 ? z.rate() / s.rate : 0, o.rate() > 0 ? z.rate() / o.rate() : 0,
                        sserver_per > 0 ? zebd_per / sserver_per : 0, ossl_per > 0 ? zebd_per / ossl_per : 0};
                rows.push_back(row);
                offered += z.offered;
                not_resumed += z.not_resumed;
                std::printf("%-8s %7d | %10.1f %8.2f %6ld %4.0f%% %7.3f | %10.1f %4.0f%% %7.3f | %10.1f %8.2f %4.0f%% "
                            "%7.3f | %5.2f %5.2f\n",
                            resume ? "resumed" : "full", n, z.rate(), z.p99_ms, z.failed,
                            z.ok > 0 ? 100.0 * z.resumed / z.ok : 0.0, zebd_per, s.rate,
                            s.connections > 0 ? 100.0 * s.resumed / s.connections : 0.0, sserver_per, o.rate(),
                            o.p99_ms, o.ok > 0 ? 100.0 * o.resumed / o.ok : 0.0, ossl_per, row.ratio, row.same);
                std::fflush(stdout);
                if (z.failed > 0)
                    std::fprintf(stderr, "  zebd: %ld failed, first: %s\n", z.failed, z.failure.c_str());
                if (z.not_resumed > 0)
                    std::fprintf(stderr, "  zebd: %ld of %ld offered sessions got a full handshake\n", z.not_resumed,
                                 z.offered);
                if (o.failed > 0)
                    std::fprintf(stderr, "  s_server: %ld failed, first: %s\n", o.failed, o.failure.c_str());
                if (!s.failure.empty())
                    std::fprintf(stderr, "  s_time: %s\n", s.failure.c_str());
                all_good = all_good && z.failed == 0 && z.ok > 0 && s.failure.empty();
            }
    std::printf("zebd: the daemon's -state replies; s_time: openssl s_time against openssl s_server (same key,\n"
                "chain, cipher, client certificate asked and checked, the client's whole chain sent), one process\n"
                "per client, rates summed; ossl: this load generator against the same s_server, presenting the\n"
                "whole chain as against zebd; resum: sessions resumed; cpu ms: the server's CPU time per request;\n"
                "ratio: zebd req/s / s_time c/s; same: zebd req/s / ossl req/s. Below: min/median/max over the\n"
                "rounds, each target judged on the median.\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    // min/median/max of one figure over the rounds of a row kind.
    struct Spread {
        double min, med, max;
    };
    auto spread = [&](bool resume, int clients, double Row::*field) {
        std::vector<double> v;
        for (const Row& r : rows)
            if (r.resume == resume && r.clients == clients)
                v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        if (v.empty())
            return Spread{0, 0, 0};
        const size_t k = v.size() / 2;
        const double med = v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
        return Spread{v.front(), med, v.back()};
    };
    for (bool resume : {false, true})
        for (int n : counts) {
            if (!resume && n != 1)
                continue;
            const Spread ratio = spread(resume, n, &Row::ratio), same = spread(resume, n, &Row::same);
            std::printf("%s handshakes, %d client%s: zebd / s_server %.2f/%.2f/%.2f under s_time, %.2f/%.2f/%.2f "
                        "under the same client (target >= 1.00: %s, %s)\n",
                        resume ? "resumed" : "full", n, n == 1 ? "" : "s", ratio.min, ratio.med, ratio.max, same.min,
                        same.med, same.max, verdict(ratio.med >= 1.0), verdict(same.med >= 1.0));
            if (resume)
                continue;
            const Spread cpu = spread(false, 1, &Row::cpu_ratio), cpu_same = spread(false, 1, &Row::cpu_same);
            std::printf("full handshakes, 1 client: server CPU per handshake zebd / s_server %.2f/%.2f/%.2f under "
                        "s_time, %.2f/%.2f/%.2f under the same client (target <= 1.10: %s, %s)\n",
                        cpu.min, cpu.med, cpu.max, cpu_same.min, cpu_same.med, cpu_same.max,
                        verdict(cpu.med > 0 && cpu.med <= 1.1), verdict(cpu_same.med > 0 && cpu_same.med <= 1.1));
        }
    std::printf("sessions offered to zebd: %ld, resumed: %ld (target: every one: %s)\n", offered,
                offered - not_resumed, verdict(not_resumed == 0));
    if (not_resumed > 0) {
        std::fprintf(stderr, "securezebd_bench: FAILED: %ld of %ld sessions offered to zebd got a full handshake\n",
                     not_resumed, offered);
        all_good = false;
    }
    if (interrupted)
        std::printf("interrupted\n");
    sserver.stop();
    SSL_CTX_free(ctx);
    daemon.kill();
    broker.reset();
    return all_good && !interrupted ? 0 : 1;
}
