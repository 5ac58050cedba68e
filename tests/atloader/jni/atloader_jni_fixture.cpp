// A JNI test library built with the loader: each period initialises the
// library, calls it, terminates it and then takes the old address range of
// the client library, so that the next period must map a fresh copy.
#include <jni.h>
#include <stdio.h>
#include <sys/mman.h>

#include <fstream>
#include <string>
#include <utility>

#include "zelkat_api.h"

namespace {

// Returns the lowest start and highest end over the mapped segments of the client library, or {0,
// 0} when none is mapped. Segments at 7000-8000 and 8000-a000 give {0x7000, 0xa000}.
std::pair<uintptr_t, uintptr_t> client_range()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t lo = 0, hi = 0;
    while (std::getline(maps, line)) {
        if (line.find("/libzelkat_t.so") == std::string::npos)
            continue;
        unsigned long a = 0, b = 0;
        sscanf(line.c_str(), "%lx-%lx", &a, &b);
        if (!lo || a < lo)
            lo = a;
        if (b > hi)
            hi = b;
    }
    return {lo, hi};
}

// Runs the periods one after another and returns "ok", or the first step that failed with its
// period, counted from 0. The text is the only report the Java side gets.
std::string run(int periods)
{
    uintptr_t previous = 0;
    for (int period = 0; period < periods; ++period) {
        zelkat_handle_t h = nullptr;
        int rc = zelkAtInit(nullptr, &h);
        if (rc != 0)
            return "period " + std::to_string(period) + ": zelkAtInit " + std::to_string(rc);
        auto range = client_range();
        // A zero start means the library is not mapped at all; the previous start means the old
        // addresses were used again.
        if (!range.first || range.first == previous)
            return "period " + std::to_string(period) + ": not a fresh copy";
        previous = range.first;
        int mode = 0;
        if ((rc = zelkAtGetFipsMode(h, &mode)) != 0)
            return "period " + std::to_string(period) + ": zelkAtGetFipsMode " + std::to_string(rc);
        void* block = zelkAtAlloc(64);
        if (!block || zelkAtFree(block) != 0)
            return "period " + std::to_string(period) + ": memory";
        if ((rc = zelkAtTerminate(h)) != 0)
            return "period " + std::to_string(period) + ": zelkAtTerminate " + std::to_string(rc);
        if (client_range().first)
            return "period " + std::to_string(period) + ": still mapped";
        // The hold is never unmapped, so later periods cannot get this range back. PROT_NONE
        // reserves the addresses only, and MAP_FIXED_NOREPLACE refuses to displace another
        // mapping.
        void* hold = mmap(reinterpret_cast<void*>(range.first), range.second - range.first, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (hold != reinterpret_cast<void*>(range.first))
            return "period " + std::to_string(period) + ": cannot take the old range";
    }
    return "ok";
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_AtLoaderFixture_runPeriods(JNIEnv* env, jclass, jint periods)
{
    // NewStringUTF builds a Java string from the text, so the temporary need only live until the
    // call returns.
    return env->NewStringUTF(run(periods).c_str());
}
