// showcred, deletecred, deleteexpiredcreds, renewcredential and the
// credential store and security level commands against the test library.
#include "JoqatFixture.h"

namespace joqattest {
namespace {

// The base record of these tests. block() repeats its issuer, issued-to name, friendly name,
// expiry, hash, uuid, plugin and both flags as fixed text, so a value changed here must be changed
// there too. Name, domain, type and groups are passed to block() and may vary.
const std::map<std::string, std::string> kAlice = {
    {"type", "unixpwd"}, {"domain", "dom@corp"}, {"name", "alice"}, {"broker", "host1"}, {"groups", "a,b"},
    {"expiry", "2031-01-01"}, {"issuedby", "broker"}, {"issuedto", "alice"}, {"friendly", "Alice"},
    {"hash", "000000000000000000000000000000000000abff"}, {"uuid", "3c1f6a52"}, {"plugin", "unixpwd"},
    {"root", "0"}, {"trusted", "1"}};

// Takes base by value, so kAlice itself stays as it is. A key already present is replaced, as with
// {"name", "bob"}, and a new one is added, as with {"extract", "fail"}, which kAlice lacks.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& changes)
{
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
}

// The groups argument has to arrive as finished lines, count line first, because it is set
// unchanged between the group heading and the hash. The plugin reads unixpwd even for the ldap
// credential, whose record changes only type and domain.
std::string block(const std::string& serial, const std::string& name, const std::string& domain,
                  const std::string& type, const std::string& groups)
{
    return "\n*************************************\nUser Name:\t" + name + "\nDomain Name:\t" + domain +
           "\nDomain Type:\t" + type + "\nIssued By:\tbroker\nIssued To:\talice\nFriendly Name:\tAlice\n"
           "Serial Number:\t" + serial + "\nRoot Credential:\t0\nTrusted Credential:\t1\nExpiry Interval:\t2031-01-01\n"
           "Group Information:\t\n" + groups +
           "Certificate Hash:\t000000000000000000000000000000000000abff\nUUID:\t\t3c1f6a52\n"
           "Authenticated Plugin:\t\tunixpwd\n";
}

// Holds showcred's own name; expectations for the other commands spell out their heading and share
// only kFooter.
const std::string kHeader = "\nshowcred\n----------------------\n----------------------\n\n";
// Begins with a newline, so a last line that already ends in one is followed by an empty line
// before the rule.
const std::string kFooter = "\n----------------------\n\n";

TEST_F(JoqatTest, ShowcredListsAllOrFilters)
{
    // The three records overlap on purpose: 1 and 3 share the name, 1 and 2 share type and domain.
    // Each single filter below therefore finds a different pair.
    credential(1, kAlice);
    credential(2, with(kAlice, {{"name", "bob"}, {"groups", ""}}));
    credential(3, with(kAlice, {{"type", "ldap"}, {"domain", "dom@other"}}));
    // The stored "a,b" becomes a count of 2 and one line for each name. An empty groups value
    // gives only the count line with 0.
    std::string aliceGroups = "Group Count:\t2\nGroup Name:\ta\nGroup Name:\tb\n";

    Result r = run({"showcred"});
    EXPECT_EQ(r.out, kHeader + "Found:\t3\n" + block("1", "alice", "dom@corp", "unixpwd", aliceGroups) +
                         block("2", "bob", "dom@corp", "unixpwd", "Group Count:\t0\n") +
                         block("3", "alice", "dom@other", "ldap", aliceGroups) + kFooter);
    EXPECT_EQ(r.status, 0);

    // a principal alone filters the caller's own credentials exactly
    r = run({"showcred", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "Found:\t2\n")) << r.out;
    // "Alice" equals the friendly name but not the name "alice", so nothing matches. Finding
    // nothing is still a success with status 0.
    r = run({"showcred", "--prplname", "Alice"});
    EXPECT_EQ(r.out, kHeader + "Found:\t0\n" + kFooter);
    EXPECT_EQ(r.status, 0);

    // a domain without principal: type exact, name up to its "@"
    r = run({"showcred", "-d", "unixpwd:dom@elsewhere"});
    // Cut at the "@", all three stored domains read "dom", just as the one asked for does. The
    // exact type then drops the ldap credential, which leaves 2 rather than 3.
    EXPECT_TRUE(contains(r.out, "Found:\t2\n")) << r.out;
    // Has to stand before the next run, which does make this call.
    EXPECT_FALSE(contains(callsLog(), "zelkAtGetCredentials")) << "filtered, not asked for";

    // domain and principal: asked for directly
    r = run({"showcred", "-d", "unixpwd:dom@corp", "-p", "bob", "-b", "host1"});
    EXPECT_EQ(r.out, kHeader + "Found:\t1\n" + block("2", "bob", "dom@corp", "unixpwd", "Group Count:\t0\n") + kFooter);
    // The option value is split at its ":" into type and domain. The domain goes to the library
    // whole, "@corp" included, unlike in the filter above.
    EXPECT_TRUE(contains(callsLog(), "zelkAtGetCredentials type=unixpwd domain=dom@corp name=bob broker=host1"));

    // a domain option without a value is as if none were given
    r = run({"showcred", "-d"});
    EXPECT_TRUE(contains(r.out, "Found:\t3\n")) << r.out;

    // Reads as name alice, type ldap and domain dom@other, which is credential 3 alone.
    r = run({"showcred", "-u", "alice@ldap:dom@other"});
    EXPECT_TRUE(contains(r.out, "Found:\t1\n")) << r.out;
    // Unlike -d, a -u without its value is refused.
    r = run({"showcred", "-u"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found.")) << r.out;
    EXPECT_EQ(r.status, 2);
}

TEST_F(JoqatTest, ShowcredFailures)
{
    credential(1, kAlice);
    // One credential that cannot be extracted ends the whole command with 16, although credential
    // 1 is readable.
    credential(2, with(kAlice, {{"extract", "fail"}}));
    Result r = run({"showcred"});
    EXPECT_TRUE(contains(r.out, "R-18-7016 Failed to Extract Credential Details")) << r.out;
    EXPECT_EQ(r.status, 16);
    // Credential 2 would still fail to extract, but the listing itself now fails first, so the
    // status is 3 and not 16.
    settings("mycreds_result=24579\n");
    r = run({"showcred", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "R-18-7003 Error Getting credentials.")) << r.out;
    EXPECT_EQ(r.status, 3);
}

TEST_F(JoqatTest, DeletecredDeletesByDomainAndPrincipal)
{
    credential(1, kAlice);
    credential(2, with(kAlice, {{"name", "bob"}}));
    Result r = run({"deletecred", "-d", "unixpwd:dom@corp", "-p", "bob"});
    EXPECT_EQ(r.out, "\ndeletecred\n----------------------\n----------------------\n\nDeleted:\t1\n" + kFooter);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(credentialExists(1));
    EXPECT_FALSE(credentialExists(2));

    // The same command again, with bob now gone: here no match is an error, whereas showcred
    // reports "Found: 0" with status 0.
    r = run({"deletecred", "-d", "unixpwd:dom@corp", "-p", "bob"});
    EXPECT_TRUE(contains(r.out, "R-18-7003 Credential(s) Not Found")) << r.out;
    EXPECT_EQ(r.status, 3);

    r = run({"deletecred", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -d\n")) << r.out;
    EXPECT_EQ(r.status, 1);

    settings("delete_result=24603\n");
    // A domain without a principal passes the option check, since status 19 comes from the
    // deletion itself. Credential 1 survives this and is needed by the last run.
    r = run({"deletecred", "--domain", "unixpwd:dom@corp"});
    EXPECT_TRUE(contains(r.out, "R-18-7019 Failed To Delete Credentials.")) << r.out;
    EXPECT_EQ(r.status, 19);
    // Clears the forced failure, which would otherwise also meet the successful deletion at the
    // end.
    settings("");
    r = run({"deletecred", "-u", "alice@unixpwd:dom@corp", "-b"});
    EXPECT_EQ(r.status, 2) << "a broker option without a value is left over";
    r = run({"deletecred", "-u", "alice@unixpwd:dom@corp"});
    EXPECT_TRUE(contains(r.out, "Deleted:\t1\n")) << r.out;
    EXPECT_FALSE(credentialExists(1));
}

TEST_F(JoqatTest, DeleteexpiredcredsMapsTheLibraryStatus)
{
    credential(1, with(kAlice, {{"expired", "1"}}));
    credential(2, kAlice);
    Result r = run({"deleteexpiredcreds"});
    EXPECT_EQ(r.out, "Credentials Deleted\n\n");
    EXPECT_FALSE(credentialExists(1));
    EXPECT_TRUE(credentialExists(2));
    // Every failure ends with the same status 40, so only the message tells the causes apart.
    // 24578 and 24614 share one message.
    struct {
        int library;
        std::string line;
    } failures[] = {{24578, "R-18-7037 Failed: Internal Error"},
                    {24579, "R-18-7038 Failed: Memory Exhaustion"},
                    {24603, "R-18-7039 Failed: Permission Denied to delete files"},
                    {24614, "R-18-7037 Failed: Internal Error"},
                    {24580, "R-18-7040 Fail to delete credentials"}};
    for (const auto& f : failures) {
        settings("expired_result=" + std::to_string(f.library) + "\n");
        r = run({"deleteexpiredcreds"});
        EXPECT_EQ(r.out, "\njoqat deleteexpiredcreds ERROR " + f.line + "\n\n") << f.library;
        EXPECT_EQ(r.status, 40);
    }
}

TEST_F(JoqatTest, RenewcredentialTriesEachCredentialInTurn)
{
    // The value of "renew" is the status the renewal of this credential gives. The first
    // credential fails, so success has to come from the second.
    credential(1, with(kAlice, {{"renew", "24623"}}));
    credential(2, with(kAlice, {{"broker", "host2"}}));
    Result r = run({"renewcredential", "-d", "unixpwd:dom@corp", "-p", "alice"});
    EXPECT_EQ(r.out, "\nrenewcredential\n----------------------\n----------------------\n\n"
                     "Renewed credential successfully\n" + kFooter);
    EXPECT_EQ(r.status, 0);
    // The two calls must be adjacent lines, which proves the order and that nothing was called in
    // between. The broker is "(none)" although the record names host1, because no -b was given.
    EXPECT_TRUE(contains(callsLog(), "zelkAtCredentialRenew serial=1 broker=(none)\nzelkAtCredentialRenew serial=2"));

    // With every credential now failing, there is none left to turn to and the command itself
    // fails.
    credential(2, with(kAlice, {{"renew", "24623"}}));
    credential(3, with(kAlice, {{"renew", "24623"}}));
    // A record numbered 4 that could be renewed would turn this run into a success. The result of
    // unlink is not looked at, so it does no harm if there is no such file.
    unlink((stateDir() + "/creds/4.cred").c_str());
    r = run({"renewcredential", "-d", "unixpwd:dom@corp", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "R-18-7122 Renewal attempt failed, identity does not exist")) << r.out;
    EXPECT_EQ(r.status, 122);

    // Two messages appear here, and the exit status goes with the second: 120, not 121.
    credential(1, with(kAlice, {{"renew", "24616"}}));
    r = run({"renewcredential", "-d", "unixpwd:dom@corp", "-p", "alice", "-b", "host1:2821"});
    EXPECT_TRUE(contains(r.out, "R-18-7121 Invalid domain type for certificate renewal\n\n\njoqat renewcredential "
                                "ERROR R-18-7120 Failed to renew credential"))
        << r.out;
    EXPECT_EQ(r.status, 120);

    r = run({"renewcredential", "-d", "unixpwd:nobody", "-p", "alice"});
    EXPECT_TRUE(contains(r.out, "R-18-7003 Error Getting credentials.")) << r.out;
    EXPECT_EQ(r.status, 3);
    // The principal is required here, while deletecred accepts a domain alone.
    r = run({"renewcredential", "-d", "unixpwd:dom@corp"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -p")) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(JoqatTest, CredentialStoreCommands)
{
    // Must come before the first setcredstore, since the error expected here is that of a store
    // never set.
    Result r = run({"showcredstore"});
    EXPECT_TRUE(contains(r.out, "R-18-7003 Could not get store details.")) << r.out;
    EXPECT_EQ(r.status, 3);

    r = run({"setcredstore", "-t", "memory"});
    EXPECT_EQ(r.out, "\nsetcredstore\n----------------------\n----------------------\n\nStore Directory:\t\n" + kFooter);
    // Without -e the last argument is -1; the next run gives -e and it becomes 0.
    EXPECT_TRUE(contains(callsLog(), "type=1 dir= second=NULL obfuscated=-1")) << callsLog();

    r = run({"setcredstore", "--storetype", "filesystem", "-s", "/var/creds", "-e"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(callsLog(), "type=0 dir=/var/creds second=NULL obfuscated=0")) << callsLog();
    r = run({"showcredstore"});
    // The store type is shown as its number, not as the word that was typed.
    EXPECT_EQ(r.out, "\nshowcredstore\n----------------------\n----------------------\n\nStore Type:\t0\n"
                     "Store Directory:\t/var/creds\n" + kFooter);

    r = run({"setcredstore", "-t", "file"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -s")) << r.out;
    EXPECT_EQ(r.status, 1);
    // A word after the flag -e is reported as that option's own error with status 1, not as a
    // leftover token with 2.
    r = run({"setcredstore", "-t", "memory", "-e", "yes"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Option -e does not expect a value")) << r.out;
    EXPECT_EQ(r.status, 1);
    r = run({"setcredstore", "-t", "file", "--storetype", "memory"});
    EXPECT_EQ(r.status, 2) << "the second form stays unconsumed";
    r = run({"setcredstore", "-t", "registry", "-s", "/x"});
    EXPECT_EQ(r.status, 2) << "-s is not looked up for registry";
    settings("setstore_result=24578\n");
    r = run({"setcredstore", "-t", "memory"});
    EXPECT_TRUE(contains(r.out, "R-18-7013 Error Setting Credential Store details.")) << r.out;
    EXPECT_EQ(r.status, 13);
}

TEST_F(JoqatTest, SecurityLevelCommands)
{
    // Accepted words are leading parts of low, medium and high, down to one letter. The level only
    // selects the full name expected back.
    struct {
        std::string value;
        int level;
    } accepted[] = {{"l", 0}, {"lo", 0}, {"low", 0}, {"m", 1}, {"medium", 1}, {"h", 2}, {"hig", 2}};
    for (const auto& a : accepted) {
        Result r = run({"setsecuritylevel", "--level", a.value});
        EXPECT_EQ(r.status, 0) << a.value;
        // The setting command repeats the word as typed, "hig" for example, while
        // showsecuritylevel prints "high".
        EXPECT_TRUE(contains(r.out, "Security Level:\t" + a.value + "\n")) << r.out;
        r = run({"showsecuritylevel"});
        EXPECT_TRUE(contains(r.out, std::string("Security Level:\t") + (a.level == 0 ? "low" : a.level == 1 ? "medium" : "high") +
                                        "\n"))
            << r.out;
    }
    // These are refused for running past the end of a level name, for a capital letter, or for not
    // starting any name.
    for (const char* refused : {"lowest", "Low", "x", "mediumx"}) {
        Result r = run({"setsecuritylevel", "-l", refused});
        EXPECT_EQ(r.status, 124) << refused;
    }
    Result r = run({"setsecuritylevel"});
    EXPECT_TRUE(contains(r.out, "R-18-7005 Missing option -l")) << r.out;
    // Both failures are set at once; the differing statuses 21 and 23 show which command met its
    // own.
    settings("setlevel_result=24578\ngetlevel_result=24578\n");
    EXPECT_EQ(run({"setsecuritylevel", "-l", "h"}).status, 21);
    EXPECT_EQ(run({"showsecuritylevel"}).status, 23);
}

}  // namespace
}  // namespace joqattest
