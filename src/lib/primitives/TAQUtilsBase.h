// The operations of TAQUtils that belong to the foundation library: argument
// lists and message structures, name-value lists and plain texts, number and
// version checks, the product version, address splitting and argument
// conversion. TAQUtils (configuration layer) derives from this class, so the
// operations are reached as TAQUtils::name.
#pragma once

#include <cstdarg>
#include <ctime>

#include "zeb_types.h"

class MsgStruct;
class NVList;
class VList;

class TAQUtilsBase {
public:
    // This build's version 6.2.0.0: major, minor, maintenance, patch bytes.
    static const s32 PRODUCT_VERSION = 0x06020000;

    static MsgStruct* msgargs_to_msgstruct(const char* fmt, va_list args, MsgStruct* msg);
    static MsgStruct* msg_to_msgstruct(const char* text, s32 cat, s32 id, VList* args, MsgStruct* msg);
    static VList* args_msgstruct_to_vlist(MsgStruct* msg);

    static void nvlist_values_to_vlist(NVList* src, VList* dst);
    static NVList* get_display_attributes(NVList* attrs, NVList* hidden, bool all);
    static char* nvlist_to_str(NVList* list);
    static NVList* str_to_nvlist(const char* s);

    static s32 is_ascii(s32 c);
    static s32 is_ascii_str(char* s);
    static s32 is_number(const char* s);
    static s32 is_signed_integer(const char* s, s32* value);
    static s32 eq_loc(char* s);

    static s32 get_product_version();
    static char* get_product_version_string(char* buf, s32 len, s32 version);
    static void get_product_version_string(char* buf, s32 len);
    static s32 valid_version_string(const char* s, s32 components);
    static s32 get_product_version_from_string(const char* s, s32* version, s32 components);

    static char* i18n_localtime(time_t* t, char* buf, s32 len);
    static s32 argv_to_utf8(s32 argc, char** argv, char** new_argv);
    static bool separate_address_port(char* in, char* addr, s32 addrlen, char* src, s32 srclen, s32* port);
};
