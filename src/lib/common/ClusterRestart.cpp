// A peer daemon that started again: the group operations its predecessor
// had been given lived in that process's memory, so the subtasks waiting on
// them can never complete. They fail at once, naming the cluster, instead
// of keeping their task in progress until its time-out.
#include <cstring>
#include <string>

#include "Cluster.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "Task.h"

namespace {

const char* safe(const char* text) { return text != nullptr ? text : ""; }

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// An initiated subtask on a group of the named cluster.
bool runs_on(Subtask* subtask, const char* cluster)
{
    if (subtask->get_state() != SUBTASK_ACTIVE || !same(subtask->get_object_type(), "ServiceGroup"))
        return false;
    ServiceGroup* group = ServiceGroup::find(subtask->get_object_id());
    return group != nullptr && same(group->cluster_name(), cluster);
}

}  // namespace

void Cluster::abandon_subtasks_of_new_daemon(NVList* services)
{
    const char* me = name();
    if (services == nullptr || me == nullptr || is_local())
        return;
    for (NVElem* s = services->head(); s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        Task* task = qs != nullptr ? qs->get_in_progress_task() : nullptr;
        if (task == nullptr || task->get_state() != TASK_IN_PROGRESS)
            continue;
        // Failing ends the task, which drops its planned subtasks but keeps
        // the active ones: the walk stays on a list that does not change.
        for (VElem* e = task->get_first_active_subtask(); e != nullptr; e = e->next()) {
            Subtask* subtask = static_cast<Subtask*>(e->getobject());
            if (!runs_on(subtask, me))
                continue;
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40952,
                    "The daemon of cluster '%s' has started again and cannot complete subtask %d of task '%s' (%s "
                    "%s). The subtask fails.",
                    me, static_cast<int>(subtask->get_subtask_id()), safe(task->get_task_id()),
                    safe(subtask->get_object_name()), safe(subtask->get_type()));
            if (!task->is_finished()) {
                task->set_error_message((std::string("The daemon of cluster '") + me + "' restarted").c_str());
                task->add_progress_message("The daemon of cluster <b>%s</b> started again while %s <b>%s</b> %s "
                                           "was in progress there. The subtask cannot complete.",
                                           me, safe(subtask->get_obj_type_str()), safe(subtask->get_object_name()),
                                           safe(subtask->get_type()));
            }
            subtask->failed();
        }
    }
}
