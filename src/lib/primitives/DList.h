#ifndef ZEB_DLIST_H
#define ZEB_DLIST_H

// The intrusive doubly linked list under every container of the value model.
// Neither class owns what it points to.
#include <cstdio>

#include "Memory.h"
#include "zeb_types.h"

class DList;

class DLink {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_DLINK)

  DLink() : _dlist(nullptr), _next(nullptr), _prev(nullptr), _object(nullptr) {}
  explicit DLink(void* object) : _dlist(nullptr), _next(nullptr), _prev(nullptr), _object(object) {}
  ~DLink();
  DLink(const DLink&) = delete;
  DLink& operator=(const DLink&) = delete;

  DList* dlist() const { return _dlist; }
  DLink* next() const { return _next; }
  DLink* prev() const { return _prev; }
  void* object() const { return _object; }
  void* set_object(void* p) { return _object = p; }
  DLink* set_next(DLink* l) { return _next = l; }
  DLink* set_prev(DLink* l) { return _prev = l; }

  DLink* head() const;
  DLink* tail() const;

  void append(DLink* l);  // place free link l directly after this one
  void insert(DLink* l);  // place free link l directly before this one
  DLink* unlink();        // take out of the list; returns the old follower
  // Frees a link of a chain taken whole by DList::take_chain (its neighbours
  // are not touched); returns its follower.
  DLink* drop() {
    DLink* n = _next;
    _dlist = nullptr;
    _next = _prev = nullptr;
    return n;
  }

  void print(const char* name, FILE* stream = nullptr, s8 indent = 0) const;

 private:
  friend class DList;
  void detach();

  DList* _dlist;
  DLink* _next;
  DLink* _prev;
  void* _object;
};

class DList {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_DLIST)

  DList() : _object(nullptr), _count(0), _head(nullptr), _tail(nullptr) {}
  explicit DList(void* object) : _object(object), _count(0), _head(nullptr), _tail(nullptr) {}
  ~DList() { reset(); }
  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  DList* reset() {
    _object = nullptr;
    _count = 0;
    _head = _tail = nullptr;
    return this;
  }

  // Empties the list at once and returns its first link, for a teardown that
  // frees every element: each link is then let go with DLink::drop().
  DLink* take_chain() {
    DLink* l = _head;
    _count = 0;
    _head = _tail = nullptr;
    return l;
  }

  void* object() const { return _object; }
  s32 count() const { return _count; }
  DLink* head() const { return _head; }
  DLink* tail() const { return _tail; }
  void* set_object(void* p) { return _object = p; }
  DLink* set_head(DLink* l) { return _head = l; }
  DLink* set_tail(DLink* l) { return _tail = l; }

  // Adding a free link at the tail of a list that has one is the common
  // case (every parsed member and element): inline, the checks kept.
  void append(DLink* l) {
    // A ring (CList) keeps its tail: the general path handles it.
    if (__builtin_expect(l == nullptr || l->_dlist != nullptr || _tail == nullptr || _tail->_next != nullptr, 0)) {
      append_checked(l);
      return;
    }
    l->_dlist = this;
    l->_next = nullptr;
    l->_prev = _tail;
    _count++;
    _tail->_next = l;
    _tail = l;
  }
  void insert(DLink* l);
  DLink* append(void* object);
  DLink* insert(void* object);
  DLink* append();
  DLink* insert();
  void insert_at(DLink* l, DLink* location);
  void dlistcat(DList* other);

  void print(const char* name, FILE* stream = nullptr, s8 indent = 0) const;

 private:
  friend class DLink;
  void add_first(DLink* l);
  void append_checked(DLink* l);

  void* _object;
  s32 _count;
  DLink* _head;
  DLink* _tail;
};

#endif
