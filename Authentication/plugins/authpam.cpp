// The "pam" plug-in: a user's name and password verified by the PAM service
// "login", followed by PAM's account check.
#include "authpam.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_lock.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_utils.h"
#include "plugin_utils.h"
#include "unix_identity.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int zelkAtLogMessage(void* handle, int level, const char* format, ...);

namespace {

constexpr size_t kMaxUserName = 64;
const char kService[] = "login";
const char kUserPrompt[] = "Please enter user name: ";
const char kSecuretty[] = "/etc/securetty";

// Both are set by initialize_plugin_lib and released by terminate_plugin_lib. In between, tlock is
// handed to the group lookup and at_pam_tty, which may stay NULL, to run_pam.
zelkat_lock_t* tlock = nullptr;
char* at_pam_tty = nullptr;
const char at_pam_plugin_name[] = "pam";

// Undoes a conversation that fails part way. The array comes zeroed from calloc, so entries not
// yet answered are NULL and skipped; answers may hold the password and are overwritten up to their
// NUL before being freed.
void release_responses(struct pam_response* responses, int count)
{
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp) {
            OPENSSL_cleanse(responses[i].resp, strlen(responses[i].resp));
            free(responses[i].resp);
        }
    }
    free(responses);
}

bool is_prompt(int style)
{
    return style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON;
}

// Any prompt that hides its answer takes the password, whatever language
// its text is in; an echoed prompt never does, as its answer is shown.
bool asks_password(const struct pam_message* m)
{
    return m->msg_style == PAM_PROMPT_ECHO_OFF;
}

// A NUL-ended copy from the system allocator, as PAM frees responses.
char* response_copy(const char* text, size_t length)
{
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// The caller's answer to a prompt the plug-in cannot answer: true with
// *response set (or left NULL for an empty answer), false when the caller
// gave none.
bool ask_caller(const at_pam_conv_data_t* conv, const char* prompt, char** response)
{
    zelkat_authinfo1_t* info = conv->info;
    // Without a callback the prompt stays unanswered, and the false returned here makes
    // zelkat_pam_callback fail the whole conversation.
    if (!info || !info->callback) {
        zelkAtLogMessage(conv->owner, 1, "zelkat_pam_callback: no talk back for message %s", prompt);
        return false;
    }
    char* answer = nullptr;
    int length = 0;
    if (info->callback(info->context, prompt, int(strlen(prompt)), &answer, &length) != 0) {
        zelkAtLogMessage(conv->owner, 1, "zelkat_pam_callback: failed to get response for message %s", prompt);
        return false;
    }
    bool ok = true;
    // The answer comes with a length, so response_copy adds the NUL that PAM needs. An empty
    // answer counts as given and leaves *response NULL.
    if (answer && length > 0) {
        *response = response_copy(answer, size_t(length));
        ok = *response != nullptr;
    }
    // The answer belongs to the caller and goes back through its own release function, even when
    // copying it failed. PAM gets only the malloc copy, which it can free.
    if (answer && info->release)
        info->release(info->context, answer);
    return ok;
}

// One message; false fails the whole conversation.
bool answer_message(const at_pam_conv_data_t* conv, const struct pam_message* m, char** response)
{
    // A message without text has nothing to answer; its response stays NULL and the conversation
    // goes on.
    if (!m || !m->msg)
        return true;
    zelkAtLogMessage(conv->owner, 3, "zelkat_pam_callback: message %s", m->msg);
    // The test order matters: a hidden prompt takes the known password before its text is looked
    // at. With an empty password the prompt falls through, in the end to ask_caller.
    if (asks_password(m) && at_strlen(conv->password) > 0) {
        *response = response_copy(conv->password->data, conv->password->length);
        return *response != nullptr;
    }
    // The text must match kUserPrompt exactly, trailing space included. A prompt such as "login: "
    // goes to the caller instead.
    if (is_prompt(m->msg_style) && strcmp(m->msg, kUserPrompt) == 0 && at_strlen(conv->user) > 0) {
        *response = response_copy(conv->user->data, conv->user->length);
        return *response != nullptr;
    }
    if (m->msg_style == PAM_TEXT_INFO || m->msg_style == PAM_ERROR_MSG) {
        zelkAtLogMessage(conv->owner, 1, "zelkat_pam_callback: pam error type %d, message %s", m->msg_style, m->msg);
        return true;
    }
    return ask_caller(conv, m->msg, response);
}

// Authentication failures that mean the user may not log in at all.
int mapped_result(int pam_status)
{
    // A wrong password (PAM_AUTH_ERR) becomes AT_E_INVALID_CRED, while PAM_USER_UNKNOWN or a
    // module failure falls to the default, AT_E_AUTH_FAILED.
    switch (pam_status) {
    case PAM_AUTH_ERR:
    case PAM_PERM_DENIED:
    case PAM_MAXTRIES:
    case PAM_ACCT_EXPIRED:
        return AT_E_INVALID_CRED;
    default:
        return AT_E_AUTH_FAILED;
    }
}

// Takes PAM's name for the user when it differs from the given one.
int take_pam_user(authenticate_t* auth, pam_handle_t* pamh)
{
    const void* item = nullptr;
    int st = pam_get_item(pamh, PAM_USER, &item);
    const char* pam_user = st == PAM_SUCCESS ? static_cast<const char*>(item) : nullptr;
    // Modules may rename the user during authentication. The group lookups that follow use
    // auth->user, so it has to carry PAM's name.
    if (pam_user) {
        if (strcmp(pam_user, at_conststr(&auth->user) ? at_conststr(&auth->user) : "") != 0 &&
            at_strassign(&auth->user, pam_user) != AT_OK)
            return ZELKAT_ERR_NOMEM;
        return AT_OK;
    }
    // PAM named nobody: a name the caller gave is kept, but with none at all there is no account
    // to go on with.
    if (at_strlen(&auth->user) == 0) {
        zelkAtLogMessage(auth->owner, 1, "PAM auth: failed to get username (err %d;%s)\n", st,
                         pam_strerror(pamh, st));
        return ZELKAT_ERR_NOTFOUND;
    }
    return AT_OK;
}

// Steps after a successful start; *status is the last PAM status, for pam_end.
int run_pam(authenticate_t* auth, pam_handle_t* pamh, int* status)
{
    // Used for log lines up to take_pam_user only, since that call can replace the text this
    // points to.
    const char* user = at_conststr(&auth->user) ? at_conststr(&auth->user) : "";
    *status = pam_set_item(pamh, PAM_TTY, at_pam_tty ? at_pam_tty : "console");
    if (*status != PAM_SUCCESS) {
        zelkAtLogMessage(auth->owner, 1, "PAM set item failed for tty");
        return mapped_result(*status);
    }
    *status = pam_authenticate(pamh, PAM_SILENT);
    if (*status != PAM_SUCCESS) {
        zelkAtLogMessage(auth->owner, 1, "PAM auth failed for %s; (%d; %s)", user, *status,
                         pam_strerror(pamh, *status));
        return mapped_result(*status);
    }
    // Comes after pam_authenticate, because only then has PAM settled the name, which may have
    // been asked for in the conversation. On failure *status is still PAM_SUCCESS, so the result
    // travels in rc.
    int rc = take_pam_user(auth, pamh);
    if (rc != AT_OK)
        return rc;
    *status = pam_acct_mgmt(pamh, PAM_SILENT);
    // The password was right but must be changed. This gets its own status so the caller can tell
    // it from a refusal; other account failures become AT_E_INVALID_CRED.
    if (*status == PAM_NEW_AUTHTOK_REQD || *status == PAM_AUTHTOK_EXPIRED) {
        zelkAtLogMessage(auth->owner, 1, "PAM auth: expired password (err %d;%s)\n", *status,
                         pam_strerror(pamh, *status));
        return AT_PLUGIN_PASSWORD_EXPIRED;
    }
    return *status == PAM_SUCCESS ? AT_OK : AT_E_INVALID_CRED;
}

// Runs one PAM transaction from pam_start to pam_end, then fills in the group id and domain.
// Returns AT_OK only when all of these steps succeed, apart from pam_end, whose failure is just
// logged.
int verify(authenticate_t* auth, zelkat_authinfo1_t* info, const at_string_t* password)
{
    // PAM keeps pointers to conv and data, so both must live until pam_end. The user is held by
    // address, so the conversation sees a name changed in auth->user.
    at_pam_conv_data_t data = {auth->owner, info, &auth->user, password};
    struct pam_conv conv = {zelkat_pam_callback, &data};
    pam_handle_t* pamh = nullptr;
    // NULL rather than an empty string tells PAM that the name is unknown, so that a module asks
    // for it through the conversation.
    const char* user = at_strlen(&auth->user) > 0 ? at_conststr(&auth->user) : nullptr;
    int status = pam_start(kService, user, &conv, &pamh);
    if (status != PAM_SUCCESS) {
        zelkAtLogMessage(auth->owner, 1, "PAM start failed for %s; (err %d;%s)\n", user ? user : "", status,
                         pam_strerror(pamh, status));
        return ZELKAT_ERR_NOTFOUND;
    }
    int rc = run_pam(auth, pamh, &status);
    // Called whatever run_pam returned, with the last PAM status, which modules receive in their
    // cleanup.
    int ended = pam_end(pamh, status);
    if (ended != PAM_SUCCESS)
        zelkAtLogMessage(auth->owner, 1, "PAM end failed (err %d)", ended);
    if (rc != AT_OK)
        return rc;
    // The -1 stands for no group until the lookup sets one; at_pam_get_groups later passes
    // prpl_gid on.
    int gid = -1;
    rc = at_unix_get_primary_grpid(at_conststr(&auth->user), &gid);
    auth->prpl_gid = gid;
    if (rc == AT_OK)
        rc = at_get_fqhostname(&auth->domain);
    return rc;
}

// Reads name and password from the packet, checks them and hands them to verify. The first failing
// step sets rc, and the later checks are skipped.
int at_pam_generate_server_context(authenticate_t* auth, zelkat_authinfo1_t* info, at_msgpacket_t* in,
                                   at_msgpacket_t*)
{
    if (!auth)
        return ZELKAT_ERR_INVALIDARG;
    // Cleared first, so an object used before does not keep an earlier success while this attempt
    // runs.
    auth->complete = 0;
    at_string_t command = {nullptr, 0}, password = {nullptr, 0}, domain = {nullptr, 0};
    int rc = parse_input_stream(in, &command, &auth->user, &password, &domain);
    if (rc == AT_OK)
        rc = at_plugin_refuse_zero_bytes(auth, &password);
    // A name of 64 bytes passes and one of 65 is refused. An empty name passes too, as PAM can ask
    // for it.
    if (rc == AT_OK && at_strlen(&auth->user) > kMaxUserName)
        rc = ZELKAT_ERR_INVALIDARG;
    if (rc == AT_OK)
        rc = verify(auth, info, &password);
    auth->complete = rc == AT_OK ? 1 : 0;
    // Reached on failure as well, because a parse that breaks off may already have stored a
    // password. auth->user is kept for at_pam_get_groups.
    at_plugin_strwipe(&command);
    at_plugin_strwipe(&password);
    at_plugin_strwipe(&domain);
    return rc;
}

int at_pam_get_groups(authenticate_t* auth, at_string_t* groups)
{
    if (!auth)
        return ZELKAT_ERR_INVALIDARG;
    return at_unix_get_user_groups(auth->prpl_gid, &auth->user, tlock, groups);
}

const at_auth_methods_t at_pam_methods = {
    nullptr,                          // initialize
    nullptr,                          // finalize
    nullptr,                          // get_max_token_size
    nullptr,                          // generate_client_context
    at_pam_generate_server_context,
    at_unix_curr_proc_prpl_context,
    nullptr,                          // get_user_information
    at_pam_get_groups,
    nullptr,                          // get_domain_information
    nullptr,                          // get_supported_domains
    nullptr,                          // get_displayable_name
};

} // namespace

extern "C" int zelkat_pam_callback(int count, const struct pam_message** messages, struct pam_response** responses,
                                   void* data)
{
    // Cleared before any check, so PAM finds no stale pointer after a failure. It is set again
    // only once every message has been dealt with, and the array then belongs to PAM.
    if (responses)
        *responses = nullptr;
    const at_pam_conv_data_t* conv = static_cast<const at_pam_conv_data_t*>(data);
    if (!conv || !responses)
        return PAM_CONV_ERR;
    if (count <= 0 || !messages) {
        zelkAtLogMessage(conv->owner, 1, "zelkat_pam_callback: invalid paramters");
        return PAM_CONV_ERR;
    }
    // Zeroed memory gives each message an empty response by default, and lets release_responses
    // tell which entries were filled.
    struct pam_response* out = static_cast<struct pam_response*>(calloc(size_t(count), sizeof(struct pam_response)));
    if (!out) {
        zelkAtLogMessage(conv->owner, 1, "zelkat_pam_callback: malloc failed: nreqs %d", count);
        return PAM_CONV_ERR;
    }
    for (int i = 0; i < count; ++i) {
        if (!answer_message(conv, messages[i], &out[i].resp)) {
            release_responses(out, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

PLUGIN_EXPORT int initialize_plugin_lib(int, int, int)
{
    // A repeated call keeps the existing lock and terminal name instead of leaking them.
    if (tlock)
        return AT_OK;
    tlock = at_plugin_new_thread_lock();
    if (!tlock) {
        at_error_put(AT_ERRLIB_PAM, 0, ZELKAT_ERR_NOMEM, "authpam", __LINE__, "Unable to alloc store tlock");
        return ZELKAT_ERR_NOMEM;
    }
    // When no name results, at_pam_tty is NULL and run_pam uses "console".
    at_pam_choose_tty(kSecuretty, &at_pam_tty);
    return AT_OK;
}

PLUGIN_EXPORT authenticate_t* get_authentication(void* owner)
{
    return at_plugin_new_object(owner, &at_pam_methods, at_pam_plugin_name);
}

PLUGIN_EXPORT int terminate_plugin_lib(void)
{
    lock_delete(tlock);
    // Resetting both pointers lets initialize_plugin_lib set the plug-in up again.
    tlock = nullptr;
    at_free(at_pam_tty);
    at_pam_tty = nullptr;
    return AT_OK;
}
