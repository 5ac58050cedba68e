#include "CList.h"

#include "TAQAssert.h"

namespace {
inline CElem* elem_of(DLink* l) { return l ? static_cast<CElem*>(l->object()) : nullptr; }
}  // namespace

CElem::CElem() : _dlink(this) {}

CElem::~CElem() {
  _value.set();
  if (_dlink.dlist() != nullptr) _dlink.unlink();
}

CElem* CElem::next() const { return elem_of(_dlink.next()); }
CElem* CElem::prev() const { return elem_of(_dlink.prev()); }
CList* CElem::clist() const { return _dlink.dlist() ? static_cast<CList*>(_dlink.dlist()->object()) : nullptr; }
CElem* CElem::head() const { return elem_of(_dlink.head()); }
CElem* CElem::tail() const { return elem_of(_dlink.tail()); }

CElem* CElem::append() {
  if (_dlink.dlist() == nullptr) TAQAssert((char*)"_dlink.dlist() != NULL", (char*)__FILE__, __LINE__, nullptr);
  CElem* e = new CElem();
  _dlink.append(&e->_dlink);
  return e;
}

CElem* CElem::insert() {
  if (_dlink.dlist() == nullptr) TAQAssert((char*)"_dlink.dlist() != NULL", (char*)__FILE__, __LINE__, nullptr);
  CElem* e = new CElem();
  _dlink.insert(&e->_dlink);
  return e;
}

// A ring of 0 slots has no write position: every write returns none.
CList::CList(u32 n) : _dlist(), _current(nullptr) {
  for (u32 i = 0; i < n; i++) append();
  if (_dlist.count() > 0) {
    _dlist.tail()->set_next(_dlist.head());
    _dlist.head()->set_prev(_dlist.tail());
  }
  _dlist.set_object(this);
  _current = head();
}

CList::~CList() {
  // Taking the head out of a closed ring keeps the rest closed, also with
  // slots added after construction; the last slot is opened before it goes.
  while (DLink* l = _dlist.head()) {
    if (_dlist.count() == 1) {
      l->set_next(nullptr);
      l->set_prev(nullptr);
    }
    delete elem_of(l);
  }
  _current = nullptr;
}

CElem* CList::head() const { return elem_of(_dlist.head()); }
CElem* CList::tail() const { return elem_of(_dlist.tail()); }

CElem* CList::read(s32 position) const {
  if (position >= count()) return nullptr;
  CElem* e = head();
  for (s32 i = 0; i < position && e; i++) e = e->next();
  return e;
}

void CList::rotate() {
  _dlist.set_head(_dlist.head()->next());
  _dlist.set_tail(_dlist.tail()->next());
}

CElem* CList::write(char* text) {
  if (_current == nullptr) return nullptr;
  // Around the whole ring: the oldest slot is about to become the newest.
  if (_current == head() && _current->vtype() == VTYPE_STR) rotate();
  CElem* slot = _current;
  slot->set(text, 0);
  _current = slot->next();
  return slot;
}

CElem* CList::write(char* text, s32 position) {
  CElem* slot = read(position);
  if (slot == nullptr) return nullptr;
  if (slot == tail()) rotate();
  slot->set(text, 0);
  return slot;
}

CElem* CList::append() {
  CElem* e = new CElem();
  _dlist.append(&e->_dlink);
  return e;
}

CElem* CList::insert() {
  CElem* e = new CElem();
  _dlist.insert(&e->_dlink);
  return e;
}
