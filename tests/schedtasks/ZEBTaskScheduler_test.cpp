/*
 * Drives the scheduler with jobs that note the clock reading of each run, while the tests move
 * that clock by hand. A job gets its interval list, is handed to the scheduler and is then visited
 * at each pass, where it is deleted, run or left waiting. One fixture checks run times from
 * several starting clock readings, the other checks finding, adding and removing jobs, also while
 * a pass is under way. The scheduler is shared by all tests, so each one must end by destroying
 * it, which also has to delete the jobs still listed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestClock.h"
#include "VList.h"
#include "ZEBScheduledTask.h"
#include "ZEBTaskScheduler.h"

namespace {

// Records the clock reading of each run; optional action inside execute.
class Job : public ZEBScheduledTask {
public:
    // The name is copied, but the record and the clock are only pointed to and must outlive the
    // job. A null record means runs are not noted.
    Job(const char* name, bool wait_first, std::vector<s64>* runs, const zebtest::TestClock* clock)
        : ZEBScheduledTask(wait_first), name_(name), runs_(runs), clock_(clock)
    {
        ++alive;
    }
    ~Job() override { --alive; }

    void execute() override
    {
        // The run is noted before the action starts, so it counts whatever the action does to the
        // job or the scheduler.
        if (runs_ != nullptr)
            runs_->push_back(clock_->now());
        if (action)
            action(this);
    }
    bool complete() override { return done; }
    const char* obj_name() override { return name_.c_str(); }

    bool done = false;
    std::function<void(Job*)> action;
    // Number of Job objects that exist now; it shows whether the scheduler deleted the jobs handed
    // to it.
    static int alive;

private:
    std::string name_;
    std::vector<s64>* runs_;
    const zebtest::TestClock* clock_;
};
int Job::alive = 0;

// The new list is meant for set_interval. The tests do not delete it after passing it on.
VList* intervals(std::initializer_list<s32> values)
{
    VList* list = new VList;
    for (s32 v : values)
        list->append(v);
    return list;
}

// Clock readings where a freshly booted host, the 32-bit millisecond wrap and
// the sign change of a 32-bit second count sit.
class SchedulerTest : public ::testing::TestWithParam<s64> {
protected:
    SchedulerTest() : clock(GetParam()) {}
    // Destroying the scheduler here keeps jobs from reaching the next test with pointers into this
    // fixture, whose clock and record are about to go.
    void TearDown() override
    {
        ZEBTaskScheduler::destroy();
        EXPECT_EQ(0, Job::alive);
    }

    Job* add(const char* name, bool wait_first, std::initializer_list<s32> list, s32 frequency = 0,
             bool at_front = false)
    {
        Job* j = new Job(name, wait_first, &runs, &clock);
        j->set_interval(intervals(list));
        // 0 stands for "not given" and leaves the frequency the job was built with.
        if (frequency != 0)
            j->set_frequency(frequency);
        // From here on the scheduler deletes the job. The pointer returned is good only until the
        // job is removed, found complete or destroyed with the scheduler.
        ZEBTaskScheduler::add_task(j, at_front);
        return j;
    }

    // Passes once a second for the given seconds, the first pass at once.
    void run_for(s64 seconds)
    {
        // The pass comes before the step of the clock, so n seconds give passes at 0 to n - 1. A
        // run due at second n needs run_for(n + 1).
        for (s64 i = 0; i < seconds; ++i) {
            ZEBTaskScheduler::schedule_tasks();
            clock.advance(1);
        }
    }

    std::vector<s64> since_start() const
    {
        std::vector<s64> out;
        // Takes off the starting reading, so the same expected times hold for every parameter.
        for (s64 r : runs)
            out.push_back(r - GetParam());
        return out;
    }

    zebtest::TestClock clock;
    std::vector<s64> runs;
};

}  // namespace

TEST_P(SchedulerTest, WithoutWaitFirstTheFirstPassRuns)
{
    add("a", false, {3600});
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ((std::vector<s64>{0}), since_start());
    // One second short of the interval nothing may run; at exactly 3600 the job is due.
    clock.advance(3599);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, runs.size());
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ((std::vector<s64>{0, 3600}), since_start());
}

TEST_P(SchedulerTest, WaitFirstRunsOneIntervalAfterConstruction)
{
    add("a", true, {5});
    // Passes fall on seconds 0 to 11, so 5 and 10 are the only multiples of the interval after the
    // start.
    run_for(12);
    EXPECT_EQ((std::vector<s64>{5, 10}), since_start());
}

TEST_P(SchedulerTest, CountedScheduleMovesToTheNextInterval)
{
    // [10, 30] twice: T+10, T+20, the switch at the next pass, then every 30 s
    // counted from T+20.
    add("ping", true, {10, 30}, 2);
    // 111 passes reach second 110, the last expected run. The run at 21 does not move the base:
    // the 30 seconds count from 20, giving 50, 80 and 110 rather than 51, 81 and 111.
    run_for(111);
    EXPECT_EQ((std::vector<s64>{10, 20, 21, 50, 80, 110}), since_start());
}

TEST_P(SchedulerTest, UsedUpCounterKeepsTheLastInterval)
{
    Job* j = add("ping", false, {7}, 3);
    // The passes end at second 28, the fifth run. With a single interval there is nothing to move
    // on to, so the job goes on every 7 seconds and the counter stops at 3 instead of growing with
    // the runs.
    run_for(29);
    EXPECT_EQ((std::vector<s64>{0, 7, 14, 21, 28}), since_start());
    EXPECT_EQ(3u, j->get_current_frequency());
    EXPECT_EQ(3u, j->get_frequency());
}

TEST_P(SchedulerTest, ZeroIntervalRunsAtEveryPass)
{
    add("z", false, {0});
    // The clock stands still between the two passes, so no time has to go by for an interval of 0.
    ZEBTaskScheduler::schedule_tasks();
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, runs.size());
}

// Each timing test runs once for every start. 4294957 seconds is about 10 short of 2^32
// milliseconds, and the last two values are 16 seconds short of 2^31 and 2^32, so the longer tests
// cross the limit while they run.
INSTANTIATE_TEST_SUITE_P(Clock, SchedulerTest,
                         ::testing::Values(s64{0}, s64{30}, s64{4294957}, s64{0x7FFFFFF0}, s64{0xFFFFFFF0}));

class SchedulerListTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ZEBTaskScheduler::destroy();
        EXPECT_EQ(0, Job::alive);
    }
    Job* add(const char* name, bool at_front = false)
    {
        Job* j = new Job(name, false, &runs, &clock);
        // An interval of 0 makes the job due at every pass, so these tests can count runs without
        // moving the clock.
        j->set_interval(intervals({0}));
        ZEBTaskScheduler::add_task(j, at_front);
        order.push_back(name);
        return j;
    }
    std::vector<std::string> ran;
    std::vector<std::string> order;
    std::vector<s64> runs;
    zebtest::TestClock clock{30};
};

TEST_F(SchedulerListTest, NamesMatchWithoutCaseAndOnlyTheFirstIsRemoved)
{
    Job* first = add("ClusterPing:west");
    Job* second = add("CLUSTERPING:WEST");
    EXPECT_EQ(first, ZEBTaskScheduler::find_task("clusterping:West"));
    // Both names match, but only the job nearest the head goes. The same lookup then finds the
    // second one.
    ZEBTaskScheduler::remove_tasks("clusterPING:west");
    EXPECT_EQ(1, Job::alive);
    EXPECT_EQ(second, ZEBTaskScheduler::find_task("ClusterPing:west"));
    ZEBTaskScheduler::remove_tasks("nothing");
    EXPECT_EQ(1, Job::alive);
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task(nullptr));
}

TEST_F(SchedulerListTest, CompleteJobIsDeletedWithoutRunning)
{
    Job* j = add("a");
    // Completion is looked at before the run, so a job already done is deleted without one.
    j->done = true;
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(0, Job::alive);
}

TEST_F(SchedulerListTest, JobCompletingInItsRunIsDeletedAtTheNextPass)
{
    Job* j = add("a");
    j->action = [](Job* self) { self->done = true; };
    // A job that finishes during its own run stays listed until the next pass, which deletes it
    // without running it again.
    EXPECT_TRUE(ZEBTaskScheduler::schedule_tasks());
    EXPECT_EQ(1u, runs.size());
    EXPECT_EQ(1, Job::alive);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, runs.size());
    EXPECT_EQ(0, Job::alive);
}

TEST_F(SchedulerListTest, JobsAddedDuringAPass)
{
    // At the tail: visited in the same pass; at the head: at the next.
    Job* j = add("adder");
    std::vector<s64>* r = &runs;
    zebtest::TestClock* c = &clock;
    j->action = [r, c](Job* self) {
        self->action = nullptr;
        for (bool front : {false, true}) {
            Job* n = new Job(front ? "head" : "tail", false, r, c);
            n->set_interval(intervals({0}));
            ZEBTaskScheduler::add_task(n, front);
        }
    };
    // The first pass runs "adder" and then "tail", which makes 2. The second runs "head", "adder"
    // and "tail", which makes 5.
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, runs.size());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("head"));
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(5u, runs.size());
}

TEST_F(SchedulerListTest, RunningJobMayRemoveAnother)
{
    Job* a = add("a");
    add("b");
    add("c");
    // "b" is next in line when it is removed in the middle of the pass. The pass must go on with
    // "c" and not touch the deleted job, so two runs are counted.
    a->action = [](Job*) { ZEBTaskScheduler::remove_tasks("b"); };
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, runs.size());
    EXPECT_EQ(2, Job::alive);
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("b"));
}

TEST_F(SchedulerListTest, NullIntervalListIsRefusedAndNeverReady)
{
    Job* j = new Job("none", false, &runs, &clock);
    // Without an interval list the job may be added but is never due, though it was built not to
    // wait.
    EXPECT_FALSE(j->set_interval(nullptr));
    ZEBTaskScheduler::add_task(j, false);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_TRUE(runs.empty());
    VList* list = intervals({4});
    EXPECT_TRUE(j->set_interval(list));
    // Refusing null leaves the earlier list in place, so the job runs at the next pass.
    EXPECT_FALSE(j->set_interval(nullptr));
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, runs.size());
}
