// Small services shared across the library: host names, base64 in library
// blocks, the effective user's name, file-name stems, permission checks.
#pragma once

#include <openssl/x509.h>

#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

int at_get_fqhostname(at_string_t* out);
int utils_compare_ips(const char* a, const char* b);
int b64_encode(const void* data, int length, char** out, int* out_length);
int b64_decode(const char* text, int length, char** out, int* out_length);
int utils_get_effective_user_name(char* buffer, int size);
int utils_make_file_filter(X509_NAME* name, at_string_t* out);
int utils_set_file_perms(const at_string_t* path, int kind, int flags);
int utils_check_owner(const at_string_t* path, const at_string_t* user, const at_string_t* reserved);

#ifdef __cplusplus
}
#endif
