// Trust set-up, logon, renewal and web logon through the exports, against
// the stand-in broker process: the packets in its transcript, the files in
// the profile's certificate store, the statuses the exports return.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StandinApiFixture.h"
#include "credmgr.h"

namespace {

using standin::Event;
using standin::StandinBroker;
using standin::files_in;
using standin::hash_of;
using standin::last_conn;
using standin::packets_of;
using standin::pem_blocks;
using standin::public_key_of;
using standin::serial_of;
using standin::users_config;
using Packets = std::vector<std::pair<int, std::string>>;

// The text of packet 5 for user alice with the password p"w. The quote inside the password travels
// doubled, so p"w is written p""w. Tests compare the whole string, so the order of the attributes
// and the spaces between them count as well.
const char kAuthenticate[] = R"(<command="Authenticate" username="alice" password="p""w" domain="dom">)";

// Adds nothing to its base; it only gives these tests a suite name of their own.
class StandinLogon : public apitest::StandinApiTest {};

// The 20 bytes of a hex digest.
std::vector<unsigned char> bytes_of(const std::string& hex)
{
    std::vector<unsigned char> out;
    // Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. The bound i + 1 < size
    // leaves out an odd last digit, and an empty string gives an empty vector.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(StandinLogon, SetupTrustOnAFreshProfileTrustsTheRoot)
{
    // With false the profile starts without the broker's root among its trust points, which this
    // test needs to see the set-up add it. Tests that pass true log on at once.
    withBroker(users_config(), false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        int level = 0;
        // Level 0 goes with an empty digest list: a null pointer and the count 0. The root is
        // accepted without a digest to compare it with, unlike level 2 in the next test.
        zelkat_handling_info_t handling{0, nullptr, 0};
        zelkat_credential_t out = nullptr;
        ASSERT_EQ(0, zelkAtSetupTrust(h, &b, &level, &handling, &out));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(sb.root_pem(), std::string(out));
        zelkAtFree(out);
        // The trust point is a file named after the root's hash with ".0" behind it, the naming by
        // which OpenSSL finds a certificate in a CApath directory. The content must equal the
        // broker's root byte for byte.
        EXPECT_EQ(sb.root_pem(), zebtest::readFile(trustedDir() + "/" + hash_of(sb.root_pem()) + ".0"));
        // The transcript is written by another process, so the test settles with the broker before
        // it reads events. The argument is the number of connections the broker has had so far,
        // here one.
        sb.settle(1);
        auto in = sb.events("in");
        ASSERT_EQ(1u, in.size());
        EXPECT_EQ(12, in[0].type);
        // The header is 16 bytes, shown as 32 hex digits. Its third word, 0000000C, is 12 and
        // agrees with the type checked above.
        EXPECT_EQ("00000001BAADF00D0000000C0000000000", in[0].header_hex);
        auto tls = sb.events("tls");
        ASSERT_EQ(1u, tls.size());
        // The note of a TLS event ends in a dash when the client showed no certificate. The
        // renewal test reads the same field to find the certificate's commonName.
        EXPECT_EQ(" -", tls[0].note.substr(tls[0].note.size() - 2)) << "no client certificate: " << tls[0].note;
    });
}

TEST_F(StandinLogon, SetupTrustAtLevelTwoChecksTheRootsDigest)
{
    withBroker(users_config(), false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // The initializer sets three bytes and the language zeroes the other 17, so the array has
        // the full 20 bytes of a SHA-1 digest but does not match the root.
        unsigned char wrong[20] = {1, 2, 3};
        unsigned char* wrong_list[] = {wrong};
        // The list holds pointers to raw 20-byte digests, and the last member is the number of
        // entries. The digests carry no length of their own, so each array has to be full size.
        zelkat_handling_info_t handling{0, wrong_list, 1};
        int level = 2;
        zelkat_credential_t out = nullptr;
        // A digest mismatch is a failure that still hands back output: the caller gets the
        // certificates to decide on and has to free them. The broken chains in the next test leave
        // the pointer null instead.
        EXPECT_EQ(ZELKAT_ERR_ROOTHASH, zelkAtSetupTrust(h, &b, &level, &handling, &out));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(sb.root_pem() + sb.broker_pem(), std::string(out)) << "root, then broker, for a decision";
        zelkAtFree(out);
        EXPECT_TRUE(files_in(trustedDir()).empty()) << "nothing trusted";

        // The broker reports its root's digest as hex text while the export compares raw bytes,
        // hence the conversion. The size is asserted first because only a pointer is passed on,
        // without a length.
        std::vector<unsigned char> right = bytes_of(sb.root_sha1());
        ASSERT_EQ(20u, right.size());
        unsigned char* right_list[] = {right.data()};
        handling = {0, right_list, 1};
        // The old pointer was freed above. Without the reset, a call that failed without setting
        // it would lead to a second free of the same memory below.
        out = nullptr;
        ASSERT_EQ(0, zelkAtSetupTrust(h, &b, &level, &handling, &out));
        EXPECT_EQ(sb.root_pem(), std::string(out ? out : ""));
        zelkAtFree(out);
        EXPECT_EQ(std::vector<std::string>{hash_of(sb.root_pem()) + ".0"}, files_in(trustedDir()));
    });
}

TEST_F(StandinLogon, SetupTrustRefusesBrokenChains)
{
    // A chain that lacks its root and one that loops back on itself end in the same status, since
    // neither leads to a self-signed end. An expired root is found, but refused for its dates.
    struct Case {
        const char* defect;
        int status;
    } cases[] = {
        {"no_root_in_chain", ZELKAT_ERR_NOPEERROOT},
        {"chain_cycle", ZELKAT_ERR_NOPEERROOT},
        {"expired_root", ZELKAT_ERR_EXPIRED},
    };
    withBroker(users_config(), false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        for (const Case& c : cases) {
            // Builds a request such as {"on":"tls","action":"expired_root"}. Only the first two
            // characters of the answer are compared. A fault is set anew for each round, before
            // the call that is to meet it.
            ASSERT_EQ("ok", sb.fault(std::string(R"({"on":"tls","action":")") + c.defect + "\"}").substr(0, 2));
            int level = 0;
            zelkat_handling_info_t handling{0, nullptr, 0};
            zelkat_credential_t out = nullptr;
            // The steady clock cannot jump when the system time is set, so the limit of 20 seconds
            // measures the call alone. It matters most for chain_cycle, where following issuers
            // without a stop would never end.
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(c.status, zelkAtSetupTrust(h, &b, &level, &handling, &out)) << c.defect;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the root search ends";
            EXPECT_EQ(nullptr, out) << c.defect;
            EXPECT_TRUE(dumped("zelkAtSetupTrust")) << c.defect;
            EXPECT_TRUE(files_in(trustedDir()).empty()) << c.defect;
        }
    });
}

// A process killed while it writes a trust point (kill -9 from inside the
// write: each round lets the child write fewer bytes than the certificate
// has) leaves no partial trust point; the next add and logon work.
TEST_F(StandinLogon, TrustWriteKilledHalfwayLeavesNoPartialTrustPoint)
{
    withBroker(users_config(), false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        std::string root = sb.root_pem();
        const std::string name = hash_of(root) + ".0";
        const std::string final_path = trustedDir() + "/" + name;
        for (int round = 0; round < 200; ++round) {
            // The limit moves through the certificate in steps of 37 bytes and wraps at its size.
            // With a root of 1200 bytes, round 0 allows 0 bytes, round 1 allows 37 and round 33
            // allows 1221 % 1200 = 21. The remainder is always smaller than the root, so the full
            // certificate can never be written.
            const rlim_t limit = rlim_t(round * 37) % root.size();
            pid_t pid = fork();
            if (pid == 0) {
                // The child is meant to die in every round, so core files are switched off for it.
                // The limits are set after the fork and leave the test process itself untouched.
                rlimit none{0, 0};
                setrlimit(RLIMIT_CORE, &none);
                // The kernel sends SIGXFSZ when a write would start at or beyond the file size
                // limit. Turning it into SIGKILL ends the child on the spot, so no error path in
                // the library gets to tidy up the partial file. The handler has to be in place
                // before the size limit is set.
                signal(SIGXFSZ, [](int) { kill(getpid(), SIGKILL); });
                rlimit size{limit, limit};
                setrlimit(RLIMIT_FSIZE, &size);
                // _exit leaves the child without running exit handlers or the rest of the test
                // program copied by fork. A child that gets this far was not killed, and the
                // parent tells so by the status: 0 if the add succeeded, or 3, which waitpid
                // reports as 768.
                _exit(zelkAtAddTrust(h, &root[0], nullptr) == 0 ? 0 : 3);
            }
            ASSERT_GT(pid, 0);
            int st = 0;
            ASSERT_EQ(pid, waitpid(pid, &st, 0));
            ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
                << "round " << round << ": the add ended without being killed, status " << st;
            // Whatever the child got onto the disk, the trust point itself
            // is absent or whole.
            struct stat fin;
            if (stat(final_path.c_str(), &fin) == 0) {
                ASSERT_EQ(root, zebtest::readFile(final_path)) << "round " << round << ", " << limit << " bytes";
            }
            // Looks for a file other than the trust point that holds exactly the permitted number
            // of bytes. It shows that the kill struck while the certificate was being written; a
            // child killed over some other file would leave the trust point absent too and prove
            // nothing. In round 0 an empty file is the evidence.
            bool cut_short = false;
            for (const std::string& f : files_in(trustedDir())) {
                struct stat t;
                if (f != name && stat((trustedDir() + "/" + f).c_str(), &t) == 0 && rlim_t(t.st_size) == limit)
                    cut_short = true;
            }
            ASSERT_TRUE(cut_short) << "round " << round << ": killed elsewhere than in the trust write";
        }
        // The count starts at -1 so that the 0 expected below must have been set by the call.
        zelkat_credential_t* trusted = nullptr;
        int count = -1;
        ASSERT_EQ(0, zelkAtGetTrustedRootCredentials(h, &trusted, &count));
        EXPECT_EQ(0, count) << "what the killed writes left is no trust point";
        zelkAtFree(trusted);

        // The same add, now without a limit and in the parent, has to succeed although the remains
        // of the killed writes still lie in the directory.
        ASSERT_EQ(0, zelkAtAddTrust(h, &root[0], nullptr));
        EXPECT_EQ(root, zebtest::readFile(final_path));
        std::string verified;
        // OpenSSL's own program looks up the root by its hash name and verifies the broker's
        // certificate against it. This checks the directory independently of the library, before
        // the logon does so through the library.
        EXPECT_EQ(0, zebtest::runProgram({"/usr/bin/openssl", "verify", "-CApath", trustedDir(),
                                          sb.state() + "/broker.pem"},
                                         &verified))
            << verified;
        EXPECT_EQ(0, logon(h, &b, "alice", "p\"w"));
        EXPECT_EQ(3u, pem_blocks(zebtest::readFile(credFile("alice", "127.0.0.1", b.port))).size());
    });
}

TEST_F(StandinLogon, LogonWithoutTrustSendsNothing)
{
    withBroker(users_config(), false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // The broker is running and the password is right, so the missing trust point is the only
        // reason to fail. The check must come before the first packet, as the password would
        // otherwise go to an unverified broker.
        EXPECT_EQ(ZELKAT_ERR_CERTVERIFY, logon(h, &b, "alice", "p\"w"));
        EXPECT_TRUE(dumped("zelkAtAuthenticate"));
        sb.settle(1);
        EXPECT_TRUE(sb.events("in").empty());
        EXPECT_TRUE(files_in(certstore()).empty());
    });
}

TEST_F(StandinLogon, LogonStoresTheChainAndItReadsBack)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        std::string chain;
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &chain));
        sb.settle(1);
        // The logon is three packets in a fixed order: type 6 names the domain type, type 5
        // carries the user name and password, and type 7 carries the public key to be certified.
        Packets packets = packets_of(sb, last_conn(sb));
        ASSERT_EQ(3u, packets.size());
        EXPECT_EQ(std::make_pair(6, std::string("unixpwd")), packets[0]);
        EXPECT_EQ(std::make_pair(5, std::string(kAuthenticate)), packets[1]);
        EXPECT_EQ(7, packets[2].first);
        EXPECT_EQ(public_key_of(chain), packets[2].second) << "the leaf is issued for the key sent";
        // A search backwards from position 0 can match only at the start, so the result 0 means
        // that the payload begins with the PEM header.
        EXPECT_EQ(0u, packets[2].second.rfind("-----BEGIN PUBLIC KEY-----", 0));

        // The stored file holds the leaf, then the broker's certificate, then the root. The chain
        // returned to the caller must be these three blocks in the same order with nothing between
        // them.
        auto blocks = pem_blocks(zebtest::readFile(credFile("alice", "127.0.0.1", b.port)));
        ASSERT_EQ(3u, blocks.size());
        EXPECT_EQ(chain, blocks[0] + blocks[1] + blocks[2]);
        EXPECT_EQ(sb.broker_pem(), blocks[1]);
        EXPECT_EQ(sb.root_pem(), blocks[2]);

        // The structure takes plain char pointers, hence the casts. The password is null because
        // this one only names whose credentials to look up.
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                               nullptr};
        zelkat_credential_t* creds = nullptr;
        int count = 0;
        ASSERT_EQ(0, zelkAtGetCredentials(h, &user, nullptr, &creds, &count));
        EXPECT_EQ(1, count);
        zelkAtFree(creds);

        zelkat_credential_details_t* d = nullptr;
        ASSERT_EQ(0, zelkAtExtractInfo(h, &chain[0], &d));
        EXPECT_STREQ("unixpwd", d->userinfo->domain.domaintype);
        EXPECT_STREQ("dom", d->userinfo->domain.domainname);
        EXPECT_STREQ("alice", d->userinfo->name);
        ASSERT_EQ(2, d->ngroups);
        EXPECT_STREQ("a", d->groups[0]);
        EXPECT_STREQ("b", d->groups[1]);
        zelkAtFree(d);
        // One pointer serves both calls below, so each string is compared and freed before the
        // next call overwrites it.
        char* text = nullptr;
        ASSERT_EQ(0, zelkAtExtractIssuerUuid(h, &chain[0], &text));
        EXPECT_STREQ(apitest::kStandinUuid, text);
        zelkAtFree(text);
        ASSERT_EQ(0, zelkAtExtractAuthPluginName(h, &chain[0], &text));
        EXPECT_STREQ("unixpwd", text);
        zelkAtFree(text);
    });
}

// Trust removed is trust gone for the same handle: its next logon does not
// reach the broker through a connection set up under the old trust.
TEST_F(StandinLogon, RemovedTrustStopsTheHandlesNextLogon)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // This logon must succeed first: it shows that the handle works and gives it a chance to
        // hold on to a connection or TLS state that the removal then has to make useless.
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w"));
        std::string root = sb.root_pem();
        ASSERT_EQ(0, zelkAtRemoveTrust(h, &root[0]));
        sb.settle(1);
        // The count is taken after the broker has settled, so a late packet of the first logon
        // cannot be mistaken for one sent after the removal.
        size_t before = sb.events("in").size();
        EXPECT_EQ(ZELKAT_ERR_CERTVERIFY, logon(h, &b, "alice", "p\"w"));
        sb.settle(1);
        EXPECT_EQ(before, sb.events("in").size()) << "nothing sent under the removed trust";
    });
}

TEST_F(StandinLogon, EightThreadsLogOnDistinctUsers)
{
#if defined(ZELKAT_SINGLE_THREADED)
    // GTEST_SKIP returns from the test function, so none of the threads below is started in such a
    // build.
    GTEST_SKIP() << "the single-threaded library serves one thread";
#endif
    std::string extra;
    // Each entry starts with a comma because it is appended to the users already in the
    // configuration. The raw string is split around the number, so i = 0 gives the name u0.
    for (int i = 0; i < 8; ++i)
        extra += R"(,{"type":"unixpwd","domain":"dom","name":"u)" + std::to_string(i) +
                 R"(","password":"pw","kind":"credential"})";
    withBroker(users_config(extra), true, [&](zelkat_handle_t h, StandinBroker&, zelkat_brokerinfo_t& b) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // Each thread has its own copy of i, since the loop changes the variable while
                // threads start; the rest is shared by reference. Failures are counted in an
                // atomic and checked after the join, as an ASSERT here would leave only the
                // lambda.
                std::string name = "u" + std::to_string(i);
                if (logon(h, &b, name.c_str(), "pw") != 0)
                    ++failures;
            });
        // All threads are joined before any check, because destroying a thread that is still
        // joinable ends the process, and the lambdas refer to locals of this block.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(0, failures.load());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(3u, pem_blocks(zebtest::readFile(credFile("u" + std::to_string(i), "127.0.0.1", b.port))).size())
                << i;
        // Eight files for eight users: no thread wrote over another's credential or left a
        // temporary file behind.
        EXPECT_EQ(8u, files_in(certstore()).size());
    });
}

TEST_F(StandinLogon, LogonRefusals)
{
    // A null fault means that the broker acts normally and the refusal comes from the user or
    // password given. The same unexpected reply type 9 gives a different status depending on
    // whether it answers packet 6 or packet 7.
    struct Case {
        const char* fault;
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {R"({"on":6,"action":"reply_type","type":9})", "alice", "p\"w", ZELKAT_ERR_DOMAINTYPE},
        {nullptr, "alice", "wrong", ZELKAT_ERR_AUTHFAILED},
        {R"({"on":7,"action":"reply_type","type":9})", "alice", "p\"w", ZELKAT_ERR_GETCERT},
        {nullptr, "late", "pw", ZELKAT_ERR_EXPIRED},   // issued already expired
    };
    const std::string late = R"(,{"type":"unixpwd","domain":"dom","name":"late","password":"pw","validity":-3600})";
    withBroker(users_config(late), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        for (const Case& c : cases) {
            const std::string what = c.fault ? c.fault : std::string(c.user) + "/" + c.password;
            if (c.fault) {
                ASSERT_EQ("ok", sb.fault(c.fault).substr(0, 2));
            }
            // Starts with a marker so that the empty string expected below must come from the
            // failed logon and not from the initial value.
            std::string chain = "x";
            EXPECT_EQ(c.status, logon(h, &b, c.user, c.password, &chain)) << what;
            EXPECT_EQ("", chain) << what;
            EXPECT_TRUE(dumped("zelkAtAuthenticate")) << what;
            EXPECT_TRUE(files_in(certstore()).empty()) << what;
        }
        // The stand-in issues whole days: the leaf ended a day ago. A
        // tolerance short of that still refuses it, one past it takes it.
        ASSERT_EQ(0, zelkAtSetClockSkewTolerance(h, 7200));
        EXPECT_EQ(ZELKAT_ERR_EXPIRED, logon(h, &b, "late", "pw"));
        EXPECT_TRUE(files_in(certstore()).empty());
        // The tolerance is in seconds: 7200 is two hours, short of the day since the leaf ended,
        // while 2 * 86400 = 172800 covers it. The new value replaces the one set on the handle
        // before.
        ASSERT_EQ(0, zelkAtSetClockSkewTolerance(h, 2 * 86400));
        EXPECT_EQ(0, logon(h, &b, "late", "pw"));
        EXPECT_EQ(3u, pem_blocks(zebtest::readFile(credFile("late", "127.0.0.1", b.port))).size());
    });
}

// A chain the broker hands back that was not issued for the caller: a leaf
// naming another principal, one under a root the profile does not trust,
// a leaf without the certificates above it, a CA certificate. Each logon
// fails as an invalid credential and the credential stored before stays.
TEST_F(StandinLogon, LogonKeepsOnlyALeafIssuedForTheCaller)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        std::string before;
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &before));
        const std::string file = credFile("alice", "127.0.0.1", b.port);
        ASSERT_EQ(before, zebtest::readFile(file));
        const char* const faults[] = {
            R"({"on":7,"action":"other_principal","name":"mallory"})",
            R"({"on":7,"action":"foreign_root"})",
            R"({"on":7,"action":"leaf_only"})",
            R"({"on":7,"action":"ca_leaf"})",
        };
        // A fault serves one logon, so it is set again in each round. The broker accepts the
        // password every time; what fails is the client's own check of the chain it receives.
        for (const char* fault : faults) {
            ASSERT_EQ("ok", sb.fault(fault).substr(0, 2));
            std::string chain = "x";
            EXPECT_EQ(ZELKAT_ERR_CREDENTIAL, logon(h, &b, "alice", "p\"w", &chain)) << fault;
            EXPECT_EQ("", chain) << fault;
            EXPECT_TRUE(dumped("zelkAtAuthenticate")) << fault;
            EXPECT_EQ(before, zebtest::readFile(file)) << fault << ": the old credential stays";
            // Still one file, so the leaf for mallory was not stored under another name either.
            EXPECT_EQ(1u, files_in(certstore()).size()) << fault;
        }
        std::string after;
        // With no fault set, the same handle logs on again and the stored file changes, which
        // shows that the file stayed the same above because of the refusals.
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &after));
        EXPECT_EQ(after, zebtest::readFile(file));
    });
}

using standin::TokenContext;
using standin::token_fn;
using standin::token_release;

TEST_F(StandinLogon, ChallengesThroughAuthenticateAndAuthenticateEx)
{
    // Without a callback the client answers a challenge with its own text, so n1 comes back as n1.
    // That satisfies a single challenge, but a second one ends the logon. With a callback the
    // answer is what the callback returns, r1.
    struct Case {
        const char* texts;
        bool callback;
        int status;
        const char* second;   // the client's second packet 5
    } cases[] = {
        {R"(["n1"])", false, 0, "n1"},
        {R"(["n1","n2"])", false, ZELKAT_ERR_AUTHFAILED, "n1"},
        {R"(["n1"])", true, 0, "r1"},
    };
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        int done = 0;
        for (const Case& c : cases) {
            ASSERT_EQ("ok",
                      sb.fault(std::string(R"({"on":5,"action":"challenge","texts":)") + c.texts + "}").substr(0, 2));
            // A new context for each case, so the prompts recorded in it belong to this logon
            // alone.
            TokenContext ctx;
            zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")},
                                   const_cast<char*>("alice"), const_cast<char*>("p\"w")};
            zelkat_credential_t out = nullptr;
            int rc;
            if (c.callback) {
                // The order of the members counts: the context comes before the release function,
                // and the token callback is last.
                zelkat_authinfo1_t info{&user, &b, &ctx, token_release, token_fn};
                rc = zelkAtAuthenticateEx(h, 0, &info, &out);
            } else {
                rc = zelkAtAuthenticate(h, &user, &b, &out);
            }
            EXPECT_EQ(c.status, rc) << c.texts;
            EXPECT_EQ(c.status == 0, out != nullptr) << c.texts;
            zelkAtFree(out);
            if (c.callback) {
                EXPECT_EQ(std::vector<std::string>{"n1"}, ctx.prompts);
            }
            // The broker process stays the same for all cases, so the number of connections to
            // wait for grows by one each time.
            sb.settle(++done);
            std::vector<std::string> fives;
            for (auto& p : packets_of(sb, last_conn(sb)))
                if (p.first == 5)
                    fives.push_back(p.second);
            // An ASSERT, because the lines below read the first two elements. More than two are
            // allowed, since only the logon command and the first answer matter here.
            ASSERT_LE(2u, fives.size()) << c.texts;
            EXPECT_EQ(kAuthenticate, fives[0]);
            EXPECT_EQ(c.second, fives[1]) << c.texts;
        }
    });
}

TEST_F(StandinLogon, LogonWithoutBrokerTriesTheMappedBrokersInOrder)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. After
        // the close a connection to it is refused at once, so the logon need not wait for a
        // timeout.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
        close(fd);   // a port nothing listens on
        zelkat_domaininfo_t dom{const_cast<char*>("unixpwd"), const_cast<char*>("dom")};
        // The port is in network byte order in the socket address and in host order in the broker
        // structure.
        zelkat_brokerinfo_t dead{b.host, ntohs(a.sin_port)};
        zelkat_domain_broker_entry_t first{&dom, &dead}, second{&dom, &b};
        // The dead broker is added before the live one, so a logon that takes the entries in order
        // has to get past a failed connection to succeed.
        ASSERT_EQ(0, zelkAtAddDomainInfoEntry(h, &first, 0));
        ASSERT_EQ(0, zelkAtAddDomainInfoEntry(h, &second, 0));
        std::string chain;
        // A null broker makes the library choose one from the domain entries added above.
        ASSERT_EQ(0, logon(h, nullptr, "alice", "p\"w", &chain));
        EXPECT_EQ(chain, zebtest::readFile(credFile("alice", "127.0.0.1", b.port))) << "named for the broker that answered";
        EXPECT_EQ(1u, files_in(certstore()).size());
        sb.settle(1);
        EXPECT_EQ(1u, sb.events("accept").size());
    });
}

TEST_F(StandinLogon, LogonThroughThePortExchange)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t&) {
        ASSERT_GT(sb.exchange_port(), 0);
        std::string via = "127.0.0.1!" + std::to_string(sb.exchange_port()) + "!standin";
        zelkat_brokerinfo_t exchange{&via[0], 0};
        std::string chain;
        ASSERT_EQ(0, logon(h, &exchange, "alice", "p\"w", &chain));
        sb.settle(1);
        auto xchg = sb.events("xchg");
        ASSERT_EQ(1u, xchg.size());
        EXPECT_EQ("ack=1\nextension=standin\n\n", xchg[0].payload);
        EXPECT_EQ(chain, zebtest::readFile(credFile("alice", via, 0))) << "the port stays 0 for an exchange host";

        // The cases below never get a connection, so the timeout is cut to two seconds to keep the
        // test short.
        ASSERT_EQ(0, setClientInt(h, "ConnectTimeout", 2));
        std::string unknown = "127.0.0.1!" + std::to_string(sb.exchange_port()) + "!nobody";
        zelkat_brokerinfo_t nobody{&unknown[0], 0};
        struct Case {
            const char* fault;
            zelkat_brokerinfo_t* broker;
        } cases[] = {
            {R"({"on":"exchange","action":"no_ack"})", &exchange},
            {nullptr, &nobody},
        };
        // An exchange that sends no acknowledgement and one that does not know the name asked for
        // are the same to the caller: both are connection errors.
        for (const Case& c : cases) {
            if (c.fault) {
                ASSERT_EQ("ok", sb.fault(c.fault).substr(0, 2));
            }
            EXPECT_EQ(ZELKAT_ERR_CONNECT, logon(h, c.broker, "alice", "p\"w")) << (c.fault ? c.fault : "nobody");
        }
    });
}

TEST_F(StandinLogon, RenewalReplacesTheStoredCredential)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        std::string chain;
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &chain));
        const std::string file = credFile("alice", "127.0.0.1", b.port);
        const std::string key = public_key_of(chain);
        zelkat_credential_t renewed = nullptr;
        ASSERT_EQ(0, zelkAtCredentialRenew(h, &chain[0], &b, &renewed));
        ASSERT_NE(nullptr, renewed);
        std::string current = renewed;
        zelkAtFree(renewed);
        sb.settle(2);
        const int conn = last_conn(sb);
        Packets packets = packets_of(sb, conn);
        ASSERT_EQ(3u, packets.size());
        EXPECT_EQ(std::make_pair(6, std::string("unixpwd")), packets[0]);
        // The renewal is packet 15 with an empty password. The user is proved instead by the
        // client certificate shown in the TLS handshake, which the loop below looks for on this
        // connection.
        EXPECT_EQ(std::make_pair(15, std::string(R"(<command="Renew" username="alice" password="" domain="dom">)")),
                  packets[1]);
        EXPECT_EQ(std::make_pair(7, key), packets[2]) << "the key of the logon";
        for (const Event& e : sb.events("tls"))
            if (e.conn == conn) {
                EXPECT_NE(std::string::npos, e.note.find("commonName=alice")) << e.note;
            }
        EXPECT_EQ(current, zebtest::readFile(file));
        // The key stays the same through a renewal, so the serial number is what shows that a new
        // certificate was issued.
        EXPECT_NE(serial_of(chain), serial_of(current));
        EXPECT_EQ(1u, files_in(certstore()).size()) << "the same file";

        // A refused renewal must leave both the output pointer null and the stored file as it was,
        // so the user keeps a usable credential.
        ASSERT_EQ("ok", sb.fault(R"({"on":15,"action":"reply_type","type":9})").substr(0, 2));
        zelkat_credential_t none = nullptr;
        EXPECT_EQ(ZELKAT_ERR_RENEWAL, zelkAtCredentialRenew(h, &current[0], &b, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_TRUE(dumped("zelkAtCredentialRenew"));
        EXPECT_EQ(current, zebtest::readFile(file));
    });
}

// Names with quotes, commas, plus signs, slashes, equals signs and letters
// beyond ASCII: the details give the names the broker certified, and the
// renewal names the principal as the logon did (quotes doubled), so the
// broker finds it and the same file is replaced.
TEST_F(StandinLogon, NamesOfEveryCharacterReadBackAndRenew)
{
    // Each name is held twice, as the raw bytes given to the exports and as it must be written
    // inside a JSON string. They differ only for al"ice, whose quote needs a backslash in JSON.
    struct Case {
        std::string name, domain, json_name, json_domain;
    } cases[] = {
        {"al\"ice", "dom", R"(al\"ice)", "dom"},
        {"smith, john", "d,x", "smith, john", "d,x"},
        {"a+b/c=d", "e=f/g", "a+b/c=d", "e=f/g"},
        {"J\xc3\xbcrgen \xc3\x85", "Z\xc3\xbcrich", "J\xc3\xbcrgen \xc3\x85", "Z\xc3\xbcrich"},
    };
    std::string extra;
    for (const Case& c : cases)
        extra += R"(,{"type":"unixpwd","domain":")" + c.json_domain + R"(","name":")" + c.json_name +
                 R"(","password":"pw","kind":"credential"})";
    // Doubles each quote in a copy of the value. For al"ice the quote is found at 2, one is
    // inserted there, and the search goes on at 4, past the pair; going on at 3 would find the
    // moved quote again and never end.
    auto quoted = [](std::string v) {
        for (size_t at = v.find('"'); at != std::string::npos; at = v.find('"', at + 2))
            v.insert(at, 1, '"');
        return v;
    };
    withBroker(users_config(extra), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        int connections = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>(c.domain.c_str())},
                                   const_cast<char*>(c.name.c_str()), const_cast<char*>("pw")};
            zelkat_credential_t cred = nullptr;
            ASSERT_EQ(0, zelkAtAuthenticate(h, &user, &b, &cred));
            std::string chain = cred;
            zelkAtFree(cred);
            // The file name is made from a hash of user and domain, so a slash in a name such as
            // a+b/c=d cannot act as a directory separator in the path.
            const std::string file = certstore() + "/" + standin::hash_of_user(c.name, c.domain) + "-127.0.0.1!" +
                                     std::to_string(b.port) + ".0";
            EXPECT_EQ(chain, zebtest::readFile(file));
            // Each case makes two connections, one to log on and one to renew, so the first case
            // waits for 1 and 2 and the second for 3 and 4.
            sb.settle(++connections);
            Packets packets = packets_of(sb, last_conn(sb));
            ASSERT_EQ(3u, packets.size());
            EXPECT_EQ("<command=\"Authenticate\" username=\"" + quoted(c.name) + "\" password=\"pw\" domain=\"" +
                          quoted(c.domain) + "\">",
                      packets[1].second);

            zelkat_credential_details_t* d = nullptr;
            ASSERT_EQ(0, zelkAtExtractInfo(h, &chain[0], &d));
            EXPECT_EQ(c.name, d->userinfo->name);
            EXPECT_EQ(c.domain, d->userinfo->domain.domainname);
            EXPECT_STREQ("unixpwd", d->userinfo->domain.domaintype);
            // The subject text joins the names without escaping them, so a+b/c=d in e=f/g reads
            // /CN=a+b/c=d/OU=e=f/g/O=unixpwd. It cannot be split at the slashes again, which is
            // why the separate fields are checked as well.
            EXPECT_EQ("/CN=" + c.name + "/OU=" + c.domain + "/O=unixpwd", d->utf8_issued_to);
            zelkAtFree(d);

            // Files of the earlier cases remain in the store, so the count is compared with the
            // one just before the renewal and not with a fixed number.
            const size_t stored = files_in(certstore()).size();
            zelkat_credential_t renewed = nullptr;
            ASSERT_EQ(0, zelkAtCredentialRenew(h, &chain[0], &b, &renewed));
            std::string fresh = renewed ? renewed : "";
            zelkAtFree(renewed);
            sb.settle(++connections);
            packets = packets_of(sb, last_conn(sb));
            ASSERT_EQ(3u, packets.size());
            EXPECT_EQ("<command=\"Renew\" username=\"" + quoted(c.name) + "\" password=\"\" domain=\"" +
                          quoted(c.domain) + "\">",
                      packets[1].second);
            EXPECT_EQ(fresh, zebtest::readFile(file));
            EXPECT_NE(serial_of(chain), serial_of(fresh));
            EXPECT_EQ(stored, files_in(certstore()).size()) << "the renewal replaced the logon's file";
        }
    });
}

TEST_F(StandinLogon, WebLogonAndItsVerification)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                               const_cast<char*>("p\"w")};
        zelkat_credential_t web = nullptr;
        ASSERT_EQ(0, zelkAtWebAuthenticate(h, &user, &b, &web));
        ASSERT_NE(nullptr, web);
        std::string web_chain = web;
        zelkAtFree(web);
        sb.settle(1);
        Packets packets = packets_of(sb, last_conn(sb));
        ASSERT_EQ(3u, packets.size());
        EXPECT_EQ(6, packets[0].first);
        EXPECT_EQ(5, packets[1].first);
        EXPECT_EQ(16, packets[2].first) << "no public key for a web logon";
        // This has to be checked before the two ordinary logons below, which do store files.
        EXPECT_TRUE(files_in(certstore()).empty()) << "a web logon stores nothing";

        std::string websrv, alice;
        ASSERT_EQ(0, logon(h, &b, "websrv", "wpw", &websrv));
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &alice));
        // The third argument is the credential of the server doing the check. The same web
        // credential is accepted for websrv and refused for alice, so the status depends on who
        // verifies and not on the web logon.
        EXPECT_EQ(0, zelkAtWebCredentialVerify(h, web_chain.c_str(), websrv.c_str()));
        EXPECT_EQ(ZELKAT_ERR_NOPROXY, zelkAtWebCredentialVerify(h, web_chain.c_str(), alice.c_str()));
        EXPECT_TRUE(dumped("zelkAtWebCredentialVerify"));

        // A local-host web logon is refused before any connection.
        user.domain.domaintype = const_cast<char*>("localhost");
        const size_t before = sb.events("accept").size();
        // The pointer still holds the address freed above, so it is cleared for the null check
        // below to mean something.
        web = nullptr;
        EXPECT_EQ(ZELKAT_ERR_DOMAINTYPE, zelkAtWebAuthenticate(h, &user, &b, &web));
        EXPECT_EQ(nullptr, web);
        EXPECT_EQ(before, sb.events("accept").size());
    });
}

} // namespace
