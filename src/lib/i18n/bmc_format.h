// Byte layout of a binary message catalogue (.bmc). The reader (bmc.cpp) and
// the catalogue builder (tools/catgen) both take the layout from here.
//
// Every integer is big-endian.
//
//   header, 64 bytes at offset 0
//     0   s32  magic (BMC_MAGIC)
//     4   12   reserved (three 32-bit words)
//     16  16   reserved (two 8-byte fields)
//     32  u32  range_count
//     36  u32  msg_count
//     40  8    reserved (two 32-bit words)
//     48  u32  tab_range_address: offset of the range table
//     52  u32  tab_ndx_address:   offset of the index area
//     56  u32  tab_msg_address:   offset of the message area
//     60  4    reserved
//
//   range table: range_count records of 12 bytes, ascending, not overlapping
//     0   u32  id_start
//     4   u32  id_end (inclusive)
//     8   u32  offset of the range's index entries
//
//   index entry for message m of a range: u32 at offset + 4 * (m - id_start),
//     the offset of m's record, or BMC_NO_MESSAGE
//
//   message record: u32 length, then length bytes of UTF-8 text whose last
//     byte is NUL (length counts the NUL)
#pragma once

#include <stdint.h>

enum {
    BMC_MAGIC = 18325,
    BMC_HEADER_SIZE = 64,
    BMC_OFF_MAGIC = 0,
    BMC_OFF_RANGE_COUNT = 32,
    BMC_OFF_MSG_COUNT = 36,
    BMC_OFF_TAB_RANGE = 48,
    BMC_OFF_TAB_NDX = 52,
    BMC_OFF_TAB_MSG = 56,
    BMC_RANGE_RECORD_SIZE = 12,
    BMC_RANGE_OFF_START = 0,
    BMC_RANGE_OFF_END = 4,
    BMC_RANGE_OFF_OFFSET = 8,
    BMC_INDEX_ENTRY_SIZE = 4,
    BMC_LENGTH_SIZE = 4
};

#define BMC_NO_MESSAGE 0xFFFFFFFFu

static inline uint32_t bmc_get_u32(const unsigned char* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void bmc_put_u32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
