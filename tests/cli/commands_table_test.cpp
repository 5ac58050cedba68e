// One table of joqat command lines with their whole output and exit status,
// run as processes against the cli/ test client library.
#include "TrustFixture.h"

namespace joqattest {
namespace {

// One command line with what it must print and return; the loop appends the final "\n" to out
// before comparing.
struct Row {
    std::vector<std::string> args;
    std::string out;   // without the empty line the frame ends with
    int status;
};

const std::string kSetupUsage =
    "\njoqat setuptrust Usage: joqat setuptrust -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -s "
    "<low|medium|high> [-f <filename> | -r <root hash in hex>]\n";
const std::string kCacheUsage =
    "\njoqat setsessioncacheparams Usage: joqat setsessioncacheparams {[-n <session cache name>] [-m <max "
    "sessions>] [-u {on|off}] [-s {1|2|3}]}\n";
// The detailed help, expected when a word follows -e, with status 0. The bare command prints a
// shorter usage that is spelled slightly differently, so that row writes its own text.
const std::string kFipsDetailed =
    "\njoqat setfipsmode Usage: joqat setfipsmode [-e | -d]\nParameters\n-e,--enable enable the FIPS MODE "
    "flag\n-d,--disable disable the FIPS MODE flag\n";
const std::string kRule = "----------------------\n";

// Adds nothing to TrustTest; it gives these tests their own suite name on the same fixture.
class CommandsTableTest : public TrustTest {};

TEST_F(CommandsTableTest, OutputsAndExitStatuses)
{
    broker("stand-in", kHashA);
    settings("offset.stand-in=4600\n");   // the broker's clock 4600 s ahead
    // The exit status follows the message number in some rows (R-18-7128 gives 128, R-18-7124
    // gives 124, R-18-7179 gives 179) but not in others: R-18-7002 ends with 1 or 2 and R-18-7172
    // with 22. Take both values from the command when adding a row.
    const Row rows[] = {
        {{"setuptrust", "-b", "h", "-s", "low", "-r", "0123"},
         "\njoqat setuptrust ERROR R-18-7128 Invalid Root Hash\n\n", 128},
        {{"setuptrust", "-b", "h", "-s", "low", "-r", kHashA, "-f", "f"},
         "Mutually exclusive tokens found : \t--hash , --hashfile\n" + kSetupUsage, 127},
        {{"setuptrust", "-b", "h", "-s", "mid"},
         "\njoqat setuptrust ERROR R-18-7124 Invalid security level, valid values are low|medium|high\n\n", 124},
        {{"setsessioncacheparams", "-n", "c1"},
         "\njoqat setsessioncacheparams ERROR R-18-7005 atleast one of -m or -u should be specified\n" + kCacheUsage,
         1},
        {{"settrustrefreshparams", "-b", ":5"}, "Missing or Invalid Broker Info\n", 73},
        {{"updateplugin", "-p", "x", "-a", "y", "-v", "z", "-t", "integer"},
         "\njoqat updateplugin ERROR R-18-7002 Invalid Attribute Type.\n\n", 1},
        {{"setfipsmode"},
         "\njoqat setfipsmode ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat setfipsmode Usage: joqat "
         "setfipsmode [-e | -d ]\n",
         2},
        {{"setfipsmode", "-e", "x"}, kFipsDetailed, 0},
        {{"setfipsmode", "-e"}, "\njoqat setfipsmode ERROR R-18-7179 Failed to set the fipsmode flag.\n\n", 179},
        {{"setclockskewtolerance", "-t", "5x"},
         "Invalid value for -t or --tolerance option.\nUsage: joqat setclockskewtolerance -t < clock skew tolerance "
         ">\n",
         1},
        {{"showbrokertag"}, "\njoqat showbrokertag ERROR R-18-7001 Usage: joqat showbrokertag {-a | -r }\n", 1},
        {{"deleteexpiredsessions"},
         "\nDeleteExpiredSessions\n" + kRule + kRule +
             "\n\njoqat deleteexpiredsessions  ERROR R-18-7172 Session cache not initialized\n\n\n" + kRule,
         22},
    };
    for (const Row& row : rows) {
        Result r = run(row.args);
        // Joins the arguments so that a failure names the command line it belongs to.
        std::string line;
        for (const auto& a : row.args) line += a + " ";
        EXPECT_EQ(r.out, row.out + "\n") << line;
        EXPECT_EQ(r.status, row.status) << line;
    }
    // none of the refused command lines reached the library
    std::string calls = callsLog();
    // The log is searched once, after all rows. It also covers the well-formed "setfipsmode -e",
    // which must fail before zelkAtSetFipsMode is called.
    for (const char* call : {"zelkAtSetupTrust", "zelkAtSessionCacheInit", "zelkAtSetTrustRefreshParams",
                             "zelkAtSetPluginAttrib", "zelkAtSetFipsMode", "zelkAtSetClockSkewTolerance"})
        EXPECT_FALSE(contains(calls, call)) << call << " in\n" << calls;
}

TEST_F(CommandsTableTest, PluginAdministrationNeedsTheSuperuser)
{
    // The privilege check comes before the help option: user 65534 gets the refusal even for -h,
    // while the run further down as the test's own user gets the usage text and status 0.
    Result r = runAsUser(65534, {"showglobalplugininfo", "-h"});
    EXPECT_EQ(r.out, "\njoqat showglobalplugininfo ERROR R-18-7140 Only administrators could run this command\n\n\n\n");
    EXPECT_EQ(r.status, 140);
    r = runAsUser(65534, {"showdomains", "--help"});
    EXPECT_EQ(r.status, 140);
    // Two errors are printed, one from fetching the plugin handle and one from the command that
    // needed it. The exit status comes from the outer one, 7084, and not from 7140.
    r = runAsUser(65534, {"showexpiryintervals", "-p", "pam"});
    EXPECT_EQ(r.out,
              "\njoqat getPluginHandle ERROR R-18-7140 Only administrators could run this command\n\n\n"
              "\njoqat showexpiryintervals ERROR R-18-7084 Failed To Get Plugin Handle.\n\n\n");
    EXPECT_EQ(r.status, 84);
    r = run({"showglobalplugininfo", "-h"});
    EXPECT_EQ(r.out, "\njoqat showglobalplugininfo Usage: joqat showglobalplugininfo\n\n");
    EXPECT_EQ(r.status, 0);

    // root of a user namespace is the superuser to joqat; the library's
    // state is made readable to it, and its files are owned by that root,
    // as the loader requires of a superuser's library
    settings("broker_type=1\nplugins_expiry=10,20,30,40\n");
    // Outside the namespace the process is still user 65534, so ordinary permission bits decide
    // what it can reach; chmod sets them regardless of the umask.
    chmod(stateDir().c_str(), 0777);
    chmod((stateDir() + "/settings").c_str(), 0666);
    // Copies are used because their owner has to change; the built libraries keep theirs.
    std::string lib = scratch() + "/nslib";
    mkdir(lib.c_str(), 0755);
    for (const char* name : {"libzelkat_t.so", "libzelkat4L_t.so"}) {
        std::string to = lib + "/" + name;
        ASSERT_EQ(zebtest::runProgram({"/bin/cp", std::string(JOQAT_STANDIN_DIR) + "/" + name, to}), 0);
        // Giving files to another user needs privilege, so this test has to run as root. Id 65534
        // is the one that appears as root inside the namespace.
        ASSERT_EQ(chown(to.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chown(lib.c_str(), 65534, 65534), 0);
    // Has to be set before the next run, so that joqat loads the copies with the changed owner.
    env_["YUB_USE_LIBPATH"] = lib;
    // The same user id as in the refused runs above; the last argument is what makes the
    // difference.
    r = runAsUser(65534, {"showglobalplugininfo"}, true);
    // 10 is the first number of plugins_expiry in the settings written above, which shows that the
    // process read that file.
    EXPECT_TRUE(contains(r.out, "Default Credential Expiry:\t10\n")) << r.out;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace joqattest
