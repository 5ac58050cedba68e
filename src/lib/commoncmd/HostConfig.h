// The process's host configuration (zeb.conf), one instance per process.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "zelkat_public_types.h"
#include "zeb_types.h"

class VList;

class HostConfig {
public:
    // First call builds the object (without reading the file); every call
    // loads the file when the path differs from the stored one. With ref the
    // path is borrowed, else the object takes it (new[]).
    static HostConfig* init(const char* conf_path, bool ref = true);
    static HostConfig* instance();
    static void destroy();

    static void init_env_vars() {}
    const char* get_local_cluster_name();
    // Caches a non-empty name (the configuration's "TargetClusterName"):
    // whether a name is cached afterwards.
    bool set_local_cluster_name(const char* name);
    // The same for the local cluster's address.
    bool set_local_cluster_addr(const char* addr);
    // The local cluster's uuid from the data directory, or none.
    const char* get_local_clusteruuid();
    const char* get_host_name();
    u32 get_hb_interval();
    u32 get_ping_retry_frequency();
    u32 get_controller_notify_retry_interval();
    u32 get_controller_hb_retry_interval();
    u32 get_controller_hb_retry_frequency();
    u32 get_tier_reachability_timer_interval();
    u32 get_snapshot_poll_interval();
    u32 get_db_poll_interval();
    VList* get_ping_retry_intervals();
    // Starts the discovery refresh in the background; context is a text or none.
    s32 refresh_discovery(void* context);
    // refresh_discovery with the context " --context ZEB=on".
    bool refresh_zeb_discovery();
    // A fresh UUID from the host's UUID tool as a new[] text; none on failure.
    char* get_osuuid();
    // TASK_TIMEOUT in seconds; all ones when the key is absent.
    u32 get_task_timeout();
    // The remote daemon's host name from the script (new[]), none for none.
    char* get_remote_zebd_hostname(const char* node_names);

    // A zeb.conf number: 4294967295 when nothing is loaded or the key is
    // absent, 0 when the value is not entirely a decimal number.
    u32 get_unsigned_value(const char* key);
    // None when nothing is loaded; "TAQ" for an absent key; else the text.
    const char* get_value(const char* key);
    const char* get_tier_type() { return get_value("TIER_TYPE"); }
    // The first ';'-separated entry of yub_data_dir (split once, kept).
    const char* get_yub_data_dir();
    // The first blank-separated entry of CONFIGURATOR_IPS; none when absent.
    const char* get_first_configurator_ip();
    // zeb.conf read afresh: false (the old settings kept) when unreadable.
    bool refresh_config();
    // The daemon credential of the business-services domain into zeb_cred.
    bool init_cred();
    // What the last failed init_cred tried, for its caller's report: whether
    // the library started (then the credential was missing), the failed
    // call's status, where the loader looks for the entry library and the
    // profile's directories.
    struct CredAttempt {
        bool library_started = false;
        int status = 0;
        std::string entry_library, home_dir, data_dir;
    };
    const CredAttempt& cred_attempt() const { return cred_attempt_; }
    const char* get_local_cluster_address();
    // The tier query's output for attr (new[]); none when empty.
    char* get_local_cluster_attr(const char* attr);
    // The path of zeb.conf into buffer (a new char[4096] when none is given).
    static char* get_local_config_path(unsigned size, char* buffer);
    bool set_config_path(const char* path, bool ref);
    const char* get_config_path() const { return config_path; }
    s32 set_zebd_mode(s32 mode) { return zebd_mode = mode; }
    s32 get_zebd_mode() const { return zebd_mode; }

    zelkat_handle_t sec_handle = nullptr;
    zelkat_credential_t zeb_cred = nullptr;

private:
    HostConfig();
    ~HostConfig();
    const std::string* find(const char* key) const;

    // The pairs of zeb.conf in file order, the first occurrence of a key only.
    std::vector<std::pair<std::string, std::string>> attributes;
    bool loaded = false;
    const char* config_path = nullptr;
    bool name_ref = true;
    std::vector<std::string> cs_info;
    bool cs_info_split = false;
    std::vector<std::string> configurator_ips;
    bool configurator_split = false;
    s32 zebd_mode = 0;
    char* this_cluster = nullptr;
    char* this_cluster_address = nullptr;
    char* this_clusteruuid = nullptr;
    char _host_name[256];
    CredAttempt cred_attempt_;

    static HostConfig* singleton;
};

// The daemon's credential, for the web server's secure accepts.
char* get_zeb_cred();
