// State reports of service groups: applying them, telling the local
// cluster's virtual machine how many groups are online, and forwarding the
// local cluster's own reports to the controllers of the groups' services.
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "ArgValue.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"

namespace {

const char* const taq_infra_sg_list[] = {"ClusterService", "TAQAppMonHBSG", "TAQInfraSG", "ZEBHAService"};

// What one update object carried, for the state forward.
struct Reported {
    s32 state = 0;
    s32 new_fault = 0;
    VList* faulted_nodes = nullptr;
    const char* sg_scope = nullptr;
    s32 lstate = 0;
    const char* remote_name = nullptr;
    const char* remote_state = nullptr;
    s32 remote_sg_state = 0;
    s32 authority = 0;
};

struct Forward {
    std::string cluster;
    ZEBOperation* op;
    std::unordered_set<const ServiceGroup*> groups;  // already in op
};

const char* text_value(NVElem* v) { return v->vtype() == VTYPE_STR ? v->getstr() : nullptr; }

// Applies one attribute record; true when it was "State".
bool apply_attribute(ServiceGroup* sg, const char* name, NVElem* value, Reported& r)
{
    if (value == nullptr)
        return false;
    bool is_s32 = value->vtype() == VTYPE_S32;
    if (std::strcmp(name, "State") == 0) {
        if (!is_s32)
            return false;
        r.state = value->gets32();
        return true;
    }
    if (std::strcmp(name, "NewFault") == 0) {
        if (is_s32)
            r.new_fault = value->gets32();
    } else if (std::strcmp(name, "FaultedNodeList") == 0) {
        if (value->vtype() == VTYPE_VLIST) {
            r.faulted_nodes = value->getvlist();
            sg->set_faulted_node_list(r.faulted_nodes);
        }
    } else if (std::strcmp(name, "Sgscope") == 0) {
        if ((r.sg_scope = text_value(value)) != nullptr)
            sg->set_sg_scope(std::strcmp(r.sg_scope, "Global") == 0 ? 1 : 0);
    } else if (std::strcmp(name, "Lstate") == 0) {
        if (is_s32)
            sg->set_local_clus_sg_state(r.lstate = value->gets32());
    } else if (std::strcmp(name, "RemoteClusterName") == 0) {
        if ((r.remote_name = text_value(value)) != nullptr)
            sg->set_remote_cluster_name(r.remote_name);
    } else if (std::strcmp(name, "RemoteClusterState") == 0) {
        if ((r.remote_state = text_value(value)) != nullptr)
            sg->set_remote_clus_state(std::strcmp(r.remote_state, "DOWN") == 0 ? 0 : 1);
    } else if (std::strcmp(name, "RemoteClusterSgState") == 0) {
        if (is_s32)
            sg->set_remote_cluster_sg_state(r.remote_sg_state = value->gets32());
    } else if (std::strcmp(name, "GlobalGroupAuthority") == 0) {
        if (is_s32)
            sg->set_local_clus_sg_authority(r.authority = value->gets32());
    }
    return false;
}

// Attribute records are built here and the object appended once, so a
// report of many groups costs one pass, not a search per attribute.
void add_attr(VList* attrs, const char* name, s32 value)
{
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(name), 0, nullptr, false);
    rec->append("Value", value, nullptr, false);
    attrs->append(rec, 0);
}

void add_attr(VList* attrs, const char* name, const char* value)
{
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(name), 0, nullptr, false);
    rec->append("Value", bo_strdup(value), 0, nullptr, false);
    attrs->append(rec, 0);
}

void add_attr(VList* attrs, const char* name, VList* texts)
{
    NVList* keys = new NVList(false, true);
    keys->append_keys(texts, false);
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(name), 0, nullptr, false);
    rec->append("Value", keys, 0, nullptr, false);
    attrs->append(rec, 0);
}

void add_forward_object(Forward& f, ServiceGroup* sg, const Reported& r)
{
    if (!f.groups.insert(sg).second)
        return;  // the same group through a second service of the same controller
    VList* attrs = new VList;
    add_attr(attrs, "State", r.state);
    add_attr(attrs, "NewFault", r.new_fault);
    if (r.faulted_nodes != nullptr)
        add_attr(attrs, "FaultedNodeList", r.faulted_nodes);
    if (sg->get_global_flag() != 0) {
        if (r.sg_scope != nullptr)
            add_attr(attrs, "Sgscope", r.sg_scope);
        add_attr(attrs, "Lstate", r.lstate);
        if (r.remote_name != nullptr)
            add_attr(attrs, "RemoteClusterName", r.remote_name);
        if (r.remote_state != nullptr)
            add_attr(attrs, "RemoteClusterState", r.remote_state);
        add_attr(attrs, "RemoteClusterSgState", r.remote_sg_state);
        add_attr(attrs, "GlobalGroupAuthority", r.authority);
    }
    NVList* object = new NVList(false, false);
    object->append("ObjectName", bo_strdup(sg->name()), 0, nullptr, false);
    object->append("Attributes", attrs, 0, nullptr, false);
    f.op->add_attribute_obj_list("Objects", object, false);
}

Forward* forward_for(std::vector<Forward>& forwards, const char* cluster)
{
    for (Forward& f : forwards)
        if (f.cluster == cluster)
            return &f;
    ZEBOperation* op = ZEBOperation::create(argname(ARG_UPDATE), "ServiceGroup");
    if (op == nullptr)
        return nullptr;
    stamp_source(op, true);
    forwards.push_back(Forward{cluster, op, {}});
    return &forwards.back();
}

// The controller and the standby of each of the group's services, other
// than the local cluster.
void queue_forward(std::vector<Forward>& forwards, ServiceGroup* sg, const Reported& r)
{
    NVList* services = sg->get_business_service_list();
    if (services == nullptr)
        return;
    const char* local = local_cluster_name();
    for (NVElem* s = services->head(); s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        if (qs == nullptr)
            continue;
        Cluster* standby = qs->get_standby_controller();
        const char* candidates[2] = {qs->get_controller_cluster(), standby != nullptr ? standby->name() : nullptr};
        for (const char* c : candidates) {
            if (c == nullptr || *c == '\0' || (local != nullptr && strcasecmp(c, local) == 0))
                continue;
            Forward* f = forward_for(forwards, c);
            if (f != nullptr)
                add_forward_object(*f, sg, r);
        }
    }
}

void send_forwards(std::vector<Forward>& forwards, ZEBOperation* vm_count)
{
    for (Forward& f : forwards) {
        Cluster* target = Cluster::find_by_name(f.cluster.c_str());
        if (target != nullptr) {
            ZEBOperation* list = nullptr;
            if (vm_count != nullptr) {
                list = ZEBOperation::create_list(argname(ARG_UPDATE), "VirtualMachine");
                stamp_source(list, false);
                list->add_operation_to_list(vm_count, true);
                list->add_operation_to_list(f.op, true);
            }
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50054, "Sending state update to cluster [%s]", target->get_uuid());
            post_operation(list != nullptr ? list : f.op, target->get_uuid(), nullptr, true);
            delete list;
        }
        delete f.op;
    }
}

const char REFUSED_TEXT[] =
    "State update of service group '%s' from cluster '%s' ignored: the group belongs to another cluster.";

char* update_reply(bool success)
{
    TAQErrorMsg msg;
    if (success)
        msg.format_success_msg(LOG_CATEGORY, 50066, "Update Successful");
    else
        msg.format_err_msg(LOG_CATEGORY, 50065, "No updates found");
    return msg.to_response_JSON(true);
}

// An update that named a group of another cluster failed, even when the
// sender's own groups in it were applied.
char* refused_reply(const char* group, const char* sender_cluster)
{
    TAQErrorMsg msg;
    msg.format_err_msg(LOG_CATEGORY, 40993, REFUSED_TEXT, group, sender_cluster);
    return msg.to_response_JSON(true);
}

}  // namespace

char* ServiceGroup::update(VList* objects, bool is_cli_op)
{
    return update(objects, is_cli_op, nullptr);
}

char* ServiceGroup::update(VList* objects, bool is_cli_op, const char* sender_cluster)
{
    if (objects == nullptr)
        return update_reply(false);

    // Only the local cluster's own report tells how many of its groups run
    // in its machine; a peer's report is about the peer's groups.
    Cluster* local = is_cli_op ? Cluster::find_by_name(local_cluster_name()) : nullptr;
    VirtualMachine* vm = local != nullptr ? local->get_vm() : nullptr;
    s32 online_count = 0;
    if (vm != nullptr) {
        online_count = get_online_sg_count(objects);
        vm->set_online_sg_count(online_count);
    }

    std::vector<Forward> forwards;
    std::string first_refused;  // copied: the state changes below run fault policies
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVList* rec = o->getnvlist();
        NVElem* name = rec->inquire("ObjectName", false);
        ServiceGroup* sg = name != nullptr && name->vtype() == VTYPE_STR ? find(name->getstr()) : nullptr;
        NVElem* attrs = rec->inquire("Attributes", false);
        if (sg == nullptr || attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        if (sender_cluster != nullptr &&
            (sg->cluster_name() == nullptr || strcasecmp(sg->cluster_name(), sender_cluster) != 0)) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40993, REFUSED_TEXT, sg->name(), sender_cluster);
            if (first_refused.empty())
                first_refused = sg->name();
            continue;
        }

        Reported r;
        r.state = sg->get_state();  // a pure retry of a pending state request when no "State" comes
        bool changed = false;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
                continue;
            NVElem* an = a->getnvlist()->inquire("AttributeName", false);
            if (an == nullptr || an->vtype() != VTYPE_STR || an->getstr() == nullptr)
                continue;
            if (sg->get_req_state_update_flag() != 0)
                changed = true;
            if (apply_attribute(sg, an->getstr(), a->getnvlist()->inquire("Value", false), r))
                changed = true;
        }
        if (!changed)
            continue;
        sg->change_state(r.state, r.new_fault);
        if (is_cli_op)
            queue_forward(forwards, sg, r);
    }

    ZEBOperation* vm_count = nullptr;
    if (vm != nullptr) {
        vm_count = ZEBOperation::create(argname(ARG_UPDATE), "VirtualMachine");
        stamp_source(vm_count, false);
        vm_count->add_object(vm->id());
        vm_count->add_object_attribute(vm->id(), "OnlineSGCount", online_count);
        ZEB_DBG(DBG_POLICY, "Online service group count is %d", online_count);
    }
    send_forwards(forwards, vm_count);
    delete vm_count;
    if (!first_refused.empty())
        return refused_reply(first_refused.c_str(), sender_cluster);
    return update_reply(true);
}

s32 ServiceGroup::get_online_sg_count(VList* objects)
{
    s32 count = 0;
    if (objects == nullptr)
        return 0;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* name = o->getnvlist()->inquire("ObjectName", false);
        if (name == nullptr || name->vtype() != VTYPE_STR || is_infra_group(name->getstr()))
            continue;
        NVElem* attrs = o->getnvlist()->inquire("Attributes", false);
        if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
                continue;
            NVElem* an = a->getnvlist()->inquire("AttributeName", false);
            NVElem* v = a->getnvlist()->inquire("Value", false);
            if (an != nullptr && an->vtype() == VTYPE_STR && an->getstr() != nullptr &&
                std::strcmp(an->getstr(), "State") == 0 && v != nullptr && v->vtype() == VTYPE_S32 &&
                (v->gets32() & SERVICE_GROUP_STATE_ONLINE) != 0)
                ++count;
        }
    }
    return count;
}

bool ServiceGroup::is_infra_group(const char* fq_name)
{
    const char* colon = fq_name != nullptr ? std::strchr(fq_name, ':') : nullptr;
    if (colon == nullptr)
        return false;
    for (const char* infra : taq_infra_sg_list)
        if (std::strcmp(colon + 1, infra) == 0)
            return true;
    return false;
}

void ServiceGroup::set_faulted_node_list(VList* nodes)
{
    remove_attribute_keys("FaultedNodeList");
    // An array without names leaves the group without the attribute.
    NVList* keys = new NVList(false, true);
    if (keys->append_keys(nodes, false) == 0 || !set_attribute("FaultedNodeList", keys, false))
        delete keys;
}

NVList* ServiceGroup::get_faulted_node_list() const { return get_attribute_keylist("FaultedNodeList"); }

char* ServiceGroup::send_state_update()
{
    HostConfig::instance()->refresh_discovery(nullptr);
    return ack_reply("ServiceGroup");
}
