// The views of business services: display, state, values, group states,
// virtual-machine groups, the start plan, the dependency links and the
// clusters of the global groups.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "Cluster.h"
#include "Dependency.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "ViewPieces.h"
#include "VirtualMachine.h"

namespace {

const char* const NOT_EXIST = "Quillon Service %s does not exist";

// A view lists as many objects as the daemon holds, so its reply is bounded
// by memory only, not by the buffer's usual limit.
char* render(NVList* reply)
{
    // render takes over the reply: the record and the lists attached to it are freed even if the
    // conversion fails, so callers must not touch them afterwards. The text is detached from the
    // local buffer to outlive it, and null is returned on failure.
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    char* text = JSONGenerator::convert(buffer, reply, 0) ? buffer.detach() : nullptr;
    delete reply;
    return text;
}

// Both arguments are handed to the formatter even if the text uses fewer; a format without
// placeholders leaves them unread. The finished message is added to errors as an attribute list,
// or not at all when there is none.
void add_message(VList* errors, bool success, s32 id, const char* fmt, const char* a1 = nullptr,
                 const char* a2 = nullptr)
{
    TAQErrorMsg msg;
    if (success)
        msg.format_success_msg(LOG_CATEGORY, id, fmt, a1, a2);
    else
        msg.format_err_msg(LOG_CATEGORY, id, fmt, a1, a2);
    NVList* attrs = msg.attribute_list();
    if (attrs != nullptr)
        errors->append(attrs, (s8)0);
}

// One entry is enough for 0, whatever the messages say. Two names of which one is unknown give one
// entry, one message and exit code 0; two unknown names give 1. Call it after the entries have
// been filled in.
void add_exit_code(NVList* reply, VList* entries)
{
    reply->append("ExitCode", entries->count() > 0 ? 0 : 1, nullptr, false);
}

// The list gets duplicates, not the literals themselves, so it can free its strings along with the
// rest of the reply.
VList* texts(std::initializer_list<const char*> names)
{
    VList* l = new VList();
    for (const char* n : names)
        l->append(bo_strdup(n), (s8)0);
    return l;
}

NVList* record_named(const char* name)
{
    NVList* rec = new NVList(false, false);
    rec->append("Name", bo_strdup(name), 0, nullptr, false);
    return rec;
}

bool has_option(NVList* options, const char* option)
{
    return options != nullptr && options->inquire(option, false) != nullptr;
}

// The one name of a list; none unless exactly one.
const char* single_name(NVList* names)
{
    return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

// "-display" and "-state" select every service, or the named ones.
void select_services(NVList* names, VList* errors, std::vector<QuillonService*>& out)
{
    // A null list and an empty one both mean every service. The "none configured" message belongs
    // to this branch; in the other one each unknown name gets its own message.
    if (names == nullptr || names->count() == 0) {
        VList* all = QuillonService::get_quillon_services();
        out.reserve(all != nullptr ? (size_t)all->count() : 0);
        for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next())
            out.push_back(static_cast<QuillonService*>(v->getobject()));
        if (out.empty())
            add_message(errors, false, 40241, "No Quillon Services are configured");
        return;
    }
    // The order of the names is kept and repeats are not removed, so a service named twice is
    // selected twice. An unknown name does not stop the rest.
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
        QuillonService* s = QuillonService::find(n->name());
        if (s != nullptr)
            out.push_back(s);
        else
            add_message(errors, false, 40242, NOT_EXIST, n->name());
    }
}

// A listing of many services, one entry per service in selection order
// (the entries of one piece at a time), then the members that follow them;
// written straight from the services with the generator's writer, in its
// layout, rather than from a record made, generated and freed per service.
class ServiceListing : public ViewPieces {
public:
    // Call this until it returns false. True means that services remain and the JSON is still
    // open; false means that the closing members have been written. The position, the opening and
    // the entry count are kept in the object between calls.
    bool write_next(JSONWriter& out) override
    {
        if (!begun) {
            out.put("{\"QuillonServices\" : [");
            begun = true;
        }
        // The byte limit applies to what this call adds, as out may already hold text.
        const size_t from = out.size();
        const std::vector<QuillonService*>& listed = selection.services;
        // The size is tested before an entry, so a piece can run over the limit by the length of
        // its last entry. Services that are skipped count towards PIECE_OBJECTS too, which bounds
        // the work of one call even if nothing is written.
        for (size_t n = 0; next < listed.size() && n < PIECE_OBJECTS && out.size() - from < PIECE_BYTES;
             ++next, ++n) {
            // The services are cold: the next ones are fetched meanwhile.
            if (next + 8 < listed.size())
                __builtin_prefetch(listed[next + 8]);
            QuillonService* s = listed[next];
            // A service can be removed between two pieces, which leaves a stale pointer in the
            // list. This test must therefore stay ahead of the first use of s.
            if (selection.gone(s))
                continue;
            // The separator depends on entries written, not on position. If the first service
            // gives no entry, the second is still written without a leading comma.
            if (write_entry(out, s, written > 0))
                written++;
            after_entry(s);
        }
        // When the limit is reached exactly at the last service, next equals the size and the tail
        // goes out in this same piece.
        if (next < listed.size())
            return true;
        out.put("],\n\"ErrorMessages\" : ");
        write_tail(out);
        return false;
    }

protected:
    // Writes the entry of s after ", " when others came before it; false
    // when s gives none.
    virtual bool write_entry(JSONWriter& out, QuillonService* s, bool after_another) = 0;
    virtual void after_entry(QuillonService*) {}
    // The members after the entries, from the value of "ErrorMessages".
    virtual void write_tail(JSONWriter& out) = 0;

    // Holds the chosen services as plain pointers. As a member it stays registered for as long as
    // the listing lives, so removals between pieces reach it.
    QuillonService::Selection selection;
    // Filled by the constructors and sometimes by write_entry, and written in the tail, after the
    // last service has been handled.
    VList errors;
    // Counts entries over all pieces. It decides both the separator and the exit code, so it goes
    // up only when write_entry returned true.
    size_t written = 0;

private:
    size_t next = 0;
    bool begun = false;
};

// "-display" and "-state": the services' entries, their messages, the
// controller attribute and the remote controllers of the listed services.
class ControlledListing : public ServiceListing {
protected:
    // The controllers are gathered while the entries go by, because the tail that lists them may
    // be written in a later call. A service that was removed in between is skipped before this and
    // adds nothing.
    void after_entry(QuillonService* s) override { controllers.add(s); }
    // Starts right after the "ErrorMessages" key and must close the outer object. The exit code is
    // 0 as soon as one entry has been written, even if there are messages.
    void write_tail(JSONWriter& out) override
    {
        out.array(&errors, 0);
        out.put(",\n\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n\"ControllerClusters\" : ");
        controllers.write(out);
        out.put(",\n\"ExitCode\" : ");
        out.integer(written > 0 ? 0 : 1);
        out.put('}');
    }

    QuillonService::RemoteControllers controllers;
};

// "-display": each service with all its shown attributes.
class DisplayListing : public ControlledListing {
public:
    // The names are resolved here, once. The base class members are already constructed at this
    // point, so the selection and the messages can be filled directly.
    DisplayListing(NVList* names, bool all_attributes) : all(all_attributes)
    {
        select_services(names, &errors, selection.services);
    }

protected:
    bool write_entry(JSONWriter& out, QuillonService* s, bool after_another) override
    {
        // The separator is left to the service, which alone knows whether it will write an entry
        // at all.
        return s->write_display_attribs(out, all, after_another);
    }

private:
    bool all;
};

// "-state": each service's name and state.
class StateListing : public ControlledListing {
public:
    explicit StateListing(NVList* names) { select_services(names, &errors, selection.services); }

protected:
    // Gives an entry for every service it is handed. For a service "pay" in state 2, the entry
    // holds "Name" : "pay" and "AvailabilityStatus" : 2.
    bool write_entry(JSONWriter& out, QuillonService* s, bool after_another) override
    {
        if (after_another)
            out.put(", ", 2);
        out.put("{\"Name\" : ");
        out.quoted(s->name());
        out.put(",\n\"AvailabilityStatus\" : ");
        out.integer(s->get_state());
        out.put('}');
        return true;
    }
};

// "-grpdep": the services that have links, each with its links as stored.
class LinkListing : public ServiceListing {
public:
    // Only a null list means every service here; an empty list selects none. The difference is
    // kept in all, since it also decides which message is given when links are missing.
    explicit LinkListing(NVList* names) : all(names == nullptr)
    {
        if (all) {
            VList* every = QuillonService::get_quillon_services();
            for (VElem* v = every != nullptr ? every->head() : nullptr; v != nullptr; v = v->next())
                selection.services.push_back(static_cast<QuillonService*>(v->getobject()));
            return;
        }
        for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
            QuillonService* s = QuillonService::find(n->name());
            if (s != nullptr)
                selection.services.push_back(s);
            else
                add_message(&errors, false, 40242, NOT_EXIST, n->name());
        }
    }

protected:
    bool write_entry(JSONWriter& out, QuillonService* s, bool after_another) override
    {
        // The returned list belongs to this method and is deleted after the links are written.
        // Null means that the service has no links.
        VList* links = s->get_dependencies();
        if (links == nullptr) {
            // A service asked for by name gets its own message. In a listing of all services it is
            // passed over in silence, and the tail adds a single message if none had links.
            if (!all)
                add_message(&errors, false, 40230, "No Service Group dependencies are configured for Quillon Service %s",
                            s->name());
            return false;
        }
        if (after_another)
            out.put(", ", 2);
        out.put("{\"Name\" : ");
        out.quoted(s->name());
        out.put(",\n\"Dependencies\" : [");
        // A separate flag is needed because links without attributes are skipped, so the first
        // link in the list may not be the first one written.
        bool first = true;
        for (VElem* l = links->head(); l != nullptr; l = l->next()) {
            NVList* attrs = static_cast<Dependency*>(l->getobject())->attributes();
            if (attrs == nullptr)
                continue;
            if (!first)
                out.put(", ", 2);
            first = false;
            out.object(attrs, 0);
        }
        out.put("]}", 2);
        delete links;
        return true;
    }
    void write_tail(JSONWriter& out) override
    {
        // This has to come before the errors are written out on the next step, or the message
        // would be missing from the reply.
        if (all && written == 0)
            add_message(&errors, false, 40231, "No Service Group dependencies are configured");
        out.array(&errors, 0);
        out.put(",\n\"ExitCode\" : ");
        out.integer(written > 0 ? 0 : 1);
        out.put('}');
    }

private:
    bool all;
};

ServiceGroup* group_of(NVElem* e) { return QuillonService::member_group(e); }

}  // namespace

// ---- listing views ------------------------------------------------------------

ViewPieces* QuillonService::display_view(NVList* service_names, NVList* oper_options)
{
    // The names are looked up as the listing is built, while the attributes are read later, piece
    // by piece, so the reply shows each service as it is when its piece is written.
    return new DisplayListing(service_names, has_option(oper_options, "-all"));
}

ViewPieces* QuillonService::state_view(NVList* service_names) { return new StateListing(service_names); }

ViewPieces* QuillonService::dependency_view(NVList* service_names) { return new LinkListing(service_names); }

char* QuillonService::get_display_JSON(NVList* service_names, NVList* oper_options)
{
    return answer_in_pieces(nullptr, display_view(service_names, oper_options));
}

char* QuillonService::get_state_JSON(NVList* service_names)
{
    return answer_in_pieces(nullptr, state_view(service_names));
}

// Each object is a record with a string "ObjectName" and a list "AttributeNames". Elements of
// another shape are skipped without a message, whereas an unknown service gets one. A null list is
// answered with a single error and no entries.
char* QuillonService::get_value_JSON(VList* objects)
{
    if (objects == nullptr) {
        TAQErrorMsg msg;
        msg.format_err_msg(LOG_CATEGORY, 40259, "Object and attibute names are not specified");
        return msg.to_response_JSON(true);
    }
    NVList* reply = new NVList(false, false);
    VList* entries = new VList();
    VList* errors = new VList();
    // The lists are attached while still empty and filled through these pointers afterwards. From
    // here on the reply owns them, so nothing below frees them.
    reply->append("QuillonServices", entries, 0, nullptr, false);
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* on = o->getnvlist()->inquire("ObjectName", false);
        if (on == nullptr || on->vtype() != VTYPE_STR || on->getstr() == nullptr)
            continue;
        QuillonService* s = find(on->getstr());
        if (s == nullptr) {
            add_message(errors, false, 40242, NOT_EXIST, on->getstr());
            continue;
        }
        NVElem* wanted = o->getnvlist()->inquire("AttributeNames", false);
        if (wanted == nullptr || wanted->vtype() != VTYPE_VLIST || wanted->getvlist() == nullptr)
            continue;
        NVList* rec = record_named(s->name());
        for (VElem* n = wanted->getvlist()->head(); n != nullptr; n = n->next()) {
            if (n->vtype() != VTYPE_STR || n->getstr() == nullptr)
                continue;
            // An attribute that is not found is left out. If none is found, the record still goes
            // in with just its name, and the exit code is 0.
            NVElem* attr = s->get_stored_attribute(n->getstr());
            if (attr != nullptr)
                rec->append(attr->name(), attr->value(), nullptr, false);
        }
        entries->append(rec, (s8)0);
    }
    add_exit_code(reply, entries);
    return render(reply);
}

// Describes the groups of exactly one service. An unknown service still gets the full layout, with
// empty entries, one message and exit code 1.
char* QuillonService::get_grpstate_JSON(NVList* obj_names, NVList* options)
{
    NVList* reply = new NVList(false, false);
    VList* entries = new VList();
    VList* errors = new VList();
    reply->append("ServiceGroups", entries, 0, nullptr, false);
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    bool vmstate = has_option(options, "-vmstate");
    const char* name = single_name(obj_names);
    QuillonService* s = find(name);
    if (s == nullptr) {
        // name is null when no name or several were given; the empty text stands in for it because
        // a null must not reach the "%s".
        add_message(errors, false, 40242, NOT_EXIST, name != nullptr ? name : "");
    } else {
        NVList* groups = s->get_service_group_list();
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = group_of(e);
            if (g == nullptr)
                continue;
            NVList* rec = record_named(g->name());
            rec->append("State", g->get_state(), nullptr, false);
            rec->append("ClusterType", bo_strdup(g->get_cluster_type() != nullptr ? g->get_cluster_type() : ""), 0,
                        nullptr, false);
            if (vmstate) {
                VirtualMachine* vm = g->get_vm();
                const char* vm_name = vm != nullptr && vm->vm_name() != nullptr ? vm->vm_name() : "";
                rec->append("VMName", bo_strdup(vm != nullptr ? vm_name : ""), 0, nullptr, false);
                // The missing machine is tested first and gives 0. A machine of a local group is
                // reported as 4 without asking it, and for other groups the machine's own state is
                // used: a stored 2 is shown as 2.
                rec->append("VMState", vm == nullptr ? 0 : g->is_local_group() ? 4 : vm->get_state(), nullptr, false);
                const char* platform = vm != nullptr ? vm->plat() : nullptr;
                rec->append("Platform", bo_strdup(platform != nullptr ? platform : ""), 0, nullptr, false);
            }
            NVList* faulted = g->get_faulted_node_list();
            // The reply frees what it holds, so it gets a deep copy and the group keeps its own
            // list. The member is absent when there is no such list.
            if (faulted != nullptr)
                rec->append("FaultedNodeList", faulted->deep_dup(), 0, nullptr, false);
            entries->append(rec, (s8)0);
        }
    }
    VList* attrs = texts({"State", "FaultedNodeList"});
    if (vmstate)
        attrs->append(bo_strdup("VMState"), (s8)0);
    reply->append("ControllerAttributes", attrs, 0, nullptr, false);
    VList* controllers = new VList();
    reply->append("ControllerClusters", controllers, 0, nullptr, false);
    // Works from the finished entries, so it has to stay after the loop. The controllers list is
    // already part of the reply and is filled in place.
    ServiceGroup::add_controller_details(*controllers, *entries);
    add_exit_code(reply, entries);
    return render(reply);
}

// Walks the configured services and uses the given names as a filter. The reply therefore follows
// the configured order, and a name given twice does not repeat its entries. A null or empty list
// selects all services.
char* QuillonService::vminfo_json(NVList* zeblist, NVList* options)
{
    NVList* reply = new NVList(false, false);
    VList* entries = new VList();
    VList* errors = new VList();
    reply->append("QuillonServices", entries, 0, nullptr, false);
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    bool details = has_option(options, "-details");
    bool named = zeblist != nullptr && zeblist->count() > 0;
    if (zebservs == nullptr || zebservs->count() == 0)
        add_message(errors, false, 40241, "No Quillon Services are configured");
    // This pass only reports unknown names, which the walk over the services below would never
    // come across.
    for (NVElem* n = named ? zeblist->head() : nullptr; n != nullptr; n = n->next())
        if (find(n->name()) == nullptr)
            add_message(errors, false, 40242, NOT_EXIST, n->name());
    bool selected_any = false;
    for (VElem* v = zebservs != nullptr ? zebservs->head() : nullptr; v != nullptr; v = v->next()) {
        QuillonService* s = static_cast<QuillonService*>(v->getobject());
        if (named && zeblist->inquire(s->name(), false) == nullptr)
            continue;
        // Set before the groups are looked at, so it tells "service found but without machines"
        // from "no service matched". With only unknown names the message about missing machines is
        // not added.
        selected_any = true;
        NVList* groups = s->get_service_group_list();
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = group_of(e);
            VirtualMachine* vm = g != nullptr ? g->get_vm() : nullptr;
            if (vm == nullptr)
                continue;
            NVList* rec = record_named(s->name());
            rec->append("ServiceGroup", bo_strdup(g->name()), 0, nullptr, false);
            if (details)
                rec->append("ID", bo_strdup(g->get_id() != nullptr ? g->get_id() : ""), 0, nullptr, false);
            rec->append("VMName", bo_strdup(vm->vm_name() != nullptr ? vm->vm_name() : ""), 0, nullptr, false);
            if (details)
                rec->append("VMId", bo_strdup(vm->id() != nullptr ? vm->id() : ""), 0, nullptr, false);
            const char* platform = vm->plat();
            rec->append("VMType", bo_strdup(platform != nullptr ? platform : ""), 0, nullptr, false);
            rec->append("VMStart", g->is_vm_start() ? 1 : 0, nullptr, false);
            rec->append("VMStop", g->is_vm_stop() ? 1 : 0, nullptr, false);
            entries->append(rec, (s8)0);
        }
    }
    if (selected_any && entries->count() == 0)
        add_message(errors, false, 40273, "No VirtualMachines are configured for VM start stop");
    add_exit_code(reply, entries);
    return render(reply);
}

// ---- plan and relation views --------------------------------------------------

namespace {

// One "-showplan" entry; startable turns false for a group that cannot come
// online because its counterpart is online on the remote cluster.
NVList* plan_entry(ServiceGroup* g, bool all_global, bool& startable)
{
    NVList* rec = record_named(g->name());
    // A null can writes "Global" alone: with no verdict, "CanBeOnline" and "Reason" are left out,
    // not filled with a guess.
    auto verdict = [rec](const char* global, const char* can, const std::string& reason) {
        rec->append("Global", bo_strdup(global), 0, nullptr, false);
        if (can == nullptr)
            return;
        rec->append("CanBeOnline", bo_strdup(can), 0, nullptr, false);
        rec->append("Reason", bo_strdup(reason.c_str()), 0, nullptr, false);
    };
    // Affects only the reason text of the two cases that follow. The verdict is "Yes" in both,
    // whether the group is online or not.
    bool online = (g->get_state() & SERVICE_GROUP_STATE_ONLINE) != 0;
    if (g->get_global_flag() == 0) {
        verdict("No", "Yes", online ? "Already online." : "Non global service group");
        return rec;
    }
    if (g->get_local_clus_sg_authority() == 1) {
        verdict("Yes", "Yes", online ? "Already online." : "Service group has authority.");
        return rec;
    }
    const char* remote = g->get_remote_cluster_name();
    if (remote == nullptr) {
        verdict("Yes", nullptr, "");
        return rec;
    }
    std::string r = remote;
    s32 sg_state = g->get_remote_cluster_sg_state();
    // The cluster state is tested before the group state, so a remote group last seen as online
    // does not count once its cluster state is 0. With the cluster up, 0 and 3 give "Yes", 1 gives
    // "No", and other values give no verdict.
    if (g->get_remote_clus_state() == 0)
        verdict("Yes", "Yes", "Remote cluster " + r + " faulted. -force option will be used to online the group.");
    else if (sg_state == 0)
        verdict("Yes", "Yes", "Offline on remote cluster " + r + ".");
    else if (sg_state == 3)
        verdict("Yes", "Yes", "Faulted on remote cluster " + r + ". -force option will be used to online the group.");
    else if (sg_state == 1) {
        // Nothing in this function sets the flag back to true, so one such group among several
        // decides the summary of the whole plan.
        startable = false;
        verdict("Yes", "No",
                all_global ? "Online on remote cluster " + r + ". -switch option will be used to switch global service group."
                           : "Online on remote cluster " + r + ". At least one service group in " +
                                 QuillonService::class_label() + " is not global.");
    } else
        verdict("Yes", nullptr, "");
    return rec;
}

}  // namespace

// There are three outcomes. If another cluster is the controller, the reply names that controller
// and has no entries; an unknown service gives an error message; otherwise the plan is made here,
// also when no controller is set. The exit code is 0 in all three.
char* QuillonService::get_showplan_JSON(NVList* obj_names)
{
    NVList* reply = new NVList(false, false);
    VList* errors = new VList();
    VList* entries = new VList();
    const char* name = single_name(obj_names);
    QuillonService* s = find(name);
    const char* local = local_cluster_name();
    const char* ctrl = s != nullptr ? s->get_controller_cluster() : nullptr;
    if (s != nullptr && ctrl != nullptr && (local == nullptr || std::strcmp(ctrl, local) != 0)) {
        // add_controller_details works on a list of records, so the one service is wrapped in a
        // short-lived list for it.
        VList svc;
        svc.append(record_named(s->name()), (s8)0);
        VList* controllers = new VList();
        add_controller_details(*controllers, svc);
        reply->append("ControllerClusters", controllers, 0, nullptr, false);
    } else if (s == nullptr) {
        add_message(errors, false, 40242, NOT_EXIST, name != nullptr ? name : "");
    } else {
        NVList* groups = s->get_service_group_list();
        // Needs a pass of its own, because the reason given for the very first group may already
        // depend on whether a later one is not global.
        bool all_global = true;
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = group_of(e);
            if (g != nullptr && g->get_global_flag() == 0)
                all_global = false;
        }
        bool startable = true;
        for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
            ServiceGroup* g = group_of(e);
            if (g != nullptr)
                entries->append(plan_entry(g, all_global, startable), (s8)0);
        }
        // The online state takes precedence over startable. It is compared as a whole here, so
        // online combined with further bits falls through to the other two texts.
        const char* summary = s->get_state() == zeb_online ? "%s %s already online."
                              : startable                  ? "%s %s can be started."
                                                           : "%s %s cannot be started.";
        // Sent as a success message even when the service cannot be started: the request was for
        // the plan, and the plan was made.
        add_message(errors, true, 40234, summary, class_label(), s->name());
    }
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    reply->append("ExitCode", 0, nullptr, false);
    reply->append("ServiceGroups", entries, 0, nullptr, false);
    return render(reply);
}

char* QuillonService::get_dependency_JSON(NVList* service_names)
{
    return answer_in_pieces(nullptr, dependency_view(service_names));
}

// ---- selections kept over several passes ----------------------------------------

std::vector<QuillonService::Selection*> QuillonService::Selection::open;

// Registers the object's own address, so a selection must stay where it was constructed until its
// destructor takes the address out again.
QuillonService::Selection::Selection() { open.push_back(this); }

QuillonService::Selection::~Selection()
{
    for (auto it = open.begin(); it != open.end(); ++it)
        if (*it == this) {
            // Erasing invalidates the iterator, so the loop has to end here. An object is
            // registered once, so there is nothing more to find.
            open.erase(it);
            break;
        }
}

// Notes the address in every open selection, whether or not it lists the service. The service
// itself is not read.
void QuillonService::Selection::forget(const QuillonService* s)
{
    for (Selection* sel : open)
        sel->removed.insert(s);
}

char* QuillonService::get_globalclus_JSON(NVList* obj_names)
{
    NVList* reply = new NVList(false, false);
    VList* errors = new VList();
    VList* entries = new VList();
    const char* name = single_name(obj_names);
    QuillonService* s = find(name);
    if (s == nullptr)
        add_message(errors, false, 40242, NOT_EXIST, name != nullptr ? name : "");
    NVList* groups = s != nullptr ? s->get_service_group_list() : nullptr;
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = group_of(e);
        // Groups whose global flag is 0 are left out, as are those whose cluster is not known
        // here; neither gives a message.
        Cluster* c = g != nullptr && g->get_global_flag() != 0 ? Cluster::find_by_name(g->cluster_name()) : nullptr;
        if (c == nullptr)
            continue;
        NVList* rec = record_named(c->name());
        VList* addrs = new VList();
        NVList* listed = c->get_cluster_addresses();
        // The listed address is used only when the virtual address is available and the list has
        // exactly one element. With two listed addresses, or none, the last working address is
        // given.
        if (c->is_cluster_vip_available() && listed != nullptr && listed->count() == 1)
            addrs->append(bo_strdup(listed->head()->name()), (s8)0);
        else
            addrs->append(bo_strdup(c->get_lastworking_ipaddr()), (s8)0);
        rec->append("ClusterAddresses", addrs, 0, nullptr, false);
        // There is one record per group, not per cluster: two groups of the same cluster give two
        // records with the same addresses.
        rec->append("ObjectNames", texts({g->name()}), 0, nullptr, false);
        entries->append(rec, (s8)0);
    }
    // The member is left out altogether when there are no entries. The list then never came to
    // belong to the reply, so it has to be freed here.
    if (entries->count() > 0)
        reply->append("GLOBAL_CLUSTERS", entries, 0, nullptr, false);
    else
        delete entries;
    reply->append("ErrorMessages", errors, 0, nullptr, false);
    return render(reply);
}
