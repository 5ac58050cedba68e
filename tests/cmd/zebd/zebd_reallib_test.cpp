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

#include "StandinBroker.h"
#include "TestSupport.h"
#include "SecureClient.h"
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

}  // namespace
