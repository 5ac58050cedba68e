#ifndef ZEB_NVLIST_H
#define ZEB_NVLIST_H

// Ordered list of named values (the in-memory form of a JSON object and of
// every attribute set). Adding by name returns 1 added, 2 already present
// (the existing element handed back through out), 3 anchor missing.
#include <cstdint>

#include "DList.h"
#include "ValueElem.h"

class NVList;

const s8 NVLIST_SENSITIVE = 0x1;
const s8 NVLIST_NAME_REF = 0x2;
const s8 NVLIST_KEY_LIST = 0x4;
const s8 NVLIST_KEY_SORTED = 0x8;

// An element is one block: the element, then right behind it its name,
// either the name's own copy (inline) or a pointer to it followed by room
// for the hash a table gives the name; an element made by parsing holds its
// text value there as well, behind the name. The element's flags lie in its
// value's spare bits.
class NVElem {
 public:
  // Made only by the list (with the room behind for the name). delete also
  // takes back an element made in a shared block (NVList::append_block).
  // Inline, as is the destructor: a parsed tree's teardown deletes hundreds
  // of thousands of elements.
  static void* operator new(size_t sz) = delete;
  static void operator delete(void* p) {
    if (in_shared_block(p)) {
      release_slot(p);
    } else {
      zeb_mem.release(p, MEM_NVELEM);
    }
  }
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  ~NVElem() {
    if (owns_name_text()) delete[] name_ptr();
    _value.set();
    if (_dlink.dlist() != nullptr) _dlink.unlink();
  }
  NVElem(const NVElem&) = delete;
  NVElem& operator=(const NVElem&) = delete;

  const char* name() const { return flag(kNameInline) ? behind() : name_ptr(); }
  NVElem* next() const { return of(_dlink.next()); }
  NVElem* prev() const { return of(_dlink.prev()); }
  NVElem* next(s32 n) const;
  NVList* getNVList() const;
  ValueElem* value() { return &_value; }
  DNode* dlink() { return &_dlink; }
  // The element whose link l is (the link is the element's first member).
  static NVElem* of(DNode* l) { return reinterpret_cast<NVElem*>(l); }
  s8 name_ref() const { return flag(kNameBorrowed) ? 1 : 0; }
  void set_name_ref(s8 v) { set_flag(kNameBorrowed, v != 0); }
  void set_name(char* name);

  // The full hash a HashTable gave the name when it added the element (its
  // bucket is that value modulo the table's size): a look-up passes over
  // entries of another hash without reading their names. Gone once the
  // element leaves its list or is renamed. Kept only by an element that
  // points to its name (as those a table adds do); others take no note of it.
  bool has_hash() const { return flag(kHashed); }
  u32 hash() const {
    u32 h = 0;
    if (flag(kHashed)) __builtin_memcpy(&h, behind() + sizeof(char*), sizeof h);
    return h;
  }
  void set_hash(u32 h) {
    if (!flag(kHashRoom)) return;
    __builtin_memcpy(behind() + sizeof(char*), &h, sizeof h);
    set_flag(kHashed, true);
  }

  s32 gets32GL(const char* node);
  void setGL(s32 value, const char* node);

  // The value's accessors.
  ZEB_VALUE_ELEM_ACCESSORS(_value)

  void print();

 private:
  friend class NVList;
  explicit NVElem(s8 name_ref) { set_name_ref(name_ref); }
  // Flags in the value's spare bits (ValueElem::_bits).
  static const u8 kNameBorrowed = 0x2;
  static const u8 kNameInline = 0x4;  // the name is the copy behind the element
  static const u8 kHashed = 0x8;
  static const u8 kHashRoom = 0x10;  // behind the name pointer lies room for a hash
  bool flag(u8 f) const { return (_value._bits & f) != 0; }
  void set_flag(u8 f, bool on) { _value._bits = (u8)(on ? _value._bits | f : _value._bits & ~f); }
  // The name is a text of its own that the element releases.
  bool owns_name_text() const { return (_value._bits & (kNameBorrowed | kNameInline)) == 0; }
  // Bytes behind an element that points to its name: the pointer and the hash.
  static const size_t kPtrRoom = sizeof(char*) + 8;
  // A block of its own is 16-byte aligned; an element of a shared block
  // (append_block) lies 8 bytes past that.
  static bool in_shared_block(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 8; }
  static void release_slot(void* p);
  // An element pointing to its name.
  static NVElem* with_name_ptr(char* name, s8 name_ref);
  // An element with its own copy of the name behind it, and text_room more
  // bytes behind that.
  static NVElem* with_name_copy(const char* name, size_t len, size_t text_room = 0);
  // Bytes behind the element for a name of len characters: never less than
  // a pointer, so that a renamed element can point to its new name.
  static size_t name_room(size_t len) { return len + 1 > sizeof(char*) ? len + 1 : sizeof(char*); }
  char* behind() const { return reinterpret_cast<char*>(const_cast<NVElem*>(this) + 1); }
  char* name_ptr() const {
    char* p;
    __builtin_memcpy(&p, behind(), sizeof p);
    return p;
  }
  void set_name_ptr(char* p) { __builtin_memcpy(behind(), &p, sizeof p); }
  void unlink();
  s32 append(NVElem* nvelemp);
  s32 insert(NVElem* nvelemp);

  DNode _dlink;
  ValueElem _value;
};

class NVList {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_NVLIST)

  NVList();
  NVList(bool sensitive, bool keylist);
  ~NVList();
  NVList(const NVList&) = delete;
  NVList& operator=(const NVList&) = delete;

  bool get_sensitive() const { return (_flags & NVLIST_SENSITIVE) != 0; }
  bool get_name_ref() const { return (_flags & NVLIST_NAME_REF) != 0; }
  bool is_key_list() const { return (_flags & NVLIST_KEY_LIST) != 0; }
  bool is_key_sorted() const { return (_flags & NVLIST_KEY_SORTED) != 0; }
  void set_name_ref(bool flag, bool update_existing);
  void set_key_list(bool flag);
  void set_key_sorted(bool flag);
  void remove_all();

  s32 count() const { return _dlist.count(); }
  NVElem* head() const;
  NVElem* tail() const;
  DList* dlist() { return &_dlist; }

  NVElem* inquire(const char* name, bool sensitive) const;
  NVElem* inquire(s32 position) const;
  // As inquire(name, false), passing over elements whose stored hash is not
  // hash (the caller's hash of name, by which equal names hash alike).
  NVElem* inquire_hashed(const char* name, u32 hash) const;
  NVElem* wide_inquire(const char* name, bool sensitive) const;
  NVElem* binary_search(const char* name, NVElem** ins_at) const;
  NVElem* binary_search(const char* name, NVElem* start, NVElem* end, s32 size, NVElem** ins_at) const;

  s32 append(const char* name, NVElem** out, bool inq);
  // As append(name, out, inq), with the element's copy of the name in the
  // element's own block (one allocation instead of two); for lists built in
  // bulk, such as a parsed document's objects.
  s32 append_packed(const char* name, NVElem** out, bool inq);
  // The same for a name whose length the caller already knows. In a list
  // that is neither sorted nor borrowing its names, the name is then read
  // only to be copied when inq is false: it need not end in a NUL.
  s32 append_packed(const char* name, size_t len, NVElem** out, bool inq);
  // The same with a text value of text_len characters, copied into the
  // element's block behind the name (see ValueElem::text_held).
  s32 append_packed(const char* name, size_t len, const char* text, size_t text_len, NVElem** out, bool inq);
  s32 append(const char* name, s8 v, NVElem** out, bool inq);
  s32 append(const char* name, s16 v, NVElem** out, bool inq);
  s32 append(const char* name, s32 v, NVElem** out, bool inq);
  s32 append(const char* name, char* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, void* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, VList* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, NVList* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, HashTable* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, MsgStruct* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, BusinessObject* v, s8 ref, NVElem** out, bool inq);
  s32 append(const char* name, ValueElem* v, NVElem** out, bool inq);  // deep copy

  s32 insert(const char* name, NVElem** out, bool inq);
  s32 insert(const char* name, s8 v, NVElem** out, bool inq);
  s32 insert(const char* name, s16 v, NVElem** out, bool inq);
  s32 insert(const char* name, s32 v, NVElem** out, bool inq);
  s32 insert(const char* name, char* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, void* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, VList* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, NVList* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, HashTable* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, MsgStruct* v, s8 ref, NVElem** out, bool inq);
  s32 insert(const char* name, BusinessObject* v, s8 ref, NVElem** out, bool inq);

  s32 insert_at(const char* where, const char* name, s32 v, NVElem** out);
  s32 insert_at(const char* where, const char* name, void* v, s8 ref, NVElem** out);
  s32 insert_at(const char* where, const char* name, VList* v, s8 ref, NVElem** out);
  s32 insert_at(const char* where, const char* name, ValueArray* v, s8 ref, NVElem** out);
  s32 append_at(const char* where, const char* name, void* v, s8 ref, NVElem** out);
  s32 insert_ascending(const char* name, VList* v, s8 ref, NVElem** out, bool inq);
  s32 insert_ascending(const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq);
  // Appends each text of texts as a name without value, in order, unless the
  // list already holds it by its case rule (the first of repeated names
  // wins); skip_empty passes over empty texts. One look-up per text, so a
  // long list of names costs linear time. Returns the number added.
  s32 append_keys(VList* texts, bool skip_empty);
  // Appends an element without value for each of the n names, in order and
  // without looking for them (the caller knows the list holds none), all in
  // one block: for an object that always carries the same attributes. The
  // elements borrow the names, which must outlive them (literals). Each is
  // still deleted on its own; the block goes with the last. Returns the
  // first; the others follow it.
  NVElem* append_block(const char* const* names, s32 n);

  s32 remove(const char* name);
  NVElem* detach_nvelem(const char* name, bool sensitive);
  // Takes out an element already found in this list; none when it is not here.
  NVElem* detach(NVElem* elem);
  NVElem* attach_nvelem(NVElem* elem, s32 ref, s32 name_ref);
  // As attach_nvelem for a name the caller knows the list does not hold:
  // appended without a search (a sorted list still finds its place).
  NVElem* attach_new(NVElem* elem, s32 ref, s32 name_ref);

  NVList* deep_dup();
  s32 compare(NVList* other, s32 same_order, s32 skip);
  void print();

 private:
  // packed_len: the name's length when the element is to hold its copy of
  // the name in its own block; kNotPacked otherwise.
  static const size_t kNotPacked = ~(size_t)0;
  // text: a text value to copy into the element's block (packed only).
  template <typename Store>
  s32 add_by_name(const char* name, bool at_tail, NVElem** out, bool inq, Store store, size_t packed_len = kNotPacked,
                  const char* text = nullptr, size_t text_len = 0);
  template <typename Store>
  s32 add_at_anchor(const char* where, const char* name, bool before, NVElem** out, Store store);
  template <typename Store>
  s32 add_ascending(const char* name, NVElem** out, bool inq, Store store);
  NVElem* new_elem(const char* name);
  int cmp(const char* a, const char* b) const;

  DList _dlist;
  s8 _flags;
};

#endif
