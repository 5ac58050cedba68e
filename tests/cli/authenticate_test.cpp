// "authenticate" against the test client library: passwords at a
// terminal, on the command line and in a principal text; the broker's
// challenges; the refusals the stand-in broker cannot bring the real
// library to give (broker_test.cpp runs the logon on the real library).
#include "JoqatFixture.h"

namespace joqattest {
namespace {

// One user entry for settings(): alice in domain dom of type unixpwd, with the password the tests
// type, pass as an option, or look for in output and in the call log.
const std::string kUsers = "user.alice=unixpwd:dom:Pw-s3cret\n";
// The whole output of a good logon. Tests compare it with EXPECT_EQ, so a stray prompt, warning or
// password in the output fails them.
const std::string kSuccess =
    "\nauthenticate\n----------------------\n----------------------\n\nAuthenticated User\talice\n\n"
    "----------------------\n\n";

TEST_F(JoqatTest, PasswordTypedAtTheTerminalIsReadWithoutEcho)
{
    settings(kUsers);
    auto p = runOnTerminal({"authenticate", "-d", "unixpwd:dom", "-p", "alice"});
    ASSERT_TRUE(p->waitFor("Enter password for \talice: ", 30000)) << p->transcript();
    // Text typed before the echo is off would appear in the transcript and fail the last check for
    // a reason outside the program, so the test waits for both the prompt and the terminal state.
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    p->send("Pw-s3cret\n");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(contains(p->transcript(), "Authenticated User\talice")) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Pw-s3cret")) << "the terminal echoed the password";
    // The space straight after the password in the logged call shows that the line end typed with
    // it was cut off.
    EXPECT_TRUE(contains(callsLog(), "name=alice password=Pw-s3cret broker=(none)")) << callsLog();
}

TEST_F(JoqatTest, AnEmptyPasswordAtTheTerminalIsRefused)
{
    settings(kUsers);
    auto p = runOnTerminal({"authenticate", "-d", "unixpwd:dom", "-p", "alice"});
    ASSERT_TRUE(p->waitFor("Enter password for", 30000));
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    // A bare line end is the empty password. Status 6 is also the status of a failed logon, so the
    // call log has to show that the library was not asked.
    p->send("\n");
    EXPECT_EQ(p->wait(), 6);
    EXPECT_TRUE(contains(p->transcript(), "Invalid Password")) << p->transcript();
    EXPECT_FALSE(contains(callsLog(), "zelkAtAuthenticateEx")) << "no logon without a password";
}

// 1024 characters is the shortest line over the limit in the test's name. Passing on the first
// 1023 would log on with a password the user did not type.
TEST_F(JoqatTest, ALineLongerThan1023CharactersGivesNoPassword)
{
    settings(kUsers);
    auto p = runOnTerminal({"authenticate", "-d", "unixpwd:dom", "-p", "alice"});
    ASSERT_TRUE(p->waitFor("Enter password for", 30000));
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    // The terminal's own line limit is 4095; 1024 characters pass it.
    p->send(std::string(1024, 'q') + "\n");
    EXPECT_EQ(p->wait(), 6);
    EXPECT_TRUE(contains(p->transcript(), "Invalid Password")) << "never a cut password";
}

TEST_F(JoqatTest, PasswordOnTheCommandLineAndInThePrincipalText)
{
    settings(kUsers);
    // The -b value is split at the colon: host1:2900 must reach the library as broker=host1 and
    // port=2900.
    Result r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", "host1:2900"});
    EXPECT_EQ(r.out, kSuccess);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(callsLog(), "password=Pw-s3cret broker=host1 port=2900")) << callsLog();

    // The principal text carries name, password, type and domain in one argument,
    // name/password@type:domain, and so replaces -d, -p and -s. The output must equal that of the
    // run above.
    r = run({"authenticate", "--userinfo", "alice/Pw-s3cret@unixpwd:dom"});
    EXPECT_EQ(r.out, kSuccess) << "the principal, never the principal text";
    EXPECT_EQ(r.status, 0);

    r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "wrong"});
    EXPECT_EQ(r.out, "\n\njoqat authenticate ERROR R-18-7006 Authentication Failed\n\t\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_FALSE(contains(r.out, "wrong"));
}

TEST_F(JoqatTest, OptionErrorsOfAuthenticate)
{
    const std::string usage =
        "\njoqat authenticate Usage: joqat authenticate  [-d <domain type:domain name>] [-p <principal name> [-s "
        "<password>]] [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\n";
    // A principal text without the @type:domain part is a format error, which prints the usage
    // text and ends with 1.
    Result r = run({"authenticate", "-u", "alice"});
    EXPECT_EQ(r.out, "\njoqat authenticate ERROR R-18-7005 incorrect input format\n" + usage + "\n");
    EXPECT_EQ(r.status, 1);

    // The principal name is given twice, in its short and its long spelling. The second one counts
    // as an unrecognized token and gives status 2, not 1.
    r = run({"authenticate", "-p", "alice", "--prplname", "bob", "-s", "x"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found.")) << r.out;
    EXPECT_EQ(r.status, 2);

    r = run({"authenticate", "-h"});
    EXPECT_TRUE(contains(r.out, "\nParameters\n-d,--domain DomainType:DomainName\n")) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST_F(JoqatTest, BrokerChallengesAreAnsweredFromStandardInput)
{
    // 1022 characters is the longest answer accepted here; the second half of the test sends 1023
    // and expects a refusal.
    std::string answer(1022, 'a');
    // The doubled backslash hands settings() the text \x1b, an escape character in its notation.
    // In the prompt shown it has become ?, while the harmless [2J after it stays.
    settings("challenge_prompt=Token\\x1b[2J please:\ncharge=\nchallenge_answer=" + answer + "\n");
    // pam: no password prompt; the plug-in asks through the callback
    Result r = run({"authenticate", "-d", "pam:dom", "-p", "alice"}, answer + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Token?[2J please:")) << "control characters of a prompt are shown as ?: " << r.out;
    EXPECT_FALSE(contains(r.out, answer));
    EXPECT_TRUE(contains(callsLog(), "callback=0 answer_length=1022")) << callsLog();

    std::string tooLong(1023, 'a');
    r = run({"authenticate", "-d", "pam:dom", "-p", "alice"}, tooLong + "\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(contains(r.out, "Error: Input long")) << r.out;
    // A refused answer is reported to the library as -1 with length -1, so no shortened answer is
    // passed on.
    EXPECT_TRUE(contains(callsLog(), "callback=-1 answer_length=-1")) << callsLog();
}

// Statuses the stand-in broker cannot bring the library to give; the
// others (7009, 7010, 7175) run on the real library (broker_test.cpp).
TEST_F(JoqatTest, RefusalsOfTheLibraryGiveTheirOwnStatus)
{
    // Each row holds a result the test library is told to return, a line the output must contain
    // and the exit status.
    struct Refusal {
        std::string setting;
        std::string line;
        int status;
    } refusals[] = {
        {"auth_result=24667", "Clock skew detected; sync up date/time with authentication broker : \thost1\n", 156},
        {"auth_result=99", "R-18-7006 Authentication Failed", 6},
    };
    for (const Refusal& f : refusals) {
        settings(kUsers + f.setting + "\n");
        Result r = run({"authenticate", "-d", "unixpwd:dom", "-p", "alice", "-s", "Pw-s3cret", "-b", "host1"});
        // The general 7006 line comes first for both rows. Result 24667 adds its own clock message
        // and status 156, while 99 has no message of its own and ends with the plain 6.
        EXPECT_TRUE(contains(r.out, "joqat authenticate ERROR R-18-7006 Authentication Failed\n\t")) << r.out;
        EXPECT_TRUE(contains(r.out, f.line)) << f.setting << ": " << r.out;
        EXPECT_EQ(r.status, f.status) << f.setting;
    }
}

TEST_F(JoqatTest, WithoutAPrincipalUnixpwdIsRefusedBeforeAnyPrompt)
{
    Result r = run({"authenticate", "-d", "unixpwd:dom"});
    EXPECT_EQ(r.status, 7);
    // A lone colon is a domain argument with both type and name empty, which fails while it is
    // parsed.
    r = run({"authenticate", "-d", ":"});
    EXPECT_TRUE(contains(r.out, "R-18-7114 Error Parsing Domain Name,Domain Type not specified.")) << r.out;
    EXPECT_FALSE(contains(callsLog(), "zelkAtAuthenticateEx type=unixpwd"));
}

}  // namespace
}  // namespace joqattest
