/*
 * Keeps the registry of clusters and, for each one, its nodes, addresses and counted services. A
 * hash table finds clusters by UUID, a rebuilt index finds them by name, and a list is walked for
 * sweeps. In snapshot reading, create_from_json_data makes or refreshes a cluster,
 * create_hosts_from_json_data adds its nodes, and remove_deleted_clusters drops those not
 * refreshed. init has to run first, as the creators return none without the table. A cluster's
 * services sit in zeb_list, zeb_index and a chain of records, which must change together.
 */
#include "Cluster.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HashTable.h"
#include "Host.h"
#include "HostConfig.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "SnapshotMember.h"
#include "TAQAssert.h"
#include "TAQStrBuffer.h"
#include "TAQTime.h"
#include "VirtualMachine.h"
#include "ZEBTaskScheduler.h"
#include "taqstring.h"

// The table and the list hold the same clusters with ref 1, so neither owns them; remove does the
// deleting. Both are null before init and after destroy, and the look-ups test for that.
HashTable* Cluster::clusters_table = nullptr;
VList* Cluster::clusters = nullptr;
NVList* Cluster::supported_plats = nullptr;
u32 Cluster::last_check_time = 0;
u32 Cluster::last_hb_sent_time = 0;

namespace {

const char* const DEFAULT_CLUSTER_TYPE = "TAQ";
const size_t PRINCIPAL_MAX = 4096;

// Name -> first registered cluster of that name. Every group and service of
// a snapshot looks its cluster up by name, so the registry list is not
// walked for each; any registration, removal or rename marks the index
// stale and the next look-up rebuilds it. The index holds copies of the
// names and is probed with the caller's text as it is, without a copy.
std::vector<std::string> names_held;
// The keys are views into names_held, so both have to be cleared and filled together; a key left
// behind would point at freed text.
std::unordered_map<std::string_view, Cluster*> names_index;
bool names_stale = true;
// Counts the times the index went stale, for those who keep a look-up.
u32 names_generation = 1;

}  // namespace

Cluster::Cluster() : hostobjs_list(false, false) { init_fields(); }

Cluster::Cluster(const char* uuid) : hostobjs_list(false, false)
{
    if (uuid == nullptr)
        TAQAssert((char*)"uuid != NULL", (char*)__FILE__, __LINE__, nullptr);
    init_fields();
    set_attribute("ClusterUUID", bo_strdup(uuid), false);
}

// Both constructors rely on this. A new pointer member needs its null here, because the destructor
// deletes zeb_index, zeb_list and this_in_clusters without a test. hosts_list is made at once and
// used untested elsewhere, while zeb_list and zeb_index stay null until a service needs them.
void Cluster::init_fields()
{
    state = 0;
    this_in_clusters = nullptr;
    zeb_list = nullptr;
    zeb_index = nullptr;
    services_first = nullptr;
    services_last = nullptr;
    first_snapshot_recvsent = false;
    vip_available = false;
    hb_status = true;
    zeb_major_min_version = 0;
    zeb_maint_ppatch_version = 0;
    lastworking_ipaddr[0] = '\0';
    cs_reachable_addr[0] = '\0';
    taqstrlcpy(bind_port, "2410", sizeof bind_port);
    last_msg_recv_time = TAQGetElapsedTime(1);
    out_of_contact = false;
    hosts_list = new NVList(false, false);
}

// Deleting this_in_clusters takes the cluster off the clusters list. The service records are freed
// here because the index holds them with ref 1; the counters they point to are elements of
// zeb_list and go with it. The UUID table is not touched, so a registered cluster has to go
// through remove.
Cluster::~Cluster()
{
    names_stale = true;
    names_generation++;
    clear_host_objects();
    delete hosts_list;
    delete zeb_index;
    while (services_first != nullptr) {
        ServiceAtHand* next = services_first->next;
        delete services_first;
        services_first = next;
    }
    delete zeb_list;
    delete this_in_clusters;
}

void Cluster::clear_host_objects() { hostobjs_list.remove_all(); }

// Texts and zeb_list are added with ref 1: the list borrows this cluster's members and must be
// dropped before they go, as get_dump_JSON does within one call. Flags are written as 0 or 1.
s32 Cluster::collect_rt_attrs(NVList* list)
{
    if (list == nullptr)
        return 1;
    list->set_name_ref(true, false);
    list->append("State", state, nullptr, false);
    list->append("FirstSnapshotRecvsent", (s32)(first_snapshot_recvsent ? 1 : 0), nullptr, false);
    list->append("VIPAvailable", (s32)(vip_available ? 1 : 0), nullptr, false);
    list->append("HBStatus", (s32)(hb_status ? 1 : 0), nullptr, false);
    list->append("ZEBMajorMinVersion", zeb_major_min_version, nullptr, false);
    list->append("ZEBMaintPpatchVersion", zeb_maint_ppatch_version, nullptr, false);
    list->append("LastMsgRecvTime", (s32)last_msg_recv_time, nullptr, false);
    list->append("LastCheckTime", (s32)last_check_time, nullptr, false);
    list->append("LastHBSentTime", (s32)last_hb_sent_time, nullptr, false);
    list->append("LastWorkingIPAddr", lastworking_ipaddr, (s8)1, nullptr, false);
    list->append("CSReachableAddr", cs_reachable_addr, (s8)1, nullptr, false);
    list->append("BindPort", bind_port, (s8)1, nullptr, false);
    list->append("ZEBList", zeb_list, (s8)1, nullptr, false);
    return 0;
}

const char* Cluster::object_label() { return "cluster"; }

// ---- registry ---------------------------------------------------------------

void Cluster::init()
{
    if (clusters_table != nullptr)
        return;
    clusters_table = new HashTable();
    clusters_table->init("ZEB_Cluster_Hash", 37, ht_func);
    clusters = new VList();
    last_check_time = last_hb_sent_time = TAQGetElapsedTime(1);
    supported_plats = new NVList(false, false);
    supported_plats->append(DEFAULT_CLUSTER_TYPE, (s32)1, nullptr, false);
}

// The loop always takes the head and ends only because remove unlinks it. Table and list are
// deleted afterwards, since each removal still uses both.
void Cluster::destroy()
{
    // Every cluster goes at the stop, not only the stale ones.
    while (clusters != nullptr && clusters->head() != nullptr) {
        Cluster* c = static_cast<Cluster*>(clusters->head()->getobject());
        remove(c);
    }
    delete clusters_table;
    clusters_table = nullptr;
    delete supported_plats;
    supported_plats = nullptr;
    delete clusters;
    clusters = nullptr;
}

Cluster* Cluster::find(const char* uuid)
{
    if (uuid == nullptr || clusters_table == nullptr)
        return nullptr;
    NVElem* e = clusters_table->inquire(uuid);
    return e != nullptr ? static_cast<Cluster*>(e->getobject()) : nullptr;
}

// A caller that keeps a result of find_by_name can keep this number with it and look the name up
// again once the two differ, as a cluster may have been added, renamed or deleted since.
u32 Cluster::names_version() { return names_generation; }

// Rebuilds a stale index, then probes it. The match includes case, and clusters without a name are
// left out. As emplace ignores a key already present, of two clusters called A the one nearer the
// head of the list is found.
Cluster* Cluster::find_by_name(const char* name)
{
    if (name == nullptr || clusters == nullptr)
        return nullptr;
    if (names_stale) {
        names_index.clear();
        names_held.clear();
        names_held.reserve(static_cast<size_t>(clusters->count()));  // the views stay where they point
        for (VElem* v = clusters->head(); v != nullptr; v = v->next()) {
            Cluster* c = static_cast<Cluster*>(v->getobject());
            // The capacity test stops before an append could move the strings. A short string may
            // keep its characters inside the object, so a move would leave the earlier views
            // dangling.
            if (c->name() != nullptr && names_held.size() < names_held.capacity()) {
                names_held.emplace_back(c->name());
                names_index.emplace(names_held.back(), c);
            }
        }
        names_stale = false;
    }
    auto it = names_index.find(name);
    return it != names_index.end() ? it->second : nullptr;
}

namespace {

// The ping job is found by the cluster's name; once the name changes it
// could no longer be removed with the cluster, whose pointer it holds.
void drop_ping_job(const char* cluster_name)
{
    if (cluster_name == nullptr)
        return;
    std::string job = std::string("ClusterPing:") + cluster_name;
    ZEBTaskScheduler::remove_tasks(job.c_str());
}

// Going from Alpha to ALPHA compares equal and keeps the job, while Alpha to Beta, or to no name,
// removes ClusterPing:Alpha. This has to be called before the new name is stored, as storing it
// may free the old text.
void drop_ping_job_on_rename(const char* old_name, const char* new_name)
{
    if (old_name != nullptr && (new_name == nullptr || strcasecmp(old_name, new_name) != 0))
        drop_ping_job(old_name);
}

}  // namespace

// Returns the cluster of that UUID, new or known; the registry keeps it and remove is the way to
// delete it. On a null or empty text, or before init, the result is none and exists is not
// written.
Cluster* Cluster::create(const char* uuid, const char* name, bool& exists)
{
    if (uuid == nullptr || *uuid == '\0' || name == nullptr || *name == '\0' || clusters_table == nullptr)
        return nullptr;
    Cluster* c = find(uuid);
    if (c != nullptr) {
        exists = true;
        const char* old = c->name();
        // This compare includes case, so a name that differs only in case is still stored,
        // although the ping job stays.
        if (old == nullptr || std::strcmp(old, name) != 0) {
            drop_ping_job_on_rename(old, name);
            c->set_name(bo_strdup(name));
        }
        return c;
    }
    exists = false;
    c = new Cluster(uuid);
    c->set_name(bo_strdup(name));
    names_stale = true;
    names_generation++;
    clusters_table->append(c->get_uuid(), c, (s8)1, nullptr);
    c->this_in_clusters = clusters->append(c, (s8)1);
    return c;
}

// Job and table entry go first, because both are looked up with texts that belong to the cluster.
// The delete then unlinks it from the list and marks the name index stale, and the caller's
// pointer becomes null.
void Cluster::remove(Cluster*& clus)
{
    if (clus == nullptr)
        return;
    // A ping job holds its cluster by pointer; it must not outlive it.
    drop_ping_job(clus->name());
    if (clusters_table != nullptr) {
        NVElem* e = clusters_table->inquire(clus->get_uuid());
        // An entry of the same UUID that leads to another cluster is left alone.
        if (e != nullptr && e->getobject() == clus)
            clusters_table->remove(clus->get_uuid());
    }
    delete clus;
    clus = nullptr;
}

// One round of mark and sweep: clusters still stale are removed, the others are marked stale for
// the next round. The snapshot readers clear the mark, so a cluster absent from the next snapshot
// goes then. Calling this twice with no read in between would remove every cluster.
void Cluster::remove_deleted_clusters()
{
    if (clusters == nullptr)
        return;
    VElem* v = clusters->head();
    while (v != nullptr) {
        VElem* next = v->next();
        Cluster* c = static_cast<Cluster*>(v->getobject());
        if (c->is_stale())
            remove(c);
        else
            c->set_stale(true);
        v = next;
    }
}

// ---- snapshot readers ---------------------------------------------------------

Cluster* Cluster::create_from_json_data(NVList* element, bool& exists)
{
    // Name, TcpPort and a new cluster's UUID are moved out of element, so they are gone from it
    // afterwards. Without a non-empty text as ClusterUUID no cluster is made and exists is not
    // written.
    if (element == nullptr || clusters_table == nullptr)
        return nullptr;
    NVElem* uuid = element->inquire("ClusterUUID", false);
    if (uuid == nullptr)
        return nullptr;
    if (!snapshot_member_is(element, "ClusterUUID", VTYPE_STR, "Clusters") || uuid->getstr() == nullptr ||
        *uuid->getstr() == '\0')
        return nullptr;
    Cluster* c = find(uuid->getstr());
    exists = c != nullptr;
    if (c == nullptr) {
        c = new Cluster();
        c->acquire_attribute(element, "ClusterUUID", VTYPE_STR, nullptr, false);
        clusters_table->append(c->get_uuid(), c, (s8)1, nullptr);
        c->this_in_clusters = clusters->append(c, (s8)1);
        names_stale = true;
        names_generation++;
    }
    // Host objects are deleted on every read and come back from the Hosts elements, which
    // therefore have to be read after this one. The node addresses in hosts_list stay and are
    // replaced node by node.
    c->clear_host_objects();
    c->set_stale(false);

    if (snapshot_member_is(element, "Name", VTYPE_STR, "Clusters")) {
        drop_ping_job_on_rename(c->name(), element->inquire("Name", false)->getstr());
        c->acquire_attribute(element, "Name", VTYPE_STR, nullptr, false);
        names_stale = true;
        names_generation++;
    }
    if (snapshot_member_is(element, "TcpPort", VTYPE_S32, "Clusters"))
        c->acquire_attribute(element, "TcpPort", VTYPE_S32, nullptr, false);

    // type points into element, or into supported_plats when the type is listed there, whose
    // spelling is then used. set_cluster_type copies the text, so neither has to last. An absent
    // or empty type becomes TAQ.
    const char* type = nullptr;
    if (snapshot_member_is(element, "ClusterType", VTYPE_STR, "Clusters")) {
        type = element->inquire("ClusterType", false)->getstr();
        if (type != nullptr && *type != '\0') {
            NVElem* known = supported_plats->inquire(type, false);
            if (known != nullptr)
                type = known->name();
        }
    }
    c->set_cluster_type(type != nullptr && *type != '\0' ? type : DEFAULT_CLUSTER_TYPE);

    if (snapshot_member_is(element, "ClusterAddresses", VTYPE_VLIST, "Clusters")) {
        VList* array = element->inquire("ClusterAddresses", false)->getvlist();
        // The array becomes a list whose names are the addresses, the form get_first_ip and
        // remove_ip work on. It replaces the old addresses as a whole, so one that left the
        // snapshot disappears.
        NVList* keys = new NVList(false, true);
        keys->append_keys(array, false);
        c->remove_attribute("ClusterAddresses");
        c->set_attribute("ClusterAddresses", keys, false);
        element->remove("ClusterAddresses");
    }
    const char* first = c->get_first_ip();
    c->vip_available = first != nullptr && *first != '\0';
    return c;
}

Cluster* Cluster::create_hosts_from_json_data(NVList* element, bool& exists)
{
    // Adds a node to a cluster that is already registered. An unknown UUID gives none, and exists
    // is then not written.
    if (element == nullptr || !snapshot_member_is(element, "ClusterUUID", VTYPE_STR, "Hosts"))
        return nullptr;
    NVElem* uuid = element->inquire("ClusterUUID", false);
    Cluster* c = uuid != nullptr ? find(uuid->getstr()) : nullptr;
    if (c == nullptr)
        return nullptr;
    exists = true;
    if (snapshot_member_is(element, "NodeName", VTYPE_STR, "Hosts")) {
        const char* node = element->inquire("NodeName", false)->getstr();
        if (node != nullptr && snapshot_member_is(element, "IPAddresses", VTYPE_VLIST, "Hosts")) {
            // The address list changes owner without a copy. hosts_list takes it with the
            // element's ref flag, and only then is that flag set to 1, so that deleting the
            // element does not free the list.
            NVElem* addrs = element->detach_nvelem("IPAddresses", false);
            c->hosts_list->remove(node);
            c->hosts_list->append(node, addrs->getvlist(), addrs->ref(), nullptr, false);
            addrs->set_ref(1);
            delete addrs;
        }
        bool has_ids = snapshot_member_is(element, "HostID", VTYPE_STR, "Hosts") &&
                       snapshot_member_is(element, "VirtualMachineID", VTYPE_STR, "Hosts");
        if (node != nullptr && has_ids) {
            const char* host_id = element->inquire("HostID", false)->getstr();
            const char* vm_id = element->inquire("VirtualMachineID", false)->getstr();
            if (host_id != nullptr) {
                // A node gets a Host object only when both ids are present as texts. hostobjs_list
                // owns it; for a host id already listed, append returns 2 with the old slot, and
                // the new object takes its place.
                Host* h = new Host(host_id, node, vm_id);
                h->set_cluster(c);
                NVElem* slot = nullptr;
                if (c->hostobjs_list.append(h->id(), h, (s8)0, &slot, true) == 2)
                    slot->set(h, (s8)0);
            }
        }
    }
    if (snapshot_member_is(element, "Name", VTYPE_STR, "Hosts")) {
        const char* reach = element->inquire("Name", false)->getstr();
        if (reach != nullptr)
            c->set_cs_reachable_addr(reach);
    }
    c->set_stale(false);
    return c;
}

// ---- principals -------------------------------------------------------------

static char* get_cluster_details(const char* principal, bool is_name)
{
    // Copies the part before the first @, at most 4095 characters. For the name, the last dash and
    // what follows are cut too: db-prod-7@X gives the id db-prod-7 and the name db-prod. Without a
    // dash both are equal. The caller frees the new[] text.
    if (principal == nullptr)
        return nullptr;
    char buf[PRINCIPAL_MAX];
    size_t n = 0;
    while (principal[n] != '\0' && principal[n] != '@' && n < PRINCIPAL_MAX - 1) {
        buf[n] = principal[n];
        n++;
    }
    buf[n] = '\0';
    if (is_name) {
        char* dash = std::strrchr(buf, '-');
        if (dash != nullptr)
            *dash = '\0';
    }
    return bo_strdup(buf);
}

char* Cluster::get_cluster_id(const char* principal) { return get_cluster_details(principal, false); }
char* Cluster::get_cluster_name(const char* principal) { return get_cluster_details(principal, true); }

// ---- attributes -------------------------------------------------------------

const char* Cluster::name() const
{
    NVElem* e = get_attribute("Name");
    if (e == nullptr)
        return nullptr;
    if (e->vtype() != VTYPE_STR)
        TAQAssert((char*)"name_attr->vtype() == VTYPE_STR", (char*)__FILE__, __LINE__, nullptr);
    return e->getstr();
}

const char* Cluster::get_uuid() const
{
    NVElem* e = get_attribute("ClusterUUID");
    if (e == nullptr)
        return "";
    if (e->vtype() != VTYPE_STR)
        TAQAssert((char*)"uuid_attr->vtype() == VTYPE_STR", (char*)__FILE__, __LINE__, nullptr);
    return e->getstr() != nullptr ? e->getstr() : "";
}

// Takes over name, so it must be new[] text the caller no longer frees. A pointer got earlier from
// name() is not to be used after this.
void Cluster::set_name(char* name)
{
    set_attribute("Name", name, false);
    names_stale = true;
    names_generation++;
}

const char* Cluster::get_cluster_type() const { return get_str_attribute("ClusterType"); }

void Cluster::set_cluster_type(const char* type)
{
    set_attribute("ClusterType", bo_strdup(type != nullptr ? type : DEFAULT_CLUSTER_TYPE), false);
}

const char* Cluster::get_username() const { return get_str_attribute("Username"); }

void Cluster::set_username(const char* name)
{
    if (name != nullptr)
        set_attribute("Username", bo_strdup(name), false);
}

s32 Cluster::get_state() const
{
    NVElem* e = get_attribute("State");
    if (e == nullptr)
        return 0;
    if (e->vtype() != VTYPE_S32)
        TAQAssert((char*)"state_attr->vtype() == VTYPE_S32", (char*)__FILE__, __LINE__, nullptr);
    return e->gets32();
}

void Cluster::set_state(s32 s) { set_attribute("State", s); }

// The stored s32 is cut to its low 16 bits: 8080 comes back unchanged, 70000 as 4464. Without the
// attribute the result is 0.
u16 Cluster::get_tcp_port() const
{
    NVElem* e = get_attribute("TcpPort");
    if (e == nullptr)
        return 0;
    if (e->vtype() != VTYPE_S32)
        TAQAssert((char*)"port_attr->vtype() == VTYPE_S32", (char*)__FILE__, __LINE__, nullptr);
    return (u16)(e->gets32() & 0xFFFF);
}

void Cluster::set_tcp_port(u16 port) { set_attribute("TcpPort", (s32)port); }

NVList* Cluster::get_cluster_addresses() const
{
    NVElem* e = get_attribute("ClusterAddresses");
    if (e == nullptr)
        return nullptr;
    if (e->vtype() != VTYPE_NVLIST)
        TAQAssert((char*)"addr_attr->vtype() == VTYPE_NVLIST", (char*)__FILE__, __LINE__, nullptr);
    return e->getnvlist();
}

const char* Cluster::get_first_ip() const
{
    NVList* addrs = get_cluster_addresses();
    return addrs != nullptr && addrs->head() != nullptr ? addrs->head()->name() : nullptr;
}

bool Cluster::add_ip(const char* addr)
{
    if (addr == nullptr)
        return false;
    return add_attribute_key("ClusterAddresses", const_cast<char*>(addr), true);
}

// Taking out the last address removes the attribute as well, so get_cluster_addresses then returns
// none rather than an empty list.
bool Cluster::remove_ip(const char* addr)
{
    if (addr == nullptr)
        return false;
    return remove_attribute_key("ClusterAddresses", addr);
}

bool Cluster::is_local() const
{
    const char* local = HostConfig::instance()->get_local_cluster_name();
    const char* n = name();
    return local != nullptr && n != nullptr && std::strcmp(local, n) == 0;
}

void Cluster::set_lastworking_ipaddr(const char* addr)
{
    taqstrlcpy(lastworking_ipaddr, addr != nullptr ? addr : "", sizeof lastworking_ipaddr);
}

void Cluster::set_cs_reachable_addr(const char* addr)
{
    taqstrlcpy(cs_reachable_addr, addr != nullptr ? addr : "", sizeof cs_reachable_addr);
}

void Cluster::set_bind_port(const char* port) { taqstrlcpy(bind_port, port != nullptr ? port : "", sizeof bind_port); }

void Cluster::set_zeb_version(s32 major_word, s32 maint_word)
{
    zeb_major_min_version = major_word;
    zeb_maint_ppatch_version = maint_word;
}

// ---- nodes ------------------------------------------------------------------

static const char* first_text(VList* list)
{
    for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next())
        if (v->vtype() == VTYPE_STR)
            return v->getstr();
    return nullptr;
}

// Looks at the first node only; if that one has no address, later nodes are not tried.
const char* Cluster::get_first_host_ip() const
{
    NVElem* e = hosts_list->head();
    return e != nullptr && e->vtype() == VTYPE_VLIST ? first_text(e->getvlist()) : nullptr;
}

const char* Cluster::get_first_host_ip(const char* node) const
{
    NVElem* e = node != nullptr ? hosts_list->inquire(node, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST ? first_text(e->getvlist()) : nullptr;
}

Host* Cluster::get_hostobj_byname(const char* node) const
{
    if (node == nullptr)
        return nullptr;
    for (NVElem* e = hostobjs_list.head(); e != nullptr; e = e->next()) {
        Host* h = static_cast<Host*>(e->getobject());
        if (h != nullptr && strcasecmp(h->name(), node) == 0)
            return h;
    }
    return nullptr;
}

// Compares texts, not parsed addresses, so another spelling of the same address does not match.
bool Cluster::is_hostip_partof_cluster(const char* addr) const
{
    if (addr == nullptr)
        return false;
    for (NVElem* e = hosts_list->head(); e != nullptr; e = e->next()) {
        if (e->vtype() != VTYPE_VLIST || e->getvlist() == nullptr)
            continue;
        for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next())
            if (v->vtype() == VTYPE_STR && v->getstr() != nullptr && std::strcmp(v->getstr(), addr) == 0)
                return true;
    }
    return false;
}

// A space follows each address, the last one too. A cluster without addresses gives an empty new[]
// text rather than none, so the caller frees the result in either case.
char* Cluster::get_all_host_ipaddrs() const
{
    TAQStrBuffer out(256);
    for (NVElem* e = hosts_list->head(); e != nullptr; e = e->next()) {
        if (e->vtype() != VTYPE_VLIST || e->getvlist() == nullptr)
            continue;
        for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next())
            if (v->vtype() == VTYPE_STR && v->getstr() != nullptr)
                out << v->getstr() << ' ';
    }
    if (out.str() == nullptr)
        return bo_strdup("");
    return out.detach();
}

// A node that is new or holds no list first gets an empty one, and append puts that element in e,
// so the address can be added in both cases. The list owns its own copy of addr.
bool Cluster::add_host_ip(const char* node, const char* addr)
{
    if (node == nullptr || addr == nullptr)
        return false;
    NVElem* e = hosts_list->inquire(node, false);
    if (e == nullptr || e->vtype() != VTYPE_VLIST || e->getvlist() == nullptr) {
        hosts_list->remove(node);
        hosts_list->append(node, new VList(), (s8)0, &e, false);
    }
    VElem* added = e->getvlist()->append(bo_strdup(addr), (s8)0);
    if (added == nullptr)
        TAQAssert((char*)"velemp != NULL", (char*)__FILE__, __LINE__, nullptr);
    return true;
}

// A null addr takes all addresses of the node. True means that the node was known, not that an
// address matched. A node left without addresses is dropped from hosts_list.
bool Cluster::remove_host_ip(const char* node, const char* addr)
{
    NVElem* e = node != nullptr ? hosts_list->inquire(node, false) : nullptr;
    if (e == nullptr)
        return false;
    VList* list = e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
    if (list != nullptr) {
        VElem* v = list->head();
        while (v != nullptr) {
            VElem* next = v->next();
            if (addr == nullptr || (v->vtype() == VTYPE_STR && v->getstr() != nullptr && std::strcmp(v->getstr(), addr) == 0))
                delete v;
            v = next;
        }
    }
    if (list == nullptr || list->count() == 0)
        hosts_list->remove(node);
    return true;
}

// ---- service counts -----------------------------------------------------------

// A cluster may hold groups of thousands of services: the index finds a
// service's count without walking the list, which keeps its order.
bool Cluster::add_quillon_service(const char* name, QuillonService* service)
{
    // Counts the adds of each service name. Three adds give one entry with count 3;
    // remove_quillon_service then lowers it to 2 and 1, and the third call drops it. A repeated
    // add keeps the service pointer stored by the first.
    if (name == nullptr)
        return false;
    if (zeb_list == nullptr) {
        zeb_list = new NVList(false, false);
        zeb_list->set_name_ref(true, false);
    }
    if (zeb_index == nullptr) {
        zeb_index = new HashTable();
        zeb_index->init(37, ht_func);
    }
    NVElem* indexed = zeb_index->inquire(name);
    if (indexed != nullptr) {
        NVElem* e = static_cast<ServiceAtHand*>(indexed->getptr())->counted;
        e->set(e->gets32() + 1);
        return true;
    }
    // Just looked up in vain. The index keeps its own copy of the name in the
    // entry's block: a look-up that walks past it reads nothing else.
    NVElem* e = nullptr;
    zeb_list->append(name, (s32)1, &e, false);
    // The record links the two structures: the index leads to it by name, and counted leads on to
    // the element in zeb_list. With prev and next it can be unlinked without a walk.
    ServiceAtHand* at_hand = new ServiceAtHand{e, service, services_last, nullptr};
    (services_last != nullptr ? services_last->next : services_first) = at_hand;
    services_last = at_hand;
    zeb_index->append_absent_packed(e->name(), static_cast<void*>(at_hand), (s8)1, nullptr);
    return true;
}

QuillonService* Cluster::service_named(const char* name) { return QuillonService::find(name); }

// Out of the list, the counts and the index.
void Cluster::drop_service_entry(ServiceAtHand* s)
{
    (s->prev != nullptr ? s->prev->next : services_first) = s->next;
    (s->next != nullptr ? s->next->prev : services_last) = s->prev;
    // The index entry goes first, because its key is read from counted, which the next line frees.
    zeb_index->remove(s->counted->name());
    delete s->counted;
    delete s;
}

void Cluster::prefetch_quillon_service(const HashTable::Key& service) const
{
    if (zeb_index != nullptr)
        zeb_index->prefetch(service);
}

void Cluster::prefetch_quillon_service_entries(const HashTable::Key& service) const
{
    if (zeb_index == nullptr)
        return;
    zeb_index->prefetch_entries(service);
    // A service new to the cluster goes at the end of its list.
    if (zeb_list != nullptr)
        if (NVElem* last = zeb_list->tail())
            __builtin_prefetch(last, 1);
}

// The index alone is made here: the list appears with the first service,
// as the views show it.
void Cluster::reserve_quillon_services(s32 more)
{
    if (more <= 0)
        return;
    if (zeb_index == nullptr) {
        zeb_index = new HashTable();
        zeb_index->init(37, ht_func);
    }
    zeb_index->reserve(more);
}

bool Cluster::remove_quillon_service(const char* name)
{
    if (name == nullptr || zeb_list == nullptr)
        return false;
    // zeb_index needs no test: the add that makes zeb_list makes the index in the same call, and
    // both last until the destructor.
    NVElem* indexed = zeb_index->inquire(name);
    if (indexed == nullptr)
        return false;
    ServiceAtHand* at_hand = static_cast<ServiceAtHand*>(indexed->getptr());
    NVElem* e = at_hand->counted;
    if (e->gets32() <= 1) {
        drop_service_entry(at_hand);
    } else {
        e->set(e->gets32() - 1);
    }
    return true;
}

// Drops the service from every registered cluster whatever its count, so a count of 5 goes in one
// step. After this no record keeps a pointer to that service under this name.
void Cluster::forget_quillon_service(const char* name)
{
    for (VElem* v = name != nullptr && clusters != nullptr ? clusters->head() : nullptr; v != nullptr; v = v->next()) {
        Cluster* c = static_cast<Cluster*>(v->getobject());
        NVElem* indexed = c->zeb_index != nullptr ? c->zeb_index->inquire(name) : nullptr;
        if (indexed != nullptr)
            c->drop_service_entry(static_cast<ServiceAtHand*>(indexed->getptr()));
    }
}

const char* Cluster::get_first_quillon_service() const
{
    return zeb_list != nullptr && zeb_list->head() != nullptr ? zeb_list->head()->name() : nullptr;
}

// Gives a machine only for a cluster with exactly one Host object; none or several give null.
VirtualMachine* Cluster::get_vm() const
{
    if (hostobjs_list.count() != 1)
        return nullptr;
    Host* h = static_cast<Host*>(hostobjs_list.head()->getobject());
    return h != nullptr ? VirtualMachine::find(h->vmid()) : nullptr;
}

// A service can have groups in other clusters, so each group's cluster name is compared with this
// one. A group is added once per name even if two services list it. out borrows the pointers,
// which hold only while the groups exist.
void Cluster::get_all_sgs(NVList& out) const
{
    const char* me = name();
    if (zeb_list == nullptr || me == nullptr)
        return;
    for (NVElem* s = zeb_list->head(); s != nullptr; s = s->next()) {
        QuillonService* service = QuillonService::find(s->name());
        NVList* groups = service != nullptr ? service->get_service_group_list() : nullptr;
        for (NVElem* g = groups != nullptr ? groups->head() : nullptr; g != nullptr; g = g->next()) {
            ServiceGroup* group = ServiceGroup::find(g->name());
            if (group != nullptr && group->cluster_name() != nullptr && std::strcmp(group->cluster_name(), me) == 0)
                out.append(group->name(), static_cast<void*>(group), (s8)1, nullptr, true);
        }
    }
}

// The groups are collected before the first state changes, so change_state does not run during the
// walk in get_all_sgs.
void Cluster::reset_service_group_states() const
{
    NVList groups(false, false);
    get_all_sgs(groups);
    for (NVElem* e = groups.head(); e != nullptr; e = e->next())
        static_cast<ServiceGroup*>(e->getptr())->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
}

void Cluster::reset_service_group_states(const char* service_name) const
{
    QuillonService* service = QuillonService::find(service_name);
    NVList* groups = service != nullptr ? service->get_service_group_list() : nullptr;
    const char* me = name();
    if (groups == nullptr || me == nullptr)
        return;
    for (NVElem* g = groups->head(); g != nullptr; g = g->next()) {
        ServiceGroup* group = ServiceGroup::find(g->name());
        if (group != nullptr && group->cluster_name() != nullptr && std::strcmp(group->cluster_name(), me) == 0)
            group->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    }
}

// Only the services with a task in progress are asked, those of this
// cluster: a sign of life comes with every peer operation.
bool Cluster::try_initiate_inprogress_tasks()
{
    if (!QuillonService::any_task_in_progress() || zeb_index == nullptr)
        return false;  // nothing to start: no walk of the cluster's services
    bool started = false;
    // Starting a task may end others, or remove their services.
    std::vector<QuillonService*> waiting = QuillonService::services_with_task_in_progress();
    // waiting is a copy, because starting a task can change the shared list. Each pointer is first
    // searched by value in the current list and used only if found there; calling name() earlier
    // could read a service already removed.
    for (QuillonService* service : waiting) {
        const std::vector<QuillonService*>& now = QuillonService::services_with_task_in_progress();
        if (std::find(now.begin(), now.end(), service) == now.end())
            continue;
        NVElem* indexed = zeb_index->inquire(service->name());
        // The task belongs to this cluster when the index knows the name and the stored pointer is
        // the same object or null. A different object of that name is passed over.
        QuillonService* kept = indexed != nullptr ? static_cast<ServiceAtHand*>(indexed->getptr())->service : nullptr;
        if (indexed == nullptr || (kept != nullptr && kept != service))
            continue;
        if (service->try_initiate_inprogress_task(this, false)) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40328, "Initiated in-progress task for '%s' '%s'.",
                    service->object_label(), service->name());
            started = true;
        }
    }
    return started;
}

// Makes one record per node: a copy of its Host's attributes, or an empty list when there is no
// Host. out owns the records, but the node name, UUID and addresses added here are borrowed with
// ref 1, so out has to be used before this cluster changes.
void Cluster::get_hosts_dump(VList& out) const
{
    for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
        Host* h = get_hostobj_byname(node->name());
        NVList* rec = h != nullptr ? h->copy_attribute_list() : new NVList(false, false);
        rec->set_name_ref(true, false);
        rec->append("NodeName", const_cast<char*>(node->name()), (s8)1, nullptr, true);
        rec->append("ClusterUUID", const_cast<char*>(get_uuid()), (s8)1, nullptr, true);
        if (node->vtype() == VTYPE_VLIST)
            rec->append("IPAddresses", node->getvlist(), (s8)1, nullptr, false);
        out.append(rec, (s8)0);
    }
}
