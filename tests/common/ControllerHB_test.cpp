/*
 * Checks the background jobs of ControllerHB: how a job's name selects its action, whether its
 * first run is skipped, and when it counts as complete. Some tests build a job and call execute()
 * directly, which ignores its interval; others add jobs through Cluster and let
 * ZEBTaskScheduler::schedule_tasks() run those that are due on the test clock. Effects are read
 * from the zebdouble records of posts and log lines. These add up during a test, so a count is a
 * running total since the start or the last clear_records().
 */
#include <string>

#include "BizFixture.h"
#include "ControllerHB.h"

using namespace biztest;

namespace {

// Reads the scheduled-task base's current interval.
class IntervalPeek : public ZEBScheduledTask {
public:
    // A protected member may be named here only through the derived class. The resulting pointer
    // still belongs to the base, so it can be applied to a job that is not an IntervalPeek,
    // without a downcast.
    static s32 of(ZEBScheduledTask* job) { return (s32)(job->*(&IntervalPeek::currentinterval)); }
};

class ControllerHBTest : public BizTest {
protected:
    // GoogleTest calls just the most derived SetUp(), so the base set-up has to be called by hand,
    // before the clusters are made.
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
    }
    Cluster* east = nullptr;
    Cluster* west = nullptr;
};

}  // namespace

// The first three names must match as a whole: "HB_TO_STANDBY:west" is no longer HB_TO_STANDBY.
// The timer, tier query and notification names match by prefix, so a trailing "X" is accepted, but
// one letter short is not. A name that matches nothing becomes QUERY_FROM_STANDBY, with its first
// run skipped.
TEST_F(ControllerHBTest, KindFollowsTheName)
{
    struct Case {
        const char* name;
        hb_action_type kind;
        // True when the first execute() does no work and just clears the flag.
        bool skip_first;
    } cases[] = {
        {"HB_TO_STANDBY", HB_TO_STANDBY, false},
        {"HB_FROM_CONTROLLER", HB_FROM_CONTROLLER, false},
        {"QUERY_TO_CONTROLLER_LIST", QUERY_TO_CONTROLLER_LIST, false},
        {"HB_TO_STANDBY:west", QUERY_FROM_STANDBY, true},
        {"QUERY_TO_CONTROLLER_LIST:x", QUERY_FROM_STANDBY, true},
        {"TIER_REACHABILITY_TIMER:S:t1", TIER_REACHABILITY_TIMER, true},
        {"TIER_REACHABILITY_TIMERX", TIER_REACHABILITY_TIMER, true},
        {"QUERY_UNREACHABLE_TIERS:west", QUERY_UNREACHABLE_TIERS, true},
        {"CONTROLLER_NOTIFICATION:west:S", CONTROLLER_NOTIFICATION, false},
        {"CONTROLLER_NOTIFICATIO", QUERY_FROM_STANDBY, true},
        {"QUERY_FROM_STANDBY:west", QUERY_FROM_STANDBY, true},
        {"anything", QUERY_FROM_STANDBY, true},
    };
    for (const Case& c : cases) {
        ControllerHB job(c.name);
        EXPECT_EQ(c.kind, job.get_action_type()) << c.name;
        EXPECT_EQ(c.skip_first, job.get_skip_first_time()) << c.name;
        EXPECT_FALSE(job.complete()) << c.name;
        EXPECT_STREQ(c.name, job.obj_name());
    }
}

// Parts are separated by colons and counted from 0, the kind being part 0. An empty part, a
// missing part and a null name all give "", so a caller cannot tell them apart.
TEST_F(ControllerHBTest, NameParts)
{
    EXPECT_EQ("west", controller_job_name_part("CONTROLLER_NOTIFICATION:west:S", 1));
    EXPECT_EQ("S", controller_job_name_part("CONTROLLER_NOTIFICATION:west:S", 2));
    EXPECT_EQ("", controller_job_name_part("CONTROLLER_NOTIFICATION::S", 1));
    EXPECT_EQ("", controller_job_name_part("CONTROLLER_NOTIFICATION:west", 2));
    EXPECT_EQ("", controller_job_name_part(nullptr, 0));
}

TEST_F(ControllerHBTest, NotificationJobPostsAtOnceAndEndsWithTheResponse)
{
    west->add_job_for_controller_notification("S");
    west->add_job_for_controller_notification("S");
    // A null service leaves no job that posts; the total of two posts below would otherwise be
    // exceeded.
    west->add_job_for_controller_notification(nullptr);
    // The lookup ignores case: the job was added with "west" and is found with "WEST".
    ZEBScheduledTask* job = ZEBTaskScheduler::find_task("controller_notification:WEST:S");
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(60, IntervalPeek::of(job));
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("'CONTROLLER_NOTIFICATION_RETRY_INTERVAL' is not configured or set to "
                                             "'-1'. So using default value of '60'"));
    // A second job goes to the front of the list.
    east->add_job_for_controller_notification("T");
    west->add_task_for_query_timeout();

    ZEBTaskScheduler::schedule_tasks();
    size_t notes = 0;
    for (const auto& p : zebdouble::rec().posts)
        if (p.text.find("-controller-notification") != std::string::npos) {
            ++notes;
            EXPECT_FALSE(p.verbose);
        }
    EXPECT_EQ(2u, notes);  // east's own and west's; the time-out job spends its first run
    ASSERT_EQ(2u, zebdouble::rec().posts.size());
    // Jobs run from the front of the list, so east's, added later, posts before west's. The
    // cluster in the job's name is the one the post goes to.
    EXPECT_EQ("u-east", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_EQ("u-west", zebdouble::rec().posts[1].cluster_uuid);

    // Retried every interval until the response comes.
    clock.advance(59);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, zebdouble::rec().posts.size());
    // At 59 s neither notification is due; at 60 s both are, which takes the total from 2 to 4.
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(4u, zebdouble::rec().posts.size());

    // Removal only marks the job complete, so the pointer can still be read on the next line. The
    // following scheduler pass drops the job, and the pointer must not be used after that.
    west->remove_job_for_controller_notification("S");
    EXPECT_TRUE(static_cast<ControllerHB*>(job)->complete());
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:west:S"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("CONTROLLER_NOTIFICATION:east:T"));
}

TEST_F(ControllerHBTest, QueryTimeoutJobIsAddedOnceAndMarkedComplete)
{
    clear_records();
    west->delete_task_for_query_timeout();  // none yet: nothing, no line
    EXPECT_EQ(std::string::npos, zebdouble::all_log_text().find("Marked job"));
    west->add_task_for_query_timeout();
    west->add_task_for_query_timeout();
    // dynamic_cast gives null for a job of another type, so the assertion below covers both a
    // missing and a wrong job.
    ControllerHB* job = dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("QUERY_FROM_STANDBY:west"));
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(25, IntervalPeek::of(job));
    std::string log = zebdouble::all_log_text();
    // The log is searched again from just behind the first match; a second match would mean that
    // the repeated call had added another job.
    size_t first = log.find("Adding job 'QUERY_FROM_STANDBY:west'");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find("Adding job 'QUERY_FROM_STANDBY:west'", first + 1));
    west->delete_task_for_query_timeout();
    EXPECT_TRUE(job->complete());
}

TEST_F(ControllerHBTest, StateQueryJobRunsOnceAfterItsFirstPassAndEnds)
{
    west->add_job_to_query_tier();
    west->add_job_to_query_tier();
    ControllerHB* job = dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:west"));
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(60, IntervalPeek::of(job));
    clear_records();
    job->execute();  // the first run only clears the skip flag
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_FALSE(job->complete());
    // The second run sends the request and completes the job by itself, without waiting for a
    // response.
    job->execute();
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"-request-state-update\""));
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"ServiceGroup\""));
    EXPECT_TRUE(job->complete());

    // A job for a cluster that is gone completes without a request.
    ControllerHB gone("QUERY_UNREACHABLE_TIERS:nowhere");
    // Two runs are needed here as well, because the first one would not get as far as looking up
    // the cluster. The total stays at the one post made by the job above.
    gone.execute();
    gone.execute();
    EXPECT_TRUE(gone.complete());
    EXPECT_EQ(1u, zebdouble::rec().posts.size());
}

// With no third part in the name, the service is "" and the request leaves out ObjectNames. The
// job posts on its first run and stays incomplete, since posting does not end a notification.
TEST_F(ControllerHBTest, NotificationWithoutServiceInTheNamePostsWithoutNames)
{
    ControllerHB job("CONTROLLER_NOTIFICATION:west");
    job.execute();
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ(std::string::npos, zebdouble::rec().posts[0].text.find("ObjectNames"));
    EXPECT_FALSE(job.complete());
}

TEST_F(ControllerHBTest, EachKindRunsItsAction)
{
    // east (local) controls S with west as standby; west controls T with east as standby.
    QuillonService* s = service("S", "east");
    zebdouble::set_controller_list(s, {"east", "west"});
    group(east, "g", s, SERVICE_GROUP_STATE_ONLINE);
    group(west, "w", s, SERVICE_GROUP_STATE_ONLINE);
    s->set_build_state(ZEB_RUNNING);
    QuillonService* t = service("T", "west");
    zebdouble::set_controller_list(t, {"west", "east"});
    group(east, "h", t, SERVICE_GROUP_STATE_ONLINE);
    group(west, "v", t, SERVICE_GROUP_STATE_ONLINE);
    t->set_build_state(ZEB_RUNNING);
    clear_records();

    ControllerHB to_standby("HB_TO_STANDBY");
    to_standby.execute();
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"OperationType\" : \"-controller-hb\""));

    ControllerHB from_controller("HB_FROM_CONTROLLER");
    from_controller.execute();
    EXPECT_EQ(0u, zebdouble::log_count(40312));
    // West was heard from when it was made, so the first check finds no silence. 61 s is just over
    // the 60 s allowed by default, and east takes T over.
    clock.advance(61);
    from_controller.execute();
    EXPECT_EQ(1u, zebdouble::log_count(40312));
    EXPECT_STREQ("east", t->get_controller_cluster());

    west->set_lastworking_ipaddr("192.0.2.7");
    QuillonService::controllers_list = new NVList(false, false);
    west->query_zeb_controller("S", QuillonService::controllers_list);
    s->set_build_state(ZEB_DISCOVERING_CONTROLLER);  // what the query is to settle
    clear_records();
    ControllerHB queries("QUERY_TO_CONTROLLER_LIST");
    queries.execute();
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"OperationType\" : \"-controller-query\""));
    EXPECT_EQ(1, QuillonService::controllers_list->count()) << "kept until S is settled";

    Task* task = new Task("QuillonService", "S", "Start", nullptr, "t1");
    ASSERT_TRUE(s->add_task(task));
    // The cast only fits the parameter type; the literal itself must not be written to.
    task->add_pending_cluster(const_cast<char*>("west"), true);
    // Parts 1 and 2 of the name are the service and the task id, so they have to match "S" and
    // "t1" above for the timer to find the task.
    ControllerHB timer("TIER_REACHABILITY_TIMER:S:t1");
    timer.execute();
    EXPECT_EQ(TASK_PRECHECKS, task->get_state()) << "the first run is skipped";
    EXPECT_FALSE(timer.complete());
    timer.execute();
    EXPECT_EQ(TASK_FAILED, task->get_state()) << "west never answered";
    EXPECT_EQ(1u, zebdouble::log_count(40607));
    EXPECT_TRUE(timer.complete());
}

// 15 is used as it is. 0 and values that are negative as signed 32-bit numbers, such as
// 0xFFFFFFFF, which is -1, fall back to 60.
TEST_F(ControllerHBTest, NotificationIntervalFromTheConfiguration)
{
    struct Case {
        u32 configured;
        s32 interval;
    } cases[] = {{15, 15}, {0, 60}, {0xFFFFFFFF, 60}, {0x80000000u, 60}};
    int n = 0;
    for (const Case& c : cases) {
        zebdouble::rec().controller_notify_retry_interval = c.configured;
        // Each case gets a service of its own, S0 to S3, because adding a job under an existing
        // name would keep the old job and its interval.
        std::string service = "S" + std::to_string(n++);
        west->add_job_for_controller_notification(service.c_str());
        ZEBScheduledTask* job = ZEBTaskScheduler::find_task(("CONTROLLER_NOTIFICATION:west:" + service).c_str());
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(c.interval, IntervalPeek::of(job)) << c.configured;
    }
}

TEST_F(ControllerHBTest, QueryTimeoutRunsTheTakeoverCheckOfTheNamedCluster)
{
    QuillonService* s = service("S", "east");
    zebdouble::set_controller_list(s, {"east", "west"});
    group(east, "g", s, SERVICE_GROUP_STATE_ONLINE);
    group(west, "g", s, SERVICE_GROUP_STATE_ONLINE);
    ControllerHB job("QUERY_FROM_STANDBY:west");
    job.execute();
    EXPECT_EQ(0u, zebdouble::log_count(40314));
    job.execute();
    EXPECT_EQ(1u, zebdouble::log_count(40314));
    // An empty cluster part matches no cluster, so even the second run checks nothing. Unlike the
    // tier query for an unknown cluster, this job does not complete itself.
    ControllerHB nobody("QUERY_FROM_STANDBY:");
    nobody.execute();
    nobody.execute();
    EXPECT_EQ(1u, zebdouble::log_count(40314));
    EXPECT_FALSE(nobody.complete());
}
