// What every exported function of the client API shares: the failure
// report (one error entry, the queue dumped to the trace log and cleared)
// and the call through a slot of the handle's protocol object.
#pragma once

#include <openssl/err.h>

#include "at_client_handle.h"
#include "at_protocol.h"
#include "credmgr.h"

// One entry {11, func, status, text}, the queue dumped and cleared; returns
// status.
int api_fail(int func, int status, const char* text);
// As api_fail when status is not 0; returns status.
int api_done(int func, int status, const char* name);
// Dumps and clears the queue without an entry of its own.
int api_flush(int status);

// The operations of the handle's protocol object; NULL without one.
const at_protocol_methods_t* api_ops(zelkat_handle_t handle);

// A slot the protocol object does not fill answers "not supported".
#define API_PROTOCOL_CALL(handle, slot, ...)                                                                     \
    (api_ops(handle) && api_ops(handle)->slot ? api_ops(handle)->slot((handle), __VA_ARGS__)                     \
                                              : ZELKAT_ERR_NOTSUPPORTED)

// A copy of a counted string as a new library text, or NULL for an empty
// one; 0x6003 when memory is short.
int api_copy_text(const at_string_t* s, char** out);
