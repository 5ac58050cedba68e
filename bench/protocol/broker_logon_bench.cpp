// Logons (packets 6, 5, 7 and 8, the chain checked and stored) and
// 1000-entry map queries (request 43, the PullBrokerAttrs command) against
// the stand-in broker, and in the same run a bare OpenSSL client sending
// the same packets and writing the chain to a file. Prints logons and
// queries per second and the client's CPU time for each; the target is at
// most 1.5 times the bare client's CPU per logon. The reply reader is also
// timed alone on replies of growing size (it must grow linearly).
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
#include "at_protocol_attrs.h"
#include "at_protocol_logon.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "sslctxmgr.h"
#include "sslsess.h"

namespace {

// Sets the size of the broker's map and is also what the queries are checked against, so the two
// stay in step.
constexpr int kEntries = 1000;

// The library receives this object as an opaque zelkat_handle_t, and the extern "C" functions
// below cast it back. ctx and cache stay null until the first request for an SSL context.
struct Handle {
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    SSL_CTX* ctx = nullptr;
    atssl_scache_t* cache = nullptr;
};

// Builds a JSON array with entries dom0 to dom999. The comma goes before every entry except the
// first, so none trails at the end.
std::string map_config()
{
    std::string map = "[";
    for (int i = 0; i < kEntries; ++i)
        map += std::string(i ? "," : "") + R"({"type":"unixpwd","name":"dom)" + std::to_string(i) +
               R"(","host":"127.0.0.1","port":0})";
    return map + "]";
}

struct Setup {
    std::unique_ptr<standin::StandinBroker> broker;
    std::unique_ptr<zebtest::TempDir> dir;
    Handle handle;
    std::string root_file, key_pem, out_file;
};

// Builds the shared state on the first call and returns the same object afterwards. Steps whose
// result is tested abort the program on failure, so the benchmarks do not start with a half-built
// profile.
Setup& setup()
{
    static Setup s = [] {
        Setup x;
        sslutl_get_at_data_index(0);
        register_OIDs();
        x.broker = std::make_unique<standin::StandinBroker>(
            R"({"users":[{"type":"unixpwd","domain":"dom","name":"alice","password":"pw","kind":"credential",)"
            R"("groups":"a,b"}], "domain_map": )" +
            map_config() + "}");
        if (!x.broker->ready())
            abort();
        x.dir = std::make_unique<zebtest::TempDir>("logonbench");
        at_string_t p{nullptr, 0};
        at_strinit(&p, (x.dir->path() + "/client").c_str());
        x.handle.cfg = atconfig_create_local_config(&p);
        at_strfini(&p);
        if (!x.handle.cfg || zelkat_credmgr_t_initialize(&x.handle.cm, x.handle.cfg, nullptr) != 0)
            abort();
        at_string_t trusted{nullptr, 0};
        if (x.handle.cm.method->get_trusted_store_directory(&x.handle.cm, &trusted) != 0)
            abort();
        zebtest::runProgram({"/bin/mkdir", "-p", at_conststr(&trusted)});
        std::string root = x.broker->root_pem();
        // The BIO reads directly from root's bytes without copying them, so root has to outlive
        // it.
        BIO* b = BIO_new_mem_buf(root.data(), int(root.size()));
        X509* r = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (!r)
            abort();
        char name[32];
        // OpenSSL looks up a CA in a directory by the hash of its subject name, written as eight
        // hex digits plus a counter. A hash of 0x1a2b3c gives "/001a2b3c.0".
        snprintf(name, sizeof name, "/%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(r), nullptr, nullptr, nullptr));
        X509_free(r);
        if (!zebtest::writeFile(std::string(at_conststr(&trusted)) + name, root))
            abort();
        at_strfini(&trusted);
        // The bare client loads its trust anchor from a single PEM file, so the same root is
        // written a second time under a plain name.
        x.root_file = x.dir->path() + "/root.pem";
        zebtest::writeFile(x.root_file, root);
        x.out_file = x.dir->path() + "/bare-chain.pem";
        // The public key the bare client sends: the profile's own.
        zelkat_keystore_t* ks = x.handle.cm.method->get_keystore(&x.handle.cm);
        EVP_PKEY* pub = nullptr;
        if (!ks || ks->method->get_pubkey(ks, &pub) != 0)
            abort();
        BIO* kb = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(kb, pub);
        char* d = nullptr;
        // d points into the BIO's own memory and is not null-terminated, so the key is copied by
        // length before the BIO is freed.
        long n = BIO_get_mem_data(kb, &d);
        x.key_pem.assign(d, size_t(n));
        BIO_free(kb);
        EVP_PKEY_free(pub);
        return x;
    }();
    return s;
}

// Adds user and system time of the whole process, all threads included, but not of child
// processes. Only the difference between two calls is meaningful.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Results by benchmark name for the summary in main. The framework may run a function several
// times with growing iteration counts; each run overwrites the entry, so the last one stays.
std::map<std::string, double> g_cpu;
std::map<std::string, double> g_rate;

// Turns totals into values per operation: 1000 iterations with 0.5 s of CPU and 2 s of wall time
// give 500 us per operation and 500 operations per second.
void report(benchmark::State& state, const std::string& name, double cpu, double wall)
{
    double n = double(state.iterations());
    state.counters["ops/s"] = n / wall;
    state.counters["cpu_us/op"] = cpu / n * 1e6;
    g_cpu[name] = cpu / n;
    g_rate[name] = n / wall;
}

void BM_LibraryLogon(benchmark::State& state)
{
    Setup& s = setup();
    // The broker structure takes a non-const char pointer, so the address lives in a writable
    // string that must last as long as the loop.
    std::string host = "127.0.0.1";
    zelkat_brokerinfo_t broker{&host[0], s.broker->port()};
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           const_cast<char*>("pw")};
    zelkat_authinfo1_t info{&user, &broker, nullptr, nullptr, nullptr};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zelkat_credential_t cred = nullptr;
        if (authenticate(&s.handle, &info, &cred) != 0) {
            state.SkipWithError("logon failed");
            break;
        }
        // Each logon returns a new credential, released here so that memory does not grow with the
        // iteration count.
        at_free(cred);
    }
    report(state, "library logon", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void BM_LibraryDomainQuery(benchmark::State& state)
{
    Setup& s = setup();
    std::string host = "127.0.0.1";
    zelkat_brokerinfo_t broker{&host[0], s.broker->port()};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zelkat_domaininfo_t* d = nullptr;
        int n = 0;
        // A successful return is not enough: a reply with fewer or more than 1000 entries also
        // fails the run.
        if (get_domain_infos_ex(&s.handle, &broker, &d, &n) != 0 || n != kEntries) {
            state.SkipWithError("query failed");
            break;
        }
        at_free(d);
    }
    report(state, "library query", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// SSL_read may deliver fewer bytes than requested, for instance at the end of a TLS record, so it
// is repeated until n bytes have arrived. A closed connection or an error gives false.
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

// Builds the 17-byte header followed by the payload: eight fixed bytes, the type in bytes 8 to 11,
// the payload length in bytes 12 to 15, and a last byte left zero. Both numbers are big-endian.
// Type 43 with its 28-byte command gives 0,0,0,43 and 0,0,0,28, and 45 bytes in total.
std::string packet(int type, const std::string& payload)
{
    std::string out(17, '\0');
    const unsigned char head[12] = {0, 0, 0, 1, 0xBA, 0xAD, 0xF0, 0x0D};
    memcpy(&out[0], head, 8);
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0, so the highest byte is stored first.
        out[8 + i] = char(unsigned(type) >> (24 - 8 * i));
        out[12 + i] = char(unsigned(payload.size()) >> (24 - 8 * i));
    }
    return out + payload;
}

// One request and its reply; the reply's type, payload in *out.
int exchange(SSL* ssl, const std::string& request, std::string* out)
{
    if (SSL_write(ssl, request.data(), int(request.size())) != int(request.size()))
        return -1;
    unsigned char h[17];
    if (!read_exact(ssl, h, 17))
        return -1;
    int type = h[8] << 24 | h[9] << 16 | h[10] << 8 | h[11];
    int size = h[12] << 24 | h[13] << 16 | h[14] << 8 | h[15];
    // The string is sized before the read because the payload is read straight into it. A length
    // of zero leaves it empty, and the type is still returned.
    out->assign(size_t(size > 0 ? size : 0), '\0');
    if (size > 0 && !read_exact(ssl, reinterpret_cast<unsigned char*>(&(*out)[0]), size))
        return -1;
    return type;
}

// Holds one SSL_CTX for all connections of a benchmark, so reading the root file and setting up
// the context are paid once, outside the timed loop.
struct Bare {
    SSL_CTX* ctx = nullptr;
    sockaddr_in a{};
    explicit Bare(Setup& s)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // Tickets and the session cache are both turned off, so no connection resumes an earlier
        // session and each one pays for a full handshake.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_load_verify_locations(ctx, s.root_file.c_str(), nullptr);
        // With SSL_VERIFY_PEER a broker chain that does not lead to the loaded root makes
        // SSL_connect fail.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(s.broker->port()));
    }
    ~Bare() { SSL_CTX_free(ctx); }
    template <typename Fn>
    bool run(Fn fn)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SSL* ssl = SSL_new(ctx);
        // The steps are chained with &&, so fn sees only a connection whose handshake and
        // verification succeeded, and its result becomes the result of run.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
                  SSL_connect(ssl) == 1 && fn(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it
        // is closed separately.
        close(fd);
        return ok;
    }
};

void BM_BareOpenSslLogon(benchmark::State& state)
{
    Setup& s = setup();
    Bare bare(s);
    // The three packets are the same in every iteration, so they are built before the clocks are
    // read.
    const std::string p6 = packet(6, "unixpwd");
    const std::string p5 = packet(5, R"(<command="Authenticate" username="alice" password="pw" domain="dom">)");
    const std::string p7 = packet(7, s.key_pem);
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool ok = bare.run([&](SSL* ssl) {
            std::string reply;
            // All three exchanges use one connection, in this order. Packets 6 and 5 must be
            // answered with type 1 and packet 7 with type 8, whose payload is what gets stored.
            if (exchange(ssl, p6, &reply) != 1 || exchange(ssl, p5, &reply) != 1 || exchange(ssl, p7, &reply) != 8)
                return false;
            // Store it durably as a file replaced by rename, as the library
            // does.
            std::string tmp = s.out_file + ".tmp";
            FILE* f = fopen(tmp.c_str(), "w");
            // fflush moves the data from stdio to the kernel, and only then can fsync push it to
            // disk. The rename comes last, so the final name does not refer to a partly written
            // chain.
            bool written = f && fwrite(reply.data(), 1, reply.size(), f) == reply.size() && fflush(f) == 0 &&
                           fsync(fileno(f)) == 0;
            if (f)
                fclose(f);
            return written && rename(tmp.c_str(), s.out_file.c_str()) == 0;
        });
        if (!ok) {
            state.SkipWithError("bare logon failed");
            break;
        }
    }
    report(state, "openssl logon", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void BM_BareOpenSslDomainQuery(benchmark::State& state)
{
    Setup& s = setup();
    Bare bare(s);
    const std::string p43 = packet(43, R"(<command="PullBrokerAttrs" >)");
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool ok = bare.run([&](SSL* ssl) {
            std::string reply;
            // The size test demands more than 100,000 bytes, at least 100 per entry, so a reply of
            // the right type with a much shorter map is rejected.
            return exchange(ssl, p43, &reply) == 32 && reply.size() > size_t(kEntries) * 100;
        });
        if (!ok) {
            state.SkipWithError("bare query failed");
            break;
        }
    }
    report(state, "openssl query", cpu_seconds() - cpu0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// The map-entry reader alone on replies of n entries.
void BM_ReplyReader(benchmark::State& state)
{
    std::string reply = R"(<command="PullBrokerAttrs" _broker_name="standin.test" _broker_port="2821")";
    // Each entry starts with its index attribute. The broker name and port also appear before the
    // first entry, as attributes of the reply itself.
    for (int i = 0; i < state.range(0); ++i)
        reply += R"( _domain_broker_entry_index=")" + std::to_string(i) + R"(" _domain_type="unixpwd" _domain_name="dom)" +
                 std::to_string(i) + R"(" _broker_name="127.0.0.1" _broker_port="2821")";
    reply += ">";
    for (auto _ : state) {
        zelkat_domain_broker_entry_t* e = nullptr;
        int n = 0;
        parse_input_stream_brokers_attrs_dbe(reply.c_str(), nullptr, &e, &n);
        // Checking the count keeps a reader that stops early from looking fast.
        if (n != state.range(0))
            state.SkipWithError("entries lost");
        free_domain_broker_entries(e, n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
    // Gives the framework the entry count, against which it fits the measured times to a linear
    // curve.
    state.SetComplexityN(state.range(0));
}

// Wall time decides how long to run, since much of a logon is spent waiting for the network and
// the disk rather than using CPU.
BENCHMARK(BM_LibraryLogon)->UseRealTime()->MinTime(5);
BENCHMARK(BM_BareOpenSslLogon)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LibraryDomainQuery)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareOpenSslDomainQuery)->UseRealTime()->MinTime(3);
// Runs with 64, 256, 1024, 4096 and 16384 entries.
BENCHMARK(BM_ReplyReader)->RangeMultiplier(4)->Range(64, 16384)->Complexity(benchmark::oN);

} // namespace

extern "C" {

// Creates the context and its session cache on the first call and returns the same context later.
// If creation fails, ctx stays null and *out is not written, so a later call tries again.
int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t*, unsigned, SSL_CTX** out)
{
    auto* h = static_cast<Handle*>(handle);
    if (!h->ctx) {
        h->ctx = sslctxhandler_getctxobject(h);
        if (!h->ctx)
            return 0x700c;
        atssl_init_scache(h, h->ctx, nullptr, &h->cache);
    }
    // Entries left in the thread's OpenSSL error queue could make SSL_get_error misjudge a later
    // call, so the queue is emptied before the context is handed out.
    ERR_clear_error();
    *out = h->ctx;
    return 0;
}

// Null until at_client_get_ssl_ctx has built the context, because the cache is created together
// with it.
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
    // Writing to a connection the broker has closed then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Looking up a missing name yields 0, so when a filter leaves out one of the pair, the line is
    // skipped and there is no division by zero. CPU times of 600 and 500 us give a ratio of 1.20.
    double ours = g_cpu["library logon"], theirs = g_cpu["openssl logon"];
    if (ours > 0 && theirs > 0)
        printf("Logons: library %.1f/s, %.0f us CPU each; bare OpenSSL %.1f/s, %.0f us CPU each; CPU ratio %.2f "
               "(target <= 1.50)\n",
               g_rate["library logon"], ours * 1e6, g_rate["openssl logon"], theirs * 1e6, ours / theirs);
    double q = g_cpu["library query"], bq = g_cpu["openssl query"];
    if (q > 0 && bq > 0)
        printf("%d-entry map queries: library %.1f/s, %.0f us CPU each; bare OpenSSL %.1f/s, %.0f us CPU each; "
               "CPU ratio %.2f\n",
               kEntries, g_rate["library query"], q * 1e6, g_rate["openssl query"], bq * 1e6, q / bq);
    setup().broker->stop();
    benchmark::Shutdown();
    return 0;
}
