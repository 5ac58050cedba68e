// The daemon's list of periodic jobs, run once per pass of the main loop.
#pragma once
#include "zeb_types.h"

class ZEBScheduledTask;

class ZEBTaskScheduler {
public:
    // The scheduler owns the job; insert_flag puts it at the head of the list.
    static bool add_task(ZEBScheduledTask* task, bool insert_flag);
    // First job whose name equals obj_name without regard to case.
    static ZEBScheduledTask* find_task(const char* obj_name);
    // Deletes the first job of that name only.
    static void remove_tasks(const char* obj_name);
    // One pass: deletes complete jobs, runs the due ones; false when the walk
    // met an element without a job.
    static bool schedule_tasks();
    // Deletes every job (the orderly stop).
    static void destroy();
};
