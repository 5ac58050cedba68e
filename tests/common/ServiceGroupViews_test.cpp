#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "BizFixture.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;

namespace {

class ServiceGroupViewsTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        // West has no type of its own, and the state view must still print "TAQ" for its groups.
        west->set_cluster_type(nullptr);
        north->add_ip("10.0.0.9");
        // While the virtual address is available, the views give the address added above for
        // north. One test switches this off to get the last working address instead.
        north->cluster_vip_available(true);
        svc = service("S", "north");
        g1 = group(west, "g1", svc, SERVICE_GROUP_STATE_ONLINE);
        g2 = group(west, "g2", svc, SERVICE_GROUP_STATE_OFFLINE);
        g3 = group(west, "g3", svc, SERVICE_GROUP_STATE_OFFLINE);
        // g1 is the parent and g2 the child. g3 stays unlinked and serves as the group without
        // dependencies.
        link(g1, g2, "firm");
        VList nodes;
        nodes.append(bo_strdup("n1"), 0);
        // The local list is gone when SetUp returns, but the tests read the nodes later, so the
        // group must not depend on this object staying alive.
        g2->set_faulted_node_list(&nodes);
        // Set so that ValueView can ask for it by name and show that it is left out of the answer.
        g1->set_child_action_pwd("pw-never-shown");
        clear_records();
    }

    // Allocates a list of names without values. The caller owns it, which is why the tests put it
    // straight into a unique_ptr.
    static NVList* names(std::initializer_list<const char*> list)
    {
        NVList* n = new NVList(false, true);
        for (const char* s : list)
            n->append(s, nullptr, true);
        return n;
    }

    // One entry of the "ErrorMessages" array inside a view. Its layout differs from the
    // stand-alone error answer that DependencyView expects for an empty name list.
    static std::string error_entry(s32 id, const std::string& message, const std::string& arg)
    {
        return "{\"Severity\" : 1,\n\"Message\" : \"" + message + "\",\n\"Errno\" : 0,\n\"MessageId\" : " +
               std::to_string(id) + ",\n\"CategoryId\" : 25,\n\"Arguments\" : [\"" + arg + "\"]}";
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup *g1 = nullptr, *g2 = nullptr, *g3 = nullptr;
};

}  // namespace

// An unknown name adds an error entry but does not spoil the answer: the exit code stays 0 and the
// controller entry lists just the two groups that were found. FaultedNodeList appears for g2
// alone, as g1 has none.
TEST_F(ServiceGroupViewsTest, StateViewWithControllerOfAThirdCluster)
{
    std::unique_ptr<NVList> n(names({"west:g1", "west:nope", "west:g2"}));
    std::string expected =
        "{\"ServiceGroups\" : [{\"Name\" : \"west:g1\",\n\"State\" : 4,\n\"ClusterType\" : \"TAQ\"}, "
        "{\"Name\" : \"west:g2\",\n\"State\" : 1,\n\"ClusterType\" : \"TAQ\",\n\"FaultedNodeList\" : [\"n1\"]}],\n"
        "\"ErrorMessages\" : [" +
        error_entry(50061, "Service Group west:nope does not exist", "west:nope") +
        "],\n\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\"],\n"
        "\"ControllerClusters\" : [{\"Name\" : \"north\",\n\"ClusterAddresses\" : [\"10.0.0.9\"],\n"
        "\"ObjectNames\" : [\"west:g1\", \"west:g2\"]}],\n\"ExitCode\" : 0}";
    EXPECT_EQ(expected, take_text(ServiceGroup::get_state_JSON(n.get())));
}

TEST_F(ServiceGroupViewsTest, ControllerReachedAtItsLastWorkingAddressOrNotListedWhenLocal)
{
    north->cluster_vip_available(false);
    north->set_lastworking_ipaddr("192.0.2.7");
    std::unique_ptr<NVList> n(names({"west:g3"}));
    std::string text = take_text(ServiceGroup::get_state_JSON(n.get()));
    EXPECT_NE(std::string::npos,
              text.find("\"ControllerClusters\" : [{\"Name\" : \"north\",\n\"ClusterAddresses\" : [\"192.0.2.7\"],\n"
                        "\"ObjectNames\" : [\"west:g3\"]}]"))
        << text;
    // The local cluster controls the service: no controller entry.
    svc->set_controller_cluster("east");
    text = take_text(ServiceGroup::get_state_JSON(n.get()));
    EXPECT_NE(std::string::npos, text.find("\"ControllerClusters\" : [],")) << text;
}

// The services are destroyed before the groups and created again after them. A null name list on
// the empty registry gives the usual members with empty arrays, one error and exit code 1.
TEST_F(ServiceGroupViewsTest, StateViewOfAnEmptyRegistry)
{
    QuillonService::destroy();
    ServiceGroup::destroy();
    ServiceGroup::init();
    QuillonService::init();
    EXPECT_EQ("{\"ServiceGroups\" : [],\n\"ErrorMessages\" : [{\"Severity\" : 1,\n\"Message\" : \"No Service Groups "
              "are configured\",\n\"Errno\" : 0,\n\"MessageId\" : 50064,\n\"CategoryId\" : 25,\n\"Arguments\" : "
              "[]}],\n\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\"],\n\"ControllerClusters\" : [],\n"
              "\"ExitCode\" : 1}",
              take_text(ServiceGroup::get_state_JSON(nullptr)));
}

// For g1 the attributes VMState, Missing and ChildActionPassword are left out without an error
// entry. An unknown group does get an entry, while the record for g2 lacks "AttributeNames" and
// leaves no trace. Exit code 0 needs at least one group in the result, as the last case shows.
TEST_F(ServiceGroupViewsTest, ValueView)
{
    Parsed objs = parse_object(
        "{\"Objects\":[{\"ObjectName\":\"west:g1\",\"AttributeNames\":[\"State\",\"GroupName\",\"VMState\",\"Missing\","
        "\"ChildActionPassword\"]},{\"ObjectName\":\"west:zz\",\"AttributeNames\":[\"State\"]},"
        "{\"ObjectName\":\"west:g2\"}]}");
    ASSERT_NE(nullptr, objs.object());
    VList* objects = objs.object()->inquire("Objects", false)->getvlist();
    std::string expected = "{\"ServiceGroups\" : [{\"Name\" : \"west:g1\",\n\"State\" : 4,\n\"GroupName\" : \"g1\"}],\n"
                           "\"ErrorMessages\" : [" +
                           error_entry(50061, "Service Group west:zz does not exist", "west:zz") +
                           "],\n\"ExitCode\" : 0}";
    EXPECT_EQ(expected, take_text(ServiceGroup::get_value_JSON(objects, nullptr)));
    EXPECT_EQ("<none>", take_text(ServiceGroup::get_value_JSON(nullptr, nullptr)));

    // A record without "AttributeNames" alone: no record, no error, exit code 1.
    Parsed only = parse_object("{\"Objects\":[{\"ObjectName\":\"west:g2\"}]}");
    EXPECT_EQ("{\"ServiceGroups\" : [],\n\"ErrorMessages\" : [],\n\"ExitCode\" : 1}",
              take_text(ServiceGroup::get_value_JSON(only.object()->inquire("Objects", false)->getvlist(), nullptr)));
}

// The same link is reported under both its ends, so g1 and g2 carry an identical dependency
// record. The results follow the order of the request, and so do the errors: 50062 for the
// unlinked g3, then 50061 for the unknown zz.
TEST_F(ServiceGroupViewsTest, DependencyView)
{
    std::unique_ptr<NVList> n(names({"west:g2", "west:g1", "west:g3", "west:zz"}));
    std::string dep = "{\"ParentSG\" : \"west:g1\",\n\"ChildSG\" : \"west:g2\",\n\"FaultPolicy\" : \"firm\"}";
    std::string expected = "{\"ServiceGroups\" : [{\"Name\" : \"west:g2\",\n\"Dependencies\" : [" + dep +
                           "]}, {\"Name\" : \"west:g1\",\n\"Dependencies\" : [" + dep + "]}],\n\"ErrorMessages\" : [" +
                           error_entry(50062, "No dependencies configured for Service Group west:g3", "west:g3") +
                           ", " + error_entry(50061, "Service Group west:zz does not exist", "west:zz") +
                           "],\n\"ExitCode\" : 0}";
    EXPECT_EQ(expected, take_text(ServiceGroup::get_dependency_JSON(n.get())));

    std::unique_ptr<NVList> none(names({}));
    EXPECT_EQ("[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": \"Cluster:Service_Group name is not "
              "specified\", \"Errno\": 0, \"MessageId\": 50060, \"CategoryId\": 25, \"Arguments\": [\n\n]}\n],\n"
              "\"ExitCode\" : 1\n}\n]\n",
              take_text(ServiceGroup::get_dependency_JSON(none.get())));
}

// Unlike the other views, this one has no "ExitCode" member.
TEST_F(ServiceGroupViewsTest, SlaViewOfAnUnknownGroup)
{
    std::unique_ptr<NVList> n(names({"west:zz"}));
    EXPECT_EQ("{\"ServiceGroups\" : [],\n\"ErrorMessages\" : [" +
                  error_entry(50061, "Service Group west:zz does not exist", "west:zz") + "]}",
              take_text(ServiceGroup::get_showsla_JSON(n.get())));
}

// The script runs through the product's perl, which lives under /opt: the
// view is taken in a private mount namespace and written to a file.
class SlaScript : public ServiceGroupViewsTest {
protected:
    std::string run(const std::string& output, ServiceGroup* g)
    {
        zebtest::TempDir home("zebsla");
        mkdir((home.path() + "/bin").c_str(), 0755);
        mkdir((home.path() + "/log").c_str(), 0755);
        EXPECT_TRUE(zebtest::installStandin("zeb_show_sla.pl", home.path() + "/bin"));
        std::string result = home.file("view.json");
        int rc = zebtest::runInPrivateMounts({"/opt"}, [&]() {
            mkdir("/opt/ZELKkolqh", 0755);
            mkdir("/opt/ZELKkolqh/bin", 0755);
            if (!zebtest::installStandin("perl", "/opt/ZELKkolqh/bin"))
                return 2;
            setenv("ZEB_HOME", home.path().c_str(), 1);
            setenv("ZEB_STANDIN_STDOUT", output.c_str(), 1);
            setenv("ZEB_STANDIN_LOG", (home.path() + "/log").c_str(), 1);
            std::unique_ptr<NVList> n(names({g->name()}));
            return zebtest::writeFile(result, take_text(ServiceGroup::get_showsla_JSON(n.get()))) ? 0 : 3;
        });
        EXPECT_EQ(0, rc);
        auto calls = zebtest::standinCalls(home.path() + "/log", "zeb_show_sla.pl");
        EXPECT_EQ(1u, calls.size());
        // The expectation on the size does not end the function, so the first call may only be
        // read if there is one.
        if (!calls.empty()) {
            EXPECT_EQ((zebtest::ArgVector{"zeb_show_sla.pl", g->group_name()}), calls[0]);
        }
        // Read before the return leaves the scope of the temporary directory that holds the file.
        return zebtest::readFile(result);
    }

    // The expected view for west:g1. The lags are passed as ready-made JSON strings, quotes
    // included, and the point must already be escaped.
    static std::string view(const std::string& point, const std::string& lags, const char* startup = "N/A")
    {
        return std::string("{\"ServiceGroups\" : [{\"SLAINFO\" : [{\"GroupName\" : \"west:g1\",\n\"StartupTime\" : \"") +
               startup + "\",\n\"AppRecoveryPoint\" : \"" + point + "\",\n\"ReplicationLagInfo\" : [" + lags +
               "]}]}],\n\"ErrorMessages\" : []}";
    }
};

// The first equals sign ends the RPO label and the second ends the recovery point. What follows is
// split at line breaks and the blank line is dropped, giving lag1, lag 2 and lag\3. Quotes and
// backslashes are then escaped for JSON.
TEST_F(SlaScript, OutputSplitIntoRecoveryPointAndLagLinesAndEscaped)
{
    EXPECT_EQ(view("2024-01-01 10:00 \\\"x\\\"", "\"lag1\", \"lag 2\", \"lag\\\\3\""),
              run("RPO=2024-01-01 10:00 \"x\"=lag1\nlag 2\n\nlag\\3\n", g1));
}

// Without a second equals sign there is nothing to split off, so the line break stays in the
// recovery point as an escaped \n and the lag list is empty.
TEST_F(SlaScript, SingleEqualsSignKeepsEverythingInTheRecoveryPoint)
{
    EXPECT_EQ(view("10:00\\nnext line", ""), run("RPO=10:00\nnext line", g1));
}

// No output still gives a complete record, with N/A as the recovery point and no lag lines.
TEST_F(SlaScript, EmptyOutput)
{
    EXPECT_EQ(view("N/A", ""), run("", g1));
}
