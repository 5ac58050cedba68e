// Tasks and subtasks with the bookkeeping the service groups rely on:
// activation numbers, end states, custom flags and progress messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Doubles.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "Task.h"
#include "VirtualMachine.h"

// State 0 is the open state: it turns to 2 when all subtasks are done and to 4 when one fails.
Task::Task(const char* task_id, const char* object_name) : subtask_list(new VList()), activated_count(0), completed_count(0)
{
    set_attribute("TaskId", bo_strdup(task_id), false);
    set_attribute("ObjectName", bo_strdup(object_name), false);
    set_attribute("State", 0);
}

Task::~Task()
{
    // Subtasks leave the groups' waiting lists before they go.
    for (VElem* v = subtask_list->head(); v != nullptr; v = v->next())
        static_cast<Subtask*>(v->getobject())->notify_subtask_end();
    delete subtask_list;  // owns the subtasks
}

void Task::init() {}
void Task::destroy() {}
Task* Task::find(const char*) { return nullptr; }

const char* Task::get_task_id() const { return get_str_attribute("TaskId"); }
const char* Task::get_object_name() const { return get_str_attribute("ObjectName"); }
NVList* Task::get_operation_options() const { return get_attribute_keylist("OperationOptions"); }

bool Task::add_operation_option(const char* option)
{
    return add_attribute_key("OperationOptions", const_cast<char*>(option), true);
}

// Type and id must both match exactly, including case; a null on either side matches nothing.
Subtask* Task::find_subtask(const char* object_type, const char* object_id) const
{
    for (VElem* v = subtask_list->head(); v != nullptr; v = v->next()) {
        Subtask* s = static_cast<Subtask*>(v->getobject());
        if (object_type != nullptr && object_id != nullptr && s->get_object_type() != nullptr &&
            s->get_object_id() != nullptr && std::strcmp(s->get_object_type(), object_type) == 0 &&
            std::strcmp(s->get_object_id(), object_id) == 0)
            return s;
    }
    return nullptr;
}

bool Task::add_subtask(Subtask* subtask)
{
    if (subtask == nullptr)
        return false;
    subtask_list->append(static_cast<BusinessObject*>(subtask), (s8)0);
    return true;
}

bool Task::remove_subtask(Subtask* subtask)
{
    for (VElem* v = subtask_list->head(); v != nullptr; v = v->next()) {
        if (v->getobject() == subtask) {
            // The waiting group or machine is told while the subtask is still alive, since it
            // receives the pointer. The element is gone after the delete, so the loop cannot go
            // on.
            subtask->notify_subtask_end();
            delete v;
            return true;
        }
    }
    return false;
}

// Formats into a fixed buffer, so a message is cut after 4095 characters. The text is both kept on
// the task and recorded as a call, which lets tests check it after the task has been deleted.
void Task::add_progress_message(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    NVElem* e = get_attribute("ProgressMessages");
    // The list is made with the first message; until then get_progress_messages returns null.
    if (e == nullptr) {
        set_attribute("ProgressMessages", new VList(), false);
        e = get_attribute("ProgressMessages");
    }
    // The list needs a copy of its own because text lives on the stack.
    e->getvlist()->append(bo_strdup(text), (s8)0);
    zebdouble::rec().calls.push_back({"progress", get_task_id(), text});
}

VList* Task::get_progress_messages() const
{
    NVElem* e = get_attribute("ProgressMessages");
    return e != nullptr ? e->getvlist() : nullptr;
}

void Task::reset_pending_cluster_states(bool) {}

s32 Task::get_state() const { return get_s32_attribute("State", 0); }

// Numbers follow the order of activation, not the order of adding, and start at 1; 0 means not
// activated yet.
void Task::subtask_activated(Subtask* subtask) { subtask->set_subtask_id(++activated_count); }

void Task::subtask_completed(Subtask*)
{
    // Compares with the number of subtasks present now, so all of them should be added before the
    // first one ends. Failures are not counted here: with three subtasks and one failure the count
    // stops at 2 and the state stays 4. The check for 0 keeps a failure from being overwritten.
    if (++completed_count == subtask_list->count() && get_state() == 0)
        set_attribute("State", 2);
}

// One failure settles the task at once, whatever the other subtasks do later.
void Task::subtask_failed(Subtask*) { set_attribute("State", 4); }

// ---- subtasks -------------------------------------------------------------------

Subtask::Subtask(Task* t, const char* object_type, const char* object_id) : task(t)
{
    set_attribute("ObjectType", bo_strdup(object_type), false);
    set_attribute("ObjectId", bo_strdup(object_id), false);
    set_attribute("State", SUBTASK_PLANNED);
    set_attribute("SubtaskId", 0);
}

Subtask::~Subtask() {}

const char* Subtask::get_object_type() const { return get_str_attribute("ObjectType"); }
const char* Subtask::get_object_id() const { return get_str_attribute("ObjectId"); }
s32 Subtask::get_subtask_id() const { return get_s32_attribute("SubtaskId", 0); }
void Subtask::set_subtask_id(s32 id) { set_attribute("SubtaskId", id); }
s32 Subtask::get_state() const { return get_s32_attribute("State", 0); }
void Subtask::set_state(s32 s) { set_attribute("State", s); }

void Subtask::activate()
{
    // Only a planned subtask can be activated, so calling this again neither changes the state nor
    // uses up another number.
    if (get_state() != SUBTASK_PLANNED)
        return;
    set_state(SUBTASK_ACTIVE);
    if (task != nullptr)
        task->subtask_activated(this);
}

void Subtask::completed()
{
    // A subtask that ends straight from the planned state still gets its number; for one already
    // active this does nothing.
    activate();
    set_state(SUBTASK_COMPLETED);
    if (task != nullptr)
        task->subtask_completed(this);
}

void Subtask::failed()
{
    activate();
    set_state(SUBTASK_FAILED);
    if (task != nullptr)
        task->subtask_failed(this);
}

void Subtask::rejected(const char* text)
{
    activate();
    set_state(SUBTASK_REJECTED);
    // The text is stored before the task is told, and a null text leaves the attribute unset. For
    // the task a rejection is the same as a failure.
    if (text != nullptr)
        set_attribute("MsgStr", bo_strdup(text), false);
    if (task != nullptr)
        task->subtask_failed(this);
}

// Counts as completed for the task, so ignored subtasks do not keep it open. There is no
// activation first, so a planned subtask keeps the number 0.
void Subtask::ignored()
{
    set_state(SUBTASK_IGNORED);
    if (task != nullptr)
        task->subtask_completed(this);
}

bool Subtask::set_command_str(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    return set_attribute("Command", bo_strdup(text), false);
}

const char* Subtask::get_command_str() const { return get_str_attribute("Command"); }
const char* Subtask::get_msg_str() const { return get_str_attribute("MsgStr"); }

// Gives 0 for an unknown flag, a null name or a value of another type, so a flag set to 0 cannot
// be told from one never set.
s32 Subtask::get_custom_flag(const char* flag_name) const
{
    NVList* flags = get_attribute_keylist("CustomFlags");
    NVElem* e = flags != nullptr && flag_name != nullptr ? flags->inquire(flag_name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

bool Subtask::set_custom_flag(const char* flag_name, s32 value)
{
    if (flag_name == nullptr)
        return false;
    NVList* flags = get_attribute_keylist("CustomFlags");
    if (flags == nullptr) {
        flags = new NVList(false, false);
        set_attribute("CustomFlags", flags, false);
    }
    NVElem* e = nullptr;
    // A result of 2 is taken to mean that the name is already there; the element handed back in e
    // then gets the new value instead of a second entry being made.
    if (flags->append(flag_name, value, &e, true) == 2)
        e->set(value);
    return true;
}

// The owner is looked up by id rather than held as a pointer, so one that has been removed in the
// meantime is simply skipped. Subtasks of other types have nobody to tell.
void Subtask::notify_subtask_end()
{
    const char* type = get_object_type();
    if (type != nullptr && std::strcmp(type, "ServiceGroup") == 0) {
        if (ServiceGroup* g = ServiceGroup::find(get_object_id()))
            g->subtask_end(this);
    } else if (type != nullptr && std::strcmp(type, "VirtualMachine") == 0) {
        if (VirtualMachine* vm = VirtualMachine::find(get_object_id()))
            vm->subtask_end(this);
    }
}
