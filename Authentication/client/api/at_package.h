// The reader of credential-setup packages, apart from where the file lies.
#pragma once

#include <openssl/bio.h>

#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 and both records (the strings chained to the user record); 0x6058 when
// the text names no principal or no domain type, 0x6059 without memory.
int at_package_read(BIO* bio, zelkat_userinfo_t** user, zelkat_brokerinfo_t** broker);
int utils_get_package_file(zelkat_handle_t handle, at_string_t* out, const char* name);

#ifdef __cplusplus
}
#endif
