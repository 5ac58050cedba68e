/*
 * Writes to syslog, ends the process on a failed assertion and collects evidence when a fatal
 * signal arrives. The three signal handlers share crashPath, which dumps the log's buffers, writes
 * a warning, runs a stack tool and a diagnostics script, and then sends the signal again.
 * TAQReportEvent goes through g_eventHooks instead, and does nothing until setEventReportHooks has
 * supplied the text and message hooks.
 */
#include "TAQAssert.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PlatformLog.h"
#include "TAQFile.h"
#include "TAQIdentity.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"

const char* const sigsegv_string = "TAQ WARNING R-16-25-53022 Process received SIGSEGV";
const char* const sigbus_string = "TAQ WARNING R-16-25-53023 Process received SIGBUS";
const char* const sigabrt_string = "TAQ WARNING R-16-25-53024 Process received SIGABRT";
const char* const TAQDumpStack_Fail_string = "TAQ ERROR R-16-25-53025 Failed to dump stack for the process, errno %d";
const char* const TAQRunDiag_StatErr_string =
    "TAQ ERROR R-16-25-53026 Check of the diagnostics script failed, errno %d, location %s";
const char* const TAQRunDiag_Fail_string = "TAQ ERROR R-16-25-53027 Execution of the diagnostics script failed, errno %d";
const char* const TAQRunDiag_Begin_string = "TAQ NOTICE R-16-25-53028 Beginning execution of the diagnostics script";
const char* const TAQRunDiag_End_string = "TAQ NOTICE R-16-25-53029 Completed execution of the diagnostics script";
const char* const ZEBCore_File_Location =
    "TAQ ERROR R-16-25-53030 Check the Quillon Service core file located at /var/ZELKzeb/diag/";
const char* const weq_hb_string =
    "TAQ WARNING R-16-25-51047 KOVE Self Check: Excessive delay in the KOVE heartbeat to WEQ (10 seconds)";

namespace {

// Splits sev into a level and a facility. For example 0x1802 has level 2, LOG_WARNING (4), and
// facility bits 0x18 (24, LOG_DAEMON), giving 28.
int syslogPriority(s32 sev) {
    static const int kPrio[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
    int level = sev & 0xff;
    int prio = level <= 4 ? kPrio[level] : LOG_DEBUG;
    return prio | ((sev >> 8) & 0xff);
}

// Writes text verbatim: syslog receives it as data, never as a format.
void syslogText(s32 sev, const char* text) {
    int prio = syslogPriority(sev);
    ::syslog(prio, "%s", text);
}

void writeStderr(const char* text) {
    size_t len = std::strlen(text);
    // write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is repeated; any other failure ends the output, as there is nowhere left to
    // report it.
    while (len > 0) {
        ssize_t w = ::write(2, text, len);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        len -= (size_t)w;
    }
}

zebplat::EventReportHooks g_eventHooks = {nullptr, nullptr, nullptr};

const char kStackTool[] = "/usr/bin/gstack";

void crashPath(s32 sig, const char* warning) {
    // Must come before the kill at the end: with this handler still installed, the signal sent
    // there would start the whole sequence again.
    TAQSigsetDfl(sig);
    zebplat::dumpFfdc();
    syslogText(2, warning);
    TAQDumpStack();
    TAQRunDiag();
    ::kill(TAQGetPid(), sig);
}

}  // namespace

// openlog may keep the pointer instead of copying the text, so module must stay valid for as long
// as syslog is used.
void TAQInitEventLog(const char* module) { ::openlog(module, LOG_PID | LOG_CONS, LOG_DAEMON); }

void TAQSyslog(s32 sev, const char* fmt, ...) {
    // One byte is for the terminator, so at most 4094 characters are sent.
    char text[4095];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslogText(sev, text);
}

void TAQAssert(char* expr, char* file, u32 line, const char* reason) {
    if (reason) {
        syslogText(1, reason);
        writeStderr(reason);
        writeStderr("\n");
    }
    char text[TAQ_MAX_TEXT];
    std::snprintf(text, sizeof text, "ASSERTION FAILED: file %s, line %u, expression (%s)\n", file ? file : "",
                  line, expr ? expr : "");
    syslogText(1, text);
    writeStderr(text);
    ::raise(SIGSEGV);
    // A caller that blocks or ignores SIGSEGV must still not continue.
    ::signal(SIGSEGV, SIG_DFL);
    // A blocked SIGSEGV stays pending, so it is unblocked only after the default action is back;
    // the other way round, the old handler could run once more. The exit status 139 is 128 + 11,
    // what a shell shows for a death by SIGSEGV.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGSEGV);
    ::_exit(139);
}

void TAQSegvHandler(s32 sig) { crashPath(sig, sigsegv_string); }
void TAQAbrtHandler(s32 sig) { crashPath(sig, sigabrt_string); }
void TAQBusHandler(s32 sig) { crashPath(sig, sigbus_string); }

void TAQDumpStack() {
    char file[512];
    char* proc = TAQGetProcName();
    if (proc)
        std::snprintf(file, sizeof file, "stack_%d_%s.txt", (int)TAQGetPid(), proc);
    else
        std::snprintf(file, sizeof file, "stack_%d.txt", (int)TAQGetPid());
    delete[] proc;

    // The process name may hold any character: keep it one word for the shell.
    std::string cmd = kStackTool;
    cmd += ' ';
    cmd += std::to_string(TAQGetPid());
    cmd += " > ";
    TAQAppendShellWord(cmd, file);
    // Must follow the file redirection, so that the tool's error output goes into the same file.
    cmd += " 2>&1";
    // A negative result means that the child could not be started or waited for. A tool that runs
    // and fails gives a positive status, and its complaint is in the file.
    if (::system(cmd.c_str()) < 0) TAQSyslog(1, TAQDumpStack_Fail_string, errno);
    ::chmod(file, 0700);
}

void TAQRunDiag() {
    char out[128];
    std::snprintf(out, sizeof out, "zeb_diag_out_%d.txt", (int)TAQGetPid());
    // The whole value: a cut home directory would name another program.
    const char* home = std::getenv("TAQ_HOME");
    std::string script = std::string(home ? home : "/opt/ZELKtaq") + "/bin/zeb_diag";

    // Without an executable script, the only trace left is the message that points to the core
    // file.
    if (!TAQCheckFileExecute(const_cast<char*>(script.c_str()))) {
        errno = 0;
        syslogText(1, ZEBCore_File_Location);
        return;
    }
    syslogText(4, TAQRunDiag_Begin_string);
    std::string cmd;
    TAQAppendShellWord(cmd, script.c_str());
    cmd += ' ';
    cmd += std::to_string(TAQGetPid());
    cmd += " > ";
    TAQAppendShellWord(cmd, out);
    cmd += " 2>&1";
    if (::system(cmd.c_str()) < 0) {
        TAQSyslog(1, TAQRunDiag_Fail_string, errno);
        return;
    }
    syslogText(4, TAQRunDiag_End_string);
    ::chmod(out, 0400);
}

void weq_heartbeat_alarm_handler(s32) { syslogText(2, weq_hb_string); }

namespace zebplat {
void setEventReportHooks(const EventReportHooks& hooks) { g_eventHooks = hooks; }
}  // namespace zebplat

// Copies src with every "%" doubled into dst; false when it does not fit.
static bool doublePercent(char* dst, size_t size, const char* src) {
    size_t o = 0;
    for (const char* p = src; *p; ++p) {
        size_t need = *p == '%' ? 2 : 1;
        // Using >= keeps one byte for the terminator. With size 4, "a%" becomes "a%%" and fits,
        // while "ab%" would need 5 bytes and is refused.
        if (o + need >= size) return false;
        dst[o++] = *p;
        if (*p == '%') dst[o++] = '%';
    }
    dst[o] = '\0';
    return true;
}

void TAQReportEvent(s32 logical_sev, s32 id, MsgStruct* msg) {
    if (!g_eventHooks.messageText || !g_eventHooks.adminMsg) return;
    const char* text = g_eventHooks.messageText(msg);
    if (!text) return;
    // Other severities are ignored without a message.
    if (logical_sev != 0 && logical_sev != 1 && logical_sev != 41) return;
    char copy[TAQ_MAX_TEXT];
    // A text that outgrows the buffer once its percent signs are doubled is dropped whole, not
    // cut.
    if (!doublePercent(copy, sizeof copy, text)) return;
    if (g_eventHooks.recordFfdc) g_eventHooks.recordFfdc(logical_sev, 25, id, copy);
    g_eventHooks.adminMsg(logical_sev, 25, id, copy);
}
