#include "NVList.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <type_traits>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define NV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_ASAN 1
#endif
#endif
#if defined(NV_ASAN)
#include <sanitizer/asan_interface.h>
#define NV_POISON(p, n) __asan_poison_memory_region((p), (n))
#define NV_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define NV_POISON(p, n) ((void)(p), (void)(n))
#define NV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "ListPrefetch.h"
#include "PlatformStr.h"
#include "TAQAssert.h"
#include "VList.h"

namespace {

inline NVElem* elem_of(DNode* l) { return NVElem::of(l); }

using listprefetch::prefetch_block;
using listprefetch::prefetch_nested_head;

#define NV_CHECK(cond, text) \
  do {                       \
    if (!(cond)) TAQAssert((char*)text, (char*)__FILE__, __LINE__, nullptr); \
  } while (0)

// Hash and equality of names by a list's case rule; case-blind hashing folds
// with the same tolower that strcasecmp uses.
struct NameHash {
  bool sensitive;
  size_t operator()(const char* s) const {
    size_t h = 1469598103934665603ull;
    for (; *s != '\0'; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      h = (h ^ (sensitive ? c : static_cast<unsigned char>(tolower(c)))) * 1099511628211ull;
    }
    return h;
  }
};

struct NameEqual {
  bool sensitive;
  bool operator()(const char* a, const char* b) const { return (sensitive ? strcmp(a, b) : strcasecmp(a, b)) == 0; }
};

// Finds names already in an unsorted list while many are added to it. A
// short list is walked; a long one gets a hash index, since a walk per name
// made adding many names quadratic (one peer message could stall the daemon).
class NameIndex {
 public:
  explicit NameIndex(const NVList& list)
      : _list(list), _names(0, NameHash{list.get_sensitive()}, NameEqual{list.get_sensitive()}) {}

  // The first element with the name, as inquire() finds it.
  NVElem* find(const char* name) {
    if (!_indexed) {
      if (_list.count() < INDEX_FROM) return _list.inquire(name, false);
      for (NVElem* e = _list.head(); e; e = e->next()) _names.emplace(e->name(), e);
      _indexed = true;
    }
    auto it = _names.find(name);
    return it != _names.end() ? it->second : nullptr;
  }

  // An element just appended at the tail (an earlier one of its name stays first).
  void appended(NVElem* e) {
    if (_indexed) _names.emplace(e->name(), e);
  }

 private:
  static const s32 INDEX_FROM = 32;
  const NVList& _list;
  std::unordered_map<const char*, NVElem*, NameHash, NameEqual> _names;
  bool _indexed = false;
};

}  // namespace

// ---- NVElem ----------------------------------------------------------------

// Elements made together (append_block) share one block: a header with the
// count of live elements, then one slot per element, the element preceded
// by a word with its distance from the block's start and followed by the
// pointer to its name:
//   offset 0               s32 live elements, then padding to 16 bytes
//   offset 16 + 64 * i     u64 (distance << 16) | kSlotMark
//   offset 24 + 64 * i     the element (48 bytes)
//   offset 72 + 64 * i     the name pointer
// The allocator hands out 16-byte aligned blocks, so a slot's element,
// 8 bytes past a 16-byte boundary, is told from a block of its own by its
// address alone when it is deleted.
namespace {

// The link and the value (which keeps the element's flags): 48 bytes, so
// that a member with a name of up to 15 characters and a short text takes
// a 96-byte block.
static_assert(sizeof(NVElem) == 48, "NVElem layout");

const size_t kBlockHeader = 16;
const size_t kSlotWord = 8;
const size_t kSlotSize = 64;
const u64 kSlotMark = 0xE1B5;
static_assert((kBlockHeader + kSlotWord) % 16 == 8 && kSlotSize % 16 == 0,
              "a slot's element lies 8 bytes past a 16-byte boundary");
static_assert(kSlotWord + sizeof(NVElem) + sizeof(char*) <= kSlotSize, "a slot holds its element and name pointer");

struct ElemBlock {
  s32 live;
  s32 count;
};

}  // namespace

void NVElem::release_slot(void* p) {
  char* slot = static_cast<char*>(p) - kSlotWord;
  u64 word;
  memcpy(&word, slot, sizeof word);
  NV_CHECK((word & 0xFFFF) == kSlotMark, "NVElem slot mark");
  char* base = slot - (word >> 16);
  ElemBlock* block = reinterpret_cast<ElemBlock*>(base);
  NV_POISON(p, sizeof(NVElem));  // a use after delete is caught as with a block of its own
  if (--block->live == 0) {
    NV_UNPOISON(base, kBlockHeader + kSlotSize * (size_t)block->count);
    zeb_mem.release(base, MEM_NVELEM);
  }
}

// Blocks are released through the class's operator delete.
NVElem* NVElem::with_name_ptr(char* name, s8 name_ref) {
  static_assert(std::is_standard_layout<NVElem>::value && offsetof(NVElem, _dlink) == 0,
                "an element is found from its link by address");
  void* block = zeb_mem.get(0, sizeof(NVElem) + kPtrRoom, MEM_NVELEM);
  NV_CHECK(!NVElem::in_shared_block(block), "NVElem block aligned");
  NVElem* e = new (block) NVElem(name_ref);
  e->set_name_ptr(name);
  e->set_flag(kHashRoom, true);
  return e;
}

NVElem* NVElem::with_name_copy(const char* name, size_t len, size_t text_room) {
  void* block = zeb_mem.get(0, sizeof(NVElem) + name_room(len) + text_room, MEM_NVELEM);
  NV_CHECK(!NVElem::in_shared_block(block), "NVElem block aligned");
  NVElem* e = new (block) NVElem(0);
  memcpy(e->behind(), name, len);
  e->behind()[len] = '\0';
  e->set_flag(kNameInline, true);
  return e;
}


NVElem* NVElem::next(s32 n) const {
  if (n < 0) return nullptr;
  const NVElem* e = this;
  for (s32 i = 0; i < n && e; i++) e = e->next();
  return const_cast<NVElem*>(e);
}

NVList* NVElem::getNVList() const {
  return _dlink.dlist() ? static_cast<NVList*>(_dlink.dlist()->object()) : nullptr;
}

void NVElem::set_name(char* name) {
  if (name == nullptr) return;
  char* copy = zebplat::newText(name);  // copy first: name may be our own text
  if (owns_name_text()) delete[] name_ptr();
  set_name_ptr(copy);  // over an inline name: there is room for the pointer
  set_flag(kNameBorrowed | kNameInline | kHashed, false);
}

s32 NVElem::gets32GL(const char* node) {
  if (_value.vscope() == host_generic) return _value.gets32();
  NVList* per_node = _value.getnvlist();
  NVElem* nvelemp = per_node ? per_node->inquire(node, false) : nullptr;
  NV_CHECK(nvelemp != nullptr, "nvelemp != NULL");
  return nvelemp->gets32();
}

void NVElem::setGL(s32 value, const char* node) {
  if (_value.vscope() == host_generic) {
    _value.set(value);
    return;
  }
  NVList* per_node = _value.getnvlist();
  NVElem* nvelemp = per_node ? per_node->inquire(node, false) : nullptr;
  NV_CHECK(nvelemp != nullptr, "nvelemp != NULL");
  nvelemp->set(value);
}

void NVElem::print() {
  printf("\tBegin NVElem (%s)\n", name());
  printf("\tValue is ...\n");
  _value.print();
  printf("\tEnd NVElem (%s)\n", name());
}

void NVElem::unlink() {
  set_flag(kHashed, false);
  if (_dlink.dlist() != nullptr) _dlink.unlink();
  _dlink.set_next(nullptr);
  _dlink.set_prev(nullptr);
}

s32 NVElem::append(NVElem* nvelemp) {
  NV_CHECK(nvelemp != nullptr, "nvelemp != NULL");
  _dlink.append(&nvelemp->_dlink);
  return 1;
}

s32 NVElem::insert(NVElem* nvelemp) {
  NV_CHECK(nvelemp != nullptr, "nvelemp != NULL");
  _dlink.insert(&nvelemp->_dlink);
  return 1;
}

// ---- NVList: construction and flags ----------------------------------------

NVList::NVList() : _dlist(this), _flags(0) {}

NVList::NVList(bool sensitive, bool keylist)
    : _dlist(this), _flags((s8)((sensitive ? NVLIST_SENSITIVE : 0) | (keylist ? NVLIST_KEY_LIST : 0))) {}

namespace {
// The lines of a list element from its block's header to past a short
// inline name (the link starts the element); only a hint.
inline void prefetch_elem_lines(const DNode* l) {
  const char* p = reinterpret_cast<const char*>(l);
  __builtin_prefetch(p - 8, 1);
  __builtin_prefetch(p + 48, 1);
  __builtin_prefetch(p + 96, 1);
}
}  // namespace

NVList::~NVList() { remove_all(); }

void NVList::remove_all() {
  // One pass over the chain, taken out of the list as a whole, so no element
  // is unlinked on its own. A large tree is cold in the cache and a release
  // reads and writes every line of a block, so the walk asks ahead in steps:
  // while this element is released, the lines of the third one, the name and
  // value of the second, and the first element of the next one's nested list.
  // The header and first line of the blocks an element owns: its name when
  // that is a block of its own, and its value.
  auto prefetch_owned = [](const NVElem* e) {
    if (e->owns_name_text()) prefetch_block(e->name_ptr());
    if (e->_value.ref() == 0 && !e->_value.text_held()) {
      const char* v = static_cast<const char*>(e->_value.getptr());
      prefetch_block(v);
      if (v != nullptr) __builtin_prefetch(v + 48, 1);
    }
  };
  DNode* l = _dlist.take_chain();
  if (l != nullptr) {
    prefetch_elem_lines(l);
    DNode* n = l->next();
    if (n != nullptr) prefetch_elem_lines(n);
    prefetch_owned(elem_of(l));
    if (n != nullptr) prefetch_owned(elem_of(n));
    prefetch_nested_head(elem_of(l)->value());
  }
  while (l != nullptr) {
    NVElem* e = elem_of(l);
    DNode* n = l->drop();
    if (n != nullptr) {
      DNode* nn = n->next();
      if (nn != nullptr) {
        if (nn->next() != nullptr) prefetch_elem_lines(nn->next());
        prefetch_owned(elem_of(nn));
      }
      prefetch_nested_head(elem_of(n)->value());
    }
    delete e;
    l = n;
  }
}

void NVList::set_name_ref(bool flag, bool update_existing) {
  _flags = flag ? (s8)(_flags | NVLIST_NAME_REF) : (s8)(_flags & ~NVLIST_NAME_REF);
  if (update_existing) {
    for (NVElem* e = head(); e; e = e->next()) e->set_name_ref(flag ? 1 : 0);
  }
}

void NVList::set_key_list(bool flag) {
  _flags = flag ? (s8)(_flags | NVLIST_KEY_LIST) : (s8)(_flags & ~NVLIST_KEY_LIST);
}

void NVList::set_key_sorted(bool flag) {
  _flags = flag ? (s8)(_flags | NVLIST_KEY_SORTED) : (s8)(_flags & ~NVLIST_KEY_SORTED);
}

NVElem* NVList::head() const { return elem_of(_dlist.first()); }
NVElem* NVList::tail() const { return elem_of(_dlist.last()); }


int NVList::cmp(const char* a, const char* b) const {
  return get_sensitive() ? strcmp(a, b) : strcasecmp(a, b);
}

// ---- lookup ----------------------------------------------------------------

NVElem* NVList::inquire(const char* name, bool sensitive) const {
  NV_CHECK(name != nullptr, "name != NULL");
  if (is_key_sorted()) return binary_search(name, nullptr);
  bool cs = sensitive || get_sensitive();
  if (cs) {
    for (NVElem* e = head(); e; e = e->next())
      if (e->name()[0] == name[0] && strcmp(e->name(), name) == 0) return e;
    return nullptr;
  }
  // Attribute lists are searched for every read of an attribute: names whose
  // first letters differ are passed over without a library call.
  // The current locale's table, the one strcasecmp folds with, so that the
  // first-letter test never disagrees with it.
  const int32_t* fold = *__ctype_tolower_loc();
  const int32_t first = fold[static_cast<unsigned char>(name[0])];
  for (NVElem* e = head(); e; e = e->next()) {
    const char* n = e->name();
    if (fold[static_cast<unsigned char>(n[0])] == first && strcasecmp(n, name) == 0) return e;
  }
  return nullptr;
}

NVElem* NVList::inquire_hashed(const char* name, u32 hash) const {
  NV_CHECK(name != nullptr, "name != NULL");
  if (is_key_sorted()) return binary_search(name, nullptr);
  bool cs = get_sensitive();
  for (NVElem* e = head(); e; e = e->next()) {
    if (e->has_hash() && e->hash() != hash) continue;
    if ((cs ? strcmp(e->name(), name) : strcasecmp(e->name(), name)) == 0) return e;
  }
  return nullptr;
}

NVElem* NVList::inquire(s32 position) const {
  if (position >= count()) return nullptr;
  NVElem* e = head();
  for (s32 i = 0; i < position && e; i++) e = e->next();
  return e;
}

NVElem* NVList::wide_inquire(const char* name, bool sensitive) const {
  NV_CHECK(name != nullptr, "name != NULL");
  bool cs = sensitive || get_sensitive();
  NVElem* star = nullptr;
  for (NVElem* e = head(); e; e = e->next()) {
    if ((cs ? strcmp(e->name(), name) : strcasecmp(e->name(), name)) == 0) return e;
    if (star == nullptr && strcmp(e->name(), "*") == 0) star = e;
  }
  return star;
}

NVElem* NVList::binary_search(const char* name, NVElem** ins_at) const {
  return binary_search(name, head(), tail(), count(), ins_at);
}

NVElem* NVList::binary_search(const char* key, NVElem* start, NVElem* end, s32 size, NVElem** ins_at) const {
  NVElem* dummy = nullptr;
  if (ins_at == nullptr) ins_at = &dummy;
  while (start != nullptr && end != nullptr) {
    s32 odd = size % 2;
    int c = cmp(key, start->name());
    if (c == 0) {
      *ins_at = start;
      return start;
    }
    if (c < 0) {
      *ins_at = start;
      return nullptr;
    }
    if (start == end) {
      *ins_at = start->next();
      return nullptr;
    }
    c = cmp(key, end->name());
    if (c == 0) {
      *ins_at = end;
      return end;
    }
    if (c > 0) {
      *ins_at = end->next();
      return nullptr;
    }
    if (size <= 2) {
      *ins_at = end;
      return nullptr;
    }
    size = size / 2;
    NVElem* mid = start->next(size);
    c = cmp(key, mid->name());
    if (c == 0) {
      *ins_at = mid;
      return mid;
    }
    if (c > 0) {
      start = mid;
      size = size + odd;
    } else {
      end = mid;
      size = size + 1;
    }
  }
  return nullptr;
}

// ---- adding ----------------------------------------------------------------

NVElem* NVList::new_elem(const char* name) {
  if (get_name_ref()) return NVElem::with_name_ptr(const_cast<char*>(name), 1);
  return NVElem::with_name_ptr(zebplat::newText(name), 0);
}

template <typename Store>
s32 NVList::add_by_name(const char* name, bool at_tail, NVElem** out, bool inq, Store store, size_t packed_len,
                        const char* text, size_t text_len) {
  NV_CHECK(name != nullptr, "name != NULL");
  NVElem* ins_at = nullptr;
  NVElem* found = nullptr;
  if (is_key_sorted()) {
    found = binary_search(name, &ins_at);
    if (!inq) found = nullptr;  // the new element goes directly before it
  } else if (inq) {
    found = inquire(name, false);
  }
  if (found != nullptr) {
    if (out) *out = found;
    return 2;
  }
  NVElem* e;
  if (packed_len != kNotPacked && !get_name_ref()) {
    e = NVElem::with_name_copy(name, packed_len, text != nullptr ? text_len + 1 : 0);
    if (text != nullptr) {
      char* in_block = e->behind() + NVElem::name_room(packed_len);
      memcpy(in_block, text, text_len);
      in_block[text_len] = '\0';
      e->_value.hold_text(in_block);
    }
  } else {
    e = new_elem(name);
    if (text != nullptr) {
      char* own = new char[text_len + 1];
      memcpy(own, text, text_len);
      own[text_len] = '\0';
      e->_value.set(own, 0);
    }
  }
  if (is_key_sorted()) {
    if (ins_at != nullptr) {
      ins_at->_dlink.insert(&e->_dlink);
    } else {
      _dlist.append(&e->_dlink);
    }
  } else if (at_tail) {
    _dlist.append(&e->_dlink);
  } else {
    _dlist.insert(&e->_dlink);
  }
  store(e);
  if (out) *out = e;
  return 1;
}

#define NV_ADD(fn, tail, params, ...)                                                      \
  s32 NVList::fn params {                                                                  \
    return add_by_name(name, tail, out, inq, [&](NVElem* e) { e->set(__VA_ARGS__); });  \
  }

s32 NVList::append(const char* name, NVElem** out, bool inq) {
  return add_by_name(name, true, out, inq, [](NVElem*) {});
}

s32 NVList::append_packed(const char* name, NVElem** out, bool inq) {
  NV_CHECK(name != nullptr, "name != NULL");
  return add_by_name(name, true, out, inq, [](NVElem*) {}, strlen(name));
}

s32 NVList::append_packed(const char* name, size_t len, NVElem** out, bool inq) {
  return add_by_name(name, true, out, inq, [](NVElem*) {}, len);
}

s32 NVList::append_packed(const char* name, size_t len, const char* text, size_t text_len, NVElem** out, bool inq) {
  NV_CHECK(text != nullptr, "text != NULL");
  return add_by_name(name, true, out, inq, [](NVElem*) {}, len, text, text_len);
}
NV_ADD(append, true, (const char* name, s8 v, NVElem** out, bool inq), v)
NV_ADD(append, true, (const char* name, s16 v, NVElem** out, bool inq), v)
NV_ADD(append, true, (const char* name, s32 v, NVElem** out, bool inq), v)
NV_ADD(append, true, (const char* name, char* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, void* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, VList* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, NVList* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, HashTable* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, MsgStruct* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, BusinessObject* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(append, true, (const char* name, ValueElem* v, NVElem** out, bool inq), v)

s32 NVList::insert(const char* name, NVElem** out, bool inq) {
  return add_by_name(name, false, out, inq, [](NVElem*) {});
}
NV_ADD(insert, false, (const char* name, s8 v, NVElem** out, bool inq), v)
NV_ADD(insert, false, (const char* name, s16 v, NVElem** out, bool inq), v)
NV_ADD(insert, false, (const char* name, s32 v, NVElem** out, bool inq), v)
NV_ADD(insert, false, (const char* name, char* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, void* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, VList* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, NVList* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, HashTable* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, MsgStruct* v, s8 ref, NVElem** out, bool inq), v, ref)
NV_ADD(insert, false, (const char* name, BusinessObject* v, s8 ref, NVElem** out, bool inq), v, ref)

template <typename Store>
s32 NVList::add_at_anchor(const char* where, const char* name, bool before, NVElem** out, Store store) {
  NV_CHECK(name != nullptr, "name != NULL");
  NVElem* anchor = where ? inquire(where, false) : nullptr;
  if (anchor == nullptr) {
    if (out) *out = nullptr;
    return 3;
  }
  if (inquire(name, false) != nullptr) {
    if (out) *out = nullptr;
    return 2;
  }
  NVElem* e = new_elem(name);
  store(e);
  if (before) {
    anchor->_dlink.insert(&e->_dlink);
  } else {
    anchor->_dlink.append(&e->_dlink);
  }
  if (out) *out = e;
  return 1;
}

s32 NVList::insert_at(const char* where, const char* name, s32 v, NVElem** out) {
  return add_at_anchor(where, name, true, out, [&](NVElem* e) { e->set(v); });
}
s32 NVList::insert_at(const char* where, const char* name, void* v, s8 ref, NVElem** out) {
  return add_at_anchor(where, name, true, out, [&](NVElem* e) { e->set(v, ref); });
}
s32 NVList::insert_at(const char* where, const char* name, VList* v, s8 ref, NVElem** out) {
  return add_at_anchor(where, name, true, out, [&](NVElem* e) { e->set(v, ref); });
}
s32 NVList::insert_at(const char* where, const char* name, ValueArray* v, s8 ref, NVElem** out) {
  return add_at_anchor(where, name, true, out, [&](NVElem* e) { e->set(v, ref); });
}
s32 NVList::append_at(const char* where, const char* name, void* v, s8 ref, NVElem** out) {
  return add_at_anchor(where, name, false, out, [&](NVElem* e) { e->set(v, ref); });
}

template <typename Store>
s32 NVList::add_ascending(const char* name, NVElem** out, bool inq, Store store) {
  NV_CHECK(name != nullptr, "name != NULL");
  if (inq && inquire(name, false) != nullptr) return 2;
  NVElem* e = head();
  while (e != nullptr && cmp(name, e->name()) > 0) e = e->next();
  if (e == nullptr) return add_by_name(name, true, out, true, store);
  return add_at_anchor(e->name(), name, true, out, store);
}

s32 NVList::insert_ascending(const char* name, VList* v, s8 ref, NVElem** out, bool inq) {
  return add_ascending(name, out, inq, [&](NVElem* e) { e->set(v, ref); });
}
s32 NVList::insert_ascending(const char* name, ValueArray* v, s8 ref, NVElem** out, bool inq) {
  return add_ascending(name, out, inq, [&](NVElem* e) { e->set(v, ref); });
}

s32 NVList::append_keys(VList* texts, bool skip_empty) {
  if (texts == nullptr) return 0;
  s32 added = 0;
  NameIndex names(*this);
  for (VElem* v = texts->head(); v; v = v->next()) {
    const char* text = v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
    if (text == nullptr || (skip_empty && *text == '\0')) continue;
    if (is_key_sorted()) {
      if (append(text, nullptr, true) == 1) added++;
      continue;
    }
    if (names.find(text) != nullptr) continue;
    NVElem* e = new_elem(text);
    _dlist.append(&e->_dlink);
    names.appended(e);
    added++;
  }
  return added;
}

NVElem* NVList::append_block(const char* const* names, s32 n) {
  if (names == nullptr || n <= 0) return nullptr;
  size_t size = kBlockHeader + kSlotSize * (size_t)n;
  char* base = static_cast<char*>(zeb_mem.get(0, size, MEM_NVELEM));
  NV_CHECK((reinterpret_cast<uintptr_t>(base) & 15) == 0, "NVElem block aligned");
  reinterpret_cast<ElemBlock*>(base)->live = n;
  reinterpret_cast<ElemBlock*>(base)->count = n;
  NVElem* first = nullptr;
  for (s32 i = 0; i < n; i++) {
    char* slot = base + kBlockHeader + kSlotSize * (size_t)i;
    u64 word = ((u64)(slot - base) << 16) | kSlotMark;
    memcpy(slot, &word, sizeof word);
    NV_CHECK(names[i] != nullptr, "name != NULL");
    NVElem* e = new (slot + kSlotWord) NVElem(1);
    e->set_name_ptr(const_cast<char*>(names[i]));
    _dlist.append(&e->_dlink);
    if (first == nullptr) first = e;
  }
  return first;
}

// ---- removing and moving ---------------------------------------------------

s32 NVList::remove(const char* name) {
  NVElem* e = inquire(name, false);
  if (e == nullptr) return 3;
  delete e;
  return 1;
}

NVElem* NVList::detach_nvelem(const char* name, bool sensitive) {
  NVElem* e = inquire(name, sensitive);
  if (e != nullptr) e->unlink();
  return e;
}

NVElem* NVList::detach(NVElem* elem) {
  if (elem == nullptr || elem->_dlink.dlist() != &_dlist) return nullptr;
  elem->unlink();
  return elem;
}

NVElem* NVList::attach_nvelem(NVElem* elem, s32 ref, s32 name_ref) {
  if (elem == nullptr || elem->_dlink.dlist() != nullptr) return nullptr;
  elem->set_flag(NVElem::kHashed, false);
  elem->_dlink.set_next(nullptr);
  elem->_dlink.set_prev(nullptr);
  NVElem* ins_at = nullptr;
  NVElem* found = is_key_sorted() ? binary_search(elem->name(), &ins_at) : inquire(elem->name(), false);
  if (found != nullptr) {
    // The attached element takes the replaced one's place.
    ins_at = found->next();
    delete found;
  }
  if (is_key_sorted() && ins_at != nullptr) {
    ins_at->_dlink.insert(&elem->_dlink);
  } else {
    _dlist.append(&elem->_dlink);
  }
  elem->_value.set_ref((s8)ref);
  elem->set_name_ref((s8)name_ref);
  return elem;
}

NVElem* NVList::attach_new(NVElem* elem, s32 ref, s32 name_ref) {
  if (elem == nullptr || elem->_dlink.dlist() != nullptr) return nullptr;
  if (is_key_sorted()) return attach_nvelem(elem, ref, name_ref);
  elem->set_flag(NVElem::kHashed, false);
  elem->_dlink.set_next(nullptr);
  elem->_dlink.set_prev(nullptr);
  _dlist.append(&elem->_dlink);
  elem->_value.set_ref((s8)ref);
  elem->set_name_ref((s8)name_ref);
  return elem;
}

// ---- whole-list operations -------------------------------------------------

NVList* NVList::deep_dup() {
  NVList* copy = new NVList(get_sensitive(), is_key_list());
  NameIndex names(*copy);
  for (NVElem* e = head(); e; e = e->next()) {
    NVElem* to = names.find(e->name());
    if (to == nullptr) {
      copy->append(e->name(), &to, false);
      names.appended(to);
    }
    to->set(e->value());  // a repeated name keeps its first place and its last value
  }
  return copy;
}

s32 NVList::compare(NVList* other, s32 same_order, s32 skip) {
  if (count() != other->count()) return 0;
  bool cs = get_sensitive() || other->get_sensitive();
  if (same_order == 1) {
    s32 pos = 0;
    for (NVElem *a = head(), *b = other->head(); a && b; a = a->next(), b = b->next(), pos++) {
      if (pos < skip) continue;
      if ((cs ? strcmp(a->name(), b->name()) : strcasecmp(a->name(), b->name())) != 0) return 0;
      if (!a->value()->compare(b->value(), cs)) return 0;
    }
    return 1;
  }
  for (NVElem* a = inquire(skip < 0 ? 0 : skip); a; a = a->next()) {
    NVElem* b = other->inquire(a->name(), cs);
    if (b == nullptr || !a->value()->compare(b->value(), cs)) return 0;
  }
  return 1;
}

void NVList::print() {
  printf("VTYPE_NVLIST \n");
  printf("\t\tBegin elements are ...\n");
  for (NVElem* e = head(); e; e = e->next()) e->print();
  printf("\t\tEnd elements are ... (for NVLIST)\n");
}
