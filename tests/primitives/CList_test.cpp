// Ring of strings: writing around the ring, positional writes, reading oldest
// first and release of the written strings.
#include "CList.h"

#include "HeapText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The ring read oldest first; "-" for a slot not written yet.
std::vector<std::string> oldest_first(const CList& r) {
  std::vector<std::string> out;
  // The walk is bounded by count(), because next() leads from the tail back to the head instead of
  // ending in null. With a count of 0 the body does not run, so the head is not dereferenced.
  CElem* e = r.head();
  for (s32 i = 0; i < r.count(); i++, e = e->next()) out.push_back(e->vtype() == VTYPE_STR ? e->getstr() : "-");
  return out;
}

}  // namespace

TEST(CList, RingIsClosed) {
  CList r(3);
  EXPECT_EQ(3, r.count());
  EXPECT_EQ(r.head(), r.tail()->next());
  EXPECT_EQ(r.tail(), r.head()->prev());
  EXPECT_EQ(&r, r.head()->clist());
  EXPECT_EQ(r.head(), r.tail()->head());
  EXPECT_EQ(r.tail(), r.head()->tail());
  for (CElem* e = r.head(); e != r.tail(); e = e->next()) EXPECT_EQ(VTYPE_NULL, e->vtype());
}

TEST(CList, WritingAroundOverwritesTheOldest) {
  CList r(3);
  for (const char* s : {"a", "b", "c"}) ASSERT_NE(nullptr, r.write(heap_copy(s)));
  EXPECT_STREQ("a", r.head()->getstr());
  EXPECT_STREQ("c", r.tail()->getstr());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), oldest_first(r));
  // The ring is full, so the fourth write takes the slot of the oldest string, a. That slot
  // becomes the tail and the head moves on to b.
  CElem* d = r.write(heap_copy("d"));
  EXPECT_STREQ("d", d->getstr());
  EXPECT_EQ(d, r.tail());
  EXPECT_STREQ("b", r.head()->getstr());
  EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), oldest_first(r));
  r.write(heap_copy("e"));
  EXPECT_EQ((std::vector<std::string>{"c", "d", "e"}), oldest_first(r));
  // Ten writes into three slots go around more than three times, and just the last three strings
  // survive: 7, 8 and 9.
  for (int i = 0; i < 10; i++) r.write(heap_copy(std::to_string(i).c_str()));
  EXPECT_EQ((std::vector<std::string>{"7", "8", "9"}), oldest_first(r));
}

TEST(CList, PartlyWrittenRing) {
  CList r(3);
  r.write(heap_copy("a"));
  EXPECT_EQ((std::vector<std::string>{"a", "-", "-"}), oldest_first(r));
}

TEST(CList, ReadByPosition) {
  CList r(3);
  // Positions run from 0 at the head to count() - 1 at the tail. A position past the end gives
  // null, but -1 gives the head.
  EXPECT_EQ(r.head(), r.read(0));
  EXPECT_EQ(r.tail(), r.read(2));
  EXPECT_EQ(nullptr, r.read(3));
  EXPECT_EQ(r.head(), r.read(-1));
}

TEST(CList, PositionalWriteToTailRotates) {
  CList r(3);
  for (const char* s : {"a", "b", "c"}) r.write(heap_copy(s));
  CElem* old_head = r.head();
  // Position 2 is the tail here. From a, b, c the head moves on to b and the old head becomes the
  // tail, so the order reads b, c, a, and x stands where c was.
  CElem* w = r.write(heap_copy("x"), 2);
  ASSERT_NE(nullptr, w);
  EXPECT_STREQ("x", w->getstr());
  EXPECT_EQ(old_head, r.tail());
  EXPECT_EQ((std::vector<std::string>{"b", "x", "a"}), oldest_first(r));
  char* never = heap_copy("never");
  EXPECT_EQ(nullptr, r.write(never, 3));  // nothing stored: still the caller's
  delete[] never;
  // A write to position 0 replaces b in place; nothing rotates, so x and a keep their positions.
  CElem* h = r.write(heap_copy("y"), 0);
  EXPECT_EQ(h, r.head());
  EXPECT_EQ((std::vector<std::string>{"y", "x", "a"}), oldest_first(r));
}

TEST(CList, StringsAreReleased) {
  s32 misc = zeb_mem.count(MEM_MISC), elems = zeb_mem.count(MEM_CELEM);
  CList* r = new CList(4);
  EXPECT_EQ(elems + 4, zeb_mem.count(MEM_CELEM));
  // Nine strings go through four slots: five are replaced on the way and four are left for the
  // destructor.
  for (int i = 0; i < 9; i++) r->write(heap_copy("line"));
  EXPECT_EQ(misc + 4, zeb_mem.count(MEM_MISC));  // overwritten lines are freed at once
  delete r;
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
  EXPECT_EQ(elems, zeb_mem.count(MEM_CELEM));
}

TEST(CList, SingleSlotAndEmptyRing) {
  CList one(1);
  one.write(heap_copy("a"));
  one.write(heap_copy("b"));
  EXPECT_EQ((std::vector<std::string>{"b"}), oldest_first(one));
  EXPECT_EQ(one.head(), one.head()->next());
  CList none(0);
  EXPECT_EQ(0, none.count());
  char* t = heap_copy("t");
  // No slot can take the string, so the write returns null and the caller still has to free it.
  EXPECT_EQ(nullptr, none.write(t));
  delete[] t;
  EXPECT_EQ(nullptr, none.read(0));
}

TEST(CList, ElementValueAccessors) {
  CList r(2);
  CElem* e = r.head();
  e->set((s32)5);
  EXPECT_EQ(5, e->gets32());
  e->set_vscope(host_specific);
  EXPECT_EQ(host_specific, e->vscope());
  e->set();
  EXPECT_EQ(VTYPE_NULL, e->vtype());
}

TEST(CList, SlotsAddedToAClosedRingAreReleasedWithIt) {
  s32 elems = zeb_mem.count(MEM_CELEM), misc = zeb_mem.count(MEM_MISC);
  CList* r = new CList(3);
  CElem* head = r->head();
  CElem* tail = r->tail();
  r->append();
  r->insert();
  // The 0 hands the string to the element; the final MEM_MISC check would fail if it were not
  // released.
  head->append()->set(heap_copy("x"), 0);
  EXPECT_EQ(6, r->count());
  EXPECT_EQ(head, r->head());  // head and tail stay where they were
  EXPECT_EQ(tail, r->tail());
  // Still one ring of six slots, both ways round.
  CElem* e = head;
  for (int i = 0; i < 6; i++) e = e->next();
  EXPECT_EQ(head, e);
  for (int i = 0; i < 6; i++) e = e->prev();
  EXPECT_EQ(head, e);
  for (int i = 0; i < 8; i++) r->write(heap_copy("line"));
  delete r;
  EXPECT_EQ(elems, zeb_mem.count(MEM_CELEM));
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
}
