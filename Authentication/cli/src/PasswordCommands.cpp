// A principal's password: changepasswd (with the current one) and
// resetpasswd (without it).
#include <stdio.h>

#include <string>

#include "CliHelpers.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "Messages.h"
#include "RepositoryAccess.h"

namespace {

// Changes or resets a principal's password in a repository. Both commands run the same steps: read
// the options, find the principal, prompt for entries still empty, compare the two new entries,
// then call the library. They differ in the current password, which a reset passes as null. The
// steps share the global pd_prpl_handle, which findTarget fills and change uses, so the lookup
// must come first. Helpers return -1 to go on, and zero or more is the command's final code. The
// destructor wipes the entries on every way out.
struct Passwords {
    std::string current, fresh, repeated;
    ~Passwords()
    {
        wipeString(current);
        wipeString(fresh);
        wipeString(repeated);
    }
};

// The name fills the first two fields alike, and the last two settings tell repositoryFrame how to
// end on leftover options and on option errors.
CommandStyle styleOf(const char* name, const char* synopsis, const char* parameters)
{
    return {name,
            name,
            create_usage_string(synopsis),
            create_usage_string(std::string(synopsis) + parameters),
            LeftoverEnd::UsageForm,
            ExceptionEnd::MessageAndUsage};
}

// Principal text (its middle part the password named by `middle`) or the
// domain and principal pairs, then the type pair.
void takeTarget(std::string& middle, std::string& principal, std::string& domain, std::string& word)
{
    // Maps each target string to its part of the principal text: part 1 is the password, part 0
    // the principal and part 2 the domain. The two arrays must be kept in the same order.
    const int parts[3] = {1, 0, 2};
    std::string* into[3] = {&middle, &principal, &domain};
    if (!takePrincipalText(parts, into, 3)) {
        takeRequiredPair("--domain", "-d", domain);
        takeRequiredPair("--prplname", "-p", principal);
    }
    // The principal text has no part for the type, so this pair is required in both forms.
    takeRequiredPair("--pdrtype", "-t", word);
}

int findTarget(const std::string& word, const std::string& domain, const std::string& principal)
{
    // The repository handle is set up first, then the type word is checked, because the principal
    // lookup needs the resulting type. Each step has its own code: 7047, 7048 or 7052.
    if (initAtPDRHandle() < 0) return 7047;
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    if (findPrincipalHandle(domain.c_str(), principal.c_str(), reinterpret_cast<void**>(&pd_prpl_handle), type) < 0)
        return 7052;
    return -1;
}

// The repeated entry and the length rule; -1 when the change may go on.
int checkNew(const char* name, const Passwords& p)
{
    // Comparing first means that a typing slip is reported as a mismatch and not as a weak
    // password.
    if (!samePassword(p.fresh, p.repeated)) {
        PrintUMIString(7081, name, "Passwords don't match", 1);
        return 7081;
    }
    if (checkPassStrength(p.fresh) < 0) return 7076;
    return -1;
}

int change(const char* name, int failure, const char* successLabel, const std::string& principal,
           const char* current, const Passwords& p)
{
    // A null current password marks a reset. Both new entries are passed on, although checkNew has
    // already compared them.
    if (zelkAtChangePassword(pd_prpl_handle, current, p.fresh.c_str(), p.repeated.c_str()) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc000005e, failure, name, "Failed To Change PassWord For:", 1);
        printf("%s\n", principal.c_str());
        return failure;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc000005f, successLabel);
    printf("%s\n", principal.c_str());
    printFooter();
    releaseRepositoryState();
    return 0;
}

}  // namespace

int fnchangepasswd(int, char**)
{
    CommandStyle style = styleOf("changepasswd",
                                 "changepasswd -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-c "
                                 "<oldpasswd>] [-n <newpasswd>] [-r <repnewpasswd>]",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
                                 "Name\n-c,--currentpasswd Current Password\n-n,--newpasswd New Password\n-r,"
                                 "--repeatednewpasswd Repeat New Password");
    std::string principal, domain, word;
    Passwords p;
    int rc = repositoryFrame(style, [&] {
        // For this command the password inside the principal text is the current one;
        // fnresetpasswd takes the same part as the new one.
        takeTarget(p.current, principal, domain, word);
        takeOptionalPair("-c", "--currentpasswd", p.current);
        takeOptionalPair("-n", "--newpasswd", p.fresh);
        takeOptionalPair("-r", "--repeatednewpasswd", p.repeated);
    });
    if (rc >= 0) return rc;
    if ((rc = findTarget(word, domain, principal)) >= 0) return rc;
    // Prompts come after findTarget, so an unknown principal or type is reported before the user
    // types a password. Entries given as options are not asked for again.
    if (p.current.empty()) askPassword("Enter current password: ", p.current);
    if (p.fresh.empty()) askPassword("Enter new password: ", p.fresh);
    if (p.repeated.empty()) askPassword("Reenter new password: ", p.repeated);
    if ((rc = checkNew("changepasswd", p)) >= 0) return rc;
    return change("changepasswd", 7080, "Changed PassWord For:", principal, p.current.c_str(), p);
}

int fnresetpasswd(int, char**)
{
    CommandStyle style = styleOf("resetpasswd",
                                 "resetpasswd -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-n "
                                 "<newpasswd>] [-r <repnewpasswd>]",
                                 "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
                                 "Name\n-n,--newpasswd New Password\n-r,--repeatednewpasswd Repeat New Password");
    std::string principal, domain, word;
    Passwords p;
    int rc = repositoryFrame(style, [&] {
        takeTarget(p.fresh, principal, domain, word);
        takeOptionalPair("-n", "--newpasswd", p.fresh);
        takeOptionalPair("-r", "--repeatednewpasswd", p.repeated);
    });
    if (rc >= 0) return rc;
    if ((rc = findTarget(word, domain, principal)) >= 0) return rc;
    // When a package resets a password through loadAndRun, both entries are already filled from
    // its words and neither prompt appears.
    if (p.fresh.empty()) askPassword("Enter new password: ", p.fresh);
    if (p.repeated.empty()) askPassword("Reenter new password: ", p.repeated);
    if ((rc = checkNew("resetpasswd", p)) >= 0) return rc;
    // Passing nullptr for the current password is what makes this a reset.
    return change("resetpasswd", 7126, "Reset PassWord For:", principal, nullptr, p);
}
