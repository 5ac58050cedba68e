#include "JSONGenerator.h"

#include <cstring>

#include "NVList.h"
#include "TAQStrBuffer.h"
#include "VList.h"

namespace {

JSONGenerator::object_writer_t object_writer = nullptr;

inline void put(TAQStrBuffer& buf, const char* text, size_t len)
{
    buf.append(text, text + len);
}

inline void put(TAQStrBuffer& buf, const char* text)
{
    put(buf, text, std::strlen(text));
}

void put_quoted(TAQStrBuffer& buf, const char* text)
{
    put(buf, "\"", 1);
    if (text != nullptr)
        put(buf, text);
    put(buf, "\"", 1);
}

void put_integer(TAQStrBuffer& buf, s32 value)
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
    put(buf, p, static_cast<size_t>(digits + sizeof digits - p));
}

void write_value(TAQStrBuffer& buf, ValueElem* v, u32 flag);

void write_object(TAQStrBuffer& buf, NVList* list, u32 flag)
{
    if (list == nullptr) {
        put(buf, "{}", 2);
        return;
    }
    bool keys = list->is_key_list();
    put(buf, keys ? "[" : "{", 1);
    for (NVElem* e = list->head(); e != nullptr && !buf.error(); e = e->next()) {
        if (e != list->head())
            put(buf, ",\n", 2);
        put_quoted(buf, e->name());
        if (!keys) {
            put(buf, " : ", 3);
            write_value(buf, e->value(), flag);
        }
    }
    put(buf, keys ? "]" : "}", 1);
}

void write_array(TAQStrBuffer& buf, VList* list, u32 flag)
{
    if (list == nullptr) {
        put(buf, "[]", 2);
        return;
    }
    put(buf, "[", 1);
    for (VElem* e = list->head(); e != nullptr && !buf.error(); e = e->next()) {
        if (e != list->head())
            put(buf, ", ", 2);
        write_value(buf, e->value(), flag);
    }
    put(buf, "]", 1);
}

void write_value(TAQStrBuffer& buf, ValueElem* v, u32 flag)
{
    if (v == nullptr)
        return;
    switch (v->vtype()) {
    case VTYPE_S8:
        if (v->gets8() != 0)
            put(buf, "true", 4);
        else
            put(buf, "false", 5);
        break;
    case VTYPE_S16:
        put_integer(buf, v->gets16());
        break;
    case VTYPE_S32:
        put_integer(buf, v->gets32());
        break;
    case VTYPE_STR:
        put_quoted(buf, v->getstr());
        break;
    case VTYPE_VLIST:
        write_array(buf, v->getvlist(), flag);
        break;
    case VTYPE_NVLIST:
        write_object(buf, v->getnvlist(), flag);
        break;
    case VTYPE_OBJECT:
        if (object_writer != nullptr && v->getobject() != nullptr) {
            char* text = object_writer(v->getobject(), flag);
            if (text != nullptr)
                put(buf, text);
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
    write_value(buffer, value, rt_attrs_flag);
    return buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, NVList* list, u32 rt_attrs_flag)
{
    write_object(buffer, list, rt_attrs_flag);
    return buffer.error() == 0;
}

bool JSONGenerator::convert(TAQStrBuffer& buffer, VList* list, u32 rt_attrs_flag)
{
    write_array(buffer, list, rt_attrs_flag);
    return buffer.error() == 0;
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
