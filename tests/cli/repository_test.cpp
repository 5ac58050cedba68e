// The repository, domain, principal and password commands of joqat on the
// real repository code: their refusals, the listing forms byte for byte,
// what reaches the repository file, and passwords typed at a terminal.
#include <sys/stat.h>

#include "RepositoryFixture.h"

namespace joqattest {
namespace {

const std::string kSuccessEnd = "\n";  // the frame's line after every command

// Tells whether a file was touched at all. A replacement by a new file changes the inode, and a
// rewrite in place changes the modification time even when the bytes are the same.
struct Stamp {
    ino_t ino;
    long sec, nsec;
    off_t size;
    static Stamp of(const std::string& p)
    {
        struct stat st {};
        stat(p.c_str(), &st);
        return {st.st_ino, long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec), st.st_size};
    }
    bool operator==(const Stamp& o) const { return ino == o.ino && sec == o.sec && nsec == o.nsec && size == o.size; }
};

TEST_F(RepositoryTest, CreatepdRefusals)
{
    // The expected status is the message number less 7000: 7057 ends with 57 and 7141 with 141.
    // Where two messages are printed, the first one decides, so rootx ends with 48 and the
    // unrecognized option with 2.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"createpd", "-t", "root", "-d", "dom"},
         errorLine("createpd", 7057, "Cannot Create Domains in Root's Private Domain Repository"),
         57},
        {{"createpd", "-t", "rootx", "-d", "dom"},
         "\n" + errorLine("assignAndValidateType", 7048, "Invalid Value for PDR type") +
             errorLine("assignAndValidateType", 7049, "Valid Values are root|ab|cluster|local"),
         48},
        {{"createpd", "-t", "ab", "-d", std::string(64, 'd')},
         errorValueLine("createpd", 7141, "Parameter value exceeded maximum length :", "--domain"),
         141},
        {{"createpd", "-t", "ab", "-d", "d", "-s", "abcd"},
         "\njoqat checkPassStrength ERROR R-18-7076 Password is too short, should be atleast 5 characters.\n\t",
         76},
        {{"createpd", "-t", "ab", "-d", "d", "-b", "h"},
         errorLine("createpd", 7002, "Unrecognized tokens found.") +
             umiLine("createpd", 7123,
                       "Usage: joqat createpd -t <ab|cluster|local> -d <domain name> [-s <domain admin password>] [-c "
                       "<expiry period (sec)>] [ [-b <host>[:<TRELPort>:<TulSSIOPServiceID>]]] "),
         2},
        {{"createpd", "-t", "ab", "-d", "d", "-c", "5s"},
         errorLine("createpd", 7058, "Invalid expiry period format, numeric input expected"), 58},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        // Every case needs at least five words, because the words at 2 and 4, the type and the
        // domain, label a failure.
        EXPECT_EQ(r.out, c.out + kSuccessEnd) << c.args[2] << " " << c.args[4];
        EXPECT_EQ(r.status, c.status) << c.args[2] << " " << c.args[4];
    }
    // The last three cases ask for the domain d, so its section header would be in the file if one
    // of them had gone through.
    EXPECT_EQ(zebtest::readFile(abFile()).find("[d]"), std::string::npos) << "nothing was created";
}

TEST_F(RepositoryTest, TypeWordsAreLeadingPartsOfTheNames)
{
    // r selects the root repository: the library is asked (and refuses a
    // domain there), where the word root is refused before.
    Result r = run({"createpd", "-t", "r", "-d", "inroot"});
    // The number is the same as for the word root, but the text differs and names the domain,
    // which tells this refusal from the earlier one.
    EXPECT_EQ(r.out, errorValueLine("createpd", 7057, "Error Creating Domain:", "inroot") + kSuccessEnd);
    EXPECT_TRUE(contains(zebtest::readFile(scratch() + "/audit.log"), "inroot")) << "the library was asked";
    r = run({"createpd", "-t", "a", "-d", "inab"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(ab().find("[inab]"), std::string::npos);
    // The match is case-sensitive and a word may not be longer than the name it stands for: abc
    // starts with ab but is refused.
    for (const char* word : {"ROOT", "abc", "rootx", "locals"}) {
        r = run({"listpd", "-t", word});
        EXPECT_EQ(r.status, 48) << word;
        EXPECT_TRUE(contains(r.out, "R-18-7049 Valid Values are root|ab|cluster|local")) << r.out;
    }
    // c and lo name repositories this broker does not have.
    for (const char* word : {"c", "lo"}) {
        r = run({"listpd", "-t", word});
        EXPECT_EQ(r.out, errorLine("listpd", 7067, "Failed To List Domains For PDR") + kSuccessEnd) << word;
        EXPECT_EQ(r.status, 67);
    }
}

TEST_F(RepositoryTest, CreatedDomainIsListedByteForByte)
{
    Result r = run({"listpd", "-t", "ab"});
    EXPECT_EQ(r.out,
              "\nDomain(s) Found 1\n\n****************************\n\nDomain Name broker@Ab1\nExpiry Interval 0\n\n"
              "****************************\n\n" + kSuccessEnd);
    // 63 characters is the longest accepted name; CreatepdRefusals shows 64 being refused.
    r = run({"createpd", "-t", "ab", "-d", std::string(63, 'x'), "-c", "300"});
    EXPECT_EQ(r.out, block("createpd", "Created Domain:\t" + std::string(63, 'x') + "\n") + kSuccessEnd);
    EXPECT_EQ(r.status, 0);
    r = run({"listpd", "-t", "ab"});
    // The listing adds @Ab1 to the name given to createpd, and the new domain comes after the one
    // that was there from the start.
    EXPECT_EQ(r.out, "\nDomain(s) Found 2\n\n****************************\n\nDomain Name broker@Ab1\nExpiry Interval 0\n\n"
                     "Domain Name " + std::string(63, 'x') + "@Ab1\nExpiry Interval 300\n\n****************************\n\n" +
                         kSuccessEnd);
    r = run({"listpd", "-t", "ab", "-b", "h"});
    EXPECT_EQ(r.out, errorLine("listpd", 7002, "Unrecognized tokens found.") + kSuccessEnd);
    // 255 is how an exit value of -1 reaches the parent, since only the low eight bits are passed
    // on. createpd ends with 2 after the same message.
    EXPECT_EQ(r.status, 255);
}

TEST_F(RepositoryTest, ExistingEntriesAreRefusedAndTheFileStaysAsItWas)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom", "-c", "60"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "dom", "-p", "alice", "-s", "pw123"}).status, 0);
    // The contents and the stamp are taken after the setup commands and before the refused ones,
    // so any later difference comes from the refusals.
    std::string before = ab();
    Stamp stamp = Stamp::of(abFile());

    // The expiry differs from the stored 60, so a command that overwrote the entry would change
    // the file. The other password in the addprpl call below serves the same purpose.
    Result r = run({"createpd", "-t", "ab", "-d", "dom", "-c", "999"});
    EXPECT_EQ(r.out, errorLine("createpd", 7059, "Domain Already Exists.") + kSuccessEnd);
    EXPECT_EQ(r.status, 59);
    r = run({"addprpl", "-t", "ab", "-d", "dom", "-p", "alice", "-s", "other-pw"});
    EXPECT_EQ(r.out, errorLine("addprpl", 7075, "Principal already exists in the domain.") + kSuccessEnd);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(ab(), before);
    // Equal contents alone would not reveal a rewrite with the same bytes; the stamp does.
    EXPECT_TRUE(Stamp::of(abFile()) == stamp) << "the repository file was rewritten";
    EXPECT_FALSE(contains(r.out, "other-pw"));
}

TEST_F(RepositoryTest, PasswordDigestReachesTheFileNeverThePassword)
{
    // After this call the principal's section is named with the broker part, [sales@Ab1\alice],
    // while tests without it find names like [dom\bob].
    profile("4");
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "sales"}).status, 0);
    Result r = run({"addprpl", "-t", "ab", "-d", "sales", "-p", "alice", "-s", "pw123"});
    // The heading of the success text is createprpl, although the command typed is addprpl.
    EXPECT_EQ(r.out, block("createprpl", "\nCreated Principal:\talice\n") + kSuccessEnd);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(ab(), "[sales@Ab1\\alice]\n\"PD_password\"=hex:a9,ed,af,20,85,ba,41,7a,69,97,4b,a6,b3,04,99,"
                               "cc,6e,12,f3,ed\n"))
        << ab();
    // The password must be absent from both places where the command leaves a trace on disk, the
    // repository file and the audit log.
    EXPECT_FALSE(contains(ab(), "pw123"));
    EXPECT_FALSE(contains(zebtest::readFile(scratch() + "/audit.log"), "pw123"));
}

TEST_F(RepositoryTest, ShowprplEnabledFlagIsZeroAndUpdateprplClearsFlags)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    // The type word username is stored as User here, while updateprpl further down takes users as
    // the default type. The two commands must not be assumed to read the word alike.
    Result r = run({"addprpl", "-t", "ab", "-d", "dom", "-p", "bob", "-s", "pw12345", "-q", "username", "-e", "120",
                    "-c", "-x", "-o"});
    ASSERT_EQ(r.status, 0) << r.out;
    // These two lines are the same before and after the update; the enabled flag prints 0 both
    // times.
    const std::string fixedPart = "Principal Name:\tbob\nEnabled Flag:\t0\n";
    r = run({"showprpl", "-t", "ab", "-d", "dom", "-p", "bob"});
    EXPECT_EQ(r.out, block("showprpl", fixedPart + "Expiry Interval : \t120\nPrincipal Type:\tUser\nCan Proxy : \t1\n"
                                                   "Can Accept Proxy : \t1\nIs Broker Admin : \t0\nIs Domain Admin : \t1\n") +
                         kSuccessEnd);
    // An update writes all the flags, not just those named. Only -i is given, so broker admin
    // becomes 1, while both proxy flags and domain admin fall from 1 to 0. A caller who wants to
    // keep a flag has to repeat it.
    r = run({"updateprpl", "-t", "ab", "-d", "dom", "-p", "bob", "-q", "s", "-e", "7", "-i"});
    EXPECT_EQ(r.out, block("updateprpl", "Updated Attributes For:\tbob\n") + kSuccessEnd);
    r = run({"showprpl", "-t", "ab", "-d", "dom", "-p", "bob"});
    EXPECT_EQ(r.out, block("showprpl", fixedPart + "Expiry Interval : \t7\nPrincipal Type:\tService\nCan Proxy : \t0\n"
                                                   "Can Accept Proxy : \t0\nIs Broker Admin : \t1\nIs Domain Admin : \t0\n") +
                         kSuccessEnd);
    // users is no leading part of "user": the default type.
    ASSERT_EQ(run({"updateprpl", "-t", "ab", "-d", "dom", "-p", "bob", "-q", "users", "-e", "7"}).status, 0);
    EXPECT_TRUE(contains(ab(), "[dom\\bob]\n\"PD_password\"")) << ab();
    // The default type is stored as 0, and the listing below prints that value as Unknown.
    EXPECT_TRUE(contains(ab(), "\"PD_principaltype\"=dword:00000000\n\"CanProxyFlag\"=dword:00000000\n")) << ab();
    r = run({"listpdprincipals", "-t", "ab", "-d", "dom"});
    EXPECT_EQ(r.out, block("listpdprincipals", "Principal Count:\t1\n\nPrincipal Name:\tbob\nPrincipal Type:\tUnknown\n") +
                         kSuccessEnd);
}

TEST_F(RepositoryTest, DeletepdNeedsExactlyY)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    const std::string abort = "\nDo you want to delete domain?(y/n)\n\nAborted delete domain operation.\n" + kSuccessEnd;
    // The answer must be a lower-case y and nothing more: neither yes nor a capital Y deletes the
    // domain. Each refusal ends with 65 and leaves the domain for the next round.
    for (const char* answer : {"yes\n", "", "Y\n"}) {
        Result r = run({"deletepd", "-t", "ab", "-d", "dom"}, answer);
        EXPECT_EQ(r.out, abort) << answer;
        EXPECT_EQ(r.status, 65);
    }
    EXPECT_TRUE(contains(ab(), "[dom]"));
    // Blanks around the answer are dropped before it is compared, so this input counts as a plain
    // y.
    Result r = run({"deletepd", "-t", "ab", "-d", "dom"}, "  y  \n");
    EXPECT_EQ(r.out, "\nDo you want to delete domain?(y/n)\n" + block("deletepd", "Deleted Private Domain:\tdom\n") +
                         kSuccessEnd);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(ab(), "[dom]"));
    // A value after the silent flag still deletes without asking.
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom2"}).status, 0);
    r = run({"deletepd", "-t", "ab", "-d", "dom2", "-s", "whatever"});
    // The output starts directly with the success text, without the question, which shows that
    // nothing was asked.
    EXPECT_EQ(r.out, block("deletepd", "Deleted Private Domain:\tdom2\n") + kSuccessEnd);
    r = run({"showpd", "-t", "ab", "-d", "dom2"});
    EXPECT_EQ(r.out, errorValueLine("findDomainHandle", 7050, "Unable To Find Domain:", "dom2") + kSuccessEnd);
    EXPECT_EQ(r.status, 50);
}

TEST_F(RepositoryTest, SetpdAndShowpd)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    Result r = run({"showpd", "-t", "ab", "-d", "dom"});
    EXPECT_EQ(r.out, block("showpd", "Domain Name:\tdom@Ab1\nDomain Expiry:\t0\n") + kSuccessEnd);
    r = run({"listpdprincipals", "-t", "ab", "-d", "dom"});
    EXPECT_EQ(r.out, "\n----------------------\n" + kSuccessEnd) << "an empty domain prints the footer alone";
    EXPECT_EQ(r.status, 0);
    // Leading blanks and zeros are skipped, reading stops at the second blank, and the digits are
    // decimal: the text gives 42, not the 34 that octal would give, and the 9 is ignored.
    r = run({"setpd", "-t", "ab", "-d", "dom", "-c", " 0042 9"});
    EXPECT_EQ(r.out, block("setpd", "Updated Attributes For:\tdom\n") + kSuccessEnd);
    r = run({"showpd", "-t", "ab", "-d", "dom"});
    EXPECT_EQ(r.out, block("showpd", "Domain Name:\tdom@Ab1\nDomain Expiry:\t42\n") + kSuccessEnd);
    // Hexadecimal is not understood; the x makes the whole value a format error with status 58.
    r = run({"setpd", "-t", "ab", "-d", "dom", "-c", "0x10"});
    EXPECT_EQ(r.status, 58);
    r = run({"setpd", "-t", "ab", "-d", "nodom", "-c", "1"});
    // The lookup prints its own error with the domain name, and setpd adds a second one under the
    // same number.
    EXPECT_EQ(r.out, errorValueLine("findDomainHandle", 7050, "Unable To Find Domain:", "nodom") +
                         errorLine("setpd", 7050, "Unable To Find Private Domain.") + kSuccessEnd);
}

TEST_F(RepositoryTest, DeleteprplAndPrincipalSearch)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    // The single -u text supplies the name, password and domain that -p, -s and -d would otherwise
    // give.
    ASSERT_EQ(run({"addprpl", "-u", "carol/pw-carol@dom", "-t", "ab"}).status, 0);
    // Without -s the command asks first; the answer n leaves carol in place for the next step,
    // which deletes her.
    Result r = run({"deleteprpl", "-t", "ab", "-d", "dom", "-p", "carol"}, "n\n");
    EXPECT_EQ(r.out, "\nDo you want to delete principal(y/n) ?\n\nAborted delete principal operation\n" + kSuccessEnd);
    EXPECT_EQ(r.status, 78);
    // For deleteprpl -s is the silent flag, not a password as it is for addprpl, so no answer
    // needs to be supplied.
    r = run({"deleteprpl", "-t", "ab", "-u", "carol@dom", "-s"});
    EXPECT_EQ(r.out, block("deleteprpl", "Delete Principal:\tcarol\n") + kSuccessEnd);
    r = run({"showprpl", "-t", "ab", "-d", "dom", "-p", "carol"});
    EXPECT_EQ(r.out, errorValueLine("findPrincipalHandle", 7052, "Unable To Find Principal:", "carol") + kSuccessEnd);
    EXPECT_EQ(r.status, 52);
}

// The steps build on each other: the refused changes must leave pw-one valid for the accepted one,
// and each accepted password is then replaced by the next.
TEST_F(RepositoryTest, ChangeAndResetPassword)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "dom", "-p", "alice", "-s", "pw-one"}).status, 0);
    std::string before = ab();
    Result r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-c", "pw-wrong", "-n", "pw-two", "-r",
                    "pw-two"});
    EXPECT_EQ(r.out, errorValueLine("changepasswd", 7080, "Failed To Change PassWord For:", "alice") + kSuccessEnd);
    EXPECT_EQ(r.status, 80);
    EXPECT_EQ(ab(), before);
    // The two new passwords differ only in case, so the comparison has to be exact. The current
    // password is right here, so the refusal is due to the mismatch alone.
    r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-c", "pw-one", "-n", "pw-two", "-r", "PW-TWO"});
    EXPECT_EQ(r.out, umiLine("changepasswd", 7081, "Passwords don't match") + kSuccessEnd);
    EXPECT_EQ(r.status, 81);
    // Four characters are too few, and the same command with five goes through just below.
    r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-c", "pw-one", "-n", "abcd", "-r", "abcd"});
    EXPECT_EQ(r.status, 76);
    // The wrong current password, the mismatch and the short password have all left the file byte
    // for byte as it was.
    EXPECT_EQ(ab(), before);
    r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-c", "pw-one", "-n", "abcde", "-r", "abcde"});
    EXPECT_EQ(r.out, block("changepasswd", "Changed PassWord For:\talice\n") + kSuccessEnd);
    EXPECT_NE(ab(), before);
    // A reset needs no current password. The new one comes from the -u text and -r repeats it.
    r = run({"resetpasswd", "-t", "ab", "-u", "alice/pw-three@dom", "-r", "pw-three"});
    EXPECT_EQ(r.out, block("resetpasswd", "Reset PassWord For:\talice\n") + kSuccessEnd);
    // The new password is the one the library now checks.
    r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-c", "pw-three", "-n", "pw-four", "-r",
             "pw-four"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The file is checked for all the passwords used so far, while r holds only the output of the
    // last command.
    for (const char* secret : {"pw-one", "pw-two", "pw-three", "pw-four", "pw-wrong"})
        EXPECT_FALSE(contains(r.out + ab(), secret));
}

TEST_F(RepositoryTest, NotRootIsRefused)
{
    Result r = runAs(65534, {"showpdr"});
    EXPECT_EQ(r.out, errorLine("initAtPDRHandle", 7140, "Only administrators could run this command") + kSuccessEnd);
    // The status here is 47, although the message number is 7140; the rule of taking 7000 off the
    // number does not hold for this refusal.
    EXPECT_EQ(r.status, 47);
}

TEST_F(RepositoryTest, ShowpdrListsTheRepositoryFiles)
{
    Result r = run({"showpdr"});
    // With no -t both configured repositories are listed, root first. The second entry brings its
    // own leading newline, which is why the listing for ab alone starts with an empty line.
    EXPECT_EQ(r.out, block("showpdr", "Root Broker Repository:\t\n" + rbFile() +
                                          "\n\nAuthentication Broker Repository:\t\n" + abFile() + "\n") +
                         kSuccessEnd);
    r = run({"showpdr", "-t", "r"});
    EXPECT_EQ(r.out, block("showpdr", "") + kSuccessEnd) << "r is accepted but names no entry exactly";
    r = run({"showpdr", "-t", "ab"});
    EXPECT_EQ(r.out, block("showpdr", "\nAuthentication Broker Repository:\t\n" + abFile() + "\n") + kSuccessEnd);
    r = run({"showpdr", "-t", "x", "-z"});
    EXPECT_EQ(r.status, 48) << "the type is checked before the leftover options";
}

TEST_F(RepositoryTest, AddprplPromptsAtTheTerminal)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    // With no -s on the command line the password is asked for twice. Each reply is sent only
    // after its prompt has appeared and echo is off, because earlier typing would put the password
    // on the transcript.
    auto p = runOnTerminal({"addprpl", "-t", "ab", "-d", "dom", "-p", "dave"});
    ASSERT_TRUE(p->waitFor("Enter password: ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    p->send("Secret-1\n");
    ASSERT_TRUE(p->waitFor("Reenter password: ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    p->send("Secret-1\n");
    EXPECT_EQ(p->wait(), 0) << p->transcript();
    EXPECT_TRUE(contains(p->transcript(), "Created Principal:\tdave")) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Secret-1")) << "the terminal echoed the password";
    // The typed password is the one stored.
    Result r = run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "dave", "-c", "Secret-1", "-n", "Secret-2", "-r",
                    "Secret-2"});
    EXPECT_EQ(r.status, 0) << r.out;

    p = runOnTerminal({"addprpl", "-t", "ab", "-d", "dom", "-p", "erin"});
    ASSERT_TRUE(p->waitFor("Enter password: ", 30000));
    ASSERT_TRUE(p->waitForEchoOff(30000));
    p->send("Secret-1\n");
    ASSERT_TRUE(p->waitFor("Reenter password: ", 30000));
    ASSERT_TRUE(p->waitForEchoOff(30000));
    // The second entry differs from the first, so the command ends with 81 and, as the last check
    // shows, no section for erin is written.
    p->send("Secret-X\n");
    EXPECT_EQ(p->wait(), 81);
    EXPECT_TRUE(contains(p->transcript(), "R-18-7081 Passwords don't match")) << p->transcript();
    EXPECT_FALSE(contains(ab(), "[dom\\erin]"));
}

TEST_F(RepositoryTest, ChangepasswdAsksOnlyForWhatIsMissing)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "dom", "-p", "alice", "-s", "Old-pw1"}).status, 0);
    // The new password is given by -n, so two questions remain: the current password and the
    // repetition of the new one.
    auto p = runOnTerminal({"changepasswd", "-t", "ab", "-d", "dom", "-p", "alice", "-n", "New-pw1"});
    ASSERT_TRUE(p->waitFor("Enter current password: ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000));
    p->send("Old-pw1\n");
    ASSERT_TRUE(p->waitFor("Reenter new password: ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000));
    p->send("New-pw1\n");
    EXPECT_EQ(p->wait(), 0) << p->transcript();
    // The search is case-sensitive, so the prompt "Reenter new password: ", which did appear, does
    // not match: its "enter" is in lower case.
    EXPECT_FALSE(contains(p->transcript(), "Enter new password: "));
    EXPECT_FALSE(contains(p->transcript(), "Old-pw1"));
    EXPECT_FALSE(contains(p->transcript(), "New-pw1"));
}

TEST_F(RepositoryTest, PasswordsAreNotVisibleInTheProcessList)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "dom", "-p", "frank", "--password", "Cmdline-pw9"}).status, 0);
    // A prompt holds each process while its command line is read.
    auto s = runOnTerminal({"resetpasswd", "-t", "ab", "-u", "frank/Cmdline-pw7@dom"});
    // The -u text already holds the new password and -r is missing, so the process stops at the
    // repetition. By then the arguments must already have been masked.
    ASSERT_TRUE(s->waitFor("Reenter new password: ", 30000)) << s->transcript();
    // The kernel serves this file from the process's own argument memory, so it shows the strings
    // as the program has overwritten them, not as they were at the start.
    std::string cmdline = zebtest::readFile("/proc/" + std::to_string(s->pid()) + "/cmdline");
    EXPECT_FALSE(contains(cmdline, "Cmdline-pw7")) << cmdline;
    EXPECT_TRUE(contains(cmdline, "frank/")) << "the rest of the principal text stays";
    // Typing before echo is off would be flushed with the mode change.
    ASSERT_TRUE(s->waitForEchoOff(30000));
    // The wrong repetition makes the reset fail on purpose: frank keeps Cmdline-pw9, which the
    // next command gives as the current password.
    s->send("x\n");
    EXPECT_EQ(s->wait(), 81);

    // Here the repetition is given and the new password is missing, so the single prompt is for
    // the new one. Both passwords on this command line must be masked by the time it shows.
    auto c = runOnTerminal({"changepasswd", "-t", "ab", "-d", "dom", "-p", "frank", "--currentpasswd", "Cmdline-pw9",
                            "-r", "Cmdline-pw6"});
    ASSERT_TRUE(c->waitFor("Enter new password: ", 30000)) << c->transcript();
    cmdline = zebtest::readFile("/proc/" + std::to_string(c->pid()) + "/cmdline");
    EXPECT_FALSE(contains(cmdline, "Cmdline-pw9")) << cmdline;
    EXPECT_FALSE(contains(cmdline, "Cmdline-pw6")) << cmdline;
    ASSERT_TRUE(c->waitForEchoOff(30000));
    c->send("Cmdline-pw6\n");
    EXPECT_EQ(c->wait(), 0) << c->transcript();
    // The shared beginning of the passwords is searched for, so one check covers them all.
    EXPECT_FALSE(contains(c->transcript(), "Cmdline-pw"));
}


TEST_F(RepositoryTest, SetpdrChangesOnlyTheSourceOfItsType)
{
    Result r = run({"setpdr", "-t", "local", "-f", scratch() + "/local.pdr"});
    EXPECT_EQ(r.out, block("setpdr", "PDR Location Changed.\n") + kSuccessEnd);
    EXPECT_EQ(r.status, 0);
    std::string conf = zebtest::readFile(profileFile());
    // Only the line for local takes the new path; the lines for ab and root must still hold the
    // paths they had.
    EXPECT_TRUE(contains(conf, "\"LocalAuthSourceLocation\"=\"" + scratch() + "/local.pdr\"")) << conf;
    EXPECT_TRUE(contains(conf, "\"ABAuthSourceLocation\"=\"" + abFile() + "\"")) << conf;
    EXPECT_TRUE(contains(conf, "\"RBAuthSourceLocation\"=\"" + rbFile() + "\"")) << conf;

    const std::string usage = "Usage: joqat setpdr -t <root|ab|cluster|local> -f <fqfn of pdr file>";
    // --pdrtype and -t are the long and short form of one option. The command consumes one of
    // them, and the other is left over as an unrecognized token.
    r = run({"setpdr", "--pdrtype", "ab", "-t", "ab", "-f", "x"});
    EXPECT_EQ(r.out, errorLine("setpdr", 7002, "Unrecognized tokens found.") + umiLine("setpdr", 7053, usage) +
                         kSuccessEnd);
    EXPECT_EQ(r.status, 2);
    r = run({"setpdr", "-t", "ab"});
    // The message of the option error ends with a newline of its own, which is part of the
    // expected text. The status is 53, from the number of the usage line and not from 7005.
    EXPECT_EQ(r.out, umiLine("setpdr", 7005, "Missing option -f\n") + umiLine("setpdr", 7053, usage) + kSuccessEnd);
    EXPECT_EQ(r.status, 53);
    r = runAs(65534, {"setpdr", "-t", "ab", "-f", "x"});
    // Two errors are printed, the inner one about the missing rights and the outer one from
    // setpdr. The outer one sets the status, 54, where showpdr ends with 47 for the same cause.
    EXPECT_EQ(r.out, errorLine("getPluginHandle", 7140, "Only administrators could run this command") + "\n" +
                         errorLine("setpdr", 7054, "Failed to Get Plugin Attributes") + kSuccessEnd);
    EXPECT_EQ(r.status, 54);
}

TEST_F(RepositoryTest, OptionEndsOfThePrincipalCommands)
{
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom"}).status, 0);
    Result r = run({"addprpl", "-t", "ab", "-d", "dom", "-p", "pat", "-s", "pw-pat1", "-b", "h"});
    // The error carries the name createprpl although addprpl was typed, so a search for the typed
    // name would miss it.
    EXPECT_TRUE(contains(r.out, errorLine("createprpl", 7002, "Unrecognized tokens found."))) << r.out;
    EXPECT_EQ(r.status, 2);
    // The limit is the same as for domain names: 64 characters are refused and 63 accepted. The
    // message uses the long option name even though -p was typed.
    r = run({"addprpl", "-t", "ab", "-d", "dom", "-p", std::string(64, 'p'), "-s", "pw-pat1"});
    EXPECT_EQ(r.out, errorValueLine("addprpl", 7141, "Parameter value exceeded maximum length :", "--prplname") +
                         kSuccessEnd);
    EXPECT_EQ(r.status, 141);
    r = run({"addprpl", "-t", "ab", "-d", "dom", "-p", std::string(63, 'p'), "-s", "pw-pat1"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The principal text has no password part and there is no -s, so the command ends with the
    // splitter's own message for a missing password instead of a prompt.
    r = run({"addprpl", "-t", "ab", "-u", "pat@dom"});
    EXPECT_TRUE(contains(r.out, umiLine("addprpl", 7005, "invalid option"))) << r.out;
    EXPECT_EQ(r.status, 1);
    r = run({"updateprpl", "-t", "ab", "-d", "dom", "-p", "pat", "-q", "u", "-e", "1", "-z"});
    EXPECT_EQ(r.out, errorLine("updateprpl", 7002, "Unrecognized tokens found.") +
                         "Usage: joqat updateprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>  -q "
                         "<default|user|service> -e < expiry period (sec)> [-x] [-y] [-i] [-o]\n" + kSuccessEnd);
    // The silent flag takes no value here, and the command fails with 1. deletepd accepts a value
    // in the same place and goes on to delete.
    r = run({"deleteprpl", "-t", "ab", "-d", "dom", "-p", "pat", "-s", "value"});
    EXPECT_EQ(r.status, 1);
    r = run({"showpdr", "-z"});
    EXPECT_EQ(r.status, 2);
    r = run({"showpdr", "-t"});
    EXPECT_EQ(r.out, "\njoqat showpdr Usage: joqat showpdr [-t <root|ab|cluster|local>]\n" + kSuccessEnd)
        << "the option error's message is not printed";
    // Help needs none of the options that the usage line requires, and it ends with 0 where the
    // usage errors above do not.
    r = run({"showpd", "--help"});
    EXPECT_EQ(r.out, "\njoqat showpd Usage: joqat showpd -t <root|ab|cluster|local> -d <domain name>\nParameters\n"
                     "-t,--pdrtype PDR Type\n-d,--domain  Domain Name\n" + kSuccessEnd);
    EXPECT_EQ(r.status, 0);
}

TEST_F(RepositoryTest, NoPasswordInTheLibraryTrace)
{
    std::string trace = scratch() + "/trace.log";
    // The text after the colon is the path of the trace file, which is read back below. It is set
    // before the first command so that the runs with passwords are covered.
    env_["YUB_LOG"] = "4:" + trace;
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "dom", "-s", "Admin-pw1"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "dom", "-p", "tom", "-s", "Trace-pw1"}).status, 0);
    // This command carries three password arguments, the old one, the new one and its repetition,
    // so the trace has several chances to show them.
    ASSERT_EQ(run({"changepasswd", "-t", "ab", "-d", "dom", "-p", "tom", "-c", "Trace-pw1", "-n", "Trace-pw2", "-r",
                   "Trace-pw2"}).status, 0);
    std::string text = zebtest::readFile(trace);
    // Without this check an empty or missing trace would pass the search for the passwords below.
    EXPECT_TRUE(contains(text, "zelkAtChangePassword")) << "the trace was written";
    for (const char* secret : {"Admin-pw1", "Trace-pw1", "Trace-pw2"}) EXPECT_FALSE(contains(text, secret)) << secret;
    // The domain administrator of createpd -s.
    EXPECT_TRUE(contains(ab(), "[dom\\admin]")) << ab();
    EXPECT_TRUE(contains(ab(), "\"IsDomainAdmin\"=dword:00000001")) << ab();
}

}  // namespace
}  // namespace joqattest
