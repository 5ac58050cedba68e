// showbackuplist, pullbrokerattribs and pushbrokerattribs run as processes
// on a broker profile of the real library. The broker's answers come from
// the test library's state directory (settings, snapshot_answer) and every
// exchange is written to calls.log.
#include "RealProfileFixture.h"

namespace joqattest {
namespace {

const std::string kRule = "----------------------\n";

std::string brokerProfile(const std::string& extra)
{
    return kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n\"CurrentBrokerPort\"=dword:00000b05\n"
           "\"UpdatedBrokerPort\"=dword:00000b05\n" +
           extra + "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";
}

class BackupListTest : public RealProfileTest {
protected:
    void SetUp() override
    {
        RealProfileTest::SetUp();
        profile(brokerProfile(""));
        zebtest::writeFile(stateDir() + "/snapshot_answer", "B|/var/ZELKat/root/profile\nR|/etc/x\nno line end");
    }
    std::string block(const std::string& title, const std::string& text) const
    {
        return "\n" + title + "\n" + kRule + kRule + "\n" + text + kRule;
    }
};

TEST_F(BackupListTest, TheAnswerGoesToStandardOutputUnchanged)
{
    REQUIRE_STANDIN_ANSWER("zelkAtAuthenticate");
    REQUIRE_STANDIN_ANSWER("zelkAtSnapShot");
    FullResult r = runFull({"showbackuplist"});
    EXPECT_EQ(r.out, "taking snapshot ... \nB|/var/ZELKat/root/profile\nR|/etc/x\nno line end\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(callsLog(),
              "zelkAtAuthenticate type=localhost name=(null) password=(null) broker=(none)\n"
              "zelkAtSnapShot host=localhost port=2821 credential=given\n")
        << "the superuser asks with its local-host credential, at the broker's current port";
}

TEST_F(BackupListTest, AFileGetsTheAnswerWholeAndPrivate)
{
    REQUIRE_STANDIN_ANSWER("zelkAtAuthenticate");
    REQUIRE_STANDIN_ANSWER("zelkAtSnapShot");
    std::string file = scratch() + "/backup.list";
    zebtest::writeFile(file, std::string(5000, 'o'));
    FullResult r = runFull({"showbackuplist", "-f", file, "-b", "host1:2900"});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zebtest::readFile(file), "B|/var/ZELKat/root/profile\nR|/etc/x\nno line end");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(contains(callsLog(), "zelkAtSnapShot host=host1 port=2900 credential=given")) << callsLog();

    // A failed snapshot leaves the earlier file as it was, and nothing beside it.
    settings("snapshot_result=24634\n");
    r = runFull({"showbackuplist", "--filename", file});
    EXPECT_EQ(r.status, 150);
    EXPECT_EQ(zebtest::readFile(file), "B|/var/ZELKat/root/profile\nR|/etc/x\nno line end");
    EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + " | grep -c backup.list"), "1\n");
}

TEST_F(BackupListTest, FailuresOnStandardError)
{
    REQUIRE_STANDIN_ANSWER("zelkAtAuthenticate");
    REQUIRE_STANDIN_ANSWER("zelkAtSnapShot");
    struct Row {
        const char* settings;
        const char* answer;
        std::string err;
        int status;
    };
    const Row rows[] = {
        {"snapshot_result=24676\n", "x", "Snapshot failed\nInsufficient Authority\n", 140},
        {"snapshot_result=24654\n", "x", "Snapshot failed\nInsufficient Authority\n", 140},
        {"snapshot_result=24634\n", "x", "Snapshot failed\nshowbackuplist command failed\n", 150},
        {"", "", "showbackuplist command failed\n", 150},
    };
    for (const Row& row : rows) {
        settings(row.settings);
        zebtest::writeFile(stateDir() + "/snapshot_answer", row.answer);
        FullResult r = runFull({"showbackuplist"});
        EXPECT_EQ(r.out, "taking snapshot ... \n\n") << row.settings;
        EXPECT_EQ(r.err, row.err) << row.settings;
        EXPECT_EQ(r.status, row.status) << row.settings;
    }
    settings("auth_result=24587\n");
    zebtest::writeFile(stateDir() + "/calls.log", "");
    FullResult r = runFull({"showbackuplist"});
    EXPECT_EQ(r.out, "\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\n\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_FALSE(contains(callsLog(), "zelkAtSnapShot")) << "no snapshot without the credential";

    r = runFull({"showbackuplist", "-f", scratch() + "/no/such/dir/file"});
    EXPECT_EQ(r.err, "Unable to open file\n");
    EXPECT_EQ(r.status, 255);
    r = runFull({"showbackuplist", "-f"});
    EXPECT_EQ(r.err, "Usage: joqat showbackuplist [-f <file name>] [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(BackupListTest, WithoutIPAcceptorTheRequestHasNoHost)
{
    REQUIRE_STANDIN_ANSWER("zelkAtAuthenticate");
    REQUIRE_STANDIN_ANSWER("zelkAtSnapShot");
    profile(brokerProfile("\"DisableIPAcceptor\"=dword:00000001\n"));
    FullResult r = runFull({"showbackuplist"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(callsLog(), "zelkAtSnapShot host= port=0 credential=given")) << callsLog();
}

TEST_F(BackupListTest, AnotherUserSendsNoCredential)
{
    REQUIRE_STANDIN_ANSWER("zelkAtSnapShot");
    env_["YUB_DONOT_IGNORE_DATA_DIR"] = "1";
    std::string home = dataDir() + "/nobody/.ZELKat/profile";
    ASSERT_EQ(zebtest::runProgram({"/bin/mkdir", "-p", home}), 0);
    zebtest::writeFile(home + "/ZELKatlocal.conf", brokerProfile(""));
    ASSERT_EQ(zebtest::runProgram({"/bin/chown", "-R", "65534:65534", dataDir() + "/nobody"}), 0);
    chmod(stateDir().c_str(), 0777);
    zebtest::writeFile(stateDir() + "/calls.log", "");
    chmod((stateDir() + "/calls.log").c_str(), 0666);
    FullResult r = runFull({"showbackuplist"}, 65534);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(callsLog(), "zelkAtSnapShot host=localhost port=2821 credential=none\n");
}

TEST_F(BackupListTest, PullIsRefusedWhileDisabled)
{
    FullResult r = runFull({"pullbrokerattribs", "-b", "127.0.0.1:2821", "-n"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "pullbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(callsLog(), "") << "no exchange with the broker";

    r = runFull({"pushbrokerattribs", "--broker", "127.0.0.1:2821"});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "pushbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(BackupListTest, PullAsksForTheFlagsInTableOrderAndPrintsTheirLabels)
{
    REQUIRE_STANDIN_ANSWER("zelkAtPullBrokerAttrs");
    profile(brokerProfile("\"IsPushPullEnabled\"=dword:00000001\n"));
    settings("pull_reply=_broker_name:0:b1;_broker_version:0:6.1;_broker_port:2:2821;_broker_mode:2:1;"
             "_broker_is_trel:5:-1;_broker_cluster_name:0:cl;_broker_fqhn:0:b1.example;"
             "_broker_products_registered:0:P1 P2;_broker_port:0:wrongtype;_other:0:x\n");
    FullResult r = runFull({"pullbrokerattribs", "-r", "--fqhn", "-c", "-i", "--mode", "-p", "-v", "--name", "-b",
                            "b1.example:2900"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs",
                           "Pull brokerattribs succeeded!\tBroker Name: b1\nBroker Ver: 6.1\nBroker Port: 2821\n"
                           "Broker Mode: 1\nBroker IsTREL: -1\nBroker Cluster Name: cl\nBroker FQHN: b1.example\n"
                           "Broker Products Registered: P1 P2\n\n") +
                         "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(callsLog(),
              "zelkAtPullBrokerAttrs host=b1.example port=2900 count=8 _broker_name:0 _broker_version:0 "
              "_broker_port:2 _broker_mode:2 _broker_is_trel:5 _broker_cluster_name:0 _broker_fqhn:0 "
              "_broker_products_registered:0\n");

    zebtest::writeFile(stateDir() + "/calls.log", "");
    r = runFull({"pullbrokerattribs", "-b", "b1.example"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(callsLog(), "zelkAtPullBrokerAttrs host=b1.example port=0 count=0\n");

    settings("pull_result=24582\n");
    r = runFull({"pullbrokerattribs", "-b", "b1.example", "--mode"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "Pull brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 24582 % 256) << "the library's status";

    r = runFull({"pullbrokerattribs", "-n"});
    EXPECT_EQ(r.out, "\njoqat pullbrokerattribs ERROR R-18-7005 Missing option -b\n\n\njoqat pullbrokerattribs ERROR "
                     "R-18-7001 Usage: joqat pullbrokerattribs -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] "
                     "[-v][-p][-i][-c][-n][-m][-r][-f]\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(BackupListTest, PushOnlyFromARootBroker)
{
    REQUIRE_STANDIN_ANSWER("zelkAtPushBrokerAttrs");
    profile(brokerProfile("\"IsPushPullEnabled\"=dword:00000001\n"));
    FullResult r = runFull({"pushbrokerattribs", "-b", "b2.example:2900"});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(callsLog(), "");

    std::string root = kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000002\n"
                                        "\"IsPushPullEnabled\"=dword:00000001\n"
                                        "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";
    profile(root);
    r = runFull({"pushbrokerattribs", "-b", "b2.example:2900"});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs succeeded! \t\n") + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(callsLog(), "zelkAtPushBrokerAttrs host=b2.example port=2900 count=0\n");
}

}  // namespace
}  // namespace joqattest
