#include "Memory.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Small blocks: glibc spends most of a large tree's life cycle merging
// millions of freed small chunks, so small blocks live in 64 KiB slabs of one
// size class each instead. A released block goes to a short list of the
// releasing thread; full lists are handed back in batches to the slab pool
// under the class lock, and a slab whose blocks all came back is given back
// to malloc (one empty slab per class is kept). Whichever thread releases a
// block, it returns to the slab it was cut from. The block layout is the same
// as for a malloc'd block; while a block sits on a list its 8 bytes of front
// padding hold the link, and its header and trailer carry the released marks,
// so releasing it again still ends the process.
// Under the sanitizer every block stays a real malloc'd block, so that
// use-after-free of a released block is still caught.
#if defined(ZEB_ASAN)
const bool kSlabs = false;
#else
const bool kSlabs = true;
#endif

const size_t kSlabBytes = 64 * 1024;
const size_t kSlabHeader = 64;
const size_t kMaxFootprint = 512;                                   // pad + header + user + trailer
const size_t kMaxSmall = kMaxFootprint - (kPad + kHeader + kTrailer);  // largest slab request
const int kClasses = (int)(kMaxFootprint / 16) - 1;                 // footprints 32 .. 512
const size_t kCacheBytes = 16 * 1024;  // what a thread keeps per class
const u32 kSlabMagic = 0x5a4c4142u;

inline int size_class(size_t size) { return (int)((size + kPad + kHeader + kTrailer + 15) >> 4) - 2; }
inline size_t class_footprint(int cls) { return ((size_t)cls + 2) << 4; }

// Blocks a thread keeps per class; half of that moves between the thread
// and the pool at once.
inline u32 cache_max(int cls) {
  size_t n = kCacheBytes / class_footprint(cls);
  return n < 16 ? 16 : n > 512 ? 512 : (u32)n;
}

inline char*& link_of(char* base) { return *reinterpret_cast<char**>(base); }

struct Slab {
  Slab* prev;
  Slab* next;
  char* free;  // released blocks (by base), linked through their padding
  char* bump;  // first block never handed out
  char* end;
  u32 live;    // blocks out of the pool: in use or on a thread's list
  u32 magic;
  s32 cls;
  bool listed;  // on the class's list of slabs with blocks to give
};
static_assert(sizeof(Slab) <= kSlabHeader, "slab header");

inline Slab* slab_of(char* base) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(base) & ~(uintptr_t)(kSlabBytes - 1));
}

struct ClassPool {
  std::mutex lock;
  Slab* avail = nullptr;  // slabs with released or never-used blocks
  u32 empty = 0;          // slabs with no live block
};

// Constant-initialised: blocks may be taken by static constructors that run
// before this file's.
ClassPool g_pools[kClasses];

void unlist(ClassPool& pool, Slab* s) {
  if (s->prev) s->prev->next = s->next; else pool.avail = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void enlist(ClassPool& pool, Slab* s) {
  s->prev = nullptr;
  s->next = pool.avail;
  if (pool.avail) pool.avail->prev = s;
  pool.avail = s;
  s->listed = true;
}

Slab* new_slab(int cls) {
  void* mem = nullptr;
  if (posix_memalign(&mem, kSlabBytes, kSlabBytes) != 0) return nullptr;
  Slab* s = static_cast<Slab*>(mem);
  char* first = static_cast<char*>(mem) + kSlabHeader;
  size_t fp = class_footprint(cls);
  s->prev = s->next = nullptr;
  s->free = nullptr;
  s->bump = first;
  s->end = first + ((kSlabBytes - kSlabHeader) / fp) * fp;
  s->live = 0;
  s->magic = kSlabMagic;
  s->cls = cls;
  s->listed = false;
  return s;
}

// Takes up to n blocks of the class from the pool, linked; returns how many.
u32 pool_take(int cls, u32 n, char** head) {
  ClassPool& pool = g_pools[cls];
  size_t fp = class_footprint(cls);
  char* list = nullptr;
  u32 got = 0;
  std::lock_guard<std::mutex> g(pool.lock);
  while (got < n) {
    Slab* s = pool.avail;
    if (s == nullptr) {
      s = new_slab(cls);
      if (s == nullptr) break;
      pool.empty++;
      enlist(pool, s);
    }
    while (got < n && (s->free != nullptr || s->bump != s->end)) {
      char* b;
      if (s->free != nullptr) {
        b = s->free;
        s->free = link_of(b);
      } else {
        b = s->bump;
        s->bump += fp;
      }
      if (s->live++ == 0) pool.empty--;
      link_of(b) = list;
      list = b;
      got++;
    }
    if (s->free == nullptr && s->bump == s->end) unlist(pool, s);
  }
  *head = list;
  return got;
}

// Gives a linked list of released blocks of the class back to their slabs.
void pool_give(int cls, char* list) {
  ClassPool& pool = g_pools[cls];
  std::lock_guard<std::mutex> g(pool.lock);
  while (list != nullptr) {
    char* b = list;
    list = link_of(b);
    Slab* s = slab_of(b);
    if (s->magic != kSlabMagic || s->cls != cls) guard_failure("Unknown header\n");
    link_of(b) = s->free;
    s->free = b;
    if (!s->listed) enlist(pool, s);
    if (--s->live == 0) {
      if (pool.empty >= 1) {
        unlist(pool, s);
        s->magic = 0;
        free(s);
      } else {
        pool.empty++;
      }
    }
  }
}

// A fork copies the pools as they are; no other thread may hold a class lock
// at that moment, or the child would wait on it for ever.
void fork_prepare() {
  for (ClassPool& p : g_pools) p.lock.lock();
}
void fork_done() {
  for (int i = kClasses - 1; i >= 0; i--) g_pools[i].lock.unlock();
}

// Per-thread lists. Plain data with no constructor or destructor, so it works
// in every phase of a thread's life; a key destructor hands the blocks back
// when the thread ends, after which the thread uses the pool directly.
struct ThreadCache {
  char* head[kClasses];
  u32 count[kClasses];
  int state;  // 0 not yet registered, 1 active, 2 ended
};
thread_local ThreadCache t_cache;

pthread_key_t g_cache_key;
bool g_cache_key_ok = false;

void cache_flush_all(void* arg) {
  ThreadCache* c = static_cast<ThreadCache*>(arg);
  c->state = 2;
  for (int i = 0; i < kClasses; i++) {
    if (c->head[i] != nullptr) pool_give(i, c->head[i]);
    c->head[i] = nullptr;
    c->count[i] = 0;
  }
}

void slabs_init() {
  g_cache_key_ok = pthread_key_create(&g_cache_key, cache_flush_all) == 0;
  pthread_atfork(fork_prepare, fork_done, fork_done);
}

ThreadCache* thread_cache_register() {
  ThreadCache* c = &t_cache;
  if (c->state == 2) return nullptr;
  static std::once_flag once;
  std::call_once(once, slabs_init);
  if (!g_cache_key_ok || pthread_setspecific(g_cache_key, c) != 0) {
    c->state = 2;
    return nullptr;
  }
  c->state = 1;
  return c;
}

inline ThreadCache* thread_cache() {
  if (__builtin_expect(t_cache.state == 1, 1)) return &t_cache;
  return thread_cache_register();
}

char* small_get(int cls) {
  ThreadCache* c = thread_cache();
  if (c == nullptr) {
    char* b = nullptr;
    pool_take(cls, 1, &b);
    return b;
  }
  char* b = c->head[cls];
  if (b == nullptr) {
    c->count[cls] = pool_take(cls, cache_max(cls) / 2, &c->head[cls]);
    b = c->head[cls];
    if (b == nullptr) return nullptr;
  }
  c->head[cls] = link_of(b);
  c->count[cls]--;
  return b;
}

void small_release(int cls, char* base) {
  ThreadCache* c = thread_cache();
  if (c == nullptr) {
    link_of(base) = nullptr;
    pool_give(cls, base);
    return;
  }
  link_of(base) = c->head[cls];
  c->head[cls] = base;
  u32 max = cache_max(cls);
  if (++c->count[cls] > max) {
    // Hand back the older part of the list, keep the recent blocks warm.
    u32 keep = max / 2;
    char* cut = base;
    for (u32 i = 1; i < keep; i++) cut = link_of(cut);
    char* rest = link_of(cut);
    link_of(cut) = nullptr;
    c->count[cls] = keep;
    pool_give(cls, rest);
  }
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
    // 16-byte alignment (malloc's and the slabs') already satisfies the 4
    // and 8 requests.
    if (kSlabs && size <= kMaxSmall) {
      base = small_get(size_class(size));
    } else {
      base = static_cast<char*>(malloc(size + kPad + kHeader + kTrailer));
    }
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
  if (kSlabs && (size_t)sz <= kMaxSmall) {
    small_release(size_class((size_t)sz), base);
  } else {
    free(base);
  }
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
