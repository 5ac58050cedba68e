// The platform layer's narrow way out to the process log. The log itself is
// built above this layer; until it installs its hooks, lines go to stderr and
// debug tags are all off.
#pragma once

#include <cstdarg>

#include "TAQPlatformTypes.h"

class MsgStruct;

namespace zebplat {

// Severities of the process log.
enum { SEV_CRIT = 0, SEV_ERR = 1, SEV_WARN = 2, SEV_NOTE = 3, SEV_INFO = 4 };

// Debug tags used by this layer (numbers of the log's tag table).
enum { DBG_TPC = 39, DBG_TRACE = 40, DBG_THREAD = 48 };

// Kind of line: an application message, an administrative message (also sent
// to syslog by the log) or a debug line.
enum class LogKind { App, Admin, Debug };

struct LogHooks {
    // Writes one line; category is always 25 here, number 0 for debug lines.
    void (*write)(LogKind kind, s32 sevOrTag, s32 category, s32 number,
                  const char* func, const char* file, u32 line, const char* text);
    // Answers whether a debug tag is enabled.
    bool (*debugEnabled)(s32 tag);
    // Stops the asynchronous log writer before the process exits.
    void (*stopLogger)();
    // Dumps the first-failure buffers from a signal handler.
    void (*dumpFfdc)();
    // Builds a message structure (category, number, text) for a caller.
    MsgStruct* (*makeMessage)(s32 category, s32 number, const char* text);
    // Optional pair: a numbered line's message built from its format with
    // each argument kept (log data files and catalogue texts take the
    // arguments, not the formatted text), then written. When both are set,
    // numbered lines and messages for callers go through them.
    MsgStruct* (*formatMessage)(s32 category, s32 number, const char* fmt, va_list args);
    void (*writeMessage)(LogKind kind, s32 sev, s32 category, s32 number, const char* func, const char* file,
                         u32 line, MsgStruct* msg);
};

// Installs the hooks; null members keep the built-in behaviour.
void setLogHooks(const LogHooks& hooks);
const LogHooks& logHooks();

bool debugEnabled(s32 tag);
void logLine(LogKind kind, s32 sevOrTag, s32 number, const char* func, const char* file, u32 line,
             const char* fmt, ...) __attribute__((format(printf, 7, 8)));
void stopLogger();
void dumpFfdc();
// A message for a caller, or null while no log is installed.
MsgStruct* makeMessage(s32 category, s32 number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zebplat

#define ZEB_PLAT_LOG(sev, num, ...) \
    ::zebplat::logLine(::zebplat::LogKind::App, (sev), (num), __func__, __FILE__, __LINE__, __VA_ARGS__)
#define ZEB_PLAT_ADMIN(sev, num, ...) \
    ::zebplat::logLine(::zebplat::LogKind::Admin, (sev), (num), __func__, __FILE__, __LINE__, __VA_ARGS__)
#define ZEB_PLAT_DBG(tag, ...)                                                                          \
    do {                                                                                               \
        if (::zebplat::debugEnabled(tag))                                                              \
            ::zebplat::logLine(::zebplat::LogKind::Debug, (tag), 0, __func__, __FILE__, __LINE__,      \
                               __VA_ARGS__);                                                           \
    } while (0)
