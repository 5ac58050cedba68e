// Runs the Java suites of the bindings in a JVM with -Xcheck:jni. Each
// suite runs in a child with private mounts (an /etc of its own, the
// library found through the entry stand-in); a suite passes when the JVM
// exits 0, prints "SUITE PASSED" and the checked mode warned about nothing.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StandinBroker.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "hostuid.h"

namespace {

// The defaults run atbridgetest.Main against the real library, with the network shared and an /etc
// built by linkedEtc. A test changes only what it needs.
struct SuiteSetup {
    std::string libDir = REAL_LIB_DIR;   // libzelkat4L_t.so and libzelkat_t.so
    std::string classDir = CLASS_DIR;     // "@scratch..." allowed
    std::string mainClass = "atbridgetest.Main";
    bool privateNetwork = false;
    // Swaps the linked /etc for a root directory of the run's own, entered before anything else is
    // set up.
    bool scratchRoot = false;
    // Runs in the child before the JVM starts; scratch is the child's own directory.
    std::function<bool(const std::string& scratch)> prepare;
};

// Status is the result of the child. The body in runSuite returns 87 to 93 for its own set-up and
// output failures; otherwise it is the exit status of the Java program.
struct Outcome {
    int status = -1;
    std::string output;
    std::string entryLog;
};

// Order matters: the java launcher takes options up to the main class and hands what follows to
// the program, so the suite words go last.
std::vector<std::string> javaCommand(const std::vector<std::string>& suite, const std::string& classDir,
                                     const std::string& mainClass)
{
    std::vector<std::string> argv{JAVA_PROGRAM, "-Xcheck:jni", "-Xshare:off", "-XX:-CreateCoredumpOnCrash",
                                  "-Djava.library.path=" BRIDGE_DIR ":" SUPPORT_DIR, "-cp", classDir, mainClass};
    argv.insert(argv.end(), suite.begin(), suite.end());
    return argv;
}

// The arguments may name "@scratch", replaced with the child's directory.
Outcome runSuite(std::vector<std::string> suite, const SuiteSetup& setup)
{
    zebtest::TempDir dir("atbridge");
    chmod(dir.path().c_str(), 0755);
    std::string scratch = dir.path();
    // Only a word that begins with "@scratch" changes: "@scratch/data" becomes the directory's
    // path plus "/data". The number 8 is the length of the marker.
    for (std::string& a : suite)
        if (a.compare(0, 8, "@scratch") == 0)
            a = scratch + a.substr(8);
    std::string root = scratch + "/root";
    mkdir(root.c_str(), 0755);
    // Runs in the child, so its mounts, environment and working directory don't touch the test
    // process. Results come back only through the return value and the files in scratch.
    auto body = [&] {
        // Opened before a scratch root is entered, so the output reaches the parent.
        int outFd = open((scratch + "/java.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0)
            return 89;
        if (setup.scratchRoot) {
            if (!uuidtest::enterScratchRoot(root))
                return 88;
            // Made after the root is entered, so these are directories of the scratch root. The
            // other branch has linkedEtc provide the same two paths.
            mkdir("/etc/tul", 0755);
            mkdir("/etc/tul/joq", 0755);
        } else if (!zebtest::linkedEtc(scratch, {"/etc/tul", "/etc/tul/joq"})) {
            return 90;
        }
        // A new network namespace starts with nothing but a loopback interface that is down, so no
        // call can reach a real host.
        if (setup.privateNetwork && unshare(CLONE_NEWNET) != 0)
            return 91;
        // Clears settings inherited from the shell that started the tests, which could otherwise
        // change a run's behaviour or output.
        for (const char* name : {"YUB_HOME_DIR", "YUB_LOG", "ZELKat_API_DEBUG_LEVEL", "ZELKat_API_DEBUG_FILE"})
            unsetenv(name);
        mkdir((scratch + "/data").c_str(), 0700);
        // These have to be set before the Java program starts, because it inherits the environment
        // from here.
        setenv("YUB_USE_LIBPATH", setup.libDir.c_str(), 1);
        setenv("YUB_DATA_DIR", (scratch + "/data").c_str(), 1);
        // The local-host credential store of the run, never the machine's.
        setenv("YUB_LHC_DIR", scratch.c_str(), 1);
        setenv("ZELKAT_ENTRY_LOG", (scratch + "/entry.log").c_str(), 1);
        setenv("ZELKAT_CLI_STANDIN_DIR", scratch.c_str(), 1);
        // Comes after /etc and the environment are in place, so a prepare step can write below
        // /etc/tul and sees the same variables as the suite.
        if (setup.prepare && !setup.prepare(scratch))
            return 92;
        if (chdir(scratch.c_str()) != 0)
            return 93;
        std::string out;
        // Resolved only now, after prepare, which may be the step that creates this directory.
        std::string classDir = setup.classDir;
        if (classDir.compare(0, 8, "@scratch") == 0)
            classDir = scratch + classDir.substr(8);
        // The whole output is collected first and written in one go. A short write returns 87
        // instead of the suite's own result, so cut-off output can't pass for a finished run.
        int rc = zebtest::runProgram(javaCommand(suite, classDir, setup.mainClass), &out);
        bool written = write(outFd, out.data(), out.size()) == ssize_t(out.size());
        close(outFd);
        return written ? rc : 87;
    };
    Outcome o;
    o.status = zebtest::runInPrivateMounts({setup.scratchRoot ? root : std::string("/opt")}, body);
    // Read after the child has ended, while dir still exists; its contents have to be copied into
    // the Outcome before it goes out of scope.
    o.output = zebtest::readFile(scratch + "/java.out");
    o.entryLog = zebtest::readFile(scratch + "/entry.log");
    return o;
}

// The exit status alone isn't enough: the checked mode prints most of its complaints and lets the
// program run on, so the output is searched for each of its forms. The output is added to every
// failure.
void expectPassed(const Outcome& o)
{
    EXPECT_EQ(0, o.status) << o.output;
    EXPECT_NE(std::string::npos, o.output.find("SUITE PASSED")) << o.output;
    EXPECT_EQ(std::string::npos, o.output.find("WARNING in native method")) << o.output;
    EXPECT_EQ(std::string::npos, o.output.find("FATAL ERROR in native method")) << o.output;
    EXPECT_EQ(std::string::npos, o.output.find("JNI local refs")) << o.output;
    EXPECT_EQ(std::string::npos, o.output.find("WARNING:")) << o.output;
}

// Matches a whole line, not a part of one. The newline put in front lets the first line match too;
// a last line without a newline of its own doesn't match.
void expectLine(const Outcome& o, const std::string& line)
{
    EXPECT_NE(std::string::npos, ("\n" + o.output).find("\n" + line + "\n")) << "missing line: " << line << "\n" << o.output;
}

// The profile directory a handle with the data directory scratch/data uses:
// below the user's own name.
std::string profileDir(const std::string& scratch)
{
    // Uses the effective user, and "root" when the user database has no entry. The function only
    // joins strings, so scratch may also be the "@scratch" marker, to be replaced later by
    // runSuite.
    const passwd* user = getpwuid(geteuid());
    return scratch + "/data/" + (user ? user->pw_name : "root") + "/.ZELKat/profile";
}

// Writes a broker configuration below the profile directory of the run. The dword values are
// hexadecimal: port 00000b05 is 2821, and the expiry intervals 64 to 67 are 100 to 103. The same
// four intervals stand under AtPlugins\CA and under pwd\CA. The log and the two source files get
// absolute paths inside the same directory.
bool writeBrokerProfile(const std::string& scratch)
{
    std::string dir = profileDir(scratch);
    if (zebtest::runProgram({"/bin/mkdir", "-p", dir}) != 0)
        return false;
    std::string body = "[Security\\Authentication\\Authentication Broker]\n"
                       "\"Version\"=\"4\"\n\"Mode\"=dword:00000003\n\"ClusterName\"=\"Ab1\"\n"
                       "\"CurrentBrokerPort\"=dword:00000b05\n\"UpdatedBrokerPort\"=dword:00000b05\n"
                       "\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n\"AuditLogDest\"=\"" + dir + "/audit.log\"\n"
                       "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n"
                       "[Security\\Authentication\\Authentication Broker\\AtPlugins\\CA]\n"
                       "\"ExpiryInterval\"=dword:00000064\n\"UserExpiryInterval\"=dword:00000065\n"
                       "\"ServiceExpiryInterval\"=dword:00000066\n\"WebExpiryInterval\"=dword:00000067\n"
                       "[Security\\Authentication\\Authentication Broker\\AtPlugins\\pwd\\CA]\n"
                       "\"ExpiryInterval\"=dword:00000064\n\"UserExpiryInterval\"=dword:00000065\n"
                       "\"ServiceExpiryInterval\"=dword:00000066\n\"WebExpiryInterval\"=dword:00000067\n"
                       "[Security\\Authentication\\Authentication Broker\\AtPlugins\\pwd]\n"
                       "\"PluginSharedLibFileName\"=\"/opt/none/libpwd.so\"\n\"IsEnabled\"=dword:00000001\n"
                       "\"RBAuthSourceLocation\"=\"" + dir + "/rb.pdr\"\n"
                       "\"ABAuthSourceLocation\"=\"" + dir + "/ab.pdr\"\n";
    return zebtest::writeFile(dir + "/ZELKatlocal.conf", body);
}

}  // namespace

TEST(AtBridgeJvm, RefusalsBeforeAnyLibraryCall)
{
    Outcome o = runSuite({"frame"}, SuiteSetup{});
    expectPassed(o);
    expectLine(o, "JNI_GetFileDescriptor::Failed to get SocketImpl class");
    expectLine(o, "JNI_AtSecConnWrite::Invalid length or data");
    expectLine(o, "JNI_AtGetPDAttributes::Invalid PDR Handle");
    expectLine(o, "JNI_AtCreatePDDomain::Invalid input");
    expectLine(o, "JNI_AtSetAuthBrokerAttribs: Authentication Broker Attribute is NULL");
    EXPECT_EQ("", o.entryLog) << "no refused call loads the library";
}

TEST(AtBridgeJvm, ClientHandlesOfTheRealLibrary)
{
    // The path given to the suite is the same directory that runSuite sets as YUB_DATA_DIR.
    Outcome o = runSuite({"life", "@scratch/data"}, SuiteSetup{});
    expectPassed(o);
    expectLine(o, "Invalid Java object.");
    expectLine(o, "Unknow attribute type");
}

TEST(AtBridgeJvm, ThreeLoadPeriodsWithTheOldRangeOccupied)
{
    Outcome o = runSuite({"reload"}, SuiteSetup{});
    expectPassed(o);
    // Compares the complete log, so an extra load, a missing unload or a different order fails as
    // well.
    EXPECT_EQ("Load\nUnload ok\nLoad\nUnload ok\nLoad\nUnload ok\n", o.entryLog);
}

TEST(AtBridgeJvm, CredentialsAgainstTheTestClientLibrary)
{
    SuiteSetup s;
    s.libDir = CLI_STANDIN_DIR;
    Outcome o = runSuite({"creds", "@scratch"}, s);
    expectPassed(o);
    expectLine(o, "getUserInfoFromWrapper: failed to get DomainInfo object");
    expectLine(o, "Invalid root hash length 19 at index 1");
    expectLine(o, "Invalid root hash count 65");
}

// The real library through the loader against the stand-in broker process,
// which runs beside the test and records every packet it receives.
TEST(AtBridgeJvm, TrustLogonAndCredentialsAgainstTheStandinBroker)
{
    // The same text goes into the broker's data and to the suite as an argument.
    const std::string uuid = "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13";
    // The raw string is JSON, so the password p\"w stands for p"w. In the logon packet checked
    // below, the quote appears doubled, as p""w.
    standin::StandinBroker sb(R"({"uuid": ")" + uuid + R"(", "users": [
  {"type":"unixpwd","domain":"dom","name":"alice","password":"p\"w","kind":"credential","groups":"a,b",
   "fullname":"Ann","comment":"","locked":false,"validate_locked":true,"idtype":"int","id":"501",
   "validate_groups":"a,b,"}],
  "groups": [{"type":"unixpwd","domain":"dom","name":"staff","fullname":"Staff","comment":"","idtype":"text",
              "id":"g-50"}]})");
    // Has to hold before the port is read and passed on.
    ASSERT_TRUE(sb.ready());
    Outcome o = runSuite({"broker", std::to_string(sb.port()), sb.state(), uuid}, SuiteSetup{});
    expectPassed(o);
    EXPECT_EQ("Load\nUnload ok\nLoad\nUnload ok\n", o.entryLog) << "two handles, each a load period of the loader";

    std::vector<std::pair<int, std::string>> in;
    std::vector<std::string> errors;
    // Keeps the received packets in order as pairs of type and payload; the order is needed below
    // to find the packet after the logon.
    for (const standin::Event& e : sb.transcript()) {
        if (e.event == "in")
            in.emplace_back(e.type, e.payload);
        else if (e.event == "error")
            errors.push_back(e.note);
    }
    // The message is evaluated only when the check fails, and then errors has a first element.
    EXPECT_TRUE(errors.empty()) << errors.front();
    auto count = [&](int type) {
        return std::count_if(in.begin(), in.end(), [&](const auto& p) { return p.first == type; });
    };
    // Two trust set-ups, the logons (one challenged, one refused), one renewal,
    // the validations and the UUID; deletion and trust removal stay local.
    EXPECT_EQ(2, count(12));
    EXPECT_EQ(1, count(15));
    EXPECT_EQ(2, count(17));
    EXPECT_EQ(2, count(19));
    EXPECT_EQ(1, count(26));
    // Two accepted logons and one renewal make 3.
    EXPECT_EQ(3, count(7)) << "a key for each accepted logon and the renewal";
    const std::pair<int, std::string> authenticate{
        5, R"(<command="Authenticate" username="alice" password="p""w" domain="dom">)"};
    auto it = std::find(in.begin(), in.end(), authenticate);
    ASSERT_NE(in.end(), it);
    // Makes sure a packet follows the logon before the next line reads *(it + 1).
    ASSERT_LT(std::distance(in.begin(), it) + 1, std::distance(in.begin(), in.end()));
    EXPECT_EQ(std::make_pair(5, std::string("r1")), *(it + 1)) << "the answer Java gave to the challenge";
    // The renewal is sent with an empty password, so it doesn't repeat the one used to log on.
    EXPECT_NE(in.end(), std::find(in.begin(), in.end(),
                                  std::make_pair(15, std::string(R"(<command="Renew" username="alice" password="" domain="dom">)"))));
    EXPECT_NE(in.end(), std::find(in.begin(), in.end(),
                                  std::make_pair(19, std::string(R"(<command="ValidateGroup" username="staff" domain="dom">)"))));
}

TEST(AtBridgeJvm, SecureConnectionsOnLoopbackSockets)
{
    SuiteSetup s;
    // Runs in the child, where scratch is the directory that "@scratch" stands for in the suite's
    // argument.
    s.prepare = [](const std::string& scratch) {
        return zebtest::runProgram({PKI_SETUP, scratch}) == 0;
    };
    Outcome o = runSuite({"conn", "@scratch"}, s);
    expectPassed(o);
}

TEST(AtBridgeJvm, RegistryFiles)
{
    SuiteSetup s;
    // Files below /etc/tul belong to the child's own /etc. Prepare runs again for each case, so no
    // case sees what an earlier one wrote.
    s.prepare = [](const std::string& scratch) {
        return zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security]\n") &&
               zebtest::writeFile("/etc/tul/joq/ZELKaz.conf", "[Security]\n") &&
               zebtest::writeFile(scratch + "/own.conf", "[Security]\n");
    };
    // The second word selects what the suite opens and the third is the path that goes with it.
    // The "failed" case names a directory that doesn't exist.
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"registry", "DEFAULT", "/etc/tul/joq/ZELKat.conf"}},
        {{"registry", "ZELKAZ", "/etc/tul/joq/ZELKaz.conf"}},
        {{"registry", "@scratch/own.conf", "@scratch/own.conf"}},
        {{"registry", "failed", "/nonexistent-dir/x.conf"}},
        {{"registry", "both", "-"}},
    };
    for (const Case& c : cases) {
        // The cases share one check, so the trace adds the selector to a failure message.
        SCOPED_TRACE(c.args[1]);
        expectPassed(runSuite(c.args, s));
    }
}

TEST(AtBridgeJvm, AdministrationOnABrokerProfile)
{
    SuiteSetup s;
    s.prepare = writeBrokerProfile;
    // Passes the marker through profileDir, so the suite gets the directory that
    // writeBrokerProfile fills once runSuite has put in the real path.
    Outcome o = runSuite({"admin", profileDir("@scratch")}, s);
    expectPassed(o);
}

TEST(AtBridgeJvm, SeededRandomArgumentsOverEveryNative)
{
    SuiteSetup s;
    // Random arguments may end up as host names and ports; without a network they can't contact
    // anything.
    s.privateNetwork = true;
    s.prepare = [](const std::string&) { return zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security]\n"); };
    Outcome o = runSuite({"random", NATIVES_LIST, "20261218", "40"}, s);
    expectPassed(o);
    // 112 is the sum of the 106 exported and 6 internal natives that the exports test expects, so
    // internal ones are called as well.
    expectLine(o, "natives called: 112");
}

TEST(AtBridgeJvm, WithoutTheExceptionClassOnlyTheLookupErrorIsPending)
{
    SuiteSetup s;
    s.libDir = CLI_STANDIN_DIR;
    s.classDir = "@scratch/classes";
    s.mainClass = "atbridgetest.NoExceptionClass";
    // Works on a copy, because deleting the class from CLASS_DIR would break the other suites.
    // Both steps have to succeed, or the run ends with 92.
    s.prepare = [](const std::string& scratch) {
        return zebtest::runProgram({"/bin/cp", "-r", CLASS_DIR, scratch + "/classes"}) == 0 &&
               unlink((scratch + "/classes/zelk/joq/sdk/at/exception/ZELKAtException.class").c_str()) == 0;
    };
    Outcome o = runSuite({}, s);
    // This main class ends with "DONE", so expectPassed, which wants "SUITE PASSED", doesn't fit.
    // The checks ask for the binding's own line and then for the error Java sees, once for each of
    // the two throwing helpers.
    EXPECT_EQ(0, o.status) << o.output;
    expectLine(o, "ThrowAtException::Failed to find ZELKAtException class");
    expectLine(o, "atTerminate: java.lang.NoClassDefFoundError");
    expectLine(o, "ThrowAtExceptionAndReturnObject::Failed to find ZELKAtException class");
    expectLine(o, "atSetupTrust: java.lang.NoClassDefFoundError");
    expectLine(o, "DONE");
    EXPECT_EQ(std::string::npos, o.output.find("WARNING in native method")) << o.output;
}

// The UUID natives read the machine's OS-UUID files: each case runs in a
// scratch root without them.
TEST(UidBridgeJvm, NoFilesGiveNullAndTheStatusLine)
{
    SuiteSetup s;
    s.scratchRoot = true;
    Outcome o = runSuite({"uuid", "none"}, s);
    expectPassed(o);
    // The space after the 7 belongs to the line, since expectLine compares up to the newline.
    expectLine(o, "7 ");
}

TEST(UidBridgeJvm, StoredUuidAndTamperedHash)
{
    for (bool tamper : {false, true}) {
        SuiteSetup s;
        s.scratchRoot = true;
        std::string expected;
        // Creates the UUID inside the scratch root, so the machine's own files are neither read
        // nor changed. The calls depend on each other: the handle comes first, then the stored
        // UUID, then its text.
        s.prepare = [&](const std::string& scratch) {
            void* h = nullptr;
            os_uuid_t* u = nullptr;
            char* text = nullptr;
            int length = 0;
            if (uuid_initialize(nullptr, 0, &h) != 0 || create_os_uuid(h, &u, 1) != 0 ||
                get_os_uuid_str(h, &text, &length) != 0)
                return false;
            // Written out before uuid_free releases the text.
            zebtest::writeFile(scratch + "/expected", text);
            uuid_free(h, text);
            uuid_free(h, u);
            if (tamper) {
                std::string hash = zebtest::readFile("/etc/.hashosuuid");
                if (hash.empty())
                    return false;
                // Picks a character that surely differs: 'a' becomes 'b' and anything else becomes
                // 'a'. The length stays the same, so only the content of the hash is wrong.
                hash[0] = hash[0] == 'a' ? 'b' : 'a';
                zebtest::writeFile("/etc/.hashosuuid", hash);
            }
            return true;
        };
        // The expected text is known only in the child: the suite reads it.
        Outcome o = runSuite({"uuid", tamper ? "tampered" : "@scratch/expected"}, s);
        expectPassed(o);
    }
}
