#ifndef ZEB_DLIST_H
#define ZEB_DLIST_H

// The intrusive doubly linked list under every container of the value model.
// Neither class owns what it points to.
#include <cstdio>

#include "Memory.h"
#include "zeb_types.h"

class DList;

// The place of an element in a list: its list and its neighbours. An
// element that embeds one as its first member is found from it by address,
// so the link needs no pointer back to it.
class DNode {
 public:
  DNode() : _dlist(nullptr), _next(nullptr), _prev(nullptr) {}
  ~DNode() {
    if (_dlist != nullptr) detach();
  }
  DNode(const DNode&) = delete;
  DNode& operator=(const DNode&) = delete;

  DList* dlist() const { return _dlist; }
  DNode* next() const { return _next; }
  DNode* prev() const { return _prev; }
  DNode* set_next(DNode* l) { return _next = l; }
  DNode* set_prev(DNode* l) { return _prev = l; }

  DNode* head() const;
  DNode* tail() const;

  void append(DNode* l);  // place free link l directly after this one
  void insert(DNode* l);  // place free link l directly before this one
  DNode* unlink();        // take out of the list; returns the old follower
  // Frees a link of a chain taken whole by DList::take_chain (its neighbours
  // are not touched); returns its follower.
  DNode* drop() {
    DNode* n = _next;
    _dlist = nullptr;
    _next = _prev = nullptr;
    return n;
  }

 private:
  friend class DList;
  void detach();

  DList* _dlist;
  DNode* _next;
  DNode* _prev;
};

// A link that carries a pointer to what it stands for, for lists whose links
// are made apart from their objects. A list holds either these or the links
// embedded in its elements, never both.
class DLink : public DNode {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_DLINK)

  DLink() : _object(nullptr) {}
  explicit DLink(void* object) : _object(object) {}

  DLink* next() const { return static_cast<DLink*>(DNode::next()); }
  DLink* prev() const { return static_cast<DLink*>(DNode::prev()); }
  DLink* head() const { return static_cast<DLink*>(DNode::head()); }
  DLink* tail() const { return static_cast<DLink*>(DNode::tail()); }
  DLink* unlink() { return static_cast<DLink*>(DNode::unlink()); }
  DLink* drop() { return static_cast<DLink*>(DNode::drop()); }
  DLink* set_next(DLink* l) { return static_cast<DLink*>(DNode::set_next(l)); }
  DLink* set_prev(DLink* l) { return static_cast<DLink*>(DNode::set_prev(l)); }

  void* object() const { return _object; }
  void* set_object(void* p) { return _object = p; }

  void print(const char* name, FILE* stream = nullptr, s8 indent = 0) const;

 private:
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
  // frees every element: each link is then let go with drop().
  DNode* take_chain() {
    DNode* l = _head;
    _count = 0;
    _head = _tail = nullptr;
    return l;
  }

  void* object() const { return _object; }
  s32 count() const { return _count; }
  // The ends of a list of DLinks.
  DLink* head() const { return static_cast<DLink*>(_head); }
  DLink* tail() const { return static_cast<DLink*>(_tail); }
  // The ends of any list (of embedded links as well).
  DNode* first() const { return _head; }
  DNode* last() const { return _tail; }
  void* set_object(void* p) { return _object = p; }
  DNode* set_head(DNode* l) { return _head = l; }
  DNode* set_tail(DNode* l) { return _tail = l; }

  // Adding a free link at the tail of a list that has one is the common
  // case (every parsed member and element): inline, the checks kept.
  void append(DNode* l) {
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
  void insert(DNode* l);
  DLink* append(void* object);
  DLink* insert(void* object);
  DLink* append();
  DLink* insert();
  void insert_at(DNode* l, DNode* location);
  void dlistcat(DList* other);

  // For a list of DLinks (the ends are shown as DLinks).
  void print(const char* name, FILE* stream = nullptr, s8 indent = 0) const;

 private:
  friend class DNode;
  void add_first(DNode* l);
  void append_checked(DNode* l);

  void* _object;
  s32 _count;
  DNode* _head;
  DNode* _tail;
};

#endif
