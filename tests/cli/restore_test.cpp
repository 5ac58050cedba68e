// restorebroker run as a process on a broker profile of the real library.
// The snapshot lies in "/var/ZELKatSnapShot" or another directory of a
// private /var; the restored files lie in the test's scratch directory.
#include <sys/mount.h>

#include "RealProfileFixture.h"
#include "RestoreBroker.h"

namespace joqattest {
namespace {

const std::string kDefault = "/var/ZELKatSnapShot";

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string kindOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "absent";
    return S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "other";
}

class RestoreTest : public RealProfileTest {
protected:
    void SetUp() override
    {
        RealProfileTest::SetUp();
        // A restore creates new files 0644 less the umask.
        savedMask_ = umask(022);
        profile(kBrokerProfile);
        for (const char* d : {"/ab", "/rb", "/store", "/trust"}) mkdir((scratch() + d).c_str(), 0755);
        zebtest::writeFile(outside(), "OUTSIDE PEM\n");
    }
    void TearDown() override
    {
        umask(savedMask_);
        RealProfileTest::TearDown();
    }

    // A file outside the snapshot that a link of the snapshot leads to.
    std::string outside() const { return scratch() + "/outside.pem"; }

    // The configuration a snapshot holds: where its files go back to.
    std::string snapshotConfig(const std::string& snapshotValue = "") const
    {
        std::string broker = kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n";
        if (!snapshotValue.empty()) broker += "\"SnapShotDirectory\"=\"" + snapshotValue + "\"\n";
        return broker + "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n" +
               "\"ABAuthSourceLocation\"=\"" + scratch() + "/ab/ABAuthSource\"\n" + "\"RBAuthSourceLocation\"=\"" +
               scratch() + "/rb/RBAuthSource\"\n" + "[Security\\Authentication\\Credential Manager]\n" +
               "\"CredentialStoreDirectory\"=\"" + scratch() + "/store\"\n" + "\"SystemDefaultTrustDirectory\"=\"" +
               scratch() + "/trust\"\n";
    }

    // A snapshot with nested directories and links: to a file inside, to a
    // file outside, to a directory beside it, back up to a directory above,
    // in a loop and to nothing; false when a step fails.
    bool makeSnapshot(const std::string& dir, const std::string& snapshotValue = "")
    {
        std::string trust = dir + "/profile/systruststore", extra = dir + ".extra";
        bool ok = zebtest::runProgram({"/bin/mkdir", "-p", trust + "/a/b", dir + "/profile/certstore/sub", extra}) == 0;
        ok = ok && zebtest::writeFile(dir + "/profile/ZELKatlocal.conf", snapshotConfig(snapshotValue));
        ok = ok && zebtest::writeFile(dir + "/ABAuthSource", "ab source\n");
        ok = ok && zebtest::writeFile(dir + "/RBAuthSource", "rb source\n");
        ok = ok && zebtest::writeFile(trust + "/a/b/root.pem", "ROOT PEM\n");
        ok = ok && zebtest::writeFile(trust + "/top.pem", "TOP PEM\n");
        ok = ok && chmod((trust + "/top.pem").c_str(), 0640) == 0;
        ok = ok && zebtest::writeFile(extra + "/extra.pem", "EXTRA PEM\n");
        ok = ok && symlink("a/b/root.pem", (trust + "/current").c_str()) == 0;
        ok = ok && symlink("loop2", (trust + "/loop1").c_str()) == 0;
        ok = ok && symlink("loop1", (trust + "/loop2").c_str()) == 0;
        ok = ok && symlink("..", (trust + "/a/up").c_str()) == 0;
        ok = ok && symlink("nothing-here", (trust + "/gone").c_str()) == 0;
        ok = ok && symlink(extra.c_str(), (trust + "/beside").c_str()) == 0;
        ok = ok && symlink(outside().c_str(), (dir + "/profile/certstore/outside").c_str()) == 0;
        for (int i = 0; ok && i < 5; ++i)
            ok = zebtest::writeFile(dir + "/profile/certstore/sub/cred" + std::to_string(i), "credential " +
                                                                                            std::to_string(i) + "\n");
        return ok;
    }

    // Runs joqat inside the private /var after prepare(); its output and
    // status are kept in the scratch directory for the test to read.
    int restoreIn(const std::function<bool()>& prepare, const std::vector<std::string>& args, FullResult& r,
                  uid_t uid = 0, const std::function<void()>& after = [] {})
    {
        std::string outFile = scratch() + "/run.out", statusFile = scratch() + "/run.status";
        int rc = zebtest::runInPrivateMounts({"/var"}, [&] {
            if (!prepare()) return 90;
            FullResult inner = runFull(args, uid);
            zebtest::writeFile(outFile, inner.out);
            zebtest::writeFile(statusFile, std::to_string(inner.status));
            after();
            return 0;
        });
        r.out = zebtest::readFile(outFile);
        r.status = atoi(zebtest::readFile(statusFile).c_str());
        return rc;
    }

    // What every link led to is there as a file or directory of its own,
    // with the content; what led nowhere, or back up, is not. New files get
    // 0644 less the umask; a file that was replaced keeps its bits.
    void expectRestored(mode_t configMode) const
    {
        EXPECT_EQ(section("Security\\Authentication\\Authentication Broker\\AtPlugins\\tul"),
                  "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n\"ABAuthSourceLocation\"=\"" +
                      scratch() + "/ab/ABAuthSource\"\n\"RBAuthSourceLocation\"=\"" + scratch() +
                      "/rb/RBAuthSource\"\n");
        EXPECT_EQ(modeOf(configPath()), configMode) << "the replaced configuration keeps its bits";
        EXPECT_EQ(zebtest::readFile(scratch() + "/ab/ABAuthSource"), "ab source\n");
        EXPECT_EQ(modeOf(scratch() + "/ab/ABAuthSource"), 0644u);
        EXPECT_EQ(zebtest::readFile(scratch() + "/rb/RBAuthSource"), "rb source\n");
        EXPECT_EQ(modeOf(scratch() + "/rb/RBAuthSource"), 0644u);
        const std::string trust = scratch() + "/trust";
        EXPECT_EQ(zebtest::readFile(trust + "/a/b/root.pem"), "ROOT PEM\n");
        EXPECT_EQ(modeOf(trust + "/a/b/root.pem"), 0644u);
        EXPECT_EQ(modeOf(trust + "/top.pem"), 0644u) << "modes are not carried over";
        EXPECT_EQ(kindOf(trust + "/current"), "file");
        EXPECT_EQ(zebtest::readFile(trust + "/current"), "ROOT PEM\n");
        EXPECT_EQ(kindOf(trust + "/beside"), "directory");
        EXPECT_EQ(zebtest::readFile(trust + "/beside/extra.pem"), "EXTRA PEM\n");
        for (const char* skipped : {"/loop1", "/loop2", "/gone", "/a/up"})
            EXPECT_EQ(kindOf(trust + skipped), "absent") << skipped;
        EXPECT_EQ(kindOf(scratch() + "/store/outside"), "file") << "a link is followed, not recreated";
        EXPECT_EQ(zebtest::readFile(scratch() + "/store/outside"), "OUTSIDE PEM\n");
        EXPECT_EQ(modeOf(scratch() + "/store/outside"), 0644u);
        for (int i = 0; i < 5; ++i) {
            std::string f = scratch() + "/store/sub/cred" + std::to_string(i);
            EXPECT_EQ(zebtest::readFile(f), "credential " + std::to_string(i) + "\n");
        }
        EXPECT_EQ(zebtest::shellOutput("find " + scratch() + " -name '*.rst*' | wc -l"), "0\n")
            << "a temporary file was left";
    }

    mode_t savedMask_ = 022;
};

TEST_F(RestoreTest, FromTheDefaultDirectory)
{
    mkdir((scratch() + "/store/sub").c_str(), 0755);
    zebtest::writeFile(scratch() + "/store/sub/cred1", "an older credential that is replaced\n");
    chmod((scratch() + "/store/sub/cred1").c_str(), 0600);
    chmod(configPath().c_str(), 0640);
    FullResult r;
    std::string listing = scratch() + "/snapshot.listing";
    ASSERT_EQ(restoreIn([&] { return mkdir("/var/ZELKatSnapShot", 0755) == 0 && makeSnapshot(kDefault); },
                        {"restorebroker"}, r, 0,
                        [&] { zebtest::writeFile(listing, zebtest::shellOutput("ls -A " + kDefault + "/profile")); }),
              0);
    EXPECT_EQ(zebtest::readFile(listing), "ZELKatlocal.conf\ncertstore\nsystruststore\n") << "the snapshot is only read";
    EXPECT_EQ(r.out, "\n Restoring Broker\n----------------------\n----------------------\n\n"
                     "Error[R-18-9000]: Error in reading registry.\nDone with Restore\n\n----------------------\n\n");
    EXPECT_EQ(r.status, 0);
    expectRestored(0640);
    EXPECT_EQ(modeOf(scratch() + "/store/sub/cred1"), 0600u) << "a replaced credential keeps its bits";
    EXPECT_EQ(modeOf(scratch() + "/store/sub/cred2"), 0644u);
    // The content is the restore's own: it outlives the file a link led to.
    ASSERT_EQ(unlink(outside().c_str()), 0);
    EXPECT_EQ(zebtest::readFile(scratch() + "/store/outside"), "OUTSIDE PEM\n");
}

TEST_F(RestoreTest, TheGivenPathOverTheConfiguredOneAndSilent)
{
    profile(snapshotConfig("/var/configured") + "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n");
    const mode_t configMode = modeOf(configPath());
    FullResult r;
    ASSERT_EQ(restoreIn([&] { return makeSnapshot("/var/given", "/var/configured") && makeSnapshot("/var/configured"); },
                        {"restorebroker", "-a", "/var/given", "-s", "yes"}, r),
              0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.status, 0);
    expectRestored(configMode);

    // The configured directory when none is given; it holds other sources.
    ASSERT_EQ(restoreIn(
                  [&] {
                      return makeSnapshot("/var/configured", "/var/configured") &&
                             zebtest::writeFile("/var/configured/ABAuthSource", "configured ab\n");
                  },
                  {"restorebroker", "--silent", "no"}, r),
              0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Done with Restore")) << "only yes is silent: " << r.out;
    EXPECT_EQ(zebtest::readFile(scratch() + "/ab/ABAuthSource"), "configured ab\n");
}

// The two safe forms: a snapshot entry that others may write, or that
// belongs to another user (a link, or what it leads to), is refused; and a
// restore whose source cannot be found or trusted replaces nothing.
TEST_F(RestoreTest, AnUntrustedSnapshotChangesNothing)
{
    const std::string before = config();
    zebtest::writeFile(scratch() + "/store/keep", "kept\n");
    struct Case {
        const char* what;
        std::function<bool()> spoil;
    };
    const Case cases[] = {
        {"group-writable snapshot", [] { return chmod(kDefault.c_str(), 0775) == 0; }},
        {"world-writable trust file",
         [] { return chmod((kDefault + "/profile/systruststore/a/b/root.pem").c_str(), 0646) == 0; }},
        {"credential of another owner", [] { return chown((kDefault + "/profile/certstore/sub/cred3").c_str(), 65534,
                                                          65534) == 0; }},
        {"link of another owner",
         [] { return lchown((kDefault + "/profile/certstore/outside").c_str(), 65534, 65534) == 0; }},
        {"group-writable configuration",
         [] { return chmod((kDefault + "/profile/ZELKatlocal.conf").c_str(), 0664) == 0; }},
        {"missing RB source", [] { return unlink((kDefault + "/RBAuthSource").c_str()) == 0; }},
        {"a device in the store", [] { return mknod((kDefault + "/profile/certstore/dev").c_str(), S_IFIFO | 0600, 0) == 0; }},
        {"link to another owner's file",
         [] {
             return zebtest::writeFile("/var/theirs.pem", "x\n") && chown("/var/theirs.pem", 65534, 65534) == 0 &&
                    symlink("/var/theirs.pem", (kDefault + "/profile/certstore/theirs").c_str()) == 0;
         }},
        {"link to a group-writable file",
         [] {
             return zebtest::writeFile("/var/open.pem", "x\n") && chmod("/var/open.pem", 0664) == 0 &&
                    symlink("/var/open.pem", (kDefault + "/profile/systruststore/open").c_str()) == 0;
         }},
        {"link to another owner's directory",
         [] {
             return mkdir("/var/theirdir", 0755) == 0 && chown("/var/theirdir", 65534, 65534) == 0 &&
                    symlink("/var/theirdir", (kDefault + "/profile/certstore/theirdir").c_str()) == 0;
         }},
        {"AB source leading nowhere",
         [] {
             return unlink((kDefault + "/ABAuthSource").c_str()) == 0 &&
                    symlink("/var/no-source", (kDefault + "/ABAuthSource").c_str()) == 0;
         }},
        {"configuration linked to another owner's file",
         [] {
             std::string conf = kDefault + "/profile/ZELKatlocal.conf";
             return rename(conf.c_str(), "/var/conf") == 0 && chown("/var/conf", 65534, 65534) == 0 &&
                    symlink("/var/conf", conf.c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        FullResult r;
        ASSERT_EQ(restoreIn([&] { return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) && c.spoil(); },
                            {"restorebroker"}, r),
                  0)
            << c.what;
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_TRUE(contains(r.out, "Restore broker failed\t\n")) << c.what << ": " << r.out;
        EXPECT_FALSE(contains(r.out, "Done with Restore")) << c.what;
        EXPECT_EQ(config(), before) << c.what;
        EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + "/ab " + scratch() + "/rb " + scratch() + "/trust"),
                  scratch() + "/ab:\n\n" + scratch() + "/rb:\n\n" + scratch() + "/trust:\n")
            << c.what;
        EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + "/store"), "keep\n") << c.what;
    }
}

// As decided for the project, a file of the snapshot that cannot be read
// refuses the whole restore (-1, nothing replaced, no torn file) instead of
// being skipped.
TEST_F(RestoreTest, DecidedAnUnreadableFileRefusesTheRestoreInsteadOfBeingSkipped)
{
    // Run by another user over a snapshot of that user's own; one file of
    // it cannot be read.
    const uid_t other = 65534;
    env_["YUB_DONOT_IGNORE_DATA_DIR"] = "1";
    std::string home = dataDir() + "/nobody/.ZELKat/profile";
    ASSERT_EQ(zebtest::runProgram({"/bin/mkdir", "-p", home, scratch() + "/store/sub"}), 0);
    zebtest::writeFile(home + "/ZELKatlocal.conf", kBrokerProfile);
    zebtest::writeFile(scratch() + "/store/sub/cred2", "the credential before\n");
    for (const std::string& d : {dataDir() + "/nobody", scratch() + "/ab", scratch() + "/rb", scratch() + "/store",
                                 scratch() + "/trust"})
        ASSERT_EQ(zebtest::runProgram({"/bin/chown", "-R", "65534:65534", d}), 0);
    // The profile as the library leaves it once started on it.
    ASSERT_EQ(runFull({"showversion"}, other).status, 0);
    const std::string before = zebtest::readFile(home + "/ZELKatlocal.conf");
    struct Case {
        const char* unreadable;
        bool copyFailed;
    };
    // The trees come last in the restore: their files were found out only
    // after the configuration and both sources had been replaced.
    for (const Case& c : {Case{"/profile/certstore/sub/cred2", true}, Case{"/profile/systruststore/a/b/root.pem", true},
                          Case{"/profile/certstore/sub", true}, Case{"/RBAuthSource", false}}) {
        FullResult r;
        ASSERT_EQ(restoreIn(
                      [&] {
                          return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                                 zebtest::runProgram({"/bin/chown", "-R", "65534:65534", kDefault}) == 0 &&
                                 chmod((kDefault + c.unreadable).c_str(), 0) == 0;
                      },
                      {"restorebroker", "-s", "yes"}, r, other),
                  0)
            << c.unreadable;
        EXPECT_EQ(r.status, 255) << c.unreadable << ": " << r.out;
        EXPECT_EQ(contains(r.out, "Copy Failed\n"), c.copyFailed) << c.unreadable << ": " << r.out;
        EXPECT_EQ(zebtest::readFile(home + "/ZELKatlocal.conf"), before) << c.unreadable;
        EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + "/ab " + scratch() + "/rb " + scratch() + "/trust"),
                  scratch() + "/ab:\n\n" + scratch() + "/rb:\n\n" + scratch() + "/trust:\n")
            << c.unreadable;
        EXPECT_EQ(zebtest::readFile(scratch() + "/store/sub/cred2"), "the credential before\n") << c.unreadable;
        EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + "/store/sub"), "cred2\n") << c.unreadable;
        EXPECT_EQ(zebtest::shellOutput("find " + scratch() + " -name '*.rst*' | wc -l"), "0\n") << c.unreadable;
    }

    // The same snapshot readable: restored by that user, files its own.
    FullResult r;
    ASSERT_EQ(restoreIn(
                  [&] {
                      return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                             zebtest::runProgram({"/bin/chown", "-R", "65534:65534", kDefault}) == 0;
                  },
                  {"restorebroker", "-s", "yes"}, r, other),
              0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zebtest::readFile(scratch() + "/store/sub/cred2"), "credential 2\n");
    struct stat st;
    ASSERT_EQ(stat((scratch() + "/store/sub/cred2").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_NE(zebtest::readFile(home + "/ZELKatlocal.conf"), before);
}

// After a memory store was chosen the configuration names no store
// directory and the library keeps the stores in the profile's "certstore":
// the store is restored there.
TEST_F(RestoreTest, AnEmptyStoreDirectoryRestoresWhereTheLibraryKeepsTheStores)
{
    profile(snapshotConfig());
    FullResult r = runFull({"setcredstore", "-t", "memory"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string memory = config();
    ASSERT_TRUE(contains(memory, "\"CredentialStoreDirectory\"=\"\"\n")) << memory;
    ASSERT_EQ(restoreIn(
                  [&] {
                      return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                             zebtest::writeFile(kDefault + "/profile/ZELKatlocal.conf", memory);
                  },
                  {"restorebroker", "-s", "yes"}, r),
              0);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string store = profileDir() + "/certstore";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(zebtest::readFile(store + "/sub/cred" + std::to_string(i)), "credential " + std::to_string(i) + "\n");
    EXPECT_EQ(zebtest::readFile(store + "/outside"), "OUTSIDE PEM\n");
    for (const char* elsewhere : {"/store/sub", "/store/outside"})
        EXPECT_EQ(kindOf(scratch() + elsewhere), "absent") << "the store directory used before the memory store";
    // The library opens the profile with its stores there.
    r = runFull({"showversion"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Directories the restore makes: within a tree with the bits of a restored
// tree (0775 less the umask), but the top of a tree, the key store's and
// all below it the owner's alone, so that no other user reaches a private
// key. New files below the key store get 0600 as the library writes key
// files (it refuses to read one that others may), other files 0644 less
// the umask as everywhere.
TEST_F(RestoreTest, TheKeyStoreAndItsNewFilesAreTheOwnersAlone)
{
    const std::string store = scratch() + "/newstore", trust = scratch() + "/newtrust";
    FullResult r;
    ASSERT_EQ(restoreIn(
                  [&] {
                      std::string conf = snapshotConfig(), keys = kDefault + "/profile/certstore/keystore";
                      for (auto [from, to] : {std::pair{scratch() + "/store\"", store + "\""},
                                              std::pair{scratch() + "/trust\"", trust + "\""}}) {
                          size_t at = conf.find(from);
                          if (at == std::string::npos) return false;
                          conf.replace(at, from.size(), to);
                      }
                      return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                             zebtest::writeFile(kDefault + "/profile/ZELKatlocal.conf", conf) &&
                             mkdir(keys.c_str(), 0700) == 0 && mkdir((keys + "/inner").c_str(), 0700) == 0 &&
                             zebtest::writeFile(keys + "/PrivKeyFile.pem", "PRIVATE KEY\n") &&
                             chmod((keys + "/PrivKeyFile.pem").c_str(), 0644) == 0 &&
                             zebtest::writeFile(keys + "/inner/SessionEncrKey.pem", "SESSION KEY\n");
                  },
                  {"restorebroker", "-s", "yes"}, r),
              0);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zebtest::readFile(store + "/keystore/PrivKeyFile.pem"), "PRIVATE KEY\n");
    EXPECT_EQ(zebtest::readFile(store + "/keystore/inner/SessionEncrKey.pem"), "SESSION KEY\n");
    const std::pair<std::string, mode_t> modes[] = {
        {store, 0700},
        {store + "/keystore", 0700},
        {store + "/keystore/inner", 0700},
        {store + "/keystore/PrivKeyFile.pem", 0600},
        {store + "/keystore/inner/SessionEncrKey.pem", 0600},
        {store + "/sub", 0755},
        {store + "/sub/cred0", 0644},
        {store + "/outside", 0644},
        {trust, 0700},
        {trust + "/a", 0755},
        {trust + "/a/b", 0755},
        {trust + "/a/b/root.pem", 0644},
        {trust + "/beside", 0755},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(path), mode) << path;
}

// A key store restored into a fresh directory is one the library uses: a
// local-host logon through it signs with the restored key. Root's profile
// without a data directory is the one a local-host logon uses.
TEST_F(RestoreTest, ARestoredKeyStoreServesALogon)
{
    env_.erase("YUB_DATA_DIR");
    FullResult r = runFull({"authenticate", "-d", "localhost:"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string profile = lhcDir() + "/.ZELKat/profile", fresh = scratch() + "/fresh";
    const std::string privateKey = zebtest::readFile(profile + "/certstore/keystore/PrivKeyFile.pem");
    ASSERT_TRUE(contains(privateKey, "PRIVATE KEY")) << zebtest::shellOutput("find " + profile);
    std::string conf = zebtest::readFile(profile + "/ZELKatlocal.conf");
    const std::string from = "\"CredentialStoreDirectory\"=\"" + profile + "/certstore\"";
    size_t at = conf.find(from);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, from.size(), "\"CredentialStoreDirectory\"=\"" + fresh + "\"");
    conf += "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n\"ABAuthSourceLocation\"=\"" + scratch() +
            "/ab/ABAuthSource\"\n\"RBAuthSourceLocation\"=\"" + scratch() + "/rb/RBAuthSource\"\n";
    ASSERT_EQ(restoreIn(
                  [&] {
                      const std::string store = kDefault + "/profile/certstore";
                      return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                             zebtest::writeFile(kDefault + "/profile/ZELKatlocal.conf", conf) &&
                             zebtest::runProgram({"/bin/rm", "-rf", store}) == 0 &&
                             zebtest::runProgram({"/bin/cp", "-a", profile + "/certstore", store}) == 0;
                  },
                  {"restorebroker", "-s", "yes"}, r),
              0);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(zebtest::readFile(fresh + "/keystore/PrivKeyFile.pem"), privateKey);
    // Away with the first store, so that only the restored one can serve.
    ASSERT_EQ(zebtest::runProgram({"/bin/rm", "-rf", profile + "/certstore"}), 0);
    r = runFull({"authenticate", "-d", "localhost:"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(zebtest::readFile(fresh + "/keystore/PrivKeyFile.pem"), privateKey) << "the restored key is used";
}

// The stores' lock files of the snapshot are not restored: one renamed over
// the lock file in use would no longer exclude whoever holds that one.
TEST_F(RestoreTest, LockFilesAreLeftInPlace)
{
    const std::string store = scratch() + "/store";
    ASSERT_EQ(mkdir((store + "/keystore").c_str(), 0700), 0);
    zebtest::writeFile(store + "/keystore/KeyStore.lock", "");
    struct stat before;
    ASSERT_EQ(stat((store + "/keystore/KeyStore.lock").c_str(), &before), 0);
    FullResult r;
    ASSERT_EQ(restoreIn(
                  [&] {
                      std::string keys = kDefault + "/profile/certstore/keystore";
                      return mkdir(kDefault.c_str(), 0755) == 0 && makeSnapshot(kDefault) &&
                             mkdir(keys.c_str(), 0700) == 0 &&
                             zebtest::writeFile(keys + "/KeyStore.lock", "snapshot lock\n") &&
                             zebtest::writeFile(keys + "/PrivKeyFile.pem", "PRIVATE KEY\n") &&
                             zebtest::writeFile(kDefault + "/profile/certstore/CertStore.lock", "snapshot lock\n") &&
                             zebtest::writeFile(kDefault + "/profile/systruststore/CertStore.lock", "snapshot lock\n");
                  },
                  {"restorebroker", "-s", "yes"}, r),
              0);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zebtest::readFile(store + "/keystore/PrivKeyFile.pem"), "PRIVATE KEY\n");
    struct stat after;
    ASSERT_EQ(stat((store + "/keystore/KeyStore.lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the lock file in use was replaced";
    EXPECT_EQ(zebtest::readFile(store + "/keystore/KeyStore.lock"), "");
    for (const std::string& absent : {store + "/CertStore.lock", scratch() + "/trust/CertStore.lock"})
        EXPECT_EQ(kindOf(absent), "absent") << absent;
}

TEST_F(RestoreTest, MissingPieces)
{
    FullResult r;
    ASSERT_EQ(restoreIn([] { return true; }, {"restorebroker", "-a", "/var/none"}, r), 0);
    EXPECT_EQ(r.out, "\n Restoring Broker\n----------------------\n----------------------\n\n"
                     " Backup directory doesn't exists\nRestore broker failed\t\n");
    EXPECT_EQ(r.status, 255);

    ASSERT_EQ(restoreIn([] { return mkdir("/var/empty", 0755) == 0; }, {"restorebroker", "-a", "/var/empty", "-s", "yes"},
                        r),
              0);
    EXPECT_EQ(r.out, "Error[R-18-9000]: Error in reading registry.\nZELKatlocal File from backup not found\n\n");
    EXPECT_EQ(r.status, 255);

    // Without the two optional trees the rest is restored.
    ASSERT_EQ(restoreIn(
                  [&] {
                      return makeSnapshot("/var/s") &&
                             zebtest::runProgram({"/bin/rm", "-rf", "/var/s/profile/systruststore",
                                                  "/var/s/profile/certstore"}) == 0;
                  },
                  {"restorebroker", "-a", "/var/s", "-s", "yes"}, r),
              0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zebtest::readFile(scratch() + "/rb/RBAuthSource"), "rb source\n");
    EXPECT_EQ(zebtest::shellOutput("ls -A " + scratch() + "/trust " + scratch() + "/store"),
              scratch() + "/store:\n\n" + scratch() + "/trust:\n");

    // The snapshot directory and its entries may be reached through links,
    // to what the caller may trust only.
    ASSERT_EQ(restoreIn([&] { return makeSnapshot("/var/real") && symlink("/var/real", "/var/link") == 0; },
                        {"restorebroker", "-a", "/var/link", "-s", "yes"}, r),
              0);
    EXPECT_EQ(r.status, 0) << r.out;
    for (mode_t linkedMode : {0755, 0775}) {
        ASSERT_EQ(restoreIn(
                      [&] {
                          return makeSnapshot("/var/real") && mkdir("/var/linked", 0755) == 0 &&
                                 rename("/var/real/profile", "/var/linked/profile") == 0 &&
                                 chmod("/var/linked/profile", linkedMode) == 0 &&
                                 symlink("/var/linked/profile", "/var/real/profile") == 0;
                      },
                      {"restorebroker", "-a", "/var/real", "-s", "yes"}, r),
                  0);
        if (linkedMode == 0755) {
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(contains(r.out, "Snapshot entry not trusted: /var/real/profile\n")) << r.out;
        }
    }


    r = runFull({"restorebroker", "-x", "1"});
    EXPECT_EQ(r.out, "\njoqat restorebroker ERROR R-18-7002 Unrecognized tokens found.\n\n\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace joqattest
