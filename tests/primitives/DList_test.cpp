// Intrusive list: placement, unlinking, concatenation, assertions and dumps.
#include "DList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<DLink*> walk(const DList& l) {
  std::vector<DLink*> out;
  for (DLink* x = l.head(); x; x = x->next()) out.push_back(x);
  return out;
}

// Checks the invariants every list must keep.
void expect_consistent(const DList& l) {
  std::vector<DLink*> links = walk(l);
  // ASSERT_EQ leaves just this helper, not the test that called it. It comes first because the
  // checks below rely on links matching the list.
  ASSERT_EQ((size_t)l.count(), links.size());
  if (links.empty()) {
    EXPECT_EQ(nullptr, l.head());
    EXPECT_EQ(nullptr, l.tail());
    return;
  }
  EXPECT_EQ(nullptr, l.head()->prev());
  EXPECT_EQ(nullptr, l.tail()->next());
  EXPECT_EQ(links.back(), l.tail());
  for (size_t i = 0; i < links.size(); i++) {
    // A link points back to its list, so moving it to another list has to change this pointer too.
    EXPECT_EQ(&l, links[i]->dlist());
    if (i > 0) {
      EXPECT_EQ(links[i - 1], links[i]->prev());
    }
  }
}

}  // namespace

TEST(DList, AppendThreeGivesHeadMiddleTail) {
  DList l;
  DLink a, b, c;
  l.append(&a);
  l.append(&b);
  l.append(&c);
  EXPECT_EQ(3, l.count());
  EXPECT_EQ((std::vector<DLink*>{&a, &b, &c}), walk(l));
  expect_consistent(l);
  while (l.head()) l.head()->unlink();
}

TEST(DList, InsertAndLinkLevelPlacement) {
  DList l(reinterpret_cast<void*>(0x10));
  EXPECT_EQ(reinterpret_cast<void*>(0x10), l.object());
  DLink a, b, c, d, e;
  l.insert(&b);   // b
  l.insert(&a);   // a b
  // Called on a link, append places the new link after it and insert places it before it, without
  // naming the list.
  b.append(&d);   // a b d
  d.insert(&c);   // a b c d
  d.append(&e);   // a b c d e
  EXPECT_EQ((std::vector<DLink*>{&a, &b, &c, &d, &e}), walk(l));
  expect_consistent(l);
  EXPECT_EQ(&a, c.head());
  EXPECT_EQ(&e, c.tail());
  while (l.head()) l.head()->unlink();
}

TEST(DList, UnlinkOnlyLinkEmptiesList) {
  DList l;
  DLink a;
  l.append(&a);
  EXPECT_EQ(nullptr, a.unlink());
  EXPECT_EQ(0, l.count());
  EXPECT_EQ(nullptr, l.head());
  EXPECT_EQ(nullptr, l.tail());
  EXPECT_EQ(nullptr, a.dlist());
}

TEST(DList, UnlinkMiddleHeadAndTail) {
  DList l;
  DLink a, b, c, d;
  for (DLink* x : {&a, &b, &c, &d}) l.append(x);
  // unlink() returns the link that followed, here c, and null when the tail goes, as with d below.
  EXPECT_EQ(&c, b.unlink());
  EXPECT_EQ(&c, b.next());  // an unlinked link keeps its old neighbours
  expect_consistent(l);
  EXPECT_EQ(&c, a.unlink());
  expect_consistent(l);
  EXPECT_EQ(nullptr, d.unlink());
  expect_consistent(l);
  EXPECT_EQ((std::vector<DLink*>{&c}), walk(l));
  c.unlink();
}

TEST(DList, DestroyingALinkTakesItOut) {
  DList l;
  DLink a;
  {
    // The inner scope ends b while the list still lives: its destructor has to unlink it, which
    // makes a the tail again.
    DLink b;
    l.append(&a);
    l.append(&b);
  }
  EXPECT_EQ(1, l.count());
  EXPECT_EQ(&a, l.tail());
  expect_consistent(l);
  a.unlink();
}

TEST(DList, InsertAt) {
  DList l;
  DLink a, b, c;
  l.append(&a);
  // A null location means the end of the list; otherwise the new link goes before the location. So
  // a becomes a, b and then c, a, b.
  l.insert_at(&b, nullptr);
  EXPECT_EQ(&b, l.tail());
  l.insert_at(&c, l.head());
  EXPECT_EQ(&c, l.head());
  EXPECT_EQ((std::vector<DLink*>{&c, &a, &b}), walk(l));
  expect_consistent(l);
  while (l.head()) l.head()->unlink();
}

TEST(DList, NewLinksCarryObjects) {
  DList l;
  int x, y;
  s32 links = zeb_mem.count(MEM_DLINK);
  // An int pointer selects the overload that allocates a link to carry the object, instead of
  // linking in one of the caller's. Such links have to be deleted; unlinking alone would leave
  // them allocated.
  DLink* lx = l.append(&x);
  DLink* ly = l.insert(&y);
  DLink* lz = l.append();
  EXPECT_EQ(links + 3, zeb_mem.count(MEM_DLINK));
  EXPECT_EQ(&x, lx->object());
  EXPECT_EQ(&y, ly->object());
  EXPECT_EQ(nullptr, lz->object());
  EXPECT_EQ((std::vector<DLink*>{ly, lx, lz}), walk(l));
  while (l.head()) delete l.head();
  EXPECT_EQ(links, zeb_mem.count(MEM_DLINK));
}

TEST(DList, Dlistcat) {
  DList to, from, empty;
  DLink a, b, c;
  to.append(&a);
  to.dlistcat(&empty);
  EXPECT_EQ(1, to.count());
  from.append(&b);
  from.append(&c);
  // The links themselves move over: from is left empty, and expect_consistent checks that b and c
  // now name to as their list.
  to.dlistcat(&from);
  EXPECT_EQ((std::vector<DLink*>{&a, &b, &c}), walk(to));
  EXPECT_EQ(0, from.count());
  EXPECT_EQ(nullptr, from.head());
  expect_consistent(to);
  expect_consistent(from);
  while (to.head()) to.head()->unlink();
}

TEST(DList, FreeLinkHasNoHead) {
  DLink a;
  EXPECT_EQ(nullptr, a.head());
  EXPECT_EQ(nullptr, a.tail());
  EXPECT_EQ(nullptr, a.dlist());
}

TEST(DListDeathTest, MisuseIsAnAssertion) {
  // The cast picks the overload that takes a link over the one that takes an object.
  EXPECT_DEATH({ DList l; l.append(static_cast<DLink*>(nullptr)); }, "expression \\(dlink != NULL\\)");
  EXPECT_DEATH(
      {
        DList l;
        DLink a;
        l.append(&a);
        l.insert(&a);
      },
      "expression \\(dlink->_dlist == NULL\\)");
  EXPECT_DEATH(
      {
        DLink a;
        DLink b;
        a.append(&b);
      },
      "expression \\(_dlist != NULL\\)");
  EXPECT_DEATH({ DLink a; a.unlink(); }, "expression \\(_dlist != NULL\\)");
  // The location has to belong to the list called: a is in l1, so l2 refuses it.
  EXPECT_DEATH(
      {
        DList l1;
        DList l2;
        DLink a;
        DLink b;
        l1.append(&a);
        l2.insert_at(&b, &a);
      },
      "expression \\(location->_dlist == this\\)");
}

TEST(DList, PrintDump) {
  char buf[4096] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends the text.
  // fclose() flushes the dump, so buf is read after it.
  FILE* f = fmemopen(buf, sizeof buf - 1, "w");
  DList l;
  l.print("empty", f, 1);
  fclose(f);
  char expected[512];
  snprintf(expected, sizeof expected,
           "    DList(empty) {\n        this=%p\ncount=0x0\n        _head=0x0\n        _tail=0x0\n    }\n", (void*)&l);
  EXPECT_STREQ(expected, buf);

  DLink a(reinterpret_cast<void*>(0x40));
  l.append(&a);
  memset(buf, 0, sizeof buf);
  f = fmemopen(buf, sizeof buf - 1, "w");
  a.print("x", f, 0);
  fclose(f);
  // The null pointers go through %p here, so the expected text takes the C library's spelling of
  // null, while the list dump above spells it 0x0.
  snprintf(expected, sizeof expected,
           "DLink(x) {\n    this=%p\n    _dlist=%p\n    _object=%p\n    _next=%p\n    _prev=%p\n}\n", (void*)&a,
           (void*)&l, (void*)0x40, (void*)nullptr, (void*)nullptr);
  EXPECT_STREQ(expected, buf);
  a.unlink();
}
