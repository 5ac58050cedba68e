// showbackuplist, pullbrokerattribs and pushbrokerattribs run as processes
// on a broker profile of the real client library, against the stand-in
// broker: what it answered, the packets it received and the client
// certificate it was shown.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "BrokerFixture.h"

namespace joqattest {
namespace {

// The line under a title, printed twice there and once more after the text.
const std::string kRule = "----------------------\n";
// Three lines, the last without a line end, so that a line end added to or dropped from the answer
// shows up in an exact comparison.
const std::string kAnswer = "B|/var/ZELKat/root/profile\nR|/etc/x\nno line end";

// Builds a Mode 1 profile. The extra text is placed before the AtPlugins header, so its values
// belong to the broker section; it must consist of whole lines, each with its line end.
std::string brokerProfile(const std::string& extra)
{
    return kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n\"CurrentBrokerPort\"=dword:00000b05\n"
           "\"UpdatedBrokerPort\"=dword:00000b05\n" +
           extra + "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";
}

// Quotes text as a JSON string: a, line end, b becomes "a\nb" with a backslash and an n. Line
// ends, quotes and backslashes are escaped and other control characters pass unchanged, which is
// enough for the PEM texts and paths used here.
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

// The closing rule follows the text directly, so the text must bring its own last line end. The
// empty line the commands print after the rule is not included; callers add "\n".
std::string block(const std::string& title, const std::string& text)
{
    return "\n" + title + "\n" + kRule + kRule + "\n" + text + kRule;
}

// Each test starts with a Mode 1 profile and no broker. Tests that need an answered snapshot call
// startAcceptingBroker(), which sets up trust in both directions: the broker accepts root's
// credential and the client trusts the broker's root.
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
        // An existing credential is reused, so calling this several times in one test gives the
        // same certificate and the issuer told to an earlier broker stays right.
        std::vector<std::string> files = filesIn(lhcDir() + "/ZELKat_lhc");
        if (files.empty()) {
            // This run is wanted for its side effect alone: its snapshot fails, but the credential
            // file is made on the way. Its result is therefore not checked.
            runFull({"showbackuplist", "-b", "127.0.0.1:1"});
            files = filesIn(lhcDir() + "/ZELKat_lhc");
        }
        // With no file, or more than one, the result is empty, and the certificate check in
        // startAcceptingBroker() then reports it.
        return files.size() == 1 ? zebtest::readFile(lhcDir() + "/ZELKat_lhc/" + files[0]) : "";
    }
    // The credential has to exist before the broker starts, because its PEM text is part of the
    // broker's configuration. The extra text holds further JSON members and comes last; the
    // restore test passes snapshot_name there a second time and expects that later value as the
    // answer.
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
        // Both names must stand in the same handshake event; a root/ name from one connection and
        // a localhost organization from another do not count.
        for (const standin::Event& e : broker_->events("tls"))
            if (contains(e.note, "commonName=root/") && contains(e.note, "organizationName=localhost")) return true;
        return false;
    }
};

TEST_F(BackupListTest, TheAnswerGoesToStandardOutputUnchanged)
{
    startAcceptingBroker();
    FullResult r = runFull({"showbackuplist", "-b", address_});
    // The line end after the answer comes from the command, as kAnswer has none. The progress line
    // goes to standard output too, so a caller reading the list has to skip it.
    EXPECT_EQ(r.out, "taking snapshot ... \n" + kAnswer + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(rootCertificateShown()) << "the superuser asks with its local-host credential";
    // The number before the colon is the packet type. It is the same 21 that the
    // dropped-connection row of FailuresOnStandardError puts its fault on.
    EXPECT_TRUE(contains(packets(), "21:<command=\"snapshot\">")) << packets();
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BackupListTest, AFileGetsTheAnswerWholeAndPrivate)
{
    startAcceptingBroker();
    std::string file = scratch() + "/backup.list";
    // The file starts out much longer than the answer, so writing over it without cutting it off
    // would leave a tail of o's behind.
    zebtest::writeFile(file, std::string(5000, 'o'));
    FullResult r = runFull({"showbackuplist", "-f", file, "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zebtest::readFile(file), kAnswer);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mode is compared exactly, set-id and sticky bits included, although the file existed
    // before the command wrote to it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A failed snapshot leaves the earlier file as it was, and nothing beside it.
    broker_->control("{\"cmd\":\"patch\",\"config\":{\"admins\":[]}}");
    r = runFull({"showbackuplist", "--filename", file, "-b", address_});
    EXPECT_EQ(r.status, 140);
    EXPECT_EQ(zebtest::readFile(file), kAnswer);
    // ls -A lists hidden names as well. A count of 1 is the file itself, so no temporary file with
    // backup.list in its name was left in the directory.
    EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + " | grep -c backup.list"), "1\n");
}

TEST_F(BackupListTest, FailuresOnStandardError)
{
    // A broker that does not know the credential's issuer refuses the handshake.
    std::string lhc = localHostCredential();
    // This broker is started without accept_roots, so it has no reason to accept the credential
    // that root already holds.
    startBroker();
    trustBroker();
    FullResult r = runFull({"showbackuplist", "-b", address_});
    EXPECT_EQ(r.out, "taking snapshot ... \n\n");
    EXPECT_EQ(r.err, "Snapshot failed\nshowbackuplist command failed\n");
    EXPECT_EQ(r.status, 150);
    // The count includes the request made by trustBroker(). A second packet would mean that the
    // snapshot request went out in spite of the refused handshake.
    EXPECT_EQ(broker_->events("in").size(), 1u) << "only setuptrust's request got through: " << packets();

    // One failure for each row: the control request that provokes it, the exact text on standard
    // error and the exit status.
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
        // A new broker for each row, so that the emptied administrator list or the fault of one
        // row does not reach into the next.
        startAcceptingBroker();
        // The control reply must start with "ok". If the broker had not taken the request, the run
        // below would meet an ordinary broker and the failure would be looked for in the wrong
        // place.
        ASSERT_EQ(broker_->control(row.patch).rfind("ok", 0), 0u) << row.patch;
        r = runFull({"showbackuplist", "-b", address_});
        EXPECT_EQ(r.out, "taking snapshot ... \n\n") << row.patch;
        // An empty answer lacks the "Snapshot failed" line, since the exchange itself went
        // through; it still ends with 150, as there is no list to give.
        EXPECT_EQ(r.err, row.err) << row.patch;
        EXPECT_EQ(r.status, row.status) << row.patch;
    }

    // Without its local-host credential root asks for nothing: a store
    // where no credential can be made.
    startAcceptingBroker();
    // Counted after trustBroker(), which connects as well, so an equal count later means that the
    // command itself opened no connection.
    size_t connections = broker_->events("accept").size();
    mkdir((scratch() + "/lhc2").c_str(), 0755);
    // A plain file with the directory's name keeps the store from being made even for root, whom
    // permission bits would not stop.
    zebtest::writeFile(scratch() + "/lhc2/ZELKat_lhc", "a file where the directory would be");
    env_["YUB_LHC_DIR"] = scratch() + "/lhc2";
    r = runFull({"showbackuplist", "-b", address_});
    // The message names authenticate although showbackuplist was run, and the progress line is
    // missing: the local logon comes before the snapshot begins.
    EXPECT_EQ(r.out, "\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\n\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(broker_->events("accept").size(), connections) << "no snapshot without the credential";
    // Put back so that the two runs below fail because of their -f option and not for want of a
    // credential.
    env_["YUB_LHC_DIR"] = lhcDir();

    // Missing directories on the way to the file are not created.
    r = runFull({"showbackuplist", "-f", scratch() + "/no/such/dir/file", "-b", address_});
    EXPECT_EQ(r.err, "Unable to open file\n");
    EXPECT_EQ(r.status, 255);
    r = runFull({"showbackuplist", "-f"});
    EXPECT_EQ(r.err, "Usage: joqat showbackuplist [-f <file name>] [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\n");
    EXPECT_EQ(r.status, 255);
}

// Every file below dir, links followed, by its path relative to dir.
std::map<std::string, std::string> treeContents(const std::string& dir)
{
    namespace fs = std::filesystem;
    // Keys look like keystore/PrivKeyFile.pem. is_regular_file() follows links, so a link to a
    // file is entered under the link's name with the content of its target; directories get no
    // entry of their own.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it)
        if (fs::is_regular_file(it->path()))
            out[it->path().lexically_relative(dir).string()] = zebtest::readFile(it->path());
    return out;
}

// lstat() gives the bits of the path itself, not of a link's target. A path that cannot be read
// gives 0.
mode_t bitsOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A backup taken through showbackuplist (the stand-in answers with the
// snapshot's place; the test writes the snapshot there, as a broker does),
// the broker's state changed, then restorebroker: every file's content is
// back, what the snapshot's links led to included. A file that was there
// keeps its bits, a file made anew gets 0644 less the umask, a key file
// 0600 as the library writes them; the restored key pair serves a logon.
TEST_F(BackupListTest, BackupThenRestoreBringsBackEveryFile)
{
    // Programs started by the test inherit this mask, which makes the bits of new files
    // predictable: 0666 less 022 is 0644. The former mask is put back at the end, because it
    // belongs to the whole test process.
    const mode_t mask = umask(022);
    const std::string snapshot = scratch() + "/snapshot", store = certStore();
    const std::string ab = scratch() + "/ab.source", rb = scratch() + "/rb.source", outside = scratch() + "/ca.pem";
    // Adds the two authentication source files to the profile, so that restorebroker has a place
    // to put ABAuthSource and RBAuthSource back to.
    profile(brokerProfile("") + "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n"
                                "\"ABAuthSourceLocation\"=\"" + ab + "\"\n\"RBAuthSourceLocation\"=\"" + rb + "\"\n");
    zebtest::writeFile(ab, "ab source v1\n");
    zebtest::writeFile(rb, "rb source v1\n");
    zebtest::writeFile(outside, "CA PEM\n");
    startAcceptingBroker("\"snapshot_name\": " + jsonText(snapshot));
    ASSERT_EQ(run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_}).status, 0);
    ASSERT_EQ(credentials().size(), 1u);
    // Two kinds of link: current.pem leads to the stored credential, which deletecred removes
    // later, and ca-bundle.pem leads to a file outside the store.
    ASSERT_EQ(symlink(credentials()[0].c_str(), (store + "/current.pem").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (store + "/ca-bundle.pem").c_str()), 0);

    FullResult r = runFull({"showbackuplist", "-b", address_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "taking snapshot ... \n" + snapshot + "\n");
    ASSERT_EQ(zebtest::runProgram({"/bin/mkdir", "-p", snapshot + "/profile"}), 0);
    // cp -a keeps links as links and preserves modes, so the snapshot holds the links and not the
    // files behind them. That is what puts restorebroker's handling of links to the test.
    ASSERT_EQ(zebtest::runProgram({"/bin/cp", "-a", store, snapshot + "/profile/certstore"}), 0);
    ASSERT_EQ(zebtest::runProgram({"/bin/cp", "-a", configPath(), snapshot + "/profile/ZELKatlocal.conf"}), 0);
    ASSERT_EQ(zebtest::runProgram({"/bin/cp", "-a", ab, snapshot + "/ABAuthSource"}), 0);
    ASSERT_EQ(zebtest::runProgram({"/bin/cp", "-a", rb, snapshot + "/RBAuthSource"}), 0);
    // Read while both links still lead somewhere. This map is the reference for every content
    // check after the restore.
    const std::map<std::string, std::string> saved = treeContents(snapshot + "/profile/certstore");
    ASSERT_EQ(saved.count("ca-bundle.pem"), 1u);
    const std::string savedConfig = config();

    // The state changes: the credential goes, a setting and both sources change.
    ASSERT_EQ(run({"deletecred", "-d", "unixpwd:dom", "-p", "alice"}).status, 0);
    ASSERT_EQ(run({"setsecuritylevel", "-l", "low"}).status, 0);
    // Were the configuration unchanged here, finding savedConfig after the restore would prove
    // nothing.
    ASSERT_NE(config(), savedConfig);
    // The two sources cover both cases: ab is there with other content and must be overwritten, rb
    // is gone and must be made anew.
    zebtest::writeFile(ab, "ab source v2\n");
    ASSERT_EQ(unlink(rb.c_str()), 0);
    unlink((store + "/current.pem").c_str());
    unlink((store + "/ca-bundle.pem").c_str());
    // The key pair goes too: the restored one is made anew.
    const std::string privateKey = store + "/keystore/PrivKeyFile.pem";
    // Makes sure the snapshot has the private key before the one in the store is deleted.
    ASSERT_EQ(saved.count("keystore/PrivKeyFile.pem"), 1u);
    ASSERT_EQ(unlink(privateKey.c_str()), 0);
    ASSERT_EQ(unlink((store + "/keystore/PubKeyFile.pem").c_str()), 0);
    // Notes the bits of the saved files that are still in the store. A file without an entry here
    // counts as made anew in the check after the restore.
    std::map<std::string, mode_t> before;
    for (const auto& f : saved)
        if (access((store + "/" + f.first).c_str(), F_OK) == 0) before[f.first] = bitsOf(store + "/" + f.first);
    // Both links and both key files were just removed, so the map must be smaller than the
    // snapshot's; otherwise the rule for new files would go untested.
    ASSERT_LT(before.size(), saved.size()) << "some files are to be made anew";

    r = runFull({"restorebroker", "-a", snapshot});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Done with Restore\n")) << r.out;
    EXPECT_EQ(config(), savedConfig);
    EXPECT_EQ(zebtest::readFile(ab), "ab source v1\n");
    EXPECT_EQ(zebtest::readFile(rb), "rb source v1\n");
    EXPECT_EQ(bitsOf(rb), 0644u);
    for (const auto& f : saved) {
        std::string path = store + "/" + f.first;
        EXPECT_EQ(zebtest::readFile(path), f.second) << f.first;
        struct stat st;
        // lstat() and not stat(): a restored link would otherwise pass as the regular file it
        // leads to.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << f.first;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f.first << ": a copy of what the link led to";
        // New key files are the owner's alone, as the library writes them.
        const mode_t made = f.first.rfind("keystore/", 0) == 0 ? 0600u : 0644u;
        auto was = before.find(f.first);
        // PrivKeyFile.pem was deleted, has no entry in before and must come back with 0600.
        // ca-bundle.pem was deleted too, but lies outside keystore/ and gets 0644. A file that was
        // still there must show its earlier bits.
        EXPECT_EQ(st.st_mode & 07777, was == before.end() ? made : was->second) << f.first;
    }
    // The library reads the restored store, and the content outlives the
    // file a link of the snapshot led to.
    r = runFull({"showcred", "-d", "unixpwd:dom", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "Found:\t1\n")) << r.out;
    // With the link's former target gone, the content can be read only if the restore wrote a copy
    // into the store.
    ASSERT_EQ(unlink(outside.c_str()), 0);
    EXPECT_EQ(zebtest::readFile(store + "/ca-bundle.pem"), "CA PEM\n");
    // A logon signs with the restored key pair.
    r = runFull({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A logon that had made a new key pair would have replaced this file, so unchanged content
    // shows that the restored key was good enough to use.
    EXPECT_EQ(zebtest::readFile(privateKey), saved.at("keystore/PrivKeyFile.pem")) << "the restored key is used";
    umask(mask);
}

TEST_F(BackupListTest, WithoutIPAcceptorTheRequestHasNoHost)
{
    startAcceptingBroker();
    // The profile is switched only after the broker has been trusted, so the new setting is the
    // one difference from the runs that succeed.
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
    // Done after the files are written, since the test creates them as root and the other user
    // must be able to read and change its own profile.
    ASSERT_EQ(zebtest::runProgram({"/bin/chown", "-R", "65534:65534", dataDir() + "/nobody"}), 0);
    // This user has a profile of its own and so needs its own trust in the broker. With the hash
    // on the command line no question is asked.
    FullResult r = runFull({"setuptrust", "-b", address_, "-s", "high", "-r", broker_->root_sha1()}, 65534);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Taken after setuptrust, whose handshake must not be mistaken for the one made by
    // showbackuplist.
    size_t handshakes = broker_->events("tls").size();
    r = runFull({"showbackuplist", "-b", address_}, 65534);
    EXPECT_EQ(r.status, 140) << r.out << r.err << " (the broker wants an administrator's credential)";
    std::vector<standin::Event> tls = broker_->events("tls");
    ASSERT_EQ(tls.size(), handshakes + 1);
    // The last word of a handshake's note is looked at; it is "-" when the client showed no
    // certificate.
    EXPECT_EQ(tls.back().note.substr(tls.back().note.rfind(' ') + 1), "-") << "no client certificate: " << tls.back().note;
}

// The transfer commands tell a refusal or failure by their message and end
// with 0 all the same.
TEST_F(BackupListTest, PullIsRefusedWhileDisabled)
{
    // The profile from SetUp() has no IsPushPullEnabled value, which counts as disabled. No trust
    // is set up here either, as that would connect and spoil the last check.
    startBroker();
    FullResult r = runFull({"pullbrokerattribs", "-b", address_, "-n"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "pullbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 0);
    r = runFull({"pushbrokerattribs", "--broker", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "pushbrokerattribs is currently disabled.\t\n") + "\n");
    EXPECT_EQ(r.status, 0);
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
    // The flags are given out of order and in both spellings. --name comes last on the command
    // line, yet Broker Name is printed first.
    FullResult r = runFull({"pullbrokerattribs", "-r", "--fqhn", "-c", "-i", "--mode", "-p", "-v", "--name", "-b",
                            address_});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "Pull brokerattribs succeeded!\tBroker Name: standin.test\n"
                                              "Broker Ver: 6.1\nBroker Port: " + std::to_string(broker_->port()) +
                                              "\nBroker Mode: 1\nBroker IsTREL: -1\nBroker Cluster Name: cl\n"
                                              "Broker FQHN: b1.example\nBroker Products Registered: P1 P2\n\n") +
                         "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(packets(), "40:<command=\"PullBrokerAttrs\" >")) << packets();

    // The fault is placed on packet type 40, the pull request seen above, so the connection breaks
    // once the request has arrived.
    ASSERT_EQ(broker_->fault("{\"on\":40,\"action\":\"drop\"}").rfind("ok", 0), 0u);
    r = runFull({"pullbrokerattribs", "-b", address_, "--mode"});
    EXPECT_EQ(r.out, block("PullBrokerAttrs", "Pull brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 0) << "the library's failure is told by the message";

    r = runFull({"pullbrokerattribs", "-n"});
    EXPECT_EQ(r.out, "\njoqat pullbrokerattribs ERROR R-18-7005 Missing option -b\n\n\njoqat pullbrokerattribs ERROR "
                     "R-18-7001 Usage: joqat pullbrokerattribs -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] "
                     "[-v][-p][-i][-c][-n][-m][-r][-f]\n\n");
    // A wrong command line does give a status of its own, unlike a refused or failed transfer.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BackupListTest, PushOnlyFromARootBroker)
{
    startBroker();
    trustBroker();
    profile(brokerProfile("\"IsPushPullEnabled\"=dword:00000001\n"));
    // The count already includes the connection of trustBroker().
    size_t connections = broker_->events("accept").size();
    FullResult r = runFull({"pushbrokerattribs", "-b", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs failed!\t\n") + "\n");
    EXPECT_EQ(r.status, 0) << "the library's failure is told by the message";
    EXPECT_EQ(broker_->events("accept").size(), connections) << "a Mode 1 profile sends nothing";

    // A Mode 2 profile with one domain map. The pushed packet must carry that map's type, domain
    // and host.
    std::string root = kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000002\n"
                                        "\"IsPushPullEnabled\"=dword:00000001\n"
                                        "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n"
                                        "[Security\\Authentication\\Authentication Brokers\\b2\\DomainMaps\\unixpwd\\dom2]\n"
                                        "\"PrimaryBrokerHost\"=\"192.0.2.9\"\n\"PrimaryBrokerPort\"=dword:00000b05\n";
    profile(root);
    r = runFull({"pushbrokerattribs", "-b", address_});
    EXPECT_EQ(r.out, block("PushBrokerAttrs", "Push brokerattribs succeeded! \t\n") + "\n");
    EXPECT_EQ(r.status, 0);
    // Stays empty when no packet of type 41 arrived, and the checks below then fail.
    std::string pushed;
    for (const standin::Event& e : broker_->events("in"))
        if (e.type == 41) pushed = e.payload;
    // The root was trusted under the earlier profile; replacing the profile text leaves the trust
    // store as it was, and the push sends its certificates along.
    EXPECT_TRUE(contains(pushed, "_trusted_certs=\"" + broker_->root_pem())) << pushed;
    EXPECT_TRUE(contains(pushed, "_domain_type=\"unixpwd\"")) << pushed;
    EXPECT_TRUE(contains(pushed, "_domain_name=\"dom2\"")) << pushed;
    EXPECT_TRUE(contains(pushed, "_broker_name=\"192.0.2.9\"")) << pushed;
    EXPECT_EQ(brokerErrors(), "");
}

}  // namespace
}  // namespace joqattest
