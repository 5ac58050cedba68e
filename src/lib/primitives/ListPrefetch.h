// Cache hints shared by the teardown of both kinds of list. Only hints: a
// wrong address (a number read as a pointer) costs nothing.
#pragma once

#include <cstdint>

#include "ValueElem.h"
#include "VList.h"
#include "NVList.h"

namespace listprefetch {

// The allocator's header of a block that is about to be released.
inline void prefetch_block(const void* p) {
  if (p != nullptr) __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - 8));
}

// The first element of a list that a value owns (either kind of element, so
// three lines), so that the list's own teardown starts warm; the list's
// block must have been asked for earlier.
inline void prefetch_nested_head(const ValueElem* v) {
  if (v->ref() != 0 || v->getptr() == nullptr) return;
  DNode* h = nullptr;
  if (v->vtype() == VTYPE_NVLIST) h = v->getnvlist()->dlist()->first();
  else if (v->vtype() == VTYPE_VLIST) h = v->getvlist()->dlist()->first();
  if (h == nullptr) return;
  const char* p = reinterpret_cast<const char*>(h);
  __builtin_prefetch(p - 8, 1);
  __builtin_prefetch(p + 48, 1);
  __builtin_prefetch(p + 96, 1);
}

}  // namespace listprefetch
