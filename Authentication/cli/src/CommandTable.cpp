/*
 * Keeps the command names with their handlers, sorts the names into help categories, and supplies
 * the usage, header and footer printing that handlers share. Constant tables feed global maps and
 * lists: init() loads the handlers, init_category() the category words, and init_usage() the names
 * that usage() then prints. init() has to come before init_usage(), which looks handlers up.
 * IS_BROKER has to be set before init_category() and init_usage(), since it decides which names
 * they add. usage() expects the same category that init_usage() was given.
 */
#include "CommandTable.h"

#include <stdio.h>

#include "Messages.h"
#include "OptionParser.h"

std::map<std::string, JoqHandler> joqAtCommands;
// Kept apart from joqAtCommands, and the listing tables do not name these commands, so usage()
// does not show them.
std::map<std::string, JoqHandler> joqAtHiddenCommands;
std::map<std::string, int> joqAtCategory;
// Holds the names of one category at a time, rebuilt by init_usage(). Being a map it sorts them,
// so the order within kCategoryLists does not reach the screen.
std::map<std::string, JoqHandler> joqAtUsage;
// Slots 0 to 5 run parallel to cat_names and kGroups; slot 6 holds the category words offered at
// the end of the short help.
std::vector<std::string> joqCategories[7];
const char* const cat_names[6] = {"commonly used:", "remote identity deployment:", "broker administration:",
                                  "remote administration:", "principal administration:", "others:"};
unsigned char IS_BROKER = 0;

namespace {

// The typed name need not match the function: "addprpl" runs fncreateprpl.
struct CommandEntry {
    const char* name;
    JoqHandler handler;
};

// Every registered command; NULL where the handler is not in this build.
const CommandEntry kCommands[] = {
    {"addauthsequence", fnaddauthsequence},
    {"addbrokerdomain", fnaddbrokerdomain},
    {"addldapdomain", fnaddldapdomain},
    {"addprpl", fncreateprpl},
    {"authenticate", fnauthenticate},
    {"changepasswd", fnchangepasswd},
    {"checkclockskew", fncheckclockskew},
    {"createpd", fncreatepd},
    {"createpkg", fncreatepkg},
    {"deleteauthsequence", fndeleteauthsequence},
    {"deletebrokerdomain", fndeletebrokerdomain},
    {"deletecred", fndeletecred},
    {"deleteexpiredcreds", fndeleteexpiredcreds},
    {"deleteexpiredsessions", fndeleteexpiredsessions},
    {"deletepd", fndeletepd},
    {"deleteprpl", fndeleteprpl},
    {"execpkg", fnexecpkg},
    {"exportrootcred", fnexportrootcred},
    {"getbrokeruuid", fngetbrokeruuid},
    {"importrootcred", fnimportrootcred},
    {"listldapdomains", fnlistldapdomains},
    {"listpd", fnlistpd},
    {"listpdprincipals", fnlistpdprincipals},
    {"pullbrokerattribs", fnpullbrokerattribs},
    {"pushbrokerattribs", fnpushbrokerattribs},
    {"refreshtrust", fnrefreshtrust},
    {"removeldapdomain", fnremoveldapdomain},
    {"removesessioncache", fnremovescache},
    {"removetrust", fnremovetrust},
    {"renewcredential", fnrenewcredential},
    {"resetpasswd", fnresetpasswd},
    {"restorebroker", fnrestorebroker},
    {"setbrokerlog", fnsetbrokerlog},
    {"setclockskewtolerance", fnsetclockskewtolerance},
    {"setcredstore", fnsetcredstore},
    {"setdomaindiscoveryinterval", fnsetdomaindiscoveryinterval},
    {"setexpiryintervals", fnsetexpiryintervals},
    {"setfipsmode", fnsetfipsmode},
    {"setistrelexchflag", fnsetAttribIsTRELExchangeInstalled},
    {"setloglevel", fnsetloglevel},
    {"setmaxlogfiles", fnsetmaxlogfiles},
    {"setmaxlogfilesize", fnsetmaxlogfilesize},
    {"setpd", fnsetpd},
    {"setpdr", fnsetpdr},
    {"setsecuritylevel", fnsetsecuritylevel},
    {"setsessioncacheparams", fnsetscacheparams},
    {"setsystemtrustdir", fnsetsystemtrustdir},
    {"settrustrefreshparams", fnsettrustrefreshparams},
    {"setuptrust", fnsetuptrust},
    {"showallbrokerdomains", fnshowallbrokerdomains},
    {"showalltrustedcreds", fnshowalltrustedcreds},
    {"showauthsequence", fnshowauthsequence},
    {"showbackuplist", fnshowbackuplist},
    {"showbrokerhash", fnshowbrokerhash},
    {"showbrokermode", fnshowbrokermode},
    {"showbrokers", fnshowbrokers},
    {"showbrokertag", fnshowbrokertag},
    {"showclockskewtolerance", fnshowclockskewtolerance},
    {"showcred", fnshowcred},
    {"showcredinfo", fnshowcredinfo},
    {"showcredstore", fnshowcredstore},
    {"showdomaindiscoveryinterval", fnshowdomaindiscoveryinterval},
    {"showdomains", fnshowdomain},
    {"showexpiryintervals", fnshowexpiryintervals},
    {"showfipsmode", fnshowfipsmode},
    {"showglobalplugininfo", fnshowglobalplugininfo},
    {"showistrelexchflag", fnshowAttribIsTRELExchangeInstalled},
    {"showpd", fnshowpd},
    {"showpdr", fnshowpdr},
    {"showplugininfo", fnshowplugininfo},
    {"showprpl", fnshowprpl},
    {"showrootbroker", fnshowrootbroker},
    {"showsecuritylevel", fnshowsecuritylevel},
    {"showsessioncacheparams", fnshowscacheparams},
    {"showsystemtrustdir", fnshowsystemtrustdir},
    {"showtrustrefreshparams", fnshowtrustrefreshparams},
    {"showversion", fnshowversion},
    {"updateplugin", fnupdateplugin},
    {"updateprpl", fnupdateprpl},
    {"validategroup", fnvalidategroup},
    {"validateprpl", fnvalidateprpl},
};
// Adding or dropping a row breaks the build until this number is changed too. A repeated name
// would still pass the count, and in init() its later row would win.
static_assert(sizeof kCommands / sizeof kCommands[0] == 81, "81 registered commands");

const CommandEntry kHiddenCommands[] = {
    {"showcredfile", fnshowcredfile},
};

typedef std::vector<const char*> Names;

// Listings: names on every host, then names added on a broker host.
struct CategoryList {
    // Uses the numbers stored in joqAtCategory, such as 3 for "brokeradmin"; each is one above the
    // matching index in kGroups.
    int category;
    Names anyHost;
    Names brokerHost;
};

const CategoryList kCategoryLists[] = {
    {1, {"authenticate", "setuptrust", "showcred", "showversion"}, {"addprpl", "createpd"}},
    {2, {}, {"createpkg", "execpkg", "showcredinfo"}},
    {3,
     {},
     {"createpd", "deletepd", "listpd", "setexpiryintervals", "setistrelexchflag", "setpd", "setpdr",
      "showbackuplist", "showbrokerhash", "showbrokermode", "showdomains", "showexpiryintervals",
      "showglobalplugininfo", "showistrelexchflag", "showpd", "showpdr", "showplugininfo"}},
    {5,
     {"deletecred", "renewcredential", "validategroup", "validateprpl"},
     {"addprpl", "changepasswd", "deleteprpl", "listpdprincipals", "resetpasswd", "showprpl", "updateprpl"}},
};

// Groups of the "all" listing: broker-host names first, then names on any
// host, then (list 4 only) further broker-host names.
struct Group {
    Names brokerFirst;
    Names anyHost;
    Names brokerAfter;
};

// The names appear on screen in this order, and one may stand in several groups: "renewcredential"
// is in both 3 and 4. Groups 1 and 2 hold broker-host names alone, so elsewhere they stay empty
// and usage() skips their headings.
const Group kGroups[6] = {
    {{"createpd", "addprpl"}, {"setuptrust", "showversion", "authenticate", "showcred", "importrootcred"}, {}},
    {{"createpkg", "execpkg", "showcredinfo"}, {}, {}},
    {{"createpd", "deletepd", "listpd", "setpd", "setpdr", "showbrokerhash", "setistrelexchflag", "showbrokermode",
      "showdomains", "showpd", "showpdr", "setexpiryintervals", "showbackuplist", "showglobalplugininfo",
      "showexpiryintervals", "showistrelexchflag", "showplugininfo", "listldapdomains", "addldapdomain",
      "removeldapdomain", "showrootbroker", "updateplugin", "showauthsequence", "deleteauthsequence",
      "addauthsequence", "showbrokertag"},
     {},
     {}},
    {{},
     {"createpd", "addprpl", "changepasswd", "deletecred", "deleteprpl", "listpdprincipals", "renewcredential",
      "resetpasswd", "showprpl", "updateprpl", "validateprpl", "validategroup"},
     {}},
    {{},
     {"renewcredential", "deletecred", "validateprpl", "validategroup"},
     {"addprpl", "changepasswd", "deleteprpl", "listpdprincipals", "resetpasswd", "showprpl", "updateprpl"}},
    {{},
     {"addbrokerdomain", "deletebrokerdomain", "setdomaindiscoveryinterval", "removetrust", "setsecuritylevel",
      "showdomaindiscoveryinterval", "showallbrokerdomains", "showalltrustedcreds", "showbrokers", "showcredstore",
      "setcredstore", "showsecuritylevel", "showsystemtrustdir", "setsystemtrustdir", "checkclockskew",
      "getbrokeruuid", "restorebroker", "pullbrokerattribs", "pushbrokerattribs", "setmaxlogfilesize",
      "setmaxlogfiles", "setloglevel", "setbrokerlog", "setsessioncacheparams", "showsessioncacheparams",
      "removesessioncache", "settrustrefreshparams", "showtrustrefreshparams", "refreshtrust", "exportrootcred",
      "setclockskewtolerance", "showclockskewtolerance", "deleteexpiredcreds", "deleteexpiredsessions",
      "setfipsmode", "showfipsmode"},
     {}},
};

// Slots 0 to 5 are appended to and not cleared, so a second fill would list the names twice. The
// IS_BROKER value at the first fill therefore stays in effect for the "all" listing.
bool groupsFilled = false;

// Uses find() because operator[] would insert an entry for an unknown name. Null means either no
// such command or one registered without a handler.
JoqHandler handlerOf(const std::string& name)
{
    auto it = joqAtCommands.find(name);
    return it == joqAtCommands.end() ? nullptr : it->second;
}

// A name that joqAtCommands lacks is still listed, with a null handler, as usage() reads the keys
// alone.
void addToUsage(const Names& names)
{
    for (const char* n : names) joqAtUsage[n] = handlerOf(n);
}

void append(std::vector<std::string>& list, const Names& names)
{
    list.insert(list.end(), names.begin(), names.end());
}

// Three names a row: the first padded to 24, the others to 28.
template <class Range>
void printRows(const Range& names)
{
    // Position in the current row, 0 to 2. Five names give a full row with a line end and a row of
    // two without one, so callers print the closing line end themselves.
    int column = 0;
    for (const auto& name : names) {
        printf(column == 0 ? "%-24s" : "%-28s", name.c_str());
        if (++column == 3) {
            printf("\n");
            column = 0;
        }
    }
}

// Lets printRows walk the keys of a map as it walks a vector of strings, with just the operations
// a range-for needs. It refers to the map without copying it, so the map must outlive it.
struct KeyRange {
    const std::map<std::string, JoqHandler>& map;
    struct iterator {
        std::map<std::string, JoqHandler>::const_iterator it;
        const std::string& operator*() const { return it->first; }
        iterator& operator++()
        {
            ++it;
            return *this;
        }
        bool operator!=(const iterator& o) const { return it != o.it; }
    };
    iterator begin() const { return {map.begin()}; }
    iterator end() const { return {map.end()}; }
};

}  // namespace

void init()
{
    joqAtCommands.clear();
    joqAtHiddenCommands.clear();
    for (const CommandEntry& e : kCommands) joqAtCommands[e.name] = e.handler;
    for (const CommandEntry& e : kHiddenCommands) joqAtHiddenCommands[e.name] = e.handler;
}

// Slot 6 must be cleared along with the map, or repeated calls would pile up its words. It ends as
// remoteidentity, brokeradmin, prpladmin, all on a broker host, and as all elsewhere.
void init_category()
{
    joqAtCategory.clear();
    joqCategories[6].clear();
    if (IS_BROKER) {
        joqAtCategory["remoteidentity"] = 2;
        joqAtCategory["brokeradmin"] = 3;
        joqAtCategory["prpladmin"] = 5;
        append(joqCategories[6], {"remoteidentity", "brokeradmin", "prpladmin"});
    }
    // "common" gets a number but is not put in slot 6, so the help text does not offer it.
    joqAtCategory["common"] = kCategoryCommon;
    joqAtCategory["all"] = kCategoryAll;
    joqCategories[6].push_back("all");
}

// Prepares joqAtUsage for a single category, or slots 0 to 5 for "all". Category 1 gives
// authenticate, setuptrust, showcred and showversion; a broker host adds addprpl and createpd.
void init_usage(int category)
{
    joqAtUsage.clear();
    for (const CategoryList& list : kCategoryLists) {
        if (list.category != category) continue;
        addToUsage(list.anyHost);
        if (IS_BROKER) addToUsage(list.brokerHost);
    }
    if (category != kCategoryAll || groupsFilled) return;
    for (int i = 0; i < 6; ++i) {
        if (IS_BROKER) append(joqCategories[i], kGroups[i].brokerFirst);
        append(joqCategories[i], kGroups[i].anyHost);
        if (IS_BROKER) append(joqCategories[i], kGroups[i].brokerAfter);
    }
    groupsFilled = true;
}

// Prints the grouped slots for "all" and the sorted keys of joqAtUsage otherwise. The hint about
// further categories is left out of the "all" listing, which already shows the groups.
void usage(int category)
{
    PrintI18NSimpleStringMessage(0xc000009e, "Usage:", 1);
    printf("%s ", PROGRAM_NAME.c_str());
    PrintI18NFormattedStringMessage(0xc000009f, "<command> where command is one of the following:");
    printf("\n");
    if (category == kCategoryAll) {
        for (int i = 0; i < 6; ++i) {
            if (joqCategories[i].empty()) continue;
            printf("\n%s\n", cat_names[i]);
            printRows(joqCategories[i]);
            printf("\n");
        }
    } else {
        printRows(KeyRange{joqAtUsage});
    }
    printf("\n");
    PrintI18NFormattedStringMessage(0xc00000a0, "For each command's usage, type ");
    printf("\"%s <command> --help\" \n\n", PROGRAM_NAME.c_str());
    if (category != kCategoryAll) {
        printf("For a detailed list of commands use:\t");
        printf("%s help [category] where category is one of the following:\n\t", PROGRAM_NAME.c_str());
        printRows(joqCategories[6]);
    }
    printf("\n");
}

// Adds no line end, so the synopsis or the caller has to supply one.
std::string create_usage_string(const std::string& synopsis)
{
    return "Usage: " + PROGRAM_NAME + " " + synopsis;
}

// Opens a block that printFooter() closes; a handler that returns early after this has to print
// the footer itself.
void printHeader(const std::string& title)
{
    const char* rule = "----------------------";
    printf("\n%s\n%s\n%s\n\n", title.c_str(), rule, rule);
}

void printFooter()
{
    printf("\n----------------------\n");
}

// Serves help requests and errors alike, so the 7001 in the message is no sign of the handler's
// result: help returns 0. The text must already have passed through create_usage_string().
void printUsageLine(const char* function, const std::string& usageText)
{
    PrintUMIString(7001, function, usageText.c_str(), 3);
}

// Prints without choosing a result; the caller does that, as standardFrame does with leftoverCode.
void printUnrecognizedTokens(const char* function, const std::string& usageText)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, function, "Unrecognized tokens found.", 1);
    printUsageLine(function, usageText);
}

// Follows the steps of standardFrame with one usage text and no options to read. Option errors
// return 7001 and leftovers 7002, so the version line appears only when both checks have passed.
int fnshowversion(int, char**)
{
    const char* name = "showversion";
    std::string usageText = create_usage_string("showversion");
    try {
        if (checkForHelp()) {
            printUsageLine(name, usageText);
            return 0;
        }
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        printUsageLine(name, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    printf("%s version: 6.1.12.15\n", PROGRAM_NAME.c_str());
    return 0;
}
