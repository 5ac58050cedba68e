// Liveness of clusters whose single node is a virtual machine: their daemon
// sends "-alive" to the active controllers; the controllers ask for the
// machine's state when such a cluster has gone silent.
#include <cstring>

#include "ArgValue.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQTime.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"

namespace {

u32 hb_interval()
{
    // The value 0xFFFFFFFF is replaced by 60; used as it stands, no silence would ever exceed it
    // and the heartbeat would practically stop.
    u32 v = HostConfig::instance()->get_hb_interval();
    return v == 0xFFFFFFFFu ? 60 : v;
}

// List entries carry the cluster as an object, as a plain pointer, or only by name. The lookup by
// name can find nothing, so callers must test for null.
Cluster* cluster_of(NVElem* e)
{
    if (e->vtype() == VTYPE_OBJECT)
        return static_cast<Cluster*>(e->getobject());
    if (e->vtype() == VTYPE_PTR)
        return static_cast<Cluster*>(e->getptr());
    return Cluster::find_by_name(e->name());
}

}  // namespace

// Sends once more than half the interval has passed: with 60, nothing goes out at 30 and the next
// call from 31 on sends, well before a peer using the same interval sees more than 60 of silence.
void Cluster::heartbeat_with_controllers()
{
    u32 now = TAQGetElapsedTime(1);
    Cluster* local = find_by_name(local_cluster_name());
    if (local == nullptr || local->get_vm() == nullptr)
        return;
    // Checked before the controllers are collected: that walks every local
    // service, and neither early return sends anything or moves the time.
    if (now - last_hb_sent_time <= hb_interval() / 2)
        return;
    NVList controllers(false, false);
    ObjectCache::get_controller_clusters(controllers, ZEB_ACTIVE_CONTROLLER);
    if (controllers.count() == 0)
        return;
    for (NVElem* e = controllers.head(); e != nullptr; e = e->next()) {
        Cluster* c = cluster_of(e);
        if (c == nullptr)
            continue;
        ZEBOperation* op = ZEBOperation::create(argname(ARG_ALIVE), "ObjectCache");
        if (op == nullptr)
            continue;
        stamp_source(op, true);
        if (post_operation(op, c->get_uuid(), nullptr, true))
            ZEB_DBG(DBG_MSG, "Sent alive message to cluster [%s]", c->get_uuid());
        else
            ZEB_DBG(DBG_MSG, "Failed to send alive message to cluster [%s]", c->get_uuid());
        // Deleted whether or not posting worked: the operation stays ours after post_operation.
        delete op;
    }
    // Moves on even if some posts failed, so these clusters are tried again with the next round,
    // not on the next call.
    last_hb_sent_time = now;
}

// Sweeps at most once in more than 10 units of elapsed time. A cluster that has been silent beyond
// the interval gets a status request for its machine through each of its groups in its first
// service.
void Cluster::check_hb_status()
{
    u32 now = TAQGetElapsedTime(1);
    if (now - last_check_time <= 10)
        return;
    NVList communicators(false, false);
    ObjectCache::get_communicator_clusters(communicators, ZEB_ACTIVE_CONTROLLER);
    u32 limit = hb_interval();
    for (NVElem* e = communicators.head(); e != nullptr; e = e->next()) {
        Cluster* c = cluster_of(e);
        VirtualMachine* vm = c != nullptr ? c->get_vm() : nullptr;
        if (vm == nullptr || !c->hb_status || now - c->last_msg_recv_time <= limit)
            continue;
        QuillonService* qs = QuillonService::find(c->get_first_quillon_service());
        if (qs == nullptr)
            continue;
        NVList* groups = qs->get_service_group_list();
        for (NVElem* g = groups != nullptr ? groups->head() : nullptr; g != nullptr; g = g->next()) {
            ServiceGroup* sg = ServiceGroup::find(g->name());
            if (sg == nullptr || sg->cluster_name() == nullptr || c->name() == nullptr ||
                std::strcmp(sg->cluster_name(), c->name()) != 0)
                continue;
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40312, "The cluster '%s' has expired heartbeat time", c->name());
            vm->initiate_status_request(sg);
            // Keeps later sweeps from asking again during the same silence; update_vm_cluster sets
            // it back when the cluster is heard. If no group matched, it stays true and the next
            // sweep tries again.
            c->hb_status = false;
        }
    }
    last_check_time = now;
}

// Contact from the cluster: restarts the silence measured by check_hb_status and end_silent_claim,
// ends an out-of-contact state, and for a cluster with a machine arms hb_status again.
void Cluster::update_vm_cluster()
{
    last_msg_recv_time = TAQGetElapsedTime(1);
    if (out_of_contact)
        regained_contact();
    VirtualMachine* vm = get_vm();
    if (vm != nullptr) {
        hb_status = true;
        vm->change_state(4);
    }
}
