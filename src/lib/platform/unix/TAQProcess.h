// Running commands through "/bin/sh -c", processes by name and id,
// daemonizing, signals, scheduling class, pipes and descriptors.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include "TAQPlatformTypes.h"

class MsgStruct;
typedef sigset_t TAQSigSet_t;
typedef void (*TAQSigHandler)(int);

// Running commands. coroutine 0 appends " &" (background), 1 waits. A text
// longer than TAQ_MAX_TEXT - 1 characters is logged and not run at all.
// TAQCreateProcess: in the foreground 1 once the shell was waited for; in
// the background 1 only when the shell ended with 0 (it parsed the text and
// started the command); else 0.
s32 TAQCreateProcess(const char* cmd, const char* args, s32 need_console, s32 coroutine, const char* sched_class,
                     const char* priority, TAQSigSet_t* child_sig);
s32 TAQCreateProcessExitStatus(const char* cmd, const char* args, s32 need_console, s32 coroutine,
                               const char* sched_class, const char* priority, TAQSigSet_t* child_sig);
// The finished child's process id; -1 when refused or the fork failed.
s32 TAQCreateProcessID(const char* cmd, const char* args, s32 need_console, s32 coroutine, const char* sched_class,
                       const char* priority);
// Runs cmd through a read pipe; output is a new[] text, error null,
// exit_code the wait status (1 when the shell cannot be started). A command
// running past the script time limit is killed and its status reports it.
s32 TAQCreatePipedProcess(char* cmd, char*& output, char*& error, s32& exit_code);
s32 TAQStartService(const char* name, const char* args, s32* err, char* host);
// The shell runner: the wait status, or -1 (not started, wait failed, or
// killed after the script time limit).
s32 TAQsystem(char* cmd, char* sched_class, int priority, TAQSigSet_t* child_sig);
// Writes cmd, a blank and args into buf; false when the text did not fit
// (buf then holds a cut text, which must not be run).
bool TAQFormCmd(char* buf, u32 size, const char* sched_class, s32 priority, const char* cmd, const char* args);

// Processes by program name: the name must equal the program's name exactly.
s32 TAQKillProcessByName(const char* name);
s32 TAQGetProcessCount(const char* name, char* tmpfile);
void TAQTerminateProcess(s32 pid);
void TAQAbortProcess(s32 pid);
s32 TAQIsProcessRunning(s32 pid, s32* running, s32* exitcode, s32* err);
s32 TAQGetPid();
s32 TAQFork();

// Process life.
void TAQDaemonize();
[[noreturn]] void TAQExit(s32 code, void* handle);
void TAQCloseAllFilesExceptStd();
void TAQCloseAllFiles();
s32 TAQGetMaxOpenFiles();
void TAQSleep(timeval* tv);
void TAQRelinquish(s32 ms);
void TAQAlarm(s32 seconds);
void TAQGetProcessTimes(char* buf, u32 size);

// Signals (SA_RESTART, empty handler mask).
void TAQSigset(s32 sig, TAQSigHandler handler);
void TAQSigignore(s32 sig);
void TAQSigsetDfl(s32 sig);
void TAQSighold(s32 sig);
void TAQSigrelse(s32 sig);
void TAQSaveDefMask();
TAQSigSet_t* TAQGetDefMask();

// Scheduling class ("RT", "TS") and priority.
s32 TAQValidatePriorityStr(const char* s);
s32 TAQValidatePriorityValue(char* sched_class, s32* priority);
void TAQChangeClassAndPriority(const char* sched_class, s32 priority, s32 UseDefault, MsgStruct** err);
void TAQSetClassAndPriority(const char* sched_class, const char* priority, MsgStruct** err);
void TAQLogClassNotSupported(MsgStruct** err, const char* sched_class);

// Pipes and descriptors.
s32 TAQCreatePipe(s32* readh, s32* writeh, s32* err);
s32 TAQReadPipe(s32 readh, s32 blocked, char* buf, s32 buflen, s32* nread, s32* err);
s32 TAQWritePipe(s32 writeh, char* buf, s32 buflen, s32* byteswrittenp, s32* err);
s32 TAQDuplicateHandle(s32 h, s32* newh, s32 inheritable, s32* err);
s32 TAQRedirectHandle(s32 from, s32 to, s32* err);

// System control.
s32 TAQShutdownSystem(s32* err, s32 force);
s32 TAQRestartSystem(s32* err, s32 force);
s32 TAQPanicSystem(char* reboot_cmd);

// SNMP version-1 trap command line (built only); *buffer is new[].
void TAQCreateSnmpCommand(char** buffer, char* binary, s32 port, char* ipaddr, s32 trapno, char* trapstr);

// Portability stubs for callers written for other platforms.
s32 TAQGetLastErrorText(s32 err, char* buf, s32 len);
s32 TAQSetPrivilege();
s32 TAQCreateChildProcess(char* path, char** args, s32 in, s32 out, s32 err, s32* pid, s32* error);
s32 TAQStartServiceCtrlDispatcher(const char* name, void* handler, s32* error);
s32 TAQRegisterServiceCtrlHandler(const char* name, void* handler, void** handle, s32* error);
s32 TAQSetServiceStatus(void* handle, s32 state, s32 checkpoint, s32* error);
s32 TAQRegQueryHKLMValue(char* key, char* value, s32* type, void* buf, s32* nread, s32* error);
s32 TAQGetMemoryLoad();

namespace zebplat {
// Settings of the process layer.
// Seconds a command run in the foreground or through a pipe may take before
// it is killed and counted as failed (default 300; 0 or less: no limit).
void setScriptTimeLimit(s32 seconds);
s32 scriptTimeLimit();
// Community text of the SNMP trap command (default "quorra").
void setSnmpCommunity(const char* community);
const char* snmpCommunity();
}  // namespace zebplat
