// Tagged values: ownership, set rules, deep copy, comparison, printing and
// the counted array.
#include "ValueElem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HashTable.h"
#include "HeapText.h"
#include "NVList.h"
#include "VList.h"

namespace {

// Stand-ins for the message structures and business objects of higher
// layers: the value model reaches them only through the registered ops.
std::vector<void*> g_destroyed;
// Counts the calls of dup_msg within one test.
int g_dups = 0;
// Only notes the pointer. The fake messages are addresses of local variables, so there is nothing
// to free.
void destroy_msg(MsgStruct* m) { g_destroyed.push_back(m); }
// The "copy" is the address one byte further on: different from the source, easy to recognise, and
// only compared as an address. It must never be read through.
MsgStruct* dup_msg(MsgStruct* m) {
  g_dups++;
  return reinterpret_cast<MsgStruct*>(reinterpret_cast<char*>(m) + 1);
}
void destroy_obj(BusinessObject* o) { g_destroyed.push_back(o); }
const char* label_obj(BusinessObject*) { return "Quillon Service"; }

class ValueElemTest : public testing::Test {
 protected:
  // The ops are registered on the class, not on one value, and the records are globals. Both are
  // set afresh before each test, so no count carries over from an earlier one.
  void SetUp() override {
    g_destroyed.clear();
    g_dups = 0;
    ValueElem::set_msg_ops({destroy_msg, dup_msg});
    ValueElem::set_object_ops({destroy_obj, label_obj});
  }
};

}  // namespace

TEST_F(ValueElemTest, ConstructorsSetCodeAndRef) {
  ValueElem n;
  EXPECT_EQ(VTYPE_NULL, n.vtype());
  // A null value answers every getter used here with zero or null instead of asserting.
  EXPECT_EQ(0, n.gets32());
  EXPECT_EQ(nullptr, n.getstr());
  EXPECT_EQ(host_generic, n.vscope());
  // Each number needs the width it is stored in: 300 does not fit 8 bits and 70000 does not fit
  // 16, so a value cut to a narrower type would be noticed. -3 checks that the sign is kept.
  ValueElem a((s8)-3), b((s16)300), c((s32)70000);
  EXPECT_EQ('A', a.vtype());
  EXPECT_EQ(-3, a.gets8());
  EXPECT_EQ('B', b.vtype());
  EXPECT_EQ(300, b.gets16());
  EXPECT_EQ('C', c.vtype());
  EXPECT_EQ(70000, c.gets32());
  char text[] = "x";
  // The text is a local array, so it has to be passed with flag 1. The value keeps this very
  // pointer and makes no copy, as the address check shows.
  ValueElem s(text, 1);
  EXPECT_EQ('F', s.vtype());
  EXPECT_EQ(1, s.ref());
  EXPECT_EQ(text, s.getstr());
  VList* l = new VList();
  ValueElem lv(l, 0);
  EXPECT_EQ('I', lv.vtype());
  EXPECT_EQ(0, lv.ref());
  EXPECT_EQ(0, lv.auxtype());
  EXPECT_EQ(0, lv.atype());
  EXPECT_EQ(0, lv.otype());
  EXPECT_EQ(0, lv.size());
  EXPECT_EQ(0, lv.bal());
}

TEST_F(ValueElemTest, BorrowedStringSurvivesOwnedStringIsReleased) {
  char* borrowed = heap_copy("keep");
  char* owned = heap_copy("drop");
  ValueElem* b = new ValueElem(borrowed, 1);
  ValueElem* o = new ValueElem(owned, 0);
  // Read after both strings exist. Deleting the borrowing value leaves the count alone, deleting
  // the owning one lowers it by exactly one.
  s32 misc = zeb_mem.count(MEM_MISC);
  delete b;
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
  delete o;
  EXPECT_EQ(misc - 1, zeb_mem.count(MEM_MISC));
  EXPECT_STREQ("keep", borrowed);
  delete[] borrowed;
}

TEST_F(ValueElemTest, OwnedContainersAreReleasedBorrowedAreNot) {
  // These counts are taken before anything is built. Equal counts after the block therefore mean
  // that the containers are gone completely.
  s32 vl = zeb_mem.count(MEM_VLIST), nv = zeb_mem.count(MEM_NVLIST), ar = zeb_mem.count(MEM_VALUEARRAY),
      ht = zeb_mem.count(MEM_HASH);
  VList* l = new VList();
  NVList* n = new NVList();
  ValueArray* a = new ValueArray(2);
  HashTable* h = new HashTable();
  h->init(7, ht_func);
  {
    // The inner block ends the life of the four values before the counts are read again.
    ValueElem v1(l, 0), v2(n, 0), v3(a, 0), v4(h, 0);
  }
  EXPECT_EQ(vl, zeb_mem.count(MEM_VLIST));
  EXPECT_EQ(nv, zeb_mem.count(MEM_NVLIST));
  EXPECT_EQ(ar, zeb_mem.count(MEM_VALUEARRAY));
  EXPECT_EQ(ht, zeb_mem.count(MEM_HASH));

  // The opposite case: with flag 1 the list and its element outlive the value, and the test
  // deletes the list.
  VList* kept = new VList();
  kept->append((s32)1);
  { ValueElem v(kept, 1); }
  EXPECT_EQ(1, kept->count());
  delete kept;
}

TEST_F(ValueElemTest, MessagesAndObjectsGoThroughTheirOps) {
  int m, o;
  MsgStruct* msg = reinterpret_cast<MsgStruct*>(&m);
  BusinessObject* obj = reinterpret_cast<BusinessObject*>(&o);
  {
    // a and b own their pointers, c and d borrow the same ones. Only the owners reach the destroy
    // ops, so each pointer is recorded once.
    ValueElem a(msg, 0), b(obj, 0), c(msg, 1), d(obj, 1);
  }
  ASSERT_EQ(2u, g_destroyed.size());
  EXPECT_EQ(&o, g_destroyed[0]);  // destroyed in reverse order of construction
  EXPECT_EQ(&m, g_destroyed[1]);
}

TEST_F(ValueElemTest, SetNumberKeepsRefAndPointerSetStoresIt) {
  VList* l = new VList();
  ValueElem v(l, 1);
  // A number carries no ownership, so the flag from the borrowed list stays at 1. The list is not
  // released here and is deleted at the end of the test.
  v.set((s32)5);
  EXPECT_EQ(1, v.ref());
  EXPECT_EQ('C', v.vtype());
  // Setting a pointer stores the flag given with it. The next set() empties the value, releases
  // the string it owned and leaves the flag at 0.
  v.set(heap_copy("s"), 0);
  EXPECT_EQ(0, v.ref());
  v.set();
  EXPECT_EQ(0, v.ref());
  EXPECT_EQ(VTYPE_NULL, v.vtype());
  EXPECT_EQ(nullptr, v.getptr());
  delete l;
}

TEST_F(ValueElemTest, SetClearsSizeAndBalance) {
  ValueElem v(heap_copy("abc"), 0);
  v.set_size(12);
  v.set_bal(7);
  // Size and balance describe the old content. Left in place, they would claim 12 bytes and 7 free
  // for a plain number.
  v.set((s16)2);
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(0, v.bal());
}

TEST_F(ValueElemTest, AttributeSettersAndOtypeBits) {
  ValueElem v;
  v.set_auxtype(4);
  v.set_atype(9);
  v.set_otype(0x1);
  // set_otype adds bits to those already there: 0x1 and then 0x4 give 0x5. It cannot take a bit
  // away; clear_otype does that.
  v.set_otype(0x4);
  EXPECT_EQ(4, v.auxtype());
  EXPECT_EQ(9, v.atype());
  EXPECT_EQ(0x5, v.otype());
  v.clear_otype();
  EXPECT_EQ(0, v.otype());
  v.set_vscope(host_specific);
  EXPECT_EQ(host_specific, v.vscope());
}

TEST_F(ValueElemTest, DeepCopyOfListIsIndependent) {
  VList* src = new VList();
  src->append(heap_copy("text"), 0);
  src->append((s32)5);
  ValueElem a(src, 0);
  ValueElem b;
  // set with another value copies the whole content. The new list belongs to b (flag 0) while src
  // stays with a, so each value frees its own and the test deletes neither.
  b.set(&a);
  ASSERT_EQ('I', b.vtype());
  EXPECT_EQ(0, b.ref());
  VList* copy = b.getvlist();
  ASSERT_NE(src, copy);
  ASSERT_EQ(2, copy->count());
  EXPECT_NE(src->head()->getstr(), copy->head()->getstr());
  EXPECT_STREQ("text", copy->head()->getstr());
  EXPECT_EQ(5, copy->tail()->gets32());
  // Writing into the copy must not show in the source, which would happen if the two shared a text
  // buffer.
  copy->head()->getstr()[0] = 'n';
  EXPECT_STREQ("text", src->head()->getstr());
}

TEST_F(ValueElemTest, DeepCopyOfAValueThatLivesInsideTheTarget) {
  // Replacing a list value by one of its own members: the member is released
  // with the old list, so it must be copied first.
  NVList* inner = new NVList();
  inner->append("x", heap_copy("abc"), 0, nullptr, true);
  VList* items = new VList();
  items->append((s32)7);
  inner->append("items", items, 0, nullptr, true);
  ValueElem v(inner, 0);
  v.set_auxtype(1);
  // The member carries 9 and the target 1. Finding 9 afterwards shows that the attributes, like
  // the text, were taken before the old list was released.
  inner->inquire("x", false)->set_auxtype(9);
  s32 nvlists = zeb_mem.count(MEM_NVLIST);
  v.set(inner->inquire("x", false)->value());
  ASSERT_EQ(VTYPE_STR, v.vtype());
  EXPECT_STREQ("abc", v.getstr());
  EXPECT_EQ(0, v.ref());
  EXPECT_EQ(9, v.auxtype());
  EXPECT_EQ(nvlists - 1, zeb_mem.count(MEM_NVLIST));  // the old list is gone

  VList* outer = new VList();
  outer->append(heap_copy("keep"), 0);
  VList* nested = new VList();
  nested->append(heap_copy("deep"), 0);
  outer->append(nested, 0);
  ValueElem w(outer, 0);
  // The same with a member that is itself a list: the nested list must be copied down to its
  // strings before the outer one goes.
  w.set(outer->tail()->value());
  ASSERT_EQ(VTYPE_VLIST, w.vtype());
  ASSERT_EQ(1, w.getvlist()->count());
  EXPECT_STREQ("deep", w.getvlist()->head()->getstr());
}

TEST_F(ValueElemTest, DeepCopyOfNameListKeepsFirstPlaceAndLastValue) {
  NVList* src = new NVList();
  src->append("a", (s32)1, nullptr, false);
  src->append("b", (s32)2, nullptr, false);
  src->append("a", (s32)3, nullptr, false);
  // The source really holds "a" twice. In the copy the second "a" only replaces the value of the
  // first, so a=1, b=2, a=3 becomes a=3, b=2.
  ASSERT_EQ(3, src->count());
  ValueElem a(src, 0), b;
  b.set(&a);
  NVList* copy = b.getnvlist();
  ASSERT_EQ(2, copy->count());
  EXPECT_STREQ("a", copy->head()->name());
  EXPECT_EQ(3, copy->head()->gets32());
  EXPECT_STREQ("b", copy->tail()->name());
  EXPECT_EQ(2, copy->tail()->gets32());
}

TEST_F(ValueElemTest, DeepCopyOfNameListKeepsCaseAndKeyListFlagsOnly) {
  // The first flag makes case count and has to be in force on the copy before names go in;
  // otherwise "B" and "b" would merge and the count would be 1. The sorted and borrowed-name flags
  // are not carried over, and the copy holds names of its own.
  NVList* src = new NVList(true, true);
  src->set_key_sorted(true);
  src->set_name_ref(true, false);
  src->append("B", nullptr, true);
  src->append("b", nullptr, true);
  ValueElem a(src, 0), b;
  b.set(&a);
  NVList* copy = b.getnvlist();
  EXPECT_TRUE(copy->get_sensitive());
  EXPECT_TRUE(copy->is_key_list());
  EXPECT_FALSE(copy->is_key_sorted());
  EXPECT_FALSE(copy->get_name_ref());
  ASSERT_EQ(2, copy->count());
  EXPECT_NE(src->head()->name(), copy->head()->name());
}

TEST_F(ValueElemTest, DeepCopyOfStringAndBlob) {
  // Marked as borrowed although it is on the heap, so the test frees it itself below. The copy is
  // owned all the same: the flag of the source is not inherited.
  ValueElem s(heap_copy("abc"), 1);
  ValueElem c;
  c.set(&s);
  EXPECT_EQ(0, c.ref());
  EXPECT_NE(s.getstr(), c.getstr());
  EXPECT_STREQ("abc", c.getstr());
  delete[] s.getstr();

  char* blob = static_cast<char*>(::operator new(6));
  // The six bytes have zeros among them, so a copy made as text would stop after the first letter.
  // The comparison below covers all six.
  memcpy(blob, "q\0w\0e", 6);
  ValueElem g(static_cast<void*>(blob), 0);
  // The size must be set by hand, since it alone tells the copy how many bytes to take.
  g.set_size(6);
  ValueElem gc;
  gc.set(&g);
  EXPECT_EQ('G', gc.vtype());
  EXPECT_EQ(6, gc.size());
  EXPECT_NE(g.getptr(), gc.getptr());
  EXPECT_EQ(0, memcmp(blob, gc.getptr(), 6));
}

TEST_F(ValueElemTest, DeepCopyOfArrayTableAndObjectIsNullWithAttributes) {
  int o;
  ValueArray* arr = new ValueArray(1);
  HashTable* h = new HashTable();
  ValueElem k(arr, 0), l(h, 0), t(reinterpret_cast<BusinessObject*>(&o), 1);
  for (ValueElem* src : {&k, &l, &t}) {
    src->set_auxtype(3);
    src->set_atype(4);
    // The target starts as a number with flag 1, so each thing that must change or stay can be
    // seen: the content becomes null, the attributes come from the source and the flag is left
    // alone.
    ValueElem c((s32)9);
    c.set_ref(1);
    c.set(src);
    EXPECT_EQ(VTYPE_NULL, c.vtype());
    EXPECT_EQ(3, c.auxtype());
    EXPECT_EQ(4, c.atype());
    EXPECT_EQ(1, c.ref());  // unchanged when nothing was allocated
  }
}

TEST_F(ValueElemTest, DeepCopyOfMessageUsesItsDuplicate) {
  int m;
  ValueElem a(reinterpret_cast<MsgStruct*>(&m), 1), b;
  // The copy is made by the registered op, and b then owns whatever the op returned, though a only
  // borrowed the original.
  b.set(&a);
  EXPECT_EQ(1, g_dups);
  EXPECT_EQ('S', b.vtype());
  EXPECT_EQ(0, b.ref());
  EXPECT_EQ(reinterpret_cast<char*>(&m) + 1, reinterpret_cast<char*>(b.getmsg()));
  b.set_ref(1);  // the fake duplicate must not reach destroy
}

TEST_F(ValueElemTest, DeepCopyOrsOtypeAndIgnoresScopeAndSelf) {
  ValueElem src((s32)1), dst((s32)2);
  src.set_otype(0x0002);
  src.set_vscope(host_specific);
  dst.set_otype(0x0001);
  // The type bits are merged, 0x0001 with 0x0002 giving 0x0003, so bits already on the target
  // survive a copy. The scope of the target stays as it was.
  dst.set(&src);
  EXPECT_EQ(0x0003, dst.otype());
  EXPECT_EQ(host_generic, dst.vscope());
  EXPECT_EQ(1, dst.gets32());

  ValueElem self(heap_copy("me"), 0);
  // Copying a value onto itself must leave it alone. Releasing the old string first would destroy
  // the text about to be copied.
  self.set(&self);
  EXPECT_STREQ("me", self.getstr());
}

TEST_F(ValueElemTest, CompareRules) {
  ValueElem upper(const_cast<char*>("Abc"), 1), lower(const_cast<char*>("abc"), 1);
  // compare gives 1 for equal and 0 for different, unlike strcmp. The second argument makes case
  // count.
  EXPECT_EQ(1, upper.compare(&lower, false));
  EXPECT_EQ(0, upper.compare(&lower, true));
  ValueElem c5((s32)5), b5((s16)5), c6((s32)6), c5b((s32)5);
  // The kinds must agree before the contents are looked at: a 32-bit 5 and a 16-bit 5 differ.
  EXPECT_EQ(0, c5.compare(&b5, false));
  EXPECT_EQ(0, c5.compare(&c6, false));
  EXPECT_EQ(1, c5.compare(&c5b, false));
  ValueElem n1, n2;
  EXPECT_EQ(1, n1.compare(&n2, true));
  NVList* nl = new NVList();
  ValueElem nv(nl, 0);
  // Name lists are never reported equal here, not even a value compared with itself, so 0 does not
  // prove a difference.
  EXPECT_EQ(0, nv.compare(&nv, false));
  char blob1[4], blob2[4] = {};
  memset(blob1, 0, 4);
  ValueElem g1(static_cast<void*>(blob1), 1), g1b(static_cast<void*>(blob1), 1), g2(static_cast<void*>(blob2), 1);
  EXPECT_EQ(1, g1.compare(&g1b, true));
  EXPECT_EQ(0, g1.compare(&g2, true));  // same bytes, different blob
}

TEST_F(ValueElemTest, CompareOfListsIgnoresCaseWhateverIsAsked) {
  VList* a = new VList();
  VList* b = new VList();
  a->append("ABC", 1);
  b->append("abc", 1);
  ValueElem va(a, 0), vb(b, 0);
  // Strings compared directly with true would differ by case, as in the test above, but inside
  // lists they are equal. The extra element added next makes the lengths unequal and the result 0.
  EXPECT_EQ(1, va.compare(&vb, true));
  b->append((s32)1);
  EXPECT_EQ(0, va.compare(&vb, true));
}

TEST_F(ValueElemTest, CompareOfObjectIsAnAssertion) {
  int o;
  ValueElem t(reinterpret_cast<BusinessObject*>(&o), 1);
  // Comparing objects ends the process, even for the same value on both sides, so callers must
  // rule this kind out first.
  EXPECT_DEATH(t.compare(&t, false), "expression \\(0\\)");
}

TEST_F(ValueElemTest, PrintFormats) {
  struct Row {
    ValueElem* v;
    const char* out;
  };
  unsigned char hdr[36] = {0, 0, 0x12, 0x34, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a};
  int o;
  // g is a borrowed blob with no size set, t a borrowed fake object. k owns its array and stands
  // for the kinds print has no format for.
  ValueElem n, a((s8)-1), b((s16)2), c((s32)3), s(const_cast<char*>("hi"), 1), g(static_cast<void*>(hdr), 1),
      t(reinterpret_cast<BusinessObject*>(&o), 1), k(new ValueArray(1), 0);
  Row rows[] = {
      {&n, "VTYPE_NULL\n"},
      {&a, "VTYPE_S8 (-1)\n"},
      {&b, "VTYPE_S16 (2)\n"},
      {&c, "VTYPE_S32 (3)\n"},
      {&s, "VTYPE_STR (hi)\n"},
      {&g, "VTYPE_PTR msg(1234) channel(7) flags(2a)\n"},
      {&t, "[Quillon Service object]\n"},
      {&k, "Unknown type\n"},
  };
  for (const Row& r : rows) {
    testing::internal::CaptureStdout();
    r.v->print();
    EXPECT_EQ(r.out, testing::internal::GetCapturedStdout());
  }
  // A short blob of known size: nothing is read beyond it.
  unsigned char* small = static_cast<unsigned char*>(::operator new(8));
  memcpy(small, hdr, 8);
  ValueElem sb(static_cast<void*>(small), 0);
  // With the size known, print stops at byte 8. The flags lie further on, so they show as 0 here
  // and as 2a for the full header above.
  sb.set_size(8);
  testing::internal::CaptureStdout();
  sb.print();
  EXPECT_EQ("VTYPE_PTR msg(1234) channel(7) flags(0)\n", testing::internal::GetCapturedStdout());
}

TEST_F(ValueElemTest, ValueArrayHoldsNullValuesAndReleasesOwned) {
  ValueArray* arr = new ValueArray(3);
  ASSERT_EQ(3, arr->count());
  // Every value in the array starts out null and can be set in place through value(i).
  for (s32 i = 0; i < 3; i++) EXPECT_EQ(VTYPE_NULL, arr->value(i)->vtype());
  arr->value(1)->set(heap_copy("owned"), 0);
  // The array frees its values, and the values free what they own: the delete takes away one
  // string.
  s32 misc = zeb_mem.count(MEM_MISC);
  s32 elems = zeb_mem.count(MEM_VALUEELEM);
  delete arr;
  EXPECT_EQ(misc - 1, zeb_mem.count(MEM_MISC));
  EXPECT_EQ(elems - 1, zeb_mem.count(MEM_VALUEELEM));  // one array allocation of values
}
