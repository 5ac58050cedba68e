/*
 * Builds, edits and copies a message held in two forms at once: a big-endian image in a chain of
 * buffers, and a table of element lists by id whose text and byte values point into that image.
 * _add_bytes writes the single entry of a scalar id and _append_bytes the segments of a vector;
 * both write the bytes first and then link the element, while the _recv methods link elements to
 * bytes already in place. addeom closes the image and fills in its length, and the next change
 * takes the marker off again. Deletion leaves the bytes where they are, so set is a delete and an
 * add, with a deep copy to fall back on. The free functions at the end make messages with a filled
 * header, among them log records.
 */
#include "MsgStruct.h"

#include "ByteOrder.h"
#include "LogArgs.h"
#include "LogSys.h"
#include "LogTags.h"
#include "VList.h"

#include <cstdio>
#include <cstring>
#include <new>

// Network image (big-endian):
//   0 "IPM"  3 u32 0x01000000  7 u32 length from offset 11 (set by addeom)
//   11 'R'  12 u32 36  16 MessageHdr (36 bytes)  52 entries...  'H' end marker
// Entries: scalar  type u16-id value   (s32: 4 bytes; text/bytes: u32 length + bytes)
//          vector  'P' u16-id elements... 0   (element: type value, 'S' + nested image)

namespace {

const s32 kPreamble = 52;
const s32 kHeaderOffset = 16;
const s32 kLengthOffset = 7;
// The length field counts from the 'R' byte on, so a message without entries starts at 52 - 11 =
// 41.
const s32 kCountedFrom = 11;

// Size of one element as it lies in a vector segment.
s32 vectorElemSize(s8 type, s32 len)
{
    // An s32 takes its type byte and 4 value bytes; text and byte blocks add a u32 length, so 3
    // bytes of text take 8. A nested image has no length of its own in front, just the type byte.
    switch (type) {
    case VTYPE_S32:
        return 5;
    case VTYPE_MSG:
        return 1 + len;
    default:
        return 5 + len;
    }
}

// Copies the image bytes [from, from + n) of a chain into out.
void copyChain(NetBufferList* list, s32 from, s32 n, char* out)
{
    s32 pos = 0;
    for (NetBuffer* b = list->head(); b != nullptr && n > 0; b = b->next()) {
        s32 used = b->getbuffersize();
        if (from < pos + used) {
            s32 start = from > pos ? from - pos : 0;
            // Takes what is left of this buffer or of the request, whichever is smaller. With from
            // 11, n 60 and a first buffer of 52 used bytes, it takes 41 bytes, from becomes 52,
            // and the next buffer supplies the other 19 from its start.
            s32 take = used - start < n ? used - start : n;
            std::memcpy(out, b->getbuffer() + start, static_cast<size_t>(take));
            out += take;
            n -= take;
            from += take;
        }
        pos += used;
    }
}

void destroyMsg(MsgStruct* m)
{
    delete m;
}

MsgStruct* dupMsg(MsgStruct* m)
{
    return m ? m->deep_dup() : nullptr;
}

// Lets the value model release and copy messages it holds.
const bool g_opsRegistered = [] {
    // Runs during static initialisation; the constant exists just to trigger the call.
    ValueElem::set_msg_ops(MsgStructOps{destroyMsg, dupMsg});
    return true;
}();

}  // namespace

MsgHdr_t::~MsgHdr_t()
{
    // Deletes the header it points to, so an accessor over a header inside an image must be set to
    // null first, as ~MsgStruct does.
    delete _hdr;
}

s32 MsgHdr_t::get(int field) const
{
    // Fields are numbered as 4-byte big-endian words: field 2 is read from byte 8 of the header.
    return static_cast<s32>(getBE32(reinterpret_cast<const char*>(_hdr) + 4 * field));
}

void MsgHdr_t::put(int field, s32 v)
{
    putBE32(reinterpret_cast<char*>(_hdr) + 4 * field, static_cast<u32>(v));
}

void MsgHdr_t::clearhdr()
{
    std::memset(static_cast<void*>(_hdr), 0, sizeof(MessageHdr));
}

// Links e at the end and takes no copy. The callers do this last, once the entry's bytes are in
// place, so a failed add never shows up in the list or its count.
void MsgElemList::append_elem(MsgElem* e)
{
    if (_tail)
        _tail->_next = e;
    else
        _head = e;
    _tail = e;
    ++_count;
}

MsgStruct::MsgStruct()
    : _flags(0x1), _nwsize(kPreamble - kCountedFrom), _head(nullptr), _previd(-1), _ctime(0), _msghdr(nullptr),
      _elems_used(0), _lists_used(0), _heap_parts(false), _ids{0, 0}
{
    // The length at offset 7 stays 0 until addeom. _head points straight into this first buffer,
    // which therefore has to stay in place as long as the message lives.
    char* p = _nblv.head()->allocate(kPreamble, &_nblv);
    std::memset(p, 0, kPreamble);
    std::memcpy(p, "IPM", 3);
    putBE32(p + 3, 0x01000000u);
    p[kCountedFrom] = VTYPE_HDR;
    putBE32(p + 12, sizeof(MessageHdr));
    _head = reinterpret_cast<MessageHdr*>(p + kHeaderOffset);
    _hdr_accessor.sethdr(_head);
    _msghdr = &_hdr_accessor;
}

// Visits the ids in ascending order by taking the lowest set bit each time: bit 6 of word 1 is id
// 70. The loop works on a copy of the word, so fn may clear the id's own bit, as _release_list
// does.
template <class Fn>
void MsgStruct::_each_id(Fn fn) const
{
    for (int w = 0; w < 2; ++w)
        for (u64 bits = _ids[w]; bits != 0; bits &= bits - 1)
            fn(static_cast<s32>(w * 64 + __builtin_ctzll(bits)));
}

MsgStruct::~MsgStruct()
{
    // Elements and lists in the inline pools need no release of their own.
    if (_heap_parts)
        _each_id([this](s32 id) { _release_list(id); });
    // Frees the added buffers from the tail back and stops at the head, which belongs to the list
    // itself.
    while (_nblv.tail() != nullptr && _nblv.tail() != _nblv.head()) {
        NetBuffer* b = _nblv.tail();
        _nblv.remove_buf(b);
        delete b;
    }
    _hdr_accessor.sethdr(nullptr);  // the header lies in the image
}

// Drops the elements and the list of an id but leaves the image alone. Nested messages are deleted
// here unless they were added by reference; text and byte values lie in the image and are not
// freed singly. The table slot and the id's bit are cleared together, since _each_id relies on the
// bits.
void MsgStruct::_release_list(s32 id)
{
    MsgElemList* l = _list(id);
    if (l == nullptr)
        return;
    for (MsgElem* e = l->_head; e != nullptr;) {
        MsgElem* n = e->_next;
        if (e->_type == VTYPE_MSG && !e->_ref)
            delete e->_value._msg;
        _free_elem(e);
        e = n;
    }
    _free_list(l);
    _val[id] = nullptr;
    _ids[id >> 6] &= ~(1ULL << (id & 63));
}

// Hands out the slots of the inline pool first and then turns to the heap. _free_elem does not
// lower _elems_used, so a freed slot is not used again. The first heap element sets _heap_parts,
// without which the destructor would skip the release.
MsgElem* MsgStruct::_alloc_elem()
{
    if (_elems_used < kInlineElems)
        return new (_elem_pool + sizeof(MsgElem) * _elems_used++) MsgElem;
    _heap_parts = true;
    return new MsgElem;
}

// The address decides how to free: an element inside the pool just has its destructor run, since
// its storage is part of the message.
void MsgStruct::_free_elem(MsgElem* e)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(e);
    if (p >= _elem_pool && p < _elem_pool + sizeof _elem_pool)
        e->~MsgElem();
    else
        delete e;
}

MsgElemList* MsgStruct::_alloc_list(s8 dim)
{
    if (_lists_used < kInlineLists)
        return new (_list_pool + sizeof(MsgElemList) * _lists_used++) MsgElemList(dim);
    _heap_parts = true;
    return new MsgElemList(dim);
}

void MsgStruct::_free_list(MsgElemList* l)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(l);
    if (p >= _list_pool && p < _list_pool + sizeof _list_pool)
        l->~MsgElemList();
    else
        delete l;
}

s32 MsgStruct::_check_id(s32 id) const
{
    return (id < 0 || id >= MSG_MAX_ID) ? MSG_EBADID : MSG_SOK;
}

// Has to run before an entry is written: new bytes go to the end of the tail buffer and would
// otherwise land behind the end marker. The callers check their arguments first, so a call
// rejected there leaves a closed message closed.
void MsgStruct::_prepare_modify()
{
    if (!is_modifiable())
        zeblog::assertFailed("is_modifiable()", __FILE__, __LINE__);
    if (has_eom())
        _remove_eom();
}

// Callers write the whole entry through the one pointer returned, so the size must cover all of
// it, closing byte included.
char* MsgStruct::_reserve(s32 size)
{
    return _nblv.tail()->allocate(size, &_nblv);
}

// Creates the id's list if there is none, but does not link the new element. When a later step
// fails, an empty list can stay behind, which is why the callers test _count as well as the list
// pointer.
MsgElem* MsgStruct::_new_elem(s32 id, s8 dim, s32* rc)
{
    if (_list(id) == nullptr) {
        _val[id] = _alloc_list(dim);
        if (_val[id] == nullptr) {
            *rc = MSG_ENOMEM;
            return nullptr;
        }
        _ids[id >> 6] |= 1ULL << (id & 63);
    }
    MsgElem* e = _alloc_elem();
    if (e == nullptr)
        *rc = MSG_ENOMEM;
    return e;
}

// Adds a scalar and refuses an id that already holds an element with MSG_EEXISTS; replacing one is
// the job of set. For an s32, bytes points to the value in machine order and len is not used.
s32 MsgStruct::_add_bytes(s32 id, s8 type, const void* bytes, s32 len)
{
    if (_check_id(id) != MSG_SOK)
        return MSG_EBADID;
    if (type != VTYPE_S32 && bytes == nullptr)
        return MSG_EINVAL;
    if (_list(id) != nullptr && _val[id]->_count > 0)
        return MSG_EEXISTS;
    _prepare_modify();
    s32 rc = MSG_SOK;
    MsgElem* e = _new_elem(id, VTYPE_SCAL, &rc);
    if (e == nullptr)
        return rc;
    // Type, id and value take 1 + 2 + 4 bytes for an s32; text and blocks have their length in the
    // 4 bytes and the data behind, so a 3-byte text takes 10.
    s32 entry = type == VTYPE_S32 ? 7 : 7 + len;
    char* p = _reserve(entry);
    if (p == nullptr) {
        _free_elem(e);
        return MSG_ENOMEM;
    }
    p[0] = type;
    putBE16(p + 1, static_cast<u16>(id));
    e->_type = type;
    e->_location = p;
    if (type == VTYPE_S32) {
        putBE32(p + 3, static_cast<u32>(*static_cast<const s32*>(bytes)));
        e->_value._s32 = *static_cast<const s32*>(bytes);
        e->_nwsize = 4;
    } else {
        putBE32(p + 3, static_cast<u32>(len));
        std::memcpy(p + 7, bytes, static_cast<size_t>(len));
        // Points into the image, so the value lives as long as the message and the caller's buffer
        // is free again after the call.
        e->_value._cp = p + 7;
        e->_nwsize = len;
    }
    _val[id]->append_elem(e);
    _nwsize += entry;
    // Remembers whose entry is last in the image; _append_bytes extends a segment only if it is
    // still the last one.
    _previd = static_cast<s16>(id);
    return MSG_SOK;
}

s32 MsgStruct::add_elem(s32 id, s32 value)
{
    return _add_bytes(id, VTYPE_S32, &value, 4);
}

s32 MsgStruct::add_elem(s32 id, const char* text, s32 len)
{
    // Length 0 means "measure it", and the terminating zero is then counted and stored: "ab" gives
    // 3. An explicit length is taken as it is, so it should include the zero if readers expect
    // one.
    if (text != nullptr && len == 0)
        len = static_cast<s32>(std::strlen(text)) + 1;
    return _add_bytes(id, VTYPE_STR, text, len);
}

s32 MsgStruct::add_elem(s32 id, const void* bytes, u32 size)
{
    return _add_bytes(id, VTYPE_PTR, bytes, static_cast<s32>(size));
}

// Appends one vector element, extending the id's last segment or opening a new one. A nested
// message is closed, copied into the image and made unmodifiable. On success this message owns it
// unless by_ref is set; on an error the caller keeps it.
s32 MsgStruct::_append_bytes(s32 id, s8 type, const void* bytes, s32 len, MsgStruct* nested, bool by_ref)
{
    if (_check_id(id) != MSG_SOK)
        return MSG_EBADID;
    if (type != VTYPE_S32 && bytes == nullptr && nested == nullptr)
        return MSG_EINVAL;
    if (_list(id) != nullptr && _val[id]->is_scalar() && _val[id]->_count > 0)
        return MSG_EBADOP;
    _prepare_modify();
    s32 rc = MSG_SOK;
    MsgElem* e = _new_elem(id, VTYPE_VEC, &rc);
    if (e == nullptr)
        return rc;
    _val[id]->_dim = VTYPE_VEC;
    if (nested != nullptr) {
        // The nested size is read after closing, so that it includes the nested end marker.
        if (!nested->has_eom())
            nested->addeom();
        len = nested->getnwsize();
    }
    s32 elemSize = vectorElemSize(type, len);
    // The count matters as well as _previd: after a deletion _previd may still name this id
    // although its segment is gone, and then a new segment must be opened.
    bool running = _val[id]->_count > 0 && _previd == id;
    char* p;
    if (running) {
        // The new element takes the place of the segment's closing 0 byte.
        NetBuffer::decbuffersize(_nblv.tail(), &_nblv);
        p = _reserve(elemSize + 1);
        if (p == nullptr) {
            _reserve(1)[0] = 0;  // put the closing byte back; one byte always fits
            _free_elem(e);
            return MSG_ENOMEM;
        }
        // Just the first element of a segment knows where the segment starts, so del_elem marks
        // each segment once.
        e->_location = nullptr;
    } else {
        p = _reserve(elemSize + 4);
        if (p == nullptr) {
            _free_elem(e);
            return MSG_ENOMEM;
        }
        p[0] = VTYPE_VEC;
        putBE16(p + 1, static_cast<u16>(id));
        e->_location = p;
        p += 3;
    }
    p[0] = type;
    e->_type = type;
    if (type == VTYPE_S32) {
        s32 v = *static_cast<const s32*>(bytes);
        putBE32(p + 1, static_cast<u32>(v));
        e->_value._s32 = v;
        e->_nwsize = 4;
    } else if (type == VTYPE_MSG) {
        // Leaves out the nested "IPM", version and length fields and starts at its 'R'.
        copyChain(&nested->_nblv, kCountedFrom, len, p + 1);
        nested->_set_unmodifiable();
        _heap_parts = true;  // the nested message is released with this one
        e->_value._msg = nested;
        e->_ref = by_ref;
        e->_nwsize = len;
    } else {
        putBE32(p + 1, static_cast<u32>(len));
        std::memcpy(p + 5, bytes, static_cast<size_t>(len));
        e->_value._cp = p + 5;
        e->_nwsize = len;
    }
    p[elemSize] = 0;
    _val[id]->append_elem(e);
    // The closing byte is already counted when a segment is extended. Appending two s32 values in
    // a row adds 9 bytes (3 for 'P' and id, 5 for the element, 1 to close) and then 5.
    _nwsize += running ? elemSize : elemSize + 4;
    _previd = static_cast<s16>(id);
    return MSG_SOK;
}

s32 MsgStruct::append_elem(s32 id, s32 value)
{
    return _append_bytes(id, VTYPE_S32, &value, 4, nullptr, false);
}

s32 MsgStruct::append_elem(s32 id, const char* text, s32 len)
{
    if (text != nullptr && len == 0)
        len = static_cast<s32>(std::strlen(text)) + 1;
    return _append_bytes(id, VTYPE_STR, text, len, nullptr, false);
}

s32 MsgStruct::append_elem(s32 id, const void* bytes, u32 size)
{
    return _append_bytes(id, VTYPE_PTR, bytes, static_cast<s32>(size), nullptr, false);
}

s32 MsgStruct::append_elem(s32 id, MsgStruct* value, bool by_ref)
{
    if (value == nullptr)
        return _check_id(id) != MSG_SOK ? MSG_EBADID : MSG_EINVAL;
    return _append_bytes(id, VTYPE_MSG, nullptr, 0, value, by_ref);
}

// Appends the values one by one and stops at the first failure; elements appended before it stay,
// and undoing them is left to the caller, as _set_with does. An empty list gives MSG_EFAIL.
s32 MsgStruct::append_elem(s32 id, VList* values)
{
    if (_check_id(id) != MSG_SOK)
        return MSG_EBADID;
    if (values == nullptr)
        return MSG_EINVAL;
    if (values->count() == 0)
        return MSG_EFAIL;
    for (VElem* v = values->head(); v != nullptr; v = v->next()) {
        s32 rc;
        switch (v->vtype()) {
        case VTYPE_S32:
            rc = append_elem(id, v->gets32());
            break;
        case VTYPE_STR:
            rc = append_elem(id, v->getstr(), 0);
            break;
        case VTYPE_PTR:
            rc = append_elem(id, v->getptr(), static_cast<u32>(v->size()));
            break;
        case VTYPE_MSG:
            if (v->ref()) {
                rc = append_elem(id, v->getmsg(), true);
            } else {
                // The value list keeps its own message, so this one receives a copy to own; if the
                // append fails, the copy still belongs to this function.
                MsgStruct* copy = v->getmsg() ? v->getmsg()->deep_dup() : nullptr;
                rc = copy ? append_elem(id, copy, false) : MSG_ENOMEM;
                if (rc != MSG_SOK)
                    delete copy;
            }
            break;
        default:
            rc = MSG_EINVAL;
            break;
        }
        if (rc != MSG_SOK) {
            // Never leave an empty element list behind.
            if (_list(id) != nullptr && _val[id]->_count == 0)
                _release_list(id);
            return rc;
        }
    }
    return MSG_SOK;
}

// Marks the entries in the image with id 0xFFFF and drops the elements. The image does not shrink
// and _nwsize stays the same. Returns MSG_EBADID for an id without elements.
s32 MsgStruct::del_elem(s32 id)
{
    if (_check_id(id) != MSG_SOK || _list(id) == nullptr || _val[id]->_count == 0)
        return MSG_EBADID;
    _prepare_modify();
    for (MsgElem* e = _val[id]->_head; e != nullptr; e = e->_next) {
        if (e->_location != nullptr)
            putBE16(e->_location + 1, 0xFFFF);
        if (e->_type == VTYPE_MSG && e->_ref) {
            // A message held by reference outlives its element, so it is opened for changes again:
            // appending had closed and locked it.
            e->_value._msg->_set_modifiable();
            e->_value._msg->_remove_eom();
        }
    }
    _release_list(id);
    _set_deleted();
    return MSG_SOK;
}

MsgElem* MsgStruct::find(s32 id) const
{
    if (_check_id(id) != MSG_SOK || _list(id) == nullptr)
        return nullptr;
    return _val[id]->_head;
}

u32 MsgStruct::getcount(s32 id) const
{
    if (_check_id(id) != MSG_SOK || _list(id) == nullptr)
        return 0;
    return _val[id]->_count;
}

// Makes a new list that the caller must delete, or returns null if the id has no elements or a
// nested copy fails. The second argument of append is 1 for values this message keeps holding,
// such as text in the image, and 0 for copies made here and handed over.
VList* MsgStruct::get_vlist(s32 id) const
{
    MsgElem* e = find(id);
    if (e == nullptr)
        return nullptr;
    VList* list = new VList;
    for (; e != nullptr; e = e->_next) {
        switch (e->_type) {
        case VTYPE_S32:
            list->append(e->_value._s32);
            break;
        case VTYPE_STR:
            list->append(e->_value._cp, 1);
            break;
        case VTYPE_PTR: {
            // The value list releases byte blocks with the plain operator delete.
            void* copy = ::operator new(static_cast<size_t>(e->_nwsize));
            std::memcpy(copy, e->_value._cp, static_cast<size_t>(e->_nwsize));
            list->append(copy, 0)->set_size(e->_nwsize);
            break;
        }
        case VTYPE_MSG:
            if (e->_ref) {
                list->append(e->_value._msg, 1);
            } else {
                MsgStruct* copy = e->_value._msg->deep_dup();
                if (copy == nullptr) {
                    delete list;
                    return nullptr;
                }
                list->append(copy, 0);
            }
            break;
        default:
            break;
        }
    }
    return list;
}

// Adds the elements of one id to this message by the normal add calls, scalar or vector as in the
// source. An id without a list counts as success.
s32 MsgStruct::_do_copy(s32 id, const MsgStruct* from)
{
    const MsgElemList* l = from->_list(id);
    if (l == nullptr)
        return MSG_SOK;
    for (MsgElem* e = l->_head; e != nullptr; e = e->_next) {
        s32 rc;
        bool scalar = l->is_scalar();
        switch (e->_type) {
        case VTYPE_S32:
            rc = scalar ? add_elem(id, e->_value._s32) : append_elem(id, e->_value._s32);
            break;
        case VTYPE_STR:
            // Passes the recorded length directly: add_elem would take a length of 0 as a request
            // to measure the text.
            rc = scalar ? _add_bytes(id, VTYPE_STR, e->_value._cp, e->_nwsize)
                        : _append_bytes(id, VTYPE_STR, e->_value._cp, e->_nwsize, nullptr, false);
            break;
        case VTYPE_PTR:
            rc = scalar ? add_elem(id, static_cast<const void*>(e->_value._cp), static_cast<u32>(e->_nwsize))
                        : append_elem(id, static_cast<const void*>(e->_value._cp), static_cast<u32>(e->_nwsize));
            break;
        case VTYPE_MSG: {
            // Nested messages are duplicated even where the source holds them by reference, so the
            // copy owns all of its own.
            MsgStruct* copy = e->_value._msg->deep_dup();
            rc = copy ? append_elem(id, copy, false) : MSG_ENOMEM;
            if (rc != MSG_SOK)
                delete copy;
            break;
        }
        default:
            rc = MSG_EFAIL;
            break;
        }
        if (rc != MSG_SOK)
            return rc;
    }
    return MSG_SOK;
}

// Copies the header as raw bytes and then re-adds the elements by ascending id. The new image can
// thus differ from the source: entries may change order, split segments of a vector are joined,
// deleted entries vanish and the end marker is absent. Returns null if an element cannot be
// copied.
MsgStruct* MsgStruct::deep_dup() const
{
    MsgStruct* m = new MsgStruct;
    if (m == nullptr)
        return nullptr;
    std::memcpy(static_cast<void*>(m->_head), _head, sizeof(MessageHdr));
    bool ok = true;
    // After the first failure ok stays false and the remaining ids are passed over.
    _each_id([&](s32 id) { ok = ok && m->_do_copy(id, this) == MSG_SOK; });
    if (!ok) {
        delete m;
        return nullptr;
    }
    return m;
}

// Clears whatever a failed add left under the id, whether some elements or an empty list, because
// a scalar could not be added over existing ones.
s32 MsgStruct::_restore(s32 id, const MsgStruct* backup)
{
    if (_list(id) != nullptr && _val[id]->_count > 0)
        del_elem(id);
    else
        _release_list(id);
    return _do_copy(id, backup);
}

// Replaces the value of an id that must already have one. The old value is deleted before add
// runs, as a scalar add refuses an occupied id; if add fails, the value comes back from the backup
// and add's error is returned. If the third of three new vector values fails, the two already
// appended are deleted and the old ones re-added. A nested message that was held by reference
// comes back as an owned copy.
template <class Add>
s32 MsgStruct::_set_with(s32 id, bool vectorOnly, Add add)
{
    if (_check_id(id) != MSG_SOK || _list(id) == nullptr || _val[id]->_count == 0)
        return MSG_EBADID;
    if (vectorOnly && !_val[id]->is_vector())
        return MSG_EBADOP;
    MsgStruct* backup = deep_dup();
    if (backup == nullptr)
        return MSG_ENOMEM;
    del_elem(id);
    s32 rc = add();
    if (rc != MSG_SOK)
        _restore(id, backup);
    delete backup;
    return rc;
}

s32 MsgStruct::set(s32 id, s32 value)
{
    // The old list is gone when add_elem runs, so an id that held a vector becomes a scalar.
    return _set_with(id, false, [&] { return add_elem(id, value); });
}

s32 MsgStruct::set(s32 id, const char* text, s32 len)
{
    return _set_with(id, false, [&] { return add_elem(id, text, len); });
}

s32 MsgStruct::set(s32 id, const void* bytes, u32 size)
{
    return _set_with(id, false, [&] { return add_elem(id, bytes, size); });
}

s32 MsgStruct::set(s32 id, MsgStruct* value, bool by_ref)
{
    return _set_with(id, false, [&] { return append_elem(id, value, by_ref); });
}

s32 MsgStruct::set(s32 id, VList* values)
{
    return _set_with(id, true, [&] { return append_elem(id, values); });
}

// A second call changes nothing. The marker is counted before the length is written: a message
// without entries gets 41 + 1 = 42 in the field and is 53 bytes long in all.
s32 MsgStruct::addeom()
{
    if (has_eom())
        return MSG_SOK;
    char* p = _reserve(1);
    if (p == nullptr)
        return MSG_ENOMEM;
    p[0] = VTYPE_EOM;
    _nwsize += 1;
    putBE32(_nblv.head()->getbuffer() + kLengthOffset, static_cast<u32>(_nwsize));
    _set_eom();
    return MSG_SOK;
}

void MsgStruct::_remove_eom()
{
    if (!has_eom())
        return;
    // Works because the marker is the last byte of the tail buffer; each change goes through
    // _prepare_modify first, so nothing is written behind it.
    NetBuffer::decbuffersize(_nblv.tail(), &_nblv);
    _nwsize -= 1;
    putBE32(_nblv.head()->getbuffer() + kLengthOffset, 0);
    _reset_eom();
}

// Returns the number of bytes copied, or -1 with out untouched if size is too small. It does not
// close the message: call addeom first, or a message built here goes out without marker and with
// length 0.
s32 MsgStruct::copy_image(char* out, s32 size) const
{
    s32 n = image_length();
    if (size < n)
        return -1;
    copyChain(const_cast<NetBufferList*>(&_nblv), 0, n, out);
    return n;
}

// Registers a scalar that is already in the image, so neither bytes nor _nwsize change. offset is
// that of the value itself and is applied to the head buffer, which must therefore hold the entry.
s32 MsgStruct::_addptr_recv(s32 id, s8 type, s32 offset, s32 size)
{
    if (_check_id(id) != MSG_SOK)
        return MSG_EBADID;
    if (_list(id) != nullptr && _val[id]->_count > 0)
        return MSG_EEXISTS;
    s32 rc = MSG_SOK;
    MsgElem* e = _new_elem(id, VTYPE_SCAL, &rc);
    if (e == nullptr)
        return rc;
    char* base = _nblv.head()->getbuffer();
    if (type == VTYPE_MSG)
        _heap_parts = true;
    e->_type = type;
    e->_nwsize = size;
    e->_value._cp = base + offset;
    // Steps back from the value to the type byte: over type and id (3 bytes), and over the length
    // too (7) for anything but an s32.
    e->_location = base + offset - (type == VTYPE_S32 ? 3 : 7);
    _val[id]->append_elem(e);
    return MSG_SOK;
}

// Like _addptr_recv, but for one element of a vector; flag 1 marks the first element of a segment.
s32 MsgStruct::_appendptr_recv(s32 id, s8 type, s32 offset, s32 size, s32 flag)
{
    if (_check_id(id) != MSG_SOK)
        return MSG_EBADID;
    if (_list(id) != nullptr && _val[id]->is_scalar() && _val[id]->_count > 0)
        return MSG_EBADOP;
    s32 rc = MSG_SOK;
    MsgElem* e = _new_elem(id, VTYPE_VEC, &rc);
    if (e == nullptr)
        return rc;
    _val[id]->_dim = VTYPE_VEC;
    char* base = _nblv.head()->getbuffer();
    if (type == VTYPE_MSG)
        _heap_parts = true;
    e->_type = type;
    e->_nwsize = size;
    if (type == VTYPE_S32)
        e->_value._s32 = static_cast<s32>(getBE32(base + offset));
    else
        e->_value._cp = base + offset;
    // From the first value back to its 'P': 'P', id and element type make 4 bytes, and the length
    // of a text or byte block makes it 8.
    s32 back = type == VTYPE_S32 ? 4 : 8;
    e->_location = flag == 1 ? base + offset - back : nullptr;
    _val[id]->append_elem(e);
    return MSG_SOK;
}

s32 MsgStruct::_add_elem(s32 id, s32 value, s32 offset)
{
    s32 rc = _addptr_recv(id, VTYPE_S32, offset, 4);
    // The new element is the tail after a successful call; its value is stored here because
    // _addptr_recv sets just a pointer.
    if (rc == MSG_SOK)
        _val[id]->_tail->_value._s32 = value;
    return rc;
}

s32 MsgStruct::_add_elem(s32 id, s8 type, s32 offset, s32 size)
{
    return _addptr_recv(id, type, offset, size);
}

void initializeHeader(s32 message, MsgHdr_t* hdr)
{
    // Clearing comes first, as it wipes all the fields set below.
    hdr->clearhdr();
    hdr->setMessage(message);
    hdr->setChannel(1);
    hdr->setVersion(MSG_HDR_VERSION);
}

void initializeHeader(MsgHdr_t* hdr)
{
    initializeHeader(0, hdr);
}

// The caller owns the result and has to delete it; the message is still open, so entries can be
// added.
MsgStruct* mk_ipm_msg(s32 message)
{
    MsgStruct* m = new MsgStruct;
    initializeHeader(message, m->gethdr());
    return m;
}

MsgStruct* mk_ucast_msg(s32 message, s32 node)
{
    MsgStruct* m = new MsgStruct;
    MsgHdr_t* h = m->gethdr();
    h->clearhdr();
    h->setMessage(message);
    h->setChannel(3);
    h->setSender(node);
    h->setVersion(MSG_HDR_VERSION);
    return m;
}

// Fills msg, or a new message if msg is null, with the fields of a log record and returns it. Bit
// 0 of logflags expands fmt into text and also adds the arguments as elements; bit 1 writes
// severity and id as text instead of numbers. The results of the adds are not looked at, so an id
// already present in msg keeps its old value.
MsgStruct* mk_vararg_msg_log_add(MsgStruct* msg, s32 logflags, s32 sev, s32 obj_tag, s32 timestamp, s32 cat,
                                 s32 id, const char* fmt, va_list ap)
{
    if (msg == nullptr)
        msg = mk_ipm_msg(MSG_NUM_LOG);
    bool format = (logflags & 0x1) != 0;
    bool names = (logflags & 0x2) != 0;
    if (names)
        msg->add_elem(MSGID_SEV, (sev >= 0 && sev < SEV_APP_END) ? ulog_app_sev_names[sev] : "", 0);
    else
        msg->add_elem(MSGID_SEV, sev);
    if (fmt != nullptr) {
        if (format) {
            char text[4096];
            va_list copy;
            // The arguments may be read twice, here and for appendFormatArgs, and a va_list cannot
            // be reused once vsnprintf has consumed it. Text beyond 4095 characters is cut off.
            va_copy(copy, ap);
            vsnprintf(text, sizeof text, fmt, copy);
            va_end(copy);
            msg->add_elem(MSGID_TEXT, text, 0);
        } else {
            msg->add_elem(MSGID_TEXT, fmt, 0);
        }
    }
    msg->add_elem(MSGID_OBJTAG, obj_tag);
    msg->add_elem(MSGID_TIME, timestamp);
    if (cat != 10000) {
        msg->gethdr()->setFlagsBits(MSG_HDR_CATALOGUE);
        // Packs both numbers into one s32: cat 2 and id 5 give 0x00020005. The id must fit in 16
        // bits, or it runs into the category half.
        msg->add_elem(MSGID_UMI, static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id)));
    } else if (names) {
        char num[16];
        snprintf(num, sizeof num, "%d", id);
        msg->add_elem(MSGID_UMI, num, 0);
    } else {
        msg->add_elem(MSGID_UMI, id);
    }
    if (format && fmt != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        zeblog::appendFormatArgs(fmt, copy, msg);
        va_end(copy);
    }
    return msg;
}

MsgStruct* mk_msg_log_add(MsgStruct* msg, s32 logflags, s32 sev, s32 obj_tag, s32 timestamp, s32 cat, s32 id,
                          const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    MsgStruct* m = mk_vararg_msg_log_add(msg, logflags, sev, obj_tag, timestamp, cat, id, fmt, ap);
    va_end(ap);
    return m;
}
