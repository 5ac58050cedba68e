// The real zebd on the real authentication library, reached through the
// loader and the entry library: each cluster's identity is issued by the
// stand-in broker through the library's own logon (zebcred), the daemon
// presents it on its secure port, and clients speak the library's own secure
// connections to it. Runs in the private namespaces of ZebdSandbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SecureClient.h"
#include "SessionCacheSetup.h"
#include "StandinBroker.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// A cluster the broker knows but no daemon's configuration names.
const char* const STRANGER_UUID = "{5e1f0000-0000-4000-8000-0000000000c3}";
// Profiles of the test's own clients.
const char* const WEST_PROFILE = "/var/zebclient-west";
const char* const STRANGER_PROFILE = "/var/zebclient-stranger";
const char* const ANONYMOUS_PROFILE = "/var/zebclient-none";
// The daemon's library profile: its data directory (zeb.conf yub_data_dir).
const char* const DAEMON_PROFILE = DATA_DIR;

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

std::string broker_config()
{
    std::string users;
    for (const char* uuid : {EAST_UUID, WEST_UUID, STRANGER_UUID}) {
        if (!users.empty())
            users += ",";
        users += std::string("{\"type\":\"tul\",\"domain\":\"") + ZEB_DOMAIN_AT + "\",\"name\":\"" + uuid +
                 "\",\"password\":\"" + password_of(uuid) + "\",\"kind\":\"credential\"}";
    }
    return "{\"users\":[" + users + "]}";
}

bool eventually(const std::function<bool()>& check, int seconds = 20)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return check();
}

std::map<std::string, std::string> library_env() { return {{"YUB_USE_LIBPATH", REAL_LIB_DIR}}; }

std::string op(const std::string& type, const std::string& object, bool cli, const std::string& rest = "")
{
    return "{\"OperationType\" : \"" + type + "\", \"ObjectType\" : \"" + object + "\", \"CLIOperation\" : " +
           (cli ? "1" : "0") + rest + "}";
}

std::string post(const std::string& body)
{
    return "POST /ZEB HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ZebdRealLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFiles();
        broker = std::make_unique<standin::StandinBroker>(broker_config());
        ASSERT_TRUE(broker->ready());
    }

    // zebcred with the password on its standard input; its status and output.
    int zebcred(const std::string& uuid, const std::string& data_dir, const std::string& password,
                const std::string& root_sha1, std::string* out)
    {
        std::string pwfile = data_dir + ".pw";
        if (!zebtest::writeFile(pwfile, password + "\n"))
            return -1;
        int rc = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM, "--broker",
                      "127.0.0.1:" + std::to_string(broker->port()), "--uuid", uuid, "--domain", ZEB_DOMAIN_AT,
                      "--root-sha1", root_sha1, "--data-dir", data_dir},
                     out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", pwfile}});
        ::unlink(pwfile.c_str());
        return rc;
    }

    // The cluster's credential left in the profile, as a set-up would.
    void obtainCredential(const std::string& uuid, const std::string& data_dir)
    {
        std::string out;
        ASSERT_EQ(0, zebcred(uuid, data_dir, password_of(uuid), broker->root_sha1(), &out)) << out;
    }

    void startDaemon()
    {
        obtainCredential(EAST_UUID, DAEMON_PROFILE);
        ASSERT_TRUE(daemon.start({"-foreground"}, library_env()));
        ASSERT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << daemon.output();
    }

    // The daemon makes its server context again while the files it was made
    // from are too young for their status to tell a change apart: the test
    // goes on once they are older.
    void startDaemonOnSettledFiles()
    {
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        ASSERT_TRUE(daemon.start({"-foreground"}, library_env()));
        ASSERT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << daemon.output();
        std::this_thread::sleep_until(settled);
    }

    std::unique_ptr<standin::StandinBroker> broker;
    Daemon daemon;
};

TEST_F(ZebdRealLibraryTest, StartsWithTheIssuedCredentialAndAnswersAdmittedPeersOnly)
{
    startDaemon();
    EXPECT_NE(std::string::npos, daemon.output().find("Successfully found  credential for zebd.")) << daemon.output();

    // West is in the configuration: its request is performed.
    obtainCredential(WEST_UUID, WEST_PROFILE);
    SecureReply west = secureExchange(WEST_PROFILE, true, post(op("-state", "QuillonService", true)));
    ASSERT_EQ("done", west.stage) << west.status << " " << west.text << "\n" << daemon.output();
    EXPECT_EQ(0u, west.text.find(std::string("peer tul ") + ZEB_DOMAIN_AT + " " + EAST_UUID + "\n")) << west.text;
    EXPECT_NE(std::string::npos, west.text.find("HTTP/1.1 200 OK")) << west.text;
    EXPECT_NE(std::string::npos, west.text.find("{\"QuillonServices\"")) << west.text;

    // A cluster of the same broker that the access list does not name.
    obtainCredential(STRANGER_UUID, STRANGER_PROFILE);
    SecureReply stranger = secureExchange(STRANGER_PROFILE, true, post(op("-state", "QuillonService", true)));
    ASSERT_EQ("done", stranger.stage) << stranger.status << " " << stranger.text;
    EXPECT_NE(std::string::npos, stranger.text.find("HTTP/1.1 403")) << stranger.text;
    EXPECT_EQ(std::string::npos, stranger.text.find("QuillonServices")) << stranger.text;

    // No credential at all: the connection is encrypted, the request refused.
    obtainCredential(STRANGER_UUID, ANONYMOUS_PROFILE);
    SecureReply none = secureExchange(ANONYMOUS_PROFILE, false, post(op("-state", "QuillonService", true)));
    ASSERT_EQ("done", none.stage) << none.status << " " << none.text;
    EXPECT_NE(std::string::npos, none.text.find("HTTP/1.1 401")) << none.text;

    std::string log;
    EXPECT_TRUE(eventually([&] {
        log = readFile(std::string(LOG_DIR) + "/log/access.log");
        return log.find("\" 401 ") != std::string::npos && log.find("\" 403 ") != std::string::npos;
    })) << log;
    EXPECT_TRUE(daemon.running()) << daemon.output();
}

TEST_F(ZebdRealLibraryTest, NoCredentialIsStoredForAnUntrustedBrokerOrAWrongPassword)
{
    std::string out;
    // Another root than the broker's: no logon is even tried.
    EXPECT_EQ(1, zebcred(EAST_UUID, DAEMON_PROFILE, password_of(EAST_UUID), std::string(40, '0'), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("zebcred: zelkAtSetupTrust failed")) << out;
    for (const standin::Event& e : broker->events("in"))
        EXPECT_NE(5, e.type) << "a logon was sent to an untrusted broker";
    EXPECT_EQ(1, zebcred(EAST_UUID, DAEMON_PROFILE, "wrong", broker->root_sha1(), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("zebcred: zelkAtAuthenticate failed")) << out;
    EXPECT_EQ(std::string::npos, out.find("wrong")) << out;

    // The daemon then has no identity and says so.
    ASSERT_TRUE(daemon.start({"-foreground"}, library_env()));
    EXPECT_EQ(0, daemon.waitExit(30)) << daemon.output();
    EXPECT_NE(std::string::npos, daemon.output().find("R-16-25-30059 Failed to get credential for zebd, Exiting..."))
        << daemon.output();

    struct Case {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{}, "--broker, --uuid and --root-sha1 are required"},
        {{"--broker", "127.0.0.1", "--uuid", "u", "--root-sha1", std::string(40, 'a')}, "--broker takes HOST:PORT"},
        {{"--broker", "127.0.0.1:99999", "--uuid", "u", "--root-sha1", std::string(40, 'a')},
         "--broker takes HOST:PORT"},
        {{"--broker", "127.0.0.1:1", "--uuid", "u", "--root-sha1", "abc"}, "--root-sha1 takes 40 hexadecimal digits"},
        {{"--broker", "127.0.0.1:1", "--uuid", "--root-sha1"}, "an option without its value"},
        {{"--password", "x"}, "unknown option"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZEBCRED_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(2, run(argv, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
    }
}

TEST_F(ZebdRealLibraryTest, OnlyTheLocalClustersOwnIdentityStopsTheDaemon)
{
    startDaemon();
    // West's verified identity is not the local cluster's, whatever source
    // its request names.
    obtainCredential(WEST_UUID, WEST_PROFILE);
    SecureReply west = secureExchange(
        WEST_PROFILE, true, post(op("-stop", "Daemon", false, ", \"SourceCluster\" : \"east\"")));
    ASSERT_EQ("done", west.stage) << west.status << " " << west.text;
    // Refused, and answered as refused, naming the cluster it came from.
    EXPECT_NE(std::string::npos,
              west.text.find("\"Message\": \"Request to stop daemon received from remote cluster west ignored.\""))
        << west.text;
    EXPECT_NE(std::string::npos, west.text.find("\"ExitCode\" : 1")) << west.text;
    EXPECT_EQ(std::string::npos, west.text.find("Initiating shutdown")) << west.text;
    EXPECT_TRUE(eventually([&] { return daemon.output().find("R-16-25-30063") != std::string::npos; }))
        << daemon.output();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    ASSERT_TRUE(daemon.running()) << daemon.output();

    // The stop client presents the local cluster's identity from the same
    // profile and checks the daemon's.
    std::map<std::string, std::string> env = library_env();
    std::string out;
    EXPECT_EQ(0, run({ZEBD_PROGRAM, "-stop"}, &out, 60, env)) << out;
    EXPECT_NE(std::string::npos, out.find("Initiating shutdown of the quillon service daemon.")) << out;
    EXPECT_EQ(0, daemon.waitExit(30)) << daemon.output();
    EXPECT_NE(std::string::npos, daemon.output().find("R-16-25-30056 Quillon Services Daemon exited gracefully"))
        << daemon.output();
}

// openssl s_client on the daemon's secure port, the request on its
// standard input: whether its session was new or resumed, and the reply.
struct SClientRun {
    bool reused = false;
    bool new_session = false;
    std::string out;
};

SClientRun sclient(const std::vector<std::string>& args, const std::string& request, const std::string& dir)
{
    const std::string input = dir + "/request";
    zebtest::writeFile(input, request);
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$SCLIENT_INPUT\"", "/usr/bin/openssl",
                                  "s_client", "-connect", "127.0.0.1:" + std::to_string(SECURE_PORT), "-tls1_2",
                                  "-ign_eof"};
    argv.insert(argv.end(), args.begin(), args.end());
    SClientRun r;
    run(argv, &r.out, 30, {{"SCLIENT_INPUT", input}});
    r.reused = r.out.find("\nReused, TLSv1.2") != std::string::npos;
    r.new_session = r.out.find("\nNew, TLSv1.2") != std::string::npos;
    return r;
}

// An authority of the test's own with one peer certificate: the daemon
// verifies the peer once the authority is in its trusted directory.
struct TestAuthority {
    std::string dir, ca, peer_cert, peer_key;
    bool make(const std::string& where, const std::string& name)
    {
        dir = where;
        ca = dir + "/" + name + "-ca.pem";
        peer_cert = dir + "/" + name + "-peer.pem";
        peer_key = dir + "/" + name + "-peer.key";
        const std::string ca_key = dir + "/" + name + "-ca.key", csr = dir + "/" + name + ".csr";
        std::string out;
        const std::string ssl = "/usr/bin/openssl";
        return run({ssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-subj",
                    "/O=tests/CN=" + name + " authority", "-keyout", ca_key, "-out", ca},
                   &out) == 0 &&
               run({ssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=tests/CN=" + name + " peer", "-keyout",
                    peer_key, "-out", csr},
                   &out) == 0 &&
               run({ssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "5", "-days", "3650",
                    "-sha256", "-out", peer_cert},
                   &out) == 0;
    }
    // The file name the hashed trusted directory looks the authority up by.
    std::string hashed_name() const
    {
        std::string out;
        run({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca}, &out);
        return out.substr(0, out.find('\n')) + ".0";
    }
};

// With the profile's session cache on, the daemon's port resumes every
// session offered to it, for peers its full handshake verified; a peer that
// did not verify is not resumed into a verified one, and a trust file
// removed from the daemon's trusted directory is seen by the next accept.
TEST_F(ZebdRealLibraryTest, OfferedSessionsAreResumedUntilTheTrustTheyWereMadeUnderChanges)
{
    obtainCredential(EAST_UUID, DAEMON_PROFILE);
    ASSERT_TRUE(enableSessionCache(DAEMON_PROFILE));
    const std::string work = "/var/zebtls";
    ASSERT_EQ(0, run({"/bin/mkdir", "-p", work}, nullptr));
    TestAuthority known, unknown;
    ASSERT_TRUE(known.make(work, "known"));
    ASSERT_TRUE(unknown.make(work, "unknown"));
    std::string trusted;
    ASSERT_EQ(0, run({"/usr/bin/find", DAEMON_PROFILE, "-type", "d", "-name", "trusted"}, &trusted));
    trusted = trusted.substr(0, trusted.find('\n'));
    ASSERT_FALSE(trusted.empty());
    const std::string trust_file = trusted + "/" + known.hashed_name();
    ASSERT_TRUE(zebtest::writeFile(trust_file, readFile(known.ca)));
    ASSERT_NO_FATAL_FAILURE(startDaemonOnSettledFiles());

    const std::string request = post(op("-state", "QuillonService", true));
    const std::string known_session = work + "/known.session", unknown_session = work + "/unknown.session";
    const std::vector<std::string> as_known{"-cert", known.peer_cert, "-key", known.peer_key};
    const std::vector<std::string> as_unknown{"-cert", unknown.peer_cert, "-key", unknown.peer_key};
    auto with = [](std::vector<std::string> a, const std::string& opt, const std::string& file) {
        a.push_back(opt);
        a.push_back(file);
        return a;
    };

    // Verified, though not admitted: 403.
    SClientRun first = sclient(with(as_known, "-sess_out", known_session), request, work);
    EXPECT_TRUE(first.new_session) << first.out;
    EXPECT_NE(std::string::npos, first.out.find("HTTP/1.1 403")) << first.out;
    for (int i = 0; i < 3; ++i) {
        SClientRun again = sclient(with(as_known, "-sess_in", known_session), request, work);
        EXPECT_TRUE(again.reused) << "offered session " << i << " was not resumed\n" << again.out;
        EXPECT_NE(std::string::npos, again.out.find("HTTP/1.1 403")) << again.out;
    }

    // Not verified: 401, and its session is not resumed.
    SClientRun stranger = sclient(with(as_unknown, "-sess_out", unknown_session), request, work);
    EXPECT_TRUE(stranger.new_session) << stranger.out;
    EXPECT_NE(std::string::npos, stranger.out.find("HTTP/1.1 401")) << stranger.out;
    SClientRun stranger_again = sclient(with(as_unknown, "-sess_in", unknown_session), request, work);
    EXPECT_TRUE(stranger_again.new_session) << stranger_again.out;
    EXPECT_NE(std::string::npos, stranger_again.out.find("HTTP/1.1 401")) << stranger_again.out;

    // The authority leaves the trusted directory: its peer's session is not
    // resumed, and the full handshake no longer verifies the peer.
    ASSERT_EQ(0, ::unlink(trust_file.c_str()));
    SClientRun after = sclient(with(as_known, "-sess_in", known_session), request, work);
    EXPECT_TRUE(after.new_session) << after.out;
    EXPECT_NE(std::string::npos, after.out.find("HTTP/1.1 401")) << after.out;
    EXPECT_TRUE(daemon.running()) << daemon.output();
}

// A secure reply ends with the server's close_notify before the connection
// closes, on a new session as on a resumed one: the client can tell a whole
// reply from a cut one.
TEST_F(ZebdRealLibraryTest, SecureRepliesEndWithTheServersCloseNotify)
{
    obtainCredential(EAST_UUID, DAEMON_PROFILE);
    ASSERT_TRUE(enableSessionCache(DAEMON_PROFILE));
    const std::string work = "/var/zebtls";
    ASSERT_EQ(0, run({"/bin/mkdir", "-p", work}, nullptr));
    ASSERT_NO_FATAL_FAILURE(startDaemonOnSettledFiles());
    const std::string request = post(op("-state", "QuillonService", true));
    const std::string session = work + "/close.session";
    for (const char* opt : {"-sess_out", "-sess_in"}) {
        SClientRun r = sclient({"-state", opt, session}, request, work);
        EXPECT_NE(std::string::npos, r.out.find("HTTP/1.1 ")) << opt << "\n" << r.out;
        size_t reply = r.out.find("HTTP/1.1 ");
        size_t notify = r.out.find("SSL3 alert read:warning:close notify");
        EXPECT_NE(std::string::npos, notify) << opt << "\n" << r.out;
        if (reply != std::string::npos && notify != std::string::npos)
            EXPECT_LT(reply, notify) << opt << "\n" << r.out;
    }
    EXPECT_TRUE(daemon.running()) << daemon.output();
}

}  // namespace
