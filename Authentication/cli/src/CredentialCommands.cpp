// The credentials of the caller's profile store: showcred, deletecred,
// deleteexpiredcreds, renewcredential and the unlisted showallcred walk.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CommandTable.h"
#include "CredentialDisplay.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"

namespace {

// Added to a synopsis only for the help text; the error ends print the synopsis alone.
const char kParameters[] =
    "\nParameters\n-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
    "-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n";
const char kShowcredSynopsis[] =
    "showcred [ -d <domain type:domain name> [-p <principal name> [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]]]";
const char kDeletecredSynopsis[] =
    "deletecred -d <domain type:domain name> [-p <principal name> [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]]";
const char kRenewSynopsis[] =
    "renewcredential -d <domain type:domain name> -p <principal name> "
    "-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]";

// What the credential commands select by.
struct Selection {
    // After fill(), user.name points into principal, so principal must not be changed or outlived
    // by the record from then on.
    std::string userinfo, domain, principal, broker;
    zelkat_userinfo_t user;
    AtAllocPtr<zelkat_brokerinfo_t> brokerRecord;

    // Zeroed so that a part that was not given stays NULL, which matches() reads as "no
    // condition".
    Selection() { memset(&user, 0, sizeof user); }
    // Wipes the combined user option on each return path of the handlers, since they hold the
    // Selection as a local.
    ~Selection() { wipeString(userinfo); }

    // The user record (principal, domain) and the broker record.
    void fill()
    {
        // Empty strings are skipped rather than assigned, which keeps their fields NULL instead of
        // pointing to empty text.
        if (!principal.empty()) user.name = &principal[0];
        if (!domain.empty()) parseAndAssignDomain(&user.domain, domain);
        if (!broker.empty()) parseAndAssignBrokerInfo(broker, &brokerRecord, nullptr, nullptr, nullptr, nullptr);
    }
};

// A list of credentials from the library, released with its texts.
struct CredentialList {
    zelkat_credential_t* items = nullptr;
    int count = 0;
    ~CredentialList()
    {
        // Depends on the pointer alone, not on count or the result of the call, so a list handed
        // out by a failing call is released too.
        if (items) zelkAtFree(items);
    }
};

// When both forms are given, the second stays unconsumed.
void takeEither(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeOptionalCommandOption(second, value);
}

// Either spelling will do, but the second look-up uses the required form, so its exception reaches
// the handler's catch and ends the command with 7001.
void takeRequired(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeCommandOption(second, value);
}

// Dropped silently when given without a value.
void takeLenient(const char* first, const char* second, std::string& value)
{
    std::string v;
    int rc = consumeOptCmdOptValue(first, v);
    // Only result 2 moves on to the second spelling. Any other nonzero result leaves value
    // untouched, and the command goes on as if the option had not been given.
    if (rc == 2) rc = consumeOptCmdOptValue(second, v);
    if (rc == 0) value = v;
}

// Errors count as the option not being given.
void takeIgnoringErrors(const char* first, const char* second, std::string& value)
{
    // An exception from the first spelling also skips the second; whatever then stays unconsumed
    // is found by the handler's leftover check.
    try {
        takeEither(first, second, value);
    } catch (const JoqCliException&) {
    }
}

void optionError(const char* name, const JoqCliException& e, const std::string& usageText)
{
    PrintUMIString(7005, name, e.getMessage().c_str(), 1);
    printUsageLine(name, usageText);
}

void errorGettingCredentials(const char* name)
{
    PrintI18NSimpleStringUMIMessage(0xc0000011, 7003, name, "Error Getting credentials.", 1);
}

void extractFailed(const char* name)
{
    PrintI18NSimpleStringUMIMessage(0xc000007a, 7016, name, "Failed to Extract Credential Details", 1);
}

void printFound(int count)
{
    PrintI18NFormattedStringMessage(0xc0000044, "Found:");
    printf("%d\n", count);
}

// Prints one credential; false when its details cannot be extracted.
bool printOne(zelkat_credential_t credential)
{
    AtAllocPtr<zelkat_credential_details_t> details;
    // A successful call that delivers no details counts as a failure as well, because
    // printCredentials dereferences the pointer without checking it.
    if (zelkAtExtractInfo(at_handle, credential, &details) != 0 || !details.get()) return false;
    printCredentials(details.get(), credential);
    return true;
}

// Conditions that are NULL are skipped and the given ones must all hold. The broker takes no part.
// Name and domain type must be equal to the letter, while domain names are compared up to the "@":
// "lab@one" matches "lab@two".
bool matches(const zelkat_credential_details_t* d, const Selection& s)
{
    const zelkat_userinfo_t* u = d->userinfo;
    // False when either side is NULL, so a credential that lacks a field never meets a condition
    // on it.
    auto same = [](const char* a, const char* b) { return a && b && strcmp(a, b) == 0; };
    if (s.user.name && !(u && same(u->name, s.user.name))) return false;
    if (s.user.domain.domaintype && !(u && same(u->domain.domaintype, s.user.domain.domaintype))) return false;
    if (s.user.domain.domainname &&
        !(u && u->domain.domainname && normalized_compare(u->domain.domainname, s.user.domain.domainname)))
        return false;
    return true;
}

int showAll(const char* name)
{
    CredentialList list;
    if (zelkAtGetMyCredentials(at_handle, &list.items, &list.count) != 0) {
        errorGettingCredentials(name);
        return 7003;
    }
    printHeader(name);
    // The count is printed before the details are extracted. If the third of five fails, "Found:"
    // 5 and two blocks are already out, and the command ends with 7016 and no footer.
    printFound(list.count);
    for (int i = 0; i < list.count; ++i) {
        if (!printOne(list.items[i])) {
            extractFailed(name);
            return 7016;
        }
    }
    printFooter();
    return 0;
}

// The user's credentials asked for directly; -1 when none were found.
int showDirect(const char* name, Selection& s)
{
    CredentialList list;
    int rc = zelkAtGetCredentials(at_handle, &s.user, s.brokerRecord.get(), &list.items, &list.count);
    // A library error and an empty list both give -1 and print nothing, so fnshowcred can still
    // try the filter without a stray header.
    if (rc != 0 || list.count < 1) return -1;
    printHeader(name);
    printFound(list.count);
    // Unlike in showAll, a credential whose details cannot be extracted is passed over and the
    // result stays 0.
    for (int i = 0; i < list.count; ++i) printOne(list.items[i]);
    printFooter();
    return 0;
}

int showFiltered(const char* name, const Selection& s)
{
    CredentialList list;
    if (zelkAtGetMyCredentials(at_handle, &list.items, &list.count) != 0) {
        errorGettingCredentials(name);
        return 7003;
    }
    printHeader(name);
    if (list.count < 1) {
        printFound(0);
        printFooter();
        return 0;
    }
    // Two passes are needed because the number found is printed above the blocks. The first
    // collects the indexes that match, the second extracts and prints them: if items 1 and 3 of
    // four match, "Found:" shows 2 and then those two follow.
    std::vector<int> chosen;
    for (int i = 0; i < list.count; ++i) {
        AtAllocPtr<zelkat_credential_details_t> details;
        // One credential that cannot be read ends the command, even if it would not have matched,
        // since that cannot be told without its details.
        if (zelkAtExtractInfo(at_handle, list.items[i], &details) != 0 || !details.get()) {
            extractFailed(name);
            return 7016;
        }
        if (matches(details.get(), s)) chosen.push_back(i);
    }
    printFound(static_cast<int>(chosen.size()));
    for (int i : chosen) {
        if (!printOne(list.items[i])) {
            extractFailed(name);
            return 7016;
        }
    }
    printFooter();
    return 0;
}

}  // namespace

int fnshowcred(int, char**)
{
    const char* name = "showcred";
    std::string usageText = create_usage_string(kShowcredSynopsis);
    Selection s;
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(std::string(kShowcredSynopsis) + kParameters));
            return 0;
        }
    } catch (const JoqCliException& e) {
        optionError(name, e, usageText);
        return 7001;
    }
    // An error in the user option is answered here like an unrecognized token, with 7002, where
    // deletecred and renewcredential give 7001.
    try {
        takeEither("-u", "--userinfo", s.userinfo);
    } catch (const JoqCliException&) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    if (!s.userinfo.empty()) {
        // Principal and domain are read in this order, and a parse error keeps what was set before
        // it. The principal may therefore be there without the domain, and the cases below decide
        // by what is filled.
        try {
            parseUserInfo(s.userinfo, s.principal, 0);
            parseUserInfo(s.userinfo, s.domain, 2);
        } catch (const JoqCliException&) {
        }
    } else {
        // Reached only without the user option. With it, --domain and --prplname are not consumed
        // and end as leftovers with 7002.
        takeLenient("--domain", "-d", s.domain);
        takeLenient("--prplname", "-p", s.principal);
    }
    takeLenient("--broker", "-b", s.broker);
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }

    // Has to come before the localhost test, which reads the domain type from the filled record
    // rather than from the option text.
    s.fill();
    // The order of the cases matters: nothing given lists all of the caller's credentials, and a
    // broker alone is then refused with 7015.
    if (s.domain.empty() && s.principal.empty() && s.broker.empty()) return showAll(name);
    if (s.domain.empty() && s.principal.empty()) {
        PrintI18NSimpleStringUMIMessage(0xc0000079, 7015, name, "User and Domain Information Required with this option",
                                        1);
        return 7015;
    }
    bool localhost = s.user.domain.domaintype && strcmp(s.user.domain.domaintype, "localhost") == 0;
    // The library is asked directly when both domain and principal are known, or for a localhost
    // domain even without a principal. Other selections, such as a principal alone, go straight to
    // the filter.
    if ((!s.domain.empty() && !s.principal.empty()) || localhost) {
        int rc = showDirect(name, s);
        // A result of -1 falls through to the filter over the caller's own list, where the domain
        // name is compared only up to the "@" and the broker is ignored.
        if (rc >= 0) return rc;
    }
    return showFiltered(name, s);
}

int fndeletecred(int, char**)
{
    const char* name = "deletecred";
    std::string usageText = create_usage_string(kDeletecredSynopsis);
    Selection s;
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(std::string(kDeletecredSynopsis) + kParameters));
            return 0;
        }
        takeEither("-u", "--userinfo", s.userinfo);
        if (!s.userinfo.empty()) {
            // The principal is optional here, so an error in reading it is dropped. The domain is
            // not: its parse error goes to the outer catch and ends with 7001.
            try {
                parseUserInfo(s.userinfo, s.principal, 0);
            } catch (const JoqCliException&) {
            }
            parseUserInfo(s.userinfo, s.domain, 2);
        } else {
            takeRequired("--domain", "-d", s.domain);
            // An error in the principal or broker option does not stop the command by itself; the
            // selection then simply lacks that part.
            takeIgnoringErrors("--prplname", "-p", s.principal);
        }
        takeIgnoringErrors("--broker", "-b", s.broker);
    } catch (const JoqCliException& e) {
        optionError(name, e, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    s.fill();
    CredentialList list;
    // The list is fetched before deleting because the delete call reports no number. It also lets
    // an empty selection end with "Not Found" before the store is changed.
    if (zelkAtGetCredentials(at_handle, &s.user, s.brokerRecord.get(), &list.items, &list.count) != 0) {
        errorGettingCredentials(name);
        return 7003;
    }
    if (list.count < 1) {
        PrintI18NSimpleStringUMIMessage(0xc0000046, 7003, name, "Credential(s) Not Found", 1);
        return 7003;
    }
    // Must get the same user and broker records as the look-up above, or the count printed below
    // would describe another selection.
    if (zelkAtDeleteCredentialsFromStore(at_handle, &s.user, s.brokerRecord.get()) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000012, 7019, name, "Failed To Delete Credentials.", 1);
        return 7019;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc0000045, "Deleted:");
    // The number found before the deletion, not one reported by it.
    printf("%d\n", list.count);
    printFooter();
    return 0;
}

int fndeleteexpiredcreds(int, char**)
{
    const char* name = "deleteexpiredcreds";
    std::string usageText = create_usage_string(name);
    try {
        if (checkForHelp()) {
            printUsageLine(name, usageText);
            return 0;
        }
    } catch (const JoqCliException& e) {
        optionError(name, e, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    int rc = zelkAtDeleteExpiredCredentialsFromStore(at_handle);
    if (rc == 0) {
        printf("Credentials Deleted\n");
        return 0;
    }
    // The library's code selects only the message, numbered 7037 to 7040; the result is 7040 for
    // every failure.
    switch (rc) {
    case 24578:
    case 24614:
        PrintUMIString(7037, name, "Failed: Internal Error", 1);
        break;
    case 24579:
        PrintUMIString(7038, name, "Failed: Memory Exhaustion", 1);
        break;
    case 24603:
        PrintUMIString(7039, name, "Failed: Permission Denied to delete files", 1);
        break;
    default:
        PrintUMIString(7040, name, "Fail to delete credentials", 1);
        break;
    }
    return 7040;
}

int fnrenewcredential(int, char**)
{
    const char* name = "renewcredential";
    std::string usageText = create_usage_string(kRenewSynopsis);
    Selection s;
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(std::string(kRenewSynopsis) + kParameters));
            return 0;
        }
        takeEither("-u", "--userinfo", s.userinfo);
        if (!s.userinfo.empty()) {
            // Both parts are required for a renewal, so a parse error in either one ends with
            // 7001, unlike in deletecred.
            parseUserInfo(s.userinfo, s.principal, 0);
            parseUserInfo(s.userinfo, s.domain, 2);
        } else {
            takeRequired("--domain", "-d", s.domain);
            takeRequired("--prplname", "-p", s.principal);
        }
        takeIgnoringErrors("--broker", "-b", s.broker);
    } catch (const JoqCliException& e) {
        optionError(name, e, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    s.fill();
    CredentialList list;
    zelkAtGetCredentials(at_handle, &s.user, s.brokerRecord.get(), &list.items, &list.count);
    // Success is judged by the count, which starts at 0 in CredentialList, so a failed call that
    // leaves it alone ends here as well.
    if (list.count < 1) {
        errorGettingCredentials(name);
        return 7003;
    }
    // Tries the credentials in turn until one is renewed. Code 24623 moves on to the next; any
    // other error stops the loop. With results 24623 and then 0, the second is renewed and a third
    // would not be tried. If every one gives 24623, the loop runs out and 7122 is returned.
    for (int i = 0; i < list.count; ++i) {
        // Declared inside the loop so that each attempt's text is released before the next one.
        AtAllocPtr<char> renewed;
        int rc = zelkAtCredentialRenew(at_handle, list.items[i], s.brokerRecord.get(), &renewed);
        if (rc == 24623) continue;
        if (rc == 0) {
            printHeader(name);
            PrintI18NSimpleStringMessage(0xc00000b0, "Renewed credential successfully", 1);
            printFooter();
            return 0;
        }
        // This code gets its own message 7121 in addition to the general one; the result is 7120
        // either way.
        if (rc == 24616)
            PrintI18NSimpleStringUMIMessage(0xc00000b2, 7121, name, "Invalid domain type for certificate renewal", 1);
        PrintI18NSimpleStringUMIMessage(0xc00000b1, 7120, name, "Failed to renew credential", 1);
        return 7120;
    }
    PrintI18NSimpleStringUMIMessage(0xc00000b3, 7122, name, "Renewal attempt failed, identity does not exist", 1);
    return 7122;
}

int fnshowallcred(int, char**)
{
    const char* name = "showallcred";
    std::string usageText = create_usage_string(name);
    try {
        if (checkForHelp()) {
            printUsageLine(name, usageText);
            printf("%s\n", usageText.c_str());
            return 0;
        }
    } catch (const JoqCliException& e) {
        optionError(name, e, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        PrintUMIString(7001, name, usageText.c_str(), 1);
        return 7002;
    }
    CredentialList list;
    if (zelkAtGetMyCredentials(at_handle, &list.items, &list.count) != 0) {
        errorGettingCredentials(name);
        return 7003;
    }
    for (int i = 0; i < list.count; ++i) {
        // Scoped to one pass, so the details are released before the next credential is read.
        AtAllocPtr<zelkat_credential_details_t> details;
        zelkAtExtractInfo(at_handle, list.items[i], &details);
    }
    return 0;
}
