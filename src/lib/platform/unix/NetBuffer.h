// A byte image that grows at its end without moving what was written:
// NetBufferList chains NetBuffers, the first one embedded in the list.
#pragma once

#include "TAQPlatformTypes.h"

class NetBufferList;

class NetBuffer {
public:
    NetBuffer();
    explicit NetBuffer(s32 size);
    ~NetBuffer();
    NetBuffer(const NetBuffer&) = delete;
    NetBuffer& operator=(const NetBuffer&) = delete;

    static s32 getdefbuffersize() { return kDefaultSize; }

    // Room for size more bytes in this buffer (may move its storage).
    s32 prepareforappend(s32 size);
    s32 append(const char* bytes, s32 size);
    // Appends to list a new buffer of max(size, this buffer's unit) bytes.
    s32 prepareforappend(s32 size, NetBufferList* list);
    // Reserves size bytes here or at the start of a new buffer of the list.
    char* allocate(s32 size, NetBufferList* list);
    // Drops the first size bytes; the remaining count, or -1.
    s32 remove(s32 size);
    void decbuffersize() { --_buffersize; }
    // Drops the last byte of buf; an emptied buffer leaves the list.
    static void decbuffersize(NetBuffer* buf, NetBufferList* list);

    NetBuffer* next() const { return _next; }
    char* getbuffer() { return _buffer; }
    const char* getbuffer() const { return _buffer; }
    s32 getbuffersize() const { return _buffersize; }
    s32 gettotalsize() const { return _totalbuffersize; }
    s32 getunitsize() const { return _defaultbuffersize; }
    void setbuffersize(s32 n) { _buffersize = n; }

private:
    friend class NetBufferList;
    enum { kDefaultSize = 128 };

    bool onHeap() const { return _buffer != _defaultBuffer; }
    // A new zero-filled heap block of capacity bytes holding n bytes of from.
    char* newStorage(s32 capacity, const char* from, s32 n);

    char* _buffer;
    s32 _buffersize;
    s32 _totalbuffersize;
    s32 _defaultbuffersize;
    NetBuffer* _next;
    char _defaultBuffer[kDefaultSize];
};

class NetBufferList {
public:
    NetBufferList();
    ~NetBufferList();
    NetBufferList(const NetBufferList&) = delete;
    NetBufferList& operator=(const NetBufferList&) = delete;

    void append_buf(NetBuffer* buf);
    void remove_buf(NetBuffer* buf);
    NetBuffer* head() const { return _head; }
    NetBuffer* tail() const { return _tail; }
    u32 getcount() const { return _count; }
    void decrementcount() { --_count; }

private:
    friend class NetBuffer;
    NetBuffer* _head;
    NetBuffer* _tail;
    u32 _count;
    NetBuffer _nbuf;
};
