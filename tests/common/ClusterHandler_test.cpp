#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "BizFixture.h"
#include "ControllerHB.h"
#include "OperationSource.h"
#include "TAQTime.h"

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

    // A group, service or task operation as the daemon's intake hands it on.
    void perform(const std::string& text, const char* uuid, bool local_host)
    {
        Parsed p = parse_object(text);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        ASSERT_NE(nullptr, op) << text;
        OperationSource from{uuid, local_host};
        const char* type = op->get_object_type();
        const char* reply = std::strcmp(type, "ServiceGroup") == 0 ? ServiceGroup::process_operation(op, true, from)
                            : std::strcmp(type, "Task") == 0       ? Task::process_operation(op, true, from)
                                                                   : QuillonService::process_operation(op, true, from);
        delete[] reply;
        delete op;
    }

    // West, controlling S, asks east's group online for subtask 2 of its task t1.
    void online_for_west_task()
    {
        perform("{\"OperationType\":\"-online\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\","
                "\"ObjectNames\":[\"east:g_S\"],\"TaskContext\":{\"TaskId\":\"t1\",\"SubtaskId\":2}}",
                "u-west", false);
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
        bool refused;  // not answered: 40325, 40974, and west is notified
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
        // The answer means "taken as controller": a refused claim gets none.
        EXPECT_EQ(c.refused ? std::vector<std::string>{} : std::vector<std::string>{"u-west"},
                  posts_of("-controller-notification-response"))
            << c.label;
        EXPECT_EQ(c.refused ? 1u : 0u, zebdouble::log_count(40325)) << c.label;
        EXPECT_EQ(c.refused ? 1u : 0u, zebdouble::log_count(40974)) << c.label;
        EXPECT_EQ(c.refused, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S") != nullptr) << c.label;
        EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"))
            << c.label << ": north hears again only once the contest is over";
        if (c.refused)
            EXPECT_NE(std::string::npos,
                      zebdouble::all_log_text().find("Local cluster 'east' refuses the claim of its backup controller "
                                                     "'west' to the controller role for quillon service 'S'"))
                << zebdouble::all_log_text();
        QuillonService::remove(s);
    }
}

TEST_F(ClusterHandlerTest, BackupClaimThatComesAgainIsAccepted)
{
    // east's notifications do not reach west, west's reach east: west's
    // claim repeats, which shows that west does not hear east.
    QuillonService* s = svc("S", {"east", "west"}, "east", {east, west, north});
    clear_records();
    const std::string claim = op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]");
    handle(claim, true, "u-west");
    ASSERT_STREQ("east", s->get_controller_cluster());
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-notification")) << "west is told at once";
    // West's heartbeats (it considers itself controller) change nothing more.
    west->received_controller_heartbeat();
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));
    EXPECT_TRUE(posts_of("-controller-notification-response").empty());

    handle(claim, true, "u-west");
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-notification-response"));
    EXPECT_EQ(1u, zebdouble::log_count(40976));
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("Local cluster 'east' gives the controller role for quillon service 'S' "
                                             "to its backup controller 'west', whose claim came again"))
        << zebdouble::all_log_text();
    EXPECT_TRUE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"))->complete());
    // West's later heartbeats are the expected ones of the controller.
    west->received_controller_heartbeat();
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_EQ(1u, zebdouble::log_count(40326)) << "only the one while east still held the role";
}

TEST_F(ClusterHandlerTest, ContestedBackupThatGivesWayLetsThePreferredNotifyTheOthers)
{
    QuillonService* s = svc("S", {"east", "west"}, "east", {east, west, north});
    clear_records();
    west->received_controller_heartbeat();  // false: west considers itself controller
    EXPECT_EQ(1u, zebdouble::log_count(40325));
    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    EXPECT_TRUE(posts_of("-controller-notification-response").empty());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));

    // West took east's notification: it answers, and north, which may have
    // taken west's claim meanwhile, hears from east again.
    handle(op("-controller-notification-response", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    EXPECT_TRUE(dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"))->complete());
    ASSERT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ((std::vector<std::string>{"u-north"}), posts_of("-controller-notification"));

    // The contest is over: a late claim of west is refused anew, not taken.
    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_TRUE(posts_of("-controller-notification-response").empty());
}

TEST_F(ClusterHandlerTest, ContestedBackupThatFallsSilentLetsThePreferredNotifyTheOthers)
{
    // West's claim reached east and north; then west's daemon died or was
    // cut off both ways. North names west until east tells it otherwise.
    // Defaults: heartbeats every 20 s, 3 misses (a 60 s window), notifications
    // repeated every 60 s.
    QuillonService* s = svc("S", {"east", "west"}, "east", {east, west, north});
    clear_records();
    auto heard = [&]() { west->set_last_msg_recv_time(TAQGetElapsedTime(1)); };
    heard();
    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    ASSERT_STREQ("east", s->get_controller_cluster());
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));

    // While west is heard (its heartbeats as controller), north is not
    // told: west may yet give way or repeat its claim.
    for (int second = 1; second <= 200; ++second) {
        clock.advance(1);
        if (second % 20 == 0) {
            heard();
            west->received_controller_heartbeat();
        }
        ZEBTaskScheduler::schedule_tasks();
    }
    auto north_told = [&]() {
        std::vector<std::string> to = posts_of("-controller-notification");
        return std::find(to.begin(), to.end(), "u-north") != to.end();
    };
    EXPECT_FALSE(posts_of("-controller-notification").empty()) << "west is told";
    EXPECT_FALSE(north_told());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:north:S"));

    // West falls silent: north hears from east once the silence is longer
    // than the window, at the latest one retry interval later.
    int told_after = -1;
    for (int second = 1; second <= 200 && told_after < 0; ++second) {
        clock.advance(1);
        ZEBTaskScheduler::schedule_tasks();
        if (north_told())
            told_after = second;
    }
    EXPECT_GT(told_after, 60) << "west's silence must outlast the window";
    EXPECT_LE(told_after, 120 + 1);
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_TRUE(s->role_contest().claimant.empty());
    // A late claim of west is refused anew, not taken.
    heard();
    handle(op("-controller-notification", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    EXPECT_STREQ("east", s->get_controller_cluster());
}

TEST_F(ClusterHandlerTest, PreferredTakingTheRoleAgainNotifiesAtOnce)
{
    // east took over while cut off; its notification to west has run once
    // and would run again only after its 60 s interval.
    QuillonService* s = svc("S", {"east", "west"}, "east", {east, west, north});
    west->add_job_for_controller_notification("S");
    ZEBTaskScheduler::schedule_tasks();
    clear_records();
    clock.advance(10);
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_TRUE(posts_of("-controller-notification").empty());

    // West's heartbeat reaches east: east takes the role again, telling west now.
    west->received_controller_heartbeat();
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-notification"));
    EXPECT_STREQ("east", s->get_controller_cluster());

    // A take-over over a notification job that an answer ended but that the
    // scheduler has not swept yet still notifies.
    handle(op("-controller-notification-response", "west", ",\"ObjectNames\":[\"S\"]"), true, "u-west");
    north->remove_job_for_controller_notification("S");
    clear_records();
    east->become_controller("S");
    EXPECT_EQ((std::vector<std::string>{"u-west", "u-north"}), posts_of("-controller-notification"));
    clock.advance(60);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(4u, posts_of("-controller-notification").size()) << "and again until answered";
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
    // was asked to go online or offline and has not got there. Whether the
    // operation failed is not known here: the controller may only be cut off.
    struct Case {
        s32 intention;       // of the local group east:g_S
        s32 state;           // of that group
        const char* task;    // the type of the failed task recorded, or none
    } cases[] = {
        {SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED, SERVICE_GROUP_STATE_OFFLINE, "Start"},
        {SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_INITIATED, SERVICE_GROUP_STATE_ONLINE, "Stop"},
        // Its online failed: the group faulted, nothing is in flight.
        {SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED,
         SERVICE_GROUP_STATE_OFFLINE | SERVICE_GROUP_STATE_FAULTED, nullptr},
        // Planned groups wait only in the controller's own plan.
        {SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED, SERVICE_GROUP_STATE_OFFLINE, nullptr},
        {SERVICE_GROUP_IOPSTATE_ONLINE, SERVICE_GROUP_STATE_ONLINE, nullptr},  // done
        {SERVICE_GROUP_IOPSTATE_NONE, SERVICE_GROUP_STATE_ONLINE, nullptr},
        {SERVICE_GROUP_IOPSTATE_UNSET, SERVICE_GROUP_STATE_ONLINE, nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.intention) + "/" + std::to_string(c.state);
        QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
        ServiceGroup* g = ServiceGroup::find("east:g_S");
        online_for_west_task();
        g->set_intended_operations_state(c.intention);
        g->set_state(c.state);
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
        const std::string reason = "Outcome unknown: controller cluster 'west' stopped sending heartbeats during the " +
                                   operation +
                                   " of the quillon service 'S'; cluster 'east' took over the controller role "
                                   "without its task. Service group(s) still waiting: east:g_S.";
        EXPECT_EQ(reason, task->get_error_message() != nullptr ? task->get_error_message() : "") << label;
        EXPECT_EQ(std::vector<std::string>{reason}, progress_lines(*task)) << label;
        EXPECT_EQ(1u, zebdouble::log_count(40975)) << label;
        EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("The " + operation + " of quillon service 'S' "
                                                                    "was in progress on controller cluster 'west', "
                                                                    "which stopped sending heartbeats; its outcome "
                                                                    "is unknown to this cluster, and task '" +
                                                                    task->get_task_id() + "' records it as failed."))
            << zebdouble::all_log_text();
        // The service takes a new start or stop.
        EXPECT_EQ(nullptr, s->get_in_progress_task()) << label;
        EXPECT_EQ(0, s->get_operation_in_progress()) << label;
        QuillonService::remove(s);
    }
}

TEST_F(ClusterHandlerTest, StandbysGroupWhoseOperationEndedIsNotRecordedOnTakeOver)
{
    // west controls S and asked east's group online for its task t1; east
    // stands by. What east learns of how that ended, before west falls
    // silent, decides whether east records a start it lost.
    auto update = [](const char* subtask_id, const char* exit_code) {
        return std::string("{\"OperationType\":\"-update-subtasks\",\"ObjectType\":\"Task\",\"CLIOperation\":1,"
                           "\"Objects\":[{\"ObjectName\":\"t1\",\"Attributes\":[{\"AttributeName\":\"SubtaskId\","
                           "\"Value\":") +
               subtask_id + "},{\"AttributeName\":\"ExitCode\",\"Value\":" + exit_code +
               "},{\"AttributeName\":\"SourceCluster\",\"Value\":\"west\"}]}]}";
    };
    struct Case {
        const char* label;
        std::function<void(ServiceGroup*)> then;
        bool recorded;
    } cases[] = {
        {"nothing more heard", [](ServiceGroup*) {}, true},
        {"another subtask's command failed, this one's succeeded",
         [&](ServiceGroup*) {
             perform(update("3", "1"), nullptr, true);
             perform(update("2", "0"), nullptr, true);
         },
         true},
        {"its command failed", [&](ServiceGroup*) { perform(update("2", "1"), nullptr, true); }, false},
        {"it faulted",
         [](ServiceGroup* g) { g->change_state(SERVICE_GROUP_STATE_OFFLINE | SERVICE_GROUP_STATE_FAULTED, 1); }, false},
        {"west flushed the service",
         [&](ServiceGroup*) {
             perform("{\"OperationType\":\"-flush\",\"ObjectType\":\"QuillonService\",\"SourceCluster\":"
                     "\"west\",\"ObjectNames\":[\"S\"]}",
                     "u-west", false);
             EXPECT_EQ(1u, zebdouble::log_count(50067));
             EXPECT_TRUE(posts_of("-flush").empty()) << "the controller's own flush is not sent back";
         },
         false},
    };
    for (const Case& c : cases) {
        QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
        ServiceGroup* g = ServiceGroup::find("east:g_S");
        g->set_state(SERVICE_GROUP_STATE_OFFLINE);
        online_for_west_task();
        ASSERT_EQ(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED, g->get_intended_operations_state())
            << c.label;
        clear_records();
        c.then(g);
        west->has_not_sent_hb();
        ASSERT_STREQ("east", s->get_controller_cluster()) << c.label;
        EXPECT_EQ(c.recorded, s->get_first_task() != nullptr) << c.label;
        EXPECT_EQ(c.recorded ? 1u : 0u, zebdouble::log_count(40975)) << c.label;
        QuillonService::remove(s);
    }
}

TEST_F(ClusterHandlerTest, OnlyAGroupRunForTheLostControllersTaskIsRecordedOnTakeOver)
{
    // Each case leaves a group of S waiting to come online when west, its
    // controller, falls silent; only a subtask of west's task was lost.
    const char zebgrp_online[] = "{\"OperationType\":\"-online\",\"ObjectType\":\"ServiceGroup\","
                                 "\"CLIOperation\":1,\"ObjectNames\":[\"east:g_S\"]}";
    struct Case {
        const char* label;
        // Leaves a group waiting and returns it.
        std::function<ServiceGroup*(ServiceGroup* local, ServiceGroup* remote)> then;
        bool recorded;
    } cases[] = {
        {"a subtask of west's task",
         [&](ServiceGroup* local, ServiceGroup*) {
             online_for_west_task();
             return local;
         },
         true},
        {"a single-group command",
         [&](ServiceGroup* local, ServiceGroup*) {
             perform(zebgrp_online, nullptr, true);
             return local;
         },
         false},
        {"a policy action",
         [](ServiceGroup* local, ServiceGroup*) {
             local->initiate_online(nullptr, nullptr);
             return local;
         },
         false},
        {"a policy action after west's subtask ended",
         [&](ServiceGroup* local, ServiceGroup*) {
             online_for_west_task();
             local->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);
             local->initiate_online(nullptr, nullptr);
             return local;
         },
         false},
        // east once controlled S and its task failed with north's group
        // still waiting: the copy here was never told otherwise.
        {"a stale copy of a remote group",
         [](ServiceGroup*, ServiceGroup* remote) {
             remote->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED);
             return remote;
         },
         false},
    };
    for (const Case& c : cases) {
        QuillonService* s = svc("S", {"west", "east"}, "west", {east, west, north});
        ServiceGroup* local = ServiceGroup::find("east:g_S");
        ServiceGroup* remote = ServiceGroup::find("north:g_S");
        local->set_state(SERVICE_GROUP_STATE_OFFLINE);
        remote->set_state(SERVICE_GROUP_STATE_OFFLINE);
        ServiceGroup* waiting = c.then(local, remote);
        ASSERT_EQ(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED,
                  waiting->get_intended_operations_state())
            << c.label;
        clear_records();
        west->has_not_sent_hb();
        ASSERT_STREQ("east", s->get_controller_cluster()) << c.label;
        EXPECT_EQ(c.recorded, s->get_first_task() != nullptr) << c.label;
        EXPECT_EQ(c.recorded ? 1u : 0u, zebdouble::log_count(40975)) << c.label;
        QuillonService::remove(s);
    }
}
