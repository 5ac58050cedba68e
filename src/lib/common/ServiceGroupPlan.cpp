// Whether a group may go online or offline now, and its part in the start or
// stop of a Quillon service: record the subtask, reserve the virtual
// machine's subtask, then start at once or wait for the neighbours.
#include <cstring>

#include "ArgValue.h"
#include "Dependency.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "TAQAssert.h"
#include "Task.h"
#include "VirtualMachine.h"

namespace {

// The neighbour and state change handlers look this flag up by the same literal text, so a change
// here must be made there too, or planned subtasks would not be found.
const char* const IOPSTATE_FLAG = "IntendedOperationsState";

// The option counts as given when its name is present; its value is not looked at. A null list
// means no options.
bool has_option(NVList* op_args, int arg)
{
    return op_args != nullptr && op_args->inquire(argname(arg), false) != nullptr;
}

const char* service_of(Subtask* subtask)
{
    return subtask->get_task() != nullptr ? subtask->get_task()->get_object_name() : nullptr;
}

const char* task_id_of(Subtask* subtask)
{
    return subtask->get_task() != nullptr ? subtask->get_task()->get_task_id() : nullptr;
}

// The task's subtask for the machine; the task was built with one for every
// machine of its groups.
Subtask* vm_subtask_of(Subtask* subtask, VirtualMachine* vm)
{
    Subtask* vm_subtask = subtask->get_task() != nullptr
                              ? subtask->get_task()->find_subtask("VirtualMachine", vm->id())
                              : nullptr;
    // The lookup gives null when the subtask has no task or the task has no entry for the machine;
    // both break what the planning code relies on.
    TAQ_ASSERT(vm_subtask != NULL);
    return vm_subtask;
}

}  // namespace

// Answers from the counters when they suffice and otherwise walks the children for the given
// service. With two offline children that both belong to other services, the counter is 2 and the
// first test fails, yet the walk skips both and returns true.
bool ServiceGroup::can_online(const char* service, bool ignore_unknown_children) const
{
    // ignore_unknown_children waives the unprobed counter but not the non-online one.
    if (non_online_children == 0 && (unprobed_children == 0 || ignore_unknown_children))
        return true;
    // Without a service no child can be ruled out as foreign, so the counters have the last word.
    if (children == nullptr || service == nullptr)
        return false;
    for (NVElem* e = children->head(); e != nullptr; e = e->next()) {
        Dependency* link = Dependency::held_by(e);
        ServiceGroup* child = link != nullptr ? link->child() : nullptr;
        // Children outside the service and children already online do not hold the group back.
        if (child == nullptr || !child->is_part_of(service) || child->is_online())
            continue;
        if (child->is_unprobed() && ignore_unknown_children) {
            ZEB_DBG(DBG_RES, "Skipping unprobed child service group '%s'.", child->name());
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50094, "Skipping unprobed child service group '%s'.", child->name());
            continue;
        }
        return false;
    }
    return true;
}

// Returns 1 when the offline may start, 2 when it must wait, and 3 when it is refused because the
// group is shared. Callers treat 2 as a reason to keep the subtask and 3 as a reason to reject it.
s32 ServiceGroup::can_offline(bool force, const char* service, bool ignore_unknown_parents) const
{
    // Force replaces the reference count test but not the parent tests. With both parent counters
    // at 0 and zeb_ref_count at 2, a forced call returns 1 here, while an unforced one goes on to
    // ask the service.
    if (non_offline_parents == 0 && (unprobed_parents == 0 || ignore_unknown_parents) &&
        (zeb_ref_count == 1 || force))
        return 1;
    QuillonService* qs = QuillonService::find(service);
    // The service can agree even though the counters did not, but without force the answer is then
    // 3 and not 1.
    if (qs != nullptr && qs->can_offline_group(this, ignore_unknown_parents))
        return force ? 1 : 3;
    return 2;
}

// Records the plan first and checks afterwards. A return of 1 can mean that the online is merely
// scheduled or that the machine is being started; 0 means initiate_online failed and the subtask
// was marked failed.
s32 ServiceGroup::plan_online(NVList* op_args, Subtask* subtask)
{
    bool ignore = false;
    if (has_option(op_args, ARG_IGNORE_UNKNOWN)) {
        ZEB_DBG(DBG_RES, "Ignoring one or more unprobed service groups.");
        ignore = true;
    }
    // The flag and the entry in the group's list are what try_planned_onlines_for_child and
    // probe_completed search for, so both must be in place before any path that returns to wait.
    subtask->set_custom_flag(IOPSTATE_FLAG, SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED);
    add_subtask(subtask);
    set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED);

    VirtualMachine* vm = get_vm();
    bool start_vm = false;
    // The machine's subtask is reserved even if the group itself has to wait for children, and its
    // flag is set just when the machine accepted it.
    if (vm != nullptr && is_vm_start()) {
        Subtask* vm_subtask = vm_subtask_of(subtask, vm);
        if (vm->add_planned_subtask(vm_subtask))
            vm_subtask->set_custom_flag(IOPSTATE_FLAG, 5);
        start_vm = true;
    }

    if (!can_online(service_of(subtask), ignore) && !can_online(nullptr, ignore)) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50075,
                "Scheduling online of service group '%s'. The service group has one or more child service groups "
                "which are offline or not probed.",
                name());
        // Waiting is a success for the caller; the planned subtask is picked up when a child comes
        // online.
        return 1;
    }
    if (start_vm) {
        // Set before the start so that the state report that follows the machine's start is
        // processed even if the state is unchanged. probe_completed then issues the group's
        // online.
        set_req_state_update_flag(1);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50081, "Starting the virtual machine associated with the service group %s",
                name());
        vm->initiate_start(this, task_id_of(subtask));
        return 1;
    }
    // This is a warning alone; the online goes ahead.
    if (is_unprobed())
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50072, "The Service Group %s is not fully probed", name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50015, "Initiating online of the Service Group [%s].", name());
    s32 r = initiate_online(op_args, subtask);
    if (r != 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50052, "Online of the Service Group [%s] initiated successfully.", name());
    } else {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50051, "Failed to initiate online of the Service Group [%s].", name());
        subtask->failed();
    }
    // The call may return with the subtask already completed, in which case its end is notified
    // here.
    if (subtask->get_state() == SUBTASK_COMPLETED)
        subtask->notify_subtask_end();
    return r;
}

// Follows the same order as plan_online: record the plan, reserve the machine's subtask, then
// decide. The machine is not stopped here; offline_completed does that once the group is down.
s32 ServiceGroup::plan_offline(NVList* op_args, Subtask* subtask)
{
    const char* short_name = group_name();
    // These two groups are left running. The check comes before anything is recorded, and the
    // subtask is taken out of its task so that no offline is left pending for it; the result still
    // counts as success.
    if (short_name != nullptr &&
        (std::strcmp(short_name, "ClusterService") == 0 || std::strcmp(short_name, "ZEBHAService") == 0)) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50098, "Cannot offline service group %s as part of ZEB stop operation",
                short_name);
        if (subtask->get_task() != nullptr)
            subtask->get_task()->remove_subtask(subtask);
        return 1;
    }
    bool ignore = false;
    if (has_option(op_args, ARG_IGNORE_UNKNOWN)) {
        ZEB_DBG(DBG_RES, "Ignoring one or more unprobed service groups.");
        ignore = true;
    }
    bool force = has_option(op_args, ARG_FORCE);
    subtask->set_custom_flag(IOPSTATE_FLAG, SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_PLANNED);
    // Kept on the subtask because a delayed offline is decided again later, in a parent's event,
    // without this call's op_args.
    subtask->set_custom_flag(argname(ARG_FORCE), force ? 1 : 0);
    add_subtask(subtask);
    set_intended_operations_state(SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_PLANNED);

    VirtualMachine* vm = get_vm();
    if (vm != nullptr && is_vm_stop()) {
        Subtask* vm_subtask = vm_subtask_of(subtask, vm);
        if (vm->add_planned_subtask(vm_subtask))
            vm_subtask->set_custom_flag(IOPSTATE_FLAG, 6);
    }

    // Case 1 starts now, case 3 rejects the subtask, and the remaining answer, 2, leaves it
    // planned until a parent goes offline.
    switch (can_offline(force, service_of(subtask), ignore)) {
    case 1: {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50017, "Initiating offline of the Service Group [%s].", name());
        s32 s = initiate_offline(op_args, subtask);
        if (s != 0) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50019, "Offline of the Service Group [%s] initiated successfully.",
                    name());
        } else {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50018, "Failed to initiate offline of the Service Group [%s].", name());
            subtask->failed();
        }
        if (subtask->get_state() == SUBTASK_COMPLETED)
            subtask->notify_subtask_end();
        return s;
    }
    case 3:
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50070,
                "Service group %s on cluster %s will not be taken offline as it is part of more than one quillon "
                "service.",
                name(), cluster_name() != nullptr ? cluster_name() : "");
        subtask->rejected(SG_SHARED_OFFLINE_TEXT);
        return 0;
    default:
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50020, "Scheduling offline of the Service Group [%s].", name());
        return 1;
    }
}

// Drops the waiting subtask of the named service and then resets the group's intended state, also
// when no subtask matched. It returns false without touching either if ZEBName is absent, not a
// string or null.
bool ServiceGroup::flush(NVList* op_args)
{
    if (op_args == nullptr)
        return false;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50067, "Initiating flush of the service group '%s'.", name());
    NVElem* svc = op_args->inquire("ZEBName", false);
    if (svc == nullptr || svc->vtype() != VTYPE_STR || svc->getstr() == nullptr)
        return false;
    if (subtasks != nullptr) {
        for (VElem* e = subtasks->head(); e != nullptr; e = e->next()) {
            // An element can hold the subtask as an object or as a plain pointer, so the type is
            // checked before reading it.
            Subtask* st = e->vtype() == VTYPE_OBJECT ? static_cast<Subtask*>(e->getobject())
                                                     : static_cast<Subtask*>(e->getptr());
            const char* owner = st != nullptr ? service_of(st) : nullptr;
            if (owner != nullptr && std::strcmp(owner, svc->getstr()) == 0) {
                subtask_end(st);
                // Leaving at once means the element is not used after subtask_end, and at most one
                // subtask is ended per call.
                break;
            }
        }
    }
    return set_intended_operations_state(SERVICE_GROUP_IOPSTATE_NONE);
}
