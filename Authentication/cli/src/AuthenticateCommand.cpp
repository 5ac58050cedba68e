// "authenticate": a credential for a principal from its broker, the
// password from the command line, the terminal or the broker's prompts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"

namespace {

const char kName[] = "authenticate";
const char kShortSynopsis[] =
    "authenticate  [-d <domain type:domain name>] [-p <principal name> [-s <password>]] "
    "[-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]";
const char kLongSynopsis[] =
    "authenticate  [-d <domain type:domain name>] -p <principal name> [-s <password>]] "
    "[-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]\nParameters\n-d,--domain DomainType:DomainName\n"
    "-p,--prplname PrincipalName\n-s,--password Principal's Password\n"
    "-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n";

// The prompt limit also sizes the buffer that get_input fills in auth_clbk: 1024 + 1 = 1025 bytes
// for an answer count of 1024. Raising kAnswerCount alone would let the count exceed the buffer.
const int kPromptMax = 1024;
const int kAnswerCount = 1024;

// fnauthenticate hands the library pointers into these strings, so the object has to outlive the
// library call. The destructor wipes the password on each return path, early errors included.
struct AuthOptions {
    std::string domain, principal, password, broker;
    ~AuthOptions() { wipeString(password); }
};

// When both forms are given, the second stays unconsumed.
void takeEither(const char* first, const char* second, std::string& value)
{
    // A result of 1 from the first form is what leads to the second being tried.
    if (consumeOptionalCommandOption(first, value) == 1) consumeOptionalCommandOption(second, value);
}

void takeOptions(AuthOptions& o)
{
    std::string userinfo;
    takeEither("--userinfo", "-u", userinfo);
    // Set up before the parsing because the text can hold the password and the domain parse below
    // may throw.
    WipeOnExit wipeUserinfo(userinfo);
    if (!userinfo.empty()) {
        // An exception from the name or the password part is dropped, leaving the option empty for
        // the later checks; if the name throws, the password part is not parsed at all. The domain
        // part stands outside the try, so its exception reaches fnauthenticate and ends in 7001.
        try {
            parseUserInfo(userinfo, o.principal, 0);
            parseUserInfo(userinfo, o.password, 1);
        } catch (const JoqCliException&) {
        }
        parseUserInfo(userinfo, o.domain, 2);
        // Next to userinfo only the broker is still read. A -d, -p or -s given as well stays
        // unconsumed and ends the command with 7002.
        takeEither("--broker", "-b", o.broker);
        return;
    }
    takeEither("--domain", "-d", o.domain);
    takeEither("-p", "--prplname", o.principal);
    takeEither("-s", "--password", o.password);
    takeEither("-b", "--broker", o.broker);
}

void missingPrincipal()
{
    PrintI18NSimpleStringUMIMessage(0xc0000074, 7007, kName, "Missing Principal Name", 1);
}

// Asks on the terminal; 7006 for an empty answer, else 0.
int promptPassword(AuthOptions& o)
{
    PrintI18NFormattedStringMessage(0xc00000a7, "Enter password for ");
    printf("%s: ", o.principal.c_str());
    fflush(stdout);
    char* typed = readPassword("");
    // The typed text is an array the caller owns: it is copied, wiped up to its terminator and
    // then deleted. A null result leaves the password empty, which counts as an empty answer.
    if (typed) {
        o.password = typed;
        wipeBuffer(typed, strlen(typed));
        delete[] typed;
    }
    if (o.password.empty()) {
        printf("Invalid Password\n");
        return 7006;
    }
    return 0;
}

// Prints the general failure first and then, for the statuses listed, a second message whose
// number becomes the result. Status 24675, for example, prints both "Authentication Failed" and
// "Unable To Connect To Server" and returns 7010; an unlisted status returns 7006.
int reportFailure(int rc, const std::string& brokerText)
{
    printf("\n");
    PrintI18NFormattedStringUMIMessage(0xc0000073, 7006, kName, "Authentication Failed", 1);
    switch (rc) {
    case 24583:
        printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000077, 7009, kName, "Certificate Verification Failed", 1);
        return 7009;
    case 24582:
    case 24675:
        printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000078, 7010, kName, "Unable To Connect To Server", 1);
        return 7010;
    case 24667:
        printf("\n");
        PrintI18NFormattedStringMessage(0xc00000dc,
                                        "Clock skew detected; sync up date/time with authentication broker : ");
        printf("%s\n", brokerText.c_str());
        return 7156;
    case 24677:
        printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000168, 7175, kName, "Credential has expired.", 1);
        return 7175;
    default:
        return 7006;
    }
}

// Registered as info.callback to answer one prompt. The result is 0 with a malloc'ed, terminated
// answer, 0 with a null answer for empty input, or -1 on failure. The answer has to come from
// malloc because free_clbk gives it back with free.
extern "C" int auth_clbk(void*, const char* prompt, int prompt_length, char** answer, int* answer_length)
{
    if (!answer || !answer_length) {
        PrintUMIString(7005, kName, "NULL value", 1);
        return -1;
    }
    char buffer[kPromptMax + 1];
    // A null prompt or a length of zero or less becomes an empty prompt, so the cast to size_t
    // never sees a negative number.
    size_t n = prompt && prompt_length > 0 ? static_cast<size_t>(prompt_length) : 0;
    if (n > static_cast<size_t>(kPromptMax)) n = kPromptMax;
    std::string shownPrompt = printablePrompt(prompt ? prompt : "", n);
    printf("%s", shownPrompt.c_str());
    fflush(stdout);
    int length = get_input(buffer, kAnswerCount);
    *answer_length = length;
    if (length < 0) {
        *answer = nullptr;
        return -1;
    }
    if (length == 0) {
        *answer = nullptr;
        return 0;
    }
    // The extra byte is for the terminator, which free_clbk needs to find the length it wipes.
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!copy) {
        wipeBuffer(buffer, sizeof buffer);
        *answer = nullptr;
        return -1;
    }
    memcpy(copy, buffer, static_cast<size_t>(length));
    copy[length] = '\0';
    wipeBuffer(buffer, sizeof buffer);
    *answer = copy;
    return 0;
}

extern "C" void free_clbk(void*, char* answer)
{
    if (!answer) return;
    wipeBuffer(answer, strlen(answer));
    free(answer);
}

}  // namespace

// Options are taken first, then leftovers are refused, then the user record is filled and the
// library called. Own results are 7001 for an option error, 7002 for leftover tokens, 7007 for a
// missing principal and 7006 for an empty typed password; library failures go through
// reportFailure.
int fnauthenticate(int, char**)
{
    std::string usageText = create_usage_string(kShortSynopsis);
    AuthOptions o;
    try {
        if (checkForHelp()) {
            printUsageLine(kName, create_usage_string(kLongSynopsis));
            return 0;
        }
        takeOptions(o);
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, kName, e.getMessage().c_str(), 1);
        printUsageLine(kName, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(kName, usageText);
        printf("%s\n", usageText.c_str());
        return 7002;
    }
    if (!o.password.empty() && o.principal.empty()) {
        missingPrincipal();
        return 7007;
    }

    zelkat_userinfo_t user;
    memset(&user, 0, sizeof user);
    parseAndAssignDomain(&user.domain, o.domain);
    user.name = o.principal.empty() ? nullptr : &o.principal[0];
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    if (!o.broker.empty()) parseAndAssignBrokerInfo(o.broker, &broker, nullptr, nullptr, nullptr, nullptr);

    // Tested on the parsed record and not on the option text, because parseAndAssignDomain turns
    // an empty text into "unixpwd". Calling the command with no options at all therefore ends here
    // with 7007.
    bool unixpwd = user.domain.domaintype && strcmp(user.domain.domaintype, "unixpwd") == 0;
    if (unixpwd && o.principal.empty()) {
        missingPrincipal();
        return 7007;
    }
    // For "pam" no password is asked for here; passwd stays null and auth_clbk can answer prompts
    // instead.
    bool pam = user.domain.domaintype && strcmp(user.domain.domaintype, "pam") == 0;
    if (!o.principal.empty() && o.password.empty() && !pam) {
        int rc = promptPassword(o);
        if (rc != 0) return rc;
    }
    // Taken only after promptPassword, since assigning to the string there can move its buffer and
    // leave an earlier pointer dangling.
    user.passwd = o.password.empty() ? nullptr : &o.password[0];

    zelkat_authinfo1_t info;
    memset(&info, 0, sizeof info);
    info.userinfo = &user;
    info.brokerinfo = broker.get();
    info.release = free_clbk;
    info.callback = auth_clbk;
    AtAllocPtr<char> credential;
    int rc = zelkAtAuthenticateEx(at_handle, 0, &info, &credential);
    if (rc != 0) return reportFailure(rc, o.broker);

    printHeader(kName);
    PrintI18NFormattedStringMessage(0xc0000071, "Authenticated User");
    printf("%s\n", o.principal.c_str());
    printFooter();
    return 0;
}
