// The requests of zebtask (object type "Task", read-only) and the listings
// of their replies, merged with the answers of the controller clusters.
#include "ZebTask.h"

#include "ArgValue.h"
#include "CommandFrame.h"
#include "CommandLayer.h"
#include "JSONGenerator.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "TAQStrBuffer.h"
#include "VList.h"

namespace {

// The reply of one task request, merged with the controllers'; false when
// none came (the message is written).
bool ask(const char* oper_type, VList* names, int option, CommandReply& r)
{
    zeb_cli_init();
    VList opts;
    if (option >= 0)
        opts.append(argname(option), static_cast<s8>(1));
    if (command_exchange(oper_type, "Task", names, opts.count() > 0 ? &opts : nullptr, nullptr, nullptr, r) !=
        COMMAND_REPLIED)
        return false;
    if (r.list != nullptr)
        redirect_to_controller(r.list, oper_type, "Task", "Tasks", false);
    return true;
}

bool ask_one(const char* oper_type, const char* task, int option, CommandReply& r)
{
    VList names;
    names.append(task, static_cast<s8>(1));
    return ask(oper_type, &names, option, r);
}

// The whole reply as JSON text, printed whole; "{}" for a reply that could
// not be read.
void print_json(NVList* reply)
{
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    if (reply != nullptr)
        JSONGenerator::convert(buffer, reply, 0);
    else
        buffer << "{}";
    PrintFormatter::dump_message_str(buffer.str());
}

VList* tasks_of(NVList* reply)
{
    NVElem* e = reply != nullptr ? reply->inquire("Tasks", false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

NVList* as_object(VElem* e) { return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr; }

}  // namespace

s32 display_task(VList* names, int option)
{
    CommandReply r;
    if (!ask("-display", names, option, r))
        return 1;
    if (r.list != nullptr) {
        interpret_task_states(r.list);
        PrintFormatter pf(r.list, "Tasks", "ErrorMessages", nullptr);
        pf.display_attribute_values(true, "Attribute", "Value");
    }
    return get_exit_code(r.list);
}

s32 subtasks_task(const char* task, int option)
{
    CommandReply r;
    if (!ask_one("-subtasks", task, option, r))
        return 1;
    VList* tasks = tasks_of(r.list);
    if (tasks == nullptr)
        return 1;
    for (VElem* t = tasks->head(); t != nullptr; t = t->next()) {
        if (NVList* obj = as_object(t)) {
            interpret_subtask_states(obj);
            PrintFormatter pf(obj, "Subtasks", "ErrorMessages", nullptr);
            pf.display_attribute_values(true, "Attribute", "Value");
        }
        if (t->next() != nullptr)
            PrintFormatter::print_seperator();
    }
    return get_exit_code(r.list);
}

s32 progress_task(const char* task, int option)
{
    CommandReply r;
    if (!ask_one("-progress", task, option, r))
        return 1;
    if (option == ARG_JSON) {
        print_json(r.list);
        return get_exit_code(r.list);
    }
    VList* tasks = tasks_of(r.list);
    for (VElem* t = tasks != nullptr ? tasks->head() : nullptr; t != nullptr; t = t->next()) {
        if (NVList* obj = as_object(t)) {
            PrintFormatter pf(obj, "ProgressMessages", "ErrorMessages", nullptr);
            pf.display_object(nullptr);
        }
        if (t->next() != nullptr)
            PrintFormatter::print_seperator();
    }
    return get_exit_code(r.list);
}

s32 details_task(const char* task, int)
{
    CommandReply r;
    if (!ask_one("-details", task, ARG_JSON, r))
        return 1;
    print_json(r.list);
    // The raw form is for support staff; it never counts as a successful listing.
    return 1;
}
