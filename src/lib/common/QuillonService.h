// A business service: a set of service groups on several clusters with one
// controller cluster that starts, stops and applies the fault policies.
#pragma once
#include "BusinessObject.h"

class Cluster;
class HashTable;
class ServiceGroup;
class ControllerHB;

enum { ZEB_DISCOVERING_CONTROLLER = 0, ZEB_RUNNING = 1 };

class QuillonService : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_QUILLON_SERVICE)

    explicit QuillonService(const char* name);
    ~QuillonService() override;

    const char* object_label() override;

    static void init();
    static void destroy();
    static QuillonService* find(const char* name);
    static QuillonService* create(const char* name, bool& exists);
    static bool remove(QuillonService*& service);
    static void remove_deleted_business_services();

    const char* name() const;
    const char* get_first_service_group() const;
    // The "ServiceGroupList" key list (fully qualified names), or none.
    NVList* get_service_group_list() const;
    void get_cluster_list(NVList& out) const;
    const char* get_controller_cluster() const;
    void set_controller_cluster(const char* name);
    Cluster* get_preferred_controller() const;
    Cluster* get_backup_controller() const;
    Cluster* get_standby_controller() const;
    s32 get_build_state() const { return build_state; }
    void set_build_state(s32 s) { build_state = s; }
    bool can_offline_group(ServiceGroup* group, bool ignore_unknown_parents) const;
    void report_state();
    bool add_service_group(ServiceGroup* group);
    bool remove_service_group(ServiceGroup* group);
    bool try_initiate_inprogress_task(Cluster* responding, bool final_try);
    void add_job_for_tiers_reachability_check(bool vm_delay);
    void initiate_prechecks();

    static NVList* controllers_list;
    static void compute_local_cluster_role();
    static void add_task_to_send_controller_query();
    static void remove_task_to_send_controller_query();
    static void query_controllers();
    static void add_hb_to_standby_task();
    static void add_hb_from_controller_task();
    static void send_hb_to_standby();
    static void check_hb_from_controller();
    static void reachability_timer_expired(ControllerHB* job);

private:
    VElem* this_in_services;
    s32 build_state;

    static HashTable* services_table;
    static VList* services;
};
