// The process's host configuration (zeb.conf), one instance per process.
#pragma once
#include "zelkat_public_types.h"
#include "zeb_types.h"

class VList;

class HostConfig {
public:
    static HostConfig* init(const char* conf_path);
    static HostConfig* instance();
    static void destroy();

    const char* get_local_cluster_name();
    // Caches a non-empty name (the configuration's "TargetClusterName"):
    // whether a name is cached afterwards.
    bool set_local_cluster_name(const char* name);
    // The same for the local cluster's address.
    bool set_local_cluster_addr(const char* addr);
    const char* get_host_name();
    u32 get_hb_interval();
    u32 get_ping_retry_frequency();
    u32 get_controller_notify_retry_interval();
    u32 get_controller_hb_retry_interval();
    u32 get_controller_hb_retry_frequency();
    u32 get_tier_reachability_timer_interval();
    VList* get_ping_retry_intervals();
    s32 refresh_discovery(void* context);
    // refresh_discovery with the context " --context ZEB=on".
    bool refresh_zeb_discovery();
    // A fresh UUID from the host's UUID tool as a new[] text; none on failure.
    char* get_osuuid();
    // TASK_TIMEOUT in seconds; all ones when the key is absent.
    u32 get_task_timeout();

    // A zeb.conf number: 4294967295 when nothing is loaded or the key is
    // absent, 0 when the value is not entirely a decimal number.
    u32 get_unsigned_value(const char* key);
    // zeb.conf read afresh: false (the old settings kept) when unreadable.
    bool refresh_config();
    // The daemon credential of the business-services domain into zeb_cred.
    bool init_cred();
    const char* get_local_cluster_address();
    const char* get_local_clusteruuid();
    // The path of zeb.conf into buffer (a new char[4096] when none is given).
    static char* get_local_config_path(unsigned size, char* buffer);

    zelkat_handle_t sec_handle = nullptr;
    zelkat_credential_t zeb_cred = nullptr;

private:
    HostConfig();
    ~HostConfig();
};
