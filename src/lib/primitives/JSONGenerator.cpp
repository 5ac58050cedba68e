#include "JSONGenerator.h"

#include <cstring>

#include "NVList.h"
#include "TAQStrBuffer.h"
#include "VList.h"

namespace {

JSONGenerator::object_writer_t object_writer = nullptr;

// Collects the many small pieces of the layout and hands them to the string
// buffer in large appends. A piece that passes the buffer's bound sets its
// flag at the next flush, and the walk stops there.
class Writer {
public:
    explicit Writer(TAQStrBuffer& b) : buf(b) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool failed() const { return broken || buf.error() != 0; }
    // A piece that could not be produced (a nested object without text):
    // the whole text is refused rather than handed out malformed.
    void fail() { broken = true; }

    void put(const char* text, size_t len)
    {
        if (len > sizeof stage - used) {
            flush();
            if (len > sizeof stage) {
                buf.append(text, text + len);
                return;
            }
        }
        std::memcpy(stage + used, text, len);
        used += len;
    }
    // A NUL-terminated text, copied in one pass without measuring it first.
    void put(const char* text)
    {
        for (;;) {
            char* dst = stage + used;
            size_t room = sizeof stage - used;
            size_t i = 0;
            while (i < room && text[i] != '\0') {
                dst[i] = text[i];
                ++i;
            }
            used += i;
            if (i < room)
                return;
            text += i;
            flush();
        }
    }
    void put(char c)
    {
        if (used == sizeof stage)
            flush();
        stage[used++] = c;
    }

    void flush()
    {
        if (used != 0)
            buf.append(stage, stage + used);
        used = 0;
    }

private:
    TAQStrBuffer& buf;
    bool broken = false;
    size_t used = 0;
    char stage[4096];
};

void put_quoted(Writer& out, const char* text)
{
    out.put('"');
    if (text != nullptr)
        out.put(text);
    out.put('"');
}

void put_integer(Writer& out, s32 value)
{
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
    out.put(p, static_cast<size_t>(digits + sizeof digits - p));
}

void write_value(Writer& out, ValueElem* v, u32 flag);

void write_object(Writer& out, NVList* list, u32 flag)
{
    if (list == nullptr) {
        out.put("{}", 2);
        return;
    }
    bool keys = list->is_key_list();
    out.put(keys ? '[' : '{');
    NVElem* head = list->head();
    for (NVElem* e = head; e != nullptr && !out.failed(); e = e->next()) {
        if (e != head)
            out.put(",\n", 2);
        put_quoted(out, e->name());
        if (!keys) {
            out.put(" : ", 3);
            write_value(out, e->value(), flag);
        }
    }
    out.put(keys ? ']' : '}');
}

void write_array(Writer& out, VList* list, u32 flag)
{
    if (list == nullptr) {
        out.put("[]", 2);
        return;
    }
    out.put('[');
    VElem* head = list->head();
    for (VElem* e = head; e != nullptr && !out.failed(); e = e->next()) {
        if (e != head)
            out.put(", ", 2);
        write_value(out, e->value(), flag);
    }
    out.put(']');
}

void write_value(Writer& out, ValueElem* v, u32 flag)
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
        put_integer(out, v->gets16());
        break;
    case VTYPE_S32:
        put_integer(out, v->gets32());
        break;
    case VTYPE_STR:
        put_quoted(out, v->getstr());
        break;
    case VTYPE_VLIST:
        write_array(out, v->getvlist(), flag);
        break;
    case VTYPE_NVLIST:
        write_object(out, v->getnvlist(), flag);
        break;
    case VTYPE_OBJECT:
        if (object_writer != nullptr && v->getobject() != nullptr) {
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

bool JSONGenerator::convert(TAQStrBuffer& buffer, ValueElem* value, u32 rt_attrs_flag)
{
    bool broken;
    {
        Writer out(buffer);
        write_value(out, value, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, NVList* list, u32 rt_attrs_flag)
{
    bool broken;
    {
        Writer out(buffer);
        write_object(out, list, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, VList* list, u32 rt_attrs_flag)
{
    bool broken;
    {
        Writer out(buffer);
        write_array(out, list, rt_attrs_flag);
        broken = out.failed();
    }
    return !broken && buffer.error() == 0;
}

void JSONGenerator::set_object_writer(object_writer_t writer)
{
    object_writer = writer;
}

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
