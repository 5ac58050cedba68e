/*
 * Log lines are written into an in-memory ring and dumped to a file, which is read back and
 * compared. A global environment enables the capture and registers the main thread once for the
 * whole run, so the ring, its sequence counter and the dump file are shared: tests search for
 * texts of their own or first fill all 1024 slots. Other threads are captured only while
 * registered. Tests that may crash, or need other log settings, run in a forked child, and the
 * parent checks its exit status and its dump.
 */
#include "FFDC.h"
#include "Log.h"
#include "LogTestEnv.h"
#include "MsgStruct.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TAQAssert.h"

namespace {

class FfdcEnv : public LogTestEnv {
public:
    FfdcEnv() : LogTestEnv("ffdctest") {}
    void started() override
    {
        Log::enable_ffdc();
        // The last argument leaves sequence numbers out of the dump;
        // RegistrationAndSequenceNumbers relies on this first choice.
        ASSERT_EQ(Log::register_for_ffdc(FFDC_ROLE_QIRV, "ffdcproc", dir->path().c_str(), false), 0);
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new FfdcEnv);

// The name contains the process id, so in the parent this gives the parent's file. A child that
// registers anew writes under its own id, and its test builds that path from the fork result.
std::string dumpPath()
{
    return FfdcEnv::dir->path() + "/FFDC_ZEB_" + std::to_string(getpid()) + "_ffdcproc.log";
}

// A directory that cannot be opened gives an empty list. Names starting with a dot are left out.
std::vector<std::string> filesIn(const std::string& d)
{
    std::vector<std::string> out;
    DIR* dp = opendir(d.c_str());
    while (dirent* e = dp ? readdir(dp) : nullptr)
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    if (dp)
        closedir(dp);
    return out;
}

// Keeps one string per captured line: the file's header and the indented second lines with the
// source position carry no [FFDC] mark and fall away.
std::vector<std::string> capturedLines(const std::string& dump)
{
    std::vector<std::string> out;
    std::istringstream in(dump);
    std::string l;
    while (std::getline(in, l))
        if (l.find("[FFDC]") != std::string::npos)
            out.push_back(l);
    return out;
}

TEST(Ffdc, LineFormats)
{
    Log::write_ffdc(DBG_NETWORK1, "probe", "net.cpp", 17, LOG_DEBUG_LINE, 25, 0, "T");
    MsgStruct* m = Log::process_args("broken %s", "x");
    // The printed number joins category and message id: (25 << 16) + 11086 = 1638400 + 11086 =
    // 1649486.
    Log::write_ffdc(SEV_ERR, "act", "grp.cpp", 5, 0, 25, 11086, m);
    // The caller still owns m after the write. It is gone before the dump, so the ring cannot rely
    // on the pointer.
    delete m;
    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_QIRV, false), 0);
    std::string dump = zebtest::readFile(dumpPath());
    std::string tid = std::to_string(static_cast<unsigned>(pthread_self()));
    std::regex dbg("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  \\[FFDC\\] \\[" + tid +
                   "\\] TAQ DBG_NETWORK1 T\n\tnet.cpp:probe\\[17\\]\n");
    std::regex err("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  \\[FFDC\\] \\[" + tid +
                   "\\] TAQ ERROR 1649486 broken x\n\tgrp.cpp:act\\[5\\]\n");
    EXPECT_TRUE(std::regex_search(dump, dbg)) << dump;
    EXPECT_TRUE(std::regex_search(dump, err)) << dump;
    EXPECT_EQ(dump.rfind("#\n# Log File Name:     " + dumpPath() + "\n# System:       ", 0), 0u) << dump;
}

// A debug call site keeps its format and a copy of its arguments; the dump
// must show exactly what the formatter would have made of them at the call.
#define EXPECT_CAPTURED_AS_PRINTF(expected, ...)                                  \
    do {                                                                          \
        char want_[4096];                                                         \
        snprintf(want_, sizeof want_, __VA_ARGS__);                               \
        expected.push_back(std::string(" TAQ DBG_MSG ") + want_ + "\n\t" __FILE__ ":"); \
        ZEB_DBG(DBG_MSG, __VA_ARGS__);                                            \
    } while (0)

enum Colour { RED = 3 };

TEST(Ffdc, DebugCallSiteRendersLikePrintf)
{
    std::vector<std::string> expected;
    char name[32] = "grp_web";
    // Long, yet within want_ and the 4 KB of a line, so the number printed after it must still
    // appear.
    std::string big(3000, 'x');
    const char* volatile noneHidden = nullptr;  // not known to be null at compile time
    const char* none = noneHidden;
    // Has no NUL: the precisions 3 and 2 in the format used with it must also limit the copying of
    // the argument.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    short sh = -7;
    unsigned char uc = 200;
    EXPECT_CAPTURED_AS_PRINTF(expected, "plain text without conversions");
    EXPECT_CAPTURED_AS_PRINTF(expected, "group %s state %d", name, 4);
    EXPECT_CAPTURED_AS_PRINTF(expected, "[%5d|%-6s|%06.2f|%x|%#o|%c|%%]", 42, "ab", 3.14159, 255u, 8, 'Z');
    EXPECT_CAPTURED_AS_PRINTF(expected, "longs %ld %lu %lld %llu %zu", -5L, 6UL, -7LL, 8ULL, sizeof(long));
    EXPECT_CAPTURED_AS_PRINTF(expected, "stars [%*d] [%-*s]", 6, 12, 5, "ab");
    EXPECT_CAPTURED_AS_PRINTF(expected, "small %hd %hhu %d %d %Lf", sh, uc, RED, true, 2.5L);
    EXPECT_CAPTURED_AS_PRINTF(expected, "null %s end", none);
    EXPECT_CAPTURED_AS_PRINTF(expected, "cut [%.*s] [%.2s]", 3, unterminated, unterminated);
    EXPECT_CAPTURED_AS_PRINTF(expected, "pointer %p", static_cast<void*>(name));
    volatile int counter = 0;
    EXPECT_CAPTURED_AS_PRINTF(expected, "pointers %p %p", &counter, nullptr);
    EXPECT_CAPTURED_AS_PRINTF(expected, "long %s tail %d", big.c_str(), 9);
    // The copy is taken at the call: later changes of the argument do not show.
    std::strcpy(name, "changed");
    big.assign(3000, 'y');

    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_QIRV, false), 0);
    std::string dump = zebtest::readFile(dumpPath());
    // A failure message shows the dump around the first place where the text's first 22 characters
    // occur. If those are missing too, find gives npos, and std::min keeps substr from throwing.
    for (const std::string& e : expected)
        EXPECT_NE(dump.find(e), std::string::npos) << "missing: " << e.substr(0, 60) << "\nnear: " << dump.substr(std::min(dump.size(), dump.find(e.substr(0, 22))), 120);
    EXPECT_EQ(dump.find("changed"), std::string::npos);
    EXPECT_EQ(dump.find(std::string(100, 'y')), std::string::npos);
}

// A line keeps at most 4 KB; a text of any length given for "%s" is read no
// further than that: here it has no end before memory that may not be read.
TEST(Ffdc, LongTextIsReadOnlyAsFarAsTheLineHolds)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // At least twice the 4 KB a line holds, and a multiple of the page size so that mprotect gets
    // an aligned address. With 4096-byte pages both terms are 8192.
    const size_t len = 2 * page > 8192 ? 2 * page : 8192;
    char* area = static_cast<char*>(mmap(nullptr, len + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(area, 'x', len);
    // The text runs right up to this page, so reading one byte too many raises a signal, which
    // then ends only the child.
    ASSERT_EQ(mprotect(area + len, page, PROT_NONE), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        ZEB_DBG(DBG_MSG, "huge [%s] after %d", area, 7);
        // _exit skips the test framework and all destructors and hands the dump's result to the
        // parent.
        _exit(Log::dump_ffdc(FFDC_ROLE_QIRV, false));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    munmap(area, len + page);
    ASSERT_TRUE(WIFEXITED(status)) << "the capture read past the text's end (signal " << WTERMSIG(status) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string dump = zebtest::readFile(dumpPath());  // named when the process registered
    size_t at = dump.find(" TAQ DBG_MSG huge [");
    ASSERT_NE(at, std::string::npos) << dump;
    size_t from = at + std::strlen(" TAQ DBG_MSG huge ["), xs = 0;
    while (from + xs < dump.size() && dump[from + xs] == 'x')
        xs++;
    // The dump's own line prefix takes some of the line's room.
    EXPECT_GT(xs, 3500u);
    EXPECT_LT(xs, Log::FFDC_TEXT_BYTES);
    EXPECT_EQ(dump.find("after 7"), std::string::npos);
}

TEST(Ffdc, ThreadRegisteredLaterCapturesFromThen)
{
    // The join comes before the dump, so all three attempts are over by then. Null for name and
    // directory is accepted here, as the file was already named by the first registration. Only
    // the middle line falls between registering and unregistering.
    std::thread([] {
        Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, "late thread before");
        ASSERT_EQ(Log::register_for_ffdc(FFDC_ROLE_QIRV, nullptr, nullptr, false), 0);
        ZEB_DBG(DBG_MSG, "late thread after %d", 1);
        ASSERT_EQ(Log::unregister_for_ffdc(), 0);
        ZEB_DBG(DBG_MSG, "late thread gone %d", 2);
    }).join();
    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_QIRV, false), 0);
    std::string dump = zebtest::readFile(dumpPath());
    EXPECT_EQ(dump.find("late thread before"), std::string::npos);
    EXPECT_NE(dump.find("DBG_MSG late thread after 1"), std::string::npos);
    EXPECT_EQ(dump.find("late thread gone"), std::string::npos);
}

TEST(Ffdc, RingKeepsTheLast1024InOrder)
{
    for (int i = 0; i < 1500; ++i)
        Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, ("ring " + std::to_string(i)).c_str());
    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_MAX, true), 0);
    std::vector<std::string> lines = capturedLines(zebtest::readFile(dumpPath()));
    ASSERT_EQ(lines.size(), 1024u);
    // 1500 lines less 1024 slots leave number 476 as the oldest, so index 0 must hold ring 476 and
    // the last index ring 1499.
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_NE(lines[i].find(" ring " + std::to_string(476 + i)), std::string::npos) << lines[i];
    struct stat st;
    ASSERT_EQ(stat(dumpPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(filesIn(FfdcEnv::dir->path()).size(), 1u);
}

// Every slot of the ring is overwritten several times by lines of lengths
// that grow and shrink around what a slot holds in itself; each of the
// last 1024 must come back as it was written, nothing of an earlier one.
TEST(Ffdc, OverwrittenSlotsShowOnlyTheirNewLine)
{
    // There are eleven lengths and 1024 = 93 * 11 + 1, so a slot moves one step along the list on
    // each pass, for example 10, then 300, then 1000.
    const size_t lengths[] = {10, 300, 1000, 250, 40, 2000, 193, 191, 3500, 600, 0};
    const int total = 3 * 1024 + 5;
    std::vector<std::string> want;
    for (int i = 0; i < total; ++i) {
        size_t len = lengths[i % (sizeof lengths / sizeof lengths[0])];
        // The fill letter also changes from pass to pass in a slot, since 1024 % 26 is 10, and the
        // bar marks the end; left-over characters would therefore show.
        std::string text = "slot " + std::to_string(i) + " " + std::string(len, static_cast<char>('a' + i % 26)) + "|";
        if (i % 3 == 0) {
            Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, text.c_str());
            want.push_back(" TAQ INFO 1638401 " + text);
        } else {
            ZEB_DBG(DBG_MSG, "fmt %d [%s]", i, text.c_str());
            want.push_back(" TAQ DBG_MSG fmt " + std::to_string(i) + " [" + text + "]");
        }
    }
    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_QIRV, false), 0);
    std::vector<std::string> lines = capturedLines(zebtest::readFile(dumpPath()));
    ASSERT_EQ(lines.size(), 1024u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& w = want[want.size() - 1024 + i];
        // Guards the subtraction below, which would wrap for a line shorter than the text. Only
        // the tail is compared, as date and thread id stand before it.
        ASSERT_GE(lines[i].size(), w.size()) << i;
        EXPECT_EQ(lines[i].substr(lines[i].size() - w.size()), w) << "line " << i;
    }
}

// An overwritten line is freed: once short lines have replaced a ring of
// long ones, or lines far shorter, the long ones' memory is back.
TEST(Ffdc, OverwrittenLongLinesGiveTheirMemoryBack)
{
#ifdef ZEB_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps no malloc statistics";
#endif
    // 1024 lines replace the whole ring once, whatever position it starts at.
    auto fill = [](size_t len) {
        std::string text(len, 'x');
        for (int i = 0; i < 1024; ++i)
            Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, text.c_str());
    };
    auto in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
    // Without this the base would count whatever long lines earlier tests left behind.
    fill(10);
    const long base = in_use();
    fill(3000);
    const long held = in_use();
    // 1024 texts of 3000 characters are 3,072,000 bytes. If they were not on the heap, the limits
    // below would prove nothing.
    ASSERT_GT(held - base, 2'500'000L);
    fill(10);
    EXPECT_LT(in_use() - base, 200'000L) << "short lines in the slots of long ones";
    fill(3000);
    // 1024 * 1000 is about 1.02 million bytes, while reused blocks of the 3000-character lines
    // would still hold over three million.
    fill(1000);
    EXPECT_LT(in_use() - base, 1'300'000L) << "lines a third as long in the slots of long ones";
}

TEST(Ffdc, UnregisteredThreadCapturesNothing)
{
    Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, "from main");
    std::thread([] { Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, "from stranger"); }).join();
    ASSERT_EQ(Log::dump_ffdc(FFDC_ROLE_MAX, false), 0);
    std::string dump = zebtest::readFile(dumpPath());
    EXPECT_NE(dump.find("from main"), std::string::npos);
    EXPECT_EQ(dump.find("from stranger"), std::string::npos);
}

TEST(Ffdc, RegistrationAndSequenceNumbers)
{
    EXPECT_EQ(Log::register_for_ffdc(FFDC_ROLE_QIRV, nullptr, nullptr, true), 0);  // twice is fine
    FFDC* f = Log::ffdc_instance();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->print_seqno());  // the first registration decides
    // seqno counts up before it returns, and 0xFFFFFFFD is the last number before it starts again
    // at 0.
    f->set_seqno(0xFFFFFFFCu);
    EXPECT_EQ(f->seqno(), 0xFFFFFFFDu);
    EXPECT_EQ(f->seqno(), 0u);
    EXPECT_EQ(f->seqno(), 1u);
    EXPECT_EQ(f->FFDC_DumpLogs(static_cast<FFDCRoleT>(3), false), 1);  // no buffer for that role
}

TEST(Ffdc, SequenceNumbersOnSourceLines)
{
    zebtest::TempDir seqDir("ffdcseq");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the parent's log state, and an existing registration keeps its
        // settings. Only after destroy and init can it register with sequence numbers turned on,
        // and these then start at 1.
        Log::destroy();
        Log::init(nullptr, nullptr, "ffdcseq");
        Log::enable_ffdc();
        Log::register_for_ffdc(FFDC_ROLE_QIRV, "seqproc", seqDir.path().c_str(), true);
        Log::write_ffdc(SEV_NOTE, "fa", "a.c", 1, 0, 25, 2, "one");
        Log::write_ffdc(SEV_NOTE, "fb", "b.c", 2, 0, 25, 2, "two");
        _exit(Log::dump_ffdc(FFDC_ROLE_QIRV, false));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string dump = zebtest::readFile(seqDir.file("FFDC_ZEB_" + std::to_string(pid) + "_seqproc.log"));
    EXPECT_NE(dump.find(" NOTICE 1638402 one\n\ta.c:fa[1]:1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" NOTICE 1638402 two\n\tb.c:fb[2]:2\n"), std::string::npos) << dump;
}

TEST(Ffdc, DisabledCaptureDumpsNothing)
{
    // Earlier tests may have left a dump here, which must not pass for a new one.
    unlink(dumpPath().c_str());
    Log::disable_ffdc();
    Log::write_ffdc(SEV_INFO, "fn", "f.c", 1, 0, 25, 1, "ignored");
    EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_MAX, false), 0);
    // The switch holds for the whole process, and later tests need it on.
    Log::enable_ffdc();
    struct stat st;
    EXPECT_NE(stat(dumpPath().c_str(), &st), 0);
}

TEST(Ffdc, CrashHandlerDumpsTheRing)
{
    zebtest::TempDir crashDir("ffdccrash");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (chdir(crashDir.path().c_str()) != 0)
            _exit(3);
        // No directory is given at registration, so both the working directory and TAQ_HOME point
        // to crashDir and the file lands there.
        setenv("TAQ_HOME", crashDir.path().c_str(), 1);
        Log::destroy();
        Log::init(nullptr, nullptr, "ffdccrash");
        Log::enable_ffdc();
        Log::register_for_ffdc(FFDC_ROLE_QIRV, "crashproc", nullptr, false);
        ZEB_DBG(DBG_POLICY, "debug line %d while its tag is off", 7);
        signal(SIGSEGV, TAQSegvHandler);
        raise(SIGSEGV);
        // Reached only if the signal does not end the process; then WIFSIGNALED is false and the
        // test fails.
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string path = crashDir.file("FFDC_ZEB_" + std::to_string(pid) + "_crashproc.log");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(zebtest::readFile(path).find("TAQ DBG_POLICY debug line 7 while its tag is off"), std::string::npos);
}

}  // namespace
