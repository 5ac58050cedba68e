// The secure connections' settings below the client section of a handle's
// local configuration ("Security\Authentication\Client").
#pragma once

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATSSL_KEY_STRING 0
#define ATSSL_KEY_INT    1

#define ATSSL_SSL_SECTION    "SSL"
#define ATSSL_SCACHE_SECTION "SSL\\Session Cache"

// type 0: value points to an at_string_t, 1: to an int. Absent: 0x6016.
int atssl_get_keyval(zelkat_handle_t handle, const char* section, const char* key, int type, void* value);
// 1 when the handle's settings limit client connections to TLS 1.0
// ("ClientTLS1Only" = 1), read again only after the settings changed.
int atssl_client_tls1_only(zelkat_handle_t handle);
int atssl_set_keyval(zelkat_handle_t handle, const char* section, const char* key, int type, const void* value);
// Sets the integer only when the key is absent.
int atssl_check_n_set_intval(zelkat_handle_t handle, const char* section, const char* key, int value);
int atssl_remove_section(zelkat_handle_t handle, const char* parent, const char* section);
// The directory of the handle's configuration file.
int atssl_get_config_dir(zelkat_handle_t handle, char** out);

#ifdef __cplusplus
}
#endif
