// What the other components of the library reach through a client handle,
// the handle's SSL context and the FIPS setting of its profile.
#include "at_client_handle.h"

#include <openssl/err.h>

#include "at_log.h"
#include "at_memory.h"
#include "at_protocol.h"
#include "at_trace.h"
#include "atglobal_config.h"
#include "atadmin.h"
#include "sslsess.h"
#include "sslctxmgr.h"

namespace {

// Lets the rest of the library read and change what a client handle holds. Most functions take one
// step through H and answer a null handle with null or an error code. The own-profile readers go
// through the handle's data object, the shared ones through at_client_get_shared_context, and
// at_client_get_config picks between the two for the settings functions. The SSL context and its
// session cache are built on first demand by at_client_get_ssl_ctx and dropped together, with the
// handle's lock held. The exported functions empty the OpenSSL error queue on entry, so what they
// report comes from their own call.
at_client_handle_t* H(zelkat_handle_t h)
{
    return static_cast<at_client_handle_t*>(h);
}

#define FIPS_MODE_VALUE "FipsMode"

} // namespace

extern "C" {

zelkat_credmgr_t* at_client_get_cred_mgr_ctx(zelkat_handle_t handle)
{
    return handle && H(handle)->dataobj ? H(handle)->dataobj->cred_mgr : nullptr;
}

zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void* handle)
{
    at_ms_dataobj_t* obj = at_client_get_shared_context(H(handle));
    return obj ? obj->cred_mgr : nullptr;
}

atadmin_ctx_t* at_client_get_broker_admin_ctx(zelkat_handle_t handle)
{
    return handle && H(handle)->dataobj ? H(handle)->dataobj->admin_ctx : nullptr;
}

atadmin_ctx_t* at_client_get_shared_broker_admin_ctx(zelkat_handle_t handle)
{
    at_ms_dataobj_t* obj = at_client_get_shared_context(H(handle));
    return obj ? obj->admin_ctx : nullptr;
}

atadmin_ctx_t* at_client_get_broker_admin_ctx_by_type(zelkat_handle_t handle)
{
    if (!handle)
        return nullptr;
    // The type decides whose administration context is used: 2 takes the one of the handle's own
    // data object, 1 the one of the shared object. Type 0, which finish_handle sets for a profile
    // without such a context, ends in the default branch and gives null.
    switch (H(handle)->broker_type) {
    case 2:
        return at_client_get_broker_admin_ctx(handle);
    case 1:
        return at_client_get_shared_broker_admin_ctx(handle);
    default:
        return nullptr;
    }
}

atconfig_t* at_client_get_lcl_cfg_ctx(zelkat_handle_t handle)
{
    return handle && H(handle)->dataobj ? H(handle)->dataobj->local_config : nullptr;
}

atconfig_t* at_client_get_shared_lcl_cfg_ctx(zelkat_handle_t handle)
{
    at_ms_dataobj_t* obj = at_client_get_shared_context(H(handle));
    return obj ? obj->local_config : nullptr;
}

atconfig_t* at_client_get_gbl_cfg_ctx(zelkat_handle_t handle)
{
    return handle ? H(handle)->global_config : nullptr;
}

// The handle's own local configuration, else the default profile's.
atconfig_t* at_client_get_config(zelkat_handle_t handle)
{
    if (atconfig_t* cfg = at_client_get_lcl_cfg_ctx(handle))
        return cfg;
    // The handle is tested again because a null from the first lookup can mean a null handle as
    // well as a handle that has no local configuration of its own.
    return handle ? at_client_get_shared_lcl_cfg_ctx(handle) : nullptr;
}

int at_client_config_getval(void* handle, const char* subsection, const at_string_t* name, int type, void* out)
{
    // A name object whose text is null is refused just like a missing name.
    if (!handle || !name || !at_conststr(name) || !out)
        return ZELKAT_ERR_INVALIDARG;
    return at_config_client_getval(at_client_get_config(handle), subsection, at_conststr(name), type, out);
}

int at_client_get_broker_type(zelkat_handle_t handle, int* type)
{
    if (!handle || !type)
        return ZELKAT_ERR_INVALIDARG;
    *type = H(handle)->broker_type;
    return AT_OK;
}

int at_client_set_broker_type(zelkat_handle_t handle, int type)
{
    // Only 1 and 2 can be set, so a handle that has left type 0 cannot be put back to it through
    // this function.
    if (!handle || (type != 1 && type != 2)) {
        yublog_msg(1, "handle : broker type is (%x|%d) \n", type, type);
        return ZELKAT_ERR_INVALIDARG;
    }
    H(handle)->broker_type = type;
    return AT_OK;
}

// On success *out is the handle's own pointer, with no reference added here, so the caller must
// not free it.
int at_client_get_ssl_ctx(zelkat_handle_t handle, zelkat_session_cache_params_t* params, unsigned flags,
                          SSL_CTX** out)
{
    if (!handle || !out)
        return ZELKAT_ERR_INVALIDARG;
    at_client_handle_t* h = H(handle);
    // Only the session cache is rebuilt, and an existing context is kept. Parameters with flags 0
    // ask for a rebuild, parameters with flags 2 do not, and flags 4 does so even without
    // parameters.
    bool rebuild = (params && !(flags & 2)) || (flags & 4);
    ZELKAT_WLOCK(&h->lock);
    // An existing context with no rebuild asked for returns early even when there is no cache. A
    // cache that failed to start is therefore not tried again until a rebuild is requested or the
    // context is dropped.
    if (!h->ssl_ctx) {
        if (!(h->ssl_ctx = sslctxhandler_getctxobject(handle))) {
            ZELKAT_RELEASE(&h->lock);
            return ZELKAT_ERR_SSLCTX;
        }
    } else if (!rebuild) {
        *out = h->ssl_ctx;
        ZELKAT_RELEASE(&h->lock);
        return AT_OK;
    }
    // The creation below runs only if this call leaves h->scache null.
    if (rebuild && h->scache)
        atssl_free_scache(handle, &h->scache);
    if (!h->scache) {
        // A failure here does not fail the function, since connections can be made without a
        // session cache. The field is set to null and the OpenSSL queue emptied, so that stale
        // entries are not taken for errors of a later SSL call.
        int rc = atssl_init_scache(handle, h->ssl_ctx, params, &h->scache);
        if (rc == ZELKAT_ERR_NOTFOUND || rc == ZELKAT_ERR_NOCACHE)
            yublog_msg(3, "SSL session cache not in use");
        else if (rc != AT_OK)
            yublog_msg(1, "Failed to initialize SSL session cache; err %d", rc);
        if (rc != AT_OK) {
            h->scache = nullptr;
            ERR_clear_error();
        }
    }
    *out = h->ssl_ctx;
    ZELKAT_RELEASE(&h->lock);
    return AT_OK;
}

atssl_scache_t* at_client_get_ssl_scache(zelkat_handle_t handle)
{
    return handle ? H(handle)->scache : nullptr;
}

// With both fields null, the next at_client_get_ssl_ctx builds a new context and cache. Calling
// this twice does no harm, because SSL_CTX_free ignores null.
void at_client_drop_ssl_ctx(zelkat_handle_t handle)
{
    if (!handle)
        return;
    at_client_handle_t* h = H(handle);
    ZELKAT_WLOCK(&h->lock);
    if (h->scache)
        atssl_free_scache(handle, &h->scache);
    h->scache = nullptr;
    SSL_CTX_free(h->ssl_ctx);  // connections still open keep their reference
    h->ssl_ctx = nullptr;
    ZELKAT_RELEASE(&h->lock);
}

// Unlike at_client_drop_ssl_ctx, this leaves the context in place when the handle has no cache.
// When there is one, the context goes with it.
void at_client_remove_scache(zelkat_handle_t handle)
{
    if (!handle || !H(handle)->scache)
        return;
    at_client_handle_t* h = H(handle);
    ZELKAT_WLOCK(&h->lock);
    atssl_free_scache(handle, &h->scache);
    h->scache = nullptr;
    SSL_CTX_free(h->ssl_ctx);
    h->ssl_ctx = nullptr;
    ZELKAT_RELEASE(&h->lock);
}

zelkat_profile_t* at_ms_get_atdirs(void* handle)
{
    // The result points into the handle, so it and its strings last no longer than the handle.
    return handle ? &H(handle)->dirs : nullptr;
}

at_protocol_t* at_client_get_protocol(zelkat_handle_t handle)
{
    return handle ? H(handle)->protocol : nullptr;
}

int at_client_refresh_trust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** info)
{
    at_protocol_t* p = at_client_get_protocol(handle);
    if (!p || !info)
        return ZELKAT_ERR_INVALIDARG;
    // An operation may be absent from the protocol's table; a null entry is reported as not
    // supported and is not called.
    return p->ops->refresh_trust ? p->ops->refresh_trust(handle, info) : ZELKAT_ERR_NOTSUPPORTED;
}

int at_client_extract_info(zelkat_handle_t handle, zelkat_credential_t credential,
                           zelkat_credential_details_t** details)
{
    at_protocol_t* p = at_client_get_protocol(handle);
    if (!p || !credential || !details)
        return ZELKAT_ERR_INVALIDARG;
    // As zelkAtExtractInfo reads it: tolerant of a missing certificate type.
    return p->ops->extract_info ? p->ops->extract_info(handle, credential, details, nullptr, 1)
                                : ZELKAT_ERR_NOTSUPPORTED;
}

int get_fips_mode(zelkat_handle_t handle, int* mode)
{
    if (!handle || !mode) {
        API_ERROR(401, ZELKAT_ERR_INVALIDARG, "get_fips_mode");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The stored number is passed on without a range check. zelkAtGetFipsMode accepts only 0 and
    // 1, while set_fips_state takes any nonzero value as on.
    return at_config_client_getval(at_client_get_config(handle), nullptr, FIPS_MODE_VALUE, 1, mode);
}

int set_fips_mode(zelkat_handle_t handle, int mode)
{
    if (!handle) {
        API_ERROR(400, ZELKAT_ERR_INVALIDARG, "set_fips_mode");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The value goes to the configuration get_fips_mode reads, which is the default profile's when
    // the handle has none of its own. Nothing here switches the running process; set_fips_state
    // reads the setting when a new handle is built.
    return at_config_client_setval(at_client_get_config(handle), nullptr, FIPS_MODE_VALUE, 1, &mode);
}

AT_API_EXPORT zelkat_error_t zelkAtGetFipsMode(zelkat_handle_t handle, int* mode)
{
    ERR_clear_error();
    if (!handle || !mode)
        return ZELKAT_ERR_INVALIDARG;
    // The value is read into a local first, so *mode stays untouched on failure. A stored 2, for
    // example, gives ZELKAT_ERR_NOTFOUND.
    int value = 0;
    int rc = get_fips_mode(handle, &value);
    if (rc == AT_OK && value != 0 && value != 1)
        rc = ZELKAT_ERR_NOTFOUND;
    if (rc != AT_OK) {
        API_ERROR(242, rc, "zelkAtGetFipsMode");
        utils_report_sslerr1(0);
        ERR_clear_error();
        return rc;
    }
    *mode = value;
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtSetFipsMode(zelkat_handle_t handle, int mode)
{
    ERR_clear_error();
    if (!handle)
        return ZELKAT_ERR_INVALIDARG;
    // Any nonzero mode is stored as 1, so a 7 passed here is later accepted by zelkAtGetFipsMode.
    int rc = set_fips_mode(handle, mode != 0);
    if (rc != AT_OK) {
        API_ERROR(241, rc, "zelkAtSetFipsMode");
        utils_report_sslerr1(0);
        ERR_clear_error();
    }
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtSetLogAttribs(zelkat_handle_t handle, zelkat_log_attr_t* attrs, int count,
                                                at_log_callback_t callback)
{
    ERR_clear_error();
    if (!handle) {
        API_ERROR(236, ZELKAT_ERR_INVALIDARG, "handle is NULL");
        utils_report_sslerr1(0);
        ERR_clear_error();
        return ZELKAT_ERR_INVALIDARG;
    }
    // The address of the handle's field is passed, not its value, so that the call can store a log
    // context there.
    at_lctx_t** holder = reinterpret_cast<at_lctx_t**>(&H(handle)->log_ctx);
    int rc = set_log_attribs(holder, at_client_get_config(handle), attrs, count, callback, 1);
    if (rc != AT_OK) {
        API_ERROR(236, rc, "zelkAtSetLogAttribs");
        utils_report_sslerr1(0);
        ERR_clear_error();
    }
    return rc;
}

} // extern "C"
