// Name-value lists: case rules, result codes, key-sorted lists and binary
// search, anchors, moving elements, deep copy and comparison.
#include "NVList.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HeapText.h"
#include "VList.h"

namespace {

// Copies the names into strings in link order, head to tail, so one comparison checks both
// membership and order, and the result does not depend on the elements staying alive.
std::vector<std::string> names(const NVList& l) {
  std::vector<std::string> out;
  for (NVElem* e = l.head(); e; e = e->next()) out.push_back(e->name());
  return out;
}

// Adds with the look-up off (last argument false), so repeated names are all kept: {"b", 2}, {"b",
// 3} gives two elements. The caller owns the returned list and deletes it.
NVList* numbers(std::initializer_list<std::pair<const char*, s32>> items) {
  NVList* l = new NVList();
  for (auto& it : items) l->append(it.first, it.second, nullptr, false);
  return l;
}

}  // namespace

// The result codes used throughout: 1 means added, 2 means the name is already present, 3 means
// the name to remove or the anchor is not there. On 2 the out pointer is set to the element
// already in the list, whose name and value stay as they were.
TEST(NVList, DefaultListIgnoresCaseAndRefusesPresentName) {
  NVList l;
  NVElem* first = nullptr;
  NVElem* out = nullptr;
  EXPECT_EQ(1, l.append("Name", (s32)1, &first, true));
  EXPECT_EQ(2, l.append("NAME", (s32)2, &out, true));
  EXPECT_EQ(first, out);
  ASSERT_EQ(1, l.count());
  EXPECT_STREQ("Name", l.head()->name());
  EXPECT_EQ(1, l.head()->gets32());
  EXPECT_EQ(first, l.inquire("nAmE", false));
  EXPECT_EQ(nullptr, l.inquire("nAmE", true));  // the caller may ask for case
  EXPECT_EQ(&l, first->getNVList());
}

TEST(NVList, RefusedValueStaysTheCallers) {
  NVList l;
  l.append("a", (s32)0, nullptr, true);
  char* s = heap_copy("mine");
  // Taken once the text exists, so the baseline already includes it. The two refused adds must
  // neither free the text nor leave a copy behind, and the caller still has to delete it.
  s32 misc = zeb_mem.count(MEM_MISC);
  EXPECT_EQ(2, l.append("A", s, 0, nullptr, true));
  EXPECT_EQ(2, l.insert("a", s, 0, nullptr, true));
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
  EXPECT_STREQ("mine", s);
  delete[] s;
}

// With the last argument false no look-up is made, so names that differ only by case can stand
// side by side; a later inquiry returns the earlier one.
TEST(NVList, WithoutInquiryDuplicatesAreAddedAndFirstIsFound) {
  NVList l;
  NVElem* first = nullptr;
  l.append("Name", (s32)1, &first, false);
  EXPECT_EQ(1, l.append("NAME", (s32)2, nullptr, false));
  EXPECT_EQ(2, l.count());
  EXPECT_EQ(first, l.inquire("name", false));
}

TEST(NVList, CaseSensitiveList) {
  // The first constructor argument makes names case sensitive, the second marks the list as a key
  // list. Here "Name" and "NAME" are different names, so the look-up before the second add finds
  // nothing.
  NVList l(true, false);
  EXPECT_TRUE(l.get_sensitive());
  EXPECT_FALSE(l.is_key_list());
  EXPECT_EQ(1, l.append("Name", (s32)1, nullptr, true));
  EXPECT_EQ(1, l.append("NAME", (s32)2, nullptr, true));
  EXPECT_EQ(2, l.count());
  EXPECT_EQ(nullptr, l.inquire("name", false));
  EXPECT_EQ(2, l.inquire("NAME", false)->gets32());
}

TEST(NVList, AppendAtTailInsertAtHeadEveryKind) {
  NVList l;
  int o, m;
  NVElem* e = nullptr;
  l.append("none", nullptr, true);
  l.append("s8", (s8)1, nullptr, true);
  l.append("s16", (s16)2, nullptr, true);
  l.append("s32", (s32)3, nullptr, true);
  l.append("str", heap_copy("x"), 0, nullptr, true);
  // The 1 before the out pointer marks the value as borrowed, which keeps the list from freeing a
  // stack variable. Values passed with 0 just above and below belong to the list from here on.
  l.append("ptr", static_cast<void*>(&o), 1, nullptr, true);
  l.append("vl", new VList(), 0, nullptr, true);
  l.append("nv", new NVList(), 0, nullptr, true);
  l.append("ar", new ValueArray(1), 0, nullptr, true);
  // Only the type code of this element and the next is checked, so the address of an int will do;
  // it is not read as the type it is cast to.
  l.append("msg", reinterpret_cast<MsgStruct*>(&m), 1, nullptr, true);
  l.append("obj", reinterpret_cast<BusinessObject*>(&o), 1, &e, true);
  EXPECT_EQ('T', e->vtype());
  l.insert("first", (s32)0, &e, true);
  EXPECT_EQ(e, l.head());
  // Passing a ValueElem copies its value. The pointers must differ, since src is destroyed before
  // the list and a shared text would then be freed twice.
  ValueElem src(heap_copy("copied"), 0);
  l.append("deep", &src, &e, true);
  EXPECT_NE(src.getstr(), e->getstr());
  EXPECT_STREQ("copied", e->getstr());
  // The codes in list order: the leading 'C' is "first", which insert put at the head, 0 is "none"
  // with no value, and the closing 'F' is the copied text.
  const char codes[] = {'C', 0, 'A', 'B', 'C', 'F', 'G', 'I', 'J', 'K', 'S', 'T', 'F'};
  // Must stop the test on failure, as the loop below indexes codes once per element.
  ASSERT_EQ(13, l.count());
  int i = 0;
  for (NVElem* x = l.head(); x; x = x->next()) EXPECT_EQ(codes[i++], x->vtype()) << x->name();
}

TEST(NVList, InquireByPositionAndNext) {
  NVList* l = numbers({{"a", 1}, {"b", 2}, {"c", 3}});
  // Positions count from zero. One past the end gives null, while a negative position gives the
  // head, or null when the list is empty.
  EXPECT_STREQ("b", l->inquire(1)->name());
  EXPECT_EQ(nullptr, l->inquire(3));
  EXPECT_EQ(l->head(), l->inquire(-4));
  NVElem* a = l->head();
  // Stepping from an element treats its argument differently from inquire: 0 is the element itself
  // and a negative step gives null rather than going back or stopping at the head.
  EXPECT_EQ(a, a->next(0));
  EXPECT_EQ(nullptr, a->next(-1));
  EXPECT_STREQ("c", a->next(2)->name());
  EXPECT_EQ(nullptr, a->next(3));
  EXPECT_EQ(nullptr, a->prev());
  delete l;
  NVList empty;
  EXPECT_EQ(nullptr, empty.inquire(-1));
}

TEST(NVList, KeySortedListKeepsOrderWhateverMemberAdds) {
  NVList l;
  // Set while the list is empty, so each add finds its own place. After this, append and insert no
  // longer mean tail and head: "b" is appended last and still lands between "a" and "c".
  l.set_key_sorted(true);
  EXPECT_TRUE(l.is_key_sorted());
  l.append("c", (s32)3, nullptr, true);
  l.insert("a", (s32)1, nullptr, true);
  l.append("b", (s32)2, nullptr, true);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names(l));
  // A non-null start value shows that the search really writes the pointer. On a miss it receives
  // the element the name would go before: "bb" gives "c", "0" gives "a", and "d", past the tail,
  // gives null.
  NVElem* ins = reinterpret_cast<NVElem*>(1);
  EXPECT_EQ(nullptr, l.binary_search("bb", &ins));
  EXPECT_STREQ("c", ins->name());
  EXPECT_EQ(nullptr, l.binary_search("d", &ins));
  EXPECT_EQ(nullptr, ins);
  EXPECT_EQ(nullptr, l.binary_search("0", &ins));
  EXPECT_STREQ("a", ins->name());
  EXPECT_EQ(l.inquire(1), l.binary_search("B", nullptr));
  EXPECT_EQ(2, l.inquire("B", true)->gets32());  // the list's own rule
}

TEST(NVList, KeySortedDuplicateWithoutInquiryGoesBeforeExisting) {
  NVList l;
  l.set_key_sorted(true);
  NVElem* old = nullptr;
  NVElem* fresh = nullptr;
  l.append("a", (s32)1, nullptr, true);
  l.append("m", (s32)1, &old, true);
  l.append("z", (s32)1, nullptr, true);
  EXPECT_EQ(2, l.append("M", (s32)2, nullptr, true));
  // The look-up is off, so the equal name goes in. It lands directly before its equal, not after
  // it, which is why a search or walk can meet the newer "M" first.
  EXPECT_EQ(1, l.append("M", (s32)2, &fresh, false));
  EXPECT_EQ(fresh, old->prev());
  EXPECT_EQ((std::vector<std::string>{"a", "M", "m", "z"}), names(l));
}

TEST(NVList, BinarySearchFindsEveryNameAndEveryGap) {
  // Sizes both odd and even, so every branch of the halving is taken.
  for (int n = 1; n <= 40; n++) {
    NVList l;
    l.set_key_sorted(true);
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) {
      char k[16];
      // Keys get even numbers, leaving each odd number as a gap to search for. They arrive in
      // ascending order through insert, so a list that ignored sorting would come out reversed and
      // fail the comparison below.
      snprintf(k, sizeof k, "k%03d", i * 2);
      keys.push_back(k);
      l.insert(k, (s32)i, nullptr, true);
    }
    ASSERT_EQ(keys, names(l));
    for (int i = 0; i < n; i++) {
      NVElem* ins = nullptr;
      NVElem* found = l.binary_search(keys[i].c_str(), &ins);
      ASSERT_NE(nullptr, found) << n << " " << keys[i];
      EXPECT_EQ(i, found->gets32());
      char gap[16];
      // The gap lies just above keys[i]. For i = 1 it is k003, between k002 and k004, so the
      // insertion point must be k004; above the last key there is no such element and it must be
      // null.
      snprintf(gap, sizeof gap, "k%03d", i * 2 + 1);
      EXPECT_EQ(nullptr, l.binary_search(gap, &ins)) << gap;
      if (i + 1 < n) {
        ASSERT_NE(nullptr, ins) << n << " " << gap;
        EXPECT_EQ(keys[i + 1], ins->name()) << n << " " << gap;
      } else {
        EXPECT_EQ(nullptr, ins);
      }
    }
  }
  NVList empty;
  // On an empty list the search leaves the caller's pointer unwritten, so a caller has to
  // initialise it before relying on it.
  NVElem* untouched = reinterpret_cast<NVElem*>(8);
  EXPECT_EQ(nullptr, empty.binary_search("x", &untouched));
  EXPECT_EQ(reinterpret_cast<NVElem*>(8), untouched);
}

TEST(NVList, WideInquireFallsBackToStar) {
  // Three cases: the first list has the star but no "x", the second has both and the real name
  // wins, the third has neither and gives null.
  NVList a, b, c;
  a.append("*", (s32)1, nullptr, true);
  a.append("y", (s32)2, nullptr, true);
  b.append("x", (s32)1, nullptr, true);
  b.append("*", (s32)2, nullptr, true);
  c.append("y", (s32)1, nullptr, true);
  EXPECT_STREQ("*", a.wide_inquire("x", false)->name());
  EXPECT_STREQ("x", b.wide_inquire("X", false)->name());
  EXPECT_EQ(nullptr, c.wide_inquire("x", false));
}

TEST(NVList, AnchoredAdding) {
  NVList l;
  l.append("a", (s32)1, nullptr, true);
  l.append("c", (s32)3, nullptr, true);
  NVElem* out = reinterpret_cast<NVElem*>(1);
  // An unknown anchor gives 3 and a null out pointer. A name already present gives 2 and also
  // null, unlike append, which hands back the existing element.
  EXPECT_EQ(3, l.insert_at("missing", "b", (s32)2, &out));
  EXPECT_EQ(nullptr, out);
  // Made non-null again so that the next check proves the second refusal writes null too.
  out = reinterpret_cast<NVElem*>(1);
  EXPECT_EQ(2, l.insert_at("c", "A", (s32)2, &out));
  EXPECT_EQ(nullptr, out);
  // insert_at puts the element directly before the anchor, append_at directly after it. That is
  // why "list" and then "array", both inserted at "a", end up in that order, with "array" next to
  // "a".
  EXPECT_EQ(1, l.insert_at("c", "b", (s32)2, &out));
  EXPECT_STREQ("b", out->name());
  int x;
  EXPECT_EQ(1, l.append_at("c", "d", static_cast<void*>(&x), 1, &out));
  EXPECT_EQ(1, l.insert_at("a", "list", new VList(), 0, &out));
  EXPECT_EQ(1, l.insert_at("a", "array", new ValueArray(1), 0, &out));
  EXPECT_EQ(1, l.insert_at("c", "blob", static_cast<void*>(&x), 1, &out));
  EXPECT_EQ((std::vector<std::string>{"list", "array", "a", "b", "blob", "c", "d"}), names(l));
}

TEST(NVList, AscendingInsertion) {
  NVList l;
  NVElem* out = nullptr;
  // This list does not have the key-sorted flag; insert_ascending finds the place itself, so the
  // order holds as long as the elements already there are ascending.
  for (const char* n : {"m", "c", "x", "a", "p"}) EXPECT_EQ(1, l.insert_ascending(n, new VList(), 0, &out, true));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "m", "p", "x"}), names(l));
  out = reinterpret_cast<NVElem*>(1);
  VList* refused = new VList();
  // A refusal leaves the out pointer untouched here, where insert_at sets it to null. The value
  // also stays with the caller, hence the delete below.
  EXPECT_EQ(2, l.insert_ascending("C", refused, 0, &out, true));
  EXPECT_EQ(reinterpret_cast<NVElem*>(1), out);
  delete refused;
  EXPECT_EQ(1, l.insert_ascending("n", new ValueArray(1), 0, &out, false));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "m", "n", "p", "x"}), names(l));
}

TEST(NVList, RemoveDetachAttach) {
  NVList* l = numbers({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(3, l->remove("zz"));
  EXPECT_EQ(1, l->remove("B"));
  EXPECT_EQ(2, l->count());

  NVList other;
  other.append("x", (s32)9, nullptr, true);
  // Detaching clears the list and both neighbour links and passes the element to the caller. An
  // element with a list set is refused by attach, so it has to be detached before it can move.
  NVElem* a = l->detach_nvelem("A", false);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(nullptr, a->getNVList());
  EXPECT_EQ(nullptr, a->next());
  EXPECT_EQ(nullptr, a->prev());
  EXPECT_EQ(1, l->count());
  EXPECT_EQ(nullptr, l->detach_nvelem("a", false));
  // In a list without the same name, the element goes to the tail and brings its name and value
  // along.
  EXPECT_EQ(a, other.attach_nvelem(a, 0, 0));
  EXPECT_EQ((std::vector<std::string>{"x", "a"}), names(other));
  EXPECT_EQ(1, other.tail()->gets32());
  EXPECT_EQ(nullptr, other.attach_nvelem(a, 0, 0));  // already in a list
  EXPECT_EQ(nullptr, other.attach_nvelem(nullptr, 0, 0));
  delete l;
}

TEST(NVList, DetachTakesOutOnlyItsOwnElement) {
  // The two "b" elements tell detaching by element from detaching by name: the second is given, so
  // the first, with value 2, must remain.
  NVList* l = numbers({{"a", 1}, {"b", 2}, {"b", 3}});
  NVList other;
  other.append("b", (s32)9, nullptr, false);
  EXPECT_EQ(nullptr, l->detach(other.head())) << "an element of another list";
  EXPECT_EQ(1, other.count());
  EXPECT_EQ(nullptr, l->detach(nullptr));
  NVElem* second_b = l->tail();
  EXPECT_EQ(second_b, l->detach(second_b)) << "the element given, not the first of its name";
  EXPECT_EQ(nullptr, second_b->getNVList());
  EXPECT_EQ(nullptr, second_b->next());
  EXPECT_EQ(nullptr, second_b->prev());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*l));
  EXPECT_EQ(2, l->inquire("b", false)->gets32());
  EXPECT_EQ(nullptr, l->detach(second_b)) << "no longer in the list";
  // The target already has a "b" with value 9. The arriving element replaces it, so the head now
  // holds 3.
  EXPECT_EQ(second_b, other.attach_nvelem(second_b, 0, 0));
  EXPECT_EQ(3, other.head()->gets32()) << "attached in place of the same name";
  delete l;
}

TEST(NVList, AttachReplacesSameNameInPlace) {
  NVList sorted;
  sorted.set_key_sorted(true);
  for (const char* n : {"a", "b", "c"}) sorted.append(n, (s32)1, nullptr, true);
  NVList src;
  src.append("B", (s32)7, nullptr, true);
  NVElem* b = src.detach_nvelem("b", false);
  // Taken after the element was detached, so it is already counted; the drop by one can only be
  // the replaced "b".
  s32 elems = zeb_mem.count(MEM_NVELEM);
  sorted.attach_nvelem(b, 1, 0);
  EXPECT_EQ(elems - 1, zeb_mem.count(MEM_NVELEM));  // the replaced element is freed
  // The name comes along with the element, so the spelling changes from "b" to "B". The place
  // stays the same because sorting puts it there.
  EXPECT_EQ((std::vector<std::string>{"a", "B", "c"}), names(sorted));
  EXPECT_EQ(7, sorted.inquire(1)->gets32());
  // The second argument of attach_nvelem ends up as the value's reference flag.
  EXPECT_EQ(1, sorted.inquire(1)->ref());

  NVList plain;
  for (const char* n : {"a", "b", "c"}) plain.append(n, (s32)1, nullptr, true);
  NVElem* moved = sorted.detach_nvelem("b", false);
  plain.attach_nvelem(moved, 0, 0);
  // Without sorting, the old "b" goes and the newcomer joins at the tail, so replacing a name
  // changes the order of an unsorted list.
  EXPECT_EQ((std::vector<std::string>{"a", "c", "B"}), names(plain));
}

TEST(NVList, NamesByReferenceSurviveTheList) {
  char* name = heap_copy("borrowed");
  NVList* l = new NVList();
  // The first argument makes later adds borrow the name pointer instead of copying the text; the
  // second says whether elements already in the list change as well. A borrowed name has to
  // outlive its element.
  l->set_name_ref(true, false);
  EXPECT_TRUE(l->get_name_ref());
  NVElem* e = nullptr;
  l->append(name, (s32)1, &e, true);
  EXPECT_EQ(name, e->name());
  EXPECT_EQ(1, e->name_ref());
  delete l;
  EXPECT_STREQ("borrowed", name);
  delete[] name;
}

TEST(NVList, SetNameRefCanUpdateExistingElements) {
  NVList l;
  l.append("a", (s32)1, nullptr, true);
  l.set_name_ref(true, false);
  EXPECT_EQ(0, l.head()->name_ref());
  char* keep = const_cast<char*>(l.head()->name());
  // Changes the flag on the element already in the list, whose text stays as it was. The flag is
  // turned back before the list goes, since a name marked as borrowed is left alone on
  // destruction.
  l.set_name_ref(true, true);
  EXPECT_EQ(1, l.head()->name_ref());
  l.set_name_ref(false, true);
  EXPECT_EQ(0, l.head()->name_ref());
  EXPECT_STREQ("a", keep);
}

TEST(NVList, SetNameOnBorrowedNameCopies) {
  char* borrowed = heap_copy("old");
  NVList l;
  l.set_name_ref(true, false);
  NVElem* e = nullptr;
  l.append(borrowed, (s32)1, &e, true);
  // The element takes its own copy and stops borrowing. The old text is neither overwritten nor
  // freed, so the caller can delete it while the element lives on.
  e->set_name(const_cast<char*>("new"));
  EXPECT_STREQ("new", e->name());
  EXPECT_EQ(0, e->name_ref());
  EXPECT_STREQ("old", borrowed);
  // A null name is ignored and the present one kept.
  e->set_name(nullptr);
  EXPECT_STREQ("new", e->name());
  // The argument points into the text being replaced, so freeing the old name before copying would
  // read released memory.
  e->set_name(const_cast<char*>(e->name()));  // its own name
  EXPECT_STREQ("new", e->name());
  delete[] borrowed;
}

TEST(NVList, FlagsAndRemoveAll) {
  NVList l(false, true);
  EXPECT_TRUE(l.is_key_list());
  l.set_key_list(false);
  EXPECT_FALSE(l.is_key_list());
  l.append("a", (s32)1, nullptr, true);
  l.append("b", (s32)1, nullptr, true);
  l.remove_all();
  EXPECT_EQ(0, l.count());
  // Code 1 shows that the old "a" is really gone and that the list can be filled again after
  // remove_all.
  EXPECT_EQ(1, l.append("a", (s32)1, nullptr, true));
}

TEST(NVList, Compare) {
  NVList* ab = numbers({{"a", 1}, {"b", 2}});
  NVList* ba = numbers({{"b", 2}, {"a", 1}});
  NVList* xb = numbers({{"x", 5}, {"b", 2}});
  NVList* upper = numbers({{"A", 1}, {"B", 2}});
  NVList* shorter = numbers({{"a", 1}});
  // compare returns 1 for equal and 0 for different. The second argument decides whether order
  // counts: the same two members in reverse are equal with 0 and different with 1.
  EXPECT_EQ(0, ab->compare(ba, 1, 0));
  EXPECT_EQ(1, ab->compare(ba, 0, 0));
  // With 1 as the third argument the first position is left out, so a/1 against x/5 does not
  // matter and the lists agree on b/2.
  EXPECT_EQ(1, ab->compare(xb, 1, 1));
  EXPECT_EQ(0, ab->compare(xb, 1, 0));
  EXPECT_EQ(1, ab->compare(upper, 1, 0));
  EXPECT_EQ(0, ab->compare(shorter, 0, 0));
  NVList sensitive(true, false);
  sensitive.append("A", (s32)1, nullptr, true);
  sensitive.append("B", (s32)2, nullptr, true);
  // The names and values are those of the upper-case list that compared equal above; the sensitive
  // flag of this list alone makes the result differ.
  EXPECT_EQ(0, ab->compare(&sensitive, 1, 0));
  EXPECT_EQ(0, ab->compare(&sensitive, 0, 0));
  NVList n1, n2;
  n1.append("l", new NVList(), 0, nullptr, true);
  n2.append("l", new NVList(), 0, nullptr, true);
  EXPECT_EQ(0, n1.compare(&n2, 1, 0));  // name lists never compare equal
  for (NVList* l : {ab, ba, xb, upper, shorter}) delete l;
}

TEST(NVList, DeepDupKeepsFlagsCopiesNamesAndValues) {
  // Case sensitive so that "k" and "K" can both be in the list; the copy has to take over this
  // flag to keep the two apart.
  NVList src(true, true);
  src.append("k", heap_copy("v"), 0, nullptr, true);
  src.append("K", new VList(), 0, nullptr, true);
  NVList* c = src.deep_dup();
  EXPECT_TRUE(c->get_sensitive());
  EXPECT_TRUE(c->is_key_list());
  ASSERT_EQ(2, c->count());
  // Different pointers prove that name and text were copied. Both lists free their own parts, so a
  // shared pointer would be released twice.
  EXPECT_NE(src.head()->name(), c->head()->name());
  EXPECT_NE(src.head()->getstr(), c->head()->getstr());
  EXPECT_STREQ("v", c->head()->getstr());
  EXPECT_EQ('I', c->tail()->vtype());
  delete c;
}

TEST(NVList, PerNodeValues) {
  NVList l;
  NVElem* g = nullptr;
  l.append("generic", (s32)4, &g, true);
  // Without a host-specific scope the node name has no effect: reading under "any" and writing
  // under "other" both reach the one plain value.
  EXPECT_EQ(4, g->gets32GL("any"));
  g->setGL(6, "other");
  EXPECT_EQ(6, g->gets32());

  NVList* per_node = new NVList();
  per_node->append("node1", (s32)1, nullptr, true);
  per_node->append("node2", (s32)2, nullptr, true);
  NVElem* s = nullptr;
  l.append("specific", per_node, 0, &s, true);
  // From here the element's value is taken as a list of node names, and the GL calls look the node
  // up in it, ignoring case as that inner list does. setGL changes the inner member in place.
  s->set_vscope(host_specific);
  EXPECT_EQ(2, s->gets32GL("NODE2"));
  s->setGL(9, "node1");
  EXPECT_EQ(9, per_node->head()->gets32());
  // A node that is not listed ends the program instead of giving a default. The death test runs
  // the call in a child process, so the test itself goes on.
  EXPECT_DEATH(s->gets32GL("node3"), "expression \\(nvelemp != NULL\\)");
}

TEST(NVList, NullNameIsAnAssertion) {
  NVList l;
  EXPECT_DEATH(l.inquire(nullptr, false), "expression \\(name != NULL\\)");
  EXPECT_DEATH(l.wide_inquire(nullptr, false), "expression \\(name != NULL\\)");
}

TEST(NVList, Print) {
  NVList l;
  l.append("n", (s32)1, nullptr, true);
  // Capturing starts after the add, so the expected text is print's output alone, tabs and line
  // breaks included.
  testing::internal::CaptureStdout();
  l.print();
  EXPECT_EQ(
      "VTYPE_NVLIST \n\t\tBegin elements are ...\n\tBegin NVElem (n)\n\tValue is ...\nVTYPE_S32 (1)\n"
      "\tEnd NVElem (n)\n\t\tEnd elements are ... (for NVLIST)\n",
      testing::internal::GetCapturedStdout());
}

namespace {
struct CaseLess {
  // Uses the same case rule as the default list, so "N001" and "n001" are one key in the model as
  // they are one name in the list.
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
}  // namespace

// Random adds, removals and moves against an ordered map: a key-sorted list
// must stay in order, find every present name and no absent one.
TEST(NVList, KeySortedListMatchesAnOrderedModel) {
  NVList l;
  l.set_key_sorted(true);
  NVList spare;  // holds detached elements between moves
  std::map<std::string, s32, CaseLess> model;
  // A fixed seed makes each run take the same steps, so a failure can be repeated.
  unsigned x = 7;
  // Unsigned arithmetic wraps by definition. The comma expression returns the shifted value,
  // dropping the low eight bits, which repeat quickly in a generator of this kind.
  auto next = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  for (int step = 0; step < 4000; step++) {
    char name[16];
    unsigned k = next() % 300;
    // Gives 150 names in two spellings: 14 becomes n007 and 15 becomes N007. Adds, removals and
    // moves therefore often meet a name stored in the other case.
    snprintf(name, sizeof name, (k & 1) ? "N%03u" : "n%03u", k / 2);
    s32 v = (s32)(next() % 1000);
    switch (next() % 4) {
      case 0:
      case 1: {
        NVElem* out = nullptr;
        s32 rc = (next() & 1) ? l.append(name, v, &out, true) : l.insert(name, v, &out, true);
        bool present = model.count(name) != 0;
        ASSERT_EQ(present ? 2 : 1, rc) << name;
        // The model changes only when the add should succeed, because a refused add keeps the old
        // value. The next check relies on this: out points to the present element whether or not
        // one was added.
        if (!present) model[name] = v;
        ASSERT_EQ(model[name], out->gets32());
        break;
      }
      case 2:
        // erase returns how many keys it took out, so one call updates the model and gives the
        // expected code: 1 when the name was there, 3 when not.
        ASSERT_EQ(model.erase(name) ? 1 : 3, l.remove(name)) << name;
        break;
      default: {
        NVElem* e = l.detach_nvelem(name, false);
        ASSERT_EQ(model.count(name) != 0, e != nullptr) << name;
        if (e != nullptr) {
          // The value changes while the element is outside any list; attaching it again has to
          // find its sorted place anew.
          e->set(v);
          model[name] = v;
          ASSERT_EQ(e, l.attach_nvelem(e, 0, 0));
        }
        break;
      }
    }
  }
  // Equal sizes keep the iterator below from running past the end of the model while it walks
  // beside the list.
  ASSERT_EQ((s32)model.size(), l.count());
  auto it = model.begin();
  for (NVElem* e = l.head(); e; e = e->next(), ++it) {
    ASSERT_EQ(0, strcasecmp(it->first.c_str(), e->name()));
    EXPECT_EQ(it->second, e->gets32());
    EXPECT_EQ(e, l.inquire(it->first.c_str(), false));
  }
}

// Destroying a list releases each owned name and value exactly once, in any
// mix with borrowed ones and with values that hold no pointer.
TEST(NVList, DestructionReleasesOwnedPartsOnceAndLeavesBorrowedOnes) {
  // The four counts are taken before anything is made, so they must return to exactly these values
  // once the list and the borrowed parts are gone.
  s32 misc = zeb_mem.count(MEM_MISC);
  s32 elems = zeb_mem.count(MEM_NVELEM);
  s32 lists = zeb_mem.count(MEM_NVLIST);
  s32 vlists = zeb_mem.count(MEM_VLIST);
  char* borrowed_text = heap_copy("kept text");
  char* borrowed_name = heap_copy("kept name");
  NVList* borrowed_list = numbers({{"x", 1}});
  {
    NVList* l = new NVList();
    l->append("owned", heap_copy("text"), 0, nullptr, false);
    l->append("borrowed", borrowed_text, 1, nullptr, false);
    // The bits of -1 form a non-null pattern; release has to go by the value's type, or it would
    // try to free this number.
    l->append("number", (s32)-1, nullptr, false);
    l->append("empty", nullptr, false);
    l->append("small", (s8)0, nullptr, false);
    VList* inner = new VList();
    inner->append(heap_copy("in array"), 0);
    inner->append((s32)7);
    // The same text is borrowed both by the list and by the inner array, so neither may free it.
    inner->append(borrowed_text, 1);
    l->append("array", inner, 0, nullptr, false);
    l->append("object", borrowed_list, 1, nullptr, false);
    l->append("nested", numbers({{"y", 2}, {"z", 3}}), 0, nullptr, false);
    // From here names are borrowed, including the literal "last" below, while that element's value
    // is still owned. Name and value ownership are separate.
    l->set_name_ref(true, false);
    l->append(borrowed_name, (s32)5, nullptr, false);
    l->append("last", heap_copy("tail text"), 0, nullptr, false);
    delete l;
  }
  EXPECT_STREQ("kept text", borrowed_text);
  EXPECT_STREQ("kept name", borrowed_name);
  ASSERT_NE(nullptr, borrowed_list->inquire("x", false));
  EXPECT_EQ(1, borrowed_list->inquire("x", false)->gets32());
  delete borrowed_list;
  delete[] borrowed_text;
  delete[] borrowed_name;
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
  EXPECT_EQ(elems, zeb_mem.count(MEM_NVELEM));
  EXPECT_EQ(lists, zeb_mem.count(MEM_NVLIST));
  EXPECT_EQ(vlists, zeb_mem.count(MEM_VLIST));
}

// Adding many names at once gives what adding them one at a time with a
// look-up gives: each name once, at its first place, in its first form.
TEST(NVList, AppendKeysMatchesAddingOneNameAtATime) {
  unsigned x = 11;
  auto next = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  for (bool sensitive : {false, true}) {
    for (int before : {0, 5, 40}) {  // names already there: a short and a long list
      NVList bulk(sensitive, true);
      NVList model(sensitive, true);
      for (int i = 0; i < before; i++) {
        // Five give pre0 to pre4 once each; forty repeat seven names, so the bulk call also starts
        // from a list that already holds duplicates. Both lists get the same start.
        std::string n = "pre" + std::to_string(i % 7);  // repeats added without look-up
        bulk.append(n.c_str(), nullptr, false);
        model.append(n.c_str(), nullptr, false);
      }
      VList texts;
      for (int i = 0; i < 3000; i++) {
        char name[16];
        unsigned k = next() % 400;
        // Numbers below ten use the "PRE" form, which matches the names already there unless case
        // counts. The others mix "Key" and "KEY", so the first form seen has to win in the
        // insensitive list.
        const char* form = k < 10 ? "PRE%u" : (next() & 1) ? "Key%u" : "KEY%u";
        snprintf(name, sizeof name, form, k);
        texts.append(heap_copy(name), 0);
        model.append(name, nullptr, true);
      }
      // The model gets nothing for this entry, so the number has to be passed over without being
      // added or counted.
      texts.append((s32)5);  // not a text
      texts.append(heap_copy(""), 0);
      model.append("", nullptr, true);
      s32 added = bulk.append_keys(&texts, false);
      EXPECT_EQ(names(model), names(bulk)) << "sensitive " << sensitive << ", " << before << " before";
      // The result counts the names really added, not the texts given, so what was there before is
      // subtracted, repeats included.
      EXPECT_EQ(model.count() - before, added);
      // The first of the repeats stays first, however long the list.
      EXPECT_EQ(bulk.head(), bulk.inquire(bulk.head()->name(), false));
    }
  }
}

TEST(NVList, AppendKeysSkipsEmptyTextsWhenAskedAndKeepsSortedListsInOrder) {
  VList texts;
  for (const char* t : {"c", "", "a", "B", "b", "", "A"}) texts.append(heap_copy(t), 0);
  NVList plain(false, true);
  // Of seven texts, two are empty and "b" and "A" repeat earlier names in another case, which
  // leaves c, a and B. A second run adds nothing.
  EXPECT_EQ(3, plain.append_keys(&texts, true));
  EXPECT_EQ((std::vector<std::string>{"c", "a", "B"}), names(plain));
  EXPECT_EQ(0, plain.append_keys(&texts, true));
  // With false the empty text counts as a name like any other, so the two of them add one element.
  EXPECT_EQ(1, plain.append_keys(&texts, false));
  EXPECT_EQ((std::vector<std::string>{"c", "a", "B", ""}), names(plain));

  NVList sorted(false, true);
  sorted.set_key_sorted(true);
  EXPECT_EQ(3, sorted.append_keys(&texts, true));
  EXPECT_EQ((std::vector<std::string>{"a", "B", "c"}), names(sorted));
  EXPECT_EQ(0, sorted.append_keys(nullptr, true));
}

TEST(NVList, DeepDupOfALongListKeepsRepeatedNamesAtTheirFirstPlaceWithTheLastValue) {
  NVList src;
  for (s32 i = 0; i < 100; i++) {
    std::string n = "n" + std::to_string(i % 40);
    if (i >= 40) n[0] = 'N';
    src.append(n.c_str(), i, nullptr, false);  // n0..n39, then N0..N39 and N0..N19 again
  }
  NVList* c = src.deep_dup();
  ASSERT_EQ(40, c->count());
  s32 i = 0;
  for (NVElem* e = c->head(); e; e = e->next(), i++) {
    EXPECT_EQ("n" + std::to_string(i), e->name());
    // Name n5 is stored with 5, 45 and 85, so 85 remains; n25 only with 25 and 65, so 65 remains.
    // The spelling is still that of the first.
    EXPECT_EQ(i < 20 ? 80 + i : 40 + i, e->gets32()) << e->name();
  }
  delete c;
}

// Time that grows with the square of the names would let one message stall
// its reader. Eight times the names may take at most three times eight as
// long (the walk per name took sixty-four times as long).
TEST(NVList, ManyNamesCostTimeInProportion) {
  // The names are all different and share a long prefix, so no add is cut short by a repeat. The
  // caller owns the returned list.
  auto texts_of = [](int n) {
    VList* texts = new VList;
    for (int i = 0; i < n; i++) texts->append(heap_copy(("cluster:group-" + std::to_string(i)).c_str()), 0);
    return texts;
  };
  // Keeps the shortest of three runs, because other load on the machine can only add time. Filling
  // and copying are both timed; deleting the copy is not.
  auto fastest = [](VList* texts) {
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
      auto start = std::chrono::steady_clock::now();
      NVList keys(false, true);
      keys.append_keys(texts, false);
      NVList* copy = keys.deep_dup();
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(texts->count(), copy->count());
      delete copy;
      best = std::min(best, took.count());
    }
    return best;
  };
  VList* small = texts_of(20000);
  VList* large = texts_of(160000);
  double t_small = fastest(small);
  double t_large = fastest(large);
  // Growth of n log n would come to about 9.7 times (8 × 17.3 / 14.3), well below the limit of 24,
  // while quadratic growth fails.
  EXPECT_LT(t_large, 24 * t_small) << "20,000 names took " << t_small << " s, 160,000 names " << t_large << " s";
  delete small;
  delete large;
}

// An element made with its name in its own block: one block per member, and
// renaming, moving and releasing it free each block once.
TEST(NVList, PackedNameLivesAndDiesWithItsElement) {
  s32 misc = zeb_mem.count(MEM_MISC), elems = zeb_mem.count(MEM_NVELEM);
  NVList* l = new NVList();
  NVElem* a = nullptr;
  NVElem* again = nullptr;
  char name[] = "Attributes";
  EXPECT_EQ(1, l->append_packed(name, &a, true));
  name[0] = 'X';  // the list holds its own copy
  EXPECT_STREQ("Attributes", a->name());
  // The flag says not borrowed although the name has no block of its own, so a zero here does not
  // mean there is a separate text to free.
  EXPECT_EQ(0, a->name_ref());
  EXPECT_EQ(2, l->append_packed("ATTRIBUTES", &again, true));
  EXPECT_EQ(a, again);
  NVElem* b = nullptr;
  EXPECT_EQ(1, l->append_packed("b", &b, false));
  b->set((s32)7);
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));  // no block besides the elements
  EXPECT_EQ(elems + 2, zeb_mem.count(MEM_NVELEM));

  b->set_name(const_cast<char*>("renamed"));
  EXPECT_STREQ("renamed", b->name());
  EXPECT_EQ(misc + 1, zeb_mem.count(MEM_MISC));  // the new name is a text of its own

  // The packed name travels inside its element, so moving it needs no copy and the look-up in the
  // new list still works.
  NVElem* moved = l->detach_nvelem("Attributes", false);
  ASSERT_EQ(a, moved);
  NVList other;
  other.attach_nvelem(moved, 0, 0);
  EXPECT_EQ(moved, other.inquire("attributes", false));
  l->set_name_ref(false, true);
  delete l;
  EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
  // The one element left is the moved one; deleting its former list must not touch it.
  EXPECT_EQ(elems + 1, zeb_mem.count(MEM_NVELEM));
  other.remove_all();
  EXPECT_EQ(elems, zeb_mem.count(MEM_NVELEM));
}

// Elements made in one block behave as elements of their own: each can be
// replaced, removed, moved to another list or deleted, in any order, and
// the block is given back with the last of them.
TEST(NVList, ElementsOfOneBlockGoOneByOneAndTheBlockWithTheLast) {
  // The elements keep these pointers rather than copies, so the names must live longer than the
  // elements; static storage ensures that.
  static const char* const kNames[] = {"ActionFlag", "State", "IState", "Name"};
  // The two rounds remove different members early, the block's first element or its third, so
  // giving the block back cannot depend on its first element being last to go.
  for (int order = 0; order < 2; order++) {
    s32 elems = zeb_mem.count(MEM_NVELEM), misc = zeb_mem.count(MEM_MISC);
    NVList* l = new NVList();
    l->append("Before", (s32)1, nullptr, true);
    NVElem* first = l->append_block(kNames, 4);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(elems + 2, zeb_mem.count(MEM_NVELEM)) << "one block for the four";
    EXPECT_EQ((std::vector<std::string>{"Before", "ActionFlag", "State", "IState", "Name"}), names(*l));
    EXPECT_EQ(kNames[0], first->name()) << "the name is borrowed";
    EXPECT_EQ(1, first->name_ref());
    int i = 0;
    // The block ends at the tail, so this walk covers just its four elements and sets 0 to 3:
    // ActionFlag 0, State 1, IState 2, Name 3.
    for (NVElem* e = first; e != nullptr; e = e->next()) e->set((s32)i++);
    l->inquire("Name", false)->set(heap_copy("owned text"), (s8)0);

    // Replaced by an attached element, removed, and moved then deleted.
    NVList from;
    from.append("STATE", (s32)42, nullptr, true);
    // The block's own "State" is replaced by an element made separately, so the list now mixes
    // both kinds.
    l->attach_nvelem(from.detach_nvelem("state", false), 0, 0);
    EXPECT_EQ(42, l->inquire("State", false)->gets32());
    EXPECT_EQ(1, l->remove(order == 0 ? "ActionFlag" : "IState"));
    NVElem* moved = l->detach_nvelem("Name", false);
    ASSERT_NE(nullptr, moved);
    NVList other;
    other.attach_nvelem(moved, 0, 1);
    EXPECT_STREQ("owned text", other.inquire("name", false)->getstr());
    other.remove_all();
    // The three are "Before", the attached "STATE" and the block, which one remaining element
    // still holds.
    EXPECT_EQ(elems + 3, zeb_mem.count(MEM_NVELEM)) << "the block stays while one of its elements lives";
    EXPECT_EQ(order == 0 ? 2 : 0, l->inquire(order == 0 ? "IState" : "ActionFlag", false)->gets32());
    delete l;  // the last element of the block
    EXPECT_EQ(elems, zeb_mem.count(MEM_NVELEM));
    EXPECT_EQ(misc, zeb_mem.count(MEM_MISC)) << "the owned text went with its element";
  }
  NVList l;
  // A count of zero adds nothing and returns null, so a caller cannot use the result without
  // checking it.
  EXPECT_EQ(nullptr, l.append_block(kNames, 0));
  EXPECT_EQ(0, l.count());
}

// A member known to be new is appended as given; a sorted list still puts
// it in its place, and an element still in a list is refused.
TEST(NVList, AttachNewAppendsWithoutReplacing) {
  NVList from;
  from.append("Id", (s32)7, nullptr, true);
  from.append("b", (s32)8, nullptr, true);
  NVList plain;
  plain.append("State", (s32)1, nullptr, true);
  NVElem* id = from.detach_nvelem("id", false);
  EXPECT_EQ(id, plain.attach_new(id, 0, 0));
  EXPECT_EQ((std::vector<std::string>{"State", "Id"}), names(plain));
  EXPECT_EQ(7, plain.inquire("ID", false)->gets32());
  EXPECT_EQ(nullptr, plain.attach_new(plain.inquire("State", false), 0, 0)) << "already in a list";
  EXPECT_EQ(nullptr, plain.attach_new(nullptr, 0, 0));

  NVList sorted;
  sorted.set_key_sorted(true);
  for (const char* n : {"a", "c"}) sorted.append(n, (s32)1, nullptr, true);
  // Sorting still decides the place, so "b" goes between its neighbours, and the 1 marks the value
  // as borrowed just as attach_nvelem does.
  sorted.attach_new(from.detach_nvelem("b", false), 1, 0);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names(sorted));
  EXPECT_EQ(1, sorted.inquire("b", false)->ref());
}
