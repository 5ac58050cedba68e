// Single principals of a repository domain: showprpl, addprpl, deleteprpl,
// updateprpl.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CliHelpers.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "Messages.h"
#include "RepositoryAccess.h"

namespace {

// createPrincipal gives this creation status the same message and return code, 7075, as its own
// check beforehand, so both ways of finding a duplicate look alike to the user.
const int kPrincipalExists = 24612;
const size_t kMaxPrincipalName = 63;

// The braces fill CommandStyle by position, so the order here must follow its fields. One usage
// string holds the synopsis alone and the other the synopsis with the parameter list appended.
// Without a leftoverName the command's own name stands in; addprpl passes "createprpl", which
// endWithLeftover then prints.
CommandStyle styleOf(const char* name, const std::string& synopsis, const char* parameters,
                     LeftoverEnd leftover = LeftoverEnd::UsageForm, const char* leftoverName = nullptr)
{
    return {name,
            leftoverName ? leftoverName : name,
            create_usage_string(synopsis),
            create_usage_string(synopsis + parameters),
            leftover,
            ExceptionEnd::MessageAndUsage};
}

// Name and domain from the principal text, else from their two pairs.
void takeNameAndDomain(std::string& principal, std::string& domain)
{
    // Part 0 is the principal and part 2 the domain; part 1, the password, is not asked for here
    // and so is not extracted. When takePrincipalText returns true the two pairs below are not
    // consumed, even if a part came back empty.
    const int parts[2] = {0, 2};
    std::string* into[2] = {&principal, &domain};
    if (takePrincipalText(parts, into, 2)) return;
    takeRequiredPair("--domain", "-d", domain);
    takeRequiredPair("--prplname", "-p", principal);
}

// "user" or "service" as the first characters of the value.
int typeByPrefix(const std::string& value)
{
    // Longer values still match, so "username" gives 1, while "use" and "default" give 0. The
    // updateprpl command uses the opposite rule in typeByLeadingPart.
    if (value.compare(0, 4, "user") == 0 && value.size() >= 4) return 1;
    if (value.compare(0, 7, "service") == 0 && value.size() >= 7) return 2;
    return 0;
}

// The value as a leading part of "user" or "service".
int typeByLeadingPart(const std::string& value)
{
    // The value may be shortened but not extended: "us" gives 1, "serv" gives 2, "users" and
    // "default" give 0. The size test keeps compare from reading past the end of the literal,
    // because the last argument is the value's own length. An empty value matches the first test
    // and gives 1.
    if (value.size() <= 4 && value.compare(0, value.size(), "user", value.size()) == 0) return 1;
    if (value.size() <= 7 && value.compare(0, value.size(), "service", value.size()) == 0) return 2;
    return 0;
}

// Starts with every flag off and writes all four fields, so a flag the user leaves out is stored
// as 0 and not left as it was in the record.
struct Flags {
    bool canProxy = false, canAcceptProxy = false, brokerAdmin = false, domainAdmin = false;
    void applyTo(zelkat_pd_prpl_attribs_t* a) const
    {
        a->can_proxy = canProxy ? 1 : 0;
        a->can_accept_proxy = canAcceptProxy ? 1 : 0;
        a->is_broker_admin = brokerAdmin ? 1 : 0;
        a->is_domain_admin = domainAdmin ? 1 : 0;
    }
};

void refuseExpiry(const char* name)
{
    PrintI18NSimpleStringUMIMessage(0xc00000ac, 7058, name, "Invalid expiry period format, numeric input expected", 1);
}

// Needs pd_handle from findDomainHandle, because the search goes through that domain's own
// repository. The handle it finds is freed at once, since the return code alone decides; any
// nonzero code counts as not existing.
bool principalExists(const std::string& domain, const std::string& principal)
{
    // No repository of the type leaves no domain; the creation then fails.
    if (!pd_handle) return false;
    zelkat_pd_prpl_t* found = nullptr;
    int rc = zelkAtFindPDPrincipal(pd_handle->pdr, domain.c_str(), principal.c_str(), &found);
    if (found) zelkAtFree(found);
    return rc == 0;
}

int createPrincipal(const std::string& domain, const std::string& principal, const std::string& password,
                    zelkat_pd_prpl_attribs_t* record)
{
    // Checking first gives a duplicate its own message without attempting the creation. The status
    // test further down still has to stay, as the creation call can report the same condition
    // itself.
    if (principalExists(domain, principal)) {
        PrintI18NSimpleStringUMIMessage(0xc0000091, 7075, "addprpl", "Principal already exists in the domain.", 1);
        return 7075;
    }
    zelkat_pd_prpl_t* created = nullptr;
    int status = zelkAtCreatePDPrincipal(pd_handle, principal.c_str(), password.c_str(), record, &created);
    // Freed before the status is examined, so the success path and both failure paths need no
    // cleanup of their own. The caller still owns the record and the repository state.
    if (created) zelkAtFree(created);
    if (status == 0) {
        printHeader("createprpl");
        PrintI18NFormattedStringMessage(0xc000005b, "\nCreated Principal:");
        printf("%s\n", principal.c_str());
        printFooter();
        return 0;
    }
    if (status == kPrincipalExists) {
        PrintI18NSimpleStringUMIMessage(0xc0000091, 7075, "addprpl", "Principal already exists in the domain.", 1);
        return 7075;
    }
    PrintI18NFormattedStringUMIMessage(0xc000005a, 7074, "addprpl", "Failed To Create Principal:", 1);
    printf("%s in Domain %s\n", principal.c_str(), domain.c_str());
    return 7074;
}

}  // namespace

int fnshowprpl(int, char**)
{
    CommandStyle style = styleOf("showprpl", "showprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
                                 "Name");
    std::string principal, domain, word;
    // The lambda consumes the command's options inside repositoryFrame. A result of zero or more
    // is the command's final code and is returned as it is; a negative one means the command goes
    // on.
    int rc = repositoryFrame(style, [&] {
        takeNameAndDomain(principal, domain);
        takeRequiredPair("--pdrtype", "-t", word);
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    // On failure findPrincipalHandle has already printed the reason and released the repositories,
    // so this path just returns its code.
    if (findPrincipalHandle(domain.c_str(), principal.c_str(), reinterpret_cast<void**>(&pd_prpl_handle), type) < 0)
        return 7052;
    zelkat_pd_prpl_attribs_t* a = nullptr;
    // A zero status with no record is treated as a failure too, because the printing below
    // dereferences the record without further checks.
    if (zelkAtGetPDPrincipalAttribs(pd_prpl_handle, &a) != 0 || !a) {
        if (a) zelkAtFree(a);
        PrintI18NFormattedStringUMIMessage(0xc0000058, 7070, "showprpl", "Failed To Get Attributes For Principal:", 1);
        printf("%s\n", principal.c_str());
        releaseRepositoryState();
        return 7070;
    }
    std::string typeText;
    getPrplTypeString(a, typeText);
    printHeader("showprpl");
    PrintI18NFormattedStringMessage(0xc0000056, "Principal Name:");
    printf("%s\n", a->prpl_name ? a->prpl_name : "");
    PrintI18NFormattedStringMessage(0xc0000059, "Enabled Flag:");
    printf("%d\n", enabledFlag(a));
    PrintI18NFormattedStringMessage(0xc000006f, "Expiry Interval : ");
    // The interval is held through a pointer that may be null, in which case 0 is printed. The
    // cast matches the %u format.
    printf("%u\n", a->expiry_interval ? static_cast<unsigned>(*a->expiry_interval) : 0u);
    PrintI18NFormattedStringMessage(0xc0000057, "Principal Type:");
    printf("%s\n", typeText.c_str());
    PrintI18NFormattedStringMessage(0xc000008e, "Can Proxy : ");
    printf("%d\n", a->can_proxy);
    PrintI18NFormattedStringMessage(0xc000008f, "Can Accept Proxy : ");
    printf("%d\n", a->can_accept_proxy);
    PrintI18NFormattedStringMessage(0xc00000bf, "Is Broker Admin : ");
    printf("%d\n", a->is_broker_admin);
    PrintI18NFormattedStringMessage(0xc00000c0, "Is Domain Admin : ");
    printf("%d\n", a->is_domain_admin);
    // The record must outlive the printing above, since prpl_name and expiry_interval are read
    // through it.
    zelkAtFree(a);
    releaseRepositoryState();
    printFooter();
    return 0;
}

int fncreateprpl(int, char**)
{
    CommandStyle style = styleOf(
        "addprpl",
        "addprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-s <password>] [-e < expiry period "
        "(sec)>] [-q < default|user|service >] [-c] [-x] [-i] [-o] [ [-b <host>[:<TRELPort>:<TulSSIOPServiceID>]]] ",
        "Parameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal Name\n-s,--password "
        "Principal's Password\n-e,--credexpiry Expiry Period in seconds\n-q,--prpltype Principal Type\n-c,--can_proxy "
        "Can Proxy\n-x,--can_accept_proxy Can Accept Proxy\n-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin "
        "Is Domain Admin\n-b,--broker BrokerName:TRELPort:TulSSIOPServiceID\n",
        LeftoverEnd::UsageForm, "createprpl");
    std::string principal, domain, word, password, expiry, typeValue;
    // Declared after password, so it is destroyed first, while the string it was given still
    // exists. Every return below relies on that order.
    WipeOnExit wipePassword(password);
    Flags flags;
    int rc;
    try {
        rc = repositoryFrame(style, [&] {
            // Part 1 goes to password, 0 to principal and 2 to domain; parts and into are matched
            // by index, so they must be reordered together.
            const int parts[3] = {1, 0, 2};
            std::string* into[3] = {&password, &principal, &domain};
            if (!takePrincipalText(parts, into, 3)) {
                takeRequiredPair("--domain", "-d", domain);
                takeRequiredPair("--prplname", "-p", principal);
                // A name of 63 characters passes and one of 64 is refused. Throwing EarlyResult
                // leaves the lambda at once, so the remaining options are not consumed and the
                // catch below returns 7141.
                if (principal.size() > kMaxPrincipalName) {
                    PrintI18NFormattedStringUMIMessage(0xc00000ce, 7141, "addprpl",
                                                       "Parameter value exceeded maximum length :", 1);
                    printf("--prplname\n");
                    throw EarlyResult{7141};
                }
            }
            takeRequiredPair("--pdrtype", "-t", word);
            takeOptionalPair("-s", "--password", password);
            takeOptionalPair("-e", "--credexpiry", expiry);
            takeOptionalPair("-q", "--prpltype", typeValue);
            // The short letters differ between commands: here -c is can_proxy and -x is
            // can_accept_proxy, while updateprpl uses -x and -y for them. Likewise -s is the
            // password here but the silent flag in deleteprpl.
            flags.canProxy = takeFlagPair("-c", "--can_proxy");
            flags.canAcceptProxy = takeFlagPair("-x", "--can_accept_proxy");
            flags.brokerAdmin = takeFlagPair("-i", "--is_broker_admin");
            flags.domainAdmin = takeFlagPair("-o", "--is_domain_admin");
        });
    } catch (const EarlyResult& early) {
        return early.rc;
    }
    if (rc >= 0) return rc;
    // The type, expiry and password are all checked before initAtPDRHandle, so bad input ends the
    // command before any repository handle is held.
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;

    AtAllocPtr<zelkat_pd_prpl_attribs_t> record(
        static_cast<zelkat_pd_prpl_attribs_t*>(zelkAtAlloc(static_cast<int>(sizeof(zelkat_pd_prpl_attribs_t)))));
    if (!record.get()) return 7038;
    // Must come before the fields are filled in: it would clear the enabled flag and the interval
    // pointer if moved below them.
    memset(record.get(), 0, sizeof(zelkat_pd_prpl_attribs_t));
    record->prpl_type = typeByPrefix(typeValue);
    setEnabledFlag(record.get(), 1);
    // The integer is allocated as chained to the record, and nothing here frees it separately. It
    // is set to 0 first, which is the value that stays when no expiry was given.
    record->expiry_interval = static_cast<int*>(zelkAtChainAlloc(record.get(), static_cast<int>(sizeof(int))));
    if (!record->expiry_interval) return 7038;
    *record->expiry_interval = 0;
    if (!expiry.empty()) {
        // The check precedes atoi, which would quietly turn "abc" into 0 and "12h" into 12. With
        // it "3600" is stored as 3600, while "12h" and "-5" return 7058.
        if (check_if_numeric(expiry) < 0) {
            refuseExpiry("addprpl");
            return 7058;
        }
        *record->expiry_interval = atoi(expiry.c_str());
    }
    flags.applyTo(record.get());

    // Prompts when neither -u nor -s supplied a password. If both answers stay empty they compare
    // equal, and checkPassStrength then refuses the empty password with 7076.
    if (password.empty()) {
        std::string again;
        WipeOnExit wipeAgain(again);
        askPassword("Enter password: ", password);
        askPassword("Reenter password: ", again);
        if (!samePassword(password, again)) {
            PrintUMIString(7081, "addprpl", "Passwords don't match", 1);
            return 7081;
        }
    }
    if (checkPassStrength(password) < 0) return 7076;
    if (initAtPDRHandle() < 0) return 7047;
    // Unlike findPrincipalHandle, findDomainHandle leaves the repository state in place when it
    // fails, so this branch releases it. On success pd_handle is what createPrincipal works with.
    if (findDomainHandle(&domain[0], reinterpret_cast<void**>(&pd_handle), type) < 0) {
        PrintI18NFormattedStringUMIMessage(0xc000004b, 7050, "addprpl", "Unable To Find Domain:", 1);
        printf("%s\n", domain.c_str());
        releaseRepositoryState();
        return 7050;
    }
    rc = createPrincipal(domain, principal, password, record.get());
    releaseRepositoryState();
    return rc;
}

int fndeleteprpl(int, char**)
{
    CommandStyle style = styleOf("deleteprpl",
                                 "deleteprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-s]",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
                                 "Name\n-s,--silent Silent Option");
    std::string principal, domain, word;
    bool silent = false;
    int rc = repositoryFrame(style, [&] {
        takeNameAndDomain(principal, domain);
        takeRequiredPair("--pdrtype", "-t", word);
        silent = takeFlagPair("-s", "--silent");
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findPrincipalHandle(domain.c_str(), principal.c_str(), reinterpret_cast<void**>(&pd_prpl_handle), type) < 0)
        return 7052;
    // The silent flag skips the question entirely, so nothing is read from standard input in that
    // case.
    bool yes = silent;
    if (!yes) {
        printf("\n");
        PrintI18NSimpleStringMessage(0xc0000092, "Do you want to delete principal(y/n) ?", 1);
        // The prompt may sit in the output buffer, so it is flushed before readWord blocks on
        // input.
        fflush(stdout);
        // Exactly "y" confirms. "Y", "yes" and end of input, which gives an empty word, all abort
        // with 7078, the same code a failed deletion returns.
        yes = readWord() == "y";
    }
    if (!yes) {
        printf("\n");
        PrintI18NSimpleStringMessage(0xc0000093, "Aborted delete principal operation", 1);
        releaseRepositoryState();
        return 7078;
    }
    if (zelkAtDeletePDPrincipal(pd_prpl_handle) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc000005c, 7078, "deleteprpl", "Failed To Delete Principal:", 1);
        printf("%s\n", principal.c_str());
        return 7078;
    }
    printHeader("deleteprpl");
    PrintI18NFormattedStringMessage(0xc000005d, "Delete Principal:");
    printf("%s\n", principal.c_str());
    printFooter();
    releaseRepositoryState();
    return 0;
}

int fnupdateprpl(int, char**)
{
    CommandStyle style = styleOf(
        "updateprpl",
        "updateprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>  -q <default|user|service> -e < "
        "expiry period (sec)> [-x] [-y] [-i] [-o]",
        "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal Name\n-q,--prpltype "
        "Principal Type\n-e,--credexpiry Credential Expiry Period in seconds\n-x,--can_proxy Can Proxy\n-y,--can_accept_proxy "
        "Can Accept Proxy\n-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin Is Domain Admin",
        LeftoverEnd::UsagePlain);
    std::string principal, domain, word, typeValue, expiry;
    Flags flags;
    int rc = repositoryFrame(style, [&] {
        takeNameAndDomain(principal, domain);
        takeRequiredPair("--prpltype", "-q", typeValue);
        takeRequiredPair("--credexpiry", "-e", expiry);
        takeRequiredPair("--pdrtype", "-t", word);
        flags.canProxy = takeFlagPair("-x", "--can_proxy");
        flags.canAcceptProxy = takeFlagPair("-y", "--can_accept_proxy");
        flags.brokerAdmin = takeFlagPair("-i", "--is_broker_admin");
        flags.domainAdmin = takeFlagPair("-o", "--is_domain_admin");
    });
    if (rc >= 0) return rc;
    // Catches a negative number such as "-5" before the repositories are opened. Text such as
    // "abc" reads as 0, passes here and is refused by check_if_numeric further down.
    if (atoi(expiry.c_str()) < 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000025, 7083, "updateprpl", "Failed to Update Principal Attributes.", 1);
        return 7058;
    }
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findPrincipalHandle(domain.c_str(), principal.c_str(), reinterpret_cast<void**>(&pd_prpl_handle), type) < 0)
        return 7052;
    if (check_if_numeric(expiry) < 0) {
        refuseExpiry("updateprpl");
        return 7058;
    }
    int period = atoi(expiry.c_str());
    zelkat_pd_prpl_attribs_t record;
    memset(&record, 0, sizeof record);
    // Points at a local variable, so period must stay alive until the set call returns, and this
    // stack record must not be handed to zelkAtFree.
    record.expiry_interval = &period;
    // Accepts shortened words, so "serv" sets 2; "default" and unknown words set 0 and are not
    // refused.
    record.prpl_type = typeByLeadingPart(typeValue);
    flags.applyTo(&record);
    if (zelkAtSetPDPrincipalAttribs(pd_prpl_handle, &record) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000025, 7083, "updateprpl", "Failed to Update Principal Attributes.", 1);
        return 7083;
    }
    printHeader("updateprpl");
    PrintI18NFormattedStringMessage(0xc0000060, "Updated Attributes For:");
    printf("%s\n", principal.c_str());
    printFooter();
    releaseRepositoryState();
    return 0;
}
