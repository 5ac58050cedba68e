/*
 * Maps u32 keys to untyped pointers through an array of buckets, each a linked list of small heap
 * entries. An operation hashes the key to a bucket and walks that bucket's list while holding one
 * lock for the whole table, so work on different buckets is serialized too. Entries are created
 * and freed here; the stored pointers are handed back but not freed.
 */
#include "IntHashTable.h"

#include <cstring>
#include <new>

#include "PlatformStr.h"
#include "TAQAssert.h"

s32 iht_func(u32 size, s32 key) {
  if (!(size > 0)) TAQAssert((char*)"size > 0", (char*)__FILE__, __LINE__, nullptr);
  // Wrap-around arithmetic on the signed key, with arithmetic right shifts
  // (the bucket numbers depend on the sign bit being copied).
  u32 k = (u32)key;
  // Key 0 becomes all ones here and the next step turns it back to 0; the last two steps do the
  // same, so it lands in bucket 0.
  k = k + ~(k << 15);
  k = k ^ (u32)((s32)k >> 10);
  k = k + (k << 3);
  k = k ^ (u32)((s32)k >> 6);
  k = k + ~(k << 11);
  k = k ^ (u32)((s32)k >> 16);
  return (s32)(k % size);
}

IntHashTable::IntHashTable() { construct("Int_hashtable", 1023, iht_func); }

IntHashTable::IntHashTable(const char* name, s32 size, ihf_t hashf) { construct(name, size, hashf); }

void IntHashTable::construct(const char* name, s32 size, ihf_t hashf) {
  _size = (u32)size;
  _hashf = hashf;
  _bucketsp = new DList[_size];
  if (_bucketsp == nullptr) TAQAssert((char*)"_bucketsp != NULL", (char*)__FILE__, __LINE__, nullptr);
  _name = zebplat::newText(name);
  if (_name == nullptr) TAQAssert((char*)"_name != NULL", (char*)__FILE__, __LINE__, nullptr);
  TAQLockInit(&_bucketlock);
}

IntHashTable::~IntHashTable() {
  for (u32 i = 0; i < _size; i++) {
    while (DLink* l = _bucketsp[i].head()) {
      delete static_cast<int_ht_mem_s*>(l->object());
      delete l;  // the link takes itself out of the bucket
    }
  }
  delete[] _bucketsp;
  delete[] _name;
  TAQLockDeinit(&_bucketlock);
}

DList* IntHashTable::bucket_of(u32 key) {
  u32 bucket = (u32)_hashf(_size, (s32)key);
  // A hash function that returns -1 shows up here as 4294967295, so this one test catches negative
  // results as well as those past the end.
  if (!(bucket < _size)) TAQAssert((char*)"bucket < _size", (char*)__FILE__, __LINE__, nullptr);
  return &_bucketsp[bucket];
}

// Callers hold _bucketlock, since the returned link stays valid only while no other call can
// delete it.
DLink* IntHashTable::find(DList* bucket, u32 key) {
  for (DLink* l = bucket->head(); l; l = l->next()) {
    if (static_cast<int_ht_mem_s*>(l->object())->key == key) return l;
  }
  return nullptr;
}

s32 IntHashTable::insert(u32 key, void* value) {
  // The entry is made before the lock is taken.
  int_ht_mem_s* entry = new (std::nothrow) int_ht_mem_s;
  if (entry == nullptr) return 1;
  entry->key = key;
  entry->value = value;
  TAQLockAcquire(&_bucketlock);
  DList* bucket = bucket_of(key);
  if (find(bucket, key) != nullptr) {
    TAQLockRelease(&_bucketlock);
    delete entry;
    return 3;
  }
  bucket->insert(static_cast<void*>(entry));
  TAQLockRelease(&_bucketlock);
  return 0;
}

s32 IntHashTable::inquire(u32 key, void** value) {
  *value = nullptr;
  TAQLockAcquire(&_bucketlock);
  DLink* l = find(bucket_of(key), key);
  s32 rc = 2;
  if (l != nullptr) {
    *value = static_cast<int_ht_mem_s*>(l->object())->value;
    rc = 0;
  }
  TAQLockRelease(&_bucketlock);
  return rc;
}

s32 IntHashTable::remove(u32 key) {
  TAQLockAcquire(&_bucketlock);
  DLink* l = find(bucket_of(key), key);
  if (l == nullptr) {
    TAQLockRelease(&_bucketlock);
    return 2;
  }
  int_ht_mem_s* entry = static_cast<int_ht_mem_s*>(l->object());
  // Once unlinked under the lock, the entry can't be reached by another call, so it is freed after
  // the release.
  delete l;
  TAQLockRelease(&_bucketlock);
  delete entry;
  return 0;
}
