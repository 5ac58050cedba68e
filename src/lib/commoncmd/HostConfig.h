// The process's host configuration (zeb.conf), one instance per process.
#pragma once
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
    // The local cluster's uuid from the data directory, or none.
    const char* get_local_clusteruuid();
    const char* get_host_name();
    u32 get_hb_interval();
    u32 get_ping_retry_frequency();
    u32 get_controller_notify_retry_interval();
    u32 get_controller_hb_retry_interval();
    u32 get_controller_hb_retry_frequency();
    u32 get_tier_reachability_timer_interval();
    VList* get_ping_retry_intervals();
    s32 refresh_discovery(void* context);

private:
    HostConfig();
    ~HostConfig();
};
