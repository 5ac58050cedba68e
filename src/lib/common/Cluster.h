// The daemon's record of one high-availability cluster: identity and
// addresses from the snapshots, nodes and host objects, the count of its
// groups per Quillon service, and what is known of the peer daemon there.
#pragma once
#include "BusinessObject.h"
#include "HashTable.h"

class Host;
class QuillonService;
class ZEBOperation;
class ControllerHB;
struct OperationSource;

class Cluster : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_CLUSTER)

    static const size_t ADDR_SIZE = 48;
    static const size_t PORT_SIZE = 8;

    Cluster();
    explicit Cluster(const char* uuid);
    ~Cluster() override;

    s32 collect_rt_attrs(NVList* list) override;
    const char* object_label() override;

    // Registry.
    static void init();
    static void destroy();
    static Cluster* find(const char* uuid);
    static Cluster* find_by_name(const char* name);
    // Changes whenever a cluster is made, renamed or removed: a look-up by
    // name kept from the same version still holds.
    static u32 names_version();
    static VList* get_clusters() { return clusters; }
    static Cluster* create(const char* uuid, const char* name, bool& exists);
    static Cluster* create_from_json_data(NVList* element, bool& exists);
    static Cluster* create_hosts_from_json_data(NVList* element, bool& exists);
    static void remove(Cluster*& clus);
    static void remove_deleted_clusters();
    static char* get_cluster_id(const char* principal);
    static char* get_cluster_name(const char* principal);
    static u32 get_last_check_time() { return last_check_time; }
    static void set_last_check_time(u32 t) { last_check_time = t; }
    static u32 get_last_hb_sent_time() { return last_hb_sent_time; }
    static void set_last_hb_sent_time(u32 t) { last_hb_sent_time = t; }

    const char* name() const;
    const char* get_uuid() const;
    void set_name(char* name);
    const char* get_cluster_type() const;
    void set_cluster_type(const char* type);
    const char* get_username() const;
    void set_username(const char* name);
    s32 get_state() const;
    void set_state(s32 state);
    u16 get_tcp_port() const;
    void set_tcp_port(u16 port);
    NVList* get_cluster_addresses() const;
    const char* get_first_ip() const;
    bool add_ip(const char* addr);
    bool remove_ip(const char* addr);
    void cluster_vip_available(bool flag) { vip_available = flag; }
    bool is_cluster_vip_available() const { return vip_available; }
    bool is_local() const;
    const char* get_lastworking_ipaddr() const { return lastworking_ipaddr; }
    void set_lastworking_ipaddr(const char* addr);
    const char* get_cs_reachable_addr() const { return cs_reachable_addr; }
    void set_cs_reachable_addr(const char* addr);
    const char* get_bind_port() const { return bind_port; }
    void set_bind_port(const char* port);
    s32 get_zeb_major_min_version() const { return zeb_major_min_version; }
    s32 get_zeb_maint_ppatch_version() const { return zeb_maint_ppatch_version; }
    void set_zeb_version(s32 major_word, s32 maint_word);
    u32 get_last_msg_recv_time() const { return last_msg_recv_time; }
    void set_last_msg_recv_time(u32 t) { last_msg_recv_time = t; }
    bool get_hb_status() const { return hb_status; }
    void set_hb_status(bool flag) { hb_status = flag; }
    void set_first_snapshot() { first_snapshot_recvsent = true; }
    bool get_first_snapshot() const { return first_snapshot_recvsent; }
    NVList* get_hosts_list() const { return hosts_list; }
    NVList* get_hostobjs_list() { return &hostobjs_list; }
    const char* get_first_host_ip() const;
    const char* get_first_host_ip(const char* node) const;
    Host* get_hostobj_byname(const char* node) const;
    bool is_hostip_partof_cluster(const char* addr) const;
    char* get_all_host_ipaddrs() const;
    bool add_host_ip(const char* node, const char* addr);
    bool remove_host_ip(const char* node, const char* addr);
    // The service itself is kept with its entry (a walk then looks none
    // up); without it, a walk looks the name up.
    bool add_quillon_service(const char* name, QuillonService* service = nullptr);
    // Before a batch of add_quillon_service(): the index's bucket of the
    // service's name, then (once that has come) its entries.
    void prefetch_quillon_service(const HashTable::Key& service) const;
    void prefetch_quillon_service_entries(const HashTable::Key& service) const;
    bool remove_quillon_service(const char* name);
    // Takes the service out of every cluster's list, whatever its count: a
    // service that goes leaves no entry borrowing its name behind, also in
    // a cluster renamed since one of its groups joined the service (the
    // group no longer finds that cluster by its name).
    static void forget_quillon_service(const char* name);
    // Room for that many more services in the index, taken at once before a
    // snapshot's services are linked.
    void reserve_quillon_services(s32 more);
    const char* get_first_quillon_service() const;
    NVList* get_zeb_list() const { return zeb_list; }
    // Visits the services of the list in its order, each as kept with its
    // entry (none for a name no service has).
    template <typename Visit>
    void for_each_quillon_service(Visit visit) const
    {
        for (ServiceAtHand* s = services_first; s != nullptr;) {
            ServiceAtHand* next = s->next;  // a visit may change the counts
            visit(s->service != nullptr ? s->service : service_named(s->counted->name()));
            s = next;
        }
    }
    class VirtualMachine* get_vm() const;
    void get_all_sgs(NVList& out) const;
    void reset_service_group_states() const;
    void reset_service_group_states(const char* service) const;
    bool try_initiate_inprogress_tasks();
    void get_hosts_dump(VList& out) const;

    // Working addresses and pings.
    void determine_working_ipaddr(bool logging);
    void check_lastworking_ipaddr(bool logging);
    void determine_local_working_ipaddr(bool logging);
    void ping_all_host_ipaddrs() const;
    bool is_valid_last_working_ip() const;
    bool add_cluster_ping_task(VList* intervals, u32 frequency);
    // The cluster's groups were set to unknown because its daemon did not
    // answer: it is pinged until anything arrives from it, and then asked
    // for its groups' states at once, however long it was cut off.
    void lost_contact();
    bool is_out_of_contact() const { return out_of_contact; }

    // Peer messages.
    void send_reachability_query(const char* service);
    void send_reachability_response();
    void notify_controller_change(const char* service);
    void send_controller_notification_response(const char* service);
    void query_zeb_controller(const char* service, NVList* pending);
    static char* get_controllers(NVList* service_names);

    // Controller timer jobs.
    void add_task_for_query_timeout();
    void delete_task_for_query_timeout();
    void add_job_for_controller_notification(const char* service);
    void remove_job_for_controller_notification(const char* service);
    // Tells this cluster now that the local cluster controls the service, and
    // again at the retry interval until it answers: a job already there posts
    // at once (its next run would wait out its interval), a new one at its
    // first run.
    void renew_controller_notification(const char* service);
    void add_job_to_query_tier();
    static void controller_notification_timer_expired(ControllerHB* job);
    static void query_state_timer_expired(ControllerHB* job);

    // Controller resiliency and the operation handler.
    static char* process_operation(ZEBOperation* op, bool perform);
    static char* process_operation(ZEBOperation* op, bool perform, const OperationSource& source);
    static void update_controllers(VList* objects, Cluster* source);
    static void process_controller_notification(NVList* services, Cluster* source);
    static void process_controller_notification_response(NVList* services, Cluster* source);
    void become_controller(const char* service);
    void has_not_responded_to_query();
    void has_not_sent_hb();
    void received_controller_heartbeat();
    // This cluster contested the local preferred controller's role and has
    // not been heard for longer than limit seconds: the contest ends, and
    // the other clusters, which may have taken its claim, are notified.
    void end_silent_claim(const char* service, u64 limit);
    // This cluster asked for the controllers of services anew, as a daemon
    // does when it reads them first: a daemon started again knows nothing of
    // the group operations its predecessor was given, so the subtasks it was
    // carrying out for those services' tasks fail, naming the cluster.
    void abandon_subtasks_of_new_daemon(NVList* services);

    // Liveness of clusters in virtual machines.
    static void heartbeat_with_controllers();
    static void check_hb_status();
    void update_vm_cluster();

private:
    void init_fields();
    void clear_host_objects();
    bool send_message(u32 option, const char* service, bool verbose_nw_logging);
    void regained_contact();

    // An entry of zeb_list with its service, in a list of the same order.
    struct ServiceAtHand {
        NVElem* counted;
        QuillonService* service;
        ServiceAtHand* prev;
        ServiceAtHand* next;
    };
    static QuillonService* service_named(const char* name);
    void drop_service_entry(ServiceAtHand* s);

    s32 state;
    VElem* this_in_clusters;
    NVList* zeb_list;
    HashTable* zeb_index;  // service name -> its ServiceAtHand
    ServiceAtHand* services_first;
    ServiceAtHand* services_last;
    bool first_snapshot_recvsent;
    bool vip_available;
    bool hb_status;
    s32 zeb_major_min_version;
    s32 zeb_maint_ppatch_version;
    char lastworking_ipaddr[ADDR_SIZE];
    char cs_reachable_addr[ADDR_SIZE];
    char bind_port[PORT_SIZE];
    u32 last_msg_recv_time;
    bool out_of_contact;
    NVList* hosts_list;
    NVList hostobjs_list;

    static HashTable* clusters_table;
    static VList* clusters;
    static NVList* supported_plats;
    static u32 last_check_time;
    static u32 last_hb_sent_time;
};
