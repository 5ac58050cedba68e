/*
 * Reads the command line and calls the service action that word 1 names. spec bundles the option
 * and usage tables for CommandArgs, which scans the words and prints usage and refusals.
 * zebsvc_process_args then tries the actions in turn by position and word count, and the matching
 * helper checks names and modifiers before it calls the function that does the work. A line that
 * fits no form is refused as invalid arguments.
 */
#include "ZebSvc.h"

#include "ArgValue.h"
#include "CommandFrame.h"
#include "VList.h"

#include <cstring>

// The program name in usage lines; set by main.
const char* cmdname = nullptr;

namespace {

const CommandOption kOptions[] = {
    {ARG_DISPLAY, ZEBSVC_DISPLAY}, {ARG_LIST, ZEBSVC_LIST},         {ARG_STATE, ZEBSVC_STATE},
    {ARG_GRPDEP, ZEBSVC_GRPDEP},   {ARG_SEND, ZEBSVC_SEND},         {ARG_START, ZEBSVC_START},
    {ARG_STOP, ZEBSVC_STOP},       {ARG_SHOWPLAN, ZEBSVC_SHOWPLAN}, {ARG_GRPSTATE, ZEBSVC_GRPSTATE},
    {ARG_ADDR, ZEBSVC_ADDR},       {ARG_FLUSH, ZEBSVC_FLUSH},       {ARG_VMINFO, ZEBSVC_VMINFO},
    {ARG_SHOWSLA, ZEBSVC_SHOWSLA}, {ARG_DUMP, ZEBSVC_DUMP},         {ARG_ALL, 0},
    {ARG_DETAILS, 0},              {ARG_VMSTATE, 0},                {ARG_JSON, 0},
    {ARG_FORCE, 0},                {ARG_PROPAGATE, 0},              {ARG_IGNORE_UNKNOWN, 0},
    {ARG_NOPROMPT, 0},             {ARG_TAG, 0},                    {ARG_IGNORE_SHARED, 0},
    {ARG_HELP, 0},
};

const UsageLine kFull[] = {
    {ZEBSVC_DISPLAY, " -display [<zeb>(s)]\n"},
    {ZEBSVC_SHOWPLAN, " -showplan <zeb>\n"},
    {ZEBSVC_STATE, " -state [<zeb>(s)]\n"},
    {ZEBSVC_GRPDEP, " -grpdep [<zeb>(s)]\n"},
    {ZEBSVC_GRPSTATE, " -grpstate [-vmstate] <zeb>\n"},
    {ZEBSVC_VMINFO, " -vminfo [<zeb>(s)]\n"},
    {ZEBSVC_START, " -start <zeb> [-tag <tag>]\n"},
    {ZEBSVC_STOP, " -stop [-force] <zeb> [-tag <tag>]\n"},
    {ZEBSVC_SHOWSLA, " -showsla <zeb>\n"},
    {ZEBSVC_FLUSH, " -flush <zeb>\n"},
    {0, " [-help]\n"},
};

// Covers the same actions as kFull; a change to an action's syntax has to be made in both tables.
const UsageLine kPerAction[] = {
    {ZEBSVC_DISPLAY, " -display [<zeb>(s)]\n"},
    {ZEBSVC_SHOWPLAN, " -showplan <zeb>\n"},
    {ZEBSVC_STATE, " -state [<zeb>(s)]\n"},
    {ZEBSVC_GRPDEP, " -grpdep [<zeb>(s)]\n"},
    {ZEBSVC_GRPSTATE, " -grpstate [-vmstate] <zeb>\n"},
    {ZEBSVC_VMINFO, " -vminfo [<zeb(s)>]\n"},
    {ZEBSVC_START, " -start <zeb> [-tag <tag>]\n"},
    {ZEBSVC_STOP, " -stop [-force] <zeb> [-tag <tag>]\n"},
    {ZEBSVC_SHOWSLA, " -showsla <zeb>\n"},
    {ZEBSVC_FLUSH, " -flush <zeb>\n"},
    {0, " [-help]\n"},
};

// Built at each call rather than once, so it picks up the cmdname that main sets after static
// start-up.
CommandSpec spec()
{
    return CommandSpec{cmdname != nullptr ? cmdname : "zebsvc",
                       kOptions,
                       sizeof kOptions / sizeof kOptions[0],
                       kFull,
                       sizeof kFull / sizeof kFull[0],
                       kPerAction,
                       sizeof kPerAction / sizeof kPerAction[0]};
}

// Takes the bad value, the argument's name and the option's text, in that order.
const char* const kBadValue = "Value '%s' for argument '%s' is not valid for '%s' option\n";

bool good_value(const CommandArgs& a, int p) { return a.is_value(p) && !is_blank(a.word[p]); }

// -display, -grpdep, -state, -grpstate and -vminfo: the names from the
// first name position to the end.
bool is_name_action(const CommandArgs& a)
{
    if (a.at(ARG_DISPLAY, 1) || a.at(ARG_GRPDEP, 1) || a.at(ARG_STATE, 1) || a.at(ARG_VMINFO, 1))
        return true;
    // -grpstate takes one name: 3 words without -vmstate, 4 with it. Another count fails here and
    // ends in the general refusal.
    return a.at(ARG_GRPSTATE, 1) && ((a.w == 3 && !a.counted(ARG_VMSTATE)) || (a.w == 4 && a.counted(ARG_VMSTATE)));
}

int name_action(const CommandArgs& a)
{
    const int order[] = {ARG_DISPLAY, ARG_GRPDEP, ARG_STATE, ARG_GRPSTATE, ARG_VMINFO};
    int action = ARG_DISPLAY;
    for (int o : order)
        if (a.counted(o)) {
            action = o;
            break;
        }
    // One modifier at most fits each action; -grpdep and -state have none, marked by -1.
    int modifier = action == ARG_GRPSTATE ? ARG_VMSTATE : action == ARG_VMINFO ? ARG_DETAILS
                                                        : action == ARG_DISPLAY ? ARG_ALL
                                                                                : -1;
    bool with_modifier = modifier >= 0 && a.counted(modifier);
    // A modifier has to be word 2. For -display a -all, first is 3 and word 3 is -all itself, not
    // a value, so the line is refused.
    int first = with_modifier ? 3 : 2;
    for (int p = first; p < a.w; ++p) {
        if (!a.is_value(p))
            return a.refuse(30015, "Invalid arguments");
        if (is_blank(a.word[p]))
            return a.refuse(30300, kBadValue, a.word[p], "zeb", argname(action));
    }
    VList names;
    for (int p = first; p < a.w; ++p)
        names.append(a.word[p], static_cast<s8>(1));
    // Without names the actions get null, not an empty list. names is local and lasts until the
    // action returns.
    VList* list = a.w > first ? &names : nullptr;
    const char* option = with_modifier ? argname(modifier) : nullptr;
    switch (action) {
    case ARG_DISPLAY:
        return display_svc(list, option);
    case ARG_GRPDEP:
        return grpdep_svc(list);
    case ARG_STATE:
        return state_svc(list);
    case ARG_GRPSTATE:
        return grpstate_svc(list, option);
    default:
        return vminfo_svc(list, option);
    }
}

int send_action(const CommandArgs& a)
{
    if (a.w == 3 && good_value(a, 2))
        return send_svc(a.word[2], "127.0.0.1");
    // With -addr, word 2 still has to be a good value, but only the address is passed on, to check
    // the connection.
    if (a.at(ARG_ADDR, 3) && a.w == 5 && good_value(a, 2) && good_value(a, 4))
        return check_conn(a.word[4]);
    return 1;
}

// -start and -stop: [modifiers] <zeb> [-tag <tag>].
int start_stop_action(const CommandArgs& a, int action)
{
    // w leaves out a trailing -tag pair, so the service name is at w - 1 either way. For -stop
    // -force svc -tag t, a.w is 6 and w becomes 4: the name is word 3 and -force word 2.
    int w = a.w;
    char* tag = nullptr;
    if (a.counted(ARG_TAG)) {
        const char* last = a.word[w - 1];
        if (!a.at(ARG_TAG, w - 2) || !good_value(a, w - 1))
            return a.refuse(30300, kBadValue, last, "tag", argname(ARG_TAG));
        tag = a.word[w - 1];
        w -= 2;
    }
    // With -start -tag t, w is 2 and word 1 is the option itself, so the missing name is caught
    // here.
    if (!good_value(a, w - 1))
        return a.refuse(30300, kBadValue, a.word[w - 1], "zeb", argname(action));
    const char* option = nullptr;
    if (w == 4 || w == 5) {
        // Start accepts ARG_PROPAGATE and stop ARG_FORCE, at word 2 or 3, so it may follow another
        // modifier. Without it, word 2 must be ARG_NOPROMPT or ARG_IGNORE_UNKNOWN.
        int modifier = action == ARG_START ? ARG_PROPAGATE : ARG_FORCE;
        if (a.at(modifier, 2) || a.at(modifier, 3))
            option = argname(modifier);
        else if (!a.at(ARG_NOPROMPT, 2) && !a.at(ARG_IGNORE_UNKNOWN, 2))
            return a.refuse(30015, "Invalid arguments");
    }
    // Packs two flags into one number: 1 for ARG_NOPROMPT, 2 for ARG_IGNORE_UNKNOWN, 3 for both
    // when each is given once.
    int noprompt_and_ignore = 2 * a.count(ARG_IGNORE_UNKNOWN) + a.count(ARG_NOPROMPT);
    return start_stop_svc(a.word[w - 1], option, argname(action), noprompt_and_ignore, tag);
}

// -showplan and -showsla: <zeb> [-json].
int plan_or_sla_action(const CommandArgs& a, int action)
{
    // The caller has checked for 3 or 4 words, so word 2 exists.
    if (!good_value(a, 2))
        return a.refuse(30300, kBadValue, a.word[2], "zeb", argname(action));
    const char* option = nullptr;
    if (a.w == 4) {
        if (!a.at(ARG_JSON, 3))
            return a.refuse(30015, "Invalid arguments");
        option = argname(ARG_JSON);
    }
    return action == ARG_SHOWPLAN ? zebsvc_showplan(a.word[2], option, argname(ARG_SHOWPLAN))
                                  : zebsvc_showsla(a.word[2], option, argname(ARG_SHOWSLA));
}

int dump_action(const CommandArgs& a)
{
    if (a.w != 2 && a.w != 3)
        return a.refuse(30015, "Invalid arguments");
    // The name is optional here; its absence is passed on as a null list.
    if (a.w == 2)
        return dump_svc(nullptr, nullptr);
    if (!a.is_value(2))
        return a.refuse(30015, "Invalid arguments");
    if (is_blank(a.word[2]))
        return a.refuse(30300, kBadValue, a.word[2], "zeb", argname(ARG_DUMP));
    VList names;
    names.append(a.word[2], static_cast<s8>(1));
    return dump_svc(&names, nullptr);
}

}  // namespace

int usage()
{
    CommandSpec s = spec();
    return CommandArgs(s).usage();
}

int zebsvc_cs_usage(int options)
{
    CommandSpec s = spec();
    return CommandArgs(s).cs_usage(options);
}

int zebsvc_process_args(int argc, char** argv, const char*, int)
{
    CommandSpec s = spec();
    CommandArgs a(s);
    int result = 1;
    // When scan returns false the run is over and result holds the exit status.
    if (!a.scan(argc, argv, true, &result))
        return result;
    if (is_name_action(a))
        return name_action(a);
    if (a.at(ARG_SEND, 1))
        return send_action(a);
    // 7 words is the longest form: program, action, two modifiers, name, -tag and its value.
    if (a.at(ARG_START, 1) && a.w >= 3 && a.w <= 7)
        return start_stop_action(a, ARG_START);
    if (a.at(ARG_FLUSH, 1) && a.w == 3) {
        if (!good_value(a, 2))
            return a.refuse(30300, kBadValue, a.word[2], "zeb", argname(ARG_FLUSH));
        return flush_svc(a.word[2], nullptr, argname(ARG_FLUSH));
    }
    if (a.at(ARG_SHOWPLAN, 1) && (a.w == 3 || a.w == 4))
        return plan_or_sla_action(a, ARG_SHOWPLAN);
    if (a.at(ARG_SHOWSLA, 1) && (a.w == 3 || a.w == 4))
        return plan_or_sla_action(a, ARG_SHOWSLA);
    if (a.at(ARG_STOP, 1) && a.w >= 3 && a.w <= 7)
        return start_stop_action(a, ARG_STOP);
    if (a.at(ARG_DUMP, 1))
        return dump_action(a);
    // Reached when no action stands at word 1, and also when an action has the wrong word count.
    return a.refuse(30015, "Invalid arguments");
}
