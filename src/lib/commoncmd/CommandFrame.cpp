/*
 * Scans a program's command line against its option table and writes messages, usage texts and
 * plain data to the logs. scan() comes first: it marks words as options or values, keeps the last
 * position and the count of each option, and gathers the action bits. refuse() hands those bits to
 * cs_usage(), so the user sees the usage lines of the actions already typed. Messages go out with
 * the log's normal prefix, while usage and data go through write_bare() without it.
 */
#include "CommandFrame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Log.h"
#include "TAQUtilsBase.h"

namespace {

const s32 kCategory = 25;
const size_t kPiece = 4095;
const s32 kBare = LOG_FREE_MSG | LOG_NO_NEWLINE | LOG_NO_TIME | LOG_NO_SEVNAME | LOG_NO_UMI | LOG_NO_EVENT |
                  LOG_NO_MNEMONIC;

// The text is passed as the argument of "%s", so percent signs in it are printed and not
// interpreted.
void write_bare(s32 sev, s32 id, const std::string& text)
{
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->write_app(sev, __func__, __FILE__, __LINE__, kBare, kCategory, id,
                                           Log::process_args("%s", text.c_str()));
}

}  // namespace

void command_message(ILog* log, s32 sev, s32 id, const char* fmt, const char* a, const char* b, const char* c)
{
    if (log == nullptr)
        return;
    MsgStruct* m = Log::process_args(fmt, a, b, c);
    if (Log::is_ffdc_enabled())
        Log::write_ffdc(sev, __func__, __FILE__, __LINE__, 0, kCategory, id, m);
    log->write_app(sev, __func__, __FILE__, __LINE__, LOG_FREE_MSG, kCategory, id, m);
}

void command_print_data(s32 id, const char* text, size_t len)
{
    // A text of 10000 characters goes out as pieces of 4095, 4095 and 1810; a null text writes
    // none.
    for (size_t at = 0; text != nullptr && at < len; at += kPiece)
        write_bare(SEV_NOTE, id, std::string(text + at, std::min(kPiece, len - at)));
    write_bare(SEV_NOTE, id, "\n");
}

const CommandOption* CommandArgs::own(int number) const
{
    for (size_t i = 0; i < spec_.n_options; ++i)
        if (spec_.options[i].number == number)
            return &spec_.options[i];
    return nullptr;
}

bool CommandArgs::scan(int argc, char** argv, bool list_ends_at_once, int* result)
{
    w = argc;
    word = argv;
    kind_.assign(static_cast<size_t>(argc > 0 ? argc : 0), NOT_SCANNED);
    if (argc > MAX_WORDS) {
        command_message(_unified_logerr_function__, SEV_WARN, 30304, "Argument count limit exceeded");
        *result = usage();
        return false;
    }
    const char* unknown = nullptr;
    // Stops at the first unknown option, so later words stay NOT_SCANNED and their options are not
    // counted.
    for (int p = 1; p < argc && unknown == nullptr; ++p) {
        if (!TAQUtilsBase::is_ascii_str(argv[p])) {
            *result = refuse(30305, "Cannot complete the task because one or more arguments are invalid. "
                                    "Enter valid English arguments.");
            return false;
        }
        int n = argvalue(argv[p]);
        // The bound keeps n inside pos_ and count_. A name in the shared table that this program
        // does not list gets no entry here and, starting with "-", ends as unknown.
        if (const CommandOption* o = n < ARG_ERROR ? own(n) : nullptr) {
            pos_[n] = p;
            count_[n]++;
            actions_ |= o->bit;
            kind_[p] = OPTION;
        } else if (argv[p][0] == '-') {
            unknown = argv[p];
        } else {
            // Advances the caller's argv pointer itself, so "%-5" is seen as "-5" from here on.
            if (argv[p][0] == '%')
                ++argv[p];  // lets a value begin with "-"
            kind_[p] = VALUE;
        }
    }
    // Tested before the unknown option: "-list -bogus" ends with 0 here, while "-bogus -list" is
    // refused because -list was never reached.
    if (list_ends_at_once && count_[ARG_LIST] > 0) {
        *result = 0;
        return false;
    }
    if (unknown != nullptr) {
        std::string shown = std::string(unknown).substr(0, 255);
        *result = refuse(30528, "Unknown option: %s", shown.c_str());
        return false;
    }
    if (count_[ARG_HELP] > 0 || argc == 1) {
        usage();
        *result = 0;
        return false;
    }
    return true;
}

int CommandArgs::refuse(s32 id, const char* fmt, const char* a, const char* b, const char* c) const
{
    command_message(_unified_logerr_function__, SEV_WARN, id, fmt, a, b, c);
    return cs_usage(actions_);
}

void CommandArgs::print_usage(const UsageLine* lines, size_t n, int options, bool all) const
{
    command_message(_unified_log_function__, SEV_INFO, 30001, "Usage:");
    std::string text;
    for (size_t i = 0; i < n; ++i)
        if (all || lines[i].bit == 0 || (options & lines[i].bit) != 0)
            text += std::string("\t") + spec_.program + lines[i].text;
    // Usage is a single write, so it is cut at the piece size.
    if (text.size() > kPiece)
        text.resize(kPiece);
    write_bare(SEV_INFO, 0, text);
}

int CommandArgs::usage() const
{
    print_usage(spec_.full, spec_.n_full, 0, true);
    return 1;
}

int CommandArgs::cs_usage(int options) const
{
    if (options == 0)
        return usage();
    print_usage(spec_.per_action, spec_.n_per_action, options, false);
    return 1;
}
