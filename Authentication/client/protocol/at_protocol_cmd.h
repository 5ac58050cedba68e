// Command texts of the broker protocol and the tokenizer of the broker's
// name-value replies.
//
// A command is  <command="WORD"  then, per attribute in its fixed order,
//  name="value"  (a space before each), then  >.  Inside a value every
// double quote is doubled and nothing else changes; an absent value is "".
// A finished text has at most 2047 characters.
#pragma once

#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PROTOCOL_CMD_BUFFER 2048
#define AT_PROTOCOL_CMD_MAX (AT_PROTOCOL_CMD_BUFFER - 1)

// One library block; both members are chained to it.
typedef struct at_protocol_cmd_s {
    char* authtype;   // the domain type announced before the command, or a label never sent
    char* command;
} at_protocol_cmd_t;

// A service registration: unregister 0 adds the section, 1 removes it.
typedef struct at_register_info_s {
    int unregister;
    at_string_t* service_name;
} at_register_info_t;

// A new library text with every double quote doubled; NULL without memory.
char* escape_quotes(const char* value);

int fill_auth_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out);
int fill_renew_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out);
int fill_validate_prpl_cmd(const zelkat_userinfo_t* user, at_protocol_cmd_t** out);
int fill_validate_group_cmd(const zelkat_groupinfo_t* group, at_protocol_cmd_t** out);
int fill_register_cmd(const at_register_info_t* reg, at_protocol_cmd_t** out);
int fill_unregister_cmd(const at_register_info_t* reg, at_protocol_cmd_t** out);
int fill_pull_broker_attrs_cmd(at_protocol_cmd_t** out);
int fill_snapshot_cmd(at_protocol_cmd_t** out);

// Wipes the command text (it may hold a password) and frees the record;
// NULL is ignored.
void at_protocol_cmd_free(at_protocol_cmd_t* cmd);

// Token kinds of get_token.
#define AT_TOKEN_NONE  0
#define AT_TOKEN_OPEN  1   // <
#define AT_TOKEN_CLOSE 2   // >
#define AT_TOKEN_NAME  3
#define AT_TOKEN_EQUAL 4
#define AT_TOKEN_VALUE 5   // a quoted value, "" read as "

// Reads one token from *position on and moves the position past it; the
// token text is a new library block the caller frees (NULL only without
// memory; left alone without a text).
int get_token(const char* text, int* position, char** token);

// The broker's answer to a registration: a signed decimal number after
// optional white space, read up to the first character that is no digit;
// 0 when there are no digits.
int at_protocol_decimal_reply(const char* payload);

#ifdef __cplusplus
}
#endif
