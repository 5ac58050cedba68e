// Files, directories, record locks, environment, time and system identity.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TAQEnv.h"
#include "TAQFile.h"
#include "TAQIdentity.h"
#include "TAQTime.h"
#include "TestSupport.h"

using zebtest::TempDir;

namespace {

// Names that must reach "mkdir" and "cp" as one literal word each.
const std::vector<std::string> kHostileNames = {
    "two words", "it's", "\"double\"", "$HOME", "${PATH}", "$(touch pwned)", "`touch pwned`", "a;touch pwned",
    "a && b", "a|b", "back\\slash", "trail\\", "new\nline", "*", "~", "-dash", "!bang", "\\$escaped", "tab\there",
    "#hash", "x>y", "'single'", "%d%s",
};

bool g_debugOn = false;
// The tag is ignored, so one switch turns debug output on or off for all tags.
bool debugQuery(s32) { return g_debugOn; }

// Collects log lines in g_lines for the duration of one test. The debug switch goes back to off
// afterwards, so no test inherits it from the one before.
class CapturedLog : public ::testing::Test {
protected:
    void SetUp() override { captureLogLines(debugQuery); }
    void TearDown() override {
        releaseLogLines();
        g_debugOn = false;
    }
};

// Names come in directory order, unsorted, without the two dot entries. A directory that cannot be
// opened gives an empty list, the same as an empty one.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace

TEST(Files, OpenWriteSeekReadTruncate) {
    TempDir dir;
    std::string name = dir.file("f");
    s32 fd = -1, err = -1;
    // The directory is new, so the call has to create the file, and it has to open it for both
    // reading and writing for the steps below.
    TAQOpenFile(name.c_str(), 1, 0, 0, 1, 1, 0, 0600, &fd, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, err);
    char data[] = "0123456789";
    s32 n = 0;
    // The return value is a success flag, and the byte count comes back separately in n.
    EXPECT_EQ(1, TAQWriteFile(fd, data, 10, &n, nullptr, &err));
    EXPECT_EQ(10, n);
    EXPECT_EQ(0, err);
    s64 pos = -1;
    // Offset 4 in "0123456789" is the digit 4, so the next three bytes are "456". The zeroed
    // buffer supplies the terminator for the comparison.
    EXPECT_EQ(0, TAQSetFilePosition(fd, 4, SEEK_SET, &pos, &err));
    EXPECT_EQ(4, pos);
    char buf[16] = {};
    EXPECT_EQ(1, TAQReadFile(fd, buf, 3, &n, nullptr, &err));
    EXPECT_EQ(3, n);
    EXPECT_STREQ("456", buf);
    EXPECT_EQ(0, TAQTruncateFile(fd, 2, &err));
    TAQCloseFile(fd);
    // Truncation cut the ten bytes to two. The size is looked up by name, so it works after the
    // close.
    EXPECT_EQ(2, TAQGetFileSize(const_cast<char*>(name.c_str())));

    // Exclusive creation of an existing file fails with the error number.
    TAQOpenFile(name.c_str(), 1, 0, 1, 0, 0, 1, 0600, &fd, &err);
    // fd still held the number of the closed file, so a failed open has to overwrite it with -1.
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EEXIST, err);
    // A bad descriptor: read gives 0 with the error, write still 1 with it.
    EXPECT_EQ(0, TAQReadFile(-1, buf, 1, &n, nullptr, &err));
    EXPECT_EQ(EBADF, err);
    EXPECT_EQ(1, TAQWriteFile(-1, buf, 1, &n, nullptr, &err));
    EXPECT_EQ(EBADF, err);
}

TEST(Files, ChecksFollowTheModeBits) {
    TempDir dir;
    std::string f = dir.file("exe");
    zebtest::writeFile(f, "x");
    char* fp = const_cast<char*>(f.c_str());
    char* dp = const_cast<char*>(dir.path().c_str());
    EXPECT_EQ(1, TAQCheckFile(fp));
    EXPECT_EQ(0, TAQCheckFileExecute(fp));
    ::chmod(f.c_str(), 0700);
    EXPECT_EQ(1, TAQCheckFileExecute(fp));
    // Directories carry execute bits as well, so the check has to look at the file type and not
    // only at the mode.
    EXPECT_EQ(0, TAQCheckFileExecute(dp)) << "a directory is not an executable file";
    EXPECT_EQ(1, TAQCheckDir(dir.path().c_str()));
    EXPECT_EQ(0, TAQCheckDir(f.c_str()));
    EXPECT_EQ(1, TAQCheckDirWrite(dp));
    ::chmod(dir.path().c_str(), 0500);
    // An access() test would still grant root write permission on a 0500 directory, so the answer
    // has to come from the mode bits. The mode is restored right after.
    EXPECT_EQ(0, TAQCheckDirWrite(dp));
    ::chmod(dir.path().c_str(), 0700);
    std::string missing = dir.file("missing");
    EXPECT_EQ(0, TAQCheckFile(const_cast<char*>(missing.c_str())));
    // -1 keeps a missing file apart from an empty one, whose size is 0.
    EXPECT_EQ(-1, TAQGetFileSize(const_cast<char*>(missing.c_str())));
    EXPECT_EQ(-1, TAQGetFileSize(nullptr));
}

TEST(Files, DeleteMoveAndRealPath) {
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    zebtest::writeFile(a, "1");
    s32 err = -1;
    EXPECT_EQ(0, TAQMoveFile(a.c_str(), b.c_str(), &err));
    EXPECT_EQ(0, err);
    // The first move took the source away, so repeating it must fail with ENOENT even though the
    // destination exists.
    EXPECT_EQ(-1, TAQMoveFile(a.c_str(), b.c_str(), &err));
    EXPECT_EQ(ENOENT, err);
    char out[PATH_MAX];
    std::string twisted = dir.path() + "/./b";
    EXPECT_EQ(0, TAQRealPath(twisted.c_str(), out, 0));
    char real[PATH_MAX];
    // The temporary directory may itself lie behind a symbolic link, so the expected path comes
    // from realpath instead of the text of b.
    ASSERT_NE(nullptr, ::realpath(b.c_str(), real));
    EXPECT_STREQ(real, out);
    EXPECT_EQ(0, TAQDeleteFile(b.c_str(), &err));
    EXPECT_EQ(-1, TAQDeleteFile(b.c_str(), &err));
    EXPECT_EQ(ENOENT, err);
    EXPECT_EQ(-1, TAQDeleteFile(nullptr, &err));
    std::string sub = dir.file("sub");
    ::mkdir(sub.c_str(), 0700);
    EXPECT_EQ(0, TAQRemoveDir(sub.c_str(), &err));
    EXPECT_EQ(0, TAQCheckDir(sub.c_str()));
}

TEST(Files, MakeDirAndCopyTakeEveryNameLiterally) {
    TempDir dir;
    // A shell command hidden in a name would run in the working directory. Moving there makes a
    // stray "pwned" file land where the check after the loop looks for it.
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    zebtest::writeFile(dir.file("source"), "content");
    for (const auto& n : kHostileNames) {
        // The added last component makes the call create a missing parent too. The prefixes d_ and
        // c_ keep the directory and the copy for one name from colliding.
        std::string path = dir.path() + "/d_" + n + "/inner";
        EXPECT_EQ(0, TAQMakeDir(path.c_str())) << n;
        EXPECT_EQ(1, TAQCheckDir(path.c_str())) << "directory not created for name [" << n << "]";
        std::string target = dir.path() + "/c_" + n;
        s32 err = -1;
        EXPECT_EQ(0, TAQCopyFile(const_cast<char*>(dir.file("source").c_str()), const_cast<char*>(target.c_str()),
                                 0, &err))
            << n;
        EXPECT_EQ(0, err);
        EXPECT_EQ("content", zebtest::readFile(target)) << "copy missing for name [" << n << "]";
    }
    // A name starting with "-" is a name, not an option.
    std::string dashed = "-p";
    // Passed as a relative name on purpose: with the directory in front, the path would start with
    // a slash and the dash would prove nothing.
    EXPECT_EQ(0, TAQMakeDir(dashed.c_str()));
    EXPECT_EQ(1, TAQCheckDir((dir.path() + "/-p").c_str()));
    EXPECT_NE(0, ::access((dir.path() + "/pwned").c_str(), F_OK)) << "a name was run as a command";
    // The working directory is shared by the whole process, so the tests that follow must not
    // inherit this temporary one.
    ASSERT_EQ(0, ::chdir("/"));
}

TEST(Files, MakeDirReportsADirectoryItCouldNotMake) {
    TempDir dir;
    zebtest::writeFile(dir.file("plain"), "x");
    ::mkdir(dir.file("there").c_str(), 0755);
    // The expected value serves two checks: 0 requires that a directory exists afterwards, and -1
    // that there is none under that name, even if a regular file is.
    struct Case {
        const char* what;
        std::string path;
        s32 expected;
    } cases[] = {
        {"below a regular file", dir.file("plain") + "/sub", -1},
        {"the name of a regular file", dir.file("plain"), -1},
        {"an existing directory", dir.file("there"), 0},
        {"a new directory and its parent", dir.file("new") + "/sub", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, TAQMakeDir(c.path.c_str())) << c.what;
        EXPECT_EQ(c.expected == 0 ? 1 : 0, TAQCheckDir(c.path.c_str())) << c.what;
    }
}

TEST(Files, CopyWithFlagRefreshesOnlyAnExistingDestination) {
    TempDir dir;
    std::string src = dir.file("s"), dst = dir.file("d");
    zebtest::writeFile(src, "new");
    s32 err = 0;
    // With the flag set, a missing destination is an error and not a reason to create it. The same
    // call succeeds once the file exists.
    EXPECT_EQ(-1, TAQCopyFile(const_cast<char*>(src.c_str()), const_cast<char*>(dst.c_str()), 1, &err));
    EXPECT_EQ(ENOENT, err);
    zebtest::writeFile(dst, "old");
    EXPECT_EQ(0, TAQCopyFile(const_cast<char*>(src.c_str()), const_cast<char*>(dst.c_str()), 1, &err));
    EXPECT_EQ("new", zebtest::readFile(dst));
}

TEST_F(CapturedLog, LockFileBadOperation) {
    TempDir dir;
    int fd = ::open(dir.file("l").c_str(), O_RDWR | O_CREAT, 0600);
    s32 err = 0;
    EXPECT_EQ(-1, TAQLockFile(fd, 3, &err));
    // 22 is EINVAL: operation 3 is turned down as an argument, whether or not debugging is on.
    EXPECT_EQ(22, err);
    EXPECT_TRUE(g_lines.empty()) << "debug line written while its tag is off";
    g_debugOn = true;
    // The same call with the switch on must fail in the same way and now write exactly one debug
    // line.
    EXPECT_EQ(-1, TAQLockFile(fd, 3, &err));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(zebplat::LogKind::Debug, g_lines[0].kind);
    EXPECT_EQ("TAQLockFile(" + std::to_string(fd) + ") - bad op(3)", g_lines[0].text);
    ::close(fd);
}

TEST(Files, SecondProcessIsRefusedThenWaits) {
    TempDir dir;
    std::string name = dir.file("lock");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    s32 err = -1;
    ASSERT_EQ(0, TAQLockFile(fd, TAQ_LOCK_EXCL_NOWAIT, &err));
    EXPECT_EQ(0, err);

    // The pipe tells the parent when the child is about to block, so the parent's delay starts at
    // a known point.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t pid = ::fork();
    if (pid == 0) {
        // Record locks belong to a process and are not inherited through fork, so the child
        // competes with its parent for the same file.
        int cfd = ::open(name.c_str(), O_RDWR);
        s32 e = 0;
        // POSIX allows either error number for a lock held by another process.
        if (TAQLockFile(cfd, TAQ_LOCK_EXCL_NOWAIT, &e) != -1 || (e != EAGAIN && e != EACCES)) ::_exit(2);
        // An exclusive lock keeps out shared ones too, so this request must also be refused.
        if (TAQLockFile(cfd, TAQ_LOCK_SHARED_NOWAIT, &e) != -1) ::_exit(3);
        // Timed from before the parent is told, so a slow start here cannot
        // shorten the measured wait.
        auto t0 = std::chrono::steady_clock::now();
        (void)!::write(ready[1], "r", 1);
        // This call blocks until the parent drops its lock, which it does about 400 ms after
        // reading the byte. Requiring only 200 ms leaves room for scheduling.
        if (TAQLockFile(cfd, TAQ_LOCK_EXCL_WAIT, &e) != 0 || e != 0) ::_exit(4);
        auto waited = std::chrono::steady_clock::now() - t0;
        ::_exit(waited >= std::chrono::milliseconds(200) ? 0 : 5);
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    ::usleep(400000);
    // Closing any descriptor of the file releases the process's lock.
    int other = ::open(name.c_str(), O_RDONLY);
    ::close(other);
    int status;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: second lock 8 not refused, 3: shared lock granted, 4: waiting lock "
                                         "failed, 5: waiting lock did not wait";
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(Files, UnlockReleases) {
    TempDir dir;
    std::string name = dir.file("lock");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    s32 err;
    // Any lock left over, even a shared one, would refuse the child's exclusive request below, so
    // that request proves that the unlock took effect.
    ASSERT_EQ(0, TAQLockFile(fd, TAQ_LOCK_SHARED_WAIT, &err));
    EXPECT_EQ(0, TAQUnlockFile(fd, &err));
    pid_t pid = ::fork();
    if (pid == 0) {
        // The attempt needs another process, because a process never conflicts with its own record
        // locks.
        int cfd = ::open(name.c_str(), O_RDWR);
        s32 e;
        ::_exit(TAQLockFile(cfd, TAQ_LOCK_EXCL_NOWAIT, &e) == 0 ? 0 : 1);
    }
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    ::close(fd);
}

TEST_F(CapturedLog, MoveDirTsLeavesEmptyDirectoryInPlace) {
    TempDir dir;
    std::string d = dir.file("diag");
    ::mkdir(d.c_str(), 0700);
    // The trailing slashes have to be dropped before the directory is examined. An empty one
    // counts as success and is not renamed.
    EXPECT_EQ(0, TAQMoveDirTs(const_cast<char*>((d + "///").c_str())));
    EXPECT_EQ(1, TAQCheckDir(d.c_str()));
    // Exactly one entry with the old name shows that no time-stamped copy appeared beside it.
    EXPECT_EQ(std::vector<std::string>{"diag"}, entries(dir.path()));
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(0, TAQMoveDirTs(nullptr));
    char slashes[] = "///";
    // A path of slashes alone leaves no name to work on. Like null and a missing directory, it
    // gives 0 and not an error.
    EXPECT_EQ(0, TAQMoveDirTs(slashes));
    std::string missing = dir.file("missing");
    EXPECT_EQ(0, TAQMoveDirTs(const_cast<char*>(missing.c_str())));
}

TEST_F(CapturedLog, MoveDirTsRenamesWithTimeStamp) {
    TempDir dir;
    std::string d = dir.file("diag");
    ::mkdir(d.c_str(), 0700);
    // One file makes the directory non-empty, which is what triggers the rename.
    zebtest::writeFile(d + "/core", "x");
    // Reading the clock before and after the call gives a range for the stamp, so a second that
    // ends in between cannot fail the test.
    time_t before = ::time(nullptr);
    std::string arg = d + "/";
    EXPECT_EQ(0, TAQMoveDirTs(const_cast<char*>(arg.c_str())));
    time_t after = ::time(nullptr);
    auto names = entries(dir.path());
    ASSERT_EQ(1u, names.size());
    ASSERT_EQ(0u, names[0].rfind("diag.", 0)) << names[0];
    // "diag." is five characters long, so everything from index 5 on is the time:
    // "diag.1700000000" yields 1700000000.
    long stamp = std::stol(names[0].substr(5));
    EXPECT_GE(stamp, (long)before);
    EXPECT_LE(stamp, (long)after);
    EXPECT_EQ("x", zebtest::readFile(dir.path() + "/" + names[0] + "/core"));
    // A successful rename leaves exactly one line, an administrator message of note severity that
    // names the new path.
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(zebplat::LogKind::Admin, g_lines[0].kind);
    EXPECT_EQ(52564, g_lines[0].number);
    EXPECT_EQ(zebplat::SEV_NOTE, g_lines[0].sev);
    EXPECT_EQ("Diagnostics directory moved to " + dir.path() + "/" + names[0] +
                  ", please check its contents and contact Kestrove Support",
              g_lines[0].text);
}

TEST_F(CapturedLog, MoveDirTsReportsAFailedRename) {
    TempDir dir;
    std::string d = dir.file("diag");
    ::mkdir(d.c_str(), 0700);
    zebtest::writeFile(d + "/core", "x");
    // Root ignores directory permissions: a read-only bind mount refuses the rename.
    int rc = zebtest::runInPrivateMounts({}, [&]() {
        // The directory must be a mount point of its own before it can be made read-only, hence
        // two mounts. Codes 10 and 11 mean that the set-up failed, and 1 to 3 that a check did.
        if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0) return 10;
        if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 11;
        g_lines.clear();
        // A failed rename returns -1, and the message says that the directory stays in use under
        // its old name.
        if (TAQMoveDirTs(const_cast<char*>(d.c_str())) != -1) return 1;
        if (g_lines.size() != 1 || g_lines[0].number != 53020) return 2;
        if (g_lines[0].text != "Cannot rename directory " + d + " (reusing it)") return 3;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(Env, SetEmptyAndUnset) {
    char buf[16];
    // Filling the buffer first makes sure that the empty string found later was written by the
    // call and was not there by chance.
    std::memset(buf, 'z', sizeof buf);
    ::setenv("ZEB_TEST_EMPTY", "", 1);
    EXPECT_EQ(0, TAQGetenv("ZEB_TEST_EMPTY", buf, sizeof buf));
    EXPECT_STREQ("", buf);
    ::unsetenv("ZEB_TEST_UNSET");
    std::memset(buf, 'z', sizeof buf);
    // Set but empty and not set both leave an empty string, so only the return value tells them
    // apart: 0 against -1.
    EXPECT_EQ(-1, TAQGetenv("ZEB_TEST_UNSET", buf, sizeof buf));
    EXPECT_STREQ("", buf);
    // Static because putenv places the caller's string itself in the environment, so the storage
    // has to outlive the call.
    static char entry[] = "ZEB_TEST_PUT=a long value here";
    EXPECT_EQ(0, TAQPutenv(entry));
    EXPECT_EQ(0, TAQGetenv("ZEB_TEST_PUT", buf, sizeof buf));
    // Sixteen bytes hold fifteen characters and the terminator. The longer value is cut there and
    // the call still returns 0.
    EXPECT_STREQ("a long value he", buf) << "the copy is bounded";
    ::unsetenv("ZEB_TEST_PUT");
}

TEST(Time, FormatIsBoundedTo128) {
    char buf[200];
    std::memset(buf, 'q', sizeof buf);
    EXPECT_EQ(0, TAQTime(buf, sizeof buf));
    size_t len = std::strlen(buf);
    // Ten characters of date, a space, eight of time and a trailing space make 20.
    EXPECT_EQ(20u, len);
    EXPECT_EQ(' ', buf[len - 1]);
    int y, mo, d, h, mi, s;
    EXPECT_EQ(6, std::sscanf(buf, "%d/%d/%d %d:%d:%d ", &y, &mo, &d, &h, &mi, &s));
    // The call was told that the buffer has 200 bytes, yet byte 128, the first beyond the limit,
    // must keep its filler.
    EXPECT_EQ('q', buf[128]) << "wrote past 128 bytes";
    char small[10];
    EXPECT_EQ(0, TAQTime(small, sizeof small));
    // Ten bytes cannot hold the full text, but the result must still be terminated inside the
    // buffer.
    EXPECT_LT(std::strlen(small), sizeof small);
}

TEST(Time, ElapsedUnitsWrapAndStayComparable) {
    // 49.7 days is 2^32 ms: the value wraps and unsigned differences stay right.
    s64 wrapSec = 4294967;  // 4294967000 ms
    u32 before = zebplat::elapsedUnits(wrapSec, 0, 1000);
    u32 after = zebplat::elapsedUnits(wrapSec + 1, 0, 1000);
    EXPECT_EQ(4294967000u, before);
    // 4294968000 ms exceeds 2^32 = 4294967296 by 704. The unsigned difference 704 - 4294967000
    // wraps back to the true 1000.
    EXPECT_EQ(704u, after);
    EXPECT_EQ(1000u, (u32)(after - before));
    // 234999999 ns are 234.99 ms. Fractions are dropped and not rounded, so the sum is 1234 and
    // not 1235.
    EXPECT_EQ(1234u, zebplat::elapsedUnits(1, 234999999, 1000));
    EXPECT_EQ(5u, zebplat::elapsedUnits(5, 999999999, 1));
    u32 a = TAQGetElapsedTime(1000);
    ::usleep(50000);
    u32 b = TAQGetElapsedTime(1000);
    // Slightly below the 50 ms sleep to allow for truncation, while the wide upper limit tolerates
    // a busy machine.
    EXPECT_GE((u32)(b - a), 45u);
    EXPECT_LT((u32)(b - a), 5000u);
}

TEST(Time, PerfTimer) {
    taq_perf_timer_t t;
    // The 0x55 filler makes any field that the init call leaves alone show up as a non-zero value.
    std::memset(&t, 0x55, sizeof t);
    TAQPerfTimerInit(&t);
    EXPECT_TRUE(t.init);
    EXPECT_EQ(0, t.start.tv_sec);
    t.start = {10, 500000};
    t.end = {12, 250000};
    // 12.25 s - 10.5 s is 1.75 s. The end has fewer microseconds than the start, so the
    // subtraction must handle a negative part. true asks for seconds and false for microseconds.
    EXPECT_DOUBLE_EQ(1.75, TAQPerfTimerVal(&t, true));
    EXPECT_DOUBLE_EQ(1750000.0, TAQPerfTimerVal(&t, false));
    TAQPerfTimerStart(&t);
    TAQPerfTimerEnd(&t);
    EXPECT_GE(TAQPerfTimerVal(&t, false), 0.0);
}

TEST(Identity, SystemNamesAndInfo) {
    struct utsname u;
    ASSERT_EQ(0, ::uname(&u));
    char buf[256];
    EXPECT_EQ(buf, TAQGetSystemName(buf, sizeof buf));
    EXPECT_STREQ(u.nodename, buf);
    // Without a buffer the name comes in newly allocated memory that the caller must release with
    // delete[].
    char* own = TAQGetSystemName(nullptr, 0);
    EXPECT_STREQ(u.nodename, own);
    delete[] own;
    char info[1024];
    TAQGetSysInfo(info, sizeof info);
    EXPECT_EQ(std::string("Linux:") + u.nodename + "," + u.version + "," + u.release + "," + u.machine, info);
    TAQGetSystemInfo(info, sizeof info);
    EXPECT_EQ(std::string("m: ") + u.machine + ", sys: " + u.sysname + ", r: " + u.release, info);
    char* proc = TAQGetProcName();
    ASSERT_NE(nullptr, proc);
    std::string comm = zebtest::readFile("/proc/self/comm");
    // The kernel ends comm with a newline, which is cut off. It also shortens long names, so the
    // comparison uses this file and not the program's path.
    EXPECT_EQ(comm.substr(0, comm.size() - 1), proc);
    delete[] proc;
}

TEST(Identity, NodeNameInsideUtsNamespace) {
    int rc = zebtest::runInPrivateMounts({}, [] {
        // The new namespace has a host name of its own, so changing it here does not rename the
        // machine.
        if (::unshare(CLONE_NEWUTS) != 0) return 10;
        if (::sethostname("alpha", 5) != 0) return 11;
        char info[512];
        TAQGetSysInfo(info, sizeof info);
        if (std::strncmp(info, "Linux:alpha,", 12) != 0) return 1;
        char* dom = TAQGetDomainName();
        // The comparison is stored first because the string has to be freed before the function
        // returns.
        bool ok = dom && std::strcmp(dom, "alpha") == 0;
        delete[] dom;
        return ok ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
}

TEST(Identity, UserOfTheRealId) {
    // The value is the real user id itself, not a yes or no: root gives 0 and user 1000 gives
    // 1000, so it must not be read as a truth value.
    EXPECT_EQ((s32)::getuid(), TAQIsUserRoot());
    char* login = TAQGetUserLoginName();
    ASSERT_NE(nullptr, login);
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(nullptr, pw);
    EXPECT_STREQ(pw->pw_name, login);
    delete[] login;
    char* home = nullptr;
    // The path is allocated for the caller, who frees it with delete[] as done below. A null
    // target is refused with -1.
    EXPECT_EQ(0, get_user_homedir(&home));
    EXPECT_STREQ(pw->pw_dir, home);
    char* pass = nullptr;
    EXPECT_EQ(0, get_passfile(&pass));
    EXPECT_EQ(std::string(home) + "/.taqoneprofile", pass);
    delete[] home;
    delete[] pass;
    EXPECT_EQ(-1, get_user_homedir(nullptr));
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    char name[64];
    // A pipe is a valid open descriptor but no terminal, so the failure comes from its type and
    // not from a bad number.
    EXPECT_EQ(-1, TAQTtyName(fds[0], name, sizeof name));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Paths, AgentNamesAndBasename) {
    char out[64];
    TAQMakeAgentName("/opt/x", "Mount", out, sizeof out);
    EXPECT_STREQ("/opt/x/bin/Mount/MountAgent", out);
    TAQMakeHBAgentName("/opt/x", "Hb", out, sizeof out);
    EXPECT_STREQ("/opt/x/bin/hb/Hb/HbAgent", out);
    TAQMakeAgentXML("/opt/x", "Mount", out, sizeof out, 1);
    EXPECT_STREQ("/opt/x/bin/Mount/Mount.xml", out);
    // The last argument decides whether "bin" and the agent's name are inserted as directories: 1
    // gives "/p/bin/N/NAgent" and 0 gives "/p/NAgent".
    TAQMakeAgentNameFromDir("/p", "N", out, sizeof out, 1);
    EXPECT_STREQ("/p/bin/N/NAgent", out);
    TAQMakeAgentNameFromDir("/p", "N", out, sizeof out, 0);
    EXPECT_STREQ("/p/NAgent", out);
    char tiny[8];
    TAQMakeAgentName("/opt/x", "Mount", tiny, sizeof tiny);
    // Eight bytes hold the seven characters of "/opt/x/" and the terminator, so a path that is too
    // long is cut off but stays terminated.
    EXPECT_STREQ("/opt/x/", tiny);
    char path[] = "/a/b/c";
    EXPECT_STREQ("c", TAQBasename(path));
    char cwd[PATH_MAX];
    TAQGetCurDir(cwd, sizeof cwd);
    char real[PATH_MAX];
    EXPECT_STREQ(::getcwd(real, sizeof real), cwd);
}
