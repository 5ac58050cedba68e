// addldapdomain, removeldapdomain and listldapdomains run as processes on a
// broker profile of the real library; the configuration file is read back.
#include "CliHelpers.h"
#include "RealProfileFixture.h"

namespace joqattest {
namespace {

// Compared to the last character in the error cases, so a change to the command's usage text has
// to be repeated here.
const std::string kAddUsage =
    "Usage: joqat addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group base DN> [-f <trusted "
    "CA file name>] [-t <rfc2307 | msad>] | [-c <user object class> -a <user attribute> -q <user GID attribute> -x "
    "<group object class> -y <group attribute> -z <group GID attribute> ] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT "
    "SKIPNESTED | BOB SKIPNESTED>] [-m <admin user DN>] [-w <admin user password>] [-p <SUB | ONE | BASE>]";
// A section name in the configuration file. The doubled backslashes are C++ escapes; the file
// holds single ones.
const std::string kPlugin = "Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap";
// Ends in a backslash so that a domain name can follow directly, whereas kPlugin has none and its
// users add one.
const std::string kDomainKey = kPlugin + "\\DomainInfos\\ldap\\";

// Each domain has a schema section of its own below its entry. The same last two parts directly
// below kPlugin form the plug-in wide schema, which the last listing test relies on.
std::string schemaSection(const std::string& domain)
{
    return kDomainKey + domain + "\\AuthMechanisms\\Simple";
}

// Supplies the options every addition needs. A list passed as more replaces the default schema
// type instead of adding to it, so {} gives a command with neither -t nor -c. The two base DNs
// return in the expected sections and listings.
std::vector<std::string> addArgs(const std::string& domain, const std::string& url,
                                 std::vector<std::string> more = {"-t", "rfc2307"})
{
    std::vector<std::string> args{"addldapdomain", "-d", domain, "-s", url, "-u", "ou=people,dc=example", "-g",
                                  "ou=groups,dc=example"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Gives each test a broker profile to start from; a test that needs other content calls profile()
// again before its first run. sequence() lets the tests follow how adding and removing domains
// changes the authentication order.
class LdapCommandsTest : public RealProfileTest {
protected:
    void SetUp() override
    {
        RealProfileTest::SetUp();
        profile(kBrokerProfile);
    }
    // Returns just the one line, without its newline, or "(absent)" when the key is missing, so a
    // missing key cannot be taken for an empty value.
    std::string sequence() const
    {
        std::string broker = section("Security\\Authentication\\Authentication Broker");
        // The quotes and the "=" belong to the search text, so a key that merely contains this
        // name does not match.
        size_t at = broker.find("\"DefaultAuthSequence\"=");
        if (at == std::string::npos) return "(absent)";
        size_t end = broker.find('\n', at);
        // If no newline follows, end is npos and the length is huge; substr then stops at the end
        // of the text.
        return broker.substr(at, end - at);
    }
};

// The field what only names the case when an expectation fails.
struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST_F(LdapCommandsTest, OptionAndValueErrorsWriteNothing)
{
    // The file has to exist, so that the row with -f on an ldap URL can fail only because of the
    // option.
    zebtest::writeFile(scratch() + "/ca.pem", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    // One snapshot serves all rows, since each must leave the file exactly as it was.
    const std::string before = config();
    const std::string invalidUrl =
        "Invalid LDAP server URL. LDAP server URL must starts with either ldap:// or ldaps://.\t\n";
    const Row rows[] = {
        {"ldaps without -f", addArgs("corp", "ldaps://h"),
         "\njoqat addldapdomain ERROR R-18-7005 Missing option -f\n\n\njoqat addldapdomain ERROR R-18-7153 " +
             kAddUsage + "\n\n",
         153},
        {"ldap with -f", addArgs("corp", "ldap://h", {"-t", "rfc2307", "-f", scratch() + "/ca.pem"}),
         "\njoqat addldapdomain ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat addldapdomain ERROR R-18-7153 " +
             kAddUsage + "\n\n",
         2},
        {"schema type in capitals", addArgs("corp", "ldap://h", {"-t", "RFC2307"}),
         "\njoqat addldapdomain ERROR R-18-7154 Invalid schema type. Must be rfc2307 or msad.\n\n\n", 153},
        {"rfc2307 with -c", addArgs("corp", "ldap://h", {"-t", "rfc2307", "-c", "person"}),
         "\njoqat addldapdomain ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat addldapdomain ERROR R-18-7153 " +
             kAddUsage + "\n\n",
         2},
        {"--domain is no form of the name",
         {"addldapdomain", "--domain", "corp", "-d", "corp", "-s", "ldap://h", "-u", "u", "-g", "g", "-t", "msad"},
         "\njoqat addldapdomain ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat addldapdomain ERROR R-18-7153 " +
             kAddUsage + "\n\n",
         2},
        {"upper-case scheme", addArgs("corp", "LDAP://h"), invalidUrl, 151},
        {"leading blank", addArgs("corp", " ldap://h"), invalidUrl, 151},
        {"authentication type", addArgs("corp", "ldap://h", {"-t", "msad", "-b", "bob"}),
         "Invalid authentication type. Acceptable values are BOB or FLAT.\t\n", 151},
        {"search scope", addArgs("corp", "ldap://h", {"-t", "msad", "-p", "sub"}),
         "Invalid search scope. Acceptable values are SUB, BASE, or ONE.\t\n", 151},
        {"GID attribute type",
         addArgs("corp", "ldap://h",
                 {"-c", "pa", "-a", "uid", "-q", "gid", "-x", "pg", "-y", "cn", "-z", "mu", "-k", "dn"}),
         "Invalid value of GroupGIDAttrType. Acceptable values are DN or UID.\t\n", 151},
        {"no schema type and no -c", addArgs("corp", "ldap://h", {}),
         "\njoqat addldapdomain ERROR R-18-7005 Missing option -c\n\n\njoqat addldapdomain ERROR R-18-7153 " +
             kAddUsage + "\n\n",
         153},
    };
    for (const Row& row : rows) {
        FullResult r = runFull(row.args);
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(config(), before) << row.what << ": the configuration was changed";
    }
}

// Only the scheme is examined: whatever follows it is kept as text, under
// the server name taken up to the first ":" after "//".
TEST_F(LdapCommandsTest, AnyUrlWithTheSchemeIsStoredAsTyped)
{
    const struct {
        const char* domain;
        const char* url;
        const char* serverSection;  // below the plug-in's "ServerInfos"
    } urls[] = {
        {"bare", "ldap://", ""},
        {"v6", "ldap://[fd00::1]:389", "\\[fd00"},
        {"doc6", "ldap://[2001:db8::1]:389", "\\[2001"},
        {"path", "ldap://dirserver/ou=people", "\\dirserver/ou=people"},
        {"v4", "ldap://192.0.2.7:389", "\\192.0.2.7"},
    };
    // Grows in the order of the additions, which is not alphabetical, so the comparison at the end
    // also checks that the listing keeps that order.
    std::string listed;
    for (const auto& u : urls) {
        FullResult r = runFull(addArgs(u.domain, u.url));
        EXPECT_EQ(r.out, "Successfully added LDAP domain.\t\n") << u.url;
        EXPECT_EQ(r.status, 0) << u.url;
        std::string entry = section(kPlugin + "\\ServerInfos" + u.serverSection);
        // Cuts the entry before its TLS values; only the heading and the URL line matter here, and
        // the remaining values are compared in SchemaTypesStoreTheirValues.
        EXPECT_EQ(entry.substr(0, entry.find("\"SSLEnabled\"")),
                  "[" + kPlugin + "\\ServerInfos" + u.serverSection + "]\n\"URL\"=\"" + u.url + "\"\n")
            << u.url;
        listed += std::string("Domain Name :\t\t") + u.domain + "\nServer URL :\t\t" + u.url + "\n";
    }
    FullResult list = runFull({"listldapdomains"});
    EXPECT_EQ(list.status, 0);
    std::string shown;
    // Collects, for each domain, the two lines from its name up to "SSL Enabled" and searches on
    // from there. Should that marker be missing, end is npos: the rest is taken, the next find
    // fails and the loop ends.
    for (size_t at = 0; (at = list.out.find("Domain Name :", at)) != std::string::npos;) {
        size_t end = list.out.find("SSL Enabled", at);
        shown += list.out.substr(at, end - at);
        at = end;
    }
    EXPECT_EQ(shown, listed);
}

// The CA copy is named by the server name; a name that would leave the
// plug-in's directory is no copy, and nothing is written.
TEST_F(LdapCommandsTest, TheCACopyStaysInThePluginDirectory)
{
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    zebtest::writeFile(scratch() + "/ca.pem", pem);
    std::string plugins = profileDir() + "/certstore/trusted/pluggins";
    const std::string before = config();
    // After cutting at the ":", the names are "../x", "..", "../../../../x.0" and an empty one.
    // The first three lead out of the directory and the last gives no file name, and all end with
    // the same 176.
    for (const char* url : {"ldaps://../x", "ldaps://..:636", "ldaps://../../../../x.0", "ldaps://"}) {
        FullResult r = runFull(addArgs("corp", url, {"-t", "rfc2307", "-f", scratch() + "/ca.pem"}));
        EXPECT_EQ(r.out, "Unable to copy the certificate.\t\n") << url;
        EXPECT_EQ(r.status, 176) << url;
    }
    EXPECT_EQ(config(), before);
    // Searches for the last parts of the refused names; no output from find means that no such
    // file exists below scratch().
    EXPECT_EQ(zebtest::shellOutput("find " + scratch() + " -name x -o -name x.0"), "") << "a copy left the directory";

    // The counterpart: "[2001" is an odd name but a plain file name, so this copy is made.
    FullResult r = runFull(addArgs("v6", "ldaps://[2001:db8::1]:636", {"-t", "rfc2307", "-f", scratch() + "/ca.pem"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zebtest::readFile(plugins + "/ldap/[2001"), pem);
}

TEST_F(LdapCommandsTest, OnlyTheSuperuserMayRunThem)
{
    // The profile of the other user is where the library looks for it.
    env_["YUB_DONOT_IGNORE_DATA_DIR"] = "1";
    // Other users need search permission on this directory to reach the profile below it.
    chmod(scratch().c_str(), 0755);
    std::string other = dataDir() + "/nobody";
    mkdir(other.c_str(), 0700);
    // Handing a directory to another user takes superuser rights, so the test must itself run as
    // root; without them it stops here instead of failing later for an unclear reason.
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    // The second part is the function name shown in the message, which is plural even for the
    // commands with a singular name. The refusal comes before the options are looked at: both
    // "--help" and an incomplete addition get it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"addldapdomain", "-d", "x"}, "fnaddldapdomains"},
        {{"addldapdomain", "--help"}, "fnaddldapdomains"},
        {{"removeldapdomain", "-d", "x"}, "fnremoveldapdomains"},
        {{"listldapdomains"}, "fnlistldapdomains"},
        {{"listldapdomains", "-h"}, "fnlistldapdomains"},
    };
    for (const auto& [args, function] : cases) {
        // Runs the command as user 65534, the owner of the directory prepared above.
        FullResult r = runFull(args, 65534);
        EXPECT_EQ(r.out, "\njoqat " + function + " ERROR R-18-7140 Only administrators could run this command\n\n\n")
            << args[0];
        EXPECT_EQ(r.status, 255) << args[0];
    }
}

TEST_F(LdapCommandsTest, WithoutTheDomainListAllThreeFail)
{
    // Replaces the usual profile with one that is still a broker's but has no domain list.
    profile(kBrokerSection + "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n");
    const std::string before = config();
    // The vectors are spelled out because the loop needs one common element type, which bare
    // nested braces would not give it.
    for (const auto& args : {addArgs("corp", "ldap://h"), std::vector<std::string>{"removeldapdomain", "-d", "corp"},
                             std::vector<std::string>{"listldapdomains"}}) {
        FullResult r = runFull(args);
        EXPECT_EQ(r.out, "Unable to get local config file name.\t\n") << args[0];
        // Listing fails here too. That differs from a list that is present but empty, which
        // reports "Found: 0" with status 0.
        EXPECT_EQ(r.status, 151) << args[0];
    }
    EXPECT_EQ(config(), before);
}

TEST_F(LdapCommandsTest, SchemaTypesStoreTheirValues)
{
    // The field values is everything below the section heading in stored order. The section is
    // compared whole, so an extra, missing or moved key fails the test.
    struct Case {
        const char* domain;
        std::vector<std::string> options;
        std::string values;
    };
    // The same in all cases, but stored in the middle of the section, between the group attributes
    // and the object classes.
    const std::string common = "\"PasswordAttr\"=\"\"\n";
    // Without -b the type stored is FLAT and without -p the scope is SUB. For msad the user
    // attribute depends on the authentication type: sAMAccountName with BOB, cn with "BOB
    // SKIPNESTED". In the explicit case the names are stored as typed, and only there does
    // GroupGIDAttrType get a value. The dots and the colon in domain names must come through
    // unchanged.
    const Case cases[] = {
        {"posix",
         {"-t", "rfc2307"},
         "\"UserAttr\"=\"uid\"\n\"UserGIDAttr\"=\"gidNumber\"\n\"GroupAttr\"=\"cn\"\n\"GroupGIDAttr\"=\"memberUID\"\n" +
             common +
             "\"UserObjClass\"=\"posixAccount\"\n\"GroupObjClass\"=\"posixGroup\"\n\"AuxUserObjClass\"=\"\"\n"
             "\"AuxGroupObjClass\"=\"\"\n\"UserBaseDN\"=\"ou=people,dc=example\"\n\"GroupBaseDN\"=\"ou=groups,dc="
             "example\"\n\"AuthType\"=\"FLAT\"\n\"AdminUser\"=\"\"\n\"SearchScope\"=\"SUB\"\n\"GroupGIDAttrType\"=\"\"\n"
             "\"AdminUserPassword\"=\"\"\n"},
        {"ad.bob",
         {"-t", "msad", "-b", "BOB", "-p", "ONE"},
         "\"UserAttr\"=\"sAMAccountName\"\n\"UserGIDAttr\"=\"memberOf\"\n\"GroupAttr\"=\"cn\"\n\"GroupGIDAttr\"=\"cn\"\n" +
             common +
             "\"UserObjClass\"=\"user\"\n\"GroupObjClass\"=\"group\"\n\"AuxUserObjClass\"=\"\"\n"
             "\"AuxGroupObjClass\"=\"\"\n\"UserBaseDN\"=\"ou=people,dc=example\"\n\"GroupBaseDN\"=\"ou=groups,dc="
             "example\"\n\"AuthType\"=\"BOB\"\n\"AdminUser\"=\"\"\n\"SearchScope\"=\"ONE\"\n\"GroupGIDAttrType\"=\"\"\n"
             "\"AdminUserPassword\"=\"\"\n"},
        {"ad.skip",
         {"-t", "msad", "-b", "BOB SKIPNESTED"},
         "\"UserAttr\"=\"cn\"\n\"UserGIDAttr\"=\"memberOf\"\n\"GroupAttr\"=\"cn\"\n\"GroupGIDAttr\"=\"cn\"\n" + common +
             "\"UserObjClass\"=\"user\"\n\"GroupObjClass\"=\"group\"\n\"AuxUserObjClass\"=\"\"\n"
             "\"AuxGroupObjClass\"=\"\"\n\"UserBaseDN\"=\"ou=people,dc=example\"\n\"GroupBaseDN\"=\"ou=groups,dc="
             "example\"\n\"AuthType\"=\"BOB SKIPNESTED\"\n\"AdminUser\"=\"\"\n\"SearchScope\"=\"SUB\"\n"
             "\"GroupGIDAttrType\"=\"\"\n\"AdminUserPassword\"=\"\"\n"},
        {"type:explicit",
         {"--user_object_class", "inetOrgPerson", "-a", "mail", "-q", "gid", "-x", "groupOfNames", "-y", "ou", "-z",
          "member", "-k", "DN", "--auth_type", "FLAT SKIPNESTED", "--search_scope", "BASE"},
         "\"UserAttr\"=\"mail\"\n\"UserGIDAttr\"=\"gid\"\n\"GroupAttr\"=\"ou\"\n\"GroupGIDAttr\"=\"member\"\n" + common +
             "\"UserObjClass\"=\"inetOrgPerson\"\n\"GroupObjClass\"=\"groupOfNames\"\n\"AuxUserObjClass\"=\"\"\n"
             "\"AuxGroupObjClass\"=\"\"\n\"UserBaseDN\"=\"ou=people,dc=example\"\n\"GroupBaseDN\"=\"ou=groups,dc="
             "example\"\n\"AuthType\"=\"FLAT SKIPNESTED\"\n\"AdminUser\"=\"\"\n\"SearchScope\"=\"BASE\"\n"
             "\"GroupGIDAttrType\"=\"DN\"\n\"AdminUserPassword\"=\"\"\n"},
    };
    // All four domains name one server, so they share a single server entry, which is checked once
    // after the loop.
    for (const Case& c : cases) {
        FullResult r = runFull(addArgs(c.domain, "ldap://dir.example:389", c.options));
        EXPECT_EQ(r.out, "Successfully added LDAP domain.\t\n") << c.domain;
        EXPECT_EQ(r.status, 0) << c.domain;
        EXPECT_EQ(section(schemaSection(c.domain)), "[" + schemaSection(c.domain) + "]\n" + c.values) << c.domain;
        EXPECT_EQ(section(kDomainKey + c.domain), "[" + kDomainKey + c.domain + "]\n\"Server\"=\"dir.example\"\n");
    }
    EXPECT_EQ(section(kPlugin + "\\ServerInfos\\dir.example"),
              "[" + kPlugin +
                  "\\ServerInfos\\dir.example]\n\"URL\"=\"ldap://dir.example:389\"\n\"SSLEnabled\"=dword:00000000\n"
                  "\"SSLType\"=dword:00000000\n\"IsDefault\"=dword:00000000\n\"TrustedCACertsFile\"=\"\"\n"
                  "\"TrustedCACertsPresent\"=dword:00000000\n");
    // The domain name alone decides: a different URL does not make it a new entry.
    FullResult again = runFull(addArgs("ad.bob", "ldap://other"));
    EXPECT_EQ(again.out, "\njoqat addldapdomain ERROR R-18-7155 Given LDAP domain already exist.\n\n\n");
    EXPECT_EQ(again.status, 153);
    // Four additions have taken place by now.
    EXPECT_EQ(sequence(), "\"DefaultAuthSequence\"=\"tul ldap\"") << "ldap once in the sequence";
}

// "hex:53,4f,..." of a binary value back into its bytes.
std::string hexBytes(const std::string& line)
{
    std::string out;
    size_t at = line.find("hex:");
    // Each byte is two digits and a comma, hence the step of 3: "53,4f" gives 0x53 and 0x4f. If
    // "hex:" is missing, at + 4 wraps round to 3, but the test of at ends the loop before anything
    // is read. The newline ends the value, so the keys after it are not taken for digits.
    for (size_t i = at + 4; at != std::string::npos && i + 1 < line.size() && line[i] != '\n'; i += 3)
        out.push_back(static_cast<char>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

TEST_F(LdapCommandsTest, TheAdministratorPasswordIsStoredScrambledOnly)
{
    // Giving the password as an option avoids the question at the terminal.
    std::vector<std::string> args = addArgs("corp", "ldap://dir", {"-t", "msad", "-b", "BOB", "-m",
                                                                   "cn=admin,dc=example", "--admin_user_password",
                                                                   "Adm1n-pw"});
    FullResult r = runFull(args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string schema = section(schemaSection("corp"));
    EXPECT_TRUE(contains(schema, "\"AdminUser\"=\"cn=admin,dc=example\"\n")) << schema;
    // Searches the entire configuration, not just the schema section, so a copy under another key
    // would be found as well.
    EXPECT_FALSE(contains(config(), "Adm1n-pw")) << "the password in the clear";
    size_t at = schema.find("\"AdminUserPassword\"=hex:");
    // Must stop the test: substr with npos as its start throws.
    ASSERT_NE(at, std::string::npos) << schema;
    std::string scrambled = hexBytes(schema.substr(at));
    using UnOb = int (*)(const char*, int, char**, int*, int);
    using Free = int (*)(void*);
    // The functions are looked up by name at run time, so nothing checks the types declared above
    // against the library; they have to agree with its real signatures.
    auto unob = realLibraryFunction<UnOb>("zelkAtUnObInCtx");
    auto release = realLibraryFunction<Free>("zelkAtFree");
    ASSERT_TRUE(unob && release);
    // The library allocates the text, so it is handed back to zelkAtFree and not to free.
    char* clear = nullptr;
    int length = 0;
    // A failure must end the test here, because the next line reads through clear.
    ASSERT_EQ(unob(scrambled.data(), static_cast<int>(scrambled.size()), &clear, &length, 0), 0);
    // Built from pointer and length, so the comparison does not depend on a closing null
    // character.
    EXPECT_EQ(std::string(clear, static_cast<size_t>(length)), "Adm1n-pw");
    release(clear);

    FullResult list = runFull({"listldapdomains"});
    // The password field is printed empty although a password is stored.
    EXPECT_TRUE(contains(list.out, "Admin User :\tcn=admin,dc=example\nAdmin User Password :\t\n")) << list.out;
    EXPECT_FALSE(contains(list.out, "Adm1n-pw"));
}

TEST_F(LdapCommandsTest, ThePasswordIsAskedAtTheTerminalOnce)
{
    // An administrator is named with -m but no password is given, which is what brings up the
    // question.
    auto p = runOnTerminal(addArgs("corp", "ldap://dir", {"-t", "msad", "-b", "BOB", "-m", "cn=admin"}));
    ASSERT_TRUE(p->waitFor("Enter password for \tcn=admin: ", 30000)) << p->transcript();
    // Typing before the echo is off would put the password into the transcript and fail the check
    // below for the wrong reason.
    ASSERT_TRUE(p->waitForEchoOff(30000)) << p->transcript();
    p->send("Typed-pw\n");
    // The program ends after a single answer, so there is no second prompt to confirm it.
    EXPECT_EQ(p->wait(), 0) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Typed-pw")) << "the terminal echoed the password";
    EXPECT_TRUE(contains(section(schemaSection("corp")), "\"AdminUserPassword\"=hex:"));

    // Taken after the first domain was stored, so it holds "corp" and must not gain "other".
    const std::string before = config();
    auto empty = runOnTerminal(addArgs("other", "ldap://dir", {"-t", "msad", "-m", "cn=admin"}));
    ASSERT_TRUE(empty->waitFor("Enter password for", 30000));
    ASSERT_TRUE(empty->waitForEchoOff(30000)) << empty->transcript();
    // A bare newline is an empty password, which is refused with 151 instead of being asked for
    // again.
    empty->send("\n");
    EXPECT_EQ(empty->wait(), 151);
    EXPECT_TRUE(contains(empty->transcript(), "Invalid password.")) << empty->transcript();
    EXPECT_EQ(config(), before) << "nothing written after an empty answer";
}

TEST_F(LdapCommandsTest, TheCACertificatesAreCopiedUnderTheServerName)
{
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    zebtest::writeFile(scratch() + "/ca.pem", pem);
    FullResult r = runFull(addArgs("corp", "ldaps://dirserver:636", {"-t", "rfc2307", "-f", scratch() + "/ca.pem"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string copyDir = profileDir() + "/certstore/trusted/pluggins/ldap";
    // The copy is named after the server, without port or ".pem", while the entry below keeps the
    // file's own name, "ca.pem".
    EXPECT_EQ(zebtest::readFile(copyDir + "/dirserver"), pem);
    // The option -A also shows names that start with a dot, so a hidden leftover would be noticed.
    EXPECT_EQ(zebtest::shellOutput("ls -A " + copyDir), "dirserver\n") << "no file left beside the copy";
    EXPECT_EQ(section(kPlugin + "\\ServerInfos\\dirserver"),
              "[" + kPlugin +
                  "\\ServerInfos\\dirserver]\n\"URL\"=\"ldaps://dirserver:636\"\n\"SSLEnabled\"=dword:00000001\n"
                  "\"SSLType\"=dword:00000000\n\"IsDefault\"=dword:00000000\n\"TrustedCACertsFile\"=\"ca.pem\"\n"
                  "\"TrustedCACertsPresent\"=dword:00000001\n");

    // A second domain of the same server shares its entry and replaces the copy.
    const std::string pem2 = "-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqgAwIBAgIV\n-----END CERTIFICATE-----\n";
    zebtest::writeFile(scratch() + "/second.pem", pem2);
    // Port 1636 instead of 636 makes no difference to the name: both URLs are cut to "dirserver".
    r = runFull(addArgs("corp2", "ldaps://dirserver:1636", {"-t", "msad", "-f", scratch() + "/second.pem"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zebtest::readFile(copyDir + "/dirserver"), pem2);
    std::string entry = section(kPlugin + "\\ServerInfos\\dirserver");
    EXPECT_TRUE(contains(entry, "\"URL\"=\"ldaps://dirserver:1636\"\n")) << entry;
    EXPECT_TRUE(contains(entry, "\"TrustedCACertsFile\"=\"second.pem\"\n")) << entry;
    // The first domain still points to the shared entry, so from now on it too is reached through
    // port 1636 and the second certificate file.
    EXPECT_EQ(section(kDomainKey + "corp"), "[" + kDomainKey + "corp]\n\"Server\"=\"dirserver\"\n");

    // An empty or missing certificates file is no copy, and nothing is written.
    zebtest::writeFile(scratch() + "/empty.pem", "");
    const std::string before = config();
    // An empty file and a missing one are answered alike.
    for (const std::string& file : {scratch() + "/empty.pem", scratch() + "/missing.pem"}) {
        r = runFull(addArgs("corp3", "ldaps://third", {"-t", "msad", "-f", file}));
        EXPECT_EQ(r.out, "Unable to copy the certificate.\t\n");
        EXPECT_EQ(r.status, 176);
    }
    // Neither the domain nor an entry for the server "third" may be left behind.
    EXPECT_EQ(config(), before);
}

// After a memory store was chosen no store directory is stored and the
// library keeps the stores in the profile's "certstore": the copy goes there.
TEST_F(LdapCommandsTest, WithAMemoryStoreTheCopyGoesWhereTheLibraryKeepsTheStores)
{
    FullResult r = runFull({"setcredstore", "-t", "memory"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The premise of this test: with a directory stored here, the place of the copy below would
    // prove nothing.
    ASSERT_TRUE(contains(config(), "\"CredentialStoreDirectory\"=\"\"\n")) << config();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    zebtest::writeFile(scratch() + "/ca.pem", pem);
    r = runFull(addArgs("corp", "ldaps://dirserver:636", {"-t", "rfc2307", "-f", scratch() + "/ca.pem"}));
    EXPECT_EQ(r.out, "Successfully added LDAP domain.\t\n");
    EXPECT_EQ(r.status, 0);
    // The same path as in the test where no store had been chosen.
    EXPECT_EQ(zebtest::readFile(profileDir() + "/certstore/trusted/pluggins/ldap/dirserver"), pem);
    EXPECT_TRUE(contains(section(kPlugin + "\\ServerInfos\\dirserver"), "\"TrustedCACertsPresent\"=dword:00000001\n"))
        << config();
}

TEST_F(LdapCommandsTest, RemovingTheLastDomainTakesLdapOutOfTheSequence)
{
    // Both domains use one server, so the check of its entry at the end covers removal of every
    // domain that refers to it.
    ASSERT_EQ(runFull(addArgs("one", "ldap://dir")).status, 0);
    ASSERT_EQ(runFull(addArgs("two", "ldap://dir")).status, 0);
    EXPECT_EQ(sequence(), "\"DefaultAuthSequence\"=\"tul ldap\"");

    FullResult r = runFull({"removeldapdomain", "-d", "One"});
    EXPECT_EQ(r.out, "Given LDAP domain does not exist.\t\n") << "names are compared exactly";
    EXPECT_EQ(r.status, 152);

    // The long form is --domainname; for addldapdomain, --domain was shown not to be one.
    r = runFull({"removeldapdomain", "--domainname", "one"});
    EXPECT_EQ(r.out, "Successfully removed LDAP domain.\t\n");
    EXPECT_EQ(r.status, 0);
    // An empty result from section() means that the section does not exist.
    EXPECT_EQ(section(schemaSection("one")), "") << "the schema section goes with the domain";
    EXPECT_EQ(section(kDomainKey + "one"), "");
    EXPECT_EQ(sequence(), "\"DefaultAuthSequence\"=\"tul ldap\"") << "another domain is left";

    r = runFull({"removeldapdomain", "-d", "two"});
    EXPECT_EQ(r.out, "Successfully removed LDAP domain.\t\n");
    EXPECT_EQ(r.status, 0);
    // Removing the first domain left "tul ldap" alone; only now do the word and the blank before
    // it go.
    EXPECT_EQ(sequence(), "\"DefaultAuthSequence\"=\"tul\"");
    EXPECT_NE(section(kPlugin + "\\ServerInfos\\dir"), "") << "the server entry stays";

    r = runFull({"removeldapdomain"});
    // The missing option gives the error and the usage line together, with the same 152 as an
    // unknown domain.
    EXPECT_EQ(r.out, "\njoqat removeldapdomain ERROR R-18-7005 Missing option -d\n\n\njoqat removeldapdomain ERROR "
                     "R-18-7152 Usage: joqat removeldapdomain -d <domain to be removed>\n\n");
    EXPECT_EQ(r.status, 152);
}

TEST_F(LdapCommandsTest, ListingShowsEveryDomainByteForByte)
{
    // No domain at all is an ordinary answer with status 0.
    FullResult r = runFull({"listldapdomains"});
    EXPECT_EQ(r.out, "\nlistldapdomains\n----------------------\n----------------------\n\nFound:\t0\n\n"
                     "\n----------------------\n\n");
    EXPECT_EQ(r.status, 0);

    // The text is no real certificate, which is enough here: the copy asks for a file that is not
    // empty and does not examine this content.
    zebtest::writeFile(scratch() + "/ca.pem", "PEM\n");
    // A password without an administrator name: nothing is asked at the terminal, and the listing
    // shows both fields empty.
    ASSERT_EQ(runFull(addArgs("corp", "ldap://dir.example", {"-t", "msad", "-b", "BOB", "-w", "pw"})).status, 0);
    ASSERT_EQ(runFull(addArgs("sec", "ldaps://dir2:636",
                              {"-c", "pa", "-a", "uid", "-q", "gid", "-x", "pg", "-y", "cn", "-z", "mu", "-k", "UID",
                               "-f", scratch() + "/ca.pem"}))
                  .status,
              0);
    r = runFull({"listldapdomains"});
    // The order is that of the additions. Only the ldaps domain has the line with the certificate
    // file, placed after "SSL Enabled". Since the second addition gives neither -b nor -p, FLAT
    // and SUB appear for it.
    EXPECT_EQ(r.out,
              "\nlistldapdomains\n----------------------\n----------------------\n\nFound:\t2\n\n"
              "Domain Name :\t\tcorp\nServer URL :\t\tldap://dir.example\nSSL Enabled :\t\tNo\n"
              "User Base DN :\t\tou=people,dc=example\nUser Object Class :\tuser\nUser Attribute :\tsAMAccountName\n"
              "User GID Attribute :\tmemberOf\nGroup Base DN :\t\tou=groups,dc=example\nGroup Object Class :\tgroup\n"
              "Group Attribute :\tcn\nGroup GID Attribute :\tcn\nGroup GID Attribute Type:\t\nAuth Type :\tBOB\n"
              "Admin User :\t\nAdmin User Password :\t\nSearch Scope :\tSUB\n\n"
              "Domain Name :\t\tsec\nServer URL :\t\tldaps://dir2:636\nSSL Enabled :\t\tYes\n"
              "CA Certificates PEM File :\tca.pem\n"
              "User Base DN :\t\tou=people,dc=example\nUser Object Class :\tpa\nUser Attribute :\tuid\n"
              "User GID Attribute :\tgid\nGroup Base DN :\t\tou=groups,dc=example\nGroup Object Class :\tpg\n"
              "Group Attribute :\tcn\nGroup GID Attribute :\tmu\nGroup GID Attribute Type:\tUID\nAuth Type :\tFLAT\n"
              "Admin User :\t\nAdmin User Password :\t\nSearch Scope :\tSUB\n\n"
              "\n----------------------\n\n");
    EXPECT_EQ(r.status, 0);

    // The command takes no such option, so it ends with the usage and lists nothing.
    r = runFull({"listldapdomains", "-x"});
    EXPECT_EQ(r.out, "\njoqat listldapdomains ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat listldapdomains "
                     "Usage: joqat listldapdomains\n\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(LdapCommandsTest, ADomainWithoutItsOwnSchemaShowsThePluginWide)
{
    // Written by hand because addldapdomain stores a schema for each domain it adds. The domain
    // "plain" has only its server, so the values have to come from the section directly below the
    // plug-in. That section has neither GroupGIDAttrType nor AdminUserPassword, and the listing
    // still ends with 0.
    profile(kBrokerProfile + "[" + kDomainKey + "plain]\n\"Server\"=\"dir\"\n[" + kPlugin +
            "\\ServerInfos\\dir]\n\"URL\"=\"ldap://dir\"\n\"SSLEnabled\"=dword:00000002\n[" + kPlugin +
            "\\AuthMechanisms\\Simple]\n\"UserAttr\"=\"wideUser\"\n\"UserGIDAttr\"=\"g\"\n\"GroupAttr\"=\"a\"\n"
            "\"GroupGIDAttr\"=\"b\"\n\"PasswordAttr\"=\"\"\n\"UserObjClass\"=\"c\"\n\"GroupObjClass\"=\"d\"\n"
            "\"AuxUserObjClass\"=\"\"\n\"AuxGroupObjClass\"=\"\"\n\"UserBaseDN\"=\"e\"\n\"GroupBaseDN\"=\"f\"\n"
            "\"AuthType\"=\"FLAT\"\n\"AdminUser\"=\"\"\n\"SearchScope\"=\"SUB\"\n");
    FullResult r = runFull({"listldapdomains"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Domain Name :\t\tplain\nServer URL :\t\tldap://dir\nSSL Enabled :\t\tNo\n"))
        << "SSLEnabled 2 reads as a flag that is not set: " << r.out;
    // The name "wideUser" occurs only in the plug-in wide section, so seeing it proves where the
    // schema was read.
    EXPECT_TRUE(contains(r.out, "User Attribute :\twideUser\n")) << r.out;
}

}  // namespace
}  // namespace joqattest

namespace joqattest {
namespace {

// Calls the function directly instead of starting the program, because the argument memory itself
// has to be inspected afterwards.
TEST(LdapPasswordArguments, BothFormsAreOverwrittenInArgv)
{
    // The two passwords stand at positions 5 and 7, one behind each form of the option. Each has
    // six characters, the length of the mask, so the overwriting fits into the strings' own
    // memory.
    std::vector<std::string> words = {"joqat", "addldapdomain", "-d", "corp", "--admin_user_password", "S3cret",
                                      "-w", "Other1", "-m", "cn=admin"};
    std::vector<char*> argv;
    // The loop must take references: a pointer into a copy would be left dangling. For the same
    // reason words may not be changed while argv is in use. The list has no closing null pointer,
    // so only the count marks its end.
    for (std::string& w : words) argv.push_back(&w[0]);
    scrubPasswordArguments("addldapdomain", static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[5], "******");
    EXPECT_STREQ(argv[7], "******");
    // Values of other options must stay readable, including the administrator's name after -m.
    EXPECT_STREQ(argv[3], "corp");
    EXPECT_STREQ(argv[9], "cn=admin");
}

}  // namespace
}  // namespace joqattest
