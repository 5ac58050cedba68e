// The two requests of zebgrp (object type "ServiceGroup") and their tables.
#include "ZebGrp.h"

#include "CommandFrame.h"
#include "CommandLayer.h"
#include "NVList.h"
#include "PrintFormatter.h"

// A failed exchange and a reply without a list both give status 1. Otherwise the status comes from
// the reply, after its table and errors are handed to the formatter.
int dep_grp(VList* arg_list)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange("-dep", "ServiceGroup", arg_list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list == nullptr)
        return 1;
    PrintFormatter pf(r.list, "ServiceGroups", "ErrorMessages", nullptr);
    pf.display_object("Dependencies");
    return get_exit_code(r.list);
}

int state_grp(VList* arg_list)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange("-state", "ServiceGroup", arg_list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list == nullptr)
        return 1;
    // These two calls work on r.list before the formatter is built, so the table shows the list as
    // they leave it.
    fetch_ctrl_attr_values(r.list, "ServiceGroup", "ServiceGroups", "Name", nullptr);
    interpret_sg_states(r.list);
    PrintFormatter pf(r.list, "ServiceGroups", "ErrorMessages", "Name");
    pf.display_object(nullptr);
    return get_exit_code(r.list);
}
