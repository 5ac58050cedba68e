// The process-wide global configuration on its fixed path, and the client
// section helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ConfigTestUtil.h"
#include "FakeEtc.h"
#include "TestSupport.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "object_manager.h"

using cfgtest::Str;

namespace {

// Tests the global configuration inside withFakeEtc, where the fixed path under /etc can be
// written and removed freely, and the client helpers on ordinary temporary files. In the first
// group a body uses REQUIRE and returns 0 on success, which the outer test compares. Cases about a
// user without write access fork a child that gives up its rights and reports through its exit
// code. The global configuration is fetched after object_manager_initialize, in the parent as in
// the child.
const char* kGlobal = "/etc/tul/joq/ZELKat.conf";

TEST(GlobalConfig, AppearsWithItsFileAndIsShared) {
    int rc = cfgtest::withFakeEtc([] {
        REQUIRE(object_manager_initialize() == 0);
        // Asking for the configuration while its file is missing gives null and creates nothing.
        // That answer is not final: the same call succeeds once the file exists.
        REQUIRE(atconfig_get_global_config() == nullptr);
        REQUIRE(get_global_config_singleton() == nullptr);
        struct stat st;
        REQUIRE(stat("/etc/tul/joq/ZELKat.conf", &st) != 0);   // nothing created
        REQUIRE(zebtest::writeFile(kGlobal, "[Security\\Authentication\\Client]\n\"ConnectTimeout\"=dword:0000000a\n"));
        atconfig_t* a = nullptr;
        atconfig_t* b = nullptr;
        // Both threads may be the first to ask, and they must still end up with one shared object.
        std::thread t1([&] { a = atconfig_get_global_config(); });
        std::thread t2([&] { b = atconfig_get_global_config(); });
        t1.join();
        t2.join();
        REQUIRE(a != nullptr);
        REQUIRE(a == b);
        REQUIRE(get_global_config_singleton() == a);
        int v = 0;
        REQUIRE(cfgtest::getInt(a, "Security\\Authentication\\Client", "ConnectTimeout", &v) == 0);
        REQUIRE(v == 10);
        // Its own file is its lock file: no separate lock file appears.
        REQUIRE(stat("/etc/tul/joq/ZELKat.conf.lock", &st) != 0);
        REQUIRE(cfgtest::setInt(a, "Security\\Authentication\\Client", "ConnectTimeout", 11) == 0);
        // The file had only the deepest header. Writing it out adds a header for each parent
        // level, and 11 appears as 0000000b.
        REQUIRE(zebtest::readFile(kGlobal) ==
                "[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n"
                "\"ConnectTimeout\"=dword:0000000b\n");
        REQUIRE(object_manager_finalize() == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(GlobalConfig, ReadableByUsersWhoCannotWriteIt) {
    int rc = cfgtest::withFakeEtc([] {
        const std::string image = "[Shared]\n\"v\"=\"1\"\n";
        REQUIRE(zebtest::writeFile(kGlobal, image));
        REQUIRE(chmod(kGlobal, 0644) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first: after setuid the process would no longer have the right to
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(50);
            object_manager_initialize();
            atconfig_t* g = atconfig_get_global_config();
            if (!g) _exit(51);
            std::string v;
            if (cfgtest::getStr(g, "Shared", "v", &v) != 0 || v != "1") _exit(52);
            // Refused with 0x6059; the parent then checks that the file is unchanged. _exit ends
            // the child without running the parent's exit handlers, and each number tells which
            // step failed.
            if (cfgtest::setStr(g, "Shared", "v", "2") != 0x6059) _exit(53);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        REQUIRE(WIFEXITED(st));
        if (WEXITSTATUS(st) != 0) std::fprintf(stderr, "reader exit %d\n", WEXITSTATUS(st));
        REQUIRE(WEXITSTATUS(st) == 0);
        REQUIRE(zebtest::readFile(kGlobal) == image);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// Root rewrites the global file while a user who cannot write it keeps
// reading through one store: every read sees a complete version.
TEST(GlobalConfig, ReadOnlyReaderDuringWrites) {
    int rc = cfgtest::withFakeEtc([] {
        REQUIRE(zebtest::writeFile(kGlobal, "[S]\n\"n\"=dword:00000000\n\"m\"=dword:00000000\n"));
        REQUIRE(chmod(kGlobal, 0644) == 0);
        // Nothing is ever written to these pipes. Closing the last write end makes the other
        // side's read return 0, and that is the signal.
        int go[2], ready[2];
        REQUIRE(pipe(go) == 0);
        REQUIRE(pipe(ready) == 0);
        pid_t reader = fork();
        if (reader == 0) {
            // The child inherited this write end. Left open here, its own read on go would never
            // see the end of the pipe.
            close(go[1]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(50);
            object_manager_initialize();
            atconfig_t* g = atconfig_get_global_config();
            if (!g) _exit(51);
            close(ready[1]);   // set up before the writer starts
            char c;
            if (read(go[0], &c, 1) < 0) _exit(52);
            int last = 0, reads = 0;
            for (;;) {
                int n = -1, m = -1;
                int a = cfgtest::getInt(g, "S", "n", &n);
                int b = cfgtest::getInt(g, "S", "m", &m);
                if (a == 0x6303 || b == 0x6303) continue;   // waited too long for the writer
                if (a != 0 || b != 0) {
                    std::fprintf(stderr, "reads gave %d %d\n", a, b);
                    _exit(53);
                }
                // n only grows on the writer's side, so a smaller value would mean an older file
                // was read after a newer one.
                if (n < last) _exit(54);                     // never an older version
                last = n;
                ++reads;
                // 300 is the last number the writer stores, so the reader stops when it has seen
                // the final version.
                if (n == 300) break;
            }
            _exit(reads > 0 ? 0 : 55);
        }
        close(go[0]);
        // The parent has to drop its copy too, or the read below would wait forever even after the
        // child closed its own.
        close(ready[1]);
        char c;
        REQUIRE(read(ready[0], &c, 1) == 0);
        object_manager_initialize();
        atconfig_t* g = atconfig_get_global_config();
        REQUIRE(g != nullptr);
        // Lets the reader start, now that the parent has its configuration open.
        close(go[1]);
        // Both sets of a round lie within one lock. In round 7, m and n both become 7 before the
        // lock is released.
        for (int i = 1; i <= 300; ++i) {
            // The reader may hold its read lock past the wait budget.
            REQUIRE(cfgtest::retryBusy([&] { return atconfig_lock_config(g); }) == 0);
            REQUIRE(cfgtest::setInt(g, "S", "m", i) == 0);
            REQUIRE(cfgtest::setInt(g, "S", "n", i) == 0);
            REQUIRE(atconfig_unlock_config(g) == 0);
        }
        int st = 0;
        waitpid(reader, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "reader status %d\n", st);
        REQUIRE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        struct stat after;
        REQUIRE(stat(kGlobal, &after) == 0);
        // The mode set before the writes has to survive them, or the reader would lose access
        // after the first one.
        REQUIRE((after.st_mode & 0777) == 0644);   // still readable by everyone
        object_manager_finalize();
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// Asking for the "SSL" client section creates the whole chain above it and writes it to the file.
// No default values are filled in, so ConnectTimeout is still absent afterwards.
TEST(GlobalConfig, ClientSectionIsMadeOnFirstUse) {
    zebtest::TempDir dir("atglob");
    std::string path = dir.file("c.conf");
    ASSERT_TRUE(zebtest::writeFile(path, "[Other]\n"));
    cfgtest::Store s(path);
    ASSERT_EQ(0, s.rc);
    EXPECT_EQ(0, is_broker_config(s.get()));
    atconfig_handle_t h = nullptr;
    ASSERT_EQ(0, at_client_config_get_client_section(s.get(), "SSL", &h));
    EXPECT_EQ("[Other]\n[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n"
              "[Security\\Authentication\\Client\\SSL]\n",
              zebtest::readFile(path));
    Str n("ConnectTimeout");
    int v = 0;
    EXPECT_EQ(0x6016, atconfig_get_value(s.get(), &h, &n, ATCONFIG_DWORD, &v, nullptr));
    atconfig_release_section(s.get(), &h);
    // Creating this section is what turns is_broker_config from 0 to 1; a null configuration
    // counts as 0.
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "Security\\Authentication\\Authentication Broker", "x", 1));
    EXPECT_EQ(1, is_broker_config(s.get()));
    EXPECT_EQ(0, is_broker_config(nullptr));
}

// The fourth argument tells what the pointer refers to: 1 for an int and 0 for a Str. A null
// section name means the client section itself.
TEST(GlobalConfig, ClientValues) {
    zebtest::TempDir dir("atglob");
    std::string path = dir.file("c.conf");
    ASSERT_TRUE(zebtest::writeFile(path, ""));
    cfgtest::Store s(path);
    ASSERT_EQ(0, s.rc);
    int v = 77;
    EXPECT_EQ(0x6016, at_config_client_getval(s.get(), nullptr, "ConnectTimeout", 1, &v));
    // A failed read leaves the caller's variable alone, so a default placed there beforehand
    // survives.
    EXPECT_EQ(77, v);
    EXPECT_EQ("[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n",
              zebtest::readFile(path));   // reading made the client section
    int t = 45;
    ASSERT_EQ(0, at_config_client_setval(s.get(), "SSL", "AllowV2", 1, &t));
    Str text("pam");
    ASSERT_EQ(0, at_config_client_setval(s.get(), nullptr, "ClientAuthSequence", 0, &text));
    ASSERT_EQ(0, at_config_client_getval(s.get(), "SSL", "AllowV2", 1, &v));
    EXPECT_EQ(45, v);
    Str got;
    ASSERT_EQ(0, at_config_client_getval(s.get(), nullptr, "ClientAuthSequence", 0, &got));
    EXPECT_EQ("pam", got.str());
    EXPECT_EQ(0x6002, at_config_client_getval(s.get(), nullptr, "", 1, &v));
    EXPECT_EQ(0x6002, at_config_client_getval(nullptr, nullptr, "x", 1, &v));
    EXPECT_EQ(0x6002, at_config_client_remove_section(s.get(), nullptr, nullptr));
    // Removing works once; a second call gives 0x6016. A null name is refused, so the client
    // section itself cannot be removed by leaving the name out.
    EXPECT_EQ(0, at_config_client_remove_section(s.get(), nullptr, "SSL"));
    EXPECT_EQ(0x6016, at_config_client_remove_section(s.get(), nullptr, "SSL"));
    EXPECT_EQ("[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n"
              "\"ClientAuthSequence\"=\"pam\"\n",
              zebtest::readFile(path));
}

TEST(GlobalConfig, DirectoryOfAConfiguration) {
    zebtest::TempDir dir("atglob");
    Str profile(dir.path().c_str());
    atconfig_t* local = atconfig_create_local_config(&profile);
    ASSERT_NE(nullptr, local);
    Str out;
    ASSERT_EQ(0, at_config_get_dir(local, &out));
    // For a local configuration the result is the directory below the profile path, without the
    // file name.
    EXPECT_EQ(dir.path() + "/.ZELKat/profile", out.str());
    atconfig_localconfig_cleanup(local);

    std::string other = dir.file("else.conf");
    ASSERT_TRUE(zebtest::writeFile(other, ""));
    cfgtest::Store s(other);
    ASSERT_EQ(0, s.rc);
    Str whole;
    ASSERT_EQ(0, at_config_get_dir(s.get(), &whole));
    // A store opened on any other file gives back its full path, file name included.
    EXPECT_EQ(other, whole.str());
}

}  // namespace
