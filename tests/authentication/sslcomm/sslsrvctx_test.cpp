// Server connections accepted without a library handle: the context kept
// per borrowed handle and credential, the tickets it issues under the
// profile's session cache, what a resumed connection reports, and the files
// whose change the next accept notices. Peers are OpenSSL clients of the
// test's own, each in a thread.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "at_crypt.h"
#include "at_log.h"
#include "at_memory.h"
#include "SslTestEnv.h"

extern "C" {
int zelkAtSecConnAccept(int, zelkat_credential_t, zelkat_secservice_t, zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnWriteEx(zelkat_connhandle_t, const void*, int, int*);
int zelkAtSecConnClose(zelkat_connhandle_t*);
}

using namespace ssltest;

namespace {

// A client: TLS 1.2 at most, the server's certificate not checked, its own
// certificate presented when it has one.
struct Client {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    Client(X509* cert = nullptr, EVP_PKEY* key = nullptr)
    {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (cert && key) {
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
        }
    }
    ~Client() { SSL_CTX_free(ctx); }
};

// What the client saw of one connection; session: its new reference.
struct Talked {
    bool done = false;
    bool resumed = false;
    SSL_SESSION* session = nullptr;
    std::vector<std::string> chain;   // PEM of what the server sent, leaf first
};

Talked talk(const Client& client, int port, SSL_SESSION* offer)
{
    Talked t;
    int fd = connect_loopback(port);
    SSL* ssl = SSL_new(client.ctx);
    SSL_set_fd(ssl, fd);
    if (offer)
        SSL_set_session(ssl, offer);
    char buf[16];
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, "ping", 4) == 4 && SSL_read(ssl, buf, sizeof buf) == 4) {
        t.done = std::string(buf, 4) == "gnip";
        t.resumed = SSL_session_reused(ssl) == 1;
        t.session = SSL_get1_session(ssl);
        STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
        for (int i = 0; sent && i < sk_X509_num(sent); ++i)
            t.chain.push_back(pem(sk_X509_value(sent, i)));
    }
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return t;
}

// What the server's accept reported.
struct Served {
    int rc = -99;
    bool peer = false;                 // a peer credential came back
    bool resumed = false;
    SSL_CTX* ctx = nullptr;            // the connection's context
    std::vector<unsigned char> data;   // the session's ticket data
    std::string peer_text;             // the peer credential's text
    int peer_key = -1;                 // the server's peer certificate holds a built key (1) or not (0)
    OSSL_LIB_CTX* default_after = nullptr;   // the thread's default library context after the accept
};

class ServerContextTest : public SslPairFixture {
protected:
    void SetUp() override
    {
        SslPairFixture::SetUp();
        LOGINIT();
        make_ca(rogue, 2048, EVP_sha256(), "rogue CA");
        own_key = EVP_RSA_gen(2048);
        own_cert = issue(own_key, "peer", pki.ca, pki.ca_key, EVP_sha256(), false, kFrom, kTo, 21);
        rogue_cert = issue(own_key, "rogue peer", rogue.ca, rogue.ca_key, EVP_sha256(), false, kFrom, kTo, 22);
        trusted = std::make_unique<Client>(own_cert, own_key);
        untrusted = std::make_unique<Client>(rogue_cert, own_key);
        lfd = listen_loopback(&port);
        ASSERT_GE(lfd, 0);
        written = time(nullptr);
    }
    void TearDown() override
    {
        close(lfd);
        trusted.reset();
        untrusted.reset();
        X509_free(own_cert);
        X509_free(rogue_cert);
        EVP_PKEY_free(own_key);
        SslPairFixture::TearDown();
    }

    // The server handle's own context and session cache (mode 0: none) as
    // the handle makes them at its start, with the profile's ticket keys
    // made as turning the cache on makes them.
    void open_profile(int mode)
    {
        if (mode > 0) {
            ASSERT_EQ(set_int(server, "SSL\\Session Cache", "CacheMode", mode), 0);
        }
        SSL_CTX* ctx = nullptr;
        ASSERT_EQ(at_client_get_ssl_ctx(server, nullptr, 0, &ctx), 0);
        unsigned char keys[48];
        if (mode & 2) {
            ASSERT_EQ(sslsess_get_ticket_params(server, nullptr, keys), 0);
        }
        written = time(nullptr);
    }

    // Until the profile's files are older than a clock tick of the file
    // system: a context made from younger ones is made again at each accept.
    void settle()
    {
        while (time(nullptr) < written + 3)
            usleep(100000);
    }

    std::string trust_path(X509* ca)
    {
        Str dir;
        server->cm.method->get_trusted_store_directory(&server->cm, &dir.s);
        char name[32];
        snprintf(name, sizeof name, "/%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr));
        return dir.str() + name;
    }

    std::string key_path()
    {
        std::string out;
        zebtest::runProgram({"/usr/bin/find", server->profile, "-name", "PrivKeyFile.pem"}, &out);
        return out.substr(0, out.find('\n'));
    }

    // One connection: the client in a thread of its own, the accept here,
    // without a handle unless one is given; ex: through the Ex call even
    // without one.
    Served serve(const Client& client, SSL_SESSION* offer, Talked* talked,
                 zelkat_secservice_t service = ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, TestHandle* with = nullptr,
                 const std::string* credential = nullptr, bool ex = false)
    {
        Served s;
        std::thread peer([&] { *talked = talk(client, port, offer); });
        pollfd p{lfd, POLLIN, 0};
        int fd = poll(&p, 1, 30000) == 1 ? accept(lfd, nullptr, nullptr) : -1;
        EXPECT_GE(fd, 0) << "the client did not connect";
        limit_waits(fd);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t cred = nullptr;
        char* own = const_cast<char*>((credential ? *credential : server_cred).c_str());
        s.rc = with || ex ? zelkAtSecConnAcceptEx(with, fd, own, service, 0, &c, &cred)
                    : zelkAtSecConnAccept(fd, own, service, &c, &cred);
        s.default_after = OSSL_LIB_CTX_set0_default(nullptr);
        if (c) {
            SSL* ssl = static_cast<sslconn_t*>(c)->ssl;
            s.resumed = SSL_session_reused(ssl) == 1;
            if (X509* pc = SSL_get0_peer_certificate(ssl))
                s.peer_key = X509_get0_pubkey(pc) != nullptr ? 1 : 0;
            s.ctx = SSL_get_SSL_CTX(ssl);
            void* data = nullptr;
            size_t len = 0;
            if (SSL_SESSION_get0_ticket_appdata(SSL_get_session(ssl), &data, &len) == 1 && data)
                s.data.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + len);
            char buf[16];
            int n = 0, w = 0;
            if (zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0) {
                std::reverse(buf, buf + n);
                zelkAtSecConnWriteEx(c, buf, n, &w);
            }
            zelkAtSecConnClose(&c);
        }
        s.peer = cred != nullptr;
        s.peer_text = cred ? cred : "";
        at_free(cred);
        close(fd);
        peer.join();
        ERR_clear_error();
        return s;
    }

    Pki rogue;
    EVP_PKEY* own_key = nullptr;
    X509* own_cert = nullptr;
    X509* rogue_cert = nullptr;
    std::unique_ptr<Client> trusted, untrusted;
    int lfd = -1;
    int port = 0;
    time_t written = 0;
};

struct ModeCase {
    int mode;
    const char* keys;
};

class ServerContextModeTest : public ServerContextTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ServerContextModeTest, PlainAcceptResumesEveryOfferedSessionOnOneContext)
{
    open_profile(GetParam().mode);
    settle();
    Talked t;
    Served first = serve(*trusted, nullptr, &t);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(first.rc, 0);
    EXPECT_TRUE(first.peer);
    EXPECT_FALSE(t.resumed);
    ASSERT_NE(t.session, nullptr);
    EXPECT_TRUE(SSL_SESSION_has_ticket(t.session)) << "the server issued a ticket";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Talked next;
        Served again = serve(*trusted, t.session, &next);
        ASSERT_TRUE(next.done);
        EXPECT_TRUE(next.resumed) << "an offered session is resumed";
        EXPECT_TRUE(again.resumed);
        EXPECT_EQ(again.rc, 0);
        EXPECT_TRUE(again.peer) << "the resumed connection names its verified peer";
        EXPECT_EQ(again.ctx, first.ctx) << "one context serves every connection of the credential";
        SSL_SESSION_free(t.session);
        t.session = next.session;
    }
    SSL_SESSION_free(t.session);
}

INSTANTIATE_TEST_SUITE_P(CacheModes, ServerContextModeTest,
                         ::testing::Values(ModeCase{1, "the context's own ticket keys"},
                                           ModeCase{2, "the profile's shared ticket keys"},
                                           ModeCase{3, "the profile's shared ticket keys"}),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

TEST_F(ServerContextTest, WithoutASessionCacheNothingIsResumed)
{
    open_profile(0);
    settle();
    Talked t;
    Served first = serve(*trusted, nullptr, &t);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(first.rc, 0);
    Talked next;
    Served again = serve(*trusted, t.session, &next);
    ASSERT_TRUE(next.done);
    EXPECT_FALSE(next.resumed) << "no cache mode: no tickets, as on the handle's own context";
    EXPECT_EQ(again.ctx, first.ctx);
    SSL_SESSION_free(t.session);
    SSL_SESSION_free(next.session);
}

// A copy of a session whose ticket has its last byte (in its HMAC) changed.
SSL_SESSION* with_bad_ticket_mac(SSL_SESSION* session)
{
    const unsigned char* tick = nullptr;
    size_t tick_len = 0;
    SSL_SESSION_get0_ticket(session, &tick, &tick_len);
    std::vector<unsigned char> der((size_t)i2d_SSL_SESSION(session, nullptr));
    unsigned char* w = der.data();
    i2d_SSL_SESSION(session, &w);
    auto at = std::search(der.begin(), der.end(), tick, tick + tick_len);
    if (tick_len == 0 || at == der.end())
        return nullptr;
    at[(long)tick_len - 1] ^= 0x5a;
    const unsigned char* r = der.data();
    return d2i_SSL_SESSION(nullptr, &r, (long)der.size());
}

// A resumed connection checks no signature with its peer's key: the ticket
// is read without building that key, the peer is named as its full
// handshake named it, and the thread's default library context is the real
// one again after each accept, the one that made the ticket included.
TEST_F(ServerContextTest, AResumedConnectionNamesItsPeerWithoutBuildingThePeersKey)
{
    open_profile(3);
    settle();
    OSSL_LIB_CTX* real = OSSL_LIB_CTX_set0_default(nullptr);
    for (TestHandle* with : {static_cast<TestHandle*>(nullptr), server}) {
        SCOPED_TRACE(with ? "AcceptEx with the handle" : "Accept without a handle");
        Talked t;
        Served full = serve(*trusted, nullptr, &t, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, with);
        ASSERT_TRUE(t.done);
        ASSERT_EQ(full.rc, 0);
        ASSERT_FALSE(full.peer_text.empty());
        EXPECT_EQ(full.peer_key, 1) << "the full handshake checks the peer's signature with its key";
        EXPECT_EQ(full.default_after, real) << "making the ticket left the default library context changed";
        ASSERT_TRUE(t.session && SSL_SESSION_has_ticket(t.session)) << "no ticket was made";
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            Talked next;
            Served again = serve(*trusted, t.session, &next, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, with);
            ASSERT_TRUE(next.done);
            EXPECT_TRUE(next.resumed);
            EXPECT_EQ(again.rc, 0);
            EXPECT_EQ(again.peer_text, full.peer_text) << "the resumed connection names the same peer";
            EXPECT_EQ(again.peer_key, 0) << "the peer's key in the ticket was built";
            EXPECT_EQ(again.default_after, real) << "the default library context was left changed";
            EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            EXPECT_NE(md, nullptr) << "a fetch after the accept fails";
            EVP_MD_free(md);
            SSL_SESSION_free(t.session);
            t.session = next.session;
        }
        SSL_SESSION_free(t.session);
    }
}

// A ticket whose key the callback finds but whose HMAC does not match: a
// full handshake follows, with the peer's key built, the thread's default
// library context is its own again after the accept, and the session it
// issues resumes.
TEST_F(ServerContextTest, ATicketFailingItsCheckAfterItsKeyWasFoundGivesAVerifiedFullHandshake)
{
    open_profile(3);
    settle();
    OSSL_LIB_CTX* real = OSSL_LIB_CTX_set0_default(nullptr);
    Talked t;
    Served full = serve(*trusted, nullptr, &t);
    ASSERT_TRUE(t.done);
    ASSERT_EQ(full.rc, 0);
    SSL_SESSION* bad = with_bad_ticket_mac(t.session);
    ASSERT_NE(bad, nullptr);
    Talked next;
    Served again = serve(*trusted, bad, &next);
    ASSERT_TRUE(next.done);
    EXPECT_FALSE(next.resumed) << "a ticket with a wrong HMAC was resumed";
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.peer_text, full.peer_text) << "the full handshake named another peer";
    EXPECT_EQ(again.peer_key, 1);
    EXPECT_EQ(again.default_after, real);
    Talked last;
    Served resumed = serve(*trusted, next.session, &last);
    ASSERT_TRUE(last.done);
    EXPECT_TRUE(last.resumed);
    EXPECT_EQ(resumed.peer_text, full.peer_text);
    SSL_SESSION_free(bad);
    SSL_SESSION_free(t.session);
    SSL_SESSION_free(next.session);
    SSL_SESSION_free(last.session);
}

// The ticket data beside each session: 'Z', 1 when the peer verified (0
// when optional verification let a failed certificate in), the service mask.
TEST_F(ServerContextTest, TicketDataRecordsTheVerificationOutcomeAndTheService)
{
    open_profile(2);
    struct Case {
        Client* client;
        zelkat_secservice_t service;
        std::vector<unsigned char> data;
    } cases[] = {
        {trusted.get(), ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, {'Z', 1, 16}},
        {untrusted.get(), ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, {'Z', 0, 16}},
        {trusted.get(), ZELKAT_COMM_VERIFY_ENCRYPT, {'Z', 1, 1}},
        {untrusted.get(), ZELKAT_COMM_VERIFY_NONE, {'Z', 1, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.service);
        Talked t;
        Served s = serve(*k.client, nullptr, &t, k.service);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(s.data, k.data);
        SSL_SESSION_free(t.session);
    }
}

// A resumed connection reports what its full handshake found, with and
// without a handle: an unverified peer is never resumed into a verified one,
// nor a session of another service into this one.
TEST_F(ServerContextTest, ResumedConnectionsReportWhatTheirFullHandshakeFound)
{
    open_profile(2);
    for (TestHandle* with : {static_cast<TestHandle*>(nullptr), server}) {
        SCOPED_TRACE(with ? "AcceptEx with the handle" : "Accept without a handle");
        const int unverified = with ? 0x7004 : -2;
        Talked t;
        Served first = serve(*untrusted, nullptr, &t, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, with);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(first.rc, unverified);
        EXPECT_FALSE(first.peer);
        Talked next;
        Served again = serve(*untrusted, t.session, &next, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, with);
        ASSERT_TRUE(next.done);
        EXPECT_FALSE(next.resumed) << "an unverified peer's session is not resumed";
        EXPECT_EQ(again.rc, unverified);
        EXPECT_FALSE(again.peer);
        SSL_SESSION_free(t.session);
        SSL_SESSION_free(next.session);

        // A session of a connection that asked for no certificate, offered
        // to one that verifies its peer.
        Served none = serve(*trusted, nullptr, &t, ZELKAT_COMM_VERIFY_NONE, with);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(none.rc, 0);
        Served verified = serve(*trusted, t.session, &next, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, with);
        ASSERT_TRUE(next.done);
        EXPECT_FALSE(next.resumed) << "a session of another service is not resumed";
        EXPECT_EQ(verified.rc, 0);
        EXPECT_TRUE(verified.peer) << "the full handshake verified the peer";
        SSL_SESSION_free(t.session);
        SSL_SESSION_free(next.session);
    }
}

std::string read_text(const std::string& path)
{
    return zebtest::readFile(path);
}

// Rewrites a file in place: same name and inode, new content.
void rewrite_in_place(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

// Replaces a file the library's way: a new file renamed over it.
void replace(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(zebtest::writeFile(path + ".new", text));
    chmod((path + ".new").c_str(), 0600);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string encrypted_key(EVP_PKEY* key)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, EVP_des_ede3_cbc(), nullptr, 0, key_cb, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    return out;
}

// The next accept sees each change. The trust cases change the trust file
// after a connection resumed on a settled context, whose store has read it.
TEST_F(ServerContextTest, RewrittenReplacedOrRemovedFilesAreNoticedByTheNextAccept)
{
    open_profile(2);
    EVP_PKEY* other_key = EVP_RSA_gen(2048);
    const std::string other_key_text = encrypted_key(other_key);
    EVP_PKEY_free(other_key);
    const std::string key_file = key_path();
    const std::string key_text = read_text(key_file);
    const std::string trust_file = trust_path(pki.ca);
    const std::string ca_text = pem(pki.ca);
    ASSERT_FALSE(key_text.empty());
    struct Case {
        const char* what;
        std::function<void()> change;
        int rc;          // of the next accept
        bool verified;   // the peer's credential came back
    } cases[] = {
        {"key file rewritten in place with another key", [&] { rewrite_in_place(key_file, other_key_text); }, -1,
         false},
        {"key file replaced by another key", [&] { replace(key_file, other_key_text); }, -1, false},
        {"key file removed", [&] { ASSERT_EQ(unlink(key_file.c_str()), 0); }, -1, false},
        {"trust file rewritten in place with another authority",
         [&] { rewrite_in_place(trust_file, pem(rogue.ca)); }, -2, false},
        {"trust file replaced by another authority", [&] { replace(trust_file, pem(rogue.ca)); }, -2, false},
        {"trust file removed", [&] { ASSERT_EQ(unlink(trust_file.c_str()), 0); }, -2, false},
        {"nothing changed", [] {}, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (read_text(key_file) != key_text)
            replace(key_file, key_text);
        if (k.rc != -1) {
            if (read_text(trust_file) != ca_text) {
                replace(trust_file, ca_text);
                written = time(nullptr);
            }
            settle();
        }
        Talked t, next;
        Served first = serve(*trusted, nullptr, &t);
        ASSERT_EQ(first.rc, 0);
        if (k.rc != -1) {
            serve(*trusted, t.session, &next);
            ASSERT_TRUE(next.resumed);
            SSL_SESSION_free(next.session);
        }
        k.change();
        Served after = serve(*trusted, t.session, &next);
        EXPECT_EQ(after.rc, k.rc);
        EXPECT_EQ(after.peer, k.verified);
        if (k.rc == -2) {
            EXPECT_FALSE(next.resumed) << "no session is resumed under other trust";
        }
        if (k.verified) {
            EXPECT_TRUE(next.resumed);
            EXPECT_EQ(after.ctx, first.ctx);
        }
        SSL_SESSION_free(t.session);
        SSL_SESSION_free(next.session);
    }
}

// The certificates of a credential text, as PEM, in order.
std::vector<std::string> chain_of(const std::string& credential)
{
    std::vector<std::string> out;
    BIO* b = BIO_new_mem_buf(credential.data(), int(credential.size()));
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        out.push_back(pem(x));
        X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();
    return out;
}

// Connections on one kept context, full and resumed, each under another
// service: every full handshake sends the credential's certificates once
// each, in the credential's order.
TEST_F(ServerContextTest, EveryConnectionOnAKeptContextSendsTheCredentialsChainOnce)
{
    open_profile(2);
    settle();
    const std::vector<std::string> expected = chain_of(server_cred);
    ASSERT_EQ(expected.size(), 2u);
    SSL_CTX* ctx = nullptr;
    for (zelkat_secservice_t service : {ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, ZELKAT_COMM_VERIFY_ENCRYPT,
                                        ZELKAT_COMM_VERIFY_NONE, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT}) {
        SCOPED_TRACE(int(service));
        Talked full, again;
        Served first = serve(*trusted, nullptr, &full, service);
        ASSERT_TRUE(full.done);
        EXPECT_EQ(first.rc, 0);
        EXPECT_EQ(full.chain, expected);
        EXPECT_FALSE(full.resumed);
        Served next = serve(*trusted, full.session, &again, service);
        ASSERT_TRUE(again.done);
        EXPECT_EQ(next.rc, 0);
        EXPECT_TRUE(again.resumed);
        EXPECT_EQ(first.ctx, next.ctx);
        if (ctx) {
            EXPECT_EQ(first.ctx, ctx) << "one context serves every connection";
        }
        ctx = first.ctx;
        SSL_SESSION_free(full.session);
        SSL_SESSION_free(again.session);
    }
}

// A broker's certificate for subject_key with the extensions of its type,
// issued by issuer or, without one, self-issued and signed with its own key.
X509* broker_cert(EVP_PKEY* subject_key, int type, const std::string& cn, X509* issuer, EVP_PKEY* signing_key,
                  long serial)
{
    X509* x = unsigned_cert(subject_key, cn, issuer, kFrom, kTo, serial);
    if (add_extensions(x, ZELKAT_CREDENTIAL_VERSION, type, issuer, nullptr, nullptr, nullptr) != 0 ||
        X509_sign(x, signing_key, EVP_sha256()) == 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// A broker's credential presented by an accept without a handle is served
// with the key store's key of that broker: the authentication broker's key
// for a broker certificate, the root broker's for a self-issued authority.
// The client sees the broker's certificate and the handshake completes,
// full, resumed and full again on the kept context, through either call.
TEST_F(ServerContextTest, BrokerCredentialsAreServedWithTheirBrokersKeys)
{
    open_profile(2);
    zelkat_keystore_t* ks = server->cm.method->get_keystore(&server->cm);
    ASSERT_NE(ks, nullptr);
    EVP_PKEY* ab_key = nullptr;
    EVP_PKEY* rb_key = nullptr;
    ASSERT_EQ(ks->method->get_AB_pubkey(ks, &ab_key), 0);
    ASSERT_EQ(ks->method->get_RB_privkey(ks, &rb_key), 0);
    X509* ab = broker_cert(ab_key, AT_CERT_BROKER, "abhost.example", pki.ca, pki.ca_key, 41);
    X509* rb = broker_cert(rb_key, AT_CERT_ROOT, "rbhost.example", nullptr, rb_key, 42);
    EVP_PKEY_free(ab_key);
    EVP_PKEY_free(rb_key);
    ASSERT_TRUE(ab && rb);
    const std::string ab_pem = pem(ab), rb_pem = pem(rb);
    X509_free(ab);
    X509_free(rb);
    struct Case {
        const char* what;
        std::string credential;
        std::string leaf;   // what the client must see as the server's certificate
    } cases[] = {
        {"authentication broker", ab_pem + pem(pki.ca), ab_pem},
        {"root broker", rb_pem, rb_pem},
    };
    written = time(nullptr);
    settle();
    for (const Case& k : cases)
        for (bool ex : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (ex ? ", AcceptEx without a handle" : ", Accept"));
            Talked full, resumed, again;
            Served first = serve(*trusted, nullptr, &full, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, nullptr,
                                 &k.credential, ex);
            EXPECT_EQ(first.rc, 0);
            EXPECT_TRUE(full.done) << "the handshake is signed with the broker's key";
            if (!full.done)
                continue;   // the other cases still run
            EXPECT_EQ(full.chain.front(), k.leaf);
            EXPECT_TRUE(first.peer);
            Served next = serve(*trusted, full.session, &resumed, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, nullptr,
                                &k.credential, ex);
            EXPECT_EQ(next.rc, 0);
            EXPECT_TRUE(resumed.done);
            EXPECT_TRUE(resumed.resumed);
            Served last = serve(*trusted, nullptr, &again, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, nullptr,
                                &k.credential, ex);
            EXPECT_EQ(last.rc, 0);
            EXPECT_TRUE(again.done) << "a full handshake on the kept context";
            EXPECT_EQ(again.chain.empty() ? std::string() : again.chain.front(), k.leaf);
            EXPECT_EQ(last.ctx, first.ctx) << "the credential's context was kept";
            EXPECT_EQ(next.ctx, first.ctx);
            SSL_SESSION_free(full.session);
            SSL_SESSION_free(resumed.session);
            SSL_SESSION_free(again.session);
        }
}

// The daemon's credential renewed: a new certificate for a new key. The
// next accept presenting the new credential sends its certificate and signs
// with the new key; the old credential no longer matches the key store's
// key and fails as a credential with a foreign key fails; with the old key
// back the old credential serves again.
TEST_F(ServerContextTest, ARenewedCredentialAndItsNewKeyServeTheNextAccept)
{
    open_profile(2);
    settle();
    const std::string key_file = key_path();
    const std::string key_text = read_text(key_file);
    ASSERT_FALSE(key_text.empty());
    EVP_PKEY* new_key = EVP_RSA_gen(2048);
    X509* new_leaf = issue(new_key, "server", pki.ca, pki.ca_key, pki.md, false, kFrom, kTo, 31);
    const std::string renewed = pem(new_leaf) + pem(pki.ca);
    const std::string new_key_text = encrypted_key(new_key);
    X509_free(new_leaf);
    EVP_PKEY_free(new_key);
    const std::vector<std::string> old_chain = chain_of(server_cred), new_chain = chain_of(renewed);
    ASSERT_NE(old_chain, new_chain);

    Talked t;
    Served before = serve(*trusted, nullptr, &t);
    EXPECT_EQ(before.rc, 0);
    EXPECT_EQ(t.chain, old_chain);
    SSL_SESSION_free(t.session);

    replace(key_file, new_key_text);
    Served renewed_first = serve(*trusted, nullptr, &t, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, nullptr, &renewed);
    EXPECT_EQ(renewed_first.rc, 0);
    EXPECT_TRUE(renewed_first.peer);
    EXPECT_TRUE(t.done) << "the handshake is signed with the new key";
    EXPECT_EQ(t.chain, new_chain);
    Talked again;
    Served renewed_next = serve(*trusted, t.session, &again, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, nullptr, &renewed);
    EXPECT_EQ(renewed_next.rc, 0);
    EXPECT_TRUE(again.resumed);
    SSL_SESSION_free(t.session);
    SSL_SESSION_free(again.session);

    Served stale = serve(*trusted, nullptr, &t);
    EXPECT_EQ(stale.rc, -1) << "the old certificate does not go with the new key";
    EXPECT_FALSE(t.done);
    SSL_SESSION_free(t.session);

    replace(key_file, key_text);
    Served back = serve(*trusted, nullptr, &t);
    EXPECT_EQ(back.rc, 0);
    EXPECT_TRUE(t.done);
    EXPECT_EQ(t.chain, old_chain);
    SSL_SESSION_free(t.session);
}

// The key file written again with the same key in another encoding (a new
// pass-phrase salt): the key store hands out a key decoded anew. The accept
// right after uses it, the sessions issued before still resume, and so do
// those of every later connection.
TEST_F(ServerContextTest, TheSameKeyWrittenAgainKeepsServingAndResuming)
{
    open_profile(2);
    settle();
    const std::string key_file = key_path();
    zelkat_keystore_t* ks = server->cm.method->get_keystore(&server->cm);
    ASSERT_NE(ks, nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks, &key), 0);
    const std::string same_key_text = encrypted_key(key);
    EVP_PKEY_free(key);
    ASSERT_NE(same_key_text, read_text(key_file));

    Talked t;
    Served first = serve(*trusted, nullptr, &t);
    ASSERT_EQ(first.rc, 0);
    SSL_SESSION* offer = t.session;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            rewrite_in_place(key_file, same_key_text);
        }
        Talked next;
        Served s = serve(*trusted, offer, &next);
        EXPECT_EQ(s.rc, 0);
        EXPECT_TRUE(next.done);
        EXPECT_TRUE(next.resumed) << "a session issued before resumes";
        SSL_SESSION_free(next.session);
        Talked full;
        Served f = serve(*trusted, nullptr, &full);
        EXPECT_EQ(f.rc, 0);
        EXPECT_TRUE(full.done) << "a full handshake signs with the key";
        EXPECT_EQ(full.chain, chain_of(server_cred));
        SSL_SESSION_free(offer);
        offer = full.session;
    }
    SSL_SESSION_free(offer);
}

TEST_F(ServerContextTest, ThreadsAcceptOnOneContextAndResume)
{
#if defined(ZELKAT_SINGLE_THREADED)
    GTEST_SKIP() << "the single-threaded library serves one thread";
#endif
    open_profile(1);
    settle();
    constexpr int kServers = 4, kClients = 8, kEach = 10;
    std::atomic<int> accepted{0}, refused{0}, resumed_seen{0};
    std::mutex ctx_lock;
    std::set<SSL_CTX*> contexts;
    std::atomic<bool> clients_done{false};
    // Several threads wait on the listener: the ones that lose a connection
    // to another must not block in accept.
    set_nonblocking(lfd);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i)
        servers.emplace_back([&] {
            while (!clients_done.load()) {
                pollfd p{lfd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                limit_waits(fd);
                zelkat_connhandle_t c = nullptr;
                zelkat_credential_t cred = nullptr;
                int rc = zelkAtSecConnAccept(fd, const_cast<char*>(server_cred.c_str()),
                                             ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, &c, &cred);
                if (rc == 0 && cred) {
                    SSL* ssl = static_cast<sslconn_t*>(c)->ssl;
                    resumed_seen += SSL_session_reused(ssl);
                    std::lock_guard<std::mutex> g(ctx_lock);
                    contexts.insert(SSL_get_SSL_CTX(ssl));
                }
                char buf[16];
                int n = 0, w = 0;
                if (c && zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0) {
                    std::reverse(buf, buf + n);
                    zelkAtSecConnWriteEx(c, buf, n, &w);
                }
                zelkAtSecConnClose(&c);
                at_free(cred);
                close(fd);
                (rc == 0 ? accepted : refused)++;
            }
        });
    std::atomic<int> done{0}, client_resumed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            SSL_SESSION* session = nullptr;
            for (int j = 0; j < kEach; ++j) {
                Talked t = talk(*trusted, port, session);
                done += t.done;
                client_resumed += t.resumed;
                if (t.session) {
                    SSL_SESSION_free(session);
                    session = t.session;
                }
            }
            SSL_SESSION_free(session);
        });
    for (std::thread& t : clients)
        t.join();
    clients_done = true;
    for (std::thread& t : servers)
        t.join();
    EXPECT_EQ(done.load(), kClients * kEach);
    EXPECT_EQ(accepted.load(), kClients * kEach);
    EXPECT_EQ(client_resumed.load(), kClients * (kEach - 1)) << "every offered session was resumed";
    EXPECT_EQ(resumed_seen.load(), kClients * (kEach - 1));
    EXPECT_EQ(contexts.size(), 1u) << "the threads shared one context";
}

} // namespace
