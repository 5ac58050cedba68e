/*
 * Checks the zebgrp command line and passes the group names to dep_grp or state_grp. The option
 * and usage tables go into a CommandSpec, from which each entry point builds its own CommandArgs.
 * The scan comes first and may settle the result by itself; position, name and blank checks
 * follow, and a request is made only when they all pass.
 */
#include "ZebGrp.h"

#include "ArgValue.h"
#include "CommandFrame.h"
#include "VList.h"

// The program name in usage lines; set by main.
const char* cmdname = nullptr;
const char* obj_type = "Cluster:Service_Group";

namespace {

const CommandOption kOptions[] = {
    {ARG_DEP, ZEBGRP_DEP},
    {ARG_STATE, ZEBGRP_STATE},
    {ARG_HELP, 0},
};

const UsageLine kFull[] = {
    {ZEBGRP_DEP, " -dep <cluster:service_group>(s)\n"},
    {ZEBGRP_STATE, " -state [<cluster:service_group>(s)]\n"},
    {0, " [-help]\n"},
};

const UsageLine kPerAction[] = {
    {ZEBGRP_DEP, " -dep <cluster>:<service_group>(s)\n"},
    {ZEBGRP_STATE, " -state [<cluster:service_group>(s)]\n"},
    {0, " [-help]\n"},
};

// Built anew for each call, so it picks up the name main has set by then.
CommandSpec spec()
{
    return CommandSpec{cmdname != nullptr ? cmdname : "zebgrp",
                       kOptions,
                       sizeof kOptions / sizeof kOptions[0],
                       kFull,
                       sizeof kFull / sizeof kFull[0],
                       kPerAction,
                       sizeof kPerAction / sizeof kPerAction[0]};
}

}  // namespace

int usage()
{
    CommandSpec s = spec();
    return CommandArgs(s).usage();
}

int zebgrp_cs_usage(int options)
{
    CommandSpec s = spec();
    return CommandArgs(s).cs_usage(options);
}

int zebgrp_process_args(int argc, char** argv, const char*, int)
{
    CommandSpec s = spec();
    CommandArgs a(s);
    int result = 1;
    if (!a.scan(argc, argv, false, &result))
        return result;
    const bool dep = a.at(ARG_DEP, 1);
    if (!dep && !a.at(ARG_STATE, 1))
        return a.refuse(30015, "Invalid arguments");
    // -dep needs at least one name, whereas -state may stand alone.
    if (dep && (a.w < 3 || !a.is_value(2)))
        return a.refuse(30400, "%s name is not specified or is invalid", obj_type);
    for (int p = 2; p < a.w; ++p) {
        if (!a.is_value(p))
            return a.refuse(30015, "Invalid arguments");
        if (is_blank(a.word[p]))
            return a.refuse(30300, "Value '%s' for argument '%s' is not valid for '%s' option\n", a.word[p],
                            "service group", dep ? "-dep" : "-state");
    }
    VList names;
    for (int p = 2; p < a.w; ++p)
        names.append(a.word[p], static_cast<s8>(1));
    // Null when no names were given. The list is local, so it lasts only until the request
    // returns.
    VList* list = a.w > 2 ? &names : nullptr;
    return a.counted(ARG_DEP) ? dep_grp(list) : state_grp(list);
}
