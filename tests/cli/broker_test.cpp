// joqat's logon, credential, trust, clock, validation and broker-identity
// commands as processes on the real client library, against the stand-in
// broker: outputs and statuses, the packets the broker received and the
// files left in the profile.
#include <chrono>
#include <thread>

#include "BrokerFixture.h"

namespace joqattest {
namespace {

// The line used in a command's output, twice under the title and once at the end.
const std::string kRule = "----------------------\n";

// Unlike the output of the transfer commands, there is an empty line between the body and the
// closing rule, and the empty line after the rule is included. "Deleted:\t1\n" as body thus gives
// that line, an empty line, the rule and an empty line.
std::string block(const std::string& title, const std::string& body)
{
    return "\n" + title + "\n" + kRule + kRule + "\n" + body + "\n" + kRule + "\n";
}

// Used to give root hashes in capitals, which must be taken as equal to the small letters
// root_sha1() returns.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

// The value after the first place the label appears, up to the end of its line, or an empty string
// when the label is missing. On a last line without line end, end is npos and substr() returns the
// rest of the text.
std::string field(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + label.size(), end - at - label.size());
}

TEST_F(BrokerTest, AuthenticateThenShowRenewAndDeleteTheCredential)
{
    startBroker();
    trustBroker();
    // The wrong password comes first, while the store is still empty, so the check after it shows
    // that a refused logon leaves no credential file.
    Result r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "wrong", "-b", address_});
    EXPECT_EQ(r.out, "\n\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\t\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(credentials().empty());

    r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_});
    EXPECT_EQ(r.out, block("authenticate", "Authenticated User\talice\n"));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(credentials().size(), 1u);
    // The file name holds the broker's host and port, joined by an exclamation mark.
    EXPECT_TRUE(contains(credentials()[0], "-127.0.0.1!" + std::to_string(broker_->port()) + ".0")) << credentials()[0];
    EXPECT_TRUE(contains(packets(), "5:<command=\"Authenticate\" username=\"alice\" password=\"Pw-s3cret\" domain=\"dom\">"))
        << packets();

    r = run({"showcred", "-d", "unixpwd:dom", "-p", "alice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Found:\t1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "User Name:\talice\nDomain Name:\tdom\nDomain Type:\tunixpwd\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Group Count:\t2\nGroup Name:\ta\nGroup Name:\tb\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "UUID:\t\t3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Authenticated Plugin:\t\tunixpwd\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Pw-s3cret"));
    // Kept to tell the renewed credential from this one further down.
    std::string serial = field(r.out, "Serial Number:\t");
    // An empty value here would make the later comparison succeed with any serial number at all.
    ASSERT_FALSE(serial.empty());
    // filtered on another principal: none
    r = run({"showcred", "-d", "unixpwd:dom", "-p", "bob"});
    EXPECT_TRUE(contains(r.out, "Found:\t0\n")) << r.out;

    // No password is given or asked for, and the Renew request goes out with an empty one.
    r = run({"renewcredential", "-d", "unixpwd:dom", "-p", "alice", "-b", address_});
    EXPECT_EQ(r.out, block("renewcredential", "Renewed credential successfully\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(packets(), "15:<command=\"Renew\" username=\"alice\" password=\"\" domain=\"dom\">")) << packets();
    r = run({"showcred", "-p", "alice", "-d", "unixpwd:dom"});
    EXPECT_TRUE(contains(r.out, "Found:\t1\n")) << r.out;
    EXPECT_NE(field(r.out, "Serial Number:\t"), serial) << "the renewed credential replaced the first";
    // Still one file: the renewal puts the new credential in place of the old and does not add a
    // second.
    EXPECT_EQ(credentials().size(), 1u);

    r = run({"deletecred", "-d", "unixpwd:dom", "-p", "alice"});
    EXPECT_EQ(r.out, block("deletecred", "Deleted:\t1\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(credentials().empty());
    // Without a filter, so a credential left under another name or domain would show up as well.
    r = run({"showcred"});
    EXPECT_EQ(r.out, block("showcred", "Found:\t0\n"));
    EXPECT_EQ(brokerErrors(), "");
}

// A memory store is stored as an empty directory text; the profile still
// opens, with its stores in the profile's default directory, and a
// directory set later is used again.
TEST_F(BrokerTest, AMemoryStoreLeavesTheProfileUsable)
{
    startBroker();
    trustBroker();
    Result r = run({"setcredstore", "-t", "memory"});
    EXPECT_EQ(r.out, block("setcredstore", "Store Directory:\t\n"));
    EXPECT_EQ(r.status, 0);
    // The directory value is kept with an empty text and not removed. The commands below have to
    // cope with a value that is there but empty.
    EXPECT_TRUE(contains(config(), "\"CredentialStoreDirectory\"=\"\"\n")) << config();

    r = run({"showcredstore"});
    EXPECT_EQ(r.out, "\njoqat showcredstore ERROR R-18-7003 Could not get store details.\n\n\n")
        << "no store directory is stored";
    EXPECT_EQ(r.status, 3);
    // Any command that opens the profile would do; showversion needs neither a broker nor a
    // credential store argument.
    r = run({"showversion"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_});
    EXPECT_EQ(r.out, block("authenticate", "Authenticated User\talice\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(credentials().size(), 1u) << "the default store holds the credential";

    std::string other = scratch() + "/store2";
    // A directory given later replaces the empty value, and showcredstore, which failed with
    // status 3 before, reports it.
    r = run({"setcredstore", "-t", "file", "-s", other});
    EXPECT_EQ(r.out, block("setcredstore", "Store Directory:\t" + other + "\n"));
    EXPECT_EQ(r.status, 0);
    r = run({"showcredstore"});
    EXPECT_EQ(r.out, block("showcredstore", "Store Type:\t0\nStore Directory:\t" + other + "\n"));
    EXPECT_EQ(r.status, 0);
    r = run({"showversion"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(BrokerTest, AuthenticateByPrincipalTextAndAtTheTerminal)
{
    startBroker();
    trustBroker();
    // The same form of principal text as with the test library, here decoded on the way to a real
    // logon.
    Result r = run({"authenticate", "-u", "alice/Pw-s3cret@unixpwd:dom", "-b", address_});
    EXPECT_EQ(r.out, block("authenticate", "Authenticated User\talice\n"));
    EXPECT_EQ(r.status, 0);

    auto p = runOnTerminal({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-b", address_});
    ASSERT_TRUE(p->waitFor("Enter password for \talice: ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    p->send("Pw-s3cret\n");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(contains(p->transcript(), "Authenticated User\talice")) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Pw-s3cret"));
    // One connection for each command. A retry or an extra probe by the client would raise the
    // count.
    EXPECT_EQ(broker_->events("accept").size(), 3u) << "setuptrust and two logons";
}

TEST_F(BrokerTest, RefusalsOfTheLibraryGiveTheirOwnStatus)
{
    // No trust: nothing sent, the password least of all.
    startBroker("\"users\": [" + aliceUser("Pw-s3cret") +
                R"(, {"type":"unixpwd","domain":"dom","name":"old","password":"Pw-s3cret","validity":-3600}])");
    // The user and password are right and the broker is running; the missing trust is the one
    // obstacle.
    Result r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_});
    EXPECT_EQ(r.out, "\n\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\t\n"
                     "\njoqat authenticate ERROR R-18-7009 Certificate Verification Failed\n\n\n");
    // The certificate failure decides the status, although the general 7006 message is printed
    // before it.
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(packets(), "") << "no password goes to an untrusted broker";

    // From here on the broker is trusted, so the next refusals have causes of their own.
    trustBroker();
    // A credential already expired when issued.
    r = run({"authenticate", "-d", "unixpwd:dom", "-p", "old", "-s", "Pw-s3cret", "-b", address_});
    EXPECT_TRUE(contains(r.out, "R-18-7175 Credential has expired.")) << r.out;
    EXPECT_EQ(r.status, 175);
    // The broker did issue a credential for this user, valid until an hour before its issue; it
    // must not be left in the store.
    EXPECT_TRUE(credentials().empty());

    // Nobody listening: a port the stand-in gave up.
    int closedPort;
    {
        // The broker lives until the end of this block. Its port was free to listen on a moment
        // ago and has nobody behind it afterwards, which makes a refused connection likely without
        // a fixed port number.
        standin::StandinBroker gone;
        ASSERT_TRUE(gone.ready());
        closedPort = gone.port();
    }
    r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b",
             "127.0.0.1:" + std::to_string(closedPort)});
    EXPECT_TRUE(contains(r.out, "R-18-7010 Unable To Connect To Server")) << r.out;
    EXPECT_EQ(r.status, 10);
}

// Each round holds the broker's answer back for two seconds, so the process is certain to be
// alive, with its password already used, while its command line is read. The trace is examined
// once after all rounds.
TEST_F(BrokerTest, NoPasswordInTraceOrCommandLineWhileTheLogonRuns)
{
    startBroker();
    trustBroker();
    env_["YUB_LOG"] = "4:" + scratch() + "/trace.log";
    // The broker's events pile up over the rounds, so the second round has to wait for two logon
    // packets and the third for three.
    int logons = 0;
    // The three forms in which a password can stand on the command line: the short option, inside
    // a principal text after a global option, and the long option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", address_},
          std::vector<std::string>{"-j", "x", "authenticate", "-u", "alice/Pw-s3cret@unixpwd:dom", "-b", address_},
          std::vector<std::string>{"authenticate", "--password", "Pw-s3cret", "--domain", "unixpwd:dom", "-p", "alice",
                                   "--broker", address_}}) {
        // The broker holds its answer to the logon while the test looks.
        ASSERT_EQ(broker_->fault("{\"on\":5,\"action\":\"delay\",\"seconds\":2}").rfind("ok", 0), 0u);
        auto p = runOnTerminal(args);
        ++logons;
        bool waiting = false;
        // Up to 1000 looks with pauses of 5 ms, so at least five seconds, before the logon counts
        // as missing.
        for (int i = 0; i < 1000 && !waiting; ++i) {
            int seen = 0;
            // The comparison adds 1 for each packet of type 5, the Authenticate request.
            for (const standin::Event& e : broker_->events("in")) seen += e.type == 5;
            waiting = seen == logons;
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(waiting) << p->transcript();
        // Read while the process waits for the broker. Once it had ended, the file would be empty
        // or gone and the check for the password would succeed without proving anything.
        std::string cmdline = zebtest::readFile("/proc/" + std::to_string(p->pid()) + "/cmdline");
        EXPECT_TRUE(contains(cmdline, "authenticate")) << "read the right process";
        EXPECT_FALSE(contains(cmdline, "Pw-s3cret")) << cmdline;
        EXPECT_EQ(p->wait(), 0) << p->transcript();
        EXPECT_TRUE(contains(p->transcript(), "Authenticated User\talice")) << p->transcript();
        EXPECT_FALSE(contains(p->transcript(), "Pw-s3cret"));
    }
    std::string trace = zebtest::readFile(scratch() + "/trace.log");
    // An absent or empty trace would contain no password either, so a known line is looked for
    // first.
    EXPECT_TRUE(contains(trace, "Calling zelkAtAuthenticateEx")) << "the level-4 trace was written";
    EXPECT_FALSE(contains(trace, "Pw-s3cret"));
    // Hiding the password from the process list and the trace must not change what is sent.
    EXPECT_TRUE(contains(packets(), "password=\"Pw-s3cret\"")) << "the broker still got the password";
}

// The broker's root hash as 20 bytes, as a hash file holds it.
std::string hashBytes(const std::string& hex)
{
    // Two digits make one byte: "3c" becomes the value 60, and the 40 digits of a SHA-1 hash
    // become 20 bytes. A single digit left over at the end is ignored.
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST_F(BrokerTest, SetuptrustTrustsTheRootOnlyAfterAMatchOrAYes)
{
    startBroker();
    const std::string hash = broker_->root_sha1();
    ASSERT_EQ(hash.size(), 40u);
    // One digit differs, so the hash keeps its right length and stays valid hex. It is refused for
    // not matching and not for its form.
    std::string wrong = hash;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string rawFile = scratch() + "/root.hash", textFile = scratch() + "/root.txt";
    // The same hash in two files: 20 raw bytes, which -f accepts, and 40 hex digits, which it
    // refuses as an invalid hash.
    zebtest::writeFile(rawFile, hashBytes(hash));
    zebtest::writeFile(textFile, hash);
    const std::string ok = block("setuptrust", "Setup Trust With Broker:\t" + address_ + "\n");
    const std::string question = "The hash of above credential is: \t" + hash + "\nDo you want to trust the above?(y/n):\t";
    // Options after the broker address, the text on standard input, the expected output, the
    // status and the number of roots trusted afterwards. Among the answers, y is the only one that
    // trusts: "yes" and the end of input are both taken as a no.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string tail;  // the output from the question on, or the whole output
        int status;
        size_t trusted;
    } cases[] = {
        {{"-s", "high", "-r", hash}, "", ok, 0, 1},
        {{"-s", "medium", "-r", upper(hash)}, "", ok, 0, 1},
        {{"-s", "high", "-f", rawFile}, "", ok, 0, 1},
        {{"-s", "high", "-f", textFile}, "", "\njoqat setuptrust ERROR R-18-7128 Invalid Root Hash\n\n\n", 128, 0},
        {{"-s", "high"}, "y\n", ok, 0, 1},
        {{"-s", "high"}, "n\n", "Aborting setting up trust.\n\n", 26, 0},
        {{"-s", "medium"}, "yes\n", "Taking that answer as a no,\nAborting setting up trust.\n\n", 26, 0},
        {{"-s", "high"}, "", "Taking that answer as a no,\nAborting setting up trust.\n\n", 26, 0},
        // level low without a hash: trust on first use, no question
        {{"-s", "low"}, "n\n", ok, 0, 1},
    };
    for (const Case& c : cases) {
        // Trust left from the case before would make the count of trust points wrong and could
        // spare this run its question.
        forgetTrust();
        std::vector<std::string> args{"setuptrust", "-b", address_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args, c.input);
        // A label for failure messages: the level, the hash or file if there is one, and the
        // input.
        std::string what = c.args[1] + " " + (c.args.size() > 2 ? c.args[3] : "") + " [" + c.input + "]";
        size_t at = r.out.find(question);
        // A hash or a file on the command line settles the matter, so the whole output is
        // compared. The case of level high with empty input has just two options and goes to the
        // last branch, where the question is expected.
        if (c.input.empty() && c.args.size() > 2) {
            EXPECT_EQ(r.out, c.tail) << what;
        } else if (c.args[1] == "low") {
            EXPECT_EQ(r.out, c.tail) << what;
        } else {
            ASSERT_NE(at, std::string::npos) << what << r.out;
            // The certificate's details must stand before the question, so that the user sees what
            // is to be trusted.
            EXPECT_TRUE(contains(r.out.substr(0, at), "User Name:\troot\nDomain Name:\troot@standin.test\n")) << r.out;
            EXPECT_EQ(r.out.substr(at + question.size()), c.tail) << what;
        }
        EXPECT_EQ(r.status, c.status) << what;
        // The store is checked as well as the message: an output that reports a refusal is worth
        // nothing if the root was stored.
        EXPECT_EQ(trustPoints().size(), c.trusted) << what;
    }

    // A wrong hash, in either case: nothing trusted, not even at level low.
    for (const std::string& h : {wrong, upper(wrong)}) {
        // Without this, the root trusted by an earlier case would still be there and the check for
        // an empty store would fail.
        forgetTrust();
        Result r = run({"setuptrust", "--broker", address_, "--securitylevel", "low", "--hash", h});
        EXPECT_EQ(r.out, "\njoqat setuptrust ERROR R-18-7026 Failed To Setup Trust With Broker:\n\t" + address_ + "\n\n");
        // A well-formed hash that does not match gives 26, the status of a failed setup, while a
        // hash of the wrong form gives 128. At level low no hash at all would have led to trust,
        // so a given hash is binding even there.
        EXPECT_EQ(r.status, 26);
        EXPECT_TRUE(trustPoints().empty()) << h;
    }
    // A hash file of 21 bytes, or none.
    zebtest::writeFile(rawFile, hashBytes(hash) + "x");
    // The file now holds the right 20 bytes and one more. The length has to be exact; a matching
    // beginning is not enough.
    Result r = run({"setuptrust", "-b", address_, "-s", "high", "-f", rawFile});
    EXPECT_EQ(r.out, "\njoqat setuptrust ERROR R-18-7128 Invalid Root Hash\n\n\n");
    EXPECT_EQ(r.status, 128);
    // A file that cannot be opened has its own status, 130, apart from 128 for unusable content.
    r = run({"setuptrust", "-b", address_, "-s", "high", "-f", scratch() + "/none"});
    EXPECT_EQ(r.out, "Error Opening File:\t" + scratch() + "/none\n\n");
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(trustPoints().empty());
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BrokerTest, SetuptrustRefusesBadArgumentsBeforeAnyConnection)
{
    startBroker();
    const std::string usage =
        "\njoqat setuptrust Usage: joqat setuptrust -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -s "
        "<low|medium|high> [-f <filename> | -r <root hash in hex>]\n";
    const std::string hash = broker_->root_sha1(), badHash = "\njoqat setuptrust ERROR R-18-7128 Invalid Root Hash\n\n\n";
    // The bad hashes are 4, 41 and 39 digits long, and one has 40 characters with a g among them,
    // so length and digits are each tested alone.
    struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-s", "low", "-r", "0123"}, badHash, 128},
        {{"-s", "low", "-r", hash, "-f", "f"},
         "Mutually exclusive tokens found : \t--hash , --hashfile\n" + usage + "\n", 127},
        {{"-s", "mid"}, "\njoqat setuptrust ERROR R-18-7124 Invalid security level, valid values are low|medium|high\n\n\n",
         124},
        {{"-s", "low", "--hash", hash + "0"}, badHash, 128},
        {{"-s", "low", "-r", hash.substr(1)}, badHash, 128},
        {{"-s", "low", "-r", "g" + hash.substr(1)}, badHash, 128},
    };
    for (const auto& c : cases) {
        // The broker address is a working one in each case; a command that went on in spite of its
        // bad argument would leave an accept event.
        std::vector<std::string> args{"setuptrust", "-b", address_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.status, c.status) << c.args.back();
    }
    Result r = run({"setuptrust", "-s", "low"});
    EXPECT_EQ(r.out, "\njoqat setuptrust ERROR R-18-7005 Missing option -b\n\n" + usage + "\n");
    EXPECT_EQ(r.status, 1);
    // Checked after all runs, the one without -b included.
    EXPECT_TRUE(broker_->events("accept").empty()) << "no connection";
    EXPECT_TRUE(trustPoints().empty());
}

TEST_F(BrokerTest, SetuptrustReportsBrokerFailures)
{
    // Both runs below have to meet the expired root, hence a count of -1 and not a single use.
    startBroker("\"faults\": [{\"on\":\"tls\",\"action\":\"expired_root\",\"count\":-1}]");
    // The hash is the right one, so the expiry alone stands in the way. The message has the number
    // 7175, but the status is setuptrust's 26 and not the 175 that authenticate gives.
    Result r = run({"setuptrust", "-b", address_, "-s", "low", "-r", broker_->root_sha1()});
    EXPECT_EQ(r.out, "\njoqat setuptrust ERROR R-18-7175 Credential has expired. \n\t" + address_ + "\n\n");
    EXPECT_EQ(r.status, 26);
    // Level low without a hash trusts a root on first use, yet an expired one is refused there
    // too.
    r = run({"setuptrust", "-b", address_, "-s", "low"});
    EXPECT_EQ(r.status, 26) << r.out;
    EXPECT_TRUE(trustPoints().empty());

    // Nobody listening: a port the stand-in gave up.
    int closedPort;
    {
        standin::StandinBroker gone;
        ASSERT_TRUE(gone.ready());
        closedPort = gone.port();
    }
    // An unreachable broker gives the same message and status as a wrong hash, so a script cannot
    // tell the two apart by the status.
    const std::string nobody = "127.0.0.1:" + std::to_string(closedPort);
    r = run({"setuptrust", "-b", nobody, "-s", "low"});
    EXPECT_EQ(r.out, "\njoqat setuptrust ERROR R-18-7026 Failed To Setup Trust With Broker:\n\t" + nobody + "\n\n");
    EXPECT_EQ(r.status, 26);
    EXPECT_TRUE(trustPoints().empty());
}

TEST_F(BrokerTest, RemovetrustByAddressNameAndLocalhost)
{
    // Three brokers; the issued-to host of each root is its host name.
    std::unique_ptr<standin::StandinBroker> brokers[3];
    const char* names[] = {"db.example.com", "dbx.example.com", "host1.example.com"};
    for (int i = 0; i < 3; ++i) {
        brokers[i] = std::make_unique<standin::StandinBroker>(std::string("{\"host_name\": \"") + names[i] + "\"}");
        ASSERT_TRUE(brokers[i]->ready());
        Result r = run({"setuptrust", "-b", "127.0.0.1:" + std::to_string(brokers[i]->port()), "-s", "high", "-r",
                        brokers[i]->root_sha1()});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    ASSERT_EQ(trustPoints().size(), 3u);
    std::string hosts = scratch() + "/hosts";
    // Names and addresses for the removetrust runs come from this file, so the outcome does not
    // depend on the machine's own name service.
    zebtest::writeFile(hosts, "192.0.2.10 db.example.com db\n192.0.2.11 dbx.example.com dbx\n"
                              "192.0.2.12 host1.example.com host1\n");
    env_["LD_PRELOAD"] = "libnss_wrapper.so";
    // A sanitized joqat takes the preloaded library after its runtime.
    env_["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    env_["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";  // the sanitizer runtime refuses a deep-bound libc
    env_["NSS_WRAPPER_HOSTS"] = hosts;
    // Makes this machine host1.example.com for the preloaded library, which is how localhost can
    // stand for the third broker below.
    env_["NSS_WRAPPER_HOSTNAME"] = "host1.example.com";
    // The user and group lookups stay on the system's own files.
    env_["NSS_WRAPPER_PASSWD"] = "/etc/passwd";
    env_["NSS_WRAPPER_GROUP"] = "/etc/group";

    // The address is turned into db.example.com through the hosts file and then compared with the
    // host each root was issued to.
    Result r = run({"removetrust", "-b", "192.0.2.10"});
    EXPECT_EQ(r.out, "Found trusted broker: \tdb.example.com\nRemoved trust for broker: \tdb.example.com\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trustPoints().size(), 2u) << "dbx stays trusted";
    // The trust for db is already gone. The short name also begins dbx, and a comparison by prefix
    // would wrongly remove that broker's trust here.
    r = run({"removetrust", "-b", "db"});
    EXPECT_EQ(r.status, 30) << r.out;
    // The full name is given together with --cname and must lead to the same kind of removal.
    r = run({"removetrust", "--broker", "dbx.example.com", "--cname"});
    EXPECT_EQ(r.out, "Found trusted broker: \tdbx.example.com\nRemoved trust for broker: \tdbx.example.com\n\n");
    EXPECT_EQ(trustPoints().size(), 1u);
    r = run({"removetrust", "-b", "localhost"});
    EXPECT_EQ(r.out, "Found trusted broker: \thost1.example.com\nRemoved trust for broker: \thost1.example.com\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(trustPoints().empty());
}

TEST_F(BrokerTest, CheckclockskewAgainstABrokerFarOff)
{
    // The broker's clock runs 4600 seconds ahead. Together with the offset of 4400 further down,
    // which is accepted, this puts the limit between the two values without fixing it exactly.
    startBroker("\"clock_offset\": 4600");
    const std::string skew = "\n\njoqat checkclockskew ERROR R-18-7156 Clock skew detected; sync up date/time with "
                             "this machine and \n\t127.0.0.1\n\n";
    Result r = run({"checkclockskew", "-b", address_});
    EXPECT_EQ(r.out, "\nChecking ClockSkew\n" + kRule + kRule + skew + kRule + "\n");
    EXPECT_EQ(r.status, 91);
    // In silent mode the output is a single line end and the status alone tells the result.
    r = run({"checkclockskew", "-b", address_, "-s", "yes"});
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.status, 91);

    // The running broker is patched, so its port and address_ stay valid. A clock that is behind
    // must be reported just like one that is ahead.
    broker_->control("{\"cmd\":\"patch\",\"config\":{\"clock_offset\":-4600}}");
    r = run({"checkclockskew", "-b", address_});
    EXPECT_TRUE(contains(r.out, "R-18-7156")) << r.out;
    EXPECT_EQ(r.status, 91);
    broker_->control("{\"cmd\":\"patch\",\"config\":{\"clock_offset\":4400}}");
    r = run({"checkclockskew", "--broker", address_, "--silent", "no"});
    EXPECT_EQ(r.out, "\nChecking ClockSkew\n" + kRule + kRule + "\nNo Clock Skew detected\t\n" + kRule + "\n");
    EXPECT_EQ(r.status, 0);
    // The run goes on as if -s had not been given, and ends with 0 because the offset is still
    // within the limit.
    r = run({"checkclockskew", "-b", address_, "-s"});
    EXPECT_EQ(r.status, 0) << "a silent option without value is dropped: " << r.out;
}

TEST_F(BrokerTest, ValidateprplValidategroupAndGetbrokeruuid)
{
    startBroker("\"users\": [" + aliceUser("Pw-s3cret") +
                R"(], "groups": [{"type":"unixpwd","domain":"dom","name":"staff","fullname":"Staff","comment":"",)"
                R"("idtype":"text","id":"g-50"}])");
    trustBroker();
    Result r = run({"validateprpl", "-d", "unixpwd:dom", "-p", "alice", "-b", address_});
    // The third group has an empty name; it is counted and printed like the others, so code
    // reading this output must expect an empty group name.
    EXPECT_EQ(r.out, block("validateprpl", "Validated Principal Ann\nDetails: \nEnabled: 1\nGroup Count: 3\n"
                                           "Group Name: a\nGroup Name: b\nGroup Name: \n"));
    EXPECT_EQ(r.status, 0);
    r = run({"validateprpl", "-d", "unixpwd:dom", "-p", "nobody", "-b", address_});
    EXPECT_EQ(r.out, "\njoqat validateprpl ERROR R-18-7043 The principal or group does not exist\n\n");
    // A missing principal gives 43 and a missing group 42, though the message text after the
    // number is the same.
    EXPECT_EQ(r.status, 43);

    // A principal the broker reports locked is not enabled; a principal text names it.
    broker_->control(R"({"cmd":"patch","config":{"users":[{"type":"ldap","domain":"dir","name":"bob","password":"x",)"
                     R"("fullname":"Bob","validate_locked":true,"validate_groups":""}]}})");
    r = run({"validateprpl", "-u", "bob@ldap:dir", "-b", address_});
    EXPECT_EQ(r.out, block("validateprpl", "Validated Principal Bob\nDetails: \nEnabled: 0\nGroup Count: 0\n"));
    // Being locked is part of the answer, not a failure: Enabled is 0 and the status stays 0. An
    // empty group text gives a count of 0 and no group lines.
    EXPECT_EQ(r.status, 0);

    r = run({"validategroup", "-d", "unixpwd:dom", "-g", "staff", "-b", address_});
    EXPECT_EQ(r.out, block("validategroup", "Validated Group Staff\n"));
    EXPECT_EQ(r.status, 0);
    r = run({"validategroup", "-d", "unixpwd:dom", "-g", "nobody", "-b", address_});
    EXPECT_EQ(r.out, "\njoqat validategroup ERROR R-18-7042 The principal or group does not exist\n\n");
    EXPECT_EQ(r.status, 42);

    r = run({"validategroup", "-d", "unixpwd:h"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -g")) << r.out;
    EXPECT_EQ(r.status, 1);

    r = run({"getbrokeruuid", "-b", address_});
    // The same UUID that showcred prints for a credential issued by this broker. The title is a
    // phrase here and not the command's name.
    EXPECT_EQ(r.out, block("Getting BrokerUuid", "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13\n"));
    EXPECT_EQ(r.status, 0);
    r = run({"getbrokeruuid", "-b", address_, "-x"});
    EXPECT_EQ(r.out, "\njoqat getbrokeruuid ERROR R-18-7002 Unrecognized tokens found.\n\n\n");
    // An unknown option ends getbrokeruuid with 255, while authenticate gives 2 for the same
    // message number.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(brokerErrors(), "");
}

TEST_F(BrokerTest, ClockAndUuidWithNobodyListening)
{
    // Each command has its own way to report an unreachable broker, so they are run against the
    // same closed port and compared one by one.
    int closedPort;
    {
        standin::StandinBroker gone;
        ASSERT_TRUE(gone.ready());
        closedPort = gone.port();
    }
    const std::string nobody = "127.0.0.1:" + std::to_string(closedPort);
    Result r = run({"checkclockskew", "-b", nobody});
    EXPECT_EQ(r.out, "\nChecking ClockSkew\n" + kRule + kRule + "\nFailed to fetch time from broker\t\n" + kRule + "\n");
    // 255 means that the time could not be fetched, apart from 91 for a clock found to be off.
    EXPECT_EQ(r.status, 255);
    r = run({"checkclockskew", "-b", nobody, "-s", "yes"});
    EXPECT_EQ(r.out, "\n");
    r = run({"validateprpl", "-d", "unixpwd:dom", "-p", "alice", "-b", nobody});
    // The number is 7046 and not 7043: without an answer nothing can be said about whether the
    // principal exists.
    EXPECT_EQ(r.out, "\njoqat validateprpl ERROR R-18-7046 Failed to Validate Principal\n\n");
    r = run({"getbrokeruuid", "-b", nobody});
    EXPECT_EQ(r.out, "\nGetting BrokerUuid\n" + kRule + kRule + "\nError fetching Broker Uuid, check broker is up/reachable\n\t\n" +
                         kRule + "\n");
    EXPECT_EQ(r.status, 1);
}


TEST_F(BrokerTest, ExecpkgSetsUpTrustBeforeItAuthenticates)
{
    // The single user is of type tul, so the package's logon differs from the unixpwd logons in
    // the tests above.
    startBroker("\"users\": [{\"type\":\"tul\",\"domain\":\"dom1\",\"name\":\"alice\",\"password\":\"Trust-pw1\","
                "\"kind\":\"credential\"}]");
    const std::string pkg = scratch() + "/trust.pkg";
    // The file lists authenticate first; execute's own order runs setuptrust first.
    zebtest::writeFile(pkg, "[authenticate]\nprplname=alice\ndomain=tul:dom1\npassword=Trust-pw1\nbroker=" + address_ +
                                "\n[setuptrust]\nbroker=" + address_ + "\nhash=" + upper(broker_->root_sha1()) +
                                "\nsecuritylevel=high\n");
    // The package holds a password in plain text, so its access is cut down to the owner before
    // execpkg reads it.
    chmod(pkg.c_str(), 0600);
    Result r = run({"execpkg", "-i", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    // Both positions are taken from one output, and each must be found before they are compared,
    // since npos is a large number and would pass as the later one.
    size_t trust = r.out.find("Setup Trust With Broker:\t" + address_), user = r.out.find("Authenticated User\talice");
    EXPECT_TRUE(trust != std::string::npos && user != std::string::npos && trust < user) << r.out;
    EXPECT_FALSE(contains(r.out, "Trust-pw1"));
    std::string in = packets();
    // The packets show the order in which the broker was really asked, which the printed output
    // alone does not prove. A logon sent first would have been refused for want of trust.
    size_t root = in.find("12:"), logon = in.find("5:<command=\"Authenticate\" username=\"alice\" password=\"Trust-pw1\"");
    EXPECT_TRUE(root != std::string::npos && logon != std::string::npos && root < logon) << in;
    EXPECT_EQ(trustPoints().size(), 1u);
    EXPECT_EQ(credentials().size(), 1u);
    EXPECT_EQ(brokerErrors(), "");
}

}  // namespace
}  // namespace joqattest
