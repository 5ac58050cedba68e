// Controller heartbeats: the two jobs and their intervals, the heartbeats to
// running standbys, and the standby's take-over after the silence window,
// all on the test clock (also where its 32-bit seconds wrap).
#include <cstdint>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "ControllerHB.h"

using namespace biztest;

namespace {

// Gives the tests a job's protected interval. The unnamed namespace keeps the class local to this
// source file, so the same name can be used in another test without a clash.
class IntervalPeek : public ZEBScheduledTask {
public:
    static s32 of(ZEBScheduledTask* job) { return (s32)(job->*(&IntervalPeek::currentinterval)); }
};

// east is the local cluster. Clusters and services are made by each test,
// after it has set the clock: a cluster is heard from when it is made.
class ControllerHeartbeatTest : public BizTest {
protected:
    void make_clusters()
    {
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
    }

    // Makes a service with an online group on each of the three clusters, so make_clusters() has
    // to run first. The controller is given apart from the list and need not be its first entry:
    // S2 below is run by east with the list west, east. The group name, "g_" plus the service
    // name, is relied on by lookups such as "west:g_T_west".
    QuillonService* svc(const char* name, const char* controller, const std::vector<std::string>& list,
                        s32 build = ZEB_RUNNING)
    {
        QuillonService* qs = service(name, controller);
        zebdouble::set_controller_list(qs, list);
        qs->set_build_state(build);
        for (Cluster* c : {east, west, north})
            group(c, (std::string("g_") + name).c_str(), qs, SERVICE_GROUP_STATE_ONLINE);
        return qs;
    }

    // The clock moves by differences. With the clock at 110, a start at 4294957 becomes an advance
    // of 4294847.
    void start_clock_at(int64_t seconds) { clock.advance(seconds - clock.now()); }

    // Gives the target of each heartbeat recorded since the last clear_records(), in sending order
    // and with repeats, so its size is a running total.
    std::vector<std::string> heartbeats()
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find("\"OperationType\" : \"-controller-hb\"") != std::string::npos)
                out.push_back(p.cluster_uuid);
        return out;
    }

    // Moves the clock first, so that the single scheduler pass sees the new time.
    void pass_after(int64_t seconds)
    {
        clock.advance(seconds);
        ZEBTaskScheduler::schedule_tasks();
    }

    // Null until a test makes the clusters; the start-up test uses this to make east just once.
    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
};

}  // namespace

// An absent, zero or non-numeric interval gives 20, and so does 4294967295, which is -1 as a
// signed number. An absent or zero limit gives 3. A limit of 1 shortens the sending interval but
// not the checking one: 20 becomes 6, 2 and 3 become 0, and 1 stays 1. Both jobs carry the limit
// as their frequency.
TEST_F(ControllerHeartbeatTest, IntervalsAndLimitsFromTheConfiguration)
{
    struct Case {
        const char* interval;  // nullptr: absent
        const char* limit;
        s32 to_standby;
        s32 from_controller;
        u32 frequency;
    } cases[] = {
        {nullptr, nullptr, 20, 20, 3}, {"0", "0", 20, 20, 3},   {"10", "2", 10, 10, 2},
        {"20", "1", 6, 20, 1},         {"1", "1", 1, 1, 1},     {"3", "1", 0, 3, 1},
        {"2", "1", 0, 2, 1},           {"x", nullptr, 20, 20, 3}, {"4294967295", "1", 6, 20, 1},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.interval ? c.interval : "-") + "/" + (c.limit ? c.limit : "-");
        // Jobs are added once per name, so without this the jobs of the previous case would stay,
        // with its intervals.
        ZEBTaskScheduler::destroy();
        zebdouble::rec().conf.clear();
        if (c.interval != nullptr)
            zebdouble::rec().conf["CONTROLLER_HB_RETRY_INTERVAL"] = c.interval;
        if (c.limit != nullptr)
            zebdouble::rec().conf["CONTROLLER_HB_RETRY_LIMIT"] = c.limit;
        QuillonService::add_hb_to_standby_task();
        QuillonService::add_hb_from_controller_task();
        ZEBScheduledTask* to = ZEBTaskScheduler::find_task("HB_TO_STANDBY");
        ZEBScheduledTask* from = ZEBTaskScheduler::find_task("HB_FROM_CONTROLLER");
        ASSERT_NE(nullptr, to) << label;
        ASSERT_NE(nullptr, from) << label;
        EXPECT_EQ(c.to_standby, IntervalPeek::of(to)) << label;
        EXPECT_EQ(c.from_controller, IntervalPeek::of(from)) << label;
        EXPECT_EQ(c.frequency, to->get_frequency()) << label;
        EXPECT_EQ(c.frequency, from->get_frequency()) << label;
    }
    // The log is searched after the loop because its text gathers over all cases; the '6' comes
    // from the cases with a limit of 1.
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("'CONTROLLER_HB_RETRY_INTERVAL' is not configured or "
                                                                "set to '-1'. So using default value of '20'"));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Will Send Heartbeat to Controllers every '6' seconds."));
}

TEST_F(ControllerHeartbeatTest, JobsAreAddedOnce)
{
    // The second round must add nothing. A duplicate would survive the single removal below and
    // still be found.
    for (int i = 0; i < 2; ++i) {
        QuillonService::add_hb_to_standby_task();
        QuillonService::add_hb_from_controller_task();
    }
    for (const char* name : {"HB_TO_STANDBY", "HB_FROM_CONTROLLER"}) {
        ZEBTaskScheduler::remove_tasks(name);  // removes the first of that name only
        EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task(name)) << name;
    }
}

// A controller beats also while its role is still being settled, unlike a
// controller that keeps quiet until then: its standby would take over.
TEST_F(ControllerHeartbeatTest, HeartbeatsGoEveryIntervalToEachStandbyOnceAlsoWhileDiscovering)
{
    make_clusters();
    svc("S", "east", {"east", "west"});
    svc("S2", "east", {"west", "east"});                              // same standby, one heartbeat
    svc("D", "east", {"east", "north"}, ZEB_DISCOVERING_CONTROLLER);  // not settled yet: beats as well
    svc("T", "west", {"west", "east"});                               // east stands by: nothing to send
    QuillonService::add_hb_to_standby_task();
    clear_records();

    // A newly added heartbeat job is due at once, without waiting for its first interval. West
    // stands by for both S and S2 but gets one message.
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ((std::vector<std::string>{"u-west", "u-north"}), heartbeats());
    // This refers into the record list, so it is used before the next pass adds posts, which may
    // move the elements.
    const zebdouble::Post& hb = zebdouble::rec().posts.at(0);
    EXPECT_FALSE(hb.verbose);
    EXPECT_EQ("/ZEB", hb.path);
    EXPECT_NE(std::string::npos, hb.text.find("\"ObjectType\" : \"ObjectCache\""));
    EXPECT_NE(std::string::npos, hb.text.find("\"SourceCluster\" : \"east\""));
    EXPECT_EQ(std::string::npos, hb.text.find("ObjectNames"));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Sent alive message to cluster [u-west]"));

    // The heartbeats add up: still 2 at 19 s, then 4 when the interval of 20 s is complete.
    pass_after(19);
    EXPECT_EQ(2u, heartbeats().size());
    pass_after(1);
    EXPECT_EQ(4u, heartbeats().size());
    // A post that fails in transport is not recorded, so the total stays at 4 and the log line
    // shows the attempt.
    zebdouble::rec().transport_fails = true;
    pass_after(20);
    EXPECT_EQ(4u, heartbeats().size());
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Failed to send alive message to cluster [u-west]"));
    zebdouble::rec().transport_fails = false;
    pass_after(20);
    EXPECT_EQ(6u, heartbeats().size()) << "no retry in between, the next interval tries again";
}

// The window is interval times limit: 20 * 3 = 60 s by default, and 20 * 1 = 20 s with a limit of
// 1. Silence has to be longer than that, so the check at 60 s does nothing and the one at 61 s
// takes over.
TEST_F(ControllerHeartbeatTest, StandbyTakesOverOnlyAfterTheWholeWindow)
{
    struct Case {
        const char* limit;
        const char* controller;
        u32 window;
    } cases[] = {{nullptr, "west", 60}, {"1", "north", 20}};
    make_clusters();
    for (const Case& c : cases) {
        zebdouble::rec().conf.clear();
        if (c.limit != nullptr)
            zebdouble::rec().conf["CONTROLLER_HB_RETRY_LIMIT"] = c.limit;
        std::string name = std::string("T_") + c.controller;
        QuillonService* t = svc(name.c_str(), c.controller, {c.controller, "east"});
        // Restarts the silence at the present time. By the second case the clock has moved 61 s
        // since north was made, which would already exceed its window of 20 s.
        Cluster::find_by_name(c.controller)->set_last_msg_recv_time(TAQGetElapsedTime(1));
        clear_records();

        clock.advance(c.window);
        QuillonService::check_hb_from_controller();
        EXPECT_EQ(0u, zebdouble::log_count(40312)) << "exactly the window is not yet silence, " << c.window;
        clock.advance(1);
        QuillonService::check_hb_from_controller();
        EXPECT_EQ(1u, zebdouble::log_count(40312)) << c.window;
        EXPECT_EQ(1u, zebdouble::log_count(40313)) << c.window;
        EXPECT_STREQ("east", t->get_controller_cluster()) << c.window;
        // The take-over also sets the old controller's group to unknown, since its state is no
        // longer being reported to east.
        std::string group_name = std::string(c.controller) + ":g_" + name;
        EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, ServiceGroup::find(group_name.c_str())->get_state()) << c.window;
        std::string job = std::string("CONTROLLER_NOTIFICATION:") + c.controller + ":" + name;
        EXPECT_NE(nullptr, ZEBTaskScheduler::find_task(job.c_str())) << "the others are told, " << c.window;
    }
}

TEST_F(ControllerHeartbeatTest, AnyMessageFromTheControllerKeepsItInCharge)
{
    make_clusters();
    QuillonService* t = svc("T", "west", {"west", "east"});
    QuillonService::add_hb_from_controller_task();
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    pass_after(20);
    pass_after(20);
    // Without this message the silence would be 80 s at the pass 80 s into the test, and east
    // would take over there.
    west->set_last_msg_recv_time(TAQGetElapsedTime(1));  // intake took a message from west at 40 s
    pass_after(20);
    pass_after(20);
    pass_after(20);
    EXPECT_EQ(0u, zebdouble::log_count(40312)) << "at 100 s it is 60 s since the message";
    // Checks come every 20 s, so the first one beyond the window is at 120 s, 80 s after the
    // message.
    pass_after(20);
    EXPECT_EQ(1u, zebdouble::log_count(40312));
    EXPECT_STREQ("east", t->get_controller_cluster());
}

TEST_F(ControllerHeartbeatTest, NoTakeOverAtStartUpWhateverTheClock)
{
    // A daemon starting at any clock value: its first checks find the
    // controller heard from when the daemon first knew it.
    int n = 0;
    // The first start is less than one 60 s window after zero. The last is three full wraps of
    // 32-bit seconds plus 30, so its low 32 bits read 30 again.
    for (int64_t start : {int64_t(30), int64_t(4294957), int64_t(4294967296) * 3 + 30}) {
        // Drops the checking job of the previous round, so that the one added below is new, as it
        // is after a start.
        ZEBTaskScheduler::destroy();
        start_clock_at(start);
        // New names in each round, because the earlier service has already been taken over by
        // east. The first initializer is finished before n++ takes effect, so w0 goes with T0.
        std::string controller = "w" + std::to_string(n), service_name = "T" + std::to_string(n++);
        if (east == nullptr)
            east = cluster("u-east", "east");
        Cluster* c = cluster(("u-" + controller).c_str(), controller.c_str());
        QuillonService* t = service(service_name.c_str(), controller.c_str());
        zebdouble::set_controller_list(t, {controller, "east"});
        t->set_build_state(ZEB_RUNNING);
        group(east, ("e_" + service_name).c_str(), t, SERVICE_GROUP_STATE_ONLINE);
        group(c, ("c_" + service_name).c_str(), t, SERVICE_GROUP_STATE_ONLINE);
        QuillonService::add_hb_from_controller_task();
        clear_records();
        ZEBTaskScheduler::schedule_tasks();  // the first pass after start-up
        // These passes end at exactly 60 s of silence, which is still within the window; the pass
        // at 80 s is the first beyond it.
        for (int i = 0; i < 3; ++i)
            pass_after(20);
        EXPECT_EQ(0u, zebdouble::log_count(40312)) << "start " << start;
        EXPECT_STREQ(controller.c_str(), t->get_controller_cluster()) << "start " << start;
        pass_after(20);
        EXPECT_EQ(1u, zebdouble::log_count(40312)) << "silent for 80 s, start " << start;
        EXPECT_STREQ("east", t->get_controller_cluster()) << "start " << start;
    }
}

// Elapsed time has to be an unsigned 32-bit difference. The clusters are heard from at 4294967286;
// 20 s later the counter reads 10, and 10 - 4294967286 modulo 2^32 is 20. A plain comparison of
// the two readings would make the later one look older.
TEST_F(ControllerHeartbeatTest, ElapsedTimeAcrossTheClocksWrap)
{
    start_clock_at(int64_t(4294967296) - 10);  // 32-bit seconds wrap 10 s from now
    make_clusters();
    svc("S", "east", {"east", "west"});
    QuillonService* t = svc("T", "west", {"west", "east"});
    QuillonService::add_hb_to_standby_task();
    QuillonService::add_hb_from_controller_task();
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, heartbeats().size());
    pass_after(20);  // past the wrap
    EXPECT_EQ(2u, heartbeats().size()) << "the job stays due every interval";
    pass_after(20);
    pass_after(20);
    // One heartbeat each at 0, 20, 40 and 60 s.
    EXPECT_EQ(4u, heartbeats().size());
    EXPECT_EQ(0u, zebdouble::log_count(40312)) << "60 s, not more";
    clock.advance(1);
    // Called directly, because the checking job itself is not due again until 80 s.
    QuillonService::check_hb_from_controller();
    EXPECT_EQ(1u, zebdouble::log_count(40312)) << "61 s across the wrap";
    EXPECT_STREQ("east", t->get_controller_cluster());
}
