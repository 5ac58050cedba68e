// What the repository, domain, principal and password commands share: the
// broker's repositories, the type words of -t, the searches for a domain
// or a principal, the principal type text, numeric option values, the
// password length rule and the handler frame with its per-command ends.
#pragma once

#include <string>

#include "CommandTable.h"
#include "OptionParser.h"
#include "zelkat_api.h"

extern zelkat_pdr_handle_t* pdr_handle;
extern int pdr_count;
extern zelkat_pd_domain_t* pd_handle;
extern zelkat_pd_prpl_t* pd_prpl_handle;

// 0 with at least one repository; -1 after the error line.
int initAtPDRHandle();
// 0 root, 1 ab, 2 cluster, 3 local (a leading part of the word selects);
// -1 after the two error lines.
int assignAndValidateType(const std::string& word);
int findDomainHandle(const char* name, void** out, int type);
int findPrincipalHandle(const char* domain, const char* principal, void** out, int type);
int getPrplTypeString(zelkat_pd_prpl_attribs_t* attribs, std::string& text);
// 0 when the text holds only digits and white space (also when empty).
int check_if_numeric(const std::string& text);
// 0 for 5 characters or more; -1 after the too-short line.
int checkPassStrength(std::string password);

// The repository array and the found handles are released and forgotten.
void releaseRepositoryState();

// The library never keeps the enabled flag; the command's record carries it
// in the words it leaves to the caller.
void setEnabledFlag(zelkat_pd_prpl_attribs_t* attribs, int flag);
int enabledFlag(const zelkat_pd_prpl_attribs_t* attribs);

// How a command ends on leftover options and on an option error.
enum class LeftoverEnd {
    UsageForm,      // the 7002 line, the usage (kind 3); 7002
    UsageAs7053,    // the 7002 line, the usage as an error line 7053; 7002
    UsageAs7123,    // the 7002 line, the usage as an error line 7123; 7002
    LineOnly,       // the 7002 line alone; -1
    UsagePlain,     // the 7002 line, the usage written plainly; 7002
};
enum class ExceptionEnd {
    MessageAndUsage,  // 7005 line and the usage (kind 3); 7001
    UsageOnly,        // the usage (kind 3) without the message; 7002
    UsageAs7053,      // 7005 line and the usage as an error line 7053; 7053
};

struct CommandStyle {
    const char* name;          // function field of the lines
    const char* leftoverName;  // function field of the 7002 line
    std::string usage;         // create_usage_string of the synopsis
    std::string help;          // create_usage_string of synopsis + parameters
    LeftoverEnd leftover;
    ExceptionEnd exception;
};

// Help, options (taken by `take`, which may throw JoqCliException) and
// leftover options; -1 when the handler goes on, else its result.
template <class Take>
int repositoryFrame(const CommandStyle& style, Take take);
// The same with a step between the options and the leftover test; the step
// returns -1 to go on, else the handler's result.
template <class Take, class Check>
int repositoryFrame(const CommandStyle& style, Take take, Check beforeLeftovers);

// A handler's result decided while its options are taken (a refused value
// before the remaining options are read).
struct EarlyResult {
    int rc;
};

// One word from standard input: leading white space skipped, ended by white
// space; empty at end of input.
std::string readWord();

// Asks at the terminal without echo; an answer replaces the string, none
// leaves it as it was.
void askPassword(const char* prompt, std::string& password);
// Equal in length and every byte.
bool samePassword(const std::string& a, const std::string& b);

// The principal text (-u, --userinfo) when given: the parts asked for, in
// order (0 name, 1 middle part, 2 domain); false when it was not given.
bool takePrincipalText(const int* parts, std::string* const* into, int count);

// The three pair kinds of the repository commands.
void takeRequiredPair(const char* first, const char* second, std::string& value);
void takeOptionalPair(const char* first, const char* second, std::string& value);
bool takeFlagPair(const char* first, const char* second);

int endWithException(const CommandStyle& style, const std::string& message);
int endWithLeftover(const CommandStyle& style);

template <class Take, class Check>
int repositoryFrame(const CommandStyle& style, Take take, Check beforeLeftovers)
{
    try {
        if (checkForHelp()) {
            printUsageLine(style.name, style.help);
            return 0;
        }
        take();
    } catch (const JoqCliException& e) {
        return endWithException(style, e.getMessage());
    }
    int rc = beforeLeftovers();
    if (rc >= 0) return rc;
    if (allCommandsConsumed() != 0) return endWithLeftover(style);
    return -1;
}

template <class Take>
int repositoryFrame(const CommandStyle& style, Take take)
{
    return repositoryFrame(style, take, [] { return -1; });
}
