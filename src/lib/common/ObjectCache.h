// The business configuration and the snapshots: reading them into the
// registries, and the clusters the local daemon talks to.
#pragma once
#include "zeb_types.h"

class NVList;
class VList;
class ZEBOperation;

enum { ZEB_ACTIVE_CONTROLLER = 0, ZEB_STANDBY_CONTROLLER = 1 };

class ObjectCache {
public:
    // Reads zebmain.json (only the local cluster's part when read_local_clus): 0, or 1 on failure.
    static s32 load_config(bool read_local_clus);
    static s32 parse_json_buffer(const char* text, NVList*& result, const char* file_name);
    static void generate_dump(const char* cluster_name, NVList* names);
    static void consume_snapshot(NVList* snapshot);
    static void consume_local_cluster_snapshot(NVList* snapshot);
    static void get_communicator_clusters(NVList& out, s32 type);
    static void get_controller_clusters(NVList& out, s32 type);
    static void get_standby_from_ctrlist(NVList& out, bool skip_discovering);
    static void get_controllers_from_ctrlist(NVList& out);
    static bool notify_request_state_update(const char* cluster_uuid);
    static char* process_operation(ZEBOperation* op, bool is_cli_op);
};
