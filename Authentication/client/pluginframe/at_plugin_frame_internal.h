// Inside the plug-in frame: its error entries and the generic operations
// that stand in for a plug-in's empty slots.
#pragma once

#include "at_error.h"
#include "at_plugin.h"

#define FRAME_ERROR(status, text) \
    at_error_put(AT_ERRLIB_PLUGIN_COMMON, 0, (status), "at_plugin_frame", __LINE__, (text))

#ifdef __cplusplus
extern "C" {
#endif

int generic_initialize(authenticate_t* auth, int value);
int generic_finalize(authenticate_t* auth);
int generic_get_max_token_size(authenticate_t* auth, int* size);
int generic_generate_client_context(authenticate_t* auth, at_msgpacket_t* in, at_msgpacket_t* out);
int generic_get_user_information(authenticate_t* auth, at_string_t* user);
int generic_get_domain_information(authenticate_t* auth, at_string_t* domain);
int generic_get_supported_domains(authenticate_t* auth, at_string_t* domains);
int generic_get_displayable_name(authenticate_t* auth, at_string_t* name, at_string_t* out);

#ifdef __cplusplus
}
#endif
