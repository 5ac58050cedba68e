// The credential stream that the library hands both plug-ins, and small
// helpers they share.
//
// Stream: <command="Authenticate" username="alice" password="p""w" domain="">
// Names are compared with the keywords by their first characters without
// regard to case; a value's doubled double quote stands for one.
#pragma once

#include "at_lock.h"
#include "at_msgpacket.h"
#include "at_plugin.h"
#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum at_token_kind_e {
    AT_TOKEN_OPEN,
    AT_TOKEN_CLOSE,
    AT_TOKEN_EQUALS,
    AT_TOKEN_NAME,
    AT_TOKEN_VALUE,
    AT_TOKEN_END
} at_token_kind_t;

// Reads the token at *pos and moves past it (after a name, *pos stays on
// the "=" that ended it). A name or value fills text; the previous content
// of text is wiped.
at_token_kind_t get_token(at_msgpacket_t* packet, int* pos, at_string_t* text);

// 0, or 0x6002 with an error entry. Outputs stored before an error keep
// their values; replaced values are wiped.
int parse_input_stream(at_msgpacket_t* packet, at_string_t* command, at_string_t* user, at_string_t* password,
                       at_string_t* domain);

// Clears the text before releasing it: for passwords and anything that may
// hold one.
void at_plugin_strwipe(at_string_t* s);

// A counted string that holds no NUL before its end, so a lookup by its C
// text means the same name.
int at_plugin_is_plain_text(const at_string_t* s);

// 0, or 0x600b with a log line when the object's user or the password holds
// a zero byte: the system calls would see only the text before it.
int at_plugin_refuse_zero_bytes(const authenticate_t* auth, const at_string_t* password);

// A zeroed object with the plug-in's operations and name for the library's
// owner handle; NULL when memory runs out.
authenticate_t* at_plugin_new_object(void* owner, const at_auth_methods_t* methods, const char* name);

// The thread lock a plug-in holds from initialize_plugin_lib on; NULL when
// it cannot be made.
zelkat_lock_t* at_plugin_new_thread_lock(void);

#ifdef __cplusplus
}
#endif
