/*
 * Links and unlinks elements by changing the pointers of their neighbours, with the list's count
 * and ends kept in step. The work at a given place is done by DNode; DList handles the empty list
 * itself and otherwise passes the call to its head or tail link. A link may be in one list at a
 * time, and its _dlist pointer, null while free, is what the checks test.
 */
#include "DList.h"

#include "TAQAssert.h"

// The do-while makes the check a single statement, so it can stand in an unbraced if.
#define DLIST_CHECK(cond, text) \
  do {                          \
    if (!(cond)) TAQAssert((char*)text, (char*)__FILE__, __LINE__, nullptr); \
  } while (0)

namespace {
void print_indent(FILE* stream, s8 indent) {
  for (s8 i = 0; i < indent; i++) fputs("    ", stream);
}
}  // namespace

DNode* DNode::head() const { return _dlist ? _dlist->_head : nullptr; }
DNode* DNode::tail() const { return _dlist ? _dlist->_tail : nullptr; }

void DNode::append(DNode* l) {
  DLIST_CHECK(l != nullptr, "dlink != NULL");
  DLIST_CHECK(l->_dlist == nullptr, "dlink->_dlist == NULL");
  DLIST_CHECK(_dlist != nullptr, "_dlist != NULL");
  l->_dlist = _dlist;
  l->_next = _next;
  l->_prev = this;
  _dlist->_count++;
  // A null neighbour marks the end of an open list. After the tail of a closed ring the neighbour
  // is the head, so the new link goes between them and _tail stays where it was.
  if (_next != nullptr) {
    _next->_prev = l;
  } else {
    _dlist->_tail = l;
  }
  _next = l;
}

void DNode::insert(DNode* l) {
  DLIST_CHECK(l != nullptr, "dlink != NULL");
  DLIST_CHECK(l->_dlist == nullptr, "dlink->_dlist == NULL");
  DLIST_CHECK(_dlist != nullptr, "_dlist != NULL");
  l->_dlist = _dlist;
  l->_next = this;
  l->_prev = _prev;
  _dlist->_count++;
  if (_prev != nullptr) {
    _prev->_next = l;
  } else {
    _dlist->_head = l;
  }
  _prev = l;
}

void DNode::detach() {
  if (_prev != nullptr) _prev->_next = _next;
  if (_next != nullptr) _next->_prev = _prev;
  // In a ring of one link _next is the link itself and the ends would stay on it, which is why
  // CList opens the last slot before deleting it.
  if (_dlist->_head == this) _dlist->_head = _next;
  if (_dlist->_tail == this) _dlist->_tail = _prev;
  _dlist->_count--;
  _dlist = nullptr;
}

DNode* DNode::unlink() {
  DLIST_CHECK(_dlist != nullptr, "_dlist != NULL");
  detach();
  // detach leaves the link's own _next in place, so the old follower can still be returned.
  return _next;
}

void DLink::print(const char* name, FILE* stream, s8 indent) const {
  if (stream == nullptr) stream = stdout;
  print_indent(stream, indent);
  fprintf(stream, "DLink(%s) {\n", name);
  print_indent(stream, indent + 1);
  fprintf(stream, "this=%p\n", (const void*)this);
  print_indent(stream, indent + 1);
  fprintf(stream, "_dlist=%p\n", (void*)dlist());
  print_indent(stream, indent + 1);
  fprintf(stream, "_object=%p\n", _object);
  print_indent(stream, indent + 1);
  fprintf(stream, "_next=%p\n", (void*)DNode::next());
  print_indent(stream, indent + 1);
  fprintf(stream, "_prev=%p\n", (void*)DNode::prev());
  print_indent(stream, indent);
  fputs("}\n", stream);
}

void DList::add_first(DNode* l) {
  _head = _tail = l;
  l->_dlist = this;
  l->_next = l->_prev = nullptr;
  _count = 1;
}

// The inline append comes here when the link is null or already owned, or when the list is empty
// or a ring.
void DList::append_checked(DNode* l) {
  DLIST_CHECK(l != nullptr, "dlink != NULL");
  DLIST_CHECK(l->_dlist == nullptr, "dlink->_dlist == NULL");
  if (_tail == nullptr) {
    add_first(l);
  } else {
    _tail->append(l);
  }
}

void DList::insert(DNode* l) {
  DLIST_CHECK(l != nullptr, "dlink != NULL");
  DLIST_CHECK(l->_dlist == nullptr, "dlink->_dlist == NULL");
  if (_head == nullptr) {
    add_first(l);
  } else {
    _head->insert(l);
  }
}

DLink* DList::append(void* object) {
  // The list does not delete this link when it is reset or destroyed.
  DLink* l = new DLink(object);
  append(l);
  return l;
}

DLink* DList::insert(void* object) {
  DLink* l = new DLink(object);
  insert(l);
  return l;
}

// The cast selects the void* overload; a bare nullptr would fit DNode* equally well.
DLink* DList::append() { return append(static_cast<void*>(nullptr)); }
DLink* DList::insert() { return insert(static_cast<void*>(nullptr)); }

void DList::insert_at(DNode* l, DNode* location) {
  DLIST_CHECK(l != nullptr, "dlink != NULL");
  DLIST_CHECK(l->_dlist == nullptr, "dlink->_dlist == NULL");
  if (location == nullptr) {
    append(l);
    return;
  }
  DLIST_CHECK(location->_dlist == this, "location->_dlist == this");
  location->insert(l);
}

void DList::dlistcat(DList* other) {
  DNode* l = other->_head;
  while (l != nullptr) {
    // The follower is read first because the link's pointers are cleared and then rewritten by
    // append.
    DNode* follower = l->_next;
    l->unlink();
    l->_next = l->_prev = nullptr;
    append(l);
    l = follower;
  }
}

void DList::print(const char* name, FILE* stream, s8 indent) const {
  if (stream == nullptr) stream = stdout;
  print_indent(stream, indent);
  fprintf(stream, "DList(%s) {\n", name);
  print_indent(stream, indent + 1);
  fprintf(stream, "this=%p\n", (const void*)this);
  fprintf(stream, "count=0x%x\n", (unsigned)_count);
  if (_head) {
    head()->print("_head", stream, indent + 1);
  } else {
    print_indent(stream, indent + 1);
    fputs("_head=0x0\n", stream);
  }
  if (_tail) {
    tail()->print("_tail", stream, indent + 1);
  } else {
    print_indent(stream, indent + 1);
    fputs("_tail=0x0\n", stream);
  }
  print_indent(stream, indent);
  fputs("}\n", stream);
}
