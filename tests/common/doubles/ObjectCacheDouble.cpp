// Object-cache stand-in: the clusters the local daemon talks to, computed
// from the service and cluster registries as the object cache does (with
// the standby and controller lists of the heartbeats), and a
// recorded state request.
#include <cstring>
#include <strings.h>

#include "Cluster.h"
#include "Doubles.h"
#include "HostConfig.h"
#include "ObjectCache.h"
#include "QuillonService.h"

namespace {

// Compares with case. A null name, or an unset local cluster, is never local.
bool is_local(const char* name)
{
    const char* local = HostConfig::instance()->get_local_cluster_name();
    return name != nullptr && local != nullptr && std::strcmp(name, local) == 0;
}

// Drops null, unnamed and local clusters, so callers can pass lookup results straight in without
// checking them.
void add_once(NVList& out, Cluster* c)
{
    if (c != nullptr && c->name() != nullptr && !is_local(c->name()))
        out.append(c->name(), static_cast<void*>(c), (s8)1, nullptr, true);
}

// The controller of the given kind of a service: its "ControllerCluster"
// (active) or its standby.
const char* controller_of(QuillonService* qs, s32 type)
{
    if (type == ZEB_ACTIVE_CONTROLLER)
        return qs->get_controller_cluster();
    Cluster* standby = qs->get_standby_controller();
    return standby != nullptr ? standby->name() : nullptr;
}

// Services of the local cluster, or null when that cluster is not registered; the loops below
// therefore start from a null-checked head. Callers only read the list.
NVList* local_services()
{
    Cluster* local = Cluster::find_by_name(HostConfig::instance()->get_local_cluster_name());
    return local != nullptr ? local->get_zeb_list() : nullptr;
}

}  // namespace

// Collects the remote controllers of local services. Entries are added to whatever the caller's
// list already holds.
void ObjectCache::get_controller_clusters(NVList& out, s32 type)
{
    NVList* services = local_services();
    for (NVElem* s = services != nullptr ? services->head() : nullptr; s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        if (qs != nullptr)
            add_once(out, Cluster::find_by_name(controller_of(qs, type)));
    }
}

// The opposite direction: for services that the local cluster controls in the given role, it
// collects the other member clusters. If east controls a service spanning east and west, only west
// is added.
void ObjectCache::get_communicator_clusters(NVList& out, s32 type)
{
    NVList* services = local_services();
    for (NVElem* s = services != nullptr ? services->head() : nullptr; s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        if (qs == nullptr || !is_local(controller_of(qs, type)))
            continue;
        NVList clusters(false, false);
        qs->get_cluster_list(clusters);
        // The names are looked up again so that the result points to the registered Cluster
        // objects and not into the temporary list.
        for (NVElem* c = clusters.head(); c != nullptr; c = c->next())
            add_once(out, Cluster::find_by_name(c->name()));
    }
}

bool ObjectCache::notify_request_state_update(const char* cluster_uuid)
{
    zebdouble::rec().calls.push_back({"request_state_update", cluster_uuid != nullptr ? cluster_uuid : "", ""});
    return true;
}

s32 ObjectCache::load_config(bool)
{
    zebdouble::rec().calls.push_back({"load_config", "", ""});
    return 0;
}

// Looks from the active controller's side: only services controlled locally contribute their
// standby. With skip_discovering set, services still discovering their controller are left out.
void ObjectCache::get_standby_from_ctrlist(NVList& out, bool skip_discovering)
{
    NVList* services = local_services();
    for (NVElem* s = services != nullptr ? services->head() : nullptr; s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        if (qs == nullptr || !is_local(qs->get_controller_cluster()) ||
            (skip_discovering && qs->get_build_state() == ZEB_DISCOVERING_CONTROLLER))
            continue;
        add_once(out, qs->get_standby_controller());
    }
}

// The mirror image, seen from the standby: a service counts only if its standby is local and its
// controller is another cluster.
void ObjectCache::get_controllers_from_ctrlist(NVList& out)
{
    NVList* services = local_services();
    for (NVElem* s = services != nullptr ? services->head() : nullptr; s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        Cluster* standby = qs != nullptr ? qs->get_standby_controller() : nullptr;
        const char* controller = qs != nullptr ? qs->get_controller_cluster() : nullptr;
        if (controller == nullptr || is_local(controller) || standby == nullptr || !is_local(standby->name()))
            continue;
        // Does not go through add_once, so a controller is listed by name even when no Cluster is
        // registered for it; users of the list must check the stored pointer. The lookup keeps two
        // services with the same controller from listing it twice.
        if (out.inquire(controller, false) == nullptr)
            out.append(controller, static_cast<void*>(Cluster::find_by_name(controller)), (s8)1, nullptr, true);
    }
}
