#include "ZebLog.h"

#include "CommandLayer.h"
#include "Log.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "VList.h"
#include "ZEBMsgStruct.h"

namespace {

// One request to the local daemon for object type "Daemon"; prints the
// reply's messages and returns its exit code.
int daemonCycle(const char* op, VList* names, NVList* options_map)
{
    zeb_cli_init();
    char* text = get_operation_JSON(true, op, "Daemon", names, nullptr, options_map, nullptr);
    if (text == nullptr) {
        ZEB_LOG(SEV_WARN, 25, 30301, "Error creating request");
        return 1;
    }
    ZEBMsgStruct* reply = do_command(text, nullptr);
    delete[] text;
    if (reply == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 30302, "Cannot connect to ZEB daemon");
        return 1;
    }
    NVList* list = msg_to_nvlist(reply);
    int rc = 1;
    if (list != nullptr) {
        PrintFormatter pf(list, nullptr, "ErrorMessages", nullptr);
        pf.print_errors();
        rc = get_exit_code(list);
    }
    delete list;
    delete reply;
    return rc;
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
