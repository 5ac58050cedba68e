// The handler of "ServiceGroup" operations: an acknowledgement when a peer's
// operation is taken in, the work when it is executed.
#include <cstring>
#include <strings.h>

#include "ArgValue.h"
#include "Cluster.h"
#include "Log.h"
#include "OperationSource.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "ZEBOperation.h"

namespace {

// Turns "-online" into "online" for messages. An empty text is returned as it is, since its first
// character is the terminator; null is not allowed.
const char* bare(const char* op_type) { return *op_type == '-' ? op_type + 1 : op_type; }

// Builds a success or an error message from the same arguments. The flag success picks the kind of
// message, while exit_code is handed to to_response_JSON() separately, so an error may be sent
// with either value. Formats with one %s leave a2 out.
char* reply(bool success, bool exit_code, s32 id, const char* fmt, const char* a1, const char* a2 = nullptr)
{
    TAQErrorMsg msg;
    if (success)
        msg.format_success_msg(LOG_CATEGORY, id, fmt, a1, a2);
    else
        msg.format_err_msg(LOG_CATEGORY, id, fmt, a1, a2);
    return msg.to_response_JSON(exit_code);
}

// The comparison is exact and case-sensitive, and op_type must not be null; process_operation()
// makes sure of that before the first use.
bool is(const char* op_type, int arg) { return std::strcmp(op_type, argname(arg)) == 0; }

// The one fully qualified name of "ObjectNames"; none unless exactly one.
const char* single_name(ZEBOperation* op)
{
    NVList* names = op->get_object_names();
    return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

// Puts what is known about the request into a new list that the caller must delete. The keys have
// to match those read by fill_task_ids() and send_reject_subtask(), which look for "TaskId",
// "SubtaskId" and "SourceCluster".
NVList* single_group_args(ZEBOperation* op, Cluster* sender)
{
    NVList* op_args = new NVList(false, false);
    if (op->get_task_id() != nullptr)
        op_args->append("TaskId", bo_strdup(op->get_task_id()), 0, nullptr, true);
    // An id of 0 or less is left out, and fill_task_ids() then reports subtask 0, which means no
    // subtask.
    if (op->get_subtask_id() > 0)
        op_args->append("SubtaskId", op->get_subtask_id(), nullptr, true);
    // The name comes from the sender that authenticated_sender() returned, so a later refusal goes
    // back to that cluster.
    if (sender != nullptr && sender->name() != nullptr)
        op_args->append("SourceCluster", bo_strdup(sender->name()), 0, nullptr, true);
    return op_args;
}

// The options are a key list, so their names are unique already: each needs
// checking only against the few arguments set before them (a check against
// the whole growing list made many options cost quadratic time).
void move_options(ZEBOperation* op, NVList* op_args)
{
    NVList* options = op->get_operation_option();
    if (options == nullptr)
        return;
    // Remembers the end of the list before anything is appended. With an empty list it is null,
    // the inner loop does not run and all options are taken over.
    NVElem* last_set = op_args->tail();
    for (NVElem* e = options->head(); e != nullptr; e = e->next()) {
        bool taken = false;
        for (NVElem* a = last_set != nullptr ? op_args->head() : nullptr; a != nullptr && !taken; a = a->next()) {
            // With "TaskId" and "SourceCluster" already set, an option "sourcecluster" is dropped
            // and "-switch" is appended. This way an option can't add a second entry under the
            // name of an argument set by this daemon.
            taken = strcasecmp(a->name(), e->name()) == 0;
            // Stops at the old end, so options appended in earlier rounds are not compared again.
            if (a == last_set)
                break;
        }
        if (!taken)
            op_args->append(e->name(), e->value(), nullptr, false);
    }
}

// A peer may start, stop or clear a group only as the controller of a
// service that holds it (the rule of child action scripts); this host may
// always.
const char* const NOT_CONTROLLER = "Error invoking %s operation. The request does not come from this host or from "
                                   "a cluster that controls a quillon service holding the group (sender '%s').";

char* refuse_sender(const char* op_type, const OperationSource& source)
{
    // The format has two %s, first the operation and then the sender, and serves the log and the
    // reply alike. The sender is shown by its uuid, because its name may not be known.
    const char* who = source.cluster_uuid != nullptr ? source.cluster_uuid : "unknown";
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40997, NOT_CONTROLLER, bare(op_type), who);
    return reply(false, true, 40997, NOT_CONTROLLER, bare(op_type), who);
}

// A null sender must be ruled out before its name is read. For this host the service lookup is
// skipped altogether.
bool may_drive_group(const OperationSource& source, Cluster* sender, ServiceGroup* sg)
{
    return source.local_host || (sender != nullptr && QuillonService::controls_service_holding(sender->name(), sg));
}

// -online, -offline and -clear of one group.
char* single_group_operation(ZEBOperation* op, const OperationSource& source, Cluster* sender, int kind)
{
    const char* op_type = op->get_operation_type();
    // A sender this daemon does not know learns nothing about the groups.
    if (!source.local_host && sender == nullptr)
        return refuse_sender(op_type, source);
    const char* fq = single_name(op);
    if (fq == nullptr)
        return reply(false, false, 50096, "Error invoking %s operation. Service group name not in expected format",
                     bare(op_type));
    ServiceGroup* sg = ServiceGroup::find(fq);
    if (sg == nullptr)
        return reply(false, false, 50056, "Error invoking %s operation. ServiceGroup %s does not exist",
                     bare(op_type), fq);
    // This second check needs the group itself, so it can't be made before the lookup. It must
    // stay ahead of all code below, which acts on the group.
    if (!may_drive_group(source, sender, sg))
        return refuse_sender(op_type, source);
    s32 r;
    // Clear takes no arguments, so no list is built and the request's options are not read.
    if (kind == ARG_CLEAR) {
        r = sg->dispatch_single_group_operation(&ServiceGroup::initiate_clear, nullptr, nullptr);
    } else {
        NVList* op_args = single_group_args(op, sender);
        const char* context = op->get_object_context();
        // For a stop, the object context names the service on whose behalf it is made. It becomes
        // "ZEBName", which is_shared_stop_refused() and initiate_offline() read, and it is set
        // before move_options() so that an option of that name can't double it.
        if (kind == ARG_OFFLINE && context != nullptr && *context != '\0')
            op_args->append("ZEBName", bo_strdup(context), 0, nullptr, true);
        move_options(op, op_args);
        // Has to be asked separately, because initiate_offline() returns 1 for a refused stop just
        // as for a started one. It must also come before op_args is deleted.
        bool refused = kind == ARG_OFFLINE && sg->is_shared_stop_refused(op_args);
        // The subtask is null here, so initiate_online() and initiate_offline() take the task ids
        // from op_args.
        r = sg->dispatch_single_group_operation(
            kind == ARG_ONLINE ? &ServiceGroup::initiate_online : &ServiceGroup::initiate_offline, op_args, nullptr);
        delete op_args;
        // The stop counts as handled, but nothing was started.
        if (refused)
            return reply(false, true, 50070,
                         "Service group %s on cluster %s will not be taken offline as it is part of more than one "
                         "quillon service.",
                         sg->group_name(), sg->cluster_name() != nullptr ? sg->cluster_name() : "");
    }
    // For the initiate functions 0 means that no command was started and no request was queued.
    if (r == 0)
        return reply(false, true, 40996,
                     "Error invoking %s operation. The command for service group %s could not be started or the "
                     "request could not be handed to its cluster.",
                     bare(op_type), fq);
    // Success says that the command was started or the request was queued, not that the group has
    // reached the new state.
    if (kind == ARG_ONLINE)
        return reply(true, false, 50057, "Online of Service Group %s initiated successfully", fq);
    if (kind == ARG_OFFLINE)
        return reply(true, false, 50058, "Offline of Service Group %s initiated successfully", fq);
    return reply(true, false, 50059, "Clear of Service Group %s initiated successfully", fq);
}

char* state_update(ZEBOperation* op, const OperationSource& source, Cluster* sender)
{
    // The local cluster's own report counts only from this host, and then
    // only for the local cluster's groups.
    if (op->is_cli_operation() && source.local_host) {
        const char* local = local_cluster_name();
        return ServiceGroup::update(op->get_objects(), true, local != nullptr ? local : "");
    }
    // All other reports are filed under the sender's name, or under an empty name when the sender
    // is not known.
    return ServiceGroup::update(op->get_objects(), false,
                                sender != nullptr && sender->name() != nullptr ? sender->name() : "");
}

}  // namespace

// For callers that know nothing about the origin: no uuid and not this host. Such a request gets
// none of the rights of a local one.
const char* ServiceGroup::process_operation(ZEBOperation* op, bool is_cli_op)
{
    OperationSource unknown = {nullptr, false};
    return process_operation(op, is_cli_op, unknown);
}

// A peer's operation comes through twice: with is_cli_op false it is merely acknowledged, and with
// true it is carried out. The parameter is thus the phase and says nothing about the origin; that
// is told by source and by op->is_cli_operation().
const char* ServiceGroup::process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source)
{
    if (op == nullptr || op->get_operation_type() == nullptr)
        return nullptr;
    bool forged;
    Cluster* sender = authenticated_sender(op, source, forged);
    // Comes before the acknowledgement, so an operation with a false sender gets no answer in
    // either phase.
    if (forged)
        return nullptr;
    if (!is_cli_op)
        return ack_reply("ServiceGroup");

    const char* op_type = op->get_operation_type();
    if (is(op_type, ARG_DEP))
        return get_dependency_JSON(op->get_object_names());
    if (is(op_type, ARG_SHOWSLA)) {
        if (single_name(op) == nullptr)
            return reply(false, false, 50096, "Error invoking %s operation. Service group name not in expected format",
                         bare(op_type));
        return get_showsla_JSON(op->get_object_names());
    }
    if (is(op_type, ARG_GLOBALSGSTATE)) {
        ZEB_DBG(DBG_MSG, "Received message to find the global state.");
        // The result travels to the sender as a separate operation, so a null return is the normal
        // case here.
        return zebd_find_gsgstate(op->get_objects(), sender != nullptr ? sender->name() : nullptr,
                                  op->get_operation_option());
    }
    if (is(op_type, ARG_STATE))
        return get_state_JSON(op->get_object_names());
    if (is(op_type, ARG_REQUEST_STATE_UPDATE))
        return send_state_update();
    if (is(op_type, ARG_UPDATE))
        return state_update(op, source, sender);
    if (is(op_type, ARG_ONLINE))
        return single_group_operation(op, source, sender, ARG_ONLINE);
    if (is(op_type, ARG_OFFLINE))
        return single_group_operation(op, source, sender, ARG_OFFLINE);
    if (is(op_type, ARG_CLEAR))
        return single_group_operation(op, source, sender, ARG_CLEAR);
    if (is(op_type, ARG_VALUE))
        return get_value_JSON(op->get_objects(), op->get_operation_option());
    if (is(op_type, ARG_EXEC_CHILD_ACTION)) {
        // An empty name and null differ for the callee: "" keeps the controller check in force,
        // and null switches it off. Null is set when both the source and the operation itself say
        // that the request is this host's own.
        const char* from = sender != nullptr && sender->name() != nullptr ? sender->name() : "";
        if (source.local_host && op->is_cli_operation())
            from = nullptr;  // the local daemon's own request
        return execute_child_action_script_local(op->get_objects(), op_type, from);
    }
    return reply(false, true, 40228, "Invalid request. Operation type %s not found", op_type);
}

// Calls the given member function on this group. Because the three initiate functions share one
// signature, the handler can choose one at run time and treat their results alike.
s32 ServiceGroup::dispatch_single_group_operation(group_operation_t operation, NVList* op_args, Subtask* subtask)
{
    return (this->*operation)(op_args, subtask);
}
