// A start or stop of a Quillon service, recorded with its subtasks and
// progress messages.
#pragma once
#include "BusinessObject.h"

class HashTable;
class Subtask;

class Task : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_TASK)

    Task(const char* task_id, const char* object_name);
    ~Task() override;

    static void init();
    static void destroy();
    static Task* find(const char* task_id);

    const char* get_task_id() const;
    const char* get_object_name() const;
    NVList* get_operation_options() const;
    bool add_operation_option(const char* option);
    Subtask* find_subtask(const char* object_type, const char* object_id) const;
    bool add_subtask(Subtask* subtask);
    bool remove_subtask(Subtask* subtask);
    void add_progress_message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    VList* get_progress_messages() const;
    void reset_pending_cluster_states(bool send_query);
    s32 get_state() const;
    void subtask_activated(Subtask* subtask);
    void subtask_completed(Subtask* subtask);
    void subtask_failed(Subtask* subtask);

private:
    VList* subtask_list;
    s32 activated_count;
    s32 completed_count;
};
