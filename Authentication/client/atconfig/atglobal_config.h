// The host-wide global configuration, one store per process, and the client
// section of a local configuration.
#pragma once

#include "at_profile_paths.h"
#include "at_string.h"
#include "atconfig.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATCONFIG_GLOBAL_PATH      "/etc/tul/joq/ZELKat.conf"
#define ATCONFIG_CLIENT_SECTION   "Security\\Authentication\\Client"
#define ATCONFIG_BROKER_SECTION   "Security\\Authentication\\Authentication Broker"

atconfig_t* atconfig_get_global_config(void);
atconfig_t* get_global_config_singleton(void);
int atconfig_globalconfig_cleanup(atconfig_t* cfg);
int is_broker_config(atconfig_t* cfg);
int at_client_config_get_client_section(atconfig_t* cfg, const char* sub_section, atconfig_handle_t* out);
// The client-value rules on the local configuration a handle resolves to
// (the handle layer passes its own data object's configuration, else the
// shared one). type: 0 string, 1 dword; out and value point to an
// at_string_t or an int. getval leaves
// the output alone and answers 0 when the client section cannot be had.
int at_config_client_getval(atconfig_t* local, const char* sub_section, const char* name, int type, void* out);
int at_config_client_setval(atconfig_t* local, const char* sub_section, const char* name, int type,
                            const void* value);
int at_config_client_remove_section(atconfig_t* local, const char* sub_section, const char* section);

// The directory that holds a local configuration file: the file's path
// without "/ZELKatlocal.conf", or the whole path for another file name.
int at_config_get_dir(atconfig_t* cfg, at_string_t* out);

#ifdef __cplusplus
}
#endif
