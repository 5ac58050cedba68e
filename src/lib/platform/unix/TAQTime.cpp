/*
 * Supplies formatted local time, a scaled monotonic counter and an interval timer. The counter
 * ignores changes to the system clock, whereas the timer subtracts two wall-clock readings and
 * follows them.
 */
#include "TAQTime.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "PlatformLog.h"
#include "TAQAssert.h"

s32 TAQTime(char* buf, u32 size) {
    if (!buf || size == 0) return -1;
    time_t now = ::time(nullptr);
    struct tm tmv;
    if (now == (time_t)-1 || !::localtime_r(&now, &tmv)) return -1;
    size_t cap = size < 128 ? size : 128;
    // The text has 20 characters, so a buffer under 21 bytes ends up empty, still with result 0.
    if (std::strftime(buf, cap, "%Y/%m/%d %H:%M:%S ", &tmv) == 0) buf[0] = '\0';
    return 0;
}

s32 TAQGetTimeOfDay(timeval* tv) { return ::gettimeofday(tv, nullptr); }

namespace zebplat {
// With resolution 1000, 2 s and 500000000 ns give 2000 + 500 = 2500 units.
u32 elapsedUnits(s64 sec, s64 nsec, u32 resolution) {
    u64 units = (u64)sec * resolution + (u64)nsec * resolution / 1000000000ULL;
    return (u32)units;
}

namespace {
MonotonicSource monotonic_source = nullptr;
}

void setMonotonicSource(MonotonicSource source) { monotonic_source = source; }
}  // namespace zebplat

u32 TAQGetElapsedTime(u32 resolution) {
    if (zebplat::monotonic_source != nullptr) {
        s64 sec = 0, nsec = 0;
        zebplat::monotonic_source(&sec, &nsec);
        return zebplat::elapsedUnits(sec, nsec, resolution);
    }
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ZEB_PLAT_LOG(zebplat::SEV_ERR, 16013, "Error reading CLOCK_MONOTONIC: %s", std::strerror(errno));
        TAQAssert((char*)"0", (char*)__FILE__, __LINE__, nullptr);
    }
    return zebplat::elapsedUnits(ts.tv_sec, ts.tv_nsec, resolution);
}

void TAQPerfTimerInit(taq_perf_timer_t* t) {
    std::memset(t, 0, sizeof *t);
    t->init = true;
}

void TAQPerfTimerStart(taq_perf_timer_t* t) { ::gettimeofday(&t->start, &t->tz); }
void TAQPerfTimerEnd(taq_perf_timer_t* t) { ::gettimeofday(&t->end, &t->tz); }

// Needs both a start and an end reading. From 1.9 s to 2.1 s the parts are 1000000 and -800000,
// together 200000 us.
double TAQPerfTimerVal(taq_perf_timer_t* t, bool sec) {
    double us = (double)(t->end.tv_sec - t->start.tv_sec) * 1e6 + (double)(t->end.tv_usec - t->start.tv_usec);
    return sec ? us / 1e6 : us;
}
