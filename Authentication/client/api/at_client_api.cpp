/*
 * Common ending for exported calls: a failing status gets one error entry, then the queue is
 * dumped and cleared, and the status passes through unchanged. Also finds a handle's protocol
 * operations and turns counted strings into plain text that the caller owns.
 */
#include "at_client_api.h"

#include <string.h>

#include "at_memory.h"

int api_fail(int func, int status, const char* text)
{
    API_ERROR(func, status, text);
    return api_flush(status);
}

int api_done(int func, int status, const char* name)
{
    return status == AT_OK ? AT_OK : api_fail(func, status, name);
}

int api_flush(int status)
{
    utils_report_sslerr1(0);
    ERR_clear_error();
    return status;
}

const at_protocol_methods_t* api_ops(zelkat_handle_t handle)
{
    at_protocol_t* p = at_client_get_protocol(handle);
    return p ? p->ops : nullptr;
}

int api_copy_text(const at_string_t* s, char** out)
{
    *out = nullptr;
    if (!s || !s->data || !*s->data)
        return AT_OK;
    size_t n = strlen(s->data);
    char* copy = static_cast<char*>(at_alloc(n + 1));
    if (!copy)
        return ZELKAT_ERR_NOMEM;
    memcpy(copy, s->data, n + 1);
    *out = copy;
    return AT_OK;
}
