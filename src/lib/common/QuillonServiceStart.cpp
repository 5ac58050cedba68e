// The checks and refusals of a start or stop on the controller cluster, the
// task that records it, and the flush that abandons an operation in progress.
#include <cstring>
#include <string>
#include <strings.h>

#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "Task.h"
#include "ZEBOperation.h"

namespace {

// These are the values kept as the service's operation in progress. Zero means idle, and start,
// stop and flush all compare against it.
const s32 OP_NONE = 0;
const s32 OP_STOP = 1;
const s32 OP_START = 2;

// Presence alone counts: the option's value is not looked at, and a null list means that no option
// was given.
bool has_option(NVList* options, const char* name)
{
    return options != nullptr && options->inquire(name, false) != nullptr;
}

// A null on either side gives false, so when the local name is unknown start and stop refuse and
// flush takes its forwarding branch. Letter case is ignored: "East" matches "EAST".
bool is_local_controller(const char* controller)
{
    const char* local = local_cluster_name();
    return controller != nullptr && local != nullptr && strcasecmp(controller, local) == 0;
}

// The word is the state the operation drives towards, not its verb: 1 gives "offline", 2 gives
// "online", and other values give "none".
const char* operation_word(s32 op_in_progress)
{
    return op_in_progress == OP_STOP ? "offline" : op_in_progress == OP_START ? "online" : "none";
}

// "Failed to <verb> Quillon Service <name>. Following cluster(s) are
// unreachable: <a,b>." or empty when no cluster holds an unprobed group.
std::string unreachable_text(const QuillonService* qs, const char* verb)
{
    NVList* unknown = qs->get_unknown_clusters();
    std::string names;
    for (NVElem* e = unknown->head(); e != nullptr; e = e->next()) {
        // The comma goes before a name, not after it, so one cluster gives "a" and two give "a,b"
        // with nothing trailing.
        if (!names.empty())
            names += ",";
        names += e->name();
    }
    // The list was made for this call and is freed here, ahead of both returns; names already
    // holds its own copies.
    delete unknown;
    if (names.empty())
        return names;
    return std::string("Failed to ") + verb + " Quillon Service " + qs->name() + "." +
           " Following cluster(s) are unreachable: " + names + ".";
}

// Puts the same text in the log and in errmsg, so the requester sees why nothing was started. The
// caller still has to return null itself. A start requested during a stop reads "Another 'offline'
// operation is already in progress".
void refuse_busy(QuillonService* qs, TAQErrorMsg& errmsg)
{
    const char* word = operation_word(qs->get_operation_in_progress());
    ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40289,
            "Another '%s' operation is already in progress on the %s '%s'. Flush previous operations before retrying "
            "this operation.",
            word, qs->object_label(), qs->name());
    errmsg.format_err_msg(LOG_CATEGORY, 40289,
                          "Another '%s' operation is already in progress on the %s '%s'. Flush previous operations "
                          "before retrying this operation.",
                          word, qs->object_label(), qs->name());
}

// The task of the operation made the service's task in progress; none, with
// the refusal in errmsg, when the service will not take it.
Task* new_task(QuillonService* qs, const char* type, const char* tagname, TAQErrorMsg& errmsg)
{
    // A failed creation and a task the service turns down share the refusal below. Once add_task
    // has accepted the task, it must not be deleted here, since the service now holds it as its
    // task in progress.
    Task* task = Task::create("QuillonService", qs->name(), type, tagname, QuillonService::get_task_timeout());
    if (task != nullptr && qs->add_task(task))
        return task;
    ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40290,
            "Failed to create task for %s operation on %s %s. Flush previous operations before retrying this "
            "operation.",
            type, qs->object_label(), qs->name());
    errmsg.format_err_msg(LOG_CATEGORY, 40290,
                          "Failed to create task for %s operation on %s %s. Flush previous operations before "
                          "retrying this operation.",
                          type, qs->object_label(), qs->name());
    // The task is null when creation failed, and deleting null does nothing, so both ways of
    // failing can end here.
    delete task;
    return nullptr;
}

// Resilient services wait for every cluster to answer; others plan at once.
void begin(QuillonService* qs, zeb_operation_type type, NVList* op_args)
{
    // Both candidates must be set for the prechecks; with one of them missing the operation is
    // planned straight away. Callers must have added the task and set the operation marker first,
    // because planning may begin inside this call.
    if (qs->get_preferred_controller() != nullptr && qs->get_backup_controller() != nullptr) {
        qs->initiate_prechecks(type, op_args);
        return;
    }
    ZEB_DBG(DBG_RES2, "Skipping reachability prechecks for %s '%s'.", qs->object_label(), qs->name());
    // No operation type is passed on this path. What is to be done has to come from the service
    // itself, where start and stop have already left the task and the marker.
    qs->initiate_inprogress_task(op_args);
}

}  // namespace

// Looks for a service that contains a global group together with that group's counterpart from the
// remote cluster. The first such pair ends the check with false and fills errmsg; an empty or
// absent group list passes.
bool QuillonService::validate_config(TAQErrorMsg& errmsg)
{
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g == nullptr || g->get_global_flag() != 1)
            continue;
        const char* remote = g->get_remote_cluster_name();
        // Without a remote name there is no counterpart to look up, so the group is logged and
        // skipped and does not fail the check.
        if (remote == nullptr) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40620, "Failed to find remote cluster name of global service group '%s'.",
                    g->group_name());
            continue;
        }
        // The counterpart has the same group name but belongs to the remote cluster. For group
        // "db" with remote "west", the "db" of "west" is looked up, and the service is refused if
        // that one is a member too.
        ServiceGroup* counterpart = ServiceGroup::find(g->group_name(), remote);
        if (counterpart != nullptr && counterpart->is_part_of(this)) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40619,
                    "Failed to operate on quillon service '%s'. Invalid configuration. The zeb also contains QXV "
                    "counterpart of the service group '%s'.",
                    name(), g->group_name());
            errmsg.format_err_msg(LOG_CATEGORY, 40619,
                                  "Failed to operate on quillon service '%s'. Invalid configuration. The zeb also "
                                  "contains QXV counterpart of the service group '%s'.",
                                  name(), g->group_name());
            return false;
        }
    }
    return true;
}

// The tests run in the order frozen, disabled, unprobed, and the first that applies decides. A
// frozen or disabled service is refused with a log entry alone; the unprobed refusal also writes
// to errmsg. The "-ignore" option overrides the unprobed test but neither of the other two.
bool QuillonService::start_precheck(NVList* op_args, TAQErrorMsg& errmsg)
{
    if (is_frozen()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40255, "Cannot start quillon service '%s'. The quillon service is frozen.",
                name());
        return false;
    }
    if (!is_enabled()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40256, "Cannot start quillon service '%s'. The quillon service is not enabled.",
                name());
        return false;
    }
    if (!is_unprobed())
        return true;
    if (has_option(op_args, "-ignore")) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40280, "Ignoring one or more unprobed service groups.");
        return true;
    }
    ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40257,
            "Cannot start quillon service '%s'. Some service groups in the quillon service are not fully probed.",
            name());
    // The text is empty when no cluster can be named as unreachable. In that case errmsg gets no
    // message, but exit code 2 is still set below.
    std::string unreachable = unreachable_text(this, "start");
    if (!unreachable.empty())
        errmsg.format_err_msg(LOG_CATEGORY, 40609, "%s", unreachable.c_str());
    errmsg.set_exit_code(2);
    return false;
}

// Works in two stages. If no member is found to be non-global, "-switch" is added to the options
// and the start may go on. Otherwise the global groups are checked one by one, and a group that is
// up on the remote cluster blocks the start. The options come as a pointer to a pointer because a
// list may have to be created for the caller.
bool QuillonService::checkzebdr(NVList** op_args, TAQErrorMsg& errmsg, const char* zeb_name)
{
    NVList* groups = get_service_group_list();
    bool all_global = true;
    // Stops at the first non-global group. An element without a group counts as global, so an
    // empty or absent list also ends with all_global true.
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr && all_global; e = e->next()) {
        ServiceGroup* g = member_group(e);
        all_global = g == nullptr || g->get_global_flag() == 1;
    }
    if (all_global) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40212,
                "All Service Groups are Global in %s %s. All global groups in remote cluster will be taken offline. "
                "Start %s.",
                class_label(), zeb_name != nullptr ? zeb_name : name(), class_label());
        if (*op_args == nullptr)
            *op_args = new NVList(false, false);
        // The option is looked up first, so calling this again with the same list does not add a
        // second "-switch".
        if ((*op_args)->inquire("-switch", false) == nullptr)
            (*op_args)->append("-switch", static_cast<s32>(0), nullptr, false);
        return true;
    }
    bool passed = true;
    // groups cannot be null here, since all_global turns false only on an element of that list.
    // The loop goes on after a refusal, so the log names every group that blocks the start.
    for (NVElem* e = groups->head(); e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g == nullptr || g->get_global_flag() == 0 || g->is_unprobed())
            continue;
        const char* remote = g->get_remote_cluster_name() != nullptr ? g->get_remote_cluster_name() : "";
        // The order matters: local authority settles the case before the remote side is looked at,
        // and the remote group state counts only if the remote cluster state is not 0. Without
        // authority and with a reachable cluster, group state 0 or 3 passes, while 1 or another
        // value refuses the start.
        if (g->get_local_clus_sg_authority() == 1) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40292, "Global service Group %s has authority.", g->name());
        } else if (g->get_remote_clus_state() == 0) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40613,
                    "Remote Cluster %s is not reachable. -force option will be will be used to online service group %s",
                    remote, g->name());
        } else if (g->get_remote_cluster_sg_state() == 0) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40294, "Global service Group %s is offline on remote cluster %s ", g->name(),
                    remote);
        } else if (g->get_remote_cluster_sg_state() == 3) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40295, "Global service Group %s is faulted on remote cluster %s ", g->name(),
                    remote);
        } else {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40611,
                    "Failed to start Quillon Service %s.Global %s %s : Online on remote cluster %s. At least one "
                    "service group in %s is not global.",
                    name(), g->object_label(), g->group_name(), remote, name());
            errmsg.format_err_msg(LOG_CATEGORY, 40611,
                                  "Failed to start Quillon Service %s.Global %s %s : Online on remote cluster %s. At "
                                  "least one service group in %s is not global.",
                                  name(), g->object_label(), g->group_name(), remote, name());
            passed = false;
        }
    }
    return passed;
}

// Tests in turn that a controller is set, that it is this cluster, that no operation is in
// progress and that the service is not online. The frozen, enabled and unprobed tests are in
// start_precheck, not here. A null result is not always a failure: a service already online also
// returns null, with a success message in errmsg.
Task* QuillonService::start(NVList* op_args, TAQErrorMsg& errmsg, const char* tagname)
{
    const char* controller = get_controller_cluster();
    if (controller == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40252, "Cannot start quillon service '%s'. Controller not set.", name());
        return nullptr;
    }
    if (!is_local_controller(controller)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40605, "Cannot start %s '%s'. %s '%s' is not the Controller.", object_label(),
                name(), "cluster", local_cluster_name() != nullptr ? local_cluster_name() : "");
        return nullptr;
    }
    if (get_operation_in_progress() != OP_NONE) {
        refuse_busy(this, errmsg);
        return nullptr;
    }
    // This is a bit test, so a state that carries the online bit along with others also counts as
    // online.
    if ((get_state() & zeb_online) != 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40271, "Quillon service '%s' is already online.", name());
        errmsg.format_success_msg(LOG_CATEGORY, 40271, "Quillon service '%s' is already online.", name());
        return nullptr;
    }
    // The task comes before the marker. If the service turns the task down, the marker is still 0
    // and there is nothing to undo.
    Task* task = new_task(this, "Start", tagname, errmsg);
    if (task == nullptr)
        return nullptr;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40285, "Task %s created for start operation on  %s %s", task->get_task_id(),
            object_label(), name());
    task->add_progress_message("Attempting to start Quillon Service: <b>%s</b>", name());
    // Set before begin, so that another start arriving while the prechecks are waiting is refused
    // as busy.
    set_operation_in_progress(OP_START);
    if (has_option(op_args, "-ignore"))
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40282, "Ignoring any unprobed service groups.");
    begin(this, ZEB_OPERATION_START, op_args);
    return task;
}

// Unlike start, this makes the frozen, enabled and unprobed tests itself, and makes them before
// the busy test. As in start, null can also mean success, here for a service that is already
// offline.
Task* QuillonService::stop(NVList* op_args, TAQErrorMsg& errmsg, const char* tagname)
{
    const char* controller = get_controller_cluster();
    if (controller == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40246, "Cannot stop quillon service '%s'. Controller not set.", name());
        return nullptr;
    }
    if (!is_local_controller(controller)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40606, "Cannot stop %s '%s'. %s '%s' is not the Controller.", object_label(),
                name(), "cluster", local_cluster_name() != nullptr ? local_cluster_name() : "");
        return nullptr;
    }
    if (is_frozen()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40248, "Cannot stop quillon service '%s'. The quillon service is frozen.",
                name());
        return nullptr;
    }
    if (!is_enabled()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40249, "Cannot stop quillon service '%s'. The quillon service is not enabled.",
                name());
        return nullptr;
    }
    bool ignore = has_option(op_args, "-ignore");
    if (ignore)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40282, "Ignoring any unprobed service groups.");
    if (is_unprobed()) {
        if (!ignore) {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40250,
                    "Cannot stop quillon service '%s'. Some service groups in the quillon service are not fully probed.",
                    name());
            std::string unreachable = unreachable_text(this, "stop");
            if (!unreachable.empty())
                errmsg.format_err_msg(LOG_CATEGORY, 40610, "%s", unreachable.c_str());
            errmsg.set_exit_code(2);
            return nullptr;
        }
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40280, "Ignoring one or more unprobed service groups.");
    }
    s32 in_progress = get_operation_in_progress();
    // With "-force" a stop may follow a stop, but not a start: marker 1 with the option goes on,
    // marker 2 is refused with or without it. Even a forced stop still needs add_task to accept
    // its new task.
    if (in_progress != OP_NONE && !(in_progress == OP_STOP && has_option(op_args, "-force"))) {
        refuse_busy(this, errmsg);
        return nullptr;
    }
    // Tested after the marker, so a service whose offline bit is set while a start is in progress
    // gets the busy answer, not "already offline".
    if ((get_state() & zeb_offline) != 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40272, "Quillon service '%s' is already offline.", name());
        errmsg.format_success_msg(LOG_CATEGORY, 40272, "Quillon service '%s' is already offline.", name());
        return nullptr;
    }
    Task* task = new_task(this, "Stop", tagname, errmsg);
    if (task == nullptr)
        return nullptr;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40612, "Task %s created for stop operation on  quillon service %s",
            task->get_task_id(), name());
    task->add_progress_message("Attempting to stop Quillon Service: <b>%s</b>", name());
    set_operation_in_progress(OP_STOP);
    begin(this, ZEB_OPERATION_STOP, op_args);
    return task;
}

// On the controller this clears the marker, flushes the member groups, ends the task and tells the
// other clusters. Elsewhere it changes nothing locally and passes the request to the controller;
// the result then says only whether the request was dispatched.
bool QuillonService::flush(NVList* op_args)
{
    const char* controller = get_controller_cluster();
    if (controller == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40262, "Cannot flush quillon service '%s'. Controller not set.", name());
        return false;
    }
    if (!is_local_controller(controller)) {
        ZEBOperation* forward = ZEBOperation::create("-flush", "QuillonService");
        if (forward == nullptr)
            return false;
        // Only names that begin with a dash are passed on as options: "-force" would go along, a
        // plain word would be dropped.
        for (NVElem* e = op_args != nullptr ? op_args->head() : nullptr; e != nullptr; e = e->next())
            if (e->name()[0] == '-')
                forward->add_oper_option(e->name());
        bool sent = dispatch_to_cluster(forward, controller, name()) != 0;
        if (!sent)
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40263,
                    "Failed to forward the request to flush the quillon service '%s' to the controller '%s'.", name(),
                    controller);
        delete forward;
        return sent;
    }
    // Both the task and the marker are read before anything is cleared. Read later, abandoned
    // would be false after a real flush and the other clusters would not be told.
    Task* task = get_in_progress_task();
    bool abandoned = get_operation_in_progress() != OP_NONE || task != nullptr;
    if (get_operation_in_progress() != OP_NONE)
        set_operation_in_progress(OP_NONE);
    else
        ZEB_DBG(DBG_TRACE, "No operation is in progress on the quillon service '%s'.", name());
    NVList* groups = get_service_group_list();
    // The first group whose flush fails ends the loop, leaving the groups after it untouched. The
    // task is still ended and the method still returns true.
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g != nullptr && !g->flush(op_args))
            break;
    }
    if (task != nullptr) {
        // The message depends on the abort succeeding, whereas task_end runs either way, so the
        // service does not keep a task that could not be aborted.
        if (task->abort())
            task->add_progress_message("Quillon Service %s aborted", task->get_type());
        task_end(task);  // clears the task in progress; the marker is already 0
    }
    if (abandoned)
        tell_members_of_flush();
    return true;
}

void QuillonService::tell_members_of_flush()
{
    // The other clusters' copies of their own groups still hold what this
    // cluster asked of them; a standby taking the role over would read them
    // as an operation still in flight. Only a flush that abandoned something
    // is passed on, so that clusters at odds about the controller cannot
    // pass one flush back and forth.
    NVList clusters(false, false);
    get_cluster_list(clusters);
    for (NVElem* c = clusters.head(); c != nullptr; c = c->next()) {
        // The helper merely compares names, so here it skips the local cluster, which has just
        // been flushed.
        if (is_local_controller(c->name()))
            continue;
        ZEBOperation* notice = ZEBOperation::create("-flush", "QuillonService");
        if (notice == nullptr)
            return;
        // The result is not used: a cluster that cannot be told does not keep the next ones from
        // being told. The notice carries no options, and it is freed here after dispatch.
        dispatch_to_cluster(notice, c->name(), name());
        delete notice;
    }
}

// Flushes just the groups that belong to this cluster. It leaves the marker and the task alone,
// and unlike flush it carries on when a group's flush fails.
void QuillonService::clear_local_intentions(NVList* op_args)
{
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g != nullptr && g->is_local_group())
            g->flush(op_args);
    }
}
