// The daemon's list of periodic jobs, run once per pass of the main loop.
#pragma once
#include "zeb_types.h"

class ZEBScheduledTask;

class ZEBTaskScheduler {
public:
    // The scheduler owns the job.
    static bool add_task(ZEBScheduledTask* job, bool at_front);
    // First job whose name equals name without regard to case.
    static ZEBScheduledTask* find_task(const char* name);
    static void remove_tasks(const char* name);
    static void schedule_tasks();
    static void destroy();
};
