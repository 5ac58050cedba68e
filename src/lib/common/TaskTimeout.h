// The two periodic jobs that serve tasks: the time-out that fails a task
// running too long, and the discovery refresh that follows task progress.
#pragma once
#include "ZEBScheduledTask.h"

class Task;

class TaskTimeout : public ZEBScheduledTask {
public:
    TaskTimeout(Task* task, const char* job_name);
    ~TaskTimeout() override;

    void execute() override;
    bool complete() override;
    const char* obj_name() override { return _obj_name; }

private:
    Task* task;
    char* _obj_name;
};

class ScheduledDiscovery : public ZEBScheduledTask {
public:
    static const char* const job_name;

    ScheduledDiscovery();

    void execute() override;
    bool complete() override { return _completed_status; }
    const char* obj_name() override { return job_name; }

    // Re-arms the refresh after a progress line: one pending refresh covers
    // a burst of lines.
    static void rearm();

private:
    bool _completed_status;
};
