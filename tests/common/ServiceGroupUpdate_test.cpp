/*
 * Feeds JSON state reports into ServiceGroup::update and checks both the groups changed here and
 * the operations sent on to other clusters. Who reports and who controls the service decide the
 * outcome: a report from the local cluster east is passed to a remote controller, while a peer's
 * report changes the groups and goes no further. The tests write their input with state() and
 * apply(), and compare what was posted with exact text built from kHead and forwarded(). Two tests
 * also place east inside a virtual machine and follow the count of online groups kept for that
 * machine.
 */
#include <string>

#include "BizFixture.h"

using namespace biztest;

namespace {

class ServiceGroupUpdateTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // local
        west = cluster("u-west", "west");
        // Three clusters are needed so that the local cluster, the reporting peer and the
        // controller can all be different ones.
        north = cluster("u-north", "north");
    }

    // Applies an update whose "Objects" are given as JSON text.
    std::string apply(const std::string& objects, bool is_cli_op, const char* sender = nullptr)
    {
        // The list handed to update() lives inside p, so p has to stay in scope until the call has
        // returned. If the text does not parse, the expectation records it and update() gets a
        // null list instead of a crash here.
        Parsed p = parse_object("{\"Objects\":" + objects + "}");
        EXPECT_NE(nullptr, p.object()) << objects;
        NVElem* o = p.object() != nullptr ? p.object()->inquire("Objects", false) : nullptr;
        return take_text(ServiceGroup::update(o != nullptr ? o->getvlist() : nullptr, is_cli_op, sender));
    }

    // Builds one incoming record that holds nothing but a state. In these tests 4 is online and 1
    // is offline; 6 also counts as online in the group count.
    static std::string state(const char* fq, s32 s)
    {
        return std::string("{\"ObjectName\":\"") + fq + "\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":" +
               std::to_string(s) + "}]}";
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
};

// The whole answer is compared, so spaces and line breaks matter as much as the message number and
// the exit code 0.
const char kSuccess[] =
    "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :0, \"Message\": \"Update Successful\", \"Errno\": 0, "
    "\"MessageId\": 50066, \"CategoryId\": 25, \"Arguments\": [\n\n]}\n],\n\"ExitCode\" : 0\n}\n]\n";

// The opening part shared by the forwarded operations. It stops just before "Objects", so a test
// appends its own records and the closing brackets. The source is the local cluster, whoever
// controls the service.
const char kHead[] = "{\"OperationType\" : \"-update\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : "
                     "0,\n\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n\"SourceMajorVersion\" : "
                     "393218,\n\"SourceMaintVersion\" : 0,\n";

// The record as it is sent on. It carries a NewFault of 0 that the incoming record from state()
// did not have, so a forward is built anew and is not a copy of the input.
std::string forwarded(const char* fq, s32 s)
{
    return std::string("{\"ObjectName\" : \"") + fq + "\",\n\"Attributes\" : [{\"AttributeName\" : \"State\",\n" +
           "\"Value\" : " + std::to_string(s) + "}, {\"AttributeName\" : \"NewFault\",\n\"Value\" : 0}]}";
}

}  // namespace

// The controller north is remote, yet nothing is sent: a report from the peer west about its own
// group is applied here and not relayed.
TEST_F(ServiceGroupUpdateTest, PeerUpdateChangesStatesAndSendsNothing)
{
    QuillonService* s = service("S", "north");
    ServiceGroup* g = group(west, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    EXPECT_EQ(kSuccess, apply("[" + state("west:g", 4) + "]", false, "west"));
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, g->get_state());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ServiceGroupUpdateTest, LocalReportGoesToARemoteControllerOnceWithAllItsGroups)
{
    QuillonService* s = service("S", "north");
    QuillonService* t = service("T", "north");
    ServiceGroup* g1 = group(east, "g1", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* g2 = group(east, "g2", s, SERVICE_GROUP_STATE_OFFLINE);
    // g1 can now be reached through S and through T, and both lead to north. A forward per service
    // would send g1 twice; the test wants one post in which it appears once, next to g2.
    t->add_service_group(g1);  // a second service with the same controller
    clear_records();
    EXPECT_EQ(kSuccess, apply("[" + state("east:g1", 4) + "," + state("east:g2", 4) + "]", true, "east"));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-north", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_EQ(std::string(kHead) + "\"Objects\" : [" + forwarded("east:g1", 4) + ", " + forwarded("east:g2", 4) +
                  "]}",
              zebdouble::rec().posts[0].text);
    EXPECT_EQ(1u, zebdouble::log_count(50054));
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, g1->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, g2->get_state());
}

// The same report as in the previous test, but the controller is the local cluster itself, so the
// new state is stored and there is nobody to send it to.
TEST_F(ServiceGroupUpdateTest, LocalReportForALocallyControlledServiceStaysHere)
{
    QuillonService* s = service("S", "east");
    ServiceGroup* g = group(east, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    apply("[" + state("east:g", 4) + "]", true, "east");
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, g->get_state());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

// The group is already online, so the report changes nothing here, but the controller must still
// receive it.
TEST_F(ServiceGroupUpdateTest, RepeatedStateIsStillReportedToTheController)
{
    QuillonService* s = service("S", "north");
    group(east, "g", s, SERVICE_GROUP_STATE_ONLINE);
    clear_records();
    apply("[" + state("east:g", 4) + "]", true, "east");
    EXPECT_EQ(1u, zebdouble::rec().posts.size());
    // Without "State" (and no state request pending) nothing is reported.
    apply("[{\"ObjectName\":\"east:g\",\"Attributes\":[{\"AttributeName\":\"Lstate\",\"Value\":4}]}]", true,
          "east");
    // The records were not cleared between the two reports, so a count that is still 1 means the
    // second one added no post.
    EXPECT_EQ(1u, zebdouble::rec().posts.size());
}

// Two groups share the short name g and differ only in their cluster. The sender west may speak
// for west:g, while its record for east:g is logged and skipped. The bad record comes first in the
// list, which shows that the rest is still processed.
TEST_F(ServiceGroupUpdateTest, SenderMayOnlyReportItsOwnGroups)
{
    QuillonService* s = service("S", "east");
    ServiceGroup* ge = group(east, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* gw = group(west, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    apply("[" + state("east:g", 4) + "," + state("west:g", 4) + "]", false, "west");
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, ge->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, gw->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40993));
}

TEST_F(ServiceGroupUpdateTest, FaultedNodeListReplacedOrRemovedWithoutStateChange)
{
    QuillonService* s = service("S", "east");
    ServiceGroup* g = group(west, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    // The 7 is not a string and is dropped without spoiling the rest of the list, which leaves n1
    // and n2.
    apply("[{\"ObjectName\":\"west:g\",\"Attributes\":[{\"AttributeName\":\"FaultedNodeList\",\"Value\":[\"n1\","
          "7,\"n2\"]}]}]",
          false);
    ASSERT_NE(nullptr, g->get_faulted_node_list());
    EXPECT_EQ(2, g->get_faulted_node_list()->count());
    EXPECT_STREQ("n2", g->get_faulted_node_list()->tail()->name());
    // An empty array clears the list altogether: the group then returns null, not a list of length
    // zero.
    apply("[{\"ObjectName\":\"west:g\",\"Attributes\":[{\"AttributeName\":\"FaultedNodeList\",\"Value\":[]}]}]",
          false);
    EXPECT_EQ(nullptr, g->get_faulted_node_list());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, g->get_state());
}

TEST_F(ServiceGroupUpdateTest, GlobalGroupAttributes)
{
    QuillonService* s = service("S", "north");
    ServiceGroup* g = group(east, "g", s, SERVICE_GROUP_STATE_OFFLINE);
    // The global flag is what makes the forward below carry the six extra attributes after State
    // and NewFault.
    g->set_global_flag(1);
    clear_records();
    // The input mixes good and bad values. "down" in lower case does not mark the remote cluster
    // as down, and the text given for GlobalGroupAuthority, where a number is expected, is
    // ignored.
    apply("[{\"ObjectName\":\"east:g\",\"Attributes\":[{\"AttributeName\":\"Sgscope\",\"Value\":\"Global\"},"
          "{\"AttributeName\":\"RemoteClusterState\",\"Value\":\"down\"},{\"AttributeName\":\"Lstate\",\"Value\":4},"
          "{\"AttributeName\":\"RemoteClusterName\",\"Value\":\"far\"},{\"AttributeName\":\"State\",\"Value\":4},"
          "{\"AttributeName\":\"GlobalGroupAuthority\",\"Value\":\"wrong type\"}]}]",
          true, "east");
    EXPECT_EQ(1, g->get_sg_scope());
    EXPECT_EQ(1, g->get_remote_clus_state());  // only "DOWN" exactly means down
    EXPECT_EQ(4, g->get_local_clus_sg_state());
    EXPECT_STREQ("far", g->get_remote_cluster_name());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    // The forward repeats "down" as it was received, even though the flag read above stayed at 1.
    // RemoteClusterSgState was not in the report and GlobalGroupAuthority was ignored, so both go
    // out as 0.
    EXPECT_EQ(std::string(kHead) +
                  "\"Objects\" : [{\"ObjectName\" : \"east:g\",\n\"Attributes\" : [{\"AttributeName\" : \"State\",\n"
                  "\"Value\" : 4}, {\"AttributeName\" : \"NewFault\",\n\"Value\" : 0}, {\"AttributeName\" : "
                  "\"Sgscope\",\n\"Value\" : \"Global\"}, {\"AttributeName\" : \"Lstate\",\n\"Value\" : 4}, "
                  "{\"AttributeName\" : \"RemoteClusterName\",\n\"Value\" : \"far\"}, {\"AttributeName\" : "
                  "\"RemoteClusterState\",\n\"Value\" : \"down\"}, {\"AttributeName\" : \"RemoteClusterSgState\",\n"
                  "\"Value\" : 0}, {\"AttributeName\" : \"GlobalGroupAuthority\",\n\"Value\" : 0}]}]}",
              zebdouble::rec().posts[0].text);
    apply("[{\"ObjectName\":\"east:g\",\"Attributes\":[{\"AttributeName\":\"RemoteClusterState\",\"Value\":\"DOWN\"}]}]",
          false);
    EXPECT_EQ(0, g->get_remote_clus_state());
}

// Of the three reported groups, ClusterService is infrastructure and does not count, while a with
// 4 and b with 6 do, hence the OnlineSGCount of 2.
TEST_F(ServiceGroupUpdateTest, ClusterInAVirtualMachineCountsOnlineGroups)
{
    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    Parsed host = parse_object("{\"ClusterUUID\":\"u-east\",\"NodeName\":\"n1\",\"HostID\":\"h1\","
                               "\"VirtualMachineID\":\"vm1\"}");
    // The host record links cluster east to the machine vm1. Without that link there would be no
    // machine to send a count for.
    Cluster::create_hosts_from_json_data(host.object(), exists);
    ASSERT_EQ(vm, east->get_vm());
    QuillonService* s = service("S", "north");
    group(east, "ClusterService", s, SERVICE_GROUP_STATE_OFFLINE);
    group(east, "a", s, SERVICE_GROUP_STATE_OFFLINE);
    group(east, "b", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    apply("[" + state("east:ClusterService", 4) + "," + state("east:a", 4) + "," + state("east:b", 6) + "]", true,
          "east");
    // The count and the state forward go to the same controller and must share one post instead of
    // making two.
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    const std::string& text = zebdouble::rec().posts[0].text;
    // One operation list: the machine's count first, then the state forward.
    EXPECT_EQ(0u, text.find("{\"OperationType\" : \"-update\",\n\"ObjectType\" : \"VirtualMachine\",\n"
                            "\"IsOperationList\" : 1,\n\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n"
                            "\"OperationList\" : [{\"OperationType\" : \"-update\",\n\"ObjectType\" : "
                            "\"VirtualMachine\",\n\"IsOperationList\" : 0,\n\"SourceCluster\" : \"east\",\n"
                            "\"SourceSystem\" : \"node1\",\n\"Objects\" : [{\"ObjectName\" : \"vm1\",\n\"Attributes\" "
                            ": [{\"AttributeName\" : \"OnlineSGCount\",\n\"Value\" : 2}]}]}, " +
                            std::string(kHead)))
        << text;
}

// Of the five records, ClusterService and TAQInfraSG are infrastructure and c:off is offline. That
// leaves c:app with state 6 and c:ZEBHAServiceX, whose name only begins like an infrastructure
// group, so the result is 2.
TEST_F(ServiceGroupUpdateTest, OnlineCountSkipsInfrastructureGroups)
{
    Parsed p = parse_object("{\"Objects\":[" + state("c:ClusterService", 4) + "," + state("c:TAQInfraSG", 4) + "," +
                            state("c:app", 6) + "," + state("c:off", 1) + "," + state("c:ZEBHAServiceX", 4) + "]}");
    EXPECT_EQ(2, ServiceGroup::get_online_sg_count(p.object()->inquire("Objects", false)->getvlist()));
    // The name has to carry a cluster prefix and match exactly, including case. A bare name, a
    // lower-case one and null are all answered with false.
    EXPECT_TRUE(ServiceGroup::is_infra_group("x:ZEBHAService"));
    EXPECT_FALSE(ServiceGroup::is_infra_group("ZEBHAService"));
    EXPECT_FALSE(ServiceGroup::is_infra_group("x:clusterservice"));
    EXPECT_FALSE(ServiceGroup::is_infra_group(nullptr));
}

// A null list is an error answer with exit code 1, not an empty success.
TEST_F(ServiceGroupUpdateTest, NoObjects)
{
    EXPECT_EQ("[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": \"No updates found\", \"Errno\": 0, "
              "\"MessageId\": 50065, \"CategoryId\": 25, \"Arguments\": [\n\n]}\n],\n\"ExitCode\" : 1\n}\n]\n",
              take_text(ServiceGroup::update(nullptr, true)));
}

TEST_F(ServiceGroupUpdateTest, LocalReportGoesToControllerAndStandbyExactlyOnceEach)
{
    QuillonService* s = service("S", "north");
    QuillonService* t = service("T", "north");
    // Both services name north as controller and west as standby. With g1 in both services there
    // are several paths to the same two clusters, but each cluster may get just one post, in list
    // order, with both groups in it.
    zebdouble::set_controller_list(s, {"north", "west"});
    zebdouble::set_controller_list(t, {"north", "west"});
    ServiceGroup* g1 = group(east, "g1", s, SERVICE_GROUP_STATE_OFFLINE);
    group(east, "g2", t, SERVICE_GROUP_STATE_OFFLINE);
    t->add_service_group(g1);
    clear_records();
    apply("[" + state("east:g1", 4) + "," + state("east:g2", 4) + "]", true, "east");
    const auto& posts = zebdouble::rec().posts;
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ("u-north", posts[0].cluster_uuid);
    EXPECT_EQ("u-west", posts[1].cluster_uuid);
    const std::string objects = "\"Objects\" : [" + forwarded("east:g1", 4) + ", " + forwarded("east:g2", 4) + "]}";
    EXPECT_EQ(std::string(kHead) + objects, posts[0].text);
    EXPECT_EQ(std::string(kHead) + objects, posts[1].text);

    // The local cluster as standby is not sent to.
    zebdouble::set_controller_list(s, {"north", "east"});
    zebdouble::set_controller_list(t, {"north", "east"});
    clear_records();
    apply("[" + state("east:g1", 1) + "]", true, "east");
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-north", zebdouble::rec().posts[0].cluster_uuid);
}

// The machine's count covers groups of the cluster that runs in it. After east reports one online
// group the count is 1, and it must not move when a peer reports its own groups.
TEST_F(ServiceGroupUpdateTest, PeerReportLeavesTheLocalMachinesCountAlone)
{
    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    Parsed host = parse_object("{\"ClusterUUID\":\"u-east\",\"NodeName\":\"n1\",\"HostID\":\"h1\","
                               "\"VirtualMachineID\":\"vm1\"}");
    Cluster::create_hosts_from_json_data(host.object(), exists);
    ASSERT_EQ(vm, east->get_vm());
    QuillonService* s = service("S", "east");
    group(east, "a", s, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* w1 = group(west, "w1", s, SERVICE_GROUP_STATE_OFFLINE);
    group(west, "w2", s, SERVICE_GROUP_STATE_OFFLINE);
    apply("[" + state("east:a", 4) + "]", true, "east");
    EXPECT_NE(std::string::npos, take_text(vm->to_JSON()).find("\"OnlineSGCount\" : 1")) << take_text(vm->to_JSON());
    // west's groups coming online say nothing about east's machine.
    apply("[" + state("west:w1", 4) + "," + state("west:w2", 4) + "]", false, "west");
    // Makes sure west's report was really applied; otherwise the unchanged count below would prove
    // nothing.
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, w1->get_state());
    // Counting west's two groups would have replaced the 1 with a 2.
    EXPECT_NE(std::string::npos, take_text(vm->to_JSON()).find("\"OnlineSGCount\" : 1")) << take_text(vm->to_JSON());
}
