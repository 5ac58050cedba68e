// Working on a daemon's reply: parsing it, fetching what only the controller
// clusters know, and re-sending the request to controller and global
// clusters, merging their answers into the same reply.
#include <strings.h>

#include <cstring>
#include <string>

#include "Cluster.h"
#include "CommandLayer.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "NVList.h"
#include "TAQErrorMsg.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"

namespace {

// Start value for combining exit codes with AND: its low 16 bits are all set, so the first code
// from 0 to 65535 passes through unchanged, as in 65535 & 4 = 4.
const s32 NO_EXIT_CODE = 65535;

// Accepts a null object, so the typed lookups below can be chained on a failed lookup or an
// unparsed answer without a check at each step.
NVElem* member(NVList* obj, const char* name) { return obj != nullptr ? obj->inquire(name, false) : nullptr; }

VList* array_member(NVList* obj, const char* name)
{
    NVElem* e = member(obj, name);
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

NVList* object_member(NVList* obj, const char* name)
{
    NVElem* e = member(obj, name);
    return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}

const char* string_member(NVList* obj, const char* name)
{
    NVElem* e = member(obj, name);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

NVList* as_object(VElem* e) { return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr; }

// The reply's array member, created empty when it is not an array.
VList* ensure_array(NVList* reply, const char* name)
{
    // A member of another type under this name is removed first, since callers append to the
    // result without checking it. The returned pointer is the array now in the reply, so filling
    // it changes the reply directly.
    VList* a = array_member(reply, name);
    if (a != nullptr)
        return a;
    reply->remove(name);
    a = new VList();
    reply->append(name, a, 0, nullptr, false);
    return a;
}

void append_message(VList* errors, const TAQErrorMsg& m)
{
    NVList* attrs = m.attribute_list();
    if (attrs != nullptr)
        errors->append(attrs, (s8)0);
}

void add_error(VList* errors, s32 id, const char* text)
{
    TAQErrorMsg m;
    m.format_err_msg(25, id, "%s", text);
    append_message(errors, m);
}

// "Failed to get a, b for x, y. reason"
void append_ctrl_error(VList* attrs, VList* names, const char* reason, VList* errors, s32 id)
{
    std::string text = "Failed to get ";
    for (VElem* e = attrs->head(); e != nullptr; e = e->next())
        if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
            text += std::string(e->getstr()) + (e->next() != nullptr ? ", " : "");
    text += " for ";
    for (VElem* e = names->head(); e != nullptr; e = e->next())
        if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
            text += std::string(e->getstr()) + (e->next() != nullptr ? ", " : "");
    text += ". ";
    text += reason;
    add_error(errors, id, text.c_str());
}

// A controller entry's non-empty "ClusterAddresses" and "ObjectNames".
bool entry_lists(NVList* entry, VList*& addrs, VList*& names)
{
    // On true both lists have at least one element, which is why callers use addrs->head() without
    // a null check. On false either pointer may be null.
    addrs = array_member(entry, "ClusterAddresses");
    names = array_member(entry, "ObjectNames");
    return addrs != nullptr && names != nullptr && addrs->count() > 0 && names->count() > 0;
}

// The cluster whose daemon must answer for an entry: the uuid the entry
// gives, else the registered cluster of that name, else any cluster of the
// business-services domain.
const char* entry_peer(NVList* entry)
{
    const char* uuid = string_member(entry, "ClusterUUID");
    if (uuid != nullptr && uuid[0] != '\0')
        return uuid;
    Cluster* c = Cluster::find_by_name(string_member(entry, "Name"));
    return c != nullptr ? c->get_uuid() : nullptr;
}

// Copies the controller's values of attrs into the local objects of the same name.
void merge_ctrl_values(VList* local, VList* remote, VList* attrs, const char* name_attr)
{
    // Names are compared without regard to case, and the inner loop does not stop at the first
    // match, so local objects sharing a name all get the values. An attribute the controller did
    // not send leaves the local one as it was.
    for (VElem* r = remote->head(); r != nullptr; r = r->next()) {
        NVList* robj = as_object(r);
        const char* rname = string_member(robj, name_attr);
        if (rname == nullptr)
            continue;
        for (VElem* l = local->head(); l != nullptr; l = l->next()) {
            NVList* lobj = as_object(l);
            const char* lname = string_member(lobj, name_attr);
            if (lname == nullptr || strcasecmp(lname, rname) != 0)
                continue;
            for (VElem* a = attrs->head(); a != nullptr; a = a->next()) {
                if (a->vtype() != VTYPE_STR || a->getstr() == nullptr)
                    continue;
                NVElem* value = member(robj, a->getstr());
                if (value == nullptr)
                    continue;
                NVElem* mine = member(lobj, a->getstr());
                if (mine != nullptr)
                    mine->set(value->value());
                else
                    lobj->append(a->getstr(), value->value(), nullptr, false);
            }
        }
    }
}

// A cluster that was to be asked gave no usable reply: the program must not
// exit as if it had.
void mark_failed(NVList* reply)
{
    // Sets the lowest bit and keeps the others: 0 becomes 1, 4 becomes 5, and a missing code
    // becomes 1. A code that is not an s32 is left alone.
    NVElem* ec = member(reply, "ExitCode");
    if (ec == nullptr)
        reply->append("ExitCode", (s32)1, nullptr, false);
    else if (ec->vtype() == VTYPE_S32)
        ec->set(ec->gets32() | 1);
}

// Moves every element of from to the end of to.
void move_elements(VList* from, VList* to)
{
    // The value is handed to the target before its old element is deleted. The loop relies on that
    // delete to unlink the element, which brings the next one to the head.
    while (from->head() != nullptr) {
        VElem* e = from->head();
        to->append(e->value());
        delete e;
    }
}

}  // namespace

NVList* msg_to_nvlist(ZEBMsgStruct* msg)
{
    if (msg == nullptr || msg->getnwmessage() == nullptr)
        return nullptr;
    // The parser gets its own writable copy, so the message text stays intact for
    // command_reply_text() and the message can be deleted while the parsed list is still in use.
    size_t n = std::strlen(msg->getnwmessage());
    char* copy = new char[n + 1];
    std::memcpy(copy, msg->getnwmessage(), n + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe) || !parser.input_complete())
        return nullptr;
    VList* values = extractor.extract_data();
    if (values == nullptr)
        return nullptr;
    NVList* result = nullptr;
    // One object at the top level is required: a bare array, or two objects in a row, gives null.
    if (values->count() == 1 && values->head()->vtype() == VTYPE_NVLIST) {
        result = values->head()->getnvlist();
        // Must come before the delete below, which would otherwise destroy the object being
        // returned. From here on the caller owns it.
        values->head()->set_ref(1);  // the list no longer owns it
    }
    delete values;
    return result;
}

s32 get_exit_code(NVList* reply)
{
    // A reply without a usable code counts as a failure, and so does a null reply.
    NVElem* e = member(reply, "ExitCode");
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 1;
}

// Asks each listed controller cluster for the attributes the local daemon could not supply and
// writes the answers into the objects of obj_collection. A failure at one cluster adds a message
// and sets the failure bit, then the loop goes on, so values from the other clusters still arrive.
void fetch_ctrl_attr_values(NVList* reply, const char* obj_type, const char* obj_collection, const char* obj_name_attr,
                            VList* oper_opts)
{
    if (reply == nullptr || obj_type == nullptr || obj_collection == nullptr || obj_name_attr == nullptr)
        return;
    VList* attrs = array_member(reply, "ControllerAttributes");
    VList* ctrls = array_member(reply, "ControllerClusters");
    if (attrs == nullptr || ctrls == nullptr)
        return;
    // Created even when there is nothing to fetch, so the reply has an "ErrorMessages" array once
    // both controller members are arrays.
    VList* errors = ensure_array(reply, "ErrorMessages");
    if (attrs->count() == 0 || ctrls->count() == 0)
        return;
    VList* local = array_member(reply, obj_collection);
    if (local == nullptr)
        return;
    for (VElem* c = ctrls->head(); c != nullptr; c = c->next()) {
        NVList* entry = as_object(c);
        VList *addrs = nullptr, *names = nullptr;
        if (entry == nullptr || !entry_lists(entry, addrs, names))
            continue;
        ZEBOperation* op = ZEBOperation::create("-value", obj_type);
        // One request covers all objects of this cluster, each asking for the same attribute list.
        // With two objects and three attributes that is one message, not six.
        for (VElem* n = names->head(); n != nullptr && op != nullptr; n = n->next()) {
            if (n->vtype() != VTYPE_STR || n->getstr() == nullptr)
                continue;
            op->add_object(n->getstr());
            op->add_object_attribute_names(n->getstr(), attrs);
        }
        // Stays null both when the operation could not be created and when it could not be turned
        // into text, so one check below handles both.
        char* text = nullptr;
        if (op != nullptr) {
            op->set_cli_operation(true);
            if (oper_opts != nullptr)
                op->add_oper_options(oper_opts);
            text = op->to_JSON();
            delete op;
        }
        if (text == nullptr) {
            append_ctrl_error(attrs, names, "Error creating Request.", errors, 30301);
            mark_failed(reply);
            continue;
        }
        VElem* first = addrs->head();
        if (first->vtype() != VTYPE_STR || first->getstr() == nullptr) {
            delete[] text;
            continue;
        }
        // Only the first address is tried, and the answer must come from the cluster entry_peer()
        // names.
        ZEBMsgStruct* answer_msg = do_command_to(text, first->getstr(), entry_peer(entry));
        delete[] text;
        if (answer_msg == nullptr) {
            append_ctrl_error(attrs, names, "Error connecting to remote cluster.", errors, 30901);
            mark_failed(reply);
            continue;
        }
        NVList* answer = msg_to_nvlist(answer_msg);
        delete answer_msg;
        VList* remote = array_member(answer, obj_collection);
        // Also reached when the answer did not parse, because array_member() returns null for a
        // null object.
        if (remote == nullptr) {
            append_ctrl_error(attrs, names, "Invalid response.", errors, 30902);
            mark_failed(reply);
        } else {
            merge_ctrl_values(local, remote, attrs, obj_name_attr);
        }
        delete answer;
    }
}

namespace {

struct Redirect {
    const char* list_key;
    bool controller;  // the controller redirection: options, task context, 30904, exit code
    bool append_err;
};

// Sends the same operation to each cluster listed under how.list_key and merges the answers into
// reply. Without that array the reply stays untouched, exit code included. Clusters are asked one
// after the other, and a failing one does not stop the rest.
void redirect(NVList* reply, const char* oper_type, const char* obj_type, const char* obj_collection, const Redirect& how)
{
    if (reply == nullptr || obj_type == nullptr || oper_type == nullptr)
        return;
    VList* ctrls = array_member(reply, how.list_key);
    if (ctrls == nullptr)
        return;
    VList* opts = how.controller ? array_member(reply, "ControllerOperationOptions") : nullptr;
    NVList* task_ctx = how.controller ? object_member(reply, "ControllerTaskContext") : nullptr;
    // Both arrays are made ready before the loop, so results and errors of all clusters are added
    // to the ones the local daemon already gave.
    VList* local = obj_collection != nullptr ? ensure_array(reply, obj_collection) : nullptr;
    VList* errors = ensure_array(reply, "ErrorMessages");
    NVElem* ec = member(reply, "ExitCode");
    // Starts from the local daemon's code when there is one, so that code takes part in the
    // combination below.
    s32 exit_code = ec != nullptr && ec->vtype() == VTYPE_S32 ? ec->gets32() : NO_EXIT_CODE;
    bool lost = false;  // a cluster gave no usable reply

    for (VElem* c = ctrls->head(); c != nullptr; c = c->next()) {
        NVList* entry = as_object(c);
        VList *addrs = nullptr, *names = nullptr;
        if (entry == nullptr || !entry_lists(entry, addrs, names))
            continue;
        char* text = nullptr;
        if (how.controller) {
            // Built anew for each cluster with copied strings, because opts belongs to the reply
            // and is read again for the next entry. It lives until the end of this block, by which
            // time the request text is finished.
            VList options;
            for (VElem* o = opts != nullptr ? opts->head() : nullptr; o != nullptr; o = o->next())
                if (o->vtype() == VTYPE_STR && o->getstr() != nullptr)
                    options.append(bo_strdup(o->getstr()), (s8)0);
            ZEBOperation* op =
                get_operation(true, oper_type, obj_type, names, opts != nullptr ? &options : nullptr, nullptr, nullptr);
            if (op != nullptr) {
                // The operation gets its own deep copy, so deleting it leaves the reply's task
                // context intact for the next cluster.
                if (task_ctx != nullptr)
                    op->set_task_context(task_ctx->deep_dup());
                text = op->to_JSON();
                delete op;
            }
        } else {
            // The global redirection carries the object names but neither options nor a task
            // context.
            text = get_operation_JSON(true, oper_type, obj_type, names, nullptr, nullptr, nullptr);
        }
        // This and the next three failures share one message number and differ in text. Each sets
        // lost, which is applied to the exit code after the loop.
        if (text == nullptr) {
            add_error(errors, 40230, "Error creating request for remote cluster");
            lost = true;
            continue;
        }
        VElem* first = addrs->head();
        if (first->vtype() != VTYPE_STR || first->getstr() == nullptr) {
            delete[] text;
            add_error(errors, 40230, "ClusterAddress not configured for remote cluster");
            lost = true;
            continue;
        }
        ZEBMsgStruct* answer_msg = do_command_to(text, first->getstr(), entry_peer(entry));
        delete[] text;
        if (answer_msg == nullptr) {
            add_error(errors, 40230, "Error connecting to remote cluster");
            lost = true;
            continue;
        }
        NVList* answer = msg_to_nvlist(answer_msg);
        delete answer_msg;
        if (answer == nullptr) {
            add_error(errors, 40230, "Invalid response from remote cluster");
            lost = true;
            continue;
        }
        // The redirection is not followed a second time, which keeps two clusters that name each
        // other from passing the request back and forth. The user is told which cluster to turn to
        // instead.
        VList* further = how.controller ? array_member(answer, "ControllerClusters") : nullptr;
        if (further != nullptr && further->count() > 0) {
            // That cluster does not control the service either.
            const char* name = string_member(as_object(further->head()), "Name");
            if (name != nullptr) {
                // The message is formatted before answer is deleted, because name points into it.
                TAQErrorMsg m;
                m.format_err_msg(25, 30904,
                                 "Can't perform the operation, retry after sometime or perform the operation from "
                                 "cluster[%s]",
                                 name);
                append_message(errors, m);
                // Fills in a failure only while no code is known; a code from the local daemon or
                // an earlier cluster stays.
                if (exit_code == NO_EXIT_CODE)
                    exit_code = 1;
            }
            delete answer;
            continue;
        }
        // Elements are moved out while answer still exists; the delete at the end of the loop then
        // removes what is left of it.
        VList* theirs = obj_collection != nullptr ? array_member(answer, obj_collection) : nullptr;
        if (local != nullptr && theirs != nullptr)
            move_elements(theirs, local);
        VList* their_errors = array_member(answer, "ErrorMessages");
        if (how.append_err && their_errors != nullptr)
            move_elements(their_errors, errors);
        NVElem* their_ec = member(answer, "ExitCode");
        // AND keeps the bits that all codes share: 3 & 1 gives 1, while 4 & 1 gives 0. A single 0
        // therefore makes the combined code 0, whatever the other clusters reported.
        if (how.controller && their_ec != nullptr && their_ec->vtype() == VTYPE_S32)
            exit_code &= their_ec->gets32();
        delete answer;
    }
    // The combined code replaces the local one. The global redirection skips this, so there the
    // local code changes only when a cluster was lost.
    if (how.controller) {
        NVElem* out = member(reply, "ExitCode");
        if (out != nullptr)
            out->set(exit_code);
        else
            reply->append("ExitCode", exit_code, nullptr, false);
    }
    // Has to follow the write above, which would overwrite the failure bit. With one cluster
    // answering 0 and another unreachable, the combined 0 becomes 1.
    if (lost)
        mark_failed(reply);
}

}  // namespace

void redirect_to_controller(NVList* reply, const char* oper_type, const char* obj_type, const char* obj_collection,
                            bool append_err)
{
    // append_err lets the caller choose whether the controllers' own error messages are moved into
    // the reply; their exit codes are combined either way.
    redirect(reply, oper_type, obj_type, obj_collection, Redirect{"ControllerClusters", true, append_err});
}

void redirect_to_global_cluster(NVList* reply, const char* oper_type, const char* obj_type, const char* obj_collection)
{
    // Errors from the global clusters are always taken over, since their exit codes are not.
    redirect(reply, oper_type, obj_type, obj_collection, Redirect{"GLOBAL_CLUSTERS", false, true});
}
