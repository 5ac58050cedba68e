#ifndef ZEB_HASHTABLE_H
#define ZEB_HASHTABLE_H

// String-keyed hash table over NVList buckets, and the process-wide registry
// of named tables. Names are case-insensitive keys. Adding returns 0 added,
// 2 already present; remove returns 0 removed, 1 absent. The bucket array
// grows (2n + 1 buckets, same hash function) once the table holds more than
// MAX_LOAD entries per bucket, so look-ups stay short however many objects a
// registry holds; the bucket count given to init() is the starting size.
#include "NVList.h"

typedef s32 (*hf_t)(s32 size, const char* key);

// Case-folding PJW/ELF hash used by every table of the system.
s32 ht_func(s32 size, const char* key);
// The same without the case fold.
s32 ht_func_cs(s32 size, const char* key);

class HashTable {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_HASH)

  HashTable();
  ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  s32 init(s32 size, hf_t hashf);
  s32 init(const char* name, s32 size, hf_t hashf);
  static void init();
  static void destroy();

  NVElem* inquire(const char* name);
  // Asks the cache for the bucket of name, for a batch of look-ups whose
  // names are known ahead: their misses then overlap.
  void prefetch(const char* name) const;

  // A name with its hash, taken once for the steps of a batched look-up or
  // add (the same name in several tables of the system's hash function
  // shares it): the bucket is asked of the cache first, then, once it has
  // come, its first and last entries, so that the look-up or the add at the
  // bucket's end then misses nowhere. The name must outlive the key.
  struct Key {
    const char* name = nullptr;
    u32 hash = 0;
  };
  static Key key_of(const char* name);
  void prefetch(const Key& key) const;
  void prefetch_entries(const Key& key) const;
  NVElem* inquire(const Key& key);

  s32 append(const char* name, NVElem** out);
  s32 append(const char* name, s8 v, NVElem** out);
  s32 append(const char* name, s16 v, NVElem** out);
  s32 append(const char* name, s32 v, NVElem** out);
  s32 append(const char* name, char* v, s8 ref, NVElem** out);
  s32 append(const char* name, void* v, s8 ref, NVElem** out);
  s32 append(const char* name, VList* v, s8 ref, NVElem** out);
  s32 append(const char* name, NVList* v, s8 ref, NVElem** out);
  s32 append(const char* name, ValueArray* v, s8 ref, NVElem** out);
  s32 append(const char* name, HashTable* v, s8 ref, NVElem** out);
  s32 append(const char* name, BusinessObject* v, s8 ref, NVElem** out);

  s32 insert(const char* name, NVElem** out);
  s32 insert(const char* name, s8 v, NVElem** out);
  s32 insert(const char* name, s16 v, NVElem** out);
  s32 insert(const char* name, s32 v, NVElem** out);
  s32 insert(const char* name, char* v, s8 ref, NVElem** out);
  s32 insert(const char* name, void* v, s8 ref, NVElem** out);
  s32 insert(const char* name, VList* v, s8 ref, NVElem** out);
  s32 insert(const char* name, NVList* v, s8 ref, NVElem** out);
  s32 insert(const char* name, ValueArray* v, s8 ref, NVElem** out);
  s32 insert(const char* name, HashTable* v, s8 ref, NVElem** out);
  s32 insert(const char* name, BusinessObject* v, s8 ref, NVElem** out);

  // Adds an entry whose name the caller has just looked up in vain, without
  // searching the bucket again. With name_ref the entry borrows the name,
  // which must then outlive it (the key an object keeps itself).
  s32 append_absent(const char* name, BusinessObject* v, s8 ref, NVElem** out, bool name_ref);
  s32 append_absent(const char* name, void* v, s8 ref, NVElem** out, bool name_ref);

  // As append_absent, with the entry's own copy of the name in the entry's
  // block: a look-up that walks past the entry reads no other block.
  s32 append_absent_packed(const char* name, BusinessObject* v, s8 ref, NVElem** out);
  s32 append_absent_packed(const char* name, void* v, s8 ref, NVElem** out);

  s32 remove(const char* name);
  // Makes room for more entries at once (the size growing would reach), so
  // that filling a registry from a large snapshot rehashes it once.
  void reserve(s32 more);
  NVList* bucket(s32 index);
  VList* dist();
  s32 size() const { return _size; }
  const char* name() const { return _name; }

  static constexpr s32 MAX_LOAD = 2;

 private:
  struct Hash {
    bool known = false;
    u32 value = 0;
  };
  NVList* bucket_of(const char* name);
  NVList* bucket_of(const char* name, Hash& hash);
  // added() for an add that gave e (result 1: new), which keeps the hash.
  s32 stamp(s32 nvlist_result, NVElem* e, const Hash& hash);
  template <typename T>
  s32 add_absent(const char* name, T* v, s8 ref, NVElem** out, bool name_ref);
  template <typename T>
  s32 add_absent_packed(const char* name, T* v, s8 ref, NVElem** out);
  // The bucket of a key (a table of another hash function hashes the name).
  NVList* bucket_of(const Key& key) const;
  s32 added(s32 nvlist_result);
  void grow();
  void rehash(s32 size);

  // hash % _size without a division, exact for every 32-bit hash (the
  // remainder by direct computation): a look-up costs a multiply instead.
  static u64 mod_magic(s32 size) { return size > 0 ? ~(u64)0 / (u64)size + 1 : 0; }
  u32 index_of(u32 hash) const {
    return (u32)(((unsigned __int128)(_mod_magic * hash) * (u32)_size) >> 64);
  }

  s32 _size;
  u64 _mod_magic = 0;
  char* _name;
  hf_t _hashf;
  NVList* _bucketsp;
  s32 _count;  // entries added and not removed through this table
};

// The registry of named tables ("Hash_hashtable").
extern HashTable* _Hash_hashtablep;

HashTable* HashTable_inquire(const char* name);

#endif
