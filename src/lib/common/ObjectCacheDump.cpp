// The snapshot message the daemon writes: for a peer that asked for one and
// for an operator's dump. Members, in this order:
//   "OperationType"      "-snapshot"
//   "ObjectType"         "ObjectCache"
//   "SourceCluster"      the local cluster's name
//   "SourceSystem"       the local host's name
//   "TargetClusterName"  the cluster whose picture is written
//   "Snapshot"           "Clusters", "ServiceGroups", "QuillonServices",
//                        "Dependencies", "VirtualMachines", "Hosts" (arrays)
// Each object is written with its run-time attributes; group passwords are
// held outside the attributes and so never appear.
#include "ObjectCache.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ArgValue.h"
#include "Cluster.h"
#include "Dependency.h"
#include "HostConfig.h"
#include "JSONGenerator.h"
#include "NVList.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQStrBuffer.h"
#include "VList.h"
#include "VirtualMachine.h"

namespace {

// Objects in the order of first insertion; a repeated object is ignored.
template <typename T>
struct OrderedSet {
    std::vector<T*> items;
    std::unordered_set<T*> seen;
    // Null is skipped here, so callers can pass a lookup result straight in without checking it.
    void add(T* item)
    {
        // insert() reports in second whether the pointer was new, so one lookup both tests and
        // records it. The set compares pointers, not names. It is separate from items, so sorting
        // items later leaves has() correct.
        if (item != nullptr && seen.insert(item).second)
            items.push_back(item);
    }
    bool has(T* item) const { return seen.count(item) != 0; }
};

// Case-insensitive byte order of the groups' fully qualified names.
bool group_before(ServiceGroup* a, ServiceGroup* b)
{
    // Bytes are compared as unsigned, so any byte above 127 sorts after ASCII. Only A to Z are
    // folded: "App" against "apple" matches for three letters, then the ending 0 is less than 'l',
    // so "App" comes first. Two names that differ only in case count as equal, which leaves their
    // relative order open. Both names must be non-null.
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a->name());
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b->name());
    for (;; x++, y++) {
        int cx = (*x >= 'A' && *x <= 'Z') ? *x + 32 : *x;
        int cy = (*y >= 'A' && *y <= 'Z') ? *y + 32 : *y;
        if (cx != cy || cx == 0)
            return cx < cy;
    }
}

// Everything one message will show, gathered service by service through add_service and then
// written by snapshot_object. It holds borrowed pointers to registered objects and lives for a
// single generate_dump call, so the name cache cannot outlast the registries it was filled from.
struct Picture {
    OrderedSet<QuillonService> services;
    OrderedSet<ServiceGroup> groups;
    OrderedSet<Cluster> clusters;
    OrderedSet<VirtualMachine> vms;
    std::unordered_map<std::string, Cluster*> cluster_by_name;

    Cluster* cluster_named(const char* name)
    {
        if (name == nullptr)
            return nullptr;
        auto it = cluster_by_name.find(name);
        if (it != cluster_by_name.end())
            return it->second;
        Cluster* c = Cluster::find_by_name(name);
        // A failed lookup is stored too, as null, so an unknown cluster name is searched for only
        // once per picture.
        cluster_by_name.emplace(name, c);
        return c;
    }

    // Adds the service and, through its member groups, the clusters and virtual machines it
    // touches. A service without members is still listed.
    void add_service(QuillonService* qs)
    {
        services.add(qs);
        NVList* members = qs->get_service_group_list();
        for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = QuillonService::member_group(e);
            // The group bound to the list element is preferred; the registry is asked by name only
            // when the element has none.
            if (g == nullptr)
                g = ServiceGroup::find(e->name());
            // A group already in the picture had its cluster and virtual machine added with it, so
            // the rest can be skipped.
            if (g == nullptr || groups.has(g))
                continue;
            groups.add(g);
            clusters.add(cluster_named(g->cluster_name()));
            vms.add(g->get_vm());
        }
    }
};

template <typename T>
VList* object_array(const std::vector<T*>& items)
{
    VList* list = new VList();
    for (T* item : items)
        list->append(static_cast<BusinessObject*>(item), (s8)1);
    return list;
}

NVList* snapshot_object(Picture& p)
{
    // The groups must be sorted before their array is built below; the other arrays keep the order
    // in which their objects were found.
    std::sort(p.groups.items.begin(), p.groups.items.end(), group_before);
    std::vector<Dependency*> links;
    VList* all_links = Dependency::get_dependencies();
    for (VElem* v = all_links != nullptr ? all_links->head() : nullptr; v != nullptr; v = v->next()) {
        Dependency* d = static_cast<Dependency*>(v->getobject());
        // A dependency is written only when both of its groups are in the picture, so the reader
        // never meets a link to a group that the message lacks.
        if (p.groups.has(d->parent()) && p.groups.has(d->child()))
            links.push_back(d);
    }
    VList* hosts = new VList();
    for (Cluster* c : p.clusters.items)
        c->get_hosts_dump(*hosts);

    // The lists built here are appended with flag 0, while registered objects and borrowed texts
    // elsewhere in these helpers go in with 1.
    NVList* snap = new NVList(false, false);
    snap->append("Clusters", object_array(p.clusters.items), (s8)0, nullptr, false);
    snap->append("ServiceGroups", object_array(p.groups.items), (s8)0, nullptr, false);
    snap->append("QuillonServices", object_array(p.services.items), (s8)0, nullptr, false);
    snap->append("Dependencies", object_array(links), (s8)0, nullptr, false);
    snap->append("VirtualMachines", object_array(p.vms.items), (s8)0, nullptr, false);
    snap->append("Hosts", hosts, (s8)0, nullptr, false);
    return snap;
}

void append_text(NVList& msg, const char* name, const char* value)
{
    if (value != nullptr)
        msg.append(name, const_cast<char*>(value), (s8)1, nullptr, false);
}

char* does_not_exist(const char* name)
{
    TAQStrBuffer text(64, TAQStrBuffer::NO_LIMIT);
    text << "Quillon Service " << name << " does not exist";
    return text.detach();
}

}  // namespace

char* ObjectCache::generate_dump(const char* clus_name, NVList* names)
{
    Cluster* target = clus_name != nullptr ? Cluster::find_by_name(clus_name) : nullptr;
    if (target == nullptr)
        return nullptr;
    // Null and an empty list mean the same: all services of the target cluster. The clusters
    // written come from the services' groups, not from the target itself, so a service with groups
    // on c1 and c2 brings in both clusters even when the target is c1.
    NVList* wanted = names != nullptr && names->count() > 0 ? names : target->get_zeb_list();
    Picture p;
    for (NVElem* e = wanted != nullptr ? wanted->head() : nullptr; e != nullptr; e = e->next()) {
        // The first unknown name ends the whole dump with a plain text instead of JSON; nothing
        // gathered so far is written.
        QuillonService* qs = QuillonService::find(e->name());
        if (qs == nullptr)
            return does_not_exist(e->name());
        p.add_service(qs);
    }

    HostConfig* conf = HostConfig::instance();
    NVList msg(false, false);
    append_text(msg, "OperationType", argname(ARG_SNAPSHOT));
    append_text(msg, "ObjectType", "ObjectCache");
    append_text(msg, "SourceCluster", conf->get_local_cluster_name());
    append_text(msg, "SourceSystem", conf->get_host_name());
    append_text(msg, "TargetClusterName", target->name());
    msg.append("Snapshot", snapshot_object(p), (s8)0, nullptr, false);

    TAQStrBuffer text(64 * 1024, TAQStrBuffer::NO_LIMIT);
    if (!JSONGenerator::convert(text, &msg, 1))
        return nullptr;
    return text.detach();
}

char* ObjectCache::generate_snapshot(const char* clus_name) { return generate_dump(clus_name, nullptr); }
