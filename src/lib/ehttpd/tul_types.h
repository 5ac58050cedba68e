// Callback types shared by the web server's containers.
#pragma once

#include <cstddef>

#include "TAQPlatformTypes.h"

typedef void (*tul_destructor)(void*);
typedef int (*tul_compare)(const void* a, const void* b);
typedef void (*tul_foreach)(void* item, void* ctx);
