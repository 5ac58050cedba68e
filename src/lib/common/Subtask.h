// One step of a task: an operation on one object (a service group or a
// virtual machine), with its state and custom flags.
#pragma once
#include "BusinessObject.h"

class Task;

// "State" of a subtask.
enum {
    SUBTASK_PLANNED = 0,
    SUBTASK_COMPLETED = 2,
    SUBTASK_FAILED = 4,
    SUBTASK_REJECTED = 8,
    SUBTASK_ACTIVE = 16,
    SUBTASK_IGNORED = 32
};

class Subtask : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_SUBTASK)

    Subtask(Task* task, const char* object_type, const char* object_id);
    ~Subtask() override;

    Task* get_task() const { return task; }
    const char* get_object_type() const;
    const char* get_object_id() const;
    s32 get_subtask_id() const;
    void set_subtask_id(s32 id);
    s32 get_state() const;
    void activate();
    void completed();
    void failed();
    void rejected(const char* text);
    void ignored();
    bool set_command_str(const char* text);
    const char* get_command_str() const;
    const char* get_msg_str() const;
    s32 get_custom_flag(const char* flag_name) const;
    bool set_custom_flag(const char* flag_name, s32 value);
    void notify_subtask_end();

private:
    void set_state(s32 state);
    Task* task;
};
