#include "ZEBTaskScheduler.h"

#include <strings.h>

#include "VList.h"
#include "ZEBScheduledTask.h"

namespace {

// Elements hold their jobs by reference: the scheduler deletes jobs itself.
// Built on first use and left to the process's end with the jobs in it.
VList& task_list()
{
    static VList* list = new VList;
    return *list;
}

ZEBScheduledTask* job_of(VElem* e) { return static_cast<ZEBScheduledTask*>(e->getptr()); }

bool named(ZEBScheduledTask* job, const char* obj_name)
{
    const char* name = job->obj_name();
    return name != nullptr && strcasecmp(name, obj_name) == 0;
}

// The element of the first job of that name; the walk ends at an element
// without a job.
VElem* find_element(const char* obj_name)
{
    if (obj_name == nullptr)
        return nullptr;
    for (VElem* e = task_list().head(); e != nullptr && job_of(e) != nullptr; e = e->next())
        if (named(job_of(e), obj_name))
            return e;
    return nullptr;
}

}  // namespace

bool ZEBTaskScheduler::add_task(ZEBScheduledTask* task, bool insert_flag)
{
    if (insert_flag)
        task_list().insert((void*)task, 1);
    else
        task_list().append((void*)task, 1);
    return true;
}

ZEBScheduledTask* ZEBTaskScheduler::find_task(const char* obj_name)
{
    VElem* e = find_element(obj_name);
    return e != nullptr ? job_of(e) : nullptr;
}

void ZEBTaskScheduler::remove_tasks(const char* obj_name)
{
    VElem* e = find_element(obj_name);
    if (e == nullptr)
        return;
    delete job_of(e);
    delete e;
}

bool ZEBTaskScheduler::schedule_tasks()
{
    VElem* e = task_list().head();
    while (e != nullptr) {
        ZEBScheduledTask* job = job_of(e);
        if (job == nullptr)
            return false;
        if (job->complete()) {
            VElem* next = e->next();
            delete job;
            delete e;
            e = next;
            continue;
        }
        if (job->is_ready())
            job->execute();
        // Read after execute: the running job may have added or removed others.
        e = e->next();
    }
    return true;
}

void ZEBTaskScheduler::destroy()
{
    while (VElem* e = task_list().head()) {
        delete job_of(e);
        delete e;
    }
}
