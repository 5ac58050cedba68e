/*
 * Content stays in its slot while the ends move: a CList joins its last link to its first, and a
 * write fills the slot at _current and steps on. If that slot is the head and already holds a
 * string, head and tail first advance by one, so the slot being overwritten becomes the tail. Each
 * CElem carries the DLink that places it in the ring and the ValueElem its accessors forward to.
 */
#ifndef ZEB_CLIST_H
#define ZEB_CLIST_H

// Fixed-size ring of string slots keeping the most recent lines; the head is
// the oldest slot, the tail the newest.
#include "DList.h"
#include "ValueElem.h"

class CList;

class CElem {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_CELEM)

  CElem();
  ~CElem();
  CElem(const CElem&) = delete;
  CElem& operator=(const CElem&) = delete;

  // In a closed ring the neighbours never end in null, so a walk over the slots has to be bounded
  // by count().
  CElem* next() const;
  CElem* prev() const;
  CList* clist() const;
  CElem* head() const;
  CElem* tail() const;
  ValueElem* value() { return &_value; }

  // The element must already be in a list; this is asserted before the new one is made.
  CElem* append();
  CElem* insert();

  ValueElemScope vscope() const { return _value.vscope(); }
  s8 vtype() const { return _value.vtype(); }
  s8 ref() const { return _value.ref(); }
  s32 size() const { return _value.size(); }
  s32 bal() const { return _value.bal(); }
  void set_vscope(ValueElemScope v) { _value.set_vscope(v); }
  void set_ref(s8 v) { _value.set_ref(v); }
  void set_size(s32 v) { _value.set_size(v); }
  void set_bal(s32 v) { _value.set_bal(v); }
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
  void set(ValueElem* src) { _value.set(src); }
  s8 gets8() const { return _value.gets8(); }
  s16 gets16() const { return _value.gets16(); }
  s32 gets32() const { return _value.gets32(); }
  char* getstr() const { return _value.getstr(); }
  void* getptr() const { return _value.getptr(); }
  VList* getvlist() const { return _value.getvlist(); }
  NVList* getnvlist() const { return _value.getnvlist(); }
  ValueArray* getarray() const { return _value.getarray(); }
  HashTable* gethash() const { return _value.gethash(); }

 private:
  friend class CList;
  DLink _dlink;
  ValueElem _value;
};

class CList {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_CLIST)

  explicit CList(u32 n);
  ~CList();
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  CElem* head() const;
  CElem* tail() const;
  s32 count() const { return _dlist.count(); }

  // Counts from the oldest slot; a position of count() or more gives null.
  CElem* read(s32 position) const;
  CElem* write(char* text);
  CElem* write(char* text, s32 position);
  CElem* append();
  CElem* insert();

 private:
  void rotate();

  DList _dlist;
  // The slot the next write(text) fills; null in a ring built with 0 slots.
  CElem* _current;
};

#endif
