// A start or stop whose controller cluster fell silent: its task lived in
// that daemon's memory only, so the cluster taking the role over records
// what it can see of it (its own groups that were asked to go online or
// offline and have not got there) as a failed task of its own, and the
// service takes a new start or stop. Whether the operation failed is not
// known here: the silent controller may merely be cut off and still be
// carrying it out; the record says so.
#include <cstring>

#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Task.h"

namespace {

const char* safe(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

const char* QuillonService::operation_in_flight(std::string& groups) const
{
    groups.clear();
    const char* type = nullptr;
    NVList* members = get_service_group_list();
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        s32 iop = g != nullptr ? g->get_intended_operations_state() : SERVICE_GROUP_IOPSTATE_UNSET;
        // Only an operation the group was given and has neither reached nor
        // failed at: a faulted group's operation is over. And only a local
        // group run for the lost controller's task: a single-group command
        // or a policy action has no task, and what a remote group's copy
        // here says may be left over from a task this cluster once ran.
        if (iop == SERVICE_GROUP_IOPSTATE_UNSET || (iop & SERVICE_GROUP_IOPSTATE_INITIATED) == 0 ||
            (g->get_state() & SERVICE_GROUP_STATE_FAULTED) != 0 || g->get_fault() != 0 || !g->is_local_group() ||
            !g->runs_for_peer_task())
            continue;
        const char* direction = (iop & SERVICE_GROUP_IOPSTATE_ONLINE) != 0    ? "Start"
                                : (iop & SERVICE_GROUP_IOPSTATE_OFFLINE) != 0 ? "Stop"
                                                                              : nullptr;
        if (direction == nullptr || (type != nullptr && std::strcmp(type, direction) != 0))
            continue;
        type = direction;
        if (!groups.empty())
            groups += ",";
        groups += safe(g->name());
    }
    return type;
}

void QuillonService::record_lost_operation(const char* type, const std::string& groups, const char* lost_controller)
{
    Task* task = Task::create("QuillonService", name(), type, nullptr, 0);
    if (task == nullptr || !add_task(task)) {
        delete task;
        return;
    }
    const char* operation = std::strcmp(type, "Start") == 0 ? "start" : "stop";
    std::string reason = std::string("Outcome unknown: controller cluster '") + safe(lost_controller) +
                         "' stopped sending heartbeats during the " + operation + " of the " + object_label() + " '" +
                         safe(name()) + "'; cluster '" + safe(local_cluster_name()) +
                         "' took over the controller role without its task. Service group(s) still waiting: " +
                         groups + ".";
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40975,
            "The %s of %s '%s' was in progress on controller cluster '%s', which stopped sending heartbeats; its "
            "outcome is unknown to this cluster, and task '%s' records it as failed.",
            operation, object_label(), safe(name()), safe(lost_controller), safe(task->get_task_id()));
    task->set_error_message(reason.c_str());
    task->add_progress_message("%s", reason.c_str());
    task->fail();
}
