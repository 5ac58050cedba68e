// A start or stop of a Quillon service, recorded with its subtasks, its
// progress lines and its time-out.
#pragma once
#include "BusinessObject.h"

class Subtask;
class TAQStrBuffer;
class ZEBOperation;
struct OperationSource;

// "State" of a task.
enum {
    TASK_IN_PROGRESS = 1,
    TASK_COMPLETE = 2,
    TASK_FAILED = 4,
    TASK_ABORTED = 8,
    TASK_PRECHECKS = 16
};

class Task : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_TASK)

    // A task with the given id (create asks the host's UUID tool for one);
    // no time-out job.
    Task(const char* obj_type, const char* obj_name, const char* oper_type, const char* tag, const char* task_id);
    ~Task() override;

    const char* object_label() override;

    // None when any of the first three is none; the caller owns the task.
    static Task* create(const char* obj_type, const char* obj_name, const char* oper_type, const char* tag,
                        s32 timeout);
    static Task* find_task(const char* task_id, const char* obj_type);
    static void find_by_tag(const char* tag, VList* idlist);
    static void init();
    static void destroy();
    static NVList* get_hidden_attributes() { return hidden_attributes; }

    const char* get_task_id() const;
    const char* get_type() const;
    const char* get_object_name() const;
    const char* get_object_type() const;
    const char* get_start_time() const;
    const char* get_end_time() const;
    const char* get_error_message() const;
    const char* get_tag() const;
    s32 get_state() const;
    s32 get_subtasks_total() const;
    s32 get_subtasks_completed() const;
    s32 get_custom_flag(const char* name) const;
    const char* get_obj_type_str() const { return obj_type_str; }
    bool is_finished() const;

    bool set_state(s32 state);
    void set_subtasks_total(s32 count);
    bool set_subtasks_completed(s32 count);
    bool set_error_message(const char* text);
    void set_end_time();
    bool set_operation_options(NVList* options);
    NVList* get_operation_options() const;
    bool add_operation_option(const char* option);
    bool add_pending_cluster(const char* name, bool ref);
    bool remove_pending_cluster(const char* name);
    NVList* get_pending_cluster_list() const;

    // Subtasks.
    Subtask* add_subtask(const char* obj_type, const char* obj_name, const char* obj_id, const char* type,
                         const char* platform);
    bool activate_subtask(Subtask* subtask);
    Subtask* get_active_subtask(int n) const;
    VElem* get_first_active_subtask() const;
    Subtask* find_subtask(const char* obj_type, const char* obj_id) const;
    void remove_subtask(Subtask* subtask);

    // Progress, end and time-out.
    void add_progress_message(const char* msg_fmtp, ...) __attribute__((format(printf, 2, 3)));
    VList* get_progress_messages() const { return progress_msgs; }
    bool complete();
    bool fail();
    bool abort();
    void subtask_completed();
    bool subtask_failed();
    void notify_task_end();
    void set_timeout(s32 seconds);
    void get_timeout_job_name(TAQStrBuffer& name) const;
    void reset_pending_cluster_states(bool send_query);

    // The handler of ObjectType "Task" and its operations (new texts).
    static const char* process_operation(ZEBOperation* zeb_oper, bool is_cli_op);
    static const char* process_operation(ZEBOperation* zeb_oper, bool is_cli_op, const OperationSource& source);
    static char* update_subtasks(VList* objects, bool is_cli_op);
    static char* update_subtasks(VList* objects, bool is_cli_op, const OperationSource& source);
    static char* reject_subtasks(VList* objects);
    static char* reject_subtasks(VList* objects, const OperationSource& source);

    // The views.
    static char* get_display_JSON(NVList* names, bool zeb_names, bool tag, bool redirect);
    static char* get_details_JSON(NVList* names, bool redirect);
    static char* get_subtasks_JSON(NVList* obj_names, bool tag, bool redirect);
    static char* get_progress_JSON(NVList* obj_names, bool tag, bool redirect);

    // The full attribute list (for the views).
    NVList* attributes() const { return attribute_list; }

private:
    // Ends the task in state with the log message id/text (fail and abort).
    bool end_failed(s32 state, s32 msg_id, const char* msg_text, bool notify);
    void drop_planned();

    VList* subtasks;
    VList* active_subtasks;
    VList* progress_msgs;
    const char* obj_type_str;

    static NVList* hidden_attributes;
};
