/*
 * Keeps the repository handles the commands share, and turns option text and console input into
 * checked values. A command first calls initAtPDRHandle, which drops old handles and loads the
 * repository array; the find functions then walk that array for a repository of the wanted type
 * and store a domain or principal handle. releaseRepositoryState frees it all and resets the
 * globals, so it can be called repeatedly. The option helpers each try two spellings of an option,
 * and the two endWith functions turn a failed parse into messages and a return code.
 */
#include "RepositoryAccess.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

#include "CliHelpers.h"
#include "JoqatFrame.h"
#include "Messages.h"

// pdr_handle is an array of pdr_count entries, so pointer and count must be set and cleared
// together. The find functions loop on the count alone and do not test the pointer.
zelkat_pdr_handle_t* pdr_handle = nullptr;
int pdr_count = 0;
zelkat_pd_domain_t* pd_handle = nullptr;
zelkat_pd_prpl_t* pd_prpl_handle = nullptr;

namespace {

const int kPdrNotAccessible = 24633;
// The index is the type code: assignAndValidateType returns it and the find functions compare it
// with a repository's kind. Reordering the words would select the wrong repositories.
const char* const kTypeWords[4] = {"root", "ab", "cluster", "local"};

void freeAndClear(void*& p)
{
    if (p) zelkAtFree(p);
    p = nullptr;
}

// The repository's type; false when its attributes cannot be read.
bool repositoryType(zelkat_pdr_handle_t repository, int& type, int& status)
{
    zelkat_pd_attribs_t* attribs = nullptr;
    status = zelkAtGetPDAttribs(repository, &attribs);
    if (status != 0) {
        if (attribs) zelkAtFree(attribs);
        return false;
    }
    // A successful call without a record gives -1, which equals none of the codes 0 to 3, so the
    // repository is skipped.
    type = attribs ? attribs->kind : -1;
    if (attribs) zelkAtFree(attribs);
    return true;
}

void releaseAfterFailedSearch()
{
    // freeAndClear takes a void*&, which cannot bind to a typed pointer, so a copy is passed. That
    // clears the copy alone; the global has to be nulled separately or a second release would free
    // it twice.
    void* d = pd_handle;
    freeAndClear(d);
    pd_handle = nullptr;
    void* a = pdr_handle;
    freeAndClear(a);
    pdr_handle = nullptr;
    pdr_count = 0;
}

}  // namespace

void releaseRepositoryState()
{
    void* p = pd_prpl_handle;
    freeAndClear(p);
    pd_prpl_handle = nullptr;
    releaseAfterFailedSearch();
}

int initAtPDRHandle()
{
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, "initAtPDRHandle", "Only administrators could run this command",
                                        1);
        return -1;
    }
    // A package runs several commands in one process: each starts afresh.
    releaseRepositoryState();
    // An empty list counts as failure too, so after a 0 result there is at least one repository to
    // search.
    if (zelkAtGetPDRs(at_handle, &pdr_handle, &pdr_count) != 0 || pdr_count < 1) {
        PrintI18NSimpleStringUMIMessage(0xc000001f, 7047, "initAtPDRHandle", "PDR Init Failed.", 1);
        return -1;
    }
    return 0;
}

int assignAndValidateType(const std::string& word)
{
    // A leading part is enough: "l" gives 3 and "clus" gives 2, while "roots" is too long and
    // gives -1. An empty word matches at code 0.
    for (int code = 0; code < 4; ++code)
        if (word.size() <= strlen(kTypeWords[code]) && word.compare(0, word.size(), kTypeWords[code], word.size()) == 0)
            return code;
    printf("\n");
    PrintI18NSimpleStringUMIMessage(0xc0000084, 7048, "assignAndValidateType", "Invalid Value for PDR type", 1);
    PrintI18NSimpleStringUMIMessage(0xc0000085, 7049, "assignAndValidateType", "Valid Values are root|ab|cluster|local",
                                    1);
    return -1;
}

int findDomainHandle(const char* name, void** out, int type)
{
    int status = -1;
    for (int i = 0; i < pdr_count; ++i) {
        int kind = -1;
        // An unreadable repository is skipped but its status is kept, so if it was the last one
        // looked at, it decides the message after the loop.
        if (!repositoryType(pdr_handle[i], kind, status)) continue;
        if (kind != type) continue;
        status = zelkAtFindPDDomain(pdr_handle[i], name, reinterpret_cast<zelkat_pd_domain_t**>(out));
        if (status != 0) {
            PrintI18NFormattedStringUMIMessage(0xc000004b, 7050, "findDomainHandle", "Unable To Find Domain:", 1);
            printf("%s\n", name);
            return -1;
        }
        return 0;
    }
    // Reached with 0 when the last repository was readable but of another type. The result is then
    // 0 with *out untouched, which is why principalExists tests pd_handle for null.
    if (status == 0) return 0;
    if (status == kPdrNotAccessible) {
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "findDomainHandle", "PDR File is Not Accessible", 1);
    } else {
        PrintI18NFormattedStringUMIMessage(0xc000004b, 7050, "findDomainHandle", "Unable To Find Domain:", 1);
        printf("%s\n", name);
    }
    return -1;
}

int findPrincipalHandle(const char* domain, const char* principal, void** out, int type)
{
    int status = -1;
    for (int i = 0; i < pdr_count; ++i) {
        int kind = -1;
        if (!repositoryType(pdr_handle[i], kind, status)) continue;
        if (kind != type) continue;
        status = zelkAtFindPDPrincipal(pdr_handle[i], domain, principal, reinterpret_cast<zelkat_pd_prpl_t**>(out));
        // A miss moves on to the next repository of the type, whereas findDomainHandle stops at
        // the first one.
        if (status == 0) return 0;
    }
    if (status == 0) return 0;
    if (status == kPdrNotAccessible) {
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "findPrincipalHandle", "PDR File is Not Accessible", 1);
    } else {
        PrintI18NFormattedStringUMIMessage(0xc000004c, 7052, "findPrincipalHandle", "Unable To Find Principal:", 1);
        printf("%s\n", principal);
    }
    releaseAfterFailedSearch();
    return -1;
}

int getPrplTypeString(zelkat_pd_prpl_attribs_t* attribs, std::string& text)
{
    int type = attribs ? attribs->prpl_type : 0;
    text = type == 1 ? "User" : type == 2 ? "Service" : "Unknown";
    return 0;
}

int check_if_numeric(const std::string& text)
{
    // Empty text passes, and so do spaces, so "1 2" is accepted and atoi later reads it as 1. A
    // sign or decimal point is refused. The casts matter because isdigit and isspace are undefined
    // for negative char values.
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)) && !isspace(static_cast<unsigned char>(c))) return -1;
    return 0;
}

int checkPassStrength(std::string password)
{
    // The parameter is a copy, so it needs its own wipe besides the caller's. Four characters are
    // refused and five pass.
    WipeOnExit wipe(password);
    if (password.size() >= 5) return 0;
    PrintI18NFormattedStringUMIMessage(0xc0000090, 7076, "checkPassStrength",
                                       "Password is too short, should be atleast 5 characters.", 1);
    return -1;
}

void setEnabledFlag(zelkat_pd_prpl_attribs_t* attribs, int flag)
{
    // The flag lives in the record's reserved bytes. memcpy avoids assuming that the position is
    // aligned for an int, and enabledFlag must read the same offset.
    memcpy(&attribs->reserved2[3], &flag, sizeof flag);
}

int enabledFlag(const zelkat_pd_prpl_attribs_t* attribs)
{
    int flag = 0;
    memcpy(&flag, &attribs->reserved2[3], sizeof flag);
    return flag;
}

std::string readWord()
{
    // Long enough for any answer; the rest of a longer word is dropped.
    const size_t kMax = 256;
    std::string word;
    // Kept as an int so that EOF stays distinct from every character value.
    int c;
    while ((c = getchar()) != EOF && isspace(c)) {
    }
    while (c != EOF && !isspace(c)) {
        if (word.size() < kMax) word.push_back(static_cast<char>(c));
        c = getchar();
    }
    return word;
}

void askPassword(const char* prompt, std::string& password)
{
    char* answer = readPassword(prompt);
    // With no answer the caller's string stays as it was. Otherwise the buffer belongs to this
    // function, which copies it, wipes it and then frees it with delete[].
    if (!answer) return;
    password.assign(answer);
    wipeBuffer(answer, strlen(answer));
    delete[] answer;
}

bool samePassword(const std::string& a, const std::string& b)
{
    // The sizes must match first, since the comparison reads a.size() bytes from both.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool takePrincipalText(const int* parts, std::string* const* into, int count)
{
    std::string text;
    // The text can carry a password as one of its parts, so this copy is covered on both returns.
    WipeOnExit wipe(text);
    takeOptionalPair("-u", "--userinfo", text);
    if (text.empty()) return false;
    for (int i = 0; i < count; ++i) parseUserInfo(text, *into[i], parts[i]);
    return true;
}

void takeRequiredPair(const char* first, const char* second, std::string& value)
{
    // A result of 1 from the first spelling leads to the second, which goes through the
    // non-optional call; takeOptionalPair uses the optional call for both.
    if (consumeOptionalCommandOption(first, value) == 1) consumeCommandOption(second, value);
}

void takeOptionalPair(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeOptionalCommandOption(second, value);
}

bool takeFlagPair(const char* first, const char* second)
{
    // Zero means the flag was given. Starting at -1 keeps an untouched value from counting as
    // given, and a 0 from the first spelling skips the second.
    int flag = -1;
    consumeBoolCommandOption(first, flag);
    if (flag != 0) consumeBoolCommandOption(second, flag);
    return flag == 0;
}

int endWithException(const CommandStyle& style, const std::string& message)
{
    // The cases differ in code as well as text: 7002 with usage alone, 7053 with both as numbered
    // messages, and 7001 for the default ending after the switch.
    switch (style.exception) {
    case ExceptionEnd::UsageOnly:
        printUsageLine(style.name, style.usage);
        return 7002;
    case ExceptionEnd::UsageAs7053:
        PrintUMIString(7005, style.name, message.c_str(), 1);
        PrintUMIString(7053, style.name, style.usage.c_str(), 1);
        return 7053;
    case ExceptionEnd::MessageAndUsage:
        break;
    }
    PrintUMIString(7005, style.name, message.c_str(), 1);
    printUsageLine(style.name, style.usage);
    return 7001;
}

int endWithLeftover(const CommandStyle& style)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, style.leftoverName, "Unrecognized tokens found.", 1);
    switch (style.leftover) {
    case LeftoverEnd::LineOnly:
        // Returns before the shared 7002 below. Callers that test for rc >= 0 would take a -1 as
        // leave to continue.
        return -1;
    case LeftoverEnd::UsageAs7053:
        PrintUMIString(7053, style.name, style.usage.c_str(), 1);
        break;
    case LeftoverEnd::UsageAs7123:
        PrintUMIString(7123, style.name, style.usage.c_str(), 1);
        break;
    case LeftoverEnd::UsagePlain:
        printf("%s\n", style.usage.c_str());
        break;
    case LeftoverEnd::UsageForm:
        printUsageLine(style.name, style.usage);
        break;
    }
    return 7002;
}
