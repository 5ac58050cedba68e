// zebgrp run against a zebd in its sandbox: usage texts, group dependencies,
// and group states as the clusters report them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandRun.h"

using namespace zebdtest;
using clitest::Result;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// One command line, without the program name, and the exact exit status, standard output and
// standard error it must give.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Each test gets its own daemon object, started in SetUp. The fatal assertion there keeps the test
// body from running when the daemon does not start, and prints the daemon's output instead.
class ZebgrpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(clitest::startDaemon(daemon)) << daemon.output(); }
    // Runs the cases in order against the same daemon. The checks are non-fatal, so one mismatch
    // does not hide the later cases.
    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            Result r = clitest::runCommand(ZEBGRP_PROGRAM, c.args);
            // Label for failure messages, made of the first and last argument. The empty case is
            // split off because args[0] does not exist there.
            std::string line = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
            EXPECT_EQ(c.status, r.status) << line;
            EXPECT_EQ(c.out, r.out) << line;
            EXPECT_EQ(c.err, r.err) << line;
        }
    }
    Daemon daemon;
};

const std::string kHeader = "TAQ INFO R-16-25-30001 Usage:\n";
const std::string kHelp = "\tzebgrp_standin [-help]\n";
// Built from kHeader and kHelp, which must stay above it: objects in one source file are
// initialized in the order they are defined.
const std::string kFull = kHeader + "\tzebgrp_standin -dep <cluster:service_group>(s)\n" +
                          "\tzebgrp_standin -state [<cluster:service_group>(s)]\n" + kHelp;

TEST_F(ZebgrpTest, UsageAndRefusals)
{
    // Here the colon stands between two bracketed words, while kFull has it inside one pair. The
    // comparison is exact, so the two spellings cannot share a constant.
    const std::string depUsage = kHeader + "\tzebgrp_standin -dep <cluster>:<service_group>(s)\n" + kHelp;
    // The usage text follows the options recognized: -dep alone shows its own line, -dep with
    // -state shows both, and an unknown option shows everything. Asking for -help gives the full
    // text with status 0, even after -state.
    check({
        {{}, 0, kFull, ""},
        {{"-state", "-help"}, 0, kFull, ""},
        {{"-dep"}, 1, depUsage, "TAQ WARNING R-16-25-30400 Cluster:Service_Group name is not specified or is invalid\n"},
        {{"-dep", "c1:g1", "-state"}, 1, kHeader + "\tzebgrp_standin -dep <cluster>:<service_group>(s)\n" +
                                             "\tzebgrp_standin -state [<cluster:service_group>(s)]\n" + kHelp,
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-state", "c1:g1", " "}, 1, kHeader + "\tzebgrp_standin -state [<cluster:service_group>(s)]\n" + kHelp,
         "TAQ WARNING R-16-25-30300 Value ' ' for argument 'service group' is not valid for '-state' option\n\n"},
        {{"east:web", "-state"}, 1, kHeader + "\tzebgrp_standin -state [<cluster:service_group>(s)]\n" + kHelp,
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-d", "east:web"}, 1, kFull, "TAQ WARNING R-16-25-30528 Unknown option: -d\n"},
        {{"-de", "east:web"}, 1, kFull, "TAQ WARNING R-16-25-30528 Unknown option: -de\n"},
        {{"-display"}, 1, kFull, "TAQ WARNING R-16-25-30528 Unknown option: -display\n"},
    });
}

TEST_F(ZebgrpTest, Dependencies)
{
    const std::string table = "ParentSG    ChildSG     FaultPolicy \neast:web    east:db     taq         \n";
    // Asking for the parent or the child prints the same row. A group without dependencies adds a
    // warning but leaves the status at 0 when another group has a row, whereas an unknown group
    // gives 1 and no table.
    check({
        {{"-dep", "east:web"}, 0, table, ""},
        {{"-dep", "%east:db"}, 0, table, ""},
        {{"-dep", "east:db", "west:app"}, 0, table,
         "TAQ WARNING R-16-25-50062 No dependencies configured for Service Group west:app\n"},
        {{"-dep", "east:nosuch"}, 1, "", "TAQ WARNING R-16-25-50061 Service Group east:nosuch does not exist\n"},
    });
}

TEST_F(ZebgrpTest, StatesAsReported)
{
    // This must run before the reports below, while the daemon has heard nothing and shows every
    // group as UNKNOWN.
    check({
        {{"-state"}, 0,
         "Name        State       ClusterType \n"
         "east:web    |UNKNOWN|   TAQ         \n"
         "east:db     |UNKNOWN|   TAQ         \n"
         "west:app    |UNKNOWN|   TAQ         \n",
         ""},
        {{"-state", "nosuch"}, 1, "", "TAQ WARNING R-16-25-50061 Service Group nosuch does not exist\n"},
    });
    // The number is the reported state, seen in the next table: 4 prints as ONLINE, 2 as FAULTED
    // and 1 as OFFLINE.
    ASSERT_TRUE(clitest::reportGroupState("east:web", 4));
    // The extra attribute supplies the node names that the table appends to FAULTED.
    ASSERT_TRUE(clitest::reportGroupState(
        "east:db", 2, ", {\"AttributeName\" : \"FaultedNodeList\", \"Value\" : [\"node1\", \"node2\"]}"));
    ASSERT_TRUE(clitest::reportGroupState("west:app", 1));
    // The State column widens to fit its longest value: the FAULTED text is 31 characters, so the
    // column becomes 32 instead of 12. Without names the groups keep the order of the first table;
    // with names they follow the command line. The last case also shows that -stat is accepted for
    // -state.
    check({
        {{"-state"}, 0,
         "Name        State                           ClusterType \n"
         "east:web    |ONLINE|                        TAQ         \n"
         "east:db     |FAULTED on nodes node1, node2| TAQ         \n"
         "west:app    |OFFLINE|                       TAQ         \n",
         ""},
        {{"-stat", "west:app", "east:web"}, 0,
         "Name        State       ClusterType \nwest:app    |OFFLINE|   TAQ         \neast:web    |ONLINE|    TAQ         \n",
         ""},
    });
}

// A plain TEST rather than the fixture, since the fixture would start a daemon.
TEST(ZebgrpNoDaemon, CannotConnect)
{
    resetFiles();
    Result r = clitest::runCommand(ZEBGRP_PROGRAM, {"-state"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("TAQ ERROR R-16-25-30302 Cannot connect to ZEB daemon\n", r.err);
}

}  // namespace
