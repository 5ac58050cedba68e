// Wall-clock and monotonic time, and a small interval timer.
#pragma once

#include <sys/time.h>

#include "TAQPlatformTypes.h"

struct taq_perf_timer_t {
    timeval start;
    timeval end;
    struct timezone tz;
    bool init;
};

// "%Y/%m/%d %H:%M:%S " (trailing blank) into buf, at most min(size, 128) bytes.
s32 TAQTime(char* buf, u32 size);
s32 TAQGetTimeOfDay(timeval* tv);
// Monotonic clock in 1/resolution seconds, modulo 2^32; compare by unsigned
// difference.
u32 TAQGetElapsedTime(u32 resolution);

void TAQPerfTimerInit(taq_perf_timer_t* t);
void TAQPerfTimerStart(taq_perf_timer_t* t);
void TAQPerfTimerEnd(taq_perf_timer_t* t);
double TAQPerfTimerVal(taq_perf_timer_t* t, bool sec);

namespace zebplat {
// Converts a monotonic reading to units of 1/resolution second, modulo 2^32.
u32 elapsedUnits(s64 sec, s64 nsec, u32 resolution);

// Replaces the monotonic clock behind TAQGetElapsedTime, so that tests can
// drive every timer of the process; null restores CLOCK_MONOTONIC.
using MonotonicSource = void (*)(s64* sec, s64* nsec);
void setMonotonicSource(MonotonicSource source);
}  // namespace zebplat
