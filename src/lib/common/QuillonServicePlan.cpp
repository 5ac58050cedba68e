// Turning an initiated start or stop task into subtasks: one per member
// group and one per virtual machine to start first or stop last, each
// group's subtask then handed to the group's own dependency-ordered planning.
#include <cstring>

#include "Dependency.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "Task.h"
#include "VList.h"
#include "VirtualMachine.h"

namespace {

bool has_option(NVList* options, const char* name)
{
    return options != nullptr && options->inquire(name, false) != nullptr;
}

// "-switch" = 1 in the task's options, so the onlines of this task switch
// global groups over from their remote cluster.
void mark_switch(Task* task)
{
    NVList* options = task->get_operation_options();
    if (options == nullptr) {
        options = new NVList(false, false);
        if (!task->set_operation_options(options)) {
            delete options;
            return;
        }
    }
    NVElem* e = options->inquire("-switch", false);
    if (e != nullptr)
        e->set(static_cast<s32>(1));
    else
        options->append("-switch", static_cast<s32>(1), nullptr, false);
}

// The subtask of the machine a group starts in or stops with, made once per
// task; a stop counts the groups that wait for the machine to go down.
void add_vm_subtask(Task* task, ServiceGroup* g, bool start)
{
    VirtualMachine* vm = g->get_vm();
    if (vm == nullptr || !(start ? g->is_vm_start() : g->is_vm_stop()))
        return;
    Subtask* vm_subtask = task->find_subtask("VirtualMachine", vm->id());
    if (vm_subtask == nullptr) {
        vm_subtask = task->add_subtask("VirtualMachine", vm->name(), vm->id(), start ? "start" : "stop", vm->plat());
        if (vm_subtask != nullptr && !start)
            vm_subtask->set_custom_flag("VMSGRefCount", 1);
    } else if (!start) {
        vm_subtask->set_custom_flag("VMSGRefCount", vm_subtask->get_custom_flag("VMSGRefCount") + 1);
    }
}

typedef s32 (ServiceGroup::*plan_t)(NVList* op_args, Subtask* subtask);

// Plans every member group that has a subtask, in member order; the first
// group whose planning fails ends the planning with the task's error.
bool plan_groups(QuillonService* qs, Task* task, NVList* op_args, plan_t plan, const char* failure)
{
    NVList* groups = qs->get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = QuillonService::member_group(e);
        Subtask* st = g != nullptr ? task->find_subtask("ServiceGroup", g->name()) : nullptr;
        if (st == nullptr)
            continue;  // left out as unprobed
        if ((g->*plan)(op_args, st) == 0) {
            task->set_error_message(failure);
            return false;
        }
    }
    return true;
}

}  // namespace

bool QuillonService::create_subtasks(Task* task, bool ignore_unknown_tiers)
{
    const char* type = task->get_type();
    bool start = type != nullptr && std::strcmp(type, "Start") == 0;
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g == nullptr)
            continue;
        if (ignore_unknown_tiers && g->is_unprobed()) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40281, "Ignoring unprobed service group '%s'", g->name());
            continue;
        }
        Subtask* st = task->add_subtask("ServiceGroup", g->name(), g->name(), start ? "online" : "offline",
                                        g->get_cluster_type());
        if (st != nullptr && ignore_unknown_tiers)
            st->set_custom_flag("IgnoreUnknownTiers", 1);
        add_vm_subtask(task, g, start);
    }
    return true;
}

bool QuillonService::start_subtasks(NVList* op_args)
{
    Task* task = get_in_progress_task();
    if (task == nullptr)
        return false;
    bool ignore = has_option(op_args, "-ignore");
    if (ignore)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40282, "Ignoring any unprobed service groups.");
    ZEB_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", object_label(), name());
    if (has_option(op_args, "-switch"))
        mark_switch(task);
    create_subtasks(task, ignore);
    return plan_groups(this, task, op_args, &ServiceGroup::plan_online, "Failed to schedule online of Service Group");
}

bool QuillonService::stop_subtasks(NVList* op_args)
{
    Task* task = get_in_progress_task();
    if (task == nullptr)
        return false;
    bool ignore = has_option(op_args, "-ignore");
    if (ignore)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40282, "Ignoring any unprobed service groups.");
    ZEB_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", object_label(), name());
    create_subtasks(task, ignore);
    return plan_groups(this, task, op_args, &ServiceGroup::plan_offline, "Failed to schedule offline of Service Group");
}

bool QuillonService::can_offline_group(const ServiceGroup* psg, bool ignore_unknown_parents) const
{
    if (psg == nullptr)
        return false;
    VList* links = psg->get_dependencies(PARENT);
    if (links == nullptr)
        return true;
    bool can = true;
    for (VElem* v = links->head(); v != nullptr && can; v = v->next()) {
        Dependency* link = static_cast<Dependency*>(v->getobject());
        ServiceGroup* parent = link != nullptr ? link->parent() : nullptr;
        if (parent == nullptr || !parent->is_part_of(name()) || parent->is_offline())
            continue;
        if (parent->is_unprobed() && ignore_unknown_parents) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40283, "Skipping unprobed parent service group '%s'.", parent->name());
            continue;
        }
        can = false;
    }
    delete links;
    return can;
}
