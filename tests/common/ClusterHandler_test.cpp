#include <cstring>
#include <string>

#include "BizFixture.h"
#include "ControllerHB.h"
#include "OperationSource.h"

using namespace biztest;

namespace {

// east is the local cluster; west and north take part in the services.
class ClusterHandlerTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
    }

    // A service with groups on the given clusters, its controller list and controller.
    QuillonService* svc(const char* name, std::vector<std::string> list, const char* controller,
                        std::vector<Cluster*> on, s32 build = ZEB_RUNNING)
    {
        QuillonService* s = service(name, controller);
        zebdouble::set_controller_list(s, list);
        s->set_build_state(build);
        for (Cluster* c : on)
            group(c, (std::string("g_") + name).c_str(), s, SERVICE_GROUP_STATE_ONLINE);
        return s;
    }

    std::string handle(const std::string& request, bool perform, const char* uuid)
    {
        Parsed p = parse_object(request);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        EXPECT_NE(nullptr, op) << request;
        char* reply = Cluster::process_operation(op, perform, OperationSource{uuid, false});
        delete op;
        return take_text(reply);
    }

    static std::string op(const char* type, const char* from, const std::string& rest = "")
    {
        return std::string("{\"OperationType\":\"") + type + "\",\"ObjectType\":\"Cluster\",\"SourceCluster\":\"" +
               from + "\"" + rest + "}";
    }

    std::vector<std::string> posts_of(const char* type)
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find(std::string("\"OperationType\" : \"") + type + "\"") != std::string::npos)
                out.push_back(p.cluster_uuid);
        return out;
    }

    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
};

const char kAck[] = "{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"Cluster\",\n\"IsOperationList\" : 0}";

}  // namespace

TEST_F(ClusterHandlerTest, IntakeOnlyAcknowledges)
{
    QuillonService* s = svc("S", {"west", "east"}, "west", {east, west}, ZEB_DISCOVERING_CONTROLLER);
    clear_records();
    const std::string resp = op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]");
    EXPECT_EQ(kAck, handle(resp, false, "u-west"));
    EXPECT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ClusterHandlerTest, ForgedOrUnknownSenderIsDropped)
{
    QuillonService* s = svc("S", {"west", "north"}, "west", {east, west, north});
    clear_records();
    // north claims to be west, the preferred controller.
    const std::string forged = op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]");
    EXPECT_EQ("<none>", handle(forged, false, "u-north"));
    EXPECT_EQ("<none>", handle(forged, true, "u-north"));
    EXPECT_EQ(2u, zebdouble::log_count(40995));
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // A sender that intake could not tie to a known cluster.
    EXPECT_EQ("<none>", handle("{\"OperationType\":\"-cluster-reachability-query\",\"ObjectType\":\"Cluster\"}",
                               true, "u-nowhere"));
    EXPECT_EQ(1u, zebdouble::log_count(40329));
    EXPECT_EQ("<none>", handle(op("-cluster-reachability-query", "nowhere"), true, "u-nowhere"));
    EXPECT_EQ(3u, zebdouble::log_count(40995));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ClusterHandlerTest, ControllerQueryIsAnsweredToTheSender)
{
    svc("S", {"east", "west"}, "east", {east, west});
    clear_records();
    handle(op("-controller-query", "west", ",\"ObjectNames\":[\"S\",\"X\"]"), true, "u-west");
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-response"));
    clear_records();
    handle(op("-controller-query", "west", ",\"ObjectNames\":[\"X\"]"), true, "u-west");
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ClusterHandlerTest, ResponseFromTheBackupNamingItself)
{
    QuillonService* s = svc("S", {"west", "north"}, "west", {east, west, north}, ZEB_DISCOVERING_CONTROLLER);
    west->add_task_for_query_timeout();
    north->add_task_for_query_timeout();
    clear_records();
    const std::string resp = op("-controller-response", "north",
                                ",\"Objects\":[{\"ObjectName\":\"S\",\"Attributes\":[{\"AttributeName\":"
                                "\"ControllerCluster\",\"Value\":\"north\"}]}]");
    handle(resp, true, "u-north");
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_STREQ("north", s->get_controller_cluster());
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
    EXPECT_TRUE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("QUERY_FROM_STANDBY:north"))->complete());
    EXPECT_FALSE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("QUERY_FROM_STANDBY:west"))->complete());
    // Once running, responses change nothing.
    s->set_controller_cluster("west");
    handle(resp, true, "u-north");
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
}

TEST_F(ClusterHandlerTest, ResponseNamingTheLocalClusterMakesItController)
{
    QuillonService* s = svc("S", {"east", "west"}, "west", {east, west, north}, ZEB_DISCOVERING_CONTROLLER);
    clear_records();
    handle(op("-controller-response", "west",
              ",\"Objects\":[{\"ObjectName\":\"S\",\"Attributes\":[{\"AttributeName\":\"ControllerCluster\","
              "\"Value\":\"east\"}]}]"),
           true, "u-west");
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:east:S"));
}

TEST_F(ClusterHandlerTest, NotificationsAreAcceptedOnlyFromPreferredOrBackup)
{
    QuillonService* s = svc("S", {"west", "east"}, "east", {east, west, north}, ZEB_DISCOVERING_CONTROLLER);
    clear_records();
    handle(op("-controller-notification", "north", ",\"ObjectNames\":[\"S\"]"), true, "u-north");
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_TRUE(posts_of("-controller-notification-response").empty());
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());

    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\",\"X\"]"), true, "u-west");
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-notification-response"));
    EXPECT_EQ(1u, zebdouble::log_count(40316));

    handle(op("-controller-notification", "west", ",\"ObjectNames\":[]"), true, "u-west");
    EXPECT_EQ(1u, zebdouble::log_count(40323));
}

TEST_F(ClusterHandlerTest, NotificationResponseEndsTheRetryJob)
{
    svc("S", {"east", "west"}, "east", {east, west});
    west->add_job_for_controller_notification("S");
    handle(op("-controller-notification-response", "west", ",\"ObjectNames\":[\"S\",\"X\"]"), true, "u-west");
    EXPECT_TRUE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"))->complete());
    EXPECT_EQ(1u, zebdouble::log_count(40331));
}

TEST_F(ClusterHandlerTest, SilentControllerIsReplacedByItsStandby)
{
    // west controls S and T; east (local) stands by for both.
    QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
    QuillonService* t = svc("T", {"west", "east"}, "west", {west});
    ServiceGroup* gw = ServiceGroup::find("west:g_S");
    clear_records();
    west->has_not_sent_hb();
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_STREQ("east", t->get_controller_cluster());
    EXPECT_EQ(2u, zebdouble::log_count(40312));
    EXPECT_EQ(2u, zebdouble::log_count(40313));
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, gw->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, ServiceGroup::find("east:g_S")->get_state());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:T"));
    // The notifications go out at the next pass.
    ZEBTaskScheduler::schedule_tasks();
    auto to = posts_of("-controller-notification");
    EXPECT_EQ(3u, to.size());
}

TEST_F(ClusterHandlerTest, HeartbeatsExpectedAndFalse)
{
    // west controls S with east standing by: expected.
    svc("S", {"west", "east"}, "west", {east, west});
    clear_records();
    west->received_controller_heartbeat();
    EXPECT_EQ(0u, zebdouble::log_count(40326));

    // east believes itself controller of T with west as standby.
    QuillonService* t = svc("T", {"east", "west"}, "east", {east, west});
    QuillonService* u = svc("U", {"west", "east"}, "east", {east, west});
    clear_records();
    ZEBTaskScheduler::destroy();
    // The heartbeat is still expected for S.
    west->received_controller_heartbeat();
    EXPECT_EQ(0u, zebdouble::log_count(40326));
    // Without S, it is false: east retakes T (preferred), only logs for U (backup).
    QuillonService* sp = QuillonService::find("S");
    sp->set_controller_cluster("north");
    west->received_controller_heartbeat();
    EXPECT_EQ(1u, zebdouble::log_count(40326));
    EXPECT_EQ(1u, zebdouble::log_count(40325));
    EXPECT_EQ(1u, zebdouble::log_count(40321));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:T"));
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:U"));
    (void)t;
    (void)u;
}

TEST_F(ClusterHandlerTest, BackupThatDoesNotAnswerIsTakenOverFrom)
{
    QuillonService* s = svc("S", {"east", "west"}, "east", {east, west}, ZEB_DISCOVERING_CONTROLLER);
    west->add_task_for_query_timeout();
    ControllerHB* job = dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("QUERY_FROM_STANDBY:west"));
    ASSERT_NE(nullptr, job);
    clear_records();
    job->execute();  // the first run is skipped
    EXPECT_EQ(0u, zebdouble::log_count(40314));
    job->execute();
    EXPECT_EQ(1u, zebdouble::log_count(40314));
    EXPECT_EQ(1u, zebdouble::log_count(40313));
    EXPECT_TRUE(job->complete());
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"));
}

TEST_F(ClusterHandlerTest, ReachabilityQueryIsAnswered)
{
    handle(op("-cluster-reachability-query", "north", ",\"ObjectNames\":[\"S\"]"), true, "u-north");
    EXPECT_EQ((std::vector<std::string>{"u-north"}), posts_of("-cluster-reachability-response"));
    clear_records();
    handle(op("-cluster-reachability-response", "north"), true, "u-north");
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ClusterHandlerTest, NotificationFromTheBackupDoesNotUnseatTheRunningPreferredController)
{
    // Taken over at the same time by both candidates, each is notified by
    // the other: only the backup gives way, so they cannot swap roles.
    struct Case {
        const char* label;
        std::vector<std::string> list;  // preferred, backup
        const char* controller;         // the local view before the notification
        s32 build;
        const char* expected;
        bool kept;  // 40974, and the local cluster notifies again
    } cases[] = {
        {"preferred, running controller", {"east", "west"}, "east", ZEB_RUNNING, "east", true},
        {"preferred, not settled yet", {"east", "west"}, "east", ZEB_DISCOVERING_CONTROLLER, "west", false},
        {"preferred, backup controls", {"east", "west"}, "west", ZEB_RUNNING, "west", false},
        {"backup, running controller", {"west", "east"}, "east", ZEB_RUNNING, "west", false},
    };
    for (const Case& c : cases) {
        QuillonService* s = svc("S", c.list, c.controller, {east, west, north}, c.build);
        ZEBTaskScheduler::destroy();
        clear_records();
        handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
        EXPECT_STREQ(c.expected, s->get_controller_cluster()) << c.label;
        EXPECT_EQ(ZEB_RUNNING, s->get_build_state()) << c.label;
        // Answered in every case, so that west stops repeating it.
        EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-notification-response")) << c.label;
        EXPECT_EQ(c.kept ? 1u : 0u, zebdouble::log_count(40974)) << c.label;
        EXPECT_EQ(c.kept, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S") != nullptr) << c.label;
        EXPECT_EQ(c.kept, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S") != nullptr) << c.label;
        if (c.kept)
            EXPECT_NE(std::string::npos,
                      zebdouble::all_log_text().find("Local cluster 'east' keeps the controller role for quillon "
                                                     "service 'S' claimed by its backup controller 'west'"))
                << zebdouble::all_log_text();
        QuillonService::remove(s);
    }
}

TEST_F(ClusterHandlerTest, ControllerThatGivesWayEndsItsOwnNotifications)
{
    // east, the backup, took over and still notifies north; the preferred
    // controller's notification then settles the role.
    QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
    west->has_not_sent_hb();
    ASSERT_STREQ("east", s->get_controller_cluster());
    for (const char* job : {"CONTROLLER_NOTIFICATION:west:S", "CONTROLLER_NOTIFICATION:north:S"})
        ASSERT_FALSE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(job))->complete()) << job;
    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    EXPECT_STREQ("west", s->get_controller_cluster());
    for (const char* job : {"CONTROLLER_NOTIFICATION:west:S", "CONTROLLER_NOTIFICATION:north:S"})
        EXPECT_TRUE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(job))->complete()) << job;
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_TRUE(posts_of("-controller-notification").empty()) << "north must not learn east's claim later";
}

TEST_F(ClusterHandlerTest, TakeOverRecordsTheStartOrStopItsControllerLeftInFlight)
{
    // The lost controller's task lived in its memory only; the local group
    // still waits for the operation that task asked of it.
    struct Case {
        s32 intention;       // of the local group east:g_S
        const char* task;    // the type of the failed task recorded, or none
    } cases[] = {
        {SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED, "Start"},
        {SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED, "Start"},
        {SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_INITIATED, "Stop"},
        {SERVICE_GROUP_IOPSTATE_ONLINE, nullptr},  // done: nothing in flight
        {SERVICE_GROUP_IOPSTATE_NONE, nullptr},
        {SERVICE_GROUP_IOPSTATE_UNSET, nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.intention);
        QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
        ServiceGroup::find("east:g_S")->set_intended_operations_state(c.intention);
        clear_records();
        west->has_not_sent_hb();
        ASSERT_STREQ("east", s->get_controller_cluster()) << label;
        NVElem* first = s->get_first_task();
        if (c.task == nullptr) {
            EXPECT_EQ(nullptr, first) << label;
            EXPECT_EQ(0u, zebdouble::log_count(40975)) << label;
            QuillonService::remove(s);
            continue;
        }
        ASSERT_NE(nullptr, first) << label;
        Task* task = static_cast<Task*>(first->getobject());
        EXPECT_STREQ(c.task, task->get_type()) << label;
        EXPECT_EQ(TASK_FAILED, task->get_state()) << label;
        EXPECT_NE(nullptr, task->get_end_time()) << label;
        const std::string operation = std::strcmp(c.task, "Start") == 0 ? "start" : "stop";
        const std::string reason = "Controller cluster 'west' stopped sending heartbeats during the " + operation +
                                   " of the quillon service 'S'; cluster 'east' took over the controller role "
                                   "without its task. Service group(s) still waiting: east:g_S.";
        EXPECT_EQ(reason, task->get_error_message() != nullptr ? task->get_error_message() : "") << label;
        EXPECT_EQ(std::vector<std::string>{reason}, progress_lines(*task)) << label;
        EXPECT_EQ(1u, zebdouble::log_count(40975)) << label;
        EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("The " + operation + " of quillon service 'S' "
                                                                    "was in progress on controller cluster 'west', "
                                                                    "which stopped sending heartbeats; task '" +
                                                                    task->get_task_id() + "' records it as failed."))
            << zebdouble::all_log_text();
        // The service takes a new start or stop.
        EXPECT_EQ(nullptr, s->get_in_progress_task()) << label;
        EXPECT_EQ(0, s->get_operation_in_progress()) << label;
        QuillonService::remove(s);
    }
}
