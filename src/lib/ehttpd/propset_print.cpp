// Text renderings of property sets: an XML-like form and JSON.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "propset.h"

namespace {

const char kRuler[] = "------------------------------------------------------------\n";

u32 base_type(u32 type) { return type & ~PS_FLAG_MASK; }

// The objid code sits just below PS_TYPE_OBJECT and is rendered as a GUID, so it must stay outside
// this range.
bool is_nested_set(u32 type)
{
    u32 t = base_type(type);
    return t == PS_TYPE_PROPERTY_SET || (t >= PS_TYPE_OBJECT && t <= PS_TYPE_I18NFS);
}

void indent(tul_stream* s, int level)
{
    for (int i = 0; i < level; i++)
        tul_write_stream(s, "  ", 2);
}

void put(tul_stream* s, const char* text) { tul_write_stream(s, text, strlen(text)); }

// Returns a malloc'ed, terminated string that the caller frees.
char* base64(const void* data, size_t n)
{
    // Every started group of 3 bytes becomes 4 characters, plus the terminator that
    // EVP_EncodeBlock writes: 4 bytes of input need 4 * 2 + 1 = 9.
    char* out = static_cast<char*>(malloc(4 * ((n + 2) / 3) + 1));
    if (!out)
        abort();
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), static_cast<const unsigned char*>(data),
                    static_cast<int>(n));
    return out;
}

// The UTF-8 text of a wide string value (malloc'ed); empty when it holds an
// unpaired surrogate.
char* wide_text(const property_value_t* v)
{
    // A unit needs at most 3 UTF-8 bytes (a surrogate pair takes 4 for two units). v->size is
    // added because tul_utf16toutf8 refuses a buffer not larger than its input. For size 6 this
    // gives 9 + 6 + 1 = 16.
    size_t room = v->size / 2 * 3 + v->size + 1;
    char* out = static_cast<char*>(malloc(room));
    if (!out)
        abort();
    // A failed conversion may leave partial text without a terminator, so the result is reset to
    // an empty string.
    if (tul_utf16toutf8(static_cast<const u16*>(v->data), v->size, out, room) < 0)
        out[0] = 0;
    return out;
}

// Looks at each source character once, so the ampersand of an entity just written is not escaped
// again.
void put_xml_text(tul_stream* s, const char* text)
{
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '<': put(s, "&lt;"); break;
        case '>': put(s, "&gt;"); break;
        case '&': put(s, "&amp;"); break;
        default: tul_write_stream(s, p, 1);
        }
    }
}

void put_json_string(tul_stream* s, const char* text)
{
    put(s, "\"");
    // Bytes are read as unsigned so that those from 0x80 up, which make up multi-byte UTF-8, are
    // not taken for control characters below and pass through unchanged.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        switch (*p) {
        case '\b': put(s, "\\b"); break;
        case '\f': put(s, "\\f"); break;
        case '\n': put(s, "\\n"); break;
        case '\r': put(s, "\\r"); break;
        case '\t': put(s, "\\t"); break;
        case '\\': put(s, "\\\\"); break;
        case '/': put(s, "\\/"); break;
        case '"': put(s, "\\\""); break;
        default:
            if (*p < 0x20)
                tul_vprintf_stream(s, "\\u00%02x", *p);
            else
                tul_write_stream(s, p, 1);
        }
    }
    put(s, "\"");
}

// The text of a number, boolean or GUID value into buf; false for other types.
bool scalar_text(const property_value_t* v, char* buf, size_t n)
{
    // The storage is dereferenced without a null test; both callers have already filtered null
    // data through opaque().
    const void* d = v->data;
    switch (base_type(v->type)) {
    case PS_TYPE_BOOLEAN: snprintf(buf, n, "%s", *static_cast<const u8*>(d) ? "True" : "False"); return true;
    case PS_TYPE_INT32: snprintf(buf, n, "%d", *static_cast<const s32*>(d)); return true;
    case PS_TYPE_UINT32: snprintf(buf, n, "%u", *static_cast<const u32*>(d)); return true;
    case PS_TYPE_INT64: snprintf(buf, n, "%lld", static_cast<long long>(*static_cast<const s64*>(d))); return true;
    case PS_TYPE_UINT64:
    case PS_TYPE_TIME:
        snprintf(buf, n, "%llu", static_cast<unsigned long long>(*static_cast<const u64*>(d)));
        return true;
    case PS_TYPE_GUID:
    // guidtostr ignores n, so buf must hold at least 39 bytes whatever n says. Callers pass 64.
    case PS_TYPE_OBJID: guidtostr(static_cast<const tul_guid*>(d), buf); return true;
    default: return false;
    }
}

// Values whose storage the renderings do not interpret.
bool opaque(const property_value_t* v)
{
    // v is tested before its fields are read. Pre-packed storage is in wire form, so reading it as
    // a native number, string or set would be wrong.
    return !v || !v->data || (v->type & PS_PREPACKED) || !is_valid_type(v->type);
}

// Writes the data element inside a value element. An opaque value writes nothing, which leaves the
// value element empty.
void xml_data(tul_stream* s, const property_value_t* v, int level)
{
    if (opaque(v))
        return;
    // The array test precedes the type tests, because the type code of an array describes its
    // elements and not its storage.
    if (v->type & PS_ARRAY) {
        val_array_print(s, static_cast<const value_array_t*>(v->data), level);
        return;
    }
    const char* name = ps_type_name(v->type);
    if (is_nested_set(v->type)) {
        print_string(s, level, "<data datatype=\"%s\">\n", name);
        ps_print(s, static_cast<const propertyset_t*>(v->data), level + 2);
        print_string(s, level, "</data>\n");
        return;
    }
    // Scalars and text stay on one line: this opening tag ends without a newline, and the closing
    // tag is written without indentation.
    print_string(s, level, "<data datatype=\"%s\"> ", name);
    char buf[64];
    switch (base_type(v->type)) {
    case PS_TYPE_STRING: put_xml_text(s, static_cast<const char*>(v->data)); break;
    case PS_TYPE_WSTRING: {
        char* text = wide_text(v);
        put_xml_text(s, text);
        free(text);
        break;
    }
    case PS_TYPE_BINARY: {
        char* text = base64(v->data, v->size);
        put(s, text);
        free(text);
        break;
    }
    default:
        if (scalar_text(v, buf, sizeof buf))
            put(s, buf);
    }
    put(s, "</data>\n");
}

}  // namespace

const char* ps_type_name(u32 type)
{
    // Indexed directly by type code, so the order must follow the enum; the empty first entry
    // stands for the unused code 0.
    static const char* const names[] = {"",         "boolean", "int32",  "uint32",   "int64",        "uint64",
                                        "string",   "wstring", "binary", "guid",     "property_set", "objid",
                                        "object",   "provider", "database", "type_object", "i18n",   "i18nfs"};
    u32 t = base_type(type);
    // Time, at 0x10005, lies far beyond the table and has to be handled before the index is used.
    if (t == PS_TYPE_TIME)
        return "time";
    return t >= 1 && t <= PS_TYPE_I18NFS ? names[t] : "";
}

// Writes 38 characters and a terminator: 32 hex digits, 4 dashes and 2 braces. The buffer size is
// not checked here.
void guidtostr(const tul_guid* g, char* buffer)
{
    sprintf(buffer, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g->data1, g->data2, g->data3, g->data4[0],
            g->data4[1], g->data4[2], g->data4[3], g->data4[4], g->data4[5], g->data4[6], g->data4[7]);
}

// Converts up to the first zero unit or byte_length, whichever comes first, and returns the bytes
// written without the terminator. Returns -1 for an unpaired surrogate and -2 for a missing or too
// small buffer; after an error out may not be terminated.
int tul_utf16toutf8(const u16* units, size_t byte_length, char* out, size_t out_size)
{
    // Stricter than the text may need: two ASCII units are 4 bytes of input and so require a
    // buffer of 5, although the result takes 3.
    if (!out || byte_length >= out_size)
        return -2;
    size_t n = byte_length / 2;
    size_t w = 0;
    for (size_t i = 0; i < n && units[i]; i++) {
        u32 c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one within the input; the bound is tested
            // first so that units[i + 1] is not read past the end.
            if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return -1;
            // Each surrogate carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. The extra i++ skips the low half, which would otherwise be rejected
            // as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return -1;
        }
        unsigned char b[4];
        size_t len;
        if (c < 0x80) {
            b[0] = static_cast<unsigned char>(c);
            len = 1;
        } else if (c < 0x800) {
            // The lead byte holds the top bits and each following byte holds 6 more: 0xE9 becomes
            // C3 A9. The longer forms below work the same way.
            b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            len = 3;
        } else {
            b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            len = 4;
        }
        // The extra 1 keeps room for the terminator written after the loop.
        if (w + len + 1 > out_size)
            return -2;
        memcpy(out + w, b, len);
        w += len;
    }
    out[w] = 0;
    return static_cast<int>(w);
}

void print_string(tul_stream* s, int level, const char* format, ...)
{
    indent(s, level);
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring vsnprintf call uses up ap, so the actual formatting needs its own copy of the
    // arguments.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // An empty result or a formatting error adds nothing after the indentation.
    if (n > 0)
        tul_vprintf_stream_va(s, static_cast<size_t>(n), format, again);
    va_end(again);
}

void ps_print(tul_stream* s, const propertyset_t* set, int level)
{
    print_string(s, level, "<propertyset>\n");
    for (int i = 0; i < ps_getcount(set); i++)
        kv_print(s, ps_at(set, i), level + 1);
    print_string(s, level, "</propertyset>\n");
}

void kv_print(tul_stream* s, const key_value_t* kv, int level)
{
    print_string(s, level, "<property>\n");
    // The flags are shown as signed, so a set top bit gives a negative number: 0x80000000 prints
    // as -2147483648.
    print_string(s, level + 1, "<flags> %d </flags>\n", static_cast<int>(kv->flags));
    print_string(s, level + 1, "<key> %s </key>\n", kv->key);
    value_print(s, kv->data, level + 1);
    print_string(s, level, "</property>\n");
}

void value_print(tul_stream* s, const property_value_t* v, int level)
{
    print_string(s, level, "<value>\n");
    xml_data(s, v, level + 1);
    print_string(s, level, "</value>\n");
}

// The element type appears on the array tag, and each element is also written as a full value with
// its own data element.
void val_array_print(tul_stream* s, const value_array_t* a, int level)
{
    print_string(s, level, "<array datatype=\"%s\">\n", ps_type_name(a->type));
    for (int i = 0; i < tul_vector_size(a->val_array); i++)
        value_print(s, static_cast<const property_value_t*>(tul_vector_at(a->val_array, i)), level + 1);
    print_string(s, level, "</array>\n");
}

// The opening brace is not indented because it follows a key or an array indent already written.
// Only the closing brace uses level, and no newline follows it, so the caller can add a comma.
void ps_printjson(tul_stream* s, const propertyset_t* set, int level)
{
    put(s, "{\n");
    int n = ps_getcount(set);
    for (int i = 0; i < n; i++) {
        kv_printjson(s, ps_at(set, i), level + 1);
        // JSON allows no trailing comma, so the last member gets only the newline.
        put(s, i + 1 < n ? ",\n" : "\n");
    }
    indent(s, level);
    put(s, "}");
}

void kv_printjson(tul_stream* s, const key_value_t* kv, int level)
{
    indent(s, level);
    put_json_string(s, kv->key);
    put(s, " : ");
    // The value receives the same level as its key, which lines up the closing brace or bracket of
    // a nested value with that key.
    value_printjson(s, kv->data, level);
}

void value_printjson(tul_stream* s, const property_value_t* v, int level)
{
    // A placeholder is required here, since a key without a value would not be valid JSON.
    if (opaque(v)) {
        put(s, "null");
        return;
    }
    if (v->type & PS_ARRAY) {
        val_array_printjson(s, static_cast<const value_array_t*>(v->data), level);
        return;
    }
    if (is_nested_set(v->type)) {
        ps_printjson(s, static_cast<const propertyset_t*>(v->data), level);
        return;
    }
    char buf[64];
    switch (base_type(v->type)) {
    case PS_TYPE_STRING: put_json_string(s, static_cast<const char*>(v->data)); return;
    case PS_TYPE_WSTRING: {
        char* text = wide_text(v);
        put_json_string(s, text);
        free(text);
        return;
    }
    case PS_TYPE_BINARY: {
        char* text = base64(v->data, v->size);
        put_json_string(s, text);
        free(text);
        return;
    }
    // These are written as quoted strings, so a boolean appears as "True" or "False" and not as a
    // JSON literal.
    case PS_TYPE_BOOLEAN:
    case PS_TYPE_GUID:
    case PS_TYPE_OBJID:
        scalar_text(v, buf, sizeof buf);
        put_json_string(s, buf);
        return;
    default:
        // The numeric types, time included, are written unquoted. 64-bit values keep all their
        // digits, which readers that store numbers as doubles may round.
        scalar_text(v, buf, sizeof buf);
        put(s, buf);
    }
}

// Elements are indented here because value_printjson writes no leading indentation. An empty array
// gives an opening bracket, a blank line and the closing bracket.
void val_array_printjson(tul_stream* s, const value_array_t* a, int level)
{
    put(s, "[\n");
    int n = tul_vector_size(a->val_array);
    for (int i = 0; i < n; i++) {
        indent(s, level + 1);
        value_printjson(s, static_cast<const property_value_t*>(tul_vector_at(a->val_array, i)), level + 1);
        if (i + 1 < n)
            put(s, ",\n");
    }
    put(s, "\n");
    indent(s, level);
    put(s, "]");
}

void ps_print_to_jsonfile(const propertyset_t* set, int level, FILE* file)
{
    tul_stream* s = new_tul_stream(0);
    ps_printjson(s, set, level);
    // The text is written straight to the descriptor, bypassing the buffer of file, so pending
    // output is flushed first to keep the order.
    fflush(file);
    tul_print_stream(fileno(file), s);
    tul_delete_stream(s);
}

namespace {

// Builds the whole framed text in memory before writing it to standard error. A null set prints
// nothing at all, while a null title leaves an empty line between the rulers.
void display(const propertyset_t* set, const char* title, bool json)
{
    if (!set)
        return;
    tul_stream* s = new_tul_stream(0);
    put(s, kRuler);
    tul_vprintf_stream(s, "%s\n", title ? title : "");
    put(s, kRuler);
    if (json) {
        ps_printjson(s, set, 0);
        put(s, "\n");
    } else {
        ps_print(s, set, 4);
    }
    put(s, kRuler);
    // Anything still buffered in stderr must go out before the direct write to its descriptor.
    fflush(stderr);
    tul_print_stream(STDERR_FILENO, s);
    tul_delete_stream(s);
}

}  // namespace

void display_propset(const propertyset_t* set, const char* title) { display(set, title, false); }

void display_propset_json(const propertyset_t* set, const char* title) { display(set, title, true); }
