// Value lists: adding at both ends and around elements, ownership, lookup,
// deep copy, comparison, the chunked text builder and the conversions.
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HeapText.h"
#include "NVList.h"

namespace {

// Each element gets its own heap copy with flag 0, so the list owns the text and deleting the list
// frees it. The caller deletes the list.
VList* strings(std::initializer_list<const char*> items) {
  VList* l = new VList();
  for (const char* s : items) l->append(heap_copy(s), 0);
  return l;
}

std::string take(char* s) {
  std::string out = s ? s : "<none>";
  delete[] s;
  return out;
}

}  // namespace

TEST(VList, AppendInsertAndInquireByPosition) {
  VList l;
  VElem* seven = l.append((s32)7);
  VElem* one = l.insert((s32)1);
  EXPECT_EQ(2, l.count());
  EXPECT_EQ(one, l.head());
  EXPECT_EQ(seven, l.tail());
  EXPECT_EQ(seven, l.inquire(1));
  EXPECT_EQ(nullptr, l.inquire(2));
  // A position of -1 gives the head, while a position past the end gives null. In an empty list -1
  // gives null as well.
  EXPECT_EQ(one, l.inquire(-1));
  EXPECT_EQ(&l, one->vlist());
  EXPECT_EQ(seven, one->next());
  EXPECT_EQ(nullptr, one->prev());
  // Called on an element, head() and tail() give the ends of the whole list it is in, not its
  // neighbours.
  EXPECT_EQ(one, seven->head());
  EXPECT_EQ(seven, one->tail());
  VList empty;
  EXPECT_EQ(nullptr, empty.inquire(-1));
  EXPECT_EQ(nullptr, empty.head());
}

TEST(VList, EveryKindStoresItsCode) {
  VList l;
  // Only the addresses of these two are used. They go in with flag 1 (borrowed), so the list does
  // not try to release stack memory when it is destroyed; the containers below go in with flag 0
  // and are released with it.
  int o, m;
  EXPECT_EQ(VTYPE_NULL, l.append()->vtype());
  EXPECT_EQ('A', l.append((s8)1)->vtype());
  EXPECT_EQ('B', l.append((s16)1)->vtype());
  EXPECT_EQ('C', l.append((s32)1)->vtype());
  EXPECT_EQ('F', l.append("lit", 1)->vtype());
  VElem* blob = l.append(static_cast<void*>(&o), 1);
  EXPECT_EQ('G', blob->vtype());
  // A blob does not know its own length: the size stays 0 until someone sets it.
  EXPECT_EQ(0, blob->size());
  EXPECT_EQ('I', l.append(new VList(), 0)->vtype());
  EXPECT_EQ('J', l.append(new NVList(), 0)->vtype());
  EXPECT_EQ('K', l.append(new ValueArray(1), 0)->vtype());
  EXPECT_EQ('S', l.append(reinterpret_cast<MsgStruct*>(&m), 1)->vtype());
  EXPECT_EQ('T', l.append(reinterpret_cast<BusinessObject*>(&o), 1)->vtype());
  EXPECT_EQ('C', l.insert((s32)0)->vtype());
  // Eleven appends and the one insert just above make 12.
  EXPECT_EQ(12, l.count());
}

TEST(VList, ElementLevelAppendAndInsert) {
  VList l;
  VElem* mid = l.append((s32)2);
  // An element adds directly beside itself, not at the ends of the list. The contents go 2, then 2
  // 3, then 1 2 3, and the last append puts "x" right after 2: 1 2 x 3.
  mid->append((s32)3);
  mid->insert((s32)1);
  mid->append("x", 1);
  ASSERT_EQ(4, l.count());
  EXPECT_EQ(1, l.inquire(0)->gets32());
  EXPECT_EQ(2, l.inquire(1)->gets32());
  EXPECT_STREQ("x", l.inquire(2)->getstr());
  EXPECT_EQ(3, l.inquire(3)->gets32());
}

TEST(VListDeathTest, ElementOutsideAListCannotAddNeighbours) {
  // The element is built inside the death statement, so the assertion ends only the child process.
  // The parentheses are escaped because the message is matched as a regular expression.
  EXPECT_DEATH({ VElem e; e.append((s32)1); }, "expression \\(_dlink.dlist\\(\\) != NULL\\)");
}

TEST(VList, OwnedStringsAreFreedBorrowedSurvive) {
  char* borrowed = heap_copy("stay");
  VList* l = new VList();
  l->append(borrowed, 1);
  l->append(heap_copy("go"), 0);
  // Both counts are read after everything is allocated, so the differences below come from the
  // delete alone: one string ("go") and two elements. "stay" was added with flag 1 and has to be
  // freed by the test.
  s32 misc = zeb_mem.count(MEM_MISC);
  s32 elems = zeb_mem.count(MEM_VELEM);
  delete l;
  EXPECT_EQ(misc - 1, zeb_mem.count(MEM_MISC));
  EXPECT_EQ(elems - 2, zeb_mem.count(MEM_VELEM));
  EXPECT_STREQ("stay", borrowed);
  delete[] borrowed;
}

TEST(VList, DestroyingAnElementTakesItOut) {
  VList l;
  l.append((s32)1);
  VElem* two = l.append((s32)2);
  l.append((s32)3);
  // Deleting an element also unlinks it. The list then holds 1 and 3, joined to each other, so the
  // head's next element is 3.
  delete two;
  ASSERT_EQ(2, l.count());
  EXPECT_EQ(3, l.head()->next()->gets32());
}

TEST(VList, InquireStrFindsStringsOnly) {
  VList l;
  l.append((s32)5);
  VElem* s = l.append("5", 1);
  VElem* abc = l.append("Abc", 1);
  // The number 5 stands first but is passed over, since only string elements are looked at. The
  // second argument asks for an exact match of case.
  EXPECT_EQ(s, l.inquire_str("5", true));
  EXPECT_EQ(abc, l.inquire_str("abc", false));
  EXPECT_EQ(nullptr, l.inquire_str("abc", true));
  EXPECT_DEATH(l.inquire_str(nullptr, false), "expression \\(name != NULL\\)");
}

TEST(VList, DeepDupCopiesValuesAndDropsUncopyableKinds) {
  VList l;
  l.append(heap_copy("a"), 0);
  l.append((s32)5);
  l.append(new ValueArray(2), 0);
  VList* inner = l.append(new VList(), 0)->getvlist();
  inner->append(heap_copy("deep"), 0);
  VList* c = l.deep_dup();
  // The array cannot be copied, but its place is kept as a null value. That is why the copy still
  // counts 4 and position 3 still finds the inner list.
  ASSERT_EQ(4, c->count());
  EXPECT_STREQ("a", c->inquire(0)->getstr());
  // Different addresses with equal text show that the copy has its own buffer. With a shared one,
  // both lists would free the same string.
  EXPECT_NE(l.inquire(0)->getstr(), c->inquire(0)->getstr());
  EXPECT_EQ(5, c->inquire(1)->gets32());
  EXPECT_EQ(VTYPE_NULL, c->inquire(2)->vtype());
  ASSERT_EQ('I', c->inquire(3)->vtype());
  EXPECT_NE(inner, c->inquire(3)->getvlist());
  EXPECT_STREQ("deep", c->inquire(3)->getvlist()->head()->getstr());
  delete c;
  VList empty;
  VList* e = empty.deep_dup();
  // An empty source gives a new empty list, not null, and the caller has to delete it too.
  EXPECT_EQ(0, e->count());
  delete e;
}

TEST(VList, Compare) {
  VList* a = strings({"x", "Y"});
  VList* b = strings({"x", "y"});
  VList* shorter = strings({"x"});
  VList* first_differs = strings({"z", "Y"});
  // compare gives 1 for equal and 0 for different. Lists of different length differ even where the
  // shorter one matches the start of the longer.
  EXPECT_EQ(0, a->compare(shorter, 0, false));
  EXPECT_EQ(1, a->compare(b, 0, false));
  EXPECT_EQ(0, a->compare(b, 0, true));
  // The second argument is the number of leading elements to leave out, the third makes case
  // count. With skip 0 "x" meets "z" and the lists differ; skip 1 leaves "Y" against "Y"; skip 2
  // leaves nothing to compare, which is equal. A skip of 3 is more than the 2 elements and
  // asserts.
  EXPECT_EQ(0, a->compare(first_differs, 0, true));
  EXPECT_EQ(1, a->compare(first_differs, 1, true));
  EXPECT_EQ(1, a->compare(first_differs, 2, true));
  EXPECT_DEATH(a->compare(b, 3, false), "expression \\(count\\(\\) >= skip\\)");
  delete a;
  delete b;
  delete shorter;
  delete first_differs;
}

TEST(VList, ConcatBuildsChunksOf255) {
  VList l;
  // 300 characters fill one chunk of 255 and put 45 in a second. bal() is the room left in a
  // chunk: 255 - 45 = 210. Ten more characters go into the same chunk and leave 200.
  std::string first(300, 'a');
  l.concat(first.c_str());
  ASSERT_EQ(2, l.count());
  EXPECT_EQ(255u, strlen(l.head()->getstr()));
  EXPECT_EQ(0, l.head()->bal());
  EXPECT_EQ(45u, strlen(l.tail()->getstr()));
  EXPECT_EQ(210, l.tail()->bal());
  l.concat("0123456789");
  ASSERT_EQ(2, l.count());
  EXPECT_EQ(200, l.tail()->bal());
  // Empty text adds no element and uses no room.
  l.concat("");
  EXPECT_EQ(200, l.tail()->bal());
  EXPECT_EQ(first + "0123456789", take(l.collapse()));
}

TEST(VList, ConcatAfterOrdinaryStringStartsNewChunk) {
  VList l;
  l.append("plain", 1);
  l.append((s32)4);
  l.append("tail", 1);
  // A string put in by append has no room to grow, so "more" opens a fourth element with 255 - 4 =
  // 251 free. Were "tail" extended in place, a borrowed literal would be written to.
  l.concat("more");
  ASSERT_EQ(4, l.count());
  EXPECT_STREQ("tail", l.inquire(2)->getstr());
  EXPECT_EQ(251, l.tail()->bal());
  // collapse joins the strings and passes over the number 4. Called on an element, it starts there
  // and runs to the end of the list.
  EXPECT_EQ("plaintailmore", take(l.collapse()));
  EXPECT_EQ("tailmore", take(l.inquire(2)->collapse()));
}

TEST(VList, ConcatThenCollapseReproducesAnySequence) {
  VList l;
  std::string expected;
  for (int i = 0; i < 200; i++) {
    // The lengths climb in steps of 7 from 0 to 294 and start again at i = 43, because 43 * 7 =
    // 301. The run thus covers empty texts, texts that fit the open chunk and texts longer than a
    // whole chunk. The letter changes at each step, so lost or swapped pieces show up.
    std::string text((size_t)(i * 7 % 301), (char)('a' + i % 26));
    l.concat(text.c_str());
    expected += text;
  }
  EXPECT_EQ(expected, take(l.collapse()));
  VList empty;
  EXPECT_EQ("", take(empty.collapse()));
}

TEST(VList, ConvertStrListToStr) {
  VList* l = strings({"a", "b", "c"});
  EXPECT_EQ("a b c", take(l->convertStrListToStr()));
  l->append((s32)1);
  // One element that is not a string makes the whole conversion give null, whereas an empty list
  // gives an empty string.
  EXPECT_EQ(nullptr, l->convertStrListToStr());
  delete l;
  VList empty;
  EXPECT_EQ("", take(empty.convertStrListToStr()));
}

TEST(VList, ConvertStrListToStrStopsAtTheBuffer) {
  VList l;
  std::string big(3000, 'x'), mid(1093, 'y'), small(1100, 'z');
  l.append(big.c_str(), 1);    // 3001 used
  l.append(mid.c_str(), 1);    // 3001 + 1093 + 2 = 4096: still fits
  l.append("q", 1);            // would pass 4096: stop
  std::string out = take(l.convertStrListToStr());
  EXPECT_EQ(big + " " + mid, out);
  // 3000 + 1 space + 1093 = 4094 characters. "q" is left out whole rather than cut.
  EXPECT_EQ(4094u, out.size());
}

TEST(VList, ConverttoStringWritesArgumentsAndStopsAfterUserNames) {
  VList l;
  l.append((s32)3);
  l.append("UserNames", 1);
  l.append("x", 1);
  // Each argument is written with a space on both sides, hence the two spaces between neighbours.
  // With 1 the output ends once "UserNames" has been written; with 0 that word has no special
  // effect and "x" follows.
  EXPECT_EQ(" 3  UserNames ", take(l.converttoString(1)));
  EXPECT_EQ(" 3  UserNames  x ", take(l.converttoString(0)));
  VList other;
  other.append(new VList(), 0);  // other kinds are skipped
  other.append("a", 1);
  EXPECT_EQ(" a ", take(other.converttoString(0)));
}

TEST(VList, ConverttoStringIsBoundedBy4095Characters) {
  VList l;
  std::string big(4000, 'w'), next(95, 'n');
  l.append(big.c_str(), 1);   // 4002 used
  l.append(next.c_str(), 1);  // 4002 + 95 > 4096: stop before it
  std::string out = take(l.converttoString(0));
  ASSERT_EQ(4002u, out.size());
  EXPECT_EQ(" " + big + " ", out);
  VList cut;
  std::string almost(4090, 'v');
  cut.append(almost.c_str(), 1);  // 4092 used
  // 4092 + 3 is within 4096, so "abc" is accepted, but its leading space brings the text to 4093
  // and only two letters fit before 4095. The result ends in " ab", and "never" finds no room.
  cut.append("abc", 1);           // passes the length test, not the buffer: cut
  cut.append("never", 1);
  out = take(cut.converttoString(0));
  ASSERT_EQ(4095u, out.size());
  EXPECT_EQ(" " + almost + "  ab", out);
}

namespace {
// Name filter for the conversion below: true lets a string become a name, false leaves it out.
bool not_skip(const char* s) { return strcmp(s, "skip") != 0; }
}  // namespace

TEST(VList, ConvertToNVListCopiesNamesOnce) {
  VList* l = strings({"b", "a", "B"});
  l->append((s32)9);
  // "B" equals "b" when case is ignored, so it adds no second entry, and the number 9 cannot be a
  // name. Two names remain, in source order, each with a 32-bit zero as its value.
  NVList* n = l->convertToNVList(false, nullptr);
  ASSERT_NE(nullptr, n);
  ASSERT_EQ(2, n->count());
  EXPECT_STREQ("b", n->head()->name());
  EXPECT_STREQ("a", n->tail()->name());
  EXPECT_EQ('C', n->head()->vtype());
  EXPECT_EQ(0, n->head()->gets32());
  // Without the move flag the names are copies, so the two lists can be deleted in either order.
  EXPECT_NE(l->head()->getstr(), n->head()->name());
  EXPECT_FALSE(n->get_name_ref());
  delete n;
  delete l;
  VList numbers;
  numbers.append((s32)1);
  // A list with no string in it gives null, not an empty name list.
  EXPECT_EQ(nullptr, numbers.convertToNVList(false, nullptr));
}

TEST(VList, ConvertToNVListMoveHandsStringsOverOnce) {
  VList* l = strings({"b", "skip", "a", "B"});
  // The address is kept to prove below that the string was handed over and not copied.
  const char* b = l->head()->getstr();
  s32 misc = zeb_mem.count(MEM_MISC);
  NVList* n = l->convertToNVList(true, not_skip);
  ASSERT_EQ(2, n->count());
  EXPECT_EQ(b, n->head()->name());  // the very string
  EXPECT_EQ(0, n->head()->name_ref());
  // The hand-over sets the flag of the source element to 1. The source still points at the string
  // but no longer frees it; with the flag left at 0, both lists would release it.
  EXPECT_EQ(1, l->head()->ref());
  EXPECT_EQ(0, l->inquire(1)->ref());  // filtered out: stays with the source
  EXPECT_EQ(0, l->inquire(3)->ref());  // skipped as present: stays too
  EXPECT_FALSE(n->get_name_ref());
  // The source goes first and frees only "skip" and "B". The name must still be readable
  // afterwards, and deleting the name list then frees "b" and "a".
  delete l;
  EXPECT_STREQ("b", n->head()->name());
  delete n;
  // Four strings, each released exactly once; the name list's own blocks are gone too.
  EXPECT_EQ(misc - 4, zeb_mem.count(MEM_MISC));
}

TEST(VList, Print) {
  VList l;
  l.append((s32)4);
  l.append("s", 1);
  // Capturing has to begin before print() and ends when the text is fetched, so nothing else may
  // print in between.
  testing::internal::CaptureStdout();
  l.print();
  EXPECT_EQ(
      "VTYPE_VLIST \n\t\tBegin elements are ...\nVTYPE_S32 (4)\nVTYPE_STR (s)\n\t\tEnd elements are ... (for VLIST)\n",
      testing::internal::GetCapturedStdout());
}
