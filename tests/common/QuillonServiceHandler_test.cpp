/*
 * Feeds JSON requests to QuillonService::process_operation and compares the replies character by
 * character or by fragments. The tests also count the tasks, log messages and posts that a request
 * left behind. Requests come in through cli() as a local command or through peer() as a message
 * from another cluster, and both end in handle(). The expected texts are put together by record(),
 * reply_text() and two constants, so a change in the spacing or key order of a reply shows up
 * here. SetUp() clears the recorded logs and posts last, so the counts in a test cover that test's
 * own requests.
 */
#include <string>

#include "BizFixture.h"
#include "OperationSource.h"

using namespace biztest;

namespace {

// S is controlled by the local cluster and R by west, and each has one group on east and one on
// west. North hosts no group of either, which makes it the outsider in the tests of peer requests.
class QuillonServiceHandlerTest : public BizTest {
protected:
    // The group states give the two services different availability: S has one of its two groups
    // online and is expected as 2, R has both online and is expected as 4.
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // the local cluster
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        // kWestEntry expects this address under ClusterAddresses, so the two must be changed
        // together.
        west->set_lastworking_ipaddr("192.0.2.7");
        svc = service("S", "east");
        g1 = group(east, "g1", svc, SERVICE_GROUP_STATE_ONLINE);
        w1 = group(west, "w1", svc, SERVICE_GROUP_STATE_OFFLINE);
        remote = service("R", "west");
        g2 = group(east, "g2", remote, SERVICE_GROUP_STATE_ONLINE);
        w2 = group(west, "w2", remote, SERVICE_GROUP_STATE_ONLINE);
        // The groups are added by hand, so the services' states are worked out here, before a view
        // is asked for them.
        svc->report_state();
        remote->report_state();
        clear_records();
    }

    // The operation is deleted before the reply is turned into a string, so a reply must not point
    // into the operation. With execute false the request is only taken in: an action gets kAck,
    // while a view is answered at once.
    std::string handle(const std::string& request, bool execute, OperationSource source)
    {
        Parsed p = parse_object(request);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        EXPECT_NE(nullptr, op) << request;
        const char* reply = QuillonService::process_operation(op, execute, source);
        delete op;
        return take_text(const_cast<char*>(reply));
    }

    // The rest is pasted in directly after the ObjectType value, so it has to begin with a comma,
    // as in ", \"ObjectNames\": [\"S\"]". A command has no cluster uuid and is run with execute
    // set.
    std::string cli(const std::string& type, const std::string& rest = "")
    {
        return handle("{\"OperationType\": \"" + type + "\", \"ObjectType\": \"QuillonService\"" + rest + "}", true,
                      OperationSource{nullptr, true});
    }

    // Service "V": a group of the local cluster started with a machine, and g1.
    void machine_service()
    {
        // The machine is created first, then the host that refers to it as vm-1, then the group on
        // the host's cluster. The group's own JSON names no machine, so the host is what ties the
        // two together.
        bool exists = false;
        VirtualMachine::create("vm-1", "vm1", "kvm", "host", nullptr, exists);
        Parsed host = parse_object("{\"ClusterUUID\":\"u-east\",\"NodeName\":\"n1\",\"HostID\":\"h1\","
                                   "\"VirtualMachineID\":\"vm-1\",\"IPAddresses\":[\"192.0.2.1\"]}");
        Cluster::create_hosts_from_json_data(host.object(), exists);
        Parsed elem = parse_object(
            "{\"GroupName\":\"gv\",\"ClusterName\":\"east\",\"VMStart\":\"true\",\"State\":1,\"ID\":\"77\"}");
        ServiceGroup* gv = ServiceGroup::create_from_json_data(elem.object(), exists);
        // An ASSERT returns from the function it stands in, so this helper has to keep returning
        // void.
        ASSERT_NE(nullptr, gv);
        QuillonService* v = service("V", "east");
        v->add_service_group(gv);
        v->add_service_group(g1);
        ASSERT_NE(nullptr, gv->get_vm());
        VirtualMachine::find("vm-1")->set_state(2);
        clear_records();
    }

    // The uuid is the sender as the transport knows it. A SourceCluster written into the rest is a
    // separate claim, which lets a test make the two disagree.
    std::string peer(const std::string& type, const std::string& rest, bool execute, const char* uuid)
    {
        return handle("{\"OperationType\": \"" + type + "\", \"ObjectType\": \"QuillonService\"" + rest + "}",
                      execute, OperationSource{uuid, false});
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
    QuillonService* svc = nullptr;
    QuillonService* remote = nullptr;
    ServiceGroup *g1 = nullptr, *w1 = nullptr, *g2 = nullptr, *w2 = nullptr;
};


// The answer to an action at intake. It does not promise that the action will be carried out:
// north gets it for a start of S that is then refused on execution.
const char kAck[] = "{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"QuillonService\",\n\"IsOperationList\" : 0}";

// One message record as views list it.
std::string record(s32 sev, s32 id, const std::string& message, const std::vector<std::string>& args)
{
    // Spacing differs from reply_text(): here a colon has a space on both sides, there "Severity"
    // has one before it and "Message" one after it. The two texts come from different writers and
    // cannot share a helper.
    std::string r = "{\"Severity\" : " + std::to_string(sev) + ",\n\"Message\" : \"" + message +
                    "\",\n\"Errno\" : 0,\n\"MessageId\" : " + std::to_string(id) + ",\n\"CategoryId\" : 25,\n\"Arguments\" : [";
    // Each argument after the first closes the quote of the one before it, and the last closes its
    // own. Arguments a and b give "a",\n"b", and no arguments give [].
    for (size_t i = 0; i < args.size(); ++i)
        r += (i > 0 ? "\",\n\"" : "\"") + args[i] + (i + 1 == args.size() ? "\"" : "");
    return r + "]}";
}

// A reply of the reply builder; exit_code < 0: without "ExitCode".
std::string reply_text(s32 sev, s32 id, const std::vector<std::string>& args, const std::string& message, int exit_code)
{
    std::string r = "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :" + std::to_string(sev) + ", \"Message\": \"" +
                    message + "\", \"Errno\": 0, \"MessageId\": " + std::to_string(id) +
                    ", \"CategoryId\": 25, \"Arguments\": [\n";
    // Unlike in record(), a newline follows the last argument too, and an empty list still gets a
    // blank line between its brackets.
    for (size_t i = 0; i < args.size(); ++i)
        r += "\"" + args[i] + (i + 1 < args.size() ? "\",\n" : "\"\n");
    if (args.empty())
        r += "\n";
    r += "]}\n";
    if (exit_code < 0)
        return r + "]\n}\n]\n";
    return r + "],\n\"ExitCode\" : " + std::to_string(exit_code) + "\n}\n]\n";
}

// The same entry is expected in the views and in the redirect of a start or stop. It names R
// alone, because S is controlled by the local cluster and needs no pointer elsewhere.
const char kWestEntry[] = "{\"Name\" : \"west\",\n\"ClusterAddresses\" : [\"192.0.2.7\"],\n\"ObjectNames\" : [\"R\"]}";

}  // namespace

TEST_F(QuillonServiceHandlerTest, StateViewListsEveryServiceWithTheRemoteController)
{
    const std::string expected = std::string("{\"QuillonServices\" : [{\"Name\" : \"S\",\n\"AvailabilityStatus\" : 2}, "
                                             "{\"Name\" : \"R\",\n\"AvailabilityStatus\" : 4}],\n\"ErrorMessages\" : [],\n"
                                             "\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n"
                                             "\"ControllerClusters\" : [") +
                                 kWestEntry + "],\n\"ExitCode\" : 0}";
    EXPECT_EQ(expected, cli("-state"));
    EXPECT_EQ(expected, peer("-state", "", false, "u-west")) << "a view answers at intake too";
    // When the one name asked for is unknown, the view keeps its shape with empty lists and the
    // exit code becomes 1.
    EXPECT_EQ("{\"QuillonServices\" : [],\n\"ErrorMessages\" : [" +
                  record(1, 40242, "Quillon Service X does not exist", {"X"}) +
                  "],\n\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n\"ControllerClusters\" : [],\n\"ExitCode\" : 1}",
              cli("-state", ", \"ObjectNames\": [\"X\"]"));
}

// A reply of every service is larger than the string buffer's usual bound
// (262,144 bytes) and must still come whole.
TEST_F(QuillonServiceHandlerTest, StateViewOfTenThousandServicesComesWhole)
{
    // One entry takes about 70 characters, so 10,000 of them make some 700,000, well past the
    // 524,288 checked below, even before west's services are named a second time under
    // ControllerClusters.
    const int n = 10000;
    for (int i = 0; i < n; ++i) {
        QuillonService* s = service(("Service_with_a_long_name_" + std::to_string(i)).c_str(), i % 2 ? "west" : "east");
        group(i % 2 ? west : east, ("grp_" + std::to_string(i)).c_str(), s, SERVICE_GROUP_STATE_ONLINE);
        s->report_state();
    }
    const std::string text = cli("-state");
    ASSERT_GT(text.size(), 2 * 262144u);
    Parsed p = parse_object(text);
    // Parsing the text proves that it was not cut off. On failure just the first and last 200
    // characters are printed, since the whole would swamp the log.
    ASSERT_NE(nullptr, p.object()) << text.substr(0, 200) << " ... " << text.substr(text.size() - 200);
    NVElem* listed = p.object()->inquire("QuillonServices", false);
    ASSERT_NE(nullptr, listed);
    ASSERT_EQ(VTYPE_VLIST, listed->vtype());
    ASSERT_EQ(n + 2, listed->getvlist()->count());
    int i = -2;  // S and R come first
    // The position in the list is compared with the number in the name, so a service that is
    // missing, doubled or out of creation order fails here.
    for (VElem* e = listed->getvlist()->head(); e != nullptr; e = e->next(), ++i) {
        ASSERT_EQ(VTYPE_NVLIST, e->vtype());
        if (i < 0)
            continue;
        NVElem* name = e->getnvlist()->inquire("Name", false);
        ASSERT_NE(nullptr, name);
        ASSERT_STREQ(("Service_with_a_long_name_" + std::to_string(i)).c_str(), name->getstr());
        ASSERT_EQ(zeb_online, e->getnvlist()->inquire("AvailabilityStatus", false)->gets32()) << name->getstr();
    }
    // R and every odd service are controlled by west.
    NVElem* ctrls = p.object()->inquire("ControllerClusters", false);
    ASSERT_NE(nullptr, ctrls);
    // West gets a single entry however many services it controls, with 5,000 odd ones plus R
    // making 5,001 names. East is not listed, being the local cluster.
    ASSERT_EQ(1, ctrls->getvlist()->count());
    NVList* west_entry = ctrls->getvlist()->head()->getnvlist();
    EXPECT_STREQ("west", west_entry->inquire("Name", false)->getstr());
    EXPECT_EQ(n / 2 + 1, west_entry->inquire("ObjectNames", false)->getvlist()->count());
    EXPECT_EQ(0, p.object()->inquire("ExitCode", false)->gets32());
}

TEST_F(QuillonServiceHandlerTest, DisplayHidesTheControllerUnlessAllIsAsked)
{
    // The full comparison proves that ControllerCluster is absent without -all. X is unknown, yet
    // the exit code is 0 because S was found; compare the state view of X alone, which gives 1.
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"S\",\n\"AvailabilityStatus\" : 2,\n\"Frozen\" : 0,\n\"Enabled\" : 1,\n"
              "\"ServiceGroupList\" : [\"east:g1\",\n\"west:w1\"]}],\n\"ErrorMessages\" : [" +
                  record(1, 40242, "Quillon Service X does not exist", {"X"}) +
                  "],\n\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n\"ControllerClusters\" : [],\n\"ExitCode\" : 0}",
              cli("-display", ", \"ObjectNames\": [\"S\", \"X\"]"));
    std::string all = cli("-display", ", \"ObjectNames\": [\"R\"], \"OperationOptions\": [\"-all\"]");
    EXPECT_NE(std::string::npos, all.find("\"ControllerCluster\" : \"west\"")) << all;
    EXPECT_NE(std::string::npos, all.find("\"ServiceGroupIDList\" : [\"u-east:\", \"u-west:\"]")) << all;
    EXPECT_NE(std::string::npos, all.find(std::string("\"ControllerClusters\" : [") + kWestEntry)) << all;
}

TEST_F(QuillonServiceHandlerTest, EmptyRegistryAnswersWithTheNoServicesMessage)
{
    // The flag is static and would stay set for later tests, so it is put back right after the
    // destroy. From here on svc and remote must not be used, and init() has to run before the next
    // request.
    BusinessObject::destroy_objects = true;
    QuillonService::destroy();
    BusinessObject::destroy_objects = false;
    QuillonService::init();
    // An empty name list names no unknown service, so the message is 40241 for the empty registry
    // and not 40242.
    EXPECT_EQ("{\"QuillonServices\" : [],\n\"ErrorMessages\" : [" +
                  record(1, 40241, "No Quillon Services are configured", {}) +
                  "],\n\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n\"ControllerClusters\" : [],\n\"ExitCode\" : 1}",
              cli("-display", ", \"ObjectNames\": []"));
}

// Objects has four elements, each treated differently. R yields the two attributes it has, and
// Nope is passed over without a message. S asks for no attributes and leaves no trace, Y is
// reported as unknown, and the bare 5 is ignored. One service found is enough for exit code 0.
TEST_F(QuillonServiceHandlerTest, ValueViewReadsAnyStoredAttribute)
{
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"R\",\n\"ControllerCluster\" : \"west\",\n\"Enabled\" : 1}],\n"
              "\"ErrorMessages\" : [" +
                  record(1, 40242, "Quillon Service Y does not exist", {"Y"}) + "],\n\"ExitCode\" : 0}",
              cli("-value", ", \"Objects\": [{\"ObjectName\": \"R\", \"AttributeNames\": [\"ControllerCluster\", "
                            "\"Nope\", \"Enabled\"]}, {\"ObjectName\": \"S\"}, {\"ObjectName\": \"Y\", "
                            "\"AttributeNames\": []}, 5]"));
    // Without Objects the answer comes in the reply builder's form, not as a view.
    EXPECT_EQ(reply_text(1, 40259, {}, "Object and attibute names are not specified", 1), cli("-value"));
}

TEST_F(QuillonServiceHandlerTest, GroupStateViewWithMachines)
{
    machine_service();
    std::string r = cli("-grpstate", ", \"ObjectNames\": [\"V\"], \"OperationOptions\": [\"-vmstate\"]");
    // The numbers in the view are not those of the setup: gv was created with State 1 and its
    // machine set to 2, but 16 and 4 are expected. g1 has no machine and still carries the machine
    // fields, empty or 0.
    EXPECT_EQ("{\"ServiceGroups\" : [{\"Name\" : \"east:gv\",\n\"State\" : 16,\n\"ClusterType\" : \"\",\n"
              "\"VMName\" : \"vm1\",\n\"VMState\" : 4,\n\"Platform\" : \"kvm\"}, {\"Name\" : \"east:g1\",\n"
              "\"State\" : 4,\n\"ClusterType\" : \"\",\n\"VMName\" : \"\",\n\"VMState\" : 0,\n\"Platform\" : \"\"}],\n"
              "\"ErrorMessages\" : [],\n\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\", \"VMState\"],\n"
              "\"ControllerClusters\" : [],\n\"ExitCode\" : 0}",
              r);
    // Without -vmstate, VMState is also missing from ControllerAttributes.
    EXPECT_EQ("{\"ServiceGroups\" : [],\n\"ErrorMessages\" : [" +
                  record(1, 40242, "Quillon Service X does not exist", {"X"}) +
                  "],\n\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\"],\n\"ControllerClusters\" : [],\n"
                  "\"ExitCode\" : 1}",
              cli("-grpstate", ", \"ObjectNames\": [\"X\"]"));
    // This view takes a single service, so two names are refused even though both exist.
    EXPECT_EQ(reply_text(1, 40980, {"grpstate"},
                         "Error invoking grpstate operation. Quillon Service name not in expected format", 1),
              cli("-grpstate", ", \"ObjectNames\": [\"S\", \"R\"]"));
}

TEST_F(QuillonServiceHandlerTest, MachineInformationOfTheServices)
{
    machine_service();
    // The name v finds V, so case does not matter, and the reply gives the stored spelling. V's
    // other group, g1, has no machine and gets no entry.
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"V\",\n\"ServiceGroup\" : \"east:gv\",\n\"ID\" : \"77\",\n"
              "\"VMName\" : \"vm1\",\n\"VMId\" : \"vm-1\",\n\"VMType\" : \"kvm\",\n\"VMStart\" : 1,\n\"VMStop\" : 0}],\n"
              "\"ErrorMessages\" : [" +
                  record(1, 40242, "Quillon Service X does not exist", {"X"}) + "],\n\"ExitCode\" : 0}",
              cli("-vminfo", ", \"ObjectNames\": [\"X\", \"v\"], \"OperationOptions\": [\"-details\"]"));
    EXPECT_EQ("{\"QuillonServices\" : [],\n\"ErrorMessages\" : [" +
                  record(1, 40273, "No VirtualMachines are configured for VM start stop", {}) + "],\n\"ExitCode\" : 1}",
              cli("-vminfo", ", \"ObjectNames\": [\"S\"]"));
    std::string all = cli("-vminfo");
    EXPECT_NE(std::string::npos, all.find("\"ServiceGroup\" : \"east:gv\"")) << all;
    EXPECT_EQ(std::string::npos, all.find("\"VMId\"")) << "only with -details";
}

// The reply hands the caller the controller's address together with the options and task context
// of the request. These two keys appear only if the request had them, as the plain stop shows.
TEST_F(QuillonServiceHandlerTest, StartOfAServiceControlledElsewhereIsRedirected)
{
    EXPECT_EQ(std::string("{\"ControllerClusters\" : [") + kWestEntry +
                  "],\n\"ControllerOperationOptions\" : [\"-ignore\"],\n\"ControllerTaskContext\" : {\"Tag\" : \"x\"}}",
              cli("-start", ", \"ObjectNames\": [\"R\"], \"OperationOptions\": [\"-ignore\"], \"TaskContext\": {\"Tag\": \"x\"}"));
    EXPECT_EQ(std::string("{\"ControllerClusters\" : [") + kWestEntry + "]}",
              cli("-stop", ", \"ObjectNames\": [\"R\"]"));
    EXPECT_EQ(nullptr, remote->get_first_task()) << "no task here: the controller makes it";
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_EQ(1u, zebdouble::log_count(40267));
    EXPECT_EQ(1u, zebdouble::log_count(40286));
}

TEST_F(QuillonServiceHandlerTest, LocalStartStopAndFlush)
{
    // The steps below build on each other: the start leaves a task, which is ended before the
    // stop, and the Frozen flag set for the stop is still set during the flushes.
    for (Cluster* c : {east, west})
        c->set_cluster_type(nullptr);  // the default type, as a snapshot gives it
    EXPECT_EQ(reply_text(0, 40288, {"quillon service", "S", "uuid-1"},
                         "Start of quillon service S initiated successfully with Task Id uuid-1", 0),
              cli("-start", ", \"ObjectNames\": [\"S\"], \"OperationOptions\": [\"-ignore\"]"));
    Task* task = svc->get_in_progress_task();
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(TASK_IN_PROGRESS, task->get_state()) << "planned at once: the service has no controller list";
    EXPECT_EQ(2u, zebdouble::log_count(40282)) << "-ignore reached the start and its planning";
    EXPECT_EQ(2, svc->get_operation_in_progress());
    ASSERT_EQ(1u, zebdouble::rec().posts.size()) << "west's group is asked online; east's already is";
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"ObjectNames\" : [\"west:w1\"]"));
    // With the start's task ended, the Frozen flag is what stands in the way of the stop.
    svc->task_end(task);
    set_s32_attribute(svc, "Frozen", 1);
    EXPECT_EQ(reply_text(1, 40270, {"S"}, "Failed to stop Quillon Service S.", 1),
              cli("-stop", ", \"ObjectNames\": [\"S\"]"));
    EXPECT_EQ(1u, zebdouble::log_count(40248));
    // S is still frozen here: freezing blocks a stop but not a flush.
    EXPECT_EQ(reply_text(0, 40261, {"S"}, "Flush of quillon service S initiated successfully", 0),
              cli("-flush", ", \"ObjectNames\": [\"S\"]"));
    // A flush of R is forwarded to west, not redirected like a start or stop, so a failing
    // transport shows in the reply. It is switched off only now because the start above needed its
    // post to go out.
    zebdouble::rec().transport_fails = true;
    EXPECT_EQ(reply_text(1, 40263, {"R", "west"},
                         "Failed to forward the request to flush the quillon service 'R' to the controller 'west'.", 1),
              cli("-flush", ", \"ObjectNames\": [\"R\"]"));
    // N has groups but no controller. The transport still fails here, but the missing controller
    // is found first and decides the message.
    group(east, "gn", service("N", nullptr), SERVICE_GROUP_STATE_ONLINE);
    EXPECT_EQ(reply_text(1, 40262, {"N"}, "Cannot flush quillon service 'N'. Controller not set.", 1),
              cli("-flush", ", \"ObjectNames\": [\"N\"]"))
        << "a flush that was not carried out is no success";
}

TEST_F(QuillonServiceHandlerTest, UnknownServicesMalformedNamesAndUnknownOperations)
{
    // A known operation is named without its dash in the message, as start, while an unknown one
    // is quoted as it came, as -online.
    EXPECT_EQ(reply_text(1, 40226, {"start", "X"}, "Error invoking start operation. QuillonService X does not exist", 1),
              cli("-start", ", \"ObjectNames\": [\"X\"]"));
    EXPECT_EQ(reply_text(1, 40980, {"stop"}, "Error invoking stop operation. Quillon Service name not in expected format", 1),
              cli("-stop", ", \"ObjectNames\": [\"S\", \"R\"]"));
    EXPECT_EQ(reply_text(1, 40228, {"-online"}, "Invalid request. Operation type -online not found", 1), cli("-online"));
    // S was the first name in the refused stop, so this also shows that a list of two is not
    // carried out in part.
    EXPECT_EQ(nullptr, svc->get_first_task());
}

TEST_F(QuillonServiceHandlerTest, PeerActsOnlyOnServicesItHostsGroupsOf)
{
    // Intake does not look at who may act; the refusal comes when the same request is executed.
    EXPECT_EQ(kAck, peer("-start", ", \"ObjectNames\": [\"S\"]", false, "u-north"));
    EXPECT_EQ(reply_text(1, 30068, {"u-north"}, "User u-north does not have access", 1),
              peer("-start", ", \"ObjectNames\": [\"S\"]", true, "u-north"));
    EXPECT_EQ(reply_text(1, 30068, {"u-north"}, "User u-north does not have access", 1),
              peer("-flush", ", \"ObjectNames\": [\"S\"]", true, "u-north"));
    EXPECT_EQ(nullptr, svc->get_first_task());
    EXPECT_EQ(0u, zebdouble::log_count(50067)) << "no group was flushed";
    // West does not control S but hosts w1, and hosting a group is enough to be let in.
    EXPECT_NE(std::string::npos, peer("-start", ", \"ObjectNames\": [\"S\"]", true, "u-west").find("40288"));
    EXPECT_TRUE(QuillonService::is_authorized(nullptr, true, "u-north"));
    // The name west belongs to u-west, while the message came from u-north. The mismatch leaves
    // even a view unanswered.
    EXPECT_EQ("<none>", peer("-state", ", \"SourceCluster\": \"west\"", true, "u-north")) << "forged source";
}

TEST_F(QuillonServiceHandlerTest, GlobalStateAnswerTakenOnlyFromAnAskedCluster)
{
    // The object name x is no service here; S is named in the ZebName attribute.
    const std::string ack = ", \"Objects\": [{\"ObjectName\": \"x\", \"Attributes\": [{\"AttributeName\": \"ZebName\", "
                            "\"Value\": \"S\"}, {\"AttributeName\": \"GSTATE\", \"Value\": 0}]}]";
    EXPECT_EQ(kAck, peer("-globalsgstate-ack", ack, false, "u-north"));
    EXPECT_EQ("<none>", peer("-globalsgstate-ack", ack, true, "u-north")) << "north was never asked";
    EXPECT_EQ(nullptr, svc->get_first_task());
    EXPECT_EQ(1u, zebdouble::log_count(40981));

    // The question is noted under the cluster's name, while the answer arrives with its uuid, so
    // the handler has to match the two. The first answer uses the note up, and the same message
    // sent again is turned away as before.
    svc->expect_global_state("north");
    std::string r = peer("-globalsgstate-ack", ack, true, "u-north");
    EXPECT_NE(std::string::npos, r.find("initiated successfully with Task Id uuid-1")) << r;
    EXPECT_EQ(std::string::npos, r.find("ExitCode"));
    EXPECT_EQ("<none>", peer("-globalsgstate-ack", ack, true, "u-north")) << "one answer per question";
}
