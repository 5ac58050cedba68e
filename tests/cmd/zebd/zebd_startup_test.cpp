// Start-up failures of the real zebd as a person sees them: a fatal message
// from before the log file is open on standard error, and a credential
// failure naming what was tried. Runs in ZebdSandbox's namespaces.
#include <gtest/gtest.h>

#include <string>

#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// zebd's standard error alone (its standard output thrown away).
int runForStderr(const std::map<std::string, std::string>& env, std::string* err)
{
    return run({"/bin/sh", "-c", "exec \"$0\" -foreground 2>&1 >/dev/null", ZEBD_PROGRAM}, err, 30, env);
}

struct FatalCase {
    const char* what;
    std::map<std::string, std::string> env;
    const char* expected;
};

// zebd run as nobody exits with status 1 and the message on standard error.
void expectFatalAsNobody(std::vector<FatalCase> cases)
{
    for (FatalCase& c : cases) {
        c.env["RUN_AS_UID"] = "65534";
        std::string err;
        EXPECT_EQ(1, runForStderr(c.env, &err)) << c.what << ": " << err;
        EXPECT_NE(std::string::npos, err.find(c.expected)) << c.what << ", on standard error: " << err;
    }
}

TEST(Startup, FatalMessageBeforeTheLogFileOnStandardError)
{
    resetFiles();
    std::string out;
    // Logs that nobody may write, then diagnostics that nobody may enter.
    ASSERT_EQ(0, run({"/bin/sh", "-c",
                      "mkdir -p /var/tmp/zeb-nobody /var/tmp/zeb-noenter/diag/zebd && chmod 777 /var/tmp/zeb-nobody && "
                      "chmod 700 /var/tmp/zeb-noenter/diag/zebd"},
                     &out));
    expectFatalAsNobody({
        {"log directory", {{"ZEB_LOG", "/var/ZELKzeb-nobody"}},
         "ERROR R-16-25-11086 Exiting because the /var/ZELKzeb-nobody/log/ directory cannot be created.\n"},
        {"diagnostics directory", {{"ZEB_LOG", "/var/tmp/zeb-nobody"}, {"ZEB_DIAG", "/var/tmp/zeb-noenter"}},
         "ERROR R-16-25-12038 Cannot change directory to '/var/tmp/zeb-noenter/diag/zebd/'. Exiting.\n"},
    });
}

// A diagnostics directory that cannot be made is reported as not created
// (11086), not later as one that cannot be entered (12038).
TEST(Startup, DiagnosticsDirectoryThatCannotBeMadeGivesTheCreationFailureNotTheChangeOfDirectory)
{
    resetFiles();
    std::string out;
    ASSERT_EQ(0, run({"/bin/sh", "-c",
                      "mkdir -p /var/tmp/zeb-nobody /var/tmp/zeb-nomodule/diag && chmod 777 /var/tmp/zeb-nobody"},
                     &out));
    expectFatalAsNobody({
        {"diagnostics tree", {{"ZEB_LOG", "/var/tmp/zeb-nobody"}, {"ZEB_DIAG", "/var/ZELKzeb-nodiag"}},
         "ERROR R-16-25-11086 Exiting because the /var/ZELKzeb-nodiag/diag directory cannot be created.\n"},
        {"the daemon's own diagnostics directory",
         {{"ZEB_LOG", "/var/tmp/zeb-nobody"}, {"ZEB_DIAG", "/var/tmp/zeb-nomodule"}},
         "ERROR R-16-25-11086 Exiting because the /var/tmp/zeb-nomodule/diag/zebd/ directory cannot be created.\n"},
    });
}

TEST(Startup, CredentialFailureNamesWhatWasTried)
{
    std::string out;
    ASSERT_EQ(0, run({"/bin/sh", "-c", "mkdir -p /var/zeb-nolib"}, &out));
    struct Case {
        const char* what;
        const char* libpath;
        std::vector<std::string> expected;
    } cases[] = {
        {"no entry library", "/var/zeb-nolib",
         {"R-16-25-30057 The authentication library did not start (status 0x6016): the loader looks for its entry "
          "library at /var/zeb-nolib/libzelkat4L_t.so; the profile's home directory is /opt/ZELKzeb and its data "
          "directory /var/ZELKzeb-data."}},
        {"no credential in the profile", REAL_LIB_DIR,
         {"R-16-25-30058 No credential of type tul in domain zeb_domain (status 0x",
          ") in the profile whose data directory is /var/ZELKzeb-data; zebcred obtains one."}},
    };
    for (const Case& c : cases) {
        resetFiles();
        Daemon d;
        ASSERT_TRUE(d.start({"-foreground"}, {{"YUB_USE_LIBPATH", c.libpath}}));
        EXPECT_EQ(0, d.waitExit(60)) << c.what << ": the orderly stop\n" << d.output();
        std::string log = d.output();
        size_t failed = log.find("ERROR R-16-25-30059 Failed to get credential for zebd, Exiting...");
        EXPECT_NE(std::string::npos, failed) << c.what << ": " << log;
        for (const std::string& part : c.expected)
            EXPECT_NE(std::string::npos, log.find(part, failed == std::string::npos ? 0 : failed))
                << c.what << ": " << part << "\nin\n" << log;
    }
}

}  // namespace
