// Profile directory choice and the local configuration with its defaults
// and last-known-good recovery.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ConfigTestUtil.h"
#include "FakeEtc.h"
#include "TestSupport.h"
#include "atconfig_file.h"
#include "atlocal_config.h"
#include "object_manager.h"

using cfgtest::Str;

namespace {

// The variables in env are set after the three known ones have been cleared. dir is compared only
// when status is 0, so a row that expects a refusal leaves it empty.
struct ProfileCase {
    const char* what;
    bool asNobody;
    std::vector<std::pair<const char*, const char*>> env;
    const char* dataDir;
    const char* globalFile;   // null: no global configuration
    int status;
    std::string dir;
};

// Runs atconfig_get_profile_dir in a fresh process (fresh global store),
// as uid 65534 when asked, and compares.
int checkProfile(const ProfileCase& c) {
    // The global file is prepared before the fork, because a child running as uid 65534 may have
    // no right to write under /etc. A row without one removes the file, or it would inherit the
    // settings of the row before.
    if (c.globalFile) {
        if (!zebtest::writeFile("/etc/tul/joq/ZELKat.conf", c.globalFile)) return 90;
    } else {
        unlink("/etc/tul/joq/ZELKat.conf");
    }
    pid_t pid = fork();
    if (pid < 0) return 91;
    if (pid == 0) {
        for (const char* v : {"YUB_LHC_DIR", "YUB_PROFILE_BASE_DIR", "YUB_DONOT_IGNORE_DATA_DIR"}) unsetenv(v);
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        // The group goes first: after setuid to 65534 the process no longer has the privilege to
        // change it. Both come before object_manager_initialize, so the library runs as the
        // intended user from its first call.
        if (c.asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(92);
        object_manager_initialize();
        Str out;
        int rc = atconfig_get_profile_dir(c.dataDir, &out);
        // A gtest failure in the child would be lost with it, so a mismatch goes to stderr and
        // into the exit code: 1 for the status, 2 for the directory. Codes from 90 up mean that
        // the row could not be set up.
        if (rc != c.status) {
            std::fprintf(stderr, "%s: status %d, expected %d\n", c.what, rc, c.status);
            _exit(1);
        }
        if (rc == 0 && out.str() != c.dir) {
            std::fprintf(stderr, "%s: dir <%s>, expected <%s>\n", c.what, out.str().c_str(), c.dir.c_str());
            _exit(2);
        }
        _exit(0);
    }
    return authbase_test::waitExit(pid);
}

TEST(LocalConfig, ProfileDirectoryChoice) {
    const char* users = "[Security\\Authentication\\Credential Manager\\Profiles\\Users]\n";
    // Root gets the data directory plus its user name; the other user gets it only when
    // YUB_DONOT_IGNORE_DATA_DIR is exactly 1, so "11" leads to /var/ZELKat/profiles/nobody and not
    // to /opt/x/nobody. YUB_LHC_DIR is taken as it stands for root but gains /profiles/nobody for
    // the user. AllowHomelessUsers refuses at 0 and allows at 2.
    const std::vector<ProfileCase> cases = {
        {"root with data dir", false, {}, "/opt/x", nullptr, 0, "/opt/x/root"},
        {"root without data dir", false, {}, nullptr, nullptr, 0, "/var/ZELKat"},
        {"root with YUB_LHC_DIR", false, {{"YUB_LHC_DIR", "/l"}}, "", nullptr, 0, "/l"},
        {"user: data dir ignored, home missing", true, {}, "/opt/x", nullptr, 0, "/var/ZELKat/profiles/nobody"},
        {"user: data dir honoured", true, {{"YUB_DONOT_IGNORE_DATA_DIR", "1"}}, "/opt/x", nullptr, 0,
         "/opt/x/nobody"},
        {"user: only exactly 1 counts", true, {{"YUB_DONOT_IGNORE_DATA_DIR", "11"}}, "/opt/x", nullptr, 0,
         "/var/ZELKat/profiles/nobody"},
        {"user: profile base", true, {{"YUB_PROFILE_BASE_DIR", "/pb"}}, nullptr, nullptr, 0, "/pb/nobody"},
        {"user: lhc dir", true, {{"YUB_LHC_DIR", "/l"}}, nullptr, nullptr, 0, "/l/profiles/nobody"},
        {"user: global alternate dir", true, {}, nullptr,
         "[Security\\Authentication\\Credential Manager\\Profiles\\Users]\n\"AlternateUserProfileDir\"=\"/alt\"\n", 0,
         "/alt/nobody"},
        {"user: homeless users forbidden", true, {}, nullptr,
         "[Security\\Authentication\\Credential Manager\\Profiles\\Users]\n"
         "\"AllowHomelessUsers\"=dword:00000000\n",
         0x6001, ""},
        {"user: homeless allowed by other value", true, {}, nullptr,
         "[Security\\Authentication\\Credential Manager\\Profiles\\Users]\n"
         "\"AllowHomelessUsers\"=dword:00000002\n",
         0, "/var/ZELKat/profiles/nobody"},
        {"user: base dir wins over global", true, {{"YUB_PROFILE_BASE_DIR", "/pb"}}, nullptr, users, 0, "/pb/nobody"},
    };
    // The rows write and delete a file under /etc/tul/joq, which is why they run inside
    // withFakeEtc. A failing row is counted and the loop goes on, so later rows are still tried.
    int rc = cfgtest::withFakeEtc([&] {
        int failures = 0;
        for (const auto& c : cases)
            if (checkProfile(c) != 0) ++failures;
        return failures;
    });
    EXPECT_EQ(0, rc);
}

TEST(LocalConfig, FreshProfileGetsEveryDefault) {
    zebtest::TempDir dir("atlocal");
    Str profile(dir.path().c_str());
    // Under a mask of 022 a plain mkdir with 0777 would give 0755 and a new file with 0666 would
    // give 0644, so the 0700 and 0600 expected below can't come from the mask. The next umask call
    // both restores the earlier mask and returns the one in force.
    mode_t before = umask(022);
    atconfig_t* cfg = atconfig_create_local_config(&profile);
    EXPECT_EQ(022u, umask(before));   // the process umask is left alone
    ASSERT_NE(nullptr, cfg);
    std::string c = dir.path() + "/.ZELKat/profile";
    struct stat st;
    ASSERT_EQ(0, stat(c.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // The whole file is compared as text, so the order of sections and keys counts as much as the
    // values. Numbers are in hex: 1e is 30, 78 is 120 and 0a is 10.
    EXPECT_EQ("[Security]\n"
              "[Security\\Authentication]\n"
              "[Security\\Authentication\\Credential Manager]\n"
              "\"SecurityLevel\"=dword:00000001\n"
              "\"FirstBrokerDone\"=dword:00000000\n"
              "\"UseSystemDefaultTrustDir\"=dword:00000001\n"
              "\"CredentialStoreDirectory\"=\"" + c + "/certstore\"\n"
              "\"SystemDefaultTrustDirectory\"=\"" + c + "/systruststore\"\n"
              "\"ValidAfterExpiry\"=dword:00000000\n"
              "[Security\\Authentication\\Credential Manager\\CredentialRenewalPolicy]\n"
              "\"Default\"=dword:00000000\n"
              "[Security\\Authentication\\Credential Manager\\DomainMaps]\n"
              "\"Default\"=dword:00000000\n"
              "[Security\\Authentication\\Client]\n"
              "\"ConnectTimeout\"=dword:0000001e\n"
              "\"BlockOnConnect\"=dword:00000000\n"
              "\"ProtocolTimeout\"=dword:00000078\n"
              "\"SleepTime\"=dword:0000000a\n"
              "\"PortRangeMin\"=dword:00000000\n"
              "\"PortRangeMax\"=dword:00000000\n"
              "\"UseInterface\"=\"\"\n"
              "\"ClientAuthSequence\"=\"pam localhost\"\n"
              "\"FipsMode\"=dword:00000000\n"
              "[Security\\Authentication\\Client\\SSL]\n"
              "\"AllowV2\"=dword:00000000\n",
              zebtest::readFile(c + "/ZELKatlocal.conf"));
    EXPECT_EQ(1, atconfig_is_initialized(cfg));
    ASSERT_EQ(0, stat((c + "/ZELKatlocal.conf").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    int v = 0;
    EXPECT_EQ(0, cfgtest::getInt(cfg, "Security\\Authentication\\Client", "ProtocolTimeout", &v));
    EXPECT_EQ(120, v);
    atconfig_localconfig_cleanup(cfg);
}

// Starts from a level other than the default 1, an unresolved placeholder and a trust directory of
// the user's own. Only the placeholder may be replaced: %StoreDir% becomes the certstore path
// under the profile, while 2 and /my/trust survive.
TEST(LocalConfig, KeepsChoicesAndResolvesLeftoverPlaceholders) {
    zebtest::TempDir dir("atlocal");
    std::string c = dir.path() + "/.ZELKat/profile";
    ASSERT_EQ(0, system(("mkdir -p '" + c + "'").c_str()));
    ASSERT_TRUE(zebtest::writeFile(c + "/ZELKatlocal.conf",
                                   "[Security\\Authentication\\Credential Manager]\n"
                                   "\"SecurityLevel\"=dword:00000002\n"
                                   "\"CredentialStoreDirectory\"=\"%StoreDir%\"\n"
                                   "\"SystemDefaultTrustDirectory\"=\"/my/trust\"\n"));
    Str profile(dir.path().c_str());
    atconfig_t* cfg = atconfig_create_local_config(&profile);
    ASSERT_NE(nullptr, cfg);
    const char* cm = "Security\\Authentication\\Credential Manager";
    int level = 0;
    std::string store, trust;
    EXPECT_EQ(0, cfgtest::getInt(cfg, cm, "SecurityLevel", &level));
    EXPECT_EQ(2, level);
    EXPECT_EQ(0, cfgtest::getStr(cfg, cm, "CredentialStoreDirectory", &store));
    EXPECT_EQ(c + "/certstore", store);
    EXPECT_EQ(0, cfgtest::getStr(cfg, cm, "SystemDefaultTrustDirectory", &trust));
    EXPECT_EQ("/my/trust", trust);
    atconfig_localconfig_cleanup(cfg);
}

// The file exists but has no content, so the copy beside it is taken. Defaults then fill the gaps:
// ConnectTimeout stays at the copy's 5 and not the default 30, while ProtocolTimeout, which the
// copy lacks, comes out as 120.
TEST(LocalConfig, EmptyFileIsRestoredFromLastKnownGoodCopy) {
    zebtest::TempDir dir("atlocal");
    std::string c = dir.path() + "/.ZELKat/profile";
    ASSERT_EQ(0, system(("mkdir -p '" + c + "'").c_str()));
    ASSERT_TRUE(zebtest::writeFile(c + "/ZELKatlocal.conf", ""));
    ASSERT_TRUE(zebtest::writeFile(c + "/ZELKatlocal.conf.lastknowngoodcopy",
                                   "[Saved]\n\"v\"=\"kept\"\n[Security\\Authentication\\Client]\n"
                                   "\"ConnectTimeout\"=dword:00000005\n"));
    Str profile(dir.path().c_str());
    atconfig_t* cfg = atconfig_create_local_config(&profile);
    ASSERT_NE(nullptr, cfg);
    std::string v;
    EXPECT_EQ(0, cfgtest::getStr(cfg, "Saved", "v", &v));
    EXPECT_EQ("kept", v);
    int t = 0;
    EXPECT_EQ(0, cfgtest::getInt(cfg, "Security\\Authentication\\Client", "ConnectTimeout", &t));
    EXPECT_EQ(5, t);
    EXPECT_EQ(0, cfgtest::getInt(cfg, "Security\\Authentication\\Client", "ProtocolTimeout", &t));
    EXPECT_EQ(120, t);
    std::string image = zebtest::readFile(c + "/ZELKatlocal.conf");
    // Position 0 means that the restored text opens the file; what follows is left open, since
    // defaults are added to it.
    EXPECT_EQ(0u, image.find("[Saved]\n\"v\"=\"kept\"\n"));
    // The copy is only read.
    EXPECT_EQ("[Saved]\n\"v\"=\"kept\"\n[Security\\Authentication\\Client]\n\"ConnectTimeout\"=dword:00000005\n",
              zebtest::readFile(c + "/ZELKatlocal.conf.lastknowngoodcopy"));
    atconfig_localconfig_cleanup(cfg);
}

// Plays the other process: while this one heads for the recovery lock, the
// other has restored the file already and the user changed a setting.
std::string g_raceFile;
// The hook receives nothing but the name of a stage, so the path reaches it through g_raceFile,
// which must be set before creation runs. Other stages pass without effect.
void otherProcessRestoredFirst(const char* stage) {
    if (std::string(stage) != "before-recovery-lock") return;
    // Written aside and then renamed, so the configuration goes from empty to complete in one step
    // and is never seen half-written.
    std::string tmp = g_raceFile + ".other";
    zebtest::writeFile(tmp, "[Saved]\n\"v\"=\"changed since\"\n");
    rename(tmp.c_str(), g_raceFile.c_str());
}

// Recovery must notice that the file is no longer empty by the time it may act. Copying the last
// known good version over it regardless would bring back "old copy" and lose the user's change.
TEST(LocalConfig, RecoveryKeepsAFileAnotherProcessRestoredMeanwhile) {
    zebtest::TempDir dir("atlocal");
    std::string c = dir.path() + "/.ZELKat/profile";
    ASSERT_EQ(0, system(("mkdir -p '" + c + "'").c_str()));
    g_raceFile = c + "/ZELKatlocal.conf";
    ASSERT_TRUE(zebtest::writeFile(g_raceFile, ""));
    ASSERT_TRUE(zebtest::writeFile(g_raceFile + ".lastknowngoodcopy", "[Saved]\n\"v\"=\"old copy\"\n"));
    atconfig_file_set_write_hook(otherProcessRestoredFirst);
    Str profile(dir.path().c_str());
    atconfig_t* cfg = atconfig_create_local_config(&profile);
    // Removed before the first assertion that can leave the test, so a failure here doesn't pass
    // the hook on to later tests.
    atconfig_file_set_write_hook(nullptr);
    ASSERT_NE(nullptr, cfg);
    std::string v;
    EXPECT_EQ(0, cfgtest::getStr(cfg, "Saved", "v", &v));
    EXPECT_EQ("changed since", v);
    EXPECT_EQ(0u, zebtest::readFile(g_raceFile).find("[Saved]\n\"v\"=\"changed since\"\n"));
    atconfig_localconfig_cleanup(cfg);
}

// A value before any section header makes the file unreadable as configuration. Creation returns
// null instead of starting over with defaults, and with no store returned there is nothing to
// clean up.
TEST(LocalConfig, UnreadableFileFailsCreation) {
    zebtest::TempDir dir("atlocal");
    std::string c = dir.path() + "/.ZELKat/profile";
    ASSERT_EQ(0, system(("mkdir -p '" + c + "'").c_str()));
    const std::string bad = "\"v\"=\"before any header\"\n[S]\n";
    ASSERT_TRUE(zebtest::writeFile(c + "/ZELKatlocal.conf", bad));
    Str profile(dir.path().c_str());
    EXPECT_EQ(nullptr, atconfig_create_local_config(&profile));
    EXPECT_EQ(bad, zebtest::readFile(c + "/ZELKatlocal.conf"));   // nothing lost
    Str none;
    EXPECT_EQ(nullptr, atconfig_create_local_config(&none));
}

TEST(LocalConfig, CreateDirRefusesOverlongPath) {
    // The path has 5 + 2100 = 2105 characters and is refused with the same status as a missing
    // argument.
    Str longDir(("/tmp/" + std::string(2100, 'a')).c_str());
    EXPECT_EQ(0x6002, atconfig_create_dir(&longDir));
    EXPECT_EQ(0x6002, atconfig_create_dir(nullptr));
}

}  // namespace
