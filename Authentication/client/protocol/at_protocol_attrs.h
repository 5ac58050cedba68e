// Broker attributes and domain maps (pull, push, the root's database),
// the domain queries and the trust refresh of the protocol object.
#pragma once

#include "at_string.h"
#include "credmgr.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atconfig_s atconfig_t;

#define AT_BROKERS_ROOT_SECTION "Security\\Authentication\\Authentication Brokers"
#define AT_PULLED_ATTR_COUNT 8

int pull_broker_attrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs, int count,
                      zelkat_broker_attr_t** out, int* out_count);
int push_broker_attrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs, int count);
int get_domain_infos_ex(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_domaininfo_t** out,
                        int* out_count);
int get_domain_infos(zelkat_handle_t handle, zelkat_domaininfo_t** out, int* out_count);

int at_pushpull_enabled(atconfig_t* cfg, int* out);
int at_broker_mode(atconfig_t* cfg, int* out);

// The map entries of a reply, in order, as one chained array (NULL and 0
// when there are none or the reply is malformed; one bad entry voids all).
// Always completes; problems go to the error queue.
int parse_input_stream_brokers_attrs_dbe(const char* reply, at_string_t* command, zelkat_domain_broker_entry_t** out,
                                         int* count);
// The first value of the named pair, from the start of the reply; a
// malformed reply leaves the output alone. 0 when found, 0x6016 when not,
// 0x6002 for a malformed reply.
int at_reply_first_value(const char* reply, const char* name, at_string_t* out);
void free_domain_broker_entries(zelkat_domain_broker_entry_t* entries, int count);
int add_pulled_broker_attrs_dbe(atconfig_t* cfg, const zelkat_brokerinfo_t* broker,
                                const zelkat_domain_broker_entry_t* entries, int count);
int at_domain_broker_map_remove(atconfig_t* cfg, const char* path);
int at_domain_broker_entry_add(atconfig_t* cfg, const char* path, const zelkat_domain_broker_entry_t* entry);
// The push's command text: values escaped like every command value.
int at_push_command_text(const char* const* certs, int ncerts, const zelkat_domain_broker_entry_t* entries,
                         int count, char** out);

// Trust refresh.
int set_trust_refresh(zelkat_handle_t handle, zelkat_trust_refresh_params_t* params);
int get_trust_refresh(zelkat_handle_t handle, zelkat_trust_refresh_params_t** out);
int refresh_trust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** out);
int get_refresh(atconfig_t* cfg, zelkat_trust_refresh_params_t** out);

#ifdef __cplusplus
}
#endif
