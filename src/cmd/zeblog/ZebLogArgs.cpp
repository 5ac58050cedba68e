/*
 * Turns the command line into either a debug tag request or an operator message for the daemon.
 * zeblog_process_args runs scan, which sorts the words into an Args table of options and values,
 * and then lets the option at word 1 choose between tags and addMessage. Both check their values
 * before calling handle_tags or add_log_message; bad input goes to refuse, which warns, prints
 * usage and returns 1. Message parameters pass through trim_log_param and, when an encoding is
 * given, convert_log_param.
 */
#include "ZebLog.h"

#include "ArgValue.h"
#include "Log.h"
#include "NVList.h"
#include "TAQUtilsBase.h"
#include "VList.h"
#include "i18n.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The program name in usage lines; set by main.
const char* cmdname = nullptr;

namespace {

const s32 kCategory = 25;
const int kMaxWords = 1025;
const size_t kTextMax = 4095;
const s32 kBare = LOG_FREE_MSG | LOG_NO_NEWLINE | LOG_NO_TIME | LOG_NO_SEVNAME | LOG_NO_UMI | LOG_NO_EVENT |
                  LOG_NO_MNEMONIC;

struct OptionSpec {
    int number;
    // The option's action bit, or 0 for modifiers and -help, which do not affect the usage lines
    // shown.
    int bit;
};

const OptionSpec kOptions[] = {
    {ARG_ADDTAGS, ZEBLOG_ADDTAGS}, {ARG_DELTAGS, ZEBLOG_DELTAGS}, {ARG_ADD, ZEBLOG_ADD}, {ARG_SEV, 0},
    {ARG_ZEB, 0}, {ARG_MSGID, 0}, {ARG_ENCODING, 0}, {ARG_PARAMETERS, 0}, {ARG_HELP, 0},
};

// The argument table of one run; positions are word numbers (word 0 the program).
struct Args {
    int w = 0;
    char** word = nullptr;
    // 1 for an option, 2 for a value; word 0 keeps 0, so it is neither.
    std::vector<int> kind;
    // Holds the last position when an option is repeated. 0 can mean absent because word 0 is the
    // program name.
    int pos[ARG_ERROR] = {};
    int count[ARG_ERROR] = {};
    int actions = 0;

    bool value_at(int p) const { return p >= 1 && p < w && kind[p] == 2; }
    // The value after an option, or nullptr.
    const char* value_after(int opt) const { return pos[opt] > 0 && value_at(pos[opt] + 1) ? word[pos[opt] + 1] : nullptr; }
};

void message(ILog* log, s32 sev, s32 id, const char* fmt, const char* a = nullptr, const char* b = nullptr,
             const char* c = nullptr)
{
    if (log == nullptr)
        return;
    MsgStruct* m = Log::process_args(fmt, a, b, c);
    if (Log::is_ffdc_enabled())
        Log::write_ffdc(sev, __func__, __FILE__, __LINE__, 0, kCategory, id, m);
    log->write_app(sev, __func__, __FILE__, __LINE__, LOG_FREE_MSG, kCategory, id, m);
}

// Usage is narrowed to the actions met so far: after -add only the -add and -help lines appear,
// while a refusal before an action option shows them all. The result is 1.
int refuse(const Args& a, s32 id, const char* text, const char* x = nullptr, const char* y = nullptr,
           const char* z = nullptr)
{
    message(_unified_logerr_function__, SEV_WARN, id, text, x, y, z);
    return zeblog_cs_usage(a.actions);
}

// Line i belongs to action bit 1 << i, so the order must follow the ZEBLOG_ bits; the -help line
// comes last and has no bit.
const char* const kLines[] = {
    " -addtags <tag1> [<tag2> <tag3> ...]\n",
    " -deltags <tag1> [<tag2> <tag3> ...]\n",
    " -add quoted_string -sev <C|E|W|N|I> [-zeb <zebname>]\n\t[-msgid <message-number> [-encoding <encoding>]\n"
    "\t[-parameters <parameter1> <parameter2> ...]]\n",
    " [-help]\n",
};

void printUsage(int options)
{
    message(_unified_log_function__, SEV_INFO, 30001, "Usage:");
    std::string text;
    for (int i = 0; i < 4; ++i)
        if (i == 3 || (options & (1 << i)))
            text += std::string("\t") + (cmdname != nullptr ? cmdname : "zeblog") + kLines[i];
    if (text.size() > kTextMax)
        text.resize(kTextMax);
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->write_app(SEV_INFO, __func__, __FILE__, __LINE__, kBare, kCategory, 0,
                                           Log::process_args("%s", text.c_str()));
}

// The common scan; 0 to go on, else (result + 1) of a refusal or usage.
int scan(int argc, char** argv, Args& a, int* result)
{
    // The exit status goes out through *result; the returned 1 only tells the caller to stop.
    a.w = argc;
    a.word = argv;
    a.kind.assign(static_cast<size_t>(argc), 0);
    if (argc > kMaxWords) {
        message(_unified_logerr_function__, SEV_WARN, 30304, "Argument count limit exceeded");
        *result = usage();
        return 1;
    }
    const char* unknown = nullptr;
    for (int p = 1; p < argc && unknown == nullptr; ++p) {
        if (!TAQUtilsBase::is_ascii_str(argv[p])) {
            *result = refuse(a, 30305, "Cannot complete the task because one or more arguments are invalid. "
                                       "Enter valid English arguments.");
            return 1;
        }
        int n = argvalue(argv[p]);
        const OptionSpec* o = nullptr;
        for (const OptionSpec& s : kOptions)
            if (s.number == n)
                o = &s;
        if (o != nullptr) {
            a.pos[n] = p;
            a.count[n]++;
            a.actions |= o->bit;
            a.kind[p] = 1;
        } else if (argv[p][0] == '-') {
            unknown = argv[p];
        } else {
            // A leading '%' lets a value begin with '-': %-5 is stored as -5 with kind 2. Moving
            // the argv pointer also changes a.word, which is the same array.
            if (argv[p][0] == '%')
                ++argv[p];
            a.kind[p] = 2;
        }
    }
    if (unknown != nullptr) {
        std::string shown = std::string(unknown).substr(0, 255);
        *result = refuse(a, 30528, "Unknown option: %s", shown.c_str());
        return 1;
    }
    // Comes after the unknown option check, so -help beside an unknown option is still refused.
    // Asking for help counts as success, so usage's own 1 is replaced by 0.
    if (a.count[ARG_HELP] > 0 || argc == 1) {
        usage();
        *result = 0;
        return 1;
    }
    return 0;
}

int tags(Args& a)
{
    const char* option = a.pos[ARG_ADDTAGS] == 1 ? "-addtags" : "-deltags";
    if (a.w < 3 || !a.value_at(2))
        return refuse(a, 30600, "tag is not specified or is invalid");
    // An option after word 1 is refused here, so -addtags and -deltags cannot be combined.
    for (int p = 2; p < a.w; ++p) {
        if (a.kind[p] != 2)
            return refuse(a, 30015, "Invalid arguments");
        if (is_blank(a.word[p]))
            return refuse(a, 30300, "Value '%s' for argument '%s' is not valid for '%s' option\n", a.word[p], "tags",
                          option);
    }
    VList list;
    // The flag 1 goes with argv words the list merely refers to; texts made with new are appended
    // with 0 and belong to the list.
    for (int p = 2; p < a.w; ++p)
        list.append(a.word[p], static_cast<s8>(1));
    return handle_tags(a.count[ARG_ADDTAGS] > 0 ? "-addtags" : "-deltags", &list);
}

int severityOf(const char* v)
{
    static const char letters[] = "CEWNI";
    if (v == nullptr || std::strlen(v) != 1)
        return -1;
    const char* hit = std::strchr(letters, std::toupper(static_cast<unsigned char>(v[0])));
    return hit != nullptr ? static_cast<int>(hit - letters) : -1;
}

int addMessage(Args& a)
{
    if (!a.value_at(2))
        return refuse(a, 30601, "Invalid message specified");
    const char* text = a.word[2];
    int sev = a.count[ARG_SEV] > 0 ? severityOf(a.value_after(ARG_SEV)) : -1;
    if (sev < 0)
        return refuse(a, 30603, "Invalid severity specified");
    const char* zeb = a.value_after(ARG_ZEB);
    if (zeb != nullptr && is_blank(zeb))
        return refuse(a, 30602, "Invalid quillon service specified");
    s32 msgid = 0;
    if (const char* v = a.value_after(ARG_MSGID)) {
        if (is_blank(v))
            return refuse(a, 30604, "Invalid message ID specified");
        long n = std::strtol(v, nullptr, 10);
        // strtol returns LONG_MAX on overflow, so an overlong digit string is refused here as
        // well.
        if (n < 0 || n > 65534)
            return refuse(a, 30605, "Message ID must be under 65535");
        msgid = static_cast<s32>(n);
    }
    const char* encoding = nullptr;
    const bool params = a.value_after(ARG_PARAMETERS) != nullptr;
    if (a.pos[ARG_ENCODING] > 0) {
        int p = a.pos[ARG_ENCODING] + 1;
        encoding = p < a.w ? a.word[p] : nullptr;
        if ((encoding != nullptr && a.kind[p] == 2 && is_blank(encoding)) || (encoding == nullptr && params))
            return refuse(a, 30606, "Invalid encoding specified");
    }
    VList* plist = nullptr;
    if (a.pos[ARG_PARAMETERS] > 0) {
        if (!params)
            return refuse(a, 30607, "Invalid parameters specified");
        plist = new VList();
        // Takes each word up to the end of the line, so -parameters has to come last.
        trim_log_param(a.word, a.pos[ARG_PARAMETERS] + 1, a.w, plist);
        if (encoding != nullptr) {
            VList* converted = nullptr;
            convert_log_param(encoding, plist, &converted);
            // The converted list holds its own copies of the texts, so the first one can be
            // deleted before its replacement is used.
            delete plist;
            plist = converted;
        }
    }
    // The final 0 gives plist to the option map, which add_log_message deletes after the exchange.
    return add_log_message(text, sev, zeb, msgid, plist, 0);
}

}  // namespace

int usage()
{
    printUsage(ZEBLOG_ADDTAGS | ZEBLOG_DELTAGS | ZEBLOG_ADD);
    return 1;
}

int zeblog_cs_usage(int options)
{
    if (options == 0)
        return usage();
    printUsage(options);
    return 1;
}

int zeblog_process_args(int argc, char** argv, const char*, int)
{
    Args a;
    int result = 1;
    if (scan(argc, argv, a, &result))
        return result;
    if (a.pos[ARG_ADDTAGS] == 1 || a.pos[ARG_DELTAGS] == 1)
        return tags(a);
    // The shortest complete form, -add text -sev E, makes 5 words with the program name.
    if (a.pos[ARG_ADD] == 1 && argc >= 5)
        return addMessage(a);
    return refuse(a, 30015, "Invalid arguments");
}

void trim_log_param(char** argv, int prmstart, int end, VList* pvlistp)
{
    unsigned n = end > prmstart ? static_cast<unsigned>(end - prmstart) : 0;
    size_t total = 0;
    for (int p = prmstart; p < end; ++p)
        total += std::strlen(argv[p]);
    if (total < 4096) {
        for (int p = prmstart; p < end; ++p)
            pvlistp->append(argv[p], static_cast<s8>(1));
        return;
    }
    // Each word gets an equal share less room for three dots. With 3 words the limit is (4096 - 9)
    // / 3 = 1362; a longer word becomes 1361 characters plus the dots, 1364, and three of them
    // make 4092, still under 4096. n cannot be 0 here, since no words give a total of 0 and return
    // above. The subtraction would wrap from 1366 words on, which kMaxWords rules out.
    unsigned limit = (4096 - 3 * n) / n;
    for (int p = prmstart; p < end; ++p) {
        std::string word = argv[p];
        if (word.size() > limit)
            word = word.substr(0, limit > 0 ? limit - 1 : 0) + "...";
        char* copy = new char[word.size() + 1];
        std::memcpy(copy, word.c_str(), word.size() + 1);
        pvlistp->append(copy, static_cast<s8>(0));
    }
}

void convert_log_param(const char* encodingp, VList* pvlistp, VList** result)
{
    *result = new VList();
    char buf[4096];
    // One output for each input keeps the parameters' number and order; a null list gives an empty
    // result.
    for (VElem* e = pvlistp != nullptr ? pvlistp->head() : nullptr; e != nullptr; e = e->next()) {
        const char* text = e->getstr();
        size_t size = sizeof buf;
        int rc = i18nConvertMsg(encodingp, "utf8", text, buf, &size);
        std::string out;
        if (rc == 26)
            out = text;
        else if (rc == -1 || size == 0)
            out = "???";
        else
            out.assign(buf, size - 1 < sizeof buf ? size - 1 : sizeof buf - 1);
        char* copy = new char[out.size() + 1];
        std::memcpy(copy, out.c_str(), out.size() + 1);
        (*result)->append(copy, static_cast<s8>(0));
    }
}

NVList* add_log_options(const char* message, s32 severity, const char* zeb_name, s32 message_id, VList* pvlistp,
                        s32 pvlist_ref)
{
    NVList* map = new NVList();
    auto copy = [](const char* s) {
        char* c = new char[std::strlen(s) + 1];
        std::strcpy(c, s);
        return c;
    };
    // Texts are copied and appended with 0 so that the map can free them without touching argv.
    map->append("-add", copy(message), static_cast<s8>(0), nullptr, false);
    map->append("-sev", severity, nullptr, false);
    map->append("-msgid", message_id, nullptr, false);
    if (zeb_name != nullptr)
        map->append("-zeb", copy(zeb_name), static_cast<s8>(0), nullptr, false);
    if (pvlistp != nullptr)
        map->append("-parameters", pvlistp, static_cast<s8>(pvlist_ref), nullptr, false);
    return map;
}
