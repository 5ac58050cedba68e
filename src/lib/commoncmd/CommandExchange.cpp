// One request of a command program to the local daemon, and its reply.
#include "CommandFrame.h"
#include "CommandLayer.h"
#include "Log.h"
#include "NVList.h"
#include "ZEBMsgStruct.h"

CommandReply::~CommandReply() { reset(); }

// Nulling both pointers after the deletes lets one reply object serve several exchanges and keeps
// the destructor from deleting them a second time.
void CommandReply::reset()
{
    delete list;
    delete msg;
    list = nullptr;
    msg = nullptr;
}

CommandExchange command_exchange(const char* op, const char* obj_type, VList* names, VList* options,
                                 NVList* options_map, char* tag, CommandReply& reply, bool quiet_without_reply)
{
    // Cleared before anything can fail, so an early return never leaves the previous exchange's
    // message or list behind.
    reply.reset();
    char* text = get_operation_JSON(true, op, obj_type, names, options, options_map, tag);
    if (text == nullptr) {
        command_message(_unified_logerr_function__, SEV_WARN, 30301, "Error creating request");
        return COMMAND_NO_REQUEST;
    }
    reply.msg = do_command(text, nullptr);
    delete[] text;
    if (reply.msg == nullptr) {
        if (!quiet_without_reply)
            command_message(_unified_logerr_function__, SEV_ERR, 30302, "Cannot connect to ZEB daemon");
        return COMMAND_NO_REPLY;
    }
    // The list can be null although COMMAND_REPLIED is returned, so callers check it before use.
    reply.list = msg_to_nvlist(reply.msg);
    return COMMAND_REPLIED;
}

// The text belongs to the reply's message and is gone after reset().
const char* command_reply_text(const CommandReply& reply)
{
    return reply.msg != nullptr && reply.msg->getnwmessage() != nullptr ? reply.msg->getnwmessage() : "";
}
