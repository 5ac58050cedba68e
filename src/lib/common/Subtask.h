// One step of a task: bringing one service group online or offline, or
// starting or stopping one virtual machine, with its state and custom flags.
#pragma once
#include "BusinessObject.h"

class Task;

// "State" of a subtask.
enum {
    SUBTASK_PLANNED = 1,
    SUBTASK_COMPLETED = 2,
    SUBTASK_FAILED = 4,
    SUBTASK_REJECTED = 8,
    SUBTASK_ACTIVE = 16,
    SUBTASK_IGNORED = 32
};

class Subtask : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_SUBTASK)

    // None when any argument is none; tasks call it through Task::add_subtask.
    static Subtask* create(Task* task, const char* obj_type, const char* obj_name, const char* obj_id,
                           const char* type, const char* platform);
    ~Subtask() override;

    const char* object_label() override;

    static void init();
    static void destroy();
    static NVList* get_hidden_attributes() { return hidden_attributes; }

    Task* get_task() const { return task; }
    bool is_active() const { return active; }
    void set_active(bool flag) { active = flag; }
    const char* get_obj_type_str() const { return obj_type_str; }

    s32 get_subtask_id() const;
    s32 get_exit_code() const;
    s32 get_state() const;
    const char* get_command_str() const;
    const char* get_out_str() const;
    const char* get_err_str() const;
    const char* get_msg_str() const;
    const char* get_object_name() const;
    const char* get_object_id() const;
    const char* get_object_type() const;
    const char* get_type() const;
    const char* get_platform() const;
    s32 get_custom_flag(const char* name) const;

    void set_subtask_id(s32 id);
    bool set_state(s32 state);
    bool set_exit_code(s32 code);
    bool set_command_str(const char* text);
    bool set_out_str(const char* text);
    bool set_err_str(const char* text);
    bool set_msg_str(const char* text);
    bool set_custom_flag(const char* name, s32 value);

    // Moves the subtask to the task's active list; true when active now.
    bool activate();
    void completed();
    void ignore();
    void failed();
    void rejected(const char* msg_str);
    // Tells the group or machine the subtask acted on that it has ended.
    void notify_subtask_end();

    // The full attribute list (views of one task show it whole).
    NVList* attributes() const { return attribute_list; }

private:
    Subtask(Task* task, const char* obj_type, const char* obj_name, const char* obj_id, const char* type,
            const char* platform);
    // The "aborted because" line when this ending ended the task.
    void report_task_end(bool ended, const char* what);

    Task* task;
    bool active;
    const char* obj_type_str;

    static NVList* hidden_attributes;
};
