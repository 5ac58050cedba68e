// Start and stop of a business service, with the question whether to go on
// when some tiers cannot be reached.
#include "ZebSvc.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "CommandFrame.h"
#include "CommandLayer.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "VList.h"
#include "ZEBMsgStruct.h"

namespace {

const char* const kService = "QuillonService";
// A bit within the exit code, not a whole value: an exit code of 3 contains it too, as 3 & 2 is 2.
const s32 UNREACHABLE_TIERS = 2;

void print_messages(NVList* reply)
{
    if (reply == nullptr)
        return;
    PrintFormatter pf(reply, nullptr, "ErrorMessages", nullptr);
    pf.print_errors();
}

// Asks until the answer is y or n (any case); end of input counts as no.
bool operator_says_yes()
{
    std::fputs("Do you want to perform the operation ignoring any unreachable tiers? ", stdout);
    for (;;) {
        std::fputs("Continue (y/n)? ", stdout);
        // The prompt ends without a newline, so it could stay in the buffer while fgets waits.
        std::fflush(stdout);
        // Room for three characters and the terminator. A longer line arrives in pieces: "yes" and
        // a newline come as "yes" and then "\n", neither matches, and the prompt appears again.
        char answer[4];
        if (std::fgets(answer, sizeof answer, stdin) == nullptr)
            return false;
        if (strcasecmp(answer, "y\n") == 0)
            return true;
        if (strcasecmp(answer, "n\n") == 0)
            return false;
    }
}

// The controllers are asked again, this time to ignore unreachable tiers.
int redirect_ignoring(const CommandReply& first, const char* oper_type)
{
    // The first reply's list already holds the controllers' answers from the first round. Parsing
    // the message again gives a list without them, so old errors do not count in the new exit
    // code.
    NVList* fresh = msg_to_nvlist(first.msg);
    if (fresh == nullptr)
        return 1;
    NVElem* opts = fresh->inquire("ControllerOperationOptions", false);
    if (opts != nullptr && opts->vtype() == VTYPE_VLIST && opts->getvlist() != nullptr) {
        opts->getvlist()->append("-ignore", static_cast<s8>(1));
    } else {
        // Clears an entry of the wrong type or without a list, so that the name is not there twice
        // after the append.
        fresh->remove("ControllerOperationOptions");
        VList* list = new VList();
        list->append("-ignore", static_cast<s8>(1));
        fresh->append("ControllerOperationOptions", list, static_cast<s8>(0), nullptr, false);
    }
    redirect_to_controller(fresh, oper_type, kService, nullptr, true);
    print_messages(fresh);
    // The exit code is read out before the list is deleted.
    int rc = get_exit_code(fresh);
    delete fresh;
    return rc;
}

// The local daemon is asked again, this time to ignore unreachable tiers.
int request_ignoring(const char* svc_name, const char* oper_option, const char* oper_type, char* tag, int first_rc)
{
    VList names;
    names.append(svc_name, static_cast<s8>(1));
    VList opts;
    opts.append("-ignore", static_cast<s8>(1));
    if (oper_option != nullptr)
        opts.append(oper_option, static_cast<s8>(1));
    CommandReply r;
    // If no second request went out, the first result still stands. If one went out without a
    // reply, the outcome is a plain failure.
    switch (command_exchange(oper_type, kService, &names, &opts, nullptr, tag, r, true)) {
    case COMMAND_NO_REQUEST:
        return first_rc;
    case COMMAND_NO_REPLY:
        return 1;
    case COMMAND_REPLIED:
        break;
    }
    if (r.list == nullptr)
        return 1;
    redirect_to_controller(r.list, oper_type, kService, nullptr, true);
    print_messages(r.list);
    return get_exit_code(r.list);
}

// True only for a non-empty "ControllerClusters" list; start_stop_svc uses it to choose whom to
// ask again.
bool names_controllers(NVList* reply)
{
    NVElem* e = reply != nullptr ? reply->inquire("ControllerClusters", false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST && e->getvlist() != nullptr && e->getvlist()->count() > 0;
}

}  // namespace

int start_stop_svc(const char* svc_name, const char* oper_option, const char* oper_type, int noprompt_and_ignore,
                   char* tag)
{
    zeb_cli_init();
    // 0 allows the question, 2 sends "-ignore" with the first request, and other values do
    // neither.
    const bool may_ask = noprompt_and_ignore == 0;
    VList names;
    names.append(svc_name, static_cast<s8>(1));
    VList opts;
    if (oper_option != nullptr)
        opts.append(oper_option, static_cast<s8>(1));
    if (noprompt_and_ignore == 2)
        opts.append("-ignore", static_cast<s8>(1));
    CommandReply r;
    if (command_exchange(oper_type, kService, &names, opts.count() > 0 ? &opts : nullptr, nullptr, tag, r) != COMMAND_REPLIED)
        return 1;
    if (r.list != nullptr)
        redirect_to_controller(r.list, oper_type, kService, nullptr, true);
    // Read after the controllers' answers are merged, so that their results can show in the bits
    // tested next.
    int rc = get_exit_code(r.list);
    if ((rc & UNREACHABLE_TIERS) == 0 || !may_ask) {
        print_messages(r.list);
        return rc;
    }
    // The messages come before the question, so the operator can see what failed before answering.
    // A "no" keeps the first result.
    print_messages(r.list);
    if (!operator_says_yes())
        return rc;
    // When the reply names controllers, only they are asked again, and the daemon gets no second
    // request. Otherwise the whole request is repeated with "-ignore".
    if (names_controllers(r.list))
        return redirect_ignoring(r, oper_type);
    return request_ignoring(svc_name, oper_option, oper_type, tag, rc);
}
