/*
 * Static helpers that convert between message structures, value lists and plain texts, and that
 * check or take apart numbers, versions and addresses. They keep no data of their own between
 * calls; the time formatting does set the process locale. The checks build on each other: the
 * version check splits at dots and tests each field as an s32, and the version parser runs that
 * check before it packs the bytes. Texts are worked on in bounded stack copies, and heap results
 * pass to the caller.
 */
#include "TAQUtilsBase.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Log.h"
#include "LogArgs.h"
#include "LogTags.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "PlatformStr.h"
#include "TAQAssert.h"
#include "VList.h"
#include "i18n.h"
#include "taqstring.h"

namespace {

const s32 TEXT_MAX = 4096;
const s32 MSG_TEXT = 21;
const s32 MSG_ARG = 22;
const s32 MSG_ID = 23;

} // namespace

// Appends to msg, or to a new message when msg is null, and returns the one used, so the caller
// must keep the result. A null fmt leaves args unread.
MsgStruct* TAQUtilsBase::msgargs_to_msgstruct(const char* fmt, va_list args, MsgStruct* msg)
{
    if (msg == nullptr)
        msg = mk_ipm_msg(0);
    if (fmt != nullptr)
        zeblog::appendFormatArgs(fmt, args, msg);
    return msg;
}

MsgStruct* TAQUtilsBase::msg_to_msgstruct(const char* text, s32 cat, s32 id, VList* args, MsgStruct* msg)
{
    if (text == nullptr)
        return msg;
    if (msg == nullptr)
        msg = new MsgStruct();
    msg->add_elem(MSG_TEXT, text, 0);
    // Category and id share one number, the category in the upper 16 bits: category 2 and id 5
    // give 0x00020005. An id outside 0 to 65535 would mix its upper bits into the category.
    msg->add_elem(MSG_ID, static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id)));
    if (args != nullptr) {
        for (VElem* e = args->head(); e != nullptr; e = e->next())
            if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
                msg->append_elem(MSG_ARG, e->getstr(), 0);
    }
    return msg;
}

VList* TAQUtilsBase::args_msgstruct_to_vlist(MsgStruct* msg)
{
    if (msg == nullptr)
        return nullptr;
    VList* list = new VList();
    for (MsgElem* e = msg->find(MSG_ARG); e != nullptr; e = e->next())
        if (e->gettype() == VTYPE_STR && e->getstr() != nullptr)
            list->append(zebplat::newText(e->getstr()), 0);
    return list;
}

void TAQUtilsBase::nvlist_values_to_vlist(NVList* src, VList* dst)
{
    if (src == nullptr || dst == nullptr)
        return;
    for (NVElem* e = src->head(); e != nullptr; e = e->next()) {
        // Numbers are copied by value, while pointers go in with ref 1: dst only refers to what
        // src holds, so src must outlive the use of dst.
        switch (e->vtype()) {
        case VTYPE_S8: dst->append(e->gets8()); break;
        case VTYPE_S16: dst->append(e->gets16()); break;
        case VTYPE_S32: dst->append(e->gets32()); break;
        case VTYPE_STR: dst->append(e->getstr(), 1); break;
        case VTYPE_PTR: dst->append(e->getptr(), 1); break;
        case VTYPE_VLIST: dst->append(e->getvlist(), 1); break;
        case VTYPE_NVLIST: dst->append(e->getnvlist(), 1); break;
        case VTYPE_MSG: dst->append(e->getmsg(), 1); break;
        case VTYPE_OBJECT: dst->append(e->getobject(), 1); break;
        default: break;
        }
    }
}

NVList* TAQUtilsBase::get_display_attributes(NVList* attrs, NVList* hidden, bool all)
{
    if (attrs == nullptr)
        return nullptr;
    NVList* shown = new NVList();
    for (NVElem* e = attrs->head(); e != nullptr; e = e->next()) {
        // With all set, or without a hidden list, nothing is left out. If the filter drops
        // everything, the result is an empty list, not null.
        if (!all && hidden != nullptr && hidden->inquire(e->name(), false) != nullptr)
            continue;
        shown->append(e->name(), e->value(), nullptr, false);
    }
    return shown;
}

char* TAQUtilsBase::nvlist_to_str(NVList* list)
{
    if (list == nullptr || list->count() == 0)
        return nullptr;
    char buf[TEXT_MAX];
    buf[0] = '\0';
    for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
        // The first element without a name ends the text, even if named ones follow; if it is the
        // head, the result is null.
        if (e->name() == nullptr || e->name()[0] == '\0')
            break;
        if (e != list->head())
            taqstrlcat(buf, ",", sizeof buf);
        taqstrlcat(buf, e->name(), sizeof buf);
    }
    return buf[0] != '\0' ? zebplat::newText(buf) : nullptr;
}

NVList* TAQUtilsBase::str_to_nvlist(const char* s)
{
    if (s == nullptr)
        return nullptr;
    char buf[TEXT_MAX];
    // strtok_r writes NULs into the text it splits, so it gets a copy, cut at 4095 characters.
    taqstrlcpy(buf, s, sizeof buf);
    NVList* list = new NVList();
    char* save = nullptr;
    // Commas and blanks both separate, and a run of them counts as one: "a, b,,c" gives a, b and
    // c, each token serving as name and value alike.
    for (char* tok = strtok_r(buf, ", ", &save); tok != nullptr; tok = strtok_r(nullptr, ", ", &save)) {
        char* value = zebplat::newText(tok);
        // A refused value was not taken over by the list and has to be released here.
        if (list->append(tok, value, 0, nullptr, true) != 1)
            delete[] value;
    }
    if (list->count() == 0) {
        delete list;
        return nullptr;
    }
    return list;
}

s32 TAQUtilsBase::is_ascii(s32 c)
{
    return c >= 32 && c <= 127 ? 1 : 0;
}

s32 TAQUtilsBase::is_ascii_str(char* s)
{
    if (s == nullptr)
        return 1;
    for (; *s != '\0'; ++s)
        if (!is_ascii(static_cast<unsigned char>(*s)))
            return 0;
    return 1;
}

s32 TAQUtilsBase::is_number(const char* s)
{
    if (s == nullptr)
        return 0;
    if (*s == '-')
        ++s;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

// The reference build's long is 32 bits wide: a text outside the s32 range
// counts as an overflow here too.
s32 TAQUtilsBase::is_signed_integer(const char* s, s32* value)
{
    if (!is_number(s))
        return 0;
    // strtoll sets errno only on failure, so an ERANGE left by an earlier call would be mistaken
    // for an overflow of this text.
    errno = 0;
    long long v = std::strtoll(s, nullptr, 10);
    bool overflow = errno == ERANGE || v > INT_MAX || v < INT_MIN;
    // An overflow still stores the nearest bound although the result is 0: "3000000000" stores
    // 2147483647. A text that is not a number leaves value untouched.
    if (overflow)
        v = v < 0 ? INT_MIN : INT_MAX;
    if (value != nullptr)
        *value = static_cast<s32>(v);
    return overflow ? 0 : 1;
}

s32 TAQUtilsBase::eq_loc(char* s)
{
    if (s == nullptr)
        return -1;
    const char* eq = std::strchr(s, '=');
    return eq != nullptr ? static_cast<s32>(eq - s) : -1;
}

s32 TAQUtilsBase::get_product_version()
{
    return PRODUCT_VERSION;
}

char* TAQUtilsBase::get_product_version_string(char* buf, s32 len, s32 version)
{
    if (buf == nullptr || len <= 0)
        return buf;
    std::memset(buf, 0, static_cast<size_t>(len));
    u32 v = static_cast<u32>(version);
    taqsnprintf2(buf, static_cast<size_t>(len), "%d.%d.%0*d.%0*d", static_cast<int>(v >> 24),
                 static_cast<int>((v >> 16) & 0xFF), 3, static_cast<int>((v >> 8) & 0xFF), 3,
                 static_cast<int>(v & 0xFF));
    return buf;
}

void TAQUtilsBase::get_product_version_string(char* buf, s32 len)
{
    get_product_version_string(buf, len, PRODUCT_VERSION);
}

s32 TAQUtilsBase::valid_version_string(const char* s, s32 components)
{
    if (s == nullptr)
        return 0;
    char buf[TEXT_MAX];
    if (taqstrlcpy(buf, s, sizeof buf) >= sizeof buf)
        return 0;
    s32 fields = 0;
    char* rest = buf;
    // taqstrtok moves rest behind the dot and leaves it null after the last field. The number of
    // fields must match exactly: "6.2.0" passes for 3 components but not for 4.
    while (rest != nullptr) {
        char* field = taqstrtok(&rest, ".");
        if (!is_signed_integer(field, nullptr))
            return 0;
        ++fields;
    }
    return fields == components ? 1 : 0;
}

s32 TAQUtilsBase::get_product_version_from_string(const char* s, s32* version, s32 components)
{
    if (s == nullptr)
        TAQAssert(const_cast<char*>("version_string"), const_cast<char*>(__FILE__), __LINE__, nullptr);
    if (version == nullptr)
        TAQAssert(const_cast<char*>("version"), const_cast<char*>(__FILE__), __LINE__, nullptr);
    if (components > 4)
        TAQAssert(const_cast<char*>("components <= 4"), const_cast<char*>(__FILE__), __LINE__, nullptr);
    // Parts the text does not give stay 0, and so does the whole version when the text is invalid.
    // "6.2" with 2 components gives 0x06020000 and the result 1.
    s32 parts[4] = {0, 0, 0, 0};
    s32 ok = valid_version_string(s, components);
    if (ok) {
        char buf[TEXT_MAX];
        taqstrlcpy(buf, s, sizeof buf);
        char* rest = buf;
        for (s32 i = 0; i < 4 && rest != nullptr; ++i)
            is_signed_integer(taqstrtok(&rest, "."), &parts[i]);
    }
    *version = static_cast<s32>((static_cast<u32>(parts[0]) << 24) | ((static_cast<u32>(parts[1]) & 255) << 16)
                                | ((static_cast<u32>(parts[2]) & 255) << 8) | (static_cast<u32>(parts[3]) & 255));
    return ok;
}

char* TAQUtilsBase::i18n_localtime(time_t* /*t*/, char* buf, s32 len)
{
    if (buf == nullptr || len <= 0)
        return nullptr;
    // "%c" follows the locale, which is taken from the environment here and applies to the whole
    // process.
    std::setlocale(LC_ALL, "");
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // strftime returns 0 when the text does not fit and then leaves the buffer's contents
    // unspecified.
    if (std::strftime(buf, static_cast<size_t>(len), "%c", &local) == 0)
        buf[0] = '\0';
    return buf;
}

// Each argument gets its own heap copy in new_argv, which needs argc entries. On failure the
// result is 1, and the entries written so far remain for the caller to release.
s32 TAQUtilsBase::argv_to_utf8(s32 argc, char** argv, char** new_argv)
{
    const s32 start = 4096;
    const s32 step = 2048;
    const s32 limit = 16384;
    const char* codeset = i18nGetSystemCodeset();
    ZEB_DBG(DBG_TRACE, "codeset = %s", codeset != nullptr ? codeset : "");
    for (s32 i = 0; i < argc; ++i) {
        s32 bufsize = start;
        for (;;) {
            char* work = new char[bufsize];
            size_t size = static_cast<size_t>(bufsize);
            int rc = i18nConvertMsg(codeset, "utf8", argv[i], work, &size);
            if (rc == 0) {
                work[bufsize - 1] = '\0';
                new_argv[i] = zebplat::newText(work);
                delete[] work;
                break;
            }
            delete[] work;
            // Only code 10 leads to another try with a larger buffer, from 4096 in steps of 2048
            // up to 16384, seven sizes in all.
            if (rc != 10 || bufsize >= limit)
                return 1;
            bufsize += step;
        }
    }
    return 0;
}

namespace {

// Copies the text between p and end (exclusive) into out, bounded.
void put_range(char* out, s32 outlen, const char* p, const char* end)
{
    if (out == nullptr || outlen <= 0)
        return;
    size_t n = static_cast<size_t>(end - p);
    if (n > static_cast<size_t>(outlen - 1))
        n = static_cast<size_t>(outlen - 1);
    std::memcpy(out, p, n);
    out[n] = '\0';
}

} // namespace

// Splits address, port and source: "host:80:[a:b]" gives "host", 80 and "a:b". An address with
// colons needs the brackets, since a plain one ends at its first colon. The result is true in each
// case, so a missing part shows only as an empty text or port 0.
bool TAQUtilsBase::separate_address_port(char* in, char* addr, s32 addrlen, char* src, s32 srclen, s32* port)
{
    // The outputs are cleared first because the early returns below leave the parts not found as
    // they are.
    if (addr != nullptr && addrlen > 0)
        addr[0] = '\0';
    if (src != nullptr && srclen > 0)
        src[0] = '\0';
    if (port != nullptr)
        *port = 0;
    if (in == nullptr)
        return true;
    char text[64];
    taqstrlcpy(text, in, sizeof text);
    const char* end = text + std::strlen(text);

    const char* port_part = nullptr;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr)
            return true;
        put_range(addr, addrlen, text + 1, close);
        // The search starts at the closing bracket, so the colons inside the address are not taken
        // for the one before the port.
        const char* colon = std::strchr(close, ':');
        if (colon != nullptr)
            port_part = colon + 1;
    } else {
        const char* colon = std::strchr(text, ':');
        put_range(addr, addrlen, text, colon != nullptr ? colon : end);
        if (colon != nullptr)
            port_part = colon + 1;
    }
    if (port_part == nullptr)
        return true;

    const char* next = std::strchr(port_part, ':');
    if (next == nullptr) {
        if (port != nullptr)
            *port = std::atoi(port_part);
        return true;
    }
    char number[64];
    put_range(number, sizeof number, port_part, next);
    if (port != nullptr)
        *port = std::atoi(number);
    const char* source = next + 1;
    if (*source == '[') {
        const char* close = std::strchr(source, ']');
        if (close != nullptr)
            put_range(src, srclen, source + 1, close);
    } else {
        put_range(src, srclen, source, end);
    }
    return true;
}
