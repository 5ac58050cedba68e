// The handle forms of the configuration store's client functions: each
// picks the store the handle resolves to and calls the store-level form.
#include "at_client_handle.h"

#include "atglobal_config.h"
#include "atlocal_config.h"

extern "C" {

// The handle's own configuration wins if it is a broker's; otherwise the shared one is tried. Null
// means that neither qualifies or that the handle has no data object, in which case the shared
// store is not consulted.
atconfig_t* at_client_get_broker_config(zelkat_handle_t handle)
{
    atconfig_t* own = at_client_get_lcl_cfg_ctx(handle);
    if (!handle || !static_cast<at_client_handle_t*>(handle)->dataobj)
        return nullptr;
    if (own && is_broker_config(own))
        return own;
    atconfig_t* shared = at_client_get_shared_lcl_cfg_ctx(handle);
    return shared && is_broker_config(shared) ? shared : nullptr;
}

int at_client_config_setval(void* handle, const char* subsection, const at_string_t* name, int type,
                            const void* value)
{
    // The name must be non-empty and value non-null; subsection is passed on unchecked.
    if (!handle || !name || !at_conststr(name) || !*at_conststr(name) || !value) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "at handle or key is NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    return at_config_client_setval(at_client_get_config(handle), subsection, at_conststr(name), type, value);
}

int at_client_config_remove_section(void* handle, const char* subsection, const char* section)
{
    if (!handle || !section) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "remove section");
        return ZELKAT_ERR_INVALIDARG;
    }
    return at_config_client_remove_section(at_client_get_config(handle), subsection, section);
}

// Takes the first source at hand: the given store, the data object's local configuration, then a
// path built from its data directory. handle may be null when store is given.
int at_client_get_config_dir(void* handle, atconfig_t* store, at_string_t* out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    if (store)
        return at_config_get_dir(store, out);
    at_ms_dataobj_t* obj = handle ? static_cast<at_client_handle_t*>(handle)->dataobj : nullptr;
    if (!obj) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "handle and local config are NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (obj->local_config)
        return at_config_get_dir(obj->local_config, out);
    if (!at_conststr(&obj->data_dir)) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "All config inputs are NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Releases what out already holds, so out must be initialised by the caller. A data_dir of /p
    // gives /p/ followed by ATCONFIG_PROFILE_SUBDIR.
    at_strfini(out);
    int rc = at_strcpy(out, &obj->data_dir);
    if (rc == AT_OK)
        rc = at_strcats(out, "/" ATCONFIG_PROFILE_SUBDIR);
    return rc;
}

} // extern "C"
