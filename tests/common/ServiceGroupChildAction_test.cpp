#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "BizFixture.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;

namespace {

class ChildActionTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        // Created before the directories below, because log_dir() dereferences home.
        home = std::make_unique<zebtest::TempDir>("zebaction");
        mkdir((home->path() + "/bin").c_str(), 0755);
        mkdir(log_dir().c_str(), 0755);
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with the
        // cluster pointers still null.
        ASSERT_TRUE(zebtest::installStandin("zebaction.pl", home->path() + "/bin"));
        setenv("ZEB_HOME", home->path().c_str(), 1);
        setenv("ZEB_STANDIN_LOG", log_dir().c_str(), 1);
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        svc = service("S", "north");
    }

    // The environment belongs to the whole process; left set, these variables would point later
    // tests at this test's scratch directory.
    void TearDown() override
    {
        unsetenv("ZEB_HOME");
        unsetenv("ZEB_STANDIN_LOG");
        BizTest::TearDown();
    }

    std::string log_dir() const { return home->path() + "/log"; }

    // Makes an online parent with script, path and user all configured. The false passed to
    // set_child_action_script turns the action on; a later call with true takes it away again.
    ServiceGroup* parent_on(Cluster* c, const char* name, const char* user = "u1")
    {
        ServiceGroup* p = group(c, name, svc, SERVICE_GROUP_STATE_ONLINE);
        p->set_child_action_script("ChildRecoveryAction", false);
        // The space in the path shows whether the script receives it as one word.
        p->set_child_action_recovery_script("/srv/my script.sh");
        p->set_child_action_user(user);
        return p;
    }

    // The script's recorded calls, after giving a background start time to run.
    std::vector<zebtest::ArgVector> script_calls(size_t expected)
    {
        // A call that should not happen cannot be waited for, so an expected count of 0 sleeps 300
        // ms and then reads whatever was logged.
        if (expected > 0)
            return zebtest::waitForStandinCalls(log_dir(), "zebaction.pl", expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return zebtest::standinCalls(log_dir(), "zebaction.pl");
    }

    std::string handle(const std::string& objects, const char* sender)
    {
        Parsed p = parse_object("{\"Objects\":" + objects + "}");
        VList* list = p.object() != nullptr ? p.object()->inquire("Objects", false)->getvlist() : nullptr;
        return take_text(ServiceGroup::execute_child_action_script_local(list, "-execute-child-action", sender));
    }

    // Names go into the JSON unescaped, so they must not contain quotes or backslashes.
    static std::string request(const char* parent, const char* child, const char* event)
    {
        return std::string("[{\"ObjectName\":\"") + parent + "\",\"Attributes\":[{\"AttributeName\":\"ChildGroup\","
               "\"Value\":\"" + child + "\"},{\"AttributeName\":\"ChildEvent\",\"Value\":\"" + event + "\"}]}]";
    }

    std::unique_ptr<zebtest::TempDir> home;
    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
    QuillonService* svc = nullptr;
};

using Args = zebtest::ArgVector;

}  // namespace

// Both names carry characters a shell would interpret; they must arrive unchanged, each as a
// single word after its option.
TEST_F(ChildActionTest, RecoveryOverASoftLinkRunsTheScriptWithUnchangedArguments)
{
    ServiceGroup* p = parent_on(east, "p $(touch pwned); x");
    ServiceGroup* c = group(east, "c'\"", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, c, "soft");
    p->execute_child_action_script(c, SG_RECOVERED);
    auto calls = script_calls(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((Args{"zebaction.pl", "-recovery", "-parent", "east:p $(touch pwned); x", "-child", "east:c'\"",
                    "-dep", "soft", "-user", "u1", "-file", "/srv/my script.sh"}),
              calls[0]);
    EXPECT_EQ(1u, zebdouble::log_count(50100));
    // Had a shell expanded $(touch pwned), the file would now be in the working directory.
    struct stat st;
    EXPECT_NE(0, stat("pwned", &st));
}

// An empty user removes the option together with its value: the call shrinks from 12 words to 10,
// with no empty word left behind.
TEST_F(ChildActionTest, NoUserArgumentWhenTheUserIsEmpty)
{
    ServiceGroup* p = parent_on(east, "p", "");
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, c, "soft");
    EXPECT_TRUE(p->execute_child_action_script_local(c, SG_RECOVERED));
    auto calls = script_calls(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((Args{"zebaction.pl", "-recovery", "-parent", "east:p", "-child", "east:c", "-dep", "soft", "-file",
                    "/srv/my script.sh"}),
              calls[0]);
}

// Four triggers, each lacking one condition: a firm link, an event other than recovery, no child,
// and an action switched off. One look at the script log at the end covers them all.
TEST_F(ChildActionTest, NothingRunsForOtherLinksEventsOrWithoutTheAction)
{
    ServiceGroup* p = parent_on(east, "p");
    ServiceGroup* firm = group(east, "firm", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* soft = group(east, "soft", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, firm, "firm");
    link(p, soft, "soft");
    p->execute_child_action_script(firm, SG_RECOVERED);
    p->execute_child_action_script(soft, SG_FAULTED);
    p->execute_child_action_script(nullptr, SG_RECOVERED);
    p->set_child_action_script("ChildRecoveryAction", true);
    p->execute_child_action_script(soft, SG_RECOVERED);
    EXPECT_TRUE(script_calls(0).empty());
    // The texts prove that each refusal had its own reason, which the absence of calls alone would
    // not show.
    std::string log = zebdouble::all_log_text();
    EXPECT_NE(std::string::npos, log.find("Action Scripts are not supported for 'firm' dependencies."));
    EXPECT_NE(std::string::npos, log.find("Action Scripts are supported only for '-recovery' event."));
    EXPECT_NE(std::string::npos, log.find("ChildRecoveryAction is not configured for service group 'east:p'."));
    EXPECT_EQ(1u, zebdouble::log_count(50093));
}

TEST_F(ChildActionTest, ParentOnAnotherClusterGetsARequest)
{
    ServiceGroup* p = parent_on(west, "p");
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, c, "soft");
    // Drops what the set-up recorded, so that posts[0] is the request made by the next call.
    clear_records();
    p->execute_child_action_script(c, SG_RECOVERED);
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_EQ("{\"OperationType\" : \"-execute-child-action\",\n\"ObjectType\" : \"ServiceGroup\",\n"
              "\"IsOperationList\" : 0,\n\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n"
              "\"SourceMajorVersion\" : 393218,\n\"SourceMaintVersion\" : 0,\n\"Objects\" : [{\"ObjectName\" : "
              "\"west:p\",\n\"Attributes\" : [{\"AttributeName\" : \"ChildGroup\",\n\"Value\" : \"east:c\"}, "
              "{\"AttributeName\" : \"ChildEvent\",\n\"Value\" : \"-recovery\"}]}]}",
              zebdouble::rec().posts[0].text);
    EXPECT_EQ(1u, zebdouble::log_count(50091));
    // The first attempt logged 50091 for a request handed over; a failing transport gives 50085
    // instead, and the script is not run locally as a fallback.
    zebdouble::rec().transport_fails = true;
    p->execute_child_action_script(c, SG_RECOVERED);
    EXPECT_EQ(1u, zebdouble::log_count(50085));
    EXPECT_TRUE(script_calls(0).empty());
}

// The sender must control a service that holds both parent and child. S holds both and is
// controlled by north, so hosting the child does not entitle west.
TEST_F(ChildActionTest, RequestRunsOnlyForTheControllerOfAServiceHoldingBothGroups)
{
    ServiceGroup* p = parent_on(east, "p");
    ServiceGroup* c = group(west, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, c, "soft");
    const std::string ok =
        "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :0, \"Message\": \"Initiated '-recovery' action script for "
        "service group 'east:p' successfully\", \"Errno\": 0, \"MessageId\": 50090, \"CategoryId\": 25, "
        "\"Arguments\": [\n\"-recovery\",\n\"east:p\"\n]}\n],\n\"ExitCode\" : 0\n}\n]\n";
    // west only hosts the child: refused.
    std::string refused = handle(request("east:p", "west:c", "-recovery"), "west");
    EXPECT_NE(std::string::npos, refused.find("\"MessageId\": 50089")) << refused;
    EXPECT_EQ(1u, zebdouble::log_count(40994));
    // Read before the accepted request, since the log directory keeps adding up; the single call
    // counted at the end then belongs to north.
    EXPECT_TRUE(script_calls(0).empty());
    // north controls S.
    EXPECT_EQ(ok, handle(request("east:p", "west:c", "-recovery"), "north"));
    EXPECT_EQ(1u, script_calls(1).size());
}

TEST_F(ChildActionTest, RequestErrors)
{
    ServiceGroup* p = parent_on(east, "p");
    ServiceGroup* c = group(west, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    link(p, c, "soft");
    // "-fault" is a known event and is answered with 50090, yet starts no script, while "-restart"
    // is rejected with 50087 and exit code 1.
    std::string fault = handle(request("east:p", "west:c", "-fault"), "north");
    EXPECT_NE(std::string::npos, fault.find("\"MessageId\": 50090")) << fault;
    EXPECT_NE(std::string::npos, fault.find("\"-fault\"")) << fault;
    EXPECT_EQ("[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": \"Error invoking 'execute-child-action' "
              "operation. Event '-restart' is not supported \", \"Errno\": 0, \"MessageId\": 50087, \"CategoryId\": "
              "25, \"Arguments\": [\n\"execute-child-action\",\n\"-restart\"\n]}\n],\n\"ExitCode\" : 1\n}\n]\n",
              handle(request("east:p", "west:c", "-restart"), "north"));
    EXPECT_NE(std::string::npos, handle(request("east:zz", "west:c", "-recovery"), "north").find("50088"));
    std::string unknown_child = handle(request("east:p", "west:zz", "-recovery"), "north");
    EXPECT_NE(std::string::npos, unknown_child.find("\"west:zz\"")) << unknown_child;
    EXPECT_NE(std::string::npos,
              take_text(ServiceGroup::execute_child_action_script_local(nullptr, "-execute-child-action", "north"))
                  .find("Invalid request. Object not found for Operation type '-execute-child-action'."));
    // A parent without a child names nothing to run: no reply text.
    EXPECT_EQ("<none>", handle("[{\"ObjectName\":\"east:p\"}]", "north"));
    EXPECT_TRUE(script_calls(0).empty());
}

// Names around the longest command text that fits: every call of the script
// carries all its arguments (-user and -file last) or none is made.
TEST_F(ChildActionTest, LongGroupNameRunsTheScriptWholeOrNotAtAll)
{
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    // Keyed by the full parent name, which is word 3 of a recorded call, after the script name,
    // "-recovery" and "-parent".
    std::map<std::string, Args> want;
    std::vector<size_t> lengths = {3000, 4040, 6000};
    // Steps of two across the expected limit: 71 lengths, 74 with the three above.
    for (size_t len = 3860; len <= 4000; len += 2)
        lengths.push_back(len);
    for (size_t len : lengths) {
        std::string name = "p'\"$ " + std::string(len, 'A');
        ServiceGroup* p = parent_on(east, name.c_str());
        link(p, c, "soft");
        // True is expected at every length, so the result does not tell whether the script ran;
        // only the recorded calls do.
        EXPECT_TRUE(p->execute_child_action_script_local(c, SG_RECOVERED));
        want["east:" + name] = Args{"zebaction.pl", "-recovery", "-parent", "east:" + name, "-child", "east:c",
                                    "-dep", "soft", "-user", "u1", "-file", "/srv/my script.sh"};
    }
    // Waits for the first call; the next read pauses again so that the other background starts can
    // finish logging.
    EXPECT_LE(1u, script_calls(1).size()) << "even the shortest name did not run";
    auto calls = script_calls(0);
    EXPECT_GT(lengths.size(), calls.size()) << "even the longest name ran";
    for (const auto& got : calls) {
        // The size check guards got[3], and the ASSERT below stops before w is dereferenced at the
        // end of the map.
        auto w = got.size() > 3 ? want.find(got[3]) : want.end();
        ASSERT_NE(want.end(), w) << "a call with a cut parent name: " << got.size() << " words";
        EXPECT_EQ(w->second, got) << "for the parent name of " << got[3].size() << " characters";
    }
}
