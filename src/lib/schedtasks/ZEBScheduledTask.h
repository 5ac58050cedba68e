// Base of every periodic job of the daemon's main loop.
#pragma once
#include "zeb_types.h"

class VList;

class ZEBScheduledTask {
public:
    explicit ZEBScheduledTask(bool wait_first);
    virtual ~ZEBScheduledTask();
    ZEBScheduledTask(const ZEBScheduledTask&) = delete;
    ZEBScheduledTask& operator=(const ZEBScheduledTask&) = delete;

    virtual void execute() = 0;
    virtual bool complete() = 0;
    virtual const char* obj_name() = 0;

    // Takes the list of s32 seconds over; false for none.
    bool set_interval(VList* list);
    void set_frequency(s32 frequency);
    u32 get_current_frequency() const { return run_count; }
    u32 get_frequency() const { return frequency; }
    bool is_ready();

protected:
    VList* interval_list;
    s32 current_interval;
    u32 run_count;
    s32 last_run;
    u32 frequency;
};
