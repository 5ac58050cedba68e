// The assertion line, syslog priorities and the crash path of the daemon.
// Syslog is captured through a socket at /dev/log inside a private mount
// namespace; /dev and /usr/bin get a writable overlay there.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformLog.h"
#include "StandinRecords.h"
#include "TAQAssert.h"
#include "TAQProcess.h"
#include "TestSupport.h"

using zebtest::ArgVector;
using zebtest::TempDir;

// The sanitizers would take SIGSEGV for a fault of their own and exit
// instead of letting the default action (or the crash handlers) run.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_abort=0"; }

namespace {

// pri holds facility and severity combined as syslog sends them, or -1 when the datagram has no
// readable prefix.
struct Entry {
    int pri;
    std::string text;
};

// Adds a writable layer over dir (its content stays visible); the upper
// layer lives under scratch.
bool overlay(const std::string& dir, const std::string& scratch) {
    // Overlayfs needs the upper and work directories on one filesystem, so both are made under
    // scratch. scratch itself must not exist yet, since a failing mkdir ends the setup. The mount
    // hides dir for the whole mount namespace, so callers run this inside a private one.
    std::string upper = scratch + "/upper", work = scratch + "/work";
    if (::mkdir(scratch.c_str(), 0755) || ::mkdir(upper.c_str(), 0755) || ::mkdir(work.c_str(), 0755)) return false;
    std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    return ::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0;
}

// Binds a datagram socket at /dev/log (inside the namespace).
int syslogSocket(const std::string& scratch) {
    // With the overlay in place first, removing and creating /dev/log changes only the upper layer
    // and not the real /dev. The old entry has to go because bind fails on a path that exists.
    if (!overlay("/dev", scratch)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, "/dev/log");
    ::unlink("/dev/log");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

// Every entry waiting on the socket: priority and message text.
std::vector<Entry> drain(int fd) {
    std::vector<Entry> out;
    char buf[8192];
    for (;;) {
        // MSG_DONTWAIT makes an empty queue end the loop instead of blocking. One recv returns one
        // datagram, hence one entry, so whoever logs must have finished before drain is called.
        ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n <= 0) break;
        std::string d(buf, (size_t)n);
        Entry e{-1, ""};
        size_t gt = d.find('>');
        // For "<11>..." gt is 3 and substr(1, 2) gives "11".
        if (d[0] == '<' && gt != std::string::npos) e.pri = std::stoi(d.substr(1, gt - 1));
        // "<pri>Mmm dd hh:mm:ss ident[pid]: text"
        size_t colon = gt == std::string::npos ? std::string::npos : d.find(": ", gt + 16);
        // The 15 timestamp characters and a space follow '>', so the search starts at gt + 16 and
        // its first ": " is the one ending the ident. Later ones, as in "ASSERTION FAILED: file",
        // stay in the text. A datagram of another shape is kept whole.
        e.text = colon == std::string::npos ? d : d.substr(colon + 2);
        if (std::getenv("ZEB_TEST_SHOW_SYSLOG")) std::fprintf(stderr, "syslog [%s]\n", d.c_str());
        out.push_back(e);
    }
    return out;
}

// Crashing children leave no core file behind.
void noCore() {
    // Called only in children, so the test process keeps its own limit.
    struct rlimit rl = {0, 0};
    ::setrlimit(RLIMIT_CORE, &rl);
}

// Runs fn in a child with stderr captured; returns the wait status.
int runCaptured(const std::function<void()>& fn, std::string* err) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        noCore();
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::close(p[1]);
        // If fn returns, the child exits with 0, so callers that expect a signal see the missing
        // crash in WIFSIGNALED.
        fn();
        ::_exit(0);
    }
    ::close(p[1]);
    // Reading to end of file comes before waitpid, because a child that fills the pipe would
    // otherwise block while the parent waits for it. The end is only seen once the parent has
    // closed its own write end. Text is appended to err, so a caller that reuses the string clears
    // it first.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) err->append(buf, (size_t)n);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The kernel ends comm with a newline, which must go before the name can be compared with a file
// name. A forked child has the same comm, so the parent's value also fits the crashing child.
std::string procName() {
    std::string comm = zebtest::readFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

TEST(TAQAssertDeath, WritesItsLineAndEndsBySigsegv) {
    // The statement runs in a child process, and the outer parentheses keep the comma expression a
    // single macro argument. The pattern is anchored at both ends, so extra output on standard
    // error fails the test.
    EXPECT_EXIT((noCore(), TAQAssert((char*)"x > 0", (char*)"src/a.cpp", 42, nullptr)),
                ::testing::KilledBySignal(SIGSEGV),
                "^ASSERTION FAILED: file src/a\\.cpp, line 42, expression \\(x > 0\\)\n$");
}

TEST(TAQAssert, ExactStandardErrorText) {
    std::string err;
    // The expression holds a conversion on purpose: it must come out literally, which it would not
    // if it were used as a format.
    int status = runCaptured([] { TAQAssert((char*)"n == %d", (char*)"f.cpp", 7, nullptr); }, &err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_EQ("ASSERTION FAILED: file f.cpp, line 7, expression (n == %d)\n", err);

    err.clear();
    // With a reason given, its text goes on a line of its own before the assertion line, again
    // with '%' left untouched.
    status = runCaptured([] { TAQAssert((char*)"0", (char*)"g.cpp", 9, "bad state 100%s"); }, &err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_EQ("bad state 100%s\nASSERTION FAILED: file g.cpp, line 9, expression (0)\n", err);
}

TEST(TAQAssert, WithoutCrashHandlersNoFilesAreLeft) {
    TempDir dir;
    std::string cwd = dir.path();
    std::string err;
    int status = runCaptured(
        [&] {
            // Status 80 is a normal exit, so a failed chdir is reported by the WIFSIGNALED check
            // and not mistaken for the crash.
            if (::chdir(cwd.c_str()) != 0) ::_exit(80);
            TAQAssert((char*)"0", (char*)"cli.cpp", 2, nullptr);
        },
        &err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    std::string listing;
    // -A also lists names that start with a dot, so a hidden leftover would show up too.
    ASSERT_EQ(0, zebtest::runProgram({"/bin/ls", "-A", cwd}, &listing));
    EXPECT_EQ("", listing) << "a program without the crash handlers leaves no stack or diagnostics file";
}

TEST(TAQAssert, EndsEvenWhenSigsegvIsBlocked) {
    std::string err;
    int status = runCaptured(
        [] {
            // A blocked signal that is raised stays pending, so the assertion has to end the
            // process by SIGSEGV in spite of the mask it finds.
            TAQSighold(SIGSEGV);
            TAQAssert((char*)"0", (char*)"h.cpp", 1, nullptr);
        },
        &err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
}

TEST(Syslog, AssertionEntriesAndPriorities) {
    TempDir dir;
    // The body reports by number: 90 means that the setup failed, lower values name the check that
    // did, and 0 is success.
    int rc = zebtest::runInPrivateMounts({}, [&]() {
        int fd = syslogSocket(dir.file("dev"));
        if (fd < 0) return 90;
        std::string err;
        int status = runCaptured([] { TAQAssert((char*)"a%db", (char*)"x.cpp", 3, nullptr); }, &err);
        if (!WIFSIGNALED(status)) return 1;
        // The child has been waited for, so its datagrams are already queued here.
        auto e = drain(fd);
        if (e.size() != 1) return 2;
        // The entry keeps the trailing newline of the standard error line.
        if (e[0].text != "ASSERTION FAILED: file x.cpp, line 3, expression (a%db)\n") return 3;
        if (e[0].pri != (LOG_USER | LOG_ERR)) return 4;

        status = runCaptured([] { TAQAssert((char*)"0", (char*)"y.cpp", 4, "why 50%"); }, &err);
        e = drain(fd);
        // The reason is an entry of its own, sent first and without a newline. rfind with position
        // 0 tests only for a prefix.
        if (e.size() != 2 || e[0].text != "why 50%" || e[1].text.rfind("ASSERTION FAILED: file y.cpp", 0) != 0)
            return 5;

        // Before openlog the default facility applies; 0x1801 carries LOG_DAEMON.
        TAQSyslog(0x1801, "v=%d", 5);
        // Both 7 and 200 have to arrive as LOG_DEBUG, so a large number does not spill into other
        // priority bits.
        TAQSyslog(7, "dbg");
        TAQSyslog(200, "dbg too");
        TAQSyslog(0, "crit");
        // The '%' comes in through an argument and must not be expanded a second time.
        TAQSyslog(3, "%s", "100% literal");
        e = drain(fd);
        if (e.size() != 5) return 6;
        // 0x1801 splits into 0x18, which is 24 or LOG_DAEMON, and the low byte 1, which maps to
        // LOG_ERR. The plain numbers map 0 to LOG_CRIT, 3 to LOG_NOTICE and, further down, 4 to
        // LOG_INFO.
        if (e[0].pri != (LOG_DAEMON | LOG_ERR) || e[0].text != "v=5") return 7;
        if (e[1].pri != (LOG_USER | LOG_DEBUG) || e[2].pri != (LOG_USER | LOG_DEBUG)) return 8;
        if (e[3].pri != (LOG_USER | LOG_CRIT)) return 9;
        if (e[4].pri != (LOG_USER | LOG_NOTICE) || e[4].text != "100% literal") return 10;

        // From here on the default facility is LOG_DAEMON for the whole process, so the LOG_USER
        // checks have to come before this call.
        TAQInitEventLog("zebtest");
        TAQSyslog(4, "info");
        e = drain(fd);
        if (e.size() != 1 || e[0].pri != (LOG_DAEMON | LOG_INFO)) return 11;
        // Longer texts are cut to 4094 characters.
        TAQSyslog(2, "%s", std::string(6000, 'y').c_str());
        e = drain(fd);
        // 4094 characters plus the header fit in drain's buffer, so the cut measured here is made
        // by the logging side.
        if (e.size() != 1 || e[0].text != std::string(4094, 'y')) return 12;
        return 0;
    });
    EXPECT_EQ(0, rc) << "see the numbered checks in the test body";
}

namespace {

// Runs a daemon-like child that installed the crash handlers and asserts.
// Returns the child's pid through *pid and its wait status.
int crashChild(const std::string& cwd, pid_t* pid) {
    pid_t c = ::fork();
    if (c == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(80);
        noCore();
        TAQSigset(SIGSEGV, TAQSegvHandler);
        TAQSigset(SIGABRT, TAQAbrtHandler);
        TAQSigset(SIGBUS, TAQBusHandler);
        TAQAssert((char*)"0", (char*)"crash.cpp", 5, nullptr);
    }
    int status = 0;
    ::waitpid(c, &status, 0);
    *pid = c;
    return status;
}

}  // namespace

TEST(CrashPath, StackFileDiagnosticsAndTheSignal) {
    TempDir dir;
    // An install directory longer than 255 characters still names the script.
    std::string outer = dir.file(std::string(150, 't'));
    // Two nested names of 150 characters push the path past 255 while each name stays within the
    // usual limit of 255 for one component.
    std::string diag = dir.file("diag"), taq = outer + "/" + std::string(150, 'q'), log = dir.file("log");
    // Parents come before their children in this list, since mkdir creates one level only.
    for (const auto& d : {diag, outer, taq, taq + "/bin", log}) ASSERT_EQ(0, ::mkdir(d.c_str(), 0755));
    ASSERT_TRUE(zebtest::installStandin("zeb_diag", taq + "/bin"));
    std::string name = procName();
    int rc = zebtest::runInPrivateMounts({}, [&]() {
        int fd = syslogSocket(dir.file("dev"));
        if (fd < 0) return 90;
        if (!overlay("/usr/bin", dir.file("usrbin"))) return 91;
        if (!zebtest::installStandin("gstack", "/usr/bin")) return 92;
        ::setenv("TAQ_HOME", taq.c_str(), 1);
        ::setenv("ZEB_STANDIN_LOG", log.c_str(), 1);
        ::setenv("ZEB_STANDIN_STDOUT", "Thread 1 (stand-in stack)\n", 1);
        pid_t pid;
        int status = crashChild(diag, &pid);
        // The handlers do their work, yet the process must still end by SIGSEGV, so that a parent
        // sees the crash.
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return 1;
        std::string p = std::to_string(pid);
        auto gstack = zebtest::standinCalls(log, "gstack");
        // Exactly one call, with the crashing child's pid as the sole argument; a second run of
        // the handler would show up as a further call.
        if (gstack.size() != 1 || gstack[0] != ArgVector{"gstack", p}) return 2;
        auto diagCalls = zebtest::standinCalls(log, "zeb_diag");
        if (diagCalls.size() != 1 || diagCalls[0] != ArgVector{"zeb_diag", p}) return 3;
        struct stat st;
        std::string stack = diag + "/stack_" + p + "_" + name + ".txt";
        // The mask 07777 removes the file type bits, leaving the permissions to compare.
        if (::stat(stack.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) return 4;
        if (zebtest::readFile(stack) != "Thread 1 (stand-in stack)\n") return 5;
        std::string out = diag + "/zeb_diag_out_" + p + ".txt";
        if (::stat(out.c_str(), &st) != 0 || (st.st_mode & 07777) != 0400) return 6;
        auto e = drain(fd);
        std::vector<std::string> texts;
        for (const auto& x : e) texts.push_back(x.text);
        // The order matters as well as the texts: the assertion line, the signal, then the start
        // and end of the diagnostics run.
        std::vector<std::string> want = {"ASSERTION FAILED: file crash.cpp, line 5, expression (0)\n",
                                         sigsegv_string, TAQRunDiag_Begin_string, TAQRunDiag_End_string};
        if (texts != want) return 7;
        // Indexing is fine here because the comparison above has established that there are four
        // entries.
        if (e[1].pri != (LOG_USER | LOG_WARNING) || e[2].pri != (LOG_USER | LOG_INFO)) return 8;
        return 0;
    });
    EXPECT_EQ(0, rc) << "see the numbered checks in the test body";
}

TEST(CrashPath, WithoutDiagnosticsScriptOrStackTool) {
    TempDir dir;
    std::string diag = dir.file("diag"), taq = dir.file("taq");
    ASSERT_EQ(0, ::mkdir(diag.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(taq.c_str(), 0755));
    int rc = zebtest::runInPrivateMounts({}, [&]() {
        int fd = syslogSocket(dir.file("dev"));
        if (fd < 0) return 90;
        ::setenv("TAQ_HOME", taq.c_str(), 1);
        pid_t pid;
        int status = crashChild(diag, &pid);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return 1;
        std::string p = std::to_string(pid);
        struct stat st;
        // stat returning 0 means the file exists, which is the failure: without the script no
        // diagnostics output may be created.
        if (::stat((diag + "/zeb_diag_out_" + p + ".txt").c_str(), &st) == 0) return 2;
        auto e = drain(fd);
        // The begin and end entries are replaced by a single one with the core file location. The
        // size is tested first, so the indexes after it stay in range.
        if (e.size() != 3 || e[1].text != sigsegv_string || e[2].text != ZEBCore_File_Location) return 3;
        return 0;
    });
    EXPECT_EQ(0, rc) << "see the numbered checks in the test body";
}

namespace {
// The hooks are plain function pointers and cannot capture, so the admin messages are collected in
// a global.
std::vector<std::string> g_admin;
// The tests pass ordinary C strings cast to MsgStruct*, and this casts them back; the struct's own
// layout is not used here.
const char* textOf(MsgStruct* m) { return reinterpret_cast<const char*>(m); }
void admin(s32 sev, s32 cat, s32 id, const char* text) {
    g_admin.push_back(std::to_string(sev) + "/" + std::to_string(cat) + "/" + std::to_string(id) + ":" + text);
}
}  // namespace

TEST(ReportEvent, OnlyCriticalErrorAndNtEventReachTheAdminMessage) {
    zebplat::EventReportHooks h{textOf, nullptr, admin};
    zebplat::setEventReportHooks(h);
    const char* text = "disk 100% full";
    MsgStruct* msg = reinterpret_cast<MsgStruct*>(const_cast<char*>(text));
    // Severities 2, -1 and 4 must be filtered out before the admin hook is reached.
    TAQReportEvent(2, 5, msg);
    TAQReportEvent(-1, 5, msg);
    TAQReportEvent(4, 5, msg);
    EXPECT_TRUE(g_admin.empty());
    TAQReportEvent(1, 77, msg);
    TAQReportEvent(0, 78, msg);
    TAQReportEvent(41, 79, msg);
    // Severity 1 would pass the filter, but a null message reports nothing, so the count stays at
    // three.
    TAQReportEvent(1, 80, nullptr);
    ASSERT_EQ(3u, g_admin.size());
    // Each '%' is doubled, so that the text survives later use as a format. The 25 is the category
    // handed to the hook, followed by the event id.
    EXPECT_EQ("1/25/77:disk 100%% full", g_admin[0]);
    EXPECT_EQ("0/25/78:disk 100%% full", g_admin[1]);
    EXPECT_EQ("41/25/79:disk 100%% full", g_admin[2]);
    // Doubling turns 3000 characters into 6000, more than the copy can hold. The message is then
    // dropped as a whole, not cut short.
    std::string huge(3000, '%');
    g_admin.clear();
    TAQReportEvent(1, 1, reinterpret_cast<MsgStruct*>(const_cast<char*>(huge.c_str())));
    EXPECT_TRUE(g_admin.empty()) << "a copy that does not fit is not reported";
    // Hooks are process-wide, so they are cleared again to keep later tests from reaching these
    // functions.
    zebplat::setEventReportHooks(zebplat::EventReportHooks{nullptr, nullptr, nullptr});
}
