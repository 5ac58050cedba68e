/*
 * Implements a tagged value that may own what it points to, and a counted array of such values. A
 * ref of 0 marks a pointer as owned, any other ref as borrowed. The setters release the old
 * content under its old flag, then store the new pointer with its own. A deep copy is built in a
 * temporary and handed over. Messages and business objects go through two shared operation tables,
 * to be registered before such values are released, copied or labelled.
 */
#include "ValueElem.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "HashTable.h"
#include "NVList.h"
#include "PlatformStr.h"
#include "TAQAssert.h"
#include "VList.h"

namespace {
// Null pointers are constant initialisation, done before constructors of static objects run, so a
// registration made during start-up in another source file is not overwritten here.
MsgStructOps g_msg_ops = {nullptr, nullptr};
BusinessObjectOps g_object_ops = {nullptr, nullptr};
}  // namespace

void ValueElem::set_msg_ops(const MsgStructOps& ops) { g_msg_ops = ops; }
void ValueElem::set_object_ops(const BusinessObjectOps& ops) { g_object_ops = ops; }
const BusinessObjectOps& ValueElem::object_ops() { return g_object_ops; }

ValueElem::ValueElem(char* v, s8 ref) : ValueElem() { store_ptr(VTYPE_STR, v, ref); }
ValueElem::ValueElem(void* v, s8 ref) : ValueElem() { store_ptr(VTYPE_PTR, v, ref); }
ValueElem::ValueElem(VList* v, s8 ref) : ValueElem() { store_ptr(VTYPE_VLIST, v, ref); }
ValueElem::ValueElem(NVList* v, s8 ref) : ValueElem() { store_ptr(VTYPE_NVLIST, v, ref); }
ValueElem::ValueElem(ValueArray* v, s8 ref) : ValueElem() { store_ptr(VTYPE_ARRAY, v, ref); }
ValueElem::ValueElem(HashTable* v, s8 ref) : ValueElem() { store_ptr(VTYPE_HASH, v, ref); }
ValueElem::ValueElem(MsgStruct* v, s8 ref) : ValueElem() { store_ptr(VTYPE_MSG, v, ref); }
ValueElem::ValueElem(BusinessObject* v, s8 ref) : ValueElem() { store_ptr(VTYPE_OBJECT, v, ref); }

// Reached from release() once it has found the value not borrowed, not held in a list element's
// block and not null; release() then clears type and pointer, so nothing is released twice.
void ValueElem::release_owned() {
  {
    switch (_vtype) {
      case VTYPE_STR:
        delete[] _value._cp;
        break;
      case VTYPE_PTR:
        // Blobs come from the global new, which releases without a type.
        ::operator delete(_value._vp);
        break;
      case VTYPE_VLIST:
        delete _value._vlist;
        break;
      case VTYPE_NVLIST:
        delete _value._nvlist;
        break;
      case VTYPE_ARRAY:
        delete _value._array;
        break;
      case VTYPE_HASH:
        delete _value._hash;
        break;
      case VTYPE_MSG:
        if (g_msg_ops.destroy) g_msg_ops.destroy(_value._msg);
        break;
      case VTYPE_OBJECT:
        if (g_object_ops.destroy) g_object_ops.destroy(_value._obj);
        break;
      // Numbers arrive here too: release() looks only at the pointer member of the union, which is
      // non-null after storing, say, 5 in _s32. They own nothing.
      default:
        break;
    }
  }
}

// set() must come first because it judges the old pointer by the old _ref, which store_ptr
// overwrites. For the same reason v must not be a pointer this value already owns: it would be
// released before being stored.
void ValueElem::set(void* v, s8 ref) {
  set();
  store_ptr(VTYPE_PTR, v, ref);
}
void ValueElem::set(VList* v, s8 ref) {
  set();
  store_ptr(VTYPE_VLIST, v, ref);
}
void ValueElem::set(NVList* v, s8 ref) {
  set();
  store_ptr(VTYPE_NVLIST, v, ref);
}
void ValueElem::set(ValueArray* v, s8 ref) {
  set();
  store_ptr(VTYPE_ARRAY, v, ref);
}
void ValueElem::set(HashTable* v, s8 ref) {
  set();
  store_ptr(VTYPE_HASH, v, ref);
}
void ValueElem::set(MsgStruct* v, s8 ref) {
  set();
  store_ptr(VTYPE_MSG, v, ref);
}
void ValueElem::set(BusinessObject* v, s8 ref) {
  set();
  store_ptr(VTYPE_OBJECT, v, ref);
}

void ValueElem::set(ValueElem* src) {
  if (src == this || src == nullptr) return;
  // The copy is made before the old value is released, because the source
  // may live inside it (an element of the list this value holds).
  ValueElem copy;
  copy.copy_value(src);
  s8 auxtype = src->_auxtype;
  s8 atype = src->_atype;
  s16 otype = src->_otype;
  set();
  // _ref may change only after set() has used it. The other types keep the old _ref, which plays
  // no part for a number or a null.
  switch (copy._vtype) {
    case VTYPE_STR:
    case VTYPE_PTR:
    case VTYPE_VLIST:
    case VTYPE_NVLIST:
    case VTYPE_MSG:
      _ref = 0;  // the copy is owned
      break;
    default:
      break;
  }
  _vtype = copy._vtype;
  _value = copy._value;
  // Only a blob brings a size; for other types copy._size is 0. _bal was zeroed by set(), and the
  // scope stays the target's own.
  _size = copy._size;
  copy._vtype = VTYPE_NULL;  // handed over: the temporary releases nothing
  copy._value._vp = nullptr;
  _auxtype = auxtype;
  _atype = atype;
  // set() does not clear _otype, so the bits add up: 0x1 here and 0x4 in src give 0x5.
  _otype = (s16)(_otype | otype);
}

// Fills this NULL value with a deep copy of src's value (copy rule by type).
void ValueElem::copy_value(const ValueElem* src) {
  switch (src->_vtype) {
    case VTYPE_S8:
      _vtype = VTYPE_S8;
      _value._s8 = src->_value._s8;
      break;
    case VTYPE_S16:
      _vtype = VTYPE_S16;
      _value._s16 = src->_value._s16;
      break;
    case VTYPE_S32:
      _vtype = VTYPE_S32;
      _value._s32 = src->_value._s32;
      break;
    case VTYPE_STR:
      store_ptr(VTYPE_STR, zebplat::newText(src->_value._cp), 0);
      break;
    case VTYPE_PTR: {
      char* blob = nullptr;
      if (src->_value._vp != nullptr) {
        blob = static_cast<char*>(::operator new((size_t)(src->_size > 0 ? src->_size : 0)));
        if (src->_size > 0) memcpy(blob, src->_value._vp, (size_t)src->_size);
      }
      store_ptr(VTYPE_PTR, blob, 0);
      _size = src->_size;
      break;
    }
    case VTYPE_VLIST: {
      // A null list is copied as an empty one, so this copy is never null.
      VList* copy = new VList();
      if (src->_value._vlist) {
        for (VElem* e = src->_value._vlist->head(); e; e = e->next()) copy->append(e->value());
      }
      store_ptr(VTYPE_VLIST, copy, 0);
      break;
    }
    case VTYPE_NVLIST: {
      NVList* from = src->_value._nvlist;
      store_ptr(VTYPE_NVLIST, from ? from->deep_dup() : new NVList(), 0);
      break;
    }
    case VTYPE_MSG:
      // Without a registered deep_dup, or with a null message, the copy stays VTYPE_NULL.
      if (g_msg_ops.deep_dup && src->_value._msg) store_ptr(VTYPE_MSG, g_msg_ops.deep_dup(src->_value._msg), 0);
      break;
    default:
      break;  // arrays, tables and objects are not copied
  }
}

// Returns 1 for equal and 0 for different, unlike strcmp. Values of different types are different,
// so an s8 of 5 does not equal an s32 of 5.
s32 ValueElem::compare(ValueElem* other, bool sensitive) {
  if (_vtype != other->_vtype) return 0;
  switch (_vtype) {
    case VTYPE_NULL:
      return 1;
    case VTYPE_S8:
      return _value._s8 == other->_value._s8;
    case VTYPE_S16:
      return _value._s16 == other->_value._s16;
    case VTYPE_S32:
      return _value._s32 == other->_value._s32;
    case VTYPE_STR: {
      const char* a = _value._cp;
      const char* b = other->_value._cp;
      if (a == nullptr || b == nullptr) return a == b;
      return (sensitive ? strcmp(a, b) : strcasecmp(a, b)) == 0;
    }
    case VTYPE_PTR:
      // Compares addresses, not bytes: a blob and its deep copy differ.
      return _value._vp == other->_value._vp;
    case VTYPE_VLIST:
      if (_value._vlist == nullptr || other->_value._vlist == nullptr) return _value._vlist == other->_value._vlist;
      return _value._vlist->compare(other->_value._vlist, 0, false);
    case VTYPE_NVLIST:
    case VTYPE_ARRAY:
    case VTYPE_HASH:
    case VTYPE_MSG:
      return 0;
    default:
      TAQAssert((char*)"0", (char*)__FILE__, __LINE__, nullptr);
  }
}

void ValueElem::print() {
  switch (_vtype) {
    case VTYPE_NULL:
      printf("VTYPE_NULL\n");
      break;
    case VTYPE_S8:
      printf("VTYPE_S8 (%d)\n", _value._s8);
      break;
    case VTYPE_S16:
      printf("VTYPE_S16 (%d)\n", _value._s16);
      break;
    case VTYPE_S32:
      printf("VTYPE_S32 (%d)\n", _value._s32);
      break;
    case VTYPE_STR:
      printf("VTYPE_STR (%s)\n", _value._cp ? _value._cp : "");
      break;
    case VTYPE_PTR: {
      // The blob is read as a message header: big-endian message, channel
      // and, five words in, flags. A blob whose size is known and shorter
      // than that is read only as far as it goes; the rest counts as zero.
      u32 w[6] = {0, 0, 0, 0, 0, 0};
      // With a _size of 8 only w[0] and w[1] are filled and the flags print as 0; a _size of 0
      // counts as unknown and takes all 24 bytes.
      size_t n = _size > 0 && (size_t)_size < sizeof w ? (size_t)_size : sizeof w;
      if (_value._vp) memcpy(w, _value._vp, n);
      printf("VTYPE_PTR msg(%x) channel(%x) flags(%x)\n", ntohl(w[0]), ntohl(w[1]), ntohl(w[5]));
      break;
    }
    case VTYPE_VLIST:
      if (_value._vlist) _value._vlist->print();
      break;
    case VTYPE_NVLIST:
      if (_value._nvlist) _value._nvlist->print();
      break;
    case VTYPE_OBJECT: {
      const char* label = g_object_ops.object_label && _value._obj ? g_object_ops.object_label(_value._obj) : "";
      printf("[%s object]\n", label ? label : "");
      break;
    }
    default:
      printf("Unknown type\n");
      break;
  }
}

ValueArray::ValueArray(s32 count) : _count(count > 0 ? count : 0), _elemp(nullptr) {
  if (_count > 0) _elemp = new ValueElem[_count];
}

ValueArray::~ValueArray() {
  // Values are released from the last to the first.
  for (s32 i = _count - 1; i >= 0; i--) _elemp[i].set();
  // The values are already null here, so the destructors run by delete[] have nothing left to
  // release.
  delete[] _elemp;
  _elemp = nullptr;
  _count = 0;
}
