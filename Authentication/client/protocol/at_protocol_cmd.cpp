// Command texts, assembled in place in their fixed 2048-byte buffers. The
// empty length of each command (every value empty) and the escaped values
// are summed before anything is appended, so an over-long text is refused
// whole and nothing of it is ever sent.
//
//   word             attributes                       empty length
//   Authenticate     username password domain         58
//   Renew            username password domain         51
//   ValidatePrpl     username domain                  46
//   ValidateGroup    username domain                  47
//   ADD_SECTION      _service_name                    40
//   REMOVE_SECTION   _service_name                    43
//   snapshot         (none; no space before >)        20
//   PullBrokerAttrs  (none; one space before >)       28
#include "at_protocol_cmd.h"

#include <string.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_protocol_status.h"

// __LINE__ is taken where the macro is expanded, so errors raised through no_memory or refuse
// carry those helpers' lines; the function code and text point to the builder.
#define PROTO_ERROR(func, status, text) \
    at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), "at_client_protocol", __LINE__, (text))

namespace {

// Both pointers are borrowed from the caller's record and need to last only until build returns,
// since the text is copied into the command buffer.
struct Attr {
    const char* name;
    const char* value;   // NULL: sent as ""
};

// The error texts of one builder; NULL means no entry.
struct Texts {
    int func;
    const char* record;
    const char* type;
    const char* buffer;
};

const Texts kAuthTexts = {AT_PROTO_F_FILL_CMD, "Unable to alloc AT_PROTOCOL object", "Unable to chain alloc char array",
                          "Unable to chain alloc char array"};
const Texts kRenewTexts = {AT_PROTO_F_FILL_CMD, nullptr, "Failed to allocate protocol command",
                           "failed to allocate protocol command"};
const Texts kValidatePrplTexts = {AT_PROTO_F_FILL_VALIDATE_PRPL, nullptr, "Unable to allocate protocol command",
                                  "Unable to allocate protocol command"};
const Texts kValidateGroupTexts = {AT_PROTO_F_FILL_VALIDATE_GROUP, "failed to alloc command string.",
                                   "failed to alloc command string.", "failed to alloc command string."};
const Texts kRegisterTexts = {AT_PROTO_F_FILL_REGISTER, nullptr, "failed to alloc command string.",
                              "failed to alloc command string."};
const Texts kUnregisterTexts = {AT_PROTO_F_FILL_UNREGISTER, "failed to alloc command string.",
                                "failed to alloc command string.", "failed to alloc command string."};
const Texts kPullTexts = {AT_PROTO_F_FILL_CMD, "failed to alloc command string.", "failed to alloc command string.",
                          "failed to alloc command string."};

const char kOpen[] = "<command=\"";

int no_memory(const Texts& tx, const char* text)
{
    if (text)
        PROTO_ERROR(tx.func, AT_PROTO_E_NO_MEMORY, text);
    return AT_PROTO_E_NO_MEMORY;
}

// Gives the starting sum for the length check in write_attributes. For ValidateGroup that is 10
// for the opening, 13 for the word, 1 for its closing quote and 1 for the tail, then 12 for
// username and 10 for domain: 47.
size_t empty_length(const char* word, const Attr* attrs, int n, const char* tail)
{
    size_t len = sizeof kOpen - 1 + strlen(word) + 1 + strlen(tail);
    for (int i = 0; i < n; ++i)
        len += 1 + strlen(attrs[i].name) + 3;   //  name=""
    return len;
}

// Returns the next free position so that calls can be chained. It neither checks bounds nor writes
// a terminator; the caller must know that the text fits.
char* append(char* at, const char* text)
{
    size_t n = strlen(text);
    memcpy(at, text, n);
    return at + n;
}

// OPENSSL_cleanse is used because a plain memset just before a free can be optimised away. It must
// run first, while the text can still be read.
void free_secret(char* s)
{
    if (s)
        OPENSSL_cleanse(s, strlen(s));
    at_free(s);
}

// Writes the attributes after the opening; 0, or a status with the text
// left partly written (the caller wipes and frees it).
int write_attributes(const Texts& tx, char* at, size_t running, const Attr* attrs, int n, const char* tail)
{
    // The running sum already holds the names, quotes and tail of all attributes, so checking each
    // value before its copy keeps everything after it within the buffer too. Authenticate starts
    // at 58, which leaves 1989 characters for its three escaped values together; one more makes
    // 2048 and is refused.
    for (int i = 0; i < n; ++i) {
        at = append(at, " ");
        at = append(at, attrs[i].name);
        at = append(at, "=\"");
        if (attrs[i].value) {
            char* escaped = escape_quotes(attrs[i].value);
            if (!escaped)
                return no_memory(tx, "Unable to chain alloc char array");
            // Measured after escaping, because a doubled quote takes two places: a"b counts as 4.
            running += strlen(escaped);
            if (running > AT_PROTOCOL_CMD_MAX) {
                free_secret(escaped);
                PROTO_ERROR(tx.func, AT_PROTO_E_INVALID_ARG, "Invalid argument");
                return AT_PROTO_E_INVALID_ARG;
            }
            at = append(at, escaped);
            free_secret(escaped);   // it may be a password
        }
        at = append(at, "\"");
    }
    append(at, tail);
    return 0;
}

// Allocates the record first and chains the type and the buffer to it, so freeing the record
// releases whatever has been made so far. *out is set only once the text is complete; on failure
// it keeps the null that the fill functions stored.
int build(const Texts& tx, const char* authtype, const char* word, const Attr* attrs, int n, const char* tail,
          at_protocol_cmd_t** out)
{
    auto* cmd = static_cast<at_protocol_cmd_t*>(at_calloc(sizeof(at_protocol_cmd_t), nullptr));
    if (!cmd)
        return no_memory(tx, tx.record);
    if (authtype) {
        void* parent = cmd;
        if (!(cmd->authtype = at_chain_alloc_string_val(&parent, authtype))) {
            at_free(cmd);
            return no_memory(tx, tx.type);
        }
    }
    // The buffer must come zero-filled, since append writes no terminator; the limit of 2047
    // characters keeps at least one zero at the end.
    if (!(cmd->command = static_cast<char*>(at_calloc(AT_PROTOCOL_CMD_BUFFER, cmd)))) {
        at_free(cmd);
        return no_memory(tx, tx.buffer);
    }
    char* at = append(append(append(cmd->command, kOpen), word), "\"");
    int rc = write_attributes(tx, at, empty_length(word, attrs, n, tail), attrs, n, tail);
    if (rc != 0) {
        // By now the buffer may hold part of a password, so it is wiped as well; the earlier
        // failures can use a plain at_free because nothing has been written yet.
        at_protocol_cmd_free(cmd);
        return rc;
    }
    *out = cmd;
    return 0;
}

int user_command(const Texts& tx, const char* word, const zelkat_userinfo_t* user, bool with_password,
                 at_protocol_cmd_t** out)
{
    // The order here is the order in the text. Without the password n ends at 2 and the third slot
    // is not read.
    Attr attrs[3];
    int n = 0;
    attrs[n++] = {"username", user->name};
    if (with_password)
        attrs[n++] = {"password", user->passwd};
    attrs[n++] = {"domain", user->domain.domainname};
    return build(tx, user->domain.domaintype, word, attrs, n, ">", out);
}

int refuse(int func, int status, const char* text)
{
    PROTO_ERROR(func, status, text);
    return status;
}

} // namespace

extern "C" {

// Reserves two places per character plus the terminator, enough even if the whole value is quotes:
// a single quote gets 3 bytes and uses them all. The value must not be NULL, as strlen reads it at
// once; write_attributes skips NULL values before calling.
char* escape_quotes(const char* value)
{
    size_t len = strlen(value);
    char* out = static_cast<char*>(at_alloc(2 * len + 1));
    if (!out)
        return nullptr;
    char* at = out;
    for (const char* p = value; *p; ++p) {
        *at++ = *p;
        if (*p == '"')
            *at++ = '"';
    }
    *at = '\0';
    return out;
}

int fill_auth_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out)
{
    if (!user || !out)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_ARG, "userinfo or protocol_cmd NULL");
    *out = nullptr;
    // A missing type gives the general argument status here, while fill_renew_cmd reports
    // AT_PROTO_E_INVALID_DOMTYPE for the same case.
    if (!user->domain.domaintype)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_ARG, "Invalid domaintype");
    return user_command(kAuthTexts, "Authenticate", user, true, out);
}

int fill_renew_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out)
{
    if (!user || !out)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_ARG, "userinfo or protocol_cmd NULL");
    *out = nullptr;
    if (!user->domain.domaintype)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_DOMTYPE, "Invalid domaintype");
    return user_command(kRenewTexts, "Renew", user, true, out);
}

int fill_validate_prpl_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out)
{
    // A missing domain type is refused before *out is cleared, so the caller's pointer then keeps
    // its former value, unlike in fill_auth_cmd.
    if (!user || !out || !user->domain.domaintype)
        return refuse(AT_PROTO_F_FILL_VALIDATE_PRPL, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    return user_command(kValidatePrplTexts, "ValidatePrpl", user, false, out);
}

int fill_validate_group_cmd(const zelkat_groupinfo_t* group, at_protocol_cmd_t** out)
{
    if (!group || !out || !group->domain.domaintype)
        return refuse(AT_PROTO_F_FILL_VALIDATE_GROUP, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    // The group's name travels in the username attribute, the same one that ValidatePrpl uses for
    // a user.
    const Attr attrs[] = {{"username", group->groupname}, {"domain", group->domain.domainname}};
    return build(kValidateGroupTexts, group->domain.domaintype, "ValidateGroup", attrs, 2, ">", out);
}

int fill_register_cmd(const at_register_info_t* reg, at_protocol_cmd_t** out)
{
    if (!reg || !out)
        return refuse(AT_PROTO_F_FILL_REGISTER, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    // reg->unregister is not read; the caller chooses between adding and removing by calling this
    // function or fill_unregister_cmd. A missing service name is sent as an empty value.
    const Attr attrs[] = {{"_service_name", reg->service_name ? at_conststr(reg->service_name) : nullptr}};
    return build(kRegisterTexts, nullptr, "ADD_SECTION", attrs, 1, ">", out);
}

int fill_unregister_cmd(const at_register_info_t* reg, at_protocol_cmd_t** out)
{
    if (!reg || !out)
        return refuse(AT_PROTO_F_FILL_UNREGISTER, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    const Attr attrs[] = {{"_service_name", reg->service_name ? at_conststr(reg->service_name) : nullptr}};
    return build(kUnregisterTexts, nullptr, "REMOVE_SECTION", attrs, 1, ">", out);
}

int fill_pull_broker_attrs_cmd(at_protocol_cmd_t** out)
{
    if (!out)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    return build(kPullTexts, "BROKER_DISCOVERY", "PullBrokerAttrs", nullptr, 0, " >", out);
}

int fill_snapshot_cmd(at_protocol_cmd_t** out)
{
    if (!out)
        return refuse(AT_PROTO_F_FILL_CMD, AT_PROTO_E_INVALID_ARG, "Invalid argument");
    *out = nullptr;
    return build(kPullTexts, nullptr, "snapshot", nullptr, 0, ">", out);
}

void at_protocol_cmd_free(at_protocol_cmd_t* cmd)
{
    if (!cmd)
        return;
    // Wipes the whole block instead of stopping at the first zero, and does so before at_free,
    // which releases the chained buffer along with the record.
    if (cmd->command)
        OPENSSL_cleanse(cmd->command, at_block_size(cmd->command));
    at_free(cmd);
}

} // extern "C"
