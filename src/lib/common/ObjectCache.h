// The business configuration and the snapshots: reading them into the
// registries, writing them again, the clusters the local daemon talks to,
// and the handler of the "ObjectCache" operations.
#pragma once
#include "zeb_types.h"

class NVList;
class VList;
class ZEBOperation;
struct OperationSource;

enum { ZEB_ACTIVE_CONTROLLER = 0, ZEB_STANDBY_CONTROLLER = 1 };
typedef s32 controller_type;

class ObjectCache {
public:
    // Reads zebmain.json (only the local cluster's part when read_local_clus): 0, or 1 on failure.
    static s32 load_config(bool read_local_clus);
    // The whole file as a NUL-terminated new[] text in buffer (also on some failures): 0, or 1.
    static s32 read_config_file(const char* path, char*& buffer);
    // The one top-level object of text (new; the caller frees it): 0, or 1
    // with the error logged naming file_name.
    static s32 parse_json_buffer(const char* text, NVList*& result, const char* file_name);
    // The same with a new[] text handed over (the parser keeps and frees it),
    // so that a large file is not copied once more.
    struct OwnedText {
        char* text;
    };
    static s32 parse_json_buffer(OwnedText owned, NVList*& result, const char* file_name);

    // Applies a Snapshot object and sweeps what it no longer names; always none.
    static char* consume_snapshot(NVList* snapshot);
    // Only the local cluster and its hosts: true when both were applied.
    static bool consume_local_cluster_snapshot(NVList* snapshot);
    // The "-snapshot" message of the named cluster's picture (new[]; the
    // caller frees it), the "does not exist" text for an unknown service, or
    // none for an unknown cluster.
    static char* generate_dump(const char* cluster_name, NVList* names);
    static char* generate_snapshot(const char* cluster_name);
    // Runs zebconf.pl and waits: its exit status, -1 when it did not exit.
    static s32 get_latest_config();

    // The peer lists: (cluster name, borrowed Cluster*) pairs appended once.
    static void get_communicator_clusters(NVList& out, controller_type type);
    static void get_controller_clusters(NVList& out, controller_type type);
    static void get_standby_from_ctrlist(NVList& out, bool skip_discovering);
    static void get_controllers_from_ctrlist(NVList& out);
    // The uuids of the other clusters of the local cluster's services (new).
    static NVList* get_clusuuid_list();

    // Operations and the messages sent to peer daemons.
    static char* process_operation(ZEBOperation* op, bool is_cli_op);
    static char* process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source);
    static bool request_state_from_communicators();
    static bool notify_request_state_update(const char* cluster_uuid);
    static bool request_snapshot(const char* cluster_uuid);
    static bool notify_config_update(const char* cluster_uuid);

    static bool first_snapshot_received;
    static s32 time_last_snap_polled;
};
