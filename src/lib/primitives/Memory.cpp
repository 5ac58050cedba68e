#include "Memory.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "NVList.h"
#include "TAQAssert.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEB_ASAN 1
#elif defined(__has_feature)  // clang names it only as a feature
#if __has_feature(address_sanitizer)
#define ZEB_ASAN 1
#endif
#endif
#if defined(ZEB_ASAN)
#include <sanitizer/asan_interface.h>
#define ZEB_POISON(p, n) __asan_poison_memory_region((p), (n))
#define ZEB_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define ZEB_POISON(p, n) ((void)(p), (void)(n))
#define ZEB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

const char* const Mem_names[MEMORY_MAX_TYPES] = {
    "ARC", "BUSINESS_OBJECT", "CELEM", "CLIST", "CLUSTER", "DEPENDENCY", "DLIST", "DLINK", "EXPR", "FFDC",
    "HASH", "INTHASH", "IPM_COMM_HANDLER", "IPM_COMM_SERVER", "IPM_COMM_THREAD", "IPM_FDSET", "IPMHANDLE",
    "IPMSERVER", "LDF_READER", "LDF_WRITER", "LOG", "MISC", "MSGELEM", "MSGELEMLIST", "MSGSTRUCT",
    "NET_CTRL_MSG", "NET_QUEUE_MSG", "NET_TRAFFIC_MSG", "NODE", "NVELEM", "NVLIST", "PLAT_COL",
    "PLAT_COL_ENTRY", "REGDB", "REGREF", "SELEM", "SERVICE_GROUP", "SLIST", "SUBTASK", "SWITCHOUT", "TAB",
    "TASK", "TOKEN", "QIRVOBSERVER", "VALUEELEM", "VALUEARRAY", "VATTR_DESC_T", "VATTR_ELEM", "VATTR_ITER",
    "VATTR_LIST", "VATTR_TABLE", "VATTR_VALIDATE", "VATTR_VALUE", "VATTR_VALUE_SCOPED_T", "VATTR_VALUE_T",
    "ZEBMSGSTRUCT", "ZEBOPERATION", "TAQVARIABLE", "TAQVARIABLEFACTORY", "TAQVARTOKENIZE",
    "TAQVARSTRTOKENIZE", "VELEM", "VIEW", "QUILLON_SERVICE", "VIRTUAL_MACHINE", "VLIST", "VTYPE",
};

Memory zeb_mem;

std::atomic<block_func_t> Memory::_block_call{nullptr};
s32 Memory::_block_threshold = 0;
s32 Memory::_block_time = 0;
std::atomic<s32> Memory::_block_count{0};
std::atomic<s32> Memory::_blocks{0};

namespace {

const char kLiveHeader[4] = {'B', 'O', 'K', '\0'};
const char kDeadHeader[4] = {'B', 'A', 'D', '\0'};
const char kLiveTrailer[8] = {'E', 'O', 'K', 'E', 'O', 'K', 'E', '\0'};
const char kDeadTrailer[8] = {'B', 'A', 'D', 'B', 'A', 'D', 'B', '\0'};

// Padding in front of the 8-byte header keeps the user area 16-byte aligned
// (malloc returns 16-byte aligned memory on x86_64).
const size_t kPad = 8;
const size_t kHeader = 8;
const size_t kTrailer = 8;
const s32 kGuardBytes = 16;  // header and trailer, counted per live block

// The fill is on by default and cannot be switched off.
const bool kFill = true;

void check_type(s32 type) {
  if ((u32)type >= (u32)MEMORY_MAX_TYPES) {
    TAQAssert((char*)"(type < MEMORY_MAX_TYPES)", (char*)__FILE__, __LINE__, nullptr);
  }
}

// A damaged guard: report on standard output and end the process the way a
// fatal signal does, so that the daemon's crash path runs.
[[noreturn]] void guard_failure(const char* text) {
  fflush(stdout);
  ssize_t w = write(STDOUT_FILENO, text, strlen(text));
  (void)w;
  raise(SIGSEGV);
  abort();  // SIGSEGV ignored or blocked
}

// The counters are statistics: updates are relaxed atomic loads and stores
// rather than locked read-modify-writes, which would cost more than the
// allocation itself. Concurrent updates may lose a step, never tear.
// The sum wraps like the machine word instead of overflowing.
inline s32 bump(std::atomic<s32>& c, s32 delta) {
  s32 v = (s32)((u32)c.load(std::memory_order_relaxed) + (u32)delta);
  c.store(v, std::memory_order_relaxed);
  return v;
}

inline void raise_high(std::atomic<s32>& high, s32 value) {
  if (value > high.load(std::memory_order_relaxed)) high.store(value, std::memory_order_relaxed);
}

}  // namespace

void Memory::throttle() {
  block_func_t f = _block_call.load(std::memory_order_relaxed);
  if (f == nullptr) return;
  s32 n = bump(_block_count, 1);
  if (n > _block_threshold) {
    // Reset before the call so a hook that allocates cannot recurse.
    _block_count.store(0, std::memory_order_relaxed);
    bump(_blocks, 1);
    f(_block_time);
  }
}

void Memory::count_get(size_t size, s32 type) {
  s32 sz = (s32)size;
  raise_high(_total_bytes_high, bump(_total_bytes, sz));
  bump(_type_bytes[type], sz);
  raise_high(_overage_high, bump(_overage, kGuardBytes));
}

void* Memory::get(s32 align, size_t size, s32 type) {
  check_type(type);
  char* base = nullptr;
  // The size word is 32 bits wide; larger requests cannot be guarded.
  if ((align == 0 || align == 4 || align == 8) && size <= 0x7fffffffu - (kPad + kHeader + kTrailer)) {
    throttle();
    count_get(size, type);
    // malloc's 16-byte alignment already satisfies the 4 and 8 requests.
    base = static_cast<char*>(malloc(size + kPad + kHeader + kTrailer));
  }
  if (base == nullptr) {
    TAQAssert((char*)"retp != NULL", (char*)__FILE__, __LINE__, nullptr);
  }
  char* blk = base + kPad;
  char* user = blk + kHeader;
  s32 sz = (s32)size;
  memcpy(blk, kLiveHeader, 4);
  memcpy(blk + 4, &sz, 4);
  memcpy(user + size, kLiveTrailer, kTrailer);
  bump(_cnt[type], 1);
  if (kFill) memset(user, 0xFD, size);
  // Under AddressSanitizer the padding and the trailer are poisoned, so a
  // write past the user area is caught at once rather than at release.
  ZEB_POISON(base, kPad);
  ZEB_POISON(user + size, kTrailer);
  return user;
}

void Memory::release(void* p, s32 type) {
  check_type(type);
  throttle();
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  char* blk = user - kHeader;
  if (memcmp(blk, kLiveHeader, 4) != 0) {
    guard_failure(memcmp(blk, kDeadHeader, 4) == 0 ? "BAD header\n" : "Unknown header\n");
  }
  s32 sz;
  memcpy(&sz, blk + 4, 4);
  bump(_total_bytes, -sz);
  bump(_type_bytes[type], -sz);
  bump(_overage, -kGuardBytes);
  char* trailer = user + sz;
  ZEB_UNPOISON(trailer, kTrailer);
  if (memcmp(trailer, kLiveTrailer, kTrailer) != 0) {
    guard_failure(memcmp(trailer, kDeadTrailer, kTrailer) == 0 ? "BAD trailer\n" : "Unknown trailer\n");
  }
  memcpy(blk, kDeadHeader, 4);
  memcpy(trailer, kDeadTrailer, kTrailer);
  if (kFill) memset(user, 0xFE, (size_t)sz);
  char* base = blk - kPad;
  ZEB_UNPOISON(base, kPad);
  free(base);
  bump(_cnt[type], -1);
}

void Memory::block(block_func_t block_func) {
  const char* v = getenv("TAQ_BLOCK_THRESHOLD");
  _block_threshold = v ? atoi(v) : 75000;
  v = getenv("TAQ_BLOCK_TIME");
  _block_time = v ? atoi(v) : 400;
  _block_call.store(block_func, std::memory_order_relaxed);
}

NVList* Memory::dist(bool show_all) {
  NVList* l = new NVList();
  l->append("_total_bytes", total_bytes(), nullptr, true);
  l->append("_overage", overage(), nullptr, true);
  l->append("_total_bytes_high", total_bytes_high(), nullptr, true);
  l->append("_overage_high", overage_high(), nullptr, true);
  l->append("_blocks", blocks(), nullptr, true);
  for (s32 t = 0; t < MEMORY_MAX_TYPES; t++) {
    s32 cnt = count(t);
    if (cnt == 0 && !show_all) continue;
    s32 bytes = type_bytes(t);
    char buf[255];
    snprintf(buf, sizeof buf, "%8d\t%8d\t%8d", cnt, cnt != 0 ? bytes / cnt : 0, bytes);
    size_t n = strlen(buf) + 1;
    char* text = new char[n];
    memcpy(text, buf, n);
    l->append(Mem_names[t], text, 0, nullptr, true);
  }
  return l;
}

void Memory::print() {
  printf("_total_bytes      = %d\n", total_bytes());
  printf("_overage          = %d\n", overage());
  printf("_total_bytes_high = %d\n", total_bytes_high());
  printf("_overage_high     = %d\n", overage_high());
  printf("_blocks           = %d\n\n", blocks());
  for (s32 t = 0; t < MEMORY_MAX_TYPES; t++) {
    if (count(t) != 0) printf("%-20s\t%3d\t%3d\n", Mem_names[t], count(t), type_bytes(t));
  }
}

NVList* Mem_dist(bool show_all) { return zeb_mem.dist(show_all); }

// Every plain allocation of the program goes through the tracking allocator.
void* operator new(size_t size) { return zeb_mem.get(0, size, MEM_MISC); }
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return zeb_mem.get(0, size, MEM_MISC); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return zeb_mem.get(0, size, MEM_MISC); }
void operator delete(void* p) noexcept { zeb_mem.release(p, MEM_MISC); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
