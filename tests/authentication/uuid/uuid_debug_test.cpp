/*
 * Checks which debug lines the library prints and where they go, depending on the
 * UUID_API_DEBUG_LEVEL and UUID_API_DEBUG_FILE variables. Each scenario runs in a child through
 * runWithStdout, so changes to the environment and to the library's debug settings die with the
 * child. The parent then compares the captured standard output and the debug file with the exact
 * text expected. The variables must be set before uuid_initialize, which is the call that puts
 * them into effect.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "hostuid.h"
#include "uuid_debug.h"

namespace {

struct DebugCase {
    const char* level;  // nullptr: unset
    bool with_file;
    const char* expected_stdout;
    const char* expected_file;  // nullptr: the file must not exist
};

// Runs body in a child whose standard output goes to out; returns the exit status.
int runWithStdout(const std::string& out, const std::function<void()>& body) {
    // Flushes before the child starts, so that text buffered by the parent does not end up in the
    // captured output.
    std::fflush(nullptr);
    return authbase_test::runInChild([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 120 tells a failed redirection apart from a body that ran, which gives 0.
        if (fd < 0 || dup2(fd, 1) < 0) return 120;
        body();
        // Standard output is fully buffered once it goes to a file, so the lines are pushed out
        // before the child ends.
        std::fflush(nullptr);
        return 0;
    });
}

class DebugSettings : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugSettings, LinesReachTheirStream) {
    const DebugCase& c = GetParam();
    zebtest::TempDir dir("hostuid-debug");
    const std::string out = dir.file("stdout"), file = dir.file("debug.log");
    // The old text shows that the library appends. Where no file is expected none is made, so its
    // mere existence later would show that it was opened.
    if (c.with_file && c.expected_file) {
        ASSERT_TRUE(zebtest::writeFile(file, "old\n"));
    }
    ASSERT_EQ(0, runWithStdout(out, [&] {
        if (c.level) {
            setenv("UUID_API_DEBUG_LEVEL", c.level, 1);
        } else {
            unsetenv("UUID_API_DEBUG_LEVEL");
        }
        if (c.with_file) {
            setenv("UUID_API_DEBUG_FILE", file.c_str(), 1);
        } else {
            unsetenv("UUID_API_DEBUG_FILE");
        }
        void* handle = nullptr;
        uuid_initialize(nullptr, 0, &handle);
        // A line is printed when its level is not above the configured one: at level 3 the first
        // three calls print and the fourth does not.
        hostuid::debug_line(0, "zero %d\n", 0);
        hostuid::debug_line(1, "one\n");
        hostuid::debug_line(3, "three\n");
        hostuid::debug_line(4, "four\n");
    }));
    EXPECT_EQ(c.expected_stdout, zebtest::readFile(out));
    if (c.expected_file) {
        EXPECT_EQ(c.expected_file, zebtest::readFile(file));
    } else {
        EXPECT_NE(0, access(file.c_str(), F_OK)) << "debug file was opened";
    }
}

// Only the leading number of the level counts: "3x" acts like 3, and "abc", which has none, acts
// like 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugSettings,
    ::testing::Values(
        // Unset: only level-0 lines, on standard output.
        DebugCase{nullptr, false, "zero 0\n", nullptr},
        DebugCase{nullptr, true, "zero 0\n", nullptr},
        // Negative: silent, even for level-0 lines.
        DebugCase{"-1", false, "", nullptr},
        // Level 0 with a file: the file is not opened.
        DebugCase{"0", true, "zero 0\n", nullptr},
        DebugCase{"abc", true, "zero 0\n", nullptr},
        DebugCase{"1", false, "uuid_initialize(): Done.\nzero 0\none\n", nullptr},
        // A file is appended to; the Done line is the first one written to it.
        DebugCase{"3", true, "", "old\nuuid_initialize(): Done.\nzero 0\none\nthree\n"},
        DebugCase{"3x", true, "", "old\nuuid_initialize(): Done.\nzero 0\none\nthree\n"}));

TEST(DebugSettings, BeforeInitialisationLevelZeroGoesToStdout) {
    zebtest::TempDir dir("hostuid-debug");
    const std::string out = dir.file("stdout");
    ASSERT_EQ(0, runWithStdout(out, [] {
        hostuid::debug_line(0, "early\n");
        hostuid::debug_line(1, "hidden\n");
    }));
    EXPECT_EQ("early\n", zebtest::readFile(out));
}

TEST(DebugSettings, RepeatedInitialisationReusesNoClosedStream) {
    zebtest::TempDir dir("hostuid-debug");
    const std::string out = dir.file("stdout"), a = dir.file("a.log"), b = dir.file("b.log");
    ASSERT_EQ(0, runWithStdout(out, [&] {
        void* handle = nullptr;
        setenv("UUID_API_DEBUG_LEVEL", "1", 1);
        setenv("UUID_API_DEBUG_FILE", a.c_str(), 1);
        uuid_initialize(nullptr, 0, &handle);
        hostuid::debug_line(1, "to a\n");
        setenv("UUID_API_DEBUG_FILE", b.c_str(), 1);
        uuid_initialize(nullptr, 0, &handle);
        hostuid::debug_line(1, "to b\n");
        unsetenv("UUID_API_DEBUG_FILE");
        uuid_initialize(nullptr, 0, &handle);
        hostuid::debug_line(1, "to stdout\n");
    }));
    // A repeated initialisation writes its Entered line to the stream still in use and its Done
    // line to the new one. So a receives the Entered line of the second call and b that of the
    // third, while standard output begins with Done.
    EXPECT_EQ("uuid_initialize(): Done.\nto a\nuuid_initialize(): Entered.\n", zebtest::readFile(a));
    EXPECT_EQ("uuid_initialize(): Done.\nto b\nuuid_initialize(): Entered.\n", zebtest::readFile(b));
    EXPECT_EQ("uuid_initialize(): Done.\nto stdout\n", zebtest::readFile(out));
}

}  // namespace
