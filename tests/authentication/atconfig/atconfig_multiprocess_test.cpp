// Several processes sharing one configuration file: concurrent writers, a
// handle seeing another process's change, and a writer killed mid-write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ConfigTestUtil.h"
#include "JOQReg.h"
#include "TestSupport.h"
#include "at_memory.h"
#include "atconfig.h"
#include "atconfig_file.h"

namespace {

using authbase_test::waitExit;

// Blocks until the other side writes one byte (or closes).
char waitByte(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

void sendByte(int fd, char c) {
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

TEST(ConfigProcesses, EightWritersLoseNothing) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("shared.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[Base]\n"));
    constexpr int kProcs = 8, kValues = 200;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            waitByte(go[0]);   // start together
            // A call that waited too long for the record lock (0x6303, or 2
            // from the open) is told so and tries again, as any caller
            // would; nothing else may fail.
            auto retry = [](auto call, int busy) {
                int rc;
                for (int tries = 0; (rc = call()) == busy && tries < 100; ++tries) {
                }
                return rc;
            };
            JOQRegHandle reg = nullptr;
            if (retry([&] { return _JOQRegOpen(path.c_str(), 0, &reg); }, 2) != 0) _exit(10);
            JOQRegKey key = nullptr;
            std::string sec = "Writers\\P" + std::to_string(p % 2);
            if (retry([&] { return _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, sec.c_str(), &key); }, 0x6303) != 0)
                _exit(11);
            for (int i = 0; i < kValues; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (retry([&] { return _JOQRegSetIntegerValue(reg, key, name.c_str(), p * 1000 + i); }, 0x6303) != 0)
                    _exit(12);
            }
            _JOQRegCloseKey(reg, key);
            _JOQRegClose(reg);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);   // EOF releases every child at once
    for (pid_t pid : kids) EXPECT_EQ(0, waitExit(pid));

    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    int missing = 0;
    for (int p = 0; p < kProcs; ++p) {
        JOQRegKey key = nullptr;
        std::string sec = "Writers\\P" + std::to_string(p % 2);
        ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, sec.c_str(), 0, &key));
        for (int i = 0; i < kValues; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            int v = -1;
            if (_JOQRegGetIntegerValue(reg, key, name.c_str(), &v) != 0 || v != p * 1000 + i) ++missing;
        }
        _JOQRegCloseKey(reg, key);
    }
    EXPECT_EQ(0, missing) << "values lost by concurrent writers";
    _JOQRegClose(reg);
    struct stat st;
    EXPECT_NE(0, stat((path + ".tmp").c_str(), &st));   // no temporary file left behind
}

TEST(ConfigProcesses, OpenHandleSeesOtherProcessChanges) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("seen.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[A]\n[A\\B]\n\"v\"=dword:00000001\n"));
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey key = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "A\\B", 0, &key));
    int v = 0;
    ASSERT_EQ(0, _JOQRegGetIntegerValue(reg, key, "v", &v));
    EXPECT_EQ(1, v);

    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JOQRegHandle r = nullptr;
        if (_JOQRegOpen(path.c_str(), 0, &r) != 0) _exit(10);
        // Step 1: change the value, all within the same second as the parent's load.
        if (_JOQRegSetIntegerValue(r, nullptr, "unrelated", 1) != 0) _exit(11);
        JOQRegKey k = nullptr;
        if (_JOQRegOpenKey(r, JOQREG_ROOT_KEY, "A\\B", 0, &k) != 0) _exit(12);
        if (_JOQRegSetIntegerValue(r, k, "v", 2) != 0) _exit(13);
        _JOQRegCloseKey(r, k);
        sendByte(toParent[1], '1');
        waitByte(toChild[0]);
        // Step 2: remove A\B.
        JOQRegKey a = nullptr;
        if (_JOQRegOpenKey(r, JOQREG_ROOT_KEY, "A", 0, &a) != 0) _exit(14);
        if (_JOQRegDeleteKey(r, a, "B", 1) != 0) _exit(15);
        sendByte(toParent[1], '2');
        waitByte(toChild[0]);
        // Step 3: create it again with another value.
        if (_JOQRegCreateKey(r, a, "B", &k) != 0) _exit(16);
        if (_JOQRegSetIntegerValue(r, k, "v", 3) != 0) _exit(17);
        _JOQRegCloseKey(r, k);
        _JOQRegCloseKey(r, a);
        _JOQRegClose(r);
        sendByte(toParent[1], '3');
        _exit(0);
    }
    EXPECT_EQ('1', waitByte(toParent[0]));
    ASSERT_EQ(0, _JOQRegGetIntegerValue(reg, key, "v", &v));
    EXPECT_EQ(2, v);
    sendByte(toChild[1], 'g');
    EXPECT_EQ('2', waitByte(toParent[0]));
    EXPECT_EQ(0x6016, _JOQRegGetIntegerValue(reg, key, "v", &v));
    sendByte(toChild[1], 'g');
    EXPECT_EQ('3', waitByte(toParent[0]));
    ASSERT_EQ(0, _JOQRegGetIntegerValue(reg, key, "v", &v));   // the same key, no reopening
    EXPECT_EQ(3, v);
    EXPECT_EQ(0, waitExit(pid));
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

int g_hookFd = -1;
void stopBeforeRename(const char* stage) {
    if (std::string(stage) != "before-rename") return;
    sendByte(g_hookFd, 'w');
    for (;;) pause();   // killed here
}

TEST(ConfigProcesses, WriterKilledBeforeRenameLeavesOldFile) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("crash.conf");
    const std::string old = "[S]\n\"v\"=\"old\"\n";
    ASSERT_TRUE(zebtest::writeFile(path, old));
    int sync[2];
    ASSERT_EQ(0, pipe(sync));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_hookFd = sync[1];
        atconfig_file_set_write_hook(stopBeforeRename);
        JOQRegHandle r = nullptr;
        if (_JOQRegOpen(path.c_str(), 0, &r) != 0) _exit(10);
        JOQRegKey k = nullptr;
        _JOQRegOpenKey(r, JOQREG_ROOT_KEY, "S", 0, &k);
        _JOQRegSetStringValue(r, k, "v", std::string(50000, 'n').c_str());
        _exit(20);
    }
    EXPECT_EQ('w', waitByte(sync[0]));
    // The new file is complete on disk but not yet in place.
    EXPECT_EQ(old, zebtest::readFile(path));
    kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, waitExit(pid));
    close(sync[0]);
    close(sync[1]);
    EXPECT_EQ(old, zebtest::readFile(path));

    // The next writer clears the stale temporary file and goes on; the dead
    // writer's record lock went with it.
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey k = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &k));
    ASSERT_EQ(0, _JOQRegSetStringValue(reg, k, "v", "new"));
    EXPECT_EQ("[S]\n\"v\"=\"new\"\n", zebtest::readFile(path));
    _JOQRegCloseKey(reg, k);
    _JOQRegClose(reg);
}

// Killed at arbitrary moments while it rewrites the file again and again,
// a writer always leaves a file that loads and holds one of its versions.
TEST(ConfigProcesses, WriterKilledAtRandomLeavesACompleteFile) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("random.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n\"n\"=dword:00000000\n"));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            JOQRegHandle r = nullptr;
            if (_JOQRegOpen(path.c_str(), 0, &r) != 0) _exit(10);
            JOQRegKey k = nullptr;
            if (_JOQRegOpenKey(r, JOQREG_ROOT_KEY, "S", 0, &k) != 0) _exit(11);
            for (int i = 1;; ++i) {
                _JOQRegSetStringValue(r, k, "pad", std::string(20000 + i % 7, 'a' + i % 26).c_str());
                _JOQRegSetIntegerValue(r, k, "n", i);
            }
        }
        usleep(static_cast<useconds_t>(2000 + round * 3000));
        kill(pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, waitExit(pid));
        std::string image = zebtest::readFile(path);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ('\n', image.back());
        JOQRegHandle reg = nullptr;
        ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
        JOQRegKey k = nullptr;
        ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &k));
        int n = -1;
        EXPECT_EQ(0, _JOQRegGetIntegerValue(reg, k, "n", &n));
        _JOQRegCloseKey(reg, k);
        _JOQRegClose(reg);
    }
}

// A process that forks while it has a store open (a daemon and its workers)
// gives the child a store of its own: the two still exclude each other, and
// the child's release does not drop the parent's lock.
TEST(ConfigProcesses, ForkedChildIsAnotherProcessToTheLock) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("fork.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n"));
    cfgtest::Store s(path);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "S", "parent", 1));

    cfgtest::Store other(path);
    ASSERT_EQ(0, other.rc);
    ASSERT_EQ(0, atconfig_lock_config(s.get()));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Neither a write nor a grouped release in the child gets past or
        // drops the parent's hold.
        atconfig_unlock_config(s.get());
        _exit(cfgtest::setInt(s.get(), "S", "child", 2) == 0x6303 ? 0 : 1);
    }
    EXPECT_EQ(0, waitExit(pid)) << "the child wrote while the parent held the lock";
    // The parent's lock is still held: a third party is kept out.
    EXPECT_EQ(0x6303, cfgtest::setInt(other.get(), "S", "other", 3));
    ASSERT_EQ(0, atconfig_unlock_config(s.get()));
    EXPECT_EQ("[S]\n\"parent\"=dword:00000001\n", zebtest::readFile(path));

    // Unlocked, the child writes through its inherited store like any process.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(cfgtest::setInt(s.get(), "S", "child", 2));
    EXPECT_EQ(0, waitExit(pid));
    int v = 0;
    EXPECT_EQ(0, cfgtest::getInt(s.get(), "S", "child", &v));
    EXPECT_EQ(2, v);
}

TEST(ConfigProcesses, WriteInSameSecondAdvancesModificationTime) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("time.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n"));
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    struct stat a, b;
    JOQRegKey k = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &k));
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, k, "a", 1));
    ASSERT_EQ(0, stat(path.c_str(), &a));
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, k, "b", 2));
    ASSERT_EQ(0, stat(path.c_str(), &b));
    EXPECT_GT(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    _JOQRegCloseKey(reg, k);
    _JOQRegClose(reg);
}

// A file whose time lies ahead of the clock (writes in quick succession
// push it there) still gets a later time from the next write, so that every
// other process sees a change; the access time stays the old one.
TEST(ConfigProcesses, WriteNotLaterThanTheOldTimeMovesItOnBySecond) {
    zebtest::TempDir dir("atmp");
    std::string path = dir.file("ahead.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n"));
    cfgtest::Store reader(path), writer(path);
    ASSERT_EQ(0, reader.rc);
    ASSERT_EQ(0, writer.rc);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += 100;
    times[0] = times[1];
    times[0].tv_sec += 50;   // an access time after the change: reads leave it (relatime)
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    int v = 0;
    EXPECT_EQ(0x6016, cfgtest::getInt(reader.get(), "S", "v", &v));   // loads the file of that time
    struct stat before, st;
    ASSERT_EQ(0, stat(path.c_str(), &before));   // reading may have moved the access time
    ASSERT_EQ(0, cfgtest::setInt(writer.get(), "S", "v", 4));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(times[1].tv_sec + 1, st.st_mtim.tv_sec);
    // The writer's own reload may still touch it on a file system that
    // records every access, a tick after the look above.
    EXPECT_GE(st.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_LE(st.st_atim.tv_sec, before.st_atim.tv_sec + 1);
    EXPECT_NE(st.st_mtim.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(0, cfgtest::getInt(reader.get(), "S", "v", &v));
    EXPECT_EQ(4, v);
}

}  // namespace
