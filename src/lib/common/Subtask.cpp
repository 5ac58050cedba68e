// Subtasks: attributes, activation through the task, and the four endings.
#include "Subtask.h"

#include <cstring>
#include <initializer_list>

#include "ServiceGroup.h"
#include "Task.h"
#include "VirtualMachine.h"

NVList* Subtask::hidden_attributes = nullptr;

// obj_type goes to strcmp below, so it must not be null; create checks this before it calls the
// constructor. The subtask is in no list yet: Task::add_subtask appends it.
Subtask::Subtask(Task* t, const char* obj_type, const char* obj_name, const char* obj_id, const char* type,
                 const char* platform)
    : task(t), active(false), obj_type_str(nullptr)
{
    set_attribute("ObjectType", bo_strdup(obj_type), false);
    set_attribute("ObjectName", bo_strdup(obj_name), false);
    set_attribute("ObjectId", bo_strdup(obj_id), false);
    set_attribute("Type", bo_strdup(type), false);
    set_attribute("Platform", bo_strdup(platform), false);
    set_attribute("State", SUBTASK_PLANNED);
    // For another object type obj_type_str stays null, and report_task_end prints an empty text in
    // its place.
    if (std::strcmp(obj_type, "ServiceGroup") == 0)
        obj_type_str = "Service Group";
    else if (std::strcmp(obj_type, "VirtualMachine") == 0)
        obj_type_str = "Virtual Machine";
}

Subtask::~Subtask() {}

Subtask* Subtask::create(Task* task, const char* obj_type, const char* obj_name, const char* obj_id,
                         const char* type, const char* platform)
{
    if (task == nullptr || obj_type == nullptr || obj_name == nullptr || obj_id == nullptr || type == nullptr ||
        platform == nullptr)
        return nullptr;
    return new Subtask(task, obj_type, obj_name, obj_id, type, platform);
}

const char* Subtask::object_label() { return "Subtask"; }

void Subtask::init()
{
    if (hidden_attributes != nullptr)
        return;
    hidden_attributes = new NVList(false, false);
    for (const char* n : {"ObjectId", "CustomFlags"})
        hidden_attributes->append(n, nullptr, true);
    hidden_attributes->set_key_list(true);
}

void Subtask::destroy()
{
    delete hidden_attributes;
    hidden_attributes = nullptr;
}

s32 Subtask::get_subtask_id() const { return get_s32_attribute("SubtaskId", 0); }
s32 Subtask::get_exit_code() const { return get_s32_attribute("ExitCode", 0); }
s32 Subtask::get_state() const { return get_s32_attribute("State", 0); }
const char* Subtask::get_command_str() const { return get_str_attribute("Command"); }
const char* Subtask::get_out_str() const { return get_str_attribute("OutStr"); }
const char* Subtask::get_err_str() const { return get_str_attribute("ErrStr"); }
const char* Subtask::get_msg_str() const { return get_str_attribute("MsgStr"); }
const char* Subtask::get_object_name() const { return get_str_attribute("ObjectName"); }
const char* Subtask::get_object_id() const { return get_str_attribute("ObjectId"); }
const char* Subtask::get_object_type() const { return get_str_attribute("ObjectType"); }
const char* Subtask::get_type() const { return get_str_attribute("Type"); }
const char* Subtask::get_platform() const { return get_str_attribute("Platform"); }

s32 Subtask::get_custom_flag(const char* name) const
{
    NVList* flags = get_attribute_keylist("CustomFlags");
    NVElem* e = flags != nullptr && name != nullptr ? flags->inquire(name, false) : nullptr;
    // 0 stands for a missing flag, one of another value type and one stored as 0; callers cannot
    // tell these apart.
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

void Subtask::set_subtask_id(s32 id) { set_attribute("SubtaskId", id); }
bool Subtask::set_state(s32 state) { return set_attribute("State", state); }
bool Subtask::set_exit_code(s32 code) { return set_attribute("ExitCode", code); }

bool Subtask::set_command_str(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    return set_attribute("Command", bo_strdup(text), false);
}

// Unlike the command, an empty text is accepted here and in the next two setters; null leaves the
// old value.
bool Subtask::set_out_str(const char* text) { return text != nullptr && set_attribute("OutStr", bo_strdup(text), false); }
bool Subtask::set_err_str(const char* text) { return text != nullptr && set_attribute("ErrStr", bo_strdup(text), false); }
bool Subtask::set_msg_str(const char* text) { return text != nullptr && set_attribute("MsgStr", bo_strdup(text), false); }

bool Subtask::set_custom_flag(const char* name, s32 value)
{
    if (name == nullptr)
        return false;
    NVList* flags = get_attribute_keylist("CustomFlags");
    if (flags == nullptr) {
        flags = new NVList(false, false);
        set_attribute("CustomFlags", flags, false);
    }
    NVElem* e = nullptr;
    // Result 2 is handled as a name already in the list: e then points to its element, and the new
    // value overwrites the old one.
    if (flags->append(name, value, &e, true) == 2)
        e->set(value);
    return true;
}

bool Subtask::activate() { return task != nullptr && task->activate_subtask(this); }

// activate must come first. It sets the state to SUBTASK_ACTIVE, which would overwrite the end
// state if done later, and it moves the subtask out of the planned list, which Task::complete
// deletes when this was the last one outstanding. The other three endings keep the same order.
void Subtask::completed()
{
    activate();
    set_state(SUBTASK_COMPLETED);
    if (task != nullptr)
        task->subtask_completed();
}

// An ignored subtask counts as done: with two of three completed, ignoring the third completes the
// task.
void Subtask::ignore()
{
    activate();
    set_state(SUBTASK_IGNORED);
    if (task != nullptr)
        task->subtask_completed();
}

// ended is the result of Task::subtask_failed, true for the failure that ended the task, so a
// further failure adds no second line. Null texts are replaced by empty ones because %s needs a
// string.
void Subtask::report_task_end(bool ended, const char* what)
{
    if (!ended)
        return;
    task->add_progress_message("%s %s %s aborted because %s %s %s %s",
                               task->get_obj_type_str() != nullptr ? task->get_obj_type_str() : "",
                               task->get_object_name() != nullptr ? task->get_object_name() : "",
                               task->get_type() != nullptr ? task->get_type() : "",
                               obj_type_str != nullptr ? obj_type_str : "",
                               get_object_name() != nullptr ? get_object_name() : "",
                               get_type() != nullptr ? get_type() : "", what);
}

// A single failure ends the whole task through Task::fail, unless it has finished already; the
// subtask's own state changes either way.
void Subtask::failed()
{
    activate();
    set_state(SUBTASK_FAILED);
    if (task != nullptr)
        report_task_end(task->subtask_failed(), "failed");
}

void Subtask::rejected(const char* msg_str)
{
    activate();
    set_state(SUBTASK_REJECTED);
    if (task != nullptr)
        report_task_end(task->subtask_failed(), "was rejected");
    if (msg_str != nullptr)
        set_msg_str(msg_str);
}

// Finds the group or machine by id at the time of the call, so one that is gone is skipped. Task
// calls this before it deletes a subtask. An active subtask can be reported twice, on the task's
// failure and again in the task's destructor, so subtask_end must cope with a repeat.
void Subtask::notify_subtask_end()
{
    const char* type = get_object_type();
    if (type == nullptr)
        return;
    if (std::strcmp(type, "ServiceGroup") == 0) {
        if (ServiceGroup* g = ServiceGroup::find(get_object_id()))
            g->subtask_end(this);
    } else if (std::strcmp(type, "VirtualMachine") == 0) {
        if (VirtualMachine* vm = VirtualMachine::find(get_object_id()))
            vm->subtask_end(this);
    }
}
