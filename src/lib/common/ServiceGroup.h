// One service group of one cluster as a member of Quillon services: the state
// its cluster reports, the fault-policy run state, the planning state of
// start and stop tasks and its place in the dependency graph.
#pragma once
#include "BusinessObject.h"
#include "FaultPolicy.h"
#include "HashTable.h"

class Cluster;
class Dependency;
class QuillonService;
class SnapshotMembers;
class Subtask;
class VirtualMachine;
class ZEBOperation;
struct OperationSource;

// "State": the cluster's report.
const s32 SERVICE_GROUP_STATE_OFFLINE = 1;
const s32 SERVICE_GROUP_STATE_FAULTED = 2;
const s32 SERVICE_GROUP_STATE_ONLINE = 4;
const s32 SERVICE_GROUP_STATE_PARTIAL = 8;
const s32 SERVICE_GROUP_STATE_UNKNOWN = 16;

// "IState": the fault-policy action in progress.
const s32 SERVICE_GROUP_ISTATE_OFFLINE = 1;
const s32 SERVICE_GROUP_ISTATE_OFFLINE_REVERSE = 2;
const s32 SERVICE_GROUP_ISTATE_ONLINE = 4;
const s32 SERVICE_GROUP_ISTATE_ONLINE_REVERSE = 8;
const s32 SERVICE_GROUP_ISTATE_OFFLINE_RESTART = 16;
const s32 SERVICE_GROUP_ISTATE_ONLINE_RESTART = 32;
const s32 SERVICE_GROUP_ISTATE_NONE = 64;

// "IntendedOperationsState": an operation bit with a phase bit, or alone.
const s32 SERVICE_GROUP_IOPSTATE_NONE = 1;
const s32 SERVICE_GROUP_IOPSTATE_OFFLINE = 2;
const s32 SERVICE_GROUP_IOPSTATE_ONLINE = 4;
const s32 SERVICE_GROUP_IOPSTATE_PLANNED = 8;
const s32 SERVICE_GROUP_IOPSTATE_INITIATED = 16;
const s32 SERVICE_GROUP_IOPSTATE_UNSET = 64;

// Refusal text of a stop of a group that more than one service holds.
extern const char* const SG_SHARED_OFFLINE_TEXT;

enum DepType { BOTH = -1, PARENT = 0, CHILD = 1 };

class ServiceGroup : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_SERVICE_GROUP)
    // Room for the full name behind the group, in the same block.
    static void* operator new(size_t sz, size_t name_room) { return zeb_mem.get(0, sz + name_room, MEM_SERVICE_GROUP); }

    ServiceGroup();
    ServiceGroup(const char* group_name, const char* cluster_name);
    ~ServiceGroup() override;

    s32 collect_rt_attrs(NVList* list) override;
    const char* object_label() override;

    // Registry.
    static void init();
    static void destroy();
    static ServiceGroup* find(const char* fq_name);
    // For a batch of find() whose names are known ahead, in steps: the
    // registry's slot of each name is fetched, then (once that has come) its
    // entries, then the look-up; each name's hash is taken once.
    static void prefetch(const HashTable::Key& fq_name);
    static void prefetch_entries(const HashTable::Key& fq_name);
    static ServiceGroup* find(const HashTable::Key& fq_name);
    // Before a batch of attach_to() or of new links: the group's own lines;
    // then (once those have come) what attach_to() reads behind them: the
    // end of its attribute list, its state and its cluster's index entry of
    // the service.
    void prefetch_lines() const;
    void prefetch_attach_targets(const HashTable::Key& service) const;
    static ServiceGroup* find(const char* group_name, const char* cluster_name);
    static ServiceGroup* create(const char* group_name, Cluster* cluster, bool& exists);
    static bool remove(ServiceGroup*& group);
    static ServiceGroup* create_from_json_data(NVList* element, bool& exists);
    static VList* get_service_groups() { return service_groups; }

    // Attributes.
    s32 get_state() const;
    bool set_state(s32 v);
    s32 get_istate() const;
    bool set_istate(s32 v);
    s32 get_action_flag() const;
    bool set_action_flag(s32 v);
    s32 get_fp_flag() const;
    bool set_fp_flag(s32 v);
    s32 get_fault() const;
    bool set_fault(s32 v);
    s32 get_req_state_update_flag() const;
    bool set_req_state_update_flag(s32 v);
    s32 get_intended_operations_state() const;
    bool set_intended_operations_state(s32 v);
    s32 get_global_flag() const;
    bool set_global_flag(s32 v);
    s32 get_sg_scope() const;
    bool set_sg_scope(s32 v);
    s32 get_local_clus_sg_state() const;
    bool set_local_clus_sg_state(s32 v);
    const char* get_remote_cluster_name() const;
    bool set_remote_cluster_name(const char* v);
    s32 get_remote_clus_state() const;
    bool set_remote_clus_state(s32 v);
    s32 get_remote_cluster_sg_state() const;
    bool set_remote_cluster_sg_state(s32 v);
    s32 get_local_clus_sg_authority() const;
    bool set_local_clus_sg_authority(s32 v);
    const char* get_child_action_recovery_script() const;
    bool set_child_action_recovery_script(const char* v);
    const char* get_child_action_fault_script() const;
    bool set_child_action_fault_script(const char* v);
    const char* get_child_action_user() const;
    bool set_child_action_user(const char* v);
    const char* get_child_action_domain() const;
    bool set_child_action_domain(const char* v);
    // The password is kept outside the attribute list, so no text written
    // from the attributes (views, dumps, snapshots) can carry it.
    const char* get_child_action_pwd() const { return child_action_pwd; }
    bool set_child_action_pwd(const char* v);
    const char* group_name() const;
    const char* cluster_name() const;
    // The registered cluster of that name (none when absent); the look-up is
    // kept until the clusters' names change.
    Cluster* get_cluster() const;
    const char* get_id() const;

    const char* name() const;
    static const char* get_state_str(s32 value);
    static const char* get_istate_str(s32 value);
    bool is_offline() const { return (get_state() & SERVICE_GROUP_STATE_OFFLINE) != 0; }
    bool is_online() const { return (get_state() & SERVICE_GROUP_STATE_ONLINE) != 0; }
    bool is_partial() const { return (get_state() & SERVICE_GROUP_STATE_PARTIAL) != 0; }
    bool is_unprobed() const { return (get_state() & SERVICE_GROUP_STATE_UNKNOWN) != 0; }
    bool is_vm_start() const;
    bool is_vm_stop() const;
    VirtualMachine* get_vm() const;
    bool is_local_group() const;
    const char* get_cluster_type() const;
    bool is_part_of(const char* service_name) const;
    bool is_part_of(QuillonService* service) const;
    bool is_referenced() const { return zeb_ref_count > 0; }
    // Before a batch of state reads: the state's element is fetched.
    void prefetch_state() const
    {
        // An element's value may lie on the line after its start.
        if (state_elem != nullptr) {
            __builtin_prefetch(state_elem);
            __builtin_prefetch(reinterpret_cast<const char*>(state_elem) + 40);
        }
    }
    s32 get_zeb_ref_count() const { return zeb_ref_count; }
    const char* get_first_quillon_service() const;
    NVList* get_business_service_list() const;
    bool attach_to(QuillonService* service);
    bool detach_from(QuillonService* service);
    bool is_cluster_controller(const char* cluster_name) const;
    bool is_local_cluster_controller() const;
    static bool is_local_cluster_controller(Dependency* link);
    void set_sg_online_start_time();
    void set_sg_online_response_time();
    void reset_sg_online_start_time() { sg_online_start_time = 0; }
    void reset_sg_online_response_time() { sg_online_response_time = 0; }
    s32 get_sg_online_start_time() const { return sg_online_start_time; }
    s32 get_sg_online_response_time() const { return sg_online_response_time; }
    s32 get_sg_online_time() const;
    void subtask_end(Subtask* subtask);
    bool add_subtask(Subtask* subtask);
    VList* get_subtasks() const { return subtasks; }
    bool set_child_action_script(const char* action_name, bool remove);
    bool is_child_action_script_configured(const char* action_name) const;

    // Links and neighbour counters.
    bool set_parent_dependency(Dependency* link);
    bool set_child_dependency(Dependency* link);
    bool remove_parent_dependency(Dependency* link);
    bool remove_child_dependency(Dependency* link);
    VList* get_dependencies(s32 kind) const;
    NVList* get_parents() const { return parents; }
    NVList* get_children() const { return children; }
    bool is_ancestor_of(const ServiceGroup* other) const;
    bool is_descendant_of(const ServiceGroup* other) const;
    void remove_all_dependencies();
    s16 get_non_offline_parents() const { return non_offline_parents; }
    s16 get_non_online_children() const { return non_online_children; }
    s16 get_unprobed_parents() const { return unprobed_parents; }
    s16 get_unprobed_children() const { return unprobed_children; }

    void child_unprobed(ServiceGroup* child, s32 prev);
    void child_first_probed(ServiceGroup* child, s32 state);
    void child_online_completed(ServiceGroup* child, s32 prev);
    void child_offline_completed(ServiceGroup* child, s32 prev);
    void child_partial_completed(ServiceGroup* child, s32 prev);
    void parent_unprobed(ServiceGroup* parent, s32 prev);
    void parent_first_probed(ServiceGroup* parent, s32 state);
    void parent_online_completed(ServiceGroup* parent, s32 prev);
    void parent_offline_completed(ServiceGroup* parent, s32 prev);
    void parent_partial_completed(ServiceGroup* parent, s32 prev);

    // State machine.
    void change_state(s32 state, s32 new_fault);
    bool faulted();
    bool recovered();
    bool propagate_event(SGEvent event);
    bool is_every_firm_child_online() const;
    void first_probed(s32 new_state);
    void online_completed(s32 prev_state);
    void offline_completed(s32 prev_state, bool fault_policy_initiated = false);
    void partial_completed(s32 prev_state);
    void unprobed(s32 prev_state);
    void probe_completed();

    // Starting, stopping and clearing.
    // A peer reported that the command run here for its subtask failed: the
    // group that ran it waits for that operation no more.
    static void peer_subtask_failed(const char* task_id, s32 subtask_id);
    // The group's last online or offline was run for a peer's subtask.
    bool runs_for_peer_task() const;
    s32 initiate_online(NVList* op_args, Subtask* subtask);
    s32 initiate_offline(NVList* op_args, Subtask* subtask);
    s32 initiate_clear(NVList* op_args, Subtask* subtask);
    // A stop on behalf of one service of a local group that other services
    // hold too, without "-force": refused, nothing is run.
    bool is_shared_stop_refused(NVList* op_args) const;

    // Global groups and disaster-recovery checks.
    static s32 zebdr_check_global(const char* group, const char* option);
    static s32 zebdr_check_dr(char* group, char* option, char* service, char* cluster);
    const char* zebdr_operations(NVList* op_args, Subtask* subtask);
    static const char* zebd_find_gsgstate(VList* objects, const char* source_cluster, NVList* op_args);

    // Eligibility and planning.
    bool can_online(const char* service, bool ignore_unknown_children) const;
    s32 can_offline(bool force, const char* service, bool ignore_unknown_parents) const;
    s32 plan_online(NVList* op_args, Subtask* subtask);
    s32 plan_offline(NVList* op_args, Subtask* subtask);
    bool flush(NVList* op_args);

    // State updates.
    static char* update(VList* objects, bool is_cli_op);
    static char* update(VList* objects, bool is_cli_op, const char* source_cluster);
    static char* send_state_update();
    static s32 get_online_sg_count(VList* objects);
    static bool is_infra_group(const char* fq_name);
    void set_faulted_node_list(VList* nodes);
    NVList* get_faulted_node_list() const;

    // Child action scripts.
    void execute_child_action_script(ServiceGroup* child, SGEvent event);
    bool execute_child_action_script_local(ServiceGroup* child, SGEvent event);
    static char* execute_child_action_script_local(VList* objects, const char* operation_type);
    static char* execute_child_action_script_local(VList* objects, const char* operation_type,
                                                   const char* source_cluster);

    // Views.
    static char* get_value_JSON(VList* objects, NVList* options);
    static char* get_state_JSON(NVList* names);
    static char* get_dependency_JSON(NVList* names);
    static char* get_showsla_JSON(NVList* names);
    static void add_controller_details(VList& controllers, VList& group_records);

    // Operation handler.
    typedef s32 (ServiceGroup::*group_operation_t)(NVList* op_args, Subtask* subtask);
    static const char* process_operation(ZEBOperation* op, bool is_cli_op);
    static const char* process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source);
    s32 dispatch_single_group_operation(group_operation_t operation, NVList* op_args, Subtask* subtask);

private:
    void set_defaults(bool by_names);
    static void register_group(ServiceGroup* g);
    bool set_text_attribute(const char* name, const char* value);
    void clear_child_action_pwd();
    bool send_to_cluster(ZEBOperation* op, const char* cluster_name) const;
    void fill_task_ids(NVList* op_args, Subtask* subtask, const char*& task_id, u32& subtask_id,
                       const char*& source_cluster) const;
    bool send_reject_subtask(NVList* op_args);
    void try_planned_onlines_for_child();
    void try_planned_offlines_for_parent(ServiceGroup* parent);
    bool reaches(const ServiceGroup* other, bool downwards) const;
    // is_new: the group has no attribute of the member's name.
    void move_member(SnapshotMembers& members, size_t slot, s8 vtype, bool is_new = false);
    // Where a group made with name room keeps its full name.
    char* name_room() { return reinterpret_cast<char*>(this + 1); }
    NVList* link_list(NVList& store);

    VElem* this_in_service_groups;
    char* fq_name;
    s32 zeb_ref_count;
    NVList* parents;
    NVList* children;
    s16 non_offline_parents;
    s16 non_online_children;
    s16 unprobed_parents;
    s16 unprobed_children;
    s32 sg_online_start_time;
    s32 sg_online_response_time;
    VList* subtasks;
    char* child_action_pwd;
    // Walk marks of the graph searches: a group is visited once per search.
    mutable u32 visit_mark;
    // The "BusinessServiceList" attribute's list, read on every membership
    // test; only attach_to and detach_from change that attribute.
    NVList* service_names;
    // What service_names points to while the attribute is there; the
    // attribute borrows it.
    NVList service_names_store;
    // The cluster found by cluster_text, kept while the clusters' names stay
    // as they were (Cluster::names_version).
    mutable Cluster* cluster_found;
    mutable u32 cluster_found_version;
    // The "ClusterName" attribute's text: part of the group's identity, set
    // once when the group is made, and read for every cluster look-up.
    const char* cluster_text;
    // The "State" attribute's element, read by every state test; it stays
    // in place when the state changes (only a snapshot's "State" member,
    // taken when the group is made, replaces it).
    NVElem* state_elem;
    // What parents and children point to once the group has a link: in the
    // group's own block, as most groups of a large picture have links.
    NVList parents_store;
    NVList children_store;

    static u32 visit_epoch;

    static HashTable* service_groups_table;
    static VList* service_groups;
};
