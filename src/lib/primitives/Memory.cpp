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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr size_t class_footprint(int cls) { return ((size_t)cls + 2) << 4; }

// Blocks a thread keeps per class; half of that moves between the thread
// and the pool at once. A table, since a division per release costs more
// than the rest of the release.
struct CacheLimits {
  u32 max[kClasses];
  constexpr CacheLimits() : max() {
    for (int c = 0; c < kClasses; c++) {
      size_t n = kCacheBytes / class_footprint(c);
      max[c] = n < 16 ? 16 : n > 512 ? 512 : (u32)n;
    }
  }
};
constexpr CacheLimits kCacheLimits;
inline u32 cache_max(int cls) { return kCacheLimits.max[cls]; }

// The marks as machine words, so a guard is checked and written with one
// load or store.
constexpr u32 word4(const char (&m)[4]) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return (u32)(unsigned char)m[0] | (u32)(unsigned char)m[1] << 8 | (u32)(unsigned char)m[2] << 16 |
         (u32)(unsigned char)m[3] << 24;
#else
  return (u32)(unsigned char)m[0] << 24 | (u32)(unsigned char)m[1] << 16 | (u32)(unsigned char)m[2] << 8 |
         (u32)(unsigned char)m[3];
#endif
}
constexpr u64 word8(const char (&m)[8]) {
  return (u64)word4({m[0], m[1], m[2], m[3]}) << (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 32) |
         (u64)word4({m[4], m[5], m[6], m[7]}) << (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 32 : 0);
}
const u32 kLiveHeaderWord = word4({'B', 'O', 'K', '\0'});
const u32 kDeadHeaderWord = word4({'B', 'A', 'D', '\0'});
const u64 kLiveTrailerWord = word8({'E', 'O', 'K', 'E', 'O', 'K', 'E', '\0'});
const u64 kDeadTrailerWord = word8({'B', 'A', 'D', 'B', 'A', 'D', 'B', '\0'});

inline u32 load4(const char* p) { u32 v; memcpy(&v, p, 4); return v; }
inline u64 load8(const char* p) { u64 v; memcpy(&v, p, 8); return v; }
inline void store4(char* p, u32 v) { memcpy(p, &v, 4); }
inline void store8(char* p, u64 v) { memcpy(p, &v, 8); }

// Fills the user area of a slab block, 16 bytes at a store. The area starts
// 16-byte aligned and its slot has room for the rounded-up length, so the
// stores may run past the user area (the trailer is written afterwards).
// Above this the library's memset (wider stores) is quicker.
const size_t kStoreFillMax = 128;

inline void fill_small(char* user, size_t size, int byte) {
#if defined(__SSE2__)
  if (size > kStoreFillMax) {
    memset(user, byte, size);
    return;
  }
  // Stores from both ends that may overlap: a few tests on the length
  // instead of a loop whose end the processor cannot foresee.
  size_t n = (size + 15) & ~(size_t)15;
  if (n == 0) return;
  const __m128i v = _mm_set1_epi8((char)byte);
  __m128i* p = reinterpret_cast<__m128i*>(user);
  __m128i* e = reinterpret_cast<__m128i*>(user + n);
  _mm_store_si128(p, v);
  if (n > 16) {
    _mm_store_si128(e - 1, v);
    if (n > 32) {
      _mm_store_si128(p + 1, v);
      _mm_store_si128(e - 2, v);
      if (n > 64) {
        _mm_store_si128(p + 2, v);
        _mm_store_si128(p + 3, v);
        _mm_store_si128(e - 3, v);
        _mm_store_si128(e - 4, v);
      }
    }
  }
#else
  memset(user, byte, size);
#endif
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

// Takes up to n blocks of the class from the pool: released blocks, linked
// (returns how many), or, when the pool has none, a run of never-used blocks
// in one piece [*run, *run_end) (returns 0), so that no block is written
// before it is handed out.
u32 pool_take(int cls, u32 n, char** head, char** run = nullptr, char** run_end = nullptr) {
  ClassPool& pool = g_pools[cls];
  size_t fp = class_footprint(cls);
  // Linked in the order taken, so that fresh blocks go out in address
  // order: a tree built from them is then walked front to back in memory.
  char* list = nullptr;
  char** tail = &list;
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
    if (s->free == nullptr && got == 0 && run != nullptr) {
      size_t left = (size_t)(s->end - s->bump) / fp;
      u32 k = left < n ? (u32)left : n;
      if (s->live == 0) pool.empty--;
      s->live += k;
      *run = s->bump;
      s->bump += k * fp;
      *run_end = s->bump;
      if (s->bump == s->end) unlist(pool, s);
      *head = nullptr;
      return 0;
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
      *tail = b;
      tail = &link_of(b);
      got++;
    }
    if (s->free == nullptr && s->bump == s->end) unlist(pool, s);
  }
  *tail = nullptr;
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
        // Cut anew from the start: the next blocks lie in address order,
        // which a large tree walks far faster than a scattered free list.
        pool.empty++;
        s->free = nullptr;
        s->bump = reinterpret_cast<char*>(s) + kSlabHeader;
      }
    }
  }
}

// Per-thread state: lists of released blocks and the thread's own counters
// of live blocks and bytes per type. Plain data with no constructor or
// destructor, so it works in every phase of a thread's life; a key
// destructor hands the blocks back and the counts over when the thread ends,
// after which the thread uses the pool and the shared counters directly.
struct ThreadCache {
  char* head[kClasses];
  u32 count[kClasses];
  int state;  // 0 not yet registered, 1 active, 2 ended
  std::atomic<s32> cnt[MEMORY_MAX_TYPES];
  std::atomic<s32> bytes[MEMORY_MAX_TYPES];
  ThreadCache* prev;  // registry of active threads
  ThreadCache* next;
  // Never-used blocks taken from a slab in one piece, handed out in order.
  char* run[kClasses];
  char* run_end[kClasses];
  // A full list set aside whole (cache_max / 2 blocks), so that a full list
  // costs no walk to cut it.
  char* spare[kClasses];
};
thread_local ThreadCache t_cache;

// Active threads' counters; a reader sums them under this lock.
std::mutex g_threads_lock;
ThreadCache* g_threads = nullptr;

pthread_key_t g_cache_key;
bool g_cache_key_ok = false;

// A fork copies the pools as they are; no other thread may hold a class lock
// (or the registry's) at that moment, or the child would wait on it for ever.
void fork_prepare() {
  for (ClassPool& p : g_pools) p.lock.lock();
  g_threads_lock.lock();
}
void fork_done() {
  g_threads_lock.unlock();
  for (int i = kClasses - 1; i >= 0; i--) g_pools[i].lock.unlock();
}

}  // namespace

// Moves an ending thread's counts to the shared counters and its kept
// blocks back to the pool.
struct MemoryCounts {
  static void retire(void* arg) {
    ThreadCache* c = static_cast<ThreadCache*>(arg);
    {
      std::lock_guard<std::mutex> g(g_threads_lock);
      for (s32 t = 0; t < MEMORY_MAX_TYPES; t++) {
        zeb_mem._cnt[t].fetch_add(c->cnt[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
        zeb_mem._type_bytes[t].fetch_add(c->bytes[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
        c->cnt[t].store(0, std::memory_order_relaxed);
        c->bytes[t].store(0, std::memory_order_relaxed);
      }
      if (c->prev) c->prev->next = c->next; else g_threads = c->next;
      if (c->next) c->next->prev = c->prev;
      c->prev = c->next = nullptr;
      c->state = 2;
    }
    for (int i = 0; i < kClasses; i++) {
      // The rest of the run goes back with the kept blocks.
      for (char* b = c->run[i]; b != c->run_end[i]; b += class_footprint(i)) {
        link_of(b) = c->head[i];
        c->head[i] = b;
      }
      c->run[i] = c->run_end[i] = nullptr;
      if (c->head[i] != nullptr) pool_give(i, c->head[i]);
      c->head[i] = nullptr;
      if (c->spare[i] != nullptr) pool_give(i, c->spare[i]);
      c->spare[i] = nullptr;
      c->count[i] = 0;
    }
  }

  // Counts of a thread that has no counters of its own (rare).
  static void shared(s32 type, s32 blocks, s32 bytes) {
    zeb_mem._cnt[type].fetch_add(blocks, std::memory_order_relaxed);
    zeb_mem._type_bytes[type].fetch_add(bytes, std::memory_order_relaxed);
  }

  // What ended threads left plus every active thread's own count. A count
  // read while other threads allocate may be a step behind, never torn.
  static s32 sum(s32 type, bool bytes) {
    std::lock_guard<std::mutex> g(g_threads_lock);
    const std::atomic<s32>& left = bytes ? zeb_mem._type_bytes[type] : zeb_mem._cnt[type];
    u32 total = (u32)left.load(std::memory_order_relaxed);
    for (const ThreadCache* c = g_threads; c != nullptr; c = c->next)
      total += (u32)(bytes ? c->bytes[type] : c->cnt[type]).load(std::memory_order_relaxed);
    return (s32)total;
  }
};

namespace {

void threads_init() {
  g_cache_key_ok = pthread_key_create(&g_cache_key, MemoryCounts::retire) == 0;
  pthread_atfork(fork_prepare, fork_done, fork_done);
}

ThreadCache* thread_cache_register() {
  ThreadCache* c = &t_cache;
  if (c->state == 2) return nullptr;
  static std::once_flag once;
  std::call_once(once, threads_init);
  if (!g_cache_key_ok || pthread_setspecific(g_cache_key, c) != 0) {
    c->state = 2;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_threads_lock);
  c->prev = nullptr;
  c->next = g_threads;
  if (g_threads) g_threads->prev = c;
  g_threads = c;
  c->state = 1;
  return c;
}

// The calling thread's state, or none once the thread has ended.
inline ThreadCache* thread_cache() {
  if (__builtin_expect(t_cache.state == 1, 1)) return &t_cache;
  return thread_cache_register();
}

char* small_get(ThreadCache* c, int cls) {
  if (__builtin_expect(c == nullptr, 0)) {
    char* b = nullptr;
    pool_take(cls, 1, &b);
    return b;
  }
  char* b = c->head[cls];
  if (__builtin_expect(b == nullptr, 0) && c->spare[cls] != nullptr) {
    b = c->head[cls] = c->spare[cls];
    c->spare[cls] = nullptr;
    c->count[cls] = cache_max(cls) / 2;
  }
  if (__builtin_expect(b == nullptr, 0)) {
    if (c->run[cls] == c->run_end[cls]) {
      c->count[cls] = pool_take(cls, cache_max(cls) / 2, &c->head[cls], &c->run[cls], &c->run_end[cls]);
      b = c->head[cls];
    }
    if (b == nullptr) {
      b = c->run[cls];
      if (b == c->run_end[cls]) return nullptr;
      c->run[cls] = b + class_footprint(cls);
      // A fresh block is written at once; ask for every line of the block a
      // few ahead (a hint: past the run's end it costs nothing).
      size_t fp = class_footprint(cls);
      char* ahead = b + 4 * fp;
      __builtin_prefetch(ahead, 1);
      if (fp > 64) {
        __builtin_prefetch(ahead + 64, 1);
        __builtin_prefetch(ahead + fp - 1, 1);
      }
      return b;
    }
  }
  c->head[cls] = link_of(b);
  c->count[cls]--;
  return b;
}

// The list is full: it becomes the spare, and the older spare goes back to
// the pool; the recent blocks stay with the thread.
void small_give_back(ThreadCache* c, int cls) {
  if (c->spare[cls] != nullptr) pool_give(cls, c->spare[cls]);
  c->spare[cls] = c->head[cls];
  c->head[cls] = nullptr;
  c->count[cls] = 0;
}

inline void small_release(ThreadCache* c, int cls, char* base) {
  if (__builtin_expect(c == nullptr, 0)) {
    link_of(base) = nullptr;
    pool_give(cls, base);
    return;
  }
  if (__builtin_expect(c->count[cls] >= cache_max(cls) / 2, 0)) small_give_back(c, cls);
  link_of(base) = c->head[cls];
  c->head[cls] = base;
  c->count[cls]++;
}

// Per-type counts go to the thread's own counters; a thread without them
// (ended, or before its registration could run) uses the shared ones.
inline void count_type(ThreadCache* c, s32 type, s32 blocks, s32 bytes) {
  if (__builtin_expect(c != nullptr, 1)) {
    bump(c->cnt[type], blocks);
    bump(c->bytes[type], bytes);
  } else {
    MemoryCounts::shared(type, blocks, bytes);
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

inline void Memory::count_totals(s32 size) {
  raise_high(_total_bytes_high, bump(_total_bytes, size));
  raise_high(_overage_high, bump(_overage, kGuardBytes));
}

s32 Memory::count(s32 type) const { return MemoryCounts::sum(type, false); }

s32 Memory::type_bytes(s32 type) const { return MemoryCounts::sum(type, true); }

void* Memory::get(s32 align, size_t size, s32 type) {
  check_type(type);
  char* base = nullptr;
  // The size word is 32 bits wide; larger requests cannot be guarded.
  if ((align == 0 || align == 4 || align == 8) && size <= 0x7fffffffu - (kPad + kHeader + kTrailer)) {
    if (__builtin_expect(_block_call.load(std::memory_order_relaxed) != nullptr, 0)) throttle();
    count_totals((s32)size);
    ThreadCache* c = thread_cache();
    count_type(c, type, 1, (s32)size);
    // 16-byte alignment (malloc's and the slabs') already satisfies the 4
    // and 8 requests.
    bool small = kSlabs && size <= kMaxSmall;
    if (small) {
      base = small_get(c, size_class(size));
    } else {
      base = static_cast<char*>(malloc(size + kPad + kHeader + kTrailer));
    }
    if (base != nullptr) {
      char* blk = base + kPad;
      char* user = blk + kHeader;
      store4(blk, kLiveHeaderWord);
      store4(blk + 4, (u32)size);
      if (kFill) {
        if (small) fill_small(user, size, 0xFD); else memset(user, 0xFD, size);
      }
      store8(user + size, kLiveTrailerWord);
      // Under AddressSanitizer the padding and the trailer are poisoned, so a
      // write past the user area is caught at once rather than at release.
      ZEB_POISON(base, kPad);
      ZEB_POISON(user + size, kTrailer);
      return user;
    }
  }
  TAQAssert((char*)"retp != NULL", (char*)__FILE__, __LINE__, nullptr);
  return nullptr;
}

void Memory::release(void* p, s32 type) {
  check_type(type);
  if (__builtin_expect(_block_call.load(std::memory_order_relaxed) != nullptr, 0)) throttle();
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  char* blk = user - kHeader;
  u32 mark = load4(blk);
  if (__builtin_expect(mark != kLiveHeaderWord, 0)) {
    guard_failure(mark == kDeadHeaderWord ? "BAD header\n" : "Unknown header\n");
  }
  s32 sz = (s32)load4(blk + 4);
  char* trailer = user + sz;
  ZEB_UNPOISON(trailer, kTrailer);
  u64 tail = load8(trailer);
  if (__builtin_expect(tail != kLiveTrailerWord, 0)) {
    guard_failure(tail == kDeadTrailerWord ? "BAD trailer\n" : "Unknown trailer\n");
  }
  bump(_total_bytes, -sz);
  bump(_overage, -kGuardBytes);
  ThreadCache* c = thread_cache();
  count_type(c, type, -1, -sz);
  bool small = kSlabs && (size_t)sz <= kMaxSmall;
  store4(blk, kDeadHeaderWord);
  if (kFill) {
    if (small) fill_small(user, (size_t)sz, 0xFE); else memset(user, 0xFE, (size_t)sz);
  }
  store8(trailer, kDeadTrailerWord);
  char* base = blk - kPad;
  ZEB_UNPOISON(base, kPad);
  if (small) {
    small_release(c, size_class((size_t)sz), base);
  } else {
    free(base);
  }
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
