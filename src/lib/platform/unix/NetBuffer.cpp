/*
 * Keeps bytes in buffers that use embedded storage while small and zero-filled heap storage when
 * larger, and links such buffers into a list. append adds to one buffer and may move its bytes;
 * allocate hands out space without moving any, chaining a new buffer at the tail when the current
 * one lacks room. remove takes bytes from the front and may shrink the storage.
 */
#include "NetBuffer.h"

#include <cstring>
#include <new>

#include "TAQAssert.h"

NetBuffer::NetBuffer()
    : _buffer(_defaultBuffer), _buffersize(0), _totalbuffersize(kDefaultSize), _defaultbuffersize(kDefaultSize),
      _next(nullptr) {
    std::memset(_defaultBuffer, 0, sizeof _defaultBuffer);
}

NetBuffer::NetBuffer(s32 size)
    : _buffer(_defaultBuffer), _buffersize(0), _totalbuffersize(size), _defaultbuffersize(size), _next(nullptr) {
    std::memset(_defaultBuffer, 0, sizeof _defaultBuffer);
    // A size up to kDefaultSize stays in the embedded array, though only size bytes of it count as
    // capacity.
    if (size > kDefaultSize) _buffer = newStorage(size, nullptr, 0);
}

NetBuffer::~NetBuffer() {
    if (onHeap()) delete[] _buffer;
    _buffer = _defaultBuffer;
    _buffersize = 0;
    _totalbuffersize = 0;
    _defaultbuffersize = 0;
}

char* NetBuffer::newStorage(s32 capacity, const char* from, s32 n) {
    char* p = new (std::nothrow) char[capacity];
    if (!p) TAQAssert((char*)"storage != NULL", (char*)__FILE__, __LINE__, nullptr);
    std::memset(p, 0, (size_t)capacity);
    if (n > 0) std::memcpy(p, from, (size_t)n);
    return p;
}

s32 NetBuffer::prepareforappend(s32 size) {
    if (_totalbuffersize >= _buffersize + size) return _totalbuffersize;
    s32 unit = _defaultbuffersize > 0 ? _defaultbuffersize : kDefaultSize;
    // Rounds up to whole units: with a unit of 100, 90 bytes used and 30 wanted, 120 / 100 + 1
    // gives 2 units, or 200 bytes.
    s32 capacity = ((_buffersize + size) / unit + 1) * unit;
    char* p = newStorage(capacity, _buffer, _buffersize);
    if (onHeap()) delete[] _buffer;
    _buffer = p;
    _totalbuffersize = capacity;
    return capacity;
}

s32 NetBuffer::append(const char* bytes, s32 size) {
    // Growth may free the old storage, so bytes must not point into this buffer.
    prepareforappend(size);
    if (size > 0) std::memcpy(_buffer + _buffersize, bytes, (size_t)size);
    _buffersize += size;
    return _buffersize;
}

s32 NetBuffer::prepareforappend(s32 size, NetBufferList* list) {
    // This buffer is left untouched and a new one joins the list, so pointers already given out by
    // allocate stay valid.
    s32 n = size > _defaultbuffersize ? size : _defaultbuffersize;
    NetBuffer* b = new (std::nothrow) NetBuffer(n);
    if (!b) return -1;
    list->append_buf(b);
    return 0;
}

char* NetBuffer::allocate(s32 size, NetBufferList* list) {
    if (_buffersize + size <= _totalbuffersize) {
        char* p = _buffer + _buffersize;
        _buffersize += size;
        return p;
    }
    if (prepareforappend(size, list) != 0) return nullptr;
    NetBuffer* b = list->tail();
    b->_buffersize = size;
    return b->_buffer;
}

s32 NetBuffer::remove(s32 size) {
    if (size == 0) return 0;
    if (size > _buffersize || size < 0) return -1;
    s32 remaining = _buffersize - size;
    s32 unit = _defaultbuffersize > 0 ? _defaultbuffersize : kDefaultSize;
    // Keeps at least one unit. With a unit of 100 and 400 bytes of storage, taking 200 from 350
    // leaves 150, so the storage shrinks to 200.
    s32 wanted = remaining >= unit ? unit * (remaining / unit + 1) : unit;
    if (wanted < _totalbuffersize) {
        char* p = newStorage(wanted, _buffer + size, remaining);
        if (onHeap()) delete[] _buffer;
        _buffer = p;
        _totalbuffersize = wanted;
    } else {
        // The two ranges can overlap, which memcpy does not allow.
        std::memmove(_buffer, _buffer + size, (size_t)remaining);
    }
    _buffersize = remaining;
    return remaining;
}

void NetBuffer::decbuffersize(NetBuffer* buf, NetBufferList* list) {
    if (!buf) return;
    // A chained buffer losing its last byte is unlinked and deleted, so buf is invalid afterwards.
    if (buf->_buffersize == 1 && buf != &list->_nbuf) {
        list->remove_buf(buf);
        delete buf;
        return;
    }
    // The embedded buffer belongs to the list: it only loses the byte.
    buf->decbuffersize();
}

NetBufferList::NetBufferList() : _head(&_nbuf), _tail(&_nbuf), _count(1), _nbuf() {}

NetBufferList::~NetBufferList() {}

void NetBufferList::append_buf(NetBuffer* buf) {
    buf->_next = nullptr;
    if (_tail)
        _tail->_next = buf;
    else
        _head = buf;
    _tail = buf;
    ++_count;
}

// Only unlinks: the caller still has to release buf, and a buffer not in the list changes nothing.
void NetBufferList::remove_buf(NetBuffer* buf) {
    NetBuffer* prev = nullptr;
    NetBuffer* cur = _head;
    while (cur && cur != buf) {
        prev = cur;
        cur = cur->_next;
    }
    if (!cur) return;
    if (prev)
        prev->_next = cur->_next;
    else
        _head = cur->_next;
    // Removing the sole buffer leaves head and tail null, the case append_buf tests for.
    if (_tail == cur) _tail = prev;
    cur->_next = nullptr;
    --_count;
}
