// The protocol object: a client handle's one entry to everything that talks
// to a broker, a table of 25 operations. Every operation that needs a
// broker makes its own proxy, connection and packets and releases them
// before it returns.
#pragma once

#include "at_client_proxy.h"
#include "at_protocol_cmd.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_protocol_s;

typedef struct at_protocol_methods_s {
    int (*protocol_finalize)(struct at_protocol_s* protocol);
    int (*authenticate)(zelkat_handle_t h, zelkat_authinfo1_t* info, zelkat_credential_t* out);
    int (*web_authenticate)(zelkat_handle_t h, zelkat_authinfo1_t* info, zelkat_credential_t* out);
    int (*credential_renew)(zelkat_handle_t h, zelkat_credential_t old, zelkat_brokerinfo_t* broker,
                            zelkat_credential_t* out);
    int (*setup_trust)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, int* level, zelkat_handling_info_t* handling,
                       zelkat_credential_t* out);
    int (*extract_info)(zelkat_handle_t h, zelkat_credential_t credential, zelkat_credential_details_t** out,
                        void* reserved, int flags);
    int (*web_credential_verify)(zelkat_handle_t h, zelkat_credential_t web, zelkat_credential_t verifier);
    int (*validate_prpl)(zelkat_handle_t h, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                         zelkat_prpl_details_t** out);
    int (*validate_group)(zelkat_handle_t h, zelkat_groupinfo_t* group, zelkat_brokerinfo_t* broker,
                          zelkat_group_details_t** out);
    int (*quiesce)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, char** out);
    int (*get_display_name)(zelkat_handle_t h, zelkat_userinfo_t* user, const char* exported, char** out);
    int (*get_exported_name)(zelkat_handle_t h, zelkat_credential_t credential, char** out);
    int (*send_register_unregister)(zelkat_handle_t h, zelkat_credential_t credential, zelkat_brokerinfo_t* broker,
                                    at_register_info_t* reg);
    int (*checkclockskew)(zelkat_handle_t h, zelkat_brokerinfo_t* broker);
    int (*get_uuid_info)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, at_string_t* out);
    int (*extract_uuid_info)(zelkat_handle_t h, zelkat_credential_t credential, at_string_t* out);
    int (*set_trust_refresh)(zelkat_handle_t h, zelkat_trust_refresh_params_t* params);
    int (*get_trust_refresh)(zelkat_handle_t h, zelkat_trust_refresh_params_t** out);
    int (*refresh_trust)(zelkat_handle_t h, zelkat_trusted_broker_info_t** out);
    int (*get_domain_infos)(zelkat_handle_t h, zelkat_domaininfo_t** out, int* count);
    int (*get_domain_infos_ex)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, zelkat_domaininfo_t** out,
                               int* count);
    int (*pull_broker_attrs)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs, int count,
                             zelkat_broker_attr_t** out, int* out_count);
    int (*push_broker_attrs)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs,
                             int count);
    int (*extract_auth_plugin_name)(zelkat_handle_t h, const char* credential, at_string_t* out);
    int (*snapshot)(zelkat_handle_t h, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, void* reserved,
                    char** out);
} at_protocol_methods_t;

typedef struct at_protocol_s {
    const at_protocol_methods_t* ops;
} at_protocol_t;

at_protocol_t* get_at_protocol(void);
int protocol_finalize(at_protocol_t* protocol);

// A new proxy for the broker (NULL: the configured port exchange), or NULL
// with an error entry.
at_client_proxy_t* get_proxy_obj(zelkat_handle_t handle, const zelkat_brokerinfo_t* broker);

// Connects the proxy, announces the command's authentication type where the
// request needs it (not for 21, 30, 40-43), sends the command as a packet of
// the request type and checks the reply. For 30 the status is the broker's
// decimal answer.
int connect_send_and_recv_cmd(zelkat_handle_t handle, at_client_proxy_t* proxy, int request,
                              const at_protocol_cmd_t* command, int verify, zelkat_credential_t credential,
                              at_string_t* reply);

int quiesce(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, char** out);
int snapshot(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, void* reserved,
             char** out);
int get_uuid_info(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, at_string_t* out);

#ifdef __cplusplus
}
#endif
