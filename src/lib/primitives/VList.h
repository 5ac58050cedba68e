#ifndef ZEB_VLIST_H
#define ZEB_VLIST_H

// Ordered list of tagged values (the in-memory form of a JSON array).
#include "DList.h"
#include "ValueElem.h"

class VList;

// An element made by parsing holds its text value right behind it, in the
// same block.
class VElem {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_VELEM)

  VElem();
  // The value releases what it owns; the link takes itself out of the list.
  ~VElem() = default;
  VElem(const VElem&) = delete;
  VElem& operator=(const VElem&) = delete;

  VElem* next() const { return of(_dlink.next()); }
  VElem* prev() const { return of(_dlink.prev()); }
  VList* vlist() const;
  VElem* head() const;
  VElem* tail() const;
  ValueElem* value() { return &_value; }
  DNode* dlink() { return &_dlink; }
  // The element whose link l is (the link is the element's first member).
  static VElem* of(DNode* l) { return reinterpret_cast<VElem*>(l); }

  // New element directly after / before this one (which must be in a list).
  VElem* append();
  VElem* append(s8 v);
  VElem* append(s16 v);
  VElem* append(s32 v);
  VElem* append(char* v, s8 ref);
  VElem* append(const char* v, s8 ref);
  VElem* append(void* v, s8 ref);
  VElem* append(VList* v, s8 ref);
  VElem* append(NVList* v, s8 ref);
  VElem* append(ValueArray* v, s8 ref);
  VElem* append(HashTable* v, s8 ref);
  VElem* append(MsgStruct* v, s8 ref);
  VElem* append(BusinessObject* v, s8 ref);
  VElem* insert();
  VElem* insert(s8 v);
  VElem* insert(s16 v);
  VElem* insert(s32 v);
  VElem* insert(char* v, s8 ref);
  VElem* insert(void* v, s8 ref);
  VElem* insert(VList* v, s8 ref);
  VElem* insert(NVList* v, s8 ref);
  VElem* insert(ValueArray* v, s8 ref);
  VElem* insert(HashTable* v, s8 ref);
  VElem* insert(MsgStruct* v, s8 ref);
  VElem* insert(BusinessObject* v, s8 ref);

  // The value's accessors.
  ZEB_VALUE_ELEM_ACCESSORS(_value)

  char* collapse();  // the texts of the string values from here to the tail
  void print() { _value.print(); }

 private:
  friend class VList;
  VElem* place_after();
  VElem* place_before();

  DNode _dlink;
  ValueElem _value;
};

class VList {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_VLIST)

  VList();
  ~VList();
  VList(const VList&) = delete;
  VList& operator=(const VList&) = delete;

  s32 count() const { return _dlist.count(); }
  VElem* head() const;
  VElem* tail() const;
  DList* dlist() { return &_dlist; }

  VElem* append();
  VElem* append(s8 v);
  VElem* append(s16 v);
  VElem* append(s32 v);
  VElem* append(char* v, s8 ref);
  VElem* append(const char* v, s8 ref);
  VElem* append(void* v, s8 ref);
  VElem* append(VList* v, s8 ref);
  VElem* append(NVList* v, s8 ref);
  VElem* append(ValueArray* v, s8 ref);
  VElem* append(HashTable* v, s8 ref);
  VElem* append(MsgStruct* v, s8 ref);
  VElem* append(BusinessObject* v, s8 ref);
  VElem* append(ValueElem* v);  // deep copy
  // A text of len characters copied into the new element's own block (see
  // ValueElem::text_held).
  VElem* append_text(const char* chars, size_t len);
  VElem* insert();
  VElem* insert(s8 v);
  VElem* insert(s16 v);
  VElem* insert(s32 v);
  VElem* insert(char* v, s8 ref);
  VElem* insert(void* v, s8 ref);
  VElem* insert(VList* v, s8 ref);
  VElem* insert(NVList* v, s8 ref);
  VElem* insert(ValueArray* v, s8 ref);
  VElem* insert(HashTable* v, s8 ref);
  VElem* insert(MsgStruct* v, s8 ref);
  VElem* insert(BusinessObject* v, s8 ref);

  VElem* inquire(s32 position) const;
  VElem* inquire_str(const char* text, bool sensitive) const;

  VList* deep_dup();
  s32 compare(VList* other, s32 skip, bool sensitive);
  void concat(const char* text);
  char* collapse();
  NVList* convertToNVList(bool move, bool (*filter)(const char*));
  char* convertStrListToStr();
  char* converttoString(s32 chkuser);
  void print();

 private:
  VElem* add_tail();
  VElem* add_head();

  DList _dlist;
};

#endif
