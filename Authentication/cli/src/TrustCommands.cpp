// Trust in a broker: setuptrust fetches its root certificate and trusts it
// against a given hash or the operator's answer, removetrust finds a trusted
// root by broker host and root broker name, and addtrust (reached only by a
// direct call) trusts a certificate file.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CommandFrame.h"
#include "CredentialDisplay.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "TrustTexts.h"

using namespace joqcmd;

namespace {

// With this result and a root certificate from the library, setuptrust turns to the operator,
// provided no hash was given.
const int kConfirmationNeeded = 24588;
const int kClockSkew = 24667;
const int kCredentialExpired = 24677;

// hasHash and hasFile record that an option was given, so that giving both can be refused before
// either value is read.
struct SetupTrustOptions {
    std::string broker, level, hashText, hashFile;
    bool hasHash = false, hasFile = false;
};

// The level a text begins with: low 0, medium 1, high 2; -1 for none.
int securityLevelOf(const std::string& text)
{
    const char* const names[3] = {"low", "medium", "high"};
    // Compares no more than the name's length, with case: "medium-x" gives 1, while "med", "High"
    // and an empty text give -1.
    for (int i = 0; i < 3; ++i)
        if (text.compare(0, strlen(names[i]), names[i]) == 0) return i;
    return -1;
}

void brokerLine(uint32_t id, int umi, const char* text, const std::string& broker)
{
    PrintI18NFormattedStringUMIMessage(id, umi, "setuptrust", text, 1);
    printf("%s\n", broker.c_str());
}

// Steps 9 to 11: the result of the library call as the operator sees it.
int judgeSetupTrust(int rc, const std::string& broker)
{
    // Each cause of failure has its own text and number, but all of them return 7026: a clock skew
    // prints 7156 and still returns 7026.
    if (rc == 0) {
        printHeader("setuptrust");
        labelLine(0xc000004a, "Setup Trust With Broker:", broker);
        printFooter();
        return 0;
    }
    if (rc == kClockSkew)
        brokerLine(0xc00000dc, 7156, "Clock skew detected; sync up date/time with authentication broker :", broker);
    else if (rc == kCredentialExpired)
        brokerLine(0xc0000168, 7175, "Credential has expired. ", broker);
    else
        brokerLine(0xc0000049, 7026, "Failed To Setup Trust With Broker:", broker);
    return 7026;
}

// Shows the broker's root credential and asks; only "y" trusts it.
int confirmAndSetup(zelkat_brokerinfo_t* broker, int level, zelkat_credential_t root, const std::string& brokerText)
{
    // Takes over root from the caller, which must not free it. The guard covers the returns below,
    // whether the details fail or the operator declines.
    AtAllocPtr<char> rootGuard(root);
    AtAllocPtr<zelkat_credential_details_t> details;
    int rc = zelkAtExtractInfo(at_handle, root, &details);
    if (rc != 0) {
        errorLine(0xc000007a, 7016, "setuptrust", "Failed to Extract Credential Details");
        return judgeSetupTrust(rc, brokerText);
    }
    printCredentials(details.get(), root);
    printf("\n\n");
    PrintI18NFormattedStringMessage(0xc000007c, "The hash of above credential is: ");
    // This is the same hash that is sent with the second call, so what the operator compares is
    // what the trust is set up against.
    printRootHash(details->hash);
    PrintI18NFormattedStringMessage(0xc000007d, "Do you want to trust the above?(y/n):");
    // The question has no line break, so it is pushed out before the command waits for input.
    fflush(stdout);
    std::string answer = readAnswerWord();
    if (answer == "y") {
        // Points into details, which has to stay alive until the second call returns.
        unsigned char* hashes[1] = {details->hash};
        zelkat_handling_info_t handling;
        memset(&handling, 0, sizeof handling);
        handling.root_hashes = hashes;
        handling.count = 1;
        // Lets go of the certificate before the call is repeated; root must not be used from here
        // on.
        rootGuard.reset(nullptr);
        zelkat_credential_t again = nullptr;
        rc = zelkAtSetupTrust(at_handle, broker, &level, &handling, &again);
        // The repeated call can hand out a certificate of its own, which is not needed and only
        // has to be freed.
        if (again) zelkAtFree(again);
        return judgeSetupTrust(rc, brokerText);
    }
    // "n" aborts without remark, and any other answer is first explained as a no. Either way the
    // result is 7026, the same as for a failed setup.
    if (answer != "n") PrintI18NSimpleStringMessage(0xc000007f, "Taking that answer as a no,", 1);
    PrintI18NSimpleStringMessage(0xc0000080, "Aborting setting up trust.", 1);
    return 7026;
}

}  // namespace

// Checks everything it can locally, in the order options, hash, broker and level, before it calls
// the library. With a hash, one call decides. Without one, the first call may bring back the root
// certificate and ask for confirmation, and confirmAndSetup then repeats the call with the hash
// the operator accepted.
int fnsetuptrust(int, char**)
{
    const char* name = "setuptrust";
    const std::string shortUsage =
        "setuptrust -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -s <low|medium|high> [-f <filename> | -r <root "
        "hash in hex>]";
    const std::string longUsage = shortUsage +
                                  "\nParameters\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n"
                                  "-s,--securitylevel SecurityLevel\n-f,--hashfile HashFile Name\n-r,--hash HashString";
    SetupTrustOptions o;
    int rc = standardFrame(name, shortUsage, longUsage, 7002, [&] {
        takeRequired("--broker", "-b", o.broker);
        takeRequired("--securitylevel", "-s", o.level);
        o.hasHash = takeOptional("-r", "--hash", o.hashText);
        o.hasFile = takeOptional("-f", "--hashfile", o.hashFile);
    });
    if (rc >= 0) return rc;

    if (o.hasHash && o.hasFile) {
        labelLine(0xc00000ba, "Mutually exclusive tokens found : ", "--hash , --hashfile");
        printUsageLine(name, create_usage_string(shortUsage));
        return 7127;
    }
    // Filled only by one of the two branches below. Without either it stays unset, and handling
    // does not point to it.
    unsigned char hash[kRootHashSize];
    if (o.hasHash && !parseRootHashText(o.hashText, hash)) {
        errorLine(0xc00000bb, 7128, name, "Invalid Root Hash");
        return 7128;
    }
    if (o.hasFile) {
        rc = readRootHashFile(o.hashFile.c_str(), hash);
        // Only this result gets its text here; any other nonzero one is returned as it comes.
        if (rc == 7128) errorLine(0xc00000bb, 7128, name, "Invalid Root Hash");
        if (rc != 0) return rc;
    }
    unsigned char* hashes[1] = {hash};
    zelkat_handling_info_t handling;
    // All zero means no hashes and a count of 0, which is how the first call goes out when the
    // operator is to be asked.
    memset(&handling, 0, sizeof handling);
    bool withHash = o.hasHash || o.hasFile;
    if (withHash) {
        handling.root_hashes = hashes;
        handling.count = 1;
    }

    AtAllocPtr<zelkat_brokerinfo_t> broker;
    if (parseAndAssignBrokerInfo(o.broker, &broker, nullptr, nullptr, nullptr, nullptr) != 0) {
        brokerLine(0xc0000049, 7026, "Failed To Setup Trust With Broker:", o.broker);
        return 7026;
    }
    int level = securityLevelOf(o.level);
    if (level < 0) {
        errorLine(0xc00000b5, 7124, name, "Invalid security level, valid values are low|medium|high");
        return 7124;
    }
    zelkat_credential_t root = nullptr;
    rc = zelkAtSetupTrust(at_handle, broker.get(), &level, &handling, &root);
    // A given hash rules out the question, so a confirmation result then counts as a failure.
    // confirmAndSetup becomes the owner of root, which is why this return comes before the free
    // below.
    if (rc == kConfirmationNeeded && !withHash && root) return confirmAndSetup(broker.get(), level, root, o.broker);
    if (root) zelkAtFree(root);
    return judgeSetupTrust(rc, o.broker);
}

namespace {

// Exact compares whole host names, with case. FirstLabel is for a host that was given as an
// address and is known only by its short name.
enum class HostMatch { Exact, FirstLabel };

// The host and the way issued-to hosts are compared with it; 0 or 7101.
int removalHost(std::string& host, HostMatch& match)
{
    // Set before the early returns, because the caller declares its variable without a value.
    match = HostMatch::Exact;
    if (host == "localhost") {
        char* fqhn = nullptr;
        // If the lookup fails, host stays "localhost" and the result is still 0; the search then
        // looks for a root issued to that very name.
        if (zelkAtGetFullyQualifiedHostName(nullptr, &fqhn) == 0 && fqhn) host = fqhn;
        if (fqhn) zelkAtFree(fqhn);
        return 0;
    }
    if (!isipaddress(host)) return 0;
    std::string shortName;
    if (IP2FQDN(host.c_str(), shortName) != 0) {
        errorLine(0xc0000002, 7101, "removetrust", "Unable To Get Fully Qualified Host Name.");
        return 7101;
    }
    // The address is replaced by the name found for it, so the search never compares the address
    // itself.
    host = shortName;
    match = HostMatch::FirstLabel;
    return 0;
}

// An address's short name matches the whole first label of the issued-to
// host in any case: "db" is "db.example.com" but never "dbx".
bool hostMatches(const std::string& issuedHost, const std::string& host, HostMatch match)
{
    if (match == HostMatch::Exact) return issuedHost == host;
    // Without a dot, find returns npos and substr takes the whole host. For the host "db",
    // "DB.example.com" gives "DB" and matches, while "dbx.example.com" differs in length and does
    // not.
    std::string label = issuedHost.substr(0, issuedHost.find('.'));
    return label.size() == host.size() && strncasecmp(label.c_str(), host.c_str(), host.size()) == 0;
}

}  // namespace

// Needs both a matching host and a matching root name, removes the first certificate that has them
// and stops. Further matches stay trusted until the command is run again.
int fnremovetrust(int, char**)
{
    const char* name = "removetrust";
    const std::string shortUsage = "removetrust -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}][-n <root broker name>]\n";
    const std::string longUsage = shortUsage +
                                  "Parameters\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n"
                                  "-n,--cname Root Broker's Common Name [CN] \n";
    std::string brokerText, rootName;
    std::string usageText = create_usage_string(shortUsage);
    try {
        // Only the broker is taken inside the try block, so a problem with the name option does
        // not lead to the usage error 7001.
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
    // A name option without its value counts as absent.
    if (consumeOptCmdOptValue("--cname", rootName) == 2) consumeOptCmdOptValue("-n", rootName);
    // Covers both a missing option and one without a value, so "-b host" alone looks for a root
    // named "root".
    if (rootName.empty()) rootName = "root";
    if (allCommandsConsumed() != 0) {
        errorLine(0xc0000001, 7002, name, "Unrecognized tokens found.");
        PrintUMIString(7029, name, usageText.c_str(), 1);
        return 7002;
    }

    AtAllocPtr<zelkat_credential_t> trusted;
    int count = 0;
    if (zelkAtGetTrustedRootCredentials(at_handle, &trusted, &count) != 0) {
        errorLine(0xc00000a5, 7028, name, "Failed to obtain Trusted Root Credentials");
        printf("\n");
        return 7028;
    }
    std::string host;
    parseAndAssignBrokerInfo(brokerText, nullptr, &host, nullptr, nullptr, nullptr);
    HostMatch match;
    int rc = removalHost(host, match);
    if (rc != 0) return rc;

    for (int i = 0; i < count; ++i) {
        zelkat_credential_t credential = trusted.get()[i];
        AtAllocPtr<zelkat_credential_details_t> details;
        // A certificate that cannot be read ends the whole search with 7016, even if a later one
        // would have matched.
        if (zelkAtExtractInfo(at_handle, credential, &details) != 0) {
            errorLine(0xc0000004, 7016, name, "Failed to extract credential information");
            return 7016;
        }
        std::string issuedHost;
        // A root with no host in its issued-to text is passed over, not treated as an error.
        if (!issuedToHost(details->utf8_issued_to, issuedHost) || !hostMatches(issuedHost, host, match)) continue;
        // The details or the name in them may be absent, so both pointers are tested first. The
        // name must then match exactly, including case.
        if (!details->userinfo || !details->userinfo->name || rootName != details->userinfo->name) continue;
        labelLine(0xc00000a4, "Found trusted broker: ", issuedHost);
        // Needs the certificate itself, which still belongs to the trusted list and is not freed
        // here.
        if (zelkAtRemoveTrust(at_handle, credential) != 0) {
            errorLine(0xc0000017, 7029, name, "Failed to remove trust");
            return 7029;
        }
        labelLine(0x40000157, "Removed trust for broker: ", issuedHost);
        return 0;
    }
    printf("%s: ", brokerText.c_str());
    errorLine(0xc00000a6, 7030, name, "No such broker is trusted");
    return 7030;
}

// Reports each failure as -1 and prints its texts without the 7xxx numbers of the other commands.
int fnaddtrust(int, char**)
{
    const std::string shortUsage = create_usage_string("addtrust  -c < fqfn of cert file>");
    const std::string longUsage = shortUsage + "\nParameters\n-c,--certfile CertificateFile Name";
    std::string file;
    try {
        if (checkForHelp()) {
            printf("%s\n", longUsage.c_str());
            return 0;
        }
        takeRequired("--certfile", "-c", file);
    } catch (const JoqCliException& e) {
        printf("%s\n%s\n", e.getMessage().c_str(), shortUsage.c_str());
        return -1;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", 1);
        printf("%s\n", shortUsage.c_str());
        return -1;
    }
    FILE* in = fopen(file.c_str(), "rb");
    if (!in) {
        labelLine(0xc0000048, "Error Opening File:", file);
        return -1;
    }
    // A certificate file is taken whole up to the buffer; the rest is not read.
    char buffer[2048];
    // The length goes to the library separately because fread adds no terminating zero.
    size_t length = fread(buffer, 1, sizeof buffer, in);
    fclose(in);
    zelkat_credential_t credential = nullptr;
    int rc = zelkAtImportCredential(buffer, static_cast<int>(length), &credential);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xc0000014, "Import Credential Failed.", 1);
        if (rc == 24577) printf("The CLI is not supported currently\n");
        return -1;
    }
    // Holds the imported certificate, so it is released whether or not adding the trust succeeds.
    AtAllocPtr<char> guard(credential);
    if (zelkAtAddTrust(at_handle, credential, nullptr) != 0) {
        PrintI18NSimpleStringMessage(0xc0000015, "Failed to Add Trust.", 1);
        return -1;
    }
    printHeader("addtrust");
    PrintI18NSimpleStringMessage(0xc000001d, "Added Certificate In Trusted Directory.", 1);
    printFooter();
    return 0;
}
