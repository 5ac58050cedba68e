// Tasks: creation, states and counters, progress lines, endings, the
// time-out job and the scheduled discovery refresh, driven by the test clock.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "TAQStrBuffer.h"
#include "ZEBScheduledTask.h"

using namespace biztest;

namespace {

// Drives Task objects against two clusters, east and west, each holding one group of the service
// S. SetUp builds these objects for each test and then clears the recorded calls and log counts,
// so a test counts only what it caused itself. Most tests take a task from held_task, which hands
// it to the service, then act on the task or its subtasks and check that task, groups and service
// agree. Time-outs and discovery refreshes are scheduler jobs; run_for alternates scheduler passes
// with one-second steps of the test clock, so the moment a job runs can be checked to the second.
class TaskTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u1", "east");
        west = cluster("u2", "west");
        svc = service("S");
        // A group is made from its cluster and the service, so those come first. Both groups start
        // offline; a test that needs another state sets it itself.
        ge = group(east, "ge", svc, SERVICE_GROUP_STATE_OFFLINE);
        gw = group(west, "gw", svc, SERVICE_GROUP_STATE_OFFLINE);
        clear_records();
    }

    // A task of S held by the service, as a start or stop makes it.
    Task* held_task(const char* type = "Start", const char* tag = nullptr, s32 timeout = 0)
    {
        // The service holds the task from here on, so the tests do not delete a held task. A task
        // that is only created belongs to its test, which deletes it or keeps it in a unique_ptr.
        Task* t = Task::create("QuillonService", "S", type, tag, timeout);
        EXPECT_TRUE(svc->add_task(t));
        // Tests read get_in_progress_task later to see whether the end of the task reached the
        // service.
        svc->set_operation_in_progress(2);
        return t;
    }

    // One scheduler pass per second for the given seconds.
    void run_for(s64 seconds)
    {
        for (s64 i = 0; i < seconds; ++i) {
            // The pass comes before the clock step: n seconds from time T give passes at T to T +
            // n - 1, and the clock ends at T + n with no pass made there yet. A job due after 5
            // seconds therefore runs in the sixth pass.
            ZEBTaskScheduler::schedule_tasks();
            clock.advance(1);
        }
    }

    bool has_job(Task* t)
    {
        // The job is looked up by a name built from the task, so the task must still be alive
        // here.
        TAQStrBuffer name(64);
        t->get_timeout_job_name(name);
        return ZEBTaskScheduler::find_task(name.str()) != nullptr;
    }

    size_t refreshes() { return zebdouble::calls_of("refresh_zeb_discovery").size(); }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup* ge = nullptr;
    ServiceGroup* gw = nullptr;
};

}  // namespace

TEST_F(TaskTest, CreationSetsTheAttributesInOrder)
{
    // Object type, object name and task type are all required: a null in any one of them gives no
    // task.
    EXPECT_EQ(nullptr, Task::create(nullptr, "S", "Start", nullptr, 0));
    EXPECT_EQ(nullptr, Task::create("QuillonService", nullptr, "Start", nullptr, 0));
    EXPECT_EQ(nullptr, Task::create("QuillonService", "S", nullptr, nullptr, 0));

    std::unique_ptr<Task> t(Task::create("QuillonService", "S", "Start", "nightly", 0));
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("uuid-1", t->get_task_id()) << "the id comes from the host's UUID tool";
    EXPECT_STREQ("Quillon Service", t->get_obj_type_str());
    EXPECT_EQ(TASK_PRECHECKS, t->get_state());
    EXPECT_FALSE(t->is_finished());
    std::vector<std::string> names;
    for (NVElem* e = t->attributes()->head(); e != nullptr; e = e->next())
        names.push_back(e->name());
    // The order is part of the check, not just the set of names. There is no EndTime yet, since
    // that comes only with the end of the task.
    EXPECT_EQ((std::vector<std::string>{"ObjectType", "ObjectName", "Type", "Tag", "TaskId", "State",
                                        "SubtasksTotal", "SubtasksCompleted", "StartTime"}),
              names);
    EXPECT_NE(nullptr, t->get_start_time());
    EXPECT_EQ(nullptr, t->get_end_time());

    zebdouble::rec().uuid_fails = true;
    EXPECT_EQ(nullptr, Task::create("QuillonService", "S", "Start", nullptr, 0)) << "no id, no task";
    EXPECT_EQ(1u, zebdouble::log_count(40986));
    zebdouble::rec().uuid_fails = false;

    // Without a tag, get_tag gives null rather than an empty text, and an object type with no
    // display text gives null too.
    std::unique_ptr<Task> untagged(Task::create("Other", "S", "Stop", nullptr, 0));
    EXPECT_EQ(nullptr, untagged->get_tag());
    EXPECT_EQ(nullptr, untagged->get_obj_type_str());
}

TEST_F(TaskTest, FindByIdAndByTagAcrossServices)
{
    Task* a = held_task("Start", "T1");
    // The task is ended but still held by the service, and the search by tag below must still find
    // it.
    svc->task_end(a);
    Task* b = held_task("Stop");
    QuillonService* other = service("O");
    Task* c = Task::create("QuillonService", "O", "Start", "T1", 0);
    ASSERT_TRUE(other->add_task(c));

    EXPECT_EQ(b, Task::find_task(b->get_task_id(), nullptr));
    EXPECT_EQ(c, Task::find_task(c->get_task_id(), "QuillonService"));
    // The object type narrows the search: the id exists, but its task belongs to a QuillonService,
    // so asking for a ServiceGroup finds nothing. A null type, as used for b, matches by id alone.
    EXPECT_EQ(nullptr, Task::find_task(c->get_task_id(), "ServiceGroup"));
    EXPECT_EQ(nullptr, Task::find_task(nullptr, nullptr));
    EXPECT_EQ(nullptr, Task::find_task("nope", nullptr));

    VList ids;
    Task::find_by_tag("T1", &ids);
    ASSERT_EQ(2, ids.count());
    // The list holds task ids as texts, not task pointers. The ended task of S comes before the
    // one of O.
    EXPECT_STREQ(a->get_task_id(), ids.head()->getstr());
    EXPECT_STREQ(c->get_task_id(), ids.head()->next()->getstr());
    VList none;
    Task::find_by_tag("t1", &none);  // tags compare exactly
    Task::find_by_tag(nullptr, &none);
    EXPECT_EQ(0, none.count()) << "an untagged task is never found by tag";
}

TEST_F(TaskTest, CountersAndSetters)
{
    Task* t = held_task();
    // The completed count must lie between 0 and the total. Here the total is 0, so 1 is refused;
    // after two subtasks -1 and 3 are refused and 2 is taken.
    EXPECT_FALSE(t->set_subtasks_completed(1)) << "no subtask yet";
    t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    t->add_subtask("ServiceGroup", "west:gw", "west:gw", "online", "TAQ");
    // A subtask without an id is not made and must not be counted, so the total stays 2.
    EXPECT_EQ(nullptr, t->add_subtask("ServiceGroup", nullptr, "x", "online", "TAQ"));
    EXPECT_EQ(2, t->get_subtasks_total());
    EXPECT_FALSE(t->set_subtasks_completed(-1));
    EXPECT_FALSE(t->set_subtasks_completed(3));
    EXPECT_TRUE(t->set_subtasks_completed(2));
    EXPECT_EQ(2, t->get_subtasks_completed());

    // Empty and null texts are both refused, so a task without an error keeps a null message
    // instead of an empty one.
    EXPECT_FALSE(t->set_error_message(""));
    EXPECT_FALSE(t->set_error_message(nullptr));
    EXPECT_EQ(nullptr, t->get_error_message());
    // A flag that was never set reads as 0, so callers cannot tell it from one set to 0.
    EXPECT_EQ(0, t->get_custom_flag("x"));

    EXPECT_TRUE(t->add_pending_cluster("west", true));
    EXPECT_TRUE(t->add_pending_cluster("east", true));
    EXPECT_TRUE(t->remove_pending_cluster("west"));
    EXPECT_TRUE(t->remove_pending_cluster("east"));
    EXPECT_EQ(nullptr, t->get_pending_cluster_list()) << "the last key takes the attribute with it";
}

TEST_F(TaskTest, LastSubtaskCompletesTheTaskOnce)
{
    Task* t = held_task();
    Subtask* a = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    Subtask* b = t->add_subtask("ServiceGroup", "west:gw", "west:gw", "online", "TAQ");
    a->completed();
    EXPECT_EQ(TASK_PRECHECKS, t->get_state());
    // An ignored subtask counts like a completed one: this makes 2 of 2 and ends the task, where
    // the first alone, 1 of 2, left it in its state.
    b->ignore();
    EXPECT_EQ(TASK_COMPLETE, t->get_state());
    EXPECT_EQ(2, t->get_subtasks_completed());
    EXPECT_NE(nullptr, t->get_end_time());
    EXPECT_EQ(1u, zebdouble::log_count(40501));
    EXPECT_EQ(std::vector<std::string>{"Done with the Quillon Service Start"}, progress_lines(*t));
    EXPECT_EQ(nullptr, svc->get_in_progress_task()) << "the service was told";
    // Positions count from 1. Neither subtask was activated by hand, yet ending one puts it among
    // the active subtasks.
    EXPECT_EQ(a, t->get_active_subtask(1)) << "the active subtasks stay for the views";

    // A late call on a finished task must change nothing: a third count would pass the total of 2,
    // and a second ending would log 40501 twice.
    t->subtask_completed();
    EXPECT_EQ(2, t->get_subtasks_completed()) << "never past the total";
    EXPECT_EQ(1u, zebdouble::log_count(40501));
    EXPECT_FALSE(t->fail()) << "a finished task stays as it ended";
    EXPECT_FALSE(t->abort());
    EXPECT_EQ(TASK_COMPLETE, t->get_state());
}

TEST_F(TaskTest, FailAbandonsPlannedSubtasksAndTellsTheirGroups)
{
    Task* t = held_task();
    Subtask* active = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    Subtask* planned = t->add_subtask("ServiceGroup", "west:gw", "west:gw", "online", "TAQ");
    // Each group is given a pointer to its subtask, so failing the task has to clear both lists,
    // the active entry as well as the planned one.
    ge->add_subtask(active);
    gw->add_subtask(planned);
    active->activate();
    // The planned subtask does not outlive this call, so its pointer is not used again; the active
    // one stays with the task and can still be read.
    EXPECT_TRUE(t->fail());
    EXPECT_EQ(TASK_FAILED, t->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40505));
    EXPECT_EQ(nullptr, t->find_subtask("ServiceGroup", "west:gw")) << "the planned subtask is gone";
    EXPECT_TRUE(gw->get_subtasks() == nullptr || gw->get_subtasks()->count() == 0);
    EXPECT_TRUE(ge->get_subtasks() == nullptr || ge->get_subtasks()->count() == 0)
        << "the active one no longer waits on its group";
    EXPECT_EQ(SUBTASK_ACTIVE, active->get_state()) << "it stays in its state";
    EXPECT_EQ(nullptr, svc->get_in_progress_task());
    EXPECT_FALSE(t->fail());
}

TEST_F(TaskTest, AbortLeavesTheServiceToItsCaller)
{
    Task* t = held_task();
    // Unlike fail, abort does not tell the service, so whoever aborts a task must release the
    // service from it.
    EXPECT_TRUE(t->abort());
    EXPECT_EQ(TASK_ABORTED, t->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(40503));
    EXPECT_EQ(t, svc->get_in_progress_task()) << "the flush clears it itself";
}

TEST_F(TaskTest, RemovingAPlannedSubtaskLowersTheTotal)
{
    Task* t = held_task();
    Subtask* a = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    Subtask* b = t->add_subtask("ServiceGroup", "west:gw", "west:gw", "online", "TAQ");
    gw->add_subtask(b);
    a->activate();
    // Only a planned subtask can be removed. This call on the active one does nothing, and the
    // total stays 2.
    t->remove_subtask(a);  // active: stays
    EXPECT_EQ(2, t->get_subtasks_total());
    // The removal also takes the subtask off the list of its group, which would otherwise keep a
    // pointer to it.
    t->remove_subtask(b);
    EXPECT_EQ(1, t->get_subtasks_total());
    EXPECT_TRUE(gw->get_subtasks() == nullptr || gw->get_subtasks()->count() == 0);
    EXPECT_EQ(TASK_PRECHECKS, t->get_state()) << "completion is not looked at again";
}

TEST_F(TaskTest, FindSubtaskLooksAtActiveThenPlanned)
{
    Task* t = held_task();
    Subtask* planned = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    // The arguments are type, name and id in that order. The search goes by type and id together,
    // so "vm-1" finds this one only under VirtualMachine.
    Subtask* vm = t->add_subtask("VirtualMachine", "m1", "vm-1", "start", "kvm");
    EXPECT_EQ(vm, t->find_subtask("VirtualMachine", "vm-1"));
    EXPECT_EQ(nullptr, t->find_subtask("ServiceGroup", "vm-1"));
    EXPECT_EQ(nullptr, t->find_subtask("VirtualMachine", "VM-1")) << "ids compare exactly";
    Subtask* again = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "offline", "TAQ");
    // Two subtasks now share type and id. Once the later one is active it is found first, although
    // the planned one was added before it.
    again->activate();
    EXPECT_EQ(again, t->find_subtask("ServiceGroup", "east:ge"));
    // One subtask is active, so 1 is the only valid position; 0 and 2 lie just outside on either
    // side.
    EXPECT_EQ(nullptr, t->get_active_subtask(0));
    EXPECT_EQ(nullptr, t->get_active_subtask(2));
    (void)planned;
}

TEST_F(TaskTest, ProgressLinesAreCutAndNotFormattedTwice)
{
    Task* t = held_task();
    t->add_progress_message(nullptr);
    t->add_progress_message("%s", "");
    t->add_progress_message("%s", std::string(5000, 'x').c_str());
    // The finished text itself holds percent signs. It must be stored as it is, since formatting
    // it again would read an argument that was never passed.
    t->add_progress_message("%s", "100% done %s");
    auto lines = progress_lines(*t);
    ASSERT_EQ(3u, lines.size()) << "an empty format adds nothing; an empty result is a line";
    EXPECT_EQ("", lines[0]);
    EXPECT_EQ(4095u, lines[1].size());
    EXPECT_EQ("100% done %s", lines[2]);
}

TEST_F(TaskTest, TimeoutFailsAnUnfinishedTask)
{
    Task* t = held_task("Start", nullptr, (s32)QuillonService::get_task_timeout());
    EXPECT_EQ(7200u, QuillonService::get_task_timeout()) << "TASK_TIMEOUT absent";
    ASSERT_TRUE(has_job(t));
    // These passes fall on seconds 0 to 7198. The next two fall on 7199, still too early, and on
    // 7200, when the time-out runs.
    run_for(7199);
    EXPECT_EQ(TASK_PRECHECKS, t->get_state());
    run_for(2);
    EXPECT_EQ(TASK_FAILED, t->get_state());
    EXPECT_STREQ("Task timed out", t->get_error_message());
    EXPECT_EQ("Quillon Service S Start aborted because the operation timed out.", progress_lines(*t).back());
    EXPECT_EQ(nullptr, svc->get_in_progress_task());
    run_for(1);
    EXPECT_FALSE(has_job(t)) << "the job of a finished task is deleted at the next pass";
}

TEST_F(TaskTest, FinishedTaskLosesItsTimeoutWithoutARun)
{
    Task* t = held_task("Stop", nullptr, 60);
    Subtask* st = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "offline", "TAQ");
    // The passes so far cover seconds 0 to 9, well short of the 60 of the time-out. The later 100
    // passes go beyond it, so a job left behind would have failed the completed task.
    run_for(10);
    st->completed();
    EXPECT_EQ(TASK_COMPLETE, t->get_state());
    run_for(1);
    EXPECT_FALSE(has_job(t));
    run_for(100);
    EXPECT_EQ(TASK_COMPLETE, t->get_state());
    EXPECT_EQ(nullptr, t->get_error_message());
}

TEST_F(TaskTest, ZeroOrNegativeTimeoutMakesNoJob)
{
    struct {
        u32 conf;
        // The configured value is judged as a signed number: 0xFFFFFFFF and 0x80000000 are
        // negative there and give the default 7200. 0 is kept, meaning no time-out, and 0x7FFFFFFF
        // is the largest value that passes.
        u32 expected;
    } cases[] = {{0xFFFFFFFF, 7200}, {0x80000000, 7200}, {0, 0}, {30, 30}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        zebdouble::rec().task_timeout = c.conf;
        EXPECT_EQ(c.expected, QuillonService::get_task_timeout()) << c.conf;
    }
    zebdouble::rec().task_timeout = 0;
    Task* t = held_task("Start", nullptr, (s32)QuillonService::get_task_timeout());
    EXPECT_FALSE(has_job(t));
    std::unique_ptr<Task> negative(Task::create("QuillonService", "S", "Start", nullptr, -5));
    EXPECT_FALSE(has_job(negative.get()));
    // Far beyond the default of 7200 seconds, so a job made with the default by mistake would show
    // up here.
    run_for(100000);
    EXPECT_EQ(TASK_PRECHECKS, t->get_state()) << "no time-out at all";
}

TEST_F(TaskTest, DeletingATaskDeletesItsTimeoutJob)
{
    Task* t = Task::create("QuillonService", "S", "Start", nullptr, 30);
    TAQStrBuffer name(64);
    // The name is built from the task's id, so it has to be fetched before the task is deleted.
    t->get_timeout_job_name(name);
    EXPECT_EQ(std::string("TaskTimeout:") + t->get_task_id(), name.str());
    ASSERT_NE(nullptr, ZEBTaskScheduler::find_task(name.str()));
    delete t;
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task(name.str()));
    run_for(60);  // nothing runs on the deleted task
}

TEST_F(TaskTest, BurstOfProgressLinesGivesOneDiscoveryRefresh)
{
    Task* t = held_task();
    t->add_progress_message("one");
    t->add_progress_message("two");
    t->add_progress_message("three");
    // The passes fall on seconds 0 to 4, and the one after them on second 5. All three lines were
    // added at second 0 and share one job.
    run_for(5);
    EXPECT_EQ(0u, refreshes()) << "not before 5 seconds";
    run_for(1);
    ASSERT_EQ(1u, refreshes());
    EXPECT_EQ(" --context ZEB=on", zebdouble::calls_of("refresh_zeb_discovery")[0].arg);
    run_for(20);
    EXPECT_EQ(1u, refreshes());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ScheduledDiscovery"));
}

TEST_F(TaskTest, LineAfterARefreshReplacesTheSpentJob)
{
    Task* t = held_task();
    t->add_progress_message("one");
    clock.advance(5);
    // This pass runs the job at second 5 but does not delete it; that would take another pass,
    // which the test holds back so that the second line meets the finished job.
    ZEBTaskScheduler::schedule_tasks();  // the refresh runs; the job waits for deletion
    ASSERT_EQ(1u, refreshes());
    ZEBScheduledTask* spent = ZEBTaskScheduler::find_task("ScheduledDiscovery");
    ASSERT_NE(nullptr, spent);
    ASSERT_TRUE(spent->complete());
    clock.advance(2);
    // The finished job still has the name. If the new line took it for a waiting one, no refresh
    // would follow this line.
    t->add_progress_message("two");
    ZEBScheduledTask* fresh = ZEBTaskScheduler::find_task("ScheduledDiscovery");
    ASSERT_NE(nullptr, fresh);
    EXPECT_FALSE(fresh->complete());
    // The second line came at second 7, so these passes cover 7 to 11 and the next one is second
    // 12, exactly 5 later.
    run_for(5);
    EXPECT_EQ(1u, refreshes()) << "5 seconds after the second line, not after the first refresh";
    run_for(1);
    EXPECT_EQ(2u, refreshes());
}

TEST_F(TaskTest, PendingClustersAreResetForServiceTasksOnly)
{
    Task* t = held_task();
    ge->set_state(SERVICE_GROUP_STATE_ONLINE);
    gw->set_state(SERVICE_GROUP_STATE_ONLINE);
    t->add_pending_cluster("west", true);
    // No cluster has this name. The entry must be passed over without keeping west from being
    // reset.
    t->add_pending_cluster("gone", true);
    t->reset_pending_cluster_states(true);
    // Only groups on a pending cluster become unknown: gw is on west, while ge on east keeps its
    // state.
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, gw->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, ge->get_state());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:west"));

    // A task whose object is not a service has no groups to reset, so the call ends in the log
    // record 40504.
    Task other("Cluster", "x", "Start", nullptr, "t-x");
    other.reset_pending_cluster_states(false);
    EXPECT_EQ(1u, zebdouble::log_count(40504));
}

TEST_F(TaskTest, CompletionLeavesNoPlannedSubtaskInAGroupList)
{
    Task* t = held_task();
    Subtask* left = t->add_subtask("ServiceGroup", "east:ge", "east:ge", "online", "TAQ");
    Subtask* done = t->add_subtask("ServiceGroup", "west:gw", "west:gw", "online", "TAQ");
    ge->add_subtask(left);
    // With the total lowered to 1, the single completion below makes 1 of 1 and ends the task
    // while the other subtask is still planned. That one must then leave both the task and the
    // list of its group.
    t->set_subtasks_total(1);  // a count that no longer includes the planned one
    done->completed();
    EXPECT_EQ(TASK_COMPLETE, t->get_state());
    EXPECT_EQ(nullptr, t->find_subtask("ServiceGroup", "east:ge"));
    EXPECT_TRUE(ge->get_subtasks() == nullptr || ge->get_subtasks()->count() == 0)
        << "the group holds no pointer to the deleted subtask";
}
