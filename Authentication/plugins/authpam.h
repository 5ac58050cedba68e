// The "pam" plug-in: verification through the PAM service "login", its
// conversation function and the terminal name taken from "/etc/securetty".
#pragma once

#include <openssl/bio.h>
#include <security/pam_appl.h>

#include "at_plugin.h"
#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the conversation knows of one verification.
typedef struct at_pam_conv_data_s {
    void* owner;                      // library handle for log lines
    zelkat_authinfo1_t* info;         // caller's prompt callbacks, or NULL
    const at_string_t* user;
    const at_string_t* password;
} at_pam_conv_data_t;

// The conversation: the password to echo-off password prompts, the user
// name to the user-name prompt, information and error messages logged and
// answered empty, every other prompt to the caller's callback; a prompt
// nobody answers fails with PAM_CONV_ERR.
int zelkat_pam_callback(int count, const struct pam_message** messages, struct pam_response** responses,
                        void* data);

// The terminal named by a securetty text: the first terminal listed, or
// NULL when none is listed or "console" is listed on any line. 0, or 0x6003.
int at_pam_read_securetty(BIO* in, char** tty);

// The same for a file; a file that cannot be opened names no terminal.
int at_pam_choose_tty(const char* path, char** tty);

#ifdef __cplusplus
}
#endif
