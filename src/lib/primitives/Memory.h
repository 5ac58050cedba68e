#ifndef ZEB_MEMORY_H
#define ZEB_MEMORY_H

// The tracking allocator. Every block carries a guard header and trailer and
// is counted per memory type; the global operators new/delete go through it.
//
// Block layout (x86_64): the system allocation starts with 8 bytes of padding
// so that the user area is 16-byte aligned; the block proper follows:
//   offset 0        4 bytes  "BOK\0" while live, "BAD\0" after release
//   offset 4        4 bytes  s32 requested size (machine byte order)
//   offset 8        size     user area (the pointer handed out)
//   offset 8+size   8 bytes  "EOKEOKE\0" while live, "BADBADB\0" after release
#include <atomic>
#include <cstddef>

#include "zeb_types.h"

class NVList;

enum MemType : s32 {
  MEM_ARC = 0,
  MEM_BUSINESS_OBJECT = 1,
  MEM_CELEM = 2,
  MEM_CLIST = 3,
  MEM_CLUSTER = 4,
  MEM_DEPENDENCY = 5,
  MEM_DLIST = 6,
  MEM_DLINK = 7,
  MEM_EXPR = 8,
  MEM_FFDC = 9,
  MEM_HASH = 10,
  MEM_INTHASH = 11,
  MEM_IPM_COMM_HANDLER = 12,
  MEM_IPM_COMM_SERVER = 13,
  MEM_IPM_COMM_THREAD = 14,
  MEM_IPM_FDSET = 15,
  MEM_IPMHANDLE = 16,
  MEM_IPMSERVER = 17,
  MEM_LDF_READER = 18,
  MEM_LDF_WRITER = 19,
  MEM_LOG = 20,
  MEM_MISC = 21,
  MEM_MSGELEM = 22,
  MEM_MSGELEMLIST = 23,
  MEM_MSGSTRUCT = 24,
  MEM_NET_CTRL_MSG = 25,
  MEM_NET_QUEUE_MSG = 26,
  MEM_NET_TRAFFIC_MSG = 27,
  MEM_NODE = 28,
  MEM_NVELEM = 29,
  MEM_NVLIST = 30,
  MEM_PLAT_COL = 31,
  MEM_PLAT_COL_ENTRY = 32,
  MEM_REGDB = 33,
  MEM_REGREF = 34,
  MEM_SELEM = 35,
  MEM_SERVICE_GROUP = 36,
  MEM_SLIST = 37,
  MEM_SUBTASK = 38,
  MEM_SWITCHOUT = 39,
  MEM_TAB = 40,
  MEM_TASK = 41,
  MEM_TOKEN = 42,
  MEM_QIRVOBSERVER = 43,
  MEM_VALUEELEM = 44,
  MEM_VALUEARRAY = 45,
  MEM_VATTR_DESC_T = 46,
  MEM_VATTR_ELEM = 47,
  MEM_VATTR_ITER = 48,
  MEM_VATTR_LIST = 49,
  MEM_VATTR_TABLE = 50,
  MEM_VATTR_VALIDATE = 51,
  MEM_VATTR_VALUE = 52,
  MEM_VATTR_VALUE_SCOPED_T = 53,
  MEM_VATTR_VALUE_T = 54,
  MEM_ZEBMSGSTRUCT = 55,
  MEM_ZEBOPERATION = 56,
  MEM_TAQVARIABLE = 57,
  MEM_TAQVARIABLEFACTORY = 58,
  MEM_TAQVARTOKENIZE = 59,
  MEM_TAQVARSTRTOKENIZE = 60,
  MEM_VELEM = 61,
  MEM_VIEW = 62,
  MEM_QUILLON_SERVICE = 63,
  MEM_VIRTUAL_MACHINE = 64,
  MEM_VLIST = 65,
  MEM_VTYPE = 66,
};

const s32 MEMORY_MAX_TYPES = 67;

// Name of each memory type, by index.
extern const char* const Mem_names[MEMORY_MAX_TYPES];

typedef void (*block_func_t)(s32);

class Memory {
 public:
  // Counters start at zero through constant initialisation, so blocks taken
  // by static constructors that run before this object's turn stay counted.
  constexpr Memory()
      : _cnt{}, _type_bytes{}, _totals(0), _total_bytes_high(0), _overage_high(0) {}

  // A call whose alignment and type are constants and valid (every class
  // operator and the global ones) enters past their checks.
  void* get(s32 align, size_t size, s32 type) {
    if (__builtin_constant_p(align) && __builtin_constant_p(type) && (align == 0 || align == 4 || align == 8) &&
        (u32)type < (u32)MEMORY_MAX_TYPES)
      return get_typed(size, type);
    return get_checked(align, size, type);
  }
  void release(void* p, s32 type) {
    if (__builtin_constant_p(type) && (u32)type < (u32)MEMORY_MAX_TYPES) return release_typed(p, type);
    release_checked(p, type);
  }

  static void block(block_func_t block_func);

  NVList* dist(bool show_all);
  void print();

  s32 total_bytes() const;
  s32 total_bytes_high() const { return _total_bytes_high.load(std::memory_order_relaxed); }
  s32 overage() const;
  s32 overage_high() const { return _overage_high.load(std::memory_order_relaxed); }
  // Live blocks and bytes of a type: the sum over the threads' own counters.
  s32 count(s32 type) const;
  s32 type_bytes(s32 type) const;

  static s32 blocks() { return _blocks.load(std::memory_order_relaxed); }
  static s32 block_threshold() { return _block_threshold; }
  static s32 block_time() { return _block_time; }

 private:
  friend struct MemoryCounts;
  void throttle();
  void count_totals(s32 size);
  void uncount_totals(s32 size);
  void* get_checked(s32 align, size_t size, s32 type);
  void* get_typed(size_t size, s32 type);
  void release_checked(void* p, s32 type);
  void release_typed(void* p, s32 type);
  template <bool Checked>
  void* get_fast(s32 align, size_t size, s32 type);
  template <bool Checked>
  void release_fast(void* p, s32 type);
  // stepped: the caller has taken the throttle step already.
  void* get_long(s32 align, size_t size, s32 type, bool stepped = false);
  void release_long(void* p, s32 type, bool stepped = false);

  // Statistics only, updated without a lock from any thread (the log writer
  // allocates beside the main thread); atomic so that a race never tears.
  // Each thread counts blocks and bytes per type in its own counters; these
  // two hold what ended threads (and threads without counters) left.
  std::atomic<s32> _cnt[MEMORY_MAX_TYPES];
  std::atomic<s32> _type_bytes[MEMORY_MAX_TYPES];
  // _total_bytes * 2^32 + _overage, so that both change with one store.
  std::atomic<u64> _totals;
  std::atomic<s32> _total_bytes_high;
  std::atomic<s32> _overage_high;

  static std::atomic<block_func_t> _block_call;
  static s32 _block_threshold;
  static s32 _block_time;
  static std::atomic<s32> _block_count;
  static std::atomic<s32> _blocks;
};

extern Memory zeb_mem;

NVList* Mem_dist(bool show_all);

// Class-specific operators that allocate under one memory type; the array
// forms forward to the scalar forms.
#define ZEB_MEM_CLASS_OPERATORS(type)                                      \
  static void* operator new(size_t sz) { return zeb_mem.get(0, sz, (type)); } \
  static void* operator new[](size_t sz) { return operator new(sz); }      \
  static void operator delete(void* p) { zeb_mem.release(p, (type)); }     \
  static void operator delete[](void* p) { operator delete(p); }       \
  static void* operator new(size_t, void* where) noexcept { return where; } \
  static void operator delete(void*, void*) noexcept {}

#endif
