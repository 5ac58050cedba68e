// Writes a tree of the value model as JSON text in the fixed layout that the
// daemons and the command-line programs exchange: members of an object on
// separate lines (",\n"), " : " between name and value, array elements
// separated by ", ". Texts are written exactly as stored, between quotes.
#pragma once

#include "zeb_types.h"

class TAQStrBuffer;
class ValueElem;
class NVList;
class VList;
class BusinessObject;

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
