// Where a request about a service controlled elsewhere goes: the redirection
// reply, the "ControllerClusters" entries of views and the forward of an
// operation to the controller's daemon.
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Cluster.h"
#include "JSONGenerator.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "TAQStrBuffer.h"
#include "ZEBOperation.h"

namespace {

// {"Name", ["ClusterAddresses"], "ObjectNames"} for one controller cluster.
NVList* controller_entry(const char* ctrl_name, VList* object_names, bool names_ref)
{
    NVList* entry = new NVList(false, false);
    entry->append("Name", bo_strdup(ctrl_name), 0, nullptr, false);
    Cluster* c = Cluster::find_by_name(ctrl_name);
    if (c != nullptr) {
        NVList* addrs = c->get_cluster_addresses();
        // The virtual address is used if it is available and is the sole address listed; otherwise
        // the last address that worked. With neither, the entry goes out without
        // "ClusterAddresses".
        if (c->is_cluster_vip_available() && addrs != nullptr && addrs->count() == 1) {
            VList* one = new VList();
            one->append(bo_strdup(addrs->head()->name()), (s8)0);
            entry->append("ClusterAddresses", one, 0, nullptr, false);
        } else if (c->get_lastworking_ipaddr()[0] != '\0') {
            VList* one = new VList();
            one->append(bo_strdup(c->get_lastworking_ipaddr()), (s8)0);
            entry->append("ClusterAddresses", one, 0, nullptr, false);
        }
    }
    // With names_ref set the entry merely refers to the list and does not free it, which write()
    // needs for its list on the stack. This must remain the last member, because write() cuts the
    // generated text open at its end.
    entry->append("ObjectNames", object_names, names_ref ? 1 : 0, nullptr, false);
    return entry;
}

// While the local cluster's name is unknown, any named controller counts as remote; a service
// without a controller does not.
bool is_remote_controller(const char* ctrl)
{
    const char* local = local_cluster_name();
    return ctrl != nullptr && (local == nullptr || std::strcmp(ctrl, local) != 0);
}

}  // namespace

// Returns 0 if a name is missing, 1 if this cluster is itself the controller, and 2 if a
// redirection was built. *response is set in the last case alone, and is null there if the JSON
// could not be generated.
s32 QuillonService::redirect_operation_to_controller(NVList* operation_option, const char* controller_name,
                                                     const char* object_name, NVList* task_ctxt, const char** response)
{
    if (controller_name == nullptr || object_name == nullptr)
        return 0;
    const char* local = local_cluster_name();
    if (local != nullptr && strcasecmp(controller_name, local) == 0)
        return 1;
    NVList reply(false, false);
    VList services;
    // A list of one record, in the shape add_controller_details reads. The controller in the reply
    // thus comes from looking up the service, not from controller_name, and an unknown service
    // leaves "ControllerClusters" empty.
    NVList* rec = new NVList(false, false);
    rec->append("Name", const_cast<char*>(object_name), 1, nullptr, false);
    services.append(rec, (s8)0);
    VList* controllers = new VList();
    add_controller_details(*controllers, services);
    reply.append("ControllerClusters", controllers, 0, nullptr, false);
    if (operation_option != nullptr) {
        VList* options = new VList();
        // Just the names of the options are sent, not their values.
        for (NVElem* e = operation_option->head(); e != nullptr; e = e->next())
            options->append(bo_strdup(e->name()), (s8)0);
        reply.append("ControllerOperationOptions", options, 0, nullptr, false);
    }
    if (task_ctxt != nullptr)
        reply.append("ControllerTaskContext", task_ctxt, 1, nullptr, false);
    TAQStrBuffer buffer(256);
    *response = JSONGenerator::convert(buffer, &reply, 0) ? buffer.detach() : nullptr;
    return 2;
}

// Records that are not lists, lack a string "Name" or name an unknown service are passed over
// without an error.
void QuillonService::add_controller_details(VList& ctrl_details, VList& svclist)
{
    RemoteControllers controllers;
    for (VElem* v = svclist.head(); v != nullptr; v = v->next()) {
        if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr)
            continue;
        NVElem* n = v->getnvlist()->inquire("Name", false);
        if (n == nullptr || n->vtype() != VTYPE_STR)
            continue;
        QuillonService* s = find(n->getstr());
        if (s != nullptr)
            controllers.add(s);
    }
    controllers.add_to(ctrl_details);
}

// Hands out an offset, not a pointer, since a later append may move the text. The terminating zero
// is stored too, so each offset starts a C string: after "east" at 0, the next text starts at 5.
size_t QuillonService::RemoteControllers::keep(const char* text)
{
    size_t at = texts.size();
    texts.append(text, std::strlen(text) + 1);
    return at;
}

void QuillonService::RemoteControllers::add(const QuillonService* s)
{
    const char* ctrl = s->controller_text;
    const char* local = local_cluster_name();
    if (ctrl == nullptr || (local != nullptr && std::strcmp(ctrl, local) == 0))
        return;
    // Neighbouring services often share a controller, so the last one used is tried before the
    // map. For controllers A, A, B, A, the second A matches directly, B becomes index 1, and the
    // last A is found in the map at index 0.
    if (controllers.empty() || std::strcmp(texts.c_str() + controllers[last].controller, ctrl) != 0) {
        auto found = place.find(ctrl);
        if (found != place.end()) {
            last = found->second;
        } else {
            last = controllers.size();
            place.emplace(ctrl, last);
            controllers.push_back({keep(ctrl), {}});
        }
    }
    size_t name = keep(s->name_text != nullptr ? s->name_text : "");
    controllers[last].names.push_back(name);
}

// Names are duplicated into lists owned by the entries, so the result does not depend on this
// object's text.
void QuillonService::RemoteControllers::add_to(VList& ctrl_details) const
{
    for (const Controlled& c : controllers) {
        VList* names = new VList();
        for (size_t name : c.names)
            names->append(bo_strdup(texts.c_str() + name), (s8)0);
        ctrl_details.append(controller_entry(texts.c_str() + c.controller, names, false), (s8)0);
    }
}

// Each entry is generated with its "ObjectNames" empty, and the names, which
// are its last member, are written into it: a full view names every service.
void QuillonService::RemoteControllers::write(JSONWriter& out) const
{
    out.put('[');
    bool first = true;
    for (const Controlled& c : controllers) {
        VList none;
        NVList* entry = controller_entry(texts.c_str() + c.controller, &none, true);
        TAQStrBuffer text(256, TAQStrBuffer::NO_LIMIT);
        bool made = JSONGenerator::convert(text, entry, 0);
        delete entry;
        // The opening bracket may already be written, so a failure is flagged on the writer
        // instead of being left out quietly. The size test also protects the subtraction below.
        if (!made || text.size() < 2) {
            out.fail();
            return;
        }
        if (!first)
            out.put(", ", 2);
        first = false;
        // The generated text ends in "[]}" for the empty list. Dropping two characters leaves the
        // list open for the names, and the same two are written back after them.
        out.put(text.str(), text.size() - 2);  // up to the names' "["
        for (size_t i = 0; i < c.names.size(); i++) {
            if (i != 0)
                out.put(", ", 2);
            out.quoted(texts.c_str() + c.names[i]);
        }
        out.put("]}", 2);
    }
    out.put(']');
}

// Walks all services and makes one entry per remote controller, the set filtering repeats. The
// entries share tsklist by reference, so it must outlive them.
void QuillonService::add_task_controller_details(VList& ctrl_details, VList& tsklist)
{
    std::unordered_set<std::string> added;
    for (VElem* v = zebservs != nullptr ? zebservs->head() : nullptr; v != nullptr; v = v->next()) {
        const char* ctrl = static_cast<QuillonService*>(v->getobject())->get_controller_cluster();
        if (is_remote_controller(ctrl) && added.insert(ctrl).second)
            ctrl_details.append(controller_entry(ctrl, &tsklist, true), (s8)0);
    }
}

// Returns 0 without posting if the target cluster is unknown or there is no operation. The source
// stamp and the object name go on first, as they must be part of what is posted.
s32 dispatch_to_cluster(ZEBOperation* zeb_oper, const char* target_clus_name, const char* object_name)
{
    Cluster* target = Cluster::find_by_name(target_clus_name);
    if (target == nullptr || zeb_oper == nullptr)
        return false;
    stamp_source(zeb_oper, true);
    if (object_name != nullptr)
        zeb_oper->add_object_name(object_name);
    return post_operation(zeb_oper, target->get_uuid(), nullptr, true);
}
