// Writes a tree of the value model as JSON text in the fixed layout that the
// daemons and the command-line programs exchange: members of an object on
// separate lines (",\n"), " : " between name and value, array elements
// separated by ", ". Texts are written exactly as stored, between quotes.
#pragma once

#include <cstddef>
#include <cstring>

#include "zeb_types.h"

class TAQStrBuffer;
class ValueElem;
class NVList;
class VList;
class BusinessObject;

// The generator's writer: it collects the many small pieces of the layout
// and hands them to the string buffer in large appends. Open to a text that
// is partly written piece by piece in the same layout (a view of many
// objects writes its entries straight from them) and partly generated from
// trees. A piece that passes the buffer's bound sets its flag at the next
// flush, and a tree walk stops there; the destructor flushes.
class JSONWriter {
public:
    explicit JSONWriter(TAQStrBuffer& b) : buf(b) {}
    ~JSONWriter() { flush(); }
    JSONWriter(const JSONWriter&) = delete;
    JSONWriter& operator=(const JSONWriter&) = delete;

    bool failed() const;
    // Bytes written so far, the buffer's and those still staged.
    size_t size() const;
    // A piece that could not be produced (a nested object without text):
    // the whole text is refused rather than handed out malformed.
    void fail() { broken = true; }

    void put(const char* text, size_t len)
    {
        if (len > sizeof stage - used) {
            flush();
            if (len > sizeof stage) {
                append(text, len);
                return;
            }
        }
        std::memcpy(stage + used, text, len);
        used += len;
    }
    // A NUL-terminated text, copied in one pass without measuring it first.
    void put(const char* text);
    void put(char c)
    {
        if (used == sizeof stage)
            flush();
        stage[used++] = c;
    }
    // A stored text between quotes, as kept (texts are kept escaped); none
    // gives "".
    void quoted(const char* text);
    void integer(s32 value);
    void value(ValueElem* v, u32 rt_attrs_flag);
    void object(NVList* list, u32 rt_attrs_flag);
    void array(VList* list, u32 rt_attrs_flag);

    void flush()
    {
        if (used != 0)
            append(stage, used);
        used = 0;
    }

private:
    void append(const char* text, size_t len);

    TAQStrBuffer& buf;
    bool broken = false;
    size_t used = 0;
    char stage[4096];
};

class JSONGenerator {
public:
    // Each returns false when the text did not fit the buffer's bound (the
    // buffer's flag is set); the buffer then holds no usable document.
    static bool convert(TAQStrBuffer& buffer, ValueElem* value, u32 rt_attrs_flag);
    static bool convert(TAQStrBuffer& buffer, NVList* list, u32 rt_attrs_flag);
    static bool convert(TAQStrBuffer& buffer, VList* list, u32 rt_attrs_flag);

    // Business objects live in a higher layer; it registers how an object
    // renders itself (a new[] text: with the run-time attributes when
    // rt_attrs_flag is not 0).
    typedef char* (*object_writer_t)(BusinessObject* object, u32 rt_attrs_flag);
    static void set_object_writer(object_writer_t writer);

    // New text (new[]) of text in the escaped form that the scanner reads back
    // as one string: quote, backslash and the control characters that have a
    // short escape are escaped. For texts the program makes itself before they
    // enter a tree; texts from a parsed document are already in this form.
    static char* escape(const char* text);
};
