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
