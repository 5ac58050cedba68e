// Aligned blocks and locking the process's pages in memory.
#pragma once

#include <cstddef>

#include "TAQPlatformTypes.h"

// An aligned block from the platform allocator, released with free().
void* TAQMemAlign(size_t align, size_t size);
// "CURRENT" or "ALL" (any case); 0, or 1 with *err.
s32 TAQLockMemory(char* option, s32* err);
s32 TAQUnLockMemory(s32* err);
