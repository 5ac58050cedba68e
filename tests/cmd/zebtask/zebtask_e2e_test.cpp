// zebtask run against a zebd in its sandbox, on a task that zebsvc started
// after the clusters reported their groups: the task's attributes by id,
// service and tag, its subtasks as the groups come online, and its progress.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"

using namespace zebdtest;
using clitest::Result;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// Runs the real zebsvc and zebtask programs against a daemon in a sandbox. For each test the
// fixture starts a daemon, reports three groups as offline, starts service "shop" with tag "rel",
// and cuts the new task's id out of the output. The tests then query that task, in one case while
// reporting groups online so that it advances. The daemon works on after a report returns, so
// changes are polled for with eventually(). Ids and start times vary from run to run, and masked()
// removes them before texts are compared.
const int OFFLINE = 1;
const int ONLINE = 4;

// The output with the task id as "<id>" and without the start time (the wall clock).
std::string masked(const std::string& out, const std::string& id)
{
    std::istringstream in(clitest::replaceAll(out, id, "<id>"));
    std::string line, kept;
    // Drops the table row that begins with the nine characters "StartTime" and any JSON line
    // holding the quoted key. Each kept line gets a newline, even a last line that had none, so a
    // missing final newline does not show in masked text.
    while (std::getline(in, line))
        if (line.compare(0, 9, "StartTime") != 0 && line.find("\"StartTime\"") == std::string::npos)
            kept += line + "\n";
    return kept;
}

class ZebtaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the daemon must be up to take the reports, and the groups must be
        // known as offline before the start, so that there is something to bring online.
        ASSERT_TRUE(clitest::startDaemon(daemon)) << daemon.output();
        for (const char* g : {"east:web", "east:db", "west:app"})
            ASSERT_TRUE(clitest::reportGroupState(g, OFFLINE)) << g;
        Result r = clitest::runCommand(ZEBSVC_PROGRAM, {"-start", "shop", "-tag", "rel"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        size_t at = r.out.find("with Task Id ");
        ASSERT_NE(std::string::npos, at) << r.out;
        // "with Task Id " is 13 characters long, so the id begins 13 after the match and ends at
        // the line break.
        id = r.out.substr(at + 13);
        id = id.substr(0, id.find('\n'));
        // Catches a badly cut id here, before the tests use it. Without a line break the rest of
        // the output would be kept and the length would be wrong.
        ASSERT_EQ(36u, id.size()) << id;
    }
    Result zebtask(const std::vector<std::string>& args) { return clitest::runCommand(ZEBTASK_PROGRAM, args); }
    // The test framework builds a new fixture object for each test, so no test sees the tasks of
    // another.
    Daemon daemon;
    std::string id;
};

// Three subtasks in total, one for each reported group, and none completed yet. The name column is
// 18 wide, the 17 characters of "SubtasksCompleted" plus a blank.
const std::string kTask = "Attribute         Value\n"
                          "ObjectName        shop\n"
                          "ObjectType        QuillonService\n"
                          "State             |IN PROGRESS|\n"
                          "SubtasksCompleted 0\n"
                          "SubtasksTotal     3\n"
                          "Tag               rel\n"
                          "TaskId            <id>\n"
                          "Type              Start\n";

TEST_F(ZebtaskTest, TasksByIdServiceAndTag)
{
    // Four ways to reach the same task. A bare -display lists all tasks, which gives the same text
    // only because the fixture started just one.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-display"}, {"-display", id}, {"-disp", "-zeb", "shop"}, {"-display", "-tag", "rel"}}) {
        Result r = zebtask(args);
        EXPECT_EQ(0, r.status) << args.back() << r.err;
        EXPECT_EQ(kTask, masked(r.out, id)) << args.back();
        // masked() removes the start time from the comparison, so its presence is checked
        // separately.
        EXPECT_NE(std::string::npos, r.out.find("\nStartTime         ")) << r.out;
        EXPECT_EQ("", r.err);
    }
    // Nothing for a task, service or tag without tasks: status 1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-display", "nosuch"}, {"-display", "-tag", "other"}, {"-subtasks", "nosuch"}, {"-progress", "nosuch"}}) {
        Result r = zebtask(args);
        EXPECT_EQ(1, r.status) << args.back();
        EXPECT_EQ("", r.out) << args.back();
    }
    // An unknown service is refused with a message, while an unknown task id or tag just leaves
    // the output empty.
    Result r = zebtask({"-display", "-zeb", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("TAQ WARNING R-16-25-40242 Quillon Service nosuch does not exist\n", r.err);
}

TEST_F(ZebtaskTest, SubtasksAndProgressAsGroupsComeOnline)
{
    // Only two of the three subtasks are listed. east:web depends on east:db and gets its subtask
    // once that group is online, though the task's total of 3 already counts it. A "#" line
    // separates the records.
    const std::string initiated = "Attribute    Value\n"
                                  "ObjectName   east:db\n"
                                  "ObjectType   ServiceGroup\n"
                                  "Platform     TAQ\n"
                                  "State        |INITIATED|\n"
                                  "SubtaskId    1\n"
                                  "Type         online\n"
                                  "#\n"
                                  "ObjectName   west:app\n"
                                  "ObjectType   ServiceGroup\n"
                                  "Platform     TAQ\n"
                                  "State        |INITIATED|\n"
                                  "SubtaskId    2\n"
                                  "Type         online\n";
    Result r = zebtask({"-subtasks", id});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(initiated, r.out);
    // With -tag the task id before it has no effect, so even a name that matches nothing gives the
    // same list.
    r = zebtask({"-subtasks", "ignored", "-tag", "rel"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(initiated, r.out);

    r = zebtask({"-progress", id});
    EXPECT_EQ(0, r.status) << r.err;
    // The messages name groups without their cluster: east:db appears as db.
    EXPECT_EQ("MessageNo   ProgressMessage                                  \n"
              "1           Attempting to start Quillon Service: <b>shop</b> \n"
              "2           Attempting to online service group <b>db</b>     \n"
              "3           Attempting to online service group <b>app</b>    \n",
              r.out);

    // The child comes online: its subtask completes and the parent's begins.
    ASSERT_TRUE(clitest::reportGroupState("east:db", ONLINE));
    // The polled function is a plain pointer with a void* argument, so the lambda cannot capture
    // anything and gets the id and the output text through this struct.
    struct Ctx {
        std::string id;
        std::string out;
    } ctx{id, ""};
    EXPECT_TRUE(clitest::eventually(
        [](void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            // Each attempt overwrites the text, so a timeout prints the last output seen, and the
            // checks after the wait look at the very output that ended it.
            c->out = clitest::runCommand(ZEBTASK_PROGRAM, {"-subtasks", c->id}).out;
            return c->out.find("east:web") != std::string::npos;
        },
        &ctx))
        << ctx.out;
    // Both states are read from one output: by the time the parent's subtask is listed, the
    // child's must already be complete.
    EXPECT_NE(std::string::npos, ctx.out.find("ObjectName   east:db\nObjectType   ServiceGroup\nPlatform     TAQ\n"
                                              "State        |COMPLETE|\n"))
        << ctx.out;
    EXPECT_NE(std::string::npos, ctx.out.find("ObjectName   east:web\nObjectType   ServiceGroup\nPlatform     TAQ\n"
                                              "State        |INITIATED|\n"))
        << ctx.out;
    r = zebtask({"-progress", "-tag", "rel"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Attempting to online service group <b>web</b>")) << r.out;
    r = zebtask({"-display", id});
    // One of three is done, since west:app is still offline and east:web has only been initiated.
    EXPECT_NE(std::string::npos, r.out.find("SubtasksCompleted 1\n")) << r.out;

    // All online: the task is complete.
    ASSERT_TRUE(clitest::reportGroupState("west:app", ONLINE));
    // The last group to come online completes the task, so the wait below looks for the task's own
    // state rather than a subtask's.
    ASSERT_TRUE(clitest::reportGroupState("east:web", ONLINE));
    // Removes the subtask list of the first wait, which already contains "|COMPLETE|" for east:db.
    ctx.out.clear();
    EXPECT_TRUE(clitest::eventually(
        [](void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            c->out = clitest::runCommand(ZEBTASK_PROGRAM, {"-display", c->id}).out;
            return c->out.find("|COMPLETE|") != std::string::npos;
        },
        &ctx))
        << ctx.out;
    EXPECT_NE(std::string::npos, ctx.out.find("SubtasksCompleted 3\n")) << ctx.out;
}

TEST_F(ZebtaskTest, JsonFormsArePrintedAsData)
{
    Result r = zebtask({"-progress", id, "-json"});
    EXPECT_EQ(0, r.status) << r.err;
    // The whole reply is compared, including the empty lists and the markup inside the messages,
    // which JSON output leaves as it is.
    EXPECT_EQ("{\"Tasks\" : [{\"TaskId\" : \"<id>\",\n"
              "\"ProgressMessages\" : [{\"MessageNo\" : 1,\n"
              "\"ProgressMessage\" : \"Attempting to start Quillon Service: <b>shop</b>\"}, {\"MessageNo\" : 2,\n"
              "\"ProgressMessage\" : \"Attempting to online service group <b>db</b>\"}, {\"MessageNo\" : 3,\n"
              "\"ProgressMessage\" : \"Attempting to online service group <b>app</b>\"}]}],\n"
              "\"ErrorMessages\" : [],\n"
              "\"ControllerClusters\" : [],\n"
              "\"ControllerOperationOptions\" : [\"-donot-redirect\"],\n"
              "\"ExitCode\" : 0}\n",
              masked(r.out, id));
    // The raw details never count as success.
    r = zebtask({"-details", id, "-json"});
    EXPECT_EQ(1, r.status);
    // Only the beginning is compared, with the id masked; the checks below pick single parts out
    // of the rest.
    EXPECT_EQ(0u, masked(r.out, id).find("{\"Tasks\" : [{\"TaskId\" : \"<id>\",\n\"ObjectName\" : \"shop\",\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"Subtasks\" : [{\"ObjectType\" : \"ServiceGroup\",\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"State\" : 16,")) << "states stay numbers: " << r.out;
    const std::string end = "\"ExitCode\" : 0}\n";
    // The sizes are unsigned, so for an output shorter than the ending the subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(end, r.out.substr(r.out.size() - end.size())) << "the reply's exit code is printed, not used";
}

TEST_F(ZebtaskTest, CommandLineRefusals)
{
    const std::string header = "TAQ INFO R-16-25-30001 Usage:\n";
    // This short form is used when a -display line is refused. The full text below spells the same
    // line with a blank before "[-zeb", so the two cannot share one string.
    const std::string display = "\tzebtask_standin -display [<taskId>(s)][-zeb <zeb>(s)] [-tag <tag>]\n";
    const std::string help = "\tzebtask_standin [-help]\n";
    const std::string full = header + "\tzebtask_standin -display [<taskId>(s)] [-zeb <zeb>(s)] [-tag <tag>]\n" +
                             "\tzebtask_standin -subtasks [<taskId>] [-tag <tag>]\n" +
                             "\tzebtask_standin -progress [<taskId>] [-tag <tag>]\n" + help;
    // No arguments at all, or -help anywhere on the line, print the full usage with status 0. Once
    // an action is recognised, a refusal shows only that action's line and the help line, as
    // "-display -all" does. "-p" matches no action, so the full text follows with status 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {{}, 0, full, ""},
        {{"-progress", "x", "-help"}, 0, full, ""},
        {{"-display", "-zeb"}, 1, header + display + help,
         "TAQ WARNING R-16-25-30701 Quillon Service name is not specified or is invalid\n"},
        {{"-display", "a", "-zeb", "b"}, 1, header + display + help, "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-display", "a", "-tag", "t"}, 1, header + display + help, "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-details", "a"}, 1, header + help, "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-subtasks"}, 1, header + "\tzebtask_standin -subtasks [<taskId>] [-tag <tag>]\n" + help,
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-progress", "a", "b"}, 1, header + "\tzebtask_standin -progress [<taskId>] [-tag <tag>]\n" + help,
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-p", "a"}, 1, full, "TAQ WARNING R-16-25-30528 Unknown option: -p\n"},
        {{"-display", "-all"}, 1, header + display + help, "TAQ WARNING R-16-25-30528 Unknown option: -all\n"},
    };
    for (const Case& c : cases) {
        Result r = zebtask(c.args);
        // The first case has no arguments, and reading its first element would be undefined
        // behaviour.
        std::string line = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(c.status, r.status) << line;
        EXPECT_EQ(c.out, r.out) << line;
        EXPECT_EQ(c.err, r.err) << line;
    }
}

}  // namespace
