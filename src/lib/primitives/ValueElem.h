#ifndef ZEB_VALUEELEM_H
#define ZEB_VALUEELEM_H

// One tagged value: a type code, a union and an ownership flag.
#include "Memory.h"
#include "zeb_types.h"

class VList;
class NVList;
class ValueArray;
class HashTable;
class MsgStruct;
class BusinessObject;

const s8 VTYPE_NULL = 0;
const s8 VTYPE_S8 = 'A';
const s8 VTYPE_S16 = 'B';
const s8 VTYPE_S32 = 'C';
const s8 VTYPE_BOOL = 'D';
const s8 VTYPE_STATE = 'E';
const s8 VTYPE_STR = 'F';
const s8 VTYPE_PTR = 'G';
const s8 VTYPE_EOM = 'H';
const s8 VTYPE_VLIST = 'I';
const s8 VTYPE_NVLIST = 'J';
const s8 VTYPE_ARRAY = 'K';
const s8 VTYPE_HASH = 'L';
const s8 VTYPE_BLOB = 'M';
const s8 VTYPE_BAR = 'N';
const s8 VTYPE_BAR_ACK = 'O';
const s8 VTYPE_VEC = 'P';
const s8 VTYPE_SCAL = 'Q';
const s8 VTYPE_HDR = 'R';
const s8 VTYPE_MSG = 'S';
const s8 VTYPE_OBJECT = 'T';

enum ValueElemScope { host_specific = 0, host_generic = 1 };

// Message structures and business objects live in higher layers; they hand
// the value model these operations when their code is linked in (a static
// registration in their own source file), so this layer never includes them.
struct MsgStructOps {
  void (*destroy)(MsgStruct*);
  MsgStruct* (*deep_dup)(MsgStruct*);
};
struct BusinessObjectOps {
  void (*destroy)(BusinessObject*);     // delete through the virtual destructor
  const char* (*object_label)(BusinessObject*);
};

class ValueElem {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_VALUEELEM)

  // The constructors, the destructor and the common setters are inline: a
  // parsed tree sets and releases hundreds of thousands of them.
  ValueElem()
      : _vtype(VTYPE_NULL),
        _auxtype(0),
        _atype(0),
        _ref(0),
        _otype(0),
        _vscope(host_generic),
        _bits(0),
        _size(0),
        _bal(0) {
    _value._vp = nullptr;
  }
  explicit ValueElem(s8 v) : ValueElem() {
    _vtype = VTYPE_S8;
    _value._s8 = v;
  }
  explicit ValueElem(s16 v) : ValueElem() {
    _vtype = VTYPE_S16;
    _value._s16 = v;
  }
  explicit ValueElem(s32 v) : ValueElem() {
    _vtype = VTYPE_S32;
    _value._s32 = v;
  }
  ValueElem(char* v, s8 ref);
  ValueElem(void* v, s8 ref);
  ValueElem(VList* v, s8 ref);
  ValueElem(NVList* v, s8 ref);
  ValueElem(ValueArray* v, s8 ref);
  ValueElem(HashTable* v, s8 ref);
  ValueElem(MsgStruct* v, s8 ref);
  ValueElem(BusinessObject* v, s8 ref);
  ~ValueElem() { release(); }

  ValueElem(const ValueElem&) = delete;
  ValueElem& operator=(const ValueElem&) = delete;

  void set() {
    release();
    _size = 0;
    _bal = 0;
  }
  void set(s8 v) {
    set();
    _vtype = VTYPE_S8;
    _value._s8 = v;
  }
  void set(s16 v) {
    set();
    _vtype = VTYPE_S16;
    _value._s16 = v;
  }
  void set(s32 v) {
    set();
    _vtype = VTYPE_S32;
    _value._s32 = v;
  }
  void set(char* v, s8 ref) {
    set();
    store_ptr(VTYPE_STR, v, ref);
  }
  void set(void* v, s8 ref);
  void set(VList* v, s8 ref);
  void set(NVList* v, s8 ref);
  void set(ValueArray* v, s8 ref);
  void set(HashTable* v, s8 ref);
  void set(MsgStruct* v, s8 ref);
  void set(BusinessObject* v, s8 ref);
  void set(ValueElem* src);  // deep copy

  s8 gets8() const { return _value._s8; }
  s16 gets16() const { return _value._s16; }
  s32 gets32() const { return _value._s32; }
  char* getstr() const { return _value._cp; }
  void* getptr() const { return _value._vp; }
  VList* getvlist() const { return _value._vlist; }
  NVList* getnvlist() const { return _value._nvlist; }
  ValueArray* getarray() const { return _value._array; }
  HashTable* gethash() const { return _value._hash; }
  MsgStruct* getmsg() const { return _value._msg; }
  BusinessObject* getobject() const { return _value._obj; }

  s8 vtype() const { return _vtype; }
  s8 auxtype() const { return _auxtype; }
  s8 atype() const { return _atype; }
  s16 otype() const { return _otype; }
  ValueElemScope vscope() const { return static_cast<ValueElemScope>(_vscope); }
  s8 ref() const { return _ref; }
  // The text lies in the block of the list element that holds this value
  // (made so by the list): it lives and dies with the element, is never
  // released or handed over on its own, and whoever wants to keep it copies it.
  bool text_held() const { return (_bits & kHeld) != 0; }
  s32 size() const { return _size; }
  s32 bal() const { return _bal; }

  void set_auxtype(s8 v) { _auxtype = v; }
  void set_atype(s8 v) { _atype = v; }
  void set_otype(s16 bits) { _otype = (s16)(_otype | bits); }
  void clear_otype() { _otype = 0; }
  void set_ref(s8 v) { _ref = v; }
  void set_vscope(ValueElemScope v) { _vscope = static_cast<s8>(v); }
  void set_size(s32 v) { _size = v; }
  void set_bal(s32 v) { _bal = v; }

  s32 compare(ValueElem* other, bool sensitive);
  void print();

  static void set_msg_ops(const MsgStructOps& ops);
  static void set_object_ops(const BusinessObjectOps& ops);
  static const BusinessObjectOps& object_ops();

 private:
  friend class NVList;
  friend class VList;
  friend class NVElem;

  // _bits: kHeld is the value's own; the other bits belong to the list
  // element that embeds the value (NVElem keeps its flags there).
  static const u8 kHeld = 0x1;

  // Releases what the value owns and leaves it null.
  void release() {
    if (_ref == 0 && !(_bits & kHeld) && _value._vp != nullptr) release_owned();
    _vtype = VTYPE_NULL;
    _value._vp = nullptr;
    _bits = (u8)(_bits & ~kHeld);
  }
  // A text in the block of the element that holds this value.
  void hold_text(char* in_block) {
    set();
    store_ptr(VTYPE_STR, in_block, 0);
    _bits = (u8)(_bits | kHeld);
  }
  void release_owned();
  void store_ptr(s8 vtype, void* p, s8 ref) {
    _vtype = vtype;
    _value._vp = p;
    _ref = ref;
  }
  void copy_value(const ValueElem* src);

  // The small fields first and the scope in one byte: 24 bytes instead of
  // 32 for every element of every list.
  s8 _vtype;
  s8 _auxtype;
  s8 _atype;
  s8 _ref;
  s16 _otype;
  s8 _vscope;
  u8 _bits;  // in what was padding
  s32 _size;
  s32 _bal;
  union {
    s8 _s8;
    s16 _s16;
    s32 _s32;
    char* _cp;
    void* _vp;
    VList* _vlist;
    NVList* _nvlist;
    ValueArray* _array;
    HashTable* _hash;
    MsgStruct* _msg;
    BusinessObject* _obj;
  } _value;
};

// A counted array of values.
class ValueArray {
 public:
  ZEB_MEM_CLASS_OPERATORS(MEM_VALUEARRAY)

  explicit ValueArray(s32 count);
  ~ValueArray();
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;

  s32 count() const { return _count; }
  ValueElem* value(s32 i) { return &_elemp[i]; }

 private:
  s32 _count;
  ValueElem* _elemp;
};

// Forwards the accessors of a contained ValueElem, for the list elements
// that carry one (VElem, NVElem).
#define ZEB_VALUE_ELEM_ACCESSORS(member) \
  s8 vtype() const { return member.vtype(); } \
  s8 auxtype() const { return member.auxtype(); } \
  s8 atype() const { return member.atype(); } \
  s16 otype() const { return member.otype(); } \
  ValueElemScope vscope() const { return member.vscope(); } \
  s8 ref() const { return member.ref(); } \
  bool text_held() const { return member.text_held(); } \
  s32 size() const { return member.size(); } \
  s32 bal() const { return member.bal(); } \
  void set_vscope(ValueElemScope v) { member.set_vscope(v); } \
  void set_ref(s8 v) { member.set_ref(v); } \
  void set_size(s32 v) { member.set_size(v); } \
  void set_bal(s32 v) { member.set_bal(v); } \
  void set_auxtype(s8 v) { member.set_auxtype(v); } \
  void set_atype(s8 v) { member.set_atype(v); } \
  void set_otype(s16 bits) { member.set_otype(bits); } \
  void clear_otype() { member.clear_otype(); } \
  s8 gets8() const { return member.gets8(); } \
  s16 gets16() const { return member.gets16(); } \
  s32 gets32() const { return member.gets32(); } \
  char* getstr() const { return member.getstr(); } \
  void* getptr() const { return member.getptr(); } \
  VList* getvlist() const { return member.getvlist(); } \
  NVList* getnvlist() const { return member.getnvlist(); } \
  ValueArray* getarray() const { return member.getarray(); } \
  HashTable* gethash() const { return member.gethash(); } \
  MsgStruct* getmsg() const { return member.getmsg(); } \
  BusinessObject* getobject() const { return member.getobject(); } \
  void set() { member.set(); } \
  void set(s8 v) { member.set(v); } \
  void set(s16 v) { member.set(v); } \
  void set(s32 v) { member.set(v); } \
  void set(char* v, s8 ref) { member.set(v, ref); } \
  void set(void* v, s8 ref) { member.set(v, ref); } \
  void set(VList* v, s8 ref) { member.set(v, ref); } \
  void set(NVList* v, s8 ref) { member.set(v, ref); } \
  void set(ValueArray* v, s8 ref) { member.set(v, ref); } \
  void set(HashTable* v, s8 ref) { member.set(v, ref); } \
  void set(MsgStruct* v, s8 ref) { member.set(v, ref); } \
  void set(BusinessObject* v, s8 ref) { member.set(v, ref); } \
  void set(ValueElem* src) { member.set(src); }

#endif
