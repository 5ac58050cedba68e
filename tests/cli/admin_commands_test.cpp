// The session-cache, trust-refresh, FIPS, broker-setting, plug-in,
// broker-map, clock-skew, validation and system-trust commands on their
// edge cases, against the cli/ test client library.
#include <sys/wait.h>

#include "FileIO.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "OptionParser.h"
#include "TrustFixture.h"

namespace joqattest {
namespace {

// A command's output opens with two of these rules and closes with one. Tests that expect a header
// without the closing rule put the pieces together themselves instead of calling block().
const std::string kRule = "----------------------\n";

// Builds the exact frame a finished command prints: blank line, title, two rules, blank line,
// body, newline, closing rule. The newline after the body is added even when the body ends in one,
// so a body of "x\n" leaves an empty line before the last rule. Tests that go through run() append
// one more "\n" to this; tests that go through callDirect() compare the frame as it stands.
std::string block(const std::string& title, const std::string& body)
{
    return "\n" + title + "\n" + kRule + kRule + "\n" + body + "\n" + kRule;
}

// Lets a test look past a command's printed text, at what was stored and at handlers called by
// hand. Each settings() call in the tests starts the stored state afresh: the end of
// SystemTrustDirectory relies on an earlier systrustdir being gone. A test must therefore list
// again each key it still needs.
class AdminTest : public TrustTest {
protected:
    // Returns the stored value of one key, or "(absent)", which keeps a missing key apart from one
    // stored with no value. The search text is a newline, the key and "=", so asking for "max"
    // does not hit the line "scache.max=50".
    std::string setting(const std::string& key) const
    {
        std::string all = zebtest::readFile(stateDir() + "/settings");
        size_t at = all.find("\n" + key + "=");
        // The first line of the file has no newline before it, so it is compared separately at
        // position 0. Otherwise the match sits on the newline and is moved one on, so that both
        // cases leave at on the first letter of the key.
        if (at == std::string::npos && all.compare(0, key.size() + 1, key + "=") == 0) at = 0;
        else if (at != std::string::npos) ++at;
        if (at == std::string::npos) return "(absent)";
        // For the line "scache.max=50" the key has 10 characters, so the value starts 11 after the
        // start of the line and the result is "50".
        size_t start = at + key.size() + 1;
        // If the last line has no newline, find returns npos and the count becomes huge; substr
        // then stops at the end of the text, which is the wanted value.
        return all.substr(start, all.find('\n', start) - start);
    }

    // Calls a handler that no command names, in a child process with the
    // test library started as the frame would; its output and exit status.
    Result callDirect(JoqHandler handler, std::vector<std::string> args)
    {
        int pipefd[2];
        Result r;
        // Without a pipe there is nothing to run, and the untouched Result goes back to the
        // caller.
        if (pipe(pipefd) != 0) return r;
        fflush(stdout);   // nothing of the test's own output goes to the child
        pid_t pid = fork();
        if (pid == 0) {
            // The child only writes. Its standard output becomes the pipe, while standard error
            // stays where it was, so r.out never holds error text.
            close(pipefd[0]);
            dup2(pipefd[1], 1);
            // putenv keeps the pointer it is given instead of copying the text. The strdup copy
            // outlives the loop; a pointer into the vector's strings would dangle once the loop
            // ends.
            for (const std::string& e : environment()) putenv(strdup(e.c_str()));
            // Puts the program name in argv[0], so the caller's first argument, the command name,
            // lands in argv[1] as it would on a real command line.
            args.insert(args.begin(), "joqat");
            std::vector<char*> argv;
            // These pointers lead into the strings of args, so args must not be changed from here
            // on. The insert above has to come first.
            for (auto& a : args) argv.push_back(&a[0]);
            // The closing null follows the argv convention and is not counted: the count passed on
            // is args.size(), not argv.size().
            argv.push_back(nullptr);
            // Status 99 marks a failed start, so a test does not mistake it for the handler's own
            // result. _exit leaves without running the exit handlers and stream flushes that the
            // child copied from the test process.
            if (initAtHandle() != 0 || populateCommandMap(static_cast<int>(args.size()), argv.data()) != 0) _exit(99);
            int rc = handler(static_cast<int>(args.size()), argv.data());
            // _exit does not flush stdio, and output to a pipe is held in a buffer, so without
            // this the handler's text would be lost.
            fflush(stdout);
            // An exit status carries eight bits. A handler result of -1 arrives as 255, and 7088
            // arrives as 176.
            _exit(rc & 0xff);
        }
        // The parent must drop its own write end. While any copy is open, read never reports end
        // of file and the loop below would hang after the child has gone.
        close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        int status = 0;
        // Waiting comes after the output is drained. In the other order, a child that writes more
        // than the pipe can hold would block while the parent waits for it.
        waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status and is reported as -1, a value that no
        // normal exit can give.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
};

// ---- session cache and trust refresh -----------------------------------------

TEST_F(AdminTest, SetsessioncacheparamsChecksEachValue)
{
    // With -s alone, the values not given reach the library as "not set": a null name and -1 for
    // both the in-use flag and the maximum, as the call log shows.
    Result r = run({"setsessioncacheparams", "-s", "2"});
    EXPECT_EQ(r.out, block("setsessioncacheparams", "Successfully updated the session cache parameters\n") + "\n");
    EXPECT_TRUE(contains(callsLog(), "zelkAtSessionCacheInit name=(null) in_use=-1 max=-1 storage=2 flags=0"))
        << callsLog();
    // One bad value per option: a maximum of 0, an on/off word in capitals, and a storage type
    // that is not a number. The on/off word is case-sensitive here, unlike "YES" for
    // settrustrefreshparams.
    struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {{{"-m", "0"}, "invalid value with -m"},
                   {{"-u", "ON"}, "invalid value with -u"},
                   {{"-s", "x"}, "invalid value with -s"}};
    for (const auto& c : refused) {
        std::vector<std::string> args{"setsessioncacheparams"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        EXPECT_TRUE(contains(r.out, "R-18-7005 " + c.message + "\n")) << r.out;
        EXPECT_EQ(r.status, 1);
    }
    r = run({"setsessioncacheparams", "-n", "c1", "-m", "50", "-u", "on"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(setting("scache.name"), "c1");
    EXPECT_EQ(setting("scache.max"), "50");
    // Makes the library's initialization call fail. The command answers with its own status, 171
    // to match message 7171, and not with the low byte of the library's code, which would be 4.
    settings("scinit_result=24580\n");
    r = run({"setsessioncacheparams", "-u", "off"});
    EXPECT_EQ(r.out, block("setsessioncacheparams",
                           "\njoqat setsessioncacheparams ERROR R-18-7171 Failed to initialize the session cache "
                           "parameters\n\n") +
                         "\n");
    EXPECT_EQ(r.status, 171);
    // The forced failure is still in place, yet the status is 2 and not 171: leftover options are
    // refused before the library's result can count.
    r = run({"setsessioncacheparams", "-u", "off", "-x"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found\n")) << r.out;
    EXPECT_EQ(r.status, 2);
}

TEST_F(AdminTest, ShowsessioncacheparamsDescribesTheStorage)
{
    Result r = run({"showsessioncacheparams"});
    EXPECT_EQ(r.out, block("showsessioncacheparams",
                           "\njoqat showsessioncacheparams  ERROR R-18-7172 Session cache not initialized\n\n") +
                         "\n");
    EXPECT_EQ(r.status, 172);
    // The storage number reads as bits: 1 is memory, 2 is disk, and 4 added to 2 makes the disk
    // store db based. So 3 = 1+2 lists memory and files, 6 = 2+4 lists db alone, and 7 = 1+2+4
    // lists memory and db. 0 has no bit set and is still described as in-memory.
    struct {
        std::string storage, line;
    } cases[] = {{"0", "in-memory"},
                 {"1", "in-memory"},
                 {"2", "on-disk (file based)"},
                 {"3", "in-memory,on-disk (file based)"},
                 {"6", "on-disk (db based)"},
                 {"7", "in-memory,on-disk (db based)"}};
    for (const auto& c : cases) {
        // The cache is described straight from the settings, without a setsessioncacheparams run
        // first, so each storage value can be tried by itself.
        settings("scache.name=c1\nscache.in_use=1\nscache.max=300\nscache.storage=" + c.storage + "\n");
        r = run({"showsessioncacheparams"});
        EXPECT_EQ(r.out, block("showsessioncacheparams", "Session cache name:\tc1\nMaximum cache size:\t300\n"
                                                         "Session cache in use:   yes\t\nSession cache storage:   \t" +
                                                             c.line + "\n") +
                             "\n")
            << c.storage;
    }
}

TEST_F(AdminTest, RemovesessioncacheAsksUnlessSilent)
{
    const std::string prompt = "\nDo you really want to delete the session cache(y/n) ? ";
    settings("scache.storage=1\n");
    // Only "y" is taken as consent among the answers tried: the full word "yes" aborts with 173
    // and leaves the cache as it was.
    Result r = run({"removesessioncache"}, "yes\n");
    EXPECT_EQ(r.out, prompt + block("removesessioncache", "\nAborted session cache removal\n") + "\n");
    EXPECT_EQ(r.status, 173);
    EXPECT_EQ(setting("scache.storage"), "1");
    // -k removes the cache but keeps its configuration, so scache.storage must still be there
    // afterwards. The prompt is printed ahead of the frame, not inside it.
    r = run({"removesessioncache", "-k"}, "y\n");
    EXPECT_EQ(r.out, prompt + block("removesessioncache", "Successfully removed the session cache\n") + "\n");
    EXPECT_EQ(setting("scache.storage"), "1") << "configuration kept";
    // -s skips the question, so no input is supplied and the expected text has no prompt. Without
    // -k the stored configuration goes too.
    r = run({"removesessioncache", "-s", "-n", "c1"});
    EXPECT_EQ(r.out, block("removesessioncache", "Successfully removed the session cache\n") + "\n");
    EXPECT_EQ(setting("scache.storage"), "(absent)");
    std::string calls = callsLog();
    // The log grows in call order, so a smaller position means an earlier call: the -k run comes
    // before the full removal. The aborted run reached neither.
    EXPECT_LT(calls.find("zelkAtSessionCacheRemove keep=1"), calls.find("zelkAtSessionCacheRemove keep=0")) << calls;
    r = run({"removesessioncache", "-s", "-k", "x"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Option -k does not expect a value")) << r.out;
}

TEST_F(AdminTest, DeleteexpiredsessionsHandsTheStatusOn)
{
    settings("scache.storage=1\n");
    Result r = run({"deleteexpiredsessions"});
    // The frame's title is spelled in mixed case here and differs from the command name, so it
    // cannot be derived from the argument.
    EXPECT_EQ(r.out, block("DeleteExpiredSessions", "Delete Expired Sessions Successful\n") + "\n");
    EXPECT_EQ(r.status, 0);
    settings("scache.storage=1\ndeletesessions_result=24580\n");
    r = run({"deleteexpiredsessions"});
    EXPECT_EQ(r.out, block("DeleteExpiredSessions", "Delete Expired Sessions Failed\n") + "\n");
    // The library's code itself becomes the exit status, cut to eight bits: 24580 = 96 * 256 + 4,
    // so the shell sees 4.
    EXPECT_EQ(r.status, 24580 % 256);
}

TEST_F(AdminTest, TrustRefreshSettings)
{
    Result r = run({"showtrustrefreshparams"});
    // Missing parameters are reported after the header, with no closing rule, and still count as
    // success. block() does not fit this output.
    EXPECT_EQ(r.out, "\nshowtrustrefreshparams\n" + kRule + kRule + "\nTrust Refresh params not initialized\n\n");
    EXPECT_EQ(r.status, 0);

    r = run({"settrustrefreshparams", "-b", "pb.example.com"});
    EXPECT_EQ(r.out, block("settrustrefreshparams", "Set the refresh parameters successful\n") + "\n");
    // With just a host, the defaults are port 0, automatic refresh off and an interval of 1800
    // seconds.
    EXPECT_TRUE(contains(callsLog(), "host=pb.example.com port=0 auto=0 interval=1800")) << callsLog();
    r = run({"showtrustrefreshparams"});
    EXPECT_EQ(r.out, block("showtrustrefreshparams", "Server Name:\t\tpb.example.com\nServer Port:\t\t0\n"
                                                     "Auto Refresh: Off\t\nRefresh Interval:\t1800 sec\n\n") +
                         "\n");

    // Three parts in -b mean host, TREL port and service ID. They are handed on as one host text
    // joined with "!", while the ordinary port stays 0; the show command splits them again and
    // prints the TREL lines in place of the server port.
    r = run({"settrustrefreshparams", "-b", "pb:7000:svc", "-a", "YES", "-t", "60"});
    EXPECT_TRUE(contains(callsLog(), "host=pb!7000!svc port=0 auto=1 interval=60")) << callsLog();
    r = run({"showtrustrefreshparams"});
    EXPECT_TRUE(contains(r.out, "Server Name:\t\tpb\nTREL Port:\t\t7000\nTREL Service ID:\t\tsvc\nAuto Refresh: On\t\n"))
        << r.out;

    r = run({"settrustrefreshparams", "-b", "pb", "-t", "0"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 invalid value with -t\n")) << r.out;
    EXPECT_EQ(r.status, 1);
    // The long name --broker, which showcredfile accepts, is not a spelling of -b here, so the
    // option counts as missing.
    r = run({"settrustrefreshparams", "--broker", "pb"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -b\n")) << r.out;
    // The help text carries the handler's name, with its fn prefix, where the command name would
    // be expected. The test pins that spelling.
    r = run({"settrustrefreshparams", "-h"});
    EXPECT_TRUE(contains(r.out, "\njoqat fnsettrustrefreshparams Usage: ")) << r.out;
    settings("settr_result=24580\n");
    r = run({"settrustrefreshparams", "-b", "pb"});
    EXPECT_EQ(r.out, "\nsettrustrefreshparams\n" + kRule + kRule + "\nSet trust refresh parameters failed\n\n\n");
    EXPECT_EQ(r.status, 24580 % 256);
}

TEST_F(AdminTest, RefreshtrustListsTheChanges)
{
    Result r = run({"refreshtrust"});
    EXPECT_TRUE(contains(r.out, "Trust Refresh failed, check refresh params")) << r.out;
    // With no refresh host stored, the library's code is handed on: 24696 - 96 * 256 = 120.
    EXPECT_EQ(r.status, 24696 % 256);
    // The result has three fields parted by ";": refreshed, newly trusted and removed brokers,
    // each a comma list. Here the middle one is empty and prints as "None". Each removed name is
    // followed by a blank, hence the one before the newline.
    settings("tr.host=pb\ntr.result=pb;;old1,old2\n");
    r = run({"refreshtrust"});
    EXPECT_EQ(r.out, block("refreshtrust", "Trust Refresh successful\nRefreshed Trust with:\tpb\n"
                                           "New Trust Established with:\tNone\n"
                                           "Removed trust for broker: \told1 old2 \n") +
                         "\n");
    EXPECT_EQ(r.status, 0);
    // A refresh that changes nothing in any of the three fields is worded as a failure but exits
    // with 0, unlike the failed library call above. Scripts that look at the status alone see
    // success.
    settings("tr.host=pb\ntr.result=;;\n");
    r = run({"refreshtrust"});
    EXPECT_TRUE(contains(r.out, "Trust Refresh failed")) << r.out;
    EXPECT_EQ(r.status, 0);
}

// ---- FIPS mode ---------------------------------------------------------------

TEST_F(AdminTest, FipsModeIsStoredAndShown)
{
    // The flag has no default: until one is stored, showing it is an error with status 178, not
    // "Off".
    Result r = run({"showfipsmode"});
    EXPECT_EQ(r.out, "\njoqat showfipsmode ERROR R-18-7178 Failed to get the fipsmode flag.\n\n\n");
    EXPECT_EQ(r.status, 178);
    r = run({"setfipsmode", "-d"});
    EXPECT_EQ(r.out, block("setfipsmode", "FIPS MODE is set to:\tOff\n") + "\n");
    r = run({"showfipsmode"});
    EXPECT_EQ(r.out, block("showfipsmode", "FIPS MODE set is:\tOff\n") + "\n");
    settings("fips_mode=1\n");
    r = run({"showfipsmode"});
    EXPECT_EQ(r.out, block("showfipsmode", "FIPS MODE set is:\tOn\n") + "\n");

    // both flags: -d stays unconsumed, nothing stored; -e without a loadable
    // FIPS provider stores nothing either
    r = run({"setfipsmode", "-e", "-d"});
    EXPECT_EQ(r.status, 2);
    r = run({"setfipsmode", "--enable"});
    EXPECT_EQ(r.status, 179);
    // The 1 comes from the settings written above. Neither refused command may have touched it,
    // and the log must show that the library was not asked to switch the mode on.
    EXPECT_EQ(setting("fips_mode"), "1");
    EXPECT_FALSE(contains(callsLog(), "zelkAtSetFipsMode 1")) << callsLog();
    // Switching off needs no provider, so this time it is the library call that fails. It ends in
    // the same status 179 as the failed enable.
    settings("setfips_result=24580\n");
    r = run({"setfipsmode", "--disable"});
    EXPECT_EQ(r.status, 179);
}

// ---- broker settings -------------------------------------------------------------

TEST_F(AdminTest, BrokerFlagsModeAndInterval)
{
    settings("broker_type=1\nbroker_mode=3\ntrel_flag=1\n");
    // Giving neither -e nor -d and giving both end alike, with status 2, and the stored flag keeps
    // its value of 1.
    Result r = run({"setistrelexchflag"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found.\n")) << r.out;
    EXPECT_EQ(r.status, 2);
    r = run({"setistrelexchflag", "-e", "-d"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(setting("trel_flag"), "1");
    r = run({"setistrelexchflag", "-d"});
    EXPECT_EQ(r.out, block("setistrelexchflag", "Set TREL exchange installed flag to :\t0\n") + "\n");
    EXPECT_EQ(setting("trel_flag"), "0");
    r = run({"setistrelexchflag", "--enable", "x"});
    EXPECT_EQ(setting("trel_flag"), "1") << "a flag given a value still counts";
    r = run({"showistrelexchflag"});
    EXPECT_EQ(r.out, block("showistrelexchflag", "Is TREL exchange installed flag :\t1\n") + "\n");
    // The usage text spells the command with "exchange" where the command itself has "exch"; the
    // test holds it to that.
    r = run({"setistrelexchflag", "-h"});
    EXPECT_TRUE(contains(r.out, "\njoqat setistrelexchangeflag Usage: ")) << r.out;

    // -t turns the mode number into words: the stored 3 prints as "Root+AB", and as plain 3
    // without the option.
    r = run({"showbrokermode", "-t"});
    EXPECT_EQ(r.out, block("showbrokermode", "Broker Mode is :\tRoot+AB\n") + "\n");
    r = run({"showbrokermode"});
    EXPECT_TRUE(contains(r.out, "Broker Mode is :\t3\n")) << r.out;

    // An interval of 0 is valid and stored as 0, but printed as "Disabled". The line endings
    // differ as well: a tab and one newline here, two newlines after a number.
    r = run({"setdomaindiscoveryinterval", "-i", "0"});
    EXPECT_EQ(r.out, block("setdomaindiscoveryinterval", "Domain discovery interval (in seconds) :\tDisabled\t\n") + "\n");
    EXPECT_EQ(setting("discovery_interval"), "0");
    r = run({"setdomaindiscoveryinterval", "--interval", "90"});
    EXPECT_EQ(r.out, block("setdomaindiscoveryinterval", "Domain discovery interval (in seconds) :\t90\n\n") + "\n");
    r = run({"showdomaindiscoveryinterval"});
    EXPECT_TRUE(contains(r.out, ":\t90\n\n")) << r.out;

    // With broker_type=0 the broker attributes cannot be read. Each command then reports its own
    // status, so a caller can tell which one failed: 149, 144 and 166. The showbrokermode message
    // is printed without the frame.
    settings("broker_type=0\n");
    r = run({"showbrokermode"});
    EXPECT_EQ(r.out, "Failed to get broker attributes.\t\n");
    EXPECT_EQ(r.status, 149);
    r = run({"showistrelexchflag"});
    EXPECT_EQ(r.status, 144);
    r = run({"setdomaindiscoveryinterval", "-i", "5"});
    EXPECT_EQ(r.status, 166);
}

TEST_F(AdminTest, AuthenticationSequenceAndTags)
{
    settings("broker_type=1\nauth_sequence=pam\n");
    // Adding a name that is already in the sequence reports success and does not store it twice.
    Result r = run({"addauthsequence", "-a", "pam"});
    EXPECT_EQ(r.out, block("addauthsequence", "Authentication Sequence added.\t") + "\n");
    EXPECT_EQ(setting("auth_sequence"), "pam");
    // One argument may hold several names parted by blanks. pam is already present and keeps its
    // place; tul and ldap are appended in the order given, which makes "pam tul ldap".
    r = run({"addauthsequence", "--add", "tul pam ldap"});
    EXPECT_EQ(setting("auth_sequence"), "pam tul ldap");
    r = run({"deleteauthsequence", "-d", "pam"});
    EXPECT_EQ(r.out, block("deleteauthsequence", "Plugin Name deleted from Authentication Sequence.\t") + "\n");
    r = run({"showauthsequence"});
    EXPECT_EQ(r.out, block("showauthsequence", "Authentication Sequence is :\ttul ldap\n") + "\n");
    // Deleting also takes a list. Once the last name is gone, showing the sequence is an error:
    // 24598 - 96 * 256 gives status 22.
    r = run({"deleteauthsequence", "-d", "tul ldap"});
    r = run({"showauthsequence"});
    EXPECT_EQ(r.out, "Authentication Sequence not found.\t\n");
    EXPECT_EQ(r.status, 24598 % 256);

    // A broker without the requested tag is not an error: "Not Present." stands where the tag
    // would be. The attributes being unreadable, tried at the end of this test, gives status 177.
    r = run({"showbrokertag", "-r"});
    EXPECT_EQ(r.out, block("showbrokertag", "Requested Broker Tag is :\tNot Present.\t\n") + "\n");
    settings("broker_type=1\nab_tag=tagA\n");
    r = run({"showbrokertag", "--ab"});
    EXPECT_EQ(r.out, block("showbrokertag", "Requested Broker Tag is :\ttagA\n") + "\n");
    // -a and -r exclude each other, so naming both brings the usage line and status 2.
    r = run({"showbrokertag", "-a", "-r"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.out, "R-18-7001 Usage: joqat showbrokertag {-a | -r }\n")) << r.out;

    settings("broker_type=0\n");
    r = run({"addauthsequence", "-a", "pam"});
    EXPECT_EQ(r.out, "Failed Authentication Sequence Command.\t\n");
    // 24649 - 96 * 256 = 73, the low byte of the library's code.
    EXPECT_EQ(r.status, 24649 % 256);
    r = run({"showbrokertag", "-a"});
    EXPECT_EQ(r.out, "Failed to get requested broker tag.\t\n\n");
    EXPECT_EQ(r.status, 177);
}

// ---- plug-ins -------------------------------------------------------------------

const std::string kPlugins =
    "broker_type=1\nplugins=pam,pamx,tul\nplugin.pam.file=/lib/libpamgate_t.so\nplugin.pam.expiry=100,200,300,400\n"
    "plugin.pam.domains=unixpwd:h1,unixpwd:h2\nplugin.pam.attrs=CRED_EXPIRY_POLICY=100;IS_ENABLED=1;OTHER=x;"
    "DO_NOT_LOAD_X=0\nplugin.pamx.domains=ldap:d1\nplugin.tul.expiry=1,2,3,4\nplugins_expiry=10,20,30,40\n";

TEST_F(AdminTest, PluginListings)
{
    // pam and pamx share a beginning on purpose, to tell exact name matching from prefix matching.
    // The four expiry numbers stand for default, user, service and web, in that order.
    settings(kPlugins);
    Result r = run({"showglobalplugininfo"});
    EXPECT_EQ(r.out, block("showglobalplugininfo", "Default Credential Expiry:\t10\nUser Credential Expiry:\t20\n"
                                                    "Service Credential Expiry:\t30\nWeb Credential Expiry:\t40\n") +
                         "\n");
    r = run({"showplugininfo", "-p", "pam"});
    // A row of stars comes before the first domain and after each one, so two domains give three
    // rows.
    const std::string stars = "*************************************\n";
    EXPECT_EQ(r.out, block("showplugininfo", "Plugin name:\tpam\nDefault Credential Expiry:\t100\nEnabled Flag:\t1\n"
                                             "Do Not Load:\t0\nFound Domain(s)\t2\n" +
                                                 stars + "Domain Name:\th1\nDomain Type:\tunixpwd\n" + stars +
                                                 "Domain Name:\th2\nDomain Type:\tunixpwd\n" + stars) +
                         "\n");
    // showplugininfo wants the full name: "pa" matches neither pam nor pamx. The same text
    // succeeds with showdomains below.
    r = run({"showplugininfo", "-p", "pa"});
    EXPECT_EQ(r.out, "Unsupported Plugin : \tpa\n\njoqat showplugininfo ERROR R-18-7084 Failed To Get Plugin "
                     "Handle.\n\n\n");
    EXPECT_EQ(r.status, 84);

    // showdomains takes the first plug-in whose name begins with the text
    r = run({"showdomains", "-p", "pa"});
    EXPECT_EQ(r.out, block("showdomains", "Domain(s) Found :\t2\n" + stars + "Domain Name:\th1\nDomain Type:\tunixpwd\n" +
                                              stars + "Domain Name:\th2\nDomain Type:\tunixpwd\n" + stars) +
                         "\n");
    r = run({"showdomains", "-p", "zz"});
    EXPECT_EQ(r.out, "\njoqat showdomains ERROR R-18-7093 Domains Not Found For Specified Plugin\n\n");
    // Here the status is 255, not the 93 that message 7093 would suggest.
    EXPECT_EQ(r.status, 255);
    settings(kPlugins + "localhost_domains=host1,host2\n");
    // The lookups above have already written zelkAtFreePluginInfos lines. The log is removed so
    // that the check below sees this one command.
    unlink((stateDir() + "/calls.log").c_str());
    r = run({"showdomains", "-p", "localhost"});
    // localhost is a special name: its domains are listed one per line right after the label, with
    // no count and no rows of stars.
    EXPECT_EQ(r.out, block("showdomains", "Domain(s) Found :\thost1\nhost2\n") + "\n");
    EXPECT_FALSE(contains(callsLog(), "zelkAtFreePluginInfos")) << "plug-in administration not consulted";
    settings(kPlugins + "getdomains_result=24580\n");
    r = run({"showdomains", "-p", "localhost"});
    EXPECT_EQ(r.out, "\njoqat showdomains ERROR R-18-7094 Error Getting localhost Domains.\n\n\n");
    EXPECT_EQ(r.status, 94);

    settings(kPlugins);
    // Like showplugininfo, and unlike showdomains, this command does not accept the beginning of a
    // name.
    r = run({"showexpiryintervals", "-p", "pa"});
    EXPECT_EQ(r.out, "\njoqat showexpiryintervals ERROR R-18-7084 Failed To Get Plugin Handle.\n\n\n");
    r = run({"showexpiryintervals", "--pluginname", "tul"});
    // The web line has no colon after "Expiry" in this listing, though the global listing prints
    // one.
    EXPECT_EQ(r.out, block("showexpiryintervals", "Default Credential Expiry:\t1\nUser Credential Expiry:\t2\n"
                                                   "Service Credential Expiry:\t3\nWeb Credential Expiry\t4\n") +
                         "\n");
    // every lookup releases the plug-in list it obtained
    EXPECT_TRUE(contains(callsLog(), "zelkAtFreePluginInfos 3")) << callsLog();

    // Now the plug-in list itself cannot be obtained, which is a different failure from a name
    // that is not in it: showdomains gives 91 here, against 255 for an unknown name.
    settings("broker_type=0\n");
    r = run({"showplugininfo", "-p", "pam"});
    EXPECT_TRUE(contains(r.out, "getPluginHandleEx ERROR R-18-7084 Error Getting All Installed Plugins.")) << r.out;
    r = run({"showdomains", "-p", "pam"});
    EXPECT_EQ(r.status, 91);
}

TEST_F(AdminTest, PluginChanges)
{
    settings(kPlugins);
    // The -t word picks which of the four expiry values is changed: "user" sets user=3600 and
    // names no other.
    Result r = run({"setexpiryintervals", "-p", "pam", "-t", "user", "-e", "3600"});
    EXPECT_EQ(r.out, block("setexpiryintervals", "Changed Expiry Policy For:\tpam\n") + "\n");
    EXPECT_TRUE(contains(callsLog(), "zelkAtSetPluginAttribs pam user=3600")) << callsLog();
    // " -5" is a well-formed number and fails with the general message, while "12h" is refused for
    // its format; both end in 58. "web" is not an accepted type, though "webcredential" is, as the
    // call after the loop shows.
    struct {
        std::vector<std::string> args;
        std::string line;
        int status;
    } refused[] = {
        {{"-t", "user", "-e", " -5"}, "R-18-7058 Failed To Set Plugin Attributes.", 58},
        {{"-t", "user", "-e", "12h"}, "R-18-7058 Invalid expiry period format, numeric input expected", 58},
        {{"-t", "web", "-e", "5"}, "R-18-7099 Invalid Principal type, valid ones are <user | service | default>.", 99},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args{"setexpiryintervals", "-p", "pam"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        EXPECT_EQ(r.status, c.status);
    }
    // Blanks on both sides of the number are tolerated: " 7 " is stored as 7.
    r = run({"setexpiryintervals", "-p", "pam", "-t", "webcredential", "-e", " 7 "});
    EXPECT_TRUE(contains(callsLog(), "zelkAtSetPluginAttribs pam web=7")) << callsLog();

    r = run({"updateplugin", "-p", "pam", "-a", "MAX_USERNAME_LENGTH", "-v", "64", "-t", "int"});
    EXPECT_EQ(r.out, block("updateplugin", "Successfully updated the plugin.\t") + "\n");
    // The type word is passed on as a number; "int" becomes type=1.
    EXPECT_TRUE(contains(callsLog(), "zelkAtSetPluginAttrib pam MAX_USERNAME_LENGTH=64 type=1")) << callsLog();
    r = run({"updateplugin", "-t", "integer", "-x"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Invalid Attribute Type.")) << "type judged before missing options";
    EXPECT_EQ(r.status, 1);
    r = run({"updateplugin", "-p", "none", "-a", "A", "-v", "v", "-t", "string"});
    EXPECT_EQ(r.out, "Failed To Get Plugin Handle.\n\njoqat updateplugin ERROR R-18-7084 Failed To Get Plugin Handle.\n\n");
    EXPECT_EQ(r.status, 84);
    // This time the plug-in is found and the library refuses the change, so the status is 88 and
    // not the 84 of an unknown plug-in.
    settings(kPlugins + "setplugin_result=1\n");
    r = run({"updateplugin", "-p", "pam", "-a", "A", "-v", "v", "-t", "string"});
    EXPECT_EQ(r.out, "\njoqat updateplugin ERROR R-18-7088 Failed To Set Plugin Attributes.\n\n");
    EXPECT_EQ(r.status, 88);
}

TEST_F(AdminTest, PluginHandlersWithoutCommands)
{
    settings(kPlugins);
    // The message repeats the text that was typed, pamx, while the call log shows that pam was the
    // plug-in enabled. The search takes the first plug-in whose whole name begins the text, the
    // reverse of the rule in showdomains.
    Result r = callDirect(fnenableplugin, {"enableplugin", "-p", "pamx"});
    EXPECT_EQ(r.out, block("enableplugin", "Enabled Plugin pamx\n"));
    EXPECT_TRUE(contains(callsLog(), "zelkAtSetPluginAttribs pam enabled=1")) << "own name a prefix of the text";
    // An unknown plug-in is reported in plain text but still returns 0; a missing -p returns -1,
    // seen as 255.
    r = callDirect(fndisableplugin, {"disableplugin", "-p", "x"});
    EXPECT_EQ(r.out, "Plugin x not found\n");
    EXPECT_EQ(r.status, 0);
    r = callDirect(fndisableplugin, {"disableplugin"});
    EXPECT_EQ(r.out, "Missing option -p\n\nUsage: joqat disableplugin -p <plugin name>\n");
    EXPECT_EQ(r.status, 255);
    r = callDirect(fndeleteplugin, {"deleteplugin", "-p", "pam"});
    EXPECT_EQ(r.out, "Failed To Remove Plugin.\nThe CLI is not supported currently\n");
    EXPECT_EQ(r.status, 0);
    // The option list ends with an -e that has no value. The text is the usual "not supported"
    // answer, but the status is 255, whereas deleteplugin above gives 0.
    r = callDirect(fnaddplugin, {"addplugin", "-f", "/lib/x.so", "-p", "x", "-d", "unixpwd:h", "-t", "user", "-e"});
    EXPECT_EQ(r.out, "Failed To Add Plugin.\nThe CLI is not supported currently\n");
    EXPECT_EQ(r.status, 255);
    r = callDirect(fnsetglobalplugininfo, {"setglobalplugininfo", "-p", "us", "-e", "60"});
    EXPECT_EQ(r.out, "\njoqat setglobalplugininfo ERROR R-18-7088 Failed To Set Plugin Attributes.\n\n"
                     "The CLI is not supported currently\n");
    // 7088 = 27 * 256 + 176, so the status seen is 176. The handler returns the full message
    // number, unlike updateplugin, which ends in 88 for the same message.
    EXPECT_EQ(r.status, 7088 & 0xff) << "the handler's own result";
    r = callDirect(fnsetglobalplugininfo, {"setglobalplugininfo", "-p", "user", "-e", "6x"});
    EXPECT_TRUE(contains(r.out, "R-18-7058 Invalid expiry period format")) << r.out;
}

// ---- domain-broker map ----------------------------------------------------------------

TEST_F(AdminTest, DomainBrokerMap)
{
    // a port-exchange port without a service identifier shows the port
    settings("map.global=ldap:dir=b2!7000:2821\n");
    // The entry above is in the global map, so the local listing is empty; a count of 0 is a
    // normal answer.
    Result r = run({"showallbrokerdomains"});
    EXPECT_EQ(r.out, block("showallbrokerdomains", "Broker - Domain Entries in Local Registry : \t0\n\n\n") + "\n");
    r = run({"addbrokerdomain", "-d", "unixpwd:corp", "-b", "b1.example.com:2900"});
    EXPECT_EQ(r.out, block("addbrokerdomain", "Added Domain-Broker Entry in Local Registry.\n") + "\n");
    // --global picks the other registry, and the three-part broker text means host, TREL port and
    // service ID.
    r = run({"addbrokerdomain", "-d", "ldap:dir2", "-b", "b3:7000:svc", "--global"});
    EXPECT_EQ(r.out, block("addbrokerdomain", "Added Domain-Broker Entry in Global Registry.\n") + "\n");
    const std::string stars = "**************************************\n";
    // -g is a flag, and the word after it is ignored rather than refused: the status is 0.
    // removesessioncache -k, by contrast, rejects a value.
    r = run({"showallbrokerdomains", "-g", "value"});
    // Each entry has its own row of stars above and below, so two rows meet between neighbours.
    // The plug-in listing shares a single row there.
    EXPECT_EQ(r.out, block("showallbrokerdomains", "Broker - Domain Entries in Global Registry : \t2\n\n\n" + stars +
                                                       "Broker Name :\tb2\nBroker Port :\t2821\nDomain Name :\tdir\n"
                                                       "Domain Type :\tldap\n" +
                                                       stars + stars +
                                                       "Broker Name :\tb3\nTREL Port:\t7000\nTREL ServiceID:\tsvc\n"
                                                       "Domain Name :\tdir2\nDomain Type :\tldap\n" +
                                                       stars) +
                         "\n");
    EXPECT_EQ(r.status, 0);

    // The long and short spellings of one option do not merge; one of them is left over and
    // refused. The same mistake gives status 1 when adding and 2 when deleting.
    r = run({"addbrokerdomain", "--domain", "a:b", "-d", "c:d", "-b", "h"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found.")) << r.out;
    EXPECT_EQ(r.status, 1);
    r = run({"deletebrokerdomain", "--domain", "a:b", "-d", "c:d", "-b", "h"});
    EXPECT_EQ(r.status, 2);
    r = run({"deletebrokerdomain", "-d", "unixpwd:corp", "-b", "b1.example.com:2900"});
    EXPECT_EQ(r.out, block("deletebrokerdomain", "Deleted Domain-Broker Mapping From Local Registry.\n") + "\n");
    // The first deletion removed the pair, so repeating it is an error with status 110 and not a
    // silent success.
    r = run({"deletebrokerdomain", "-d", "unixpwd:corp", "-b", "b1.example.com:2900"});
    EXPECT_EQ(r.out, "\njoqat deletebrokerdomain ERROR R-18-7110 Error Deleting Domain-Broker mapping.\n\n\n");
    EXPECT_EQ(r.status, 110);
}

TEST_F(AdminTest, ShowbrokersAndCredentialFile)
{
    // A domain without brokers is answered with a count of 0, inside the normal frame.
    Result r = run({"showbrokers", "-d", "unixpwd:corp"});
    EXPECT_EQ(r.out, block("showbrokers", "Broker Count :\t0\n") + "\n");
    settings("brokers.unixpwd:corp=b1:2821,b2:2900\ncredfile=/var/creds/x.cred\n");
    r = run({"showbrokers", "--domain", "unixpwd:corp"});
    EXPECT_EQ(r.out, block("showbrokers", "Broker Count :\t2\nBroker Name :\tb1\nBroker Port :\t2821\n"
                                          "Broker Name :\tb2\nBroker Port :\t2900\n") +
                         "\n");
    // The usage line is printed twice in a row for an unknown option, and the test expects both.
    r = run({"showbrokers", "-d", "unixpwd:corp", "-x"});
    EXPECT_TRUE(contains(r.out, "Usage: joqat showbrokers -d <domain type:domain name>\n"
                                "Usage: joqat showbrokers -d <domain type:domain name>\n"))
        << r.out;
    EXPECT_EQ(r.status, 2);

    // This command prints the bare file name without a frame. --ab is passed to the library as
    // flags=1.
    r = run({"showcredfile", "--ab"});
    EXPECT_EQ(r.out, "/var/creds/x.cred\n\n");
    EXPECT_TRUE(contains(callsLog(), "zelkAtGetCredFileName flags=1")) << callsLog();
    // With neither --ab nor --rb the flags are 0, and the name, domain and broker identify the
    // credential. "unixpwd:corp" is split at the colon into type and domain.
    r = run({"showcredfile", "--domain", "unixpwd:corp", "--prplname", "alice", "--broker", "b1"});
    EXPECT_TRUE(contains(callsLog(), "flags=0 type=unixpwd domain=corp name=alice broker=b1")) << callsLog();
    r = run({"showcredfile", "--ab", "--rb"});
    EXPECT_EQ(r.out, "\njoqat showcredfile ERROR R-18-7001 Usage: joqat showcredfile {--ab | --rb | --prplname "
                     "<principal name> --domain <domain type:domain name> [--broker <host>]}\n\n");
    EXPECT_EQ(r.status, 2);
    settings("");
    r = run({"showcredfile", "--rb"});
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.status, 3);
}

TEST_F(AdminTest, ShowbrokerhashFindsTheRootCredential)
{
    // The lookup needs a pdrs entry marked 0. With just "1:other" it stops at message 7101, before
    // any credential is searched.
    settings("broker_type=1\npdrs=1:other\n");
    Result r = run({"showbrokerhash"});
    EXPECT_EQ(r.out, "\njoqat showbrokerhash ERROR R-18-7101 Unable To Get Fully Qualified Host Name.\n\n\n");
    EXPECT_EQ(r.status, 101);
    // The 0 entry is second on purpose, so taking the first one blindly would fail. The tag is now
    // found but there is no credential for it yet, which moves the error on to 7103.
    settings("broker_type=1\npdrs=1:other,0:rbtag\n");
    r = run({"showbrokerhash"});
    EXPECT_EQ(r.out, "\njoqat showbrokerhash ERROR R-18-7103 Failed To Display Root Broker Hash.\n\n\n");
    // The domain must be "root@" followed by the tag found above, here root@rbtag, because that is
    // what the command asks the library for.
    credential(1, {{"type", "tul"}, {"domain", "root@rbtag"}, {"name", "root"}, {"hash", kHashA}, {"root", "1"}});
    r = run({"showbrokerhash"});
    EXPECT_EQ(r.out, block("showbrokerhash", "Root Hash :\t" + std::string(kHashA) + "\n") + "\n");
    EXPECT_TRUE(contains(callsLog(), "zelkAtGetCredentials type=tul domain=root@rbtag name=root")) << callsLog();
}

// ---- clock skew and validation -------------------------------------------------------

// The clock check, UUID and validation run on the real library against the
// stand-in broker (broker_test.cpp); the tolerance setting stays here.
TEST_F(AdminTest, ClockSkewTolerance)
{
    Result r = run({"showclockskewtolerance"});
    EXPECT_EQ(r.out, "Unable to retrieve the Clock Skew Tolerance.\n\n");
    EXPECT_EQ(r.status, 164);
    // The value must be plain digits: signs and a trailing blank are refused, and so is
    // 99999999999, which is larger than 32 bits can hold.
    for (const char* bad : {"+5", "-5", "5 ", "", "99999999999"}) {
        r = run({"setclockskewtolerance", "--tolerance", bad});
        EXPECT_EQ(r.status, 1) << bad;
    }
    // All refusals happen before the library is called, so no bad value can have been stored.
    EXPECT_FALSE(contains(callsLog(), "zelkAtSetClockSkewTolerance")) << callsLog();
    r = run({"setclockskewtolerance", "-t", "300"});
    EXPECT_EQ(r.out, block("setclockskewtolerance", "Set Clock Skew Tolerance succeeded\t") + "\n");
    r = run({"showclockskewtolerance"});
    EXPECT_EQ(r.out, block("showclockskewtolerance", "Clock Skew Tolerance : \t300\n") + "\n");
}

TEST_F(AdminTest, CredentialManagerInformationIsNotSupported)
{
    Result r = callDirect(fnshowcredmgrinfo, {"showcredmgrinfo"});
    EXPECT_EQ(r.out, "Error Getting Credential Manager Update Information\nThe CLI is not currently supported\n");
    EXPECT_EQ(r.status, 255);
}

// ---- trusted credentials and the system trust directory ---------------------------------

TEST_F(AdminTest, TrustedCredentialsAndRootBrokers)
{
    Result r = run({"showalltrustedcreds"});
    EXPECT_EQ(r.out, block("showalltrustedcreds", "") + "\n");
    trusted(1, rootCredential("a.example.com", kHashA));
    r = run({"showalltrustedcreds"});
    EXPECT_TRUE(contains(r.out, "User Name:\troot\nDomain Name:\troot@a.example.com\n")) << r.out;
    settings("trustlist_result=24580\n");
    r = run({"showalltrustedcreds"});
    // The header is printed before the credentials are fetched, so the error follows it and the
    // closing rule is missing.
    EXPECT_EQ(r.out, "\nshowalltrustedcreds\n" + kRule + kRule +
                         "\n\njoqat showalltrustedcreds ERROR R-18-7028 Failed to obtain Trusted Root Credentials\n\n\n\n");
    EXPECT_EQ(r.status, 28);

    settings("rootbrokers=root@a.example.com,rb2@b.example.com\n");
    r = run({"showrootbroker"});
    // By default the listing drops everything up to the "@"; -n prints the full names.
    EXPECT_EQ(r.out, block("showrootbroker", "Root Brokers: \n\na.example.com\nb.example.com\n\n") + "\n");
    r = run({"showrootbroker", "-n"});
    EXPECT_EQ(r.out, block("showrootbroker", "Root Brokers: \n\nroot@a.example.com\nrb2@b.example.com\n\n") + "\n");
    settings("");
    r = run({"showrootbroker"});
    EXPECT_EQ(r.status, 157);
}

TEST_F(AdminTest, SystemTrustDirectory)
{
    Result r = run({"showsystemtrustdir"});
    EXPECT_EQ(r.out, block("showsystemtrustdir", "System Trust Directory is not in use\t") + "\n");
    r = run({"setsystemtrustdir", "-u", "on"});
    EXPECT_EQ(r.out, block("setsystemtrustdir", "Successfully set system trust directory usage flag.\t\n") + "\n");
    EXPECT_EQ(setting("use_systrustdir"), "1");
    // Both options are judged before anything is stored: "/x" would be acceptable, yet the bad
    // "yes" keeps it from being written.
    r = run({"setsystemtrustdir", "-u", "yes", "-t", "/x"});
    EXPECT_EQ(r.out, "Usage: joqat setsystemtrustdir {[-u {on|off} ] [-t <directory>]}\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(setting("systrustdir"), "(absent)");
    // At least one of the two options is required.
    r = run({"setsystemtrustdir"});
    EXPECT_EQ(r.status, 1);

    char cwd[1024];
    // A relative directory is stored as an absolute path, so the test needs the current directory
    // to know the result: "certs" becomes the current path plus "/certs".
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    r = run({"setsystemtrustdir", "-t", "certs", "--usetrustdir", "off"});
    EXPECT_EQ(r.out, block("setsystemtrustdir", "Successfully set system trust directory usage flag.\t\n"
                                                "Successfully set system trust directory path.\t\n") +
                         "\n");
    EXPECT_EQ(setting("systrustdir"), std::string(cwd) + "/certs");
    r = run({"showsystemtrustdir"});
    // The directory and the usage flag are independent: a stored path is still shown while the
    // flag is off, and switching the flag on below keeps the path.
    EXPECT_EQ(r.out, block("showsystemtrustdir", "System Trust Directory: \t" + std::string(cwd) +
                                                     "/certs\nSystem Trust Directory is not in use\t") +
                         "\n");
    r = run({"setsystemtrustdir", "--usetrustdir", "on"});
    r = run({"showsystemtrustdir"});
    EXPECT_TRUE(contains(r.out, "/certs\nSystem Trust Directory is in use\t\n")) << r.out;

    // -t without a value fails with status 34, while a bad -u word above gives the usage line and
    // status 1.
    r = run({"setsystemtrustdir", "-t"});
    EXPECT_EQ(r.out, "\njoqat setsystemtrustdir ERROR R-18-7034 Cannot Set System Trust Directory\n\n\n");
    EXPECT_EQ(r.status, 34);
    // The flag is written first and the directory second. When the flag fails, the command stops
    // with 34 and "/new" must not be stored.
    settings("setusetrustdir_result=24580\n");
    r = run({"setsystemtrustdir", "-u", "off", "-t", "/new"});
    EXPECT_EQ(r.status, 34);
    EXPECT_EQ(setting("systrustdir"), "(absent)") << "the directory is not changed after the flag failed";
}

// ---- handlers named by no command ---------------------------------------------------

TEST_F(AdminTest, ServiceStopAndStartRunTheFixedCommandLine)
{
    std::string bin = scratch() + "/bin";
    mkdir(bin.c_str(), 0755);
    zebtest::writeFile(bin + "/net", "#!/bin/sh\necho \"$@\" >> " + scratch() + "/net.log\nexit $NET_STATUS\n");
    chmod((bin + "/net").c_str(), 0755);
    // The scratch directory comes first, so this script is found ahead of any net command the
    // system may have.
    env_["PATH"] = bin + ":/usr/bin:/bin";
    env_["NET_STATUS"] = "0";
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The child inherits the working directory, which belongs to the whole test process; it has to
    // be set back below or later tests would start in the scratch directory.
    ASSERT_EQ(chdir(scratch().c_str()), 0);
    Result r = callDirect(fnstopab, {"stopab"});
    EXPECT_EQ(r.out, block("stopab", "Stopped Authentication Service"));
    EXPECT_EQ(r.status, 0);
    r = callDirect(fnstartab, {"startab"});
    EXPECT_EQ(r.out, block("startab", "Started Authentication Service"));
    // A nonzero status from the command turns into -1 from the handler, seen as 255, and the
    // success message is withheld.
    env_["NET_STATUS"] = "3";
    r = callDirect(fnstartab, {"startab"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    ASSERT_EQ(chdir(cwd), 0);
    // The second start line belongs to the failed attempt: the command was run, and its status
    // decided the outcome.
    EXPECT_EQ(zebtest::readFile(scratch() + "/net.log"), "stop ZELKat\nstart ZELKat\nstart ZELKat\n");
}

TEST_F(AdminTest, AddtrustTrustsACertificateFile)
{
    std::string file = scratch() + "/c.pem";
    zebtest::writeFile(file, pemBlock("cert"));
    Result r = callDirect(fnaddtrust, {"addtrust", "-c", file});
    EXPECT_EQ(r.out, block("addtrust", "Added Certificate In Trusted Directory.\n"));
    // The stored text must equal the file's content, so the certificate is kept whole and
    // unchanged.
    EXPECT_EQ(trustedText(1), pemBlock("cert"));
    // a longer file is cut at the buffer, never read past it
    zebtest::writeFile(file, pemBlock(std::string(3000, 'A')));
    // The text is longer than 3000 bytes and the log shows 2048 reaching the import. A cut block
    // has lost its end, and the import fails.
    r = callDirect(fnaddtrust, {"addtrust", "--certfile", file});
    EXPECT_EQ(r.out, "Import Credential Failed.\n");
    EXPECT_TRUE(contains(callsLog(), "zelkAtImportCredential 2048 bytes")) << callsLog();
    // A file that cannot be opened is reported with its path and returns -1, seen as 255.
    r = callDirect(fnaddtrust, {"addtrust", "-c", scratch() + "/none"});
    EXPECT_EQ(r.out, "Error Opening File:\t" + scratch() + "/none\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace joqattest
