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

private:
    HostConfig();
    ~HostConfig();
};
