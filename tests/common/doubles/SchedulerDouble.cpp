// A plain job list with the scheduler's documented behaviour.
#include <strings.h>

#include <vector>

#include "TAQTime.h"
#include "VList.h"
#include "ZEBScheduledTask.h"
#include "ZEBTaskScheduler.h"

namespace {
// The list owns its jobs: they are deleted when removed by name, when found complete, or by
// destroy.
std::vector<ZEBScheduledTask*> jobs;
}

ZEBScheduledTask::ZEBScheduledTask(bool wait_first)
    : interval_list(nullptr), current_interval(0), run_count(0), last_run(0), frequency(0)
{
    // Counting from now makes the first run wait a full interval. Otherwise last_run is 0 and the
    // job is due once the clock reading reaches the interval.
    if (wait_first)
        last_run = (s32)TAQGetElapsedTime(1);
}

ZEBScheduledTask::~ZEBScheduledTask() { delete interval_list; }

// Takes ownership of the list, frees the previous one and starts from the first interval.
bool ZEBScheduledTask::set_interval(VList* list)
{
    if (list == nullptr)
        return false;
    delete interval_list;
    interval_list = list;
    current_interval = list->head() != nullptr ? list->head()->gets32() : 0;
    return true;
}

void ZEBScheduledTask::set_frequency(s32 f) { frequency = (u32)f; }

// Answering true also books the run, so each call that returns true must be followed by an
// execute. With frequency 0 only the first interval counts.
bool ZEBScheduledTask::is_ready()
{
    if (interval_list == nullptr || interval_list->head() == nullptr)
        return false;
    s32 now = (s32)TAQGetElapsedTime(1);
    if (frequency == 0) {
        if (now - last_run >= interval_list->head()->gets32()) {
            last_run = now;
            return true;
        }
        return false;
    }
    for (VElem* v = interval_list->head(); v != nullptr; v = v->next()) {
        if (v->gets32() != current_interval)
            continue;
        if (run_count < frequency) {
            if (now - last_run >= current_interval) {
                last_run = now;
                run_count++;
                return true;
            }
            return false;
        }
        // The move to the next interval is itself a run, without a wait. With intervals 5 and 10,
        // frequency 2 and a start at 0, runs fall at 5 and 10, at the next call after that, then
        // at 20, 30 and every 10 onwards.
        if (v->next() != nullptr) {
            current_interval = v->next()->gets32();
            run_count = 0;
            return true;
        }
        if (now - last_run >= current_interval) {
            last_run = now;
            return true;
        }
        return false;
    }
    return false;
}

bool ZEBTaskScheduler::add_task(ZEBScheduledTask* job, bool at_front)
{
    if (at_front)
        jobs.insert(jobs.begin(), job);
    else
        jobs.push_back(job);
    return true;
}

ZEBScheduledTask* ZEBTaskScheduler::find_task(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (ZEBScheduledTask* j : jobs)
        if (j->obj_name() != nullptr && strcasecmp(j->obj_name(), name) == 0)
            return j;
    return nullptr;
}

void ZEBTaskScheduler::remove_tasks(const char* name)
{
    if (name == nullptr)
        return;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if ((*it)->obj_name() != nullptr && strcasecmp((*it)->obj_name(), name) == 0) {
            delete *it;
            jobs.erase(it);
            // The erase invalidates the iterator, so the loop must end here.
            return;
        }
    }
}

void ZEBTaskScheduler::schedule_tasks()
{
    // Walks a copy because execute may add jobs and change the list; jobs added during a pass wait
    // for the next one.
    std::vector<ZEBScheduledTask*> pass = jobs;
    for (ZEBScheduledTask* j : pass) {
        // Completion is checked before readiness, so a finished job is deleted without another
        // run.
        if (j->complete()) {
            for (auto it = jobs.begin(); it != jobs.end(); ++it)
                if (*it == j) {
                    jobs.erase(it);
                    break;
                }
            delete j;
        } else if (j->is_ready()) {
            j->execute();
        }
    }
}

void ZEBTaskScheduler::destroy()
{
    for (ZEBScheduledTask* j : jobs)
        delete j;
    jobs.clear();
}
