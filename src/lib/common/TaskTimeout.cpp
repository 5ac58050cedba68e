/*
 * Implements two scheduler jobs. One fails a task that is still running when its time is up, the
 * other refreshes the discovery data once. rearm() relies on complete(), which turns true after
 * that refresh, to clear the finished job before it adds a new one.
 */
#include "TaskTimeout.h"

#include "HostConfig.h"
#include "Task.h"
#include "VList.h"
#include "ZEBTaskScheduler.h"

TaskTimeout::TaskTimeout(Task* t, const char* job_name) : ZEBScheduledTask(true), task(t), _obj_name(bo_strdup(job_name)) {}

TaskTimeout::~TaskTimeout() { delete[] _obj_name; }

bool TaskTimeout::complete() { return task->is_finished(); }

void TaskTimeout::execute()
{
    // When fail() reports false, the task gets neither the error message nor the progress line.
    if (!task->fail())
        return;
    task->set_error_message("Task timed out");
    task->add_progress_message("%s %s %s aborted because the operation timed out.",
                               task->get_obj_type_str() != nullptr ? task->get_obj_type_str() : "",
                               task->get_object_name() != nullptr ? task->get_object_name() : "",
                               task->get_type() != nullptr ? task->get_type() : "");
}

const char* const ScheduledDiscovery::job_name = "ScheduledDiscovery";

ScheduledDiscovery::ScheduledDiscovery() : ZEBScheduledTask(true), _completed_status(false)
{
    VList* intervals = new VList();
    intervals->append((s32)5);
    set_interval(intervals);
    set_frequency(0);
}

void ScheduledDiscovery::execute()
{
    HostConfig::instance()->refresh_zeb_discovery();
    _completed_status = true;
}

void ScheduledDiscovery::rearm()
{
    ZEBScheduledTask* job = ZEBTaskScheduler::find_task(job_name);
    // A job that has run may still be found by its name, so it must go before a new one can be
    // added.
    if (job != nullptr && job->complete()) {
        ZEBTaskScheduler::remove_tasks(job_name);
        job = ZEBTaskScheduler::find_task(job_name);
    }
    if (job == nullptr)
        ZEBTaskScheduler::add_task(new ScheduledDiscovery(), false);
}
