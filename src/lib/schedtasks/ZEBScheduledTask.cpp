/*
 * Decides when a periodic job is due, from a list of intervals and a number of runs per interval.
 * When is_ready() answers true it has already advanced its state for that run, so the caller must
 * then execute the job.
 */
#include "ZEBScheduledTask.h"

#include "Log.h"
#include "TAQTime.h"
#include "VList.h"

ZEBScheduledTask::ZEBScheduledTask(bool wait_first)
    : interval_vlist(nullptr),
      currentinterval(0),
      currentfrequency(0),
      time_last(0),
      frequency(0),
      first_run_due(!wait_first)
{
    if (wait_first)
        time_last = (s32)TAQGetElapsedTime(1);
}

ZEBScheduledTask::~ZEBScheduledTask() { delete interval_vlist; }

bool ZEBScheduledTask::set_interval(VList* vlist)
{
    if (vlist == nullptr)
        return false;
    // The object owns its list, so vlist must not be the one already held, which is deleted here.
    delete interval_vlist;
    interval_vlist = vlist;
    currentinterval = vlist->head() != nullptr ? (u32)vlist->head()->gets32() : 0;
    return true;
}

bool ZEBScheduledTask::set_frequency(s32 value)
{
    frequency = (u32)value;
    ZEB_DBG(DBG_PING, "Frequency Value set to %d", value);
    return true;
}

bool ZEBScheduledTask::has_waited(s32 interval, s32 now) const
{
    // The unsigned subtraction still works when the clock wraps: from 2147483640 to -2147483646 is
    // 10.
    return first_run_due || (s32)((u32)now - (u32)time_last) >= interval;
}

bool ZEBScheduledTask::is_ready()
{
    if (interval_vlist == nullptr || interval_vlist->head() == nullptr)
        return false;
    s32 now = (s32)TAQGetElapsedTime(1);

    // Without a frequency only the first interval counts, and it repeats without limit.
    if (frequency == 0) {
        if (!has_waited(interval_vlist->head()->gets32(), now))
            return false;
        time_last = now;
        first_run_due = false;
        return true;
    }

    // The current step is found by its value, so the intervals in the list must differ. With 5 and
    // 60 and a frequency of 3, three runs come at least 5 apart, the next call runs at once and
    // moves on, and then 60 applies.
    for (VElem* e = interval_vlist->head(); e != nullptr; e = e->next()) {
        s32 interval = e->gets32();
        if ((u32)interval != currentinterval || currentfrequency > frequency)
            continue;
        if (currentfrequency < frequency) {
            if (!has_waited(interval, now))
                return false;
            time_last = now;
            first_run_due = false;
            currentfrequency++;
            ZEB_DBG(DBG_PING, "Ping request to be sent. Current Frquency =%d, current interval =%d ",
                    (int)currentfrequency, interval);
            return true;
        }
        if (e->next() != nullptr) {
            // The next interval counts from the previous run; this pass runs too.
            currentfrequency = 0;
            currentinterval = (u32)e->next()->gets32();
            ZEB_DBG(DBG_PING, "Ping request to be sent. Current Frquency =%d, current interval =%d ", 0,
                    (int)currentinterval);
            return true;
        }
        // The last interval repeats without limit, as the count stays at frequency.
        if (has_waited(interval, now)) {
            time_last = now;
            first_run_due = false;
            ZEB_DBG(DBG_PING, "Ping request to be sent. Current frquency =%d, current interval =%d ",
                    (int)currentfrequency, interval);
            return true;
        }
    }
    return false;
}
