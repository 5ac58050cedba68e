// The library's built-in authentication object: it serves every domain type
// without a plug-in, and its operations stand in for the empty slots of the
// plug-ins' tables. Its client context forwards tokens: the prepared first
// token unchanged, then the application's token function's answers, or the
// peer's token echoed back.
#include <string.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_utils.h"
#include "at_plugin_frame.h"
#include "at_plugin_frame_internal.h"
#include "at_status.h"

namespace {

int fail(int status, const char* text)
{
    FRAME_ERROR(status, text);
    return status;
}

int copy_member(authenticate_t* auth, const at_string_t* member, at_string_t* out, const char* out_text)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    if (!out)
        return fail(ZELKAT_ERR_INVALIDARG, out_text);
    if (at_strlen(member) == 0)
        return fail(ZELKAT_ERR_NOTFOUND, "not found");
    return at_strcpy(out, member);
}

} // namespace

extern "C" {

int generic_initialize(authenticate_t* auth, int value)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    // The caller's authentication record arrives later; 0 here means none.
    auth->auth_info = reinterpret_cast<zelkat_authinfo1_t*>(static_cast<intptr_t>(value));
    auth->prpl_gid = -1;
    return AT_OK;
}

int generic_finalize(authenticate_t* auth)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    at_strfini(&auth->user);
    at_strfini(&auth->domain);
    at_free(auth->token_block);
    auth->token_block = nullptr;
    return AT_OK;
}

int generic_get_max_token_size(authenticate_t* auth, int* size)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    if (size)
        *size = AT_GENERIC_MAX_TOKEN_SIZE;
    return AT_OK;
}

int generic_generate_client_context(authenticate_t* auth, at_msgpacket_t* in, at_msgpacket_t* out)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    if (!out)
        return fail(ZELKAT_ERR_INVALIDARG, "out is null");
    // A first token prepared by the caller goes out unchanged.
    if (out->ops->get_size(out) > 0)
        return AT_OK;

    zelkat_authinfo1_t* info = auth->auth_info;
    if (info && info->callback) {
        char* token = nullptr;
        int token_size = 0;
        const char* data = in ? static_cast<const char*>(in->ops->get_data(in)) : nullptr;
        int size = in ? in->ops->get_size(in) : 0;
        int rc = info->callback(info->context, data, size, &token, &token_size);
        if (rc != AT_OK)
            return rc;
        if (token_size <= 0 || !token) {
            out->ops->set_size(out, 0);
            return AT_OK;   // an empty token is sent
        }
        rc = out->ops->set_data(out, token, token_size);
        if (info->release)
            info->release(info->context, token);
        return rc;
    }

    if (!in)
        return fail(ZELKAT_ERR_INVALIDARG, "in is null");
    int rc = out->ops->copy(out, in);
    if (rc == AT_OK)
        auth->complete = 1;
    return rc;
}

int generic_get_user_information(authenticate_t* auth, at_string_t* user)
{
    return copy_member(auth, auth ? &auth->user : nullptr, user, "user_name is null");
}

int generic_get_domain_information(authenticate_t* auth, at_string_t* domain)
{
    return copy_member(auth, auth ? &auth->domain : nullptr, domain, "domain is null");
}

int generic_get_supported_domains(authenticate_t* auth, at_string_t* domains)
{
    if (!auth)
        return fail(ZELKAT_ERR_INVALIDARG, "auth is null");
    if (!domains)
        return fail(ZELKAT_ERR_INVALIDARG, "domains is null");
    at_string_t fqdn{nullptr, 0};
    if (at_get_fqhostname(&fqdn) == AT_OK) {   // no name found: the text stays empty
        at_strfini(domains);
        *domains = fqdn;
    }
    return AT_OK;
}

int generic_get_displayable_name(authenticate_t*, at_string_t* name, at_string_t* out)
{
    if (!out || at_strlen(name) == 0)
        return ZELKAT_ERR_INVALIDARG;
    return at_strcpy(out, name);
}

const at_auth_methods_t* get_generic_auth_methods(void)
{
    static const at_auth_methods_t methods = {
        generic_initialize,
        generic_finalize,
        generic_get_max_token_size,
        generic_generate_client_context,
        nullptr,   // generate_server_context
        nullptr,   // curr_proc_prpl_context
        generic_get_user_information,
        nullptr,   // get_prpl_groups
        generic_get_domain_information,
        nullptr,   // get_supported_domains: the dispatcher's generic one
        generic_get_displayable_name,
    };
    return &methods;
}

authenticate_t* get_authentication(void* owner)
{
    auto* auth = static_cast<authenticate_t*>(at_calloc(sizeof(authenticate_t), nullptr));
    if (!auth) {
        FRAME_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc auth");
        return nullptr;
    }
    auth->owner = owner;
    auth->methods = get_generic_auth_methods();
    auth->name = "generic";
    return auth;
}

} // extern "C"
