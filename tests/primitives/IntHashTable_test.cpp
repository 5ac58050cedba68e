// Integer-keyed hash table: the fixed hash values, results, ownership and
// concurrent use.
#include "IntHashTable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// The buckets are pinned as exact numbers, so a change to iht_func that moves one of these keys
// fails here.
TEST(IntHashTable, HashValues) {
  struct Case {
    u32 size;
    s32 key;
    s32 bucket;
  };
  // The right shifts are arithmetic: negative intermediate values keep their sign bit.
  const Case cases[] = {
      {1024, 0, 0},     {1024, 1, 913},   {1024, 2, 811},     {1024, 3, 252},          {1024, 7, 583},
      {1024, -1, 922},  {1023, 1, 731},   {1023, 1000, 7},    {1024, 2147483647, 182}, {1024, -2147483647 - 1, 228},
      {1023, 123456789, 390},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bucket, iht_func(c.size, c.key)) << c.key << " / " << c.size;
  for (u32 size : {1u, 7u, 1023u}) EXPECT_EQ(0, iht_func(size, 0));
  EXPECT_DEATH(iht_func(0, 1), "expression \\(size > 0\\)");
}

TEST(IntHashTable, DefaultsAndNamedTable) {
  IntHashTable d;
  EXPECT_EQ(1023u, d.size());
  EXPECT_STREQ("Int_hashtable", d.name());
  IntHashTable f("FFDCIntHashTable", 1024, iht_func);
  EXPECT_EQ(1024u, f.size());
  EXPECT_STREQ("FFDCIntHashTable", f.name());
}

TEST(IntHashTable, InsertInquireRemove) {
  IntHashTable t("t", 1024, iht_func);
  int p, q;
  EXPECT_EQ(0, t.insert(7, &p));
  EXPECT_EQ(3, t.insert(7, &q));
  // v starts at &q so that the check below proves inquire wrote it: the refused duplicate (3) left
  // &p stored under key 7.
  void* v = &q;
  EXPECT_EQ(0, t.inquire(7, &v));
  EXPECT_EQ(&p, v);
  EXPECT_EQ(2, t.inquire(8, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(2, t.remove(8));
  EXPECT_EQ(0, t.remove(7));
  EXPECT_EQ(2, t.inquire(7, &v));
  EXPECT_EQ(2, t.remove(7));
  EXPECT_EQ(0, t.insert(0xFFFFFFFFu, nullptr));  // keys are unsigned; values may be none
  // Preset to a non-null address, so the null read back must come from the table. The return
  // value, not the pointer, tells a stored null (0) from a missing key (2).
  v = &p;
  EXPECT_EQ(0, t.inquire(0xFFFFFFFFu, &v));
  EXPECT_EQ(nullptr, v);
}

TEST(IntHashTable, CollidingKeysShareABucket) {
  // Size 1 puts all 50 keys into one bucket. Removing every second key takes out entries between
  // survivors, which must still be found with their own values.
  IntHashTable t("one", 1, iht_func);
  int vals[50];
  for (u32 k = 0; k < 50; k++) ASSERT_EQ(0, t.insert(k * 977, &vals[k]));
  for (u32 k = 0; k < 50; k += 2) ASSERT_EQ(0, t.remove(k * 977));
  for (u32 k = 0; k < 50; k++) {
    void* v;
    if (k % 2) {
      ASSERT_EQ(0, t.inquire(k * 977, &v));
      EXPECT_EQ(&vals[k], v);
    } else {
      EXPECT_EQ(2, t.inquire(k * 977, &v));
    }
  }
}

TEST(IntHashTable, OwnsEntriesNotValues) {
  // The counts are compared with these starting values because zeb_mem is not private to this
  // test; misc is read before new int, hence the + 1 further down.
  s32 links = zeb_mem.count(MEM_DLINK), misc = zeb_mem.count(MEM_MISC);
  int* value = new int(5);
  {
    IntHashTable t("own", 16, iht_func);
    t.insert(1, value);
    t.insert(2, value);
    EXPECT_EQ(links + 2, zeb_mem.count(MEM_DLINK));
    EXPECT_EQ(0, t.remove(1));
    EXPECT_EQ(links + 1, zeb_mem.count(MEM_DLINK));
  }
  EXPECT_EQ(links, zeb_mem.count(MEM_DLINK));
  EXPECT_EQ(misc + 1, zeb_mem.count(MEM_MISC));  // only the value is left
  EXPECT_EQ(5, *value);
  delete value;
}

TEST(IntHashTable, ConcurrentUse) {
  IntHashTable t("FFDCIntHashTable", 1024, iht_func);
  const int kThreads = 8, kPer = 2000;
  std::vector<int> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // i is captured by value because the loop changes it. Each thread writes only its own
    // results[i], which is read after the joins, so the vector needs no lock.
    threads.emplace_back([&, i] {
      int bad = 0;
      for (int k = 0; k < kPer; k++) {
        // Thread i uses keys i * 2000 to i * 2000 + 1999, so no insert can meet a duplicate and a
        // nonzero result is a failure.
        u32 key = (u32)(i * kPer + k);
        if (t.insert(key, reinterpret_cast<void*>((uintptr_t)key + 1)) != 0) bad++;
        if (k % 3 == 0 && t.remove(key) != 0) bad++;
      }
      results[i] = bad;
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(0, results[i]) << "thread " << i;
  for (u32 key = 0; key < (u32)(kThreads * kPer); key++) {
    void* v;
    // key % kPer recovers k: key 2003 has k = 3 and was removed, key 2004 has k = 4 and must
    // remain.
    if ((key % kPer) % 3 == 0) {
      ASSERT_EQ(2, t.inquire(key, &v)) << key;
    } else {
      ASSERT_EQ(0, t.inquire(key, &v)) << key;
      ASSERT_EQ(reinterpret_cast<void*>((uintptr_t)key + 1), v);
    }
  }
}

namespace {
// With size 4 this returns 4, one past the last bucket.
s32 outside(u32 size, s32) { return (s32)size; }
}  // namespace

TEST(IntHashTableDeathTest, HashOutsideTheTableIsAnAssertion) {
  IntHashTable t("bad", 4, outside);
  void* v;
  EXPECT_DEATH(t.inquire(1, &v), "expression \\(bucket < _size\\)");
}
