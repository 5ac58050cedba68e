// Text form of os_uuid_t: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include "hostuid.h"

namespace hostuid {

constexpr int kUuidTextLength = 38;
constexpr int kUuidTextBufferSize = 1024;

// Value of each character as a hexadecimal digit; 0 for every non-digit.
extern const unsigned char HexCharToDec[256];

// Writes the 38 characters and a NUL into out.
void format_uuid(const os_uuid_t& uuid, char out[kUuidTextLength + 1]);

// Whether text is exactly the 38-character form: braces around hexadecimal
// digits (either case) grouped 8-4-4-4-12 by hyphens.
bool well_formed_uuid_text(const char* text, int length);

// Reads the digits at their fixed positions; brace and hyphen positions are
// not examined, and positions past the end of a short text count as 0.
void parse_uuid_text(const char* text, os_uuid_t* uuid);

// parse_uuid_text into a new record (3 on no memory).
int os_string_to_uuid(const char* text, os_uuid_t** uuid);

}  // namespace hostuid
