// zebmsg: lists the log data files, or prints the header, the last entries
// or the filtered entries of one of them.
#include "ZebMsg.h"

#include "ArgValue.h"
#include "HashTable.h"
#include "LdfReader.h"
#include "Log.h"
#include "LogSys.h"
#include "LogTags.h"
#include "TAQFile.h"
#include "TAQUtilsBase.h"

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kMaxArgs = 1024;

struct OptionSpec {
    int number;
    // -tail has false in kOptions because its count is optional; tailCount sets last_takes_value
    // when a count is really there.
    bool takes_value;
    int flag;
};

const OptionSpec kOptions[] = {
    {ARG_LIST, false, 0},  {ARG_INFO, false, 0},    {ARG_TAIL, false, 0},      {ARG_PATH, true, 0},
    {ARG_SEV, true, 0},    {ARG_OTYPE, true, 0},    {ARG_ONAME, true, ZEBMSG_ONAME},
    {ARG_MSGID, true, 0},  {ARG_CATEGORY, true, 0}, {ARG_LANG, true, 0},       {ARG_ANY, false, ZEBMSG_ANY},
    {ARG_TRACE, false, ZEBMSG_TRACE},               {ARG_DBG, false, ZEBMSG_DBG},
    {ARG_HELP, false, 0},
};

// Returns null for options that argvalue may recognise but this command does not offer; scan then
// refuses them as unknown.
const OptionSpec* handled(int number)
{
    for (const OptionSpec& o : kOptions)
        if (o.number == number)
            return &o;
    return nullptr;
}

// The classified command line; positions count from 1.
struct Args {
    int n = 0;
    std::vector<char*> word;  // word[1..n], a leading '%' removed from values
    std::vector<int> kind;    // 1 option, 2 value
    int count[ARG_ERROR] = {};
    int pos[ARG_ERROR] = {};
    // last_opt, last_pos and last_takes_value describe the last option on the line; countWrong and
    // fileMissing use them to tell the file name from that option's value.
    int last_opt = -1;
    int last_pos = 0;
    bool last_takes_value = false;
    int flags = 0;

    bool has(int opt) const { return count[opt] > 0; }
    bool value_at(int p) const { return p >= 1 && p <= n && kind[p] == 2; }
    // The word after an option, when it is a value.
    const char* value_of(int opt) const { return value_at(pos[opt] + 1) ? word[pos[opt] + 1] : nullptr; }
};

// Without arg the text goes through "%s" and is not read as a format. Returns the 1 from usage, so
// callers can pass it on as the exit status.
int refuse(int id, const char* text, const char* arg = nullptr)
{
    if (arg != nullptr)
        zebmsg_warn(id, text, arg);
    else
        zebmsg_warn(id, "%s", text);
    return usage();
}

// Classifies the words; 0, or the exit status of a refusal.
int scan(int argc, char** argv, Args& a)
{
    a.n = argc - 1;
    // Copies the pointers, so dropping a '%' below changes a.word and leaves argv alone.
    a.word.assign(argv, argv + argc);
    a.kind.assign(argc, 0);
    for (int p = 1; p <= a.n; ++p) {
        if (!TAQUtilsBase::is_ascii_str(a.word[p]))
            return refuse(MSG_NOT_ASCII, "Please enter valid English arguments");
        int number = argvalue(a.word[p]);
        const OptionSpec* o = number < ARG_ERROR ? handled(number) : nullptr;
        if (o != nullptr) {
            a.kind[p] = 1;
            a.count[number]++;
            a.pos[number] = p;
            a.last_opt = number;
            a.last_pos = p;
            a.last_takes_value = o->takes_value;
            a.flags |= o->flag;
        } else if (a.word[p][0] == '-') {
            std::string shown = std::string(a.word[p]).substr(0, 255);
            return refuse(MSG_UNKNOWN_OPTION, "Unknown option: %s", shown.c_str());
        } else {
            if (a.word[p][0] == '%')
                ++a.word[p];
            a.kind[p] = 2;
        }
    }
    return 0;
}

// Reads the -tail count; 0 when none was given, -1 after a refusal.
int tailCount(Args& a)
{
    // A word after -tail is a count only if another word follows it. In -tail 20 app, n is 3 and
    // the count is 20; in -tail app, -tail sits at n - 1, so app is the file name and the result
    // is 0.
    if (!a.has(ARG_TAIL) || a.pos[ARG_TAIL] == a.n - 1 || !a.value_at(a.pos[ARG_TAIL] + 1))
        return 0;
    // atoi gives 0 for text that is no number, so it is refused along with 0 and negative counts.
    int count = std::atoi(a.word[a.pos[ARG_TAIL] + 1]);
    if (count < 1) {
        refuse(MSG_BAD_TAIL, "Tail value must be an integer value greater than 0");
        return -1;
    }
    // Tells the later checks that a count stands between -tail and the file name.
    if (a.last_opt == ARG_TAIL)
        a.last_takes_value = true;
    return count;
}

bool countWrong(const Args& a)
{
    bool options = a.last_opt >= 0;
    // Two ways to be wrong: the line ends in an option where a file name belongs, or too many
    // words follow the last option. After -path /d app there are 3 - 1 = 2 words, the limit for an
    // option with a value; one more makes 3 and is wrong. Without options last_pos is 0, so just
    // one word is allowed.
    bool wrong = (options && !a.value_at(a.n) && !a.has(ARG_LIST)) ||
                 (a.n - a.last_pos > (a.last_takes_value ? 1 : 0) + 1);
    // -oname is excused because a list of names may follow it.
    bool excused = a.has(ARG_ONAME) || (a.has(ARG_TAIL) && a.pos[ARG_TAIL] == a.n - 1);
    return wrong && !excused;
}

// No file name after the last option's value.
bool fileMissing(const Args& a) { return a.last_takes_value && a.last_pos + 1 == a.n; }

int doList()
{
    // ZEB_LDF replaces the default base directory. A missing base or ldf directory gives status 1
    // without a message.
    const char* env = getenv("ZEB_LDF");
    std::string base = env != nullptr ? env : "/var/ZELKzeb";
    std::string dir = base + "/ldf/";
    if (!zeblog::isDirectory(base.c_str()) || !zeblog::isDirectory(dir.c_str()))
        return 1;
    return list_ldfs(dir.c_str());
}

// -path's directory into *dir; false after a refusal.
bool pathOption(const Args& a, const char** dir)
{
    *dir = nullptr;
    // Leaves *dir null when -path is absent, and the callers pass that null on to the display
    // functions.
    if (!a.has(ARG_PATH))
        return true;
    *dir = a.value_of(ARG_PATH);
    if (*dir == nullptr) {
        refuse(MSG_BAD_PATH, "Incorrect LDF path specified");
        return false;
    }
    return true;
}

bool langOption(const Args& a)
{
    if (!a.has(ARG_LANG))
        return true;
    const char* lang = a.value_of(ARG_LANG);
    if (lang == nullptr) {
        refuse(MSG_BAD_LANG, "Incorrect language specified");
        return false;
    }
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->set_lang(lang);
    if (_unified_logerr_function__ != nullptr && _unified_logerr_function__ != _unified_log_function__)
        _unified_logerr_function__->set_lang(lang);
    return true;
}

int doInfo(const Args& a)
{
    const char* dir;
    if (!pathOption(a, &dir))
        return 1;
    // After -info -path /d the last word is the path itself, so there is no file name to open.
    if (fileMissing(a))
        return refuse(MSG_ARG_COUNT, "Invalid number of arguments");
    return display_info(dir, discard_ext(a.word[a.n]));
}

int doTail(const Args& a, int count)
{
    const char* dir;
    if (!pathOption(a, &dir))
        return 1;
    if (fileMissing(a))
        return refuse(MSG_ARG_COUNT, "Invalid number of arguments");
    if (!langOption(a))
        return 1;
    return display_tail(dir, discard_ext(a.word[a.n]), count, a.flags);
}

// *sev becomes the letter's index in CEWNI, so e gives 1; it stays -1 when -sev is absent.
bool sevOption(const Args& a, s8* sev)
{
    static const char letters[] = "CEWNI";
    *sev = -1;
    if (!a.has(ARG_SEV))
        return true;
    const char* v = a.value_of(ARG_SEV);
    const char* hit = v != nullptr && std::strlen(v) == 1 && v[0] != '\0'
                          ? std::strchr(letters, std::toupper(static_cast<unsigned char>(v[0])))
                          : nullptr;
    if (hit == nullptr) {
        refuse(MSG_BAD_SEV, "Incorrect message severity specified");
        return false;
    }
    *sev = static_cast<s8>(hit - letters);
    return true;
}

bool otypeOption(const Args& a, s8* otype)
{
    *otype = -1;
    if (!a.has(ARG_OTYPE))
        return true;
    const char* v = a.value_of(ARG_OTYPE);
    obj_tag_t tag = v != nullptr ? TAQGetObjTag(v) : OBJTAG_ERR;
    if (tag == OBJTAG_ERR) {
        refuse(MSG_BAD_OTYPE, "Incorrect object type specified");
        return false;
    }
    *otype = static_cast<s8>(tag);
    return true;
}

// Builds the object-name table; false after a refusal.
bool onameOption(const Args& a, s8 otype, HashTable** table)
{
    *table = nullptr;
    if (!a.has(ARG_ONAME))
        return true;
    if (a.value_of(ARG_ONAME) == nullptr) {
        refuse(MSG_BAD_ONAME, "Incorrect object name specified");
        return false;
    }
    if (otype == OBJTAG_TAQ) {
        refuse(MSG_TAQ_NO_NAME, "TAQ object tag does not have an object name");
        return false;
    }
    HashTable::init();
    *table = new HashTable();
    (*table)->init("ZEB_MSG_Hash", 32, ht_func);
    // Stops before word n, which is the file name: in -oname a b app the table gets a and b. The
    // names are keys with no value attached. On a blank name the table built so far stays in
    // *table for the caller to delete.
    for (int p = a.pos[ARG_ONAME] + 1; p < a.n && a.value_at(p); ++p) {
        if (is_blank(a.word[p])) {
            refuse(MSG_BAD_ONAME, "Incorrect object name specified");
            return false;
        }
        (*table)->append(a.word[p], nullptr);
    }
    return true;
}

bool numberOption(const Args& a, int opt, int id, const char* text, s32* out)
{
    *out = -1;
    if (!a.has(opt))
        return true;
    const char* v = a.value_of(opt);
    if (v == nullptr) {
        refuse(id, text);
        return false;
    }
    *out = std::atoi(v);
    return true;
}

int doFiltered(const Args& a, HashTable** table)
{
    const char* dir;
    s8 sev;
    s8 otype;
    s32 msgid;
    s32 category;
    // The order matters: onameOption needs the type that otypeOption stores. The first refusal
    // ends the chain, so one run prints one warning, and the outputs of later steps are then unset
    // but also unused.
    if (!langOption(a) || !pathOption(a, &dir) || !sevOption(a, &sev) || !otypeOption(a, &otype) ||
        !onameOption(a, otype, table) ||
        !numberOption(a, ARG_MSGID, MSG_BAD_MSGID, "Incorrect message ID specified", &msgid) ||
        !numberOption(a, ARG_CATEGORY, MSG_BAD_CATEGORY, "Incorrect category ID specified", &category))
        return 1;
    // Also catches -oname app, where the single word counts as the name and no file is left.
    if (fileMissing(a))
        return refuse(MSG_ARG_COUNT, "Invalid number of arguments");
    return display_ldf(dir, discard_ext(a.word[a.n]), sev, otype, *table, category, msgid, a.flags);
}

}  // namespace

int usage()
{
    if (_unified_logerr_function__ != nullptr)
        _unified_logerr_function__->write_app(SEV_INFO, __func__, __FILE__, __LINE__, LOG_FREE_MSG, ZEBMSG_CATEGORY,
                                              MSG_USAGE, Log::process_args("Usage:"));
    zebmsg_bare_err("\tzebmsg -info [-path <path>] <LDF file>\n"
                    "\tzebmsg -tail [<messages>] [-path <path>] <LDF file>\n"
                    "\tzebmsg [-oname <object name>(s)] [-path <path>] <LDF file>\n"
                    "\tzebmsg -list\n"
                    "\tzebmsg [-help]\n");
    return 1;
}

// Drops the directory as well as the last extension: /d/app.1.ldf gives app.1. A dot in a
// directory name is ignored because the search starts after the last slash. The result lives in a
// static buffer, so the next call overwrites it, and names are cut at 4095 characters.
const char* discard_ext(const char* text)
{
    static char buf[4096];
    const char* slash = std::strrchr(text, '/');
    const char* base = slash != nullptr ? slash + 1 : text;
    const char* dot = std::strrchr(base, '.');
    size_t len = dot != nullptr ? static_cast<size_t>(dot - base) : std::strlen(base);
    if (len > sizeof buf - 1)
        len = sizeof buf - 1;
    std::memcpy(buf, base, len);
    buf[len] = '\0';
    return buf;
}

int zebmsg_process_args(int argc, char** argv, const char*, int)
{
    if (argc - 1 > kMaxArgs) {
        zebmsg_warn(MSG_ARG_LIMIT, "Argument count limit (%d) exceeded", kMaxArgs);
        return usage();
    }
    Args a;
    if (int rc = scan(argc, argv, a))
        return rc;
    // Runs after scan, so an unknown option is refused even beside -help; requested help returns 0
    // in place of usage's 1.
    if (a.has(ARG_HELP) || a.n == 0) {
        usage();
        return 0;
    }
    // Must come before countWrong, which reads the last_takes_value that tailCount may set.
    int count = tailCount(a);
    if (count < 0)
        return 1;
    if (countWrong(a))
        return refuse(MSG_ARG_COUNT, "Invalid number of arguments");
    if (a.has(ARG_LIST))
        return doList();
    // -info counts only as the first word; elsewhere the line goes on to the other branches.
    if (a.has(ARG_INFO) && a.pos[ARG_INFO] == 1 && a.n >= 2)
        return doInfo(a);
    if (a.has(ARG_TAIL) && a.n >= 2 && a.n <= 6)
        return doTail(a, count);
    // Owned here rather than in doFiltered, which can return early on a refusal, so one delete
    // covers each outcome; deleting null does nothing.
    HashTable* table = nullptr;
    int rc = doFiltered(a, &table);
    delete table;
    return rc;
}

int main(int argc, char** argv)
{
    // The command layer's start-up, without linking the daemon-side library
    // that zebmsg never uses: its logs are replaced at once below anyway.
    char* cmdname = TAQCLIBasename(argv[0]);
    std::signal(SIGPOLL, SIG_IGN);
    std::setlocale(LC_ALL, "");
    Log::init("TAQ", "R-16", nullptr);
    // Both logs must be in the globals before the arguments are read, since usage and -lang work
    // through them.
    Log* out = new Log();
    Log* err = new Log();
    out->open("ldfread", stdout, 0x12);
    err->open("ldfread-err", stderr, 0x20012);
    _unified_log_function__ = out;
    _unified_logerr_function__ = err;
    LdfReader::init(cmdname);

    int rc = zebmsg_process_args(argc, argv, nullptr, 0);

    // The globals are cleared before the logs are deleted so that nothing can reach a deleted log
    // through them.
    _unified_log_function__ = nullptr;
    _unified_logerr_function__ = nullptr;
    delete out;
    if (err != out)
        delete err;
    Log::destroy();
    LdfReader::destroy();
    return rc;
}
