// A business service: a set of service groups on several clusters with one
// controller cluster that starts, stops and applies the fault policies.
#pragma once
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BusinessObject.h"

class Cluster;
class ControllerHB;
class HashTable;
class JSONWriter;
class ServiceGroup;
class TAQErrorMsg;
class Task;
class ViewPieces;
class ZEBOperation;
struct OperationSource;

enum { ZEB_DISCOVERING_CONTROLLER = 0, ZEB_RUNNING = 1 };
typedef s32 zeb_build_state;

// "AvailabilityStatus" bits.
typedef s32 zeb_state;
const zeb_state zeb_offline = 1;
const zeb_state zeb_partial = 2;
const zeb_state zeb_online = 4;
const zeb_state zeb_attn = 32;
const zeb_state zeb_unknown = 64;
const zeb_state zeb_offline_attn = 33;
const zeb_state zeb_attn_partial = 34;
const zeb_state zeb_attn_unknown = 96;

enum zeb_operation_type { ZEB_OPERATION_START = 0, ZEB_OPERATION_STOP = 1 };

class QuillonService : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_QUILLON_SERVICE)

    QuillonService();
    explicit QuillonService(const char* name);
    ~QuillonService() override;

    s32 collect_rt_attrs(NVList* rt_attrs_list) override;
    const char* object_label() override;
    static const char* class_label();

    // Registry.
    static void init();
    static void destroy();
    static QuillonService* find(const char* name);
    // Look-ups by name made so far: what bounds the work of a step that must
    // not walk the services (tests count with it).
    static u64 lookups() { return lookup_count; }
    static VList* get_quillon_services() { return zebservs; }
    static QuillonService* create(const char* name, bool& exists);
    static QuillonService* create_from_json_data(NVList* object_data, bool& exists);
    static void remove(QuillonService*& svc);
    static void remove_deleted_business_services();
    static NVList* get_hidden_attributes() { return hidden_attributes; }

    // Attributes.
    const char* name() const;
    const char* get_id() const;
    bool set_id(const char* id);
    const char* get_description() const;
    void set_description(char* desc);
    zeb_state get_state() const;
    bool set_state(zeb_state state);
    bool is_unprobed() const { return (get_state() & zeb_unknown) != 0; }
    bool is_frozen() const;
    bool is_enabled() const;
    s32 get_operation_in_progress() const;
    bool set_operation_in_progress(s32 opcode);
    // TASK_TIMEOUT of the host configuration; 7200 when negative as s32.
    static u32 get_task_timeout();
    zeb_build_state get_build_state() const { return build_state; }
    void set_build_state(zeb_build_state s) { build_state = s; }
    bool has_controller_changed() const { return controller_changed; }
    // A stored attribute by name, or none.
    NVElem* get_stored_attribute(const char* attr_name) const { return get_attribute(attr_name); }

    // Member groups.
    NVList* get_service_group_list() const;
    // The first member's fully qualified name, or none.
    const char* get_first_service_group() const;
    bool has_service_group(const char* fq_sg_name) const;
    // The group of a "ServiceGroupList" element: each element keeps its group,
    // so walks over the members need no registry look-ups.
    static ServiceGroup* member_group(NVElem* member);
    bool add_service_group(ServiceGroup* group);
    bool remove_service_group(ServiceGroup* group);
    void get_cluster_list(NVList& cluster_list) const;
    NVList* get_unknown_clusters() const;
    VList* get_dependencies() const;

    // State.
    bool report_state();
    static bool state_change_complete(s32 op_in_progress, zeb_state new_state);
    static const char* check_zeb_online(VList* objects, s32* sg_state);
    void unprobed_globalsg() { unprobed_global_sg++; }
    s32 probed_globalsg();
    // The disaster-recovery check asked cluster_name for a global group's
    // state: only that cluster's answer is taken, once.
    void expect_global_state(const char* cluster_name);
    bool take_global_state_answer(const char* cluster_name);

    // Tasks.
    bool add_task(Task* task);
    Task* get_task(const char* task_id) const;
    Task* get_in_progress_task() const { return get_task(in_progress_task_id); }
    // Whether any service has a task in progress: a peer's sign of life
    // starts waiting tasks, and most of the time none waits.
    static bool any_task_in_progress() { return !with_task_in_progress.empty(); }
    // The services with a task in progress, in the order their tasks began:
    // what a sign of life walks instead of every service.
    static const std::vector<QuillonService*>& services_with_task_in_progress() { return with_task_in_progress; }
    NVElem* get_first_task() const;
    void task_end(Task* task);
    // The start ("Start") or stop ("Stop") that member groups still wait
    // for, with their names in groups; none when no group waits.
    const char* operation_in_flight(std::string& groups) const;
    // Records that operation, left by the lost controller cluster, as a
    // failed task.
    void record_lost_operation(const char* type, const std::string& groups, const char* lost_controller);

    NVList* get_display_attribs(bool all);
    // The same written as the generator would write it, after ", " when it
    // follows another entry; false (nothing written) when the service has no
    // attributes (get_display_attribs gives none then).
    bool write_display_attribs(JSONWriter& out, bool all, bool after_another) const;

    // Controller attributes.
    const char* get_controller_cluster() const;
    void set_controller_cluster(const char* clus_name);
    NVList* get_controller_list() const;
    void set_controller_list(NVList* ctrl_list);
    bool set_controller_from_list();
    void remove_ctrl_ctrllist(const char* ctrl);
    Cluster* get_preferred_controller() const;
    Cluster* get_backup_controller() const;
    Cluster* get_standby_controller() const;
    bool is_controller_resiliency_enabled() const;

    // Controller roles, queries and heartbeats.
    static NVList* controllers_list;
    static bool compute_local_cluster_role();
    static void add_task_to_send_controller_query();
    static void remove_task_to_send_controller_query();
    static void query_controllers();
    // Stops following the posts of the pending queries.
    static void forget_query_posts();
    static void add_hb_to_standby_task();
    static void add_hb_from_controller_task();
    static void send_hb_to_standby();
    static void check_hb_from_controller();

    // Redirection to the controller cluster.
    static s32 redirect_operation_to_controller(NVList* operation_option, const char* controller_name,
                                                const char* object_name, NVList* task_ctxt, const char** response);
    static void add_controller_details(VList& ctrl_details, VList& svclist);
    // The remote controllers of the services a view lists, met one by one:
    // the controllers in the order their first service comes, each with its
    // services' names in that order. Names are copied as they are met, so a
    // view written over several passes keeps what it has read.
    class RemoteControllers {
    public:
        void add(const QuillonService* s);
        // As the "ControllerClusters" array of a view (the writer fails when
        // an entry could not be made).
        void write(JSONWriter& out) const;
        // As the entries add_controller_details appends.
        void add_to(VList& ctrl_details) const;

    private:
        struct Controlled {
            size_t controller;           // in texts
            std::vector<size_t> names;   // in texts
        };
        size_t keep(const char* text);
        std::string texts;  // the copies, each ended by its NUL
        std::vector<Controlled> controllers;
        std::unordered_map<std::string, size_t> place;  // controller -> its place in controllers
        size_t last = 0;    // neighbours in a list often share their controller
    };
    // The services a view lists over several passes: one removed meanwhile
    // is passed over when its turn comes.
    class Selection {
    public:
        Selection();
        ~Selection();
        Selection(const Selection&) = delete;
        Selection& operator=(const Selection&) = delete;
        std::vector<QuillonService*> services;
        bool gone(const QuillonService* s) const { return !removed.empty() && removed.count(s) != 0; }
        // A service is being removed.
        static void forget(const QuillonService* s);

    private:
        std::unordered_set<const QuillonService*> removed;
        static std::vector<Selection*> open;
    };
    static void add_task_controller_details(VList& ctrl_details, VList& tsklist);

    // Start, stop and flush.
    bool validate_config(TAQErrorMsg& errmsg);
    bool start_precheck(NVList* op_args, TAQErrorMsg& errmsg);
    bool checkzebdr(NVList** op_args, TAQErrorMsg& errmsg, const char* zeb_name);
    Task* start(NVList* op_args, TAQErrorMsg& errmsg, const char* tagname);
    Task* stop(NVList* op_args, TAQErrorMsg& errmsg, const char* tagname);
    bool flush(NVList* op_args);
    // A flush performed by the service's controller, passed on to this
    // cluster: the local groups no longer wait for what it asked of them.
    void clear_local_intentions(NVList* op_args);

    // Reachability prechecks and the task in progress.
    bool initiate_prechecks(zeb_operation_type operation_type, NVList* op_args);
    void send_vm_status_request(Cluster* clus);
    void add_job_for_tiers_reachability_check(bool add_vm_delay);
    static void reachability_timer_expired(ControllerHB* job);
    bool can_initiate_inprogress_task(Cluster* responded_clus, bool final_try);
    bool try_initiate_inprogress_task(Cluster* responded_clus, bool final_try);
    bool initiate_inprogress_task(NVList* orig_op_args);

    // Subtask planning of a start or stop.
    bool start_subtasks(NVList* op_args);
    bool stop_subtasks(NVList* op_args);
    bool create_subtasks(Task* task, bool ignore_unknown_tiers);
    bool can_offline_group(const ServiceGroup* psg, bool ignore_unknown_parents) const;

    // Views.
    static char* get_display_JSON(NVList* service_names, NVList* oper_options);
    static char* get_state_JSON(NVList* service_names);
    static char* get_value_JSON(VList* objects);
    static char* get_grpstate_JSON(NVList* obj_names, NVList* options);
    static char* vminfo_json(NVList* zeblist, NVList* options);
    static char* get_showplan_JSON(NVList* obj_names);
    static char* get_dependency_JSON(NVList* service_names);
    static char* get_globalclus_JSON(NVList* obj_names);
    // The listings of many services, to be written in pieces or whole.
    static ViewPieces* display_view(NVList* service_names, NVList* oper_options);
    static ViewPieces* state_view(NVList* service_names);
    static ViewPieces* dependency_view(NVList* service_names);

    // Operation handler.
    static const char* process_operation(ZEBOperation* op, bool is_cli_op);
    static const char* process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source);
    static bool is_exist(ZEBOperation* op, bool is_cli_op);
    static bool is_authorized(ZEBOperation* op, bool is_cli_op, const char* cluster_id);
    // A cluster with this uuid hosts one of the service's groups.
    bool is_member_cluster(const char* cluster_uuid) const;
    // The cluster of that name controls a service that holds group (and also
    // also_held, when given): the test for a peer's request to act on a group.
    static bool controls_service_holding(const char* cluster_name, ServiceGroup* group,
                                         ServiceGroup* also_held = nullptr);
    // The local cluster, the service's running preferred controller, takes
    // the role again from its backup, which considers itself controller too:
    // the backup's name (empty: no contest) and whether a notification of its
    // claim was refused already.
    struct RoleContest {
        std::string claimant;
        bool claim_refused = false;
    };
    RoleContest& role_contest() { return contest; }

    // 1 once a global group's answer refused the start; cleared before each start.
    s32 get_set_global_flag() const { return set_global_flag; }
    void set_set_global_flag(s32 flag) { set_global_flag = flag; }

private:
    void init_members();
    void tell_members_of_flush();
    bool link_group(ServiceGroup* group);
    // member: the group's element of the list when the caller has it at hand.
    bool unlink_group(ServiceGroup* group, NVElem* member = nullptr);
    // names: the list's names, read once by the caller.
    bool apply_group_list(const std::vector<const char*>& names, bool is_new);
    void apply_controller_keys(NVList* object_data);

    VElem* this_in_zebservs;
    s32 unprobed_global_sg;
    s32 set_global_flag;
    NVList* tasks;
    char* in_progress_task_id;
    zeb_build_state build_state;
    bool controller_changed;
    NVList* global_state_askees;  // clusters asked for a global group's state
    RoleContest contest;
    // Views read these of every service; kept beside their attributes (which
    // only the setters below change) so a view need not walk each list.
    const char* name_text;        // the "Name" attribute's text
    const char* controller_text;  // the "ControllerCluster" attribute's text
    NVList* controller_list;      // the "ControllerClusterList" attribute's list
    NVList* group_list;           // the "ServiceGroupList" attribute's list
    zeb_state state_value;        // "AvailabilityStatus"
    void store_controller(const char* clus_name);

    static HashTable* zebservs_table;
    static u64 lookup_count;
    static std::vector<QuillonService*> with_task_in_progress;
    void set_in_progress_task_id(char* id);
    static VList* zebservs;
    static NVList* hidden_attributes;
};

// Stamps the operation and posts it to the named cluster's daemon; true when
// the transport queued it.
s32 dispatch_to_cluster(ZEBOperation* zeb_oper, const char* target_clus_name, const char* object_name);
