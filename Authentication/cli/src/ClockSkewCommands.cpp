// Single questions to a broker or the credential manager: checkclockskew,
// showclockskewtolerance, setclockskewtolerance, getbrokeruuid,
// validateprpl, validategroup, and showcredmgrinfo (reached only by a
// direct call).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CommandFrame.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

namespace {

// These are library result codes, separate from the 70xx and 71xx numbers the handlers print.
// kClockSkew means the comparison worked and found a difference, so it must not fall into the
// general failure branch.
const int kClockSkew = 24667;
const int kNoSuchPrincipal = 24635;
const int kNotSupported = 24577;

}  // namespace

// Answers in three ways: 0 for no skew, kClockSkew itself (24667, not the printed 7156) for a
// skew, and -1 for other results. With "--silent yes" the caller has just this number to go by, so
// the three must stay distinct.
int fncheckclockskew(int, char**)
{
    const char* name = "checkclockskew";
    const std::string shortUsage = "checkclockskew -b <host> [-s yes]\n";
    const std::string longUsage = "checkclockskew -b <host> [-s yes]\nParameters\n-b,--broker broker host\n-s,--silent "
                                  "yes - no output displayed";
    std::string brokerText, silentText;
    int rc = standardFrame(name, shortUsage, longUsage, 7002, [&] {
        takeRequired("--broker", "-b", brokerText);
        // Errors of the silent option (a missing value too) are dropped.
        if (consumeOptCmdOptValue("--silent", silentText) == 2) consumeOptCmdOptValue("-s", silentText);
    });
    // The frame gives -1 to go on. Zero has to return as well, because it stands for help already
    // printed.
    if (rc >= 0) return rc;
    // The match is exact, so "YES" leaves the output on. The value is consulted after the frame
    // has run, so help and option errors are printed even in silent mode.
    bool silent = silentText == "yes";
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    rc = zelkAtCheckClockSkew(at_handle, broker.get());
    if (!silent) printHeader("Checking ClockSkew");
    if (rc == kClockSkew) {
        if (!silent) {
            PrintI18NFormattedStringUMIMessage(0xc00000dc, 7156, name,
                                               "Clock skew detected; sync up date/time with this machine and ", 1);
            printf("%s\n", broker.get() ? orEmpty(broker->host) : "");
            printFooter();
        }
        return kClockSkew;
    }
    if (rc == 0) {
        if (!silent) {
            PrintI18NFormattedStringMessage(0x40000116, "No Clock Skew detected");
            printFooter();
        }
        return 0;
    }
    if (!silent) {
        PrintI18NFormattedStringMessage(0xc0000126, "Failed to fetch time from broker");
        printFooter();
    }
    return -1;
}

// Reads no options, so anything beyond a help request counts as leftover and returns 7002. The
// header waits until the value has been fetched, so a failure shows its message alone.
int fnshowclockskewtolerance(int, char**)
{
    const char* name = "showclockskewtolerance";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    int seconds = 0;
    if (zelkAtGetClockSkewTolerance(at_handle, &seconds) != 0) {
        PrintI18NSimpleStringMessage(0xc000011d, "Unable to retrieve the Clock Skew Tolerance.", 1);
        return 7164;
    }
    printHeader(name);
    labelLine(0x4000011b, "Clock Skew Tolerance : ", std::to_string(static_cast<unsigned>(seconds)));
    printFooter();
    return 0;
}

// Walks the steps of standardFrame itself and prints errors as plain lines. Leftovers are checked
// before the value, so "-t abc extra" ends as an unrecognized token (7002), not as a bad value
// (7001).
int fnsetclockskewtolerance(int, char**)
{
    const char* name = "setclockskewtolerance";
    const std::string usageText = create_usage_string("setclockskewtolerance -t < clock skew tolerance >");
    const std::string longUsage = create_usage_string(
        "setclockskewtolerance -t < clock skew tolerance >\nParameters\n-t,--tolerance Clock Skew Tolerance in "
        "seconds");
    std::string text;
    try {
        if (checkForHelp()) {
            printUsageLine(name, longUsage);
            return 0;
        }
        // A result of 1 means -t was absent; the long form is then required, and its absence
        // throws and ends in 7001. If both forms are given, --tolerance stays unread and is caught
        // as a leftover.
        if (consumeOptionalCommandOption("-t", text) == 1) consumeCommandOption("--tolerance", text);
    } catch (const JoqCliException& e) {
        printf("%s\n%s\n", e.getMessage().c_str(), usageText.c_str());
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", 1);
        printf("%s\n", usageText.c_str());
        return 7002;
    }
    long seconds = 0;
    // The upper limit is the largest 32-bit int, so the cast below cannot lose digits. "300"
    // passes as 300, while "-5", an empty value and "2147483648" are refused before the library is
    // called.
    if (!toLongChecked(text, 0, 0x7fffffff, seconds)) {
        PrintI18NSimpleStringMessage(0xc00000bc, "Invalid value for -t or --tolerance option.", 1);
        printf("%s\n", usageText.c_str());
        return 7001;
    }
    int rc = zelkAtSetClockSkewTolerance(at_handle, static_cast<int>(seconds));
    printHeader(name);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xc000011c, "Cannot Set Clock Skew Tolerance.", 1);
        printFooter();
        return 7163;
    }
    PrintI18NFormattedStringMessage(0x40000130, "Set Clock Skew Tolerance succeeded");
    printFooter();
    return 0;
}

// Returns 0 when the broker's UUID was obtained and 1 when it was not. Leftovers return -1 here,
// which standardFrame could not pass on, since its own -1 tells the handler to continue.
int fngetbrokeruuid(int, char**)
{
    const char* name = "getbrokeruuid";
    const std::string shortUsage = "getbrokeruuid -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]\n";
    const std::string longUsage = shortUsage + "Parameters\n-b,--broker BrokerName:Port (or) "
                                               "BrokerName:TRELPort:TRELServiceID\n";
    std::string brokerText;
    std::string usageText = create_usage_string(shortUsage);
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(longUsage));
            return 0;
        }
        takeRequired("--broker", "-b", brokerText);
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        printUsageLine(name, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        errorLine(0xc0000001, 7002, name, "Unrecognized tokens found.");
        return -1;
    }
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    AtAllocPtr<char> uuid;
    zelkAtGetBrokerUuid(at_handle, broker.get(), &uuid);
    printHeader("Getting BrokerUuid");
    int result = 0;
    if (uuid.get()) {
        printf("%s\n", uuid.get());
    } else {
        PrintI18NFormattedStringMessage(0xc0000134, "Error fetching Broker Uuid, check broker is up/reachable\n");
        result = 1;
    }
    printFooter();
    return result;
}

// Keeps an unknown principal (7043) apart from other failures (7046). Header, details and footer
// are printed on success alone.
int fnvalidateprpl(int, char**)
{
    const char* name = "validateprpl";
    const std::string shortUsage = "validateprpl -p <principal name> [-d <domain type:domain name>] [-b "
                                   "<host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]";
    const std::string longUsage =
        "validateprpl -p <principal name> [-d <domain type:domain name> -b "
        "<host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\nParameters\n-d,--domain DomainType:DomainName\n-p,--prplname "
        "PrincipalName\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n";
    std::string userText, domainText, prplText, brokerText;
    int rc = standardFrame(name, shortUsage, longUsage, 7002, [&] {
        // -u carries both values in one text: part 0 becomes the principal and part 2 the domain.
        // -p and -d are then not read, so giving them as well leaves tokens over and ends in 7002.
        if (takeOptional("-u", "--userinfo", userText)) {
            parseUserInfo(userText, prplText, 0);
            parseUserInfo(userText, domainText, 2);
        } else {
            takeOptional("--domain", "-d", domainText);
            takeRequired("--prplname", "-p", prplText);
        }
        takeOptional("--broker", "-b", brokerText);
    });
    if (rc >= 0) return rc;
    zelkat_userinfo_t user;
    // Zeroing first means that fields this command does not set reach the library as zero or null.
    memset(&user, 0, sizeof user);
    parseAndAssignDomain(&user.domain, domainText);
    // The structure borrows the string's own buffer, so prplText must stay alive and unchanged
    // until the library call returns. Element 0 exists even in an empty string, where it is the
    // terminator.
    user.name = &prplText[0];
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    if (!brokerText.empty()) parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    AtAllocPtr<zelkat_prpl_details_t> details;
    rc = zelkAtValidatePrpl(at_handle, &user, broker.get(), &details);
    if (rc == kNoSuchPrincipal) {
        PrintUMIString(7043, name, "The principal or group does not exist", 1);
        return 7043;
    }
    // A zero result without details also counts as failure, because the lines below read through
    // the pointer.
    if (rc != 0 || !details.get()) {
        PrintUMIString(7046, name, "Failed to Validate Principal", 1);
        return 7046;
    }
    printHeader(name);
    printf("Validated Principal %s\n", orEmpty(details->fullname));
    printf("Details: \n");
    // The broker reports a locked flag; the line shows whether the principal is enabled.
    printf("Enabled: %d\n", details->locked ? 0 : 1);
    printf("Group Count: %d\n", details->ngroups);
    for (int i = 0; i < details->ngroups; ++i) printf("Group Name: %s\n", orEmpty(details->groups[i]));
    printFooter();
    return 0;
}

// The group counterpart of fnvalidateprpl, with 7042 for an unknown group and 7044 for other
// failures. It has no combined -u form and prints just the full name.
int fnvalidategroup(int, char**)
{
    const char* name = "validategroup";
    const std::string shortUsage = "validategroup -g <group name> [-d <domain type:domain name>] [-b "
                                   "<host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\n";
    const std::string longUsage =
        "validategroup -g <group name> [-d <domain type:domain name> -b "
        "<host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\nParameters\n-g,--groupname GroupName\n-d,--domain "
        "DomainType:DomainName\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n";
    std::string groupText, domainText, brokerText;
    int rc = standardFrame(name, shortUsage, longUsage, 7002, [&] {
        takeRequired("--groupname", "-g", groupText);
        takeOptional("--domain", "-d", domainText);
        takeOptional("--broker", "-b", brokerText);
    });
    if (rc >= 0) return rc;
    zelkat_groupinfo_t group;
    memset(&group, 0, sizeof group);
    parseAndAssignDomain(&group.domain, domainText);
    // Borrowed like the principal name: groupText owns the characters and has to outlive the call.
    group.groupname = &groupText[0];
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    // Runs even when no broker was given, unlike in fnvalidateprpl, so here the parser settles
    // what an empty text means.
    parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    AtAllocPtr<zelkat_group_details_t> details;
    rc = zelkAtValidateGroup(at_handle, &group, broker.get(), &details);
    if (rc == kNoSuchPrincipal) {
        PrintUMIString(7042, name, "The principal or group does not exist", 1);
        return 7042;
    }
    if (rc != 0 || !details.get()) {
        PrintUMIString(7044, name, "Failed to Validate Group", 1);
        return 7044;
    }
    printHeader(name);
    printf("Validated Group %s\n", orEmpty(details->fullname));
    printFooter();
    return 0;
}

// Reports through its result: success prints nothing and gives 0, while a failed query prints a
// message and gives -1, with one more line for kNotSupported.
int fnshowcredmgrinfo(int, char**)
{
    const std::string usageText = create_usage_string("showcredmgrinfo");
    if (checkForHelp()) {
        printf("%s\n", usageText.c_str());
        return 0;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", 1);
        printf("%s\n", usageText.c_str());
        return 7002;
    }
    void* info = nullptr;
    int rc = zelkAtCredMgrGetUpdateInfo(at_handle, &info);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xc0000018, "Error Getting Credential Manager Update Information", 1);
        if (rc == kNotSupported) printf("The CLI is not currently supported\n");
        return -1;
    }
    // The block comes from the library, so it goes back through zelkAtFree and not through free or
    // delete.
    if (info) zelkAtFree(info);
    return 0;
}
