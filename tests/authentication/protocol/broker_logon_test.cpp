// Logon, renewal, trust set-up, web logon, validation and the clock request
// through the protocol object, against the stand-in broker process over
// real TLS; packets checked in its transcript, files in the profile.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SslTestEnv.h"
#include "StandinChecks.h"
#include "at_cert.h"
#include "at_client_proxy.h"
#include "at_msg_status.h"
#include "at_plugin.h"
#include "at_protocol.h"
#include "at_protocol_cmd.h"
#include "at_protocol_logon.h"

namespace {

using credtest::Str;
using ssltest::TestHandle;
using standin::Event;
using standin::StandinBroker;
using standin::cert_of;
using standin::errors_of;
using standin::files_in;
using standin::hash_of;
using standin::hash_of_user;
using standin::last_conn;
using standin::packets_of;
using standin::pem_blocks;
using standin::serial_of;
using standin::users_config;

// The uuid that LogonStoresTheIssuedChain expects extract_uuid_info to read back out of the issued
// chain.
const char* const kUuid = "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13";

// Gives the public half of the handle's key in PEM form, the text the tests expect as the payload
// of packet 7. Without a keystore or key the result is empty, so a comparison with a real packet
// fails instead of the test crashing.
std::string public_key_pem(TestHandle* h)
{
    zelkat_keystore_t* ks = h->cm.method->get_keystore(&h->cm);
    EVP_PKEY* pub = nullptr;
    if (!ks || ks->method->get_pubkey(ks, &pub) != 0)
        return std::string();
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pub);
    // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
    // therefore copied by length, and before BIO_free releases the buffer.
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    EVP_PKEY_free(pub);
    return out;
}

// Seconds that shifted_clock adds to the system time. It is a global because at_cert_set_clock is
// given a plain function, which cannot carry state of its own; TearDown sets it back to 0.
std::time_t g_shift = 0;
std::time_t shifted_clock()
{
    return std::time(nullptr) + g_shift;
}

class BrokerLogon : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        sslutl_get_at_data_index(0);
        register_OIDs();
        handle = ssltest::open_handle(tmp.path() + "/client");
        ASSERT_TRUE(handle);
        proto = get_at_protocol();
        ASSERT_TRUE(proto);
        Str dir;
        ASSERT_EQ(handle->cm.method->get_trusted_store_directory(&handle->cm, &dir.s), 0);
        trusted_dir = dir.str();
        // The credential files lie one level above the trusted store, so the last path component
        // is cut off: "/p/certs/trusted" gives "/p/certs".
        certstore = trusted_dir.substr(0, trusted_dir.rfind('/'));
    }
    // Runs also when an ASSERT has left SetUp or the test early, so what outlives a single test is
    // put back here and not at the end of the tests.
    void TearDown() override
    {
        // The replaced clock is not tied to this handle. Left in place, it would shift the time
        // for the tests that follow in the same process.
        at_cert_set_clock(nullptr);
        g_shift = 0;
        // proto is still null when SetUp stopped before get_at_protocol.
        if (proto)
            proto->ops->protocol_finalize(proto);
        ssltest::close_handle(handle);
        // OpenSSL keeps its error queue per thread, not per handle. Errors from refusals a test
        // provoked on purpose would otherwise still be queued when the next test starts.
        ERR_clear_error();
    }

    void start(const std::string& config, bool trusted = true)
    {
        // A second call replaces the broker. The new process object is built before the old one is
        // destroyed, so the two exist side by side for a moment.
        sb = std::make_unique<StandinBroker>(config);
        ASSERT_TRUE(sb->ready());
        host = "127.0.0.1";
        // broker.host points into the host string and does not own the text, so host must stay
        // alive and unchanged while broker is in use.
        broker.host = &host[0];
        broker.port = sb->port();
        if (trusted) {
            X509* root = cert_of(sb->root_pem());
            ASSERT_TRUE(root);
            ssltest::trust(handle, root);
            X509_free(root);
        }
    }

    // Logs on as a "unixpwd" user of domain "dom" at the broker set by start and returns the
    // status. From extra it takes just the context, release and callback; user and broker are the
    // fixture's. It works on locals and reads members without changing them, which lets
    // EightConcurrentLogons call it from several threads.
    int logon(const char* name, const char* password, std::string* chain = nullptr,
              zelkat_authinfo1_t* extra = nullptr)
    {
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>(name),
                               const_cast<char*>(password)};
        zelkat_authinfo1_t info{&user, &broker, nullptr, nullptr, nullptr};
        if (extra) {
            info.context = extra->context;
            info.release = extra->release;
            info.callback = extra->callback;
        }
        zelkat_credential_t out = nullptr;
        int rc = proto->ops->authenticate(handle, &info, &out);
        // A failed logon empties the caller's string, so an old value cannot be mistaken for a new
        // chain.
        if (chain)
            *chain = out ? out : "";
        // Checked on each logon: a failing status must come without a credential.
        EXPECT_TRUE(rc == 0 || out == nullptr);
        at_free(out);
        return rc;
    }

    std::string cred_file(const std::string& name) const
    {
        return certstore + "/" + hash_of_user(name) + "-127.0.0.1!" + std::to_string(broker.port) + ".0";
    }

    // Declared first and so destroyed last, after the broker object and the strings that hold
    // paths in it.
    zebtest::TempDir tmp{"brokerlogon"};
    TestHandle* handle = nullptr;
    at_protocol_t* proto = nullptr;
    std::unique_ptr<StandinBroker> sb;
    std::string host;
    // Host null and port 0 until start fills them in.
    zelkat_brokerinfo_t broker{nullptr, 0};
    std::string trusted_dir, certstore;
};

// With level 0 and no hashes from the caller, setup_trust accepts the root the broker presents,
// hands it back as PEM and stores it. The broker is started untrusted, so the trust can come from
// nowhere else.
TEST_F(BrokerLogon, TrustSetUpAtLevelZeroTrustsTheRoot)
{
    start(users_config(), false);
    int level = 0;
    zelkat_handling_info_t handling{0, nullptr, 0};
    zelkat_credential_t out = nullptr;
    ASSERT_EQ(proto->ops->setup_trust(handle, &broker, &level, &handling, &out), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out), sb->root_pem());
    at_free(out);
    // The subject hash followed by ".0" is the name by which OpenSSL looks up an issuer in a
    // -CApath directory. Under another name the check with the openssl tool below would not find
    // the root.
    const std::string file = trusted_dir + "/" + hash_of(sb->root_pem()) + ".0";
    EXPECT_EQ(zebtest::readFile(file), sb->root_pem());
    // The trust point verifies the broker as OpenSSL's own tool sees it.
    std::string verified;
    EXPECT_EQ(zebtest::runProgram({"/usr/bin/openssl", "verify", "-CApath", trusted_dir, sb->state() + "/broker.pem"},
                                  &verified),
              0)
        << verified;

    // Called before the transcript is read, with the number of connections made so far. The broker
    // is another process and may write its last events after the client call has returned.
    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, 12);
    // The third group of eight digits, 0000000C, is 12, the packet type just checked.
    EXPECT_EQ(in[0].header_hex, "00000001BAADF00D0000000C0000000000");
    auto tls = sb->events("tls");
    ASSERT_EQ(tls.size(), 1u);
    // Where a client presents its credential, the tests find commonName=alice in this note. Trust
    // set-up has no credential yet, and the note ends in a dash.
    EXPECT_EQ(tls[0].note.substr(tls[0].note.size() - 2), " -") << tls[0].note;
    EXPECT_TRUE(errors_of(*sb).empty());
}

// One wrong hash refuses the root at levels 2, 0 and 1. A list that holds the right hash in second
// place accepts it.
TEST_F(BrokerLogon, TrustSetUpChecksTheCallersHashes)
{
    start(users_config(), false);
    // Twenty bytes, the length of a SHA-1 digest: 1, 2, 3 and then zeros, as the language fills
    // the rest of the array.
    unsigned char wrong[20] = {1, 2, 3};
    unsigned char* hashes[] = {wrong};
    zelkat_handling_info_t handling{0, hashes, 1};
    // The caller's hashes are checked at every level, also where the level
    // alone would trust without a check.
    for (int level : {2, 0, 1}) {
        zelkat_credential_t out = nullptr;
        // A failing status that still returns a value: the certificates come back so that the
        // caller can decide. They must be freed here as after a success, while nothing may have
        // reached the trusted store.
        EXPECT_EQ(proto->ops->setup_trust(handle, &broker, &level, &handling, &out), 0x600c) << level;
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string(out), sb->root_pem() + sb->broker_pem()) << "root, then broker, for a decision";
        at_free(out);
        EXPECT_TRUE(files_in(trusted_dir).empty()) << level;
    }
    // The published digest, as openssl computes it.
    std::string fp;
    ASSERT_EQ(zebtest::runProgram({"/usr/bin/openssl", "x509", "-in", sb->state() + "/root.pem", "-noout",
                                   "-fingerprint", "-sha1"},
                                  &fp),
              0);
    // The tool prints a label, an equals sign and pairs of digits with colons between them.
    // Cutting after the equals sign and keeping hex digits drops the label, the colons and the
    // final newline: "AB:0C" becomes "ab0c".
    std::string hex;
    for (char c : fp.substr(fp.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += char(tolower(c));
    ASSERT_EQ(hex, sb->root_sha1());
    unsigned char right[20];
    // Two digits make one byte: for i = 1 the digits at positions 2 and 3 are read, so "ab0c"
    // gives 0xab and then 0x0c.
    for (int i = 0; i < 20; ++i)
        right[i] = static_cast<unsigned char>(std::stoi(hex.substr(size_t(i) * 2, 2), nullptr, 16));
    // The matching hash stands second on purpose: one match is enough, and the search must go on
    // past a hash that does not fit.
    unsigned char* good[] = {wrong, right};
    handling = {0, good, 2};
    int level = 2;
    zelkat_credential_t out = nullptr;
    EXPECT_EQ(proto->ops->setup_trust(handle, &broker, &level, &handling, &out), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out), sb->root_pem());
    at_free(out);
    EXPECT_EQ(files_in(trusted_dir), std::vector<std::string>{hash_of(sb->root_pem()) + ".0"});
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Level 0 with no hashes trusts without a check of the root's digest, so the refusals here come
// from the chain itself: a missing root, a cycle, an expired root, a signature by another key.
TEST_F(BrokerLogon, TrustSetUpRefusesBrokenChains)
{
    start(users_config(), false);
    struct Case {
        const char* defect;
        int status;
    } cases[] = {
        {"no_root_in_chain", 0x6056},
        {"chain_cycle", 0x6056},
        {"expired_root", 0x6065},
        {"unlinked", 0x6056},   // names the root as issuer, signed by another key
    };
    for (const Case& c : cases) {
        // Builds a request such as {"on":"tls","action":"chain_cycle"}, which acts during the
        // handshake. The broker answers with a text that begins with "ok" when it has taken the
        // fault.
        const std::string answer = sb->fault(std::string(R"({"on":"tls","action":")") + c.defect + "\"}");
        ASSERT_EQ(answer.substr(0, 2), "ok") << answer;
        int level = 0;
        zelkat_handling_info_t handling{0, nullptr, 0};
        zelkat_credential_t out = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(proto->ops->setup_trust(handle, &broker, &level, &handling, &out), c.status) << c.defect;
        // A walk from issuer to issuer has no natural end in a cycle. The bound shows that the
        // client stops by itself, and soon.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.defect;
        EXPECT_EQ(out, nullptr);
        at_free(out);
        EXPECT_TRUE(files_in(trusted_dir).empty()) << c.defect;
    }
}

// The root is not in the trusted store, so the logon must end before the first packet. The user
// name and password therefore do not reach a broker whose certificate could not be verified.
TEST_F(BrokerLogon, LogonWithoutTrustSendsNothing)
{
    start(users_config(), false);
    EXPECT_EQ(logon("alice", "p\"w"), 0x6007);
    sb->settle(1);
    // Read after settle, so that a packet sent late would still be seen.
    EXPECT_TRUE(sb->events("in").empty());
    EXPECT_TRUE(files_in(certstore).empty());
}

// Follows one logon from end to end: the three packets sent, the file stored, the lookup of that
// file through the credential manager, and the fields read back out of the chain.
TEST_F(BrokerLogon, LogonStoresTheIssuedChain)
{
    start(users_config());
    std::string chain;
    // The password contains a double quote, which the packet has to escape.
    ASSERT_EQ(logon("alice", "p\"w", &chain), 0);
    sb->settle(1);
    auto packets = packets_of(*sb, last_conn(*sb));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], std::make_pair(6, std::string("unixpwd")));
    // Inside a quoted value a double quote is written twice, so p"w travels as p""w. Sent as it
    // is, it would end the value early.
    EXPECT_EQ(packets[1],
              std::make_pair(5, std::string(R"(<command="Authenticate" username="alice" password="p""w" domain="dom">)")));
    EXPECT_EQ(packets[2], std::make_pair(7, public_key_pem(handle)));
    // public_key_pem returns an empty string on failure, which would equal an empty packet. This
    // line makes sure that the comparison above was made with a real key.
    EXPECT_EQ(packets[2].second.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

    // The file holds the leaf first, then the broker's certificate, then the root. Later tests
    // rely on that order when they take the first block as the leaf.
    auto blocks = pem_blocks(zebtest::readFile(cred_file("alice")));
    ASSERT_EQ(blocks.size(), 3u) << cred_file("alice");
    EXPECT_EQ(blocks[0] + blocks[1] + blocks[2], chain);
    EXPECT_EQ(blocks[1], sb->broker_pem());
    EXPECT_EQ(blocks[2], sb->root_pem());

    // No password is given: a stored credential is found by type, domain and name.
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    STACK_OF_STACK_OF_X509* found = nullptr;
    zelkat_userinfo_t* user_out = nullptr;
    ASSERT_EQ(handle->cm.method->get_credentials(&handle->cm, &user, nullptr, &found, &user_out, 0), 0);
    EXPECT_EQ(sk_STACK_OF_X509_num(found), 1);
    at_free(user_out);
    // The result is a stack of certificate chains, so each inner stack is freed together with its
    // certificates before the outer one goes.
    sk_STACK_OF_X509_pop_free(found, [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });

    zelkat_credential_details_t* d = nullptr;
    // The operation takes a non-const pointer, hence &chain[0] and not c_str().
    ASSERT_EQ(proto->ops->extract_info(handle, &chain[0], &d, nullptr, 1), 0);
    EXPECT_STREQ(d->userinfo->domain.domaintype, "unixpwd");
    EXPECT_STREQ(d->userinfo->domain.domainname, "dom");
    EXPECT_STREQ(d->userinfo->name, "alice");
    ASSERT_EQ(d->ngroups, 2);
    EXPECT_STREQ(d->groups[0], "a");
    EXPECT_STREQ(d->groups[1], "b");
    EXPECT_EQ(d->isRoot, 0);
    at_free(d);
    Str uuid, plugin;
    EXPECT_EQ(proto->ops->extract_uuid_info(handle, &chain[0], &uuid.s), 0);
    EXPECT_EQ(uuid.str(), kUuid);
    EXPECT_EQ(proto->ops->extract_auth_plugin_name(handle, chain.c_str(), &plugin.s), 0);
    EXPECT_EQ(plugin.str(), "unixpwd");
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Eight threads share one handle and one protocol object, each logging on as its own user. Each
// must get its own file, with no chain lost or mixed up between them.
TEST_F(BrokerLogon, EightConcurrentLogonsStoreEightCredentials)
{
#if defined(ZELKAT_SINGLE_THREADED)
    GTEST_SKIP() << "the single-threaded library serves one thread";
#endif
    // Eight more user entries for the JSON list. Each begins with a comma because it follows the
    // entries that users_config already has; type and domain are the ones logon uses.
    std::string extra;
    for (int i = 0; i < 8; ++i)
        extra += R"(,{"type":"unixpwd","domain":"dom","name":"u)" + std::to_string(i) +
                 R"(","password":"pw","kind":"credential"})";
    start(users_config(extra));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // i is captured by value: by reference, the threads would read the loop's counter while it
    // moves on.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i, &failures] {
            std::string name = "u" + std::to_string(i);
            if (logon(name.c_str(), "pw") != 0)
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pem_blocks(zebtest::readFile(cred_file("u" + std::to_string(i)))).size(), 3u) << i;
    // Exactly eight also means that no additional file was left behind by the parallel writes.
    EXPECT_EQ(files_in(certstore).size(), 8u);
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Each refusal must give its own status, return no chain and leave no file. The faults act on
// packet 6, which names the logon type, or on packet 7, which carries the key.
TEST_F(BrokerLogon, LogonRefusals)
{
    start(users_config());
    // A null fault means that the broker behaves normally and the password decides.
    struct Case {
        const char* fault;
        const char* password;
        int status;
    } cases[] = {
        {R"({"on":6,"action":"reply_type","type":9})", "p\"w", 0x6008},
        {nullptr, "wrong", 0x600b},
        {R"({"on":7,"action":"reply_type","type":9})", "p\"w", 0x602d},
        {R"({"on":7,"action":"empty_chain","payload":"no certificate here"})", "p\"w", 0x602d},
        {R"({"on":7,"action":"wrong_key"})", "p\"w", 0x602d},   // a leaf for another key
        // Leaves for the key sent but not issued for the caller: an invalid
        // credential.
        {R"({"on":7,"action":"other_principal","name":"mallory"})", "p\"w", 0x600a},
        {R"({"on":7,"action":"foreign_root"})", "p\"w", 0x600a},
        {R"({"on":7,"action":"leaf_only"})", "p\"w", 0x600a},
        {R"({"on":7,"action":"ca_leaf"})", "p\"w", 0x600a},
        {R"({"on":7,"action":"forged_signature"})", "p\"w", 0x600a},
    };
    for (const Case& c : cases) {
        // A fault is used up by the exchange it hits. The "wrong" password case follows one with a
        // fault, arms none itself and still gets its own status, 0x600b.
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        // Filled beforehand, so that an empty string afterwards shows that logon really replaced
        // it.
        std::string chain = "x";
        EXPECT_EQ(logon("alice", c.password, &chain), c.status) << (c.fault ? c.fault : c.password);
        EXPECT_TRUE(chain.empty());
        // Checked in each round, so that a file stored by mistake is reported with the case that
        // wrote it.
        EXPECT_TRUE(files_in(certstore).empty()) << (c.fault ? c.fault : c.password);
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

// A PAM stack may map the logon name: the broker then certifies the mapped
// name, and the credential is stored under the name the caller gave. A
// "pam" logon without a name is stored under the name the broker certified.
// The leaf's type and domain are still the logon's own.
TEST_F(BrokerLogon, PamLogonKeepsTheNameThePamStackMappedTo)
{
    std::string config = users_config(R"(,
  {"type":"pam","domain":"dom","name":"asmith","password":"pw","principal":"alice"},
  {"type":"pam","domain":"dom","name":"bob","password":"bpw"})");
    // Position 1 is just behind the opening brace of the JSON object. The inserted pair brings its
    // own comma, so the members that follow stay valid.
    config.insert(1, R"("pam_principal":"bob",)");
    start(config);
    // The fixture's logon is fixed to "unixpwd". This one uses type "pam" and allows a null name,
    // which leaves it to the broker to say who logged on.
    auto pam_logon = [&](const char* name, const char* password, std::string* chain) {
        zelkat_userinfo_t user{{const_cast<char*>("pam"), const_cast<char*>("dom")}, const_cast<char*>(name),
                               const_cast<char*>(password)};
        zelkat_authinfo1_t info{&user, &broker, nullptr, nullptr, nullptr};
        zelkat_credential_t out = nullptr;
        int rc = proto->ops->authenticate(handle, &info, &out);
        *chain = out ? out : "";
        at_free(out);
        return rc;
    };
    const std::string port = std::to_string(broker.port);
    std::string chain;
    ASSERT_EQ(pam_logon("asmith", "pw", &chain), 0);
    ASSERT_FALSE(chain.empty());
    // The two names part here: the leaf is alice's, while the file is looked up under asmith, the
    // name given at logon.
    EXPECT_EQ(hash_of(pem_blocks(chain)[0]), hash_of_user("alice", "dom", "pam")) << "the broker certified the mapped name";
    const std::string as_given = certstore + "/" + hash_of_user("asmith", "dom", "pam") + "-127.0.0.1!" + port + ".0";
    EXPECT_EQ(zebtest::readFile(as_given), chain);

    // No name is given, so the file can only be named after the certified principal, which the
    // configuration sets to bob.
    ASSERT_EQ(pam_logon(nullptr, "bpw", &chain), 0);
    const std::string as_certified = certstore + "/" + hash_of_user("bob", "dom", "pam") + "-127.0.0.1!" + port + ".0";
    EXPECT_EQ(zebtest::readFile(as_certified), chain);
    EXPECT_EQ(files_in(certstore).size(), 2u);

    // A leaf of another domain is not the logon's, mapped name or not.
    ASSERT_EQ(sb->fault(R"({"on":7,"action":"other_principal","name":"alice","domain":"elsewhere"})").substr(0, 2),
              "ok");
    EXPECT_EQ(pam_logon("asmith", "pw", &chain), 0x600a);
    EXPECT_TRUE(chain.empty());
    // Still the two files from before: the refused logon added none.
    EXPECT_EQ(files_in(certstore).size(), 2u);
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Leaves signed with RSA-PSS by the broker, and by an Ed25519 CA under the
// broker, are the broker's issue as much as PKCS #1 ones: logon and renewal
// keep them.
TEST_F(BrokerLogon, LeavesSignedWithRsaPssOrEd25519AreKept)
{
    start(users_config());
    // With "ed25519" the chain has four blocks instead of three, because the CA under the broker
    // comes in as a further certificate.
    struct Case {
        const char* signature;
        int nid;   // of the leaf's signature
        size_t blocks;
    } cases[] = {{"rsa-pss", NID_rsassaPss, 3}, {"ed25519", NID_ED25519, 4}};
    for (const Case& c : cases) {
        // Changes the configuration of the running broker, so both cases use the same root and the
        // trust set by start stays valid.
        ASSERT_EQ(sb->control(std::string(R"({"cmd":"patch","config":{"leaf_signature":")") + c.signature + "\"}}")
                      .substr(0, 2),
                  "ok");
        std::string chain;
        ASSERT_EQ(logon("alice", "p\"w", &chain), 0) << c.signature;
        auto blocks = pem_blocks(chain);
        ASSERT_EQ(blocks.size(), c.blocks) << c.signature;
        X509* leaf = cert_of(blocks[0]);
        ASSERT_TRUE(leaf);
        // Confirms that the broker really signed in the requested way; otherwise the test could
        // pass on ordinary leaves.
        EXPECT_EQ(X509_get_signature_nid(leaf), c.nid) << c.signature;
        X509_free(leaf);
        EXPECT_EQ(zebtest::readFile(cred_file("alice")), chain) << c.signature;

        zelkat_credential_t renewed = nullptr;
        EXPECT_EQ(proto->ops->credential_renew(handle, &chain[0], &broker, &renewed), 0) << c.signature;
        // Must stop the test on null, as the next line builds a string from the pointer.
        ASSERT_TRUE(renewed) << c.signature;
        EXPECT_EQ(zebtest::readFile(cred_file("alice")), std::string(renewed)) << c.signature;
        at_free(renewed);
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerLogon, ExpiredLeafIsStoredOnlyWithinTheTolerance)
{
    start(users_config());
    // The leaf is valid for a day; the client's clock stands an hour past it.
    g_shift = 86400 + 3600;
    at_cert_set_clock(shifted_clock);
    EXPECT_EQ(logon("alice", "p\"w"), 0x6065);
    EXPECT_TRUE(files_in(certstore).empty());
    ASSERT_EQ(handle->cm.method->set_clock_skew_tolerance(&handle->cm, 7200), 0);
    EXPECT_EQ(logon("alice", "p\"w"), 0);
    EXPECT_EQ(pem_blocks(zebtest::readFile(cred_file("alice"))).size(), 3u);
}

using standin::TokenContext;
using standin::token_fn;
using standin::token_release;

// After the password the broker may challenge the client, which answers with another packet 5.
// Without a callback the challenge's own text goes back, which serves for one challenge: a second
// one ends the logon with 0x600b. With a callback, the callback's text is sent.
TEST_F(BrokerLogon, ChallengesOfTheBroker)
{
    start(users_config());
    struct Case {
        const char* texts;
        bool callback;
        int status;
        const char* second;   // the second packet 5, or null
    } cases[] = {
        {R"(["n1"])", false, 0, "n1"},
        {R"(["n1","n2"])", false, 0x600b, "n1"},
        {R"(["n1"])", true, 0, "r1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sb->fault(std::string(R"({"on":5,"action":"challenge","texts":)") + c.texts + "}").substr(0, 2),
                  "ok");
        TokenContext ctx;
        // User and broker stay null because logon fills in its own and copies just the last three
        // fields.
        zelkat_authinfo1_t extra{nullptr, nullptr, &ctx, token_release, token_fn};
        EXPECT_EQ(logon("alice", "p\"w", nullptr, c.callback ? &extra : nullptr), c.status) << c.texts;
        // The distance from the start of the array is the index of the case, so the first case
        // waits for 1 connection and the third for 3.
        sb->settle(int(&c - cases) + 1);
        std::vector<std::string> fives;
        for (auto& p : packets_of(*sb, last_conn(*sb)))
            if (p.first == 5)
                fives.push_back(p.second);
        // The first packet 5 is the Authenticate command and the second the answer to the
        // challenge. Without this check fives[1] could lie outside the vector.
        ASSERT_GE(fives.size(), 2u) << c.texts;
        EXPECT_EQ(fives[1], c.second);
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

// A renewal logs on with the stored credential instead of a password and overwrites the file with
// the new chain. The second half shows that a failed renewal leaves the old file as it was, byte
// for byte.
TEST_F(BrokerLogon, RenewalReplacesTheCredential)
{
    start(users_config());
    std::string chain;
    ASSERT_EQ(logon("alice", "p\"w", &chain), 0);
    const std::string file = cred_file("alice");
    // Kept for the comparison below: after a renewal the leaf must carry another serial number, or
    // the file was merely written again.
    const std::string old_serial = serial_of(zebtest::readFile(file));

    zelkat_credential_t renewed = nullptr;
    ASSERT_EQ(proto->ops->credential_renew(handle, &chain[0], &broker, &renewed), 0);
    ASSERT_TRUE(renewed);
    sb->settle(2);
    const int conn = last_conn(*sb);
    auto packets = packets_of(*sb, conn);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], std::make_pair(6, std::string("unixpwd")));
    // Packet 15 stands where a logon sends packet 5. The password is empty, since the TLS
    // handshake has already presented alice's certificate.
    EXPECT_EQ(packets[1], std::make_pair(15, std::string(R"(<command="Renew" username="alice" password="" domain="dom">)")));
    EXPECT_EQ(packets[2], std::make_pair(7, public_key_pem(handle)));
    for (const Event& e : sb->events("tls"))
        if (e.conn == conn) {
            EXPECT_NE(e.note.find("commonName=alice"), std::string::npos) << e.note;
        }
    const std::string stored = zebtest::readFile(file);
    EXPECT_EQ(stored, std::string(renewed));
    EXPECT_NE(serial_of(stored), old_serial);
    EXPECT_EQ(files_in(certstore).size(), 1u) << "the same file";
    // Copied before the free, because the refusals below renew from this chain and compare the
    // file with it.
    std::string current = renewed;
    at_free(renewed);

    // A refusal, and a leaf for another principal, leave the file alone.
    struct Case {
        const char* fault;
        int status;
    } cases[] = {
        {R"({"on":15,"action":"reply_type","type":9})", 0x602f},
        {R"({"on":7,"action":"other_principal","name":"mallory"})", 0x602d},
        {R"({"on":7,"action":"wrong_key"})", 0x602d},
        {R"({"on":7,"action":"empty_chain","payload":""})", 0x602d},
        {R"({"on":7,"action":"foreign_root"})", 0x600a},
        {R"({"on":7,"action":"leaf_only"})", 0x600a},
        {R"({"on":7,"action":"ca_leaf"})", 0x600a},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        zelkat_credential_t none = nullptr;
        EXPECT_EQ(proto->ops->credential_renew(handle, &current[0], &broker, &none), c.status) << c.fault;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(zebtest::readFile(file), current) << c.fault;
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

// A web logon sends packet 16 where an ordinary one sends packet 7, and returns the credential
// without storing it. The verification then takes the web credential together with the credential
// of the web server that checks it.
TEST_F(BrokerLogon, WebLogonAndItsVerification)
{
    start(users_config());
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           const_cast<char*>("p\"w")};
    zelkat_authinfo1_t info{&user, &broker, nullptr, nullptr, nullptr};
    zelkat_credential_t web = nullptr;
    ASSERT_EQ(proto->ops->web_authenticate(handle, &info, &web), 0);
    ASSERT_TRUE(web);
    sb->settle(1);
    auto packets = packets_of(*sb, last_conn(*sb));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].first, 16);
    EXPECT_TRUE(files_in(certstore).empty()) << "a web logon stores nothing";

    std::string websrv, alice;
    ASSERT_EQ(logon("websrv", "wpw", &websrv), 0);
    ASSERT_EQ(logon("alice", "p\"w", &alice), 0);
    EXPECT_EQ(proto->ops->web_credential_verify(handle, web, &websrv[0]), 0);
    // The web credential is the same as above and valid for websrv. With alice's own chain in the
    // server's place it is refused with 0x6034.
    EXPECT_EQ(proto->ops->web_credential_verify(handle, web, &alice[0]), 0x6034);
    // A regular credential is no web credential unless the profile allows it.
    EXPECT_EQ(proto->ops->web_credential_verify(handle, &alice[0], &websrv[0]), 0x6033);
    at_free(web);

    // info points at user, so the change takes effect without building info again.
    user.domain.domaintype = const_cast<char*>("localhost");
    web = nullptr;
    // Taken before the call: an unchanged count of accepted connections shows that "localhost" is
    // refused before the client connects at all.
    const size_t before = sb->events("accept").size();
    EXPECT_EQ(proto->ops->web_authenticate(handle, &info, &web), 0x6008);
    EXPECT_EQ(web, nullptr);
    EXPECT_EQ(sb->events("accept").size(), before);
}

// Validation asks the broker about a principal or a group without a password. The test covers full
// replies, unknown names, a forged reply and one with values left out.
TEST_F(BrokerLogon, ValidationOfPrincipalsAndGroups)
{
    start(users_config());
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    zelkat_prpl_details_t* d = nullptr;
    ASSERT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), 0);
    EXPECT_STREQ(d->fullname, "Ann");
    EXPECT_STREQ(d->comment, "");
    EXPECT_EQ(d->locked, 1);
    EXPECT_EQ(d->idtype, 1);
    // The id has two forms: with idtype 1 it is read as a number, with idtype 2, as for the group
    // below, as text.
    EXPECT_EQ(d->id.num, 501);
    ASSERT_EQ(d->ngroups, 3);
    EXPECT_STREQ(d->groups[0], "a");
    EXPECT_STREQ(d->groups[1], "b");
    // An empty name counts as a group of its own, as GroupListKeepsEmptyPieces shows for a list
    // that ends in a comma.
    EXPECT_STREQ(d->groups[2], "");
    at_free(d);

    zelkat_groupinfo_t group{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("staff")};
    zelkat_group_details_t* g = nullptr;
    ASSERT_EQ(proto->ops->validate_group(handle, &group, &broker, &g), 0);
    EXPECT_STREQ(g->fullname, "Staff");
    EXPECT_EQ(g->idtype, 2);
    EXPECT_STREQ(g->id.text, "g-50");
    at_free(g);

    user.name = const_cast<char*>("nobody");
    // d still holds the freed pointer of the first call. Set to null, it shows that a failing
    // validation returns nothing.
    d = nullptr;
    EXPECT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), 0x603b);
    EXPECT_EQ(d, nullptr);
    group.groupname = const_cast<char*>("nogroup");
    EXPECT_EQ(proto->ops->validate_group(handle, &group, &broker, &g), 0x603b);

    // A comment that forges a further value is refused, not read.
    user.name = const_cast<char*>("alice");
    // The text begins with a quote, which closes the comment early, and goes on with a
    // zelkatlocked pair. Read naively, the reply would let a comment change whether the account is
    // locked.
    ASSERT_EQ(sb->fault(R"({"on":17,"action":"raw_comment","text":"\" zelkatlocked=\"false"})").substr(0, 2), "ok");
    EXPECT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), 0x6064);
    EXPECT_EQ(d, nullptr);
    // Without idtype and id: 1 and 0.
    ASSERT_EQ(sb->fault(R"({"on":17,"action":"no_id"})").substr(0, 2), "ok");
    ASSERT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), 0);
    EXPECT_EQ(d->idtype, 1);
    EXPECT_EQ(d->id.num, 0);
    EXPECT_STREQ(d->fullname, "Ann");
    at_free(d);
    EXPECT_TRUE(errors_of(*sb).empty());
}

// The client asks the broker for its time and accepts a difference of up to 4500 seconds, the
// limit that the ClockSkew test pins down. Offsets of 4400 and -4600 lie 100 seconds to either
// side of it, so the time the test takes does not tip the result.
TEST_F(BrokerLogon, ClockRequestComparesWithTheLocalClock)
{
    struct Case {
        const char* config;
        const char* fault;
        int status;
    } cases[] = {
        {R"({"clock_offset":4400})", nullptr, 0},
        {R"({"clock_offset":-4600})", nullptr, 0x605b},
        {R"({"clock_text":"abc"})", nullptr, 0x605b},
        {"{}", R"({"on":25,"action":"clock_empty"})", 0x6064},
    };
    for (const Case& c : cases) {
        // Each case gets a new broker, so the transcript below holds one case's packets and a
        // single settled connection is enough.
        start(c.config, false);   // no trust needed: the clock is read unverified
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        EXPECT_EQ(proto->ops->checkclockskew(handle, &broker), c.status) << c.config;
        sb->settle(1);
        auto in = sb->events("in");
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].type, 25);
    }
}

// A broker reached through the port exchange of its host: the connect
// request, the acknowledgement, then TLS to the broker.
TEST_F(BrokerLogon, LogonThroughThePortExchange)
{
    start(users_config());
    ASSERT_GT(sb->exchange_port(), 0);
    // Three parts joined by exclamation marks: the address, the port of the exchange and the name
    // of the service wanted there.
    const std::string via = "127.0.0.1!" + std::to_string(sb->exchange_port()) + "!standin";
    std::string text = via;
    // Points into text, which therefore has to outlive exchange.
    zelkat_brokerinfo_t exchange{&text[0], 0};
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           const_cast<char*>("p\"w")};
    zelkat_authinfo1_t info{&user, &exchange, nullptr, nullptr, nullptr};
    zelkat_credential_t cred = nullptr;
    ASSERT_EQ(proto->ops->authenticate(handle, &info, &cred), 0);
    std::string chain = cred;
    at_free(cred);
    sb->settle(1);
    auto xchg = sb->events("xchg");
    ASSERT_EQ(xchg.size(), 1u);
    EXPECT_EQ(xchg[0].payload, "ack=1\nextension=standin\n\n");
    // The exchange and the packets that follow share one connection number, so the packets are
    // looked up under the number of the xchg event.
    auto packets = packets_of(*sb, xchg[0].conn);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], std::make_pair(6, std::string("unixpwd")));
    // The port stays 0 for a port-exchange host.
    const std::string file = certstore + "/" + hash_of_user("alice") + "-" + via + "!0.0";
    EXPECT_EQ(zebtest::readFile(file), chain) << file;

    // Registration through the exchange: the broker's answer is the status.
    Str name("svcP:1@host.example");
    // The first field chooses the action: 0 sends ADD_SECTION and 1 sends REMOVE_SECTION, as the
    // payloads below show.
    at_register_info_t add{0, &name.s}, remove{1, &name.s};
    EXPECT_EQ(proto->ops->send_register_unregister(handle, &chain[0], &exchange, &add), 0);
    // Repeating a request brings out the broker's own status: 7 for a second add, 6 for a second
    // remove.
    EXPECT_EQ(proto->ops->send_register_unregister(handle, &chain[0], &exchange, &add), 7);
    EXPECT_EQ(proto->ops->send_register_unregister(handle, &chain[0], &exchange, &remove), 0);
    EXPECT_EQ(proto->ops->send_register_unregister(handle, &chain[0], &exchange, &remove), 6);
    // One connection for the logon and one for each of the four registrations.
    sb->settle(5);
    std::vector<std::string> registrations;
    for (const Event& e : sb->events("in")) {
        // Leaves out the logon's packets, so that what remains is the registrations in the order
        // they were sent.
        if (e.conn == xchg[0].conn)
            continue;
        EXPECT_EQ(e.type, 30) << "no packet 6 before a registration";
        registrations.push_back(e.payload);
    }
    const std::string add_text = R"(<command="ADD_SECTION" _service_name="svcP:1@host.example">)";
    const std::string remove_text = R"(<command="REMOVE_SECTION" _service_name="svcP:1@host.example">)";
    EXPECT_EQ(registrations, (std::vector<std::string>{add_text, add_text, remove_text, remove_text}));
    for (const Event& e : sb->events("tls"))
        if (e.conn != xchg[0].conn) {
            EXPECT_NE(e.note.find("commonName=alice"), std::string::npos) << "registration presents the credential";
        }

    // Refusals of the exchange: no acknowledgement, an unknown service, an
    // acknowledgement later than the connect time-out.
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 2), 0);
    std::string unknown = "127.0.0.1!" + std::to_string(sb->exchange_port()) + "!nobody";
    zelkat_brokerinfo_t nobody{&unknown[0], 0};
    struct Case {
        const char* fault;
        zelkat_brokerinfo_t* broker;
    } cases[] = {
        {R"({"on":"exchange","action":"no_ack"})", &exchange},
        {nullptr, &nobody},
        {R"({"on":"exchange","action":"ack_delay","seconds":4})", &exchange},
    };
    for (const Case& c : cases) {
        if (c.fault) {
            ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        }
        info.brokerinfo = c.broker;
        cred = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        // The client reports the same status whether the exchange is silent, does not know the
        // service or answers too late.
        EXPECT_EQ(proto->ops->authenticate(handle, &info, &cred), 0x6006) << (c.fault ? c.fault : "nobody");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(cred, nullptr);
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}

// No broker given: the brokers mapped to the domain in order; the first
// that connects wins and names the stored credential.
TEST_F(BrokerLogon, LogonWithoutBrokerTriesTheMappedBrokers)
{
    start(users_config());
    int closed_port = 0;
    // Opening a listener yields a port number that was really free. Closed again, it stands for a
    // broker that refuses the connection at once.
    int fd = ssltest::listen_loopback(&closed_port);
    ASSERT_GE(fd, 0);
    close(fd);   // nothing listens there any more
    zelkat_domaininfo_t dom{const_cast<char*>("unixpwd"), const_cast<char*>("dom")};
    zelkat_brokerinfo_t dead{&host[0], closed_port};
    zelkat_domain_broker_entry_t first{&dom, &dead}, second{&dom, &broker};
    // The dead broker is entered first, so the logon succeeds only if the client goes on to the
    // second entry.
    ASSERT_EQ(handle->cm.method->add_domain_broker_entry(&handle->cm, &first, 0), 0);
    ASSERT_EQ(handle->cm.method->add_domain_broker_entry(&handle->cm, &second, 0), 0);
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           const_cast<char*>("p\"w")};
    // The null in second place is the missing broker, which makes the client turn to the entries
    // added above.
    zelkat_authinfo1_t info{&user, nullptr, nullptr, nullptr, nullptr};
    zelkat_credential_t cred = nullptr;
    ASSERT_EQ(proto->ops->authenticate(handle, &info, &cred), 0);
    EXPECT_EQ(zebtest::readFile(cred_file("alice")), std::string(cred)) << "named for the broker that answered";
    at_free(cred);
    EXPECT_EQ(files_in(certstore).size(), 1u);
    sb->settle(1);
    // The live broker saw one connection: the mapped brokers were not tried again after the first
    // success.
    EXPECT_EQ(sb->events("accept").size(), 1u);
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Material of older brokers: 1024-bit keys and SHA-1 signatures.
TEST_F(BrokerLogon, LegacyBrokerLogonAndRenewal)
{
    std::string config = users_config();
    // Placed directly behind the opening brace, with its own comma, as the pam_principal member is
    // in the PAM test.
    config.insert(1, R"("legacy": true, )");
    start(config);
    std::string chain;
    ASSERT_EQ(logon("alice", "p\"w", &chain), 0);
    // Reads the first certificate of the chain, which is the leaf.
    X509* leaf = cert_of(chain);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_get_signature_nid(leaf), NID_sha1WithRSAEncryption);
    X509_free(leaf);
    X509* broker_cert = cert_of(sb->broker_pem());
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(broker_cert)), 1024);
    X509_free(broker_cert);
    zelkat_credential_t renewed = nullptr;
    EXPECT_EQ(proto->ops->credential_renew(handle, &chain[0], &broker, &renewed), 0);
    // The check of the status above does not stop the test on failure, so a null result is turned
    // into an empty string here.
    EXPECT_EQ(zebtest::readFile(cred_file("alice")), std::string(renewed ? renewed : ""));
    at_free(renewed);
    int level = 0;
    zelkat_handling_info_t handling{0, nullptr, 0};
    zelkat_credential_t out = nullptr;
    // Trust set-up must accept the old material as well, here with the root already in the store.
    EXPECT_EQ(proto->ops->setup_trust(handle, &broker, &level, &handling, &out), 0);
    at_free(out);
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Broken and slow replies to a validation: a read failure, a reply that
// comes one byte per record, a size no reply may have, a broker that stops
// answering.
TEST_F(BrokerLogon, ValidationUnderBrokerFaults)
{
    start(users_config());
    // Limits the wait for a reply to 2 seconds. The "delay" fault holds the reply back for 10, and
    // its bound of 8 seconds would be broken by a client that waited it out.
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    struct Case {
        const char* fault;
        int status;
        int max_seconds;
    } cases[] = {
        {R"({"on":17,"action":"bad_magic"})", 0x6064, 10},
        {R"({"on":17,"action":"truncate_header","bytes":9})", 0x6064, 10},
        {R"({"on":17,"action":"drop"})", 0x6064, 10},
        {R"({"on":17,"action":"fragment"})", 0, 10},
        {R"({"on":17,"action":"huge_size"})", 0x6064, 10},
        {R"({"on":17,"action":"delay","seconds":10})", 0x6064, 8},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sb->fault(c.fault).substr(0, 2), "ok");
        zelkat_prpl_details_t* d = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), c.status) << c.fault;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(c.max_seconds)) << c.fault;
        if (c.status == 0) {
            ASSERT_TRUE(d);
            EXPECT_STREQ(d->fullname, "Ann");
        } else {
            EXPECT_EQ(d, nullptr);
        }
        at_free(d);
    }
}

// A difference of exactly 4500 seconds passes in either direction, and 4501 fails in either
// direction. A time of 0 is a million seconds away here and fails as well.
TEST(ClockSkew, BoundaryIsInclusive)
{
    EXPECT_EQ(at_clock_skew_check(1000000 + 4500, 1000000), 0);
    EXPECT_EQ(at_clock_skew_check(1000000 - 4500, 1000000), 0);
    EXPECT_EQ(at_clock_skew_check(1000000 - 4501, 1000000), 0x605b);
    EXPECT_EQ(at_clock_skew_check(1000000 + 4501, 1000000), 0x605b);
    EXPECT_EQ(at_clock_skew_check(0, 1000000), 0x605b);
}

// A reply must be one bracketed list of name="value" pairs from its first character to its last.
// Refused are a repeated name, a value left open, a quote or blank inside a name, pairs without a
// blank between them, a missing opening bracket, text after the end, and an empty reply.
TEST(ValidationReply, OnlyCleanPairsAreAccepted)
{
    struct Case {
        const char* reply;
        int status;
    } cases[] = {
        {R"(<command="ValidatePrpl" zelkatfullname="Ann" zelkatcomment="">)", 0},
        {R"(<command="ValidatePrpl" zelkatcomment="" zelkatlocked="false" zelkatlocked="true">)", 0x6064},
        {R"(<command="ValidatePrpl" zelkatcomment="x>)", 0x6064},
        {R"(<command="ValidatePrpl" zelkat"x="1">)", 0x6064},
        {R"(<command="ValidatePrpl" zelkat x="1">)", 0x6064},
        {R"(<command="ValidatePrpl" a="1"b="2">)", 0x6064},
        {R"(command="ValidatePrpl">)", 0x6064},
        {R"(<command="ValidatePrpl">trailing)", 0x6064},
        {"", 0x6064},
    };
    for (const Case& c : cases)
        EXPECT_EQ(at_validation_reply_check(c.reply), c.status) << c.reply;

    Str v;
    int found = 0;
    // Two traps for a plain text search: zelkatidx begins with the name wanted, and the comment's
    // value contains it. A careless match would yield 9 or 7 instead of 501.
    const char* reply = R"(<command="V" zelkatidx="9" zelkatid="501" zelkatcomment="zelkatid=7">)";
    ASSERT_EQ(at_validation_reply_check(reply), 0);
    at_validation_value(reply, "zelkatid=", &v.s, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(v.str(), "501") << "a name is matched whole, never inside a value";
    // v still holds "501" from the search before. A name that is absent must set found to 0 and
    // also empty the value.
    at_validation_value(reply, "zelkatgroups=", &v.s, &found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(v.str(), "");
}

// Each comma separates two pieces, even when one is empty: "a,b," gives three groups. An empty
// text is the exception and gives none, not one empty name.
TEST(ValidationReply, GroupListKeepsEmptyPieces)
{
    struct Case {
        const char* text;
        std::vector<std::string> groups;
    } cases[] = {
        {"a,b", {"a", "b"}},
        {"a,b,", {"a", "b", ""}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // Zeroed, so that ngroups starts at 0 and the case with an empty text is counted
        // correctly.
        auto* r = static_cast<zelkat_prpl_details_t*>(at_calloc(sizeof(zelkat_prpl_details_t), nullptr));
        Str text(c.text);
        // The function takes the address of the record's pointer, so it gets a copy. The loop
        // below reads through r and needs the record to stay where it was allocated.
        zelkat_prpl_details_t* rp = r;
        ASSERT_EQ(add_validate_groups(&rp, &text.s), 0);
        std::vector<std::string> got;
        for (int i = 0; i < r->ngroups; ++i)
            got.push_back(r->groups[i]);
        EXPECT_EQ(got, c.groups) << c.text;
        at_free(r);
    }
}

// Compares each slot with the function of the same name. Two slots of the same type swapped by
// mistake would compile without a warning and show up here.
TEST(ProtocolTable, SlotsOfLogonAndInspection)
{
    at_protocol_t* p = get_at_protocol();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ops->authenticate, &authenticate);
    EXPECT_EQ(p->ops->web_authenticate, &web_authenticate);
    EXPECT_EQ(p->ops->credential_renew, &credential_renew);
    EXPECT_EQ(p->ops->setup_trust, &setup_trust);
    EXPECT_EQ(p->ops->extract_info, &extract_info);
    EXPECT_EQ(p->ops->web_credential_verify, &web_credential_verify);
    EXPECT_EQ(p->ops->validate_prpl, &validate_prpl);
    EXPECT_EQ(p->ops->validate_group, &validate_group);
    EXPECT_EQ(p->ops->get_display_name, &get_display_name);
    EXPECT_EQ(p->ops->get_exported_name, &get_exported_name);
    EXPECT_EQ(p->ops->send_register_unregister, &send_register_unregister);
    EXPECT_EQ(p->ops->checkclockskew, &checkclockskew);
    EXPECT_EQ(p->ops->extract_uuid_info, &extract_uuid_info);
    EXPECT_EQ(p->ops->extract_auth_plugin_name, &extract_auth_plugin_name);
    // This test has no fixture, so it finalizes the protocol object itself.
    p->ops->protocol_finalize(p);
}

} // namespace

// The validation faults are the broker's alone: whatever became of its
// reply, each validation sent exactly the request of a clean validation,
// header and payload byte for byte, and the transcript holds no client defect.
TEST_F(BrokerLogon, ValidationFaultsLeaveTheCleanRequestInTheTranscript)
{
    start(users_config());
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ProtocolTimeout", 2), 0);
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           nullptr};
    // Picks out the packets of one connection, in transcript order, so that a faulty run can be
    // set beside the clean one.
    auto requests_of = [&](int conn) {
        std::vector<Event> out;
        for (const Event& e : sb->events("in"))
            if (e.conn == conn)
                out.push_back(e);
        return out;
    };
    zelkat_prpl_details_t* d = nullptr;
    ASSERT_EQ(proto->ops->validate_prpl(handle, &user, &broker, &d), 0);
    at_free(d);
    sb->settle(1);
    const std::vector<Event> clean = requests_of(last_conn(*sb));
    // An empty baseline would make the comparisons below pass without comparing anything.
    ASSERT_FALSE(clean.empty());
    EXPECT_EQ(clean.back().type, 17);

    const char* faults[] = {
        R"({"on":17,"action":"bad_magic"})", R"({"on":17,"action":"truncate_header","bytes":9})",
        R"({"on":17,"action":"drop"})",      R"({"on":17,"action":"fragment"})",
        R"({"on":17,"action":"huge_size"})", R"({"on":17,"action":"delay","seconds":10})",
    };
    // Starts at 1 for the clean validation that has already run.
    int connections = 1;
    for (const char* fault : faults) {
        ASSERT_EQ(sb->fault(fault).substr(0, 2), "ok");
        d = nullptr;
        proto->ops->validate_prpl(handle, &user, &broker, &d);   // statuses: ValidationUnderBrokerFaults
        at_free(d);
        sb->settle(++connections);
        const int conn = last_conn(*sb);
        // Connection numbers count up from 1, so the newest number equals the count of
        // validations. A client that quietly tried again after a fault would push it higher.
        EXPECT_EQ(conn, connections) << fault << ": one connection per validation";
        const std::vector<Event> sent = requests_of(conn);
        // Must stop the test when the counts differ, since the loop uses one index for both lists.
        ASSERT_EQ(sent.size(), clean.size()) << fault;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].type, clean[i].type) << fault;
            EXPECT_EQ(sent[i].header_hex, clean[i].header_hex) << fault;
            EXPECT_EQ(sent[i].payload, clean[i].payload) << fault;
        }
    }
    EXPECT_TRUE(errors_of(*sb).empty());
}
