#ifndef ZEB_INTHASHTABLE_H
#define ZEB_INTHASHTABLE_H

// Integer-keyed hash table of untyped pointers, safe to share between
// threads: every operation holds the table's own lock. The table owns its
// entries, never the values.
#include "DList.h"
#include "Memory.h"
#include "TAQThread.h"

typedef s32 (*ihf_t)(u32 size, s32 key);

// Thomas Wang style 32-bit mix with arithmetic shifts.
s32 iht_func(u32 size, s32 key);

struct int_ht_mem_s {
  u32 key;
  void* value;
};

class IntHashTable {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_INTHASH)

  IntHashTable();
  IntHashTable(const char* name, s32 size, ihf_t hashf);
  ~IntHashTable();
  IntHashTable(const IntHashTable&) = delete;
  IntHashTable& operator=(const IntHashTable&) = delete;

  s32 insert(u32 key, void* value);     // 0 added, 3 present, 1 no memory
  s32 inquire(u32 key, void** value);   // 0 found, 2 absent
  s32 remove(u32 key);                  // 0 removed, 2 absent
  u32 size() const { return _size; }
  const char* name() const { return _name; }

 private:
  void construct(const char* name, s32 size, ihf_t hashf);
  DList* bucket_of(u32 key);
  static DLink* find(DList* bucket, u32 key);

  u32 _size;
  ihf_t _hashf;
  DList* _bucketsp;
  char* _name;
  TAQLock _bucketlock;
};

#endif
