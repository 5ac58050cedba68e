#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "BizFixture.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;

namespace {

// The disaster-recovery script is the stand-in under a scratch ZEB_HOME; its
// exit status per option comes from the environment.
class ServiceGroupDRTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        home = std::make_unique<zebtest::TempDir>("zebdr");
        mkdir((home->path() + "/bin").c_str(), 0755);
        mkdir(log_dir().c_str(), 0755);
        ASSERT_TRUE(zebtest::installStandin("zebdr.pl", home->path() + "/bin"));
        setenv("ZEB_HOME", home->path().c_str(), 1);
        setenv("ZEB_STANDIN_LOG", log_dir().c_str(), 1);
        // Tests set these and TearDown leaves them in place, so a yes from one test would
        // otherwise carry over into the next.
        for (const char* v : {"ZEB_STANDIN_DR_TAKEOVER", "ZEB_STANDIN_DR_AUTHORITY", "ZEB_STANDIN_DR_SWITCH",
                              "ZEB_STANDIN_DR_PLAIN"})
            unsetenv(v);
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        svc = service("S", "east");
        gg = group(east, "gg", svc, SERVICE_GROUP_STATE_OFFLINE);
        // Without this flag the group counts as local and the script is not asked at all.
        gg->set_global_flag(1);
        clear_records();
    }

    void TearDown() override
    {
        unsetenv("ZEB_HOME");
        unsetenv("ZEB_STANDIN_LOG");
        BizTest::TearDown();
    }

    std::string log_dir() const { return home->path() + "/log"; }

    // The recorded calls, sorted (files are not in call order).
    std::vector<zebtest::ArgVector> calls()
    {
        auto c = zebtest::standinCalls(log_dir(), "zebdr.pl");
        std::sort(c.begin(), c.end());
        return c;
    }

    // The list is part of the parsed object, so p has to outlive its use. The text must contain
    // "Objects", as the result of inquire is used unchecked.
    static VList* objects_of(Parsed& p) { return p.object()->inquire("Objects", false)->getvlist(); }

    std::unique_ptr<zebtest::TempDir> home;
    Cluster* east = nullptr;
    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup* gg = nullptr;
};

using Args = zebtest::ArgVector;

}  // namespace

// With the flag cleared the answer is "-online" straight away, without a single question.
TEST_F(ServiceGroupDRTest, LocalGroupNeverRunsTheScript)
{
    gg->set_global_flag(0);
    EXPECT_STREQ("-online", gg->zebdr_operations(nullptr, nullptr));
    EXPECT_TRUE(calls().empty());
}

// A yes to the first question settles the matter: "-authority" is not asked, and 50001 records the
// reason.
TEST_F(ServiceGroupDRTest, TakeoverWhenTheRemoteClusterIsDown)
{
    setenv("ZEB_STANDIN_DR_TAKEOVER", "0", 1);
    EXPECT_STREQ("-takeover", gg->zebdr_operations(nullptr, nullptr));
    EXPECT_EQ((std::vector<Args>{{"zebdr.pl", "gg", "-takeover"}}), calls());
    EXPECT_EQ(1u, zebdouble::log_count(50001));
}

TEST_F(ServiceGroupDRTest, TakeoverWhenNoClusterHasAuthority)
{
    setenv("ZEB_STANDIN_DR_AUTHORITY", "0", 1);
    EXPECT_STREQ("-takeover", gg->zebdr_operations(nullptr, nullptr));
    // The takeover question got a no, so authority was asked as well. The result is the same
    // "-takeover", and only 50002 tells the two cases apart. The list is in sorted order, not in
    // the order of asking.
    EXPECT_EQ((std::vector<Args>{{"zebdr.pl", "gg", "-authority"}, {"zebdr.pl", "gg", "-takeover"}}), calls());
    EXPECT_EQ(1u, zebdouble::log_count(50002));
}

TEST_F(ServiceGroupDRTest, SwitchAskedOnlyWhenRequested)
{
    setenv("ZEB_STANDIN_DR_SWITCH", "0", 1);
    EXPECT_STREQ("-online", gg->zebdr_operations(nullptr, nullptr));
    // The script would agree to a switch, but nobody requested one: just takeover and authority
    // were asked.
    EXPECT_EQ(2u, calls().size());
    EXPECT_EQ(1u, zebdouble::log_count(50004));

    NVList args(false, false);
    args.append("-switch", nullptr, true);
    EXPECT_STREQ("-switch", gg->zebdr_operations(&args, nullptr));
    // Two earlier calls plus three new ones, as the requested switch adds its own question after
    // two refusals.
    EXPECT_EQ(5u, calls().size());
    EXPECT_EQ(1u, zebdouble::log_count(50003));

    // Without arguments the task's options are read.
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    task.add_operation_option("-switch");
    Subtask* st = task.add_subtask("ServiceGroup", "east:gg", "east:gg", "online", "TAQ");
    EXPECT_STREQ("-switch", gg->zebdr_operations(nullptr, st));
    // Arguments given without the option: no switch, whatever the task says.
    NVList none(false, false);
    EXPECT_STREQ("-online", gg->zebdr_operations(&none, st));
}

// A switch is requested so that all three questions come up; a script that cannot be started must
// not pass for a yes to any of them.
TEST_F(ServiceGroupDRTest, ScriptThatCannotRunCountsAsNo)
{
    setenv("ZEB_HOME", (home->path() + "/missing").c_str(), 1);
    NVList args(false, false);
    args.append("-switch", nullptr, true);
    EXPECT_STREQ("-online", gg->zebdr_operations(&args, nullptr));
}

TEST_F(ServiceGroupDRTest, GroupNameReachesTheScriptAsOneWord)
{
    ServiceGroup* odd = group(east, "a b;$(touch x)'\"", svc, SERVICE_GROUP_STATE_OFFLINE);
    odd->set_global_flag(1);
    odd->zebdr_operations(nullptr, nullptr);
    auto c = calls();
    // Takeover and authority are both asked, because neither gets a yes. Word 1 of a call is the
    // group name.
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ("a b;$(touch x)'\"", c[0][1]);
    struct stat st;
    EXPECT_NE(0, stat("x", &st));
}

// The query comes from west, so the answer is posted to u-west and the function itself returns
// null.
TEST_F(ServiceGroupDRTest, GlobalStateQueryAnsweredToTheSender)
{
    setenv("ZEB_STANDIN_DR_TAKEOVER", "0", 1);
    Parsed q = parse_object(
        "{\"Objects\":[{\"ObjectName\":\"q\",\"Attributes\":[{\"AttributeName\":\"GroupName\",\"Value\":\"gg\"},"
        "{\"AttributeName\":\"ClusterName\",\"Value\":\"east\"},{\"AttributeName\":\"ZebName\",\"Value\":\"S\"}]}]}");
    NVList opts(false, true);
    opts.append("-takeover", nullptr, true);
    // This option is sent back in the answer but is not given to the script, whose only recorded
    // call has "-takeover" alone.
    opts.append("-ignore", nullptr, true);
    EXPECT_EQ(nullptr, ServiceGroup::zebd_find_gsgstate(objects_of(q), "west", &opts));
    EXPECT_EQ((std::vector<Args>{{"zebdr.pl", "gg", "-takeover"}}), calls());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    // The yes from the script, exit status 0, appears as GSTATE 0; the no further down appears as
    // 1.
    EXPECT_EQ("{\"OperationType\" : \"-globalsgstate-ack\",\n\"ObjectType\" : \"QuillonService\",\n"
              "\"IsOperationList\" : 0,\n\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n"
              "\"SourceMajorVersion\" : 393218,\n\"SourceMaintVersion\" : 0,\n\"OperationOptions\" : [\"-takeover\",\n"
              "\"-ignore\"],\n\"Objects\" : [{\"ObjectName\" : \"GlobalSgState\",\n\"Attributes\" : "
              "[{\"AttributeName\" : \"GSTATE\",\n\"Value\" : 0}, {\"AttributeName\" : \"ZebName\",\n\"Value\" : "
              "\"S\"}]}]}",
              zebdouble::rec().posts[0].text);
    EXPECT_EQ(1u, zebdouble::log_count(50025));

    // Without "-takeover" the script is asked with the group alone; it says no.
    clear_records();
    EXPECT_EQ(nullptr, ServiceGroup::zebd_find_gsgstate(objects_of(q), "west", nullptr));
    EXPECT_EQ(1u, zebdouble::log_count(50024));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    // The closing brace in the search text keeps a longer number starting with 1 from matching.
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"GSTATE\",\n\"Value\" : 1}"));
    auto c = calls();
    // Searched rather than compared as a whole, since the call from the first query is still in
    // the log.
    EXPECT_NE(c.end(), std::find(c.begin(), c.end(), Args{"zebdr.pl", "gg"}));
}

// The script runs although the sender cannot be resolved; the missing cluster only prevents the
// answer from being posted.
TEST_F(ServiceGroupDRTest, QueryFromAnUnknownClusterRunsTheScriptButSendsNothing)
{
    Parsed q = parse_object(
        "{\"Objects\":[{\"ObjectName\":\"q\",\"Attributes\":[{\"AttributeName\":\"GroupName\",\"Value\":\"gg\"},"
        "{\"AttributeName\":\"ClusterName\",\"Value\":\"east\"},{\"AttributeName\":\"ZebName\",\"Value\":\"S\"}]}]}");
    ServiceGroup::zebd_find_gsgstate(objects_of(q), "nowhere", nullptr);
    EXPECT_EQ(1u, calls().size());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ServiceGroupDRTest, QueryForAGroupThatIsNotALocalGlobalGroupRunsNothing)
{
    ServiceGroup* plain = group(east, "plain", svc, SERVICE_GROUP_STATE_OFFLINE);
    (void)plain;
    // Global, but on west: the flag alone is not enough, the group must also be on the local
    // cluster.
    group(west, "remote", svc, SERVICE_GROUP_STATE_OFFLINE)->set_global_flag(1);
    for (const char* g : {"plain", "nosuch"}) {
        Parsed q = parse_object(std::string("{\"Objects\":[{\"ObjectName\":\"q\",\"Attributes\":[{\"AttributeName\":"
                                            "\"GroupName\",\"Value\":\"") +
                                g +
                                "\"},{\"AttributeName\":\"ClusterName\",\"Value\":\"east\"},{\"AttributeName\":"
                                "\"ZebName\",\"Value\":\"S\"}]}]}");
        ServiceGroup::zebd_find_gsgstate(objects_of(q), "west", nullptr);
    }
    Parsed r = parse_object(
        "{\"Objects\":[{\"ObjectName\":\"q\",\"Attributes\":[{\"AttributeName\":\"GroupName\",\"Value\":\"remote\"},"
        "{\"AttributeName\":\"ClusterName\",\"Value\":\"west\"},{\"AttributeName\":\"ZebName\",\"Value\":\"S\"}]}]}");
    ServiceGroup::zebd_find_gsgstate(objects_of(r), "west", nullptr);
    EXPECT_TRUE(calls().empty());
    // One refusal each for plain, nosuch and remote. All three are still answered, with -1, which
    // differs from the yes and no values.
    EXPECT_EQ(3u, zebdouble::log_count(40992));
    ASSERT_EQ(3u, zebdouble::rec().posts.size());
    for (const auto& p : zebdouble::rec().posts)
        EXPECT_NE(std::string::npos, p.text.find("\"GSTATE\",\n\"Value\" : -1}")) << p.text;
}

// The cluster name is a number, "ZebName" is absent and the second list entry is no object. The
// sender still gets one answer, which leaves out the name it did not supply.
TEST_F(ServiceGroupDRTest, IncompleteQueryIsAnsweredWithoutTheScript)
{
    Parsed q = parse_object(
        "{\"Objects\":[{\"ObjectName\":\"q\",\"Attributes\":[{\"AttributeName\":\"GroupName\",\"Value\":\"gg\"},"
        "{\"AttributeName\":\"ClusterName\",\"Value\":7}]}, 5]}");
    ServiceGroup::zebd_find_gsgstate(objects_of(q), "west", nullptr);
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"GSTATE\",\n\"Value\" : 0}"));
    EXPECT_EQ(std::string::npos, zebdouble::rec().posts[0].text.find("ZebName"));

    // With no list at all the error comes back as reply text instead of a post. The cast is needed
    // because take_text is given a non-const pointer.
    EXPECT_EQ("[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": \"No Global Group found\", \"Errno\": 0, "
              "\"MessageId\": 50063, \"CategoryId\": 25, \"Arguments\": [\n\n]}\n]\n}\n]\n",
              take_text(const_cast<char*>(ServiceGroup::zebd_find_gsgstate(nullptr, "west", nullptr))));
}
