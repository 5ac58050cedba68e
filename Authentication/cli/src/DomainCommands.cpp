// The domains of a broker's repositories: createpd, showpd, setpd,
// deletepd, listpd, listpdprincipals.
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

// The library result that createIn reports as 7051 instead of the general creation error.
const int kPdrNotAccessible = 24633;
// The longest domain name createpd accepts: 63 characters pass, 64 end with 7141.
const size_t kMaxDomainName = 63;

// Builds the texts and endings that repositoryFrame works with. The first usage text is the
// synopsis alone, the second adds the parameter list. Commands that end differently on leftover
// options pass their own LeftoverEnd.
CommandStyle styleOf(const char* name, const std::string& synopsis, const char* parameters,
                     LeftoverEnd leftover = LeftoverEnd::UsageForm)
{
    return {name,
            name,
            create_usage_string(synopsis),
            create_usage_string(synopsis + parameters),
            leftover,
            ExceptionEnd::MessageAndUsage};
}

// The first repository of the type; NULL when there is none.
zelkat_pdr_handle_t repositoryOfType(int type)
{
    // Walks the shared pdr_handle array, so initAtPDRHandle must have succeeded before. The handle
    // returned still belongs to that array and is not the caller's to free.
    for (int i = 0; i < pdr_count; ++i) {
        zelkat_pd_attribs_t* attribs = nullptr;
        if (zelkAtGetPDAttribs(pdr_handle[i], &attribs) != 0 || !attribs) {
            // A repository whose attributes cannot be read is passed over, so one bad entry does
            // not hide a later one of the right type.
            if (attribs) zelkAtFree(attribs);
            continue;
        }
        // Copied out because the record is freed before the comparison.
        int kind = attribs->kind;
        zelkAtFree(attribs);
        if (kind == type) return pdr_handle[i];
    }
    return nullptr;
}

bool domainExists(zelkat_pdr_handle_t repository, const std::string& name)
{
    zelkat_pd_domain_t* found = nullptr;
    int rc = zelkAtFindPDDomain(repository, name.c_str(), &found);
    if (found) zelkAtFree(found);
    // Every error counts as "not there". createIn then goes on, and a real problem shows up in the
    // result of the create call.
    return rc == 0;
}

int createAdmin(zelkat_pd_domain_t* domain, const std::string& password)
{
    zelkat_pd_prpl_attribs_t admin;
    // Clears all attributes, so that the administrator mark set next is the only one passed on.
    memset(&admin, 0, sizeof admin);
    admin.is_domain_admin = 1;
    zelkat_pd_prpl_t* principal = nullptr;
    int rc = zelkAtCreatePDPrincipal(domain, "admin", password.c_str(), &admin, &principal);
    // Only the result matters here; the record of the new principal is released at once.
    if (principal) zelkAtFree(principal);
    return rc;
}

int createIn(zelkat_pdr_handle_t repository, const std::string& name, int period, const std::string& password)
{
    if (domainExists(repository, name)) {
        PrintI18NSimpleStringUMIMessage(0xc000008a, 7059, "createpd", "Domain Already Exists.", 1);
        return 7059;
    }
    // Carries the expiry period alone, with a NULL name, as the name goes to the create call
    // separately. The record points at the period parameter, which lives until this function
    // returns.
    zelkat_pd_domain_attribs_t attribs = {nullptr, &period};
    zelkat_pd_domain_t* domain = nullptr;
    int status = zelkAtCreatePDDomain(repository, name.c_str(), &attribs, &domain);
    // The administrator is added only when a password was given, and needs the domain record just
    // created, so it comes before the record is freed. If this step fails the command ends with
    // 7074, but the domain itself stays created.
    if (status == 0 && !password.empty() && createAdmin(domain, password) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc000005e, 7074, "createpd", "Failed To add admin prpl to the new domain", 1);
        if (domain) zelkAtFree(domain);
        return 7074;
    }
    // From here on only the status and the name are used.
    if (domain) zelkAtFree(domain);
    if (status == 0) {
        printHeader("createpd");
        PrintI18NFormattedStringMessage(0xc0000050, "Created Domain:");
        printf("%s\n", name.c_str());
        printFooter();
        releaseRepositoryState();
        return 0;
    }
    if (status == kPdrNotAccessible) {
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "createpd", "PDR File is Not Accessible", 1);
        return 7051;
    }
    PrintI18NFormattedStringUMIMessage(0xc000004f, 7057, "createpd", "Error Creating Domain:", 1);
    printf("%s\n", name.c_str());
    return 7057;
}

bool confirmed(bool silent, uint32_t id, const char* question)
{
    if (silent) return true;
    printf("\n");
    PrintI18NSimpleStringMessage(id, question, 1);
    // The question may still sit in the output buffer; flushing shows it before the program waits
    // for input.
    fflush(stdout);
    // Only the exact word "y" agrees; "Y", "yes" and empty input all count as no.
    return readWord() == "y";
}

}  // namespace

int fncreatepd(int, char**)
{
    const char* synopsis =
        "createpd -t <ab|cluster|local> -d <domain name> [-s <domain admin password>] [-c <expiry period (sec)>] [ "
        "[-b <host>[:<TRELPort>:<TulSSIOPServiceID>]]] ";
    CommandStyle style = styleOf("createpd", synopsis,
                                 "Parameters\n-t,--pdrtype PDR Type\n-d,--domain DomainName\n-s,--domain_admin_password "
                                 "Domain Admin Password\n-c,--credexpiry Credential Expiry\n-b,--broker "
                                 "BrokerName:TRELPort:TulSSIOPServiceID\n",
                                 LeftoverEnd::UsageAs7123);
    std::string domain, word, expiry, password;
    // Declared after the password, so it is destroyed first and wipes the text on every way out,
    // including the early returns and the EarlyResult path.
    WipeOnExit wipePassword(password);
    int rc;
    try {
        // The callback checks values as well as taking them. EarlyResult carries a result code out
        // through the frame to the catch below, which returns it without the usage text an option
        // error would bring.
        rc = repositoryFrame(style, [&] {
            takeRequiredPair("--domain", "-d", domain);
            takeRequiredPair("--pdrtype", "-t", word);
            if (domain.size() > kMaxDomainName) {
                PrintI18NFormattedStringUMIMessage(0xc00000ce, 7141, "createpd",
                                                   "Parameter value exceeded maximum length :", 1);
                printf("--domain\n");
                throw EarlyResult{7141};
            }
            takeOptionalPair("-c", "--credexpiry", expiry);
            takeOptionalPair("-s", "--domain_admin_password", password);
            // The strength is checked only for a password that was given, because creating a
            // domain without an administrator is allowed.
            if (!password.empty() && checkPassStrength(password) < 0) throw EarlyResult{7076};
        });
    } catch (const EarlyResult& early) {
        return early.rc;
    }
    if (rc >= 0) return rc;

    // Checked before the repositories are opened, so a wrong type gives 7048 even when they cannot
    // be reached. showpd, setpd and deletepd do it the other way round.
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    // The other commands list root as a type, so it is refused here by its word, with a message of
    // its own.
    if (word == "root") {
        PrintI18NSimpleStringUMIMessage(0xc0000089, 7057, "createpd",
                                        "Cannot Create Domains in Root's Private Domain Repository", 1);
        return 7057;
    }
    // Without the option the period stays 0 and is passed on as such.
    int period = 0;
    if (!expiry.empty()) {
        // Needed before atoi, which turns text without digits into 0 and could not be told from a
        // real zero.
        if (check_if_numeric(expiry) < 0) {
            PrintI18NSimpleStringUMIMessage(0xc00000ac, 7058, "createpd",
                                            "Invalid expiry period format, numeric input expected", 1);
            return 7058;
        }
        period = atoi(expiry.c_str());
        if (period < 0) {
            PrintI18NFormattedStringUMIMessage(0xc000004f, 7057, "createpd", "Error Creating Domain:", 1);
            printf("%s\n", domain.c_str());
            return 7058;
        }
    }
    // Fills pdr_handle and pdr_count, which repositoryOfType reads.
    if (initAtPDRHandle() < 0) return 7047;
    zelkat_pdr_handle_t repository = repositoryOfType(type);
    if (!repository) {
        PrintI18NFormattedStringUMIMessage(0xc000012f, 7074, "createpd", "Specified PDR Type is not configured.", 1);
        releaseRepositoryState();
        return 7074;
    }
    return createIn(repository, domain, period, password);
}

int fnshowpd(int, char**)
{
    CommandStyle style = styleOf("showpd", "showpd -t <root|ab|cluster|local> -d <domain name>",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain  Domain Name");
    std::string domain, word;
    int rc = repositoryFrame(style, [&] {
        takeRequiredPair("--domain", "-d", domain);
        takeRequiredPair("--pdrtype", "-t", word);
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    // On success the domain's handle is left in the shared pd_handle, which the attribute call
    // below uses. The look-up takes a writable char pointer, hence &domain[0] rather than c_str().
    if (findDomainHandle(&domain[0], reinterpret_cast<void**>(&pd_handle), type) < 0) return 7050;
    zelkat_pd_domain_attribs_t* attribs = nullptr;
    if (zelkAtGetPDDomainAttribs(pd_handle, &attribs) != 0 || !attribs) {
        PrintI18NFormattedStringUMIMessage(0xc0000051, 7061, "showpd", "Failed To Get Domain Attributes:", 1);
        printf("%s\n", domain.c_str());
        return 7061;
    }
    printHeader("showpd");
    PrintI18NFormattedStringMessage(0xc0000032, "Domain Name:");
    printf("%s\n", attribs->domain_name ? attribs->domain_name : "");
    PrintI18NFormattedStringMessage(0xc0000061, "Domain Expiry:");
    // The interval is an optional pointer in the record; when it is missing, 0 is printed.
    printf("%u\n", attribs->expiry_interval ? static_cast<unsigned>(*attribs->expiry_interval) : 0u);
    printFooter();
    // Released only after the last field has been printed, as the name and the interval are read
    // through it.
    zelkAtFree(attribs);
    releaseRepositoryState();
    return 0;
}

int fnsetpd(int, char**)
{
    CommandStyle style = styleOf("setpd", "setpd -t <root|ab|cluster|local> -d <domain name>  -c <expiry period (sec)>",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-c,--credexpiry Credential "
                                 "Expiry");
    std::string domain, word, expiry;
    int rc = repositoryFrame(style, [&] {
        takeRequiredPair("--domain", "-d", domain);
        takeRequiredPair("--pdrtype", "-t", word);
        takeRequiredPair("--credexpiry", "-c", expiry);
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findDomainHandle(&domain[0], reinterpret_cast<void**>(&pd_handle), type) < 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000023, 7050, "setpd", "Unable To Find Private Domain.", 1);
        return 7050;
    }
    // The expiry is checked only after the domain was found, so an unknown domain together with a
    // bad number gives 7050, not 7058.
    if (check_if_numeric(expiry) < 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000ac, 7058, "setpd", "Invalid expiry period format, numeric input expected",
                                        1);
        return 7058;
    }
    int period = atoi(expiry.c_str());
    // The NULL name leaves only the period as the value to set. The record points at the local
    // period, which outlives the call.
    zelkat_pd_domain_attribs_t attribs = {nullptr, &period};
    if (zelkAtSetPDDomainAttribs(pd_handle, &attribs) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000022, 7063, "setpd", "Failed To Set Private Domain Attributes.", 1);
        return 7063;
    }
    printHeader("setpd");
    PrintI18NFormattedStringMessage(0xc0000060, "Updated Attributes For:");
    printf("%s\n", domain.c_str());
    printFooter();
    releaseRepositoryState();
    return 0;
}

int fndeletepd(int, char**)
{
    CommandStyle style = styleOf("deletepd", "deletepd -t <ab|cluster|local> -d <domain name> [-s]",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-s,--silent Silent Option");
    std::string domain, word;
    bool silent = false;
    int rc = repositoryFrame(style, [&] {
        takeRequiredPair("--domain", "-d", domain);
        takeRequiredPair("--pdrtype", "-t", word);
        // This inner catch keeps an error of the silent flag away from the frame, which would
        // otherwise end the command as an option error.
        try {
            silent = takeFlagPair("-s", "--silent");
        } catch (const JoqCliException&) {
            silent = true;  // a value after the flag still means silent
        }
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findDomainHandle(&domain[0], reinterpret_cast<void**>(&pd_handle), type) < 0) return 7050;
    // Asked only after the domain was found, so a wrong name ends with 7050 before any question.
    // With the silent flag nothing is asked.
    if (!confirmed(silent, 0xc000008b, "Do you want to delete domain?(y/n)")) {
        printf("\n");
        PrintI18NSimpleStringMessage(0xc000008c, "Aborted delete domain operation.", 1);
        releaseRepositoryState();
        // Declining gives the same result as a failed deletion; only the text tells them apart.
        return 7065;
    }
    // Works on the shared pd_handle set by findDomainHandle above, so nothing in between may look
    // up another domain.
    if (zelkAtDeletePDDomain(pd_handle) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc0000052, 7065, "deletepd", "Error Deleting Private Domain:", 1);
        printf("%s\n", domain.c_str());
        return 7065;
    }
    printHeader("deletepd");
    PrintI18NFormattedStringMessage(0xc0000053, "Deleted Private Domain:");
    printf("%s\n", domain.c_str());
    printFooter();
    releaseRepositoryState();
    return 0;
}

int fnlistpd(int, char**)
{
    CommandStyle style = styleOf("listpd",
                                 "listpd -t <root|ab|cluster|local> [ [-b <host>[:<TRELPort>:<TulSSIOPServiceID>]]] ",
                                 "Parameters\n-t,--pdrtype PDR Type\n-b,--broker BrokerName:TRELPort:TulSSIOPServiceID\n",
                                 LeftoverEnd::LineOnly);
    std::string word;
    int rc = repositoryFrame(style, [&] { takeRequiredPair("--pdrtype", "-t", word); });
    // Leftover options end this command with -1 itself, and stay in the map.
    if (rc != -1 || allCommandsConsumed() != 0) return rc;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (initAtPDRHandle() < 0) return 7047;

    // Set once the domain list of a matching repository could be read, even an empty one. 7067
    // therefore means that no repository of the type gave a list, not that there are no domains.
    bool listed = false;
    // Goes through every repository of the type, where createpd stops at the first; each gets its
    // own block and count.
    for (int i = 0; i < pdr_count; ++i) {
        zelkat_pd_attribs_t* attribs = nullptr;
        if (zelkAtGetPDAttribs(pdr_handle[i], &attribs) != 0 || !attribs) {
            if (attribs) zelkAtFree(attribs);
            continue;
        }
        int kind = attribs->kind;
        zelkAtFree(attribs);
        if (kind != type) continue;
        zelkat_pd_domain_t* domains = nullptr;
        int count = 0;
        if (zelkAtGetPDDomains(pdr_handle[i], &domains, &count) != 0) continue;
        listed = true;
        printf("\nDomain(s) Found %d\n\n", count);
        printf("****************************\n\n");
        for (int d = 0; d < count; ++d) {
            zelkat_pd_domain_attribs_t* da = nullptr;
            // A domain whose attributes cannot be read is left out, though the count above
            // includes it: with three domains and one unreadable, the heading says 3 and two
            // follow.
            if (zelkAtGetPDDomainAttribs(&domains[d], &da) != 0 || !da) {
                if (da) zelkAtFree(da);
                continue;
            }
            printf("Domain Name %s\n", da->domain_name ? da->domain_name : "");
            printf("Expiry Interval %d\n\n", da->expiry_interval ? *da->expiry_interval : 0);
            zelkAtFree(da);
        }
        printf("****************************\n\n");
        // The domains come as one array and are freed once, after the loop, because the attribute
        // calls use pointers into it.
        if (domains) zelkAtFree(domains);
    }
    if (!listed) {
        PrintI18NSimpleStringUMIMessage(0xc000008d, 7067, "listpd", "Failed To List Domains For PDR", 1);
        return 7067;
    }
    releaseRepositoryState();
    return 0;
}

int fnlistpdprincipals(int, char**)
{
    CommandStyle style = styleOf("listpdprincipals", "listpdprincipals -t <root|ab|cluster|local> -d <domain name>",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name");
    std::string domain, word;
    int rc = repositoryFrame(style, [&] {
        takeRequiredPair("--domain", "-d", domain);
        takeRequiredPair("--pdrtype", "-t", word);
    });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findDomainHandle(&domain[0], reinterpret_cast<void**>(&pd_handle), type) < 0) return 7050;
    zelkat_pd_prpl_t* principals = nullptr;
    int count = 0;
    if (zelkAtGetPDPrincipals(pd_handle, &principals, &count) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc0000054, 7069, "listpdprincipals", "Failed To List Domain Principals:", 1);
        printf("%s\n", domain.c_str());
        return 7069;
    }
    // Frees the whole array on each return below, including the early one when a principal cannot
    // be read.
    AtAllocPtr<zelkat_pd_prpl_t> guard(principals);
    // The header needs at least one principal; for an empty domain only the footer is printed and
    // the result is still 0.
    if (count > 0) {
        printHeader("listpdprincipals");
        PrintI18NFormattedStringMessage(0xc0000055, "Principal Count:");
        printf("%d\n", count);
    }
    for (int i = 0; i < count; ++i) {
        zelkat_pd_prpl_attribs_t* attribs = nullptr;
        // Unlike listpd, which skips such an entry, the first principal without readable
        // attributes ends the command with 7070. Those before it are already printed, and no
        // footer follows.
        if (zelkAtGetPDPrincipalAttribs(&principals[i], &attribs) != 0 || !attribs) {
            if (attribs) zelkAtFree(attribs);
            PrintI18NSimpleStringUMIMessage(0xc0000024, 7070, "listpdprincipals", "Failed To Get Principal Attribtues.",
                                            1);
            return 7070;
        }
        std::string typeText;
        getPrplTypeString(attribs, typeText);
        printf("\n");
        PrintI18NFormattedStringMessage(0xc0000056, "Principal Name:");
        printf("%s\n", attribs->prpl_name ? attribs->prpl_name : "");
        PrintI18NFormattedStringMessage(0xc0000057, "Principal Type:");
        printf("%s\n", typeText.c_str());
        // Freed at the end of each pass, after the name has been printed from it.
        zelkAtFree(attribs);
    }
    printFooter();
    releaseRepositoryState();
    return 0;
}
