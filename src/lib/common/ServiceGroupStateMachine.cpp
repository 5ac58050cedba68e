// Every change of a group's reported state: the policy step on the
// controller, the services' availability and one completion event.
#include "ServiceGroup.h"

#include "Dependency.h"
#include "Log.h"
#include "QuillonService.h"
#include "Subtask.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "WaitingSubtasks.h"

namespace {

inline bool has(s32 value, s32 bit) { return (value & bit) != 0; }

// Compared for equality with a subtask's flag, so a planned subtask is not mistaken for an
// initiated one.
const s32 ONLINE_PLANNED = SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED;
const s32 ONLINE_INITIATED = SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_INITIATED;
const s32 OFFLINE_INITIATED = SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_INITIATED;

// Each link of a list, to one end's event. The list is copied first: an
// event may make or drop links of the group.
template <typename Fn>
void for_each_link(NVList* links, Fn fn)
{
    if (links == nullptr)
        return;
    VList copy;
    for (NVElem* e = links->head(); e != nullptr; e = e->next())
        copy.append(e->getobject(), (s8)1);
    for (VElem* v = copy.head(); v != nullptr; v = v->next())
        fn(static_cast<Dependency*>(v->getobject()));
}

}  // namespace

// Stores the new state, lets the local cluster controller run the fault policy, then has the
// services report and sends the neighbours at most one completion event. The policy step comes
// first, so an online it initiates is already under way when the completion handlers run.
void ServiceGroup::change_state(s32 state, s32 new_fault)
{
    // Read before set_state overwrites it; the event choice below and the neighbours' counters
    // depend on the old value.
    s32 prev = get_state();
    // A repeated report is dropped unless it brings a fault or a state update was requested. The
    // request flag is set when a machine is started, so that the same state reported again still
    // reaches probe_completed.
    if (state == prev && new_fault == 0 && get_req_state_update_flag() == 0)
        return;
    set_state(state);

    if (is_local_cluster_controller()) {
        // Has to be read before set_fault below. With an old fault of 0 and a new one of 3,
        // reading it afterwards would give 3, and the offline branch would ignore the fault as
        // already known.
        s32 previous_fault = get_fault();
        ZEB_DBG(DBG_POLICY,
                " The service group '%s' has previous_fault = [%d], new_fault = [%d]\n\tprevious state = [%d], new "
                "state = [%d]\n\tIState = [%d]",
                name(), previous_fault, new_fault, prev, state, get_istate());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50069,
                "The service group '%s' has '%d' previous fault, '%d' new fault.The previous state was '%s' and the "
                "new state is '%s'. The internal intended state flag is '%s'",
                name(), previous_fault, new_fault, get_state_str(prev), get_state_str(state),
                get_istate_str(get_istate()));
        if (new_fault != 0)
            set_fault(new_fault);

        // The bits are tested in the order offline, online, partial, so a value with more than one
        // of them takes the first matching branch.
        if (has(state, SERVICE_GROUP_STATE_OFFLINE)) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50032, "The service group '%s' state is offline.", name());
            // The parents were told when the fault first arrived, so going offline afterwards must
            // not propagate it a second time.
            if (previous_fault != 0) {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50033,
                        "The service group '%s' state was already faulted, so policy will ignore this offline update.",
                        name());
            } else if (new_fault != 0) {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50034, "The service group '%s' state is offline + faulted.", name());
                faulted();
            } else if (get_action_flag() != 0) {
                // A set action flag means policy itself caused this offline, and the internal
                // state says what was to follow it.
                switch (get_istate()) {
                case SERVICE_GROUP_ISTATE_OFFLINE:
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50035, "Policy will propagate the child service group fault upwards.");
                    faulted();
                    break;
                case SERVICE_GROUP_ISTATE_OFFLINE_REVERSE:
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50036,
                            "The child service group came online (recovered) before the parent was offlined.");
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50035, "Policy will propagate the child service group fault upwards.");
                    faulted();
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50038,
                            "Policy will initiate online of the service group '%s' as the child had recovered.", name());
                    // faulted() has just cleared the action flag and the internal state, so both
                    // are set again, and before initiate_online. When the group later reports
                    // online, they lead to the branch that calls recovered().
                    set_action_flag(1);
                    set_istate(SERVICE_GROUP_ISTATE_ONLINE);
                    initiate_online(nullptr, nullptr);
                    break;
                case SERVICE_GROUP_ISTATE_OFFLINE_RESTART:
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50076,
                            "Restart policy in progress. Policy will propagate the offline above. This is deferred "
                            "propagation of the earlier fault.");
                    faulted();
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50039, "Policy will now initiate online of the service group '%s'.",
                            name());
                    // Set after faulted() for the same reason, here with the restart value so that
                    // the online report is recognised as the end of the restart.
                    set_action_flag(1);
                    set_istate(SERVICE_GROUP_ISTATE_ONLINE_RESTART);
                    initiate_online(nullptr, nullptr);
                    break;
                default:
                    break;
                }
            } else {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50040, "The service group '%s' state is offline (Not Policy initiated).",
                        name());
            }
        } else if (has(state, SERVICE_GROUP_STATE_ONLINE)) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50041, "The service group '%s' state is online.", name());
            if (previous_fault != 0) {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50042, "The service group '%s' has recovered.", name());
                recovered();
            } else if (new_fault != 0) {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50043, "The service group '%s' state is online + faulted.", name());
                // The parents see the fault and then the recovery. recovered() must come last,
                // since it resets the stored fault to 0 and leaves the group online without one.
                faulted();
                recovered();
            } else if (get_action_flag() != 0) {
                // Here policy brought the group online without a fault of its own, so recovered()
                // passes the child's recovery on and closes the policy step.
                if (get_istate() == SERVICE_GROUP_ISTATE_ONLINE) {
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50044, "Policy will propagate the child service group recovery upwards.");
                    recovered();
                } else if (get_istate() == SERVICE_GROUP_ISTATE_ONLINE_RESTART) {
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50046,
                            "Restart policy in progress. The service group '%s' state is now online. Policy will "
                            "propagate the child service group recovery upwards.",
                            name());
                    recovered();
                }
            } else {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50047, "The service group '%s' state is online (Not Policy initiated).",
                        name());
            }
        } else if (has(state, SERVICE_GROUP_STATE_PARTIAL)) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50048, "The service group '%s' state is partial.", name());
            // Partial can raise a fault but does not clear one; a group that was faulted stays so
            // until it is online.
            if (previous_fault == 0 && new_fault != 0) {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50049, "The service group '%s' state is partial + faulted.", name());
                faulted();
            }
        } else {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50050, "The service group '%s' state is [%d].", name(), get_state());
        }
    }

    // From here on the code runs on every node, not just on the controller.
    NVList* services = get_business_service_list();
    // A group that no service refers to stops here: no neighbour is informed and no waiting
    // subtask is finished.
    if (zeb_ref_count == 0 || services == nullptr)
        return;
    for (NVElem* e = services->head(); e != nullptr; e = e->next())
        if (QuillonService* s = QuillonService::find(e->name()))
            s->report_state();

    // Comes before the completion events because those can start waiting work. If this child was
    // the last unprobed one, the parent's unprobed_children must fall from 1 to 0 before
    // child_online_completed asks can_online.
    if (has(prev, SERVICE_GROUP_STATE_UNKNOWN) && !has(state, SERVICE_GROUP_STATE_UNKNOWN))
        first_probed(state);
    if (get_req_state_update_flag() != 0)
        probe_completed();

    // An event is sent for a bit that is newly set, and the chain allows one per call. Going from
    // offline to online gives online_completed with the offline value as prev; a repeated online
    // state gives none.
    if (!has(prev, SERVICE_GROUP_STATE_ONLINE) && has(state, SERVICE_GROUP_STATE_ONLINE)) {
        online_completed(prev);
        set_sg_online_response_time();
    } else if (!has(prev, SERVICE_GROUP_STATE_OFFLINE) && has(state, SERVICE_GROUP_STATE_OFFLINE)) {
        offline_completed(prev);
    } else if (!has(prev, SERVICE_GROUP_STATE_PARTIAL) && has(state, SERVICE_GROUP_STATE_PARTIAL)) {
        partial_completed(prev);
    } else if (!has(prev, SERVICE_GROUP_STATE_UNKNOWN) && has(state, SERVICE_GROUP_STATE_UNKNOWN)) {
        unprobed(prev);
    }
}

// Serves both a fault of the group itself and an offline that policy caused for a child; the
// stored fault decides just which message is logged. It ends the current policy step but leaves
// the fault in place, so that a later online is seen as a recovery.
bool ServiceGroup::faulted()
{
    if (get_fault() != 0)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50077,
                "The service group '%s' has faulted. Policy will propagate the service group fault to parents.",
                name());
    else
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50078,
                "The service group '%s' has been brought offline due to a child fault or recovery. Policy will "
                "propagate the service group fault to parents.",
                name());
    set_action_flag(0);
    set_istate(SERVICE_GROUP_ISTATE_NONE);
    return propagate_event(SG_FAULTED);
}

// Unlike faulted() it also resets the stored fault, so the next fault counts as new and is
// propagated again.
bool ServiceGroup::recovered()
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50027,
            "Service Group '%s' has recovered. Policy will propagate the service group recovery to parents.", name());
    set_action_flag(0);
    set_istate(SERVICE_GROUP_ISTATE_NONE);
    set_fault(0);
    return propagate_event(SG_RECOVERED);
}

// Goes upwards alone, to the parents. The event is handed over just for links this cluster
// controls, and the others are logged. The result is true even if no parent was told.
bool ServiceGroup::propagate_event(SGEvent event)
{
    for_each_link(parents, [&](Dependency* link) {
        if (is_local_cluster_controller(link)) {
            if (event == SG_FAULTED)
                link->child_faulted();
            else
                link->child_recovered();
        } else {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50028,
                    "Parent [%s] and Child [%s] do not share a ZEB controlled by this cluster. Hence not propagating "
                    "%s to parent",
                    link->parent()->name(), name(), event == SG_FAULTED ? "fault" : "recovery");
        }
    });
    return true;
}

// Looks for one firm link whose child is not online. Links that this cluster does not control are
// left out, and a group without children gives true.
bool ServiceGroup::is_every_firm_child_online() const
{
    for (NVElem* e = children != nullptr ? children->head() : nullptr; e != nullptr; e = e->next()) {
        Dependency* link = static_cast<Dependency*>(e->getobject());
        // A link without a policy of its own falls back to a looked-up one; if that is missing
        // too, the link is not treated as firm.
        FaultPolicy* policy = link->get_fault_policy() != nullptr ? link->get_fault_policy() : FaultPolicy::find("");
        if (policy != nullptr && policy->get_type() == FIRM && is_local_cluster_controller(link) &&
            !link->child()->is_online()) {
            ZEB_DBG(DBG_POLICY, "The service group '%s' has a Firm child '%s' which is not online.", name(),
                    link->child()->name());
            return false;
        }
    }
    return true;
}

void ServiceGroup::first_probed(s32 new_state)
{
    // Replaces the unset value alone, so a plan recorded while the group was still unprobed
    // survives the first probe.
    if (get_intended_operations_state() == SERVICE_GROUP_IOPSTATE_UNSET)
        set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);
    for_each_link(parents, [&](Dependency* link) { link->child_first_probed(new_state); });
    for_each_link(children, [&](Dependency* link) { link->parent_first_probed(new_state); });
}

// Finishes the group's own business before telling the neighbours, whose handlers may start
// further work.
void ServiceGroup::online_completed(s32 prev_state)
{
    // Read ahead of the loop so that ending subtasks cannot influence the final value chosen
    // below.
    s32 old = get_intended_operations_state();
    for (Subtask* st : waiting_subtasks(subtasks)) {
        // Planned subtasks are passed over here; they have not been started and go on waiting.
        if (!still_waiting(subtasks, st) || st->get_custom_flag("IntendedOperationsState") != ONLINE_INITIATED)
            continue;
        subtask_end(st);
        if (Task* task = st->get_task())
            task->add_progress_message("Service Group <b>%s</b> is now online", group_name());
        st->completed();
    }
    // Drops the planned or initiated part. An intended online ends as plain online, while a group
    // that came online without that intention ends with none.
    set_intended_operations_state(has(old, SERVICE_GROUP_IOPSTATE_ONLINE) ? SERVICE_GROUP_IOPSTATE_ONLINE
                                                                           : SERVICE_GROUP_IOPSTATE_NONE);
    // Each parent lowers its non-online count and may start its own planned online, so a service
    // comes up from the children to the parents.
    for_each_link(parents, [&](Dependency* link) { link->child_online_completed(prev_state); });
    for_each_link(children, [&](Dependency* link) { link->parent_online_completed(prev_state); });
}

// Completes the initiated offline subtasks, then stops the machine, then settles the intended
// state and informs the neighbours.
void ServiceGroup::offline_completed(s32 prev_state, bool)
{
    s32 old = get_intended_operations_state();
    for (Subtask* st : waiting_subtasks(subtasks)) {
        if (!still_waiting(subtasks, st) || st->get_custom_flag("IntendedOperationsState") != OFFLINE_INITIATED)
            continue;
        subtask_end(st);
        Task* task = st->get_task();
        const char* task_id = task != nullptr ? task->get_task_id() : nullptr;
        if (task != nullptr)
            task->add_progress_message("Service Group <b>%s</b> is now offline", group_name());
        st->completed();
        // The stop hangs on a completed offline subtask. A group that goes offline by itself has
        // none, so its machine is left running.
        VirtualMachine* vm = get_vm();
        if (vm != nullptr && is_vm_stop())
            vm->initiate_stop(this, task_id);
    }
    if (has(old, SERVICE_GROUP_IOPSTATE_OFFLINE))
        set_intended_operations_state(SERVICE_GROUP_IOPSTATE_OFFLINE);
    else if (!has(get_istate(), SERVICE_GROUP_ISTATE_ONLINE) && !has(get_istate(), SERVICE_GROUP_ISTATE_ONLINE_RESTART))
        set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);
    // The children come first here, because their planned offlines wait for this group as a
    // parent; a service thus goes down from the parents to the children.
    for_each_link(children, [&](Dependency* link) { link->parent_offline_completed(prev_state); });
    for_each_link(parents, [&](Dependency* link) { link->child_offline_completed(prev_state); });
}

// Partial completes neither an online nor an offline, so subtasks and intended state stay
// untouched and just the neighbours' counters are updated.
void ServiceGroup::partial_completed(s32 prev_state)
{
    for_each_link(parents, [&](Dependency* link) { link->child_partial_completed(prev_state); });
    for_each_link(children, [&](Dependency* link) { link->parent_partial_completed(prev_state); });
}

// Sends the old state along, as the neighbours need it to take this group out of the count it was
// in before.
void ServiceGroup::unprobed(s32 prev_state)
{
    for_each_link(parents, [&](Dependency* link) { link->parent()->child_unprobed(this, prev_state); });
    for_each_link(children, [&](Dependency* link) { link->child()->parent_unprobed(this, prev_state); });
}

// Starts onlines that were held back for a state update, such as the one that follows a machine's
// start.
void ServiceGroup::probe_completed()
{
    bool ignore = false;
    for (Subtask* st : waiting_subtasks(subtasks)) {
        if (!still_waiting(subtasks, st) || st->get_custom_flag("IntendedOperationsState") != ONLINE_PLANNED)
            continue;
        if (st->get_custom_flag("IgnoreUnknownTiers") == 1)
            ignore = true;
        Task* task = st->get_task();
        const char* service = task != nullptr ? task->get_object_name() : nullptr;
        // The children are checked again, since they may have changed while the machine started.
        // The group itself must be probed by now, and the request flag is read on each pass, so
        // clearing it during the loop stops further starts.
        if (can_online(service, ignore) && !is_unprobed() && get_req_state_update_flag() != 0) {
            initiate_online(nullptr, st);
            if (st->get_state() == 2)
                subtask_end(st);
        }
    }
    // The request is used up whether or not anything was started; from now on an unchanged state
    // without a fault is dropped by change_state again.
    set_req_state_update_flag(0);
}
