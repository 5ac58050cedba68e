// zeblog run against a zebd in its sandbox: debug tags switched on and off
// as the daemon reports them, and operator messages the daemon logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandRun.h"

using namespace zebdtest;
using clitest::Result;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

class ZeblogE2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(clitest::startDaemon(daemon)) << daemon.output(); }
    Result zeblog(const std::vector<std::string>& args) { return clitest::runCommand(ZEBLOG_PROGRAM, args); }
    bool logged(const std::string& what)
    {
        struct Ctx {
            Daemon* d;
            const std::string* w;
        } ctx{&daemon, &what};
        return clitest::eventually(
            [](void* p) {
                Ctx* c = static_cast<Ctx*>(p);
                return c->d->output().find(*c->w) != std::string::npos;
            },
            &ctx, 10);
    }
    Daemon daemon;
};

TEST_F(ZeblogE2eTest, DebugTagsChanged)
{
    Result r = zeblog({"-addtags", "DBG_MSG", "NOSUCHTAG"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TAQ NOTICE R-16-25-30101 Debug tags enabled are DBG_MSG \n", r.out);
    EXPECT_EQ("TAQ WARNING R-16-25-30114 NOSUCHTAG is an invalid debug log tag.\n", r.err);
    // With DBG_MSG on, the daemon writes each request it receives.
    r = zeblog({"-addtags", "DBG_TIMER"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(logged("Recvd message [")) << daemon.output();

    r = zeblog({"-deltags", "DBG_MSG"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TAQ NOTICE R-16-25-30101 Debug tags enabled are DBG_TIMER \n", r.out);
    r = zeblog({"-del", "DBG_TIMER"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TAQ NOTICE R-16-25-30100 All debug tags are disabled\n", r.out);
    // Only unknown tags: the daemon's exit code 1.
    r = zeblog({"-addtags", "NOSUCHTAG"});
    EXPECT_EQ(1, r.status);
}

TEST_F(ZeblogE2eTest, OperatorMessagesLogged)
{
    // The text is logged as given, never used as a format; the parameters
    // fill a catalogue text only.
    Result r = zeblog({"-add", "operator note %s and %n", "-sev", "N", "-parameters", "one", "%-two"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out + r.err);
    EXPECT_TRUE(logged("TAQ NOTICE R-16-25-0 operator note %s and %n\n")) << daemon.output();

    r = zeblog({"-add", "disk almost full", "-sev", "w", "-msgid", "4711", "-zeb", "shop"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(logged("TAQ WARNING R-16-25-4711 disk almost full\n")) << daemon.output();

    // The daemon refuses what the command line lets through.
    r = zeblog({"-add", "x", "-sev", "i", "-zeb", "nosuch"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(logged("R-16-25-30111 Could not find the remote cluster to log the message for quillon service "
                       "'nosuch'."))
        << daemon.output();

    // Refused before any request.
    r = zeblog({"-add", "x", "-sev", "BAD"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("TAQ WARNING R-16-25-30603 Invalid severity specified\n", r.err);
}

TEST(ZeblogNoDaemon, CannotConnect)
{
    resetFiles();
    Result r = clitest::runCommand(ZEBLOG_PROGRAM, {"-addtags", "DBG_MSG"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("TAQ ERROR R-16-25-30302 Cannot connect to ZEB daemon\n", r.err);
}

}  // namespace
