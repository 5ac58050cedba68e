// A monotonic clock the test moves by hand. While installed, every timer of
// the process (TAQGetElapsedTime) reads it instead of CLOCK_MONOTONIC.
#pragma once

#include "TAQTime.h"

namespace zebtest {

class TestClock {
public:
    // Starts where the real clock stands, so code that still read the real
    // clock would agree with it; the expectations only use advance().
    TestClock() : TestClock(TAQGetElapsedTime(1)) {}
    explicit TestClock(s64 start_seconds)
    {
        seconds() = start_seconds;
        zebplat::setMonotonicSource(&read);
    }
    ~TestClock() { zebplat::setMonotonicSource(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void advance(s64 by) { seconds() += by; }
    s64 now() const { return seconds(); }

private:
    static s64& seconds()
    {
        static s64 value = 0;
        return value;
    }
    static void read(s64* sec, s64* nsec)
    {
        *sec = seconds();
        *nsec = 0;
    }
};

}  // namespace zebtest
