// The client handle, the profile data objects it shares with the other
// handles of its profile, and what the other components reach through it.
#pragma once

#include <openssl/ssl.h>

#include "at_error.h"
#include "at_status.h"
#include "at_lock.h"
#include "at_log.h"
#include "at_string.h"
#include "zelkat_api.h"

struct atconfig_s;
typedef struct atconfig_s atconfig_t;
typedef struct zelkat_credmgr_s zelkat_credmgr_t;
typedef struct atadmin_ctx_s atadmin_ctx_t;
typedef struct at_protocol_s at_protocol_t;
typedef struct atssl_scache_s atssl_scache_t;

#define AT_API_EXPORT __attribute__((visibility("default")))
#define AT_ERRLIB_API 11
#define AT_ERRLIB_LIBRARY 1

typedef struct at_client_handle_s at_client_handle_t;

typedef struct at_ms_dataobj_s {
    at_string_t data_dir;
    atconfig_t* local_config;
    zelkat_credmgr_t* cred_mgr;
    atadmin_ctx_t* admin_ctx;
    int ref_count;
    at_client_handle_t* owner;
} at_ms_dataobj_t;

struct at_client_handle_s {
    atconfig_t* global_config;
    at_ms_dataobj_t* shared_dataobj;
    void* log_ctx;
    at_ms_dataobj_t* dataobj;
    zelkat_profile_t dirs;
    at_protocol_t* protocol;
    SSL_CTX* ssl_ctx;
    atssl_scache_t* scache;
    int broker_type;
    zelkat_tlock_t lock;
};

#ifdef __cplusplus
extern "C" {
#endif

// Registry of data objects (at_client_dataobj.cpp).
int at_ms_dhash_init(void);
int at_ms_dataobj_init(at_ms_dataobj_t** out, const at_string_t* profile_dir, atconfig_t* global);
void at_ms_dataobj_free(at_ms_dataobj_t* obj);
// 0 and the registered object for the profile, else 0x6016.
int at_ms_dataobj_search(const at_string_t* profile_dir, at_ms_dataobj_t** out);
int at_ms_get_athandle(zelkat_handle_t* out, const char* profile_dir);
// Drops one handle reference; the result is the new count (0 when forced),
// *removed tells whether dataobj left the registry and belongs to the caller.
int at_ms_athandle_fini(at_client_handle_t* h, int force, int* removed);
at_ms_dataobj_t* at_client_get_shared_context(at_client_handle_t* h);

// Handle creation and termination (at_client_init.cpp).
int at_client_api_init(zelkat_handle_t* out, const zelkat_profile_t* profile, int flags);
int at_client_api_terminate(at_client_handle_t* h, int force);
// Applies YUB_LOG / AtClientDebugLog (from_env) or the configuration's
// logging section; the handle, when given, keeps the log context.
int ConfigureClientLogging(void* handle, atconfig_t* config, int from_env);

// Accessors for the other components (at_client_handle.cpp).
zelkat_credmgr_t* at_client_get_cred_mgr_ctx(zelkat_handle_t handle);
zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void* handle);
atadmin_ctx_t* at_client_get_broker_admin_ctx(zelkat_handle_t handle);
atadmin_ctx_t* at_client_get_shared_broker_admin_ctx(zelkat_handle_t handle);
atadmin_ctx_t* at_client_get_broker_admin_ctx_by_type(zelkat_handle_t handle);
atconfig_t* at_client_get_lcl_cfg_ctx(zelkat_handle_t handle);
atconfig_t* at_client_get_shared_lcl_cfg_ctx(zelkat_handle_t handle);
atconfig_t* at_client_get_gbl_cfg_ctx(zelkat_handle_t handle);
atconfig_t* at_client_get_config(zelkat_handle_t handle);
int at_client_config_getval(void* handle, const char* subsection, const at_string_t* name, int type, void* out);
// The handle forms of the store's client functions (at_client_config.cpp).
atconfig_t* at_client_get_broker_config(zelkat_handle_t handle);
int at_client_config_setval(void* handle, const char* subsection, const at_string_t* name, int type,
                            const void* value);
int at_client_config_remove_section(void* handle, const char* subsection, const char* section);
int at_client_get_config_dir(void* handle, atconfig_t* store, at_string_t* out);
int at_client_get_broker_type(zelkat_handle_t handle, int* type);
int at_client_set_broker_type(zelkat_handle_t handle, int type);
int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t* params, unsigned flags,
                          SSL_CTX** out);
atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle);
void at_client_remove_scache(zelkat_handle_t handle);
// Drops the handle's SSL context and session cache: the next connection is
// set up, and its peer verified, under the trust as it is then.
void at_client_drop_ssl_ctx(zelkat_handle_t handle);
zelkat_profile_t* at_ms_get_atdirs(void* handle);
at_protocol_t* at_client_get_protocol(zelkat_handle_t handle);
int at_client_refresh_trust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** info);
int at_client_extract_info(zelkat_handle_t handle, zelkat_credential_t credential,
                           zelkat_credential_details_t** details);
int get_fips_mode(zelkat_handle_t handle, int* mode);
int set_fips_mode(zelkat_handle_t handle, int mode);
// Whether the SSL library runs with FIPS-only properties (at_client_lib.cpp).
int at_fips_mode_on(void);
zelkat_error_t zelkAtSetLogAttribs(zelkat_handle_t handle, zelkat_log_attr_t* attrs, int count,
                                   at_log_callback_t callback);
// Turns FIPS mode on, or ends the process with status 1.
void at_fips_mode_require(void);

#ifdef __cplusplus
}
#endif

#define API_ERROR(func, status, text) at_error_put(AT_ERRLIB_API, (func), (status), __FILE__, __LINE__, (text))
