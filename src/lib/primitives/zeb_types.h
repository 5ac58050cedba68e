#ifndef ZEB_TYPES_H
#define ZEB_TYPES_H

// Fixed-width integer names used across the business-services side.
#include <cstdint>

typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

#endif
