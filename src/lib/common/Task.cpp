// Tasks: identity, state, counters, subtasks, progress lines and ending.
#include "Task.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "QuillonService.h"
#include "Subtask.h"
#include "TAQStrBuffer.h"
#include "TAQUtilsBase.h"
#include "TaskTimeout.h"
#include "ZEBTaskScheduler.h"

NVList* Task::hidden_attributes = nullptr;

namespace {

const char* const QUILLON_SERVICE_TYPE = "QuillonService";

// The lists store subtasks as BusinessObject pointers; the cast down is unchecked, so use it on
// elements of the two subtask lists.
Subtask* subtask_of(VElem* e) { return static_cast<Subtask*>(e->getobject()); }

void set_now(char* buf, size_t size)
{
    time_t now = time(nullptr);
    TAQUtilsBase::i18n_localtime(&now, buf, (s32)size);
}

}  // namespace

// A new task starts in TASK_PRECHECKS with both counters at 0. A null tag leaves the attribute
// unset, while a null id is stored as an empty text.
Task::Task(const char* obj_type, const char* obj_name, const char* oper_type, const char* tag, const char* task_id)
    : subtasks(nullptr), active_subtasks(nullptr), progress_msgs(nullptr), obj_type_str(nullptr)
{
    set_attribute("ObjectType", bo_strdup(obj_type), false);
    set_attribute("ObjectName", bo_strdup(obj_name), false);
    set_attribute("Type", bo_strdup(oper_type), false);
    if (tag != nullptr)
        set_attribute("Tag", bo_strdup(tag), false);
    set_attribute("TaskId", bo_strdup(task_id != nullptr ? task_id : ""), false);
    set_attribute("State", TASK_PRECHECKS);
    set_attribute("SubtasksTotal", 0);
    set_attribute("SubtasksCompleted", 0);
    char now[256];
    set_now(now, sizeof now);
    set_attribute("StartTime", bo_strdup(now), false);
    if (obj_type != nullptr && std::strcmp(obj_type, QUILLON_SERVICE_TYPE) == 0)
        obj_type_str = "Quillon Service";
}

// Each list is walked before it is deleted, because groups and machines may still refer to its
// subtasks. The time-out job was given this task's pointer and must not outlive it; its name is
// built from TaskId, which the base class still holds at this point.
Task::~Task()
{
    for (VList* list : {subtasks, active_subtasks}) {
        for (VElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next())
            subtask_of(e)->notify_subtask_end();
        delete list;  // owns the subtasks
    }
    delete progress_msgs;
    TAQStrBuffer job(64);
    get_timeout_job_name(job);
    ZEBTaskScheduler::remove_tasks(job.str());
}

const char* Task::object_label() { return "Task"; }

Task* Task::create(const char* obj_type, const char* obj_name, const char* oper_type, const char* tag, s32 timeout)
{
    if (obj_type == nullptr || obj_name == nullptr || oper_type == nullptr)
        return nullptr;
    char* id = HostConfig::instance()->get_osuuid();
    if (id == nullptr || *id == '\0') {
        // Tasks are found by their id; one without an id could not be told apart.
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40986, "No task identifier could be obtained for the %s of %s '%s'.", oper_type,
                obj_type, obj_name);
        delete[] id;
        return nullptr;
    }
    Task* task = new Task(obj_type, obj_name, oper_type, tag, id);
    delete[] id;
    // Set after construction, as the job's name is built from the task's id.
    task->set_timeout(timeout);
    return task;
}

// A null obj_type matches too; a type other than QuillonService gives none without a search. The
// services are asked in turn and the first hit is returned.
Task* Task::find_task(const char* task_id, const char* obj_type)
{
    if (task_id == nullptr || (obj_type != nullptr && std::strcmp(obj_type, QUILLON_SERVICE_TYPE) != 0))
        return nullptr;
    VList* services = QuillonService::get_quillon_services();
    for (VElem* v = services != nullptr ? services->head() : nullptr; v != nullptr; v = v->next()) {
        Task* t = static_cast<QuillonService*>(v->getobject())->get_task(task_id);
        if (t != nullptr)
            return t;
    }
    return nullptr;
}

// Adds to what idlist already holds, so pass an empty list to get just the matches; tasks without
// a tag are passed over.
void Task::find_by_tag(const char* tag, VList* idlist)
{
    if (tag == nullptr || idlist == nullptr)
        return;
    VList* services = QuillonService::get_quillon_services();
    for (VElem* v = services != nullptr ? services->head() : nullptr; v != nullptr; v = v->next()) {
        for (NVElem* e = static_cast<QuillonService*>(v->getobject())->get_first_task(); e != nullptr;
             e = e->next()) {
            Task* t = static_cast<Task*>(e->getobject());
            if (t->get_tag() != nullptr && std::strcmp(t->get_tag(), tag) == 0)
                idlist->append(const_cast<char*>(t->get_task_id()), (s8)1);
        }
    }
}

void Task::init()
{
    if (hidden_attributes != nullptr)
        return;
    hidden_attributes = new NVList(false, false);
    for (const char* n : {"OperationOptions", "ProgressMessage", "CustomFlags", "IgnoreUnknownTiers", "MessageNo"})
        hidden_attributes->append(n, nullptr, true);
    hidden_attributes->set_key_list(true);
}

void Task::destroy()
{
    delete hidden_attributes;
    hidden_attributes = nullptr;
}

// ---- attributes -------------------------------------------------------------------

const char* Task::get_task_id() const { return get_str_attribute("TaskId"); }
const char* Task::get_type() const { return get_str_attribute("Type"); }
const char* Task::get_object_name() const { return get_str_attribute("ObjectName"); }
const char* Task::get_object_type() const { return get_str_attribute("ObjectType"); }
const char* Task::get_start_time() const { return get_str_attribute("StartTime"); }
const char* Task::get_end_time() const { return get_str_attribute("EndTime"); }
const char* Task::get_error_message() const { return get_str_attribute("ErrorMessage"); }
const char* Task::get_tag() const { return get_str_attribute("Tag"); }
s32 Task::get_state() const { return get_s32_attribute("State", 0); }
s32 Task::get_subtasks_total() const { return get_s32_attribute("SubtasksTotal", 0); }
s32 Task::get_subtasks_completed() const { return get_s32_attribute("SubtasksCompleted", 0); }

s32 Task::get_custom_flag(const char* name) const
{
    NVList* flags = get_attribute_keylist("CustomFlags");
    NVElem* e = flags != nullptr && name != nullptr ? flags->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

// complete and end_failed test this first, so a later ending of a finished task has no effect.
// TASK_PRECHECKS and TASK_IN_PROGRESS count as unfinished.
bool Task::is_finished() const
{
    s32 s = get_state();
    return s == TASK_COMPLETE || s == TASK_FAILED || s == TASK_ABORTED;
}

bool Task::set_state(s32 state) { return set_attribute("State", state); }
void Task::set_subtasks_total(s32 count) { set_attribute("SubtasksTotal", count); }

// The total must be raised before the count: with a total of 3, a count of 4 is refused and the
// old one stays.
bool Task::set_subtasks_completed(s32 count)
{
    if (count < 0 || count > get_subtasks_total())
        return false;
    return set_attribute("SubtasksCompleted", count);
}

bool Task::set_error_message(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    return set_attribute("ErrorMessage", bo_strdup(text), false);
}

void Task::set_end_time()
{
    char now[256];
    set_now(now, sizeof now);
    set_attribute("EndTime", bo_strdup(now), false);
}

bool Task::set_operation_options(NVList* options) { return options != nullptr && set_attribute("OperationOptions", options, false); }
NVList* Task::get_operation_options() const { return get_attribute_keylist("OperationOptions"); }

bool Task::add_operation_option(const char* option)
{
    return option != nullptr && add_attribute_key("OperationOptions", const_cast<char*>(option), true);
}

bool Task::add_pending_cluster(const char* name, bool ref)
{
    return name != nullptr && add_attribute_key("PendingClusterList", const_cast<char*>(name), ref);
}

bool Task::remove_pending_cluster(const char* name)
{
    return name != nullptr && remove_attribute_key("PendingClusterList", name);
}

NVList* Task::get_pending_cluster_list() const { return get_attribute_keylist("PendingClusterList"); }

// ---- subtasks ---------------------------------------------------------------------

Subtask* Task::add_subtask(const char* obj_type, const char* obj_name, const char* obj_id, const char* type,
                           const char* platform)
{
    Subtask* st = Subtask::create(this, obj_type, obj_name, obj_id, type, platform);
    if (st == nullptr)
        return nullptr;
    if (subtasks == nullptr)
        subtasks = new VList();
    subtasks->append(static_cast<BusinessObject*>(st), (s8)0);
    // The total covers planned and active subtasks alike. Activation leaves it unchanged,
    // remove_subtask lowers it, and drop_planned does not, so a failed task still shows the full
    // number.
    set_subtasks_total(get_subtasks_total() + 1);
    return st;
}

// Moves a subtask from the planned to the active list. An already active one gives true with
// nothing changed, which lets the endings in Subtask call it each time; one not in this task's
// planned list gives false.
bool Task::activate_subtask(Subtask* subtask)
{
    if (subtask == nullptr)
        return false;
    if (subtask->is_active())
        return true;
    VElem* e = subtasks != nullptr ? subtasks->head() : nullptr;
    while (e != nullptr && e->getobject() != subtask)
        e = e->next();
    if (e == nullptr)
        return false;
    e->set_ref(1);  // unlink without deleting the subtask
    // The mark must be set before this: otherwise the subtask would be deleted with its element,
    // which is what remove_subtask relies on.
    delete e;
    if (active_subtasks == nullptr)
        active_subtasks = new VList();
    subtask->set_active(true);
    subtask->set_state(SUBTASK_ACTIVE);
    // Ids follow the order of activation and start at 1: with two subtasks already in the list,
    // the next gets 3. Counting after the append would give an id one too high.
    subtask->set_subtask_id(active_subtasks->count() + 1);
    active_subtasks->append(static_cast<BusinessObject*>(subtask), (s8)0);
    return true;
}

Subtask* Task::get_active_subtask(int n) const
{
    // n counts from 1 like SubtaskId, while inquire counts from 0, so 3 reads index 2.
    if (active_subtasks == nullptr || n < 1 || n > active_subtasks->count())
        return nullptr;
    return subtask_of(active_subtasks->inquire(n - 1));
}

VElem* Task::get_first_active_subtask() const { return active_subtasks != nullptr ? active_subtasks->head() : nullptr; }

// Type and id must both match. The active list is searched first, so an active subtask for an
// object is found ahead of a planned one.
Subtask* Task::find_subtask(const char* obj_type, const char* obj_id) const
{
    if (obj_type == nullptr || obj_id == nullptr)
        return nullptr;
    for (VList* list : {active_subtasks, subtasks}) {
        for (VElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
            Subtask* s = subtask_of(e);
            const char* id = s->get_object_id();
            const char* type = s->get_object_type();
            if (id != nullptr && type != nullptr && std::strcmp(id, obj_id) == 0 && std::strcmp(type, obj_type) == 0)
                return s;
        }
    }
    return nullptr;
}

// Removes a planned subtask; an active one is not in this list and is left alone, total included.
void Task::remove_subtask(Subtask* subtask)
{
    for (VElem* e = subtasks != nullptr ? subtasks->head() : nullptr; e != nullptr; e = e->next()) {
        if (e->getobject() == subtask) {
            // The group or machine must be told while the subtask still exists.
            subtask->notify_subtask_end();
            delete e;  // deletes the subtask
            set_subtasks_total(get_subtasks_total() - 1);
            return;
        }
    }
}

// ---- progress and end -------------------------------------------------------------

void Task::add_progress_message(const char* msg_fmtp, ...)
{
    if (msg_fmtp == nullptr || *msg_fmtp == '\0')
        return;
    char line[4096];
    va_list ap;
    va_start(ap, msg_fmtp);
    // Text over 4095 characters is cut off, leaving room for the terminator.
    vsnprintf(line, sizeof line, msg_fmtp, ap);
    va_end(ap);
    if (progress_msgs == nullptr)
        progress_msgs = new VList();
    progress_msgs->append(bo_strdup(line), (s8)0);
    ScheduledDiscovery::rearm();
}

// Tells the groups and machines first, then deletes the planned subtasks; active ones are
// untouched. The pointer is reset because the destructor walks it again.
void Task::drop_planned()
{
    for (VElem* e = subtasks != nullptr ? subtasks->head() : nullptr; e != nullptr; e = e->next())
        subtask_of(e)->notify_subtask_end();
    delete subtasks;
    subtasks = nullptr;
}

bool Task::complete()
{
    if (is_finished())
        return false;
    // The state changes before anyone is told, so an ending called from within a notification
    // finds the task finished and returns false.
    set_state(TASK_COMPLETE);
    add_progress_message("Done with the %s %s", obj_type_str != nullptr ? obj_type_str : "",
                         get_type() != nullptr ? get_type() : "");
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40501, "Task %s completed successfully", get_task_id());
    // A planned subtask still listed by its group or machine would be left
    // there as a dangling pointer: they are told as on a failure.
    drop_planned();
    set_end_time();
    // Comes last, so that the service sees the final state and the end time.
    notify_task_end();
    return true;
}

// msg_text serves as the log format and must hold one %s for the task id. Active subtasks are
// reported as ended but kept in their list, unlike the planned ones, which are deleted. Returns
// false when the task had already finished.
bool Task::end_failed(s32 state, s32 msg_id, const char* msg_text, bool notify)
{
    if (is_finished())
        return false;
    set_state(state);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, msg_id, msg_text, get_task_id());
    drop_planned();
    for (VElem* e = get_first_active_subtask(); e != nullptr; e = e->next())
        subtask_of(e)->notify_subtask_end();
    set_end_time();
    if (notify)
        notify_task_end();
    return true;
}

bool Task::fail()
{
    return end_failed(TASK_FAILED, 40505, "Task %s failed. Aborting all uninitiated subtasks", true);
}

bool Task::abort()
{
    // The flush that aborts clears the service's task in progress itself.
    return end_failed(TASK_ABORTED, 40503, "Task %s aborted. Aborting all  uninitiated subtasks", false);
}

// Completed and ignored subtasks both arrive here. With a total of 3 and 2 counted, this call
// makes 3 of 3 and completes the task. A subtask that finishes after a failure still raises the
// count, but complete then returns false and the state stays failed.
void Task::subtask_completed()
{
    set_subtasks_completed(get_subtasks_completed() + 1);
    if (get_subtasks_completed() == get_subtasks_total())
        complete();
}

bool Task::subtask_failed() { return fail(); }

// Looks the service up by name; if it is gone, or the object type is another one, nobody is told.
void Task::notify_task_end()
{
    const char* type = get_object_type();
    if (type == nullptr || std::strcmp(type, QUILLON_SERVICE_TYPE) != 0)
        return;
    if (QuillonService* s = QuillonService::find(get_object_name()))
        s->task_end(this);
}

// set_timeout names the job with this text and the destructor removes it by the same text, so
// TaskId must not change in between. An id of abc gives TaskTimeout:abc.
void Task::get_timeout_job_name(TAQStrBuffer& name) const
{
    name << "TaskTimeout" << ":" << (get_task_id() != nullptr ? get_task_id() : "");
}

// Zero or a negative number means no time-out job. The job gets a bare pointer to this task, and
// neither complete nor end_failed removes it itself; the destructor does.
void Task::set_timeout(s32 seconds)
{
    if (seconds <= 0)
        return;
    TAQStrBuffer name(64);
    get_timeout_job_name(name);
    TaskTimeout* job = new TaskTimeout(this, name.str());
    VList* intervals = new VList();
    intervals->append(seconds);
    job->set_interval(intervals);
    job->set_frequency(0);
    ZEBTaskScheduler::add_task(job, false);
}

// Resets this service's group states on the clusters still pending, whose names are the element
// names of the list. The list itself is not emptied. For another object type an error is logged
// and nothing is reset.
void Task::reset_pending_cluster_states(bool send_query)
{
    const char* type = get_object_type();
    if (type == nullptr || std::strcmp(type, QUILLON_SERVICE_TYPE) != 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40504, "Unsupported object type '%s' for task '%s'. Please contact Kestrove support.",
                type != nullptr ? type : "", get_task_id());
        return;
    }
    NVList* pending = get_pending_cluster_list();
    for (NVElem* e = pending != nullptr ? pending->head() : nullptr; e != nullptr; e = e->next()) {
        Cluster* c = Cluster::find_by_name(e->name());
        if (c == nullptr)
            continue;
        c->reset_service_group_states(get_object_name());
        // With send_query false just the group states are reset, with no query job and no
        // lost_contact call.
        if (send_query) {
            c->add_job_to_query_tier();
            c->lost_contact();
        }
    }
}
