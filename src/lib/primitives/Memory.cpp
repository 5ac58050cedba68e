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
// Up to a log line's message (about 1.1 KiB), made and released for every
// line, and a group's block of default attributes: malloc costs those more
// than a slab does.
const size_t kMaxFootprint = 1280;                                  // pad + header + user + trailer
const size_t kMaxSmall = kMaxFootprint - (kPad + kHeader + kTrailer);  // largest slab request
const int kClasses = (int)(kMaxFootprint / 16) - 1;                 // footprints 32 .. 1280
const size_t kCacheBytes = 16 * 1024;  // what a thread keeps per class
const u32 kSlabMagic = 0x5a4c4142u;

inline int size_class(size_t size) { return (int)((size + kPad + kHeader + kTrailer + 15) >> 4) - 2; }
// Above the store-fill limit the fills are the library's 32-byte stores;
// user areas on 32-byte boundaries keep those from straddling cache lines
// (half of them would), so such classes take 32-byte steps and their first
// block starts 16 bytes in (the user area lies 16 bytes past the block).
const size_t kStoreFillMax = 128;
constexpr bool wide_class(int cls) { return (((size_t)cls + 2) << 4) - (kPad + kHeader + kTrailer) > kStoreFillMax; }
constexpr size_t class_footprint(int cls) {
  return wide_class(cls) ? ((((size_t)cls + 2) << 4) + 31) & ~(size_t)31 : ((size_t)cls + 2) << 4;
}
constexpr size_t class_first(int cls) { return kSlabHeader + (wide_class(cls) ? 16 : 0); }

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
// Above kStoreFillMax the library's memset (wider stores) is quicker.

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

// A thread's list of released blocks keeps its length in its head word: the
// block's address with the count of blocks from there down in the top 16
// bits, which user addresses on x86_64 leave clear (slabs elsewhere are
// refused). Each block's link holds the word of the next, so the length
// costs no store of its own. Blocks that came from the pool carry no count;
// a list then reads short by at most the half it was handed, which bounds
// it by its limit all the same.
const unsigned kDepthShift = 48;
const uintptr_t kAddressMask = ((uintptr_t)1 << kDepthShift) - 1;
inline char* untag(uintptr_t w) { return reinterpret_cast<char*>(w & kAddressMask); }
inline u32 depth_of(uintptr_t w) { return (u32)(w >> kDepthShift); }
inline uintptr_t& word_of(char* base) { return *reinterpret_cast<uintptr_t*>(base); }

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
  if ((reinterpret_cast<uintptr_t>(mem) + kSlabBytes - 1) & ~kAddressMask) {
    free(mem);  // no room for a list's count above the address
    return nullptr;
  }
  Slab* s = static_cast<Slab*>(mem);
  char* first = static_cast<char*>(mem) + class_first(cls);
  size_t fp = class_footprint(cls);
  s->prev = s->next = nullptr;
  s->free = nullptr;
  s->bump = first;
  s->end = first + ((kSlabBytes - class_first(cls)) / fp) * fp;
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
    list = untag(word_of(b));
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
        s->bump = reinterpret_cast<char*>(s) + class_first(cls);
      }
    }
  }
}

// A type's live blocks and bytes in one word, bytes * 2^32 + blocks (both
// signed, wrapping like the machine word), so that a get or a release counts
// them with one store. Sums of such words decode like a single one.
inline u64 tally(s32 blocks, s32 bytes) { return ((u64)(u32)bytes << 32) + (u64)(s64)blocks; }
inline s32 tally_blocks(u64 w) { return (s32)(u32)w; }
inline s32 tally_bytes(u64 w) { return (s32)(u32)((w - (u64)(s64)tally_blocks(w)) >> 32); }

inline void bump_tally(std::atomic<u64>& t, u64 delta) {
  t.store(t.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Per-thread state: lists of released blocks and the thread's own counters
// of live blocks and bytes per type. Plain data with no constructor or
// destructor, so it works in every phase of a thread's life; a key
// destructor hands the blocks back and the counts over when the thread ends,
// after which the thread uses the pool and the shared counters directly.
struct ThreadCache {
  uintptr_t head[kClasses];  // list words: address and count (see untag)
  int state;                 // 0 not yet registered, 1 active, 2 ended
  std::atomic<u64> tallies[MEMORY_MAX_TYPES];
  ThreadCache* prev;  // registry of active threads
  ThreadCache* next;
  // Never-used blocks taken from a slab in one piece, handed out in order.
  char* run[kClasses];
  char* run_end[kClasses];
  // A full list set aside whole, so that a full list costs no walk to cut it.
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
        u64 w = c->tallies[t].load(std::memory_order_relaxed);
        zeb_mem._cnt[t].fetch_add(tally_blocks(w), std::memory_order_relaxed);
        zeb_mem._type_bytes[t].fetch_add(tally_bytes(w), std::memory_order_relaxed);
        c->tallies[t].store(0, std::memory_order_relaxed);
      }
      if (c->prev) c->prev->next = c->next; else g_threads = c->next;
      if (c->next) c->next->prev = c->prev;
      c->prev = c->next = nullptr;
      c->state = 2;
    }
    for (int i = 0; i < kClasses; i++) {
      // The rest of the run goes back with the kept blocks.
      for (char* b = c->run[i]; b != c->run_end[i]; b += class_footprint(i)) {
        word_of(b) = c->head[i];
        c->head[i] = reinterpret_cast<uintptr_t>(b);
      }
      c->run[i] = c->run_end[i] = nullptr;
      if (c->head[i] != 0) pool_give(i, untag(c->head[i]));
      c->head[i] = 0;
      if (c->spare[i] != nullptr) pool_give(i, c->spare[i]);
      c->spare[i] = nullptr;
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
    u64 total = tally(zeb_mem._cnt[type].load(std::memory_order_relaxed),
                      zeb_mem._type_bytes[type].load(std::memory_order_relaxed));
    for (const ThreadCache* c = g_threads; c != nullptr; c = c->next)
      total += c->tallies[type].load(std::memory_order_relaxed);
    return bytes ? tally_bytes(total) : tally_blocks(total);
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

// The next never-used block of the thread's run (which is not empty).
inline char* run_take(ThreadCache* c, int cls) {
  char* b = c->run[cls];
  size_t fp = class_footprint(cls);
  c->run[cls] = b + fp;
  // A fresh block is written at once; ask for every line of the block a
  // few ahead (a hint: past the run's end it costs nothing).
  char* ahead = b + 4 * fp;
  __builtin_prefetch(ahead, 1);
  if (fp > 64) {
    __builtin_prefetch(ahead + 64, 1);
    __builtin_prefetch(ahead + fp - 1, 1);
  }
  return b;
}

// A block of the class for a thread whose list is empty (or for a thread
// without state): the spare list, else blocks from the pool.
char* small_get(ThreadCache* c, int cls) {
  if (__builtin_expect(c == nullptr, 0)) {
    char* b = nullptr;
    pool_take(cls, 1, &b);
    return b;
  }
  char* b = untag(c->head[cls]);
  if (b == nullptr && c->spare[cls] != nullptr) {
    b = c->spare[cls];
    c->spare[cls] = nullptr;
  }
  if (b == nullptr) {
    if (c->run[cls] == c->run_end[cls]) pool_take(cls, cache_max(cls) / 2, &b, &c->run[cls], &c->run_end[cls]);
    if (b == nullptr) return c->run[cls] == c->run_end[cls] ? nullptr : run_take(c, cls);
  }
  c->head[cls] = word_of(b);
  return b;
}

// Puts a released block on a list of the thread whose head word is h.
inline void push_released(ThreadCache* c, int cls, char* base, uintptr_t h) {
  word_of(base) = h;
  c->head[cls] = reinterpret_cast<uintptr_t>(base) | (uintptr_t)(depth_of(h) + 1) << kDepthShift;
}

// Puts a released block on the thread's list. A full list becomes the
// spare, and the older spare goes back to the pool; the recent blocks stay
// with the thread.
void small_release(ThreadCache* c, int cls, char* base) {
  if (__builtin_expect(c == nullptr, 0)) {
    link_of(base) = nullptr;
    pool_give(cls, base);
    return;
  }
  uintptr_t h = c->head[cls];
  if (depth_of(h) >= cache_max(cls) / 2) {
    if (c->spare[cls] != nullptr) pool_give(cls, c->spare[cls]);
    c->spare[cls] = untag(h);
    h = 0;
  }
  push_released(c, cls, base, h);
}

// Per-type counts go to the thread's own counters; a thread without them
// (ended, or before its registration could run) uses the shared ones.
inline void count_type(ThreadCache* c, s32 type, s32 blocks, s32 bytes) {
  if (__builtin_expect(c != nullptr, 1)) {
    bump_tally(c->tallies[type], tally(blocks, bytes));
  } else {
    MemoryCounts::shared(type, blocks, bytes);
  }
}

inline bool align_ok(s32 align) { return align == 0 || align == 4 || align == 8; }

// The header: the live mark and the size in one store.
inline void write_live_header(char* blk, size_t size) { store8(blk, (u64)kLiveHeaderWord | (u64)size << 32); }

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
  u64 w = _totals.load(std::memory_order_relaxed) + tally(kGuardBytes, size);
  _totals.store(w, std::memory_order_relaxed);
  raise_high(_total_bytes_high, tally_bytes(w));
  raise_high(_overage_high, tally_blocks(w));
}

inline void Memory::uncount_totals(s32 size) {
  _totals.store(_totals.load(std::memory_order_relaxed) - tally(kGuardBytes, size), std::memory_order_relaxed);
}

s32 Memory::total_bytes() const { return tally_bytes(_totals.load(std::memory_order_relaxed)); }

s32 Memory::overage() const { return tally_blocks(_totals.load(std::memory_order_relaxed)); }

s32 Memory::count(s32 type) const { return MemoryCounts::sum(type, false); }

s32 Memory::type_bytes(s32 type) const { return MemoryCounts::sum(type, true); }

// The common case, a small block for a thread with a block of the class on
// its list or in its run, takes no call and no spill; everything else goes
// the long way.
// The daemon always has a throttle hook: its step is taken first, on every
// path, and the long way is told so.
template <bool Checked>
__attribute__((always_inline)) inline void* Memory::get_fast(s32 align, size_t size, s32 type) {
  ThreadCache* c = &t_cache;
  const bool hooked = _block_call.load(std::memory_order_relaxed) != nullptr;
  if (__builtin_expect(hooked, 0) && align_ok(align) && size <= 0x7fffffffu - (kPad + kHeader + kTrailer)) throttle();
  if (__builtin_expect(kSlabs && (!Checked || ((u32)type < (u32)MEMORY_MAX_TYPES && align_ok(align))) &&
                           size <= kMaxSmall && c->state == 1,
                       1)) {
    int cls = size_class(size);
    char* base = untag(c->head[cls]);
    if (__builtin_expect(base != nullptr, 1)) {
      c->head[cls] = word_of(base);
    } else if (c->run[cls] != c->run_end[cls]) {
      base = run_take(c, cls);  // a tree being built takes block after block
    }
    if (__builtin_expect(base != nullptr, 1)) {
      count_totals((s32)size);
      bump_tally(c->tallies[type], tally(1, (s32)size));
      // Marked and filled as get_long does, with the wide fill as the last
      // step: a jump, with no frame to set up for a call.
      char* blk = base + kPad;
      char* user = blk + kHeader;
      write_live_header(blk, size);
      if (size <= kStoreFillMax) {
        fill_small(user, size, 0xFD);  // may run into the trailer's place
        store8(user + size, kLiveTrailerWord);
        return user;
      }
      store8(user + size, kLiveTrailerWord);
      return memset(user, 0xFD, size);
    }
  }
  return get_long(align, size, type, hooked);
}

void* Memory::get_checked(s32 align, size_t size, s32 type) { return get_fast<true>(align, size, type); }

void* Memory::get_typed(size_t size, s32 type) { return get_fast<false>(0, size, type); }

void* Memory::get_long(s32 align, size_t size, s32 type, bool stepped) {
  check_type(type);
  char* base = nullptr;
  // The size word is 32 bits wide; larger requests cannot be guarded.
  if (align_ok(align) && size <= 0x7fffffffu - (kPad + kHeader + kTrailer)) {
    if (!stepped && __builtin_expect(_block_call.load(std::memory_order_relaxed) != nullptr, 0)) throttle();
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
      write_live_header(blk, size);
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

namespace {

[[noreturn]] __attribute__((noinline, cold)) void header_failure(u32 mark) {
  guard_failure(mark == kDeadHeaderWord ? "BAD header\n" : "Unknown header\n");
}

[[noreturn]] __attribute__((noinline, cold)) void trailer_failure(u64 tail) {
  guard_failure(tail == kDeadTrailerWord ? "BAD trailer\n" : "Unknown trailer\n");
}

}  // namespace

// The common case, a small block whose class list has room, is checked in
// full before anything is written, so that any other case can start over
// the long way.
template <bool Checked>
__attribute__((always_inline)) inline void Memory::release_fast(void* p, s32 type) {
  ThreadCache* c = &t_cache;
  const bool hooked = _block_call.load(std::memory_order_relaxed) != nullptr;
  if (__builtin_expect(hooked, 0)) throttle();
  if (__builtin_expect(kSlabs && (!Checked || (u32)type < (u32)MEMORY_MAX_TYPES) && p != nullptr && c->state == 1,
                       1)) {
    char* user = static_cast<char*>(p);
    char* blk = user - kHeader;
    u64 head = load8(blk);
    if (__builtin_expect((u32)head != kLiveHeaderWord, 0)) header_failure((u32)head);
    u32 sz = (u32)(head >> 32);
    char* trailer = user + sz;
    u64 tail = load8(trailer);
    if (__builtin_expect(tail != kLiveTrailerWord, 0)) trailer_failure(tail);
    int cls = size_class(sz);
    uintptr_t h;
    if (__builtin_expect(sz <= kMaxSmall && depth_of(h = c->head[cls]) < cache_max(cls) / 2, 1)) {
      uncount_totals((s32)sz);
      bump_tally(c->tallies[type], tally(-1, -(s32)sz));
      push_released(c, cls, blk - kPad, h);
      // Marked and filled as release_long does, with the wide fill as the
      // last step: a jump, with no frame to set up for a call.
      store4(blk, kDeadHeaderWord);
      if (sz <= kStoreFillMax) {
        fill_small(user, sz, 0xFE);  // may run into the trailer's place
        store8(trailer, kDeadTrailerWord);
        return;
      }
      store8(trailer, kDeadTrailerWord);
      memset(user, 0xFE, sz);
      return;
    }
  }
  release_long(p, type, hooked);
}

void Memory::release_checked(void* p, s32 type) { release_fast<true>(p, type); }

void Memory::release_typed(void* p, s32 type) { release_fast<false>(p, type); }

void Memory::release_long(void* p, s32 type, bool stepped) {
  check_type(type);
  if (!stepped && __builtin_expect(_block_call.load(std::memory_order_relaxed) != nullptr, 0)) throttle();
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  char* blk = user - kHeader;
  u32 mark = load4(blk);
  if (__builtin_expect(mark != kLiveHeaderWord, 0)) header_failure(mark);
  s32 sz = (s32)load4(blk + 4);
  char* trailer = user + sz;
  ZEB_UNPOISON(trailer, kTrailer);
  u64 tail = load8(trailer);
  if (__builtin_expect(tail != kLiveTrailerWord, 0)) trailer_failure(tail);
  uncount_totals(sz);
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
