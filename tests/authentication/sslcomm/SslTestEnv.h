// Secure-connection tests: a stand-in for the library handle (profile,
// configuration, credential manager, shared context and session cache), a
// test PKI issued at test time for the handle's own key, loopback sockets,
// and OpenSSL's own programs as peers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "CredTestPki.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "sslconn.h"
#include "sslctxmgr.h"
#include "sslsess.h"

namespace ssltest {

using credtest::Str;

struct TestHandle {
    std::string profile;
    std::string config_dir;
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    SSL_CTX* ctx = nullptr;
    atssl_scache_t* cache = nullptr;
    std::mutex ctx_lock;   // one context however many threads connect at once
};

inline TestHandle* g_first = nullptr;

inline TestHandle* open_handle(const std::string& profile)
{
    auto* h = new TestHandle();
    h->profile = profile;
    Str p(profile);
    h->cfg = atconfig_create_local_config(&p.s);
    if (!h->cfg)
        return nullptr;
    Str dir;
    at_config_get_dir(h->cfg, &dir.s);
    h->config_dir = dir.str();
    // The local-host store beside the profile, never the machine's own.
    if (credtest::setString(h->cfg, "LHCDirectory", profile + "/lhc") != 0)
        return nullptr;
    if (zelkat_credmgr_t_initialize(&h->cm, h->cfg, nullptr) != 0)
        return nullptr;
    if (!g_first)
        g_first = h;
    return h;
}

inline void drop_ctx(TestHandle* h)
{
    sslconn_forget_kept(h);
    std::lock_guard<std::mutex> g(h->ctx_lock);
    atssl_free_scache(h, &h->cache);
    SSL_CTX_free(h->ctx);
    h->ctx = nullptr;
}

inline void close_handle(TestHandle* h)
{
    if (!h)
        return;
    drop_ctx(h);
    h->cm.method->finalize(&h->cm);
    atconfig_localconfig_cleanup(h->cfg);
    if (g_first == h)
        g_first = nullptr;
    delete h;
}

inline int set_int(TestHandle* h, const char* section, const char* name, int v)
{
    return at_config_client_setval(h->cfg, section, name, 1, &v);
}

inline int set_str(TestHandle* h, const char* section, const char* name, const std::string& v)
{
    Str s(v);
    return at_config_client_setval(h->cfg, section, name, 0, &s.s);
}

// A certificate authority and leaves, 2048-bit/SHA-256 or 1024-bit/SHA-1.
struct Pki {
    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;
    const EVP_MD* md = EVP_sha256();
    ~Pki()
    {
        EVP_PKEY_free(ca_key);
        X509_free(ca);
    }
};

// A certificate without extensions or signature yet; self-issued without
// an issuer.
inline X509* unsigned_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, time_t not_before,
                           time_t not_after, long serial)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* n = credtest::subjectOf(cn, "tests", "zelkat");
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    X509_NAME_free(n);
    ASN1_TIME_set(X509_getm_notBefore(x), not_before);
    ASN1_TIME_set(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, subject_key);
    return x;
}

inline X509* issue(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                   const EVP_MD* md, bool ca, time_t not_before, time_t not_after, long serial)
{
    X509* x = unsigned_cert(subject_key, cn, issuer, not_before, not_after, serial);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:true" : "critical,CA:false");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(x, issuer_key, md);
    return x;
}

// Validity from 2000 to 2099: the peers' programs read the real clock.
constexpr time_t kFrom = 946684800;
constexpr time_t kTo = 4070908800;

inline void make_ca(Pki& pki, int bits, const EVP_MD* md, const std::string& cn)
{
    pki.md = md;
    pki.ca_key = EVP_RSA_gen(unsigned(bits));
    pki.ca = issue(pki.ca_key, cn, nullptr, pki.ca_key, md, true, kFrom, kTo, 1);
}

inline std::string pem(X509* x)
{
    return credtest::pemOf(x);
}

inline std::string key_pem(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    return out;
}

// Trusts the CA in the handle's trusted directory under its subject hash.
inline void trust(TestHandle* h, X509* ca)
{
    Str dir;
    ASSERT_EQ(h->cm.method->get_trusted_store_directory(&h->cm, &dir.s), 0);
    zebtest::runProgram({"/bin/mkdir", "-p", dir.str()});
    char name[32];
    snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr));
    ASSERT_TRUE(zebtest::writeFile(dir.str() + "/" + name, pem(ca)));
}

// The handle's own credential: a leaf for its key-store key, leaf first.
inline std::string credential_for(TestHandle* h, Pki& pki, const std::string& cn, long serial = 7,
                                  time_t not_after = kTo)
{
    zelkat_keystore_t* ks = h->cm.method->get_keystore(&h->cm);
    EVP_PKEY* pub = nullptr;
    if (!ks || ks->method->get_pubkey(ks, &pub) != 0)
        return std::string();
    X509* leaf = issue(pub, cn, pki.ca, pki.ca_key, pki.md, false, kFrom, not_after, serial);
    EVP_PKEY_free(pub);
    std::string out = pem(leaf) + pem(pki.ca);
    X509_free(leaf);
    return out;
}

// A loopback listener on an ephemeral port.
inline int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// No test waits forever on a peer that went wrong.
inline void limit_waits(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limit_waits(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    for (int i = 0; i < 200; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        usleep(10000);
    }
    close(fd);
    return -1;
}

inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline void wait_for(int fd, int status)
{
    pollfd p{fd, short(status == 0x7011 ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 5000);
}

// A child process of a test: it ends itself when a peer leaves it waiting.
template <typename Fn>
pid_t fork_child(Fn fn, unsigned seconds = 20)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(fn());
    }
    return pid;
}

// The child's exit status (128 + signal when killed); a child still running
// after the limit is killed and gives -1.
inline int wait_child(pid_t pid, int seconds = 30)
{
    if (pid <= 0)
        return -1;
    int st = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// One of OpenSSL's programs with standard input and output on pipes.
struct Tool {
    pid_t pid = -1;
    int in = -1;    // its standard input
    int out = -1;   // its standard output and error
    std::string seen;

    bool start(const std::vector<std::string>& argv)
    {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            dup2(pout[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        return pid > 0;
    }
    // Reads until the text appears (or 10 s pass); true when it did.
    bool expect(const std::string& text)
    {
        for (int i = 0; i < 1000 && seen.find(text) == std::string::npos; ++i) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(out, buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, size_t(n));
            }
        }
        return seen.find(text) != std::string::npos;
    }
    int accept_port()
    {
        if (!expect("ACCEPT"))
            return -1;
        expect("\n");
        size_t colon = seen.rfind(':', seen.find('\n', seen.find("ACCEPT")));
        return colon == std::string::npos ? -1 : atoi(seen.c_str() + colon + 1);
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (wait_child(pid, 5) < 0)
                kill(pid, SIGKILL);
            pid = -1;
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
    }
    ~Tool() { stop(); }
};

// A scratch directory with files for OpenSSL's programs.
struct ToolFiles {
    std::string dir;
    std::string put(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        zebtest::writeFile(path, text);
        return path;
    }
};

} // namespace ssltest

// The stand-in handle layer: strong definitions of what the library takes
// from the handle. Include this header once per test program.
extern "C" {

int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t* params, unsigned flags,
                          SSL_CTX** out)
{
    auto* h = static_cast<ssltest::TestHandle*>(handle);
    if (!h || !out)
        return 0x6002;
    std::lock_guard<std::mutex> g(h->ctx_lock);
    if (!h->ctx) {
        h->ctx = sslctxhandler_getctxobject(h);
        if (!h->ctx)
            return 0x700c;
        atssl_init_scache(h, h->ctx, params, &h->cache);
    } else if ((params && !(flags & 2)) || (flags & 4)) {
        atssl_free_scache(h, &h->cache);
        atssl_init_scache(h, h->ctx, params, &h->cache);
    }
    ERR_clear_error();
    *out = h->ctx;
    return 0;
}

atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle)
{
    return handle ? static_cast<ssltest::TestHandle*>(handle)->cache : nullptr;
}

void at_client_remove_scache(zelkat_handle_t handle)
{
    if (handle)
        ssltest::drop_ctx(static_cast<ssltest::TestHandle*>(handle));
}

zelkat_credmgr_t* at_client_get_cred_mgr_ctx(zelkat_handle_t handle)
{
    return handle ? &static_cast<ssltest::TestHandle*>(handle)->cm : nullptr;
}

atconfig_t* at_client_get_config(zelkat_handle_t handle)
{
    return handle ? static_cast<ssltest::TestHandle*>(handle)->cfg : nullptr;
}

int at_ms_get_athandle(zelkat_handle_t* out, const char*)
{
    *out = ssltest::g_first;
    return 0;
}
}

namespace ssltest {

// Two profiles, "server" and "client", trusting one test CA, each with a
// credential for its own key-store key.
class SslPairFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        sslutl_get_at_data_index(0);
        register_OIDs();
        files.dir = tmp.path();
        make_ca(pki, 2048, EVP_sha256(), "test CA");
        server = open_handle(tmp.path() + "/server");
        client = open_handle(tmp.path() + "/client");
        ASSERT_TRUE(server && client);
        trust(server, pki.ca);
        trust(client, pki.ca);
        server_cred = credential_for(server, pki, "server");
        client_cred = credential_for(client, pki, "client");
        ASSERT_FALSE(server_cred.empty());
        ASSERT_FALSE(client_cred.empty());
    }
    void TearDown() override
    {
        close_handle(client);
        close_handle(server);
        at_cert_set_clock(nullptr);
        ERR_clear_error();
    }

    zebtest::TempDir tmp{"sslcomm"};
    ToolFiles files;
    Pki pki;
    TestHandle* server = nullptr;
    TestHandle* client = nullptr;
    std::string server_cred, client_cred;
};

} // namespace ssltest
