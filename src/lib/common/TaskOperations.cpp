// The handler of ObjectType "Task": acknowledgement at intake, the subtask
// updates and rejections, and the four views.
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "Host.h"
#include "HostConfig.h"
#include "Log.h"
#include "OperationSource.h"
#include "PeerPost.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"

namespace {

const char* const DROPPED_FOREIGN =
    "Dropped '%s' for subtask %d of task %s: its object '%s' is not on the sending cluster '%s'.";

// Makes the JSON text of an answer with one message. arg stands for the single %s of fmt, so it
// may be left out only where fmt has none.
char* reply(bool success, bool exit_code, s32 id, const char* fmt, const char* arg = nullptr)
{
    TAQErrorMsg msg;
    if (success)
        msg.format_success_msg(LOG_CATEGORY, id, fmt, arg);
    else
        msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
    return msg.to_response_JSON(exit_code);
}

bool is(const char* op_type, int arg) { return std::strcmp(op_type, argname(arg)) == 0; }

bool has_option(NVList* options, int arg) { return options != nullptr && options->inquire(argname(arg), false) != nullptr; }

// Null stands alike for a missing record, a missing member and a member that is not a text, so
// callers can pass an element that turned out not to be a record without testing it first.
const char* text_of(NVList* rec, const char* name)
{
    NVElem* e = rec != nullptr ? rec->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// The attribute entries of an update or rejection object; none unless the
// object has a text "ObjectName" and an "Attributes" list.
VList* attributes_of(VElem* v, const char*& task_id)
{
    NVList* rec = v->vtype() == VTYPE_NVLIST ? v->getnvlist() : nullptr;
    // Set before the list is checked, so task_id can hold a text although null is returned;
    // callers go by the returned list.
    task_id = text_of(rec, "ObjectName");
    NVElem* attrs = rec != nullptr ? rec->inquire("Attributes", false) : nullptr;
    if (task_id == nullptr || attrs == nullptr || attrs->vtype() != VTYPE_VLIST)
        return nullptr;
    return attrs->getvlist();
}

// The values of one object's {"AttributeName", "Value"} entries; entries
// without a name, or with a value of another type, are passed over.
struct SubtaskUpdate {
    // In both numbers -1 means that the entries gave none. An id of -1 fails the test for a
    // positive id in update_subtasks(), and an exit code of -1 leaves the subtask's exit code and
    // state alone.
    s32 subtask_id = -1;
    s32 exit_code = -1;
    // These are plain pointers obtained from the entries, and nothing here frees them, so an
    // object of this struct must not outlive the list it was built from.
    const char* command = nullptr;
    const char* out_str = nullptr;
    const char* err_str = nullptr;
    const char* msg_str = nullptr;
    const char* source_cluster = nullptr;

    explicit SubtaskUpdate(VList* entries)
    {
        for (VElem* a = entries != nullptr ? entries->head() : nullptr; a != nullptr; a = a->next()) {
            NVList* entry = a->vtype() == VTYPE_NVLIST ? a->getnvlist() : nullptr;
            const char* name = text_of(entry, "AttributeName");
            NVElem* value = entry != nullptr ? entry->inquire("Value", false) : nullptr;
            if (name == nullptr || value == nullptr)
                continue;
            // A name counts only together with its type: "SubtaskId" sent as a text ends up in
            // unused, and "Command" sent as a number is ignored. When a name comes twice, the
            // later entry wins.
            if (value->vtype() == VTYPE_S32) {
                if (std::strcmp(name, "SubtaskId") == 0)
                    subtask_id = value->gets32();
                else if (std::strcmp(name, "ExitCode") == 0)
                    exit_code = value->gets32();
            } else if (value->vtype() == VTYPE_STR) {
                const char*& slot = std::strcmp(name, "Command") == 0         ? command
                                    : std::strcmp(name, "OutStr") == 0        ? out_str
                                    : std::strcmp(name, "ErrStr") == 0        ? err_str
                                    : std::strcmp(name, "MsgStr") == 0        ? msg_str
                                    : std::strcmp(name, "SourceCluster") == 0 ? source_cluster
                                                                              : unused;
                slot = value->getstr();
            }
        }
    }

private:
    const char* unused = nullptr;
};

// The cluster on which the subtask's object lies: the cluster part of a
// group's name, or the cluster of the node that runs in the machine.
std::string owning_cluster(Subtask* st)
{
    // A machine is traced by its id through its host to the cluster. If one of these links is
    // missing the result is empty, which may_act_on() takes as a refusal for a peer.
    const char* type = st->get_object_type();
    if (type != nullptr && std::strcmp(type, "VirtualMachine") == 0) {
        VirtualMachine* vm = VirtualMachine::find(st->get_object_id());
        Cluster* c = vm != nullptr && vm->get_host() != nullptr ? vm->get_host()->get_cluster() : nullptr;
        return c != nullptr && c->name() != nullptr ? c->name() : "";
    }
    // For example "east:web" gives "east", and a name without a colon gives the empty text.
    const char* name = st->get_object_name();
    const char* colon = name != nullptr ? std::strchr(name, ':') : nullptr;
    return colon != nullptr ? std::string(name, (size_t)(colon - name)) : "";
}

// A peer reports on or refuses only the subtasks of its own objects; this
// host's scripts and programs may report on any.
bool may_act_on(Subtask* st, const OperationSource& source, Cluster* sender, const char* op_name, const char* task_id)
{
    if (source.local_host)
        return true;
    const char* from = sender != nullptr ? sender->name() : nullptr;
    // An unknown sender or an unknown owner is refused; two unknowns must not count as a match.
    std::string owner = owning_cluster(st);
    if (from != nullptr && !owner.empty() && owner == from)
        return true;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40988, DROPPED_FOREIGN, op_name, st->get_subtask_id(), task_id,
            st->get_object_name() != nullptr ? st->get_object_name() : "", from != nullptr ? from : "unknown");
    return false;
}

// Sends one update object on to the cluster that owns its task.
void forward_update(const char* task_id, NVList* rec, const SubtaskUpdate& u)
{
    Cluster* target = Cluster::find_by_name(u.source_cluster);
    if (target == nullptr)
        return;
    ZEBOperation* op = ZEBOperation::create(argname(ARG_UPDATE_SUBTASKS), "Task");
    stamp_source(op, true);
    op->add_object(task_id);
    NVList* out = op->get_object(task_id);
    // The list is moved, not copied: it leaves the received record and goes to the new operation,
    // so the record has no attributes afterwards.
    NVElem* attrs = rec->detach_nvelem("Attributes", false);
    if (out != nullptr && attrs != nullptr)
        out->attach_nvelem(attrs, false, false);
    else
        delete attrs;
    // A failure is also handed to the local service groups, before the send, so this does not
    // depend on the peer being reached.
    if (u.exit_code != -1 && u.exit_code != 0)
        ServiceGroup::peer_subtask_failed(task_id, u.subtask_id);
    if (!post_operation(op, target->get_uuid(), nullptr, false))
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40508, "Sending update for subtask %d of task %s to Cluster %s failed",
                u.subtask_id, task_id, u.source_cluster);
    delete op;
}

// Stores what the update carries and joins the texts to one progress line: command "ls" with
// output "ok" gives both with a break tag between them, and output alone gives "ok".
void apply_update(Subtask* st, const SubtaskUpdate& u)
{
    std::string line;
    if (u.command != nullptr) {
        st->set_command_str(u.command);
        line = u.command;
    }
    for (const char* part : {u.out_str, u.err_str}) {
        if (part == nullptr)
            continue;
        if (part == u.out_str)
            st->set_out_str(part);
        else
            st->set_err_str(part);
        if (!line.empty())
            line += "<br>";
        line += part;
    }
    // Written before the exit code is handled, since failing the subtask may end its task.
    if (!line.empty())
        st->get_task()->add_progress_message("%s", line.c_str());
    if (u.exit_code != -1) {
        st->set_exit_code(u.exit_code);
        if (u.exit_code != 0)
            st->failed();
    }
}

// An update that names no "SourceCluster" is taken as one for this cluster.
bool is_local(const char* cluster_name)
{
    // If the local cluster's name is not known, an update that names a cluster counts as one for
    // elsewhere.
    const char* local = local_cluster_name();
    return cluster_name == nullptr || (local != nullptr && std::strcmp(cluster_name, local) == 0);
}

}  // namespace

char* Task::update_subtasks(VList* objects, bool is_cli_op)
{
    // Without a source the call counts as one from this host, so may_act_on() lets all its updates
    // pass.
    OperationSource here = {nullptr, true};
    return update_subtasks(objects, is_cli_op, here);
}

char* Task::update_subtasks(VList* objects, bool, const OperationSource& source)
{
    if (objects == nullptr)
        return reply(false, true, 50065, "No updates found");
    bool forged = false;
    // A remote sender is determined once for the whole list; if it stays null, may_act_on()
    // refuses each entry.
    Cluster* sender = source.local_host ? nullptr : authenticated_sender(nullptr, source, forged);
    for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
        const char* task_id = nullptr;
        VList* entries = attributes_of(v, task_id);
        if (entries == nullptr)
            continue;
        SubtaskUpdate u(entries);
        if (!is_local(u.source_cluster)) {
            // Only this host's scripts use the daemon as a relay.
            if (source.local_host)
                forward_update(task_id, v->getnvlist(), u);
            continue;
        }
        Task* task = find_task(task_id, nullptr);
        // The task is looked up again for each entry, because an update applied before it may have
        // ended the task.
        Subtask* st = task != nullptr && u.subtask_id > 0 ? task->get_active_subtask(u.subtask_id) : nullptr;
        if (st == nullptr || !may_act_on(st, source, sender, argname(ARG_UPDATE_SUBTASKS), task_id))
            continue;
        apply_update(st, u);
    }
    // Entries passed over do not change the answer; a refused one shows only in the log.
    return reply(true, false, 50066, "Update Successful");
}

char* Task::reject_subtasks(VList* objects)
{
    OperationSource here = {nullptr, true};
    return reject_subtasks(objects, here);
}

char* Task::reject_subtasks(VList* objects, const OperationSource& source)
{
    if (objects == nullptr)
        return reply(false, true, 50065, "No objects found");
    bool forged = false;
    Cluster* sender = source.local_host ? nullptr : authenticated_sender(nullptr, source, forged);
    for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
        const char* task_id = nullptr;
        VList* entries = attributes_of(v, task_id);
        Task* task = entries != nullptr ? find_task(task_id, nullptr) : nullptr;
        if (task == nullptr)
            continue;
        SubtaskUpdate u(entries);
        // The lookup covers active subtasks only, so a rejection for one no longer active has no
        // effect.
        Subtask* st = task->get_active_subtask(u.subtask_id);
        if (st == nullptr || !may_act_on(st, source, sender, argname(ARG_REJECT_SUBTASKS), task_id))
            continue;
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50097, "Rejecting subtask %d of task %s", u.subtask_id, task->get_task_id());
        st->rejected(u.msg_str);
    }
    return reply(true, false, 50066, "Subtask rejects successful");
}

const char* Task::process_operation(ZEBOperation* zeb_oper, bool is_cli_op)
{
    // Unlike the short forms of update_subtasks() and reject_subtasks(), a call without a source
    // is not taken as local, so it gets none of the rights of this host's scripts.
    OperationSource unknown = {nullptr, false};
    return process_operation(zeb_oper, is_cli_op, unknown);
}

const char* Task::process_operation(ZEBOperation* zeb_oper, bool is_cli_op, const OperationSource& source)
{
    if (zeb_oper == nullptr || zeb_oper->get_operation_type() == nullptr)
        return nullptr;
    bool forged = false;
    // The sender is checked before the acknowledgement too, so a forged operation gets no answer
    // in either mode. Here only the flag matters; the updates and rejections determine the sender
    // again.
    authenticated_sender(zeb_oper, source, forged);
    if (forged)
        return nullptr;
    // At intake the answer is just the acknowledgement; the operation types below are looked at
    // only when is_cli_op is set.
    if (!is_cli_op)
        return ack_reply("Task");

    NVList* options = zeb_oper->get_operation_option();
    bool redirect = !has_option(options, ARG_DONOT_REDIRECT);
    bool zeb = has_option(options, ARG_ZEB);
    bool tag = has_option(options, ARG_TAG);
    NVList* names = zeb_oper->get_object_names();
    const char* op_type = zeb_oper->get_operation_type();
    if (is(op_type, ARG_DISPLAY))
        return get_display_JSON(names, zeb, tag, redirect);
    if (is(op_type, ARG_DETAILS))
        return get_details_JSON(names, redirect);
    if (is(op_type, ARG_SUBTASKS))
        return get_subtasks_JSON(names, tag, redirect);
    if (is(op_type, ARG_UPDATE_SUBTASKS))
        return update_subtasks(zeb_oper->get_objects(), zeb_oper->is_cli_operation(), source);
    if (is(op_type, ARG_PROGRESS))
        return get_progress_JSON(names, tag, redirect);
    if (is(op_type, ARG_REJECT_SUBTASKS))
        return reject_subtasks(zeb_oper->get_objects(), source);
    return reply(false, true, 40228, "Invalid request. Operation type %s not found", op_type);
}
