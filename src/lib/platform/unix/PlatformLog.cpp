/*
 * Sends log lines, debug queries and message building through one table of function pointers,
 * g_hooks. The table starts with built-in fallbacks, and setLogHooks replaces them. A numbered
 * line that is not a debug line goes to the formatMessage and writeMessage pair when both are set;
 * otherwise its text is formatted here and handed to write.
 */
#include "PlatformLog.h"

#include <cstdarg>
#include <cstdio>

namespace zebplat {
namespace {

void stderrWrite(LogKind kind, s32 sevOrTag, s32 category, s32 number, const char*, const char*, u32,
                 const char* text) {
    // Drops debug lines even when logLine is called directly, without the tag test of the macro.
    if (kind == LogKind::Debug) return;
    std::fprintf(stderr, "TAQ %d R-16-%d-%d %s\n", sevOrTag, category, number, text);
}

bool noDebug(s32) { return false; }
void noStop() {}
void noDump() {}
MsgStruct* noMessage(s32, s32, const char*) { return nullptr; }

LogHooks g_hooks = {stderrWrite, noDebug, noStop, noDump, noMessage, nullptr, nullptr};

bool formatted(LogKind kind, s32 number) {
    return kind != LogKind::Debug && number != 0 && g_hooks.formatMessage && g_hooks.writeMessage;
}

}  // namespace

// The first five members are never left null, so callers need no test. The last two may stay null,
// which is how formatted() chooses the plain text path.
void setLogHooks(const LogHooks& hooks) {
    g_hooks.write = hooks.write ? hooks.write : stderrWrite;
    g_hooks.debugEnabled = hooks.debugEnabled ? hooks.debugEnabled : noDebug;
    g_hooks.stopLogger = hooks.stopLogger ? hooks.stopLogger : noStop;
    g_hooks.dumpFfdc = hooks.dumpFfdc ? hooks.dumpFfdc : noDump;
    g_hooks.makeMessage = hooks.makeMessage ? hooks.makeMessage : noMessage;
    g_hooks.formatMessage = hooks.formatMessage;
    g_hooks.writeMessage = hooks.writeMessage;
}

const LogHooks& logHooks() { return g_hooks; }

bool debugEnabled(s32 tag) { return g_hooks.debugEnabled(tag); }

void logLine(LogKind kind, s32 sevOrTag, s32 number, const char* func, const char* file, u32 line,
             const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (formatted(kind, number)) {
        // The formatter consumes ap, so this path returns before the vsnprintf below could read it
        // again.
        MsgStruct* msg = g_hooks.formatMessage(25, number, fmt, ap);
        va_end(ap);
        g_hooks.writeMessage(kind, sevOrTag, 25, number, func, file, line, msg);
        return;
    }
    char text[TAQ_MAX_TEXT];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_hooks.write(kind, sevOrTag, 25, number, func, file, line, text);
}

void stopLogger() { g_hooks.stopLogger(); }
void dumpFfdc() { g_hooks.dumpFfdc(); }

MsgStruct* makeMessage(s32 category, s32 number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // App merely passes the debug test here; the number and the two hooks decide.
    if (formatted(LogKind::App, number)) {
        MsgStruct* msg = g_hooks.formatMessage(category, number, fmt, ap);
        va_end(ap);
        return msg;
    }
    char text[TAQ_MAX_TEXT];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return g_hooks.makeMessage(category, number, text);
}

}  // namespace zebplat
