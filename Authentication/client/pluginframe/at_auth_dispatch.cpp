// The dispatchers through which the library calls any slot of any
// authentication object: the object's own slot when it is set, else the
// generic operation, else (server context, current principal, groups)
// 0x6002 "invalid auth".
#include "at_memory.h"
#include "at_plugin_frame.h"
#include "at_plugin_frame_internal.h"
#include "at_status.h"

namespace {

// Each dispatcher that reads a slot through DISPATCH or by hand passes this test first, so a null
// object or table gives an error entry instead of a null dereference.
bool valid(const authenticate_t* auth)
{
    if (auth && auth->methods)
        return true;
    FRAME_ERROR(ZELKAT_ERR_INVALIDARG, "invalid auth");
    return false;
}

// Ends the three calls that have no generic operation. The built-in object leaves these slots
// null, so it is answered here with 0x6002.
int invalid_auth()
{
    FRAME_ERROR(ZELKAT_ERR_INVALIDARG, "invalid auth");
    return ZELKAT_ERR_INVALIDARG;
}

} // namespace

// The slot of the object's table, or the fallback.
#define DISPATCH(auth, slot, fallback, ...) \
    (!valid(auth) ? ZELKAT_ERR_INVALIDARG \
                  : (auth)->methods->slot ? (auth)->methods->slot((auth), __VA_ARGS__) : fallback((auth), __VA_ARGS__))

extern "C" {

int auth_initialize(authenticate_t* auth, int value)
{
    return DISPATCH(auth, initialize, generic_initialize, value);
}

// Takes the address of the caller's pointer so that it can be nulled; a second call then returns
// the invalid-argument status. Unlike the other dispatchers it accepts an object without a method
// table, because the memory must still be released.
int auth_finalize(authenticate_t** auth)
{
    if (!auth || !*auth)
        return ZELKAT_ERR_INVALIDARG;
    authenticate_t* a = *auth;
    // The status is kept aside because the object is freed even when its finalize reports a
    // failure.
    int rc = a->methods && a->methods->finalize ? a->methods->finalize(a) : generic_finalize(a);
    // A finalize slot releases only what the object holds; the object itself is freed here, so a
    // slot that freed it too would cause a double free.
    at_free(a);
    *auth = nullptr;
    return rc;
}

int get_max_token_size(authenticate_t* auth, int* size)
{
    return DISPATCH(auth, get_max_token_size, generic_get_max_token_size, size);
}

int generate_client_context(authenticate_t* auth, at_msgpacket_t* in, at_msgpacket_t* out)
{
    return DISPATCH(auth, generate_client_context, generic_generate_client_context, in, out);
}

int generate_server_context(authenticate_t* auth, zelkat_authinfo1_t* info, at_msgpacket_t* in, at_msgpacket_t* out)
{
    if (!valid(auth))
        return ZELKAT_ERR_INVALIDARG;
    if (!auth->methods->generate_server_context)
        return invalid_auth();
    return auth->methods->generate_server_context(auth, info, in, out);
}

int curr_proc_prpl_context(authenticate_t* auth, at_string_t* user, at_string_t* domain)
{
    if (!valid(auth))
        return ZELKAT_ERR_INVALIDARG;
    if (!auth->methods->curr_proc_prpl_context)
        return invalid_auth();
    return auth->methods->curr_proc_prpl_context(auth, user, domain);
}

int get_user_information(authenticate_t* auth, at_string_t* user)
{
    return DISPATCH(auth, get_user_information, generic_get_user_information, user);
}

int get_prpl_groups(authenticate_t* auth, at_string_t* groups)
{
    if (!valid(auth))
        return ZELKAT_ERR_INVALIDARG;
    if (!auth->methods->get_prpl_groups)
        return invalid_auth();
    return auth->methods->get_prpl_groups(auth, groups);
}

int get_domain_information(authenticate_t* auth, at_string_t* domain)
{
    return DISPATCH(auth, get_domain_information, generic_get_domain_information, domain);
}

int get_supported_domains(authenticate_t* auth, at_string_t* domains)
{
    return DISPATCH(auth, get_supported_domains, generic_get_supported_domains, domains);
}

int get_displayable_name(authenticate_t* auth, at_string_t* name, at_string_t* out)
{
    return DISPATCH(auth, get_displayable_name, generic_get_displayable_name, name, out);
}

// Writes the field directly and so works without a method table.
int set_auth_data_type(authenticate_t* auth, int type)
{
    if (!auth)
        return ZELKAT_ERR_INVALIDARG;
    auth->auth_data_type = type;
    return AT_OK;
}

// Returns AT_OK even for a null object, which reads as not complete. Callers must look at the
// flag, not at the status.
int is_operation_complete(authenticate_t* auth, int* complete)
{
    if (complete)
        *complete = auth ? auth->complete : 0;
    return AT_OK;
}

} // extern "C"
