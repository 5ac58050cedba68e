/*
 * Implements an ordered list whose elements hold their link and their tagged value in one object.
 * The list reaches its elements through a DList, and an element can add neighbours through its own
 * link. The typed append and insert calls first place an empty element and then set its value; a
 * ref of 0 makes the element the owner of a pointer, while a nonzero ref only refers to it. The
 * conversions walk from the head and build new heap texts or lists. Deleting the list deletes its
 * elements together with the values they own.
 */
#include "VList.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <type_traits>

#include "ListPrefetch.h"
#include "NVList.h"
#include "TAQAssert.h"

namespace {

const size_t kChunk = 256;      // bytes of one concat chunk
const size_t kTextMax = 4096;   // fixed buffer of the string conversions

char* new_text(const char* src, size_t n) {
  char* t = new char[n + 1];
  memcpy(t, src, n);
  t[n] = '\0';
  return t;
}

// A null link gives a null element because the link lies at offset 0; the loops that run until
// next() is null rely on this.
inline VElem* elem_of(DNode* l) { return VElem::of(l); }

using listprefetch::prefetch_block;
using listprefetch::prefetch_nested_head;

// The lines of an element from its block's header to its trailer (the link
// starts the element).
inline void prefetch_elem_lines(const DNode* l) {
  const char* p = reinterpret_cast<const char*>(l);
  __builtin_prefetch(p - 8, 1);
  __builtin_prefetch(p + 56, 1);
}

// The header and first line of an owned value's block.
inline void prefetch_value(const ValueElem* v) {
  // A referenced value is not released with the element, and a held text lies in the element's own
  // block, so neither has a separate block to ask for.
  if (v->ref() != 0 || v->text_held()) return;
  const char* p = static_cast<const char*>(v->getptr());
  prefetch_block(p);
  if (p != nullptr) __builtin_prefetch(p + 48, 1);
}

}  // namespace

// ---- VElem -----------------------------------------------------------------

// The link and the value: 48 bytes, a 72-byte block with the allocator's
// guards, which leaves room for a text of up to 7 characters in the same
// 80-byte footprint.
static_assert(sizeof(VElem) == 48, "VElem layout");

VElem::VElem() {
  static_assert(std::is_standard_layout<VElem>::value && offsetof(VElem, _dlink) == 0,
                "an element is found from its link by address");
}


// VList passes itself to its DList on construction, and object() gives it back here. An element
// that is in no list yields null.
VList* VElem::vlist() const { return _dlink.dlist() ? static_cast<VList*>(_dlink.dlist()->object()) : nullptr; }
VElem* VElem::head() const { return elem_of(_dlink.head()); }
VElem* VElem::tail() const { return elem_of(_dlink.tail()); }

VElem* VElem::place_after() {
  if (_dlink.dlist() == nullptr) TAQAssert((char*)"_dlink.dlist() != NULL", (char*)__FILE__, __LINE__, nullptr);
  VElem* e = new VElem();
  _dlink.append(&e->_dlink);
  return e;
}

VElem* VElem::place_before() {
  if (_dlink.dlist() == nullptr) TAQAssert((char*)"_dlink.dlist() != NULL", (char*)__FILE__, __LINE__, nullptr);
  VElem* e = new VElem();
  _dlink.insert(&e->_dlink);
  return e;
}

VElem* VElem::append() { return place_after(); }
VElem* VElem::append(s8 v) { VElem* e = place_after(); e->_value.set(v); return e; }
VElem* VElem::append(s16 v) { VElem* e = place_after(); e->_value.set(v); return e; }
VElem* VElem::append(s32 v) { VElem* e = place_after(); e->_value.set(v); return e; }
VElem* VElem::append(char* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
// The cast drops const but not the ownership rule: a literal, or any other text the element must
// not release, has to come with a nonzero ref.
VElem* VElem::append(const char* v, s8 ref) { return append(const_cast<char*>(v), ref); }
VElem* VElem::append(void* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(VList* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(NVList* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(ValueArray* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(HashTable* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(MsgStruct* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::append(BusinessObject* v, s8 ref) { VElem* e = place_after(); e->_value.set(v, ref); return e; }
VElem* VElem::insert() { return place_before(); }
VElem* VElem::insert(s8 v) { VElem* e = place_before(); e->_value.set(v); return e; }
VElem* VElem::insert(s16 v) { VElem* e = place_before(); e->_value.set(v); return e; }
VElem* VElem::insert(s32 v) { VElem* e = place_before(); e->_value.set(v); return e; }
VElem* VElem::insert(char* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(void* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(VList* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(NVList* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(ValueArray* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(HashTable* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(MsgStruct* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }
VElem* VElem::insert(BusinessObject* v, s8 ref) { VElem* e = place_before(); e->_value.set(v, ref); return e; }

// Starts at this element, not at the head. The first pass measures and the second copies, so both
// must skip the same elements: "ab", 5, "c" give a total of 3 and the text "abc". The caller
// releases it with delete[].
char* VElem::collapse() {
  size_t total = 0;
  for (const VElem* e = this; e; e = e->next()) {
    if (e->vtype() == VTYPE_STR && e->getstr()) total += strlen(e->getstr());
  }
  char* out = new char[total + 1];
  size_t at = 0;
  for (const VElem* e = this; e; e = e->next()) {
    if (e->vtype() == VTYPE_STR && e->getstr()) {
      size_t n = strlen(e->getstr());
      memcpy(out + at, e->getstr(), n);
      at += n;
    }
  }
  out[at] = '\0';
  return out;
}

// ---- VList -----------------------------------------------------------------

VList::VList() : _dlist(this) {}

VList::~VList() {
  // See NVList::remove_all: one pass, asking ahead in steps while an element
  // is released (the lines of the third, the value of the second, the first
  // element of the next one's nested list).
  DNode* l = _dlist.take_chain();
  // The loop below asks for elements further on, so the lines and values of the first two have to
  // be asked for here.
  if (l != nullptr) {
    prefetch_elem_lines(l);
    DNode* n = l->next();
    if (n != nullptr) prefetch_elem_lines(n);
    prefetch_value(elem_of(l)->value());
    if (n != nullptr) prefetch_value(elem_of(n)->value());
    prefetch_nested_head(elem_of(l)->value());
  }
  while (l != nullptr) {
    VElem* e = elem_of(l);
    // The link lives inside the element, so the next one has to be taken before the element is
    // deleted.
    DNode* n = l->drop();
    if (n != nullptr) {
      DNode* nn = n->next();
      if (nn != nullptr) {
        if (nn->next() != nullptr) prefetch_elem_lines(nn->next());
        prefetch_value(elem_of(nn)->value());
      }
      prefetch_nested_head(elem_of(n)->value());
    }
    // Releasing an owned nested list runs this destructor again, so the recursion goes as deep as
    // the nesting.
    delete e;
    l = n;
  }
}

VElem* VList::head() const { return elem_of(_dlist.first()); }
VElem* VList::tail() const { return elem_of(_dlist.last()); }

VElem* VList::add_tail() {
  VElem* e = new VElem();
  _dlist.append(&e->_dlink);
  return e;
}

VElem* VList::add_head() {
  VElem* e = new VElem();
  _dlist.insert(&e->_dlink);
  return e;
}

VElem* VList::append() { return add_tail(); }
VElem* VList::append(s8 v) { VElem* e = add_tail(); e->_value.set(v); return e; }
VElem* VList::append(s16 v) { VElem* e = add_tail(); e->_value.set(v); return e; }
VElem* VList::append(s32 v) { VElem* e = add_tail(); e->_value.set(v); return e; }
VElem* VList::append(char* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(const char* v, s8 ref) { return append(const_cast<char*>(v), ref); }
VElem* VList::append(void* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(VList* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(NVList* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(ValueArray* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(HashTable* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(MsgStruct* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(BusinessObject* v, s8 ref) { VElem* e = add_tail(); e->_value.set(v, ref); return e; }
VElem* VList::append(ValueElem* v) { VElem* e = add_tail(); e->_value.set(v); return e; }

VElem* VList::append_text(const char* chars, size_t len) {
  // One block, released as the element's own by the class's operator delete.
  VElem* e = new (zeb_mem.get(0, sizeof(VElem) + len + 1, MEM_VELEM)) VElem();
  // The first byte behind the element: a text of 7 characters needs 48 + 7 + 1 = 56 bytes. It goes
  // with the element's block, so it must not be released or handed over by itself.
  char* text = reinterpret_cast<char*>(e + 1);
  memcpy(text, chars, len);
  text[len] = '\0';
  e->_value.hold_text(text);
  _dlist.append(&e->_dlink);
  return e;
}
// Each insert goes in at the head, so inserting 1 and then 2 gives the order 2, 1.
VElem* VList::insert() { return add_head(); }
VElem* VList::insert(s8 v) { VElem* e = add_head(); e->_value.set(v); return e; }
VElem* VList::insert(s16 v) { VElem* e = add_head(); e->_value.set(v); return e; }
VElem* VList::insert(s32 v) { VElem* e = add_head(); e->_value.set(v); return e; }
VElem* VList::insert(char* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(void* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(VList* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(NVList* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(ValueArray* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(HashTable* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(MsgStruct* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }
VElem* VList::insert(BusinessObject* v, s8 ref) { VElem* e = add_head(); e->_value.set(v, ref); return e; }

VElem* VList::inquire(s32 position) const {
  if (position >= count()) return nullptr;
  VElem* e = head();
  for (s32 i = 0; i < position && e; i++) e = e->next();
  return e;
}

// Finds the first match in list order; a duplicate further on is not reported. Values of other
// types and null texts are passed over.
VElem* VList::inquire_str(const char* text, bool sensitive) const {
  if (text == nullptr) TAQAssert((char*)"name != NULL", (char*)__FILE__, __LINE__, nullptr);
  for (VElem* e = head(); e; e = e->next()) {
    if (e->vtype() != VTYPE_STR || e->getstr() == nullptr) continue;
    if ((sensitive ? strcmp(e->getstr(), text) : strcasecmp(e->getstr(), text)) == 0) return e;
  }
  return nullptr;
}

VList* VList::deep_dup() {
  VList* copy = new VList();
  for (VElem* e = head(); e; e = e->next()) copy->append(e->value());
  return copy;
}

// Returns 1 for equal lists and 0 otherwise, unlike strcmp. The first skip elements are not
// compared but still count towards the length: "a", "b" against "x", "b" gives 1 with skip 1.
// Lists of different length yield 0 before skip is checked.
s32 VList::compare(VList* other, s32 skip, bool sensitive) {
  if (count() != other->count()) return 0;
  if (!(count() >= skip)) TAQAssert((char*)"count() >= skip", (char*)__FILE__, __LINE__, nullptr);
  s32 pos = 0;
  for (VElem *a = head(), *b = other->head(); a && b; a = a->next(), b = b->next(), pos++) {
    if (pos < skip) continue;
    if (!a->value()->compare(b->value(), sensitive)) return 0;
  }
  return 1;
}

// Fills the free rest of the tail chunk, then adds new chunks; bal holds the number of characters
// that still fit. On an empty list, 300 characters put 255 in one chunk and 45 in a second, whose
// bal becomes 210. An empty text adds nothing.
void VList::concat(const char* text) {
  size_t remaining = strlen(text);
  VElem* chunk = tail();
  if (chunk && chunk->bal() <= 0) chunk = nullptr;
  while (remaining > 0) {
    if (chunk == nullptr || chunk->bal() <= 0) {
      char* s = new char[kChunk];
      s[0] = '\0';
      chunk = append(s, 0);
      chunk->set_bal((s32)(kChunk - 1));
    }
    size_t room = (size_t)chunk->bal();
    // The fill level is derived from bal and the fixed chunk size, so a positive bal may only
    // stand on a text block of kChunk bytes. A bal of 210 means that 255 - 210 = 45 characters are
    // there.
    size_t used = kChunk - 1 - room;
    size_t n = remaining < room ? remaining : room;
    memcpy(chunk->getstr() + used, text, n);
    chunk->getstr()[used + n] = '\0';
    chunk->set_bal((s32)(room - n));
    text += n;
    remaining -= n;
  }
}

char* VList::collapse() {
  VElem* h = head();
  // An empty list also gives a heap text, so the caller releases the result in either case.
  return h ? h->collapse() : new_text("", 0);
}

// Each accepted text becomes a name with the value 0. After a move the elements stay in this list,
// but those whose string was handed over point into the result and must not be read once it is
// deleted. The result is null when no name was added.
NVList* VList::convertToNVList(bool move, bool (*filter)(const char*)) {
  NVList* out = new NVList();
  if (move) out->set_name_ref(true, false);
  for (VElem* e = head(); e; e = e->next()) {
    if (e->vtype() != VTYPE_STR || e->getstr() == nullptr) continue;
    if (filter && !filter(e->getstr())) continue;
    NVElem* added = nullptr;
    if (out->append(e->getstr(), (s32)0, &added, true) == 1 && move) {
      if (e->text_held()) {
        added->set_name(e->getstr());  // it stays in its element's block: copied
      } else {
        // The new list keeps the very string and owns it from now on.
        added->set_name_ref(0);
        // Without this both lists would release the same string.
        e->set_ref(1);
      }
    }
  }
  out->set_name_ref(false, false);
  if (out->count() == 0) {
    delete out;
    return nullptr;
  }
  return out;
}

// Joins the texts with single blanks. A value of another type met on the way makes the result
// null, while a text that no longer fits ends the result after the last whole one.
char* VList::convertStrListToStr() {
  char buf[kTextMax];
  size_t used = 0;
  buf[0] = '\0';
  for (VElem* e = head(); e; e = e->next()) {
    if (e->vtype() != VTYPE_STR) return nullptr;
    const char* s = e->getstr() ? e->getstr() : "";
    size_t n = strlen(s);
    // The 2 stands for the blank and the NUL. For "a" and "bc" used goes to 2 and then 5, and
    // dropping the last blank leaves "a bc" with length 4.
    if (used + n + 2 > kTextMax) break;
    memcpy(buf + used, s, n);
    buf[used + n] = ' ';
    used += n + 1;
    buf[used] = '\0';
  }
  if (used > 0) buf[--used] = '\0';
  return new_text(buf, used);
}

// Each value gets a blank on both sides, so 5 and "ab" give " 5  ab " with two blanks between
// them. Types other than s32 and string add nothing.
char* VList::converttoString(s32 chkuser) {
  char buf[kTextMax];
  size_t used = 0;
  buf[0] = '\0';
  for (VElem* e = head(); e; e = e->next()) {
    if (e->vtype() == VTYPE_S32) {
      if (used + 4 > kTextMax) break;
      int w = snprintf(buf + used, kTextMax - used, " %d ", e->gets32());
      if (w < 0) break;
      // snprintf returns the length it wanted to write. If that reaches the room left, the text
      // was cut, and used is set to the 4095 characters the buffer then holds.
      if ((size_t)w >= kTextMax - used) {
        used = kTextMax - 1;
        break;
      }
      used += (size_t)w;
    } else if (e->vtype() == VTYPE_STR) {
      const char* s = e->getstr() ? e->getstr() : "";
      if (used + strlen(s) > kTextMax) break;
      int w = snprintf(buf + used, kTextMax - used, " %s ", s);
      if (w < 0) break;
      if ((size_t)w >= kTextMax - used) {
        used = kTextMax - 1;
        break;
      }
      used += (size_t)w;
      // A nonzero chkuser ends the text after the first element that reads UserNames in any letter
      // case; that element itself is still included.
      if (chkuser != 0 && strcasecmp(s, "UserNames") == 0) break;
    }
  }
  return new_text(buf, used);
}

void VList::print() {
  printf("VTYPE_VLIST \n");
  printf("\t\tBegin elements are ...\n");
  for (VElem* e = head(); e; e = e->next()) e->value()->print();
  printf("\t\tEnd elements are ... (for VLIST)\n");
}
