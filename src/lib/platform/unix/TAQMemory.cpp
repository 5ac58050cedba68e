/*
 * Wraps memalign, mlockall and munlockall; the lock calls return 0, or 1 with errno in *err.
 */
#include "TAQMemory.h"

#include <malloc.h>
#include <strings.h>
#include <sys/mman.h>

#include <cerrno>

void* TAQMemAlign(size_t align, size_t size) { return ::memalign(align, size); }

// A null or unknown option locks nothing and still returns 0; *err is written only on failure.
s32 TAQLockMemory(char* option, s32* err) {
    int flags;
    if (option && ::strcasecmp(option, "CURRENT") == 0)
        flags = MCL_CURRENT;
    else if (option && ::strcasecmp(option, "ALL") == 0)
        flags = MCL_CURRENT | MCL_FUTURE;
    else
        return 0;
    if (::mlockall(flags) != 0) {
        if (err) *err = errno;
        return 1;
    }
    return 0;
}

s32 TAQUnLockMemory(s32* err) {
    if (::munlockall() != 0) {
        if (err) *err = errno;
        return 1;
    }
    if (err) *err = 0;
    return 0;
}
