// Base of every periodic job of the daemon's main loop.
#pragma once
#include "zeb_types.h"

class VList;

class ZEBScheduledTask {
public:
    // With wait_first the first run comes one interval after construction;
    // without it the job is due at the first scheduler pass.
    explicit ZEBScheduledTask(bool wait_first);
    virtual ~ZEBScheduledTask();
    ZEBScheduledTask(const ZEBScheduledTask&) = delete;
    ZEBScheduledTask& operator=(const ZEBScheduledTask&) = delete;

    virtual void execute() = 0;
    virtual bool complete() = 0;
    virtual const char* obj_name() = 0;

    // Takes the list of s32 seconds over; false for none.
    bool set_interval(VList* vlist);
    bool set_frequency(s32 value);
    u32 get_current_frequency() const { return currentfrequency; }
    u32 get_frequency() const { return frequency; }
    // Whether the job is due now; advances the counters when it is.
    bool is_ready();

protected:
    VList* interval_vlist;
    u32 currentinterval;
    u32 currentfrequency;
    s32 time_last;
    u32 frequency;

private:
    bool has_waited(s32 interval, s32 now) const;

    // A job made without wait_first has not run yet: its first run does not
    // wait for the clock, which reads only seconds since boot on a fresh host.
    bool first_run_due;
};
