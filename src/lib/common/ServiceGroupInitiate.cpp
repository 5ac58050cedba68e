// Turning a decision about one group into an action: the cluster product's
// commands for a local group, an operation posted to the owning daemon for
// a remote one.
#include "ServiceGroup.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "Cluster.h"
#include "CmdOperator.h"
#include "HTTPTransport.h"
#include "HostConfig.h"
#include "Log.h"
#include "Subtask.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"

namespace {

// Each value joins a direction with a stage. PLANNED marks an online that still waits for a child,
// while INITIATED is the bit that peer_subtask_failed() tests before it resets the state.
const s32 ONLINE_PLANNED = SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED;
const s32 ONLINE_INITIATED = SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED;
const s32 OFFLINE_INITIATED = SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_INITIATED;

// Finds an argument whatever its type, which is enough for flags such as "-force". A null list is
// treated as an empty one.
NVElem* arg(NVList* op_args, const char* name)
{
    return op_args != nullptr ? op_args->inquire(name, false) : nullptr;
}

// An argument of another type counts as missing, so callers need no type check of their own.
const char* text_arg(NVList* op_args, const char* name)
{
    NVElem* e = arg(op_args, name);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

const char* task_id_of(Subtask* subtask)
{
    Task* task = subtask != nullptr ? subtask->get_task() : nullptr;
    return task != nullptr ? task->get_task_id() : nullptr;
}

// A new request envelope carrying the local cluster, host and version.
ZEBOperation* new_request(const char* op_type, const char* obj_type)
{
    // The operation returned is meant for post_to(), which deletes it; a caller that does not post
    // it must delete it.
    ZEBOperation* op = ZEBOperation::create(op_type, obj_type);
    HostConfig* host = HostConfig::instance();
    op->set_source_cluster(host->get_local_cluster_name());
    op->set_source_system(host->get_host_name());
    op->set_source_version();
    return op;
}

// Posts op to the daemon of cluster (HTTPS, the transport picks the address)
// and deletes it; true when the transport queued it.
bool post_to(ZEBOperation* op, Cluster* cluster)
{
    char* text = op->to_JSON();
    // From here on op is gone on all paths, so callers must neither use nor delete it afterwards.
    // This differs from post_operation(), where the caller keeps the operation.
    delete op;
    if (text == nullptr || cluster == nullptr) {
        // Reached with a null text as well, for which delete[] does nothing.
        delete[] text;
        return false;
    }
    ZEBMsgStruct message(text, false);
    // True means queued: whether the other daemon accepts or carries out the request is not known
    // at this point.
    return HTTPTransport::send_message(&message, ZEB_PROTOCOL_HTTPS, "/ZEB", cluster->get_uuid(), nullptr, true);
}

bool task_has_option(Subtask* subtask, const char* option)
{
    Task* task = subtask != nullptr ? subtask->get_task() : nullptr;
    NVList* options = task != nullptr ? task->get_operation_options() : nullptr;
    return options != nullptr && options->inquire(option, false) != nullptr;
}

// The local groups whose online or offline runs for a subtask of another
// cluster's task, both ways: the subtask ("task id/subtask id") to the
// group's name, and each group's name to the last such subtask.
struct PeerRuns {
    // A change to one map needs the matching change in the other, or a late report could reach a
    // group that has since moved on to another run.
    std::unordered_map<std::string, std::string> group_of;
    std::unordered_map<std::string, std::string> run_of;
};

PeerRuns& peer_runs()
{
    // Created on the first call and shared by all groups of this process. The maps are not saved,
    // so a restart forgets the runs.
    static PeerRuns runs;
    return runs;
}

// Task "T7" and subtask 3 give "T7/3". The task id must not be null, which both callers check
// beforehand.
std::string run_key(const char* task_id, u32 subtask_id) { return std::string(task_id) + "/" + std::to_string(subtask_id); }

// The command of a local group started for a peer's subtask is remembered,
// so that a report of its failure finds the group; any other run (the
// local task's, a single-group command's, a policy's) ends what was
// remembered of an earlier one.
s32 note_start(ServiceGroup* g, s32 started, Subtask* subtask, const char* task_id, u32 subtask_id)
{
    PeerRuns& runs = peer_runs();
    // The old run is forgotten even if the new command failed to start, because this step comes
    // before the test of started.
    auto it = runs.run_of.find(g->name());
    if (it != runs.run_of.end()) {
        // The order matters: it->second is the key for the other map and is gone once the entry
        // itself is erased.
        runs.group_of.erase(it->second);
        runs.run_of.erase(it);
    }
    // A run with a local subtask is tracked by that subtask, so just a peer's run with a full pair
    // of ids is remembered. The start result is passed through unchanged.
    if (started == 0 || subtask != nullptr || task_id == nullptr || subtask_id == 0)
        return started;
    // Suppose G runs for "T7/3" and is then started for "T8/1". The entry "T7/3" was removed
    // above, so a late failure report for it finds nothing and leaves the new run alone.
    std::string key = run_key(task_id, subtask_id);
    runs.group_of[key] = g->name();
    runs.run_of[g->name()] = key;
    return started;
}

}  // namespace

// Takes the report that a peer's subtask failed and frees the group it had started here. Ids that
// match no remembered run are ignored.
void ServiceGroup::peer_subtask_failed(const char* task_id, s32 subtask_id)
{
    // Negative ids must be kept out, since the cast to u32 below would turn them into large
    // positive numbers.
    if (task_id == nullptr || subtask_id <= 0)
        return;
    PeerRuns& runs = peer_runs();
    auto it = runs.group_of.find(run_key(task_id, (u32)subtask_id));
    if (it == runs.group_of.end())
        return;
    ServiceGroup* g = find(it->second.c_str());
    // The iterator belongs to group_of, so erasing from run_of leaves it valid. Swapping the two
    // lines would read it->second after its entry is gone.
    runs.run_of.erase(it->second);
    runs.group_of.erase(it);
    // The state is reset if an operation is still marked as initiated; a group that has moved on
    // to another state keeps it.
    if (g != nullptr && (g->get_intended_operations_state() & SERVICE_GROUP_IOPSTATE_INITIATED) != 0)
        g->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);
}

// Stays true after the command has ended: an entry goes away with the next start of the group or
// with a failure report, not with success.
bool ServiceGroup::runs_for_peer_task() const
{
    const PeerRuns& runs = peer_runs();
    return runs.run_of.find(name()) != runs.run_of.end();
}

// Gives the ids from one of two places: a local subtask, with this cluster as the source, or the
// arguments that the handler filled in for a peer's request. The pointers are borrowed, so the
// subtask's task or op_args must outlive their use. With neither, the results are null, 0 and
// null.
void ServiceGroup::fill_task_ids(NVList* op_args, Subtask* subtask, const char*& task_id, u32& subtask_id,
                                 const char*& source_cluster) const
{
    task_id = nullptr;
    subtask_id = 0;
    source_cluster = nullptr;
    if (subtask != nullptr) {
        task_id = task_id_of(subtask);
        subtask_id = (u32)subtask->get_subtask_id();
        source_cluster = HostConfig::instance()->get_local_cluster_name();
        return;
    }
    task_id = text_arg(op_args, "TaskId");
    NVElem* id = arg(op_args, "SubtaskId");
    // A "SubtaskId" of another type leaves the id at 0, and note_start() then remembers no run.
    if (id != nullptr && id->vtype() == VTYPE_S32)
        subtask_id = (u32)id->gets32();
    source_cluster = text_arg(op_args, "SourceCluster");
}

// Starts the group here or asks its owner to do so. The result is 0 when nothing was started,
// which includes an online put off for a firm child, and 1 when the group was already online or
// the request was queued. For a local group it is the result of the command's start.
s32 ServiceGroup::initiate_online(NVList* op_args, Subtask* subtask)
{
    const char* gname = group_name();
    if (gname == nullptr)
        return 0;
    // The shortcut needs a subtask, because it exists to complete one so that its task can go on.
    // A request without a subtask runs the command even if the group is online.
    if (subtask != nullptr && is_online()) {
        subtask->set_command_str("Service group is already online");
        subtask->completed();
        set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE);
        return 1;
    }
    if (get_action_flag() != 0) {
        if (!is_every_firm_child_online()) {
            // Marks the online as waiting and leaves before the state becomes INITIATED, so the
            // group does not look as if a command were running.
            set_intended_operations_state(ONLINE_PLANNED);
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50074,
                    "Scheduling online of service group '%s'. The service group has at least one Firm child which is "
                    "not online.",
                    name());
            return 0;
        }
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50073, "Initiating ONLINE of service group '%s' (policy initiated)", gname);
        ZEB_DBG(DBG_POLICY, "Group '%s' has IState = [%d].", gname, get_istate());
    } else {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50005, "Initiating ONLINE of Group [%s]", gname);
    }
    set_intended_operations_state(ONLINE_INITIATED);
    if (subtask != nullptr) {
        // The subtask gets the same value as the group, so the two must be changed together.
        subtask->set_custom_flag("IntendedOperationsState", ONLINE_INITIATED);
        subtask->activate();
        const char* verb = "online";
        // The verb affects nothing but the progress message; the real choice is made by
        // zebdr_operations() below.
        if (get_global_flag() == 1 && get_remote_cluster_sg_state() == 3)
            verb = "recover";
        else if (get_global_flag() == 1 && get_remote_cluster_sg_state() == 1)
            verb = "switch";
        if (Task* task = subtask->get_task())
            task->add_progress_message("Attempting to %s service group <b>%s</b>", verb, gname);
    }

    if (is_local_group()) {
        // For a global group this waits for one or more script runs before the command is built.
        const char* option = zebdr_operations(op_args, subtask);
        if (option == nullptr)
            option = "-online";
        VList options;
        // A takeover is no action of its own. "-takeover" gives action "online" with "takeover=1"
        // and "targetsys=-any"; "-switch" gives action "switch" with "targetsys=-any" alone.
        if (std::strcmp(option, "-takeover") == 0)
            options.append("takeover=1", (s8)1);
        options.append("targetsys=-any", (s8)1);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50006, "Argument to Online Group=[%s]", option);
        TierOperation tier;
        fill_task_ids(op_args, subtask, tier.task_id, tier.subtask_id, tier.source_cluster);
        tier.tier_type = get_cluster_type();
        tier.obj_name = name();
        tier.obj_type = "group";
        tier.action = std::strcmp(option, "-switch") == 0 ? "switch" : "online";
        // Stores the address of a local list, so tier must not be used beyond this block.
        tier.options = &options;
        set_sg_online_start_time();
        CmdOperator cmd("execTierCmd.pl", tier.action, name(), true);
        s32 started = cmd.exec_tier_cmd(tier.to_cmd_opts());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50007, "Online of Service Group [%s] initiated on local cluster.", gname);
        // tier still holds the ids that went into the command, so the run is remembered under the
        // same task and subtask.
        return note_start(this, started, subtask, tier.task_id, tier.subtask_id);
    }

    Cluster* cluster = get_cluster();
    if (cluster == nullptr)
        return 0;
    ZEBOperation* op = new_request("-online", "ServiceGroup");
    op->add_object_name(name());
    // As in switch_requested(), a given argument list decides alone and the task's options are
    // asked when there is none.
    bool do_switch = op_args != nullptr ? arg(op_args, "-switch") != nullptr
                                        : task_has_option(subtask, "-switch");
    if (do_switch)
        op->add_oper_option("-switch");
    // The ids travel with the request, so that the owning daemon can connect its run with this
    // subtask.
    if (subtask != nullptr)
        op->set_task_context(task_id_of(subtask), subtask->get_subtask_id());
    if (!post_to(op, cluster)) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50008, "Request to online Service Group %s on Cluster %s failed.", gname,
                cluster_name());
        return 0;
    }
    return 1;
}

// All four conditions must hold. A group in two services is kept running when the stop names a
// service and lacks "-force"; with one service, with "-force" or without "ZEBName" the stop goes
// ahead. A null op_args gives false, as it names no service.
bool ServiceGroup::is_shared_stop_refused(NVList* op_args) const
{
    NVList* services = get_business_service_list();
    return is_local_group() && text_arg(op_args, "ZEBName") != nullptr && arg(op_args, "-force") == nullptr &&
           services != nullptr && services->count() >= 2;
}

// Stops the group here or asks its owner to do so. A result of 1 also covers a group that is
// already offline and a refused stop; 0 means that nothing was started or queued.
s32 ServiceGroup::initiate_offline(NVList* op_args, Subtask* subtask)
{
    const char* gname = group_name();
    if (gname == nullptr)
        return 0;
    if (subtask != nullptr && is_offline()) {
        subtask->set_command_str("Service group is already offline");
        subtask->completed();
        set_intended_operations_state(SERVICE_GROUP_IOPSTATE_OFFLINE);
        VirtualMachine* vm = get_vm();
        // When the stop of the group was part of stopping its virtual machine, that machine's
        // operation is dropped as well, with a message to explain it.
        if (vm != nullptr && is_vm_stop()) {
            if (Task* task = subtask->get_task())
                task->add_progress_message(
                    "Skipping stop of virtual machine <b>%s</b> as contained service group <b>%s</b> is already offline",
                    vm->vm_name() != nullptr ? vm->vm_name() : "", gname);
            vm->ignore_operation(task_id_of(subtask), "Contained service group is already offline");
        }
        return 1;
    }
    // Not needed for a local stop beyond the shared check, but sent along to a remote owner as the
    // object context.
    const char* service = text_arg(op_args, "ZEBName");
    bool force = arg(op_args, "-force") != nullptr;
    if (force)
        ZEB_DBG(DBG_TRACE, "The -force option was passed for stop operation on service group %s.", name());
    set_intended_operations_state(OFFLINE_INITIATED);
    if (subtask != nullptr) {
        subtask->set_custom_flag("IntendedOperationsState", OFFLINE_INITIATED);
        subtask->activate();
        if (Task* task = subtask->get_task())
            task->add_progress_message("Attempting to offline service group <b>%s</b>", gname);
    }

    if (is_local_group()) {
        // The rule is applied by the cluster that owns the group: is_shared_stop_refused() is
        // false for a remote group, whose owner makes the test when the request arrives.
        if (is_shared_stop_refused(op_args)) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50095,
                    "Service group %s will not be taken offline as it is shared between two or more quillon "
                    "services. Any virtual machines will not be shutdown either",
                    name());
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50070,
                    "Service group %s on cluster %s will not be taken offline as it is part of more than one quillon "
                    "service.",
                    gname, cluster_name());
            // Takes back the OFFLINE_INITIATED set above; otherwise the group would seem to be
            // stopping with no command behind it.
            set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);  // it stays as it is
            // The requester learns of the refusal in one of two ways: a local subtask is rejected
            // directly, and a peer's subtask through a message to its cluster.
            if (subtask != nullptr) {
                ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50097, "Rejecting subtask %d of task %s", subtask->get_subtask_id(),
                        task_id_of(subtask) != nullptr ? task_id_of(subtask) : "");
                subtask->rejected(SG_SHARED_OFFLINE_TEXT);
            } else {
                send_reject_subtask(op_args);
            }
            // A refusal counts as handled. The handler tells it apart by asking
            // is_shared_stop_refused() with the same arguments.
            return 1;
        }
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50055, "Initiating offline of service group %s on cluster %s.", gname,
                cluster_name());
        VList options;
        options.append("targetsys=-any", (s8)1);
        TierOperation tier;
        fill_task_ids(op_args, subtask, tier.task_id, tier.subtask_id, tier.source_cluster);
        tier.tier_type = get_cluster_type();
        tier.obj_name = name();
        tier.obj_type = "group";
        tier.action = "offline";
        tier.options = &options;
        CmdOperator cmd("execTierCmd.pl", tier.action, name(), true);
        return note_start(this, cmd.exec_tier_cmd(tier.to_cmd_opts()), subtask, tier.task_id, tier.subtask_id);
    }

    Cluster* cluster = get_cluster();
    if (cluster == nullptr)
        return 0;
    ZEBOperation* op = new_request("-offline", "ServiceGroup");
    op->add_object_name(name());
    if (subtask != nullptr)
        op->set_task_context(task_id_of(subtask), subtask->get_subtask_id());
    // The force flag and the service are passed on because the owner needs both to decide about a
    // shared group.
    if (force)
        op->add_oper_option("-force");
    if (service != nullptr)
        op->set_object_context(service);
    if (!post_to(op, cluster)) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50010, "Request to offline Service Group %s on Cluster %s failed", gname,
                cluster_name());
        return 0;
    }
    return 1;
}

// A peer asked to stop a shared group for one of its subtasks: the refusal
// goes back to the requesting cluster.
bool ServiceGroup::send_reject_subtask(NVList* op_args)
{
    const char* task_id = text_arg(op_args, "TaskId");
    NVElem* id = arg(op_args, "SubtaskId");
    const char* source = text_arg(op_args, "SourceCluster");
    Cluster* requester = Cluster::find_by_name(source);
    // A request without a complete peer subtask, such as a plain single-group command, has nobody
    // to notify, and false is returned with no message sent.
    if (task_id == nullptr || id == nullptr || id->vtype() != VTYPE_S32 || id->gets32() <= 0 || requester == nullptr)
        return false;
    ZEBOperation* op = new_request("-reject-subtasks", "Task");
    // The task is the object, and the subtask id and the reason are its attributes. task_id points
    // into op_args and not into op, so it can still be logged after post_to() has deleted op.
    op->add_object(task_id);
    op->add_object_attribute(task_id, "SubtaskId", id->gets32());
    op->add_object_attribute(task_id, "MsgStr", SG_SHARED_OFFLINE_TEXT);
    if (!post_to(op, requester)) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50099, "Request to reject Subtask %d of Task %s failed", id->gets32(), task_id);
        return false;
    }
    return true;
}

// The parameters are unused but keep the signature that dispatch_single_group_operation() expects.
// Unlike online and offline, a clear leaves the intended state and the remembered peer runs as
// they are.
s32 ServiceGroup::initiate_clear(NVList*, Subtask*)
{
    const char* gname = group_name();
    if (gname == nullptr)
        return 0;
    if (is_local_group()) {
        // The local command gets the group name from group_name(), whereas the remote request
        // below carries name(), the form by which the receiving handler looks the group up.
        CmdOperator cmd(CmdOperator::kvgrp_cmd, "-clear", gname, true);
        cmd.generate();
        return cmd.dispatch();
    }
    Cluster* cluster = get_cluster();
    if (cluster == nullptr)
        return 0;
    ZEBOperation* op = new_request("-clear", "ServiceGroup");
    op->add_object_name(name());
    if (!post_to(op, cluster)) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50011, "Request to clear Service Group [%s] on Cluster %s failed", gname,
                cluster_name());
        return 0;
    }
    // Here too 1 means that the request was queued for the owner, not that the group has been
    // cleared.
    return 1;
}
