// Records of the library's public interface that the foundation reads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status of every function of the library: 0 success.
typedef int zelkat_error_t;

// A client handle (an at_client_handle_t inside the library).
typedef void* zelkat_handle_t;

// NUL-terminated PEM text of a certificate chain, leaf first, in one library
// block (the caller frees it with zelkAtFree).
typedef char* zelkat_credential_t;

// The API version a caller was written for; the loader writes back the
// version it settled on.
typedef struct _zelkat_version {
    uint32_t major;
    uint32_t minor;
} zelkat_version_t;

// Directories given when a handle is made; a NULL member falls back to the
// environment.
typedef struct _zelkat_profile {
    char* yub_home_dir;
    char* yub_data_dir;
    char* yub_catalog_dir;
    char* yub_use_libpath;
} zelkat_profile_t;

typedef struct _zelkat_domaininfo {
    char* domaintype;
    char* domainname;
} zelkat_domaininfo_t;

typedef struct _zelkat_userinfo {
    zelkat_domaininfo_t domain;
    char* name;
    char* passwd;
} zelkat_userinfo_t;

// A host written "host!port!service" is reached through the port exchange.
typedef struct _zelkat_broker_info {
    char* host;
    int port;   // 0 or below: 2821
} zelkat_brokerinfo_t;

// The last three members are the application's prompt callbacks, handed on
// unchanged: callback(context, prompt, length, &answer, &answer length)
// returns 0 with an answer, and release(context, answer) frees that answer.
typedef struct _zelkat_authinfo1 {
    zelkat_userinfo_t* userinfo;
    zelkat_brokerinfo_t* brokerinfo;
    void* context;
    void (*release)(void* context, char* answer);
    int (*callback)(void* context, const char* prompt, int prompt_length, char** answer, int* answer_length);
} zelkat_authinfo1_t;

typedef unsigned char zelkat_hash_t[20];

// What a credential says, read locally; one library block.
typedef struct _zelkat_credential_details {
    zelkat_userinfo_t* userinfo;
    char* expiry_time;
    zelkat_hash_t hash;
    char** groups;
    int ngroups;
    char* utf8_issued_by;
    char* utf8_issued_to;
    char* utf8_friendly_name;
    char* serial_number;
    int isRoot;
    int isTrusted;
    int is_web_credential;
    int can_proxy;
    int can_accept_proxy;
    zelkat_brokerinfo_t* brokerinfo;
    char* uuid_str;
} zelkat_credential_details_t;

typedef struct _zelkat_groupinfo {
    zelkat_domaininfo_t domain;
    char* groupname;
} zelkat_groupinfo_t;

#define ZELKAT_ID_NUMBER 1
#define ZELKAT_ID_TEXT   2

typedef union _zelkat_id {
    int num;
    char* text;
} zelkat_id_t;

typedef struct _zelkat_prpl_details {
    char* fullname;
    char* comment;
    int idtype;
    zelkat_id_t id;
    int locked;
    int ngroups;
    char** groups;
} zelkat_prpl_details_t;

typedef struct _zelkat_group_details {
    char* fullname;
    char* comment;
    int idtype;
    zelkat_id_t id;
} zelkat_group_details_t;

// Defined with the credential manager; pointers only here.
typedef struct zelkat_store_details_s zelkat_store_details_t;
typedef struct zelkat_domain_broker_entry_s zelkat_domain_broker_entry_t;

// How a broker's root certificate is accepted by zelkAtSetupTrust.
typedef struct _zelkat_handling_info {
    int trust_type;
    unsigned char** root_hashes;   // 20 bytes each
    int count;
} zelkat_handling_info_t;

#define ZELKAT_BROKER_ATTR_TEXT 0
#define ZELKAT_BROKER_ATTR_INT  2
#define ZELKAT_BROKER_ATTR_FLAG 5

typedef struct _zelkat_broker_attr {
    char* name;
    int type;
    union {
        char* str;
        int num;
    } value;
} zelkat_broker_attr_t;

// The first two members have the layout of zelkat_brokerinfo_t.
typedef struct _zelkat_trust_refresh_params {
    char* host;
    int port;
    int auto_refresh;
    int refresh_interval;
} zelkat_trust_refresh_params_t;

typedef struct _zelkat_trusted_broker_info {
    char* primary_broker;
    char** added_brokers;
    char** removed_brokers;
    int num_added;
    int num_removed;
} zelkat_trusted_broker_info_t;

// Log attributes are defined with the trace log; the callback receives one
// record per line instead of the file.
typedef struct zelkat_log_attr_s zelkat_log_attr_t;
struct at_log_cb_record_s;
typedef int (*zelkat_log_callback_t)(struct at_log_cb_record_s* record);

// One argument of a service registration; the second and fourth members are
// not read.
typedef struct _zelkat_service_arg {
    char* name;
    void* reserved1;
    char* value;
    void* reserved2;
} zelkat_service_arg_t;

typedef struct _zelkat_authbroker_attribs {
    char* version;
    int mode;
    int current_port;
    int updated_port;
    int debug_level;
    char* cluster_name;
    int use_cluster_name_as_broker_name;
    int use_cluster_name_as_domain_name;
} zelkat_authbroker_attribs_t;

// Principal-domain repositories: the repository handle is the library's own.
typedef void* zelkat_pdr_handle_t;

typedef struct _zelkat_pd_domain {
    zelkat_pdr_handle_t pdr;
    char* domain_name;
} zelkat_pd_domain_t;

typedef struct _zelkat_pd_prpl {
    zelkat_pdr_handle_t pdr;
    char* domain_name;
    char* prpl_name;
} zelkat_pd_prpl_t;

typedef struct _zelkat_pd_domain_attribs {
    char* domain_name;
    int* expiry_interval;
} zelkat_pd_domain_attribs_t;

typedef struct _zelkat_pd_prpl_attribs {
    char* prpl_name;
    void* reserved1;
    int* expiry_interval;
    int prpl_type;
    void* reserved2[4];
    int can_proxy;
    int can_accept_proxy;
    int is_broker_admin;
    int is_domain_admin;
} zelkat_pd_prpl_attribs_t;

typedef struct _zelkat_pd_store_details {
    int store_type;   // 0: file
    char* file;
} zelkat_pd_store_details_t;

typedef struct _zelkat_pd_attribs {
    zelkat_pd_store_details_t* store;
    int is_root_broker;
    int reserved[4];
    int kind;
} zelkat_pd_attribs_t;

// Plug-in administration: infos are released with zelkAtFreePluginInfos.
typedef struct _zelkat_plugininfo zelkat_plugininfo_t;

typedef struct _zelkat_plugin_attribs {
    char* library_file;
    char* plugin_name;
    int* expiry_interval;
    int* user_expiry_interval;
    int* service_expiry_interval;
    int* web_expiry_interval;
    int enabled;
    zelkat_domaininfo_t* domains;
    int ndomains;
    char* rb_auth_source;
    char* ab_auth_source;
    char* cluster_source;
    char* local_source;
} zelkat_plugin_attribs_t;

typedef struct _zelkat_plugin_attrib {
    char* name;
    char* value;
    int type;   // 0 text, 1 integer written as decimal text
} zelkat_plugin_attrib_t;

typedef struct _zelkat_plugin_attribs_ex {
    char* library_file;
    char* plugin_name;
    zelkat_domaininfo_t* domains;
    int ndomains;
    zelkat_plugin_attrib_t* attribs;
    int nattribs;
} zelkat_plugin_attribs_ex_t;

typedef struct _zelkat_plugins_attribs {
    void* reserved1;
    int* expiry_interval;
    int* user_expiry_interval;
    int* service_expiry_interval;
    int* web_expiry_interval;
    void* reserved2[3];
} zelkat_plugins_attribs_t;

// Secure connections.
typedef void* zelkat_connhandle_t;
typedef struct zelkat_conn_info_s zelkat_conn_info_t;

typedef enum _zelkat_secservice {
    ZELKAT_COMM_VERIFY_ENCRYPT = 0,
    ZELKAT_COMM_VERIFY_NONE = 1,
    ZELKAT_COMM_ENCRYPT_NONE = 2,
    ZELKAT_COMM_DH = 3,
    ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT = 4
} zelkat_secservice_t;

typedef enum _zelkat_comm_extn_type {
    COMM_EXTN_INVALID = 0,
    COMM_EXTN_SNI = 1,
    COMM_EXTN_CUSTOM = 2,
    COMM_EXTN_END = 3
} zelkat_comm_extn_type_t;

typedef struct _zelkat_comm_extn {
    zelkat_comm_extn_type_t extn_type;
    void* extn_data;
    int (*extn_callback)(struct _zelkat_comm_extn* extn, zelkat_handle_t* handle, zelkat_credential_t* credential,
                         void* reserved);
    void* app_ctx;
} zelkat_comm_extn_t;

// Session cache of a client handle.
typedef struct _zelkat_session_cache_params {
    char* cache_name;
    int in_use;
    int max_size;
    int storage;
} zelkat_session_cache_params_t;

typedef struct _zelkat_session_cache_stats {
    int cache_size;
    int sessions;
    int connects;
    int connects_good;
    int accepts;
    int accepts_good;
    int hits;
    int cb_hits;
    int misses;
    int timeouts;
    int cache_full;
} zelkat_session_cache_stats_t;

typedef struct _zelkat_session {
    char* text;
    unsigned char* session_id;
    int session_id_len;
    int time;
    int timeout;
    zelkat_credential_t peer_credential;
    struct _zelkat_session* next;
} zelkat_session_t;

typedef struct _zelkat_session_cursor zelkat_session_cursor_t;

// Registry files (the same declarations as the registry-file API's own).
typedef struct atconfig_s* JOQRegHandle;
typedef void* JOQRegKey;

#ifdef __cplusplus
}
#endif
