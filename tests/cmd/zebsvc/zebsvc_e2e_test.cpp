// zebsvc run against a zebd in its sandbox: usage texts and option prefixes,
// the services, groups and plans shown, flush and dump, and start and stop
// with and without the question about unreachable clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandRun.h"

using namespace zebdtest;
using clitest::Result;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const std::string kUsageHeader = "TAQ INFO R-16-25-30001 Usage:\n";
// Built from kUsageHeader, which has to stay above it, since objects of one file are initialised
// in the order of their definition. It is compared exactly, down to the argument of -vminfo,
// written [<zeb>(s)] here and [<zeb(s)>] in the usage of that action alone. -dump and -send are
// accepted in the tests below but have no line.
const std::string kFullUsage = kUsageHeader +
                               "\tzebsvc_standin -display [<zeb>(s)]\n"
                               "\tzebsvc_standin -showplan <zeb>\n"
                               "\tzebsvc_standin -state [<zeb>(s)]\n"
                               "\tzebsvc_standin -grpdep [<zeb>(s)]\n"
                               "\tzebsvc_standin -grpstate [-vmstate] <zeb>\n"
                               "\tzebsvc_standin -vminfo [<zeb>(s)]\n"
                               "\tzebsvc_standin -start <zeb> [-tag <tag>]\n"
                               "\tzebsvc_standin -stop [-force] <zeb> [-tag <tag>]\n"
                               "\tzebsvc_standin -showsla <zeb>\n"
                               "\tzebsvc_standin -flush <zeb>\n"
                               "\tzebsvc_standin [-help]\n";

// Counts occurrences, overlapping ones too, because the search moves on by one character: aa is
// found twice in aaa. An empty what would match at each position and give text.size() + 1.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Builds the request that the tests post themselves or hand to -send. names goes between the
// brackets as it is, so the caller supplies the quotes, as in "\"shop\"", and a comma between
// several names.
std::string op(const std::string& type, const std::string& names)
{
    return "{\"OperationType\" : \"" + type + "\", \"ObjectType\" : \"QuillonService\", \"CLIOperation\" : 1, " +
           "\"ObjectNames\" : [" + names + "]}";
}

// Each test gets its own fixture object and with it its own daemon, so a start or stop left
// running in one test does not cause a refusal in another.
class ZebsvcTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no command is run
    // against a daemon that did not get ready; the daemon's output is shown instead.
    void SetUp() override { ASSERT_TRUE(clitest::startDaemon(daemon)) << daemon.output(); }
    Result zebsvc(const std::vector<std::string>& args, const std::string* input = nullptr)
    {
        return clitest::runCommand(ZEBSVC_PROGRAM, args, input);
    }
    // Waits up to 10 seconds for what to appear in the daemon's output. The daemon's log line and
    // the command's exit are not synchronised, so a single look right after the command could come
    // too early.
    bool logged(const std::string& what)
    {
        // eventually takes a plain function pointer, and a lambda that captures converts to none.
        // The two values therefore travel through the void pointer; ctx stays valid because
        // eventually returns before this function does.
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

TEST_F(ZebsvcTest, UsageTextsAndOptionPrefixes)
{
    // The whole result of one line. The first word decides which usage is shown: an unknown one
    // brings the full text, while a known action with bad words after it brings its own line and
    // the -help line. So -bogus -list fails, yet -list -bogus ends with 0 and prints nothing.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {{}, 0, kFullUsage, ""},
        {{"-state", "shop", "-help"}, 0, kFullUsage, ""},
        {{"-bogus", "-list"}, 1, kFullUsage, "TAQ WARNING R-16-25-30528 Unknown option: -bogus\n"},
        {{"-list", "-bogus"}, 0, "", ""},
        {{"-s"}, 1, kFullUsage, "TAQ WARNING R-16-25-30528 Unknown option: -s\n"},
        {{"-display", "-sev"}, 1,
         kUsageHeader + "\tzebsvc_standin -display [<zeb>(s)]\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30528 Unknown option: -sev\n"},
        {{"-display", "shop", "-all"}, 1,
         kUsageHeader + "\tzebsvc_standin -display [<zeb>(s)]\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-grpstate", "a", "b"}, 1,
         kUsageHeader + "\tzebsvc_standin -grpstate [-vmstate] <zeb>\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-start", "-force", "shop"}, 1,
         kUsageHeader + "\tzebsvc_standin -start <zeb> [-tag <tag>]\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30015 Invalid arguments\n"},
        {{"-showsla", " "}, 1, kUsageHeader + "\tzebsvc_standin -showsla <zeb>\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30300 Value ' ' for argument 'zeb' is not valid for '-showsla' option\n\n"},
        {{"-vminfo", "-details", "-x"}, 1,
         kUsageHeader + "\tzebsvc_standin -vminfo [<zeb(s)>]\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30528 Unknown option: -x\n"},
        {{"-stop", "shop", "-tag"}, 1,
         kUsageHeader + "\tzebsvc_standin -stop [-force] <zeb> [-tag <tag>]\n\tzebsvc_standin [-help]\n",
         "TAQ WARNING R-16-25-30300 Value '-tag' for argument 'tag' is not valid for '-tag' option\n\n"},
        {{"-caf\xc3\xa9"}, 1, kFullUsage,
         "TAQ WARNING R-16-25-30305 Cannot complete the task because one or more arguments are invalid. Enter "
         "valid English arguments.\n"},
        {{"-send", "x", "-addr", "198.51.100.9"}, 1, "", ""},
    };
    for (const Case& c : cases) {
        Result r = zebsvc(c.args);
        // The first case has no arguments, so args[0] does not exist there and a fixed label takes
        // its place.
        std::string line = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(c.status, r.status) << line << "\n" << r.out << r.err;
        EXPECT_EQ(c.out, r.out) << line;
        EXPECT_EQ(c.err, r.err) << line;
    }
    // A prefix that names one option is that option.
    Result r = zebsvc({"-sta", "shop"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("TAQ WARNING R-16-25-30528 Unknown option: -sta\n", r.err) << "-sta begins -start and -state";
    // One letter more is enough: -stat still begins -state but no longer -start.
    r = zebsvc({"-stat", "shop"});
    EXPECT_EQ(0, r.status) << r.err;
    // Blanks at the line ends are part of the table, so the comparison covers the column widths as
    // well. The status is UNKNOWN as this test reports no group state to the daemon.
    EXPECT_EQ("Name        AvailabilityStatus \nshop        |UNKNOWN|          \n", r.out);
}

TEST_F(ZebsvcTest, ServicesGroupsAndDependenciesShown)
{
    // Rows share one daemon and run in order. Results that are merely empty differ by action:
    // -vminfo without configured machines returns 1 with a warning, whereas a name that does not
    // exist returns 1 with a message naming it. Column widths vary too, since -vmstate adds three
    // columns and leaves them blank for groups without machines.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {{"-state"}, 0, "Name        AvailabilityStatus \nshop        |UNKNOWN|          \n", ""},
        {{"-disp", "shop"}, 0,
         "Name         Attribute          Value\n"
         "shop         AvailabilityStatus |UNKNOWN|\n"
         "shop         Enabled            1\n"
         "shop         Frozen             0\n"
         "shop         ServiceGroupList   east:web  east:db  west:app  \n",
         ""},
        {{"-grpdep", "shop"}, 0,
         "Name        ParentSG    ChildSG     FaultPolicy \nshop        east:web    east:db     taq         \n", ""},
        {{"-grpstate", "shop"}, 0,
         "Name        State       ClusterType \n"
         "east:web    |UNKNOWN|   TAQ         \n"
         "east:db     |UNKNOWN|   TAQ         \n"
         "west:app    |UNKNOWN|   TAQ         \n",
         ""},
        {{"-grpstate", "-vmstate", "shop"}, 0,
         "Name        State       ClusterType VMName      VMState     Platform    \n"
         "east:web    |UNKNOWN|   TAQ                                             \n"
         "east:db     |UNKNOWN|   TAQ                                             \n"
         "west:app    |UNKNOWN|   TAQ                                             \n",
         ""},
        {{"-vminfo"}, 1, "", "TAQ WARNING R-16-25-40273 No VirtualMachines are configured for VM start stop\n"},
        {{"-state", "nosuch"}, 1, "", "TAQ WARNING R-16-25-40242 Quillon Service nosuch does not exist\n"},
        {{"-showplan", "shop"}, 0,
         "Name        Global      CanBeOnline Reason                   \n"
         "east:web    No          Yes         Non global service group \n"
         "east:db     No          Yes         Non global service group \n"
         "west:app    No          Yes         Non global service group \n"
         "TAQ NOTICE R-16-25-40234 quillon service shop can be started.\n",
         ""},
        {{"-flush", "shop"}, 0, "TAQ NOTICE R-16-25-40261 Flush of quillon service shop initiated successfully\n", ""},
    };
    for (const Case& c : cases) {
        Result r = zebsvc(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(c.out, r.out) << c.args[0];
        EXPECT_EQ(c.err, r.err) << c.args[0];
    }
    // Every attribute with -all, the controller among them.
    Result r = zebsvc({"-display", "-all", "shop"});
    EXPECT_EQ(0, r.status);
    // The plain -display of the same service, compared in full in the table above, has no
    // ControllerCluster row, so finding it here shows that -all had an effect.
    EXPECT_NE(std::string::npos, r.out.find("shop         ControllerCluster  east\n")) << r.out;
}

TEST_F(ZebsvcTest, JsonAndDumpArePrintedAsData)
{
    // The daemon's own reply, whole and unchanged.
    HttpReply plan = curlPost(op("-showplan", "\"shop\""));
    // The direct reply is the yardstick for the command's output; if it failed, comparing the two
    // would prove nothing, so the test stops here.
    ASSERT_EQ(200, plan.status);
    Result r = zebsvc({"-showplan", "shop", "-json"});
    EXPECT_EQ(0, r.status) << r.err;
    // The command adds one newline to the body and changes nothing else.
    EXPECT_EQ(plan.body + "\n", r.out);

    // A service name that the log would take as a format (the leading "%" marks a value).
    r = zebsvc({"-showplan", "%x%s%n", "-json"});
    // The first % is taken off, which leaves x%s%n as the name. Its %s and %n must come back as
    // characters; used as a format they would ask for arguments that were not passed.
    EXPECT_NE(std::string::npos, r.out.find("\"Quillon Service x%s%n does not exist\"")) << r.out;

    // Written out rather than built with op, because the object type differs and the request
    // carries no ObjectNames.
    HttpReply dump = curlPost("{\"OperationType\" : \"-dump\", \"ObjectType\" : \"ObjectCache\", \"CLIOperation\" : 1}");
    r = zebsvc({"-dump"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("{\"OperationType\" : \"-snapshot\",\n\"ObjectType\" : \"ObjectCache\",\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"GroupName\" : \"app\"")) << r.out;
    EXPECT_EQ('\n', r.out.back());
    // Compares lengths, not contents: the body and one newline. A piece lost or printed twice
    // where a long reply is split would change the sum.
    EXPECT_EQ(dump.body.size() + 1, r.out.size()) << "every character once";

    // No global clusters: the SLA listing is empty and succeeds.
    r = zebsvc({"-showsla", "shop", "-json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"ErrorMessages\" : []}\n", r.out);

    // The connection test: an address counts only with a blank after it.
    r = zebsvc({"-send", "x", "-addr", "198.51.100.9 127.0.0.1 "});
    // The loopback address is second in the list and has its blank, which is enough for status 0.
    // The same address without the blank gives 1 in the next call.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out + r.err);
    r = zebsvc({"-send", "x", "-addr", "127.0.0.1"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out + r.err);

    // A raw request text, sent as given.
    r = zebsvc({"-send", op("-state", "\"shop\"")});
    EXPECT_EQ(0, r.status) << r.err;
    // The reply to a raw request is printed as the JSON it is, not as the table that -state shows.
    EXPECT_EQ(0u, r.out.find("{\"QuillonServices\" : [{\"Name\" : \"shop\",")) << r.out;
}

TEST_F(ZebsvcTest, StartAsksAboutUnreachableClustersEndOfInputIsNo)
{
    // Ends in a blank and not in a newline: the prompt follows on the same line, which is why the
    // expected output below is simply the two joined.
    const std::string question = "Do you want to perform the operation ignoring any unreachable tiers? ";
    // The daemon runs alone in this test, so both clusters of the configuration are listed. The
    // text goes to standard error while the question goes to standard output, and the two are
    // compared separately.
    const std::string unreachable =
        "TAQ WARNING R-16-25-40609 Failed to start Quillon Service shop. Following cluster(s) are unreachable: "
        "east,west.\n";
    // End of input: no second request, the refusal's status.
    Result r = zebsvc({"-start", "shop"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(question + "Continue (y/n)? ", r.out);
    EXPECT_EQ(unreachable, r.err);
    // No.
    std::string no = "n\n";
    r = zebsvc({"-start", "shop"}, &no);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(question + "Continue (y/n)? ", r.out);
    // Neither asked nor started with -noprompt.
    r = zebsvc({"-start", "-noprompt", "shop"});
    EXPECT_EQ(1, r.status);
    // Empty output means that no question was asked; the refusal itself still arrives on standard
    // error.
    EXPECT_EQ("", r.out);
    EXPECT_EQ(unreachable, r.err);
    // After three refused starts the daemon has logged no task. This also gives the later wait for
    // the same text its meaning, since an entry found then must come from the accepted start.
    EXPECT_EQ(std::string::npos, daemon.output().find("R-16-25-40285 Task ")) << daemon.output();

    // "yes" is asked again, twice (the word, then the rest of its line); Y is yes.
    std::string yes = "yes\nY\n";
    r = zebsvc({"-start", "shop", "-tag", "release-7"}, &yes);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // Three prompts: the first one, one more after the word yes, and one more after the rest of
    // that line. The Y then answers the third.
    EXPECT_EQ(3u, count(r.out, "Continue (y/n)? ")) << r.out;
    // The long question stands at the very beginning; what is repeated and counted is the short
    // prompt.
    EXPECT_EQ(0u, r.out.find(question)) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Continue (y/n)? TAQ NOTICE R-16-25-40288 Start of quillon service shop initiated "
                         "successfully with Task Id "))
        << r.out;
    // The warning of the first request remains on standard error although the start succeeds in
    // the end, and it appears once, so the repeated request adds no second one.
    EXPECT_EQ(unreachable, r.err);
    EXPECT_TRUE(logged("R-16-25-40285 Task ")) << daemon.output();

    // A second start while the first runs is refused, without a question.
    r = zebsvc({"-start", "-ignore", "shop"});
    EXPECT_EQ(1, r.status);
    // No question here: -ignore has already settled the matter of unreachable clusters, and the
    // refusal for a running operation is not one that the user can answer.
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("R-16-25-40289 ")) << r.err;
}

TEST_F(ZebsvcTest, StopWithIgnoreAndForce)
{
    Result r = zebsvc({"-stop", "-noprompt", "shop"});
    EXPECT_EQ(1, r.status);
    // With -noprompt the refusal is final, so nothing is in progress yet when the next stop is
    // tried.
    EXPECT_EQ("", r.out);
    EXPECT_EQ("TAQ WARNING R-16-25-40610 Failed to stop Quillon Service shop. Following cluster(s) are unreachable: "
              "east,west.\n",
              r.err);
    // Yes: asked again, ignoring the unreachable clusters.
    std::string yes = "y\n";
    r = zebsvc({"-stop", "-force", "shop"}, &yes);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // Prompt and notice share one line because the answer comes from a file, and nothing echoes
    // its newline to the output.
    EXPECT_EQ(0u, r.out.find("Do you want to perform the operation ignoring any unreachable tiers? Continue (y/n)? "
                             "TAQ NOTICE R-16-25-40227 Stop of Quillon Service shop initiated successfully with Task "
                             "Id "))
        << r.out;
    // A second stop waits for a flush.
    r = zebsvc({"-stop", "-ignore", "shop"});
    EXPECT_EQ(1, r.status);
    // The message calls the running stop an 'offline' operation. It bears the same number that a
    // second start gets, so the number alone does not tell the two apart.
    EXPECT_NE(std::string::npos, r.err.find("R-16-25-40289 Another 'offline' operation is already in progress")) << r.err;
    // The flush clears the stop in progress. Without it the next stop would be refused like the
    // one just before.
    r = zebsvc({"-flush", "shop"});
    EXPECT_EQ(0, r.status) << r.err;
    r = zebsvc({"-stop", "-ignore", "shop", "-tag", "night"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("TAQ NOTICE R-16-25-40227 Stop of Quillon Service shop initiated successfully with Task Id "))
        << r.out;
    // With -ignore the first request goes through, so unlike the stop answered with y it leaves no
    // warning about unreachable clusters.
    EXPECT_EQ("", r.err);
}

// Many groups: replies far longer than one piece of log text.
std::string bigConfig()
{
    std::string groups, members;
    // Gives group0 to group99. The checks for group99 and for 101 lines further down depend on
    // this count.
    for (int i = 0; i < 100; ++i) {
        std::string n = "group" + std::to_string(i);
        // The separator goes before each entry except the first, so no comma follows the last one,
        // which JSON would not allow.
        groups += std::string(i ? ",\n" : "") + "   {\"ClusterName\" : \"east\", \"GroupName\" : \"" + n + "\"}";
        members += std::string(i ? ", " : "") + "\"east:" + n + "\"";
    }
    // The raw strings around EAST_UUID end and begin with a double quote, which puts the value in
    // quotes in the JSON. The std::string at the front makes each + join strings, as two literals
    // cannot be added.
    return std::string(R"({
 "TargetClusterName" : "east",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : ")") + EAST_UUID + R"(", "Name" : "east", "ClusterAddresses" : ["127.0.0.1"]}],
  "Hosts" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "NodeName" : "node1", "IPAddresses" : ["127.0.0.1"]}],
  "ServiceGroups" : [
)" + groups + R"(],
  "QuillonServices" : [
   {"Name" : "big", "ControllerCluster" : "east", "ServiceGroupList" : [)" + members + R"(]}]
 }
})";
}

// Uses no fixture, because ZebsvcTest would start its daemon on the default configuration.
TEST(ZebsvcLongReplies, PrintedWhole)
{
    Daemon d;
    ASSERT_TRUE(clitest::startDaemon(d, bigConfig())) << d.output();
    HttpReply plan = curlPost(op("-showplan", "\"big\""));
    // A precondition of the test: the reply has to exceed 8190 characters, more than two pieces of
    // 4095, or printing it whole would say nothing about joining pieces. If the configuration
    // shrinks, the test fails here instead of passing without effect.
    ASSERT_GT(plan.body.size(), 2 * 4095u) << plan.body;
    Result r = clitest::runCommand(ZEBSVC_PROGRAM, {"-showplan", "big", "-json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(plan.body + "\n", r.out);
    HttpReply dump = curlPost("{\"OperationType\" : \"-dump\", \"ObjectType\" : \"ObjectCache\", \"CLIOperation\" : 1}");
    r = clitest::runCommand(ZEBSVC_PROGRAM, {"-dump"});
    EXPECT_EQ(0, r.status) << r.err;
    // The same lower limit for the dump, checked on the printed text this time.
    ASSERT_GT(r.out.size(), 2 * 4095u);
    EXPECT_EQ(dump.body.size() + 1, r.out.size());
    // The last group shows that the end of the dump arrived, which the length alone would not
    // tell.
    EXPECT_NE(std::string::npos, r.out.find("\"GroupName\" : \"group99\"")) << r.out;
    // The table: one row per group, the last one too.
    r = clitest::runCommand(ZEBSVC_PROGRAM, {"-grpstate", "big"});
    EXPECT_EQ(0, r.status) << r.err;
    // One heading line and 100 groups make 101 newlines.
    EXPECT_EQ(101u, count(r.out, "\n")) << r.out;
    // east:group99 has 12 characters, the full width of the Name column in the tables for shop.
    // The blank before the status shows that the column grows with the longest name.
    EXPECT_NE(std::string::npos, r.out.find("east:group99 |UNKNOWN|")) << r.out;
}

TEST(ZebsvcNoDaemon, CannotConnect)
{
    // Puts the sandbox files in place but starts no daemon, so the command finds its files and
    // fails at the connection.
    resetFiles();
    Result r = clitest::runCommand(ZEBSVC_PROGRAM, {"-state", "shop"});
    EXPECT_EQ(1, r.status);
    // The connection error with its address goes to standard output, and just the closing message
    // goes to standard error, where it is compared exactly.
    EXPECT_NE(std::string::npos, r.out.find("R-16-25-32220 Error connecting to ZEB daemon on 127.0.0.1.")) << r.out;
    EXPECT_EQ("TAQ ERROR R-16-25-30302 Cannot connect to ZEB daemon\n", r.err);
    r = clitest::runCommand(ZEBSVC_PROGRAM, {"-dump"});
    EXPECT_EQ(1, r.status);
    // -dump ends with the same message and status as -state, although its reply is otherwise
    // printed as raw data.
    EXPECT_EQ("TAQ ERROR R-16-25-30302 Cannot connect to ZEB daemon\n", r.err);
}

}  // namespace
