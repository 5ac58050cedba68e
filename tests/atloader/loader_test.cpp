// The loader's edge cases: where the entry library is looked for, the load
// commands, version selection, tolerated gaps, load counting, the memory
// stubs, zelkAtSetLogAttribs without a handle, and the debug lines.
#include <errno.h>
#include <sys/stat.h>

#include "LoaderFixture.h"

using namespace loadertest;

namespace {

// The loader's "not found" status. In decimal it is 24598, the form in which it appears in the
// make_path debug line.
const int kNotFound = 0x6016;

// Returns the path the loader was about to open, cut from the first debug line with that prefix,
// or an empty string when it never got that far. The prefix is 27 characters long, hence the
// substr. The line is present at debug level 3, which the path test sets.
std::string loadingLine(const Scenario& s)
{
    for (const std::string& m : debugMessages(zebtest::readFile(s.debugLog())))
        if (m.rfind("zelkatLibraryLoad: loading ", 0) == 0) return m.substr(27);
    return "";
}

// One row of the path test: the places that can name a directory, and the entry library path that
// must come out of them. A null environment member leaves the variable unset.
struct PathCase {
    const char* what;
    const char* record_libpath;   // nullptr: no member
    const char* record_home;
    const char* env_libpath;
    const char* env_home;
    const char* locator;          // nullptr: no locator file
    const char* expected;         // nullptr: fails with 0x6016 before opening anything
};

}  // namespace

TEST(LoaderPath, WhereTheEntryLibraryIsLookedFor)
{
    // A library directory, from the record or the environment, is used as it is and wins over a
    // home, which gets "/lib" added: record home "/x" with YUB_USE_LIBPATH "/z" gives
    // "/z/libzelkat4L_t.so". The locator file is the last resort, and without its
    // ProductInstallDir line the default under /opt/ZELKat applies. The double slash on that route
    // is part of the expected text.
    const PathCase cases[] = {
        {"library directory", "/y", nullptr, nullptr, nullptr, nullptr, "/y/libzelkat4L_t.so"},
        {"library directory beats home", "/y", "/x/", nullptr, nullptr, nullptr, "/y/libzelkat4L_t.so"},
        {"home with a trailing slash", nullptr, "/x/", nullptr, nullptr, nullptr, "/x/lib/libzelkat4L_t.so"},
        {"home from the environment", nullptr, nullptr, nullptr, "/e", nullptr, "/e/lib/libzelkat4L_t.so"},
        {"library directory from the environment", nullptr, "/x", "/z", nullptr, nullptr, "/z/libzelkat4L_t.so"},
        {"empty member hides the environment", "", nullptr, "/z", nullptr, "", "/opt/ZELKat/lib//libzelkat4L_t.so"},
        {"locator without its line", nullptr, nullptr, nullptr, nullptr, "# nothing\n",
         "/opt/ZELKat/lib//libzelkat4L_t.so"},
        {"locator with its line", nullptr, nullptr, nullptr, nullptr, "ProductInstallDir=/srv/zk/\n",
         "/srv/zk/lib//libzelkat4L_t.so"},
        {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        runScenario([&](const Scenario& s) {
            setenv("ZELKat_API_DEBUG_LEVEL", "3", 1);
            setenv("ZELKat_API_DEBUG_FILE", s.debugLog().c_str(), 1);
            if (c.env_libpath) setenv("YUB_USE_LIBPATH", c.env_libpath, 1);
            if (c.env_home) setenv("YUB_HOME_DIR", c.env_home, 1);
            if (c.locator) {
                ASSERT_TRUE(zebtest::writeFile("/etc/tul/joq/ZELKat.loc", c.locator));
            }
            // The members are home first and library directory last. They are not const, so the
            // casts are needed to pass the table's literals.
            zelkat_profile_t record = {const_cast<char*>(c.record_home), nullptr, nullptr,
                                       const_cast<char*>(c.record_libpath)};
            zelkat_handle_t h = nullptr;
            int rc = zelkAtInitEx(nullptr, &h, &record, 0);
            // No row leads to a real library, so the status is the same for each of them. Only the
            // debug log tells whether the right place was tried.
            EXPECT_EQ(rc, kNotFound);
            if (c.expected) {
                EXPECT_EQ(loadingLine(s), c.expected);
            } else {
                // Without a locator file the default path fails its check before any attempt to
                // open it, so the log has a make_path line and no loading line.
                EXPECT_EQ(loadingLine(s), "");
                EXPECT_TRUE(contains(debugMessages(zebtest::readFile(s.debugLog())),
                                     "make_path(/opt/ZELKat/lib//libzelkat4L_t.so): 24598"));
            }
            EXPECT_EQ(zebtest::readFile(s.entryLog()), "") << "the entry was never called";
        });
    }
}

// With no library to be found, a failed automatic initialisation must not be remembered: the
// second query tries again. zelkAtAlloc gives null and zelkAtFree accepts null with status 0, and
// neither starts an attempt.
TEST(LoaderPath, OrdinaryStubsAnswerNotFoundAndTryAgain)
{
    runScenario([](const Scenario& s) {
        setenv("ZELKat_API_DEBUG_LEVEL", "1", 1);
        setenv("ZELKat_API_DEBUG_FILE", s.debugLog().c_str(), 1);
        int mode = 0;
        EXPECT_EQ(zelkAtGetFipsMode(nullptr, &mode), kNotFound);
        EXPECT_EQ(zelkAtGetFipsMode(nullptr, &mode), kNotFound);
        EXPECT_EQ(zelkAtAlloc(10), nullptr);
        EXPECT_EQ(zelkAtFree(nullptr), 0);
        int attempts = 0;
        // Each attempt writes this line once, with {0,0} as the version because the caller gave
        // none. Two queries and two memory calls must therefore give 2.
        for (const std::string& m : debugMessages(zebtest::readFile(s.debugLog())))
            if (m == "AtInit version {0,0}") ++attempts;
        EXPECT_EQ(attempts, 2) << "each ordinary stub tries the automatic initialisation, the memory stubs never";
    });
}

// The command sent to the entry library carries the record's members, separated by bars. Home "/h"
// with a directory gives "Load|/h|<directory>"; a directory alone keeps the empty home field,
// "Load||<directory>"; trailing members that are absent are left out together with their bar.
TEST(LoaderCommand, LoadCommandsFromTheRecord)
{
    struct Case {
        const char* home;
        bool libpath;
        const char* expected_prefix;
    } cases[] = {
        {"/h", true, "Load|/h|"},
        {"/h", false, "Load|/h"},
        {nullptr, true, "Load||"},
        {nullptr, false, "Load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_prefix);
        runScenario([&](const Scenario& s) {
            std::string dir = standinDir("full");
            // The environment names the library in each row, so the rows without a directory in
            // the record can load too, and their command shows that the environment's value is not
            // copied into it.
            setenv("YUB_USE_LIBPATH", dir.c_str(), 1);
            zelkat_profile_t record = {const_cast<char*>(c.home), nullptr, nullptr,
                                       c.libpath ? const_cast<char*>(dir.c_str()) : nullptr};
            zelkat_handle_t h = nullptr;
            // The row with neither member goes through zelkAtInit, which takes no record at all.
            ASSERT_EQ(c.home || c.libpath ? zelkAtInitEx(nullptr, &h, &record, 0) : zelkAtInit(nullptr, &h), 0);
            std::string expected = std::string(c.expected_prefix) + (c.libpath ? dir : "");
            EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{expected});
            // The home must also reach the library's own initialisation, not just the load
            // command.
            EXPECT_EQ(standinState().init_home, std::string(c.home ? c.home : ""));
        });
    }
}

// The loader writes the version it really uses back into the caller's structure. Within major 4
// and 5 an unknown minor becomes the highest known one: 4.0 and 4.7 become 4.4, 5.3 becomes 5.1.
// An unknown major becomes 6, so 7.0 turns into 6.0 and 3.2 into 6.1. The last column is the
// highest entry index resolved for that version.
TEST(LoaderVersion, VersionsAreRewrittenAndResolveTheirRange)
{
    struct Case {
        unsigned major, minor, want_major, want_minor;
        int highest;
    } cases[] = {
        {4, 0, 4, 4, 116}, {4, 7, 4, 4, 116}, {5, 3, 5, 1, 134}, {5, 0, 5, 0, 130},
        {3, 2, 6, 1, 177}, {7, 0, 6, 0, 175}, {4, 1, 4, 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        runScenario([&](const Scenario& s) {
            // YUB_LOG has the form "level:file". Level 2 is enough for the line with the highest
            // index.
            setenv("YUB_LOG", ("2:" + s.debugLog()).c_str(), 1);
            setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
            zelkat_version_t v = {c.major, c.minor};
            zelkat_handle_t h = nullptr;
            ASSERT_EQ(zelkAtInitEx(&v, &h, nullptr, 0), 0);
            EXPECT_EQ(v.major, c.want_major);
            EXPECT_EQ(v.minor, c.want_minor);
            std::string resolved = "zelkatLoadSymbols: rc 0; current max api index " + std::to_string(c.highest);
            EXPECT_TRUE(contains(debugMessages(zebtest::readFile(s.debugLog())), resolved));
        });
    }
}

// 4.1 ends at index 100 and 5.0 reaches further, so the second initialisation has to extend the
// table from 101. One line for each of the two symbols shows that the first part was not resolved
// again and that nothing was skipped at the border.
TEST(LoaderVersion, HigherVersionLaterResolvesOnlyTheRest)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_LOG", ("4:" + s.debugLog()).c_str(), 1);
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_version_t v41 = {4, 1}, v50 = {5, 0};
        zelkat_handle_t a = nullptr, b = nullptr;
        ASSERT_EQ(zelkAtInit(&v41, &a), 0);
        ASSERT_EQ(zelkAtInit(&v50, &b), 0);
        int resolved_100 = 0, resolved_101 = 0;
        for (const std::string& m : debugMessages(zebtest::readFile(s.debugLog()))) {
            // Compared as a prefix because the address after "0x" differs from run to run.
            if (m.rfind("symbol 100 (zelkAtUnlinkMemory) => 0x", 0) == 0) ++resolved_100;
            if (m.rfind("symbol 101 (zelkAtDeleteCredentialFromStore) => 0x", 0) == 0) ++resolved_101;
        }
        EXPECT_EQ(resolved_100, 1);
        EXPECT_EQ(resolved_101, 1);
        // The second initialisation adds a load to the same copy even though it asked for another
        // version.
        EXPECT_TRUE(contains(debugMessages(zebtest::readFile(s.debugLog())), "zelkatLibraryLoad: load count now 2"));
    });
}

// Three cases with a library that lacks an entry. Without a version, the gap in the first is
// tolerated and only the stub concerned answers not found, while index 177 beyond it still works.
// With a version whose range covers the gap, the whole load fails. The miss101 library fails even
// without a version.
TEST(LoaderGaps, MissingEntriesToleratedOnlyWithoutVersionAndAbove100)
{
    runScenario([](const Scenario&) {
        setenv("YUB_USE_LIBPATH", standinDir("miss150").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        EXPECT_EQ(zelkAtSecConnInfoSetSocket(nullptr, 3), kNotFound);
        int mode = 0;
        EXPECT_EQ(zelkAtGetFipsMode(h, &mode), 0);
        EXPECT_EQ(standinState().calls[177].load(), 1);
    });
    runScenario([](const Scenario&) {
        setenv("YUB_USE_LIBPATH", standinDir("miss150").c_str(), 1);
        zelkat_version_t v = {6, 1};
        zelkat_handle_t h = nullptr;
        EXPECT_EQ(zelkAtInit(&v, &h), kNotFound);
        // The failed 6.1 load must not stand in the way: 4.4 needs entries only up to 116 and
        // loads in the same process.
        zelkat_version_t v44 = {4, 4};
        EXPECT_EQ(zelkAtInit(&v44, &h), 0) << "a version below the gap loads";
    });
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("miss101").c_str(), 1);
        zelkat_handle_t h = nullptr;
        EXPECT_EQ(zelkAtInit(nullptr, &h), kNotFound);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{"Load"})
            << "a failed resolution sends no Unload";
    });
}

// Two initialisations share one Load, and only the second terminate sends the Unload. After that a
// handle is answered with not found, because no library is left to pass it to, while a null handle
// is accepted with 0. The last part shows that a new period can follow.
TEST(LoaderCount, LoadsAreCountedAndTheLastReleaseUnloads)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t a = nullptr, b = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &a), 0);
        ASSERT_EQ(zelkAtInit(nullptr, &b), 0);
        EXPECT_EQ(zelkAtTerminate(a), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{"Load"});
        EXPECT_EQ(zelkAtTerminate(b), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}));
        EXPECT_EQ(zelkAtTerminate(b), kNotFound) << "a handle while nothing is loaded";
        EXPECT_EQ(zelkAtTerminate(nullptr), 0);
        ASSERT_EQ(zelkAtInit(nullptr, &a), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok", "Load"}));
        int mode = 0;
        EXPECT_EQ(zelkAtGetFipsMode(a, &mode), 0);
    });
}

// The library's own terminate reports an error, yet the stub returns 0 and gives up the load. If
// it kept the load instead, the count could never come back to zero and the library would stay
// mapped.
TEST(LoaderCount, FailedLibraryTerminateStillReleases)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t a = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &a), 0);
        standinState().terminate_result = 0x6002;
        EXPECT_EQ(zelkAtTerminate(a), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}));
    });
}

// An ordinary stub called before any zelkAtInit initialises the library itself. Index 170 counts
// initialisations and index 5 the zelkAtGetCredentials calls, so 1 and 2 mean that the second call
// used the first one's initialisation. That load stays: no Unload is logged, and zelkAtAlloc finds
// a library to work with.
TEST(LoaderCount, FirstOrdinaryCallInitialisesOnceAndKeepsTheLoad)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_credential_t* creds = nullptr;
        int count = 0;
        EXPECT_EQ(zelkAtGetCredentials(nullptr, nullptr, nullptr, &creds, &count), 0);
        EXPECT_EQ(zelkAtGetCredentials(nullptr, nullptr, nullptr, &creds, &count), 0);
        EXPECT_EQ(standinState().calls[170].load(), 1);
        EXPECT_EQ(standinState().calls[5].load(), 2);
        void* block = zelkAtAlloc(16);
        EXPECT_NE(block, nullptr) << "memory comes from a loaded library";
        EXPECT_EQ(zelkAtFree(block), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{"Load"});
    });
}

// An open registry file keeps the library loaded by itself, without initialising it. The close
// drops that load, here the only one, so the Unload follows and a second close finds no library.
TEST(LoaderCount, RegistryFileOpenHoldsALoad)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        JOQRegHandle reg = nullptr;
        EXPECT_EQ(_JOQRegOpen("/nonexistent", 0, &reg), 0);
        EXPECT_EQ(standinState().calls[170].load(), 0) << "no initialisation for registry files";
        EXPECT_EQ(_JOQRegClose(reg), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}));
        EXPECT_EQ(_JOQRegClose(reg), kNotFound);
    });
}

// With a null handle the stub opens a handle of its own, passes it to the library and closes it
// again. The recorded handle is therefore not null, none is left open, and the load taken for the
// call is gone afterwards.
TEST(LoaderSetLogAttribs, NullHandleUsesAndReleasesItsOwnInitialisation)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_LOG", ("4:" + s.debugLog()).c_str(), 1);
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        EXPECT_EQ(zelkAtSetLogAttribs(nullptr, nullptr, 0, nullptr), 0);
        EXPECT_NE(standinState().last_log_handle, nullptr);
        EXPECT_EQ(standinState().handles_open.load(), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}));
        // Looks at the raw lines, since this trace has no file(line) prefix. The two blanks after
        // "Calling" and the one at the end belong to the text.
        EXPECT_TRUE(contains(lines(zebtest::readFile(s.debugLog())), "Calling  zelkAtSetLogAttribs "));
    });
}

// A caller of zelkAtSecConnRead decides by errno what to do after -1, for example to retry on
// EAGAIN. The stub still has its lock to release after the library returns, and that must not
// change the value.
TEST(LoaderErrno, StubsKeepTheLibrarysErrno)
{
    runScenario([](const Scenario&) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        char buf[8];
        for (int e : {EAGAIN, ECONNRESET}) {
            standinState().read_errno = e;
            // Cleared first, so the value checked below can only have been set during the call.
            errno = 0;
            EXPECT_EQ(zelkAtSecConnRead(nullptr, buf, sizeof buf), -1);
            EXPECT_EQ(errno, e);
        }
    });
}

// Follows one period from load to unload at level 4 and checks the exact wording. Version 4.0 is
// used on purpose, as it also brings out the truncation to 4.4 and its highest index, 116.
TEST(LoaderDebug, DebugLinesAtLevelFour)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_LOG", ("4:" + s.debugLog()).c_str(), 1);
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_version_t v = {4, 0};
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(&v, &h), 0);
        JOQRegKey key = nullptr;
        EXPECT_EQ(_JOQRegOpenKey(nullptr, nullptr, "x", 0, &key), 0);
        int mode = 0;
        EXPECT_EQ(zelkAtGetFipsMode(h, &mode), 0);
        EXPECT_EQ(zelkAtTerminate(h), 0);
        std::string text = zebtest::readFile(s.debugLog());
        std::vector<std::string> m = debugMessages(text);
        for (const char* expected :
             {"AtInit version {4,0}", "autoloader 'Load'; unknown minor version 0; truncating to 4",
              "zelkatLibraryLoad: calling autoloader 'Load'", "zelkatLibraryLoad: Loading API version 4.4",
              "zelkatLoadSymbols: rc 0; current max api index 116", "Calling zelkAtInitEx",
              "Calling zelkAtGetFipsMode", "Calling zelkAtTerminate", "zelkatLibraryUnload: unloading the API DLL",
              "zelkatLibraryUnload: destroying the symbol table"})
            EXPECT_TRUE(contains(m, expected)) << "missing: " << expected << "\nin:\n" << text;
        EXPECT_FALSE(contains(m, "Calling _JOQRegOpenKey")) << "registry-file stubs write no call trace";
        // Call traces begin with "Calling " and have no prefix; every other line must name its
        // source file and line.
        for (const std::string& line : lines(text))
            if (line.rfind("Calling ", 0) != 0) {
                EXPECT_TRUE(line.find(".cpp(") != std::string::npos) << "no file(line) prefix: " << line;
            }
    });
}

// Three scenarios, each in its own child so that it reads the settings afresh: YUB_LOG overriding
// the other two variables, level 0, and appending to a file that already exists.
TEST(LoaderDebug, SettingsReadOncePerProcess)
{
    runScenario([](const Scenario& s) {
        // YUB_LOG wins over the loader's own variables.
        setenv("YUB_LOG", "2:", 1);
        setenv("ZELKat_API_DEBUG_LEVEL", "4", 1);
        setenv("ZELKat_API_DEBUG_FILE", s.debugLog().c_str(), 1);
        // With no file name after the colon the lines go to stdout. It is redirected before the
        // first loader call so that they can be read back, and flushed before the reading because
        // a stream to a file is buffered.
        ASSERT_NE(freopen((s.scratch + "/stdout").c_str(), "w", stdout), nullptr);
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        fflush(stdout);
        struct stat st;
        EXPECT_NE(stat(s.debugLog().c_str(), &st), 0) << "the named file is not used";
        std::vector<std::string> m = debugMessages(zebtest::readFile(s.scratch + "/stdout"));
        EXPECT_TRUE(contains(m, "zelkatLoadSymbols: rc 0; current max api index 177"));
        EXPECT_FALSE(contains(m, "zelkatLibraryLoad: calling autoloader 'Load'")) << "level 3 is not written";
    });
    // Level 0 turns the output off altogether: the file named after the colon is not even created
    // by a successful load.
    runScenario([](const Scenario& s) {
        setenv("YUB_LOG", ("0:" + s.debugLog()).c_str(), 1);
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        struct stat st;
        EXPECT_NE(stat(s.debugLog().c_str(), &st), 0) << "level 0 opens no file";
    });
    // No library directory is set, so the initialisation fails, and that alone writes at least one
    // line at level 1. The old first line must still be there, followed by the new ones.
    runScenario([](const Scenario& s) {
        ASSERT_TRUE(zebtest::writeFile(s.debugLog(), "before\n"));
        setenv("YUB_LOG", ("1:" + s.debugLog()).c_str(), 1);
        zelkat_handle_t h = nullptr;
        EXPECT_EQ(zelkAtInit(nullptr, &h), kNotFound);
        std::vector<std::string> l = lines(zebtest::readFile(s.debugLog()));
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l[0], "before") << "the file is appended to";
    });
}

// For root the loader refuses an entry library that others could replace, and reports it as not
// found although the file exists. The directory and the file are tried separately, each with the
// other in order.
TEST(LoaderRoot, EntryLibraryMustBeRootOnlyForRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    runScenario([](const Scenario& s) {
        std::string dir = s.scratch + "/lib";
        // Works on a copy, so that the modes of the shared test library are left alone. Made by
        // root, the copy also belongs to root, which leaves the mode bits as the only thing that
        // varies.
        ASSERT_EQ(zebtest::runProgram({"cp", "-r", standinDir("full"), dir}), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
        setenv("YUB_USE_LIBPATH", dir.c_str(), 1);
        zelkat_handle_t h = nullptr;
        EXPECT_EQ(zelkAtInit(nullptr, &h), kNotFound) << "a group-writable directory";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir + "/libzelkat4L_t.so").c_str(), 0757), 0);
        EXPECT_EQ(zelkAtInit(nullptr, &h), kNotFound) << "a world-writable file";
        ASSERT_EQ(chmod((dir + "/libzelkat4L_t.so").c_str(), 0755), 0);
        // The same files load once both modes are 0755, so the two refusals above came from the
        // write bits and not from the copy.
        EXPECT_EQ(zelkAtInit(nullptr, &h), 0);
    });
}
