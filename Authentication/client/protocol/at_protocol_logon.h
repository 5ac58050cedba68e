// The requests of the protocol object that log on, renew, set up trust,
// register services, inspect credentials and validate principals.
#pragma once

#include "at_client_proxy.h"
#include "at_protocol.h"
#include "at_protocol_cmd.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logon, renewal, trust set-up, registration.
int connect_and_send_auth(zelkat_handle_t handle, at_client_proxy_t* proxy, at_protocol_cmd_t* cmd,
                          zelkat_credential_t credential);
int authenticate(zelkat_handle_t handle, zelkat_authinfo1_t* info, zelkat_credential_t* out);
int web_authenticate(zelkat_handle_t handle, zelkat_authinfo1_t* info, zelkat_credential_t* out);
int credential_renew(zelkat_handle_t handle, zelkat_credential_t old, zelkat_brokerinfo_t* broker,
                     zelkat_credential_t* out);
int setup_trust(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, int* level, zelkat_handling_info_t* handling,
                zelkat_credential_t* out);
int send_register_unregister(zelkat_handle_t handle, zelkat_credential_t credential, zelkat_brokerinfo_t* broker,
                             at_register_info_t* reg);

// Credential inspection (no broker) and validation (a broker request each).
#define AT_EXTRACT_TOLERANT 1
int extract_info(zelkat_handle_t handle, zelkat_credential_t credential, zelkat_credential_details_t** out,
                 void* cert_type, int flags);
int extract_uuid_info(zelkat_handle_t handle, zelkat_credential_t credential, at_string_t* out);
int get_exported_name(zelkat_handle_t handle, zelkat_credential_t credential, char** out);
int get_display_name(zelkat_handle_t handle, zelkat_userinfo_t* user, const char* exported, char** out);
int web_credential_verify(zelkat_handle_t handle, zelkat_credential_t web, zelkat_credential_t verifier);
int validate_prpl(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                  zelkat_prpl_details_t** out);
int validate_group(zelkat_handle_t handle, zelkat_groupinfo_t* group, zelkat_brokerinfo_t* broker,
                   zelkat_group_details_t** out);
int checkclockskew(zelkat_handle_t handle, zelkat_brokerinfo_t* broker);
int extract_auth_plugin_name(zelkat_handle_t handle, const char* credential, at_string_t* out);

// Readers of a validation reply. The values carry no escapes, so a reply
// is taken only when it parses into clean pairs: each name once, no quote
// or blank inside a name, every value closed. 0x6064 otherwise.
int at_validation_reply_check(const char* reply);
// The value of key (e.g. "zelkatfullname=") in a checked reply; empty when
// absent. *found tells whether it was there.
int at_validation_value(const char* reply, const char* key, at_string_t* out, int* found);
int add_validate_groups(zelkat_prpl_details_t** record, const at_string_t* groups);
// The clock comparison: 0 within 4500 seconds, else 0x605b.
int at_clock_skew_check(long broker_seconds, long local_seconds);

#ifdef __cplusplus
}
#endif
