// libhostpass_t and libhostpass loaded and called as the library's plug-in
// frame does, against a shadow file in a private /etc.
#include <gtest/gtest.h>

#include "Interpose.h"
#include "LogRecorder.h"
#include "PluginDriver.h"
#include "PluginFixtures.h"

namespace {

using namespace plugintest;

// Checks host password verification from the credential stream to the result code, the log and the
// group list. hostpassSystem() describes the account files, and the Hostpass test hands them to
// runInSystem(), which runs the HostpassChild tests against them. Those open a plug-in, send it
// streams through verify() or expectVerification(), and rely on the accounts and dates set up
// here, so a changed shadow line usually needs a matching change in kCases.
std::string shadowLine(const std::string& name, const std::string& hash, const std::string& lastChange,
                       const std::string& max = "99999", const std::string& inactive = "",
                       const std::string& expire = "")
{
    // The minimum age is fixed at 0, the warning period at 7, and the last field stays empty. For
    // example, name "due", hash "H", last change "20000" and maximum "90" give
    // "due:H:20000:0:90:7:::".
    return name + ":" + hash + ":" + lastChange + ":0:" + max + ":7:" + inactive + ":" + expire + ":\n";
}

SystemFiles hostpassSystem()
{
    SystemFiles f = baseSystem();
    // root is no listed member of its own group here, and adm names it as "Root". The principal
    // test below depends on both to get "root,adm".
    f.etcGroup = "root:x:0:\nadm:x:4:Root,syslog\nusers:x:100:\n";
    std::string t = std::to_string(today());
    // Shadow dates are day numbers, so they are counted from today and the table does not go out
    // of date.
    auto days = [](long d) { return std::to_string(today() + d); };
    // Ages decide several rows. "due" changed its password 200 days ago with a maximum of 90, so
    // it is 110 days over; "inactive" is also past its 10 days of grace, as 200 is more than 90 +
    // 10. A last change of 0 in "mustchange" demands a new password. "locked" has a real hash
    // behind the "!". "emptypw" holds the hash of an empty string, whereas "nopw" has no hash at
    // all.
    f.shadow = shadowLine("root", "*", t) +
               shadowLine("alice", hashOf("alice-pw"), days(-10)) +
               shadowLine("quoter", hashOf("pa\"ss"), days(-10)) +
               shadowLine("np1", "NP", t) + shadowLine("np2", "*NP*", t) +
               shadowLine("lk1", "LK", t) + shadowLine("lk2", "*LK*", t) +
               shadowLine("vas1", "VAS", t) + shadowLine("vas2", "*VAS*", t) +
               shadowLine("locked", "!" + hashOf("locked-pw"), days(-10)) +
               shadowLine("due", hashOf("due-pw"), days(-200), "90") +
               shadowLine("mustchange", hashOf("must-pw"), "0") +
               shadowLine("inactive", hashOf("inactive-pw"), days(-200), "90", "10") +
               shadowLine("expired", hashOf("expired-pw"), days(-10), "99999", "", days(-1)) +
               shadowLine("expirestoday", hashOf("today-pw"), days(-10), "99999", "", days(0)) +
               shadowLine("later", hashOf("later-pw"), days(-10), "99999", "", days(100)) +
               shadowLine("noaging", hashOf("noaging-pw"), "", "", "", "") +
               shadowLine("failtoken", "*0", t) +
               shadowLine("nopw", "", t) +
               shadowLine("+plus", hashOf("plus-pw"), t) +
               shadowLine("emptypw", hashOf(""), days(-10));
    return f;
}

TEST(Hostpass, VerifiesAgainstThePrivateShadowFile)
{
    EXPECT_EQ(runInSystem("HostpassChild.*", hostpassSystem()), 0);
}

// A row sends one user and password and names the code the plug-in must return. Where logLine is
// null, the level beside it carries no expectation.
struct Case {
    const char* user;
    const char* password;
    int result;
    const char* logLine;   // expected at the level, or nullptr
    int level;
};

// Refusals come in two codes. 0x600a covers a wrong password, LK entries, locked or outdated
// accounts and an invalid user name; 0x600b covers an empty password, entries without a usable
// hash and unknown users. The aged accounts send their right password, so the refusal comes from
// the dates. "expirestoday" shows that the expiry day itself is already too late. "pwonly" has no
// shadow line and still verifies, with the failed lookup logged at level 2 instead of 1.
const Case kCases[] = {
    {"alice", "alice-pw", 0, "Authentication succeeded for [alice]", 3},
    {"alice", "wrong", 0x600a, "Authentication failed for [alice]", 1},
    {"alice", "", 0x600b, "Authentication failed for [alice]", 1},
    {"quoter", "pa\"ss", 0, nullptr, 0},
    {"np1", "x", 0x600b, "Password not available for [np1]", 3},
    {"np2", "x", 0x600b, "Password not available for [np2]", 3},
    {"lk1", "x", 0x600a, nullptr, 0},
    {"lk2", "x", 0x600a, nullptr, 0},
    {"vas1", "x", 0x600b, nullptr, 0},
    {"vas2", "x", 0x600b, nullptr, 0},
    {"locked", "locked-pw", 0x600a, "Account [locked] is locked or expired", 1},
    {"due", "due-pw", 0x600a, "Account [due] is locked or expired", 1},
    {"mustchange", "must-pw", 0x600a, "Account [mustchange] is locked or expired", 1},
    {"inactive", "inactive-pw", 0x600a, nullptr, 0},
    {"expired", "expired-pw", 0x600a, nullptr, 0},
    {"expirestoday", "today-pw", 0x600a, nullptr, 0},
    {"later", "later-pw", 0, nullptr, 0},
    {"noaging", "noaging-pw", 0, nullptr, 0},
    {"failtoken", "anything", 0x600b, "Authentication failed for [failtoken]", 1},
    {"nopw", "x", 0x600b, nullptr, 0},
    {"nopw", "", 0x600b, nullptr, 0},
    {"+plus", "plus-pw", 0x600b, "getspnam_r failed for +plus", 1},
    {"pwonly", "pwonly-pw", 0, "getspnam_r failed for pwonly; err", 2},
    {"pwonly", "bad", 0x600a, nullptr, 0},
    {"ghost", "x", 0x600b, "getspnam_r failed for ghost", 1},
    {"", "x", 0x600a, "Invalid user name", 1},
};

TEST(HostpassChild, TableOfShadowEntries)
{
    PLUGINTEST_CHILD_ONLY();
    for (const auto& [name, path] : hostpassBuilds()) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        // One loaded plug-in serves all rows in turn, so state left behind by a refusal would show
        // up in the rows after it.
        for (const Case& c : kCases)
            expectVerification(*plugin, name, c.user, c.password, c.result, c.logLine, c.level);
        EXPECT_TRUE(plugin->stop()) << name << " still mapped";
    }
}

TEST(HostpassChild, SuccessFillsUserDomainGroupAndGroups)
{
    PLUGINTEST_CHILD_ONLY();
    for (const auto& [name, path] : hostpassBuilds()) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        // The domain in the stream must not come back: the result carries the host's own full name
        // instead.
        Verification v = verify(*plugin, credentialStream("alice", "alice-pw", "ignored.domain"));
        EXPECT_EQ(v.result, 0) << name << "\n" << logText();
        EXPECT_EQ(v.complete, 1);
        EXPECT_EQ(v.user, "alice");
        EXPECT_EQ(v.domain, "myhost.example.org");
        EXPECT_EQ(v.gid, 100);
        EXPECT_EQ(v.groupsResult, 0);
        EXPECT_EQ(v.groups, "users,staff");
        EXPECT_TRUE(plugin->stop());
    }
}

// An account such as "emptypw" would accept an empty password if it were hashed and compared, so
// the refusal has to come before crypt_r.
TEST(HostpassChild, EmptyPasswordIsNeverHashed)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(HOSTPASS_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    resetCallCounts();
    EXPECT_EQ(verify(*plugin, credentialStream("alice", "")).result, 0x600b);
    EXPECT_EQ(cryptCalls(), 0);
    // This is the counter-check: a wrong but non-empty password does reach crypt_r, so the zero
    // above is not due to calls that went uncounted.
    EXPECT_EQ(verify(*plugin, credentialStream("alice", "x")).result, 0x600a);
    EXPECT_EQ(cryptCalls(), 1) << "the interposed crypt_r must see the plug-in's calls";
}

TEST(HostpassChild, UserNameLengthAndBadStreams)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(HOSTPASS_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    clearLog();
    // The limit lies between 128 and 129 characters. The longer name is refused as invalid with
    // 0x600a; the shorter one passes that check and fails as an unknown user with 0x600b.
    EXPECT_EQ(verify(*plugin, credentialStream(std::string(129, 'a'), "x")).result, 0x600a);
    EXPECT_TRUE(logged(1, "Invalid user name")) << logText();
    // The message of the previous call must go first, or the check that it is absent would find
    // the old one.
    clearLog();
    EXPECT_EQ(verify(*plugin, credentialStream(std::string(128, 'a'), "x")).result, 0x600b);
    EXPECT_FALSE(logged(1, "Invalid user name")) << "128 characters are allowed";
    // A stream that does not parse: not the parser's 0x6002.
    EXPECT_EQ(verify(*plugin, "<username=alice password=alice-pw>").result, 0x600b);
    EXPECT_EQ(verify(*plugin, " ").result, 0x600b);
}

// A zero byte in the password or the user name: refused before any lookup
// or hashing, as crypt_r and the databases would see only the text before
// it (so "alice-pw", a zero byte and "junk" was alice's password, and a lone
// zero byte that of an account with an empty password).
TEST(HostpassChild, ZeroByteInPasswordOrUserIsRefusedBeforeVerification)
{
    PLUGINTEST_CHILD_ONLY();
    // The list holds the pairs to be refused, with the zero byte in the middle or at the end of
    // the password or the user name. The pair after it is alice's valid login, and the two
    // functions let the helper watch the number of crypt_r calls.
    expectZeroBytesRefused(hostpassBuilds(),
                           {{"alice", withZero("alice-pw", "junk")},
                            {"alice", withZero("alice-pw", "")},
                            {"emptypw", withZero("", "")},
                            {withZero("alice", "x"), "alice-pw"},
                            {withZero("alice", ""), "alice-pw"}},
                           {"alice", "alice-pw"}, resetCallCounts, cryptCalls);
    // Without the zero byte an empty password is never hashed.
    std::string error;
    auto plugin = Plugin::open(HOSTPASS_T_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    // The stored hash is that of an empty string, so this login would succeed if the password were
    // hashed.
    expectVerification(*plugin, "libhostpass_t", "emptypw", "", 0x600b, nullptr, 1);
}

TEST(HostpassChild, CurrentProcessPrincipalIsRoot)
{
    PLUGINTEST_CHILD_ONLY();
    std::string error;
    auto plugin = Plugin::open(HOSTPASS_ST_PATH, &error);
    ASSERT_TRUE(plugin) << error;
    authenticate_t* auth = plugin->newObject();
    at_string_t user{nullptr, 0}, domain{nullptr, 0}, groups{nullptr, 0};
    // This call has to come before get_prpl_groups: it puts the user and the primary group into
    // the object, and the group lookup starts from them.
    ASSERT_EQ(auth->methods->curr_proc_prpl_context(auth, &user, &domain), 0);
    EXPECT_STREQ(user.data, "root");
    EXPECT_STREQ(domain.data, "myhost.example.org");
    EXPECT_EQ(auth->prpl_gid, 0);
    EXPECT_EQ(auth->methods->get_prpl_groups(auth, &groups), 0);
    // "root" comes from group 0 and "adm" from its member "Root", matched without regard to case.
    // The test for null is needed because a std::string cannot be built from a null pointer.
    EXPECT_EQ(std::string(groups.data ? groups.data : ""), "root,adm");
    EXPECT_TRUE(logged(3, "curr_proc_prpl_context: user [root]; domain [myhost.example.org]")) << logText();
    // The three strings belong to the caller and are freed apart from the object, which keeps its
    // own.
    at_strfini(&user);
    at_strfini(&domain);
    at_strfini(&groups);
    releaseObject(auth);
}

}  // namespace
