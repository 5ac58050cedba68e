// Fixed-width integer names used throughout the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

// Fixed text buffers for paths, commands and formatted texts.
enum { TAQ_MAX_TEXT = 4096 };
