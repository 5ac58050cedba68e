// libpamgate_t and libpamgate loaded and called as the library's plug-in
// frame does, against a pam_wrapper "login" stack of pam_matrix and the
// test module.
#include <gtest/gtest.h>

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Interpose.h"
#include "LogRecorder.h"
#include "PluginDriver.h"
#include "PluginFixtures.h"
#include "TestSupport.h"

namespace {

using namespace plugintest;

// The two lengths stand on either side of the name limit. In kCases the 64-character user is
// verified, and the 65-character one gets 0x6002.
const std::string kLong64(64, 'u');
const std::string kLong65(65, 'u');

// Builds the files for the PamgateChild suite. The test module runs first and can fail a user, ask
// extra questions or send messages, then pam_matrix checks the password, then the test module may
// rename the user. The account line runs only after these have passed, so bob, carol and dave need
// a right password to reach their account rules.
SystemFiles pamSystem()
{
    SystemFiles f = baseSystem();
    f.etcGroup = "root:x:0:\nusers:x:100:\n";
    std::string mod = testModulePath();
    // The number after a name in fail= is the PAM code that comes back in the plug-in's log line,
    // as with denied:6 and "(6; ". A failed required module does not end the stack and the first
    // failure decides the code, so denied gets 6 although pam_matrix then accepts denied-pw. The
    // map= line must follow pam_matrix, because the password list has mapme but no mapped.
    f.pamLogin =
        "auth required " + mod +
        " user_prompt info confirm_user=confirmer fail=denied:6 fail=maxtries:11 fail=acctexp:13"
        " fail=noinfo:9 ask=asker,on,Code:,4711 ask=pinuser,off,Passwort:,pinuser-pw\n"
        "auth required " + pamMatrixPath() + " passdb=PAMPASSWD\n"
        "auth required " + mod + " map=mapme:mapped\n"
        "account required " + mod + " newtok=bob expired=carol acctexp=dave\n";
    f.pamPasswd = "";
    // Each user's password is the name plus "-pw", so alice gives the line "alice:alice-pw:login".
    // The last field is the PAM service the line is valid for and has to match the "login" stack.
    for (const char* u : {"alice", "bob", "carol", "dave", "mapme", "confirmer", "asker", "pinuser", "denied",
                          "maxtries", "acctexp", "noinfo"})
        f.pamPasswd += std::string(u) + ":" + u + "-pw:login\n";
    // Both long names get a password that is right, so the refusal of kLong65 can only come from
    // its length.
    f.pamPasswd += kLong64 + ":long-pw:login\n" + kLong65 + ":long-pw:login\n";
    return f;
}

// pam_unix against the private shadow file, for its own (translated)
// prompts; no delay after a failure.
SystemFiles pamUnixSystem()
{
    SystemFiles f = baseSystem();
    f.etcGroup = "root:x:0:\nusers:x:100:\n";
    f.shadow = "alice:" + hashOf("alice-pw") + ":" + std::to_string(today() - 10) + ":0:99999:7:::\n";
    // pam_permit accepts in the account step, so the result depends on pam_unix's password check
    // alone.
    f.pamLogin = "auth required " + std::string(PAM_UNIX_PATH) + " nodelay\naccount required " + PAM_PERMIT_PATH +
                 "\n";
    return f;
}

TEST(Pamgate, VerifiesThroughPamWrapper)
{
    // The filter picks the whole suite, so a test added to PamgateChild runs under these files
    // without being listed here.
    EXPECT_EQ(runInSystem("PamgateChild.*", pamSystem()), 0);
}

TEST(Pamgate, PamUnixInOtherLanguages)
{
    // "PamgateChild.*" does not match the name PamgateUnixChild, so this suite needs its own run,
    // and neither suite sees the other's PAM stack.
    EXPECT_EQ(runInSystem("PamgateUnixChild.*", pamUnixSystem()), 0);
}

// pam_unix asks with the translation of "Password: " of the process's
// language, as a JVM or a daemon started under such a locale has it.
TEST(PamgateUnixChild, TranslatedPasswordPromptGetsThePassword)
{
    PLUGINTEST_CHILD_ONLY();
    // gettext ignores LANGUAGE while the plain "C" locale is in force, so another locale has to be
    // set before the prompts can change.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    struct Language {
        const char* language;
        const char* prompt;
    };
    // The last row has an empty LANGUAGE and expects the untranslated prompt, which also shows
    // that the change back from a translation works.
    const Language kLanguages[] = {{"de", "Passwort: "}, {"fr", "Mot de passe : "}, {"", "Password: "}};
    for (const auto& [name, path] : pamgateBuilds()) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        for (const Language& l : kLanguages) {
            setenv("LANGUAGE", l.language, 1);
            textdomain(textdomain(nullptr));   // how gettext is told the language changed
            expectVerification(*plugin, name, "alice", "alice-pw", 0,
                               (std::string("zelkat_pam_callback: message ") + l.prompt).c_str(), 3);
            // The wrong password is tried under the same prompt to show that pam_unix really
            // judges the text it was handed, and that the success above was no accident.
            expectVerification(*plugin, name, "alice", "wrong", 0x600a, nullptr, 1);
        }
        unsetenv("LANGUAGE");
        EXPECT_TRUE(plugin->stop()) << name << " still mapped";
    }
}

// One logon attempt of the table with the answer that it must bring.
struct Case {
    std::string user;
    std::string password;
    // In the table 0 is a verified user, 1 a password that has to be changed or has expired,
    // 0x600a a refusal, 0x600b an unanswered prompt or PAM's code 9, and 0x6002 a user name that
    // is too long.
    int result;
    const char* logLine;   // expected at level 1, or nullptr
};

// An empty password counts as no answer, so alice with "" ends in 0x600b where "wrong" ends in
// 0x600a with PAM's code 7. bob passes the auth lines, then newtok= makes the account check return
// 12, which becomes 1. acctexp and dave both end in 0x600a, the first from the auth lines and the
// second from the account line.
const Case kCases[] = {
    {"alice", "alice-pw", 0, nullptr},
    {"alice", "wrong", 0x600a, "PAM auth failed for alice; (7; "},
    {"alice", "", 0x600b, "no talk back for message Password: "},
    {"bob", "bob-pw", 1, "PAM auth: expired password (err 12;"},
    {"carol", "carol-pw", 1, "PAM auth: expired password (err 27;"},
    {"dave", "dave-pw", 0x600a, nullptr},
    {"denied", "denied-pw", 0x600a, "PAM auth failed for denied; (6; "},
    {"maxtries", "maxtries-pw", 0x600a, "PAM auth failed for maxtries; (11; "},
    {"acctexp", "acctexp-pw", 0x600a, "PAM auth failed for acctexp; (13; "},
    {"noinfo", "noinfo-pw", 0x600b, "PAM auth failed for noinfo; (9; "},
    {"confirmer", "confirmer-pw", 0, nullptr},
    {kLong64, "long-pw", 0, nullptr},
    {kLong65, "long-pw", 0x6002, nullptr},
    // An echoed prompt nobody answers: the password is not handed to it.
    {"asker", "asker-pw", 0x600b, "zelkat_pam_callback: no talk back for message Code:"},
    // A hidden prompt in another language takes the password.
    {"pinuser", "pinuser-pw", 0, nullptr},
    {"pinuser", "wrong", 0x600a, nullptr},
};

// One loaded plug-in takes all rows in turn, so anything a failed logon leaves behind would show
// in the rows after it.
TEST(PamgateChild, TableOfPamAnswers)
{
    PLUGINTEST_CHILD_ONLY();
    for (const auto& [name, path] : pamgateBuilds()) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        for (const Case& c : kCases)
            expectVerification(*plugin, name, c.user, c.password, c.result, c.logLine, 1);
        EXPECT_TRUE(plugin->stop()) << name << " still mapped";
    }
}

TEST(PamgateChild, SuccessFillsUserDomainGroupAndGroups)
{
    PLUGINTEST_CHILD_ONLY();
    for (const auto& [name, path] : pamgateBuilds()) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        Verification v = verify(*plugin, credentialStream("alice", "alice-pw"));
        EXPECT_EQ(v.result, 0) << name << "\n" << logText();
        EXPECT_EQ(v.user, "alice");
        EXPECT_EQ(v.domain, "myhost.example.org");
        EXPECT_EQ(v.gid, 100);
        EXPECT_EQ(v.groupsResult, 0);
        // users is the group with alice's gid 100 and stands first, and the further group follows
        // after the comma.
        EXPECT_EQ(v.groups, "users,staff");
    }
}

// The stream names mapme and the password is checked under that name. The last auth line then
// changes PAM's user, and the plug-in has to read the name back from PAM after the authentication.
TEST(PamgateChild, MappedUserBecomesTheObjectsUser)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(PAMGATE_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    Verification v = verify(*plugin, credentialStream("mapme", "mapme-pw"));
    EXPECT_EQ(v.result, 0) << logText();
    EXPECT_EQ(v.user, "mapped");
    // The gid and the groups must be those of mapped, so they have to be looked up after the name
    // was read back and not from the name in the stream.
    EXPECT_EQ(v.gid, 60);
    EXPECT_EQ(v.groups, "staff,mappers");
}

TEST(PamgateChild, LongUserNeverStartsPam)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(PAMGATE_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    // The counters are shared by the process, so they are cleared before the calls whose pam_start
    // count is checked.
    resetCallCounts();
    EXPECT_EQ(verify(*plugin, credentialStream(kLong65, "long-pw")).result, 0x6002);
    EXPECT_EQ(pamStartCalls(), 0);
    EXPECT_EQ(verify(*plugin, credentialStream(kLong64, "long-pw")).result, 0);
    EXPECT_EQ(pamStartCalls(), 1) << "the interposed pam_start must see the plug-in's calls";
}

// A zero byte in the password or the user name: refused before PAM starts,
// as PAM would see only the text before it.
TEST(PamgateChild, ZeroByteInPasswordOrUserIsRefusedBeforePam)
{
    PLUGINTEST_CHILD_ONLY();
    // In the first pair the text before the zero byte is alice's right password, so PAM would
    // accept it if the plug-in passed it on. The plain pair at the end has no zero byte. The
    // counter functions are handed over so that the helper can tell whether pam_start was reached.
    expectZeroBytesRefused(pamgateBuilds(),
                           {{"alice", withZero("alice-pw", "junk")},
                            {"alice", withZero("", "")},
                            {"alice", withZero("", "alice-pw")},
                            {withZero("alice", ""), "alice-pw"},
                            {withZero("alice", "x"), "alice-pw"}},
                           {"alice", "alice-pw"}, resetCallCounts, pamStartCalls);
}

// The caller's prompt callback, answering one text.
struct Answerer {
    // A nonzero r makes the callback fail with that value, and the answer is then not used.
    explicit Answerer(std::string a, int r = 0) : answer(std::move(a)), result(r) {}
    std::string answer;
    int result;
    std::vector<std::string> asked;
    // Counts the answers handed back, which has to equal the number of answers given out.
    int released = 0;
    // The prompt arrives with its length and is copied by that length, without relying on a
    // closing zero. It is recorded before the result is looked at, so a failed call shows in asked
    // too. The answer is a strdup copy that the caller owns until it passes it to release.
    static int callback(void* ctx, const char* prompt, int length, char** out, int* out_length)
    {
        auto* self = static_cast<Answerer*>(ctx);
        self->asked.emplace_back(prompt, size_t(length));
        if (self->result)
            return self->result;
        *out = strdup(self->answer.c_str());
        *out_length = int(self->answer.size());
        return 0;
    }
    // Frees the copy made in callback, so both must keep to the same pair of strdup and free.
    static void release(void* ctx, char* answer)
    {
        ++static_cast<Answerer*>(ctx)->released;
        free(answer);
    }
};

TEST(PamgateChild, OtherPromptsGoToTheCallersCallback)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(PAMGATE_ST_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    Answerer a("4711");
    zelkat_authinfo1_t info = {};
    // The context stays the address of a for the whole test. Later steps assign a new Answerer to
    // a, which keeps that address and sets asked and released back to empty and 0.
    info.context = &a;
    info.callback = &Answerer::callback;
    info.release = &Answerer::release;
    EXPECT_EQ(verify(*plugin, credentialStream("asker", "asker-pw"), &info).result, 0) << logText();
    EXPECT_EQ(a.asked, std::vector<std::string>{"Code:"}) << "the password prompt is answered by the plug-in";
    EXPECT_EQ(a.released, 1);

    // A hidden prompt takes the stream's password, whatever its text.
    a = Answerer("other");
    EXPECT_EQ(verify(*plugin, credentialStream("pinuser", "pinuser-pw"), &info).result, 0) << logText();
    EXPECT_TRUE(a.asked.empty());

    a = Answerer("9999");
    // A wrong answer is still an answer: the test module refuses 9999 and the result is 0x600a. In
    // the next step the callback itself fails, which gives 0x600b.
    EXPECT_EQ(verify(*plugin, credentialStream("asker", "asker-pw"), &info).result, 0x600a) << "wrong answer";

    a = Answerer("", -1);
    clearLog();
    EXPECT_EQ(verify(*plugin, credentialStream("asker", "asker-pw"), &info).result, 0x600b);
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: failed to get response for message Code:")) << logText();
}

TEST(PamgateChild, InformationAndErrorMessagesAreLoggedNotFatal)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(PAMGATE_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    clearLog();
    EXPECT_EQ(verify(*plugin, credentialStream("alice", "alice-pw")).result, 0) << logText();
    // Type 4 is PAM's information message and type 3 its error message. Neither wants an answer,
    // and the logon above still returned 0.
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: pam error type 4, message tty console")) << logText();
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: pam error type 3, message note for alice")) << logText();
    EXPECT_TRUE(logged(3, "zelkat_pam_callback: message Password: ")) << logText();
    // Looks through the recorded lines of all levels, since the password must not be logged at any
    // of them.
    for (const auto& l : logLines())
        EXPECT_EQ(l.text.find("alice-pw"), std::string::npos) << "password in a log line: " << l.text;
}

// PAM's terminal item: the first terminal of /etc/securetty, "console" when
// the file is missing or lists console. Chosen when the plug-in starts.
std::string ttySeenByPam(const std::optional<std::string>& securetty)
{
    // A missing value removes the file, which is a different case from an empty file. Either way
    // the file has to be in place before the plug-in is opened, so each call opens it anew.
    if (securetty)
        EXPECT_TRUE(zebtest::writeFile("/etc/securetty", *securetty));
    else
        unlink("/etc/securetty");
    std::string error;
    auto plugin = Plugin::open(PAMGATE_T_PATH, &error);
    EXPECT_TRUE(plugin) << error;
    if (!plugin)
        return "";
    clearLog();
    // The result does not matter here. The logon is run only to make the test module send the
    // terminal it sees as a message.
    verify(*plugin, credentialStream("alice", "alice-pw"));
    for (const auto& l : logLines()) {
        const std::string mark = "pam error type 4, message tty ";
        size_t p = l.text.find(mark);
        if (p != std::string::npos)
            return l.text.substr(p + mark.size());
    }
    // Differs from the "" returned when the plug-in does not load, so a failed comparison shows
    // which of the two happened.
    return "<no message>";
}

TEST(PamgateChild, TerminalFromSecuretty)
{
    PLUGINTEST_CHILD_ONLY();
    // The comment line is passed over, which makes tty1 the first terminal.
    EXPECT_EQ(ttySeenByPam(std::string("# terminals\ntty1\ntty2\n")), "tty1");
    // console wins although it is listed last.
    EXPECT_EQ(ttySeenByPam(std::string("tty1\ntty2\nconsole\n")), "console");
    // The blanks around the name are not part of the terminal.
    EXPECT_EQ(ttySeenByPam(std::string("  ttyS0  \n")), "ttyS0");
    EXPECT_EQ(ttySeenByPam(std::nullopt), "console");
}

TEST(PamgateChild, StreamErrorsAndEmptyUser)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(PAMGATE_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    resetCallCounts();
    // The stream has a user but no password entry. It is refused while it is being read, so
    // pam_start is not reached.
    EXPECT_EQ(verify(*plugin, "<username=alice>").result, 0x6002) << "the parser's code";
    EXPECT_EQ(pamStartCalls(), 0);
    // No user: PAM asks for one with the user-name prompt, which nobody can answer.
    clearLog();
    EXPECT_EQ(verify(*plugin, credentialStream("", "alice-pw")).result, 0x600b);
    EXPECT_TRUE(logged(1, "no talk back for message Please enter user name: ")) << logText();
}

}  // namespace
