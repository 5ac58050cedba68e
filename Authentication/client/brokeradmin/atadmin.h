// The broker administration context: one per profile whose local
// configuration holds the broker section, with a typed accessor per setting,
// the list of the broker's repositories, and the admin error table that
// turns admin codes into the library's status codes.
#pragma once

#include <stdint.h>

#include "at_audit.h"
#include "at_lock.h"
#include "at_string.h"
#include "at_vector.h"
#include "atadmin_codes.h"
#include "atconfig.h"
#include "pdradmin.h"
#include "pluginsadm.h"

#ifdef __cplusplus
extern "C" {
#endif

// The u suffix gives the constant an unsigned type, matching the uint32_t magic member that leads
// atadmin_ctx_t.
#define ATADMIN_MAGIC 0x2eac4beeu

// The doubled backslashes are C escapes: the string itself holds single ones, giving a three-level
// path that ends in "Authentication Broker". The names below are single entry names and carry no
// path of their own.
#define ABSectionName "Security\\Authentication\\Authentication Broker"
#define ATADMIN_VERSION                          "Version"
#define ATADMIN_BROKER_MODE                      "Mode"
#define ATADMIN_DISABLE_IP_ACCEPTOR              "DisableIPAcceptor"
#define ATADMIN_ROOT_BROKER_NAME                 "RootBrokerName"
#define ATADMIN_DEFAULT_AUTH_SEQUENCE            "DefaultAuthSequence"
// Macro and entry name differ here: the string is "UserName", whereas "BrokerName" belongs to
// ATADMIN_BROKERHOST. Go by the string, not the macro, when matching code against a stored
// configuration.
#define ATADMIN_BROKERNAME                       "UserName"
#define ATADMIN_DOMAINNAME                       "DomainName"
#define ATADMIN_DOMAINTYPE                       "DomainType"
// The entry called "BrokerName" goes with the host macro, so it is easily confused with
// ATADMIN_BROKERNAME, whose string is "UserName". Swapping the two would address a different
// setting without any compile error.
#define ATADMIN_BROKERHOST                       "BrokerName"
#define ATADMIN_BROKERPORT                       "BrokerPort"
#define ATADMIN_USE_CLUSTER_NAME_AS_DOMAIN_NAME  "UseClusterNameAsDomainName"
#define ATADMIN_USE_CLUSTER_NAME_AS_BROKER_NAME  "UseClusterNameAsBrokerName"
// Updated and current ports are separate entries, for TREL here and for the broker port further
// down. Writing one therefore leaves the other as it was.
#define ATADMIN_UPDATED_TREL_PORT                "UpdatedTRELPort"
#define ATADMIN_CURRENT_TREL_PORT                "CurrentTRELPort"
#define ATADMIN_DOMAIN_DISCOVERY_INTERVAL        "DomainDiscoveryInterval"
#define ATADMIN_IS_TREL_EXCHANGE_INSTALLED       "IsTRELExchangeInstalled"
#define ATADMIN_DEBUGLEVEL                       "DebugLevel"
#define ATADMIN_UPDATED_BROKER_PORT              "UpdatedBrokerPort"
#define ATADMIN_CURRENT_BROKER_PORT              "CurrentBrokerPort"
#define ATADMIN_AUTH_BROKER_TAG                  "AuthBrokerTag"
#define ATADMIN_ROOT_BROKER_TAG                  "RootBrokerTag"
#define ATADMIN_UUID                             "BrokerUuid"
#define ATADMIN_CLUSTERNAME                      "ClusterName"

// The version string and the plugin context are embedded by value, so they live exactly as long as
// this structure and need their full type definitions from the included headers. The other
// resources are held through pointers, so copying the structure would make both copies share the
// same lock, configuration and PDR objects.
typedef struct atadmin_ctx_s {
    uint32_t magic;
    at_string_t version;
    int mode;
    pluginsadm_info_t plugin_ctx;
    at_vector_t* pdrs;
    pdradmin_pdr_t* rb_pdr;
    pdradmin_pdr_t* ab_pdr;
    pdradmin_pdr_t* cluster_pdr;
    // Has the type that at_admin_new_tlock hands out through its out parameter.
    zelkat_lock_t* lock;
    atconfig_t* config;
    atconfig_handle_t section;
    adi_audit_ctx_t* audit;
} atadmin_ctx_t;

// One row of the error table: the library status for callers, the admin code, which equals the
// row's index, and a fixed text for the log.
typedef struct admin_error_s {
    int status;
    int code;
    const char* text;
} admin_error_t;

// The size is ADM_LAST + 1 because ADM_LAST is itself a valid index. The extern declaration also
// matters in C++, where a const array at namespace scope would otherwise have internal linkage and
// be invisible to other sources.
extern const admin_error_t ADMIN_errors[ADM_LAST + 1];

// Life cycle and error handling.
int atadmin_new(atadmin_ctx_t** out, atconfig_t* config);
int atadmin_fini(atadmin_ctx_t** ctx);
void errhandler_begin(int id);
void errhandler_fini(void);
// Logs a nonzero code and returns it unchanged, so the result is still an admin code that
// errhandler_atend can translate later.
int errhandler_end(int id, const char* reason, int code);
// Logs a nonzero code and returns the library status from ADMIN_errors. Use it where the result
// leaves the admin code range, and only once per error, because a status is not a valid input for
// a second translation.
int errhandler_atend(int id, const char* reason, unsigned code);
int at_admin_new_tlock(zelkat_lock_t** out);

// Accessors of the broker section.
int atadmin_get_version(atadmin_ctx_t* ctx, at_string_t* out);
int atadmin_set_version(atadmin_ctx_t* ctx, const at_string_t* v);
// There is no out parameter, so the return value is the only channel for the result, unlike
// atadmin_get_version, which fills a caller's string.
int atadmin_get_mode(atadmin_ctx_t* ctx);
int atadmin_set_mode(atadmin_ctx_t* ctx, int mode);
// Presence is reported apart from the flag, so a setting that is not there can be told from one
// stored as 0. The root broker name and the domain discovery interval use the same pattern.
int atadmin_get_disable_ip_acceptor(atadmin_ctx_t* ctx, int* present, int* flag);
int atadmin_set_disable_ip_acceptor(atadmin_ctx_t* ctx, int flag);
int atadmin_get_rb_name(atadmin_ctx_t* ctx, int* present, at_string_t* name);
int atadmin_set_rb_name(atadmin_ctx_t* ctx, const at_string_t* name);
int atadmin_get_auth_sequence(atadmin_ctx_t* ctx, at_string_t* out);
int atadmin_set_auth_sequence(atadmin_ctx_t* ctx, const at_string_t* seq);
int atadmin_delete_auth_sequence(atadmin_ctx_t* ctx, const at_string_t* seq);
int atadmin_get_brokeridentity(atadmin_ctx_t* ctx, at_string_t* name, at_string_t* domain, at_string_t* type);
// Takes plain C strings, while the matching getter fills at_string_t objects, so values read back
// need converting before they can be passed here.
int atadmin_set_brokeridentity(atadmin_ctx_t* ctx, const char* name, const char* domain, const char* type);
int atadmin_get_identity_issuing_brokerlocation(atadmin_ctx_t* ctx, at_string_t* host, int* port);
int atadmin_get_use_cluster_name_as_domain_name(atadmin_ctx_t* ctx, int* out);
int atadmin_get_use_cluster_name_as_broker_name(atadmin_ctx_t* ctx, int* out);
int atadmin_get_updated_TRELport(atadmin_ctx_t* ctx, int* out);
int atadmin_get_current_TRELport(atadmin_ctx_t* ctx, int* out);
int atadmin_get_domain_discovery_interval(atadmin_ctx_t* ctx, int* present, int* interval);
int atadmin_set_domain_discovery_interval(atadmin_ctx_t* ctx, int interval);
int atadmin_is_TRELExchange_installed(atadmin_ctx_t* ctx);
int atadmin_set_is_TRELExchange_installed(atadmin_ctx_t* ctx, int flag);
int atadmin_get_debuglevel(atadmin_ctx_t* ctx, int* out);
int atadmin_set_debuglevel(atadmin_ctx_t* ctx, int level);
int atadmin_get_updated_port(atadmin_ctx_t* ctx, int* out);
int atadmin_set_updated_port(atadmin_ctx_t* ctx, int port);
int atadmin_get_curr_port(atadmin_ctx_t* ctx, int* out);
int atadmin_set_curr_port(atadmin_ctx_t* ctx, int port);
int atadmin_get_auth_broker_tag(atadmin_ctx_t* ctx, at_string_t* out);
int atadmin_set_auth_broker_tag(atadmin_ctx_t* ctx, const at_string_t* tag);
int atadmin_get_root_broker_tag(atadmin_ctx_t* ctx, at_string_t* out);
int atadmin_set_root_broker_tag(atadmin_ctx_t* ctx, const at_string_t* tag);
int atadmin_get_clustername(atadmin_ctx_t* ctx, at_string_t* out);
int atadmin_set_clustername(atadmin_ctx_t* ctx, const at_string_t* name);
int atadmin_set_uuidstr(atadmin_ctx_t* ctx, const at_string_t* uuid);

// Other operations.
at_vector_t* atadmin_get_pdrs(atadmin_ctx_t* ctx);
pluginsadm_info_t* atadmin_get_pluginctx(atadmin_ctx_t* ctx);
int atadmin_get_fully_hostname(char** out);
int atadmin_get_uuidstr(atadmin_ctx_t* ctx, at_string_t* out);
int chain_alloc_expiry_pol(void** holder, int** out);
int chain_alloc_expiry_policy_copy(void** holder, int** out, int value);

#ifdef __cplusplus
}
#endif
