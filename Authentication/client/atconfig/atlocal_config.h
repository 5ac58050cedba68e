// The profile directory of the calling process and its local configuration
// file, filled from the built-in defaults and restored from a last-known-good
// copy when it is missing or empty.
#pragma once

#include "at_string.h"
#include "atconfig.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATCONFIG_PROFILE_SUBDIR   ".ZELKat/profile"
#define ATCONFIG_LOCAL_FILE       "ZELKatlocal.conf"
#define ATCONFIG_LKG_SUFFIX       ".lastknowngoodcopy"

typedef struct at_local_default_s {
    const char* section;
    const char* name;
    int type;               // 0 string, 1 dword
    int dword_default;
    const char* string_default;
} at_local_default_t;

// Ends with a row without section.
extern const at_local_default_t at_local_defaults[];

int atconfig_get_profile_dir(const char* data_dir, at_string_t* out);
int atconfig_create_dir(at_string_t* dir);
atconfig_t* atconfig_create_local_config(const at_string_t* profile_dir);
int atconfig_localconfig_cleanup(atconfig_t* cfg);
int atconfig_boot_strap(atconfig_t* cfg, const at_string_t* config_dir);

#ifdef __cplusplus
}
#endif
