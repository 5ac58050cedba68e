// Broker conversations against the stand-in broker, a separate process with
// real TLS on loopback: the client transport, the proxy's packets and the
// protocol object's requests, checked in the stand-in's transcript.
#include <chrono>
#include <thread>

#include "DripRelay.h"
#include "SslTestEnv.h"
#include "StandinChecks.h"
#include "at_client_proxy.h"
#include "at_msg_status.h"
#include "at_plugin.h"
#include "at_protocol.h"
#include "at_protocol_cmd.h"

namespace {

using credtest::Str;
using ssltest::TestHandle;
using standin::Event;
using standin::StandinBroker;
using standin::cert_of;
using standin::errors_of;

const char* const kUuid = "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13";

const char* const kUsers = R"({"users": [
  {"type":"unixpwd","domain":"dom","name":"alice","password":"p\"w","kind":"credential"},
  {"type":"unixpwd","domain":"dom","name":"root","password":"rootpw","kind":"broker"}]})";

std::string hex_header(int type, int size)
{
    unsigned char h[AT_MSG_HEADER_SIZE];
    at_msg_encode_header(type, size, 0, h);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : h) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string public_key_pem(TestHandle* h)
{
    zelkat_keystore_t* ks = h->cm.method->get_keystore(&h->cm);
    EVP_PKEY* pub = nullptr;
    if (!ks || ks->method->get_pubkey(ks, &pub) != 0)
        return std::string();
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pub);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    EVP_PKEY_free(pub);
    return out;
}

// Whether the thread's error queue holds an entry of that library and
// status; the queue is emptied.
bool has_entry(int lib, int status)
{
    bool found = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
        if (ERR_GET_LIB(e) == lib && ERR_GET_REASON(e) == status)
            found = true;
    return found;
}

class BrokerExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        sslutl_get_at_data_index(0);
        register_OIDs();
        handle = ssltest::open_handle(tmp.path() + "/client");
        ASSERT_TRUE(handle);
    }
    void TearDown() override
    {
        ssltest::close_handle(handle);
        ERR_clear_error();
    }

    // Starts the stand-in and, unless told otherwise, trusts its root.
    void start(const std::string& config = kUsers, bool trusted = true)
    {
        sb = std::make_unique<StandinBroker>(config);
        ASSERT_TRUE(sb->ready());
        host = "127.0.0.1";
        broker.host = &host[0];
        broker.port = sb->port();
        if (trusted) {
            X509* root = cert_of(sb->root_pem());
            ASSERT_TRUE(root);
            ssltest::trust(handle, root);
            X509_free(root);
        }
    }

    at_client_proxy_t* connected_proxy(int verify = 1, const char* credential = nullptr)
    {
        at_client_proxy_t* p = get_proxy_obj(handle, &broker);
        if (!p)
            return nullptr;
        EXPECT_EQ(p->ops->set_brokerinfo(p, &broker), 0);
        int rc = p->ops->connect_to_server(p, handle, verify, credential);
        EXPECT_EQ(rc, 0);
        if (rc != 0) {
            p->ops->finalize(p);
            return nullptr;
        }
        return p;
    }

    // A uuid request (else a logon) that must fail with the status
    // expected; the seconds it took.
    double failing_request(bool uuid, int expected, const char* what)
    {
        auto t0 = std::chrono::steady_clock::now();
        int rc;
        if (uuid) {
            Str got;
            rc = get_uuid_info(handle, &broker, &got.s);
            EXPECT_EQ(got.str(), "") << what;
        } else {
            rc = logon("alice", "p\"w", nullptr);
        }
        EXPECT_EQ(rc, expected) << what << std::hex << " got 0x" << rc;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    // Logs the user on through packets 6, 5, 7 and 8 and returns the issued
    // chain (leaf first); the status of the first step that fails otherwise.
    int logon(const char* name, const char* password, std::string* chain,
              zelkat_authinfo1_t* info = nullptr)
    {
        at_client_proxy_t* p = connected_proxy();
        if (!p)
            return -1;
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>(name),
                               const_cast<char*>(password)};
        zelkat_authinfo1_t plain{&user, &broker, nullptr, nullptr, nullptr};
        if (!info)
            info = &plain;
        info->userinfo = &user;
        info->brokerinfo = &broker;
        int rc = p->ops->set_authinfo(p, info);
        if (rc == 0)
            rc = p->ops->set_authtype(p, handle, "unixpwd");
        // What the logon layer does: the plug-in reads the proxy's record.
        if (rc == 0 && p->auth && !p->auth->auth_info)
            p->auth->auth_info = p->auth_info;
        at_protocol_cmd_t* cmd = nullptr;
        if (rc == 0)
            rc = fill_auth_cmd(&user, &cmd);
        if (rc == 0)
            rc = p->ops->communicate_security_context(p, handle, cmd->command);
        at_protocol_cmd_free(cmd);
        if (rc == 0 && chain) {
            rc = p->ops->send_public_key(p, handle, public_key_pem(handle).c_str());
            char* out = nullptr;
            if (rc == 0)
                rc = p->ops->retrieve_certificate(p, handle, &out);
            if (rc == 0 && out)
                *chain = out;
            at_free(out);
        }
        p->ops->finalize(p);
        return rc;
    }

    zebtest::TempDir tmp{"brokerx"};
    TestHandle* handle = nullptr;
    std::unique_ptr<StandinBroker> sb;
    std::string host;
    zelkat_brokerinfo_t broker{nullptr, 0};
};

TEST_F(BrokerExchange, UuidRequestSendsTheExactHeaderAndReadsTheAnswer)
{
    start();
    at_protocol_t* proto = get_at_protocol();
    ASSERT_TRUE(proto);
    Str uuid;
    ASSERT_EQ(proto->ops->get_uuid_info(handle, &broker, &uuid.s), 0);
    EXPECT_EQ(uuid.str(), kUuid);
    proto->ops->protocol_finalize(proto);

    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, 26);
    EXPECT_EQ(in[0].header_hex, "00000001BAADF00D0000001A0000000000");
    auto tls = sb->events("tls");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_NE(tls[0].note.find(" -"), std::string::npos) << "no client certificate: " << tls[0].note;
    auto closes = sb->events("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].note, "close_notify") << "the client ends the secure connection properly";
    EXPECT_TRUE(errors_of(*sb).empty());
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Client credentials of another issuer, such as a host's local-host
// authentication, are accepted only when the stand-in is told to.
TEST_F(BrokerExchange, CredentialsOfAnotherIssuerByASetting)
{
    ssltest::Pki pki;
    ssltest::make_ca(pki, 2048, EVP_sha256(), "localhost CA");
    std::string cred = ssltest::credential_for(handle, pki, "root");
    ASSERT_FALSE(cred.empty());
    for (bool accepted : {false, true}) {
        std::string config = "{}";
        if (accepted)
            config = "{\"accept_roots\": [" + json_string(ssltest::pem(pki.ca)) + "]}";
        start(config);
        char* dir = nullptr;
        int rc = quiesce(handle, &broker, &cred[0], &dir);
        if (accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(dir, "/standin/quiesce");
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(dir, nullptr);
        }
        at_free(dir);
        sb->settle(1);
        EXPECT_EQ(sb->events("in").size(), accepted ? 1u : 0u);
    }
}

TEST_F(BrokerExchange, UntrustedRootFailsVerificationBeforeAnyPacket)
{
    start(kUsers, false);
    Str uuid;
    ERR_clear_error();
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x6007);
    EXPECT_EQ(uuid.str(), "");
    EXPECT_TRUE(has_entry(AT_ERRLIB_MSGTRANSPORT, 0x6007)) << "the transport's entry survives the close";
    sb->settle(1);
    EXPECT_TRUE(sb->events("in").empty());
}

TEST_F(BrokerExchange, UnverifiedConnectionFetchesTheBrokerCertificate)
{
    start(kUsers, false);
    at_client_proxy_t* p = connected_proxy(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ops->connect_to_server(p, handle, 0, nullptr), 0) << "a connected proxy connects once";
    char* pem = nullptr;
    ASSERT_EQ(p->ops->get_brokers_cert(p, handle, &pem), 0);
    ASSERT_TRUE(pem);
    EXPECT_EQ(std::string(pem), sb->broker_pem());
    at_free(pem);
    X509* peer = p->transport->ops->get_peer_cert(p->transport);
    ASSERT_TRUE(peer);
    X509* expected = cert_of(sb->broker_pem());
    EXPECT_EQ(X509_cmp(peer, expected), 0);
    X509_free(expected);
    X509_free(peer);
    EXPECT_EQ(sk_X509_num(p->transport->ops->get_peer_cert_chain(p->transport)), 2);
    p->ops->finalize(p);

    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].header_hex, "00000001BAADF00D0000000C0000000000");
    EXPECT_TRUE(errors_of(*sb).empty());
    EXPECT_EQ(sb->events("accept").size(), 1u);
}

TEST_F(BrokerExchange, HandshakeDroppedByTheBrokerFailsTheConnect)
{
    start();
    ASSERT_EQ(sb->fault(R"({"on":"tls","action":"tls_drop"})").substr(0, 2), "ok");
    Str uuid;
    int rc = get_uuid_info(handle, &broker, &uuid.s);
    EXPECT_TRUE(rc == 0x6006 || rc == 0x7005 || rc == 0x7006) << std::hex << rc;
    sb->settle(1);
    EXPECT_TRUE(sb->events("in").empty());
}

// A broker that takes the connection but does not answer the handshake
// fails the connect after the connect time-out, with the handshake's own
// status: the client waits for the broker's hello (read needed), which is
// not the failure 0x6006 of a refused or broken connection.
TEST_F(BrokerExchange, SilentHandshakeEndsAfterTheConnectTimeoutWithReadNeeded)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 2), 0);
    ASSERT_EQ(sb->fault(R"({"on":"tls","action":"delay","seconds":8})").substr(0, 2), "ok");
    Str uuid;
    ERR_clear_error();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x7011);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.9);   // whole seconds: between one and two
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(has_entry(AT_ERRLIB_MSGTRANSPORT, 0x7011));
}

// A listener that completes TCP (the kernel does) but whose owner never
// reads or writes: the same status, within the connect time-out.
TEST_F(BrokerExchange, ListenerThatNeverAnswersGivesReadNeeded)
{
    int port = 0;
    int fd = ssltest::listen_loopback(&port);
    ASSERT_GE(fd, 0);
    host = "127.0.0.1";
    broker.host = &host[0];
    broker.port = port;
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 2), 0);
    Str uuid;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x7011);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
    close(fd);
}

// A listener that takes the client's hello and then resets the connection,
// while the handshake waits for the answer (read needed) and its poll sees
// the socket hang up: a broken connection, 0x6006, not the waiting code
// of a handshake whose time ran out. The sleep before each poll spans the
// reset, so the poll is what finds it.
TEST_F(BrokerExchange, ResetDuringTheHandshakeFailsToConnect)
{
    int port = 0;
    int lfd = ssltest::listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    std::thread resetter([lfd] {
        pollfd l{lfd, POLLIN, 0};
        if (poll(&l, 1, 20000) != 1)
            return;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20000);
        usleep(100 * 1000);
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    });
    host = "127.0.0.1";
    broker.host = &host[0];
    broker.port = port;
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 20), 0);
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "SleepTime", 1000), 0);
    Str uuid;
    ERR_clear_error();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x6006);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0)
        << "the reset ends the wait, not the connect time-out";
    EXPECT_TRUE(has_entry(AT_ERRLIB_MSGTRANSPORT, 0x6006));
    resetter.join();
    close(lfd);
}

TEST_F(BrokerExchange, BlockingConnectCompletesOrEndsAtTheTimeout)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "BlockOnConnect", 1), 0);
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 2), 0);
    Str uuid;
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0);
    EXPECT_EQ(uuid.str(), kUuid);
    ASSERT_EQ(sb->fault(R"({"on":"tls","action":"delay","seconds":8})").substr(0, 2), "ok");
    auto t0 = std::chrono::steady_clock::now();
    // The receive time-out ends the blocking handshake's wait for the hello.
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x7011);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
}

// A broker that sends its reply one byte per record, each byte well within
// the receive time-out: the packet still ends at the protocol time-out,
// counted from its start, instead of when the last byte comes.
TEST_F(BrokerExchange, DrippingReplyEndsAtTheProtocolTimeout)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    struct Case {
        const char* fault;
        bool uuid;   // else a logon
        const char* what;
        int expected;
    };
    const Case kCases[] = {
        {R"({"on":26,"action":"drip","interval":0.5})", true, "uuid request", 0x603a},
        {R"({"on":6,"action":"drip","interval":1})", false, "authentication type of a logon", 0x6064},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        const double took = failing_request(c.uuid, c.expected, c.what);
        // The whole reply takes 17 s or more; the bound, a second of clock
        // granularity and one byte's wait end it well before.
        EXPECT_LT(took, 10.0) << c.what;
        EXPECT_GE(took, 0.9) << c.what;
    }
}

// The same inside one TLS record: a relay passes the broker's records one
// TCP byte at a time, each byte well within the receive time-out, while the
// SSL library reads on inside a single call until the record is whole. The
// packet still ends at the protocol time-out, and so does the call.
TEST_F(BrokerExchange, ReplyDrippingInsideOneRecordEndsAtTheProtocolTimeout)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    zebtest::DripRelay relay(sb->port(), std::chrono::milliseconds(300));
    ASSERT_GT(relay.port(), 0);
    broker.port = relay.port();
    struct Case {
        bool uuid;   // else a logon
        const char* what;
        int expected;
    };
    const Case kCases[] = {
        {true, "uuid request", 0x603a},
        {false, "authentication type of a logon", 0x6064},
    };
    for (const Case& c : kCases) {
        const long before = relay.dripped();
        const double took = failing_request(c.uuid, c.expected, c.what);
        EXPECT_GT(relay.dripped(), before) << c.what << ": the reply did not come byte by byte";
        // The reply's record alone takes 20 s or more; the bound and the
        // close after it end the call well before.
        EXPECT_GE(took, 1.9) << c.what;
        EXPECT_LT(took, 8.0) << c.what;
    }
}

// A port-exchange port without a service identifier means a direct connection.
TEST_F(BrokerExchange, EmptyServiceIdentifierConnectsDirectly)
{
    start();
    at_client_transport_t* t = get_at_client_transport();
    ASSERT_TRUE(t);
    t->owner = handle;
    Str h("127.0.0.1");
    ASSERT_EQ(t->ops->transport_connect(t, &h.s, sb->port(), 5000, "", 1, nullptr), 0);
    EXPECT_NE(t->socket, -1);
    EXPECT_TRUE(t->ops->get_session(t));
    EXPECT_EQ(t->flags, 0);
    t->ops->finalize(t);
    sb->settle(1);
    EXPECT_EQ(sb->events("tls").size(), 1u);
}

TEST_F(BrokerExchange, ClosedPortFailsWithUnableToConnect)
{
    start();
    int port = 0;
    int fd = ssltest::listen_loopback(&port);
    close(fd);   // nobody listens there any more
    broker.port = port;
    Str uuid;
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0x6006);
}

TEST_F(BrokerExchange, AuthenticationTypeAcceptedOrRefused)
{
    start();
    struct Case {
        const char* type;
        const char* fault;
        int status;
    } cases[] = {
        {"unixpwd", nullptr, 0},
        {"bogus", nullptr, 0x6008},
        {"unixpwd", R"({"on":6,"action":"reply_type","type":9})", 0x6008},
        {"unixpwd", R"({"on":6,"action":"drop"})", 0x6064},
    };
    for (const Case& c : cases) {
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        at_client_proxy_t* p = connected_proxy();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ops->set_authtype(p, handle, c.type), c.status) << c.type << " " << (c.fault ? c.fault : "");
        EXPECT_EQ(p->auth != nullptr, c.status == 0);
        p->ops->finalize(p);
    }
    sb->settle(4);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].type, 6);
    EXPECT_EQ(in[0].payload, "unixpwd");
    EXPECT_EQ(in[0].header_hex, hex_header(6, 7));
    EXPECT_EQ(in[1].payload, "bogus");
}

// The token exchange with 0, 1 and 2 challenges, without and with the
// application's token function.
using standin::TokenContext;
using standin::token_fn;
using standin::token_release;

TEST_F(BrokerExchange, TokenLoopFollowsTheBrokersChallenges)
{
    start();
    const std::string authenticate = R"(<command="Authenticate" username="alice" password="p""w" domain="dom">)";
    struct Case {
        const char* challenges;   // JSON list, or null
        bool callback;
        const char* password;
        int status;
        std::vector<std::string> tokens;   // packets 5 the broker receives
    } cases[] = {
        {nullptr, false, "p\"w", 0, {authenticate}},
        {nullptr, false, "wrong", 0x600b, {R"(<command="Authenticate" username="alice" password="wrong" domain="dom">)"}},
        {R"(["n1"])", false, "p\"w", 0, {authenticate, "n1"}},
        {R"(["n1","n2"])", false, "p\"w", 0x600b, {authenticate, "n1"}},
        {R"(["n1"])", true, "p\"w", 0, {authenticate, "r1"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        if (c.challenges) {
            ASSERT_EQ(sb->fault(std::string(R"({"on":5,"action":"challenge","texts":)") + c.challenges + "}")
                          .substr(0, 2),
                      "ok");
        }
        TokenContext ctx;
        zelkat_authinfo1_t info{nullptr, nullptr, &ctx, token_release, token_fn};
        EXPECT_EQ(logon("alice", c.password, nullptr, c.callback ? &info : nullptr), c.status)
            << (c.challenges ? c.challenges : "[]") << (c.callback ? " callback" : "");
        if (c.callback) {
            EXPECT_EQ(ctx.prompts, std::vector<std::string>{"n1"});
        }
        sb->settle(int(&c - cases) + 1);
        std::vector<std::string> got;
        auto in = sb->events("in");
        for (size_t i = seen; i < in.size(); ++i)
            if (in[i].type == 5)
                got.push_back(in[i].payload);
        seen = in.size();
        EXPECT_EQ(got, c.tokens);
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerExchange, PublicKeyGetsAChainForThatKey)
{
    start();
    std::string chain;
    ASSERT_EQ(logon("alice", "p\"w", &chain), 0);
    X509* leaf = cert_of(chain);
    ASSERT_TRUE(leaf);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "alice");
    EVP_PKEY* got = X509_get0_pubkey(leaf);
    std::string key = public_key_pem(handle);
    BIO* b = BIO_new_mem_buf(key.data(), int(key.size()));
    EVP_PKEY* mine = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EXPECT_EQ(EVP_PKEY_eq(got, mine), 1);
    EVP_PKEY_free(mine);
    X509_free(leaf);
    EXPECT_NE(chain.find(sb->root_pem()), std::string::npos);

    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[2].type, 7);
    EXPECT_EQ(in[2].payload, key);
    EXPECT_EQ(in[2].header_hex, hex_header(7, int(key.size())));

    // A broker that answers the key with a refusal gives no certificate.
    ASSERT_EQ(sb->fault(R"({"on":7,"action":"reply_type","type":9})").substr(0, 2), "ok");
    chain.clear();
    EXPECT_EQ(logon("alice", "p\"w", &chain), 0x602d);
    EXPECT_TRUE(chain.empty());
}

// A renewal presents the old credential and runs the token exchange on
// packets 15: none, one echoed round, or a refusal.
TEST_F(BrokerExchange, RenewalTokenLoopWithTheOldCredential)
{
    start();
    std::string chain;
    ASSERT_EQ(logon("alice", "p\"w", &chain), 0);
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    const std::string renew = R"(<command="Renew" username="alice" password="" domain="dom">)";
    struct Case {
        const char* fault;
        int status;
        std::vector<std::string> tokens;
    } cases[] = {
        {nullptr, 0, {renew}},
        {R"({"on":15,"action":"challenge","texts":["m1"]})", 0, {renew, "m1"}},
        {R"({"on":15,"action":"challenge","texts":["m1","m2"]})", 0x602f, {renew, "m1"}},
        {R"({"on":15,"action":"reply_type","type":9})", 0x602f, {renew}},
    };
    sb->control(R"({"cmd":"mark","label":"renewals"})");
    for (const Case& c : cases) {
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        at_client_proxy_t* p = connected_proxy(1, chain.c_str());
        ASSERT_TRUE(p);
        ASSERT_EQ(p->ops->set_authtype(p, handle, "unixpwd"), 0);
        at_protocol_cmd_t* cmd = nullptr;
        ASSERT_EQ(fill_renew_cmd(&user, &cmd), 0);
        EXPECT_EQ(p->ops->communicate_security_context_renew(p, handle, cmd->command), c.status)
            << (c.fault ? c.fault : "");
        at_protocol_cmd_free(cmd);
        p->ops->finalize(p);
        sb->settle(int(&c - cases) + 2);
        std::vector<std::string> got;
        int conn = 0;
        for (const Event& e : sb->events("in"))
            conn = std::max(conn, e.conn);
        for (const Event& e : sb->events("in"))
            if (e.conn == conn && e.type == 15)
                got.push_back(e.payload);
        EXPECT_EQ(got, c.tokens) << (c.fault ? c.fault : "");
        for (const Event& e : sb->events("tls")) {
            if (e.conn == conn) {
                EXPECT_NE(e.note.find("commonName=alice"), std::string::npos) << e.note;
            }
        }
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerExchange, LongestAuthenticateTextIsSentWhole)
{
    start();
    // 58 characters empty, 5 for "alice", 3 for "dom": the password fills the rest.
    std::string password(2047 - 58 - 5 - 3, 'x');
    EXPECT_EQ(logon("alice", password.c_str(), nullptr), 0x600b);
    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[1].size, 2047);
    EXPECT_EQ(in[1].header_hex, hex_header(5, 2047));
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerExchange, GenericRequestsCheckTheReplyType)
{
    start();
    struct Case {
        int request;
        const char* fault;
        int status;
        const char* text;   // expected reply text, or null for none
    } cases[] = {
        {26, nullptr, 0, kUuid},
        {26, R"({"on":26,"action":"reply_type","type":25})", 0x6064, nullptr},
        {25, nullptr, 0, nullptr},
        {25, R"({"on":25,"action":"reply_type","type":26})", 0x6064, nullptr},
        {21, nullptr, 0x604e, nullptr},   // no credential: no authority
        {21, R"({"on":21,"action":"reply_type","type":7})", 0x603a, nullptr},
        {16, nullptr, 0x602d, nullptr},   // no logon before: refused
        {26, R"({"on":26,"action":"reply_type","type":26,"payload":""})", 0, nullptr},
        {17, nullptr, 0x6002, nullptr},   // no generic reply known
        {30, nullptr, 0, "0"},            // the registration answer comes as 32
        {31, nullptr, 0x6064, nullptr},   // the stand-in refuses the unused type
    };
    for (const Case& c : cases) {
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        at_client_proxy_t* p = connected_proxy();
        ASSERT_TRUE(p);
        char* out = nullptr;
        EXPECT_EQ(p->ops->send_and_recv_packet(p, handle, c.request, &out), c.status)
            << c.request << " " << (c.fault ? c.fault : "");
        if (c.text) {
            ASSERT_TRUE(out);
            EXPECT_STREQ(out, c.text);
        } else if (c.request != 25 || c.status != 0) {
            EXPECT_EQ(out, nullptr) << c.request;
        } else {
            ASSERT_TRUE(out);
            EXPECT_GT(atol(out), 1600000000L);
        }
        at_free(out);
        p->ops->finalize(p);
    }
    sb->settle(int(sizeof cases / sizeof cases[0]));
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(in[i].type, cases[i].request);
        EXPECT_EQ(in[i].header_hex, hex_header(cases[i].request, 0));
    }
}

TEST_F(BrokerExchange, ValidationAnnouncesTheDomainTypeFirst)
{
    start();
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    at_protocol_cmd_t* cmd = nullptr;
    ASSERT_EQ(fill_validate_prpl_cmd(&user, &cmd), 0);
    Str reply;
    at_client_proxy_t* p = get_proxy_obj(handle, &broker);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ops->set_brokerinfo(p, &broker), 0);
    EXPECT_EQ(connect_send_and_recv_cmd(handle, p, 17, cmd, 1, nullptr, &reply.s), 0);
    EXPECT_EQ(reply.str().rfind(R"(<command="ValidatePrpl")", 0), 0u) << reply.str();
    p->ops->finalize(p);
    at_protocol_cmd_free(cmd);

    user.name = const_cast<char*>("nobody");
    ASSERT_EQ(fill_validate_prpl_cmd(&user, &cmd), 0);
    p = get_proxy_obj(handle, &broker);
    ASSERT_EQ(p->ops->set_brokerinfo(p, &broker), 0);
    Str none;
    EXPECT_EQ(connect_send_and_recv_cmd(handle, p, 17, cmd, 1, nullptr, &none.s), 0x603b);
    EXPECT_EQ(none.str(), "");
    p->ops->finalize(p);

    // A domain type the broker refuses ends the request before the command.
    user.domain.domaintype = const_cast<char*>("bogus");
    at_protocol_cmd_free(cmd);
    ASSERT_EQ(fill_validate_prpl_cmd(&user, &cmd), 0);
    p = get_proxy_obj(handle, &broker);
    ASSERT_EQ(p->ops->set_brokerinfo(p, &broker), 0);
    EXPECT_EQ(connect_send_and_recv_cmd(handle, p, 17, cmd, 1, nullptr, &none.s), 0x6008);
    p->ops->finalize(p);
    at_protocol_cmd_free(cmd);

    sb->settle(3);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 5u);
    EXPECT_EQ(in[0].type, 6);
    EXPECT_EQ(in[0].payload, "unixpwd");
    EXPECT_EQ(in[1].type, 17);
    EXPECT_EQ(in[1].payload, R"(<command="ValidatePrpl" username="alice" domain="dom">)");
    EXPECT_EQ(in[3].type, 17);
    EXPECT_EQ(in[4].type, 6);
    EXPECT_EQ(in[4].payload, "bogus");
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerExchange, RegistrationAnswerIsTheStatus)
{
    start();
    Str name("svc:1@host");
    at_register_info_t reg{0, &name.s};
    struct Case {
        const char* fault;
        int status;
    } cases[] = {
        {nullptr, 0},
        {R"({"on":30,"action":"reply_type","type":32,"payload":" 12x"})", 12},
        {R"({"on":30,"action":"reply_type","type":9,"payload":"7"})", 7},
        {R"({"on":30,"action":"drop"})", 0x6064},
    };
    for (const Case& c : cases) {
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        at_protocol_cmd_t* cmd = nullptr;
        ASSERT_EQ(fill_register_cmd(&reg, &cmd), 0);
        at_client_proxy_t* p = get_proxy_obj(handle, &broker);
        ASSERT_EQ(p->ops->set_brokerinfo(p, &broker), 0);
        Str reply;
        EXPECT_EQ(connect_send_and_recv_cmd(handle, p, 30, cmd, 1, nullptr, &reply.s), c.status)
            << (c.fault ? c.fault : "");
        p->ops->finalize(p);
        at_protocol_cmd_free(cmd);
    }
    sb->settle(4);
    for (const Event& e : sb->events("in")) {
        EXPECT_EQ(e.type, 30) << "no packet 6 before a registration";
        EXPECT_EQ(e.payload, R"(<command="ADD_SECTION" _service_name="svc:1@host">)");
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerExchange, QuiesceAndSnapshotNeedAnAdministratorsCredential)
{
    start();
    std::string root_chain, alice_chain;
    ASSERT_EQ(logon("root", "rootpw", &root_chain), 0);
    ASSERT_EQ(logon("alice", "p\"w", &alice_chain), 0);
    sb->control(R"({"cmd":"mark","label":"requests"})");

    char* dir = nullptr;
    ASSERT_EQ(quiesce(handle, &broker, &root_chain[0], &dir), 0);
    ASSERT_TRUE(dir);
    EXPECT_STREQ(dir, "/standin/quiesce");
    at_free(dir);
    char* snap = nullptr;
    ASSERT_EQ(snapshot(handle, &broker, &root_chain[0], nullptr, &snap), 0);
    ASSERT_TRUE(snap);
    EXPECT_STREQ(snap, "snap-0001");
    at_free(snap);

    dir = nullptr;
    EXPECT_EQ(quiesce(handle, &broker, &alice_chain[0], &dir), 0x604e);
    EXPECT_EQ(dir, nullptr);
    snap = nullptr;
    EXPECT_EQ(snapshot(handle, &broker, &alice_chain[0], nullptr, &snap), 0x6064);
    EXPECT_EQ(snap, nullptr);
    EXPECT_EQ(snapshot(handle, nullptr, &alice_chain[0], nullptr, &snap), 0x6002);

    sb->settle(6);
    std::vector<Event> after;
    bool marked = false;
    for (const Event& e : sb->transcript()) {
        if (e.event == "mark")
            marked = true;
        else if (marked && (e.event == "in" || e.event == "tls"))
            after.push_back(e);
    }
    ASSERT_EQ(after.size(), 8u);
    EXPECT_NE(after[0].note.find("commonName=root"), std::string::npos) << after[0].note;
    EXPECT_EQ(after[1].type, 21);
    EXPECT_EQ(after[1].header_hex, "00000001BAADF00D000000150000000000");
    EXPECT_EQ(after[3].type, 21);
    EXPECT_EQ(after[3].payload, R"(<command="snapshot">)");
    EXPECT_EQ(after[3].header_hex, hex_header(21, 20));
    EXPECT_NE(after[4].note.find("commonName=alice"), std::string::npos) << after[4].note;
    for (const Event& e : after)
        EXPECT_NE(e.type, 6) << "quiesce and snapshot announce no authentication type";
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Faults of the broker's reply to the UUID request: read failures, a reply
// in one-byte records, a size of 2 GiB and a broker that stops answering.
TEST_F(BrokerExchange, UuidRequestUnderBrokerFaults)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    struct Case {
        const char* fault;
        int status;
        double max_seconds;
    } cases[] = {
        {R"({"on":26,"action":"bad_magic"})", 0x603a, 5},
        {R"({"on":26,"action":"bad_version"})", 0x603a, 5},
        {R"({"on":26,"action":"truncate_header","bytes":9})", 0x603a, 8},
        {R"({"on":26,"action":"drop"})", 0x603a, 5},
        {R"({"on":26,"action":"short_payload"})", 0x603a, 8},
        {R"({"on":26,"action":"fragment"})", 0, 5},
        {R"({"on":26,"action":"unicode","value":1})", 0, 5},
        {R"({"on":26,"action":"huge_size"})", 0x603a, 5},
        {R"({"on":26,"action":"delay","seconds":10})", 0x603a, 8},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        Str uuid;
        ERR_clear_error();
        auto t0 = std::chrono::steady_clock::now();
        int rc = get_uuid_info(handle, &broker, &uuid.s);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, c.status) << c.fault;
        // The failure stays on the error queue for the caller to report.
        EXPECT_EQ(has_entry(14, c.status), c.status != 0) << c.fault;
        EXPECT_LT(took, c.max_seconds) << c.fault;
        EXPECT_EQ(uuid.str(), c.status == 0 ? kUuid : "") << c.fault;
    }
}

long vm_peak_kb()
{
    std::string status = zebtest::readFile("/proc/self/status");
    size_t pos = status.find("VmPeak:");
    return pos == std::string::npos ? -1 : atol(status.c_str() + pos + 7);
}

// A size of 2 GiB fails at once, before anything is allocated: the peak of
// the address space does not grow by it (an allocation would, even when the
// kernel overcommits), and no payload is waited for.
TEST_F(BrokerExchange, HugeSizeIsRefusedWithoutAllocating)
{
    start();
    ASSERT_EQ(sb->fault(R"({"on":26,"action":"huge_size"})").substr(0, 2), "ok");
    pid_t child = ssltest::fork_child([&] {
        long before = vm_peak_kb();
        auto t0 = std::chrono::steady_clock::now();
        Str uuid;
        if (get_uuid_info(handle, &broker, &uuid.s) != 0x603a)
            return 1;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10))
            return 2;
        long after = vm_peak_kb();
        return before > 0 && after - before < 256 * 1024 ? 0 : 3;
    });
    EXPECT_EQ(ssltest::wait_child(child, 60), 0);
}

TEST_F(BrokerExchange, LegacyBrokerWithSha1Chain)
{
    start(R"({"legacy": true})");
    Str uuid;
    EXPECT_EQ(get_uuid_info(handle, &broker, &uuid.s), 0);
    EXPECT_EQ(uuid.str(), kUuid);
    sb->settle(1);
    auto tls = sb->events("tls");
    ASSERT_EQ(tls.size(), 1u);
}

TEST_F(BrokerExchange, ProtocolObjectSlotsOfThisLayer)
{
    at_protocol_t* proto = get_at_protocol();
    ASSERT_TRUE(proto);
    EXPECT_EQ(proto->ops->quiesce, &quiesce);
    EXPECT_EQ(proto->ops->get_uuid_info, &get_uuid_info);
    EXPECT_EQ(proto->ops->snapshot, &snapshot);
    EXPECT_EQ(proto->ops->protocol_finalize(proto), 0);
    EXPECT_EQ(protocol_finalize(nullptr), 0);
}

} // namespace

// The UUID faults are the broker's alone: every request, whatever became of
// its reply, went out as the one exact packet of a clean request on its own
// connection, and the transcript holds no client defect.
TEST_F(BrokerExchange, UuidFaultsLeaveTheExactRequestInTheTranscript)
{
    start();
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    const char* faults[] = {
        R"({"on":26,"action":"bad_magic"})",     R"({"on":26,"action":"bad_version"})",
        R"({"on":26,"action":"truncate_header","bytes":9})",
        R"({"on":26,"action":"drop"})",          R"({"on":26,"action":"short_payload"})",
        R"({"on":26,"action":"fragment"})",      R"({"on":26,"action":"huge_size"})",
        R"({"on":26,"action":"reply_type","type":25})", R"({"on":26,"action":"delay","seconds":10})",
    };
    int connections = 0;
    for (const char* fault : faults) {
        ASSERT_EQ(sb->fault(fault).substr(0, 2), "ok");
        Str uuid;
        get_uuid_info(handle, &broker, &uuid.s);   // statuses: UuidRequestUnderBrokerFaults
        ERR_clear_error();
        sb->settle(++connections);
        int conn = 0;
        for (const Event& e : sb->events("accept"))
            conn = std::max(conn, e.conn);
        EXPECT_EQ(conn, connections) << fault << ": one connection per request";
        std::vector<Event> sent;
        for (const Event& e : sb->events("in"))
            if (e.conn == conn)
                sent.push_back(e);
        ASSERT_EQ(sent.size(), 1u) << fault;
        EXPECT_EQ(sent[0].type, 26) << fault;
        EXPECT_EQ(sent[0].header_hex, "00000001BAADF00D0000001A0000000000") << fault;
        EXPECT_EQ(sent[0].payload, "") << fault;
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}
