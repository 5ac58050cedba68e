// Tracking allocator: block layout, alignment, counts, throttle, reports and
// the process ending on damaged guards.
#include "Memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NVList.h"
#include "VList.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEB_ASAN 1
#elif defined(__has_feature)  // clang names it only as a feature
#if __has_feature(address_sanitizer)
#define ZEB_ASAN 1
#endif
#endif
#if defined(ZEB_ASAN)
#include <sanitizer/asan_interface.h>
#define UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Keeps the compiler from pairing up and dropping a new/delete it can see.
template <typename T>
T* opaque(T* p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// What malloc has handed out: heap and mapped chunks (the slabs among them).
size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct Counts {
  s32 cnt, bytes, total, overage;
  explicit Counts(s32 t)
      : cnt(zeb_mem.count(t)), bytes(zeb_mem.type_bytes(t)), total(zeb_mem.total_bytes()), overage(zeb_mem.overage()) {}
};

}  // namespace

TEST(Memory, EveryHandedOutPointerIs16ByteAligned) {
  std::vector<void*> blocks;
  for (size_t size = 0; size <= 300; size++) {
    void* a = zeb_mem.get(0, size, MEM_TAB);
    void* b = zeb_mem.get(8, size, MEM_TAB);
    void* c = zeb_mem.get(4, size, MEM_TAB);
    char* d = opaque(new char[size + 1]);
    void* e = opaque(::operator new(size));
    EXPECT_TRUE(aligned16(a) && aligned16(b) && aligned16(c) && aligned16(d) && aligned16(e)) << "size " << size;
    blocks.insert(blocks.end(), {a, b, c});
    delete[] d;
    ::operator delete(e);
  }
  for (void* p : blocks) zeb_mem.release(p, MEM_TAB);
  // Class operators go through the same path.
  NVList* l = new NVList();
  VList* v = new VList();
  EXPECT_TRUE(aligned16(l) && aligned16(v));
  delete l;
  delete v;
}

TEST(Memory, BlockCarriesHeaderSizeAndTrailerAndFreshFill) {
  unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, 21, MEM_TAB));
  EXPECT_EQ(0, memcmp(p - 8, "BOK\0", 4));
  s32 size;
  memcpy(&size, p - 4, 4);
  EXPECT_EQ(21, size);
  for (int i = 0; i < 21; i++) ASSERT_EQ(0xFD, p[i]) << "byte " << i;
  UNPOISON(p + 21, 8);
  EXPECT_EQ(0, memcmp(p + 21, "EOKEOKE\0", 8));
  zeb_mem.release(p, MEM_TAB);
}

TEST(Memory, ZeroSizeBlockHasTrailerAtTheUserPointer) {
  Counts before(MEM_TAB);
  char* p = static_cast<char*>(zeb_mem.get(0, 0, MEM_TAB));
  ASSERT_NE(nullptr, p);
  UNPOISON(p, 8);
  EXPECT_EQ(0, memcmp(p, "EOKEOKE\0", 8));
  EXPECT_EQ(before.cnt + 1, zeb_mem.count(MEM_TAB));
  EXPECT_EQ(before.overage + 16, zeb_mem.overage());
  zeb_mem.release(p, MEM_TAB);
  EXPECT_EQ(before.cnt, zeb_mem.count(MEM_TAB));
  EXPECT_EQ(before.overage, zeb_mem.overage());
}

TEST(Memory, CountsPerTypeAndHighWaterMarks) {
  Counts before(MEM_NVELEM);
  void* a = zeb_mem.get(0, 100, MEM_NVELEM);
  void* b = zeb_mem.get(0, 50, MEM_NVELEM);
  EXPECT_EQ(before.cnt + 2, zeb_mem.count(MEM_NVELEM));
  EXPECT_EQ(before.bytes + 150, zeb_mem.type_bytes(MEM_NVELEM));
  EXPECT_EQ(before.overage + 32, zeb_mem.overage());
  EXPECT_EQ(before.total + 150, zeb_mem.total_bytes());
  s32 high = zeb_mem.total_bytes_high();
  s32 over_high = zeb_mem.overage_high();
  EXPECT_GE(high, before.total + 150);
  EXPECT_GE(over_high, before.overage + 32);
  zeb_mem.release(a, MEM_NVELEM);
  zeb_mem.release(b, MEM_NVELEM);
  EXPECT_EQ(before.cnt, zeb_mem.count(MEM_NVELEM));
  EXPECT_EQ(before.bytes, zeb_mem.type_bytes(MEM_NVELEM));
  EXPECT_EQ(before.overage, zeb_mem.overage());
  EXPECT_EQ(before.total, zeb_mem.total_bytes());
  EXPECT_EQ(high, zeb_mem.total_bytes_high());
  EXPECT_EQ(over_high, zeb_mem.overage_high());
}

TEST(Memory, GlobalOperatorsCountAsMisc) {
  Counts before(MEM_MISC);
  char* p = opaque(new char[37]);
  s32 cnt = zeb_mem.count(MEM_MISC), bytes = zeb_mem.type_bytes(MEM_MISC);
  delete[] opaque(p);
  s32 cnt_after = zeb_mem.count(MEM_MISC), bytes_after = zeb_mem.type_bytes(MEM_MISC);
  EXPECT_EQ(before.cnt + 1, cnt);
  EXPECT_EQ(before.bytes + 37, bytes);
  EXPECT_EQ(before.cnt, cnt_after);
  EXPECT_EQ(before.bytes, bytes_after);
  delete static_cast<char*>(nullptr);  // a null pointer is accepted
  zeb_mem.release(nullptr, MEM_MISC);
}

TEST(Memory, ClassOperatorsCountUnderTheClassType) {
  Counts nv(MEM_NVLIST), el(MEM_NVELEM);
  NVList* l = new NVList();
  l->append("a", 1, nullptr, true);
  EXPECT_EQ(nv.cnt + 1, zeb_mem.count(MEM_NVLIST));
  EXPECT_EQ(el.cnt + 1, zeb_mem.count(MEM_NVELEM));
  delete l;
  EXPECT_EQ(nv.cnt, zeb_mem.count(MEM_NVLIST));
  EXPECT_EQ(el.cnt, zeb_mem.count(MEM_NVELEM));
}

TEST(Memory, ThreadsAllocateAndReleaseConcurrently) {
  // The counters may lose a step under contention, but every block must keep
  // its own contents and guards.
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, &bad] {
      std::vector<unsigned char*> live;
      for (int i = 0; i < 20000; i++) {
        size_t size = (size_t)((i * 37 + t) % 200);
        unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, size, MEM_TAB));
        memset(p, t + 1, size);
        live.push_back(p);
        if (live.size() > 64 || i % 7 == 0) {
          unsigned char* q = live.front();
          live.erase(live.begin());
          s32 qsize;
          memcpy(&qsize, q - 4, 4);
          for (s32 k = 0; k < qsize; k++) bad[t] += q[k] != t + 1;
          zeb_mem.release(q, MEM_TAB);
        }
      }
      for (unsigned char* q : live) zeb_mem.release(q, MEM_TAB);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; t++) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

TEST(Memory, BlocksReleasedOnAnotherThreadAreReusedIntact) {
  // The log writer releases records made on the main thread: blocks got on
  // one thread and released on another must come back whole, counted once.
  const s32 kTypes[] = {MEM_SELEM, MEM_SLIST};
  std::vector<unsigned char*> made;
  made.reserve(30000);
  Counts a(kTypes[0]), b(kTypes[1]);
  std::thread producer([&made, &kTypes] {
    for (int i = 0; i < 30000; i++) {
      size_t size = (size_t)(i % 300);
      unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, size, kTypes[i & 1]));
      memset(p, i & 0xff, size);
      made.push_back(p);
    }
  });
  producer.join();
  std::thread consumer([&made, &kTypes] {
    for (size_t i = 0; i < made.size(); i++) zeb_mem.release(made[i], kTypes[i & 1]);
  });
  consumer.join();
  EXPECT_EQ(a.cnt, zeb_mem.count(kTypes[0]));
  EXPECT_EQ(b.cnt, zeb_mem.count(kTypes[1]));
  EXPECT_EQ(a.bytes, zeb_mem.type_bytes(kTypes[0]));
  EXPECT_EQ(b.bytes, zeb_mem.type_bytes(kTypes[1]));

  // Both threads have ended; their blocks serve new requests on this thread
  // and others, each block distinct and complete.
  std::vector<std::thread> users;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    users.emplace_back([t, &bad] {
      std::vector<unsigned char*> live;
      for (int i = 0; i < 8000; i++) {
        size_t size = (size_t)((i * 13 + t) % 300);
        unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, size, MEM_TAB));
        for (size_t k = 0; k < size; k++) bad[t] += p[k] != 0xFD;
        memset(p, t + 1, size);
        live.push_back(p);
      }
      for (unsigned char* p : live) {
        s32 size;
        memcpy(&size, p - 4, 4);
        for (s32 k = 0; k < size; k++) bad[t] += p[k] != t + 1;
        zeb_mem.release(p, MEM_TAB);
      }
    });
  }
  for (auto& th : users) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

TEST(Memory, CountsIncludeBlocksOfThreadsStillRunning) {
  // Each thread counts in its own counters; a reader must see the blocks of
  // a thread that is still running, and nothing twice once it has ended.
  Counts before(MEM_IPMHANDLE);
  std::atomic<int> phase{0};
  std::vector<void*> held;
  std::thread holder([&] {
    for (int i = 0; i < 100; i++) held.push_back(zeb_mem.get(0, 24, MEM_IPMHANDLE));
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
    for (int i = 0; i < 40; i++) zeb_mem.release(held[i], MEM_IPMHANDLE);
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_EQ(before.cnt + 100, zeb_mem.count(MEM_IPMHANDLE));
  EXPECT_EQ(before.bytes + 2400, zeb_mem.type_bytes(MEM_IPMHANDLE));
  phase.store(2);
  holder.join();
  EXPECT_EQ(before.cnt + 60, zeb_mem.count(MEM_IPMHANDLE));
  EXPECT_EQ(before.bytes + 1440, zeb_mem.type_bytes(MEM_IPMHANDLE));
  // Released here, counted against this thread: the sum still comes out.
  for (int i = 40; i < 100; i++) zeb_mem.release(held[i], MEM_IPMHANDLE);
  EXPECT_EQ(before.cnt, zeb_mem.count(MEM_IPMHANDLE));
  EXPECT_EQ(before.bytes, zeb_mem.type_bytes(MEM_IPMHANDLE));
}

TEST(Memory, CountsOfARunningThreadThatReleasedMoreThanItGot) {
  // A thread that releases blocks got elsewhere counts below zero in blocks
  // and bytes; read while it runs, the sums must still come out exactly,
  // large blocks included.
  Counts before(MEM_REGDB);
  std::vector<void*> given;
  for (size_t size : {1000000u, 3000000u, 24u, 0u}) given.push_back(zeb_mem.get(0, size, MEM_REGDB));
  EXPECT_EQ(before.cnt + 4, zeb_mem.count(MEM_REGDB));
  EXPECT_EQ(before.bytes + 4000024, zeb_mem.type_bytes(MEM_REGDB));
  std::atomic<int> phase{0};
  void* own = nullptr;
  std::thread releaser([&] {
    for (void* p : given) zeb_mem.release(p, MEM_REGDB);
    own = zeb_mem.get(0, 70000, MEM_REGDB);
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_EQ(before.cnt + 1, zeb_mem.count(MEM_REGDB));
  EXPECT_EQ(before.bytes + 70000, zeb_mem.type_bytes(MEM_REGDB));
  phase.store(2);
  releaser.join();
  zeb_mem.release(own, MEM_REGDB);
  EXPECT_EQ(before.cnt, zeb_mem.count(MEM_REGDB));
  EXPECT_EQ(before.bytes, zeb_mem.type_bytes(MEM_REGDB));
}

TEST(Memory, ThreadsReleasingEachOthersBlocksConcurrently) {
  // Two threads pass blocks to each other through a small exchange and
  // release what they receive while the other keeps allocating.
  const int kRounds = 40000;
  std::atomic<unsigned char*> slot[2][64];
  for (auto& side : slot)
    for (auto& s : side) s.store(nullptr);
  std::vector<int> bad(2, 0);
  auto worker = [&](int me) {
    int other = 1 - me;
    for (int i = 0; i < kRounds; i++) {
      size_t size = (size_t)((i * 7 + me * 3) % 200);
      unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, size, MEM_REGREF));
      memset(p, 0x40 + me, size);
      unsigned char* old = slot[other][i & 63].exchange(p);
      if (old != nullptr) zeb_mem.release(old, MEM_REGREF);
      unsigned char* mine = slot[me][(i * 5) & 63].exchange(nullptr);
      if (mine != nullptr) {
        s32 sz;
        memcpy(&sz, mine - 4, 4);
        for (s32 k = 0; k < sz; k++) bad[me] += mine[k] != 0x40 + other;
        zeb_mem.release(mine, MEM_REGREF);
      }
    }
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();
  for (auto& side : slot)
    for (auto& s : side)
      if (unsigned char* p = s.load()) zeb_mem.release(p, MEM_REGREF);
  EXPECT_EQ(0, bad[0]);
  EXPECT_EQ(0, bad[1]);
}

TEST(Memory, CountsExactAfterRepeatedReuse) {
  std::vector<void*> live;
  live.reserve(1000);
  Counts tab(MEM_TAB);
  s32 total0 = zeb_mem.total_bytes(), over0 = zeb_mem.overage();
  for (int round = 0; round < 50; round++) {
    live.clear();
    for (size_t size = 0; size < 700; size += 3) live.push_back(zeb_mem.get(0, size, MEM_TAB));
    s32 expected_bytes = 0;
    for (size_t size = 0; size < 700; size += 3) expected_bytes += (s32)size;
    ASSERT_EQ(tab.cnt + (s32)live.size(), zeb_mem.count(MEM_TAB));
    ASSERT_EQ(tab.bytes + expected_bytes, zeb_mem.type_bytes(MEM_TAB));
    ASSERT_EQ(over0 + 16 * (s32)live.size(), zeb_mem.overage());
    for (void* p : live) zeb_mem.release(p, MEM_TAB);
    ASSERT_EQ(tab.cnt, zeb_mem.count(MEM_TAB));
    ASSERT_EQ(tab.bytes, zeb_mem.type_bytes(MEM_TAB));
    ASSERT_EQ(total0, zeb_mem.total_bytes());
    ASSERT_EQ(over0, zeb_mem.overage());
  }
}

TEST(Memory, ReusedBlocksAreAlignedFreshlyFilledAndGuarded) {
  std::set<void*> seen;
  size_t reused = 0;
  for (int round = 0; round < 3; round++) {
    std::vector<unsigned char*> live;
    for (size_t size = 0; size <= 600; size++) {
      for (s32 align : {0, 4, 8}) {
        unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(align, size, MEM_VIEW));
        ASSERT_TRUE(aligned16(p)) << "size " << size << " round " << round;
        reused += !seen.insert(p).second;
        for (size_t k = 0; k < size; k++) ASSERT_EQ(0xFD, p[k]) << "size " << size << " byte " << k;
        ASSERT_EQ(0, memcmp(p - 8, "BOK\0", 4));
        UNPOISON(p + size, 8);
        ASSERT_EQ(0, memcmp(p + size, "EOKEOKE\0", 8));
        memset(p, 0x11, size);
        live.push_back(p);
      }
    }
    for (unsigned char* p : live) zeb_mem.release(p, MEM_VIEW);
  }
#if !defined(ZEB_ASAN)
  // Released blocks are kept for reuse outside the sanitizer.
  EXPECT_GT(reused, 0u);
#endif
}

#if !defined(ZEB_ASAN)
TEST(Memory, BlockKeptForReuseCarriesReleasedMarksAndFill) {
  // Outside the sanitizer a small released block stays in this process, so
  // the released state can be read back: marks and fill as on any release.
  unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, 40, MEM_TAB));
  memset(p, 0x33, 40);
  zeb_mem.release(p, MEM_TAB);
  EXPECT_EQ(0, memcmp(p - 8, "BAD\0", 4));
  s32 size;
  memcpy(&size, p - 4, 4);
  EXPECT_EQ(40, size);
  for (int k = 0; k < 40; k++) ASSERT_EQ(0xFE, p[k]) << "byte " << k;
  EXPECT_EQ(0, memcmp(p + 40, "BADBADB\0", 8));
}

TEST(Memory, ReleasedFillCoversEverySmallLength) {
  // The fill is made of a few stores chosen by the length; each length up
  // to well past the widest store must come out whole, up to its trailer
  // (small blocks stay in the process after release, so they can be read).
  for (size_t size = 0; size <= 400; size++) {
    unsigned char* p = static_cast<unsigned char*>(zeb_mem.get(0, size, MEM_TAB));
    memset(p, 0x33, size);
    zeb_mem.release(p, MEM_TAB);
    for (size_t k = 0; k < size; k++) ASSERT_EQ(0xFE, p[k]) << "size " << size << " byte " << k;
    ASSERT_EQ(0, memcmp(p + size, "BADBADB\0", 8)) << "size " << size;
  }
}
#endif

TEST(Memory, MemoryKeptByAThreadGoesBackWhenItEnds) {
  // Released small blocks are kept per thread and their slabs are given back
  // to malloc only once every block of a slab has come back; a thread that
  // ends must hand its kept blocks back, or each would pin its slab.
#if defined(ZEB_ASAN)
  GTEST_SKIP() << "every block is the sanitizer's own";
#endif
  const size_t before = heap_in_use();
  std::thread([] {
    std::vector<void*> live(100000);
    for (void*& p : live) p = zeb_mem.get(0, 40, MEM_TAB);
    // Last released (and so kept) are blocks spread over many slabs.
    for (size_t i = 0; i < live.size(); i++)
      if (i % 400 != 0) zeb_mem.release(live[i], MEM_TAB);
    for (size_t i = 0; i < live.size(); i += 400) zeb_mem.release(live[i], MEM_TAB);
  }).join();
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + (1u << 20)) << "before " << before << " after " << after;
}

TEST(Memory, ARunningThreadKeepsFewReleasedBlocks) {
  // A thread hands full lists of released blocks back while it runs, so a
  // thread that released many blocks (some of them taken back from the
  // pool in between) pins few slabs.
#if defined(ZEB_ASAN)
  GTEST_SKIP() << "every block is the sanitizer's own";
#endif
  const size_t before = heap_in_use();
  size_t kept = 0;
  std::thread([&] {
    std::vector<void*> live(100000);
    for (int round = 0; round < 2; round++) {
      for (void*& p : live) p = zeb_mem.get(0, 40, MEM_TAB);
      for (void* p : live) zeb_mem.release(p, MEM_TAB);
    }
    kept = heap_in_use();
  }).join();
  EXPECT_LT(kept, before + (1u << 20)) << "before " << before << " kept " << kept;
}

TEST(Memory, ForkWhileAnotherThreadAllocates) {
  // A fork must not copy an allocator lock held by another thread.
#if defined(ZEB_ASAN)
  GTEST_SKIP() << "the sanitizer's own allocator decides about forks";
#endif
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    std::vector<void*> live;
    live.reserve(2000);
    while (!stop.load()) {
      // One size, many blocks: the thread spends much of its time moving
      // blocks between its own list and the shared pool.
      for (int i = 0; i < 2000; i++) live.push_back(zeb_mem.get(0, 40, MEM_TAB));
      for (void* p : live) zeb_mem.release(p, MEM_TAB);
      live.clear();
    }
  });
  for (int i = 0; i < 200; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      alarm(10);  // a stuck child ends by the signal instead of hanging
      std::vector<void*> live;
      for (int k = 0; k < 500; k++) live.push_back(zeb_mem.get(0, (size_t)(k % 8) * 40, MEM_TAB));
      for (void* p : live) zeb_mem.release(p, MEM_TAB);
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child " << i << " status " << status;
      break;
    }
  }
  stop.store(true);
  churn.join();
}

TEST(Memory, NamesTable) {
  EXPECT_STREQ("ARC", Mem_names[MEM_ARC]);
  EXPECT_STREQ("MISC", Mem_names[MEM_MISC]);
  EXPECT_STREQ("NVELEM", Mem_names[MEM_NVELEM]);
  EXPECT_STREQ("VALUEELEM", Mem_names[MEM_VALUEELEM]);
  EXPECT_STREQ("QUILLON_SERVICE", Mem_names[MEM_QUILLON_SERVICE]);
  EXPECT_STREQ("VIRTUAL_MACHINE", Mem_names[MEM_VIRTUAL_MACHINE]);
  EXPECT_STREQ("VTYPE", Mem_names[MEMORY_MAX_TYPES - 1]);
  EXPECT_EQ(67, MEMORY_MAX_TYPES);
}

TEST(Memory, DistListsTotalsThenTypesWithLiveBlocks) {
  void* a = zeb_mem.get(0, 100, MEM_SWITCHOUT);
  void* b = zeb_mem.get(0, 50, MEM_SWITCHOUT);
  NVList* d = Mem_dist(false);
  const char* totals[] = {"_total_bytes", "_overage", "_total_bytes_high", "_overage_high", "_blocks"};
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(nullptr, d->inquire(i));
    EXPECT_STREQ(totals[i], d->inquire(i)->name());
    EXPECT_EQ(VTYPE_S32, d->inquire(i)->vtype());
  }
  NVElem* e = d->inquire("SWITCHOUT", true);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("       2\t      75\t     150", e->getstr());
  EXPECT_EQ(nullptr, d->inquire("ARC", true));  // nothing of type 0 is live
  for (NVElem* x = d->inquire(5); x; x = x->next()) {
    s32 t = 0;
    while (t < MEMORY_MAX_TYPES && strcmp(Mem_names[t], x->name()) != 0) t++;
    ASSERT_LT(t, MEMORY_MAX_TYPES) << x->name();
    EXPECT_NE(0, zeb_mem.count(t)) << x->name();
  }
  delete d;
  zeb_mem.release(a, MEM_SWITCHOUT);
  zeb_mem.release(b, MEM_SWITCHOUT);

  NVList* all = zeb_mem.dist(true);
  ASSERT_EQ(5 + MEMORY_MAX_TYPES, all->count());
  for (s32 t = 0; t < MEMORY_MAX_TYPES; t++) EXPECT_STREQ(Mem_names[t], all->inquire(5 + t)->name());
  EXPECT_STREQ("       0\t       0\t       0", all->inquire("ARC", true)->getstr());
  delete all;
}

TEST(Memory, PrintShowsTotalsAndLiveTypes) {
  void* a = zeb_mem.get(0, 10, MEM_TOKEN);
  testing::internal::CaptureStdout();
  zeb_mem.print();
  std::string out = testing::internal::GetCapturedStdout();
  zeb_mem.release(a, MEM_TOKEN);
  EXPECT_EQ(0u, out.find("_total_bytes      = "));
  EXPECT_NE(std::string::npos, out.find("\n_overage          = "));
  EXPECT_NE(std::string::npos, out.find("\n_blocks           = "));
  EXPECT_NE(std::string::npos, out.find("\nTOKEN               \t  1\t 10\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("\nARC"));
}

namespace {
int g_hook_calls = 0;
int g_hook_arg = 0;
void hook(s32 t) {
  g_hook_calls++;
  g_hook_arg = t;
}

// Runs in a child: the hook stays installed for the rest of the process.
int throttle_check() {
  setenv("TAQ_BLOCK_THRESHOLD", "2", 1);
  setenv("TAQ_BLOCK_TIME", "77", 1);
  Memory::block(hook);
  if (Memory::block_threshold() != 2 || Memory::block_time() != 77) return 10;
  s32 blocks0 = Memory::blocks();
  int expected = 0;
  void* p = nullptr;
  for (int op = 1; op <= 9; op++) {
    if (op % 2) {
      p = zeb_mem.get(0, 8, MEM_TAB);
    } else {
      zeb_mem.release(p, MEM_TAB);
    }
    if (op % 3 == 0) expected++;
    if (g_hook_calls != expected) return 20 + op;
  }
  if (g_hook_arg != 77) return 30;
  if (Memory::blocks() - blocks0 != 3) return 31;
  zeb_mem.release(nullptr, MEM_TAB);  // a null release counts as an operation too
  zeb_mem.release(nullptr, MEM_TAB);
  zeb_mem.release(nullptr, MEM_TAB);
  if (g_hook_calls != 4) return 32;
  return 0;
}

int default_settings_check() {
  unsetenv("TAQ_BLOCK_THRESHOLD");
  setenv("TAQ_BLOCK_TIME", "abc", 1);
  Memory::block(hook);
  return Memory::block_threshold() == 75000 && Memory::block_time() == 0 ? 0 : 1;
}
}  // namespace

TEST(MemoryDeathTest, ThrottleHookRunsEveryThresholdPlusOneOperations) {
  EXPECT_EXIT(_exit(throttle_check()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(default_settings_check()), testing::ExitedWithCode(0), "");
}

TEST(MemoryDeathTest, DamagedTrailerEndsTheProcess) {
  EXPECT_DEATH(
      {
        dup2(2, 1);
        char* p = static_cast<char*>(zeb_mem.get(0, 16, MEM_TAB));
        UNPOISON(p + 16, 8);
        p[16] = 'X';
        zeb_mem.release(p, MEM_TAB);
      },
      "Unknown trailer");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        char* p = static_cast<char*>(zeb_mem.get(0, 5, MEM_TAB));
        UNPOISON(p + 5, 8);
        memcpy(p + 5, "BADBADB", 8);
        zeb_mem.release(p, MEM_TAB);
      },
      "BAD trailer");
}

TEST(MemoryDeathTest, DamagedHeaderEndsTheProcess) {
  EXPECT_DEATH(
      {
        dup2(2, 1);
        char* p = static_cast<char*>(zeb_mem.get(0, 16, MEM_TAB));
        p[-8] = 'X';
        zeb_mem.release(p, MEM_TAB);
      },
      "Unknown header");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        char* p = static_cast<char*>(zeb_mem.get(0, 16, MEM_TAB));
        memcpy(p - 8, "BAD", 4);  // the mark a released block carries
        zeb_mem.release(p, MEM_TAB);
      },
      "BAD header");
}

TEST(MemoryDeathTest, DoubleReleaseOfAKeptBlockEndsTheProcess) {
  // A released small block may be kept for reuse; a second release before it
  // is handed out again must still be recognised.
#if defined(ZEB_ASAN)
  const char* expected = "heap-use-after-free";
#else
  const char* expected = "BAD header";
#endif
  for (size_t size : {(size_t)0, (size_t)24, (size_t)200, (size_t)480}) {
    EXPECT_DEATH(
        {
          dup2(2, 1);
          void* p = zeb_mem.get(0, size, MEM_TAB);
          zeb_mem.release(p, MEM_TAB);
          zeb_mem.release(p, MEM_TAB);
        },
        expected)
        << "size " << size;
  }
  // The same from another thread than the one that released it first.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        void* p = zeb_mem.get(0, 64, MEM_TAB);
        zeb_mem.release(p, MEM_TAB);
        std::thread([p] { zeb_mem.release(p, MEM_TAB); }).join();
      },
      expected);
}

TEST(MemoryDeathTest, DoubleReleaseEndsTheProcess) {
  // The system allocator may reuse the freed header bytes, and the sanitizer
  // reports the read of a freed block itself; the process ends either way.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        char* p = opaque(new char[40]);
        delete[] opaque(p);
        delete[] opaque(p);
      },
      "BAD header|Unknown header|heap-use-after-free");
}

TEST(MemoryDeathTest, TypeOutOfRangeAndBadAlignmentAreAssertions) {
  EXPECT_DEATH(zeb_mem.get(0, 8, MEMORY_MAX_TYPES), "expression \\(\\(type < MEMORY_MAX_TYPES\\)\\)");
  EXPECT_DEATH(zeb_mem.release(nullptr, 70), "expression \\(\\(type < MEMORY_MAX_TYPES\\)\\)");
  EXPECT_DEATH(zeb_mem.get(2, 8, MEM_TAB), "expression \\(retp != NULL\\)");
}
