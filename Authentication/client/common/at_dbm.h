// The broker database: for every domain a primary broker and further
// brokers ranked by priority, kept in a configuration store under
// "Security\Authentication\Credential Manager\DomainMaps\<type>\<name>".
#pragma once

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atconfig_s atconfig_t;
typedef struct atconfig_section_s atconfig_section_t;

#define AT_DBM_ROOT "Security\\Authentication\\Credential Manager\\DomainMaps"

// A broker as the database holds it; the first two members are a
// zelkat_brokerinfo_t. The marks are filled only when asked for.
typedef struct at_dbm_broker_s {
    char* host;       // library block owned by the caller, NULL when none
    int port;
    int is_bde;       // "IsBrokerBDE": may only be marked deleted
    int is_deleted;   // "IsDeleted"
} at_dbm_broker_t;

int at_dbm_get_brokers_per_domain(int marks, atconfig_t* cfg, const zelkat_domaininfo_t* domain,
                                  zelkat_brokerinfo_t** list, int* count);
int at_dbm_get_entries(int marks, atconfig_t* cfg, atconfig_section_t** dsec, zelkat_brokerinfo_t** list,
                       int* count);
int at_dbm_get_broker(int marks, atconfig_t* cfg, atconfig_section_t** dsec, int index, at_dbm_broker_t* out);
int at_dbm_is_broker_primary(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b);
int at_dbm_add_entry(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b);
int at_dbm_delete_entry(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b);
int at_dbm_set_broker(int marks, atconfig_t* cfg, atconfig_section_t** dsec, int index, const at_dbm_broker_t* b);
int at_dbm_rearrange_broker_order(atconfig_t* cfg, atconfig_section_t** dsec, int rank, int decrement);
int at_dbm_mark_delete(int marks, atconfig_t* cfg, atconfig_section_t** section);
int at_dbm_unmark_isdelete(int marks, atconfig_t* cfg, atconfig_section_t** section);
int at_dbm_get_global_brokerattrs(atconfig_t* cfg, atconfig_section_t** section, at_dbm_broker_t* b);
int at_dbm_set_global_brokerattrs(atconfig_t* cfg, atconfig_section_t** section, const at_dbm_broker_t* b);

#ifdef __cplusplus
}
#endif
