#include "ZebLog.h"

#include "CommandFrame.h"
#include "CommandLayer.h"
#include "Log.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "VList.h"

namespace {

// One request to the local daemon for object type "Daemon"; prints the
// reply's messages and returns its exit code.
int daemonCycle(const char* op, VList* names, NVList* options_map)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange(op, "Daemon", names, nullptr, options_map, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list == nullptr)
        return 1;
    PrintFormatter pf(r.list, nullptr, "ErrorMessages", nullptr);
    pf.print_errors();
    return get_exit_code(r.list);
}

}  // namespace

int handle_tags(const char* option, VList* arg_list) { return daemonCycle(option, arg_list, nullptr); }

int add_log_message(const char* message, s32 severity, const char* zeb_name, s32 message_id, VList* pvlistp,
                    s32 pvlist_ref)
{
    NVList* map = add_log_options(message, severity, zeb_name, message_id, pvlistp, pvlist_ref);
    int rc = daemonCycle("-add", nullptr, map);
    delete map;
    return rc;
}
