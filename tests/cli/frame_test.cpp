// The program frame, the command table and the listings: joqat run as a
// process, stdout and exit status compared.
#include "JoqatFixture.h"

namespace joqattest {
namespace {

// A name as long as the column or longer comes back without a blank after it. The test also keeps
// width - name.size() from wrapping round, as both are unsigned.
std::string pad(const std::string& name, size_t width)
{
    return name.size() >= width ? name : name + std::string(width - name.size(), ' ');
}

// Names three a row, as the listings print them.
std::string rows(const std::vector<std::string>& names)
{
    // Every name is padded, the last in a row too, so full lines end in blanks that the
    // comparisons need.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The first column is 24 wide and the other two 28.
        out += pad(names[i], i % 3 == 0 ? 24 : 28);
        // Only a full row gets its newline. Four names give one finished line and an open second
        // one, which the caller's next "\n" closes; after six names that same "\n" leaves an empty
        // line.
        if (i % 3 == 2) out += "\n";
    }
    return out;
}

// Both lists must be given in printed order, because the result is compared with the whole output.
std::string generalUsage(const std::vector<std::string>& common, const std::vector<std::string>& categories)
{
    return "Usage:\njoqat <command> where command is one of the following:\t\n" + rows(common) +
           "\nFor each command's usage, type \t\"joqat <command> --help\" \n\n"
           "For a detailed list of commands use:\tjoqat help [category] where category is one of the following:\n\t" +
           rows(categories) + "\n";
}

// Alphabetical, as the general usage prints it; "help all" lists its common commands in another
// order.
const std::vector<std::string> kCommonAnyHost = {"authenticate", "setuptrust", "showcred", "showversion"};
const std::string kVersion = "joqat version: 6.1.12.15\n\n";
// Printed before whatever the command line leads to, so the tests append either the closing error
// line or the usage text.
const std::string kNoLibrary =
    "\njoqat initAtHandle ERROR R-18-7115 Failed To Initialize Authentication Library.\n\n";

// The arguments leave out the program name; out is the entire expected stdout, not a part of it.
struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST_F(JoqatTest, CommandLinesGiveTheirOutputAndStatus)
{
    // No broker type has been set, so the usage offers the short common list and "all" as its only
    // category.
    const std::string usage = generalUsage(kCommonAnyHost, {"all"});
    // Errors met while the words are sorted into options carry the name populateCommandMap and end
    // with 255; those a command finds carry its own name and status. A repeated -a is a duplicate,
    // but -j may be repeated after the command. Before it, "-j x" is passed over, while "-j -j
    // showversion" gives the usage with 1. "--help" alone ends with 0, but "help" without a
    // category ends with 1.
    const Case cases[] = {
        {{"showversion"}, kVersion, 0},
        {{"showversion", "-z"},
         "\njoqat showversion ERROR R-18-7002 Unrecognized tokens found.\n\n\njoqat showversion Usage: joqat "
         "showversion\n\n",
         2},
        {{"showversion", "stray"}, "\njoqat populateCommandMap ERROR R-18-7002 Unrecognized tokens found.\n\nstray\n",
         255},
        {{"showversion", "-a", "1", "-a", "2"}, "\njoqat populateCommandMap ERROR R-18-7123 Duplicate tokens found\n\n-a\n",
         255},
        // first without a value, then with one: also a duplicate
        {{"showversion", "-a", "-a", "2"}, "\njoqat populateCommandMap ERROR R-18-7123 Duplicate tokens found\n\n-a\n",
         255},
        {{"showversion", "-h"}, "\njoqat showversion Usage: joqat showversion\n\n", 0},
        {{"showversion", "--help"}, "\njoqat showversion Usage: joqat showversion\n\n", 0},
        // a help flag with a word is the command's option error, not an abort
        {{"showversion", "-h", "word"},
         "\njoqat showversion ERROR R-18-7005 Option -h does not expect a value\n\n\njoqat showversion Usage: joqat "
         "showversion\n\n",
         1},
        {{"-j", "x", "showversion"}, kVersion, 0},
        {{"showversion", "-j", "-j"}, kVersion, 0},
        {{"-j", "-j", "showversion"}, usage, 1},
        {{}, usage, 1},
        {{"--help"}, usage, 0},
        {{"--helpful"}, usage, 0},
        {{"help"}, usage, 1},
        {{"help", "nosuch"}, usage, 1},
        {{"nosuch"}, usage, 1},
        {{"brokeradmin"}, usage, 1},
        {{"help", "brokeradmin"}, usage, 1},
        {{"help", "common"},
         "Usage:\njoqat <command> where command is one of the following:\t\n" + rows(kCommonAnyHost) +
             "\nFor each command's usage, type \t\"joqat <command> --help\" \n\n"
             "For a detailed list of commands use:\tjoqat help [category] where category is one of the following:\n\t" +
             rows({"all"}) + "\n",
         1},
        {{"common"}, usage, 1},
        {{"authenticate", "-s", "pw"}, "\njoqat authenticate ERROR R-18-7007 Missing Principal Name\n\n\n", 7},
        {{"authenticate"}, "\njoqat authenticate ERROR R-18-7007 Missing Principal Name\n\n\n", 7},
        {{"setsecuritylevel", "-l", "lowx"},
         "\njoqat setsecuritylevel ERROR R-18-7124 Invalid security level, valid values are low|medium|high\n\n\n", 124},
        {{"setsecuritylevel", "-l", "m"},
         "\nsetsecuritylevel\n----------------------\n----------------------\n\nSecurity Level:\tm\n\n"
         "----------------------\n\n",
         0},
        {{"setcredstore", "-t", "disk"},
         "\njoqat setcredstore ERROR R-18-7012 StoreType can be One of Only file|memory|registry.\n\n\n", 12},
        {{"showcred", "-b", "host1"},
         "\njoqat showcred ERROR R-18-7015 User and Domain Information Required with this option\n\n\n", 15},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        // The joined arguments only name the failing case in the messages.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.out, c.out) << "joqat " << line;
        EXPECT_EQ(r.status, c.status) << "joqat " << line;
    }
}

TEST_F(JoqatTest, WithoutTheEntryLibraryARegisteredCommandEndsWith115AndHelpStillWorks)
{
    env_["YUB_USE_LIBPATH"] = scratch();   // no libzelkat4L_t.so there
    Result r = run({"showversion"});
    // With the library missing, the command's handler is not reached: the version text is absent.
    EXPECT_EQ(r.out, kNoLibrary + "Error initialising the AT Library\n");
    EXPECT_EQ(r.status, 115);

    // An unknown command prints the same library error, yet goes on to the usage and ends with 1,
    // as it does when the library is there.
    r = run({"nosuch"});
    EXPECT_EQ(r.out, kNoLibrary + generalUsage(kCommonAnyHost, {"all"}));
    EXPECT_EQ(r.status, 1);
    r = run({"help", "all"});
    EXPECT_TRUE(contains(r.out, "commonly used:")) << r.out;
    EXPECT_EQ(r.status, 0);
}

// ACE gives joqat its strings, internet addresses and interface
// enumeration: the program needs the ACE library itself, and calls into it
// (a library named on the link line alone would pass the first check).
TEST_F(JoqatTest, TheProgramLinksAce)
{
    // JOQAT_PROGRAM is a string literal that the compiler joins with its neighbours; the single
    // quotes keep a path with blanks in one piece for the shell.
    std::string needed = zebtest::shellOutput("objdump -p '" JOQAT_PROGRAM "' | grep NEEDED");
    EXPECT_TRUE(contains(needed, "libACE")) << needed;
    // Undefined dynamic symbols are those the program takes from its libraries, so a call into ACE
    // shows up here. The -C option turns them into readable C++ names, which the checks below
    // search for.
    std::string used = zebtest::shellOutput("nm -D -C --undefined-only '" JOQAT_PROGRAM "' | grep ACE");
    EXPECT_TRUE(contains(used, "ACE::get_ip_interfaces(")) << used;
    EXPECT_TRUE(contains(used, "ACE_INET_Addr::")) << used;
}

TEST_F(JoqatTest, ProgramNameComesFromTheEnvironmentUnlessEmpty)
{
    // Set but empty counts as not set, so the output still starts with joqat.
    env_["YUB_CLI_NAME"] = "";
    EXPECT_EQ(run({"showversion"}).out, kVersion);
    env_["YUB_CLI_NAME"] = "myat";
    Result r = run({"showversion", "-z"});
    // The given name replaces joqat in all three places: both message prefixes and the usage text
    // itself.
    EXPECT_EQ(r.out,
              "\nmyat showversion ERROR R-18-7002 Unrecognized tokens found.\n\n\nmyat showversion Usage: myat "
              "showversion\n\n");
}

TEST_F(JoqatTest, ANonBrokerHostListsFourGroupsAndAdvertisesOnlyAll)
{
    Result r = run({"help", "all"});
    EXPECT_EQ(r.status, 0);
    // The same "\n\n" between groups looks different depending on the count. After five names it
    // ends the open row and leaves one empty line; after twelve, whose last row is already closed,
    // it leaves two.
    std::string expected =
        "Usage:\njoqat <command> where command is one of the following:\t\n"
        "\ncommonly used:\n" +
        rows({"setuptrust", "showversion", "authenticate", "showcred", "importrootcred"}) +
        "\n\nremote administration:\n" +
        rows({"createpd", "addprpl", "changepasswd", "deletecred", "deleteprpl", "listpdprincipals", "renewcredential",
              "resetpasswd", "showprpl", "updateprpl", "validateprpl", "validategroup"}) +
        "\n\nprincipal administration:\n" + rows({"renewcredential", "deletecred", "validateprpl", "validategroup"}) +
        "\n";
    // Only the beginning is compared, since the group "others" follows. If the output is shorter,
    // substr returns what there is and the comparison simply fails.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_FALSE(contains(r.out, "broker administration:"));
    EXPECT_FALSE(contains(r.out, "remote identity deployment:"));
    EXPECT_TRUE(contains(r.out, "\nothers:\naddbrokerdomain         deletebrokerdomain          "
                                "setdomaindiscoveryinterval  \nremovetrust"))
        << "a long name is printed whole and pushes the row on";
    EXPECT_TRUE(contains(r.out, "\nFor each command's usage, type \t\"joqat <command> --help\" \n\n\n"));
    EXPECT_FALSE(contains(r.out, "For a detailed list"));
}

TEST_F(JoqatTest, ABrokerHostOffersItsCategoriesAndListsEveryCommand)
{
    // From here on the host is a broker, which widens the common list and adds three categories
    // beside "all".
    settings("broker_type=2\n");
    Result r = run({});
    EXPECT_EQ(r.out, generalUsage({"addprpl", "authenticate", "createpd", "setuptrust", "showcred", "showversion"},
                                  {"remoteidentity", "brokeradmin", "prpladmin", "all"}));
    EXPECT_EQ(r.status, 1);

    // Listing a single category ends with 1; only "help all" ends with 0.
    r = run({"help", "remoteidentity"});
    EXPECT_TRUE(contains(r.out, rows({"createpkg", "execpkg", "showcredinfo"}))) << r.out;
    EXPECT_EQ(r.status, 1);
    // A category name also works as the first word, without "help".
    r = run({"prpladmin"});
    EXPECT_TRUE(contains(r.out, rows({"addprpl", "changepasswd", "deletecred", "deleteprpl", "listpdprincipals",
                                      "renewcredential", "resetpasswd", "showprpl", "updateprpl", "validategroup",
                                      "validateprpl"})))
        << r.out;

    r = run({"help", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\ncommonly used:\n" + rows({"createpd", "addprpl", "setuptrust", "showversion",
                                                              "authenticate", "showcred", "importrootcred"})));
    EXPECT_TRUE(contains(r.out, "\nremote identity deployment:\n"));
    EXPECT_TRUE(contains(r.out, "\nbroker administration:\ncreatepd"));
    // The same eleven names as under prpladmin, in a different order: the four that a host without
    // a broker shows come first, then the seven added on a broker.
    EXPECT_TRUE(contains(r.out, "\nprincipal administration:\n" +
                                    rows({"renewcredential", "deletecred", "validateprpl", "validategroup", "addprpl",
                                          "changepasswd", "deleteprpl", "listpdprincipals", "resetpasswd",
                                          "showprpl", "updateprpl"})));
    const char* registered[] = {
        "addauthsequence", "addbrokerdomain", "addldapdomain", "addprpl", "authenticate", "changepasswd",
        "checkclockskew", "createpd", "createpkg", "deleteauthsequence", "deletebrokerdomain", "deletecred",
        "deleteexpiredcreds", "deleteexpiredsessions", "deletepd", "deleteprpl", "execpkg", "exportrootcred",
        "getbrokeruuid", "importrootcred", "listldapdomains", "listpd", "listpdprincipals", "pullbrokerattribs",
        "pushbrokerattribs", "refreshtrust", "removeldapdomain", "removesessioncache", "removetrust",
        "renewcredential", "resetpasswd", "restorebroker", "setbrokerlog", "setclockskewtolerance", "setcredstore",
        "setdomaindiscoveryinterval", "setexpiryintervals", "setfipsmode", "setistrelexchflag", "setloglevel",
        "setmaxlogfiles", "setmaxlogfilesize", "setpd", "setpdr", "setsecuritylevel", "setsessioncacheparams",
        "setsystemtrustdir", "settrustrefreshparams", "setuptrust", "showallbrokerdomains", "showalltrustedcreds",
        "showauthsequence", "showbackuplist", "showbrokerhash", "showbrokermode", "showbrokers", "showbrokertag",
        "showclockskewtolerance", "showcred", "showcredinfo", "showcredstore", "showdomaindiscoveryinterval",
        "showdomains", "showexpiryintervals", "showfipsmode", "showglobalplugininfo", "showistrelexchflag",
        "showpd", "showpdr", "showplugininfo", "showprpl", "showrootbroker", "showsecuritylevel",
        "showsessioncacheparams", "showsystemtrustdir", "showtrustrefreshparams", "showversion", "updateplugin",
        "updateprpl", "validategroup", "validateprpl"};
    // Guards the table above against a name lost in editing; it says nothing about extra names in
    // the listing.
    EXPECT_EQ(sizeof registered / sizeof registered[0], 81u);
    // The blank or newline marks the end of the name. Without it "showpdr" would satisfy the
    // search for "showpd", and "showcredinfo" that for "showcred".
    for (const char* name : registered)
        EXPECT_TRUE(contains(r.out, std::string(name) + " ") || contains(r.out, std::string(name) + "\n")) << name;
    EXPECT_FALSE(contains(r.out, "showcredfile")) << "the hidden command is never listed";
}

TEST_F(JoqatTest, TheLibraryIsStartedOnceAndReleasedAfterTheHandlerOnly)
{
    run({"showversion"});
    // Compared whole, so a second start or any other logged call fails the test.
    EXPECT_EQ(callsLog(), "zelkAtInitEx flags=0\nzelkAtTerminate\n");
    // Emptied so that the lines of the first run cannot mix with those of the second.
    zebtest::writeFile(stateDir() + "/calls.log", "");
    run({"showversion", "stray"});
    EXPECT_EQ(callsLog(), "zelkAtInitEx flags=0\n") << "an option error ends without the release";
}

TEST_F(JoqatTest, TheLoaderAnswersZeroForAFailedReleaseSoTheHandlersStatusStands)
{
    // The loader's stub answers 0 for every release, so the status never
    // reaches the frame; the library's own failure is still called once.
    settings("terminate_result=24578\n");
    Result r = run({"showversion"});
    // Text and status are those of an ordinary run: the failing release leaves no message either.
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace joqattest
