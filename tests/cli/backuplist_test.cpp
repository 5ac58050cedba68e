// showbackuplist, pullbrokerattribs and pushbrokerattribs run as processes
// on a broker profile of the real client library, against the stand-in
// broker: what it answered, the packets it received and the client
// certificate it was shown.
#include "BrokerFixture.h"

namespace joqattest {
namespace {

const std::string kRule = "----------------------\n";
const std::string kAnswer = "B|/var/ZELKat/root/profile\nR|/etc/x\nno line end";

std::string brokerProfile(const std::string& extra)
{
    return kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n\"CurrentBrokerPort\"=dword:00000b05\n"
           "\"UpdatedBrokerPort\"=dword:00000b05\n" +
           extra + "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";
}

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + "\"";
}

std::string block(const std::string& title, const std::string& text)
{
    return "\n" + title + "\n" + kRule + kRule + "\n" + text + kRule;
}

class BackupListTest : public BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        profile(brokerProfile(""));
    }
    // Root's local-host credential, made by the library at its first logon
    // of type localhost (here through a snapshot nobody answers); the
    // stand-in is told to accept its issuer.
    std::string localHostCredential()
    {
        std::vector<std::string> files = filesIn(lhcDir() + "/ZELKat_lhc");
        if (files.empty()) {
            runFull({"showbackuplist", "-b", "127.0.0.1:1"});
            files = filesIn(lhcDir() + "/ZELKat_lhc");
        }
        return files.size() == 1 ? zebtest::readFile(lhcDir() + "/ZELKat_lhc/" + files[0]) : "";
    }
    void startAcceptingBroker(const std::string& extra = "")
    {
        std::string lhc = localHostCredential();
        ASSERT_TRUE(contains(lhc, "-----BEGIN CERTIFICATE-----")) << "no local-host credential";
        startBroker("\"accept_roots\": [" + jsonText(lhc) + "], \"snapshot_name\": " + jsonText(kAnswer) +
                    (extra.empty() ? "" : ", " + extra));
        trustBroker();
    }
    // Whether the broker was shown root's local-host credential.
    bool rootCertificateShown() const
    {
        for (const standin::Event& e : broker_->events("tls"))
            if (contains(e.note, "commonName=root/") && contains(e.note, "organizationName=localhost")) return true;
        return false;
    }
};

TEST_F(BackupListTest, TheAnswerGoesToStandardOutputUnchanged)
{
    startAcceptingBroker();
    FullResult r = runFull({"showbackuplist", "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n" + kAnswer + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(rootCertificateShown()) << "the superuser asks with its local-host credential";
    EXPECT_TRUE(contains(packets(), "21:<command=\"snapshot\">")) << packets();
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BackupListTest, AFileGetsTheAnswerWholeAndPrivate)
{
    startAcceptingBroker();
    std::string file = scratch() + "/backup.list";
    zebtest::writeFile(file, std::string(5000, 'o'));
    FullResult r = runFull({"showbackuplist", "-f", file, "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zebtest::readFile(file), kAnswer);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A failed snapshot leaves the earlier file as it was, and nothing beside it.
    broker_->control("{\"cmd\":\"patch\",\"config\":{\"admins\":[]}}");
    r = runFull({"showbackuplist", "--filename", file, "-b", address_});
    EXPECT_EQ(r.status, 140);
    EXPECT_EQ(zebtest::readFile(file), kAnswer);
    EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + " | grep -c backup.list"), "1\n");
}

TEST_F(BackupListTest, FailuresOnStandardError)
{
    // A broker that does not know the credential's issuer refuses the handshake.
    std::string lhc = localHostCredential();
    startBroker();
    trustBroker();
    FullResult r = runFull({"showbackuplist", "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.err, "Snapshot failed\nshowbackuplist command failed\n");
    EXPECT_EQ(r.status, 150);
    EXPECT_EQ(broker_->events("in").size(), 1u) << "only setuptrust's request got through: " << packets();

    struct Row {
        const char* patch;  // control request before the run
        std::string err;
        int status;
    } rows[] = {
        // root is no administrator of the broker
        {"{\"cmd\":\"patch\",\"config\":{\"admins\":[]}}", "Snapshot failed\nInsufficient Authority\n", 140},
        // the connection dropped instead of an answer (the library's 24676)
        {"{\"cmd\":\"fault\",\"fault\":{\"on\":21,\"action\":\"drop\"}}", "Snapshot failed\nInsufficient Authority\n",
         140},
        // an empty answer
        {"{\"cmd\":\"patch\",\"config\":{\"snapshot_name\":\"\"}}", "showbackuplist command failed\n", 150},
    };
    for (const Row& row : rows) {
        startAcceptingBroker();
        ASSERT_EQ(broker_->control(row.patch).rfind("ok", 0), 0u) << row.patch;
        r = runFull({"showbackuplist", "-b", address_});
        EXPECT_EQ(r.out, "taking snapshot ... \n\n") << row.patch;
        EXPECT_EQ(r.err, row.err) << row.patch;
        EXPECT_EQ(r.status, row.status) << row.patch;
    }

    // Without its local-host credential root asks for nothing: a store
    // where no credential can be made.
    startAcceptingBroker();
    size_t connections = broker_->events("accept").size();
    mkdir((scratch() + "/lhc2").c_str(), 0755);
    zebtest::writeFile(scratch() + "/lhc2/ZELKat_lhc", "a file where the directory would be");
    env_["YUB_LHC_DIR"] = scratch() + "/lhc2";
    r = runFull({"showbackuplist", "-b", address_});
    EXPECT_EQ(r.out, "\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\n\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(broker_->events("accept").size(), connections) << "no snapshot without the credential";
    env_["YUB_LHC_DIR"] = lhcDir();

    r = runFull({"showbackuplist", "-f", scratch() + "/no/such/dir/file", "-b", address_});
    EXPECT_EQ(r.err, "Unable to open file\n");
    EXPECT_EQ(r.status, 255);
    r = runFull({"showbackuplist", "-f"});
    EXPECT_EQ(r.err, "Usage: joqat showbackuplist [-f <file name>] [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(BackupListTest, WithoutIPAcceptorTheRequestHasNoHost)
{
    startAcceptingBroker();
    profile(brokerProfile("\"DisableIPAcceptor\"=dword:00000001\n"));
    size_t connections = broker_->events("accept").size();
    FullResult r = runFull({"showbackuplist", "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.err, "Snapshot failed\nshowbackuplist command failed\n")
        << "no broker answers a request without host here";
    EXPECT_EQ(r.status, 150);
    EXPECT_EQ(broker_->events("accept").size(), connections) << "the -b broker is not asked";
}

TEST_F(BackupListTest, AnotherUserSendsNoCredential)
{
    startAcceptingBroker();
    env_["YUB_DONOT_IGNORE_DATA_DIR"] = "1";
    std::string home = dataDir() + "/nobody/.ZELKat/profile";
    ASSERT_EQ(zebtest::runProgram({"/bin/mkdir", "-p", home}), 0);
    zebtest::writeFile(home + "/ZELKatlocal.conf", brokerProfile(""));
    ASSERT_EQ(zebtest::runProgram({"/bin/chown", "-R", "65534:65534", dataDir() + "/nobody"}), 0);
    FullResult r = runFull({"setuptrust", "-b", address_, "-s", "high", "-r", broker_->root_sha1()}, 65534);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t handshakes = broker_->events("tls").size();
    r = runFull({"showbackuplist", "-b", address_}, 65534);
    EXPECT_EQ(r.status, 140) << r.out << r.err << " (the broker wants an administrator's credential)";
    std::vector<standin::Event> tls = broker_->events("tls");
    ASSERT_EQ(tls.size(), handshakes + 1);
    EXPECT_EQ(tls.back().note.substr(tls.back().note.rfind(' ') + 1), "-") << "no client certificate: " << tls.back().note;
}

TEST_F(BackupListTest, PullIsRefusedWhileDisabled)
{
    startBroker();
    FullResult r = runFull({"pullbrokerattribs", "-b", address_, "-n"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "pullbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 1);
    r = runFull({"pushbrokerattribs", "--broker", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "pushbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(broker_->events("accept").empty()) << "no exchange with the broker";
}

TEST_F(BackupListTest, PullAsksForTheFlagsInTableOrderAndPrintsTheirLabels)
{
    startBroker("\"domain_map\": [{\"type\":\"unixpwd\",\"name\":\"dom\",\"host\":\"127.0.0.1\"}], "
                "\"attributes\": {\"_broker_version\":\"6.1\",\"_broker_mode\":\"1\",\"_broker_is_trel\":\"-1\","
                "\"_broker_cluster_name\":\"cl\",\"_broker_fqhn\":\"b1.example\","
                "\"_broker_products_registered\":\"P1 P2\"}");
    trustBroker();
    profile(brokerProfile("\"IsPushPullEnabled\"=dword:00000001\n"));
    FullResult r = runFull({"pullbrokerattribs", "-r", "--fqhn", "-c", "-i", "--mode", "-p", "-v", "--name", "-b",
                            address_});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "Pull brokerattribs succeeded!\tBroker Name: standin.test\n"
                                              "Broker Ver: 6.1\nBroker Port: " + std::to_string(broker_->port()) +
                                              "\nBroker Mode: 1\nBroker IsTREL: -1\nBroker Cluster Name: cl\n"
                                              "Broker FQHN: b1.example\nBroker Products Registered: P1 P2\n\n") +
                         "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(packets(), "40:<command=\"PullBrokerAttrs\" >")) << packets();

    ASSERT_EQ(broker_->fault("{\"on\":40,\"action\":\"drop\"}").rfind("ok", 0), 0u);
    r = runFull({"pullbrokerattribs", "-b", address_, "--mode"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "Pull brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 0x6064 % 256) << "the library's status";

    r = runFull({"pullbrokerattribs", "-n"});
    EXPECT_EQ(r.out, "\njoqat pullbrokerattribs ERROR R-18-7005 Missing option -b\n\n\njoqat pullbrokerattribs ERROR "
                     "R-18-7001 Usage: joqat pullbrokerattribs -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] "
                     "[-v][-p][-i][-c][-n][-m][-r][-f]\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BackupListTest, PushOnlyFromARootBroker)
{
    startBroker();
    trustBroker();
    profile(brokerProfile("\"IsPushPullEnabled\"=dword:00000001\n"));
    size_t connections = broker_->events("accept").size();
    FullResult r = runFull({"pushbrokerattribs", "-b", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(broker_->events("accept").size(), connections) << "a Mode 1 profile sends nothing";

    std::string root = kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000002\n"
                                        "\"IsPushPullEnabled\"=dword:00000001\n"
                                        "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n"
                                        "[Security\\Authentication\\Authentication Brokers\\b2\\DomainMaps\\unixpwd\\dom2]\n"
                                        "\"PrimaryBrokerHost\"=\"192.0.2.9\"\n\"PrimaryBrokerPort\"=dword:00000b05\n";
    profile(root);
    r = runFull({"pushbrokerattribs", "-b", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs succeeded! \t\n") + "\n");
    EXPECT_EQ(r.status, 0);
    std::string pushed;
    for (const standin::Event& e : broker_->events("in"))
        if (e.type == 41) pushed = e.payload;
    EXPECT_TRUE(contains(pushed, "_trusted_certs=\"" + broker_->root_pem())) << pushed;
    EXPECT_TRUE(contains(pushed, "_domain_type=\"unixpwd\"")) << pushed;
    EXPECT_TRUE(contains(pushed, "_domain_name=\"dom2\"")) << pushed;
    EXPECT_TRUE(contains(pushed, "_broker_name=\"192.0.2.9\"")) << pushed;
    EXPECT_EQ(brokerErrors(), "");
}

}  // namespace
}  // namespace joqattest
