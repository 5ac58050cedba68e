/*
 * Takes any bytes as a message body, turns them into a name-value list with msg_to_nvlist, adds
 * the effective SLA messages and renders the result twice, as a printed object and as JSON. A body
 * that yields no list ends the run early. The log pointers are set to a sink before any of this,
 * so what is printed or logged on the way is dropped.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "CommandLayer.h"
#include "ILog.h"
#include "JSONGenerator.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "TAQStrBuffer.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZebSvc.h"

namespace {

// Takes the formatter's output and drops it.
class SinkLog : public ILog {
public:
    s32 open(const char*, FILE*, s32, void (*)()) override { return 0; }
    s32 is_enabled(s32) override { return 0; }
    void get_all_set_dbg_tags(char*, s32) override {}
    void set_maxlen(s32) override {}
    void reset_debug_tags() override {}
    void enable_debug(const char*) override {}
    void init_eventlog(const char*) override {}
    void disable_debug(const char*) override {}
    void set_flush_debug(const char*) override {}
    void set_cache_enabled() override {}
    void set_cache_disabled() override {}
    void set_registry(void*) override {}
    void reset_cache() override {}
    VList* cache_vlistp() override { return nullptr; }
    const char* pathAp() override { return ""; }
    s32 set_lang(const char*) override { return 0; }
    void set_debug_flag(s32, s32) override {}
    void clear_debug_flag(s32, s32) override {}
    // Bit 0x8000 in flags hands msg over to the logger, so even a sink that prints nothing must
    // delete it, or each such call would leak.
    void write_app(s32, const char*, const char*, s32, s32 flags, s32, s32, MsgStruct* msg) override
    {
        if (flags & 0x8000)
            delete msg;
    }
    // Same hand-over as in write_app, but t is a new[] text and needs the array form of delete.
    void write_dbg(s32, const char*, const char*, s32, s32 flags, s32, s32, char* t) override
    {
        if (flags & 0x8000)
            delete[] t;
    }
    void write_log(time_t, s32, const char*, const char*, s32, s32, s32, s32, char*, MsgStruct*) override {}
    void display_ldf_entry(s32, s32, s32, u32, VList*, s32) override {}
};

SinkLog sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    _unified_log_function__ = &sink;
    _unified_logerr_function__ = &sink;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the body is text up to its first NUL
    ZEBMsgStruct msg(const_cast<char*>(text.c_str()), true);
    NVList* reply = msg_to_nvlist(&msg);
    if (reply == nullptr)
        return 0;
    // Odd sizes use a service name made of printf conversions: 7 bytes give "%s%n", 8 give "svc".
    // A name taken as a format rather than as an argument would then misbehave visibly.
    add_effective_sla_messages(size % 2 == 0 ? "svc" : "%s%n", reply);
    PrintFormatter pf(reply, "ServiceGroups", "ErrorMessages", nullptr);
    pf.add_filler_columns("SLAINFO");
    pf.display_object("SLAINFO");
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    JSONGenerator::convert(buffer, reply, 0);
    delete reply;
    return 0;
}
