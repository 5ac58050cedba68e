// Version-1 (time-based) UUID generator.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "hostuid.h"

namespace hostuid {

// 100-ns intervals between 15 October 1582 and 1 January 1970.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
// UUIDs that may be made at one clock reading (the reading plus 0 to this).
constexpr uint16_t kUuidsPerTick = 1024;
// The state file is written again after this much timestamp (10 s).
constexpr uint64_t kStateSaveInterval = 100000000ULL;

extern const char* const kStateFile;  // "/etc/.stateosuuid"

// Key of the generator's semaphore set (one semaphore, mode 0600) and of the
// shared last timestamp; chosen to stay clear of the small keys other
// programs pick.
constexpr int kGeneratorIpcKey = 0x68754944;
constexpr int kGeneratorIpcMode = 0600;

// State file: exactly 16 bytes, host byte order, no header.
//   offset 0  size 8  timestamp of the last UUID
//   offset 8  size 6  node identifier of the last UUID
//   offset 14 size 2  clock sequence of the last UUID
constexpr int kStateFileSize = 16;
struct GeneratorState {
    uint64_t timestamp;
    uint8_t node[6];
    uint16_t clock_seq;
};
void encode_state(const GeneratorState& state, unsigned char out[kStateFileSize]);
GeneratorState decode_state(const unsigned char in[kStateFileSize]);

uint64_t timestamp_of(const struct timeval& tv);
uint64_t get_system_time();

// Fills uuid; 0, or 3 when the state file cannot be written.
int uuid_create(os_uuid_t* uuid);
// uuid_create into the caller's record; 0 or 5.
int os_uuid_generate(os_uuid_t* uuid);

// Hardware address of the first interface address with an ARP entry; 1 found, 0 not.
int getMacAddress(uint8_t node[6]);

// Forgets every process-wide generator value, as in a freshly started
// process, and replaces the clock (nullptr: the time of day) and, when node
// is given, the hardware address as if it had been found.
using ClockFunction = uint64_t (*)();
void generator_reset(ClockFunction clock = nullptr, const uint8_t* node = nullptr);

}  // namespace hostuid
