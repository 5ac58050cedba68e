#ifndef ZEB_VLIST_H
#define ZEB_VLIST_H

// Ordered list of tagged values (the in-memory form of a JSON array).
#include "DList.h"
#include "ValueElem.h"

class VList;

class VElem {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_VELEM)

  VElem();
  ~VElem();
  VElem(const VElem&) = delete;
  VElem& operator=(const VElem&) = delete;

  VElem* next() const;
  VElem* prev() const;
  VList* vlist() const;
  VElem* head() const;
  VElem* tail() const;
  ValueElem* value() { return &_value; }
  DLink* dlink() { return &_dlink; }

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
  s8 vtype() const { return _value.vtype(); }
  s8 auxtype() const { return _value.auxtype(); }
  s8 atype() const { return _value.atype(); }
  s16 otype() const { return _value.otype(); }
  ValueElemScope vscope() const { return _value.vscope(); }
  s8 ref() const { return _value.ref(); }
  s32 size() const { return _value.size(); }
  s32 bal() const { return _value.bal(); }
  void set_vscope(ValueElemScope v) { _value.set_vscope(v); }
  void set_ref(s8 v) { _value.set_ref(v); }
  void set_size(s32 v) { _value.set_size(v); }
  void set_bal(s32 v) { _value.set_bal(v); }
  void set_auxtype(s8 v) { _value.set_auxtype(v); }
  void set_atype(s8 v) { _value.set_atype(v); }
  void set_otype(s16 bits) { _value.set_otype(bits); }
  void clear_otype() { _value.clear_otype(); }
  s8 gets8() const { return _value.gets8(); }
  s16 gets16() const { return _value.gets16(); }
  s32 gets32() const { return _value.gets32(); }
  char* getstr() const { return _value.getstr(); }
  void* getptr() const { return _value.getptr(); }
  VList* getvlist() const { return _value.getvlist(); }
  NVList* getnvlist() const { return _value.getnvlist(); }
  ValueArray* getarray() const { return _value.getarray(); }
  HashTable* gethash() const { return _value.gethash(); }
  MsgStruct* getmsg() const { return _value.getmsg(); }
  BusinessObject* getobject() const { return _value.getobject(); }
  void set() { _value.set(); }
  void set(s8 v) { _value.set(v); }
  void set(s16 v) { _value.set(v); }
  void set(s32 v) { _value.set(v); }
  void set(char* v, s8 ref) { _value.set(v, ref); }
  void set(void* v, s8 ref) { _value.set(v, ref); }
  void set(VList* v, s8 ref) { _value.set(v, ref); }
  void set(NVList* v, s8 ref) { _value.set(v, ref); }
  void set(ValueArray* v, s8 ref) { _value.set(v, ref); }
  void set(HashTable* v, s8 ref) { _value.set(v, ref); }
  void set(MsgStruct* v, s8 ref) { _value.set(v, ref); }
  void set(BusinessObject* v, s8 ref) { _value.set(v, ref); }
  void set(ValueElem* src) { _value.set(src); }

  char* collapse();  // the texts of the string values from here to the tail
  void print() { _value.print(); }

 private:
  friend class VList;
  VElem* place_after();
  VElem* place_before();

  DLink _dlink;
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
