// Authentication objects and the method table that the library's plug-in
// frame and the authentication plug-ins share, with the three entries every
// plug-in library exports. One layout for both sides: a plug-in allocates
// the object with the chained allocator and the library releases it.
#pragma once

#include "at_auth_frame.h"
#include "at_msgpacket.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct at_auth_methods_s {
    int (*initialize)(struct authenticate_s* auth, int value);
    int (*finalize)(struct authenticate_s* auth);
    int (*get_max_token_size)(struct authenticate_s* auth, int* size);
    int (*generate_client_context)(struct authenticate_s* auth, at_msgpacket_t* in, at_msgpacket_t* out);
    int (*generate_server_context)(struct authenticate_s* auth, zelkat_authinfo1_t* info, at_msgpacket_t* in,
                                   at_msgpacket_t* out);
    int (*curr_proc_prpl_context)(struct authenticate_s* auth, at_string_t* user, at_string_t* domain);
    int (*get_user_information)(struct authenticate_s* auth, at_string_t* user);
    int (*get_prpl_groups)(struct authenticate_s* auth, at_string_t* groups);
    int (*get_domain_information)(struct authenticate_s* auth, at_string_t* domain);
    int (*get_supported_domains)(struct authenticate_s* auth, at_string_t* domains);
    int (*get_displayable_name)(struct authenticate_s* auth, at_string_t* name, at_string_t* out);
} at_auth_methods_t;

struct authenticate_s {
    void* owner;                        // library handle; every log line goes through it
    const at_auth_methods_t* methods;
    const char* name;                   // "pam", "localhost", "generic"
    int auth_data_type;
    int reserved;                       // zero; keeps complete and what follows where plug-ins expect them
    int complete;                       // 1 once the verification succeeded
    zelkat_authinfo1_t* auth_info;
    at_string_t user;
    at_string_t domain;                 // fully qualified host name, lower case
    int prpl_gid;                       // -1 until known
    void* token_block;                  // freed by the library's finalize
};

// The exports of a plug-in library.
typedef int (*initialize_plugin_lib_fn)(int, int, int);
typedef authenticate_t* (*get_authentication_fn)(void* owner);
typedef int (*terminate_plugin_lib_fn)(void);

#define AT_PLUGIN_INITIALIZE "initialize_plugin_lib"
#define AT_PLUGIN_GET_AUTHENTICATION "get_authentication"
#define AT_PLUGIN_TERMINATE "terminate_plugin_lib"

// Results of the verification slots besides the foundation's statuses.
#define AT_PLUGIN_PASSWORD_EXPIRED 1        // PAM: the password must be changed
#define AT_E_INVALID_CRED          0x600a   // rejected: ends the plug-in sequence
#define AT_E_AUTH_FAILED           0x600b   // this plug-in cannot verify the user
#define AT_E_NO_PWENT              0x605a   // no password-database entry

// Error-queue library numbers of the plug-ins and the frame.
#define AT_ERRLIB_PLUGIN_COMMON    13   // the frame too
#define AT_ERRLIB_LOCALHOST        15
#define AT_ERRLIB_PAM              20

#ifdef __cplusplus
}
#endif
