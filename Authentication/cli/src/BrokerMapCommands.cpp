// The brokers of a domain, the domain-to-broker map of the caller's
// profile, the root broker's certificate hash and the file of a
// credential; and the stop and start of the local authentication service.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "BrokerArgs.h"
#include "CommandFrame.h"
#include "CredentialDisplay.h"
#include "Handlers.h"
#include "JoqatFrame.h"

// One entry of the map, as the library lays it out.
struct zelkat_domain_broker_entry_s {
    // Either pointer may be null when entries are printed. changeMap fills both from its own
    // locals.
    zelkat_domaininfo_t* domain;
    zelkat_brokerinfo_t* broker;
};

using namespace joqcmd;

namespace {

const char kBrokerStars[] = "**************************************";

// Prints one starred block per entry. A null broker gives an empty name and port 0, and a null
// domain gives empty domain lines.
void printDomainBrokerInfo(const zelkat_domain_broker_entry_t* entries, int count)
{
    for (int i = 0; i < count; ++i) {
        const zelkat_brokerinfo_t* broker = entries[i].broker;
        const zelkat_domaininfo_t* domain = entries[i].domain;
        std::string host, trelport, serviceid;
        // The host text may carry the exchange port and service id besides the name, so it is
        // split before anything is printed.
        parseBrokerInfoHost(broker ? orEmpty(broker->host) : "", host, trelport, serviceid);
        printf("%s\n", kBrokerStars);
        labelLine(0xC0000030, "Broker Name :", host);
        // Both parts are needed for the two TREL lines. If either is empty, the numeric port of
        // the broker record is shown instead.
        if (trelport.empty() || serviceid.empty()) {
            labelLine(0xC0000031, "Broker Port :", std::to_string(broker ? static_cast<unsigned>(broker->port) : 0u));
        } else {
            labelLine(0x40000165, "TREL Port:", trelport);
            labelLine(0x4000014E, "TREL ServiceID:", serviceid);
        }
        labelLine(0xC0000032, "Domain Name :", domain ? orEmpty(domain->domainname) : "");
        labelLine(0xC0000033, "Domain Type :", domain ? orEmpty(domain->domaintype) : "");
        printf("%s\n", kBrokerStars);
    }
}

// Holds what differs between adding and deleting a mapping, so that changeMap can serve both. The
// two callers fill it by position, so reordering the fields means reordering their initialisers.
struct MapChange {
    const char* name;
    // Handed to standardFrame as the result for leftover tokens: adding uses 7001, deleting 7002.
    int leftoverCode;
    // The last argument picks the map: -1 for the global one, 0 for the local one.
    int (*call)(zelkat_handle_t, zelkat_domain_broker_entry_t*, int);
    uint32_t errorId;
    const char* errorText;
    // Serves twice, in the printed error line and as the command's return value.
    int errorCode;
    uint32_t globalId;
    const char* globalText;
    uint32_t localId;
    const char* localText;
};

// Takes the options, builds one entry from the two texts, passes it to c.call and reports the
// outcome. A failed call prints the error line without header or footer.
int changeMap(const MapChange& c, const std::string& synopsis, const std::string& detailed)
{
    const std::string longUsage = detailed + "\nParameters\n-b,--broker BrokerName:Port (or) "
                                             "BrokerName:TRELPort:TRELServiceID\n-d,--domain "
                                             "DomainType:DomainName\n-g,--global Global Map";
    std::string domainText, brokerText;
    bool global = false;
    int rc = standardFrame(c.name, synopsis, longUsage, c.leftoverCode, [&] {
        takeRequired("--domain", "-d", domainText);
        takeRequired("--broker", "-b", brokerText);
        global = takeFlag("-g", "--global");
    });
    // A negative result means the command goes on; zero and above is final, as after help.
    if (rc >= 0) return rc;
    zelkat_domaininfo_t domain = {nullptr, nullptr};
    parseAndAssignDomain(&domain, domainText);
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    // The entry owns nothing. It borrows the address of domain and the pointer held by broker,
    // both locals that outlive the call below.
    zelkat_domain_broker_entry_t entry = {&domain, broker.get()};
    if (c.call(at_handle, &entry, global ? -1 : 0) != 0) {
        errorLine(c.errorId, c.errorCode, c.name, c.errorText);
        return c.errorCode;
    }
    printHeader(c.name);
    if (global)
        PrintI18NSimpleStringMessage(c.globalId, c.globalText, 1);
    else
        PrintI18NSimpleStringMessage(c.localId, c.localText, 1);
    printFooter();
    return 0;
}

}  // namespace

int fnshowbrokers(int, char**)
{
    const char* name = "showbrokers";
    const std::string synopsis = "showbrokers -d <domain type:domain name>";
    std::string domainText;
    // The leftover code is negative here on purpose, to tell leftover tokens apart from the
    // frame's other results.
    int rc = standardFrame(name, synopsis, synopsis + "\nParameters\n-d,--domain DomainType:DomainName", -7002,
                           [&] { takeRequired("--domain", "-d", domainText); });
    // Must be caught before the rc >= 0 test, since -7002 is negative and would otherwise count as
    // permission to go on. The caller gets the positive 7002.
    if (rc == -7002) {
        printf("%s\n", create_usage_string(synopsis).c_str());
        return 7002;
    }
    if (rc >= 0) return rc;
    zelkat_domaininfo_t domain = {nullptr, nullptr};
    parseAndAssignDomain(&domain, domainText);
    AtAllocPtr<zelkat_brokerinfo_t> brokers;
    int count = 0;
    // On success brokers is one block of count records, which is why the loop below indexes a
    // single pointer.
    if (zelkAtGetBrokerInfos(at_handle, &domain, &brokers, &count) != 0) {
        errorLine(0xC0000006, 7108, name, "Error Getting Brokers for the Given Domain.");
        return 7108;
    }
    printHeader(name);
    labelLine(0xC0000035, "Broker Count :", std::to_string(count));
    for (int i = 0; i < count; ++i) {
        // The host is printed as stored, whereas showallbrokerdomains splits it into name,
        // exchange port and service id.
        labelLine(0xC0000030, "Broker Name :", orEmpty(brokers.get()[i].host));
        labelLine(0xC0000031, "Broker Port :", std::to_string(static_cast<unsigned>(brokers.get()[i].port)));
    }
    printFooter();
    return 0;
}

int fnaddbrokerdomain(int, char**)
{
    // The values follow the field order of MapChange: name, leftover code, library call, error id,
    // text and code, then id and text for the global and the local map.
    return changeMap({"addbrokerdomain", 7001, zelkAtAddDomainInfoEntry, 0xC0000007,
                      "Error Adding Domain-Broker Mapping", 7107, 0xC0000008,
                      "Added Domain-Broker Entry in Global Registry.", 0xC0000009,
                      "Added Domain-Broker Entry in Local Registry."},
                     "addbrokerdomain -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]-d <domain type:domain name> [-g]",
                     "addbrokerdomain-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]-d <domain type:domain name> [-g]");
}

int fndeletebrokerdomain(int, char**)
{
    const char* const kDeleteSynopsis =
        "deletebrokerdomain -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -d <domain type:domain name> [-g]";
    // Short and detailed usage start from the same synopsis; changeMap appends the parameter list
    // to the second.
    return changeMap({"deletebrokerdomain", 7002, zelkAtDeleteDomainInfoEntry, 0xC000000A,
                      "Error Deleting Domain-Broker mapping.", 7110, 0xC000000B,
                      "Deleted Domain-Broker Mapping From Global Registry.", 0xC000000C,
                      "Deleted Domain-Broker Mapping From Local Registry."},
                     kDeleteSynopsis, kDeleteSynopsis);
}

int fnshowallbrokerdomains(int, char**)
{
    const char* name = "showallbrokerdomains";
    const std::string synopsis = "showallbrokerdomains [-g]";
    const std::string longUsage = synopsis + "\nParameters\n-g,--global Global Map";
    if (helpLeniently()) {
        printUsageLine(name, create_usage_string(longUsage));
        return 0;
    }
    // Taken before the leftover check, because an unconsumed -g would be reported as an
    // unrecognized token.
    bool global = takeFlagLeniently("-g", "--global");
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, create_usage_string(synopsis));
        return 7002;
    }
    AtAllocPtr<zelkat_domain_broker_entry_t> entries;
    int count = 0;
    if (zelkAtGetDomainBrokerEntries(at_handle, &entries, &count, global ? -1 : 0) != 0) {
        errorLine(0xC000000D, 7113, name, "Failed to Get Domain-Broker Entries from Registry.");
        return 7113;
    }
    printHeader(name);
    if (global)
        PrintI18NFormattedStringMessage(0xC0000036, "Broker - Domain Entries in Global Registry : ");
    else
        PrintI18NFormattedStringMessage(0xC0000037, "Broker - Domain Entries in Local Registry : ");
    printf("%d\n\n\n", count);
    // An empty map is a success: the header and a count of 0 are printed, and no blocks follow.
    if (count > 0) printDomainBrokerInfo(entries.get(), count);
    printFooter();
    return 0;
}

namespace {

// The tag of the root broker's repository; 0 or 7101 after its line.
int rootRepositoryTag(AtAllocPtr<char>& tag)
{
    // Walks the repositories until it meets the first one of kind 0 and asks for its tag. Success
    // is judged by the tag pointer alone, so a failed list, failed attributes, no match and a
    // failed tag call all end in the one error line below.
    AtAllocPtr<zelkat_pdr_handle_t> repositories;
    int count = 0;
    if (zelkAtGetPDRs(at_handle, &repositories, &count) == 0) {
        for (int i = 0; i < count; ++i) {
            AtAllocPtr<zelkat_pd_attribs_t> attribs;
            // Unreadable attributes end the whole search; later repositories are not tried.
            if (zelkAtGetPDAttribs(repositories.get()[i], &attribs) != 0 || !attribs.get()) break;
            if (attribs->kind != 0) continue;
            zelkAtGetPDRTag(repositories.get()[i], &tag);
            // The first repository of kind 0 decides, even if its tag could not be fetched.
            break;
        }
    }
    if (tag.get()) return 0;
    errorLine(0xC0000002, 7101, "showbrokerhash", "Unable To Get Fully Qualified Host Name.");
    return 7101;
}

}  // namespace

int fnshowbrokerhash(int, char**)
{
    const char* name = "showbrokerhash";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<char> tag;
    rc = rootRepositoryTag(tag);
    if (rc != 0) return rc;
    AtAllocPtr<char> rootName;
    if (zelkAtGetRootBrokerName(at_handle, &rootName) != 0 || !rootName.get()) {
        errorLine(0xC0000003, 7102, name, "Failed To Get Root Broker Credentails.");
        return 7102;
    }
    // The root broker is looked up as a user of type "tul" in the domain root@<tag>; a tag of
    // "host1" gives "root@host1".
    std::string type = "tul", domainName = std::string("root@") + tag.get();
    zelkat_userinfo_t user;
    // Zeroes the fields that are not set below, so the library does not read stack leftovers.
    memset(&user, 0, sizeof user);
    // The structure wants writable char pointers, so it points into the two strings. They must
    // stay unchanged until zelkAtGetCredentials has returned.
    user.domain.domaintype = &type[0];
    user.domain.domainname = &domainName[0];
    user.name = rootName.get();
    AtAllocPtr<zelkat_credential_t> credentials;
    int count = 0;
    if (zelkAtGetCredentials(at_handle, &user, nullptr, &credentials, &count) != 0) {
        errorLine(0xC0000003, 7102, name, "Failed To Get Root Broker Credentails.");
        return 7102;
    }
    for (int i = 0; i < count; ++i) {
        AtAllocPtr<zelkat_credential_details_t> details;
        // A credential that cannot be read ends the command with 7016, even if a root credential
        // might follow it.
        if (zelkAtExtractInfo(at_handle, credentials.get()[i], &details) != 0 || !details.get()) {
            errorLine(0xC0000004, 7016, name, "Failed to Extract Credential Information.");
            return 7016;
        }
        // The first credential marked as root is printed and ends the command. Falling out of the
        // loop means the list was empty or held none, which gives 7103.
        if (details->isRoot != 1) continue;
        printHeader(name);
        PrintI18NFormattedStringMessage(0xC0000034, "Root Hash :");
        printRootHash(details->hash);
        printFooter();
        return 0;
    }
    errorLine(0xC0000005, 7103, name, "Failed To Display Root Broker Hash.");
    return 7103;
}

int fnshowcredfile(int, char**)
{
    const char* name = "showcredfile";
    const std::string usageText = create_usage_string(
        "showcredfile {--ab | --rb | --prplname <principal name> --domain <domain type:domain name> [--broker <host>]}");
    if (helpLeniently()) {
        PrintUMIString(7001, name, usageText.c_str(), 1);
        return 0;
    }
    // Tells the library whose file is wanted: 1 for --ab, 2 for --rb, 0 for the principal and
    // domain given by name.
    int selector = 0;
    std::string domainText, prplText, brokerText;
    // The choices exclude one another. With "--ab --rb" the first is consumed, the second stays on
    // the command line and the leftover check returns 7002.
    if (takeFlagLeniently("--ab", nullptr)) {
        selector = 1;
    } else if (takeFlagLeniently("--rb", nullptr)) {
        selector = 2;
    } else {
        // The consume calls throw when the options do not fit, for instance when the required
        // --domain is missing. That ends with the usage and 7001.
        try {
            consumeCommandOption("--domain", domainText);
            consumeOptionalCommandOption("--prplname", prplText);
            consumeOptionalCommandOption("--broker", brokerText);
        } catch (const JoqCliException&) {
            PrintUMIString(7001, name, usageText.c_str(), 1);
            return 7001;
        }
    }
    if (allCommandsConsumed() != 0) {
        PrintUMIString(7001, name, usageText.c_str(), 1);
        return 7002;
    }
    zelkat_userinfo_t user;
    // For selectors 1 and 2 the structure stays all zero. With selector 0, a principal that was
    // not given leaves name null.
    memset(&user, 0, sizeof user);
    if (selector == 0) {
        parseAndAssignDomain(&user.domain, domainText);
        if (!prplText.empty()) user.name = &prplText[0];
    }
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    if (!brokerText.empty()) parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    // A broker without a host is passed as null, the same as when --broker was not given.
    zelkat_brokerinfo_t* passed = broker.get() && broker->host ? broker.get() : nullptr;
    AtAllocPtr<char> file;
    if (zelkAtGetCredFileName(at_handle, &user, passed, &file, selector) != 0 || !file.get()) return 7003;
    printf("%s\n", file.get());
    return 0;
}

namespace {

// A fixed command line of the service manager; 0 when it succeeded.
int runServiceCommand(const char* command, const char* label, uint32_t, const char* done)
{
    // system returns -1 when no child could be made, otherwise a wait status. WIFEXITED comes
    // before WEXITSTATUS because a child ended by a signal has no exit code. The text goes through
    // a shell, so it must remain a fixed literal.
    int status = system(command);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    printHeader(label);
    printf("%s", done);
    printFooter();
    return 0;
}

}  // namespace

int fnstopab(int, char**)
{
    // The shell redirection keeps the command's standard output off the terminal and writes it to
    // logfile in the current directory.
    return runServiceCommand("net stop ZELKat > logfile", "stopab", 0, "Stopped Authentication Service");
}

int fnstartab(int, char**)
{
    return runServiceCommand("net start ZELKat > logfile", "startab", 0, "Started Authentication Service");
}
