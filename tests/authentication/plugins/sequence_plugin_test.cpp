// Local-host logons through the plug-in sequence "pam localhost", as the
// library's local-host validation runs it over both loaded plug-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Interpose.h"
#include "LogRecorder.h"
#include "PluginDriver.h"
#include "PluginFixtures.h"

namespace {

using namespace plugintest;

// Gives four accounts that lead the sequence down different paths. alice is valid in both
// databases. bob has 0 as the day of the last change, which in the shadow file demands a new
// password, and newtok= in PAM. dave's account expired yesterday in both. localonly has a shadow
// line but is turned away by PAM with code 10, and requisite ends the stack there, before
// pam_matrix could replace that code with its own.
SystemFiles sequenceSystem()
{
    SystemFiles f = baseSystem();
    f.etcGroup = "root:x:0:\nusers:x:100:\n";
    // Shadow dates are counted in days, so days(-10) is a change ten days ago and days(-1) an
    // expiry yesterday. Taking them from today keeps the accounts in the same state whenever the
    // test runs.
    auto days = [](long d) { return std::to_string(today() + d); };
    // The same accounts in both databases, with the same passwords.
    f.shadow = "alice:" + hashOf("alice-pw") + ":" + days(-10) + ":0:99999:7:::\n"
               "bob:" + hashOf("bob-pw") + ":0:0:99999:7:::\n"
               "dave:" + hashOf("dave-pw") + ":" + days(-10) + ":0:99999:7::" + days(-1) + ":\n"
               "localonly:" + hashOf("localonly-pw") + ":" + days(-10) + ":0:99999:7:::\n";
    // PAM does not know localonly (PAM_USER_UNKNOWN).
    f.pamLogin = "auth requisite " + testModulePath() + " fail=localonly:10\n"
                 "auth required " + pamMatrixPath() + " passdb=PAMPASSWD\n"
                 "account required " + testModulePath() + " newtok=bob acctexp=dave\n";
    f.pamPasswd = "alice:alice-pw:login\nbob:bob-pw:login\ndave:dave-pw:login\n";
    return f;
}

TEST(Sequence, PamThenLocalhost)
{
    EXPECT_EQ(runInSystem("SequenceChild.*", sequenceSystem()), 0);
}

// Loads both plug-ins afresh for each test and puts them in the order in which they are asked.
class SequenceChild : public ::testing::Test {
protected:
    std::unique_ptr<Plugin> pam, localhost;
    // The pointers are borrowed from pam and localhost, which must stay loaded as long as the
    // sequence is used. The names are those that come back in a result's plugin and tried.
    std::vector<std::pair<std::string, Plugin*>> sequence;

    void SetUp() override
    {
        // Stands in SetUp, so the tests of this fixture need not repeat it.
        PLUGINTEST_CHILD_ONLY();
        std::string error;
        pam = Plugin::open(PAMGATE_T_PATH, &error);
        ASSERT_TRUE(pam) << error;
        localhost = Plugin::open(HOSTPASS_T_PATH, &error);
        ASSERT_TRUE(localhost) << error;
        sequence = {{"pam", pam.get()}, {"localhost", localhost.get()}};
    }
};

TEST_F(SequenceChild, PamVerifiesFirst)
{
    SequenceResult r = validateLocalhost(sequence, credentialStream("alice", "alice-pw"));
    EXPECT_EQ(r.result, 0) << logText();
    EXPECT_EQ(r.plugin, "pam");
    EXPECT_EQ(r.verification.user, "alice");
    EXPECT_EQ(r.verification.domain, "myhost.example.org");
    EXPECT_EQ(r.verification.groups, "users,staff");
}

// alice has a valid account in the local-host database too, so tried would hold "localhost" if the
// sequence went on. The plug-in's own answer to a wrong password is 0x600a, and the sequence turns
// it into 0x600b.
TEST_F(SequenceChild, WrongPamPasswordStopsTheSequence)
{
    SequenceResult r = validateLocalhost(sequence, credentialStream("alice", "nope"));
    EXPECT_EQ(r.result, 0x600b);
    EXPECT_EQ(r.tried, std::vector<std::string>{"pam"});
}

TEST_F(SequenceChild, AccountRefusedByPolicyIsRefusedByBoth)
{
    // PAM: password change due (1), so the local-host plug-in is asked and
    // refuses the same account.
    SequenceResult r = validateLocalhost(sequence, credentialStream("bob", "bob-pw"));
    EXPECT_EQ(r.result, 0x600b);
    EXPECT_EQ((r.tried), (std::vector<std::string>{"pam", "localhost"}));
    // The log line shows that the second refusal is about the state of the account and not about
    // the password.
    EXPECT_TRUE(logged(1, "Account [bob] is locked or expired")) << logText();
    // PAM: account expired in the account check.
    r = validateLocalhost(sequence, credentialStream("dave", "dave-pw"));
    EXPECT_EQ(r.result, 0x600b);
    // An expired account is a plain refusal by PAM and ends the sequence as a wrong password does,
    // while bob's result 1 lets the next plug-in try.
    EXPECT_EQ(r.tried, std::vector<std::string>{"pam"});
}

// PAM's code 10 says nothing about the password, so the sequence goes on, and the user and groups
// in the result come from the second plug-in.
TEST_F(SequenceChild, UserPamDoesNotKnowFallsToLocalhost)
{
    SequenceResult r = validateLocalhost(sequence, credentialStream("localonly", "localonly-pw"));
    EXPECT_EQ(r.result, 0) << logText();
    EXPECT_EQ(r.plugin, "localhost");
    EXPECT_EQ(r.verification.user, "localonly");
    EXPECT_EQ(r.verification.groups, "users");
}

TEST_F(SequenceChild, ConcurrentLogons)
{
    // Users of both plug-ins at once, so that both list groups at once.
    resetCallCounts();
    // Counted by all threads. Only the first mismatch is described, so that a broken run does not
    // bury its cause.
    std::atomic<int> wrong{0};
    std::mutex firstLock;
    std::string first;
    std::vector<std::thread> threads;
    // Makes 8 threads with 20 logons each, 160 in all. t is captured by value because the loop
    // changes it while the threads are already running.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Thread 0 begins with a PAM user and thread 1 with a local one, and each thread
                // switches at every step, so both plug-ins are in use at any time.
                bool pamUser = (t + i) % 2 == 0;
                SequenceResult r = validateLocalhost(
                    sequence, pamUser ? credentialStream("alice", "alice-pw")
                                      : credentialStream("localonly", "localonly-pw"));
                std::string plugin = pamUser ? "pam" : "localhost";
                std::string groups = pamUser ? "users,staff" : "users";
                if (r.result == 0 && r.plugin == plugin && r.verification.groups == groups)
                    continue;
                // The increment is atomic, so exactly one thread sees 1 and writes first.
                if (++wrong == 1) {
                    std::lock_guard<std::mutex> hold(firstLock);
                    first = "expected 0 from " + plugin + " with groups [" + groups + "], got " +
                            std::to_string(r.result) + " from " + r.plugin + " with groups [" +
                            r.verification.groups + "]";
                }
            }
        });
    // All threads must have ended before wrong and first are read below.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0) << first;
    // Correct groups could also be luck of timing, so the scans of the group list must not have
    // overlapped either.
    EXPECT_EQ(overlappingGroupScans(), 0);
}

TEST_F(SequenceChild, StoppedPluginsAreUnmapped)
{
    EXPECT_TRUE(pam->stop());
    EXPECT_TRUE(localhost->stop());
    EXPECT_TRUE(unmapped(PAMGATE_T_PATH));
    EXPECT_TRUE(unmapped(HOSTPASS_T_PATH));
    // A library stays mapped while anything loaded still uses it, so this is checked only after
    // both plug-ins have stopped.
    EXPECT_TRUE(unmapped(ZELKAT_T_PATH));
}

}  // namespace
