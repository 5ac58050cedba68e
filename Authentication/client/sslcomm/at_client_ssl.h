// What the secure connections use of the library handle, which sits above
// them. Until the handle layer is part of the library these references
// resolve to nothing and every caller checks for that.
#pragma once

#include <openssl/ssl.h>

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atconfig_s atconfig_t;
typedef struct zelkat_credmgr_s zelkat_credmgr_t;
typedef struct atssl_scache_s atssl_scache_t;

#define AT_HANDLE_REF __attribute__((weak, visibility("hidden")))
// The handle's one shared context, made on first use with its session cache.
AT_HANDLE_REF int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t* params,
                                        unsigned flags, SSL_CTX** out);
AT_HANDLE_REF atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle);
AT_HANDLE_REF void at_client_remove_scache(zelkat_handle_t handle);
AT_HANDLE_REF zelkat_credmgr_t* at_client_get_cred_mgr_ctx(zelkat_handle_t handle);
AT_HANDLE_REF zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void* handle);
// The local configuration the handle's client settings live in.
AT_HANDLE_REF atconfig_t* at_client_get_config(zelkat_handle_t handle);
AT_HANDLE_REF int at_ms_get_athandle(zelkat_handle_t* out, const char* profile);
// The handle layer's zelkAtRefreshTrust and zelkAtExtractInfo, reached
// through internal names so that the library's export table never holds a
// reference that a loading program could satisfy.
AT_HANDLE_REF int at_client_refresh_trust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** info);
AT_HANDLE_REF int at_client_extract_info(zelkat_handle_t handle, zelkat_credential_t credential,
                                         zelkat_credential_details_t** details);
#undef AT_HANDLE_REF

#ifdef __cplusplus
}
#endif
