// Big-endian packing of property sets. Layout (every integer big-endian):
//   set        count u32, then each member
//   member     type u32 (pre-packed and borrowed bits cleared), key length u32
//              (no terminator), key bytes, flags u32, value
//   value      pre-packed: its size bytes as they are
//              array: element count u32, then each element's value (no type)
//              boolean 1 byte; int32, uint32 4 bytes; int64, uint64, time 8
//              string: length u32 (no terminator), bytes
//              wstring: unit count u32 (no terminator), each unit u16
//              binary: byte count u32, bytes
//              guid, objid: u32, u16, u16, then the last 8 bytes as they are
//              nested set: a packed set
#include <cstdlib>
#include <cstring>

#include "ByteOrder.h"
#include "propset.h"

namespace {

// Deeper nesting than this in a packed buffer is refused rather than
// followed, so a hostile buffer cannot exhaust the stack.
const int kMaxDepth = 64;

// The type codes, 0x10005 for time included, share no bits with the flag mask, so only the flags
// drop out: 0x80000002 (an int32 array) gives 2.
u32 base_type(u32 type) { return type & ~PS_FLAG_MASK; }

// Codes 10 and 12 to 17 store a propertyset_t. Code 11, objid, lies between them but holds GUID
// bytes, so the range has to start at PS_TYPE_OBJECT.
bool is_nested_set(u32 type)
{
    u32 t = base_type(type);
    return t == PS_TYPE_PROPERTY_SET || (t >= PS_TYPE_OBJECT && t <= PS_TYPE_I18NFS);
}

void put_u8(tul_stream* s, u8 v) { tul_write_stream(s, &v, 1); }

void put_u16(tul_stream* s, u16 v)
{
    unsigned char b[2];
    putBE16(b, v);
    tul_write_stream(s, b, 2);
}

void put_u32(tul_stream* s, u32 v)
{
    unsigned char b[4];
    putBE32(b, v);
    tul_write_stream(s, b, 4);
}

// The high half goes first to keep the whole value big-endian: 0x0000000100000002 becomes 00 00 00
// 01 00 00 00 02. Reader::u64v relies on this order.
void put_u64(tul_stream* s, u64 v)
{
    put_u32(s, static_cast<u32>(v >> 32));
    put_u32(s, static_cast<u32>(v));
}

// Declared ahead because packing is mutually recursive: a set packs its values, and a value may
// itself be a set.
void pack_set(tul_stream* s, const propertyset_t* set);

// Packs the storage of a value of the given type (flags other than the
// array bit already handled by the caller).
void pack_plain(tul_stream* s, u32 type, const property_value_t* v)
{
    // Null storage packs as zero or as a length of 0, so the value still fills the bytes that
    // unpack_plain expects for its type. Reading it back gives a zero or empty value, not a null
    // one.
    const void* d = v->data;
    switch (base_type(type)) {
    case PS_TYPE_BOOLEAN: put_u8(s, d ? *static_cast<const u8*>(d) : 0); break;
    // Signed values share the unsigned path because only the bit pattern matters: -1 is written as
    // FF FF FF FF.
    case PS_TYPE_INT32:
    case PS_TYPE_UINT32: put_u32(s, d ? *static_cast<const u32*>(d) : 0); break;
    case PS_TYPE_INT64:
    case PS_TYPE_UINT64:
    case PS_TYPE_TIME: put_u64(s, d ? *static_cast<const u64*>(d) : 0); break;
    case PS_TYPE_STRING: {
        u32 n = d ? static_cast<u32>(strlen(static_cast<const char*>(d))) : 0;
        put_u32(s, n);
        tul_write_stream(s, d, n);
        break;
    }
    case PS_TYPE_WSTRING: {
        const u16* w = static_cast<const u16*>(d);
        u32 n = 0;
        // The bound is tested before w[n] is read, so a missing terminator cannot run past the
        // storage. With size 6 holding 'a', 'b', 0 the count is 2; without the terminator it would
        // stop at 3.
        while (w && n < v->size / 2 && w[n])
            n++;
        put_u32(s, n);
        for (u32 i = 0; i < n; i++)
            put_u16(s, w[i]);
        break;
    }
    case PS_TYPE_BINARY:
        put_u32(s, d ? v->size : 0);
        tul_write_stream(s, d, d ? v->size : 0);
        break;
    case PS_TYPE_GUID:
    case PS_TYPE_OBJID: {
        tul_guid g = {};
        // Only the three integer fields are byte-swapped on little-endian hosts; data4 is a plain
        // byte sequence and keeps its order.
        if (d)
            memcpy(&g, d, sizeof g);
        put_u32(s, g.data1);
        put_u16(s, g.data2);
        put_u16(s, g.data3);
        tul_write_stream(s, g.data4, 8);
        break;
    }
    default:
        if (is_nested_set(type)) {
            if (d)
                pack_set(s, static_cast<const propertyset_t*>(d));
            else
                put_u32(s, 0);
        }
    }
}

void pack_value(tul_stream* s, const property_value_t* v)
{
    // This test has to come before the array test: the storage of a pre-packed array is raw bytes,
    // not a value_array_t. Those bytes must already follow the layout of the type, since the flag
    // is not written and the reader parses them like any other value.
    if (v->type & PS_PREPACKED) {
        tul_write_stream(s, v->data, v->data ? v->size : 0);
        return;
    }
    if (!(v->type & PS_ARRAY)) {
        pack_plain(s, v->type, v);
        return;
    }
    const value_array_t* a = static_cast<const value_array_t*>(v->data);
    int n = a ? tul_vector_size(a->val_array) : 0;
    put_u32(s, static_cast<u32>(n));
    // Element types are not written. The reader takes one type for all elements from the member's
    // type word, so an element of a different type would be misread.
    for (int i = 0; i < n; i++)
        pack_value(s, static_cast<const property_value_t*>(tul_vector_at(a->val_array, i)));
}

void pack_set(tul_stream* s, const propertyset_t* set)
{
    int n = ps_getcount(set);
    put_u32(s, static_cast<u32>(n));
    for (int i = 0; i < n; i++) {
        const key_value_t* kv = ps_at(set, i);
        u32 keylen = static_cast<u32>(strlen(kv->key));
        // The array bit stays because the reader needs it to expect a count; for example
        // 0xC0000002 is written as 0x80000002. The other two bits describe storage in this
        // process, and unpack_member refuses them.
        put_u32(s, kv->data->type & ~(PS_PREPACKED | PS_BORROWED));
        put_u32(s, keylen);
        tul_write_stream(s, kv->key, keylen);
        put_u32(s, kv->flags);
        pack_value(s, kv->data);
    }
}

// A cursor over the packed buffer, with p never beyond end. The read methods return false when too
// few bytes remain, and callers then give up the whole read, so the position after a failure does
// not matter.
struct Reader {
    const unsigned char* p;
    const unsigned char* end;
    int depth;

    // Compares against the bytes left instead of computing p + n, which could overflow for a huge
    // length taken from the buffer.
    bool have(size_t n) const { return static_cast<size_t>(end - p) >= n; }
    bool u8v(u8* v)
    {
        if (!have(1))
            return false;
        *v = *p++;
        return true;
    }
    bool u16v(u16* v)
    {
        if (!have(2))
            return false;
        *v = static_cast<u16>(p[0] << 8 | p[1]);
        p += 2;
        return true;
    }
    bool u32v(u32* v)
    {
        if (!have(4))
            return false;
        *v = getBE32(p);
        p += 4;
        return true;
    }
    bool u64v(u64* v)
    {
        u32 hi, lo;
        if (!u32v(&hi) || !u32v(&lo))
            return false;
        *v = static_cast<u64>(hi) << 32 | lo;
        return true;
    }
};

propertyset_t* unpack_set(Reader* r);

// Allocates at least one byte, so an empty binary gets a non-null pointer and stays distinct from
// a value without storage.
void* copy_out(const void* src, size_t n)
{
    void* d = malloc(n ? n : 1);
    if (!d)
        abort();
    memcpy(d, src, n);
    return d;
}

// Reads the storage of one value of type (without the array bit) into v.
bool unpack_plain(Reader* r, u32 type, property_value_t* v)
{
    switch (base_type(type)) {
    case PS_TYPE_BOOLEAN: {
        u8 b;
        if (!r->u8v(&b))
            return false;
        v->size = 1;
        v->data = copy_out(&b, 1);
        return true;
    }
    case PS_TYPE_INT32:
    case PS_TYPE_UINT32: {
        u32 x;
        if (!r->u32v(&x))
            return false;
        v->size = 4;
        v->data = copy_out(&x, 4);
        return true;
    }
    case PS_TYPE_INT64:
    case PS_TYPE_UINT64:
    case PS_TYPE_TIME: {
        u64 x;
        if (!r->u64v(&x))
            return false;
        v->size = 8;
        v->data = copy_out(&x, 8);
        return true;
    }
    case PS_TYPE_STRING: {
        u32 n;
        // The length is checked before memchr scans that many bytes. An embedded zero is refused
        // because the text is kept as a C string and would appear cut short.
        if (!r->u32v(&n) || !r->have(n) || memchr(r->p, 0, n))
            return false;
        char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (!text)
            abort();
        memcpy(text, r->p, n);
        text[n] = 0;
        r->p += n;
        v->size = n + 1;
        v->data = text;
        return true;
    }
    case PS_TYPE_WSTRING: {
        u32 n;
        if (!r->u32v(&n) || !r->have(static_cast<size_t>(n) * 2))
            return false;
        u16* w = static_cast<u16*>(malloc((static_cast<size_t>(n) + 1) * 2));
        if (!w)
            abort();
        // The results can be ignored: have() has already confirmed all n * 2 bytes.
        for (u32 i = 0; i < n; i++)
            r->u16v(&w[i]);
        w[n] = 0;
        v->size = (n + 1) * 2;
        v->data = w;
        return true;
    }
    case PS_TYPE_BINARY: {
        u32 n;
        if (!r->u32v(&n) || !r->have(n))
            return false;
        v->size = n;
        v->data = copy_out(r->p, n);
        r->p += n;
        return true;
    }
    case PS_TYPE_GUID:
    case PS_TYPE_OBJID: {
        tul_guid g;
        if (!r->u32v(&g.data1) || !r->u16v(&g.data2) || !r->u16v(&g.data3) || !r->have(8))
            return false;
        memcpy(g.data4, r->p, 8);
        r->p += 8;
        v->size = 16;
        v->data = copy_out(&g, sizeof g);
        return true;
    }
    // Every type not listed above is read as a nested set; unpack_member has already turned away
    // types that is_valid_type does not accept.
    default: {
        propertyset_t* set = unpack_set(r);
        if (!set)
            return false;
        v->size = 4;
        v->data = set;
        return true;
    }
    }
}

property_value_t* new_value(u32 type)
{
    property_value_t* v = static_cast<property_value_t*>(calloc(1, sizeof(property_value_t)));
    if (!v)
        abort();
    v->type = type;
    return v;
}

// A new value of the given type, or null when the buffer does not hold one.
property_value_t* unpack_value(Reader* r, u32 type)
{
    property_value_t* v = new_value(type);
    if (!(type & PS_ARRAY)) {
        if (!unpack_plain(r, type, v)) {
            // A plain free is enough, as unpack_plain sets v->data only when it succeeds.
            free(v);
            return nullptr;
        }
        return v;
    }
    u32 n;
    if (!r->u32v(&n) || !r->have(n)) {  // every element takes at least one byte
        free(v);
        return nullptr;
    }
    // The array starts without reserved room and grows as elements parse, so the claimed count
    // alone reserves nothing.
    value_array_t* a = new_val_array(0, base_type(type));
    v->size = 4;
    v->data = a;
    for (u32 i = 0; i < n; i++) {
        // The array bit is stripped here, so an element is never itself an array, though it may be
        // a nested set.
        property_value_t* e = unpack_value(r, base_type(type));
        if (!e) {
            // From here on v owns the array, so value_free releases it along with the elements
            // read so far.
            value_free(v);
            return nullptr;
        }
        tul_vector_pushback(a->val_array, e);
    }
    return v;
}

// Reads the fields in the order pack_set writes them: type, key length, key, flags, value. The
// result owns its key and value.
key_value_t* unpack_member(Reader* r)
{
    u32 type, keylen, flags;
    // A pre-packed value could not be parsed, as its size is not in the layout, and a borrowed one
    // would never have its newly allocated storage released.
    if (!r->u32v(&type) || !is_valid_type(type) || (type & (PS_PREPACKED | PS_BORROWED)))
        return nullptr;
    if (!r->u32v(&keylen) || !r->have(keylen) || memchr(r->p, 0, keylen))
        return nullptr;
    // Widening before the addition keeps a length of 0xFFFFFFFF from wrapping to 0 where size_t is
    // 64 bits.
    char* key = static_cast<char*>(malloc(static_cast<size_t>(keylen) + 1));
    if (!key)
        abort();
    memcpy(key, r->p, keylen);
    key[keylen] = 0;
    r->p += keylen;
    property_value_t* v = r->u32v(&flags) ? unpack_value(r, type) : nullptr;
    if (!v) {
        free(key);
        return nullptr;
    }
    key_value_t* kv = static_cast<key_value_t*>(malloc(sizeof(key_value_t)));
    if (!kv)
        abort();
    kv->flags = flags;
    kv->key = key;
    kv->data = v;
    return kv;
}

propertyset_t* unpack_set(Reader* r)
{
    u32 n;
    // The outermost set is level 1, so 64 levels are accepted and the 65th fails.
    if (++r->depth > kMaxDepth || !r->u32v(&n))
        return nullptr;
    propertyset_t* set = new_ps(0);
    // The count needs no check of its own: each member consumes bytes, so an inflated count fails
    // once the buffer runs out.
    for (u32 i = 0; i < n; i++) {
        key_value_t* kv = unpack_member(r);
        if (!kv) {
            ps_free(set);
            return nullptr;
        }
        // The set owns kv only after PS_OK; otherwise it must be freed here.
        if (ps_add(set, kv) != PS_OK)
            kv_free(kv);  // a repeated key: the first one stays
    }
    // Undone on success so that sibling sets do not add up; only nesting counts. After a failure
    // the whole read is dropped and the depth no longer matters.
    r->depth--;
    return set;
}

}  // namespace

// The caller frees the result. A set without members still yields four bytes, its zero count.
unsigned char* ps_marshal(const propertyset_t* set, size_t* size)
{
    tul_stream* s = new_tul_stream(0);
    pack_set(s, set);
    size_t n = 0;
    unsigned char* b = tul_get_data_stream(s, &n);
    tul_delete_stream(s);
    // The data outlives the stream it was taken from, so it can be trimmed to its exact length
    // after the stream is deleted.
    unsigned char* exact = static_cast<unsigned char*>(realloc(b, n ? n : 1));
    if (!exact)
        abort();
    if (size)
        *size = n;
    return exact;
}

// On failure *set is left untouched. Bytes that follow the packed set are not read and do not
// cause an error.
int ps_unmarshal(const unsigned char* buffer, size_t size, propertyset_t** set)
{
    if (!buffer || !set)
        return -1;
    Reader r = {buffer, buffer + size, 0};
    propertyset_t* out = unpack_set(&r);
    if (!out)
        return -1;
    *set = out;
    return 0;
}
