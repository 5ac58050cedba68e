// The task views: "-display", "-details", "-subtasks" and "-progress", each
// with the controller clusters that hold the tasks this daemon does not.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ArgValue.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "Subtask.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "TAQUtilsBase.h"
#include "Task.h"

namespace {

const char* const NO_TASK_ID = "No Task ID specified";
const char* const NO_TAG = "No Tag name specified";
const char* const NO_SUCH_TASK = "Task %s does not exist";

// One view reply under construction; the members are placed in the order
// of the view when it is rendered.
class ViewReply {
public:
    // options_first only sets the place of the options before or after the controllers; the
    // display view asks for it, the other three do not.
    explicit ViewReply(bool options_first) : options_first(options_first) {}
    ~ViewReply()
    {
        // Frees the lists of a view that was not rendered; render() sets the pointers to null once
        // it has passed the lists on.
        delete tasks;
        delete errors;
        delete controllers;
        delete options;
    }
    ViewReply(const ViewReply&) = delete;
    ViewReply& operator=(const ViewReply&) = delete;

    void error(s32 id, const char* fmt, const char* arg = nullptr)
    {
        TAQErrorMsg msg;
        msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
        if (NVList* attrs = msg.attribute_list())
            errors->append(attrs, (s8)0);
    }

    void add_task(NVList* object) { tasks->append(object, (s8)0); }

    void set_options(std::initializer_list<const char*> names)
    {
        // The list owns its entries, so it gets copies of the names.
        for (const char* n : names)
            options->append(bo_strdup(n), (s8)0);
    }

    // The tasks of the ids (or the tag) may be held by any remote controller.
    void redirect_tasks(VList* names)
    {
        // An empty list is not taken over and stays with the caller; any other belongs to the view
        // from here on.
        if (names == nullptr || names->count() == 0)
            return;
        // Stored before the controllers are filled, so that the list lives as long as the entries
        // made from it. A second call would free the first list, so a view calls this once at
        // most.
        redirected.reset(names);
        QuillonService::add_task_controller_details(*controllers, *names);
    }

    void redirect_services(VList& services) { QuillonService::add_controller_details(*controllers, services); }

    char* render()
    {
        NVList reply(false, false);
        // Read now, because tasks is null once the lists are handed over.
        bool has_tasks = tasks->count() > 0;
        reply.append("Tasks", tasks, 0, nullptr, false);
        reply.append("ErrorMessages", errors, 0, nullptr, false);
        if (options_first) {
            reply.append("ControllerOperationOptions", options, 0, nullptr, false);
            reply.append("ControllerClusters", controllers, 0, nullptr, false);
        } else {
            reply.append("ControllerClusters", controllers, 0, nullptr, false);
            reply.append("ControllerOperationOptions", options, 0, nullptr, false);
        }
        // reply owns the lists from here and frees them when it goes out of scope; without these
        // lines the destructor would free them again. A view can therefore be rendered once only.
        tasks = nullptr;
        errors = nullptr;
        controllers = nullptr;
        options = nullptr;
        // Only listed tasks count: a view with nothing but controllers to ask also has exit code
        // 1.
        reply.append("ExitCode", has_tasks ? 0 : 1, nullptr, false);
        // A view lists as many tasks as the daemon holds: bounded by memory only.
        TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
        // If the conversion fails the caller gets null, not a cut-off text.
        return JSONGenerator::convert(buffer, &reply, 0) ? buffer.detach() : nullptr;
    }

private:
    bool options_first;
    VList* tasks = new VList();
    VList* errors = new VList();
    VList* controllers = new VList();
    VList* options = new VList();
    // The controller entries name these by reference until rendered.
    std::unique_ptr<VList> redirected;
};

VList* one_text(const char* text)
{
    VList* l = new VList();
    l->append(bo_strdup(text), (s8)0);
    return l;
}

std::vector<Task*> tasks_of(QuillonService* s)
{
    std::vector<Task*> out;
    for (NVElem* e = s->get_first_task(); e != nullptr; e = e->next())
        out.push_back(static_cast<Task*>(e->getobject()));
    return out;
}

std::vector<Task*> tasks_by_tag(const char* tag)
{
    // The tag yields ids, and each is looked up again; an id without a task is left out.
    std::vector<Task*> out;
    VList ids;
    Task::find_by_tag(tag, &ids);
    for (VElem* v = ids.head(); v != nullptr; v = v->next())
        if (Task* t = Task::find_task(v->getstr(), nullptr))
            out.push_back(t);
    return out;
}

bool is_local_controller(QuillonService* s)
{
    // If either cluster name is unknown the service counts as remote, so its tasks are not listed
    // from here.
    const char* ctrl = s->get_controller_cluster();
    const char* local = local_cluster_name();
    return ctrl != nullptr && local != nullptr && std::strcmp(ctrl, local) == 0;
}

NVList* display_object(Task* t) { return TAQUtilsBase::get_display_attributes(t->attributes(), Task::get_hidden_attributes(), false); }

// An attribute the task does not have is left out of the reply instead of being shown empty.
void copy_member(NVList* to, Task* t, const char* name)
{
    NVList* attrs = t->attributes();
    NVElem* e = attrs != nullptr ? attrs->inquire(name, false) : nullptr;
    if (e != nullptr)
        to->append(name, e->value(), nullptr, false);
}

// The active subtasks, whole or without their hidden attributes.
VList* subtask_list(Task* t, bool all)
{
    VList* list = new VList();
    for (VElem* e = t->get_first_active_subtask(); e != nullptr; e = e->next()) {
        Subtask* st = static_cast<Subtask*>(e->getobject());
        // With all set, the details view shows the hidden attributes too; the subtasks view passes
        // false.
        NVList* attrs = TAQUtilsBase::get_display_attributes(st->attributes(), Subtask::get_hidden_attributes(), all);
        if (attrs != nullptr)
            list->append(attrs, (s8)0);
    }
    return list;
}

NVList* details_object(Task* t)
{
    NVList* obj = new NVList(false, false);
    for (const char* n : {"TaskId", "ObjectName", "ObjectType", "Type", "StartTime", "EndTime", "State",
                          "SubtasksCompleted", "SubtasksTotal"})
        copy_member(obj, t, n);
    obj->append("Subtasks", subtask_list(t, true), 0, nullptr, false);
    return obj;
}

NVList* subtasks_object(Task* t)
{
    NVList* obj = new NVList(false, false);
    copy_member(obj, t, "TaskId");
    obj->append("Subtasks", subtask_list(t, false), 0, nullptr, false);
    return obj;
}

// "MessageNo" counts the lines of the whole reply.
NVList* progress_object(Task* t, s32& line_no)
{
    // The count goes on from task to task: with three lines in the first and two in the second,
    // the second shows 4 and 5.
    NVList* obj = new NVList(false, false);
    copy_member(obj, t, "TaskId");
    VList* lines = new VList();
    for (VElem* v = t->get_progress_messages() != nullptr ? t->get_progress_messages()->head() : nullptr;
         v != nullptr; v = v->next()) {
        NVList* line = new NVList(false, false);
        line->append("MessageNo", ++line_no, nullptr, false);
        line->append("ProgressMessage", bo_strdup(v->getstr()), 0, nullptr, false);
        lines->append(line, (s8)0);
    }
    obj->append("ProgressMessages", lines, 0, nullptr, false);
    return obj;
}

// One signature for the three views, so first_name_view() can take any of them; only
// progress_object() uses the counter, and as_details() and as_subtasks() drop it.
typedef NVList* (*task_object_t)(Task*, s32&);

NVList* as_details(Task* t, s32&) { return details_object(t); }
NVList* as_subtasks(Task* t, s32&) { return subtasks_object(t); }

// "-details", "-subtasks" and "-progress": the first name as a tag (with tag)
// or as one task id.
char* first_name_view(NVList* names, bool tag, bool redirect, task_object_t make)
{
    ViewReply view(false);
    s32 line_no = 0;
    if (names == nullptr || names->count() == 0) {
        if (tag)
            view.error(40507, NO_TAG);
        else
            view.error(40500, NO_TASK_ID);
        view.set_options({argname(ARG_DONOT_REDIRECT)});
        return view.render();
    }
    // Names after the first are not looked at.
    const char* first = names->head()->name();
    if (tag) {
        // An unknown tag is no error here: the view just lists no task.
        for (Task* t : tasks_by_tag(first))
            view.add_task(make(t, line_no));
        // A tag can cover tasks of several controllers, so the others are asked even when tasks
        // were found here; a task id is passed on only when it is unknown here.
        if (redirect)
            view.redirect_tasks(one_text(first));
        view.set_options({argname(ARG_TAG), argname(ARG_DONOT_REDIRECT)});
        return view.render();
    }
    if (Task* t = Task::find_task(first, nullptr))
        view.add_task(make(t, line_no));
    else if (redirect)
        view.redirect_tasks(one_text(first));
    else
        view.error(40502, NO_SUCH_TASK, first);
    view.set_options({argname(ARG_DONOT_REDIRECT)});
    return view.render();
}

}  // namespace

char* Task::get_display_JSON(NVList* names, bool zeb_names, bool tag, bool redirect)
{
    ViewReply view(true);
    VList* services = QuillonService::get_quillon_services();
    // Tested before the names, so without services even a request for a single task id gets this
    // error.
    if (services == nullptr || services->count() == 0) {
        view.error(40241, "No Quillon Services are configured");
        view.set_options({argname(ARG_DONOT_REDIRECT)});
        return view.render();
    }
    bool no_names = names == nullptr || names->count() == 0;
    // zeb_names is tested before tag, so names given with both options are taken as service names.
    if (no_names || zeb_names) {
        std::vector<std::string> asked;  // in the order given, struck off as found
        for (NVElem* n = no_names ? nullptr : names->head(); n != nullptr; n = n->next())
            asked.push_back(n->name());
        // These records borrow the names of the services, and this list must last until render()
        // has written the controllers.
        VList redirected;
        for (VElem* v = services->head(); v != nullptr; v = v->next()) {
            QuillonService* s = static_cast<QuillonService*>(v->getobject());
            if (zeb_names) {
                auto it = asked.begin();
                while (it != asked.end() && *it != s->name())
                    ++it;
                // With service names given, only those services are shown, and each find is struck
                // off for the check after the loop.
                if (it == asked.end())
                    continue;
                asked.erase(it);
            }
            if (is_local_controller(s)) {
                for (Task* t : tasks_of(s))
                    view.add_task(display_object(t));
            } else if (redirect) {
                NVList* rec = new NVList(false, false);
                rec->append("Name", const_cast<char*>(s->name()), 1, nullptr, false);
                redirected.append(rec, (s8)0);
            }
        }
        if (redirect && zeb_names)
            for (const std::string& n : asked)
                view.error(40242, "Quillon Service %s does not exist", n.c_str());
        if (redirected.count() > 0)
            view.redirect_services(redirected);
        view.set_options({argname(ARG_ZEB), argname(ARG_DONOT_REDIRECT)});
        return view.render();
    }
    if (tag) {
        const char* first = names->head()->name();
        for (Task* t : tasks_by_tag(first))
            view.add_task(display_object(t));
        if (redirect)
            view.redirect_tasks(one_text(first));
        view.set_options({argname(ARG_TAG), argname(ARG_DONOT_REDIRECT)});
        return view.render();
    }
    VList* unknown = new VList();
    // Each id is settled by itself: of 7 and 9 with only 7 held here, 7 is listed and 9 goes to
    // the other controllers, or gives an error when redirecting is off.
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
        if (Task* t = find_task(n->name(), nullptr))
            view.add_task(display_object(t));
        else if (redirect)
            unknown->append(bo_strdup(n->name()), (s8)0);
        else
            view.error(40502, NO_SUCH_TASK, n->name());
    }
    // redirect_tasks() does not take over an empty list, so that one is freed here.
    if (unknown->count() > 0)
        view.redirect_tasks(unknown);
    else
        delete unknown;
    view.set_options({argname(ARG_DONOT_REDIRECT)});
    return view.render();
}

char* Task::get_details_JSON(NVList* names, bool redirect)
{
    // Details are asked by task id only.
    return first_name_view(names, false, redirect, as_details);
}

char* Task::get_subtasks_JSON(NVList* obj_names, bool tag, bool redirect)
{
    return first_name_view(obj_names, tag, redirect, as_subtasks);
}

char* Task::get_progress_JSON(NVList* obj_names, bool tag, bool redirect)
{
    return first_name_view(obj_names, tag, redirect, progress_object);
}
