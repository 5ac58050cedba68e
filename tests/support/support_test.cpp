/*
 * Tries the namespace runners, TempDir and runProgram on real paths: a child reports through its
 * exit status, and the parent then looks for anything left on the machine. The mount tests need
 * the right to mount, and use /opt and /mnt.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(PrivateMounts, WritesStayInsideTheNamespace) {
    // The process id keeps runs at the same time from meeting in one name.
    const std::string probe = "/opt/zebtest-probe-" + std::to_string(::getpid());
    ASSERT_FALSE(exists(probe));
    int rc = zebtest::runInPrivateMounts({"/opt"}, [&] {
        if (!zebtest::writeFile(probe, "x")) return 2;
        return zebtest::readFile(probe) == "x" ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(exists(probe)) << "the tmpfs write leaked to the real /opt";
}

TEST(PrivateMounts, MissingDirectoryOnlyBelowAListedOne) {
    const std::string missing = "/opt/zebtest-missing-" + std::to_string(::getpid());
    // 125 is the child's status when its setup fails; the body, which would give 0, is never
    // reached.
    EXPECT_EQ(zebtest::runInPrivateMounts({missing}, [] { return 0; }), 125);
    EXPECT_FALSE(exists(missing)) << "a directory was created on the real file system";
    // Listed after /opt, the path is accepted: both missing levels are made on that tmpfs and
    // vanish with it.
    EXPECT_EQ(zebtest::runInPrivateMounts({"/opt", missing + "/sub"}, [&] {
                  return exists(missing + "/sub") ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(exists(missing));
}

TEST(PrivateMounts, ReportsExitStatusAndSignal) {
    EXPECT_EQ(zebtest::runInPrivateMounts({}, [] { return 7; }), 7);
    // SIGTERM kills the child inside raise, so the 0 is not returned.
    EXPECT_EQ(zebtest::runInPrivateMounts({}, []() -> int { ::raise(SIGTERM); return 0; }), 128 + SIGTERM);
}

TEST(BindMounts, TargetShowsTheSource) {
    zebtest::TempDir src;
    ASSERT_TRUE(zebtest::writeFile(src.file("f"), "content"));
    int rc = zebtest::runWithBindMounts({{src.path(), "/mnt"}}, [] {
        return zebtest::readFile("/mnt/f") == "content" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TempDir, RemovedWithContents) {
    std::string path;
    {
        zebtest::TempDir dir;
        path = dir.path();
        ASSERT_TRUE(zebtest::writeFile(dir.file("a"), "1"));
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
        // A file one level down makes the removal work from the bottom up.
        ASSERT_TRUE(zebtest::writeFile(dir.file("sub/b"), "2"));
    }
    EXPECT_FALSE(exists(path));
}

TEST(RunProgram, CapturesOutputAndStatus) {
    std::string out;
    EXPECT_EQ(zebtest::runProgram({"sh", "-c", "echo hello; exit 4"}, &out), 4);
    EXPECT_EQ(out, "hello\n");
}

}  // namespace
