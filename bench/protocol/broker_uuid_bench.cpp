// Broker UUID requests (connect, TLS with the broker's chain verified,
// request 26, reply, close) to the stand-in broker, and in the same run a
// bare OpenSSL client doing the same: verified handshake, the same 17 bytes,
// the reply read, close_notify. Prints round trips per second and the
// client's CPU time per round trip; the target is at most 1.2 times the
// bare client's CPU.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "StandinBroker.h"
#include "at_cert.h"
#include "at_memory.h"
#include "at_protocol.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "sslctxmgr.h"
#include "sslsess.h"

namespace {

// Reaches the library as an opaque handle and is cast back by the extern "C" functions at the end.
// The context and cache are filled in by the first context request, not by setup.
struct Handle {
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    SSL_CTX* ctx = nullptr;
    atssl_scache_t* cache = nullptr;
};

struct Setup {
    std::unique_ptr<standin::StandinBroker> broker;
    std::unique_ptr<zebtest::TempDir> dir;
    Handle handle;
    std::string root_file;
};

// Runs its steps once, on the first call. The broker has to be up before its root certificate can
// be fetched, and the configuration has to exist before the trusted directory can be asked for.
Setup& setup()
{
    static Setup s = [] {
        Setup x;
        sslutl_get_at_data_index(0);
        register_OIDs();
        x.broker = std::make_unique<standin::StandinBroker>("{}");
        if (!x.broker->ready())
            abort();
        x.dir = std::make_unique<zebtest::TempDir>("uuidbench");
        at_string_t p{nullptr, 0};
        at_strinit(&p, (x.dir->path() + "/client").c_str());
        x.handle.cfg = atconfig_create_local_config(&p);
        at_strfini(&p);
        if (!x.handle.cfg || zelkat_credmgr_t_initialize(&x.handle.cm, x.handle.cfg, nullptr) != 0)
            abort();
        // Trust the stand-in's root in the profile's trusted directory.
        at_string_t trusted{nullptr, 0};
        if (x.handle.cm.method->get_trusted_store_directory(&x.handle.cm, &trusted) != 0)
            abort();
        // The directory must exist before the certificate is written into it, because writeFile is
        // given only the final path.
        zebtest::runProgram({"/bin/mkdir", "-p", at_conststr(&trusted)});
        std::string root = x.broker->root_pem();
        BIO* b = BIO_new_mem_buf(root.data(), int(root.size()));
        X509* r = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (!r)
            abort();
        char name[32];
        // The name follows OpenSSL's hashed directory layout: the subject hash padded to eight hex
        // digits, then ".0" for the first certificate with that hash. A hash of 0xabc gives
        // "/00000abc.0".
        snprintf(name, sizeof name, "/%08lx.0",
                 X509_NAME_hash_ex(X509_get_subject_name(r), nullptr, nullptr, nullptr));
        X509_free(r);
        if (!zebtest::writeFile(std::string(at_conststr(&trusted)) + name, root))
            abort();
        at_strfini(&trusted);
        x.root_file = x.dir->path() + "/root.pem";
        // A copy under a fixed name for the bare client, which loads a file rather than a hashed
        // directory.
        zebtest::writeFile(x.root_file, root);
        return x;
    }();
    return s;
}

// Sums user and kernel time of every thread in this process; work done in a separate process is
// not counted.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Filled by report and read by main. A repeated run of the same benchmark replaces its earlier
// value.
std::map<std::string, double> g_cpu_per_trip;
std::map<std::string, double> g_trips_per_second;

// Divides the totals by the number of round trips: 2000 trips with 0.8 s of CPU in 4 s come out as
// 400 us each and 500 per second.
void report(benchmark::State& state, const char* name, double cpu, double wall)
{
    double trips = double(state.iterations());
    state.counters["trips/s"] = trips / wall;
    state.counters["cpu_us/trip"] = cpu / trips * 1e6;
    g_cpu_per_trip[name] = cpu / trips;
    g_trips_per_second[name] = trips / wall;
}

void BM_LibraryUuid(benchmark::State& state)
{
    Setup& s = setup();
    std::string host = "127.0.0.1";
    zelkat_brokerinfo_t broker{&host[0], s.broker->port()};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Starts empty in each iteration and is released at its end, so one reply's memory is not
        // carried into the next.
        at_string_t uuid{nullptr, 0};
        if (get_uuid_info(&s.handle, &broker, &uuid) != 0) {
            state.SkipWithError("request failed");
            break;
        }
        at_strfini(&uuid);
    }
    report(state, "library", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// Collects exactly n bytes over as many SSL_read calls as needed; a result of zero or less ends it
// with false, even if some bytes have already arrived.
bool read_exact(SSL* ssl, unsigned char* p, int n)
{
    while (n > 0) {
        int r = SSL_read(ssl, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= r;
    }
    return true;
}

void BM_BareOpenSslUuid(benchmark::State& state)
{
    Setup& s = setup();
    // Created once before the clocks start, so the loop pays for connections but not for loading
    // the root certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Without tickets and without a session cache, each iteration performs a full handshake
    // including the check of the broker's chain.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_load_verify_locations(ctx, s.root_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(s.broker->port()));
    // Bytes 8 to 11 hold the request type 26 and bytes 12 to 15 a payload length of 0, both
    // big-endian, so the header is the whole request.
    const unsigned char request[17] = {0, 0, 0, 1, 0xBA, 0xAD, 0xF0, 0x0D, 0, 0, 0, 26, 0, 0, 0, 0, 0};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SSL* ssl = SSL_new(ctx);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
                  SSL_connect(ssl) == 1 && SSL_write(ssl, request, sizeof request) == int(sizeof request);
        unsigned char header[17];
        ok = ok && read_exact(ssl, header, 17);
        // Bytes 12 to 15 are the payload length with the highest byte first: 0, 0, 1, 0 means 256,
        // the largest reply accepted here. If the header was not read, size is 0 and its bytes are
        // not looked at.
        int size = ok ? (header[12] << 24 | header[13] << 16 | header[14] << 8 | header[15]) : 0;
        unsigned char payload[256];
        // The length is checked against the buffer before anything is read into it; an empty or
        // longer payload counts as a failed request.
        ok = ok && size > 0 && size <= int(sizeof payload) && read_exact(ssl, payload, size);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // Needed in addition to SSL_free, which does not close a descriptor set with SSL_set_fd.
        close(fd);
        if (!ok) {
            state.SkipWithError("bare request failed");
            break;
        }
    }
    report(state, "openssl", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    SSL_CTX_free(ctx);
}

BENCHMARK(BM_LibraryUuid)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareOpenSslUuid)->UseRealTime()->MinTime(3);

} // namespace

// What the library takes from the handle layer, for the bench's handle.
extern "C" {

// The first call pays for building the context and the session cache; later calls only clear the
// error queue and return the stored pointer. On failure the caller gets a nonzero code and *out
// keeps its old value.
int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t*, unsigned, SSL_CTX** out)
{
    auto* h = static_cast<Handle*>(handle);
    if (!h->ctx) {
        h->ctx = sslctxhandler_getctxobject(h);
        if (!h->ctx)
            return 0x700c;
        atssl_init_scache(h, h->ctx, nullptr, &h->cache);
    }
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier work must
    // not remain there.
    ERR_clear_error();
    *out = h->ctx;
    return 0;
}

atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle)
{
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
    // Turns a write to a closed connection into an error return, which the benchmark can report,
    // instead of a fatal signal.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double ours = g_cpu_per_trip["library"], theirs = g_cpu_per_trip["openssl"];
    // Both values are zero unless their benchmark has reported, so the comparison is printed only
    // when both ran.
    if (ours > 0 && theirs > 0)
        printf("UUID round trips: library %.0f/s, %.0f us CPU each; bare OpenSSL %.0f/s, %.0f us CPU each; "
               "CPU ratio %.2f (target <= 1.20)\n",
               g_trips_per_second["library"], ours * 1e6, g_trips_per_second["openssl"], theirs * 1e6,
               ours / theirs);
    // Returns the object the benchmarks used, so this stops the broker they shared once all
    // measurements are done.
    setup().broker->stop();
    benchmark::Shutdown();
    return 0;
}
