// The OS-UUID store: primary and redundant copies and the HMAC file.
#pragma once

namespace hostuid {

extern const char* const kUuidFileName;   // ".osuuid"
extern const char* const kUuidValueName;  // "OS_UUID"

// HMAC-SHA1 of data; 0, or -1 when no digest came out.
int hmac_sha1(const unsigned char* key, int key_length, const unsigned char* data, int data_length,
              unsigned char* digest);

// The library's HMAC key, built at run time; out holds 8 bytes. Callers clear it after use.
void build_key(char* out);

}  // namespace hostuid
