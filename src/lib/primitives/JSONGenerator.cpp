/*
 * Walks a value tree recursively and turns it into text through a 4096-byte stage that is emptied
 * into the string buffer when it runs out of room. The value writer picks a form by type tag and
 * calls the object and array writers, which call it back for their members. Overflow shows in the
 * buffer only after a flush, so the loops test for failure before each element, and the result
 * must be checked again once the last bytes are flushed. Nested business objects are rendered by
 * one registered function shared by the whole process.
 */
#include "JSONGenerator.h"

#include <cstdint>
#include <cstring>

// Wide copies read past a text's end (within its page); the sanitizer would
// rightly report that, so it gets the plain copy.
#if defined(__SANITIZE_ADDRESS__)
#define ZEB_NO_WIDE_COPY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZEB_NO_WIDE_COPY 1
#endif
#endif
#if defined(__SSE2__) && !defined(ZEB_NO_WIDE_COPY)
#define ZEB_WIDE_COPY 1
#include <emmintrin.h>
#endif

#include "NVList.h"
#include "TAQStrBuffer.h"
#include "VList.h"

namespace {

JSONGenerator::object_writer_t object_writer = nullptr;

} // namespace

bool JSONWriter::failed() const { return broken || buf.error() != 0; }

size_t JSONWriter::size() const { return buf.size() + used; }

void JSONWriter::append(const char* text, size_t len) { buf.append(text, text + len); }

void JSONWriter::put(const char* text)
{
    for (;;) {
        char* dst = stage + used;
        size_t room = sizeof stage - used;
        size_t i = 0;
#if defined(ZEB_WIDE_COPY)
        // Sixteen bytes at a time; a load that may pass the text's end
        // stays within its memory page, so it cannot fault.
        const __m128i nul = _mm_setzero_si128();
        // The offset test admits loads starting at 0 to 4080 within a 4096-byte page, so the last
        // one ends at byte 4095. From a later offset the byte loop below takes over until the text
        // ends or the stage is full.
        while (room - i >= 16 && (reinterpret_cast<uintptr_t>(text + i) & 4095) <= 4096 - 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
            int end = _mm_movemask_epi8(_mm_cmpeq_epi8(v, nul));
            if (end != 0) {
                // The lowest set bit is the index of the terminator: for "abc" it is 3, so used
                // grows by 3. The terminator and whatever follows it were copied as well, but they
                // lie past used and get overwritten.
                used += i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(end)));
                return;
            }
            i += 16;
        }
#endif
        while (i < room && text[i] != '\0') {
            dst[i] = text[i];
            ++i;
        }
        used += i;
        // Room left over means the terminator was met. If the text ends exactly where the stage
        // does, the next round starts on its terminator and adds nothing.
        if (i < room)
            return;
        text += i;
        flush();
    }
}

void JSONWriter::quoted(const char* text)
{
    put('"');
    if (text != nullptr)
        put(text);
    put('"');
}

void JSONWriter::integer(s32 value)
{
    // Filled from the back; the longest result, -2147483648, takes 11 characters.
    char digits[12];
    char* p = digits + sizeof digits;
    // Work on the magnitude as unsigned so that the lowest s32 is exact.
    u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    put(p, static_cast<size_t>(digits + sizeof digits - p));
}

namespace {

void write_value(JSONWriter& out, ValueElem* v, u32 flag);

// The element after e, read through its link without a call; a large tree
// is cold in the cache, so the next element's name and value and the
// element after it are fetched while e is written (only hints: a number
// read as a pointer costs nothing).
template <typename Elem>
Elem* next_fetched(Elem* e)
{
    DNode* link = e->dlink()->next();
    if (link == nullptr)
        return nullptr;
    Elem* next = Elem::of(link);
    __builtin_prefetch(link->next());
    __builtin_prefetch(next->getptr());
    return next;
}

void write_object(JSONWriter& out, NVList* list, u32 flag)
{
    if (list == nullptr) {
        out.put("{}", 2);
        return;
    }
    // A key list has names without values, so it comes out as an array of strings: ["a",\n"b"].
    bool keys = list->is_key_list();
    out.put(keys ? '[' : '{');
    NVElem* head = list->head();
    for (NVElem* e = head, *next; e != nullptr && !out.failed(); e = next) {
        next = next_fetched(e);
        if (next != nullptr)
            __builtin_prefetch(next->name());
        if (e != head)
            out.put(",\n", 2);
        out.quoted(e->name());
        if (!keys) {
            out.put(" : ", 3);
            write_value(out, e->value(), flag);
        }
    }
    out.put(keys ? ']' : '}');
}

void write_array(JSONWriter& out, VList* list, u32 flag)
{
    if (list == nullptr) {
        out.put("[]", 2);
        return;
    }
    out.put('[');
    VElem* head = list->head();
    for (VElem* e = head, *next; e != nullptr && !out.failed(); e = next) {
        next = next_fetched(e);
        if (e != head)
            out.put(", ", 2);
        write_value(out, e->value(), flag);
    }
    out.put(']');
}

void write_value(JSONWriter& out, ValueElem* v, u32 flag)
{
    if (v == nullptr)
        return;
    switch (v->vtype()) {
    case VTYPE_S8:
        if (v->gets8() != 0)
            out.put("true", 4);
        else
            out.put("false", 5);
        break;
    case VTYPE_S16:
        out.integer(v->gets16());
        break;
    case VTYPE_S32:
        out.integer(v->gets32());
        break;
    case VTYPE_STR:
        out.quoted(v->getstr());
        break;
    case VTYPE_VLIST:
        write_array(out, v->getvlist(), flag);
        break;
    case VTYPE_NVLIST:
        write_object(out, v->getnvlist(), flag);
        break;
    case VTYPE_OBJECT:
        if (object_writer != nullptr && v->getobject() != nullptr) {
            // The returned text is owned here and freed below. A null one fails the whole
            // document, since a member name may already have been written with nothing to follow
            // it.
            char* text = object_writer(v->getobject(), flag);
            if (text != nullptr)
                out.put(text);
            else
                out.fail();
            delete[] text;
        }
        break;
    default:
        break;
    }
}

} // namespace

void JSONWriter::value(ValueElem* v, u32 rt_attrs_flag) { write_value(*this, v, rt_attrs_flag); }
void JSONWriter::object(NVList* list, u32 rt_attrs_flag) { write_object(*this, list, rt_attrs_flag); }
void JSONWriter::array(VList* list, u32 rt_attrs_flag) { write_array(*this, list, rt_attrs_flag); }

bool JSONGenerator::convert(TAQStrBuffer& buffer, ValueElem* value, u32 rt_attrs_flag)
{
    // The writer must be gone before buffer.error() is read: its destructor flushes the last
    // staged bytes, and those may be what exceeds the bound. Its own failure state is copied out
    // first because it ends with the writer.
    bool broken;
    {
        JSONWriter out(buffer);
        write_value(out, value, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, NVList* list, u32 rt_attrs_flag)
{
    bool broken;
    {
        JSONWriter out(buffer);
        write_object(out, list, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, VList* list, u32 rt_attrs_flag)
{
    bool broken;
    {
        JSONWriter out(buffer);
        write_array(out, list, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

void JSONGenerator::set_object_writer(object_writer_t writer)
{
    object_writer = writer;
}

// Measures first, then fills, so both switches must list the same characters or the second pass
// would overrun the allocation. For a"b the count is 4 and 5 bytes are allocated. Null gives null,
// and the caller frees the result with delete[]. Applying it twice escapes the backslashes again.
char* JSONGenerator::escape(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f':
            len += 2;
            break;
        default:
            len += 1;
            break;
        }
    }
    char* out = new char[len + 1];
    char* o = out;
    for (const char* p = text; *p != '\0'; ++p) {
        char esc = 0;
        switch (*p) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '\t': esc = 't'; break;
        case '\b': esc = 'b'; break;
        case '\f': esc = 'f'; break;
        default: break;
        }
        if (esc != 0) {
            *o++ = '\\';
            *o++ = esc;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}
