// The business configuration file zebmain.json and the Snapshot object:
// reading them into the registries (mark and sweep), and the peer cluster
// lists derived from the local cluster's services.
//
// zebmain.json, one JSON object (member names matched without regard to case):
//   "TargetClusterName"     string, required: the local cluster's name
//   "TargetClusterAddress"  string: the local cluster's address
//   "Snapshot"              object: the Snapshot below
// Snapshot, every member optional, each an array of objects:
//   "Clusters"         key "ClusterUUID"               Cluster::create_from_json_data
//   "ServiceGroups"    key "ClusterName"+"GroupName"   ServiceGroup::create_from_json_data
//   "QuillonServices"  key "Name"                      QuillonService::create_from_json_data
//   "Dependencies"     key "ParentSG"+"ChildSG"        Dependency::create_from_json_data
//   "VirtualMachines"  key "Id"                        VirtualMachine::create_from_json_data
//   "Hosts"            key "ClusterUUID"+"NodeName"    Cluster::create_hosts_from_json_data
// The message written for peers and dumps is in ObjectCacheDump.cpp.
#include "ObjectCache.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Cluster.h"
#include "Dependency.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "Log.h"
#include "NVList.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "SnapshotMember.h"
#include "TAQEnv.h"
#include "TAQFile.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"
#include "VList.h"
#include "VirtualMachine.h"

bool ObjectCache::first_snapshot_received = false;
s32 ObjectCache::time_last_snap_polled = 0;

namespace {

const char* const CONFIG_FILE = "zebmain.json";
const char* const DEFAULT_CONF_DIR = "/etc/ZELKzeb";
const char* const DEFAULT_HOME = "/opt/ZELKzeb";
const size_t PATH_SIZE = 4096;

const char* const CLUSTERS = "Clusters";
const char* const SERVICE_GROUPS = "ServiceGroups";
const char* const QUILLON_SERVICES = "QuillonServices";
const char* const DEPENDENCIES = "Dependencies";
const char* const VIRTUAL_MACHINES = "VirtualMachines";
const char* const HOSTS = "Hosts";

// False, with the path unusable, when it would pass PATH_SIZE - 1 characters.
bool config_path(char* path)
{
    char dir[PATH_SIZE];
    if (TAQGetenv("ZEB_CONF", dir, sizeof(dir)) != 0)
        std::snprintf(dir, sizeof(dir), "%s", DEFAULT_CONF_DIR);
    int n = std::snprintf(path, PATH_SIZE, "%s/%s", dir, CONFIG_FILE);
    return n > 0 && static_cast<size_t>(n) < PATH_SIZE;
}

// The collection, or none when absent; refused (false) unless it is an
// array whose every element is an object.
bool collection(NVList* snapshot, const char* name, VList*& out)
{
    out = nullptr;
    NVElem* e = snapshot->inquire(name, false);
    if (e == nullptr)
        return true;
    if (e->vtype() != VTYPE_VLIST) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40970, "Snapshot refused: '%s' is not an array of objects.", name);
        return false;
    }
    out = e->getvlist();
    for (VElem* v = out != nullptr ? out->head() : nullptr; v != nullptr; v = v->next())
        if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40970, "Snapshot refused: '%s' is not an array of objects.", name);
            return false;
        }
    return true;
}

struct Collections {
    VList* clusters = nullptr;
    VList* groups = nullptr;
    VList* services = nullptr;
    VList* dependencies = nullptr;
    VList* vms = nullptr;
    VList* hosts = nullptr;
    bool has_dependencies = false;
};

// Every present collection is checked before anything is applied, so that
// a refused snapshot changes nothing.
bool shape_check(NVList* snapshot, Collections& c)
{
    bool ok = collection(snapshot, CLUSTERS, c.clusters) && collection(snapshot, VIRTUAL_MACHINES, c.vms) &&
              collection(snapshot, HOSTS, c.hosts) && collection(snapshot, SERVICE_GROUPS, c.groups) &&
              collection(snapshot, QUILLON_SERVICES, c.services) &&
              collection(snapshot, DEPENDENCIES, c.dependencies);
    c.has_dependencies = snapshot->inquire(DEPENDENCIES, false) != nullptr;
    return ok;
}

// Room in a registry's table for every element of a collection, taken
// before the elements are read so that a large snapshot does not make the
// table grow step by step. About one entry per bucket rather than the
// table's usual two: every element is looked up in buckets that are cold
// by then, and each entry walked costs a cache miss or two.
void reserve(const char* table, s32 count)
{
    HashTable* t = _Hash_hashtablep != nullptr && count > 0 ? HashTable_inquire(table) : nullptr;
    if (t != nullptr)
        t->reserve(count > INT_MAX / HashTable::MAX_LOAD ? INT_MAX : count * HashTable::MAX_LOAD);
}

s32 count_of(VList* elements) { return elements != nullptr ? elements->count() : 0; }

// release: each element goes once read, so that the blocks of what the
// registries did not take are used again for the next elements' objects
// instead of fresh memory.
template <typename Reader>
void for_each_element(VList* list, Reader read, bool release = false)
{
    for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr;) {
        VElem* next = v->next();
        read(v->getnvlist());
        if (release)
            delete v;
        v = next;
    }
}

// Uuids of the clusters this snapshot adds.
std::vector<std::string> apply_clusters(VList* clusters)
{
    std::vector<std::string> added;
    for_each_element(clusters, [&](NVList* element) {
        bool exists = false;
        Cluster* c = Cluster::create_from_json_data(element, exists);
        if (c == nullptr || exists)
            return;
        added.emplace_back(c->get_uuid());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40126, "Found new Cluster [%s] in snapshot", c->get_uuid());
    });
    return added;
}

const char* text_member(NVList* element, const char* name)
{
    NVElem* e = element->inquire(name, false);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// What the new links' pass reads of each element, asked of the cache in
// steps ahead of it: the registries' buckets of both ends and of the link's
// name, then their entries, then the two groups and their states. Each
// step's misses overlap those of the elements around it.
class LinkPrefetch {
public:
    explicit LinkPrefetch(const std::vector<VElem*>& elements)
        : elements(elements), links(_Hash_hashtablep != nullptr ? HashTable_inquire("ZEB_Dependency_Hash") : nullptr)
    {
    }

    // Before element i is read.
    void advance(size_t i, LinkEnds& ends)
    {
        if (i == 0)
            for (size_t k = 0; k < BUCKETS && k < elements.size(); k++)
                start(k);
        if (i + BUCKETS < elements.size())
            start(i + BUCKETS);
        if (i + ENTRIES < elements.size())
            entries(slot(i + ENTRIES));
        if (i + GROUPS < elements.size())
            groups(i + GROUPS);
        if (i + STATES < elements.size())
            states(slot(i + STATES));
        Ahead& a = slot(i);
        for (ServiceGroup* g : a.ends)
            if (g != nullptr)
                ends.expect(g);
    }

private:
    static const size_t BUCKETS = 12, ENTRIES = 6, GROUPS = 3, STATES = 1, RING = 16;
    struct Ahead {
        HashTable::Key names[2];  // parent, child
        HashTable::Key link;
        char link_name[256];
        ServiceGroup* ends[2];
        // The parent is the element before's child, as along a chain of
        // links: that group serves, not a second look-up.
        bool chained;
    };

    Ahead& slot(size_t i) { return ring[i % RING]; }

    void start(size_t i)
    {
        Ahead& a = slot(i);
        a.names[0] = a.names[1] = a.link = HashTable::Key();
        a.ends[0] = a.ends[1] = nullptr;
        NVList* element = elements[i]->getnvlist();
        const char* parent = element != nullptr ? text_member(element, "ParentSG") : nullptr;
        const char* child = element != nullptr ? text_member(element, "ChildSG") : nullptr;
        const HashTable::Key& before = slot(i + RING - 1).names[1];
        a.chained = i > 0 && parent != nullptr && before.name != nullptr && strcasecmp(parent, before.name) == 0;
        const char* names[2] = {parent, child};
        for (int k = 0; k < 2; k++)
            if (names[k] != nullptr) {
                a.names[k] = HashTable::key_of(names[k]);
                if (k == 1 || !a.chained)
                    ServiceGroup::prefetch(a.names[k]);
            }
        if (parent == nullptr || child == nullptr || links == nullptr ||
            !Dependency::write_name(a.link_name, sizeof(a.link_name), parent, child))
            return;
        a.link = HashTable::key_of(a.link_name);
        links->prefetch(a.link);
    }

    void entries(Ahead& a)
    {
        for (int k = a.chained ? 1 : 0; k < 2; k++)
            if (a.names[k].name != nullptr)
                ServiceGroup::prefetch_entries(a.names[k]);
        if (a.link.name != nullptr)
            links->prefetch_entries(a.link);
    }

    void groups(size_t i)
    {
        Ahead& a = slot(i);
        if (a.chained)
            a.ends[0] = slot(i + RING - 1).ends[1];
        for (int k = a.chained ? 1 : 0; k < 2; k++)
            if (a.names[k].name != nullptr && (a.ends[k] = ServiceGroup::find(a.names[k])) != nullptr)
                a.ends[k]->prefetch_lines();
    }

    void states(Ahead& a)
    {
        for (ServiceGroup* g : a.ends)
            if (g != nullptr)
                g->prefetch_state();
    }

    const std::vector<VElem*>& elements;
    HashTable* links;
    Ahead ring[RING];
};

// Existing links are refreshed first, the links the snapshot no longer names
// swept, and only then the new links made, each refused when it would close
// a cycle with the links that remain.
void apply_dependencies(const Collections& c, bool release)
{
    std::vector<VElem*> new_links;
    VList* links = Dependency::get_dependencies();
    // With no link yet (a first load) every element waits for the second pass.
    bool none_yet = links == nullptr || links->count() == 0;
    LinkEnds refresh_ends;
    for (VElem* v = c.has_dependencies && c.dependencies != nullptr ? c.dependencies->head() : nullptr; v != nullptr;
         v = v->next()) {
        bool exists = false;
        if (!none_yet)
            Dependency::create_from_json_data(v->getnvlist(), exists, false, &refresh_ends);
        if (!exists)
            new_links.push_back(v);
    }
    Dependency::remove_deleted_dependencies();
    reserve("ZEB_Dependency_Hash", static_cast<s32>(new_links.size()));
    LinkEnds new_ends;
    LinkPrefetch ahead(new_links);
    for (size_t i = 0; i < new_links.size(); i++) {
        ahead.advance(i, new_ends);
        bool exists = false;
        Dependency::create_from_json_data(new_links[i]->getnvlist(), exists, true, &new_ends);
        if (release)
            delete new_links[i];
    }
}

// Peer lists hold each cluster once; the set makes that a hash probe
// instead of a walk of the list for every group of every service.
class PeerList {
public:
    explicit PeerList(NVList& out) : list(out)
    {
        for (NVElem* e = out.head(); e != nullptr; e = e->next())
            seen.insert(folded(e->name()));
    }
    bool has(const char* name) const { return seen.count(folded(name)) != 0; }
    void add(const char* name, Cluster* c)
    {
        if (name != nullptr && seen.insert(folded(name)).second)
            list.append(name, static_cast<void*>(c), (s8)1, nullptr, false);
    }

private:
    static std::string folded(const char* name)
    {
        std::string s = name != nullptr ? name : "";
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        return s;
    }
    NVList& list;
    std::unordered_set<std::string> seen;
};

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The local cluster's services in order, as the cluster keeps them (a name
// no service has is handed over as none).
template <typename Visit>
void for_each_local_service(Visit visit)
{
    if (Cluster* local = Cluster::find_by_name(local_name()))
        local->for_each_quillon_service(visit);
}

const char* controller_name(QuillonService* qs, controller_type type)
{
    if (type == ZEB_ACTIVE_CONTROLLER)
        return qs->get_controller_cluster();
    Cluster* standby = qs->get_standby_controller();
    return standby != nullptr ? standby->name() : nullptr;
}

bool standby_is_local(QuillonService* qs)
{
    Cluster* standby = qs->get_standby_controller();
    return standby != nullptr && same(standby->name(), local_name());
}

}  // namespace

// ---- the configuration file ---------------------------------------------------

s32 ObjectCache::read_config_file(const char* path, char*& buffer)
{
    buffer = nullptr;
    s32 size = TAQGetFileSize(const_cast<char*>(path));
    if (size < 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40128, "File [%s] does not exist or is not readable", path);
        return 1;
    }
    s32 fd = -1, err = 0;
    TAQOpenFile(path, 0, 1, 0, 0, 0, 0, 0, &fd, &err);
    if (fd < 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40120, "Cannot open [%s] for reading, error is [%x]", path, err);
        return 1;
    }
    buffer = new char[static_cast<size_t>(size) + 1];
    s32 total = 0;
    bool ok = true;
    while (total < size) {
        s32 got = 0;
        if (TAQReadFile(fd, buffer + total, size - total, &got, nullptr, &err) == 0 || got <= 0) {
            ok = false;
            break;
        }
        total += got;
    }
    TAQCloseFile(fd);
    if (!ok) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40121, "Cannot read file [%s] fully, error is [%x]", path, err);
        return 1;
    }
    buffer[size] = '\0';
    return 0;
}

s32 ObjectCache::parse_json_buffer(const char* text, NVList*& result, const char* file_name)
{
    size_t len = text != nullptr ? std::strlen(text) : 0;
    char* copy = new char[len + 1];
    if (len > 0)
        std::memcpy(copy, text, len);
    copy[len] = '\0';
    return parse_json_buffer(OwnedText{copy}, result, file_name);
}

s32 ObjectCache::parse_json_buffer(OwnedText owned, NVList*& result, const char* file_name)
{
    result = nullptr;
    JSONParser parser(owned.text);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    // A document cut off in transit parses as far as it goes; it is refused
    // rather than applied in part.
    if (!parser.parse(pe) || !parser.input_complete()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40122, "Cannot parse JSON format in [%s]", file_name);
        return 1;
    }
    VList* values = extractor.extract_data();
    VElem* first = values != nullptr ? values->head() : nullptr;
    if (values == nullptr || values->count() != 1 || first->vtype() != VTYPE_NVLIST || first->getnvlist() == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40123, "JSON data is not correct in [%s]", file_name);
        delete values;
        return 1;
    }
    result = first->getnvlist();
    first->set_ref(1);  // the object now belongs to the caller
    delete values;
    return 0;
}

namespace {

void apply_snapshot(NVList* snapshot, bool release);

s32 apply_config(NVList* config, bool read_local_clus)
{
    HostConfig* conf = HostConfig::instance();
    if (!snapshot_member_is(config, "TargetClusterName", VTYPE_STR, "configuration") ||
        !conf->set_local_cluster_name(config->inquire("TargetClusterName", false)->getstr()))
        return 1;
    if (snapshot_member_is(config, "TargetClusterAddress", VTYPE_STR, "configuration"))
        conf->set_local_cluster_addr(config->inquire("TargetClusterAddress", false)->getstr());
    if (snapshot_member_is(config, "Snapshot", VTYPE_NVLIST, "configuration")) {
        NVList* snapshot = config->inquire("Snapshot", false)->getnvlist();
        if (read_local_clus)
            ObjectCache::consume_local_cluster_snapshot(snapshot);
        else
            apply_snapshot(snapshot, true);  // the file's picture goes right after
        ObjectCache::first_snapshot_received = true;
    }
    return 0;
}

}  // namespace

s32 ObjectCache::load_config(bool read_local_clus)
{
    char path[PATH_SIZE];
    if (!config_path(path)) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40128, "File [%s] does not exist or is not readable", path);
        return 1;
    }
    char* text = nullptr;
    if (read_config_file(path, text) != 0) {
        delete[] text;
        return 1;
    }
    NVList* config = nullptr;
    s32 rc = parse_json_buffer(OwnedText{text}, config, path);  // the parser frees the text
    if (rc != 0)
        return 1;
    rc = apply_config(config, read_local_clus);
    delete config;
    return rc;
}

s32 ObjectCache::get_latest_config()
{
    char home[256];
    if (TAQGetenv("ZEB_HOME", home, sizeof(home)) != 0)
        std::snprintf(home, sizeof(home), "%s", DEFAULT_HOME);
    std::string cmd;
    TAQAppendShellWord(cmd, (std::string(home) + "/bin/zebconf.pl").c_str());
    s32 status = TAQCreateProcessExitStatus(cmd.c_str(), nullptr, 0, 1, nullptr, nullptr, nullptr);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40101, "Getting latest cf file from cluster nodes.");
    return status;
}

// ---- snapshots ----------------------------------------------------------------

char* ObjectCache::consume_snapshot(NVList* snapshot)
{
    apply_snapshot(snapshot, false);
    return nullptr;
}

namespace {

// release: the groups', services' and new links' elements are deleted from
// the snapshot once read.
void apply_snapshot(NVList* snapshot, bool release)
{
    if (snapshot == nullptr)
        return;
    Collections c;
    if (!shape_check(snapshot, c))
        return;

    std::vector<std::string> new_clusters = apply_clusters(c.clusters);
    for_each_element(c.vms, [](NVList* e) {
        bool exists = false;
        VirtualMachine::create_from_json_data(e, exists);
    });
    for_each_element(c.hosts, [](NVList* e) {
        bool exists = false;
        Cluster::create_hosts_from_json_data(e, exists);
    });
    reserve("ZEB_Service_Group_Hash", count_of(c.groups));
    // A cluster holds at most one entry per service for each of its groups:
    // its index of services is sized for that before the services link.
    std::unordered_map<Cluster*, s32> groups_per_cluster;
    for_each_element(
        c.groups,
        [&](NVList* e) {
            bool exists = false;
            ServiceGroup* g = ServiceGroup::create_from_json_data(e, exists);
            if (g != nullptr && !exists)
                if (Cluster* cl = g->get_cluster())  // the look-up its creation made
                    groups_per_cluster[cl]++;
        },
        release);
    for (const auto& counted : groups_per_cluster) {
        s32 n = std::min(counted.second, count_of(c.services));
        counted.first->reserve_quillon_services(n > INT_MAX / HashTable::MAX_LOAD ? INT_MAX : n * HashTable::MAX_LOAD);
    }
    reserve("ZEB_Quillon_Service_Hash", count_of(c.services));
    for_each_element(
        c.services,
        [](NVList* e) {
            bool exists = false;
            QuillonService::create_from_json_data(e, exists);
        },
        release);
    apply_dependencies(c, release);

    QuillonService::remove_deleted_business_services();
    Cluster::remove_deleted_clusters();
    VirtualMachine::remove_deleted_vms();

    NVList peers(false, false);
    ObjectCache::get_communicator_clusters(peers, ZEB_ACTIVE_CONTROLLER);
    ObjectCache::get_communicator_clusters(peers, ZEB_STANDBY_CONTROLLER);
    ObjectCache::get_controller_clusters(peers, ZEB_ACTIVE_CONTROLLER);
    ObjectCache::get_controller_clusters(peers, ZEB_STANDBY_CONTROLLER);
    std::unordered_set<Cluster*> peer_set;
    for (NVElem* e = peers.head(); e != nullptr; e = e->next())
        peer_set.insert(static_cast<Cluster*>(e->getptr()));

    for (const std::string& uuid : new_clusters) {
        Cluster* cl = Cluster::find(uuid.c_str());
        if (cl != nullptr && peer_set.count(cl) != 0)
            cl->determine_working_ipaddr(true);
    }

    NVList standbys(false, false), controllers(false, false);
    ObjectCache::get_standby_from_ctrlist(standbys, false);
    ObjectCache::get_controllers_from_ctrlist(controllers);
    if (standbys.count() > 0 || controllers.count() > 0) {
        QuillonService::add_hb_to_standby_task();
        QuillonService::add_hb_from_controller_task();
    }

    VList* all = Cluster::get_clusters();
    for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
        Cluster* cl = static_cast<Cluster*>(v->getobject());
        if (peer_set.count(cl) != 0)
            cl->check_lastworking_ipaddr(true);
    }
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40124, "Consumed snapshot successfully");
}

}  // namespace

bool ObjectCache::consume_local_cluster_snapshot(NVList* snapshot)
{
    if (snapshot == nullptr)
        return false;
    VList* clusters = nullptr;
    VList* hosts = nullptr;
    if (!collection(snapshot, CLUSTERS, clusters) || !collection(snapshot, HOSTS, hosts))
        return false;
    Cluster* local = nullptr;
    for (VElem* v = clusters != nullptr ? clusters->head() : nullptr; v != nullptr && local == nullptr;
         v = v->next()) {
        bool exists = false;
        Cluster* c = Cluster::create_from_json_data(v->getnvlist(), exists);
        if (c == nullptr)
            continue;
        if (c->is_local())
            local = c;
        else
            Cluster::remove(c);
    }
    if (local == nullptr)
        return false;
    for_each_element(hosts, [](NVList* e) {
        bool exists = false;
        Cluster::create_hosts_from_json_data(e, exists);
    });
    local->determine_local_working_ipaddr(false);
    return hosts != nullptr;
}

// ---- peer cluster lists -------------------------------------------------------

void ObjectCache::get_communicator_clusters(NVList& out, controller_type type)
{
    PeerList peers(out);
    std::unordered_set<std::string> unknown;  // names already looked up in vain
    const char* me = local_name();
    for_each_local_service([&](QuillonService* qs) {
        if (qs == nullptr || !same(controller_name(qs, type), me))
            return;
        NVList* groups = qs->get_service_group_list();
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = QuillonService::member_group(e);
            const char* cname = g != nullptr ? g->cluster_name() : nullptr;
            if (cname == nullptr || same(cname, me) || peers.has(cname) || unknown.count(cname) != 0)
                continue;
            Cluster* c = Cluster::find_by_name(cname);
            if (c != nullptr)
                peers.add(cname, c);
            else
                unknown.insert(cname);
        }
    });
}

void ObjectCache::get_controller_clusters(NVList& out, controller_type type)
{
    PeerList peers(out);
    const char* me = local_name();
    for_each_local_service([&](QuillonService* qs) {
        const char* ctrl = qs != nullptr ? controller_name(qs, type) : nullptr;
        if (ctrl == nullptr || same(ctrl, me) || peers.has(ctrl))
            return;
        Cluster* c = Cluster::find_by_name(ctrl);
        if (c != nullptr)
            peers.add(ctrl, c);
    });
}

void ObjectCache::get_standby_from_ctrlist(NVList& out, bool skip_discovering)
{
    PeerList peers(out);
    const char* me = local_name();
    for_each_local_service([&](QuillonService* qs) {
        if (qs == nullptr || !same(qs->get_controller_cluster(), me))
            return;
        if (skip_discovering && qs->get_build_state() == ZEB_DISCOVERING_CONTROLLER)
            return;
        Cluster* standby = qs->get_standby_controller();
        if (standby != nullptr)
            peers.add(standby->name(), standby);
    });
}

void ObjectCache::get_controllers_from_ctrlist(NVList& out)
{
    PeerList peers(out);
    const char* me = local_name();
    for_each_local_service([&](QuillonService* qs) {
        const char* ctrl = qs != nullptr ? qs->get_controller_cluster() : nullptr;
        if (ctrl == nullptr || same(ctrl, me) || !standby_is_local(qs) || peers.has(ctrl))
            return;
        peers.add(ctrl, Cluster::find_by_name(ctrl));
    });
}

NVList* ObjectCache::get_clusuuid_list()
{
    NVList* uuids = new NVList(false, false);
    const char* me = local_name();
    std::unordered_set<std::string> names_done;
    for_each_local_service([&](QuillonService* qs) {
        NVList* groups = qs != nullptr ? qs->get_service_group_list() : nullptr;
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = QuillonService::member_group(e);
            const char* cname = g != nullptr ? g->cluster_name() : nullptr;
            if (cname == nullptr || same(cname, me) || !names_done.insert(cname).second)
                continue;
            Cluster* c = Cluster::find_by_name(cname);
            if (c != nullptr && c->get_uuid() != nullptr && *c->get_uuid() != '\0')
                uuids->append(c->get_uuid(), (s32)0, nullptr, true);
        }
    });
    return uuids;
}
