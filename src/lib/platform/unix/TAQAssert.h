// Ending the process on an impossible state, the syslog writer and the crash
// handlers of the daemon.
#pragma once

#include "TAQPlatformTypes.h"

class MsgStruct;

// Writes the optional reason and "ASSERTION FAILED: ..." to syslog and
// standard error, then raises SIGSEGV in the calling thread.
[[noreturn]] void TAQAssert(char* expr, char* file, u32 line, const char* reason);

#define TAQ_ASSERT(cond)                                                              \
    do {                                                                              \
        if (!(cond)) TAQAssert((char*)#cond, (char*)__FILE__, __LINE__, nullptr);     \
    } while (0)

// Opens syslog with module as identity, LOG_PID | LOG_CONS, LOG_DAEMON.
void TAQInitEventLog(const char* module);
// Bits 0-7 select the priority (0 crit, 1 err, 2 warning, 3 notice, 4 info,
// else debug); bits 8-15 a facility value OR-ed in (0: the one syslog was
// opened with). The formatted text is passed as data, cut at 4095 bytes.
void TAQSyslog(s32 sev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Crash handlers of zebd for SIGSEGV, SIGABRT and SIGBUS.
void TAQSegvHandler(s32 sig);
void TAQAbrtHandler(s32 sig);
void TAQBusHandler(s32 sig);
void TAQDumpStack();
void TAQRunDiag();
void weq_heartbeat_alarm_handler(s32 sig);

// The event report of the process log: CRITICAL, ERROR and DBG_NT_EVENT
// texts go to syslog as administrative messages. The text is taken from the
// message through a hook set by the log (MsgStruct lives above this layer).
void TAQReportEvent(s32 logical_sev, s32 id, MsgStruct* msg);

namespace zebplat {
struct EventReportHooks {
    // The text of the message (element 21), or null.
    const char* (*messageText)(MsgStruct* msg);
    // Records a text in the first-failure buffer when capture is enabled.
    void (*recordFfdc)(s32 logical_sev, s32 category, s32 id, const char* text);
    // Issues an administrative message of the log with the text verbatim.
    void (*adminMsg)(s32 logical_sev, s32 category, s32 id, const char* text);
};
void setEventReportHooks(const EventReportHooks& hooks);
}  // namespace zebplat

extern const char* const sigsegv_string;
extern const char* const sigbus_string;
extern const char* const sigabrt_string;
extern const char* const TAQDumpStack_Fail_string;
extern const char* const TAQRunDiag_StatErr_string;
extern const char* const TAQRunDiag_Fail_string;
extern const char* const TAQRunDiag_Begin_string;
extern const char* const TAQRunDiag_End_string;
extern const char* const ZEBCore_File_Location;
extern const char* const weq_hb_string;
