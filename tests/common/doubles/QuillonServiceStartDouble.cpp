// Start, stop and flush of a business service: each call is recorded with
// its arguments; the outcomes are knobs of the recorder. A start or stop
// that succeeds makes a task and marks the operation in progress.
#include <string>

#include "Doubles.h"
#include "Log.h"
#include "QuillonService.h"
#include "TAQErrorMsg.h"
#include "Task.h"

namespace {

// Flattens the arguments into one line that tests can compare: a plain name followed by site with
// the string value A becomes "force site=A" if the first name is force. Values that are not
// strings show only their name, and a null list gives an empty text.
std::string args_text(NVList* op_args)
{
    std::string s;
    for (NVElem* e = op_args != nullptr ? op_args->head() : nullptr; e != nullptr; e = e->next()) {
        if (!s.empty())
            s += ' ';
        s += e->name();
        if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
            s += std::string("=") + e->getstr();
    }
    return s;
}

// Passes ok through unchanged, so callers can return it directly. The message is filled only on a
// refusal with a text, and the text goes in through "%s" so that percent signs in it are not read
// as formats.
bool refuse(bool ok, TAQErrorMsg& errmsg, const std::string& text)
{
    if (!ok && !text.empty())
        errmsg.format_err_msg(LOG_CATEGORY, 40999, "%s", text.c_str());
    return ok;
}

Task* make_task(QuillonService* s, s32 opcode)
{
    zebdouble::Recorder& r = zebdouble::rec();
    if (!r.task_made)
        return nullptr;
    // Ids run T1, T2 and so on; a number is used up even when add_task then turns the task down.
    std::string id = "T" + std::to_string(++r.tasks_made);
    Task* t = new Task("QuillonService", s->name(), opcode == 2 ? "Start" : "Stop", nullptr, id.c_str());
    // A task that was not taken over is still ours to delete, and the service is not marked as
    // busy.
    if (!s->add_task(t)) {
        delete t;
        return nullptr;
    }
    s->set_operation_in_progress(opcode);
    return t;
}

}  // namespace

bool QuillonService::validate_config(TAQErrorMsg& errmsg)
{
    zebdouble::rec().calls.push_back({"validate_config", name(), ""});
    return refuse(zebdouble::rec().config_valid, errmsg, zebdouble::rec().refusal_text);
}

bool QuillonService::start_precheck(NVList* op_args, TAQErrorMsg& errmsg)
{
    zebdouble::rec().calls.push_back({"start_precheck", name(), args_text(op_args)});
    return refuse(zebdouble::rec().precheck_passes, errmsg, zebdouble::rec().refusal_text);
}

bool QuillonService::checkzebdr(NVList** op_args, TAQErrorMsg& errmsg, const char* zeb_name)
{
    // op_args itself must not be null, though the list it points to may be.
    zebdouble::rec().calls.push_back({"checkzebdr", zeb_name != nullptr ? zeb_name : "", args_text(*op_args)});
    // The states are asked for before the answer is given, so a refused check leaves them expected
    // as well.
    for (const std::string& c : zebdouble::rec().global_state_asked)
        expect_global_state(c.c_str());
    return refuse(zebdouble::rec().zebdr_passes, errmsg, zebdouble::rec().refusal_text);
}

Task* QuillonService::start(NVList* op_args, TAQErrorMsg&, const char* tagname)
{
    // Recorded before the task is made, so a start that yields null still shows up. The error
    // message is left untouched in that case.
    zebdouble::rec().calls.push_back({"start", name(), args_text(op_args) + (tagname != nullptr ? std::string(" tag=") + tagname : "")});
    return make_task(this, 2);
}

Task* QuillonService::stop(NVList* op_args, TAQErrorMsg&, const char* tagname)
{
    zebdouble::rec().calls.push_back({"stop", name(), args_text(op_args) + (tagname != nullptr ? std::string(" tag=") + tagname : "")});
    return make_task(this, 1);
}

// Makes no task and does not touch the operation in progress; only the recorder's answer comes
// back.
bool QuillonService::flush(NVList* op_args)
{
    zebdouble::rec().calls.push_back({"flush", name(), args_text(op_args)});
    return zebdouble::rec().flush_done;
}
