// The authentication plug-in frame: objects for a domain type (loading the
// plug-in library that serves it, once per process), the dispatchers through
// which the library calls any slot of any object, and the built-in generic
// object used for every other type.
#pragma once

#include "at_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_GENERIC_MAX_TOKEN_SIZE 1024

// Dispatchers: an object without a method table is refused with 0x6002
// "invalid auth"; an empty slot runs the generic operation where there is one.
int auth_initialize(authenticate_t* auth, int value);
int get_max_token_size(authenticate_t* auth, int* size);
int generate_client_context(authenticate_t* auth, at_msgpacket_t* in, at_msgpacket_t* out);
int generate_server_context(authenticate_t* auth, zelkat_authinfo1_t* info, at_msgpacket_t* in,
                            at_msgpacket_t* out);
int get_user_information(authenticate_t* auth, at_string_t* user);
int get_prpl_groups(authenticate_t* auth, at_string_t* groups);
int get_domain_information(authenticate_t* auth, at_string_t* domain);
int get_supported_domains(authenticate_t* auth, at_string_t* domains);
int get_displayable_name(authenticate_t* auth, at_string_t* name, at_string_t* out);
int set_auth_data_type(authenticate_t* auth, int type);
int is_operation_complete(authenticate_t* auth, int* complete);

// The library's built-in object (name "generic"), not yet initialised.
authenticate_t* get_authentication(void* owner);
const at_auth_methods_t* get_generic_auth_methods(void);

// Library start and stop: the lock of the loaded-plug-in list, and the
// termination and closing of every loaded plug-in.
int setup_plugins_lock(void);
int unload_plugins_dlls(void);

#ifdef __cplusplus
}
#endif
