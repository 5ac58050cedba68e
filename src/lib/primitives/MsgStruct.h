// Typed messages: up to 79 element identifiers, each a scalar or a vector,
// kept together with their big-endian network image in chained buffers.
#pragma once

#include <cstdarg>

#include "Memory.h"
#include "NetBuffer.h"
#include "ValueElem.h"
#include "zeb_types.h"

class VList;
class MsgStruct;

enum {
    MSG_SOK = 0,
    MSG_EFAIL = 1,
    MSG_EEXISTS = 2,
    MSG_EBADID = 3,
    MSG_EINVAL = 4,
    MSG_EBADOP = 5,
    MSG_ENOMEM = 6,
    MSG_EMSG = 7,
    MSG_EBUFLEN = 8
};

const s32 MSG_MAX_ID = 79;  // identifiers 0..78

// Element identifiers carried by log records.
enum {
    MSGID_ERRNO = 9,
    MSGID_TEXT = 21,
    MSGID_ARGS = 22,
    MSGID_UMI = 23,
    MSGID_CACHE_ARGS = 26,
    MSGID_TIME = 27,
    MSGID_SEV = 40,
    MSGID_OBJTAG = 42
};

const s32 MSG_NUM_LOG = 2056;      // a log message (0x0808)
const s32 MSG_HDR_CATALOGUE = 0x1000;  // element 23 holds (category << 16) | number
const s32 MSG_HDR_VERSION = 0x06020000;

// The nine header fields, big-endian inside the image (36 bytes).
struct MessageHdr {
    s32 message;
    s32 channel;
    s32 sender;
    s32 number;
    s32 sequence;
    s32 flags;
    s32 version;
    s32 ext_flags;
    s32 reserved;
};
static_assert(sizeof(MessageHdr) == 36, "the header image is 36 bytes");

// Accessor of a header that lies inside an image (which need not be aligned).
class MsgHdr_t {
public:
    explicit MsgHdr_t(MessageHdr* hdr = nullptr) : _hdr(hdr) {}
    ~MsgHdr_t();  // frees the header it points to; a message detaches first
    MsgHdr_t(const MsgHdr_t&) = delete;
    MsgHdr_t& operator=(const MsgHdr_t&) = delete;

    void sethdr(MessageHdr* hdr) { _hdr = hdr; }
    MessageHdr* hdr() const { return _hdr; }

    s32 getMessage() const { return get(0); }
    s32 getChannel() const { return get(1); }
    s32 getSender() const { return get(2); }
    s32 getNumber() const { return get(3); }
    s32 getSequence() const { return get(4); }
    s32 getFlags() const { return get(5); }
    s32 getVersion() const { return get(6); }
    s32 getExtFlags() const { return get(7); }
    s32 getReserved() const { return get(8); }
    void setMessage(s32 v) { put(0, v); }
    void setChannel(s32 v) { put(1, v); }
    void setSender(s32 v) { put(2, v); }
    void setNumber(s32 v) { put(3, v); }
    void setSequence(s32 v) { put(4, v); }
    void setFlags(s32 v) { put(5, v); }
    void setVersion(s32 v) { put(6, v); }
    void setExtFlags(s32 v) { put(7, v); }
    void setReserved(s32 v) { put(8, v); }

    void setFlagsBits(s32 bits) { put(5, get(5) | bits); }
    void clearFlagsBits(s32 bits) { put(5, get(5) & ~bits); }
    s32 getFlagsBits(s32 bits) const { return get(5) & bits; }
    void setExtFlagsBits(s32 bits) { put(7, get(7) | bits); }
    void clearExtFlagsBits(s32 bits) { put(7, get(7) & ~bits); }
    s32 getExtFlagsBits(s32 bits) const { return get(7) & bits; }
    void clearAllFlags() { put(5, 0); put(7, 0); }
    void clearhdr();
    s32 getMajor() const { return (getMessage() >> 8) & 0xFF; }
    bool isError() const { return getMajor() == 14; }

private:
    s32 get(int field) const;
    void put(int field, s32 v);

    MessageHdr* _hdr;
};

class MsgElem {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_MSGELEM)

    MsgElem() : _type(VTYPE_NULL), _ref(false), _nwsize(0), _next(nullptr), _location(nullptr) { _value._s32 = 0; }

    s8 gettype() const { return _type; }
    s32 gets32() const { return _value._s32; }
    void sets32(s32 v) { _value._s32 = v; }
    char* getstr() const { return _value._cp; }
    void* getptr() const { return _value._cp; }
    MsgStruct* getmsg() const { return _value._msg; }
    s32 getnwsize() const { return _nwsize; }
    bool get_ref() const { return _ref; }
    void set_ref(bool r) { _ref = r; }
    char* getlocation() const { return _location; }
    MsgElem* next() const { return _next; }

private:
    friend class MsgStruct;
    friend class MsgElemList;

    s8 _type;
    bool _ref;
    s32 _nwsize;
    union {
        s32 _s32;
        char* _cp;
        MsgStruct* _msg;
    } _value;
    MsgElem* _next;
    char* _location;
};

class MsgElemList {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_MSGELEMLIST)

    explicit MsgElemList(s8 dim) : _head(nullptr), _tail(nullptr), _count(0), _dim(dim) {}

    void append_elem(MsgElem* e);
    MsgElem* head() const { return _head; }
    u32 getcount() const { return _count; }
    bool is_scalar() const { return _dim == VTYPE_SCAL; }
    bool is_vector() const { return _dim == VTYPE_VEC; }

private:
    friend class MsgStruct;

    MsgElem* _head;
    MsgElem* _tail;
    u32 _count;
    s8 _dim;
};

class MsgStruct {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_MSGSTRUCT)

    MsgStruct();
    ~MsgStruct();
    MsgStruct(const MsgStruct&) = delete;
    MsgStruct& operator=(const MsgStruct&) = delete;

    s32 add_elem(s32 id, s32 value);
    s32 add_elem(s32 id, const char* text, s32 len);
    s32 add_elem(s32 id, const void* bytes, u32 size);
    s32 append_elem(s32 id, s32 value);
    s32 append_elem(s32 id, const char* text, s32 len);
    s32 append_elem(s32 id, const void* bytes, u32 size);
    s32 append_elem(s32 id, MsgStruct* value, bool by_ref);
    s32 append_elem(s32 id, VList* values);

    s32 set(s32 id, s32 value);
    s32 set(s32 id, const char* text, s32 len);
    s32 set(s32 id, const void* bytes, u32 size);
    s32 set(s32 id, MsgStruct* value, bool by_ref);
    s32 set(s32 id, VList* values);

    s32 del_elem(s32 id);
    MsgElem* find(s32 id) const;
    u32 getcount(s32 id) const;
    VList* get_vlist(s32 id) const;
    MsgStruct* deep_dup() const;

    s32 addeom();
    void _remove_eom();

    MsgHdr_t* gethdr() const { return _msghdr; }
    NetBufferList* getnwbufferlist() { return &_nblv; }
    s32 getnwsize() const { return _nwsize; }
    void setnwsize(s32 n) { _nwsize = n; }

    bool is_modifiable() const { return (_flags & 0x1) != 0; }
    bool has_eom() const { return (_flags & 0x4) != 0; }
    void _set_modifiable() { _flags |= 0x1; }
    void _set_unmodifiable() { _flags &= ~0x1; }
    void _set_deleted() { _flags |= 0x2; }
    void _set_eom() { _flags |= 0x4; }
    void _reset_eom() { _flags &= ~0x4; }

    // Registration of elements for entries already in a received image
    // (first buffer only); flag: 0 scalar entry, 1 segment header, 2 none.
    s32 _add_elem(s32 id, s32 value, s32 offset);
    s32 _add_elem(s32 id, s8 type, s32 offset, s32 size);
    s32 _addptr_recv(s32 id, s8 type, s32 offset, s32 size);
    s32 _appendptr_recv(s32 id, s8 type, s32 offset, s32 size, s32 flag);

    // The whole image as one contiguous copy (for inspection and tests).
    s32 copy_image(char* out, s32 size) const;
    s32 image_length() const { return _nwsize + 11; }
    u32 getctime() const { return _ctime; }

private:
    s32 _check_id(s32 id) const;
    void _prepare_modify();
    char* _reserve(s32 size);
    MsgElem* _new_elem(s32 id, s8 dim, s32* rc);
    s32 _add_bytes(s32 id, s8 type, const void* bytes, s32 len);
    s32 _append_bytes(s32 id, s8 type, const void* bytes, s32 len, MsgStruct* nested, bool by_ref);
    s32 _do_copy(s32 id, const MsgStruct* from);
    s32 _restore(s32 id, const MsgStruct* backup);
    void _release_list(s32 id);
    // Calls fn(id) for each identifier that has an element list, in increasing order.
    template <class Fn>
    void _each_id(Fn fn) const;
    template <class Add>
    s32 _set_with(s32 id, bool vectorOnly, Add add);

    // The element list of a valid identifier. _val is not cleared: an entry
    // counts only while the identifier's bit in _ids is set.
    MsgElemList* _list(s32 id) const { return ((_ids[id >> 6] >> (id & 63)) & 1) ? _val[id] : nullptr; }

    MsgElem* _alloc_elem();
    void _free_elem(MsgElem* e);
    MsgElemList* _alloc_list(s8 dim);
    void _free_list(MsgElemList* l);

    // A log line needs a few elements; they come from here before the heap.
    static const int kInlineElems = 6;
    static const int kInlineLists = 3;

    s8 _flags;
    s32 _nwsize;
    MessageHdr* _head;
    MsgElemList* _val[MSG_MAX_ID];
    NetBufferList _nblv;
    s16 _previd;
    u32 _ctime;
    MsgHdr_t* _msghdr;
    MsgHdr_t _hdr_accessor;
    u8 _elems_used;
    u8 _lists_used;
    bool _heap_parts;  // an element or list on the heap, or a nested message
    u64 _ids[2];  // identifiers that have an element list, to skip the empty ones
    alignas(MsgElem) unsigned char _elem_pool[kInlineElems * sizeof(MsgElem)];
    alignas(MsgElemList) unsigned char _list_pool[kInlineLists * sizeof(MsgElemList)];
};

void initializeHeader(MsgHdr_t* hdr);
void initializeHeader(s32 message, MsgHdr_t* hdr);
MsgStruct* mk_ipm_msg(s32 message);
MsgStruct* mk_ucast_msg(s32 message, s32 node);
// logflags bit 0: format text and arguments; bit 1: severity and bare number as texts.
MsgStruct* mk_msg_log_add(MsgStruct* msg, s32 logflags, s32 sev, s32 obj_tag, s32 timestamp, s32 cat, s32 id,
                          const char* fmt, ...);
MsgStruct* mk_vararg_msg_log_add(MsgStruct* msg, s32 logflags, s32 sev, s32 obj_tag, s32 timestamp, s32 cat,
                                 s32 id, const char* fmt, va_list ap);

