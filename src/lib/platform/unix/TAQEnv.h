// Reading and setting the process environment.
#pragma once

#include "TAQPlatformTypes.h"

// Copies the value into buf (bounded); "" when unset. 0 when set (even to
// an empty value), -1 when not set.
s32 TAQGetenv(const char* name, char* buf, u32 size);
// Adds "name=value"; the text itself joins the environment and must live on.
s32 TAQPutenv(char* entry);
