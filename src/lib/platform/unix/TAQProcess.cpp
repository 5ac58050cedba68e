/*
 * Runs shell commands and wraps the platform's process, signal, scheduling, pipe and descriptor
 * calls. Most commands go through spawnShell, which forks the shell, and waitChildUntil, which
 * reaps it or kills it at a deadline derived from g_scriptTimeLimit; TAQCreateProcessID forks on
 * its own and waits without a limit. Lookups by name scan /proc, and the kill and count functions
 * work on the resulting list of ids. The time limit, the SNMP community and the saved signal mask
 * are file-wide state, and TAQSaveDefMask must run before TAQGetDefMask yields the saved mask.
 */
#include "TAQProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQShellWord.h"

extern char** environ;

namespace {

// Handed out by address through TAQGetDefMask, so a later save also changes what earlier callers
// see.
sigset_t def_mask;
// In seconds. deadlineMs reads it once per command, so a change does not move the deadline of a
// command already being waited for.
s32 g_scriptTimeLimit = 300;
std::string g_snmpCommunity = "quorra";

// Output of a piped command is collected up to the string buffer's bound.
const size_t kPipeOutputBound = 0x40000;

// A null class matches no name, so callers need no null check before asking.
bool isClass(const char* c, const char* name) { return c && ::strcasecmp(c, name) == 0; }

// Runs the shell in a forked child; returns the child's pid or -1.
pid_t spawnShell(const char* cmd, int policy, int priority, const sigset_t* childSig, int stdoutFd) {
    pid_t pid = ::fork();
    // The parent leaves here with the child's pid, and so does a failed fork with -1.
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    if (::munlockall() != 0) ::_exit(255);
    // Its own process group, so that a command past its time limit can be
    // killed together with everything it started; not when a terminal is
    // attached, where a background group could not read from it.
    if (!::isatty(0)) ::setpgid(0, 0);
    // A signal mask survives the exec, so the command starts with this one; with null it inherits
    // the mask of the calling thread.
    if (childSig) ::sigprocmask(SIG_SETMASK, childSig, nullptr);
    struct sched_param sp;
    sp.sched_priority = priority;
    ::sched_setscheduler(0, policy, &sp);
    // With -1 the command keeps the inherited standard output. Otherwise dup2 makes descriptor 1
    // without the close-on-exec flag, so it stays open in the shell while the original pipe end is
    // closed.
    if (stdoutFd >= 0) {
        if (stdoutFd != 1) {
            ::dup2(stdoutFd, 1);
            ::close(stdoutFd);
        } else {
            // The pipe end already is descriptor 1: keep it across the exec.
            ::fcntl(1, F_SETFD, 0);
        }
    }
    // If the exec fails, the child must end with _exit: a plain exit would run the parent's exit
    // handlers and flush its copied stdio buffers a second time.
    const char* argv[] = {"sh", "-c", cmd, nullptr};
    ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
    ::_exit(127);
}

// The monotonic clock keeps deadlines correct when somebody sets the system time.
long long nowMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The default of 300 puts the deadline 300000 ms from now; -1 stands for no deadline.
long long deadlineMs() { return g_scriptTimeLimit > 0 ? nowMs() + (long long)g_scriptTimeLimit * 1000 : -1; }

// Gives a timeout in the form poll expects: -1 waits without end, and 0 means that the deadline
// has passed. The cap keeps the value within an int.
int remainingMs(long long deadline) {
    if (deadline < 0) return -1;
    long long left = deadline - nowMs();
    return left < 0 ? 0 : (int)(left > 1000000000 ? 1000000000 : left);
}

// The negative pid reaches the whole group that spawnShell set up. The second call covers a child
// that has no group of its own, as when a terminal is attached.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Waits for the child until the deadline; kills it when the deadline passes.
// Returns 0 with *status, or -1 (wait failed or timed out; *timedOut tells).
int waitChildUntil(pid_t pid, long long deadline, int* status, bool* timedOut) {
    *timedOut = false;
    // A pidfd becomes readable when the child ends, so poll wakes at once. Where the call fails,
    // pidfd is -1 and the loop looks again at least every 20 ms.
    int pidfd = deadline < 0 ? -1 : (int)::syscall(SYS_pidfd_open, pid, 0);
    for (;;) {
        // Without a deadline waitpid itself blocks, so the code further down the loop runs only
        // when there is one.
        int flags = deadline < 0 ? 0 : WNOHANG;
        pid_t r = ::waitpid(pid, status, flags);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (pidfd >= 0) ::close(pidfd);
            return -1;
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            *timedOut = true;
            killGroup(pid);
            // The killed child must still be reaped, or it would remain a zombie. This also fills
            // *status, which TAQCreatePipedProcess passes on although the function returns -1.
            while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) ::close(pidfd);
            return -1;
        }
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::poll(nullptr, 0, left < 20 ? left : 20);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return 0;
}

}  // namespace

namespace zebplat {
void setScriptTimeLimit(s32 seconds) { g_scriptTimeLimit = seconds; }
s32 scriptTimeLimit() { return g_scriptTimeLimit; }
// A std::string cannot be assigned from a null pointer, so null becomes an empty text.
void setSnmpCommunity(const char* community) { g_snmpCommunity = community ? community : ""; }
// The pointer is good only until the next setSnmpCommunity.
const char* snmpCommunity() { return g_snmpCommunity.c_str(); }
}  // namespace zebplat

bool TAQFormCmd(char* buf, u32 size, const char*, s32, const char* cmd, const char* args) {
    if (!buf || size == 0) return false;
    int n = std::snprintf(buf, size, "%s ", cmd ? cmd : "");
    // snprintf returns the length it wanted to write. With size 8, "restart" and its blank need 8
    // characters plus the terminator, so 8 < 8 fails and the text counts as cut.
    bool whole = n >= 0 && (u32)n < size;
    if (args && zebplat::boundedCat(buf, args, size) >= size) whole = false;
    return whole;
}

// Returns the raw wait status, not the exit code: on Linux an exit with 3 comes back as 768.
// Callers take it apart with WIFEXITED and WEXITSTATUS.
s32 TAQsystem(char* cmd, char* sched_class, int priority, TAQSigSet_t* child_sig) {
    // Any class other than "RT" runs under SCHED_OTHER, for which Linux accepts only priority 0.
    int policy = isClass(sched_class, "RT") ? SCHED_RR : SCHED_OTHER;
    pid_t pid = spawnShell(cmd ? cmd : "", policy, priority, child_sig, -1);
    if (pid < 0) return -1;
    int status = 0;
    bool timedOut = false;
    if (waitChildUntil(pid, deadlineMs(), &status, &timedOut) != 0) {
        if (timedOut)
            ZEB_PLAT_LOG(zebplat::SEV_ERR, 0, "Command did not finish within %d seconds and was killed: %s",
                         g_scriptTimeLimit, cmd);
        return -1;
    }
    return status;
}

namespace {

// Forms the text into text (TAQ_MAX_TEXT bytes), with " &" for a background
// run. A cut text is never run: it would lose arguments or its " &", or end
// inside a quoted word.
bool formWhole(char* text, const char* cmd, const char* args, bool background) {
    bool whole = TAQFormCmd(text, TAQ_MAX_TEXT, nullptr, 0, cmd, args);
    if (whole && background) whole = zebplat::boundedCat(text, " &", TAQ_MAX_TEXT) < TAQ_MAX_TEXT;
    if (!whole) {
        // The 1 is the blank that TAQFormCmd puts after the command, and the 2 is the " &".
        size_t len = std::strlen(cmd ? cmd : "") + 1 + std::strlen(args ? args : "") + (background ? 2 : 0);
        ZEB_PLAT_LOG(zebplat::SEV_ERR, 0,
                     "Command not run: its text of %zu characters is longer than the %d allowed: %.256s", len,
                     TAQ_MAX_TEXT - 1, cmd ? cmd : "");
    }
    return whole;
}

// Builds the command text of TAQCreateProcess and runs it; -1 when it was
// refused or could not be run.
s32 buildAndRun(const char* cmd, const char* args, s32 coroutine, const char* sched_class, const char* priority,
                TAQSigSet_t* child_sig) {
    char cls[16];
    // A writable copy is needed because the functions below take char*. Cutting a long name does
    // no harm to the choice, as 15 characters can equal neither "RT" nor "TS".
    zebplat::boundedCopy(cls, sched_class ? sched_class : "", sizeof cls);
    s32 prio = 0;
    // A well-formed priority is clamped to the range of the class, anything else selects the class
    // default. With "RT" on Linux, whose range is 1 to 99, "120" gives 99 and a null gives 97.
    if (TAQValidatePriorityStr(priority)) {
        prio = std::atoi(priority);
        prio = TAQValidatePriorityValue(cls, &prio);
    } else {
        prio = TAQValidatePriorityValue(cls, nullptr);
    }
    char text[TAQ_MAX_TEXT];
    if (!formWhole(text, cmd, args, coroutine == 0)) return -1;
    return TAQsystem(text, cls, prio, child_sig);
}

}  // namespace

s32 TAQCreateProcess(const char* cmd, const char* args, s32, s32 coroutine, const char* sched_class,
                     const char* priority, TAQSigSet_t* child_sig) {
    s32 status = buildAndRun(cmd, args, coroutine, sched_class, priority, child_sig);
    // Covers a refused text, a failed fork, a failed wait and a command killed at the time limit.
    if (status == -1) return 0;
    // A background run's shell only parses the text and starts the command:
    // any other end (syntax error, shell not started) started nothing.
    if (coroutine == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ZEB_PLAT_LOG(zebplat::SEV_ERR, 0, "Command not started: the shell ended with status %d: %.256s",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, cmd ? cmd : "");
        return 0;
    }
    return 1;
}

// Returns the shell's exit code from 0 to 255, or -1 when it was not run, timed out or ended by a
// signal. A 127 can also mean that the shell itself could not be executed. With coroutine 0 the
// code tells only about the launch.
s32 TAQCreateProcessExitStatus(const char* cmd, const char* args, s32, s32 coroutine, const char* sched_class,
                               const char* priority, TAQSigSet_t* child_sig) {
    s32 status = buildAndRun(cmd, args, coroutine, sched_class, priority, child_sig);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Ignores console, coroutine, class and priority, and waits without a time limit. The child is
// already reaped on return, so the id cannot be waited for again.
s32 TAQCreateProcessID(const char* cmd, const char* args, s32, s32, const char*, const char*) {
    char text[TAQ_MAX_TEXT];
    if (!formWhole(text, cmd, args, false)) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const char* argv[] = {"sh", "-c", text, nullptr};
        ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

// Only standard output is captured; standard error stays where the caller has it. The pipe is read
// to its end before the child is waited for, because a child facing a full pipe would block and
// never exit. output is set on failure too, then to an empty text or to what arrived so far.
s32 TAQCreatePipedProcess(char* cmd, char*& output, char*& error, s32& exit_code) {
    error = nullptr;
    std::string collected;
    exit_code = 1;
    int fds[2];
    // Close-on-exec keeps both ends out of the command; only the copy on descriptor 1 survives.
    if (cmd && ::pipe2(fds, O_CLOEXEC) == 0) {
        // The parent must close its write end right after this, or read would never see the end of
        // the output.
        pid_t pid = spawnShell(cmd, SCHED_OTHER, 0, nullptr, fds[1]);
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
        } else {
            long long deadline = deadlineMs();
            bool full = false, timedOut = false;
            char chunk[256];
            for (;;) {
                struct pollfd p = {fds[0], POLLIN, 0};
                int pr = ::poll(&p, 1, remainingMs(deadline));
                if (pr < 0 && errno == EINTR) continue;
                // poll returns 0 only when the time ran out; a closed pipe wakes it and makes read
                // return 0 below.
                if (pr == 0) {
                    timedOut = true;
                    break;
                }
                ssize_t n = ::read(fds[0], chunk, 255);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // Output past the bound is still read but dropped, so the command does not block.
                // Once full is set nothing more is added, even if a smaller chunk would fit, so
                // the text has no gaps. The 1 leaves room for the terminator: at most 262143
                // characters are kept.
                if (!full && collected.size() + (size_t)n + 1 <= kPipeOutputBound)
                    collected.append(chunk, (size_t)n);
                else
                    full = true;
            }
            ::close(fds[0]);
            if (timedOut) {
                ZEB_PLAT_LOG(zebplat::SEV_ERR, 0, "Command did not finish within %d seconds and was killed: %s",
                             g_scriptTimeLimit, cmd);
                killGroup(pid);
            }
            int status = 0;
            bool late = false;
            // After the kill above, a deadline of -1 makes this wait block until the child is
            // reaped. late covers a command that closed its output but ran on past the deadline.
            // In both cases status is valid and normally shows signal 9.
            if (waitChildUntil(pid, timedOut ? -1 : deadline, &status, &late) == 0 || late)
                exit_code = status;
            else
                exit_code = 1;
        }
    }
    output = zebplat::newText(collected.c_str());
    return exit_code;
}

// Runs the name as a background shell command, so 1 means launched; the error and host arguments
// are left alone.
s32 TAQStartService(const char* name, const char* args, s32*, char*) {
    return TAQCreateProcess(name, args, 0, 0, nullptr, nullptr, nullptr);
}

// ---- Processes by name -----------------------------------------------------

namespace {

// Makes a single read, so at most 4096 bytes arrive. An empty file still counts as success, and
// callers must check for it.
bool readSmallFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return false;
    out.assign(buf, (size_t)n);
    return true;
}

// True when the process's program name is exactly name: the base name of
// argv[0], or the kernel's command name (which holds at most 15 characters).
bool programIs(const char* pidDir, const char* name) {
    std::string base = std::string("/proc/") + pidDir;
    std::string comm, cmdline;
    // A process may end between the directory scan and this read; the failed open then simply
    // means no match.
    if (readSmallFile(base + "/comm", comm)) {
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    if (readSmallFile(base + "/cmdline", cmdline) && !cmdline.empty()) {
        // The arguments in cmdline are separated by zero bytes, so building from c_str() keeps
        // only the first. "/usr/sbin/sshd" followed by "-D" gives "/usr/sbin/sshd", and the cut at
        // the last slash leaves "sshd".
        std::string argv0(cmdline.c_str());
        size_t slash = argv0.rfind('/');
        if (slash != std::string::npos) argv0.erase(0, slash + 1);
        if (argv0 == name) return true;
    }
    return false;
}

// Process ids whose program name equals name; false when /proc is unreadable.
bool pidsNamed(const char* name, std::vector<pid_t>& pids) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    while (struct dirent* e = ::readdir(d)) {
        char* end;
        long v = std::strtol(e->d_name, &end, 10);
        // Only entries that are entirely a positive number are processes: "1234" passes, while
        // "self" stops the conversion at its first letter.
        if (*end != '\0' || v <= 0) continue;
        if (programIs(e->d_name, name)) pids.push_back((pid_t)v);
    }
    ::closedir(d);
    return true;
}

// Signal 0 delivers nothing and only tests whether a signal could be sent. A process that the
// caller has no permission to signal therefore counts as absent.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// To kill, pid 0 would mean the caller's whole group; init and this process are spared as well.
bool skipped(pid_t pid) { return pid == 0 || pid == 1 || pid == ::getpid(); }

}  // namespace

// Blocks for 1 second, or 3 when something survives SIGTERM. The list of ids is taken once, so
// processes started meanwhile are not touched. The result 1 means that a match was found, not that
// it is gone.
s32 TAQKillProcessByName(const char* name) {
    if (!name || !*name) return -1;
    std::vector<pid_t> pids;
    if (!pidsNamed(name, pids) || pids.empty()) return -1;
    for (pid_t p : pids)
        if (!skipped(p) && exists(p)) ::kill(p, SIGTERM);
    ::sleep(1);
    int remaining = 0;
    for (pid_t p : pids)
        if (!skipped(p) && exists(p)) ++remaining;
    if (remaining > 0) {
        ::sleep(2);
        for (pid_t p : pids)
            if (!skipped(p) && exists(p)) ::kill(p, SIGKILL);
    }
    return 1;
}

// The count includes this process if its name matches, and 0 is a valid result. A tmpfile that
// cannot be written turns the result into -1.
s32 TAQGetProcessCount(const char* name, char* tmpfile) {
    if (!name || !*name) return -1;
    std::vector<pid_t> pids;
    if (!pidsNamed(name, pids)) return -1;
    s32 count = (s32)pids.size();
    if (tmpfile) {
        FILE* f = std::fopen(tmpfile, "w");
        if (!f) return -1;
        bool ok = std::fprintf(f, "%d\n", count) > 0;
        // Buffered output may fail only when fclose flushes it, so its result counts too. Calling
        // it first closes the file even when fprintf failed.
        if (std::fclose(f) != 0 || !ok) return -1;
    }
    return count;
}

void TAQTerminateProcess(s32 pid) {
    if (exists(pid)) ::kill(pid, SIGKILL);
}

void TAQAbortProcess(s32 pid) {
    if (exists(pid)) ::kill(pid, SIGABRT);
}

// Works only for children of the caller, as waitpid knows no others. *running becomes 1 for
// running, 0 for ended and 2 when waitpid failed. Seeing the end also reaps the child, so a second
// call for the same pid normally reports 2.
s32 TAQIsProcessRunning(s32 pid, s32* running, s32* exitcode, s32* err) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
        if (running) *running = 2;
        if (exitcode) *exitcode = 0;
        if (err) *err = errno;
        return 0;
    }
    if (err) *err = 0;
    if (r == 0) {
        if (running) *running = 1;
        return 1;
    }
    if (running) *running = 0;
    // A status of 768 gives 768 >> 8 = 3; a child ended by a signal gives 0.
    if (exitcode) *exitcode = (status >> 8) & 0xff;
    return 1;
}

s32 TAQGetPid() { return (s32)::getpid(); }
s32 TAQFork() { return (s32)::fork(); }

// ---- Process life -----------------------------------------------------------

void TAQDaemonize() {
    // The child of a fork never leads a process group, which setsid at the end requires.
    pid_t pid = ::fork();
    if (pid < 0) {
        char text[256];
        std::snprintf(text, sizeof text, "Cannot start the daemon process: fork failed: %s", std::strerror(errno));
        ZEB_PLAT_LOG(zebplat::SEV_ERR, 0, "%s", text);
        // The log file is not open yet at this point of the start-up; the
        // caller's terminal still is.
        std::fprintf(stderr, "%s\n", text);
        TAQExit(1, nullptr);
    }
    if (pid > 0) TAQExit(0, nullptr);
    ::close(0);
    ::close(1);
    ::close(2);
    // open takes the lowest free number, so after the three closes these land on 0, 1 and 2, and
    // later files cannot be mistaken for the standard streams.
    for (int i = 0; i < 3; ++i) ::open("/dev/null", O_RDWR);
    ::setsid();
}

void TAQExit(s32 code, void*) {
    // The logger is stopped first because exit goes on to run exit handlers and static
    // destructors.
    zebplat::stopLogger();
    std::exit(code);
}

s32 TAQGetMaxOpenFiles() { return (s32)::sysconf(_SC_OPEN_MAX); }

static void closeFrom(int first) {
    int max = TAQGetMaxOpenFiles();
    // Goes through every number up to the limit; those not open just fail with EBADF.
    for (int fd = first; fd < max; ++fd) ::close(fd);
}

void TAQCloseAllFilesExceptStd() { closeFrom(3); }
void TAQCloseAllFiles() { closeFrom(0); }

// With no descriptors to watch, select is a plain sleep. Linux writes the time left into *tv, so
// callers must set it again before each use.
void TAQSleep(timeval* tv) { ::select(0, nullptr, nullptr, nullptr, tv); }
void TAQRelinquish(s32 ms) { ::poll(nullptr, 0, ms); }
void TAQAlarm(s32 seconds) { ::alarm((unsigned)seconds); }

void TAQGetProcessTimes(char* buf, u32 size) {
    if (!buf || size == 0) return;
    struct tms t;
    ::times(&t);
    // times counts in clock ticks: at 100 ticks a second, 250 ticks print as 2.50. The time of
    // child processes is not included.
    double ticks = (double)::sysconf(_SC_CLK_TCK);
    std::snprintf(buf, size, "user time\t%5.2f seconds\nsystem time\t%5.2f seconds\n", (double)t.tms_utime / ticks,
                  (double)t.tms_stime / ticks);
}

// ---- Signals ----------------------------------------------------------------

static void install(s32 sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Lets interrupted calls such as read resume instead of failing with EINTR; poll and select
    // still return early.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

void TAQSigset(s32 sig, TAQSigHandler handler) { install(sig, handler); }
void TAQSigignore(s32 sig) { install(sig, SIG_IGN); }
void TAQSigsetDfl(s32 sig) { install(sig, SIG_DFL); }

// Changes the mask of the calling thread only.
static void maskOne(int how, s32 sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(how, &set, nullptr);
}

void TAQSighold(s32 sig) { maskOne(SIG_BLOCK, sig); }
void TAQSigrelse(s32 sig) { maskOne(SIG_UNBLOCK, sig); }

// With a null new set pthread_sigmask changes nothing and only reports the current mask.
void TAQSaveDefMask() {
    sigemptyset(&def_mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &def_mask);
}

// Fits the child_sig argument of the command functions, so that commands start with the saved mask
// instead of the current one.
TAQSigSet_t* TAQGetDefMask() { return &def_mask; }

// ---- Scheduling -------------------------------------------------------------

s32 TAQValidatePriorityStr(const char* s) {
    if (!s) return 0;
    if (*s == '+' || *s == '-') ++s;
    // A sign alone is no number: "+5" and "-3" pass, "+" and "5 " do not. Only the form is checked
    // here, the range in TAQValidatePriorityValue.
    if (!*s) return 0;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

// Clamps *priority to the range of the class and also returns it; a null priority asks for the
// default. An unknown class gives 0 and leaves *priority as it was.
s32 TAQValidatePriorityValue(char* sched_class, s32* priority) {
    int policy;
    if (isClass(sched_class, "RT"))
        policy = SCHED_RR;
    else if (isClass(sched_class, "TS"))
        policy = SCHED_OTHER;
    else
        return 0;
    int lo = ::sched_get_priority_min(policy), hi = ::sched_get_priority_max(policy);
    // The Linux range of 1 to 99 for SCHED_RR makes the default 97.
    if (!priority) return policy == SCHED_RR ? hi - 2 : hi;
    s32 p = *priority < lo ? lo : *priority > hi ? hi : *priority;
    *priority = p;
    return p;
}

void TAQLogClassNotSupported(MsgStruct** err, const char* sched_class) {
    if (err) *err = zebplat::makeMessage(25, 16001, "Scheduling class (%s) is not supported", sched_class ? sched_class : "");
}

void TAQChangeClassAndPriority(const char* sched_class, s32 priority, s32 UseDefault, MsgStruct** err) {
    bool rt = isClass(sched_class, "RT");
    // A null class ends here too, so the copy below gets a real text.
    if (!rt && !isClass(sched_class, "TS")) {
        TAQLogClassNotSupported(err, sched_class);
        return;
    }
    char cls[16];
    zebplat::boundedCopy(cls, sched_class, sizeof cls);
    s32 p = priority;
    p = UseDefault ? TAQValidatePriorityValue(cls, nullptr) : TAQValidatePriorityValue(cls, &p);
    struct sched_param sp;
    sp.sched_priority = p;
    if (::sched_setscheduler(0, rt ? SCHED_RR : SCHED_OTHER, &sp) != 0 && err) {
        // errno is saved before makeMessage runs, since calls inside it could change it.
        int e = errno;
        *err = rt ? zebplat::makeMessage(25, 16002, "sched_setscheduler failed with error(%d) for RT class", e)
                  : zebplat::makeMessage(25, 16010, "sched_setscheduler failed with error(%d) for TS class", e);
    }
}

void TAQSetClassAndPriority(const char* sched_class, const char* priority, MsgStruct** err) {
    // TAQChangeClassAndPriority writes *err only on failure, so clearing it first lets callers
    // test it for null.
    if (err) *err = nullptr;
    if (!sched_class) return;
    // A missing or malformed priority selects the class default and is not reported as an error.
    if (TAQValidatePriorityStr(priority))
        TAQChangeClassAndPriority(sched_class, std::atoi(priority), 0, err);
    else
        TAQChangeClassAndPriority(sched_class, 0, 1, err);
}

// ---- Pipes and descriptors ---------------------------------------------------

s32 TAQCreatePipe(s32* readh, s32* writeh, s32* err) {
    // These ends lack close-on-exec, so programs started later inherit them until they are closed.
    int fds[2];
    if (::pipe(fds) != 0) {
        if (readh) *readh = 0;
        if (writeh) *writeh = 0;
        if (err) *err = errno;
        return 0;
    }
    if (readh) *readh = fds[0];
    if (writeh) *writeh = fds[1];
    return 1;
}

// Returns 1 with *nread at 0 both when a non-blocking call finds nothing and when a blocking one
// meets the end of the pipe. A read may fill the whole buffer, so *nread, not a terminator, gives
// the length.
s32 TAQReadPipe(s32 readh, s32 blocked, char* buf, s32 buflen, s32* nread, s32* err) {
    if (buf && buflen > 0) std::memset(buf, 0, (size_t)buflen);
    if (nread) *nread = 0;
    if (!blocked) {
        int avail = 0;
        // Asks how many bytes are waiting, so that the read below is made only when it will not
        // block.
        if (::ioctl(readh, FIONREAD, &avail) != 0) {
            if (err) *err = errno;
            return 0;
        }
        if (avail == 0) return 1;
    }
    ssize_t n = ::read(readh, buf, buflen < 0 ? 0 : (size_t)buflen);
    if (n < 0) {
        if (err) *err = errno;
        return 0;
    }
    if (nread) *nread = (s32)n;
    return 1;
}

s32 TAQWritePipe(s32 writeh, char* buf, s32 buflen, s32* byteswrittenp, s32* err) {
    ssize_t n = ::write(writeh, buf, buflen < 0 ? 0 : (size_t)buflen);
    // A short write counts as failure: if 10 of 20 bytes went out, the caller sees 0 bytes and
    // EIO.
    if (n == buflen) {
        if (byteswrittenp) *byteswrittenp = (s32)n;
        if (err) *err = 0;
        return 1;
    }
    if (byteswrittenp) *byteswrittenp = 0;
    if (err) *err = n < 0 ? errno : EIO;
    return 0;
}

s32 TAQDuplicateHandle(s32 h, s32* newh, s32, s32* err) {
    // Both descriptors refer to the same open file and share its offset; each must be closed
    // separately.
    int d = ::dup(h);
    if (d < 0) {
        if (err) *err = errno;
        return 0;
    }
    if (newh) *newh = d;
    return 1;
}

s32 TAQRedirectHandle(s32 from, s32 to, s32* err) {
    if (::dup2(from, to) < 0) {
        if (err) *err = errno;
        return 0;
    }
    return 1;
}

// ---- System control -----------------------------------------------------------

s32 TAQShutdownSystem(s32* err, s32) {
    if (err) *err = 0;
    // The trailing & lets system return at once, so 1 means that the shell launched the command,
    // not that the shutdown took place.
    return ::system("/sbin/shutdown &") == 0 ? 1 : 0;
}

s32 TAQRestartSystem(s32* err, s32) {
    if (err) *err = 0;
    return ::system("/sbin/reboot &") == 0 ? 1 : 0;
}

s32 TAQPanicSystem(char* reboot_cmd) {
    const char* cmd = reboot_cmd ? reboot_cmd : " /sbin/reboot -nf";
    // Runs in the background and turns the 1 or 0 of TAQCreateProcess into 0 or -1.
    return TAQCreateProcess(cmd, nullptr, 0, 0, nullptr, nullptr, nullptr) ? 0 : -1;
}

void TAQCreateSnmpCommand(char** buffer, char* binary, s32 port, char* ipaddr, s32 trapno, char* trapstr) {
    if (!buffer) return;
    size_t size = 4096 + (trapstr ? std::strlen(trapstr) : 0);
    std::string cmd;
    TAQAppendShellWord(cmd, binary);
    cmd += " -p" + std::to_string(port) + ' ';
    // Option and community are quoted together as one word, so blanks in the community cannot
    // split them.
    TAQAppendShellWord(cmd, ("-c" + g_snmpCommunity).c_str());
    cmd += ' ';
    TAQAppendShellWord(cmd, ipaddr);
    // The quoted empty pairs reach the program as empty arguments and keep the later ones in their
    // places.
    cmd += " \"\" \"\" 6 " + std::to_string(trapno) + " \"\" 1.3.6.1.4.1 octetstringascii ";
    TAQAppendShellWord(cmd, trapstr);
    // Quoting may lengthen the text past the usual size; never cut it.
    if (cmd.size() + 1 > size) size = cmd.size() + 1;
    char* out = new char[size];
    TAQCopyCommand(out, (u32)size, cmd);
    *buffer = out;
}

// ---- Portability stubs ----------------------------------------------------------

s32 TAQGetLastErrorText(s32, char*, s32) { return 0; }
s32 TAQSetPrivilege() { return 0; }
// Starts no process: it reports 1 with *error at 0 and leaves *pid untouched.
s32 TAQCreateChildProcess(char*, char**, s32, s32, s32, s32*, s32* error) {
    if (error) *error = 0;
    return 1;
}
s32 TAQStartServiceCtrlDispatcher(const char*, void*, s32* error) {
    if (error) *error = 0;
    return 1;
}
s32 TAQRegisterServiceCtrlHandler(const char*, void*, void**, s32* error) {
    if (error) *error = 0;
    return 1;
}
s32 TAQSetServiceStatus(void*, s32, s32, s32* error) {
    if (error) *error = 0;
    return 1;
}
// The 0 comes with every output argument untouched, so callers must not read them.
s32 TAQRegQueryHKLMValue(char*, char*, s32*, void*, s32*, s32*) { return 0; }
s32 TAQGetMemoryLoad() { return 0; }
