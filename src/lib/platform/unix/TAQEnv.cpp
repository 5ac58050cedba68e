/*
 * Wraps getenv and putenv with null checks, a bounded copy and a result of 0 or -1.
 */
#include "TAQEnv.h"

#include <cstdlib>

#include "PlatformStr.h"

s32 TAQGetenv(const char* name, char* buf, u32 size) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (buf && size > 0) zebplat::boundedCopy(buf, v ? v : "", size);
    return v ? 0 : -1;
}

s32 TAQPutenv(char* entry) {
    if (!entry) return -1;
    return ::putenv(entry) == 0 ? 0 : -1;
}
