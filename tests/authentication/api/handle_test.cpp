// Client handles: one per profile directory, counted, and the library's
// start and stop around them. Each test runs in a child with private /var
// and /etc/tul/joq, since the default profile of root lies in /var/ZELKat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include <functional>
#include <thread>
#include <vector>
#include <string>

#include "TestSupport.h"
#include "at_client_handle.h"
#include "at_log.h"
#include "atglobal_config.h"

namespace {

// Exercises the life cycle of client handles and the library reference count beneath them, along
// with the settings a profile stores. Each test passes its checks as a lambda to inChild, which
// prepares mounts, environment and data directory, runs the lambda in a separate process and turns
// that process's exit status into one expectation in the parent. The separation matters because
// the library cannot be started again once its count has fallen to zero, and some tests take it
// that far. Helpers below locate the configuration file of a profile and read back the directory a
// handle settled on.
class HandleTest : public ::testing::Test {
protected:
    // Runs body in the private child; the child's own failures are printed
    // there and reported through its exit status.
    // With holdLibrary the child keeps a library reference of its own, so
    // that terminating the last handle does not stop the library for good.
    void inChild(const std::function<void()>& body, bool holdLibrary = true)
    {
        std::string scratch = dir.path();
        int rc = zebtest::runInPrivateMounts({"/var"}, [&] {
            // Setup failures return 90 or 91 and failed checks return 1, so the status in the
            // parent tells a broken environment from a broken expectation.
            if (!zebtest::linkedEtc(scratch, {"/etc/tul", "/etc/tul/joq"}))
                return 90;
            // Settings inherited from the caller would change which profile, library path or log
            // the handles pick up, so they are removed before the library is first used.
            unsetenv("YUB_HOME_DIR");
            unsetenv("YUB_USE_LIBPATH");
            unsetenv("YUB_LOG");
            unsetenv("AtClientDebugLog");
            unsetenv("YUB_LHC_DIR");
            // Data goes under the scratch directory. The library adds the user's name, so root's
            // profile becomes data/root, which is where several tests place a configuration file
            // beforehand.
            setenv("YUB_DATA_DIR", (scratch + "/data").c_str(), 1);
            mkdir((scratch + "/data").c_str(), 0700);
            if (holdLibrary && library_init() != 0)
                return 91;
            // A fatal assertion only returns from the body, not from the process. HasFailure on
            // the next line is what turns it into a non-zero status.
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(0, rc) << "the child's checks failed (see above)";
    }

    zebtest::TempDir dir{"authapi"};
};

// Where a profile directory keeps its configuration file.
std::string confDir(const std::string& profile)
{
    // The profile directory itself must already exist, since mkdir creates one level at a time.
    // Levels that are already there do no harm because the results are ignored. For "/var/ZELKat"
    // the answer is "/var/ZELKat/.ZELKat/profile".
    std::string d = profile + "/.ZELKat";
    mkdir(d.c_str(), 0700);
    d += "/profile";
    mkdir(d.c_str(), 0700);
    return d;
}

std::string dataDirOf(zelkat_handle_t h)
{
    // Both a missing profile and a missing directory give an empty string, because building a
    // std::string from a null pointer is undefined.
    zelkat_profile_t* d = at_ms_get_atdirs(h);
    return d && d->yub_data_dir ? d->yub_data_dir : "";
}

TEST_F(HandleTest, SameProfileSharesOneHandleUntilLastTerminate)
{
    inChild([] {
        zelkat_handle_t a = nullptr, b = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &a));
        ASSERT_EQ(0, zelkAtInit(nullptr, &b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::string(getenv("YUB_DATA_DIR")) + "/root", dataDirOf(a));
        EXPECT_NE(nullptr, at_client_get_cred_mgr_ctx(a));
        SSL_CTX* ctx = nullptr;
        EXPECT_EQ(0, at_client_get_ssl_ctx(a, nullptr, 0, &ctx));
        EXPECT_NE(nullptr, ctx);

        ASSERT_EQ(0, zelkAtTerminate(a));
        // Still held by the second initialisation.
        int type = -1;
        // Since a and b are the same handle, the first terminate must only lower its count. These
        // calls through b show that the handle still works until the second one.
        EXPECT_EQ(0, at_client_get_broker_type(b, &type));
        EXPECT_EQ(0, type);   // not a broker profile
        EXPECT_EQ(0, zelkAtSetFipsMode(b, 0));
        ASSERT_EQ(0, zelkAtTerminate(b));
    });
}

TEST_F(HandleTest, ConcurrentInitialisationsShareOneHandle)
{
#if defined(ZELKAT_SINGLE_THREADED)
    GTEST_SKIP() << "the single-threaded build has no thread locks";
#endif
    inChild([] {
        // Each round drops every reference it took, so the next one races to create the handle
        // afresh. The library reference held by the child keeps the library running between
        // rounds.
        for (int round = 0; round < 5; ++round) {
            std::vector<zelkat_handle_t> handles(8, nullptr);
            // Starting at -1 makes a result that was not written count as a failure. Both vectors
            // have their full size before the threads start, and each thread writes only its own
            // element, so no lock is needed here.
            std::vector<int> results(8, -1);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] { results[i] = zelkAtInit(nullptr, &handles[i]); });
            for (auto& t : threads)
                t.join();
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(0, results[i]);
                EXPECT_EQ(handles[0], handles[i]) << "round " << round << ", thread " << i;
            }
            // The joined thread objects are removed first, so that the second join loop meets only
            // the terminating threads; joining a finished one again would throw.
            threads.clear();
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] { results[i] = zelkAtTerminate(handles[i]); });
            for (auto& t : threads)
                t.join();
            for (int r : results)
                EXPECT_EQ(0, r);
        }
    });
}

TEST_F(HandleTest, DifferentSpellingOfOneDirectoryFindsTheSameHandle)
{
    std::string scratch = dir.path();
    inChild([&] {
        // The alias is a second path to the same directory. Sharing a handle therefore depends on
        // the directory reached, not on comparing the path strings.
        ASSERT_EQ(0, symlink((scratch + "/data").c_str(), (scratch + "/alias").c_str()));
        zelkat_handle_t a = nullptr, b = nullptr, c = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &a));
        zelkat_profile_t p = {};
        std::string alias = scratch + "/alias";
        // The profile field wants a writable char pointer into the string, so the string has to
        // stay alive and unchanged during the call.
        p.yub_data_dir = &alias[0];
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &b, &p, 0));
        EXPECT_EQ(a, b);
        std::string other = scratch + "/other";
        mkdir(other.c_str(), 0700);
        p.yub_data_dir = &other[0];
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &c, &p, 0));
        EXPECT_NE(a, c);
        // Three initialisations need three terminates, although only two handles exist: c has one
        // reference, while a and b are two references to the same handle.
        EXPECT_EQ(0, zelkAtTerminate(c));
        EXPECT_EQ(0, zelkAtTerminate(b));
        EXPECT_EQ(0, zelkAtTerminate(a));
    });
}

TEST_F(HandleTest, ArgumentSourcesOfTheInitialisers)
{
    std::string scratch = dir.path();
    inChild([&] {
        setenv("YUB_USE_LIBPATH", "/opt/ZELKat/lib", 1);
        setenv("YUB_HOME_DIR", "/opt/ZELKat", 1);
        zelkat_handle_t h = nullptr;

        // zelkAtInit reads the library path; a NULL profile does not.
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        // Asserted rather than expected, because the string comparison that follows needs a real
        // pointer.
        ASSERT_NE(nullptr, at_ms_get_atdirs(h)->yub_use_libpath);
        EXPECT_STREQ("/opt/ZELKat/lib", at_ms_get_atdirs(h)->yub_use_libpath);
        EXPECT_STREQ("/opt/ZELKat", at_ms_get_atdirs(h)->yub_home_dir);
        EXPECT_EQ(nullptr, at_ms_get_atdirs(h)->yub_catalog_dir);
        ASSERT_EQ(0, zelkAtTerminate(h));

        ASSERT_EQ(0, zelkAtInitEx(nullptr, &h, nullptr, 0));
        // The environment variable is still set at this point, so a null here shows that this
        // initialiser did not consult it.
        EXPECT_EQ(nullptr, at_ms_get_atdirs(h)->yub_use_libpath);
        ASSERT_EQ(0, zelkAtTerminate(h));

        // Home only: the profile's data directory is not used; the default
        // profile of root is /var/ZELKat.
        zelkat_profile_t p = {};
        std::string data = scratch + "/data";
        p.yub_data_dir = &data[0];
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &h, &p, ZELKAT_INIT_HOME_ONLY));
        // Both the profile argument and YUB_DATA_DIR name the scratch data directory, yet neither
        // may win over the default directory under this flag.
        EXPECT_EQ("/var/ZELKat", dataDirOf(h));
        EXPECT_STREQ("/opt/ZELKat", at_ms_get_atdirs(h)->yub_home_dir);
        EXPECT_EQ(nullptr, at_ms_get_atdirs(h)->yub_use_libpath);
        ASSERT_EQ(0, zelkAtTerminate(h));
    });
}

TEST_F(HandleTest, NullArgumentsAreRefused)
{
    inChild([] {
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtInit(nullptr, nullptr));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtInitEx(nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtTerminate(nullptr));
        int mode = 0;
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtGetFipsMode(nullptr, &mode));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtSetFipsMode(nullptr, 1));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_set_broker_type(nullptr, 1));
        EXPECT_EQ(nullptr, at_ms_get_atdirs(nullptr));
        EXPECT_EQ(0, zelkAtFree(nullptr));
    });
}

TEST_F(HandleTest, FipsSettingIsStoredAsZeroOrOne)
{
    inChild([] {
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        int mode = -1;
        EXPECT_EQ(0, zelkAtGetFipsMode(h, &mode));
        EXPECT_EQ(0, mode);
        // Any non-zero request is normalised on the way in: 5 is stored as 1, as the next read
        // shows. The lower-level set_fips_mode used afterwards stores 7 as it is.
        EXPECT_EQ(0, zelkAtSetFipsMode(h, 5));
        EXPECT_EQ(0, zelkAtGetFipsMode(h, &mode));
        EXPECT_EQ(1, mode);
        // A stored value other than 0 or 1 is not a setting.
        ASSERT_EQ(0, set_fips_mode(h, 7));
        // The variable still holds 1 from the earlier read. Resetting it lets the last check show
        // that a failed read leaves the caller's value alone.
        mode = -1;
        EXPECT_EQ(ZELKAT_ERR_NOTFOUND, zelkAtGetFipsMode(h, &mode));
        EXPECT_EQ(-1, mode);
        EXPECT_EQ(0, zelkAtSetFipsMode(h, 0));
        EXPECT_EQ(0, zelkAtTerminate(h));
    });
}

bool fipsProviderPresent()
{
    // The first check covers what OpenSSL can already use in its default context, the second a
    // module that is installed on disk but not loaded. The path is that of one platform layout
    // only.
    return OSSL_PROVIDER_available(nullptr, "fips") || access("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so", F_OK) == 0;
}

TEST_F(HandleTest, RequiredFipsModeWithoutProviderEndsTheProcess)
{
    // With a provider installed, FIPS mode could start normally and the exits expected below would
    // not happen.
    if (fipsProviderPresent())
        GTEST_SKIP() << "a FIPS provider is installed";
    inChild([] {
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        // The setting goes into the profile, not just the handle, so it outlives the terminate and
        // governs the next initialisation.
        ASSERT_EQ(0, zelkAtSetFipsMode(h, 1));
        ASSERT_EQ(0, zelkAtTerminate(h));

        // Flag 4 ignores the setting.
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &h, nullptr, ZELKAT_INIT_NO_FIPSCFG));
        EXPECT_EQ(0, at_fips_mode_on());
        ASSERT_EQ(0, zelkAtTerminate(h));

        // EXPECT_EXIT runs the statement in a process of its own, so the exit with status 1 does
        // not end this child. The message is a regular expression matched against stderr, hence
        // the escaped asterisks.
        EXPECT_EXIT(
            {
                zelkat_handle_t x = nullptr;
                zelkAtInit(nullptr, &x);
            },
            ::testing::ExitedWithCode(1), "\\*\\*\\* Exiting since fips mode failed\\*\\*\\*");

        // Flag 1 forces it whatever the setting.
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &h, nullptr, ZELKAT_INIT_NO_FIPSCFG));
        // The handle had to be opened with the setting ignored, as a plain initialisation would
        // exit while 1 is stored. With 0 stored, the exit expected next can only come from the
        // flag.
        ASSERT_EQ(0, zelkAtSetFipsMode(h, 0));
        ASSERT_EQ(0, zelkAtTerminate(h));
        EXPECT_EXIT(
            {
                zelkat_handle_t x = nullptr;
                zelkAtInitEx(nullptr, &x, nullptr, ZELKAT_INIT_FIPS);
            },
            ::testing::ExitedWithCode(1), "Exiting since fips mode failed");
    });
}

TEST_F(HandleTest, LogSettingFromEnvironmentWinsOverProfile)
{
    std::string scratch = dir.path();
    inChild([&] {
        std::string profileLog = scratch + "/profile.log";
        std::string own = scratch + "/data/root";
        mkdir(own.c_str(), 0700);
        // The file must be in place before the handle is created, because the log is set up during
        // initialisation. It asks for level 1, which differs from the level in the environment so
        // that the two sources can be told apart.
        ASSERT_TRUE(zebtest::writeFile(confDir(own) + "/ZELKatlocal.conf",
                                       "[Security\\Authentication\\Logging]\n\"LogLevel\"=dword:00000001\n"
                                       "\"LogFileName\"=\"" + profileLog + "\"\n"));
        std::string log = scratch + "/trace.log";
        // The value is a level, a colon and a file name, so "3:" followed by the path should give
        // level 3 in the log context.
        setenv("YUB_LOG", ("3:" + log).c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        at_lctx_t* ctx = nullptr;
        EXPECT_EQ(1, at_log_init_completed(&ctx));
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(3, ctx->level);
        ASSERT_EQ(0, zelkAtTerminate(h));
        EXPECT_NE(std::string::npos, zebtest::readFile(log).find("Successfully Initialized AT"));
        // The environment replaces the profile's log completely: nothing may be written to the
        // file the profile names.
        EXPECT_EQ("", zebtest::readFile(profileLog));
    });
}

TEST_F(HandleTest, ProfileLogSettingAppliesWithoutEnvironment)
{
    std::string scratch = dir.path();
    inChild([&] {
        std::string profileLog = scratch + "/profile.log";
        std::string own = scratch + "/data/root";
        mkdir(own.c_str(), 0700);
        // The same profile settings as in the preceding test, but inChild has removed YUB_LOG, so
        // level 1 can only come from this file.
        ASSERT_TRUE(zebtest::writeFile(confDir(own) + "/ZELKatlocal.conf",
                                       "[Security\\Authentication\\Logging]\n\"LogLevel\"=dword:00000001\n"
                                       "\"LogFileName\"=\"" + profileLog + "\"\n"));
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        at_lctx_t* ctx = nullptr;
        EXPECT_EQ(1, at_log_init_completed(&ctx));
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(1, ctx->level);
        ASSERT_EQ(0, zelkAtTerminate(h));
    });
}

TEST_F(HandleTest, FailedCreationLeavesTheLibraryStartedForARetry)
{
    std::string scratch = dir.path();
    inChild([&] {
        // An ordinary file stands where a data directory is expected, so the profile cannot be set
        // up beneath it and creating the handle has to fail.
        ASSERT_TRUE(zebtest::writeFile(scratch + "/plainfile", "x"));
        zelkat_profile_t p = {};
        std::string bad = scratch + "/plainfile";
        p.yub_data_dir = &bad[0];
        zelkat_handle_t h = nullptr;
        EXPECT_NE(0, zelkAtInitEx(nullptr, &h, &p, 0));
        EXPECT_EQ(nullptr, h);
        // The library count goes from 1, left by the failed attempt, to 2 here and back to 1 at
        // the terminate. That is why one library_fini succeeds afterwards and brings it to 0.
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        EXPECT_NE(nullptr, h);
        ASSERT_EQ(0, zelkAtTerminate(h));
        // The failed attempt's library reference is still counted.
        EXPECT_EQ(0, library_fini(nullptr));
        // Zero is final, so even a fresh start is refused. Had the failed attempt given its
        // reference back, the terminate above would already have stopped the library.
        EXPECT_EQ(ZELKAT_ERR_LOCK, library_init());
    }, false);
}

TEST_F(HandleTest, StoppedLibraryCannotStartAgain)
{
    inChild([] {
        // The count runs 1, 2, then 1 after the first library_fini. The handle takes it to 2 and
        // back to 1, and the next library_fini reaches 0. Calls after that get ZELKAT_ERR_LOCK.
        // The child holds no reference of its own, which would shift these numbers.
        ASSERT_EQ(0, library_init());
        ASSERT_EQ(0, library_init());
        EXPECT_EQ(0, library_fini(nullptr));
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        ASSERT_EQ(0, zelkAtTerminate(h));
        EXPECT_EQ(0, library_fini(nullptr));
        EXPECT_EQ(ZELKAT_ERR_LOCK, library_fini(nullptr));
        EXPECT_EQ(ZELKAT_ERR_LOCK, library_init());
        EXPECT_EQ(ZELKAT_ERR_LOCK, zelkAtInit(nullptr, &h));
        // The variable still held the terminated handle's old value, so a null shows that the
        // failed initialisation cleared it.
        EXPECT_EQ(nullptr, h);
    }, false);
}

TEST_F(HandleTest, OrdinaryUserGetsAProfileOfItsOwn)
{
    std::string scratch = dir.path();
    inChild([&] {
        chmod("/var", 0755);
        ASSERT_EQ(0, mkdir("/var/ZELKat", 0755));
        ASSERT_EQ(0, mkdir("/var/ZELKat/profiles", 0755));
        // The directory belongs to the unprivileged user, who can then create a profile in it
        // without any right to write to its parent.
        ASSERT_EQ(0, chown("/var/ZELKat/profiles", 65534, 65534));
        chmod(scratch.c_str(), 0755);
        // Giving up root cannot be undone within a process, so a further child does it and the
        // outer one stays privileged.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            setenv("HOME", "/nonexistent", 1);
            zelkat_handle_t h = nullptr;
            if (int rc = zelkAtInit(nullptr, &h)) {
                fprintf(stderr, "zelkAtInit as another user: 0x%x\n", rc);
                _exit(11);
            }
            // The data directory is only for the superuser.
            std::string d = dataDirOf(h);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. YUB_DATA_DIR still points into the scratch directory, and a result below it
            // would mean the variable was followed for an ordinary user.
            if (d.rfind(scratch, 0) == 0 || d.empty()) {
                fprintf(stderr, "profile of another user: %s\n", d.c_str());
                _exit(12);
            }
            if (zelkAtTerminate(h) != 0)
                _exit(13);
            // Leaving with _exit keeps this copy from running the test framework's remaining code
            // and exit handlers. Codes 10 to 13 name the step that failed: changing user,
            // initialising, the directory check or terminating.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }, false);
}

// Having this section in its configuration is what makes a profile count as a broker's in the test
// below; the profile without it is reported as type 0.
const char kBrokerSection[] =
    "[Security\\Authentication\\Authentication Broker]\n\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n"
    "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";


TEST_F(HandleTest, BrokerTypeFollowsTheProfile)
{
    std::string scratch = dir.path();
    inChild([&] {
        ASSERT_EQ(0, mkdir("/var/ZELKat", 0700));
        ASSERT_TRUE(zebtest::writeFile(confDir("/var/ZELKat") + "/ZELKatlocal.conf", kBrokerSection));
        std::string own = scratch + "/data/root";
        ASSERT_EQ(0, mkdir(own.c_str(), 0700));
        ASSERT_TRUE(zebtest::writeFile(confDir(own) + "/ZELKatlocal.conf", kBrokerSection));
        std::string plainData = scratch + "/plain";
        mkdir(plainData.c_str(), 0700);

        zelkat_handle_t def = nullptr, brk = nullptr, plain = nullptr;
        // Three profiles are open at once: def is the host's default one, brk the one under
        // YUB_DATA_DIR, and plain an empty directory. The first two have the broker section, so
        // their differing types come from where they lie.
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &def, nullptr, ZELKAT_INIT_HOME_ONLY));
        ASSERT_EQ(0, zelkAtInit(nullptr, &brk));
        zelkat_profile_t p = {};
        p.yub_data_dir = &plainData[0];
        ASSERT_EQ(0, zelkAtInitEx(nullptr, &plain, &p, 0));

        int type = -1;
        EXPECT_EQ(0, at_client_get_broker_type(def, &type));
        // Type 1 stands for a broker in the default profile, and type 2 below for one in a profile
        // of its own.
        EXPECT_EQ(1, type);
        EXPECT_EQ(0, at_client_get_broker_type(brk, &type));
        EXPECT_EQ(2, type);
        EXPECT_EQ(0, at_client_get_broker_type(plain, &type));
        EXPECT_EQ(0, type);
        EXPECT_NE(nullptr, at_client_get_broker_admin_ctx_by_type(def));
        // The lookup by type follows the number: type 2 gives the handle's own context, type 0
        // gives none, and type 1 gives the default profile's, as the change made to plain further
        // down shows.
        EXPECT_EQ(at_client_get_broker_admin_ctx(brk), at_client_get_broker_admin_ctx_by_type(brk));
        EXPECT_EQ(nullptr, at_client_get_broker_admin_ctx_by_type(plain));
        // The plain profile still reaches the host's default (broker) profile.
        EXPECT_EQ(at_client_get_broker_admin_ctx(def), at_client_get_shared_broker_admin_ctx(plain));

        // Values past 2 are refused. Setting 1 next redirects plain to the default profile's
        // context, where the same lookup returned null before.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_set_broker_type(plain, 3));
        EXPECT_EQ(0, at_client_set_broker_type(plain, 1));
        EXPECT_EQ(at_client_get_broker_admin_ctx(def), at_client_get_broker_admin_ctx_by_type(plain));
        EXPECT_EQ(0, zelkAtTerminate(plain));
        EXPECT_EQ(0, zelkAtTerminate(brk));
        EXPECT_EQ(0, zelkAtTerminate(def));
    });
}

TEST_F(HandleTest, SslContextIsRebuiltOnlyWhenAsked)
{
    inChild([] {
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        SSL_CTX* first = nullptr;
        SSL_CTX* again = nullptr;
        ASSERT_EQ(0, at_client_get_ssl_ctx(h, nullptr, 0, &first));
        ASSERT_EQ(0, at_client_get_ssl_ctx(h, nullptr, 0, &again));
        EXPECT_EQ(first, again);
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_get_ssl_ctx(h, nullptr, 0, nullptr));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_get_ssl_ctx(nullptr, nullptr, 0, &again));
        // A rebuild keeps the context and makes the cache again.
        ASSERT_EQ(0, at_client_get_ssl_ctx(h, nullptr, 4, &again));
        // The pointer must stay the same, so callers that already hold the context can go on using
        // it after a rebuild.
        EXPECT_EQ(first, again);
        // The handle may have no session cache, in which case there is nothing to remove.
        // Otherwise asking for the context must still work once the cache is gone.
        if (at_client_get_ssl_scache(h)) {
            at_client_remove_scache(h);
            EXPECT_EQ(nullptr, at_client_get_ssl_scache(h));
            ASSERT_EQ(0, at_client_get_ssl_ctx(h, nullptr, 0, &again));
            EXPECT_NE(nullptr, again);
        }
        EXPECT_EQ(0, zelkAtTerminate(h));
    });
}

TEST_F(HandleTest, ReasonTextsAreLoadedAtStartAndUnloadedAtStop)
{
    inChild([] {
        // Library 11 of the client exports, reason of 0x6016.
        unsigned long packed = ERR_PACK(11, 0, 0x6016);
        // OpenSSL may already know a text for this code, so the starting pointer is kept. The
        // exact wording is checked only if there was none, and after the stop the lookup must
        // return this same pointer, null included.
        const char* before = ERR_reason_error_string(packed);
        ASSERT_EQ(0, library_init());
        const char* started = ERR_reason_error_string(packed);
        ASSERT_NE(nullptr, started);
        if (!before)
            EXPECT_STREQ("Not Found", started);
        EXPECT_EQ(0, library_fini(nullptr));
        EXPECT_EQ(before, ERR_reason_error_string(packed));
    }, false);
}

TEST_F(HandleTest, LogAttributesAreStoredInTheProfile)
{
    std::string scratch = dir.path();
    inChild([&] {
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(0, zelkAtInit(nullptr, &h));
        // The second field tells which member of the value is in use: 1 goes with the number and 0
        // with the string, as the two attributes here show.
        zelkat_log_attr_t level = {const_cast<char*>("LogLevel"), 1, {}};
        level.value.num = 2;
        EXPECT_EQ(0, zelkAtSetLogAttribs(h, &level, 1, nullptr));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtSetLogAttribs(nullptr, &level, 1, nullptr));
        // The name is valid and the text would read as a number, but the level has to be given as
        // a number, so the string form is refused.
        zelkat_log_attr_t wrongType = {const_cast<char*>("LogLevel"), 0, {}};
        wrongType.value.str = const_cast<char*>("2");
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtSetLogAttribs(h, &wrongType, 1, nullptr));
        EXPECT_EQ(0, zelkAtTerminate(h));
        // Read after the handle is gone, so the level must have reached the disk. The number 2 is
        // stored as eight hexadecimal digits, and the refused calls must not have replaced it.
        std::string conf = zebtest::readFile(scratch + "/data/root/.ZELKat/profile/ZELKatlocal.conf");
        EXPECT_NE(std::string::npos, conf.find("\"LogLevel\"=dword:00000002")) << conf;
    });
}

} // namespace
