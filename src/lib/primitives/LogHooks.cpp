// Connects the platform layer's way out (its log lines, the event report and
// the crash path) to the process log.
#include "Log.h"
#include "LogSys.h"
#include "MsgStruct.h"

#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQAssert.h"

#include <cstring>
#include <string>

namespace {

// The identifier packs the category above the number, so category 1 and number 5 give 65541. The
// number is not masked and must fit in 16 bits, or it would spill into the category.
MsgStruct* textMessage(s32 category, s32 number, const char* text)
{
    MsgStruct* m = mk_ipm_msg(0);
    m->add_elem(MSGID_TEXT, text, 0);
    m->add_elem(MSGID_UMI, static_cast<s32>((static_cast<u32>(category) << 16) | static_cast<u32>(number)));
    return m;
}

// A message with its text and each argument, as the log's own calls make it.
MsgStruct* formatMessage(s32 category, s32 number, const char* fmt, va_list args)
{
    MsgStruct* m = Log::vprocess_args(fmt, args);
    m->add_elem(MSGID_UMI, static_cast<s32>((static_cast<u32>(category) << 16) | static_cast<u32>(number)));
    return m;
}

// Takes over m on every path: admin_msg deletes it, write_app gets it with LOG_FREE_MSG, and with
// no process log it is deleted here. Callers must not touch the message afterwards.
void writeMessage(zebplat::LogKind kind, s32 sevOrTag, s32 category, s32 number, const char* func, const char* file,
                  u32 line, MsgStruct* m)
{
    s32 ln = static_cast<s32>(line);
    // Has to come first, because m may already be gone once either of the calls below has
    // returned.
    if (Log::is_ffdc_enabled())
        Log::write_ffdc(sevOrTag, func, file, ln, 0, category, number, m);
    if (kind == zebplat::LogKind::Admin) {
        Log::admin_msg(sevOrTag, func, file, ln, category, number, m);
    } else if (_unified_log_function__ != nullptr) {
        _unified_log_function__->write_app(sevOrTag, func, file, ln, LOG_FREE_MSG, category, number, m);
    } else {
        delete m;
    }
}

// Debug lines travel as plain text and return early; all other kinds are wrapped in a message and
// handed to writeMessage.
void platformWrite(zebplat::LogKind kind, s32 sevOrTag, s32 category, s32 number, const char* func, const char* file,
                   u32 line, const char* text)
{
    s32 ln = static_cast<s32>(line);
    if (kind == zebplat::LogKind::Debug) {
        if (Log::is_ffdc_enabled())
            Log::write_ffdc(sevOrTag, func, file, ln, LOG_DEBUG_LINE, category, number, text);
        // The tag is tested before newText, so a disabled debug line costs no copy. The copy
        // passes to write_dbg through LOG_FREE_MSG and is released there or by the writer thread.
        if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(sevOrTag)) {
            _unified_log_function__->write_dbg(sevOrTag, func, file, ln, LOG_FREE_MSG, category, number,
                                               zebplat::newText(text));
        }
        return;
    }
    writeMessage(kind, sevOrTag, category, number, func, file, line, textMessage(category, number, text));
}

bool platformDebugEnabled(s32 tag)
{
    // The log may not exist yet when the platform layer asks; the answer is then no.
    return _unified_log_function__ != nullptr && _unified_log_function__->is_enabled(tag) != 0;
}

void platformStopLogger()
{
    Log::stop_logger();
}

void platformDumpFfdc()
{
    Log::dump_ffdc(FFDC_ROLE_MAX, true);
}

const char* eventText(MsgStruct* msg)
{
    // A missing message, a missing text element and one of another type all give nullptr.
    MsgElem* e = msg ? msg->find(MSGID_TEXT) : nullptr;
    return (e && e->gettype() == VTYPE_STR) ? e->getstr() : nullptr;
}

void eventFfdc(s32 logical_sev, s32 category, s32 id, const char* text)
{
    if (Log::is_ffdc_enabled())
        Log::write_ffdc(logical_sev, nullptr, nullptr, 0, 0, category, id, text);
}

void eventAdmin(s32 logical_sev, s32 category, s32 id, const char* text)
{
    // The text arrives with its percent signs doubled for a syslog format.
    MsgStruct* m = mk_ipm_msg(0);
    // Undoes the doubling, since write_admin passes the text as a "%s" argument and doubled signs
    // would show: "50%% full" becomes "50% full", while a single percent sign is kept as it is.
    std::string plain;
    for (const char* p = text; *p; ++p) {
        plain += *p;
        if (p[0] == '%' && p[1] == '%')
            ++p;
    }
    m->add_elem(MSGID_TEXT, plain.c_str(), 0);
    // admin_msg deletes m, also when it sends nothing, so there is no release here.
    Log::admin_msg(logical_sev, "TAQReportEvent", __FILE__, __LINE__, category, id, m);
}

}  // namespace

namespace zeblog {

void installPlatformHooks()
{
    // The braces give any hook not assigned below its default value instead of an indeterminate
    // one.
    zebplat::LogHooks h{};
    h.write = platformWrite;
    h.debugEnabled = platformDebugEnabled;
    h.stopLogger = platformStopLogger;
    h.dumpFfdc = platformDumpFfdc;
    h.makeMessage = textMessage;
    h.formatMessage = formatMessage;
    h.writeMessage = writeMessage;
    zebplat::setLogHooks(h);
    zebplat::EventReportHooks e{};
    e.messageText = eventText;
    e.recordFfdc = eventFfdc;
    e.adminMsg = eventAdmin;
    zebplat::setEventReportHooks(e);
}

}  // namespace zeblog
