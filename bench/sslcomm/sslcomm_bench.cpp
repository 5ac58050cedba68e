// Handshakes per second on loopback, full and resumed, between two processes
// of ours (a client here, a server process), and in the same run OpenSSL's
// own `openssl s_time` against `openssl s_server` with the same certificate,
// key, protocol and cipher. Both clients skip certificate verification, as
// s_time does. The target is at least 0.9 of OpenSSL's rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "at_cert.h"
#include "at_memory.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "keystore.h"
#include "sslconn.h"
#include "sslctxmgr.h"
#include "sslsess.h"

extern "C" {
// The prototypes are written out by hand, so they must match the library's definitions. With C
// linkage a wrong parameter list would still link.
int zelkAtSecConnConnectEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*, unsigned,
                           zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnCloseEx(zelkat_connhandle_t*, int);
}

namespace {

const char kCipher[] = "ECDHE-RSA-AES128-GCM-SHA256";

// A library handle as the handle layer makes it: a profile's configuration,
// credential manager, shared context and session cache.
struct Handle {
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    // Both stay null until the first at_client_get_ssl_ctx call for this handle, which fills them
    // together.
    SSL_CTX* ctx = nullptr;
    atssl_scache_t* cache = nullptr;
};

// Opens a handle on a configuration kept in dir. The cipher and cache mode are stored here, before
// any connection, because the SSL_CTX is built once on first request and then reused. A failure
// aborts, as no rate could be measured without a handle.
Handle* open_handle(const std::string& dir, int cache_mode)
{
    auto* h = new Handle();
    at_string_t p{nullptr, 0};
    at_strinit(&p, dir.c_str());
    h->cfg = atconfig_create_local_config(&p);
    at_strfini(&p);
    if (!h->cfg || zelkat_credmgr_t_initialize(&h->cm, h->cfg, nullptr) != 0)
        abort();
    at_string_t v{nullptr, 0};
    at_strinit(&v, kCipher);
    at_config_client_setval(h->cfg, "SSL", "SSLCipherSuite", 0, &v);
    at_strfini(&v);
    at_config_client_setval(h->cfg, "SSL\\Session Cache", "CacheMode", 1, &cache_mode);
    return h;
}

std::string scratch()
{
    // The initializer runs once, so every caller gets the same directory, and forked children
    // inherit its name. mkdtemp overwrites the X characters in place, hence the writable string.
    static std::string dir = [] {
        std::string t = "/tmp/sslbench.XXXXXX";
        char* d = mkdtemp(&t[0]);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

std::string pem_of(X509* x)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied out
    // before BIO_free.
    std::string s(d, size_t(n));
    BIO_free(b);
    return s;
}

void write_file(const std::string& path, const std::string& text)
{
    // Mode 0600 because the private key is written through here too. A short write counts as
    // failure and aborts.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        abort();
    close(fd);
}

// The server's credential: a self-signed certificate for its key-store key,
// also written out with the key for s_server.
struct Setup {
    Handle* server = nullptr;
    Handle* client_full = nullptr;
    Handle* client_resume = nullptr;
    std::string cred, cert_file, key_file;
};

// Builds the handles and the certificate on the first call and returns the same object afterwards.
// OurServer calls it before forking, so that the child inherits the server handle and credential.
Setup& setup()
{
    static Setup s = [] {
        Setup x;
        // Process-wide registration comes before the first handle is opened.
        sslutl_get_at_data_index(0);
        register_OIDs();
        // The last argument is the CacheMode: 2 for the server, 0 for the client that makes full
        // handshakes, 1 for the one that resumes.
        x.server = open_handle(scratch() + "/server", 2);
        x.client_full = open_handle(scratch() + "/client1", 0);
        x.client_resume = open_handle(scratch() + "/client2", 1);
        zelkat_keystore_t* ks = x.server->cm.method->get_keystore(&x.server->cm);
        EVP_PKEY* key = nullptr;
        if (!ks || ks->method->get_privkey(ks, &key) != 0)
            abort();
        X509* c = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        // One name serves as subject and issuer, as a self-signed certificate needs. Both setters
        // copy it, so it can be freed right after.
        X509_set_subject_name(c, n);
        X509_set_issuer_name(c, n);
        X509_NAME_free(n);
        // Seconds since the epoch: the certificate is valid from the start of 2000 to the start of
        // 2099, UTC.
        ASN1_TIME_set(X509_getm_notBefore(c), 946684800);
        ASN1_TIME_set(X509_getm_notAfter(c), 4070908800);
        X509_set_pubkey(c, key);
        // Signing comes last because the signature covers every field set above; a later change
        // would invalidate it.
        X509_sign(c, key, EVP_sha256());
        x.cred = pem_of(c);
        x.cert_file = scratch() + "/cert.pem";
        x.key_file = scratch() + "/key.pem";
        write_file(x.cert_file, x.cred);
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* d = nullptr;
        long len = BIO_get_mem_data(b, &d);
        write_file(x.key_file, std::string(d, size_t(len)));
        BIO_free(b);
        X509_free(c);
        // The certificate took its own reference to the key, and both PEM files are already
        // written, so nothing kept in x depends on this one.
        EVP_PKEY_free(key);
        return x;
    }();
    return s;
}

int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves sin_port at 0, which makes the kernel pick a free port;
    // getsockname below reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0)
        abort();
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        abort();
    return fd;
}

// Our server process: one handshake per connection until it is stopped.
struct OurServer {
    pid_t pid = -1;
    int port = 0;
    OurServer()
    {
        // Setup and listening both come before the fork. The port is then open when the
        // constructor returns, and early connections wait in the backlog until the child accepts,
        // so no start-up delay is needed.
        Setup& s = setup();
        int lfd = listen_loopback(&port);
        pid = fork();
        if (pid == 0) {
            // The child never leaves this loop, so it cannot fall through into the parent's
            // benchmark code. It serves one connection at a time.
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                zelkat_connhandle_t c = nullptr;
                zelkat_credential_t peer = nullptr;
                if (zelkAtSecConnAcceptEx(s.server, fd, const_cast<char*>(s.cred.c_str()), ZELKAT_COMM_VERIFY_NONE,
                                          0, &c, &peer) == 0) {
                    char b[16];
                    int n = 0;
                    zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);   // until the close notification
                }
                zelkAtSecConnCloseEx(&c, 1);
                at_free(peer);
                close(fd);
            }
        }
        // Only the parent gets here; the child keeps its own copy of the listening socket.
        close(lfd);
    }
    ~OurServer()
    {
        // The child has no exit path of its own, so it is killed, then reaped to leave no zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Handshakes per second of wall time over the whole run.
double our_handshakes(benchmark::State& state, Handle* h, const char* peer_id)
{
    // Started before the clock is read, so the fork is not timed. The server lives until this
    // function returns.
    OurServer srv;
    int reused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int fd = connect_loopback(srv.port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        if (zelkAtSecConnConnectEx(h, fd, nullptr, ZELKAT_COMM_VERIFY_NONE, peer_id, 0, &c, &peer) != 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Read while the connection is still open, since the SSL object belongs to it. The sum
        // shows whether a run really resumed: it should be 0 for the full handshakes.
        reused += SSL_session_reused(static_cast<sslconn_t*>(c)->ssl);
        zelkAtSecConnCloseEx(&c, 1);
        at_free(peer);
        close(fd);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 3000 iterations in 2 seconds give 1500. TCP connect and close are part of that
    // time.
    const double rate = secs > 0 ? double(state.iterations()) / secs : 0;
    state.counters["handshakes/s"] = rate;
    state.counters["resumed"] = reused;
    return rate;
}

// Rates by name, such as "ours full", kept for the summary in main. The benchmark library may call
// a function several times while it settles the iteration count; the last call's rate stays.
std::map<std::string, double> g_rates;

void BM_OurFullHandshake(benchmark::State& state)
{
    g_rates["ours full"] = our_handshakes(state, setup().client_full, nullptr);
}

void BM_OurResumedHandshake(benchmark::State& state)
{
    // Every connection passes the same peer id, where the full run passes null.
    g_rates["ours resumed"] = our_handshakes(state, setup().client_resume, "bench-peer");
}

// `openssl s_time` against `openssl s_server`: connections in the given
// real seconds, as s_time counts them.
double s_time_rate(bool reuse, int seconds)
{
    Setup& s = setup();
    int port = 0;
    int probe = listen_loopback(&port);
    // The probe only finds a free port; it must be closed before s_server can bind that number.
    close(probe);
    pid_t srv = fork();
    if (srv == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string accept = "127.0.0.1:" + std::to_string(port);
        // execl is variadic, so the list must end in a null of pointer type, hence the cast.
        execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", s.cert_file.c_str(),
              "-key", s.key_file.c_str(), "-tls1_2", "-cipher", kCipher, "-quiet", "-no_dhe",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // Time for s_server to begin listening; nothing checks that it has.
    usleep(300000);
    std::string cmd = "/usr/bin/openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -time " +
                      std::to_string(seconds) + " -cipher " + kCipher + (reuse ? " -reuse" : " -new") + " 2>&1";
    double rate = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            long n = 0;
            double secs = 0;
            // sscanf returns the number of conversions, whether or not the words after the last
            // one match, so the last line of this shape sets the rate. 6000 connections in 4
            // seconds give 1500. With no such line the rate stays 0.
            if (sscanf(line, "%ld connections in %lf real seconds", &n, &secs) == 2 && secs > 0)
                rate = double(n) / secs;
        }
        pclose(p);
    }
    kill(srv, SIGKILL);
    waitpid(srv, nullptr, 0);
    return rate;
}

void BM_OpenSslFullHandshake(benchmark::State& state)
{
    double rate = 0;
    for (auto _ : state)
        rate = s_time_rate(false, 3);
    state.counters["handshakes/s"] = rate;
    g_rates["openssl full"] = rate;
}

void BM_OpenSslResumedHandshake(benchmark::State& state)
{
    double rate = 0;
    for (auto _ : state)
        rate = s_time_rate(true, 3);
    state.counters["handshakes/s"] = rate;
    g_rates["openssl resumed"] = rate;
}

// Three seconds, like the s_time runs. Those use one iteration, because each iteration is already
// a complete timed run. Real time is used because much of the work happens in other processes.
BENCHMARK(BM_OurFullHandshake)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenSslFullHandshake)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OurResumedHandshake)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenSslResumedHandshake)->Iterations(1)->UseRealTime();

} // namespace

// What the library takes from the handle layer, for the bench's handles.
extern "C" {

// Builds the context and its session cache on the first call and hands out the same context later.
// On failure it returns nonzero and leaves *out untouched. There is no lock, so first calls on one
// handle must not overlap.
int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t*, unsigned, SSL_CTX** out)
{
    auto* h = static_cast<Handle*>(handle);
    if (!h->ctx) {
        h->ctx = sslctxhandler_getctxobject(h);
        if (!h->ctx)
            return 0x700c;
        atssl_init_scache(h, h->ctx, nullptr, &h->cache);
    }
    // Errors left in this thread's OpenSSL queue could make a later SSL_get_error misreport a good
    // operation.
    ERR_clear_error();
    *out = h->ctx;
    return 0;
}

atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle)
{
    // Null until at_client_get_ssl_ctx has built the context.
    return static_cast<Handle*>(handle)->cache;
}

zelkat_credmgr_t* at_client_get_cred_mgr_ctx(zelkat_handle_t handle)
{
    return &static_cast<Handle*>(handle)->cm;
}

atconfig_t* at_client_get_config(zelkat_handle_t handle)
{
    return static_cast<Handle*>(handle)->cfg;
}

} // extern "C"

int main(int argc, char** argv)
{
    // Writing to a socket the peer has closed then fails with EPIPE instead of ending the process.
    // Forked servers inherit this.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* kind : {"full", "resumed"}) {
        // A benchmark that did not run reads as 0 here. Without an OpenSSL rate no line is
        // printed, which also avoids dividing by zero.
        double ours = g_rates[std::string("ours ") + kind], theirs = g_rates[std::string("openssl ") + kind];
        if (theirs > 0)
            printf("%s handshakes: ours %.0f/s, openssl %.0f/s, ratio %.2f (target >= 0.90)\n", kind, ours, theirs,
                   ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
