// Start, stop and flush of a Quillon service on its controller: the checks
// and refusals, the reachability prechecks with their timer, and the subtask
// planning that brings the groups of several clusters up and down in
// dependency order. The groups lie on other clusters, so every action shows
// as a posted request.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "ControllerHB.h"
#include "TAQErrorMsg.h"

using namespace biztest;

namespace {

class IntervalPeek : public ZEBScheduledTask {
public:
    static s32 of(ZEBScheduledTask* job) { return (s32)(job->*(&IntervalPeek::currentinterval)); }
};

// east is the local cluster and controls S; S's groups lie on west and north.
class QuillonServiceStartTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        for (Cluster* c : {east, west, north})
            c->set_cluster_type(nullptr);  // the default type, as a snapshot gives it
        s = service("S", "east");
    }

    void TearDown() override
    {
        delete args_list;
        BizTest::TearDown();
    }

    // The handler's arguments: the options, then "ZEBName".
    NVList* args(const std::vector<std::string>& options = {})
    {
        delete args_list;
        args_list = new NVList(false, false);
        for (const std::string& o : options)
            args_list->append(o.c_str(), nullptr, false);
        args_list->append("ZEBName", const_cast<char*>(s->name()), 1, nullptr, false);
        return args_list;
    }

    // A group of the service at state, the service's state following it.
    ServiceGroup* group(Cluster* c, const char* name, QuillonService* qs, s32 state = SERVICE_GROUP_STATE_UNKNOWN)
    {
        ServiceGroup* g = BizTest::group(c, name, qs, state);
        if (qs != nullptr)
            qs->report_state();
        return g;
    }

    void make_resilient(QuillonService* qs)
    {
        zebdouble::set_controller_list(qs, {"east", "west"});
        qs->set_build_state(ZEB_RUNNING);
    }

    // "<operation> <group>" of each posted group request, in order.
    std::vector<std::string> group_requests() const
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts) {
            const std::string& t = p.text;
            if (t.find("\"ObjectType\" : \"ServiceGroup\"") == std::string::npos)
                continue;
            size_t a = t.find("\"OperationType\" : \"") + 19;
            size_t n = t.find("\"ObjectNames\" : [\"") + 18;
            out.push_back(t.substr(a, t.find('"', a) - a) + " " + t.substr(n, t.find('"', n) - n));
        }
        return out;
    }

    std::vector<std::string> posts_to(const char* op_type) const
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find(std::string("\"OperationType\" : \"") + op_type + "\"") != std::string::npos)
                out.push_back(p.cluster_uuid);
        return out;
    }

    static std::vector<std::string> names(NVList* list)
    {
        std::vector<std::string> out;
        for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next())
            out.push_back(e->name());
        return out;
    }

    static std::string timer_name(Task* task) { return std::string("TIER_REACHABILITY_TIMER:S:") + task->get_task_id(); }

    // A group on a cluster whose single node runs in virtual machine vm_id.
    ServiceGroup* vm_group(const char* cluster_uuid, const char* cluster_name, const char* vm_id, const char* name,
                           const char* vm_flags, s32 state)
    {
        bool exists = false;
        if (VirtualMachine::find(vm_id) == nullptr)
            VirtualMachine::create(vm_id, vm_id, "kvm", "host", nullptr, exists);
        if (Cluster::find(cluster_uuid) == nullptr) {
            Parsed clus = parse_object(std::string("{\"ClusterUUID\":\"") + cluster_uuid + "\",\"Name\":\"" +
                                       cluster_name + "\"}");
            Cluster::create_from_json_data(clus.object(), exists);
            Parsed host = parse_object(std::string("{\"ClusterUUID\":\"") + cluster_uuid +
                                       "\",\"NodeName\":\"n1\",\"HostID\":\"h1\",\"VirtualMachineID\":\"" + vm_id +
                                       "\"}");
            Cluster::create_hosts_from_json_data(host.object(), exists);
        }
        Parsed elem = parse_object(std::string("{\"GroupName\":\"") + name + "\",\"ClusterName\":\"" + cluster_name +
                                   "\"," + vm_flags + ",\"State\":" + std::to_string(state) + "}");
        ServiceGroup* g = ServiceGroup::create_from_json_data(elem.object(), exists);
        EXPECT_NE(nullptr, g);
        s->add_service_group(g);
        return g;
    }

    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
    QuillonService* s = nullptr;
    NVList* args_list = nullptr;
};

}  // namespace

// ---- refusals ----------------------------------------------------------------------

TEST_F(QuillonServiceStartTest, StartPrecheckRefusals)
{
    ServiceGroup* w = group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* n = group(north, "n", s, SERVICE_GROUP_STATE_OFFLINE);
    {
        TAQErrorMsg errmsg;
        EXPECT_TRUE(s->start_precheck(args(), errmsg));
        EXPECT_EQ(nullptr, errmsg.get_msg());
    }
    w->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    {
        TAQErrorMsg errmsg;
        EXPECT_FALSE(s->start_precheck(args(), errmsg));
        EXPECT_STREQ("Failed to start Quillon Service S. Following cluster(s) are unreachable: west.", errmsg.get_msg());
        EXPECT_EQ(40609, errmsg.get_msg_id());
        EXPECT_EQ(3, errmsg.get_exit_code());
        EXPECT_EQ(1u, zebdouble::log_count(40257));
    }
    n->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    {
        TAQErrorMsg errmsg;
        EXPECT_FALSE(s->start_precheck(args(), errmsg));
        EXPECT_STREQ("Failed to start Quillon Service S. Following cluster(s) are unreachable: west,north.",
                     errmsg.get_msg());
    }
    {
        TAQErrorMsg errmsg;
        EXPECT_TRUE(s->start_precheck(args({"-ignore"}), errmsg));
        EXPECT_EQ(nullptr, errmsg.get_msg());
        EXPECT_EQ(1u, zebdouble::log_count(40280));
    }
    struct Case {
        const char* attribute;
        s32 value;
        s32 id;
    } cases[] = {{"Frozen", 1, 40255}, {"Enabled", 0, 40256}};
    for (const Case& c : cases) {
        set_s32_attribute(s, "Frozen", 0);
        set_s32_attribute(s, "Enabled", 1);
        set_s32_attribute(s, c.attribute, c.value);
        TAQErrorMsg errmsg;
        EXPECT_FALSE(s->start_precheck(args({"-ignore"}), errmsg)) << c.attribute;
        EXPECT_EQ(nullptr, errmsg.get_msg()) << "the handler's generic failure answers, " << c.attribute;
        EXPECT_EQ(1u, zebdouble::log_count(c.id)) << c.attribute;
    }
}

TEST_F(QuillonServiceStartTest, StartAndStopRefusedByTheControllerAndTheState)
{
    ServiceGroup* w = group(west, "w", s, SERVICE_GROUP_STATE_ONLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_ONLINE);
    w->change_state(SERVICE_GROUP_STATE_ONLINE | SERVICE_GROUP_STATE_FAULTED, 1);
    ASSERT_EQ(36, s->get_state());
    {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, s->start(args(), errmsg, nullptr));
        EXPECT_TRUE(errmsg.is_success());
        EXPECT_STREQ("Quillon service 'S' is already online.", errmsg.get_msg());
        EXPECT_EQ(0, errmsg.get_exit_code());
    }
    QuillonService* none = service("None", nullptr);
    QuillonService* remote = service("Remote", "west");
    for (QuillonService* qs : {none, remote}) {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, qs->start(args(), errmsg, nullptr));
        EXPECT_EQ(nullptr, qs->stop(args(), errmsg, nullptr));
        EXPECT_EQ(nullptr, errmsg.get_msg()) << qs->name();
    }
    EXPECT_EQ(1u, zebdouble::log_count(40252));
    EXPECT_EQ(1u, zebdouble::log_count(40246));
    EXPECT_EQ(1u, zebdouble::log_count(40605));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Cannot stop quillon service 'Remote'. cluster 'east' "
                                                                "is not the Controller."));
    set_s32_attribute(s, "Frozen", 1);
    {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, s->stop(args(), errmsg, nullptr));
        EXPECT_EQ(nullptr, errmsg.get_msg());
        EXPECT_EQ(1u, zebdouble::log_count(40248));
    }
    EXPECT_EQ(nullptr, s->get_first_task());
}

TEST_F(QuillonServiceStartTest, StopOfAnUnprobedServiceNamesTheUnreachableClusters)
{
    group(west, "w", s, SERVICE_GROUP_STATE_UNKNOWN);
    group(north, "n", s, SERVICE_GROUP_STATE_ONLINE);
    TAQErrorMsg errmsg;
    EXPECT_EQ(nullptr, s->stop(args(), errmsg, nullptr));
    EXPECT_STREQ("Failed to stop Quillon Service S. Following cluster(s) are unreachable: west.", errmsg.get_msg());
    EXPECT_EQ(40610, errmsg.get_msg_id());
    EXPECT_EQ(3, errmsg.get_exit_code());
    EXPECT_EQ(1u, zebdouble::log_count(40250));

    TAQErrorMsg ignored;
    Task* task = s->stop(args({"-ignore"}), ignored, nullptr);
    ASSERT_NE(nullptr, task) << "-ignore stops what is probed";
    EXPECT_EQ((std::vector<std::string>{"-offline north:n"}), group_requests());
    EXPECT_EQ(nullptr, task->find_subtask("ServiceGroup", "west:w"));
}

TEST_F(QuillonServiceStartTest, AnotherOperationInProgressIsRefused)
{
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_ONLINE);
    TAQErrorMsg first;
    Task* start = s->start(args(), first, "tagA");
    ASSERT_NE(nullptr, start);
    EXPECT_STREQ("tagA", start->get_tag());
    EXPECT_EQ(2, s->get_operation_in_progress());
    for (bool is_start : {true, false}) {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, is_start ? s->start(args(), errmsg, nullptr) : s->stop(args(), errmsg, nullptr));
        EXPECT_STREQ("Another 'online' operation is already in progress on the quillon service 'S'. Flush previous "
                     "operations before retrying this operation.",
                     errmsg.get_msg());
        EXPECT_EQ(1, errmsg.get_exit_code());
    }
    EXPECT_EQ(start, s->get_in_progress_task());

    // A stop in progress: a start names "offline"; a forced stop passes the
    // marker but the task in progress refuses it.
    s->task_end(start);
    TAQErrorMsg stop_msg;
    Task* stop = s->stop(args(), stop_msg, nullptr);
    ASSERT_NE(nullptr, stop);
    EXPECT_EQ(1, s->get_operation_in_progress());
    {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, s->start(args(), errmsg, nullptr));
        EXPECT_NE(std::string::npos, std::string(errmsg.get_msg()).find("Another 'offline' operation"));
    }
    {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, s->stop(args({"-force"}), errmsg, nullptr));
        EXPECT_EQ(40290, errmsg.get_msg_id());
        EXPECT_STREQ("Failed to create task for Stop operation on quillon service S. Flush previous operations before "
                     "retrying this operation.",
                     errmsg.get_msg());
    }
    ServiceGroup::find("north:n")->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    ASSERT_EQ(zeb_offline, s->get_state());
    ASSERT_EQ(TASK_COMPLETE, stop->get_state()) << "its only subtask completed";
    s->set_operation_in_progress(1);
    {
        TAQErrorMsg errmsg;
        EXPECT_EQ(nullptr, s->stop(args({"-force"}), errmsg, nullptr));
        EXPECT_TRUE(errmsg.is_success());
        EXPECT_STREQ("Quillon service 'S' is already offline.", errmsg.get_msg());
    }
}

TEST_F(QuillonServiceStartTest, TaskThatCannotBeMadeIsRefused)
{
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    zebdouble::rec().uuid_fails = true;
    TAQErrorMsg errmsg;
    EXPECT_EQ(nullptr, s->start(args(), errmsg, nullptr));
    EXPECT_EQ(40290, errmsg.get_msg_id());
    EXPECT_EQ(0, s->get_operation_in_progress());
    EXPECT_EQ(nullptr, s->get_first_task());
}

// ---- configuration and global groups -----------------------------------------------

TEST_F(QuillonServiceStartTest, BothSidesOfAGlobalGroupAreAnInvalidConfiguration)
{
    bool exists = false;
    Parsed here = parse_object("{\"GroupName\":\"gg\",\"ClusterName\":\"east\",\"GlobalFlag\":1,"
                               "\"RemoteClusterName\":\"west\"}");
    ServiceGroup* gg = ServiceGroup::create_from_json_data(here.object(), exists);
    ASSERT_NE(nullptr, gg);
    s->add_service_group(gg);
    TAQErrorMsg ok;
    EXPECT_TRUE(s->validate_config(ok));
    ServiceGroup* there = group(west, "gg", nullptr, SERVICE_GROUP_STATE_OFFLINE);
    service("Other", "west")->add_service_group(there);
    EXPECT_TRUE(s->validate_config(ok)) << "the counterpart belongs to another service";
    s->add_service_group(there);
    TAQErrorMsg errmsg;
    EXPECT_FALSE(s->validate_config(errmsg));
    EXPECT_EQ(40619, errmsg.get_msg_id());
    EXPECT_STREQ("Failed to operate on quillon service 'S'. Invalid configuration. The zeb also contains QXV "
                 "counterpart of the service group 'gg'.",
                 errmsg.get_msg());
}

TEST_F(QuillonServiceStartTest, GlobalGroupChecksBeforeAStart)
{
    bool exists = false;
    Parsed a = parse_object("{\"GroupName\":\"ga\",\"ClusterName\":\"west\",\"GlobalFlag\":1,\"State\":1,"
                            "\"RemoteClusterName\":\"north\",\"RemoteClusterState\":1,\"RemoteClusterSgState\":1,"
                            "\"GlobalGroupAuthority\":0}");
    ServiceGroup* ga = ServiceGroup::create_from_json_data(a.object(), exists);
    ASSERT_NE(nullptr, ga);
    s->add_service_group(ga);
    NVList* op_args = nullptr;
    TAQErrorMsg all_global;
    EXPECT_TRUE(s->checkzebdr(&op_args, all_global, "S"));
    ASSERT_NE(nullptr, op_args) << "made when there was none";
    NVElem* sw = op_args->inquire("-switch", false);
    ASSERT_NE(nullptr, sw);
    EXPECT_EQ(0, sw->gets32());
    delete op_args;
    EXPECT_EQ(1u, zebdouble::log_count(40212));

    group(west, "plain", s, SERVICE_GROUP_STATE_OFFLINE);
    TAQErrorMsg errmsg;
    EXPECT_FALSE(s->checkzebdr(&args_list, errmsg, "S"));
    EXPECT_STREQ("Failed to start Quillon Service S.Global service group ga : Online on remote cluster north. At least "
                 "one service group in S is not global.",
                 errmsg.get_msg());
    struct Case {
        s32 authority, remote_state, remote_sg_state, log_id;
    } cases[] = {{1, 1, 1, 40292}, {0, 0, 1, 40613}, {0, 1, 0, 40294}, {0, 1, 3, 40295}};
    for (const Case& c : cases) {
        ga->set_local_clus_sg_authority(c.authority);
        ga->set_remote_clus_state(c.remote_state);
        ga->set_remote_cluster_sg_state(c.remote_sg_state);
        TAQErrorMsg pass;
        EXPECT_TRUE(s->checkzebdr(&args_list, pass, "S")) << c.log_id;
        EXPECT_EQ(nullptr, pass.get_msg());
        EXPECT_EQ(1u, zebdouble::log_count(c.log_id));
    }
    ga->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    ga->set_local_clus_sg_authority(0);
    ga->set_remote_cluster_sg_state(1);
    TAQErrorMsg unprobed;
    EXPECT_TRUE(s->checkzebdr(&args_list, unprobed, "S")) << "an unprobed global group is not looked at";
}

// ---- reachability prechecks ---------------------------------------------------------

TEST_F(QuillonServiceStartTest, ResilientStartWaitsUntilEveryClusterAnswered)
{
    make_resilient(s);
    group(east, "e", s, SERVICE_GROUP_STATE_ONLINE);
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(west, "w2", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_OFFLINE);
    TAQErrorMsg errmsg;
    Task* task = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(nullptr, errmsg.get_msg());
    EXPECT_EQ(TASK_PRECHECKS, task->get_state());
    EXPECT_EQ((std::vector<std::string>{"west", "north"}), names(task->get_pending_cluster_list()));
    EXPECT_EQ((std::vector<std::string>{"u-west", "u-north"}), posts_to("-cluster-reachability-query"));
    EXPECT_TRUE(group_requests().empty());
    ZEBScheduledTask* timer = ZEBTaskScheduler::find_task(timer_name(task).c_str());
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(40, IntervalPeek::of(timer));
    EXPECT_EQ(1u, zebdouble::log_count(40299));

    EXPECT_FALSE(west->try_initiate_inprogress_tasks());
    EXPECT_EQ(1u, zebdouble::log_count(40601));
    EXPECT_FALSE(west->try_initiate_inprogress_tasks());
    EXPECT_EQ(1u, zebdouble::log_count(40601)) << "west is no longer pending";
    EXPECT_EQ(TASK_PRECHECKS, task->get_state());

    EXPECT_TRUE(north->try_initiate_inprogress_tasks());
    EXPECT_EQ(1u, zebdouble::log_count(40604));
    EXPECT_EQ(TASK_IN_PROGRESS, task->get_state());
    EXPECT_EQ((std::vector<std::string>{"-online west:w", "-online west:w2", "-online north:n"}), group_requests());
    EXPECT_EQ(SUBTASK_COMPLETED, task->find_subtask("ServiceGroup", "east:e")->get_state()) << "already online";
    EXPECT_FALSE(s->initiate_inprogress_task(nullptr)) << "never initiated twice";
}

TEST_F(QuillonServiceStartTest, ResilientServiceWithAllGroupsOnTheControllerWaitsForNobody)
{
    make_resilient(s);
    group(east, "e", s, SERVICE_GROUP_STATE_OFFLINE);
    group(east, "e2", s, SERVICE_GROUP_STATE_ONLINE);
    TAQErrorMsg errmsg;
    Task* task = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(nullptr, task->get_pending_cluster_list());
    EXPECT_TRUE(posts_to("-cluster-reachability-query").empty());
    EXPECT_EQ(TASK_PRECHECKS, task->get_state()) << "initiated at the next chance, not at once";
    EXPECT_TRUE(s->can_initiate_inprogress_task(nullptr, false));
    EXPECT_EQ(1u, zebdouble::log_count(40604));
}

TEST_F(QuillonServiceStartTest, TimerWithIgnoreGoesOnWithoutTheSilentCluster)
{
    make_resilient(s);
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_OFFLINE);
    TAQErrorMsg errmsg;
    Task* task = s->start(args({"-ignore"}), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    EXPECT_NE(nullptr, task->get_operation_options()->inquire("-ignore", false)) << "kept for the initiation";
    west->try_initiate_inprogress_tasks();
    ZEBTaskScheduler::schedule_tasks();  // the timer's skipped first run
    clock.advance(40);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, zebdouble::log_count(40602));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Ignoring the 1 unreachable cluster(s) 'north' as user "
                                                                "specified '-ignore' option."));
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, ServiceGroup::find("north:n")->get_state());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:north"));
    EXPECT_EQ(TASK_IN_PROGRESS, task->get_state());
    EXPECT_EQ((std::vector<std::string>{"-online west:w"}), group_requests());
    EXPECT_EQ(nullptr, task->find_subtask("ServiceGroup", "north:n"));
    EXPECT_EQ(1u, zebdouble::log_count(40281));
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task(timer_name(task).c_str())) << "swept after it ended itself";
}

TEST_F(QuillonServiceStartTest, TimerWithoutIgnoreFailsTheTask)
{
    make_resilient(s);
    group(west, "w", s, SERVICE_GROUP_STATE_ONLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_ONLINE);
    TAQErrorMsg errmsg;
    Task* task = s->stop(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    ZEBTaskScheduler::schedule_tasks();
    clock.advance(40);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(TASK_FAILED, task->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40607));
    EXPECT_EQ("Quillon Service <b>S</b> Stop failed as cluster(s) <b>west,north</b> could not be reached. Please retry "
              "the operation if you wish to proceed ignoring any unreachable tiers.",
              progress_lines(*task).back());
    EXPECT_EQ(0, s->get_operation_in_progress());
    EXPECT_EQ(nullptr, s->get_in_progress_task());
    EXPECT_TRUE(group_requests().empty());
    TAQErrorMsg again;
    EXPECT_NE(nullptr, s->stop(args({"-ignore"}), again, nullptr)) << "a new operation is accepted afterwards";
}

TEST_F(QuillonServiceStartTest, TimerIntervalFromTheConfiguration)
{
    make_resilient(s);
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    struct Case {
        const char* configured;
        s32 interval;
    } cases[] = {{nullptr, 40}, {"30", 40}, {"200", 200}};
    for (const Case& c : cases) {
        zebdouble::rec().conf.clear();
        if (c.configured != nullptr)
            zebdouble::rec().conf["MAX_PRECHECK_DELAY"] = c.configured;
        TAQErrorMsg errmsg;
        Task* task = s->start(args(), errmsg, nullptr);
        ASSERT_NE(nullptr, task);
        ZEBScheduledTask* timer = ZEBTaskScheduler::find_task(timer_name(task).c_str());
        ASSERT_NE(nullptr, timer);
        EXPECT_EQ(c.interval, IntervalPeek::of(timer)) << (c.configured ? c.configured : "absent");
        ASSERT_TRUE(s->flush(args()));
    }
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("' with interval '200'"));
}

TEST_F(QuillonServiceStartTest, TimerWaitsLongerForAClusterInAVirtualMachine)
{
    struct Case {
        const char* configured;
        s32 interval;
    } cases[] = {{nullptr, 120}, {"100", 120}, {"200", 200}};
    int n = 0;
    for (const Case& c : cases) {
        zebdouble::rec().conf.clear();
        if (c.configured != nullptr)
            zebdouble::rec().conf["MAX_PRECHECK_DELAY"] = c.configured;
        std::string id = "vt" + std::to_string(n++);
        Task* task = new Task("QuillonService", "S", "Start", nullptr, id.c_str());
        ASSERT_TRUE(s->add_task(task));
        s->add_job_for_tiers_reachability_check(true);
        s->add_job_for_tiers_reachability_check(false);  // one timer per task
        ZEBScheduledTask* timer = ZEBTaskScheduler::find_task(timer_name(task).c_str());
        ASSERT_NE(nullptr, timer);
        EXPECT_EQ(c.interval, IntervalPeek::of(timer)) << (c.configured ? c.configured : "absent");
        ZEBTaskScheduler::remove_tasks(timer_name(task).c_str());
        EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task(timer_name(task).c_str()));
        s->task_end(task);
    }
}

TEST_F(QuillonServiceStartTest, PrechecksOnlyForAWaitingTaskAndAKnownOperation)
{
    EXPECT_FALSE(s->initiate_prechecks(static_cast<zeb_operation_type>(7), nullptr));
    EXPECT_EQ(1u, zebdouble::log_count(40298));
    EXPECT_FALSE(s->initiate_prechecks(ZEB_OPERATION_START, nullptr)) << "no task in progress";
    EXPECT_FALSE(s->can_initiate_inprogress_task(west, false));
    EXPECT_FALSE(s->initiate_inprogress_task(nullptr));
}

// ---- planning --------------------------------------------------------------------------

TEST_F(QuillonServiceStartTest, StartAndStopFollowTheDependenciesAcrossClusters)
{
    // top (west) > mid (north) > leaf (west): children first on a start,
    // parents first on a stop.
    ServiceGroup* top = group(west, "top", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* mid = group(north, "mid", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* leaf = group(west, "leaf", s, SERVICE_GROUP_STATE_OFFLINE);
    link(top, mid);
    link(mid, leaf);
    clear_records();
    TAQErrorMsg errmsg;
    Task* start = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, start);
    EXPECT_EQ(TASK_IN_PROGRESS, start->get_state()) << "no controller list: planned at once";
    EXPECT_EQ(3, start->get_subtasks_total());
    EXPECT_EQ((std::vector<std::string>{"-online west:leaf"}), group_requests());
    leaf->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ((std::vector<std::string>{"-online west:leaf", "-online north:mid"}), group_requests());
    mid->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(3u, group_requests().size());
    EXPECT_EQ("-online west:top", group_requests().back());
    EXPECT_EQ(2, s->get_operation_in_progress());
    top->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(TASK_COMPLETE, start->get_state());
    EXPECT_EQ(0, s->get_operation_in_progress());
    EXPECT_EQ("Attempting to start Quillon Service: <b>S</b>", progress_lines(*start).at(0));

    clear_records();
    Task* stop = s->stop(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, stop);
    EXPECT_EQ((std::vector<std::string>{"-offline west:top"}), group_requests());
    top->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    mid->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ((std::vector<std::string>{"-offline west:top", "-offline north:mid", "-offline west:leaf"}),
              group_requests());
    leaf->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(TASK_COMPLETE, stop->get_state());
    EXPECT_EQ(0, s->get_operation_in_progress());
}

TEST_F(QuillonServiceStartTest, MachineSubtasksOncePerMachineCountingStops)
{
    ServiceGroup* a = vm_group("u-vmc", "vmc", "vm-1", "a", "\"VMStart\":\"true\",\"VMStop\":\"true\"", 4);
    ServiceGroup* b = vm_group("u-vmc", "vmc", "vm-1", "b", "\"VMStart\":\"true\",\"VMStop\":\"true\"", 4);
    vm_group("u-vmd", "vmd", "vm-2", "c", "\"VMStart\":\"false\",\"VMStop\":\"false\"", 4);
    ASSERT_NE(nullptr, a->get_vm());
    ASSERT_EQ(a->get_vm(), b->get_vm());

    Task stop("QuillonService", "S", "Stop", nullptr, "t-stop");
    EXPECT_TRUE(s->create_subtasks(&stop, false));
    EXPECT_EQ(4, stop.get_subtasks_total()) << "three groups and one machine";
    Subtask* vm_stop = stop.find_subtask("VirtualMachine", "vm-1");
    ASSERT_NE(nullptr, vm_stop);
    EXPECT_EQ(2, vm_stop->get_custom_flag("VMSGRefCount"));
    EXPECT_STREQ("stop", vm_stop->get_type());
    EXPECT_EQ(nullptr, stop.find_subtask("VirtualMachine", "vm-2")) << "c does not stop its machine";
    EXPECT_STREQ("offline", stop.find_subtask("ServiceGroup", "vmc:a")->get_type());

    Task start("QuillonService", "S", "Start", nullptr, "t-start");
    EXPECT_TRUE(s->create_subtasks(&start, false));
    EXPECT_EQ(4, start.get_subtasks_total());
    Subtask* vm_start = start.find_subtask("VirtualMachine", "vm-1");
    ASSERT_NE(nullptr, vm_start);
    EXPECT_STREQ("start", vm_start->get_type());
    EXPECT_EQ(0, vm_start->get_custom_flag("VMSGRefCount"));
}

TEST_F(QuillonServiceStartTest, IgnoredUnprobedGroupsGetNoSubtask)
{
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_UNKNOWN);
    group(west, "w2", s, SERVICE_GROUP_STATE_OFFLINE);
    Task* task = new Task("QuillonService", "S", "Start", nullptr, "t1");
    ASSERT_TRUE(s->add_task(task));
    clear_records();
    EXPECT_TRUE(s->start_subtasks(args({"-ignore"})));
    EXPECT_EQ(2, task->get_subtasks_total());
    EXPECT_EQ(1u, zebdouble::log_count(40282));
    EXPECT_EQ(1u, zebdouble::log_count(40281));
    EXPECT_EQ(1, task->find_subtask("ServiceGroup", "west:w")->get_custom_flag("IgnoreUnknownTiers"));
    EXPECT_EQ((std::vector<std::string>{"-online west:w", "-online west:w2"}), group_requests());

    // Without -ignore the unprobed group is planned like the others.
    s->task_end(task);
    Task* plain = new Task("QuillonService", "S", "Start", nullptr, "t2");
    ASSERT_TRUE(s->add_task(plain));
    clear_records();
    EXPECT_TRUE(s->start_subtasks(args()));
    EXPECT_EQ(3, plain->get_subtasks_total());
    EXPECT_EQ(0, plain->find_subtask("ServiceGroup", "west:w")->get_custom_flag("IgnoreUnknownTiers"));
    EXPECT_EQ(3u, group_requests().size());
}

TEST_F(QuillonServiceStartTest, SwitchIsKeptInTheTasksOptions)
{
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    Task* task = new Task("QuillonService", "S", "Start", nullptr, "t1");
    ASSERT_TRUE(s->add_task(task));
    ASSERT_EQ(nullptr, task->get_operation_options());
    NVList* a = args();
    a->append("-switch", static_cast<s32>(0), nullptr, false);
    EXPECT_TRUE(s->start_subtasks(a));
    ASSERT_NE(nullptr, task->get_operation_options());
    NVElem* sw = task->get_operation_options()->inquire("-switch", false);
    ASSERT_NE(nullptr, sw);
    EXPECT_EQ(1, sw->gets32());
    EXPECT_NE(std::string::npos, zebdouble::rec().posts.at(0).text.find("\"OperationOptions\" : [\"-switch\"]"));
}

TEST_F(QuillonServiceStartTest, SharedGroupWithoutForceEndsTheStopPlanning)
{
    ServiceGroup* shared = group(west, "shared", s, SERVICE_GROUP_STATE_ONLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_ONLINE);
    service("Other", "east")->add_service_group(shared);
    clear_records();
    TAQErrorMsg errmsg;
    Task* task = s->stop(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task) << "accepted: the failure is the task's";
    EXPECT_STREQ("Failed to schedule offline of Service Group", task->get_error_message());
    EXPECT_EQ(TASK_FAILED, task->get_state());
    EXPECT_TRUE(group_requests().empty()) << "north's group was not planned";
    EXPECT_EQ(SUBTASK_REJECTED, task->find_subtask("ServiceGroup", "west:shared")->get_state());
    EXPECT_EQ(0, s->get_operation_in_progress());

    s->task_end(task);
    TAQErrorMsg forced;
    Task* again = s->stop(args({"-force"}), forced, nullptr);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ((std::vector<std::string>{"-offline west:shared", "-offline north:n"}), group_requests());
}

TEST_F(QuillonServiceStartTest, ParentsInsideTheServiceHoldAnOffline)
{
    ServiceGroup* child = group(west, "c", s, SERVICE_GROUP_STATE_ONLINE);
    EXPECT_TRUE(s->can_offline_group(child, false)) << "no parents";
    EXPECT_FALSE(s->can_offline_group(nullptr, false));
    QuillonService* other = service("Other", "east");
    ServiceGroup* foreign = group(north, "f", other, SERVICE_GROUP_STATE_ONLINE);
    link(foreign, child);
    EXPECT_TRUE(s->can_offline_group(child, false)) << "an online parent of another service";
    ServiceGroup* parent = group(north, "p", s, SERVICE_GROUP_STATE_ONLINE);
    link(parent, child);
    EXPECT_FALSE(s->can_offline_group(child, true));
    parent->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    EXPECT_FALSE(s->can_offline_group(child, false));
    EXPECT_TRUE(s->can_offline_group(child, true));
    EXPECT_EQ(1u, zebdouble::log_count(40283));
    parent->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_TRUE(s->can_offline_group(child, false));
}

// ---- flush ---------------------------------------------------------------------------

TEST_F(QuillonServiceStartTest, FlushAbortsAWaitingTask)
{
    make_resilient(s);
    ServiceGroup* w = group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    TAQErrorMsg errmsg;
    Task* task = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    clear_records();
    EXPECT_TRUE(s->flush(args()));
    EXPECT_EQ(TASK_ABORTED, task->get_state());
    EXPECT_EQ("Quillon Service Start aborted", progress_lines(*task).back());
    EXPECT_EQ(0, s->get_operation_in_progress());
    EXPECT_EQ(nullptr, s->get_in_progress_task());
    EXPECT_EQ(task, s->get_task(task->get_task_id())) << "kept as history";
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_NONE, w->get_intended_operations_state());
    EXPECT_EQ(1u, zebdouble::log_count(50067));

    EXPECT_FALSE(west->try_initiate_inprogress_tasks()) << "a late answer starts nothing";
    EXPECT_TRUE(group_requests().empty());
    ZEBTaskScheduler::schedule_tasks();
    clock.advance(40);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(TASK_ABORTED, task->get_state()) << "the timer only ends itself";
    EXPECT_EQ(0u, zebdouble::log_count(40607));

    TAQErrorMsg again;
    EXPECT_NE(nullptr, s->start(args(), again, nullptr)) << "a new start is accepted";
}

TEST_F(QuillonServiceStartTest, FlushOfARunningTaskAndWithNothingInProgress)
{
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    EXPECT_TRUE(s->flush(args()));
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("No operation is in progress on the quillon service 'S'."));
    EXPECT_EQ(2u, zebdouble::log_count(50067)) << "every group is flushed all the same";

    TAQErrorMsg errmsg;
    Task* task = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    ASSERT_EQ(TASK_IN_PROGRESS, task->get_state());
    EXPECT_TRUE(s->flush(args()));
    EXPECT_EQ(TASK_ABORTED, task->get_state());
    ServiceGroup::find("west:w")->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(TASK_ABORTED, task->get_state()) << "an aborted task is not completed later";
}

TEST_F(QuillonServiceStartTest, FlushThatAbandonsAnOperationIsPassedToTheOtherClusters)
{
    // Their own copies of their groups hold what the controller asked of
    // them; a flush with nothing to abandon passes nothing on.
    group(west, "w", s, SERVICE_GROUP_STATE_OFFLINE);
    group(north, "n", s, SERVICE_GROUP_STATE_OFFLINE);
    clear_records();
    EXPECT_TRUE(s->flush(args()));
    EXPECT_TRUE(posts_to("-flush").empty());

    TAQErrorMsg errmsg;
    ASSERT_NE(nullptr, s->start(args(), errmsg, nullptr));
    clear_records();
    EXPECT_TRUE(s->flush(args()));
    EXPECT_EQ((std::vector<std::string>{"u-west", "u-north"}), posts_to("-flush"));
    const std::string& text = zebdouble::rec().posts.back().text;
    EXPECT_NE(std::string::npos, text.find("\"ObjectType\" : \"QuillonService\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"ObjectNames\" : [\"S\"]")) << text;
    clear_records();
    EXPECT_TRUE(s->flush(args()));
    EXPECT_TRUE(posts_to("-flush").empty()) << "a flush passed back finds nothing to abandon";
}

TEST_F(QuillonServiceStartTest, FlushOnAnotherClusterIsForwardedOrReported)
{
    QuillonService* r = service("R", "west");
    group(west, "rw", r, SERVICE_GROUP_STATE_ONLINE);
    NVList* a = args({"-force"});
    EXPECT_TRUE(r->flush(a));
    ASSERT_EQ((std::vector<std::string>{"u-west"}), posts_to("-flush"));
    const std::string& text = zebdouble::rec().posts.back().text;
    EXPECT_NE(std::string::npos, text.find("\"ObjectType\" : \"QuillonService\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"SourceCluster\" : \"east\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"ObjectNames\" : [\"R\"]")) << text;
    EXPECT_NE(std::string::npos, text.find("\"OperationOptions\" : [\"-force\"]")) << text;
    EXPECT_EQ(std::string::npos, text.find("ZEBName")) << text;

    zebdouble::rec().transport_fails = true;
    EXPECT_FALSE(r->flush(a));
    EXPECT_EQ(1u, zebdouble::log_count(40263));
    QuillonService* none = service("None", nullptr);
    EXPECT_FALSE(none->flush(a));
    EXPECT_EQ(1u, zebdouble::log_count(40262));
}
