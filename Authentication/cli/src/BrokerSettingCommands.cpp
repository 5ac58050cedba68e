// Settings of the broker installed on this host: the port-exchange flag,
// the broker mode, the domain discovery interval, the authentication
// sequence and the broker tags.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "CommandFrame.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

namespace {

// The library result that fnshowauthsequence reports as a missing sequence and not as a failure.
const int kNotFound = 24598;

// The port exchange is always installed with the broker.
bool isTRELInSCM()
{
    return true;
}

// Shared by the show and the set command so that both word the interval alike. An interval of 0
// means discovery is off and is printed as "Disabled".
void printInterval(int seconds)
{
    PrintI18NFormattedStringMessage(0xC0000120, "Domain discovery interval (in seconds) :");
    if (seconds == 0) {
        PrintI18NFormattedStringMessage(0xC0000121, "Disabled");
        printf("\n");
    } else {
        printf("%u\n\n", static_cast<unsigned>(seconds));
    }
}

}  // namespace

int fnshowAttribIsTRELExchangeInstalled(int, char**)
{
    const char* name = "showistrelexchflag";
    // The command has no options, so its bare name serves as short and long usage and the callback
    // takes nothing. Any further token is a leftover and ends with 7002.
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    int flag = 0;
    if (zelkAtGetAttribIsTRELExchangeInstalled(at_handle, &flag) != 0) {
        errorLine(0xC00000CF, 7144, name, "Failed to get the IsTRELExchangeInstalled flag.");
        return 7144;
    }
    printHeader(name);
    labelLine(0x400000D1, "Is TREL exchange installed flag :", std::to_string(flag));
    printFooter();
    return 0;
}

int fnsetAttribIsTRELExchangeInstalled(int, char**)
{
    const char* name = "setistrelexchflag";
    const std::string shortUsage = "setistrelexchflag [-e | -d ]";
    const std::string longUsage = "setistrelexchflag [-e | -d]\nParameters\n-e,--enable enable the TREL exchange "
                                  "flag\n-d,--disable disable the TREL exchange flag";
    bool enable = false, disable = false;
    if (helpLeniently()) {
        printUsageLine("setistrelexchangeflag", create_usage_string(longUsage));
        return 0;
    }
    enable = takeFlagLeniently("-e", "--enable");
    // -d is looked for when -e is absent. With "-e -d" the -d therefore stays unconsumed and the
    // leftover check refuses the pair.
    if (!enable) disable = takeFlagLeniently("-d", "--disable");
    // Giving neither flag is refused as well, with the same message and code as leftover tokens,
    // so value below always reflects an explicit choice.
    if (allCommandsConsumed() != 0 || (!enable && !disable)) {
        printUnrecognizedTokens(name, create_usage_string(shortUsage));
        return 7002;
    }
    int value = enable ? 1 : 0;
    // Evaluated left to right: the installation check applies when enabling, and the library is
    // called unless that check has failed. Disabling goes straight to the library.
    if ((enable && !isTRELInSCM()) || zelkAtSetAttribIsTRELExchangeInstalled(at_handle, value) != 0) {
        errorLine(0xC00000D0, 7145, name, "Failed to set the IsTRELExchangeInstalled flag.");
        return 7145;
    }
    printHeader(name);
    labelLine(0x400000D2, "Set TREL exchange installed flag to :", std::to_string(value));
    printFooter();
    return 0;
}

int fnshowbrokermode(int, char**)
{
    const char* name = "showbrokermode";
    const std::string usageText = "showbrokermode [-t]";
    const std::string longUsage = "showbrokermode [-t]\nParameters\n-t, --text display the broker mode in text";
    bool text = false;
    if (helpLeniently()) {
        printUsageLine(name, create_usage_string(longUsage));
        return 0;
    }
    // Consumed before the leftover check, which would otherwise reject it.
    text = takeFlagLeniently("-t", "--text");
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, create_usage_string(usageText));
        return 7002;
    }
    AtAllocPtr<zelkat_authbroker_attribs_t> attribs;
    if (zelkAtGetAuthBrokerAttribs(at_handle, &attribs) != 0 || !attribs.get()) {
        PrintI18NFormattedStringMessage(0xC00000D9, "Failed to get broker attributes.");
        return 7149;
    }
    // Indexed by the mode number: 0 is not configured, 1 the authentication broker, 2 the root
    // broker and 3 both. A new mode needs a new text here and a new bound in the test below.
    const char* const modes[4] = {"Not Configured", "AB", "Root", "Root+AB"};
    // As an unsigned number a negative mode becomes very large, so the single test mode < 4 guards
    // both ends of the table. A mode outside it is printed as a number even with -t.
    unsigned mode = static_cast<unsigned>(attribs->mode);
    printHeader(name);
    PrintI18NFormattedStringMessage(0x400000DB, "Broker Mode is :");
    if (!text)
        printf("%u\n", mode);
    else if (mode < 4)
        printf("%s\n", modes[mode]);
    else
        printf("%u\n", mode);
    printFooter();
    return 0;
}

int fnshowdomaindiscoveryinterval(int, char**)
{
    const char* name = "showdomaindiscoveryinterval";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    int seconds = 0;
    // The out value is used after a result of 0; any other result ends with 7165 before a header
    // is printed.
    if (zelkAtGetDomainDiscoveryInterval(at_handle, &seconds) != 0) {
        errorLine(0xC000011E, 7165, name, "Failed to get the domain discovery interval.");
        return 7165;
    }
    printHeader(name);
    printInterval(seconds);
    printFooter();
    return 0;
}

int fnsetdomaindiscoveryinterval(int, char**)
{
    const char* name = "setdomaindiscoveryinterval";
    std::string text;
    // Both spellings of the option are accepted, the long one being tried first by name.
    int rc = standardFrame(name, "setdomaindiscoveryinterval  --interval <interval in seconds>",
                           "setdomaindiscoveryinterval  -i <interval in seconds>\nParameters\n-i,--interval <interval "
                           "in seconds>",
                           7002, [&] { takeRequired("--interval", "-i", text); });
    if (rc >= 0) return rc;
    int seconds = atoi(text.c_str());
    if (zelkAtSetDomainDiscoveryInterval(at_handle, seconds) != 0) {
        errorLine(0xC000011F, 7166, name, "Failed to set the domain discovery interval.");
        return 7166;
    }
    printHeader(name);
    // Shows the number just handed to the library; it is not read back.
    printInterval(seconds);
    printFooter();
    return 0;
}

int fnshowauthsequence(int, char**)
{
    const char* name = "showauthsequence";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<char> sequence;
    rc = zelkAtGetAuthSequence(at_handle, &sequence);
    // Tested ahead of the general failure below, which would otherwise swallow it. The library's
    // code is returned, so a calling script can tell the two apart.
    if (rc == kNotFound) {
        PrintI18NFormattedStringMessage(0x4000015D, "Authentication Sequence not found.");
        return rc;
    }
    // A null or empty sequence is treated like a failed call, so the label below is not printed
    // with nothing after it.
    if (rc != 0 || !sequence.get() || !*sequence.get()) {
        PrintI18NFormattedStringMessage(0x4000015C, "Failed Authentication Sequence Command.");
        return rc;
    }
    printHeader(name);
    labelLine(0x40000159, "Authentication Sequence is :", sequence.get());
    printFooter();
    return 0;
}

namespace {

// Common body of adding and deleting. The two option forms feed both the parser and the usage
// text, so they cannot drift apart: "addauthsequence" with "-a" gives "addauthsequence -a <plugin
// name>".
int changeAuthSequence(const char* name, const char* longForm, const char* shortForm, bool add)
{
    const std::string synopsis = std::string(name) + " " + shortForm + " <plugin name>";
    const std::string longUsage = synopsis + "\nParameters\n" + shortForm + "," + longForm + " <Plugin Name>\n";
    std::string names;
    int rc = standardFrame(name, synopsis, longUsage, 7002, [&] { takeRequired(longForm, shortForm, names); });
    if (rc >= 0) return rc;
    // The text goes to the library as typed, without splitting or checking here; add alone picks
    // the call.
    rc = add ? zelkAtSetAuthSequence(at_handle, names.c_str()) : zelkAtDeleteAuthSequence(at_handle, names.c_str());
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0x4000015C, "Failed Authentication Sequence Command.");
        // Returns the library's own code, unlike the interval and flag commands, which map a
        // failure to a fixed 71xx number.
        return rc;
    }
    printHeader(name);
    if (add)
        PrintI18NFormattedStringMessage(0x4000015B, "Authentication Sequence added.");
    else
        PrintI18NFormattedStringMessage(0x4000015A, "Plugin Name deleted from Authentication Sequence.");
    printFooter();
    return 0;
}

}  // namespace

int fnaddauthsequence(int, char**)
{
    return changeAuthSequence("addauthsequence", "--add", "-a", true);
}

int fndeleteauthsequence(int, char**)
{
    return changeAuthSequence("deleteauthsequence", "--delete", "-d", false);
}

int fnshowbrokertag(int, char**)
{
    const char* name = "showbrokertag";
    const std::string usageText = create_usage_string("showbrokertag {-a | -r }");
    const std::string longUsage = create_usage_string(
        "showbrokertag {-a | -r }\nParameters\n-a,--ab show Authentication Broker's tag\n-r,--rb show Root Broker's "
        "tag");
    if (helpLeniently()) {
        PrintUMIString(7001, name, longUsage.c_str(), 1);
        return 0;
    }
    bool ab = takeFlagLeniently("-a", "--ab");
    // -r is consumed when -a is absent, so at most one of the two is true, and "-a -r" ends as an
    // unrecognized token.
    bool rb = !ab && takeFlagLeniently("-r", "--rb");
    if (allCommandsConsumed() != 0) {
        errorLine(0xC0000001, 7002, name, "Unrecognized tokens found.");
        PrintUMIString(7001, name, usageText.c_str(), 1);
        return 7002;
    }
    // Comes after the leftover check, so this is the case of a command given without any option.
    // It returns 1, not 7002.
    if (!ab && !rb) {
        PrintUMIString(7001, name, usageText.c_str(), 1);
        return 1;
    }
    int present = 0;
    AtAllocPtr<char> tag;
    // Either call reports presence separately from success: a result of 0 with present at 0 means
    // the query worked and there is no tag.
    int rc = rb ? zelkAtGetRootBrokerTag(at_handle, &present, &tag) : zelkAtGetAuthBrokerTag(at_handle, &present, &tag);
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0xC0000176, "Failed to get requested broker tag.");
        printf("\n");
        return 7177;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xC0000177, "Requested Broker Tag is :");
    // Both conditions are needed, since a null tag must not reach printf. An absent tag prints
    // "Not Present." and still returns 0.
    if (present && tag.get()) {
        printf("%s\n", tag.get());
    } else {
        PrintI18NFormattedStringMessage(0xC0000178, "Not Present.");
        printf("\n");
    }
    printFooter();
    return 0;
}
