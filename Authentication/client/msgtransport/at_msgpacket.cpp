/*
 * Keeps a typed message packet on top of a resizable byte buffer, both worked through constant
 * tables of function pointers that the constructors install. Packet operations that touch bytes
 * forward to the buffer's table, while the packet holds a size of its own, which can be smaller
 * than the buffer's after a shrink. Finalizing a packet frees its buffer but not the packet
 * record, which at_msgpacket_delete frees afterwards.
 */
#include "at_msgpacket.h"

#include <string.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_msg_status.h"

#define PKT_ERROR(status, text) at_error_put(AT_ERRLIB_MSGTRANSPORT, 0, (status), "at_msgpacket", __LINE__, (text))

namespace {

// ---- resizable buffer ---------------------------------------------------------

// size + 2 zeroed bytes, or NULL; no storage at all for a size of 0 or less.
unsigned char* new_storage(int size)
{
    return static_cast<unsigned char*>(at_calloc(size_t(size) + 2, nullptr));
}

// Leaves size as it was, so whoever keeps using the record must set it next, as buf_set_size and
// buf_resize do. A second call finds data null and does nothing.
int buf_finalize(at_resizablebuffer_t* b)
{
    if (b && b->data) {
        at_free(b->data);
        b->data = nullptr;
    }
    return 0;
}

// Drops the old content and starts with zeroed storage, except when the size is unchanged: then
// the old bytes stay. If the allocation fails, the buffer ends up empty with size 0.
int buf_set_size(at_resizablebuffer_t* b, int n)
{
    if (n == b->size)
        return 0;
    buf_finalize(b);
    b->size = n;
    if (n <= 0)
        return 0;
    if (!(b->data = new_storage(n))) {
        b->size = 0;
        return AT_MSG_E_NO_MEMORY;
    }
    return 0;
}

// The source must not lie inside this buffer, because set_size may free the storage before the
// copy. A length of 0 or less leaves the content alone.
int buf_set_data(at_resizablebuffer_t* b, const void* bytes, int n)
{
    if (n <= 0)
        return 0;
    int rc = b->ops->set_size(b, n);
    if (rc != 0)
        return rc;
    memcpy(b->data, bytes, size_t(n));
    return 0;
}

int buf_resize(at_resizablebuffer_t* b, int n, int keep)
{
    if (!b || n < 0) {
        PKT_ERROR(AT_MSG_E_INVALID_ARG, "resizable buffer is null or sufficient");
        return AT_MSG_E_INVALID_ARG;
    }
    if (n == b->size)
        return 0;
    unsigned char* fresh = nullptr;
    if (n > 0 && !(fresh = new_storage(n)))
        return AT_MSG_E_NO_MEMORY;   // the old content stays usable
    // Only the smaller size is copied: going from 4 to 10 copies 4 bytes and leaves the other 6
    // zero, going from 10 to 4 copies 4.
    if (keep && fresh && b->data)
        memcpy(fresh, b->data, size_t(b->size < n ? b->size : n));
    buf_finalize(b);
    b->data = fresh;
    b->size = n;
    return 0;
}

int buf_clear(at_resizablebuffer_t* b)
{
    if (b->data && b->size > 0)
        memset(b->data, 0, size_t(b->size) + 2);
    return 0;
}

void* buf_get_buffer(at_resizablebuffer_t* b)
{
    return b->data;
}

int buf_copy(at_resizablebuffer_t* b, at_resizablebuffer_t* other)
{
    // Sizes below zero count as empty here, so they never reach memcmp or memcpy as huge unsigned
    // lengths.
    int n = other->size > 0 ? other->size : 0;
    int mine = b->size > 0 ? b->size : 0;
    if (n == mine && (n == 0 || memcmp(b->data, other->data, size_t(n)) == 0))
        return 0;
    int rc = b->ops->set_size(b, other->size);
    if (rc != 0 || n == 0)
        return rc;
    memcpy(b->data, other->data, size_t(n) + 2);
    return 0;
}

const at_resizablebuffer_methods_t kBufferMethods = {
    buf_finalize, buf_set_size, buf_set_data, buf_resize, buf_clear, buf_get_buffer, buf_copy,
};

// ---- packet -------------------------------------------------------------------

int pkt_finalize(at_msgpacket_t* p)
{
    if (p->buffer) {
        p->buffer->ops->finalize(p->buffer);
        at_free(p->buffer);
        p->buffer = nullptr;
    }
    return 0;
}

int pkt_get_type(at_msgpacket_t* p)
{
    return p->type;
}

int pkt_set_type(at_msgpacket_t* p, int type)
{
    p->type = type;
    return 0;
}

int pkt_get_unicode_setting(at_msgpacket_t* p)
{
    return p->unicode_setting;
}

int pkt_get_size(at_msgpacket_t* p)
{
    return p->size;
}

// Growing keeps the bytes; shrinking only changes the size field.
int pkt_set_size(at_msgpacket_t* p, int n)
{
    // The buffer does not shrink with the packet. After going from 100 to 10 it still has 100
    // bytes, so setting 100 again finds equal sizes in buf_resize and brings the old bytes back.
    int old = p->size;
    if (n <= old) {
        p->size = n;
        return 0;
    }
    int rc = p->buffer->ops->resize(p->buffer, n, 1);
    if (rc == 0)
        p->size = n;
    return rc;
}

int pkt_set_max_size(at_msgpacket_t* p, int n)
{
    p->max_size = n;
    return 0;
}

int pkt_set_data(at_msgpacket_t* p, const void* bytes, int n)
{
    int rc = p->buffer->ops->set_data(p->buffer, bytes, n);
    // With a length of 0 the buffer keeps its former bytes, but the zero size makes pkt_get_data
    // return null.
    p->size = rc == 0 ? n : 0;
    return rc;
}

int pkt_clear(at_msgpacket_t* p)
{
    return p->buffer->ops->clear(p->buffer);
}

void* pkt_get_data(at_msgpacket_t* p)
{
    if (p->size <= 0 || !p->buffer)
        return nullptr;
    return p->buffer->ops->get_buffer(p->buffer);
}

int pkt_copy(at_msgpacket_t* p, at_msgpacket_t* other)
{
    p->type = other->type;
    p->size = other->size;
    p->max_size = other->max_size;
    p->unicode_setting = other->unicode_setting;
    int rc = p->buffer->ops->copy(p->buffer, other->buffer);
    // A failed copy leaves the packet empty, though type, max_size and unicode_setting already
    // hold the other packet's values.
    if (rc != 0)
        p->size = 0;
    return rc;
}

const at_msgpacket_methods_t kPacketMethods = {
    pkt_finalize, pkt_get_type, pkt_set_type, pkt_get_unicode_setting, pkt_get_size, pkt_set_size,
    pkt_set_max_size, pkt_set_data, pkt_clear, pkt_get_data, pkt_copy,
};

} // namespace

extern "C" {

at_resizablebuffer_t* at_resizablebuffer_new(int size)
{
    auto* b = static_cast<at_resizablebuffer_t*>(at_calloc(sizeof(at_resizablebuffer_t), nullptr));
    if (!b) {
        PKT_ERROR(AT_MSG_E_NO_MEMORY, "Unable to alloc at_resizablebuffer_t");
        return nullptr;
    }
    b->ops = &kBufferMethods;
    if (size > 0) {
        if (!(b->data = new_storage(size))) {
            PKT_ERROR(AT_MSG_E_NO_MEMORY, "at_resizablebuffer_t initialize failed");
            at_free(b);
            return nullptr;
        }
        b->size = size;
    }
    return b;
}

const at_resizablebuffer_methods_t* get_at_resizablebuffer_methods(void)
{
    return &kBufferMethods;
}

at_msgpacket_t* at_msgpacket_new(int type, int size)
{
    auto* p = static_cast<at_msgpacket_t*>(at_calloc(sizeof(at_msgpacket_t), nullptr));
    if (!p) {
        PKT_ERROR(AT_MSG_E_NO_MEMORY, "Unable to alloc at_msgpacket_t");
        return nullptr;
    }
    p->ops = &kPacketMethods;
    p->type = type;
    p->size = size;
    if (!(p->buffer = at_resizablebuffer_new(size))) {
        PKT_ERROR(-1, "at_msgpacket_t initialize failed");
        at_free(p);
        return nullptr;
    }
    return p;
}

const at_msgpacket_methods_t* get_at_msgpacket_methods(void)
{
    return &kPacketMethods;
}

void at_msgpacket_delete(at_msgpacket_t* packet)
{
    if (!packet)
        return;
    packet->ops->finalize(packet);
    at_free(packet);
}

} // extern "C"
