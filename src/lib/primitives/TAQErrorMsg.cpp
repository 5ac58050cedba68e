/*
 * Holds the latest outcome of an operation and renders it for a reply. The variadic methods all
 * end in format_msg, which replaces the message, its arguments and numbers, while the exit code
 * only gathers bits from one message to the next. The result leaves as a name-value list or as
 * JSON text, both with their texts passed through appendSafe, and update_from_JSON_data takes such
 * members back in. A null _msg means that nothing was reported.
 */
#include "TAQErrorMsg.h"

#include "LogArgs.h"
#include "NVList.h"
#include "PlatformStr.h"
#include "VList.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool keptEscape(char c)
{
    return c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// Text may arrive raw or already escaped, and both come out alike: a real newline and the two
// characters \n each become \n. Escaping a second time therefore changes nothing.
void appendSafe(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            // After a final backslash p[1] is the terminator, which is not kept, so that backslash
            // is doubled.
            if (keptEscape(p[1])) {
                out += '\\';
                out += *++p;
            } else {
                out += "\\\\";
            }
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            out += '?';  // the scanner has no escape for these
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

TAQErrorMsg::TAQErrorMsg()
    : _errno(0), _msg(nullptr), _msg_id(0), _cat_id(0), _exit_code(0), _severity(sev_success), _args(nullptr)
{
}

TAQErrorMsg::~TAQErrorMsg()
{
    delete[] _msg;
    delete _args;
}

char* TAQErrorMsg::json_safe(const char* text)
{
    std::string out;
    appendSafe(out, text ? text : "");
    return zebplat::newText(out.c_str());
}

void TAQErrorMsg::format_msg(s32 errornum, severity_t severity, s32 catid, s32 msgid, const char* fmtp,
                             va_list arg_ptr)
{
    // The old message and arguments go before fmtp and arg_ptr are read, so neither may point into
    // them.
    delete[] _msg;
    delete _args;
    _msg = nullptr;
    _errno = errornum;
    _cat_id = catid;
    _msg_id = msgid;
    _severity = static_cast<u8>(severity);
    // The bit stays set when a later success message replaces this one.
    if (severity != sev_success)
        _exit_code |= 1;
    _args = new VList;
    // The arguments are walked twice and a va_list can be read only once: the copy serves the
    // argument texts, arg_ptr itself the vsnprintf below.
    va_list copy;
    va_copy(copy, arg_ptr);
    zeblog::forEachFormatArg(
        fmtp, copy, [](void* ctx, const char* text) { static_cast<VList*>(ctx)->append(zebplat::newText(text), 0); }, _args);
    va_end(copy);
    // Longer messages are cut to 4095 characters; the texts in _args do not pass through this
    // buffer.
    char text[4096];
    vsnprintf(text, sizeof text, fmtp, arg_ptr);
    _msg = zebplat::newText(text);
}

void TAQErrorMsg::format_err_msg(s32 cat, s32 id, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_msg(0, sev_error, cat, id, fmt, ap);
    va_end(ap);
}

void TAQErrorMsg::format_err_msg_with_errno(s32 errornum, s32 cat, s32 id, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_msg(errornum, sev_error, cat, id, fmt, ap);
    va_end(ap);
}

void TAQErrorMsg::format_success_msg(s32 cat, s32 id, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_msg(0, sev_success, cat, id, fmt, ap);
    va_end(ap);
}

// Null when there is no message; otherwise the caller owns the new list. Its texts are stored
// already escaped, and the exit code is left out.
NVList* TAQErrorMsg::attribute_list() const
{
    if (_msg == nullptr)
        return nullptr;
    NVList* l = new NVList;
    l->append("Severity", static_cast<s32>(_severity), nullptr, false);
    l->append("Message", json_safe(_msg), 0, nullptr, false);
    l->append("Errno", _errno, nullptr, false);
    l->append("MessageId", _msg_id, nullptr, false);
    l->append("CategoryId", _cat_id, nullptr, false);
    if (_args != nullptr) {
        VList* args = new VList;
        for (VElem* e = _args->head(); e != nullptr; e = e->next())
            if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
                args->append(json_safe(e->getstr()), 0);
        l->append("Arguments", args, 0, nullptr, false);
    }
    return l;
}

// The caller releases the text with delete[]. Without a message the reply has an empty
// ErrorMessages array and no ExitCode, even when one was asked for.
char* TAQErrorMsg::to_response_JSON(bool include_exit_code) const
{
    std::string r = "[\n{\n\"ErrorMessages\" : [";
    if (_msg == nullptr) {
        r += " ]\n}\n]\n";
        return zebplat::newText(r.c_str());
    }
    char num[160];
    r += "\n{\n\"Severity\" :";
    snprintf(num, sizeof num, "%d", static_cast<s32>(_severity));
    r += num;
    r += ", \"Message\": \"";
    appendSafe(r, _msg);
    snprintf(num, sizeof num, "\", \"Errno\": %d, \"MessageId\": %d, \"CategoryId\": %d", _errno, _msg_id, _cat_id);
    r += num;
    if (_args != nullptr) {
        r += ", \"Arguments\": [\n";
        bool any = false;
        for (VElem* e = _args->head(); e != nullptr; e = e->next()) {
            if (e->vtype() != VTYPE_STR || e->getstr() == nullptr)
                continue;
            any = true;
            r += '"';
            appendSafe(r, e->getstr());
            r += e->next() != nullptr ? "\",\n" : "\"\n";
        }
        if (!any)
            r += "\n";
        r += "]}\n";
    } else {
        r += "}\n";
    }
    if (include_exit_code) {
        // An error followed by a success leaves 1 in _exit_code, yet the reply must say 0. The
        // opposite, an error with code 0, arises when update_from_JSON_data set the severity, as
        // it leaves _exit_code alone.
        s32 code = _exit_code;
        if (_severity == sev_success)
            code = 0;
        else if (code == 0 && _severity == sev_error)
            code = 1;  // an error reply must make the caller fail
        snprintf(num, sizeof num, "],\n\"ExitCode\" : %d", code);
        r += num;
    } else {
        r += "]";
    }
    r += "\n}\n]\n";
    return zebplat::newText(r.c_str());
}

// Absent members leave their fields as they were. Texts and arguments are copied, so json_data
// stays the caller's.
void TAQErrorMsg::update_from_JSON_data(NVList* json_data)
{
    if (json_data == nullptr)
        return;
    NVElem* msg = json_data->inquire("Message", false);
    NVElem* err = json_data->inquire("Errno", false);
    NVElem* id = json_data->inquire("MessageId", false);
    NVElem* cat = json_data->inquire("CategoryId", false);
    NVElem* args = json_data->inquire("Arguments", false);
    NVElem* sev = json_data->inquire("Severity", false);
    // A member of the wrong type rejects the whole element.
    if ((msg && msg->vtype() != VTYPE_STR) || (err && err->vtype() != VTYPE_S32) ||
        (id && id->vtype() != VTYPE_S32) || (cat && cat->vtype() != VTYPE_S32) ||
        (args && args->vtype() != VTYPE_VLIST) || (sev && sev->vtype() != VTYPE_S32))
        return;
    if (msg && msg->getstr()) {
        delete[] _msg;
        _msg = zebplat::newText(msg->getstr());
    }
    if (err)
        _errno = err->gets32();
    if (id)
        _msg_id = id->gets32();
    if (cat)
        _cat_id = cat->gets32();
    if (args && args->getvlist()) {
        delete _args;
        _args = args->getvlist()->deep_dup();
    }
    // A number outside severity_t, such as 3, keeps the old severity, though the other members
    // have been taken by now.
    if (sev && sev->gets32() >= 0 && sev->gets32() <= 2)
        _severity = static_cast<u8>(sev->gets32());
}
