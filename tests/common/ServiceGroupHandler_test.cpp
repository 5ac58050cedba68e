/*
 * Drives ServiceGroup::process_operation with request texts as they would arrive, and checks the
 * reply, the requests posted to other clusters, the log and the resulting group states. Each
 * request is parsed into an operation and handled either at intake, with execute false, or in the
 * execution step, with execute true. The OperationSource passed beside it says who really sent it,
 * independently of what the text claims. Much of the code is about that difference: state updates
 * count only for the sender's own groups, and online, offline and clear need this host or a
 * controlling cluster.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "BizFixture.h"
#include "OperationSource.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;

namespace {

class ServiceGroupHandlerTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // the local cluster
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        svc = service("S", "east");
        // One group on the local cluster and one on a remote cluster, both offline and both in S,
        // which east controls. Tests recognise an applied update by the change away from offline.
        ge = group(east, "ge", svc, SERVICE_GROUP_STATE_OFFLINE);
        gw = group(west, "gw", svc, SERVICE_GROUP_STATE_OFFLINE);
        clear_records();
    }

    // Handles the request text as the dispatcher would, for the sender.
    std::string handle(const std::string& request, bool execute, OperationSource source)
    {
        Parsed p = parse_object(request);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_NE(nullptr, op) << request;
        const char* reply = ServiceGroup::process_operation(op, execute, source);
        // The operation is deleted before the reply is read, so the reply must not point into
        // memory owned by the operation.
        delete op;
        return take_text(const_cast<char*>(reply));
    }

    // An authenticated peer: the cluster's uuid is known and the flag for this host is false.
    OperationSource from_west() { return OperationSource{"u-west", false}; }
    // A request from this host has the flag set and needs no uuid. With neither uuid nor flag, the
    // sender is an unauthenticated peer.
    OperationSource from_cli() { return OperationSource{nullptr, true}; }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup* ge = nullptr;
    ServiceGroup* gw = nullptr;
};

// The fixed acknowledgement, returned for any operation accepted at intake here and also for an
// executed state update request.
const char kAck[] = "{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : 0}";

// Builds the expected reply text, for success (severity 0) as well as for errors. A negative
// exit_code means that the reply has no "ExitCode" entry at all, which is different from an exit
// code of 0. Arguments and message are inserted unescaped.
std::string error_reply(s32 sev, s32 id, const std::vector<std::string>& args, const char* message, int exit_code)
{
    std::string r = "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :" + std::to_string(sev) + ", \"Message\": \"" +
                    message + "\", \"Errno\": 0, \"MessageId\": " + std::to_string(id) +
                    ", \"CategoryId\": 25, \"Arguments\": [\n";
    // Every argument but the last is followed by a comma: {"online", "east:nope"} becomes
    // "online", on one line and "east:nope" on the next.
    for (size_t i = 0; i < args.size(); ++i)
        r += "\"" + args[i] + (i + 1 < args.size() ? "\",\n" : "\"\n");
    // An empty list still leaves one blank line between the brackets, and the comparison is exact.
    if (args.empty())
        r += "\n";
    r += "]}\n";
    if (exit_code < 0)
        return r + "]\n}\n]\n";
    return r + "],\n\"ExitCode\" : " + std::to_string(exit_code) + "\n}\n]\n";
}

}  // namespace

// Intake does not judge the operation type and acknowledges even an unknown one; the refusal with
// exit code 1 comes only when the same request is executed.
TEST_F(ServiceGroupHandlerTest, IntakeAcknowledgesAndExecutionRefusesAnUnknownOperation)
{
    const std::string req = "{\"OperationType\":\"-frobnicate\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\"}";
    EXPECT_EQ(kAck, handle(req, false, from_west()));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_EQ(error_reply(1, 40228, {"-frobnicate"}, "Invalid request. Operation type -frobnicate not found", 1),
              handle(req, true, from_west()));
}

TEST_F(ServiceGroupHandlerTest, SingleGroupRequestsWithUnknownOrMalformedNames)
{
    // Two kinds of mistake: a single well-formed name that matches no group gives 50056, while no
    // name or more than one gives 50096. The message names the operation without its leading dash.
    struct Case {
        const char* op;
        const char* names;
        std::string expected;
    } cases[] = {
        {"-online", "[\"east:nope\"]",
         error_reply(1, 50056, {"online", "east:nope"},
                     "Error invoking online operation. ServiceGroup east:nope does not exist", -1)},
        {"-offline", "[\"west:none\"]",
         error_reply(1, 50056, {"offline", "west:none"},
                     "Error invoking offline operation. ServiceGroup west:none does not exist", -1)},
        {"-clear", "[\"east:ge\", \"west:gw\"]",
         error_reply(1, 50096, {"clear"},
                     "Error invoking clear operation. Service group name not in expected format", -1)},
        {"-online", "[]",
         error_reply(1, 50096, {"online"},
                     "Error invoking online operation. Service group name not in expected format", -1)},
        {"-showsla", "[\"east:ge\", \"west:gw\"]",
         error_reply(1, 50096, {"showsla"},
                     "Error invoking showsla operation. Service group name not in expected format", -1)},
    };
    for (const Case& c : cases) {
        // Sent as from this host, so that the sender check passes and the name check is what
        // answers.
        std::string req = std::string("{\"OperationType\":\"") + c.op +
                          "\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":\"east\","
                          "\"ObjectNames\":" + c.names + "}";
        EXPECT_EQ(c.expected, handle(req, true, from_cli())) << c.op << " " << c.names;
    }
    // Nothing was started or handed over.
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

// Stopping a group on west means posting the request there. The service name and "-force" have to
// travel with it, as west would otherwise not learn of either.
TEST_F(ServiceGroupHandlerTest, RemoteOfflinePassesServiceNameAndForceAndReportsSuccess)
{
    std::string req =
        "{\"OperationType\":\"-offline\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":"
        "\"east\",\"ObjectContext\":\"S\",\"ObjectNames\":[\"west:gw\"],\"OperationOptions\":[\"-force\"]}";
    EXPECT_EQ("[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :0, \"Message\": \"Offline of Service Group west:gw "
              "initiated successfully\", \"Errno\": 0, \"MessageId\": 50058, \"CategoryId\": 25, \"Arguments\": [\n"
              "\"west:gw\"\n]}\n]\n}\n]\n",
              handle(req, true, from_cli()));
    // A fatal check, since the next lines index posts[0].
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    const std::string& sent = zebdouble::rec().posts[0].text;
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_NE(std::string::npos, sent.find("\"OperationType\" : \"-offline\"")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\"ObjectContext\" : \"S\"")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\"-force\"")) << sent;
}

// The request has the same "ObjectContext" as the offline test above, but for an online it must be
// left out of what is posted.
TEST_F(ServiceGroupHandlerTest, OnlineNeverCarriesTheServiceName)
{
    std::string req =
        "{\"OperationType\":\"-online\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":"
        "\"east\",\"ObjectContext\":\"S\",\"ObjectNames\":[\"west:gw\"]}";
    handle(req, true, from_cli());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ(std::string::npos, zebdouble::rec().posts[0].text.find("ObjectContext"));
}

TEST_F(ServiceGroupHandlerTest, RequestThatCouldNotBeHandedOverIsAnErrorWithExitCode)
{
    // Makes handing a request over to the other cluster fail from here on.
    zebdouble::rec().transport_fails = true;
    std::string req = "{\"OperationType\":\"-online\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,"
                      "\"SourceCluster\":\"east\",\"ObjectNames\":[\"west:gw\"]}";
    std::string reply = handle(req, true, from_cli());
    EXPECT_NE(std::string::npos, reply.find("\"MessageId\": 40996")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"ExitCode\" : 1")) << reply;
    // The success message 50057 must not appear next to the error, or the caller would believe the
    // online had begun.
    EXPECT_EQ(std::string::npos, reply.find("50057")) << reply;

    // A clear of a remote group depends on the same transport, so its failure has to reach the
    // exit code too.
    std::string clear = "{\"OperationType\":\"-clear\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,"
                        "\"SourceCluster\":\"east\",\"ObjectNames\":[\"west:gw\"]}";
    reply = handle(clear, true, from_cli());
    EXPECT_NE(std::string::npos, reply.find("\"ExitCode\" : 1")) << reply;
}

// The source says u-north and the text says west. Such a request gets no reply and changes
// nothing, whether it is met at intake or at execution.
TEST_F(ServiceGroupHandlerTest, ForgedSourceClusterIsDroppedAtIntakeAndExecution)
{
    // Authenticated as north, claiming to be west.
    const std::string req =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\",\"Objects\":"
        "[{\"ObjectName\":\"west:gw\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]}]}";
    OperationSource north_src{"u-north", false};
    EXPECT_EQ("<none>", handle(req, false, north_src));
    EXPECT_EQ("<none>", handle(req, true, north_src));
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, gw->get_state());
    // One message for each of the two stages, counted before the request without a uuid is sent.
    EXPECT_EQ(2u, zebdouble::log_count(40995));
    // An unauthenticated peer cannot claim a cluster either.
    EXPECT_EQ("<none>", handle(req, true, OperationSource{nullptr, false}));
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, gw->get_state());
    // The genuine sender is heard.
    EXPECT_NE(std::string::npos, handle(req, true, from_west()).find("50066"));
    // The very same text is applied once the source matches, which shows that the sender alone
    // caused the earlier refusals. The value 4 reads back as online.
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, gw->get_state());
}

// Each group in the list is judged by itself: west may report west:gw, while its entry for east:ge
// is ignored and logged. One ignored entry is enough to turn the whole reply into an error.
TEST_F(ServiceGroupHandlerTest, PeerUpdateChangesOnlyTheSendersGroups)
{
    const std::string req =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\",\"Objects\":["
        "{\"ObjectName\":\"west:gw\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]},"
        "{\"ObjectName\":\"east:ge\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]}]}";
    // The sender's own group is applied, but the update as a whole failed.
    EXPECT_EQ(error_reply(1, 40993, {"east:ge", "west"},
                          "State update of service group 'east:ge' from cluster 'west' ignored: the group belongs "
                          "to another cluster.",
                          1),
              handle(req, true, from_west()));
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, gw->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, ge->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40993));

    // With only its own group listed, the sender gets a plain success with exit code 0, and the
    // value 1 takes the group back to offline.
    const std::string own =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\",\"Objects\":["
        "{\"ObjectName\":\"west:gw\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":1}]}]}";
    EXPECT_EQ(error_reply(0, 50066, {}, "Update Successful", 0), handle(own, true, from_west()));
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, gw->get_state());
}

TEST_F(ServiceGroupHandlerTest, SingleGroupRequestsComeOnlyFromThisHostOrTheControllerOfAServiceHoldingTheGroup)
{
    zebtest::TempDir root("sghandler");
    // The order matters, as mkdir creates one level at a time and "/taq/bin" needs "/taq".
    for (const char* sub : {"/taq", "/taq/bin", "/log"})
        ASSERT_EQ(0, ::mkdir((root.path() + sub).c_str(), 0755));
    ASSERT_TRUE(zebtest::installStandin("kvgrp", root.path() + "/taq/bin"));
    // Sets the variables for this scope only. The destructor also runs when an ASSERT leaves the
    // test early, and since env is declared after root, the variables are gone before the
    // directory object is destroyed.
    struct Env {
        Env(const std::string& root)
        {
            ::setenv("TAQ_HOME", (root + "/taq").c_str(), 1);
            ::setenv("ZEB_STANDIN_LOG", (root + "/log").c_str(), 1);
        }
        ~Env()
        {
            ::unsetenv("TAQ_HOME");
            ::unsetenv("ZEB_STANDIN_LOG");
        }
    } env(root.path());
    // north controls T, which holds west:gt and the local east:gt2; S (east's) holds ge and gw.
    QuillonService* t = service("T", "north");
    group(west, "gt", t, SERVICE_GROUP_STATE_OFFLINE);
    group(east, "gt2", t, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();

    // Neither "SourceCluster" nor "CLIOperation" is in the text, so the decision rests on the
    // OperationSource alone. A non-empty options text must begin with its own comma, because it is
    // appended directly after the name list.
    auto request = [](const char* op, const char* group, const char* options = "") {
        return std::string("{\"OperationType\":\"") + op + "\",\"ObjectType\":\"ServiceGroup\",\"ObjectNames\":[\"" +
               group + "\"]" + options + "}";
    };
    // Expected refusal for one operation and sender. Adding 1 to op skips the dash, so "-online"
    // is reported as "online".
    auto refusal = [](const char* op, const std::string& who) {
        const std::string bare_op = op + 1;
        return error_reply(1, 40997, {bare_op, who},
                           ("Error invoking " + bare_op +
                            " operation. The request does not come from this host or from a cluster that controls a "
                            "quillon service holding the group (sender '" + who + "').")
                               .c_str(),
                           1);
    };
    // Senders that must be refused. The first four are not known clusters; the others are known
    // but do not control a service holding the group, even where they host the group or are a
    // member of the service. The entry for west:nosuch expects the same refusal, so an unknown
    // sender does not learn whether a group exists.
    struct Case {
        const char* op;
        const char* group;
        const char* options;
        OperationSource from;
        const char* why;
    } refused[] = {
        {"-online", "west:gw", "", OperationSource{"u-nowhere", false}, "unknown cluster"},
        {"-offline", "west:gw", ",\"OperationOptions\":[\"-force\"]", OperationSource{nullptr, false},
         "unauthenticated peer"},
        {"-clear", "east:ge", "", OperationSource{"u-nowhere", false}, "unknown cluster"},
        {"-clear", "west:nosuch", "", OperationSource{nullptr, false}, "unknown sender, unknown group"},
        // Known clusters that control no service holding the group.
        {"-online", "west:gw", "", OperationSource{"u-north", false}, "controls T, which does not hold gw"},
        {"-offline", "west:gw", "", OperationSource{"u-west", false}, "hosts gw but does not control S"},
        {"-clear", "east:ge", "", OperationSource{"u-west", false}, "member of S, not its controller"},
        {"-online", "west:gt", "", OperationSource{"u-west", false}, "hosts gt but does not control T"},
    };
    for (const Case& c : refused) {
        // A source without a uuid appears in the message as "unknown".
        const std::string who = c.from.cluster_uuid != nullptr ? c.from.cluster_uuid : "unknown";
        EXPECT_EQ(refusal(c.op, who), handle(request(c.op, c.group, c.options), true, c.from))
            << c.op << " " << c.group << " from " << who << " (" << c.why << ")";
    }
    // The number of table entries, eight, so each refused request was logged exactly once.
    EXPECT_EQ(sizeof refused / sizeof refused[0], zebdouble::log_count(40997));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_EQ(ServiceGroup::find("west:gt")->get_state(), SERVICE_GROUP_STATE_OFFLINE);

    // The controller of a service holding the group is heard, for remote and local groups.
    OperationSource from_north{"u-north", false};
    // north controls T, and T holds west:gt; that is why the same sender that was refused for
    // west:gw is accepted here.
    EXPECT_EQ(error_reply(0, 50057, {"west:gt"}, "Online of Service Group west:gt initiated successfully", -1),
              handle(request("-online", "west:gt"), true, from_north));
    EXPECT_EQ(error_reply(0, 50058, {"west:gt"}, "Offline of Service Group west:gt initiated successfully", -1),
              handle(request("-offline", "west:gt", ",\"OperationOptions\":[\"-force\"]"), true, from_north));
    EXPECT_EQ(error_reply(0, 50059, {"east:gt2"}, "Clear of Service Group east:gt2 initiated successfully", -1),
              handle(request("-clear", "east:gt2"), true, from_north));
    // This host, for any group.
    EXPECT_EQ(error_reply(0, 50059, {"east:ge"}, "Clear of Service Group east:ge initiated successfully", -1),
              handle(request("-clear", "east:ge"), true, from_cli()));
    EXPECT_EQ(error_reply(0, 50057, {"west:gw"}, "Online of Service Group west:gw initiated successfully", -1),
              handle(request("-online", "west:gw"), true, from_cli()));
    // A known sender still learns that a group does not exist.
    EXPECT_NE(std::string::npos, handle(request("-online", "west:nosuch"), true, from_north).find("50056"));

    // The online and the offline of west:gt and the online of west:gw. The two clears concern
    // local groups and the request for west:nosuch failed, so none of those three posts anything.
    ASSERT_EQ(3u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"-online\""));
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[1].text.find("\"-force\""));
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[2].text.find("\"west:gw\""));
    // Still the same count as before: none of the accepted requests, nor the one for a missing
    // group, was logged as a refusal.
    EXPECT_EQ(sizeof refused / sizeof refused[0], zebdouble::log_count(40997));
    // Only the accepted clears ran the cluster's command.
    auto runs = zebtest::waitForStandinCalls(root.path() + "/log", "kvgrp", 2);
    // Sorting makes the comparison independent of which clear finished first. The command is given
    // the bare group name, "ge" rather than "east:ge".
    std::sort(runs.begin(), runs.end());  // the commands run in the background
    EXPECT_EQ((std::vector<zebtest::ArgVector>{{"kvgrp", "-clear", "ge"}, {"kvgrp", "-clear", "gt2"}}), runs);
}

TEST_F(ServiceGroupHandlerTest, LocalReportFromAnotherHostIsNotTakenAsTheLocalClustersOwn)
{
    // A peer that sets "CLIOperation" cannot report the local cluster's groups.
    const std::string req =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":"
        "\"west\",\"Objects\":[{\"ObjectName\":\"east:ge\",\"Attributes\":[{\"AttributeName\":\"State\","
        "\"Value\":4}]}]}";
    // The text claims to be a command from this host, but the source says u-west, and the source
    // decides.
    handle(req, true, from_west());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, ge->get_state());
    // From this host the local cluster's report applies.
    const std::string local =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":"
        "\"east\",\"Objects\":[{\"ObjectName\":\"east:ge\",\"Attributes\":[{\"AttributeName\":\"State\","
        "\"Value\":4}]},{\"ObjectName\":\"west:gw\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]}]}";
    handle(local, true, from_cli());
    // Both groups were in the report, yet only the local one changes: this host speaks for east
    // and not for west.
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, ge->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, gw->get_state());
}

// Executing this operation asks discovery to refresh once and answers with the plain
// acknowledgement; the reply itself contains no states.
TEST_F(ServiceGroupHandlerTest, RequestStateUpdateRefreshesDiscoveryAndAcknowledges)
{
    std::string req = "{\"OperationType\":\"-request-state-update\",\"ObjectType\":\"ServiceGroup\","
                      "\"SourceCluster\":\"west\"}";
    EXPECT_EQ(kAck, handle(req, true, from_west()));
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
}

TEST_F(ServiceGroupHandlerTest, RefusedStopOfASharedGroupIsNotReportedAsStarted)
{
    QuillonService* other = service("T", "east");
    // Puts ge into a second service, so it is now in both S and T. Stopping it on behalf of S
    // would also take it away from T.
    other->add_service_group(ge);
    const std::string req =
        "{\"OperationType\":\"-offline\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"SourceCluster\":"
        "\"east\",\"ObjectContext\":\"S\",\"ObjectNames\":[\"east:ge\"]}";
    // The reply has to be the refusal with exit code 1 and not the "initiated successfully"
    // message. It names group and cluster as separate arguments, "ge" and "east".
    EXPECT_EQ(error_reply(1, 50070, {"ge", "east"},
                          "Service group ge on cluster east will not be taken offline as it is part of more than one "
                          "quillon service.",
                          1),
              handle(req, true, from_cli()));
    // The log has its own message, 50095, for this case, while the reply uses 50070.
    EXPECT_EQ(1u, zebdouble::log_count(50095));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

// Without a name for the local cluster there is nothing to tell which groups this host may report,
// and the request names no source either. Neither group may change, and nothing is sent on.
TEST_F(ServiceGroupHandlerTest, LocalReportWhileTheLocalClusterIsUnnamedChangesNothing)
{
    // Changed only after SetUp has created the clusters and groups, so that both groups exist and
    // could be altered by the report.
    zebdouble::rec().local_cluster = "";
    const std::string local =
        "{\"OperationType\":\"-update\",\"ObjectType\":\"ServiceGroup\",\"CLIOperation\":1,\"Objects\":["
        "{\"ObjectName\":\"east:ge\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]},"
        "{\"ObjectName\":\"west:gw\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":4}]}]}";
    handle(local, true, from_cli());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, ge->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, gw->get_state());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}
