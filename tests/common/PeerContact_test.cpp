// Losing and regaining a peer daemon on the controller: a cluster that did
// not answer the reachability prechecks is pinged until anything arrives
// from it and then asked for its groups' states at once, however long it was
// cut off; a cluster whose daemon started again (it asks for its services'
// controllers anew) fails the subtasks its predecessor was carrying out.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "OperationSource.h"
#include "TAQErrorMsg.h"

using namespace biztest;

namespace {

// east is the local cluster and controls S; its groups lie on east, west and
// north, north with a virtual address and one node.
class PeerContactTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        bool exists = false;
        Parsed c = parse_object(
            "{\"ClusterUUID\":\"u-north\",\"Name\":\"north\",\"ClusterAddresses\":[\"192.0.2.3\"]}");
        north = Cluster::create_from_json_data(c.object(), exists);
        Parsed h = parse_object("{\"ClusterUUID\":\"u-north\",\"NodeName\":\"n1\",\"IPAddresses\":[\"192.0.2.3\"]}");
        Cluster::create_hosts_from_json_data(h.object(), exists);
        north->check_lastworking_ipaddr(false);
        for (Cluster* cl : {east, west, north})
            cl->set_cluster_type(nullptr);
        s = service("S", "east");
        zebdouble::set_controller_list(s, {"east", "west"});
        s->set_build_state(ZEB_RUNNING);
    }

    void TearDown() override
    {
        delete args_list;
        args_list = nullptr;
        BizTest::TearDown();
    }

    NVList* args()
    {
        delete args_list;
        args_list = new NVList(false, false);
        args_list->append("ZEBName", const_cast<char*>(s->name()), 1, nullptr, false);
        return args_list;
    }

    ServiceGroup* member(Cluster* c, const char* name, s32 state)
    {
        ServiceGroup* g = group(c, name, s, state);
        s->report_state();
        return g;
    }

    // top (east) > mid (west) > leaf (north), all offline: a start is at
    // mid, on west; leaf, the first to go online, is returned.
    ServiceGroup* chain()
    {
        ServiceGroup* top = member(east, "top", SERVICE_GROUP_STATE_OFFLINE);
        ServiceGroup* mid = member(west, "mid", SERVICE_GROUP_STATE_OFFLINE);
        ServiceGroup* leaf = member(north, "leaf", SERVICE_GROUP_STATE_OFFLINE);
        link(top, mid);
        link(mid, leaf);
        return leaf;
    }

    // Operations of that type posted to each cluster, in order.
    std::vector<std::string> posts_of(const char* type) const
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find(std::string("\"OperationType\" : \"") + type + "\"") != std::string::npos)
                out.push_back(p.cluster_uuid + (p.address.empty() ? "" : "@" + p.address));
        return out;
    }

    // A start whose prechecks west answered and north did not: the timer
    // fails it and north's groups become unknown.
    Task* start_without_north()
    {
        member(west, "w", SERVICE_GROUP_STATE_OFFLINE);
        member(north, "n", SERVICE_GROUP_STATE_OFFLINE);
        TAQErrorMsg errmsg;
        Task* task = s->start(args(), errmsg, nullptr);
        EXPECT_NE(nullptr, task);
        west->try_initiate_inprogress_tasks();
        ZEBTaskScheduler::schedule_tasks();  // the timer's skipped first run
        clock.advance(40);
        ZEBTaskScheduler::schedule_tasks();
        EXPECT_EQ(TASK_FAILED, task->get_state());
        EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, ServiceGroup::find("north:n")->get_state());
        return task;
    }

    // Why a start would be refused now ("" when it would not).
    std::string refusal()
    {
        TAQErrorMsg errmsg;
        bool ok = s->start_precheck(args(), errmsg);
        return ok ? "" : errmsg.get_msg() != nullptr ? errmsg.get_msg() : "refused";
    }

    void ping_every(std::vector<s32> intervals, u32 frequency)
    {
        zebdouble::rec().ping_retry_intervals = intervals;
        zebdouble::rec().ping_intervals_set = true;
        zebdouble::rec().ping_retry_frequency = frequency;
    }

    std::string handle(const std::string& request, const char* uuid)
    {
        Parsed p = parse_object(request);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        EXPECT_NE(nullptr, op) << request;
        char* reply = Cluster::process_operation(op, true, OperationSource{uuid, false});
        delete op;
        return take_text(reply);
    }

    static std::string query(const char* from, const char* service)
    {
        return std::string("{\"OperationType\":\"-controller-query\",\"ObjectType\":\"Cluster\",\"SourceCluster\":\"") +
               from + "\",\"ObjectNames\":[\"" + service + "\"]}";
    }

    QuillonService* s = nullptr;
    NVList* args_list = nullptr;
    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
};

}  // namespace

TEST_F(PeerContactTest, ClusterThatDidNotAnswerIsPingedUntilItAnswersThenAskedForItsStates)
{
    ping_every({3}, 1);
    start_without_north();
    EXPECT_TRUE(north->is_out_of_contact());
    EXPECT_FALSE(west->is_out_of_contact());
    EXPECT_EQ(1u, zebdouble::log_count(40950));
    EXPECT_NE(std::string::npos, refusal().find("Following cluster(s) are unreachable: north."));

    // Cut off for many ping intervals, past the one state request of the
    // reset (60 s after it): a ping to north's node every interval, though
    // its address is known, and nothing else.
    clear_records();
    for (int i = 0; i < 25; ++i) {
        clock.advance(3);
        ZEBTaskScheduler::schedule_tasks();
    }
    EXPECT_EQ(std::vector<std::string>(25, "u-north@192.0.2.3"), posts_of("-ping"));
    EXPECT_EQ((std::vector<std::string>{"u-north"}), posts_of("-request-state-update"))
        << "only the reset's own request, which found nobody";
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:north"));
    EXPECT_EQ(0u, zebdouble::log_count(50500)) << "north's address is known";

    // Its answer (any operation from it): its states are asked for at once.
    clear_records();
    north->update_vm_cluster();
    EXPECT_FALSE(north->is_out_of_contact());
    EXPECT_EQ((std::vector<std::string>{"u-north"}), posts_of("-request-state-update"));
    EXPECT_EQ(1u, zebdouble::log_count(40951));
    north->update_vm_cluster();
    EXPECT_EQ(1u, posts_of("-request-state-update").size()) << "asked once per loss";
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:north")) << "the pings end with the answer";
    clock.advance(30);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_TRUE(posts_of("-ping").empty());

    // Its report makes the service usable again.
    ServiceGroup::find("north:n")->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ("", refusal());
}

TEST_F(PeerContactTest, PingIntervalOfAClusterOutOfContact)
{
    struct Case {
        const char* what;
        std::vector<s32> intervals;  // PING_RETRY_INTERVALS; none: absent
        std::vector<int> gaps;       // seconds from one ping to the next
    } cases[] = {
        {"no PING_RETRY_INTERVALS", {}, {10, 10, 10}},
        {"one interval", {4}, {4, 4, 4}},
        {"two intervals, two runs each", {2, 6}, {2, 0, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (!c.intervals.empty())
            ping_every(c.intervals, 2);
        start_without_north();
        ASSERT_EQ(1u, posts_of("-ping").size()) << "a ping at once";
        for (int gap : c.gaps) {
            size_t before = posts_of("-ping").size();
            if (gap > 0) {
                clock.advance(gap - 1);
                ZEBTaskScheduler::schedule_tasks();
                EXPECT_EQ(before, posts_of("-ping").size()) << "not before " << gap << " s";
                clock.advance(1);
            }
            ZEBTaskScheduler::schedule_tasks();
            EXPECT_EQ(before + 1, posts_of("-ping").size()) << "after " << gap << " s";
        }
    }
}

TEST_F(PeerContactTest, ClusterWithoutNodeAddressesIsPingedWhereItsMessagesGo)
{
    Cluster* south = cluster("u-south", "south");
    south->set_lastworking_ipaddr("198.51.100.4");
    member(south, "so", SERVICE_GROUP_STATE_OFFLINE);
    start_without_north();
    EXPECT_TRUE(south->is_out_of_contact());
    EXPECT_EQ((std::vector<std::string>{"u-south", "u-north@192.0.2.3"}), posts_of("-ping"));
}

TEST_F(PeerContactTest, ControllerTakenOverFromIsPingedUntilItAnswers)
{
    // west controls T, east stands by; west falls silent.
    QuillonService* t = service("T", "west");
    zebdouble::set_controller_list(t, {"west", "east"});
    t->set_build_state(ZEB_RUNNING);
    group(west, "tw", t, SERVICE_GROUP_STATE_ONLINE);
    group(east, "te", t, SERVICE_GROUP_STATE_ONLINE);
    west->set_lastworking_ipaddr("192.0.2.2");
    west->has_not_sent_hb();
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, ServiceGroup::find("west:tw")->get_state());
    EXPECT_TRUE(west->is_out_of_contact());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
    clear_records();
    west->update_vm_cluster();
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-request-state-update"));
}

TEST_F(PeerContactTest, RestartedDaemonFailsTheSubtaskItWasCarryingOut)
{
    ServiceGroup* leaf = chain();
    QuillonService* other = service("O", "east");
    group(west, "o", other, SERVICE_GROUP_STATE_OFFLINE);
    TAQErrorMsg errmsg;
    Task* task = s->start(args(), errmsg, nullptr);
    ASSERT_NE(nullptr, task);
    west->try_initiate_inprogress_tasks();
    north->try_initiate_inprogress_tasks();
    ASSERT_EQ(TASK_IN_PROGRESS, task->get_state());
    leaf->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    Subtask* at_mid = task->find_subtask("ServiceGroup", "west:mid");
    ASSERT_NE(nullptr, at_mid);
    ASSERT_EQ(SUBTASK_ACTIVE, at_mid->get_state());

    // Queries that do not show west's daemon anew for S change nothing: from
    // north, whose subtask is done, and from west about another service.
    clear_records();
    handle(query("north", "S"), "u-north");
    handle(query("west", "O"), "u-west");
    EXPECT_EQ(TASK_IN_PROGRESS, task->get_state());
    EXPECT_EQ(SUBTASK_ACTIVE, at_mid->get_state());
    EXPECT_EQ(0u, zebdouble::log_count(40952));

    // West's new daemon asks who controls S: its subtask fails, naming west,
    // and the query is answered as ever.
    clear_records();
    handle(query("west", "S"), "u-west");
    EXPECT_EQ(SUBTASK_FAILED, at_mid->get_state());
    EXPECT_EQ(TASK_FAILED, task->get_state());
    EXPECT_STREQ("The daemon of cluster 'west' restarted", task->get_error_message());
    std::vector<std::string> lines = progress_lines(*task);
    ASSERT_LE(2u, lines.size());
    EXPECT_EQ("The daemon of cluster <b>west</b> started again while Service Group <b>west:mid</b> online was in "
              "progress there. The subtask cannot complete.",
              lines[lines.size() - 2]);
    EXPECT_EQ("Quillon Service S Start aborted because Service Group west:mid online failed", lines.back());
    EXPECT_EQ(1u, zebdouble::log_count(40952));
    EXPECT_EQ((std::vector<std::string>{"u-west"}), posts_of("-controller-response"));
    EXPECT_EQ(nullptr, s->get_in_progress_task());

    // A second query changes nothing more; a new start is accepted.
    handle(query("west", "S"), "u-west");
    EXPECT_EQ(1u, zebdouble::log_count(40952));
    TAQErrorMsg again;
    EXPECT_NE(nullptr, s->start(args(), again, nullptr));
}

TEST_F(PeerContactTest, RestartedDaemonAsksOnceSoItsNextSubtaskIsNotFailed)
{
    ServiceGroup* leaf = chain();
    east->set_lastworking_ipaddr("192.0.2.1");
    // What west's daemon posts to east as its controller-query job runs,
    // handed to east's handler. Both daemons share these objects: in west's
    // view S is not settled (its answer has not come), in east's it runs.
    size_t delivered = 0;
    auto west_query_job_runs = [&]() {
        zebdouble::rec().local_cluster = "west";
        s->set_build_state(ZEB_DISCOVERING_CONTROLLER);
        QuillonService::query_controllers();
        s->set_build_state(ZEB_RUNNING);
        zebdouble::rec().local_cluster = "east";
        std::vector<std::string> texts;
        for (const auto& p : zebdouble::rec().posts)
            if (p.cluster_uuid == "u-east" && p.text.find("\"-controller-query\"") != std::string::npos)
                texts.push_back(p.text);
        for (; delivered < texts.size(); ++delivered)
            handle(texts[delivered], "u-west");
    };
    auto start_at_mid = [&]() {
        TAQErrorMsg errmsg;
        Task* task = s->start(args(), errmsg, nullptr);
        EXPECT_NE(nullptr, task) << (errmsg.get_msg() != nullptr ? errmsg.get_msg() : "");
        west->try_initiate_inprogress_tasks();
        north->try_initiate_inprogress_tasks();
        if (!leaf->is_online())
            leaf->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
        return task;
    };
    Task* first = start_at_mid();
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(SUBTASK_ACTIVE, first->find_subtask("ServiceGroup", "west:mid")->get_state());

    // West's daemon started again: its first configuration load queues one
    // query to east, which fails what west's predecessor was carrying out.
    zebdouble::rec().local_cluster = "west";
    s->set_controller_cluster("north");
    ASSERT_TRUE(s->set_controller_from_list());
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    zebdouble::rec().local_cluster = "east";
    west_query_job_runs();
    ASSERT_EQ(1u, delivered);
    ASSERT_EQ(TASK_FAILED, first->get_state());

    // A new start reaches west:mid; west's job keeps running while S is not
    // settled in its view, but its query was taken in and goes out no more.
    Task* second = start_at_mid();
    ASSERT_NE(nullptr, second);
    Subtask* at_mid = second->find_subtask("ServiceGroup", "west:mid");
    ASSERT_NE(nullptr, at_mid);
    ASSERT_EQ(SUBTASK_ACTIVE, at_mid->get_state());
    for (int i = 0; i < 4; ++i) {
        clock.advance(5);
        west_query_job_runs();
    }
    EXPECT_EQ(1u, delivered);
    EXPECT_EQ(SUBTASK_ACTIVE, at_mid->get_state());
    EXPECT_EQ(TASK_IN_PROGRESS, second->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40952));
}
