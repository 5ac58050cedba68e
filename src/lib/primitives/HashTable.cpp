#include "HashTable.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "PlatformStr.h"
#include "TAQAssert.h"
#include "VList.h"

HashTable* _Hash_hashtablep = nullptr;

#define HT_CHECK(cond, text) \
  do {                       \
    if (!(cond)) TAQAssert((char*)text, (char*)__FILE__, __LINE__, nullptr); \
  } while (0)

namespace {

// PJW/ELF hash over the key's bytes taken as signed chars. With the case
// fold, every byte at or below 96 ('`') gets 32 added, which maps upper-case
// letters onto lower-case ones (and also shifts the bytes 0x80-0xFF).
template <bool kFold>
u32 pjw_full(const char* cp) {
  u32 h = 0;
  for (; *cp != '\0'; cp++) {
    s32 c = (s8)*cp;
    s32 v = (kFold && c <= 96) ? c + 32 : c;
    h = (h << 4) + (u32)v;
    u32 g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h ^= g;
    }
  }
  return h;
}

template <bool kFold>
s32 pjw_hash(s32 size, const char* cp) {
  HT_CHECK(size > 0, "size > 0");
  HT_CHECK(cp != nullptr, "cp != NULL");
  return (s32)(pjw_full<kFold>(cp) % (u32)size);
}

}  // namespace

s32 ht_func(s32 size, const char* key) { return pjw_hash<true>(size, key); }
s32 ht_func_cs(s32 size, const char* key) { return pjw_hash<false>(size, key); }

HashTable::HashTable() : _size(0), _name(nullptr), _hashf(nullptr), _bucketsp(nullptr), _count(0) {}

HashTable::~HashTable() {
  if (_name != nullptr) {
    if (_Hash_hashtablep != nullptr) _Hash_hashtablep->remove(_name);
    delete[] _name;
    _name = nullptr;
  }
  if (_bucketsp != nullptr) {
    // Bucket lists are destroyed from the last to the first.
    for (s32 i = _size - 1; i >= 0; i--) _bucketsp[i].remove_all();
    delete[] _bucketsp;
    _bucketsp = nullptr;
  }
}

s32 HashTable::init(s32 size, hf_t hashf) {
  HT_CHECK(size > 0, "size > 0");
  HT_CHECK(hashf != nullptr, "hashf != NULL");
  _bucketsp = new NVList[size];
  HT_CHECK(_bucketsp != nullptr, "_bucketsp != NULL");
  _size = size;
  _mod_magic = mod_magic(size);
  _hashf = hashf;
  _count = 0;
  return 0;
}

s32 HashTable::init(const char* namep, s32 size, hf_t hashf) {
  HT_CHECK(_Hash_hashtablep != nullptr, "_Hash_hashtablep != NULL");
  HT_CHECK(namep != nullptr, "namep != NULL");
  init(size, hashf);
  if (_Hash_hashtablep->append(namep, this, 1, nullptr) == 2) {
    delete[] _bucketsp;
    _bucketsp = nullptr;
    _size = 0;  // keeps bucket() and dist() from touching the freed array
    return 2;
  }
  _name = zebplat::newText(namep);
  HT_CHECK(_name != nullptr, "_name != NULL");
  return 0;
}

void HashTable::init() {
  if (_Hash_hashtablep != nullptr) return;
  _Hash_hashtablep = new HashTable();
  _Hash_hashtablep->init("Hash_hashtable", 1023, ht_func);
}

void HashTable::destroy() {
  if (_Hash_hashtablep == nullptr) return;
  // The destructor removes the registry's own entry from itself, so the
  // pointer must stay valid until it has run.
  _Hash_hashtablep->~HashTable();
  HashTable::operator delete(_Hash_hashtablep);
  _Hash_hashtablep = nullptr;
}

HashTable* HashTable_inquire(const char* name) {
  HT_CHECK(_Hash_hashtablep != nullptr, "_Hash_hashtablep != NULL");
  NVElem* e = _Hash_hashtablep->inquire(name);
  return e ? e->gethash() : nullptr;
}

NVList* HashTable::bucket_of(const char* name) {
  s32 bucket = _hashf(_size, name);
  HT_CHECK(bucket >= 0 && bucket < _size, "bucket >= 0 && bucket < _size");
  return &_bucketsp[bucket];
}

// With the system's own hash function the full value is known: it picks
// the bucket and is kept in each entry the table adds.
NVList* HashTable::bucket_of(const char* name, Hash& hash) {
  hash.known = _hashf == ht_func;
  if (!hash.known) return bucket_of(name);
  HT_CHECK(_size > 0, "size > 0");
  hash.value = pjw_full<true>(name);
  return &_bucketsp[index_of(hash.value)];
}

s32 HashTable::stamp(s32 nvlist_result, NVElem* e, const Hash& hash) {
  if (nvlist_result == 1 && e != nullptr && hash.known) e->set_hash(hash.value);
  return added(nvlist_result);
}

s32 HashTable::added(s32 nvlist_result) {
  if (nvlist_result != 1) return nvlist_result;
  if (++_count > MAX_LOAD * _size) grow();
  return 0;
}

// Moves every entry into a bucket array of 2n + 1 lists. The elements
// themselves move (their links are relinked), so element pointers that
// callers hold stay valid.
void HashTable::grow() {
  // An element deleted directly (not through remove) left the count high.
  s32 entries = 0;
  for (s32 i = 0; i < _size; i++) entries += _bucketsp[i].count();
  _count = entries;
  if (entries <= MAX_LOAD * _size || _size > (INT_MAX - 1) / 2 / MAX_LOAD) return;
  rehash(2 * _size + 1);
}

// The bucket count that growing one step at a time would reach, taken in
// one move: the table ends as if it had grown, with one pass over it.
void HashTable::reserve(s32 more) {
  if (more <= 0 || _bucketsp == nullptr) return;
  s32 want = _count > INT_MAX - more ? INT_MAX : _count + more;
  s32 size = _size;
  while (want > MAX_LOAD * size && size <= (INT_MAX - 1) / 2 / MAX_LOAD) size = 2 * size + 1;
  if (size != _size) rehash(size);
}

void HashTable::rehash(s32 size) {
  NVList* buckets = new NVList[size];
  HT_CHECK(buckets != nullptr, "_bucketsp != NULL");
  for (s32 i = 0; i < _size; i++) {
    DList* from = _bucketsp[i].dlist();
    while (DNode* l = from->first()) {
      NVElem* e = NVElem::of(l);
      l->unlink();
      l->set_next(nullptr);
      l->set_prev(nullptr);
      s32 bucket = e->has_hash() ? (s32)(e->hash() % (u32)size) : _hashf(size, e->name());
      HT_CHECK(bucket >= 0 && bucket < size, "bucket >= 0 && bucket < _size");
      buckets[bucket].dlist()->append(l);
    }
  }
  delete[] _bucketsp;
  _bucketsp = buckets;
  _size = size;
  _mod_magic = mod_magic(size);
}

NVElem* HashTable::inquire(const char* name) {
  if (name == nullptr) return nullptr;
  Hash hash;
  NVList* bucket = bucket_of(name, hash);
  return hash.known ? bucket->inquire_hashed(name, hash.value) : bucket->inquire(name, false);
}

// A name already present is found by its bucket's own search, which reads
// every name of the bucket; adding is rare beside looking up.
void HashTable::prefetch(const char* name) const {
  if (name == nullptr || _bucketsp == nullptr || _size <= 0) return;
  s32 b = _hashf == ht_func ? (s32)index_of(pjw_full<true>(name)) : _hashf(_size, name);
  if (b >= 0 && b < _size) __builtin_prefetch(&_bucketsp[b]);
}

HashTable::Key HashTable::key_of(const char* name) {
  Key key;
  key.name = name;
  key.hash = name != nullptr ? pjw_full<true>(name) : 0;
  return key;
}

NVList* HashTable::bucket_of(const Key& key) const {
  if (key.name == nullptr || _bucketsp == nullptr || _size <= 0) return nullptr;
  s32 b = _hashf == ht_func ? (s32)index_of(key.hash) : _hashf(_size, key.name);
  return b >= 0 && b < _size ? &_bucketsp[b] : nullptr;
}

void HashTable::prefetch(const Key& key) const {
  if (const NVList* bucket = bucket_of(key)) __builtin_prefetch(bucket);
}

void HashTable::prefetch_entries(const Key& key) const {
  const NVList* bucket = bucket_of(key);
  if (bucket == nullptr) return;
  // Each entry with the name behind it; reading an entry's link would wait
  // for it, so only the ends the bucket itself names.
  for (const NVElem* e : {bucket->head(), bucket->tail()}) {
    if (e == nullptr) continue;
    __builtin_prefetch(e, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(e) + 48);
  }
}

NVElem* HashTable::inquire(const Key& key) {
  if (key.name == nullptr) return nullptr;
  if (_hashf != ht_func) return inquire(key.name);
  HT_CHECK(_size > 0, "size > 0");
  return bucket_of(key)->inquire_hashed(key.name, key.hash);
}

#define HT_ADD(fn, params, ...)                                   \
  s32 HashTable::fn params {                                      \
    HT_CHECK(namep != nullptr, "namep != NULL");                  \
    Hash hash;                                                    \
    NVList* bucket = bucket_of(namep, hash);                      \
    NVElem* e = nullptr;                                          \
    s32 rc = bucket->fn(namep, ##__VA_ARGS__, &e, true);          \
    if (out) *out = e;                                            \
    return stamp(rc, e, hash);                                    \
  }

HT_ADD(append, (const char* namep, NVElem** out))
HT_ADD(append, (const char* namep, s8 v, NVElem** out), v)
HT_ADD(append, (const char* namep, s16 v, NVElem** out), v)
HT_ADD(append, (const char* namep, s32 v, NVElem** out), v)
HT_ADD(append, (const char* namep, char* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, void* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, VList* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, NVList* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, ValueArray* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, HashTable* v, s8 ref, NVElem** out), v, ref)
HT_ADD(append, (const char* namep, BusinessObject* v, s8 ref, NVElem** out), v, ref)

template <typename T>
s32 HashTable::add_absent(const char* namep, T* v, s8 ref, NVElem** out, bool name_ref) {
  HT_CHECK(namep != nullptr, "namep != NULL");
  Hash hash;
  NVList* bucket = bucket_of(namep, hash);
  bool borrowed = bucket->get_name_ref();
  bucket->set_name_ref(name_ref, false);
  NVElem* e = nullptr;
  s32 rc = bucket->append(namep, v, ref, &e, false);
  bucket->set_name_ref(borrowed, false);
  if (out) *out = e;
  return stamp(rc, e, hash);
}

s32 HashTable::append_absent(const char* namep, BusinessObject* v, s8 ref, NVElem** out, bool name_ref) {
  return add_absent(namep, v, ref, out, name_ref);
}

s32 HashTable::append_absent(const char* namep, void* v, s8 ref, NVElem** out, bool name_ref) {
  return add_absent(namep, v, ref, out, name_ref);
}

template <typename T>
s32 HashTable::add_absent_packed(const char* namep, T* v, s8 ref, NVElem** out) {
  HT_CHECK(namep != nullptr, "namep != NULL");
  Hash hash;
  NVList* bucket = bucket_of(namep, hash);
  bool borrowed = bucket->get_name_ref();
  bucket->set_name_ref(false, false);
  NVElem* e = nullptr;
  s32 rc = bucket->append_packed(namep, &e, false);
  bucket->set_name_ref(borrowed, false);
  if (e != nullptr) e->set(v, ref);
  if (out != nullptr) *out = e;
  return stamp(rc, e, hash);
}

s32 HashTable::append_absent_packed(const char* namep, BusinessObject* v, s8 ref, NVElem** out) {
  return add_absent_packed(namep, v, ref, out);
}

s32 HashTable::append_absent_packed(const char* namep, void* v, s8 ref, NVElem** out) {
  return add_absent_packed(namep, v, ref, out);
}

HT_ADD(insert, (const char* namep, NVElem** out))
HT_ADD(insert, (const char* namep, s8 v, NVElem** out), v)
HT_ADD(insert, (const char* namep, s16 v, NVElem** out), v)
HT_ADD(insert, (const char* namep, s32 v, NVElem** out), v)
HT_ADD(insert, (const char* namep, char* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, void* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, VList* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, NVList* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, ValueArray* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, HashTable* v, s8 ref, NVElem** out), v, ref)
HT_ADD(insert, (const char* namep, BusinessObject* v, s8 ref, NVElem** out), v, ref)

s32 HashTable::remove(const char* namep) {
  HT_CHECK(namep != nullptr, "namep != NULL");
  NVElem* e = inquire(namep);
  if (e == nullptr) return 1;
  delete e;
  if (_count > 0) _count--;
  return 0;
}

NVList* HashTable::bucket(s32 index) {
  HT_CHECK(index >= 0, "index >= 0");
  return index < _size ? &_bucketsp[index] : nullptr;
}

VList* HashTable::dist() {
  VList* l = new VList();
  for (s32 i = 0; i < _size; i++) l->append(_bucketsp[i].count());
  return l;
}
