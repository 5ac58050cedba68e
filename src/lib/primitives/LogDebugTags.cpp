// Debug tag settings of a log.
#include "Log.h"

#include <cstring>
#include <strings.h>

// The prefix is optional and case does not matter, so "net" and "dbg_NET" look for the same entry.
// An unknown or null tag gives -1, which set_debug_flag and clear_debug_flag ignore through their
// range check.
s32 Log::get_dbgtag_ndx(const char* tagp)
{
    if (tagp == nullptr)
        return -1;
    char name[255];
    if (strncasecmp(tagp, "DBG_", 4) == 0)
        snprintf(name, sizeof name, "%s", tagp);
    else
        snprintf(name, sizeof name, "DBG_%s", tagp);
    for (s32 i = 0; i < DBG_LEV_END; ++i)
        if (strcasecmp(name, ulog_dbg_lev_names[i]) == 0)
            return i;
    return -1;
}

s32 Log::log_tag_to_sev(const char* tag)
{
    // 'A' gives 0 and 'C' gives 2; a null, empty or lower-case tag falls back to SEV_INFO.
    if (tag != nullptr && *tag >= 'A' && *tag <= 'Z')
        return *tag - 'A';
    return SEV_INFO;
}

void Log::set_debug_flag(s32 dbg, s32 flag)
{
    if (dbg >= 0 && dbg < DBG_LEV_END)
        _debug[dbg] |= flag;
}

void Log::clear_debug_flag(s32 dbg, s32 flag)
{
    if (dbg >= 0 && dbg < DBG_LEV_END)
        _debug[dbg] &= ~flag;
}

void Log::enable_debug(const char* tagp)
{
    set_debug_flag(get_dbgtag_ndx(tagp), 1);
}

void Log::disable_debug(const char* tagp)
{
    clear_debug_flag(get_dbgtag_ndx(tagp), 1);
}

void Log::set_flush_debug(const char* tagp)
{
    set_debug_flag(get_dbgtag_ndx(tagp), 2);
}

void Log::clear_flush_debug(const char* tagp)
{
    clear_debug_flag(get_dbgtag_ndx(tagp), 2);
}

void Log::reset_debug_tags()
{
    std::memset(_debug, 0, sizeof _debug);
}

s32 Log::is_enabled(s32 lev)
{
    return (_enabled && lev >= 0 && lev < DBG_LEV_END && (_debug[lev] & 1)) ? 1 : 0;
}

void Log::get_all_set_dbg_tags(char* set_dbgtag, s32 size_setdbgtag)
{
    if (set_dbgtag == nullptr || size_setdbgtag <= 0)
        return;
    for (s32 i = 0; i < DBG_LEV_END; ++i) {
        if (!is_enabled(i))
            continue;
        // Names are appended, so the buffer must hold a terminated string on entry, empty or not.
        // A name that does not fit is cut by snprintf; after that used is the size less 1 and
        // later names add nothing.
        size_t used = strnlen(set_dbgtag, static_cast<size_t>(size_setdbgtag));
        if (used >= static_cast<size_t>(size_setdbgtag))
            return;
        snprintf(set_dbgtag + used, static_cast<size_t>(size_setdbgtag) - used, "%s ", ulog_dbg_lev_names[i]);
    }
}
