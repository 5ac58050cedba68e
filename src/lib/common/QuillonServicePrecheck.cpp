// Before a resilient service's start or stop is planned, every other cluster
// of the service must answer: the task waits in PRECHECKS IN PROGRESS until
// the last one did, or until its timer decides without them.
#include <cstring>
#include <string>

#include "Cluster.h"
#include "ControllerHB.h"
#include "HostConfig.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Task.h"
#include "VList.h"
#include "VirtualMachine.h"
#include "ZEBTaskScheduler.h"

namespace {

// Both delays are lower bounds in seconds: add_job_for_tiers_reachability_check takes the
// configured interval in their place when that is longer.
const s32 PRECHECK_DELAY = 40;
const s32 PRECHECK_DELAY_WITH_VM = 120;

// A null on either side compares unequal, even against another null, so a missing cluster name or
// task id cannot pass for a match.
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

std::string joined(NVList* names)
{
    std::string out;
    for (NVElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next()) {
        if (!out.empty())
            out += ",";
        out += e->name();
    }
    return out;
}

bool has_option(NVList* options, const char* name)
{
    return options != nullptr && options->inquire(name, false) != nullptr;
}

// The task in progress while it still waits for its prechecks.
Task* waiting_task(const QuillonService* qs)
{
    // The state test makes late events harmless: once initiate_inprogress_task has moved the task
    // on to TASK_IN_PROGRESS, a further answer or the timer gets null here and does nothing.
    Task* task = qs->get_in_progress_task();
    return task != nullptr && task->get_state() == TASK_PRECHECKS ? task : nullptr;
}

// reachability_timer_expired takes this name apart again at the colons, the service being part 1
// and the task id part 2, so the order must stay the same in both. The task id also gives every
// task a job of its own.
std::string timer_name(const QuillonService* qs, const Task* task)
{
    return std::string("TIER_REACHABILITY_TIMER:") + qs->name() + ":" + task->get_task_id();
}

}  // namespace

// True means that the queries and the timer are set up, not that the task has started. Starting is
// left to try_initiate_inprogress_task, even when no other cluster turns out to be involved.
bool QuillonService::initiate_prechecks(zeb_operation_type operation_type, NVList* op_args)
{
    ZEB_DBG(DBG_RES2, "Initiating prechecks for '%s' '%s'.", object_label(), name());
    if (operation_type != ZEB_OPERATION_START && operation_type != ZEB_OPERATION_STOP) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40298, "Unsupported operation '%d' for %s '%s'. Please contact Kestrove support.",
                static_cast<int>(operation_type), object_label(), name());
        return false;
    }
    Task* task = waiting_task(this);
    if (task == nullptr)
        return false;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40299, "Initiating reachability prechecks for %s operation on %s '%s' (Task '%s')",
            operation_type == ZEB_OPERATION_START ? "start" : "stop", object_label(), name(), task->get_task_id());
    // Planning happens after this call has returned, so the task gets a deep copy of the options.
    // can_initiate_inprogress_task looks for "-ignore" in it, and initiate_inprogress_task falls
    // back to it when it is given no arguments.
    if (op_args != nullptr)
        task->set_operation_options(op_args->deep_dup());

    const char* controller = get_controller_cluster();
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        // Clusters other than the controller have to answer. Without a known controller, or for a
        // group without a cluster name, nothing is added.
        if (g != nullptr && controller != nullptr && g->cluster_name() != nullptr &&
            !same(g->cluster_name(), controller))
            task->add_pending_cluster(const_cast<char*>(g->cluster_name()), true);
    }

    bool vm_involved = false;
    NVList* pending = task->get_pending_cluster_list();
    for (NVElem* e = pending != nullptr ? pending->head() : nullptr; e != nullptr; e = e->next()) {
        Cluster* c = Cluster::find_by_name(e->name());
        // A name that resolves to no cluster gets no query but stays on the pending list, so it
        // holds the task until the timer's final try.
        if (c == nullptr)
            continue;
        c->send_reachability_query(name());
        // A cluster that runs in a virtual machine may be silent because the machine is down,
        // which also settles its precheck. The machine is therefore asked as well, and the longer
        // delay leaves time for that.
        if (c->get_vm() != nullptr) {
            send_vm_status_request(c);
            vm_involved = true;
        }
    }
    add_job_for_tiers_reachability_check(vm_involved);
    return true;
}

// The status request goes through a member group, and the first one on that cluster is enough,
// hence the return inside the loop. If the service has no group there, no request is sent.
void QuillonService::send_vm_status_request(Cluster* clus)
{
    VirtualMachine* vm = clus != nullptr ? clus->get_vm() : nullptr;
    if (vm == nullptr)
        return;
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g != nullptr && same(g->cluster_name(), clus->name())) {
            vm->initiate_status_request(g);
            return;
        }
    }
}

void QuillonService::add_job_for_tiers_reachability_check(bool add_vm_delay)
{
    Task* task = get_in_progress_task();
    if (task == nullptr)
        return;
    std::string job_name = timer_name(this, task);
    // The job name holds the task id, so finding it means this task's timer is already running; a
    // repeated call neither adds a second one nor extends the first.
    if (ZEBTaskScheduler::find_task(job_name.c_str()) != nullptr)
        return;
    s32 interval = add_vm_delay ? PRECHECK_DELAY_WITH_VM : PRECHECK_DELAY;
    s32 configured = static_cast<s32>(HostConfig::instance()->get_tier_reachability_timer_interval());
    // The setting can lengthen the wait but not shorten it: 60 gives 60 without a virtual machine
    // but still 120 with one, and 30 gives 40 or 120.
    if (configured > interval)
        interval = configured;
    ControllerHB* job = new ControllerHB(job_name.c_str());
    VList* intervals = new VList;
    intervals->append(interval);
    job->set_interval(intervals);
    job->set_frequency(1);
    ZEB_DBG(DBG_RES2, "Adding job '%s' with interval '%d'", job_name.c_str(), interval);
    ZEBTaskScheduler::add_task(job, false);
}

void QuillonService::reachability_timer_expired(ControllerHB* job)
{
    std::string service_name = controller_job_name_part(job->obj_name(), 1);
    std::string task_id = controller_job_name_part(job->obj_name(), 2);
    QuillonService* qs = find(service_name.c_str());
    Task* task = qs != nullptr ? waiting_task(qs) : nullptr;
    // The timer may outlive its task. The id is compared so that a timer left from an earlier task
    // cannot force the decision on a later task of the same service.
    if (task != nullptr && !task_id.empty() && same(task->get_task_id(), task_id.c_str())) {
        task->reset_pending_cluster_states(true);
        // No cluster answered here, hence the null; the final try either starts the task without
        // the missing clusters or fails it.
        qs->try_initiate_inprogress_task(nullptr, true);
    }
    // The job is finished in every case, also when its service or task is gone.
    job->set_complete(true);
}

// This changes state as well as answering: it takes the responding cluster off the pending list,
// and on a final try it may fail the task. With clusters c2 and c3 pending, c2's answer leaves one
// and returns false; c3's answer then empties the list and returns true.
bool QuillonService::can_initiate_inprogress_task(Cluster* responded_clus, bool final_try)
{
    Task* task = waiting_task(this);
    if (task == nullptr)
        return false;
    // The removal succeeds just for a cluster that was pending, so a repeated answer is not logged
    // again. The pending count below is checked either way.
    if (responded_clus != nullptr && responded_clus->name() != nullptr &&
        task->remove_pending_cluster(responded_clus->name())) {
        if (responded_clus->get_vm() != nullptr)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40600,
                    "The %s '%s' is alive or the virtual machine associated with it is offline. Checking if "
                    "in-progress task '%s' for %s '%s' can be initiated.",
                    responded_clus->object_label(), responded_clus->name(), task->get_task_id(), object_label(),
                    name());
        else
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40601,
                    "The %s '%s' is alive. Checking if in-progress task '%s' for %s '%s' can be initiated.",
                    responded_clus->object_label(), responded_clus->name(), task->get_task_id(), object_label(),
                    name());
    }
    NVList* pending = task->get_pending_cluster_list();
    if (pending != nullptr && pending->count() > 0) {
        std::string names = joined(pending);
        // "-ignore" counts on the final try alone; until then, unreachable clusters are waited for
        // even if the user gave the option.
        if (final_try && has_option(task->get_operation_options(), "-ignore")) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40602,
                    "Initiating in-progress task '%s' for %s '%s'. Ignoring the %d unreachable cluster(s) '%s' as "
                    "user specified '%s' option.",
                    task->get_task_id(), object_label(), name(), static_cast<int>(pending->count()), names.c_str(),
                    "-ignore");
            return true;
        }
        if (final_try) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40607,
                    "Task '%s' for %s '%s' has failed as cluster(s) '%s' could not be reached. Please rerun the "
                    "command if you wish to continue ignoring unknown tiers.",
                    task->get_task_id(), object_label(), name(), names.c_str());
            // The message is added only if fail() reports success, so a task that could not be
            // failed does not get a text saying it was.
            if (task->fail())
                task->add_progress_message("%s <b>%s</b> %s failed as cluster(s) <b>%s</b> could not be reached. "
                                           "Please retry the operation if you wish to proceed ignoring any "
                                           "unreachable tiers.",
                                           "Quillon Service", name(), task->get_type(), names.c_str());
            return false;
        }
        ZEB_DBG(DBG_RES2, "Cannot initiate inprogress task for '%s' '%s' yet. Reachability pending for %d clusters",
                object_label(), name(), static_cast<int>(pending->count()));
        return false;
    }
    ZEB_DBG(DBG_RES2, "Can initiate inprogress task for '%s' '%s'.", object_label(), name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40604, "Initiating in-progress task '%s' for %s '%s'.", task->get_task_id(),
            object_label(), name());
    return true;
}

// Common entry for a cluster's answer and for the timer. Passing null on makes the planning use
// the options stored with the task by initiate_prechecks.
bool QuillonService::try_initiate_inprogress_task(Cluster* responded_clus, bool final_try)
{
    if (!can_initiate_inprogress_task(responded_clus, final_try))
        return false;
    return initiate_inprogress_task(nullptr);
}

bool QuillonService::initiate_inprogress_task(NVList* orig_op_args)
{
    Task* task = waiting_task(this);
    if (task == nullptr)
        return false;
    // The state changes before the planning, so that waiting_task no longer finds this task and a
    // second answer or the timer cannot plan its subtasks twice.
    task->set_state(TASK_IN_PROGRESS);
    // Arguments handed in by the caller win over those saved with the task.
    NVList* args = orig_op_args != nullptr ? orig_op_args : task->get_operation_options();
    const char* type = task->get_type();
    if (same(type, "Start"))
        return start_subtasks(args);
    if (same(type, "Stop"))
        return stop_subtasks(args);
    return false;
}
