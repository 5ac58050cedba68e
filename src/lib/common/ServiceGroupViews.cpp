// The four views of service groups that the "ServiceGroup" handler returns:
// attribute values, states (with where the controllers can be reached),
// dependencies and service-level figures.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CmdOperator.h"
#include "Cluster.h"
#include "Dependency.h"
#include "FaultPolicy.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "TAQShellWord.h"
#include "TAQStrBuffer.h"
#include "VirtualMachine.h"

namespace {

// A view lists as many objects as the daemon holds, so its reply is bounded
// by memory only, not by the buffer's usual limit.
char* render(NVList* reply)
{
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    char* text = JSONGenerator::convert(buffer, reply, 0) ? buffer.detach() : nullptr;
    delete reply;
    return text;
}

void add_error(VList* errors, s32 id, const char* fmt, const char* arg)
{
    TAQErrorMsg msg;
    msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
    NVList* attrs = msg.attribute_list();
    if (attrs != nullptr)
        errors->append(attrs, 0);
}

NVList* new_reply(VList*& groups, VList*& errors)
{
    NVList* reply = new NVList(false, false);
    groups = new VList;
    errors = new VList;
    reply->append("ServiceGroups", groups, 0, nullptr, false);
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    return reply;
}

void add_exit_code(NVList* reply, VList* groups) { reply->append("ExitCode", groups->count() > 0 ? 0 : 1, nullptr, false); }

VList* texts_of(NVList* keys)
{
    VList* list = new VList;
    if (keys != nullptr)
        for (NVElem* k = keys->head(); k != nullptr; k = k->next())
            list->append(bo_strdup(k->name()), 0);
    return list;
}

Dependency* link_of(VElem* e)
{
    if (e->vtype() == VTYPE_OBJECT)
        return static_cast<Dependency*>(e->getobject());
    if (e->vtype() == VTYPE_PTR)
        return static_cast<Dependency*>(e->getptr());
    return nullptr;
}

// The script's output: the text after the first "=" up to the next "=" is
// the recovery point, each later line one replication lag entry.
void parse_sla_output(const char* output, NVList* rec)
{
    std::vector<char> copy(output, output + std::strlen(output) + 1);
    char* save = nullptr;
    const char* point = nullptr;
    VList* lag = new VList;
    if (strtok_r(copy.data(), "=", &save) != nullptr) {
        point = strtok_r(nullptr, "=", &save);
        if (point != nullptr)
            for (char* line = strtok_r(nullptr, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save))
                lag->append(JSONGenerator::escape(line), 0);
    }
    rec->append("AppRecoveryPoint", point != nullptr ? JSONGenerator::escape(point) : bo_strdup("N/A"), 0, nullptr,
                false);
    rec->append("ReplicationLagInfo", lag, 0, nullptr, false);
}

}  // namespace

char* ServiceGroup::get_value_JSON(VList* objects, NVList* options)
{
    if (objects == nullptr)
        return nullptr;
    VList* groups;
    VList* errors;
    NVList* reply = new_reply(groups, errors);
    bool vmstate = options != nullptr && options->inquire("-vmstate", false) != nullptr;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* on = o->getnvlist()->inquire("ObjectName", false);
        if (on == nullptr || on->vtype() != VTYPE_STR || on->getstr() == nullptr)
            continue;
        ServiceGroup* sg = find(on->getstr());
        if (sg == nullptr) {
            add_error(errors, 50061, "Service Group %s does not exist", on->getstr());
            continue;
        }
        NVElem* wanted = o->getnvlist()->inquire("AttributeNames", false);
        if (wanted == nullptr || (wanted->vtype() != VTYPE_VLIST && wanted->vtype() != VTYPE_NVLIST))
            continue;
        NVList* rec = new NVList(false, false);
        rec->append("Name", bo_strdup(sg->name()), 0, nullptr, false);
        std::vector<const char*> names;
        if (wanted->vtype() == VTYPE_VLIST && wanted->getvlist() != nullptr) {
            for (VElem* n = wanted->getvlist()->head(); n != nullptr; n = n->next())
                if (n->vtype() == VTYPE_STR && n->getstr() != nullptr)
                    names.push_back(n->getstr());
        } else if (wanted->vtype() == VTYPE_NVLIST && wanted->getnvlist() != nullptr) {
            for (NVElem* n = wanted->getnvlist()->head(); n != nullptr; n = n->next())
                names.push_back(n->name());
        }
        for (const char* n : names) {
            NVElem* attr = sg->get_attribute(n);
            VirtualMachine* vm;
            if (attr != nullptr)
                rec->append(n, attr->value(), nullptr, false);
            else if (vmstate && std::strcmp(n, "VMState") == 0 && (vm = sg->get_vm()) != nullptr)
                rec->append("VMState", vm->get_state(), nullptr, false);
        }
        groups->append(rec, 0);
    }
    add_exit_code(reply, groups);
    return render(reply);
}

char* ServiceGroup::get_state_JSON(NVList* names)
{
    VList* groups;
    VList* errors;
    NVList* reply = new_reply(groups, errors);
    std::vector<ServiceGroup*> listed;
    if (names == nullptr || names->count() == 0) {
        if (service_groups != nullptr)
            for (VElem* e = service_groups->head(); e != nullptr; e = e->next())
                listed.push_back(static_cast<ServiceGroup*>(e->vtype() == VTYPE_OBJECT ? e->getobject()
                                                                                       : e->getptr()));
        if (listed.empty())
            add_error(errors, 50064, "No Service Groups are configured", nullptr);
    } else {
        for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
            ServiceGroup* sg = find(n->name());
            if (sg == nullptr)
                add_error(errors, 50061, "Service Group %s does not exist", n->name());
            else
                listed.push_back(sg);
        }
    }
    for (ServiceGroup* sg : listed) {
        if (sg == nullptr)
            continue;
        NVList* rec = new NVList(false, false);
        rec->append("Name", bo_strdup(sg->name()), 0, nullptr, false);
        rec->append("State", sg->get_state(), nullptr, false);
        if (sg->get_cluster_type() != nullptr)
            rec->append("ClusterType", bo_strdup(sg->get_cluster_type()), 0, nullptr, false);
        NVList* faulted = sg->get_faulted_node_list();
        if (faulted != nullptr)
            rec->append("FaultedNodeList", faulted->deep_dup(), 0, nullptr, false);
        groups->append(rec, 0);
    }
    VList* ctrl_attrs = new VList;
    ctrl_attrs->append(bo_strdup("State"), 0);
    ctrl_attrs->append(bo_strdup("FaultedNodeList"), 0);
    reply->append("ControllerAttributes", ctrl_attrs, 0, nullptr, false);
    VList* controllers = new VList;
    add_controller_details(*controllers, *groups);
    reply->append("ControllerClusters", controllers, 0, nullptr, false);
    add_exit_code(reply, groups);
    return render(reply);
}

void ServiceGroup::add_controller_details(VList& controllers, VList& group_records)
{
    std::vector<std::pair<const char*, VList*>> known;  // controller name -> its "ObjectNames"
    for (VElem* r = group_records.head(); r != nullptr; r = r->next()) {
        if (r->vtype() != VTYPE_NVLIST || r->getnvlist() == nullptr)
            continue;
        NVElem* n = r->getnvlist()->inquire("Name", false);
        if (n == nullptr || n->vtype() != VTYPE_STR || n->getstr() == nullptr)
            continue;
        ServiceGroup* sg = find(n->getstr());
        if (sg == nullptr || sg->is_local_group() || sg->is_local_cluster_controller())
            continue;
        bool added = false;
        for (auto& k : known) {
            if (sg->is_cluster_controller(k.first)) {
                k.second->append(bo_strdup(sg->name()), 0);
                added = true;
                break;
            }
        }
        if (added)
            continue;
        QuillonService* qs = QuillonService::find(sg->get_first_quillon_service());
        Cluster* ctrl = qs != nullptr ? Cluster::find_by_name(qs->get_controller_cluster()) : nullptr;
        if (ctrl == nullptr)
            continue;
        NVList* entry = new NVList(false, false);
        entry->append("Name", bo_strdup(ctrl->name()), 0, nullptr, false);
        NVList* addrs = ctrl->get_cluster_addresses();
        if (ctrl->is_cluster_vip_available() && addrs != nullptr && addrs->count() == 1) {
            entry->append("ClusterAddresses", texts_of(addrs), 0, nullptr, false);
        } else if (ctrl->get_lastworking_ipaddr()[0] != '\0') {
            VList* one = new VList;
            one->append(bo_strdup(ctrl->get_lastworking_ipaddr()), 0);
            entry->append("ClusterAddresses", one, 0, nullptr, false);
        }
        VList* object_names = new VList;
        object_names->append(bo_strdup(sg->name()), 0);
        entry->append("ObjectNames", object_names, 0, nullptr, false);
        controllers.append(entry, 0);
        known.emplace_back(ctrl->name(), object_names);
    }
}

char* ServiceGroup::get_dependency_JSON(NVList* names)
{
    if (names == nullptr || names->count() == 0) {
        TAQErrorMsg msg;
        msg.format_err_msg(LOG_CATEGORY, 50060, "Cluster:Service_Group name is not specified");
        return msg.to_response_JSON(true);
    }
    VList* groups;
    VList* errors;
    NVList* reply = new_reply(groups, errors);
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
        ServiceGroup* sg = find(n->name());
        if (sg == nullptr) {
            add_error(errors, 50061, "Service Group %s does not exist", n->name());
            continue;
        }
        VList* links = sg->get_dependencies(BOTH);
        if (links == nullptr || links->count() == 0) {
            delete links;
            add_error(errors, 50062, "No dependencies configured for Service Group %s", sg->name());
            continue;
        }
        VList* deps = new VList;
        for (VElem* e = links->head(); e != nullptr; e = e->next()) {
            Dependency* link = link_of(e);
            if (link == nullptr || link->parent() == nullptr || link->child() == nullptr)
                continue;
            NVList* d = new NVList(false, false);
            d->append("ParentSG", bo_strdup(link->parent()->name()), 0, nullptr, false);
            d->append("ChildSG", bo_strdup(link->child()->name()), 0, nullptr, false);
            FaultPolicy* policy = link->get_fault_policy();
            d->append("FaultPolicy", bo_strdup(policy != nullptr ? policy->name() : ""), 0, nullptr, false);
            deps->append(d, 0);
        }
        delete links;
        NVList* rec = new NVList(false, false);
        rec->append("Name", bo_strdup(sg->name()), 0, nullptr, false);
        rec->append("Dependencies", deps, 0, nullptr, false);
        groups->append(rec, 0);
    }
    add_exit_code(reply, groups);
    return render(reply);
}

char* ServiceGroup::get_showsla_JSON(NVList* names)
{
    VList* groups;
    VList* errors;
    NVList* reply = new_reply(groups, errors);
    const char* fq = names != nullptr && names->head() != nullptr ? names->head()->name() : nullptr;
    ServiceGroup* sg = find(fq);
    if (sg == nullptr) {
        add_error(errors, 50061, "Service Group %s does not exist", fq != nullptr ? fq : "");
        return render(reply);
    }

    TAQStrBuffer launcher(256);
    CmdOperator::get_perl_zeb_cmd(launcher, "zeb_show_sla.pl");
    std::string cmd = launcher.str() != nullptr ? launcher.str() : "";
    cmd += ' ';
    TAQAppendShellWord(cmd, sg->group_name());
    TAQStrBuffer output(256);
    CmdOperator::read_cmd_output(cmd.c_str(), output);
    const char* out = output.str() != nullptr ? output.str() : "";
    ZEB_DBG(DBG_MSG, "SLA commond %s output is %s", cmd.c_str(), out);

    NVList* info = new NVList(false, false);
    info->append("GroupName", bo_strdup(sg->name()), 0, nullptr, false);
    char startup[32];
    s32 secs = sg->get_sg_online_time();
    if (secs > 0)
        std::snprintf(startup, sizeof startup, "%d sec", secs);
    else
        std::snprintf(startup, sizeof startup, "N/A");
    info->append("StartupTime", bo_strdup(startup), 0, nullptr, false);
    parse_sla_output(out, info);
    VList* slainfo = new VList;
    slainfo->append(info, 0);
    NVList* rec = new NVList(false, false);
    rec->append("SLAINFO", slainfo, 0, nullptr, false);
    groups->append(rec, 0);
    return render(reply);
}
