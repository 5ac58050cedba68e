/*
 * Keeps named text logs, each written to rotating _A, _B and _C files or to a stream the caller
 * supplies, with an optional LdfWriter beside it. init() sets up the process-wide registry and
 * message prefix and must come before open(), which enters the log by name and picks one of the
 * two modes. write_log() decides whether a line is accepted and hands it to write_line(), while
 * _next() moves the files on. A log takes itself out of the registry when it is destroyed.
 */
#include "Log.h"

#include "LdfWriter.h"
#include "LogArgs.h"
#include "LogSys.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "PlatformStr.h"
#include "VList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TAQAssert.h"

ILog* _unified_log_function__ = nullptr;
ILog* _unified_logerr_function__ = nullptr;

char* Log::_mnemp = nullptr;
s32 Log::_mnem_len = 0;
char* Log::_origIDp = nullptr;
NVList* Log::_log_nvlistp = nullptr;
bool Log::_verify_mode = false;
s32 Log::_syslog_facility = 0;

namespace {

Log* registryFind(NVList* reg, const char* name)
{
    NVElem* e = reg ? reg->inquire(name, true) : nullptr;
    return e ? static_cast<Log*>(e->getptr()) : nullptr;
}

}  // namespace

// Can be called again: the registry and its open logs stay, while the two texts are replaced.
s32 Log::init(const char* mnemp, const char* origIDp, const char* modulep)
{
    if (_log_nvlistp == nullptr)
        _log_nvlistp = new NVList(true, false);  // open logs by name, held by reference
    delete[] _mnemp;
    delete[] _origIDp;
    _mnemp = zebplat::newText(mnemp ? mnemp : "TAQ");
    _mnem_len = static_cast<s32>(std::strlen(_mnemp));
    _origIDp = zebplat::newText(origIDp ? origIDp : "R-16");
    TAQInitEventLog(modulep);
    LdfWriter::init(modulep);
    zeblog::installPlatformHooks();
    return 0;
}

void Log::destroy()
{
    bool ffdc = _enable_ffdc;
    _enable_ffdc = false;
    delete _log_nvlistp;
    _log_nvlistp = nullptr;
    delete[] _mnemp;
    delete[] _origIDp;
    _mnemp = _origIDp = nullptr;
    _mnem_len = 0;
    ffdc_destroy_instance();
    LdfWriter::destroy();
    _enable_ffdc = ffdc;
}

Log* Log::Log_obj(const char* name)
{
    return name ? registryFind(_log_nvlistp, name) : nullptr;
}

Log::Log()
{
    std::memset(_debug, 0, sizeof _debug);
    _cache_vlistp = new VList;
    const char* ldf = getenv("ZEB_ENABLE_LDF");
    // On unless the variable is set to something atoi() reads as zero, so both "0" and "yes" turn
    // it off.
    _ldf_enabled = (ldf == nullptr || atoi(ldf) != 0) ? 1 : 0;
    const char* tags = getenv("ZEB_DEBUG_LOG_TAGS");
    if (tags != nullptr) {
        char buf[255];
        // strtok_r() writes into its input, so it works on a copy; text past 254 characters is
        // dropped.
        std::strncpy(buf, tags, 254);
        buf[254] = '\0';
        char* save = nullptr;
        for (char* tok = strtok_r(buf, " ,;:", &save); tok; tok = strtok_r(nullptr, " ,;:", &save)) {
            enable_debug(tok);
            set_flush_debug(tok);
        }
    }
    const char* maxlen = getenv("TAQ_LOG_MAXLEN");
    if (maxlen != nullptr)
        set_maxlen(atoi(maxlen));
}

void Log::_release()
{
    // The entry goes only if it is this object, since another log may hold the name after
    // destroy() and init().
    if (_registered)
        if (registryFind(_log_nvlistp, _namep) == this)
            _log_nvlistp->remove(_namep);
    _registered = false;
    delete[] _namep;
    delete[] _dirp;
    delete[] _pathAp;
    delete[] _pathBp;
    delete[] _pathCp;
    delete[] _sys_namep;
    _namep = _dirp = _pathAp = _pathBp = _pathCp = _sys_namep = nullptr;
}

Log::~Log()
{
    // Callers test the process pointers before use; never leave them dangling.
    if (_unified_log_function__ == this)
        _unified_log_function__ = nullptr;
    if (_unified_logerr_function__ == this)
        _unified_logerr_function__ = nullptr;
    _release();
    if (_fp != nullptr) {
        fflush(_fp);
        // A stream passed to open() stays the caller's: it is flushed but not closed.
        if (!_fp_specified)
            fclose(_fp);
    }
    _fp = nullptr;
    reset_cache();
    delete _cache_vlistp;
    delete _ldfp;
    catalogue_close();
}

void Log::set_maxlen(s32 count)
{
    _maxlen = count >= LOG_MIN_MAXLEN ? count : LOG_MIN_MAXLEN;
}

void Log::init_eventlog(const char* module)
{
    TAQInitEventLog(module);
}

void Log::set_registry(void* reg_db)
{
    _reg_db = reg_db;
}

const char* Log::pathAp()
{
    return _pathAp;
}

void Log::_open_ldf(const char* whop)
{
    _ldfp = new LdfWriter;
    if (_ldfp->open(_namep, 0) == 0)
        return;
    // The writer is gone and the flag cleared before the error is reported, so the report meets no
    // half-open writer and _next() does not try again.
    delete _ldfp;
    _ldfp = nullptr;
    _ldf_enabled = 0;
    MsgStruct* m = mk_log_msg_msgstruct(1, 50878, "There is an error opening the LDF file for '%s'.", _namep);
    if (_enable_ffdc)
        write_ffdc(SEV_ERR, whop, __FILE__, __LINE__, 0, 1, 50878, m);
    admin_msg(SEV_ERR, whop, __FILE__, __LINE__, 1, 50878, m);
}

// Returns 0 on success, 1 for a name already registered, 2 for a null name, 5 if the base is not a
// directory, 7 if the log directory or file cannot be opened and 9 before init().
s32 Log::open(const char* namep, FILE* fp, s32 flags, void (*)())
{
    if (_log_nvlistp == nullptr)
        return 9;
    if (namep == nullptr)
        return 2;
    if (registryFind(_log_nvlistp, namep) != nullptr)
        return 1;
    _log_nvlistp->append(namep, static_cast<void*>(this), 1, nullptr, false);
    _registered = true;
    _open_flags = flags;
    _namep = zebplat::newText(namep);
    _sys_namep = zeblog::nodeName();

    if (fp != nullptr) {
        _fp_specified = 1;
        _rewind_flag = 1;
        // _next() rewinds only if both flags are set, so the caller's stream is not rewound while
        // this is zero.
        _rewindallowed = 0;
        _fp = fp;
        _enabled = 1;
        if (_is_console())
            _open_catalogue();
        else if (_ldf_enabled)
            _open_ldf("Log::open()");
        return 0;
    }

    _rewindallowed = 1;
    const char* base = getenv("ZEB_LOG");
    if (base == nullptr)
        base = "/var/ZELKzeb";
    if (!zeblog::isDirectory(base)) {
        _release();
        return 5;
    }
    std::string dir = std::string(base) + "/log/";
    _dirp = zebplat::newText(dir.c_str());
    if (!zeblog::ensureDirectory(_dirp))
        return 7;
    std::string stem = dir + ((flags & LOG_HIDDEN_NAME) ? "." : "") + namep;
    _pathAp = zebplat::newText((stem + "_A" + ".log").c_str());
    _pathBp = zebplat::newText((stem + "_B" + ".log").c_str());
    _pathCp = zebplat::newText((stem + "_C" + ".log").c_str());
    _enabled = 1;

    struct stat st;
    if (stat(_pathAp, &st) != 0) {
        // _fp stays null here; _next() opens both the file and the LdfWriter that this return
        // skips.
        _count = _maxlen;  // the first write creates the file
        return 0;
    }
    _count = st.st_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<s32>(st.st_size);
    _fp = fopen(_pathAp, "a");
    if (_fp == nullptr)
        return 7;
    if (_count == 0)
        _write_header();
    if (_ldf_enabled)
        _open_ldf("Log::open()");
    return 0;
}

void Log::_write_header()
{
    char created[64];
    time_t now = time(nullptr);
    struct tm tmv;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tmv) != nullptr)
        strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S ", &tmv);
    else
        std::strcpy(created, "unknown");
    char* info = zeblog::systemInfo();
    std::string h = "#\n";
    h += std::string("# Log Name:     ") + _namep + "\n";
    h += std::string("# System:       ") + (_sys_namep ? _sys_namep : "localhost") + "\n";
    if (info != nullptr && *info)
        h += std::string("# SysInfo:      ") + info + "\n";
    h += std::string("# Created:      ") + created + "\n";
    h += "#\n\n";
    delete[] info;
    if (fwrite(h.data(), 1, h.size(), _fp) == h.size())
        _count += static_cast<s32>(h.size());
    fflush(_fp);
}

void Log::_next()
{
    if (!_enabled)
        return;
    if (_fp_specified) {
        if (_fp != nullptr) {
            fflush(_fp);
            if (_rewindallowed && _rewind_flag)
                rewind(_fp);
        }
        return;
    }
    // The file is closed before its name moves to _B; the old _C goes first so that each rename
    // finds its target free.
    if (_fp != nullptr) {
        fflush(_fp);
        fclose(_fp);
        _fp = nullptr;
    }
    unlink(_pathCp);
    rename(_pathBp, _pathCp);
    rename(_pathAp, _pathBp);
    _fp = fopen(_pathAp, "w");
    _count = 0;
    if (_fp != nullptr)
        _write_header();
    if (_ldfp == nullptr && _ldf_enabled)
        _open_ldf("Log::_next()");
}

void Log::rotate()
{
    // Only marks the file as full; no file is touched in this call, and a caller's stream is left
    // alone.
    if (!_fp_specified)
        _count = _maxlen;
}

// Example: "R-16", 12 and 345 give "R-16-12-345 " and return 12; category 10000 gives "R-16-345 ".
// The return value is the full length, even if the buffer holds less.
s32 Log::create_umi(char* buffer, s32 bufsize, s32 catID, s32 msgID)
{
    // "%s-%d-%d " (or "%s-%d " for category 10000), built by hand: every line prints one.
    const char* orig = _origIDp ? _origIDp : "R-16";
    char text[128];
    size_t len = strnlen(orig, 64);
    std::memcpy(text, orig, len);
    auto number = [&](s32 v) {
        char d[12];
        int i = 0;
        // Negating as unsigned also covers the smallest s32, -2147483648, whose positive value
        // does not fit in s32.
        u32 u = v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
        do {
            d[i++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        text[len++] = '-';
        if (v < 0)
            text[len++] = '-';
        while (i > 0)
            text[len++] = d[--i];
    };
    if (catID != 10000)
        number(catID);
    number(msgID);
    text[len++] = ' ';
    text[len] = '\0';
    // A bufsize of 5 keeps 4 characters and the NUL; zero or less writes nothing.
    if (bufsize > 0) {
        size_t n = len < static_cast<size_t>(bufsize) - 1 ? len : static_cast<size_t>(bufsize) - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return static_cast<s32>(len);
}

const char* Log::app_sev_name(s32 sev)
{
    return (sev >= 0 && sev < SEV_APP_END) ? ulog_app_sev_names[sev] : "";
}

const char* Log::dbg_lev_name(s32 lev)
{
    return (lev >= 0 && lev < DBG_LEV_END) ? ulog_dbg_lev_names[lev] : "";
}

void Log::write_log(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat,
                    s32 id, char* msgp, MsgStruct* ms)
{
    // A nested call on the same log, made while write_line() runs, is dropped because _active is
    // set. In verify mode only lines flagged LOG_DEBUG_LINE or LOG_VERIFY pass.
    if (!_enabled || _active || sev < 0 || sev > ULOG_MAX_LOGICAL_SEV ||
        (_verify_mode && !(flags & (LOG_DEBUG_LINE | LOG_VERIFY)))) {
        // With LOG_FREE_MSG the message belongs to this method, so it is deleted for dropped lines
        // too and the caller must not use it afterwards.
        if (flags & LOG_FREE_MSG)
            delete ms;
        return;
    }
    _active = 1;
    write_line(timet, sev, whop, filep, line, flags, cat, id, msgp, ms);
    if (flags & LOG_FREE_MSG)
        delete ms;
    _active = 0;
}
