// String-keyed hash tables, the fixed hash values and the registry of named
// tables.
#include "HashTable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "VList.h"

namespace {

struct HashCase {
  const char* key;
  s32 size;
  s32 folded;
  s32 sensitive;
};

// Bucket numbers fixed by the hash definitions (signed bytes, case fold of
// every byte at or below 96).
const HashCase kHashCases[] = {
    {"abc", 37, 7, 7},
    {"ABC", 37, 7, 3},
    {"abc", 1023, 924, 924},
    {"a", 37, 23, 23},
    {"", 37, 0, 0},
    {"Hash_hashtable", 1023, 994, 100},
    {"ZEB_Cluster_Hash", 37, 7, 10},
    {"cluster1:grp_web", 113, 24, 6},
    {"\xc3\xa9t\xc3\xa9", 37, 4, 3},
    {"0123456789abcdefXYZ", 1023, 850, 857},
};

class HashTableTest : public testing::Test {
 protected:
  void SetUp() override { HashTable::init(); }
  void TearDown() override { HashTable::destroy(); }
};

}  // namespace

TEST(HashFunctions, KnownValues) {
  for (const HashCase& c : kHashCases) {
    EXPECT_EQ(c.folded, ht_func(c.size, c.key)) << c.key << " / " << c.size;
    EXPECT_EQ(c.sensitive, ht_func_cs(c.size, c.key)) << c.key << " / " << c.size;
  }
  // Upper case hashes like lower case under the fold.
  EXPECT_EQ(ht_func(113, "service_group_1"), ht_func(113, "SERVICE_GROUP_1"));
}

TEST(HashFunctionsDeathTest, BadArgumentsAreAssertions) {
  EXPECT_DEATH(ht_func(0, "a"), "expression \\(size > 0\\)");
  EXPECT_DEATH(ht_func(3, nullptr), "expression \\(cp != NULL\\)");
}

TEST_F(HashTableTest, RegistryHoldsItself) {
  HashTable* reg = HashTable_inquire("Hash_hashtable");
  ASSERT_NE(nullptr, reg);
  EXPECT_EQ(_Hash_hashtablep, reg);
  EXPECT_EQ(1023, reg->size());
  EXPECT_STREQ("Hash_hashtable", reg->name());
  HashTable::init();
  EXPECT_EQ(reg, _Hash_hashtablep);
  EXPECT_EQ(reg, HashTable_inquire("HASH_HASHTABLE"));
}

TEST_F(HashTableTest, NamedTablesRegisterAndUnregister) {
  HashTable* t = new HashTable();
  EXPECT_EQ(0, t->init("ZEB_Cluster_Hash", 37, ht_func));
  EXPECT_EQ(t, HashTable_inquire("zeb_cluster_hash"));
  NVElem* entry = _Hash_hashtablep->inquire("ZEB_Cluster_Hash");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(VTYPE_HASH, entry->vtype());
  EXPECT_EQ(1, entry->ref());

  HashTable* clash = new HashTable();
  EXPECT_EQ(2, clash->init("zeb_CLUSTER_hash", 37, ht_func));
  EXPECT_EQ(nullptr, clash->bucket(0));
  EXPECT_EQ(t, HashTable_inquire("ZEB_Cluster_Hash"));
  delete clash;
  EXPECT_EQ(t, HashTable_inquire("ZEB_Cluster_Hash"));  // the loser removed nothing

  delete t;
  EXPECT_EQ(nullptr, HashTable_inquire("ZEB_Cluster_Hash"));
}

TEST_F(HashTableTest, AppendLookupRemove) {
  HashTable t;
  t.init(37, ht_func);
  EXPECT_EQ(nullptr, t.name());
  NVElem* first = nullptr;
  NVElem* out = nullptr;
  EXPECT_EQ(0, t.append("Cluster1", (s32)1, &first));
  EXPECT_EQ(2, t.append("CLUSTER1", (s32)2, &out));
  EXPECT_EQ(first, out);
  EXPECT_EQ(2, t.insert("cluster1", &out));
  EXPECT_EQ(first, out);
  EXPECT_EQ(1, first->gets32());
  EXPECT_EQ(first, t.inquire("cluster1"));
  EXPECT_EQ(nullptr, t.inquire(nullptr));
  EXPECT_EQ(nullptr, t.inquire("cluster2"));
  EXPECT_EQ(1, t.remove("cluster2"));
  EXPECT_EQ(0, t.remove("CLUSTER1"));
  EXPECT_EQ(1, t.remove("Cluster1"));
  EXPECT_EQ(nullptr, t.inquire("cluster1"));
}

TEST_F(HashTableTest, EntriesLandInTheHashedBucket) {
  HashTable t;
  t.init(37, ht_func);
  t.append("abc", (s32)1, nullptr);
  t.insert("ZEB_Cluster_Hash", (s32)2, nullptr);  // also bucket 7, at the head
  NVList* b7 = t.bucket(7);
  ASSERT_EQ(2, b7->count());
  EXPECT_STREQ("ZEB_Cluster_Hash", b7->head()->name());
  EXPECT_STREQ("abc", b7->tail()->name());
  EXPECT_EQ(nullptr, t.bucket(37));
  EXPECT_DEATH(t.bucket(-1), "expression \\(index >= 0\\)");
}

TEST_F(HashTableTest, EveryKindOfValue) {
  HashTable t;
  t.init(11, ht_func);
  int o;
  NVElem* e = nullptr;
  EXPECT_EQ(0, t.append("none", &e));
  EXPECT_EQ(VTYPE_NULL, e->vtype());
  t.append("s8", (s8)1, &e);
  EXPECT_EQ('A', e->vtype());
  t.append("s16", (s16)1, &e);
  EXPECT_EQ('B', e->vtype());
  char* s = new char[2]{'x', 0};
  t.append("str", s, 0, &e);
  EXPECT_EQ('F', e->vtype());
  t.append("ptr", static_cast<void*>(&o), 1, &e);
  EXPECT_EQ('G', e->vtype());
  t.insert("vl", new VList(), 0, &e);
  EXPECT_EQ('I', e->vtype());
  t.insert("nv", new NVList(), 0, &e);
  EXPECT_EQ('J', e->vtype());
  t.insert("ar", new ValueArray(2), 0, &e);
  EXPECT_EQ('K', e->vtype());
  HashTable* inner = new HashTable();
  inner->init(3, ht_func);
  t.insert("ht", inner, 0, &e);
  EXPECT_EQ('L', e->vtype());
  t.insert("obj", reinterpret_cast<BusinessObject*>(&o), 1, &e);
  EXPECT_EQ('T', e->vtype());
  s32 misc = zeb_mem.count(MEM_MISC);
  EXPECT_EQ(0, t.remove("str"));
  EXPECT_EQ(misc - 2, zeb_mem.count(MEM_MISC));  // the copied name and the owned string
}

TEST_F(HashTableTest, DestructionReleasesOwnedValuesOnly) {
  s32 tables = zeb_mem.count(MEM_HASH), lists = zeb_mem.count(MEM_VLIST);
  VList* borrowed = new VList();
  HashTable* t = new HashTable();
  t->init("Owned_Values", 13, ht_func);
  t->append("mine", new VList(), 0, nullptr);
  t->append("theirs", borrowed, 1, nullptr);
  EXPECT_EQ(tables + 1, zeb_mem.count(MEM_HASH));
  delete t;
  EXPECT_EQ(tables, zeb_mem.count(MEM_HASH));
  EXPECT_EQ(lists + 1, zeb_mem.count(MEM_VLIST));
  EXPECT_EQ(0, borrowed->count());
  delete borrowed;
}

TEST_F(HashTableTest, Dist) {
  HashTable t;
  t.init(37, ht_func);
  VList* d = t.dist();
  ASSERT_EQ(37, d->count());
  for (VElem* e = d->head(); e; e = e->next()) {
    ASSERT_EQ(VTYPE_S32, e->vtype());
    EXPECT_EQ(0, e->gets32());
  }
  delete d;
  t.append("abc", (s32)0, nullptr);
  d = t.dist();
  s32 ones = 0;
  for (VElem* e = d->head(); e; e = e->next()) ones += e->gets32();
  EXPECT_EQ(1, ones);
  EXPECT_EQ(1, d->inquire(7)->gets32());
  delete d;
}

namespace {

// Every entry sits in the bucket its hash names for the current size, and
// the buckets hold exactly the expected number of entries.
void expect_hashed_buckets(HashTable& t, s32 entries) {
  s32 seen = 0;
  for (s32 i = 0; i < t.size(); i++)
    for (NVElem* e = t.bucket(i)->head(); e != nullptr; e = e->next()) {
      EXPECT_EQ(i, ht_func(t.size(), e->name())) << e->name();
      EXPECT_EQ(t.bucket(i), e->getNVList()) << e->name();
      seen++;
    }
  EXPECT_EQ(entries, seen);
}

}  // namespace

TEST_F(HashTableTest, GrowsPastTheLoadAndKeepsEveryEntry) {
  HashTable* t = new HashTable();
  ASSERT_EQ(0, t->init("Growing_Table", 3, ht_func));
  const s32 n = 5000;
  std::vector<NVElem*> elems;
  for (s32 i = 0; i < n; i++) {
    NVElem* e = nullptr;
    std::string name = "Cluster" + std::to_string(i) + ":grp_" + std::to_string(i * 7);
    ASSERT_EQ(0, i % 2 ? t->append(name.c_str(), i, &e) : t->insert(name.c_str(), i, &e));
    elems.push_back(e);
    EXPECT_LE(i + 1, HashTable::MAX_LOAD * t->size()) << "after " << i + 1 << " entries";
  }
  EXPECT_GT(t->size(), n / HashTable::MAX_LOAD / 2);
  expect_hashed_buckets(*t, n);
  VList* d = t->dist();
  EXPECT_EQ(t->size(), d->count());
  s32 total = 0;
  for (VElem* v = d->head(); v; v = v->next()) total += v->gets32();
  EXPECT_EQ(n, total);
  delete d;
  // Elements handed out before the growth are the same elements now; names
  // still match without regard to case, and a second add still answers 2.
  for (s32 i = 0; i < n; i++) {
    std::string name = "CLUSTER" + std::to_string(i) + ":GRP_" + std::to_string(i * 7);
    ASSERT_EQ(elems[i], t->inquire(name.c_str())) << name;
    EXPECT_EQ(i, elems[i]->gets32());
    NVElem* out = nullptr;
    EXPECT_EQ(2, t->append(name.c_str(), (s32)-1, &out));
    EXPECT_EQ(elems[i], out);
  }
  EXPECT_EQ(t, HashTable_inquire("growing_table"));
  for (s32 i = 0; i < n; i += 2)
    EXPECT_EQ(0, t->remove(elems[i]->name()));
  expect_hashed_buckets(*t, n / 2);
  EXPECT_EQ(nullptr, t->inquire("cluster0:grp_0"));
  EXPECT_EQ(elems[1], t->inquire("cluster1:grp_7"));
  delete t;
  EXPECT_EQ(nullptr, HashTable_inquire("Growing_Table"));
}

TEST_F(HashTableTest, ReserveTakesTheSizeGrowingWouldReachInOneMove) {
  HashTable grown, reserved;
  grown.init(3, ht_func);
  reserved.init(3, ht_func);
  NVElem* early = nullptr;
  reserved.append("early", (s32)-1, &early);
  grown.append("early", (s32)-1, nullptr);
  const s32 n = 1000;
  reserved.reserve(n);
  s32 after_reserve = reserved.size();
  for (s32 i = 0; i < n; i++) {
    std::string name = "g" + std::to_string(i);
    grown.append(name.c_str(), i, nullptr);
    reserved.append(name.c_str(), i, nullptr);
  }
  EXPECT_EQ(grown.size(), reserved.size()) << "the same bucket count as growing step by step";
  EXPECT_EQ(after_reserve, reserved.size()) << "no growth while the reserved entries arrive";
  expect_hashed_buckets(reserved, n + 1);
  EXPECT_EQ(early, reserved.inquire("EARLY")) << "an entry held before keeps its element";
  // Nothing to do for no entries or when the room is there already.
  reserved.reserve(0);
  reserved.reserve(-5);
  reserved.reserve(1);
  EXPECT_EQ(after_reserve, reserved.size());
  HashTable uninitialised;
  uninitialised.reserve(10);
  EXPECT_EQ(0, uninitialised.size());
}

TEST_F(HashTableTest, AbsentEntriesAddedWithoutASearchMayBorrowTheirNames) {
  HashTable t;
  t.init(3, ht_func);
  std::vector<std::string> names;
  for (s32 i = 0; i < 200; i++) names.push_back("Owner" + std::to_string(i) + ":grp");
  for (s32 i = 0; i < 200; i++) {
    NVElem* e = nullptr;
    ASSERT_EQ(0, t.append_absent(names[i].c_str(), static_cast<BusinessObject*>(nullptr), 1, &e, i % 2 == 0));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(i % 2 == 0, e->name() == names[i].c_str()) << "borrowed exactly when asked";
  }
  EXPECT_GT(t.size(), 3) << "the table grew as with any other add";
  expect_hashed_buckets(t, 200);
  for (s32 i = 0; i < 200; i++) {
    std::string upper = "OWNER" + std::to_string(i) + ":GRP";
    NVElem* e = t.inquire(upper.c_str());
    ASSERT_NE(nullptr, e) << upper;
    EXPECT_STREQ(names[i].c_str(), e->name());
  }
  // A borrowed name is left to its owner; a copied one goes with the entry.
  EXPECT_EQ(0, t.remove(names[0].c_str()));
  EXPECT_EQ(0, t.remove(names[1].c_str()));
  EXPECT_EQ(nullptr, t.inquire(names[0].c_str()));
  EXPECT_EQ("Owner0:grp", names[0]);
  NVElem* again = nullptr;
  EXPECT_EQ(2, t.append("owner2:GRP", (s32)1, &again)) << "a later search finds the entry";
  EXPECT_EQ(t.inquire(names[2].c_str()), again);
}

// Packed entries own a copy of the name, the caller's text is theirs to
// change, and the entries survive growth and go by name like any other.
TEST_F(HashTableTest, PackedEntriesKeepTheirOwnNames) {
  HashTable t;
  t.init(3, ht_func);
  std::vector<std::string> names;
  for (s32 i = 0; i < 100; i++) names.push_back("c" + std::to_string(i % 7) + ":g" + std::to_string(i));
  int objects[100];
  for (s32 i = 0; i < 100; i++) {
    NVElem* e = nullptr;
    if (i % 2 == 0)
      ASSERT_EQ(0, t.append_absent_packed(names[i].c_str(), static_cast<void*>(&objects[i]), 1, &e));
    else
      ASSERT_EQ(0, t.append_absent_packed(names[i].c_str(), reinterpret_cast<BusinessObject*>(&objects[i]), 1, &e));
    ASSERT_NE(nullptr, e);
    EXPECT_NE(names[i].c_str(), e->name());
    EXPECT_STREQ(names[i].c_str(), e->name());
  }
  EXPECT_GT(t.size(), 3);
  expect_hashed_buckets(t, 100);
  for (std::string& n : names) n.assign(n.size(), '#');
  for (s32 i = 0; i < 100; i++) {
    std::string upper = "C" + std::to_string(i % 7) + ":G" + std::to_string(i);
    NVElem* e = t.inquire(upper.c_str());
    ASSERT_NE(nullptr, e) << upper;
    void* held = i % 2 == 0 ? e->getptr() : static_cast<void*>(e->getobject());
    EXPECT_EQ(static_cast<void*>(&objects[i]), held) << upper;
  }
  EXPECT_EQ(0, t.remove("c3:g3"));
  EXPECT_EQ(nullptr, t.inquire("c3:g3"));
  EXPECT_EQ(1, t.remove("c3:g3"));
  NVElem* again = nullptr;
  EXPECT_EQ(2, t.append("C4:G4", (s32)1, &again));
  EXPECT_EQ(t.inquire("c4:g4"), again);
}

TEST_F(HashTableTest, EntriesDeletedDirectlyDoNotMakeItGrow) {
  HashTable t;
  t.init(5, ht_func);
  for (s32 i = 0; i < 10; i++) t.append(("n" + std::to_string(i)).c_str(), i, nullptr);
  EXPECT_EQ(5, t.size());
  // Deleting an element takes it out of its bucket behind the table's back.
  for (s32 i = 0; i < 5; i++) delete t.inquire(("n" + std::to_string(i)).c_str());
  for (s32 i = 10; i < 15; i++) t.append(("n" + std::to_string(i)).c_str(), i, nullptr);
  EXPECT_EQ(5, t.size()) << "10 entries in 5 buckets is within the load";
  expect_hashed_buckets(t, 10);
  t.append("n15", (s32)15, nullptr);
  EXPECT_EQ(11, t.size());
  expect_hashed_buckets(t, 11);
}

TEST(HashTableDeathTest, NamedTableNeedsTheRegistry) {
  ASSERT_EQ(nullptr, _Hash_hashtablep);
  EXPECT_DEATH(
      {
        HashTable t;
        t.init("early", 7, ht_func);
      },
      "expression \\(_Hash_hashtablep != NULL\\)");
  EXPECT_DEATH(HashTable_inquire("x"), "expression \\(_Hash_hashtablep != NULL\\)");
  EXPECT_DEATH(
      {
        HashTable t;
        t.init(0, ht_func);
      },
      "expression \\(size > 0\\)");
  EXPECT_DEATH(
      {
        HashTable t;
        t.init(7, nullptr);
      },
      "expression \\(hashf != NULL\\)");
}

namespace {
s32 bad_hash(s32 size, const char*) { return size; }
}  // namespace

TEST(HashTableDeathTest, HashOutsideTheTableIsAnAssertion) {
  HashTable t;
  t.init(5, bad_hash);
  EXPECT_DEATH(t.inquire("x"), "expression \\(bucket >= 0 && bucket < _size\\)");
  EXPECT_DEATH(t.append(nullptr, (s32)1, nullptr), "expression \\(namep != NULL\\)");
}

TEST(HashTableRegistry, DestroyFreesTheRegistryAndForgetsIt) {
  s32 tables = zeb_mem.count(MEM_HASH), lists = zeb_mem.count(MEM_NVLIST);
  HashTable::init();
  EXPECT_EQ(tables + 1, zeb_mem.count(MEM_HASH));
  EXPECT_EQ(lists + 1, zeb_mem.count(MEM_NVLIST));  // the bucket lists are one array block
  HashTable::destroy();
  EXPECT_EQ(nullptr, _Hash_hashtablep);
  EXPECT_EQ(tables, zeb_mem.count(MEM_HASH));
  EXPECT_EQ(lists, zeb_mem.count(MEM_NVLIST));
  HashTable::destroy();  // nothing left to destroy
  HashTable::init();
  EXPECT_NE(nullptr, HashTable_inquire("Hash_hashtable"));
  HashTable::destroy();
}

// Entries keep the hash that placed them: a look-up passes over the others
// of their bucket by it, in any case of the name, through growth, and an
// entry that leaves for another list, or that is put in a bucket by hand,
// is found by its name alone.
TEST(HashTableStoredHash, LookUpsAgreeWithTheNamesWhateverTheEntriesHold) {
  HashTable t;
  t.init(1, ht_func);  // few buckets: entries are walked past
  const char* names[] = {"svc1", "Svc2", "c3:g17", "c3:G17x", "abc", "ZEB_Cluster_Hash"};
  for (const char* n : names) ASSERT_EQ(0, t.append(n, (s32)1, nullptr)) << n;
  for (const char* n : names) {
    std::string upper(n);
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    ASSERT_NE(nullptr, t.inquire(upper.c_str())) << upper;
    EXPECT_STRCASEEQ(n, t.inquire(upper.c_str())->name());
    EXPECT_EQ(2, t.append(upper.c_str(), (s32)2, nullptr)) << upper;
  }
  EXPECT_EQ(nullptr, t.inquire("c3:g1"));
  EXPECT_EQ(nullptr, t.inquire("svc"));

  // Added to the bucket directly: no hash kept, still found.
  NVElem* by_hand = nullptr;
  t.bucket(ht_func(t.size(), "by hand"))->append("by hand", (s32)3, &by_hand, true);
  EXPECT_FALSE(by_hand->has_hash());
  EXPECT_EQ(by_hand, t.inquire("BY HAND"));

  // Moved to another list: it forgets the table's hash.
  NVElem* moved = t.bucket(ht_func(t.size(), "svc1"))->detach_nvelem("svc1", false);
  ASSERT_NE(nullptr, moved);
  EXPECT_FALSE(moved->has_hash());
  NVList plain;
  plain.attach_nvelem(moved, 0, 0);
  EXPECT_EQ(moved, plain.inquire("SVC1", false));
  EXPECT_EQ(nullptr, t.inquire("svc1"));

  // Grown and reserved: every entry in the bucket its hash names, found.
  t.reserve(200);
  for (s32 i = 0; i < t.size(); i++)
    for (NVElem* e = t.bucket(i)->head(); e != nullptr; e = e->next())
      EXPECT_EQ(i, ht_func(t.size(), e->name())) << e->name();
  for (const char* n : {"Svc2", "C3:G17", "c3:g17X", "ABC", "zeb_cluster_hash", "By Hand"})
    EXPECT_NE(nullptr, t.inquire(n)) << n;
  EXPECT_EQ(0, t.remove("C3:G17"));
  EXPECT_EQ(nullptr, t.inquire("c3:g17"));
  EXPECT_NE(nullptr, t.inquire("c3:g17x"));
}

// A look-up by a key (the name with its hash taken once) finds what the
// name finds, in tables of any size, also after the table grew, and for a
// table of another hash function through that function; the prefetching
// steps change nothing.
TEST_F(HashTableTest, KeysFindWhatTheirNamesFind) {
  const s32 sizes[] = {1, 2, 113, 65521, 1 << 20, 999983};
  for (s32 size : sizes) {
    HashTable t;
    t.init(size, ht_func);
    std::vector<std::string> names;
    for (s32 i = 0; i < 300; i++)
      names.push_back("Cluster" + std::to_string(i * 7919) + ":Group_" + std::string(i % 40, 'x') + std::to_string(i));
    for (size_t i = 0; i < names.size(); i++) {
      HashTable::Key key = HashTable::key_of(names[i].c_str());
      t.prefetch(key);
      t.prefetch_entries(key);
      ASSERT_EQ(0, t.append(names[i].c_str(), (s32)i, nullptr)) << names[i];
    }
    expect_hashed_buckets(t, (s32)names.size());
    for (size_t i = 0; i < names.size(); i++) {
      std::string upper = names[i];
      for (char& c : upper) c = (char)std::toupper((unsigned char)c);
      HashTable::Key key = HashTable::key_of(upper.c_str());
      t.prefetch(key);
      t.prefetch_entries(key);
      NVElem* e = t.inquire(key);
      ASSERT_NE(nullptr, e) << size << " " << upper;
      EXPECT_EQ(t.inquire(names[i].c_str()), e);
      EXPECT_EQ((s32)i, e->gets32());
    }
    EXPECT_EQ(nullptr, t.inquire(HashTable::key_of("Cluster1:absent")));
    EXPECT_EQ(nullptr, t.inquire(HashTable::Key()));
    t.prefetch(HashTable::Key());
    t.prefetch_entries(HashTable::Key());
  }
  // Grown from 3 buckets: the keys taken before the growth still find.
  HashTable grown;
  grown.init(3, ht_func);
  std::vector<HashTable::Key> keys;
  std::vector<std::string> names;
  for (s32 i = 0; i < 500; i++) names.push_back("g" + std::to_string(i));
  for (const std::string& n : names) keys.push_back(HashTable::key_of(n.c_str()));
  for (size_t i = 0; i < names.size(); i++) grown.append(names[i].c_str(), (s32)i, nullptr);
  EXPECT_GT(grown.size(), 3);
  for (size_t i = 0; i < names.size(); i++) {
    grown.prefetch_entries(keys[i]);
    ASSERT_NE(nullptr, grown.inquire(keys[i])) << names[i];
    EXPECT_EQ((s32)i, grown.inquire(keys[i])->gets32());
  }
  // Case counts in a table of the case-sensitive function.
  HashTable sensitive;
  sensitive.init(37, ht_func_cs);
  sensitive.append("Name", (s32)1, nullptr);
  sensitive.prefetch(HashTable::key_of("Name"));
  sensitive.prefetch_entries(HashTable::key_of("Name"));
  ASSERT_NE(nullptr, sensitive.inquire(HashTable::key_of("Name")));
  EXPECT_EQ(sensitive.inquire("NAME"), sensitive.inquire(HashTable::key_of("NAME")));
}
