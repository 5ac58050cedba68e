// Running commands through the shell: background, foreground with status,
// pipes, the time limit, processes by exact name and daemonizing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PlatformLog.h"
#include "StandinRecords.h"
#include "TAQProcess.h"
#include "TestSupport.h"

using zebtest::ArgVector;
using zebtest::TempDir;

namespace {

// The steady clock only moves forward, so setting the system time during a test cannot distort the
// bounds checked with this. The cast drops the fraction: 1999.9 ms gives 1999.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// A call that waited would take at least the 3000 ms of the sleep, so the bound of 2000 ms tells
// the two cases apart and still leaves a loaded machine time to start the shell.
TEST(CreateProcess, BackgroundReturnsAtOnceWithOne) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, TAQCreateProcess("sleep", "3", 0, 0, nullptr, nullptr, nullptr));
    EXPECT_LT(elapsedMs(start), 2000) << "a background command must not be waited for";
}

// "exit" exists only as a shell builtin, so a status of 1 also shows that the text goes through a
// shell. The fourth argument picks the mode: 1 waits for the command, 0 runs it in the background.
TEST(CreateProcess, ForegroundExitStatusIsTheCommands) {
    EXPECT_EQ(1, TAQCreateProcessExitStatus("exit", "1", 0, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, TAQCreateProcessExitStatus("true", nullptr, 0, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(42, TAQCreateProcessExitStatus("sh", "-c 'exit 42'", 0, 1, nullptr, nullptr, nullptr));
    // In the background the status is that of the shell, which returned at once.
    EXPECT_EQ(0, TAQCreateProcessExitStatus("exit", "1", 0, 0, nullptr, nullptr, nullptr));
}

// The shell expands $$ to its own process id, so it kills itself and leaves no exit status to
// report. The status call then gives -1, while the plain call still gives 1 because it reports the
// start, not the outcome.
TEST(CreateProcess, ShellKilledBySignalGivesMinusOne) {
    EXPECT_EQ(-1, TAQCreateProcessExitStatus("kill", "-9 $$", 0, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, TAQCreateProcess("kill", "-9 $$", 0, 1, nullptr, nullptr, nullptr))
        << "the shell was started and waited for";
}

// The shell itself starts well and then ends with 127, its standard status for a command it cannot
// find. That keeps this case apart from the -1 of a shell killed by a signal.
TEST(CreateProcess, ShellThatCannotRunTheCommandReportsItsStatus) {
    EXPECT_EQ(127, TAQCreateProcessExitStatus("/nonexistent/program", nullptr, 0, 1, nullptr, nullptr, nullptr));
}

TEST(CreateProcess, ForegroundWaitsForTheCommand) {
    TempDir dir;
    std::string marker = dir.file("done");
    // The argument text carries a second shell command. The marker appears only after the sleep
    // has ended, so a call that returned early would find it missing.
    std::string args = "0.3; touch " + marker;
    EXPECT_EQ(1, TAQCreateProcess("sleep", args.c_str(), 0, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ::access(marker.c_str(), F_OK)) << "the foreground command had not finished on return";
}

// A command text runs whole or not at all: 4095 characters (with the " &"
// of a background run) is the most that fits the command buffer.
TEST(CreateProcess, CommandTextLongerThan4095CharactersIsRefused) {
    TempDir dir;
    ASSERT_TRUE(zebtest::installStandin("record_argv.pl", dir.path(), "rec"));
    std::string log = dir.file("log");
    ASSERT_EQ(0, ::mkdir(log.c_str(), 0755));
    ::setenv("ZEB_STANDIN_LOG", log.c_str(), 1);
    std::string program = dir.file("rec");
    // The text is the program, a blank, the argument word "x...x" and the
    // quoted word "end" that a cut would lose first.
    auto argsOfText = [&](size_t textLen) {
        // The text is program + blank + fill + 6 characters for the blank, the two quotes and the
        // word end. With a 20-character program path and a text of 4095, fill is 4095 - 20 - 1 - 6
        // = 4068. textLen must be at least the program length plus 7, or the unsigned subtraction
        // wraps.
        size_t fill = textLen - program.size() - 1 - std::string(" \"end\"").size();
        return std::string(fill, 'x') + " \"end\"";
    };
    // The cases sit on both sides of each limit. In the foreground 4095 fits and 4096 does not. In
    // the background the added " &" takes two characters, so 4093 is the last length that fits,
    // and 4095, fine in the foreground, is refused.
    struct {
        size_t textLen;
        s32 coroutine;
        bool runs;
    } cases[] = {
        {4095, 1, true}, {4096, 1, false}, {4093, 0, true}, {4094, 0, false}, {4095, 0, false}, {9000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.textLen) + " characters, coroutine " +
                     std::to_string(c.coroutine));
        // The word after the sh -c script becomes $0, so the directory path reaches rm quoted.
        // Emptying the directory keeps the calls recorded for one case out of the count of the
        // next.
        zebtest::runProgram({"/bin/sh", "-c", "rm -f \"$0\"/*", log});
        captureLogLines();
        std::string args = argsOfText(c.textLen);
        // Both entry points get the same text, which is why a case expects two recorded calls when
        // it runs and two logged refusals when it does not.
        s32 started = TAQCreateProcess(program.c_str(), args.c_str(), 0, c.coroutine, nullptr, nullptr, nullptr);
        s32 status = TAQCreateProcessExitStatus(program.c_str(), args.c_str(), 0, c.coroutine, nullptr, nullptr,
                                                nullptr);
        size_t refusals = 0;
        // Each comparison adds 0 or 1, so the sum is the number of captured lines that contain the
        // message. The lines are counted before the capture is released.
        for (const auto& l : g_lines) refusals += l.text.find("Command not run") != std::string::npos;
        releaseLogLines();
        // A background call returns before its command has finished, so the records may arrive
        // later than the return and have to be waited for.
        auto calls = zebtest::waitForStandinCalls(log, "rec", c.runs ? 2 : 0);
        if (c.runs) {
            EXPECT_EQ(1, started);
            EXPECT_EQ(0, status);
            ASSERT_EQ(2u, calls.size());
            // Taking the 6 characters of the quoted end word off the arguments leaves the run of
            // x. The recorded word is end without quotes, since the shell removed them.
            for (const auto& call : calls)
                EXPECT_EQ((ArgVector{"rec", std::string(args.size() - 6, 'x'), "end"}), call);
            EXPECT_EQ(0u, refusals);
        } else {
            EXPECT_EQ(0, started) << "a refused command was reported as started";
            EXPECT_EQ(-1, status);
            EXPECT_TRUE(calls.empty()) << "a command too long for the buffer ran anyway";
            EXPECT_EQ(2u, refusals) << "each refusal is logged";
        }
    }
    ::unsetenv("ZEB_STANDIN_LOG");
}

TEST(CreateProcess, BackgroundTextTheShellCannotParseIsNotStarted) {
    captureLogLines();
    // The open quote makes the shell fail while it parses, before anything is put in the
    // background. That gives the caller a failure it can see at once, unlike a command that fails
    // later.
    EXPECT_EQ(0, TAQCreateProcess("echo", "\"unterminated", 0, 0, nullptr, nullptr, nullptr));
    bool logged = false;
    // Or-ing with the earlier value keeps a match found on one line from being overwritten by the
    // lines after it.
    for (const auto& l : g_lines) logged = logged || l.text.find("Command not started") != std::string::npos;
    releaseLogLines();
    EXPECT_TRUE(logged);
    // In the foreground the shell was started and waited for; its status tells the rest.
    EXPECT_EQ(1, TAQCreateProcess("echo", "\"unterminated", 0, 1, nullptr, nullptr, nullptr));
    // The status 2 comes from the shell, which could not parse the text; echo did not run.
    EXPECT_EQ(2, TAQCreateProcessExitStatus("echo", "\"unterminated", 0, 1, nullptr, nullptr, nullptr));
}

TEST(FormCmd, CommandBlankArguments) {
    char buf[64];
    // The class "RT" and the priority 5 leave no trace in the text; only the command, one blank
    // and the arguments go into it.
    EXPECT_TRUE(TAQFormCmd(buf, sizeof buf, "RT", 5, "ls", "-l /tmp"));
    EXPECT_STREQ("ls -l /tmp", buf);
    // Null arguments count as empty, yet the blank after the command is still written.
    EXPECT_TRUE(TAQFormCmd(buf, sizeof buf, nullptr, 0, "ls", nullptr));
    EXPECT_STREQ("ls ", buf);
    // "abc def" is 7 characters plus the terminator, exactly 8 bytes. One more letter needs 9 and
    // the result turns false.
    char exact[8];
    EXPECT_TRUE(TAQFormCmd(exact, sizeof exact, nullptr, 0, "abc", "def"));
    EXPECT_STREQ("abc def", exact);
    EXPECT_FALSE(TAQFormCmd(exact, sizeof exact, nullptr, 0, "abc", "defg")) << "a cut text must be reported";
    // Six bytes hold five characters and the terminator, so "abcdef" is cut to "abcde" but stays
    // terminated. The word "abcde" alone fits, yet with its blank it needs 7 bytes, so that call
    // reports a cut too.
    char small[6];
    EXPECT_FALSE(TAQFormCmd(small, sizeof small, nullptr, 0, "abcdef", "x"));
    EXPECT_STREQ("abcde", small);
    EXPECT_FALSE(TAQFormCmd(small, sizeof small, nullptr, 0, "abcde", nullptr)) << "the blank did not fit";
}

TEST(CreateProcessID, ReturnsThePidOfTheFinishedChild) {
    TempDir dir;
    std::string out = dir.file("pid");
    // The shell replaces $$ with its own process id, so the file names the very process whose id
    // the call must return. Reading the file without polling works because the call waits for the
    // child.
    std::string args = "$$ > " + out;
    s32 pid = TAQCreateProcessID("echo", args.c_str(), 0, 1, nullptr, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::to_string(pid) + "\n", zebtest::readFile(out));
}

TEST(CreateProcessID, TextTooLongIsRefused) {
    TempDir dir;
    std::string out = dir.file("ran");
    // "true " and the 4100 x already make 4105 characters, past the 4095 that fit, whatever the
    // length of the temporary path. The refusal gives -1 instead of a process id.
    std::string args = std::string(4100, 'x') + "; touch " + out;
    EXPECT_EQ(-1, TAQCreateProcessID("true", args.c_str(), 0, 1, nullptr, nullptr));
    EXPECT_NE(0, ::access(out.c_str(), F_OK)) << "a cut text ran";
}

TEST(PipedProcess, CollectsOutputAndStatus) {
    char* out = nullptr;
    // The error pointer and the status start with values the call must replace, so the checks for
    // null and 0 cannot pass on leftovers. The error pointer must not be dereferenced or freed
    // before the call has reset it.
    char* err = reinterpret_cast<char*>(1);
    s32 code = -5;
    // The doubled backslashes leave \n in the text for the shell's printf to turn into line ends.
    // The command is a local array because the parameter takes a writable char pointer.
    char cmd[] = "printf 'one\\ntwo\\nthree\\n'";
    EXPECT_EQ(0, TAQCreatePipedProcess(cmd, out, err, code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(nullptr, err);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("one\ntwo\nthree\n", out);
    // The output buffer belongs to the caller and is released with the array form of delete.
    delete[] out;
}

// The status is the raw value from wait, not the exit code: on Linux, exit 3 arrives as 3 * 256 =
// 768. Callers need WIFEXITED and WEXITSTATUS to read it. Output written before the failure is
// still handed over.
TEST(PipedProcess, ExitStatusIsTheWaitStatus) {
    char* out = nullptr;
    char* err = nullptr;
    s32 code = 0;
    char cmd[] = "echo partial; exit 3";
    s32 rc = TAQCreatePipedProcess(cmd, out, err, code);
    EXPECT_EQ(code, rc);
    ASSERT_TRUE(WIFEXITED(code));
    EXPECT_EQ(3, WEXITSTATUS(code));
    EXPECT_STREQ("partial\n", out);
    delete[] out;
}

TEST(PipedProcess, LargeOutputArrivesWhole) {
    char* out = nullptr;
    char* err = nullptr;
    s32 code = 1;
    // 100000 bytes are more than the 65536 a Linux pipe holds by default, so the command can
    // finish only if its output is read while it runs. tr turns the zero bytes into letters,
    // otherwise strlen would stop at the first one.
    char cmd[] = "head -c 100000 /dev/zero | tr '\\0' a";
    TAQCreatePipedProcess(cmd, out, err, code);
    EXPECT_EQ(0, code);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(100000u, std::strlen(out));
    delete[] out;
}

TEST(PipedProcess, OutputArrivesWhenStandardInputAndOutputAreClosed) {
    // The pipe then takes descriptors 0 and 1 itself.
    pid_t pid = ::fork();
    // The descriptors are closed in a forked child so that the test runner keeps its own. The
    // child leaves through _exit with its verdict as the status, which skips the runner's exit
    // handlers and any buffered output copied by the fork.
    if (pid == 0) {
        ::close(0);
        ::close(1);
        char* out = nullptr;
        char* err = nullptr;
        s32 code = -1;
        char cmd[] = "echo hi";
        TAQCreatePipedProcess(cmd, out, err, code);
        bool ok = code == 0 && out && std::strcmp(out, "hi\n") == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the command's output or status was lost";
}

TEST(PipedProcess, ScriptPastTheTimeLimitIsKilledAndFails) {
    // The limit is shared by the whole process, so it is put back before the checks; later tests
    // would otherwise run with one second.
    s32 saved = zebplat::scriptTimeLimit();
    zebplat::setScriptTimeLimit(1);
    char* out = nullptr;
    char* err = nullptr;
    s32 code = 0;
    char cmd[] = "echo started; sleep 30; echo never";
    auto start = std::chrono::steady_clock::now();
    TAQCreatePipedProcess(cmd, out, err, code);
    long long took = elapsedMs(start);
    zebplat::setScriptTimeLimit(saved);
    // With a limit of 1 second and a sleep of 30, any bound in between proves the kill; 10 seconds
    // leaves room for a slow machine.
    EXPECT_LT(took, 10000);
    EXPECT_NE(0, code) << "a killed script must count as failed";
    EXPECT_TRUE(WIFSIGNALED(code) && WTERMSIG(code) == SIGKILL);
    // Output collected before the kill is kept, and the echo after the sleep does not run.
    EXPECT_STREQ("started\n", out);
    delete[] out;
}

TEST(PipedProcess, TimeLimitKillsWhatTheScriptStarted) {
    // Without a terminal on standard input (as in the daemon) the script runs
    // in its own process group, which the time limit kills as a whole.
    int savedIn = ::dup(0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(devnull);
    TempDir dir;
    std::string pidFile = dir.file("grandchild");
    s32 saved = zebplat::scriptTimeLimit();
    zebplat::setScriptTimeLimit(1);
    // The single quotes leave $$ to the inner shell, and exec turns that shell into sleep under
    // the same process id, so the file names the sleeping grandchild. The wait keeps the outer
    // script alive until the limit strikes.
    std::string text = "sh -c 'echo $$ > " + pidFile + "; exec sleep 30' & wait";
    char* out = nullptr;
    char* err = nullptr;
    s32 code = 0;
    TAQCreatePipedProcess(const_cast<char*>(text.c_str()), out, err, code);
    zebplat::setScriptTimeLimit(saved);
    ::dup2(savedIn, 0);
    ::close(savedIn);
    delete[] out;
    EXPECT_NE(0, code);
    std::string pid = zebtest::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    // This drops the line end that echo wrote, which would otherwise become part of the /proc
    // path.
    pid.pop_back();
    // Gone, or a zombie waiting for its new parent.
    bool alive = false;
    // The kill and the clean-up by the new parent take a moment, so the state is polled up to 50
    // times at 20 ms, about one second.
    for (int i = 0; i < 50; ++i) {
        std::string stat = zebtest::readFile("/proc/" + pid + "/stat");
        // The program name stands in parentheses and may itself contain one, so the search runs
        // from the end. The state letter follows two places later: in "12 (sleep) Z" the
        // parenthesis is at 9 and the Z at 11. An empty text finds no parenthesis and counts as
        // gone.
        size_t close = stat.rfind(')');
        alive = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
        if (!alive) break;
        ::usleep(20000);
    }
    EXPECT_FALSE(alive) << "the script's own child survived the time limit";
}

// The time limit also covers foreground commands without a pipe. The result is -1, as for a shell
// killed by a signal, and not the raw wait status the piped call gives.
TEST(ShellRunner, ForegroundCommandPastTheTimeLimitIsKilled) {
    s32 saved = zebplat::scriptTimeLimit();
    zebplat::setScriptTimeLimit(1);
    auto start = std::chrono::steady_clock::now();
    s32 status = TAQCreateProcessExitStatus("sleep", "30", 0, 1, nullptr, nullptr, nullptr);
    long long took = elapsedMs(start);
    zebplat::setScriptTimeLimit(saved);
    EXPECT_EQ(-1, status);
    EXPECT_LT(took, 10000);
}

TEST(Priority, ValidTexts) {
    // One leading sign is allowed but needs at least one digit after it, and nothing else may
    // stand in the text, not even a leading blank. Null is invalid like the empty text.
    struct {
        const char* text;
        s32 valid;
    } cases[] = {{"+5", 1}, {"12", 1}, {"-3", 1}, {"0", 1}, {"-", 0}, {"+", 0}, {"", 0}, {"5a", 0}, {"x5", 0}, {" 5", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.valid, TAQValidatePriorityStr(c.text)) << "\"" << c.text << "\"";
    EXPECT_EQ(0, TAQValidatePriorityStr(nullptr));
}

TEST(Priority, RangesOfTheClasses) {
    char rt[] = "RT", ts[] = "ts", other[] = "FX";
    // The limits are asked from the system because they differ between platforms. On Linux they
    // are 99 for SCHED_RR and 0 for SCHED_OTHER, so the default checked next for RT is 97.
    int rtMax = sched_get_priority_max(SCHED_RR), tsMax = sched_get_priority_max(SCHED_OTHER);
    EXPECT_EQ(rtMax - 2, TAQValidatePriorityValue(rt, nullptr));
    EXPECT_EQ(tsMax, TAQValidatePriorityValue(ts, nullptr));
    // A value above the range is lowered to the maximum, both in the result and through the
    // pointer: on Linux 1000 becomes 99 for RT and 0 for ts. The class name is accepted in lower
    // case too, and an unknown or null class gives 0.
    s32 p = 1000;
    EXPECT_EQ(rtMax, TAQValidatePriorityValue(rt, &p));
    EXPECT_EQ(rtMax, p);
    p = 1000;
    EXPECT_EQ(tsMax, TAQValidatePriorityValue(ts, &p));
    EXPECT_EQ(tsMax, p);
    p = 7;
    EXPECT_EQ(0, TAQValidatePriorityValue(other, &p));
    EXPECT_EQ(0, TAQValidatePriorityValue(nullptr, &p));
}

TEST(Priority, UnsupportedClassLeavesErrorUnsetWithoutLog) {
    // The pointer starts as a non-null dummy, so the check shows that the call itself clears it.
    MsgStruct* err = reinterpret_cast<MsgStruct*>(8);
    TAQSetClassAndPriority(nullptr, "5", &err);
    EXPECT_EQ(nullptr, err);
}

TEST(ProcessesByName, KillMatchesTheProgramNameExactly) {
    TempDir dir;
    // The test's own process id makes the name unique, so the counts and the kill cannot touch
    // programs of another run. The symlink lets sleep run under that name.
    std::string name = "zebkill" + std::to_string(::getpid());
    std::string prog = dir.file(name);
    ASSERT_EQ(0, ::symlink("/bin/sleep", prog.c_str()));

    // The target sleeps for only 60 seconds, so the blocking waitpid further down ends even if the
    // kill does not reach it.
    pid_t target = ::fork();
    if (target == 0) {
        ::execl(prog.c_str(), name.c_str(), "60", (char*)nullptr);
        ::_exit(127);
    }
    // A process whose command line only contains the name must survive.
    pid_t bystander = ::fork();
    if (bystander == 0) {
        ::execl("/usr/bin/perl", "perl", "-e", "sleep 60", name.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    // And one whose name merely starts with it.
    std::string longer = dir.file(name + "x");
    ASSERT_EQ(0, ::symlink("/bin/sleep", longer.c_str()));
    pid_t prefixed = ::fork();
    if (prefixed == 0) {
        ::execl(longer.c_str(), (name + "x").c_str(), "60", (char*)nullptr);
        ::_exit(127);
    }
    // Wait until the three have started their programs.
    for (int i = 0; i < 250 && (TAQGetProcessCount(name.c_str(), nullptr) != 1 ||
                                TAQGetProcessCount((name + "x").c_str(), nullptr) != 1);
         ++i)
        ::usleep(20000);
    ::usleep(100000);

    EXPECT_EQ(1, TAQGetProcessCount(name.c_str(), nullptr));
    EXPECT_EQ(1, TAQKillProcessByName(name.c_str()));

    int status;
    ASSERT_EQ(target, ::waitpid(target, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // With WNOHANG a result of 0 means that the child exists and has not ended. Both survivors are
    // then killed and reaped so that they do not outlast the test.
    EXPECT_EQ(0, ::waitpid(bystander, &status, WNOHANG)) << "a process that only mentions the name was killed";
    EXPECT_EQ(0, ::waitpid(prefixed, &status, WNOHANG)) << "a process with a longer name was killed";
    ::kill(bystander, SIGKILL);
    ::kill(prefixed, SIGKILL);
    ::waitpid(bystander, &status, 0);
    ::waitpid(prefixed, &status, 0);
}

// No match is -1 for the kill but a plain 0 for the count.
TEST(ProcessesByName, NoMatchGivesMinusOne) {
    EXPECT_EQ(-1, TAQKillProcessByName("no-such-program-zeb"));
    EXPECT_EQ(-1, TAQKillProcessByName(nullptr));
    EXPECT_EQ(0, TAQGetProcessCount("no-such-program-zeb", nullptr));
}

TEST(ProcessesByName, HostileNameIsNeverInterpreted) {
    TempDir dir;
    std::string marker = dir.file("pwned");
    // The name holds two ways to create the marker, a second command and a command substitution.
    // If any shell saw the name as text, the marker would exist at the end.
    std::string name = "x; touch " + marker + "; $(touch " + marker + ")";
    EXPECT_EQ(-1, TAQKillProcessByName(name.c_str()));
    std::string tmp = dir.file("count");
    // The second argument is a path: the count goes there as a line of text and is returned as
    // well.
    EXPECT_EQ(0, TAQGetProcessCount(name.c_str(), const_cast<char*>(tmp.c_str())));
    EXPECT_EQ("0\n", zebtest::readFile(tmp));
    EXPECT_NE(0, ::access(marker.c_str(), F_OK));
}

TEST(ProcessRunning, ReportsRunningEndedAndErrors) {
    pid_t pid = ::fork();
    // The child lives for 300 ms, long enough for the first query to find it running, and the 600
    // ms pause before the second query outlasts it.
    if (pid == 0) {
        ::usleep(300000);
        ::_exit(7);
    }
    s32 running = -1, code = -1, err = -1;
    EXPECT_EQ(1, TAQIsProcessRunning(pid, &running, &code, &err));
    EXPECT_EQ(1, running);
    EXPECT_EQ(0, err);
    ::usleep(600000);
    EXPECT_EQ(1, TAQIsProcessRunning(pid, &running, &code, &err));
    EXPECT_EQ(0, running);
    EXPECT_EQ(7, code);
    // The query that reported the exit code also reaped the child, so the code can be fetched once
    // only. Asking again gives the result 0, the state 2 and ECHILD.
    EXPECT_EQ(0, TAQIsProcessRunning(pid, &running, &code, &err));
    EXPECT_EQ(2, running);
    EXPECT_EQ(ECHILD, err);
}

TEST(Daemonize, ChildBecomesSessionLeaderOnDevNull) {
    TempDir dir;
    std::string report = dir.file("report");
    pid_t pid = ::fork();
    // The call ends the process that makes it and goes on in a new one, so it runs in a forked
    // child instead of the test runner.
    if (pid == 0) {
        TAQDaemonize();
        // Only the daemon gets here.
        char line[256];
        struct stat st0, st1, st2, nul;
        ::stat("/dev/null", &nul);
        ::fstat(0, &st0);
        ::fstat(1, &st1);
        ::fstat(2, &st2);
        // st_rdev names the device behind a descriptor, so equal numbers mean that all three
        // standard descriptors lead to /dev/null.
        bool onNull = st0.st_rdev == nul.st_rdev && st1.st_rdev == nul.st_rdev && st2.st_rdev == nul.st_rdev;
        std::snprintf(line, sizeof line, "%d %d", onNull ? 1 : 0, ::getsid(0) == ::getpid() ? 1 : 0);
        // The rename makes the report appear under its final name in one step, so the polling test
        // cannot read a half-written file.
        zebtest::writeFile(report + ".tmp", line);
        ::rename((report + ".tmp").c_str(), report.c_str());
        ::_exit(0);
    }
    int status;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the parent leaves with status 0";
    // The daemon is not a child of the test and cannot be waited for, so its report is polled for
    // up to 200 * 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && ::access(report.c_str(), F_OK) != 0; ++i) ::usleep(20000);
    EXPECT_EQ("1 1", zebtest::readFile(report));
}

namespace {
// A log that has not opened its file yet: lines go nowhere.
void swallow(zebplat::LogKind, s32, s32, s32, const char*, const char*, u32, const char*) {}
}  // namespace

TEST(Daemonize, FailedForkExitsWithStatusOneAndSaysWhy) {
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    // A process limit of the current count makes fork fail with EAGAIN.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::close(p[1]);
        // The braces clear every hook before write is set. As that hook drops its lines, the
        // message can reach the test only through standard error, which is the pipe here.
        zebplat::LogHooks h{};
        h.write = swallow;
        zebplat::setLogHooks(h);
        // Linux does not apply the process limit to root, so the child gives up root before
        // setting it. Status 99 keeps a failed setuid apart from the 1 expected of the daemon
        // call.
        if (::setuid(65534) != 0) ::_exit(99);
        struct rlimit rl = {0, 0};
        ::setrlimit(RLIMIT_NPROC, &rl);
        TAQDaemonize();
        ::_exit(0);
    }
    ::close(p[1]);
    // The test closes its own write end before reading; with that end still open, read would not
    // see the end of the data after the child is gone.
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)n);
    ::close(p[0]);
    int status;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    // (The sanitizer build may add its own complaint about the process limit.)
    std::string want = "Cannot start the daemon process: fork failed: " + std::string(std::strerror(EAGAIN)) + "\n";
    // Searching backwards from position 0 tests only whether the text begins with the message, so
    // later lines are allowed. A mismatch gives npos.
    EXPECT_EQ(0u, err.rfind(want, 0)) << err;
}

TEST(Pipes, WriteReadAndNonBlockingPeek) {
    s32 r = -1, w = -1, err = 0;
    ASSERT_EQ(1, TAQCreatePipe(&r, &w, &err));
    char buf[16];
    s32 n = -1;
    // With 0 as the second argument an empty pipe is no error and does not block: the call
    // succeeds with a length of 0.
    EXPECT_EQ(1, TAQReadPipe(r, 0, buf, sizeof buf, &n, &err));
    EXPECT_EQ(0, n);
    char msg[] = "hello";
    s32 written = 0;
    // Only the 5 letters are sent, without a terminator. The string comparison after the read
    // holds because the reading side ends the text itself.
    EXPECT_EQ(1, TAQWritePipe(w, msg, 5, &written, &err));
    EXPECT_EQ(5, written);
    EXPECT_EQ(0, err);
    EXPECT_EQ(1, TAQReadPipe(r, 0, buf, sizeof buf, &n, &err));
    EXPECT_EQ(5, n);
    EXPECT_STREQ("hello", buf);
    s32 dup = -1;
    EXPECT_EQ(1, TAQDuplicateHandle(w, &dup, 0, &err));
    EXPECT_NE(w, dup);
    // A descriptor that is not open gives 0 and the system's error number, so callers must look at
    // the result before using the duplicate.
    EXPECT_EQ(0, TAQDuplicateHandle(-1, &dup, 0, &err));
    EXPECT_EQ(EBADF, err);
    ::close(dup);
    ::close(r);
    ::close(w);
}

TEST(Signals, HoldAndReleaseChangeTheBlockedSet) {
    TAQSighold(SIGUSR2);
    sigset_t cur;
    // With a null new set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_TRUE(sigismember(&cur, SIGUSR2));
    // The mask is saved while the signal is still blocked, so the saved copy must contain it.
    // Saving after the release would make the check fail.
    TAQSaveDefMask();
    EXPECT_TRUE(sigismember(TAQGetDefMask(), SIGUSR2));
    TAQSigrelse(SIGUSR2);
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_FALSE(sigismember(&cur, SIGUSR2));
}

TEST(ProcessTimes, Format) {
    char buf[128];
    TAQGetProcessTimes(buf, sizeof buf);
    // Both numbers start negative, which no real time is. sscanf returns 2 only if both times
    // stand in the expected layout.
    double u = -1, s = -1;
    EXPECT_EQ(2, std::sscanf(buf, "user time\t%lf seconds\nsystem time\t%lf seconds\n", &u, &s)) << buf;
    EXPECT_GE(u, 0);
}

TEST(SnmpCommand, WordsInOrderWithCommunitySetting) {
    TempDir dir;
    ASSERT_TRUE(zebtest::installStandin("record_argv.pl", dir.path(), "trapsend"));
    std::string bin = dir.file("trapsend");
    setenv("ZEB_STANDIN_LOG", dir.path().c_str(), 1);
    // The first pass leaves the setting alone and so checks the default community; the second sets
    // one with a dollar sign, a blank and a quote, which must survive the shell as part of one
    // word.
    for (const std::string& community : {std::string("quorra"), std::string("c$o m'm")}) {
        if (community != "quorra") zebplat::setSnmpCommunity(community.c_str());
        EXPECT_STREQ(community.c_str(), zebplat::snmpCommunity());
        char* cmd = nullptr;
        char ip[] = "10.1.2.3";
        char trap[] = "disk \"full\"; $(reboot) `x` 100%";
        TAQCreateSnmpCommand(&cmd, const_cast<char*>(bin.c_str()), 162, ip, 77, trap);
        ASSERT_NE(nullptr, cmd);
        EXPECT_EQ(0, TAQCreateProcessExitStatus(cmd, nullptr, 0, 1, nullptr, nullptr, nullptr));
        delete[] cmd;
        auto calls = zebtest::standinCalls(dir.path(), "trapsend");
        ASSERT_EQ(1u, calls.size());
        // The port and the community are joined to their option letters, and the empty entries
        // must arrive as empty words. If the quoting lost them, every word after them would move
        // forward. The trap text comes last, with its quotes and substitutions untouched.
        ArgVector want = {"trapsend", "-p162", "-c" + community, "10.1.2.3", "", "", "6", "77", "", "1.3.6.1.4.1",
                          "octetstringascii", trap};
        EXPECT_EQ(want, calls[0]);
        zebtest::runProgram({"/bin/sh", "-c", "rm -f " + dir.path() + "/trapsend.*"});
    }
    // The community is a process-wide setting, so the default is restored for later tests.
    zebplat::setSnmpCommunity("quorra");
    unsetenv("ZEB_STANDIN_LOG");
}

TEST(SnmpCommand, LongTextWithQuotesStaysWhole) {
    TempDir dir;
    ASSERT_TRUE(zebtest::installStandin("record_argv.pl", dir.path(), "trapsend"));
    std::string bin = dir.file("trapsend");
    // Every character needs an escape, so the quoted text is twice as long.
    std::string trap(5000, '"');
    char ip[] = "10.1.2.3";
    char* cmd = nullptr;
    TAQCreateSnmpCommand(&cmd, const_cast<char*>(bin.c_str()), 162, ip, 1, const_cast<char*>(trap.c_str()));
    ASSERT_NE(nullptr, cmd);
    std::string text = cmd;
    delete[] cmd;
    ::setenv("ZEB_STANDIN_LOG", dir.path().c_str(), 1);
    // The text is longer than 10000 characters, more than TAQCreateProcess accepts, so it goes
    // straight to a shell.
    EXPECT_EQ(0, zebtest::runProgram({"/bin/sh", "-c", text}));
    ::unsetenv("ZEB_STANDIN_LOG");
    auto calls = zebtest::standinCalls(dir.path(), "trapsend");
    ASSERT_EQ(1u, calls.size());
    ASSERT_EQ(12u, calls[0].size());
    // The trap text is the last of the 12 words, at index 11. It must come back as the 5000 bare
    // quotes, with the escapes removed by the shell.
    EXPECT_EQ(trap, calls[0][11]);
}
