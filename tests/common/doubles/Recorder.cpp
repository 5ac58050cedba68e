/*
 * Holds the one recorder that the doubles write to and the tests read and configure. The doubles
 * reach it through rec(), append their calls and read the outcomes they should return from it. A
 * log object placed behind the global log pointer by install_log() turns application and debug
 * messages into entries of the same recorder, and the query functions filter those entries.
 * Because reset() replaces the contents, tests set their knobs after it, not before.
 */
#include <cstring>

#include "Doubles.h"
#include "ILog.h"
#include "MsgStruct.h"
#include "QuillonService.h"

namespace zebdouble {

namespace {

Recorder recorder;

// The application text is the formatted element of the message.
std::string message_text(MsgStruct* msg)
{
    MsgElem* e = msg != nullptr ? msg->find(MSGID_TEXT) : nullptr;
    return e != nullptr && e->getstr() != nullptr ? std::string(e->getstr()) : std::string();
}

// Only the two write functions keep anything and is_enabled follows a knob; the other overrides do
// nothing or give neutral answers so that the class can be instantiated.
class RecordingLog : public ILog {
public:
    s32 open(const char*, FILE*, s32, void (*)()) override { return 0; }
    s32 is_enabled(s32) override { return recorder.debug_enabled ? 1 : 0; }
    void get_all_set_dbg_tags(char* s, s32 n) override
    {
        if (s != nullptr && n > 0)
            s[0] = '\0';
    }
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
    void write_app(s32 sev, const char*, const char*, s32, s32 flags, s32 cat, s32 id, MsgStruct* msg) override
    {
        // The text is copied before the message may be deleted below. With flag 0x8000 set the log
        // owns the message and must free it; without it the caller keeps it.
        recorder.log.push_back({sev, cat, id, message_text(msg), false});
        if ((flags & 0x8000) != 0)
            delete msg;
    }
    void write_dbg(s32 lev, const char*, const char*, s32, s32 flags, s32 cat, s32 id, char* text) override
    {
        recorder.log.push_back({lev, cat, id, text != nullptr ? text : "", true});
        // Debug text is a character array, so with the flag set it must have come from new[].
        if ((flags & 0x8000) != 0)
            delete[] text;
    }
    void write_log(time_t, s32, const char*, const char*, s32, s32, s32, s32, char*, MsgStruct*) override {}
    void display_ldf_entry(s32, s32, s32, u32, VList*, s32) override {}
};

RecordingLog recording_log;

}  // namespace

Recorder& rec() { return recorder; }

// Assigns over the existing object, so references obtained from rec() stay valid, while references
// to single entries do not.
void reset() { recorder = Recorder(); }

void install_log() { _unified_log_function__ = &recording_log; }

std::vector<s32> log_ids()
{
    std::vector<s32> ids;
    for (const LogLine& l : recorder.log)
        if (!l.debug)
            ids.push_back(l.id);
    return ids;
}

// Debug lines are not counted, even when they carry the same id.
size_t log_count(s32 id)
{
    size_t n = 0;
    for (const LogLine& l : recorder.log)
        if (!l.debug && l.id == id)
            n++;
    return n;
}

std::string all_log_text()
{
    std::string all;
    for (const LogLine& l : recorder.log)
        all += l.text + "\n";
    return all;
}

std::vector<Call> calls_of(const std::string& what)
{
    std::vector<Call> out;
    for (const Call& c : recorder.calls)
        if (c.what == what)
            out.push_back(c);
    return out;
}

void set_controller_list(QuillonService* service, const std::vector<std::string>& names)
{
    // A local list, gone on return, so the service has to take over what it needs during the call.
    // Position becomes value: names A, B, C are passed as A = 1 and B = 2, and C is dropped.
    NVList values(false, false);
    for (size_t i = 0; i < names.size() && i < 2; ++i)
        values.append(names[i].c_str(), static_cast<s32>(i + 1), nullptr, false);
    service->set_controller_list(&values);
}

}  // namespace zebdouble
