// The key = value reader, product paths from the environment, the
// diagnostics directory and the single-instance lock files.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NVList.h"
#include "LogCapture.h"
#include "TAQUtils.h"
#include "TestSupport.h"

using zebtest::TempDir;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {

// A null string value is written as "<null>", because building a std::string from a null pointer
// is undefined. An entry without a value thus stays distinct from one with an empty value.
Entries entriesOf(NVList* list) {
    Entries out;
    for (NVElem* e = list->head(); e; e = e->next()) out.emplace_back(e->name(), e->getstr() ? e->getstr() : "<null>");
    return out;
}

// Copies the entries out before the list is deleted, so nothing returned points into it. A null
// list comes back as one "<null>" pair, which no test can mistake for the empty result of a file
// without entries.
Entries parse(const std::string& content) {
    TempDir dir;
    std::string f = dir.file("zeb.conf");
    zebtest::writeFile(f, content);
    NVList* list = TAQUtils::load_conf_file(f.c_str());
    if (!list) return {{"<null>", ""}};
    Entries e = entriesOf(list);
    delete list;
    return e;
}

// create_diag_dirs changes the working directory of the whole process, so the fixture records it
// before the test and returns to it afterwards. Without that, later tests would start in a
// leftover diagnostics directory.
class CapturedLog : public ::testing::Test {
protected:
    void SetUp() override {
        captureLogLines();
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    }
    void TearDown() override {
        releaseLogLines();
        ::unsetenv("ZEB_DIAG");
        (void)!::chdir(cwd);
    }
    char cwd[PATH_MAX];
};

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, so a missing path also fails a comparison with 0700 or 0600.
mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// getcwd adds no trailing slash, so results are compared with paths written without one, unlike
// the wd buffer that create_diag_dirs fills.
std::string currentDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

// Cases that are easy to break: a value that is blank up to the line end gives no entry, but one
// followed by a comment gives an entry with an empty value. The second '=' belongs to the value,
// as in "K==v". Of keys differing in case alone the first wins and keeps its spelling, so a, B, A,
// b leave a=1 and B=2.
TEST(ConfFile, LinesAndEntries) {
    struct {
        const char* content;
        Entries want;
    } cases[] = {
        {"LOCAL_NAME = node1 # comment\nlocal_name = other\n  \t # only a comment\n", {{"LOCAL_NAME", "node1"}}},
        {"KEY=\nKEY =   \n", {}},
        {"KEY = # nothing\n", {{"KEY", ""}}},
        {"PATH = /a b/c=d\n", {{"PATH", "/a b/c=d"}}},
        {"  spaced key\t=\t value with  blanks \t\r\n", {{"spaced key", "value with  blanks"}}},
        {"= value\n   =x\n", {}},
        {"novalue\nx\n=\n", {}},
        {"#A = 1\n   # B = 2\n", {}},
        {"A=1\r\nB = \"quoted\" \n", {{"A", "1"}, {"B", "\"quoted\""}}},
        {"A = 1#2\nC=3\n", {{"A", "1"}, {"C", "3"}}},
        {"a=1\nB=2\nA=3\nb=4\n", {{"a", "1"}, {"B", "2"}}},
        {"K==v\n", {{"K", "=v"}}},
        {"K=v", {{"K", "v"}}},
        {"", {}},
        {"\n\n\n", {}},
        {"K = a\tb\n", {{"K", "a\tb"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, parse(c.content)) << "input:\n" << c.content;
}

TEST(ConfFile, LongLineIsSplitIntoPieces) {
    // 4095 bytes make the first piece; the rest is read as a line of its own.
    std::string first = "LONG = " + std::string(4095 - 7, 'v');
    // There is no newline after the run of v's. SECOND would end up inside LONG's value if the
    // whole line were read at once, so its own entry proves the split.
    std::string content = first + "SECOND = two\nTHIRD = 3\n";
    Entries e = parse(content);
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ("LONG", e[0].first);
    // "LONG = " takes 7 of the 4095 bytes, which leaves 4088 for the value.
    EXPECT_EQ(std::string(4088, 'v'), e[0].second);
    EXPECT_EQ((std::pair<std::string, std::string>{"SECOND", "two"}), e[1]);
    EXPECT_EQ("THIRD", e[2].first);
}

TEST(ConfFile, KeysCompareWithoutCaseAndValuesAreOwned) {
    TempDir dir;
    std::string f = dir.file("c.conf");
    zebtest::writeFile(f, "HeartBeat_Interval = 30\n");
    NVList* list = TAQUtils::load_conf_file(f.c_str());
    ASSERT_NE(nullptr, list);
    NVElem* e = list->inquire("heartbeat_interval", false);
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("30", e->getstr());
    EXPECT_EQ(0, e->ref()) << "values are owned copies";
    delete list;
    // A missing file and a null path both give a null list, whereas a readable file holding just a
    // comment gives a list with count 0. Callers can tell "no configuration" from "empty
    // configuration".
    EXPECT_EQ(nullptr, TAQUtils::load_conf_file(dir.file("missing").c_str()));
    EXPECT_EQ(nullptr, TAQUtils::load_conf_file(nullptr));
    zebtest::writeFile(f, "# nothing\n");
    list = TAQUtils::load_conf_file(f.c_str());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list->count());
    delete list;
}

TEST(ProductPaths, EnvironmentAndDefaults) {
    struct {
        const char* var;
        char* (*get)();
        const char* def;
        // True for ZEB_SERVICE alone: set to an empty value it still yields "zebd", while the
        // three directory variables return the empty string as it is.
        bool emptyGivesDefault;
    } cases[] = {
        {"ZEB_HOME", TAQUtils::get_home, "/opt/ZELKzeb", false},
        {"ZEB_LOG", TAQUtils::get_log, "/var/ZELKzeb", false},
        {"ZEB_CONF", TAQUtils::get_conf, "/etc/ZELKzeb", false},
        {"ZEB_SERVICE", TAQUtils::get_service, "zebd", true},
    };
    // Three states are tried for each variable: unset, empty, and a value with a space that must
    // come back whole. The getters hand over an array that the caller releases with delete[].
    for (const auto& c : cases) {
        ::unsetenv(c.var);
        char* v = c.get();
        EXPECT_STREQ(c.def, v) << c.var;
        delete[] v;
        ::setenv(c.var, "", 1);
        v = c.get();
        EXPECT_STREQ(c.emptyGivesDefault ? c.def : "", v) << c.var << " set to an empty value";
        delete[] v;
        ::setenv(c.var, "/x y", 1);
        v = c.get();
        EXPECT_STREQ("/x y", v);
        delete[] v;
        ::unsetenv(c.var);
    }
}

TEST(ProductPaths, ConfigurationFilePaths) {
    TempDir dir;
    ::setenv("ZEB_CONF", dir.path().c_str(), 1);
    char buf[4096];
    // Filling the buffer with 'x' makes sure that an empty string seen below was written by the
    // call and was not there beforehand.
    std::memset(buf, 'x', sizeof buf);
    TAQUtils::get_clnt_conf_filepath(buf, sizeof buf);
    EXPECT_STREQ("", buf) << "no file: empty path";
    EXPECT_EQ(nullptr, TAQUtils::load_qirv_conf());
    zebtest::writeFile(dir.file("zeb.conf"), "LOCAL_NAME = n1\n");
    TAQUtils::get_clnt_conf_filepath(buf, sizeof buf);
    EXPECT_EQ(dir.file("zeb.conf"), buf);
    NVList* conf = TAQUtils::load_qirv_conf();
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ((Entries{{"LOCAL_NAME", "n1"}}), entriesOf(conf));
    delete conf;
    // buf still holds the path of zeb.conf here, so the empty result shows that the call clears it
    // when broker_setup.conf is absent.
    TAQUtils::get_brokersetup_conf_filepath(buf, sizeof buf);
    EXPECT_STREQ("", buf);
    // A file without content is enough: the path is given because the file exists, whatever is in
    // it.
    zebtest::writeFile(dir.file("broker_setup.conf"), "");
    TAQUtils::get_brokersetup_conf_filepath(buf, sizeof buf);
    EXPECT_EQ(dir.file("broker_setup.conf"), buf);
    ::unsetenv("ZEB_CONF");
}

TEST_F(CapturedLog, DiagnosticsDirectoryCreatedAndEntered) {
    TempDir dir;
    ::setenv("ZEB_DIAG", dir.path().c_str(), 1);
    char wd[4096] = "";
    EXPECT_EQ(0, TAQUtils::create_diag_dirs("zebd", wd, sizeof wd));
    // The returned path ends in a slash, as a prefix for file names; the same directory read back
    // through currentDir has none.
    std::string want = dir.path() + "/diag/zebd/";
    EXPECT_EQ(want, wd);
    EXPECT_EQ(0700u, modeOf(want));
    EXPECT_EQ(dir.path() + "/diag/zebd", currentDir());
    EXPECT_TRUE(g_lines.empty());

    // An empty directory is reused in place.
    EXPECT_EQ(0, TAQUtils::create_diag_dirs("zebd", wd, sizeof wd));
    // Still no log line after the second call, which tells reuse of an empty directory from the
    // case where a filled one is moved aside and reported.
    EXPECT_TRUE(g_lines.empty());

    // The default module name.
    EXPECT_EQ(0, TAQUtils::create_diag_dirs(nullptr, wd, sizeof wd));
    EXPECT_EQ(dir.path() + "/diag/taqone/", wd);
}

TEST_F(CapturedLog, NonEmptyDiagnosticsDirectoryIsMovedAside) {
    TempDir dir;
    ::setenv("ZEB_DIAG", dir.path().c_str(), 1);
    std::string zebd = dir.path() + "/diag/zebd";
    ASSERT_EQ(0, zebtest::runProgram({"/bin/mkdir", "-p", zebd}));
    // One file is enough to make the directory count as non-empty. The mode is then set to 0755,
    // so finding 0700 later shows that the directory was made anew.
    zebtest::writeFile(zebd + "/stack_1_zebd.txt", "old stack");
    ::chmod(zebd.c_str(), 0755);
    // The old directory gets the time in seconds as its suffix. The clock is read on both sides of
    // the call because the second may change in between.
    time_t before = ::time(nullptr);
    char wd[4096] = "";
    EXPECT_EQ(0, TAQUtils::create_diag_dirs("zebd", wd, sizeof wd));
    time_t after = ::time(nullptr);
    EXPECT_EQ(0700u, modeOf(zebd));
    EXPECT_EQ(zebd, currentDir());
    EXPECT_NE(0, ::access((zebd + "/stack_1_zebd.txt").c_str(), F_OK)) << "the new directory is empty";
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(52564, g_lines[0].number);
    std::string moved;
    // Tries each second of the interval: with before = 1000 and after = 1001 it looks for
    // zebd.1000 and zebd.1001. The file inside is checked, so a directory that merely has a
    // fitting name does not count.
    for (time_t t = before; t <= after; ++t) {
        std::string cand = zebd + "." + std::to_string((long)t);
        if (::access((cand + "/stack_1_zebd.txt").c_str(), F_OK) == 0) moved = cand;
    }
    EXPECT_FALSE(moved.empty()) << "old directory not found under a time suffix";
    EXPECT_EQ("old stack", zebtest::readFile(moved + "/stack_1_zebd.txt"));
}

// A tree that mkdir cannot make (below a regular file) is reported as not
// created when the creation fails, not later at the change of directory.
TEST_F(CapturedLog, DirectoryThatCannotBeMadeFailsAtItsCreation) {
    TempDir dir;
    std::string file = dir.file("plain");
    zebtest::writeFile(file, "x");
    ::setenv("ZEB_DIAG", file.c_str(), 1);
    // The marker text shows that a failed call leaves the caller's buffer as it was.
    char wd[64] = "untouched";
    EXPECT_EQ(-1, TAQUtils::create_diag_dirs("zebd", wd, sizeof wd));
    EXPECT_STREQ("untouched", wd);
    // Has to be fatal, since back() on an empty vector is undefined. The last line is the one
    // examined, so earlier lines may precede it.
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(11086, g_lines.back().number);
    EXPECT_EQ(zebplat::LogKind::Admin, g_lines.back().kind);
    EXPECT_EQ(zebplat::SEV_ERR, g_lines.back().sev);
    // The message names the diag level and not diag/zebd, because that is the first directory
    // below the regular file and the creation already stops there.
    EXPECT_EQ("Exiting because the " + file + "/diag directory cannot be created.", g_lines.back().text);
}

TEST(DiagnosticsDirectory, DefaultLocationInsideAPrivateVar) {
    // The body reports through its return code: 1 the call failed, 2 wrong path, 3 wrong mode, 4
    // wrong working directory. With ZEB_DIAG unset the tree belongs under /var, hence the private
    // mount.
    int rc = zebtest::runInPrivateMounts({"/var"}, [] {
        ::unsetenv("ZEB_DIAG");
        char wd[4096];
        if (TAQUtils::create_diag_dirs("zebd", wd, sizeof wd) != 0) return 1;
        if (std::string(wd) != "/var/ZELKzeb/diag/zebd/") return 2;
        if (modeOf("/var/ZELKzeb/diag/zebd") != 0700) return 3;
        return currentDir() == "/var/ZELKzeb/diag/zebd" ? 0 : 4;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(CapturedLog, ResourceLimitLines) {
    struct rlimit rl;
    ::getrlimit(RLIMIT_CORE, &rl);
    // A known soft limit gives the first line a number to compare with. The hard limit is kept,
    // because an unprivileged process could not raise it again afterwards.
    struct rlimit finite = {1024, rl.rlim_max};
    // setrlimit refuses a soft limit above the hard one, so on a host with a hard limit of, say, 0
    // the soft limit becomes 0 too.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1024) finite.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_CORE, &finite);
    TAQUtils::log_limits();
    ::setrlimit(RLIMIT_CORE, &rl);
    // The old limit is already restored at this point, so a failing assertion cannot leave the
    // changed one to later tests.
    ASSERT_EQ(5u, g_lines.size());
    const char* names[] = {"LIMIT : Core file size limit : ", "LIMIT : CPU usage limit : ",
                           "LIMIT : File size limit : ", "LIMIT : Stack size limit : ",
                           "LIMIT : File descriptors limit : "};
    for (size_t i = 0; i < 5; ++i) {
        // rfind with position 0 matches at the start alone, which makes this a prefix test. The
        // name ends in a space and " current" begins with one, so two spaces are expected.
        EXPECT_EQ(0u, g_lines[i].text.rfind(std::string(names[i]) + " current = (", 0)) << g_lines[i].text;
        EXPECT_EQ(zebplat::SEV_INFO, g_lines[i].sev);
        EXPECT_EQ(0, g_lines[i].number);
    }
    std::string core = std::string(names[0]) + " current = (" + std::to_string(finite.rlim_cur) + ") max = (";
    EXPECT_EQ(0u, g_lines[0].text.rfind(core, 0)) << g_lines[0].text;
    struct rlimit cpu;
    ::getrlimit(RLIMIT_CPU, &cpu);
    // The CPU limit is left as the host has it, so the "infinite" wording can be checked just
    // where both values are unlimited.
    if (cpu.rlim_cur == RLIM_INFINITY && cpu.rlim_max == RLIM_INFINITY) {
        EXPECT_EQ(std::string(names[1]) + " current = (infinite) max = (infinite)", g_lines[1].text);
    }
}

TEST(LockFiles, TakenAndRefusedBySecondProcess) {
    TempDir dir;
    std::string name = dir.file("zebd.lock");
    int fd = -1;
    s32 err = -1;
    // This form returns 1 or 0 and delivers the descriptor and error through its pointers; the
    // form with one argument returns the descriptor itself.
    ASSERT_EQ(1, TAQUtils::open_file(const_cast<char*>(name.c_str()), &fd, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(0600u, modeOf(name));
    EXPECT_EQ(0, TAQUtils::try_lock(fd)) << "a free file";
    // try_lock leaves a free file unlocked: another process takes it.
    pid_t probe = ::fork();
    // The children leave with _exit, so that neither the TempDir destructor nor the test
    // framework's exit work runs a second time in the copy of the process.
    if (probe == 0) {
        int cfd = TAQUtils::open_file(const_cast<char*>(name.c_str()));
        s32 e = 0;
        ::_exit(cfd >= 0 && TAQUtils::lock_file_nowait(cfd, &e) == 0 ? 0 : 1);
    }
    int probed = 0;
    // Waiting comes before the parent's own lock: the probe's lock goes away with its process, and
    // until then lock_file_nowait below could be refused.
    ASSERT_EQ(probe, ::waitpid(probe, &probed, 0));
    ASSERT_TRUE(WIFEXITED(probed));
    EXPECT_EQ(0, WEXITSTATUS(probed)) << "try_lock left the file locked";
    EXPECT_EQ(0, TAQUtils::lock_file_nowait(fd, &err));

    // The parent now holds the lock, so this child must see it with try_lock and be refused by
    // lock_file_nowait. Exit code 10 means that it could not even open the file.
    pid_t pid = ::fork();
    if (pid == 0) {
        int cfd = TAQUtils::open_file(const_cast<char*>(name.c_str()));
        if (cfd < 0) ::_exit(10);
        if (TAQUtils::try_lock(cfd) != -1) ::_exit(1);
        s32 e = 0;
        // POSIX allows either error for a lock held by another process, so both are accepted.
        if (TAQUtils::lock_file_nowait(cfd, &e) != -1 || (e != EAGAIN && e != EACCES)) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: try_lock did not see the lock, 2: second lock not refused";

    // After the holder releases, a second process takes the lock with lock_file.
    ::close(fd);
    pid = ::fork();
    if (pid == 0) {
        int cfd = TAQUtils::open_file(const_cast<char*>(name.c_str()));
        s32 e = 0;
        // Exit code 1 means that the lock outlived the parent's close, 2 that lock_file itself
        // failed.
        if (TAQUtils::try_lock(cfd) != 0) ::_exit(1);
        ::_exit(TAQUtils::lock_file(cfd, &e) == 0 && e == 0 ? 0 : 2);
    }
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));

    // The parent directory does not exist. fd still has the number of the closed descriptor, so -1
    // shows that a failed open overwrites it.
    EXPECT_EQ(0, TAQUtils::open_file(const_cast<char*>((dir.path() + "/no/such").c_str()), &fd, &err));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(ENOENT, err);
}

TEST(LockFiles, OpenTruncatesOnlyInTheFirstForm) {
    TempDir dir;
    std::string name = dir.file("args");
    zebtest::writeFile(name, "previous");
    int fd = TAQUtils::open_file(const_cast<char*>(name.c_str()));
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The one-argument form keeps the old content; the form with output pointers, used next on the
    // same file, empties it.
    EXPECT_EQ("previous", zebtest::readFile(name));
    s32 err;
    ASSERT_EQ(1, TAQUtils::open_file(const_cast<char*>(name.c_str()), &fd, &err));
    ::close(fd);
    EXPECT_EQ("", zebtest::readFile(name));
}

namespace {

// get_system() as a std::string; "<null>" for a null result.
std::string systemName() {
    char* s = TAQUtils::get_system();
    // The text is copied before the array is released; delete[] on a null result does nothing.
    std::string out = s ? s : "<null>";
    delete[] s;
    return out;
}

}  // namespace

TEST(LocalSystemName, EnvironmentFirstEvenWhenEmpty) {
    TempDir dir;
    zebtest::writeFile(dir.file("zeb.conf"), "LOCAL_NAME = fromconf\n");
    ::setenv("ZEB_CONF", dir.path().c_str(), 1);
    ::setenv("TAQONE_LOCAL_NAME", "envnode", 1);
    EXPECT_EQ("envnode", systemName());
    ::setenv("TAQONE_LOCAL_NAME", "", 1);
    // zeb.conf offers "fromconf" at this point, so the empty result proves that the configuration
    // is not consulted while the variable exists.
    EXPECT_EQ("", systemName()) << "a variable set to an empty value is used as it is";
    // The variable is read into 64 bytes.
    ::setenv("TAQONE_LOCAL_NAME", std::string(100, 'n').c_str(), 1);
    // One of the 64 bytes is the terminator, which leaves 63 of the 100 characters.
    EXPECT_EQ(std::string(63, 'n'), systemName());
    ::unsetenv("TAQONE_LOCAL_NAME");
    EXPECT_EQ("fromconf", systemName());
    ::unsetenv("ZEB_CONF");
}

TEST(LocalSystemName, FirstWordOfTheConfiguredValue) {
    TempDir dir;
    ::unsetenv("TAQONE_LOCAL_NAME");
    ::setenv("ZEB_CONF", dir.path().c_str(), 1);
    struct {
        const char* conf;
        const char* want;
    } cases[] = {
        {"local_name = node7 second word\n", "node7"},
        {"Local_Name=\tnode8\tx\n", "node8"},
        {"OTHER = x\nLOCAL_NAME = n.d.9 # comment\nLOCAL_NAME = later\n", "n.d.9"},
        {"LOCAL_NAME = # no word\n", "<null>"},
    };
    // A space or a tab ends the word, and the first LOCAL_NAME wins over a later one. A key
    // present with an empty value gives null and does not fall back to the node name.
    for (const auto& c : cases) {
        // The file is rewritten within one process, so the cases hold only if get_system reads it
        // again on each call.
        zebtest::writeFile(dir.file("zeb.conf"), c.conf);
        EXPECT_EQ(c.want, systemName()) << c.conf;
    }
    ::unsetenv("ZEB_CONF");
}

TEST(LocalSystemName, NodeNameUpToItsFirstOtherCharacter) {
    TempDir dir;
    // A configuration without LOCAL_NAME must lead to the node name just as a missing file does;
    // the cases below use both.
    zebtest::writeFile(dir.file("zeb.conf"), "HOST = somewhere\n");
    int rc = zebtest::runInPrivateMounts({}, [&] {
        // A UTS namespace of its own keeps sethostname from renaming the host. Code 90 marks a
        // failure here and 91 a refused name, both well above the case numbers.
        if (::unshare(CLONE_NEWUTS) != 0) return 90;
        ::unsetenv("TAQONE_LOCAL_NAME");
        struct {
            const char* node;
            const char* conf;  // ZEB_CONF, or null for a directory without zeb.conf
            const char* want;
        } cases[] = {
            {"alpha.example.com", dir.path().c_str(), "alpha"},
            {"web_01-b.x", nullptr, "web_01-b"},
            {"a+b", nullptr, "a"},
            {"plain", dir.path().c_str(), "plain"},
        };
        // Counts from 1, because 0 is the result for success. In the names '.' and '+' end the
        // word, while '_', '-' and digits stay: "web_01-b.x" gives "web_01-b".
        int i = 0;
        for (const auto& c : cases) {
            ++i;
            if (::sethostname(c.node, std::strlen(c.node)) != 0) return 91;
            ::setenv("ZEB_CONF", c.conf ? c.conf : (dir.path() + "/none").c_str(), 1);
            if (systemName() != c.want) return i;
        }
        return 0;
    });
    EXPECT_EQ(0, rc) << "case number of the first wrong name";
}
