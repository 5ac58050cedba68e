// What the broker administration exports use of the client handle: the
// broker administration context that the handle's broker type designates.
// The handle layer sits above this one; until it is part of the library the
// references resolve to nothing and every handle is a non-broker handle.
#pragma once

#include "atadmin.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_UPPER_LAYER_REF __attribute__((weak, visibility("hidden")))
AT_UPPER_LAYER_REF atadmin_ctx_t* at_client_get_broker_admin_ctx(zelkat_handle_t handle);
AT_UPPER_LAYER_REF atadmin_ctx_t* at_client_get_shared_broker_admin_ctx(zelkat_handle_t handle);
AT_UPPER_LAYER_REF atadmin_ctx_t* at_client_get_broker_admin_ctx_by_type(zelkat_handle_t handle);
AT_UPPER_LAYER_REF int at_client_get_broker_type(zelkat_handle_t handle, int* type);
AT_UPPER_LAYER_REF int at_client_set_broker_type(zelkat_handle_t handle, int type);
#undef AT_UPPER_LAYER_REF

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Null-safe calls through the references above.
inline atadmin_ctx_t* admin_ctx_by_type(zelkat_handle_t h) {
    return at_client_get_broker_admin_ctx_by_type ? at_client_get_broker_admin_ctx_by_type(h) : nullptr;
}
inline atadmin_ctx_t* admin_ctx_own(zelkat_handle_t h) {
    return at_client_get_broker_admin_ctx ? at_client_get_broker_admin_ctx(h) : nullptr;
}
inline atadmin_ctx_t* admin_ctx_shared(zelkat_handle_t h) {
    return at_client_get_shared_broker_admin_ctx ? at_client_get_shared_broker_admin_ctx(h) : nullptr;
}
inline int broker_type_of(zelkat_handle_t h, int* type) {
    if (!at_client_get_broker_type) {
        *type = 0;
        return 0;
    }
    return at_client_get_broker_type(h, type);
}
inline int set_broker_type_of(zelkat_handle_t h, int type) {
    return at_client_set_broker_type ? at_client_set_broker_type(h, type) : 0x6002;
}
#endif
