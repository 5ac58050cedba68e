/*
 * Prints one credential as a block of labelled lines on stdout and holds the hash and name helpers
 * that go with it. printCredentials sends each field through small helpers that turn a missing
 * text into an empty one, then asks the library for two further texts that appear only when found.
 * The hash goes through writeRootHash, which works on any stream and which printRootHash reuses
 * for stdout.
 */
#include "CredentialDisplay.h"

#include <stdio.h>
#include <string.h>

#include <iomanip>
#include <iostream>
#include <sstream>

#include "JoqatFrame.h"
#include "Messages.h"

namespace {

const char* shown(const char* text)
{
    return text ? text : "";
}

void labelLine(uint32_t id, const char* label, const char* value)
{
    PrintI18NFormattedStringMessage(id, label);
    printf("%s\n", shown(value));
}

void labelNumber(uint32_t id, const char* label, int value)
{
    PrintI18NFormattedStringMessage(id, label);
    printf("%d\n", value);
}

// The label, a second tab and the text, when the look-up gives one.
void optionalLine(uint32_t id, const char* label, int rc, char* text)
{
    if (rc == 0 && text) {
        PrintI18NFormattedStringMessage(id, label);
        printf("\t%s\n", text);
    }
    // The text is released even when the look-up failed but still set it; callers must not use it
    // afterwards.
    if (text) zelkAtFree(text);
}

}  // namespace

void writeRootHash(std::ostream& out, const unsigned char* hash)
{
    // Flags and fill character outlast a single write, so they are saved and put back; the width
    // applies to one value only and is set anew for each byte.
    std::ios_base::fmtflags flags = out.flags();
    char fill = out.fill();
    out << std::hex << std::setfill('0');
    // Reads exactly 20 bytes. The cast makes the stream print a number instead of a character, and
    // the zero fill keeps two digits: 10 becomes "0a".
    for (int i = 0; i < 20; ++i) out << std::setw(2) << static_cast<unsigned>(hash[i]);
    out.flags(flags);
    out.fill(fill);
    out << std::dec;
}

void printRootHash(const unsigned char* hash)
{
    std::ostringstream digits;
    writeRootHash(digits, hash);
    printf("%s\n", digits.str().c_str());
}

// Converts by offset without a check: 'a' is 97 - 87 = 10 and 'A' is 65 - 55 = 10. Callers must
// pass a hex digit, as 'g' would give 16.
unsigned char hex2byte(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 87);
    return static_cast<unsigned char>(c - 55);
}

bool normalized_compare(const char* a, const char* b)
{
    a = shown(a);
    b = shown(b);
    // The length up to the "@", or the whole text without one. "lab" equals "lab@host", and NULL
    // equals the empty text.
    size_t la = strcspn(a, "@");
    size_t lb = strcspn(b, "@");
    return la == lb && memcmp(a, b, la) == 0;
}

int printCredentials(const zelkat_credential_details_t* details, zelkat_credential_t credential)
{
    const zelkat_userinfo_t* user = details->userinfo;
    printf("\n*************************************\n");
    labelLine(0xc0000038, "User Name:", user ? user->name : nullptr);
    labelLine(0xc0000032, "Domain Name:", user ? user->domain.domainname : nullptr);
    labelLine(0xc0000033, "Domain Type:", user ? user->domain.domaintype : nullptr);
    labelLine(0xc0000039, "Issued By:", details->utf8_issued_by);
    labelLine(0xc000003a, "Issued To:", details->utf8_issued_to);
    labelLine(0xc0000041, "Friendly Name:", details->utf8_friendly_name);
    labelLine(0xc000003b, "Serial Number:", details->serial_number);
    labelNumber(0xc000003c, "Root Credential:", details->isRoot);
    labelNumber(0xc000003d, "Trusted Credential:", details->isTrusted);
    labelLine(0xc000006f, "Expiry Interval:", details->expiry_time);
    labelLine(0xc000003e, "Group Information:", nullptr);
    labelNumber(0xc000003f, "Group Count:", details->ngroups);
    // The group count may be set while the array is NULL; then the count is printed without names.
    for (int i = 0; i < details->ngroups && details->groups; ++i)
        labelLine(0xc0000040, "Group Name:", details->groups[i]);
    PrintI18NFormattedStringMessage(0xc0000070, "Certificate Hash:");
    printRootHash(details->hash);

    // Starts as NULL so that optionalLine frees only what the library has set.
    char* uuid = nullptr;
    int rc = zelkAtExtractIssuerUuid(at_handle, credential, &uuid);
    optionalLine(0x40000135, "UUID:", rc, uuid);
    char* plugin = nullptr;
    rc = zelkAtExtractAuthPluginName(at_handle, credential, &plugin);
    optionalLine(0x40000158, "Authenticated Plugin:", rc, plugin);
    return 0;
}
