// The neighbour events a group receives over its links: the four counters
// and the waiting subtasks they release.
#include "ServiceGroup.h"

#include "Log.h"
#include "Subtask.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "WaitingSubtasks.h"

namespace {

// A state value may carry several bits at once, so this tests one bit whatever the others are,
// unlike the plain == tests on prev further down.
inline bool has(s32 value, s32 bit) { return (value & bit) != 0; }

// Stops at zero. The go-ahead checks compare the counters with exactly 0, so a counter pushed to
// -1 by an unmatched event would block the group just as a real neighbour would.
inline void dec(s16& counter)
{
    if (counter > 0)
        counter--;
}

// Returns null when the subtask has no task; callers then have no service to narrow their checks
// to.
const char* service_of(Subtask* subtask)
{
    Task* task = subtask->get_task();
    return task != nullptr ? task->get_object_name() : nullptr;
}

const char* task_id_of(Subtask* subtask)
{
    Task* task = subtask->get_task();
    return task != nullptr ? task->get_task_id() : nullptr;
}

// These are compared for equality against the whole flag, so a subtask that has moved from planned
// to initiated no longer matches and is not started twice.
const s32 ONLINE_PLANNED = SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED;
const s32 OFFLINE_PLANNED = SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_PLANNED;
const s32 OFFLINE_INITIATED = SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_INITIATED;

}  // namespace

// An unprobed child is counted in unprobed_children alone. If it was offline or partial it had
// been counted as non-online, so that count is given back: with counters 1 non-online and 0
// unprobed, an offline child turning unknown leaves 0 and 1.
void ServiceGroup::child_unprobed(ServiceGroup*, s32 prev)
{
    unprobed_children++;
    if (has(prev, SERVICE_GROUP_STATE_OFFLINE) || has(prev, SERVICE_GROUP_STATE_PARTIAL))
        dec(non_online_children);
}

void ServiceGroup::child_first_probed(ServiceGroup*, s32) { dec(unprobed_children); }

// The counter has to drop before the waiting onlines are tried, because can_online reads it. With
// one offline child the count goes from 1 to 0 here, and the parent's planned online can then
// pass.
void ServiceGroup::child_online_completed(ServiceGroup*, s32 prev)
{
    if (has(prev, SERVICE_GROUP_STATE_OFFLINE) || has(prev, SERVICE_GROUP_STATE_PARTIAL) ||
        prev == SERVICE_GROUP_STATE_UNKNOWN || prev == SERVICE_GROUP_STATE_FAULTED)
        dec(non_online_children);
    try_planned_onlines_for_child();
}

// Counts the child once as it leaves online or unknown. A child going from partial to offline was
// already counted, so the value stays as it is.
void ServiceGroup::child_offline_completed(ServiceGroup*, s32 prev)
{
    if (!has(prev, SERVICE_GROUP_STATE_OFFLINE) && !has(prev, SERVICE_GROUP_STATE_PARTIAL) &&
        prev != SERVICE_GROUP_STATE_FAULTED)
        non_online_children++;
}

// Partial counts as non-online. A child that comes from offline is already in the counter, so
// moving from offline to partial changes nothing.
void ServiceGroup::child_partial_completed(ServiceGroup*, s32 prev)
{
    if (has(prev, SERVICE_GROUP_STATE_ONLINE) || prev == SERVICE_GROUP_STATE_UNKNOWN)
        non_online_children++;
}

// Mirror of child_unprobed for the other direction: a parent that was online or partial stops
// counting as non-offline and counts as unprobed instead.
void ServiceGroup::parent_unprobed(ServiceGroup*, s32 prev)
{
    unprobed_parents++;
    if (has(prev, SERVICE_GROUP_STATE_ONLINE) || has(prev, SERVICE_GROUP_STATE_PARTIAL))
        dec(non_offline_parents);
}

void ServiceGroup::parent_first_probed(ServiceGroup*, s32) { dec(unprobed_parents); }

void ServiceGroup::parent_online_completed(ServiceGroup*, s32 prev)
{
    if (has(prev, SERVICE_GROUP_STATE_OFFLINE) || prev == SERVICE_GROUP_STATE_UNKNOWN ||
        prev == SERVICE_GROUP_STATE_FAULTED)
        non_offline_parents++;
}

// A parent that was online is already counted as non-offline, so going from online to partial adds
// nothing.
void ServiceGroup::parent_partial_completed(ServiceGroup*, s32 prev)
{
    if (has(prev, SERVICE_GROUP_STATE_OFFLINE) || prev == SERVICE_GROUP_STATE_UNKNOWN ||
        prev == SERVICE_GROUP_STATE_FAULTED)
        non_offline_parents++;
}

void ServiceGroup::parent_offline_completed(ServiceGroup* parent, s32 prev)
{
    if (!has(prev, SERVICE_GROUP_STATE_OFFLINE) && prev != SERVICE_GROUP_STATE_FAULTED)
        dec(non_offline_parents);
    try_planned_offlines_for_parent(parent);
}

// A child came online: a policy online that waited for children, then the
// planned onlines of waiting subtasks.
void ServiceGroup::try_planned_onlines_for_child()
{
    // A policy online has no subtask behind it, which is why both arguments are null; the action
    // flag tells it apart from a plan made by a task.
    if (get_intended_operations_state() == ONLINE_PLANNED && get_action_flag() != 0)
        initiate_online(nullptr, nullptr);
    bool ignore = false;
    for (Subtask* st : waiting_subtasks(subtasks)) {
        // Work done in this loop can end subtasks, so each one is checked again before its flag is
        // read.
        if (still_waiting(subtasks, st) && st->get_custom_flag("IntendedOperationsState") == ONLINE_PLANNED) {
            if (st->get_custom_flag("IgnoreUnknownTiers") == 1)
                ignore = true;
            // Passing the service lets offline children that belong to other services be
            // disregarded.
            if (can_online(service_of(st), ignore)) {
                VirtualMachine* vm = get_vm();
                if (vm != nullptr && is_vm_start()) {
                    // With a machine to start first, the group's own online is put off. The flag
                    // makes the next state report pass the no-change test in change_state and
                    // reach probe_completed, which then starts the online; without it an unchanged
                    // state would be dropped.
                    set_req_state_update_flag(1);
                    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50081,
                            "Starting the virtual machine associated with the service group %s", name());
                    vm->initiate_start(this, task_id_of(st));
                } else {
                    initiate_online(nullptr, st);
                    if (st->get_state() == 2)
                        subtask_end(st);
                }
            }
        }
    }
}

// A parent went offline: the planned offlines of waiting subtasks, or the
// group's own planned offline.
void ServiceGroup::try_planned_offlines_for_parent(ServiceGroup* parent)
{
    // With no subtask there is no service to check against, so the group's own intended state
    // alone decides.
    if (subtasks == nullptr || subtasks->count() == 0) {
        if (get_intended_operations_state() == OFFLINE_PLANNED)
            initiate_offline(nullptr, nullptr);
        return;
    }
    bool ignore = false;
    for (Subtask* st : waiting_subtasks(subtasks)) {
        if (still_waiting(subtasks, st) && st->get_custom_flag("IntendedOperationsState") == OFFLINE_PLANNED) {
            if (st->get_custom_flag("IgnoreUnknownTiers") == 1)
                ignore = true;
            const char* service = service_of(st);
            // The release applies within one service: both the parent that went offline and this
            // group must be part of the service the subtask's task is for.
            if (service != nullptr && parent != nullptr && parent->is_part_of(service) && is_part_of(service)) {
                bool force = st->get_custom_flag("-force") != 0;
                s32 r = can_offline(force, service, ignore);
                if (r == 1) {
                    // The argument list of the original request is not at hand in this event, so
                    // the service name and the force option are rebuilt from the subtask.
                    NVList args(false, false);
                    args.append("ZEBName", bo_strdup(service), (s8)0, nullptr, false);
                    if (force)
                        args.append("-force", nullptr, false);
                    // Marked as initiated before the call, since offline_completed finishes just
                    // the subtasks with this value, and a further parent event must not initiate
                    // the same offline again.
                    st->set_custom_flag("IntendedOperationsState", OFFLINE_INITIATED);
                    initiate_offline(&args, st);
                } else if (r == 3) {
                    ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50070,
                            "Service group %s on cluster %s will not be taken offline as it is part of more than "
                            "one quillon service.",
                            name(), cluster_name());
                    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50097, "Rejecting subtask %d of task %s", st->get_subtask_id(),
                            task_id_of(st) != nullptr ? task_id_of(st) : "");
                    st->rejected(SG_SHARED_OFFLINE_TEXT);
                } else if (r == 2) {
                    // The subtask keeps its planned flag, so the next parent that goes offline
                    // tries it again.
                    ZEB_DBG(DBG_TRACE, "Cannot initiate offline for service group %s.", name());
                }
            }
        }
    }
}
