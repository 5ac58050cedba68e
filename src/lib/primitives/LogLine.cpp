// Composition of one log line: prefix, text, source line, data record,
// event report and the message cache.
#include "Log.h"

#include "LdfWriter.h"
#include "LogSys.h"
#include "MsgStruct.h"
#include "VList.h"

#include <cstring>
#include <string>

#include "TAQAssert.h"

namespace {

// The result points into path and lives no longer than it: "src/lib/Log.cpp" gives "Log.cpp", and
// a path without a slash comes back unchanged.
const char* baseName(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

MsgElem* elemOf(MsgStruct* m, s32 id)
{
    return m ? m->find(id) : nullptr;
}

const char* textOf(MsgStruct* m, s32 id)
{
    MsgElem* e = elemOf(m, id);
    return (e && e->gettype() == VTYPE_STR) ? e->getstr() : nullptr;
}

// Up to six argument texts of element 22.
int argsOf(MsgStruct* m, const char* args[6], s32 elemId = MSGID_ARGS)
{
    int n = 0;
    // Clears all six slots first, so callers can pass them on without looking at the count.
    for (int i = 0; i < 6; ++i)
        args[i] = nullptr;
    for (MsgElem* e = elemOf(m, elemId); e != nullptr; e = e->next()) {
        if (n < 6 && e->gettype() == VTYPE_STR)
            args[n] = e->getstr();
        // Counts elements that are not strings and those past the sixth as well. Eight elements
        // return 8 with six slots filled, which is how write_line notices that there are too many
        // for the catalogue text.
        ++n;
    }
    return n;
}

}  // namespace

// What a line shows, taken from the call and its message (steps by message number).
struct LogLineParts {
    // Borrowed from the message or from the caller's buffer; nothing here frees it.
    const char* text = nullptr;
    const char* name = "";
    s32 umi = 0;
    s32 otag = 0;
    s32 lsev = 0;
    bool debug = false;
    time_t timet = 0;
};

// Decides by message number where text, severity, identifier and time come from. False means that
// the line is dropped without a trace, either because its debug tag is off or because an element
// it needs is missing. The caller sets p.timet beforehand, and only a MSG_NUM_LOG message replaces
// it.
bool Log::_resolve_line(s32 sev, s32 flags, s32 cat, s32 id, char* msgp, MsgStruct* ms, s32 number,
                        LogLineParts& p)
{
    p.debug = (flags & LOG_DEBUG_LINE) != 0;
    // Logical severities place the debug tags after the five application severities: debug tag 3
    // becomes 3 + 5 = 8.
    p.lsev = p.debug ? sev + SEV_APP_END : sev;
    p.umi = static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id));
    p.otag = TAQLogFlagToObjTag(flags);
    if (number == MSG_NUM_LOG) {
        MsgElem* s = elemOf(ms, MSGID_SEV);
        if (s == nullptr || s->gettype() != VTYPE_S32)
            return false;
        p.lsev = s->gets32();
        // A logged message carries its logical severity, so this overrides what the flags said: 8
        // means debug tag 8 - 5 = 3.
        p.debug = p.lsev >= SEV_APP_END;
        s32 tag = p.lsev - SEV_APP_END;
        // The range test must stay ahead of the lookup in _debug. Bit 1 of the entry enables the
        // tag, and LOG_FORCE_DEBUG_MSG lets the line through regardless.
        if (p.debug && !(tag < DBG_LEV_END && (_debug[tag] & 1)) && !(flags & LOG_FORCE_DEBUG_MSG))
            return false;
    }
    if (number == 0 && p.debug) {
        p.text = msgp ? msgp : "";
        p.name = dbg_lev_name(sev);
        return true;
    }
    if (number == 0) {
        // Without a message there is no text either, so a line that is not debug and comes with a
        // null ms is dropped.
        p.text = textOf(ms, MSGID_TEXT);
        MsgElem* u = elemOf(ms, MSGID_UMI);
        // An identifier inside the message wins over the one built from the call's category and
        // number.
        if (u != nullptr && u->gettype() == VTYPE_S32)
            p.umi = u->gets32();
        p.name = get_sev(sev);
        return p.text != nullptr;
    }
    if (number == MSG_NUM_LOG) {
        MsgElem* o = elemOf(ms, MSGID_OBJTAG);
        MsgElem* t = elemOf(ms, MSGID_TIME);
        MsgElem* u = elemOf(ms, MSGID_UMI);
        p.text = textOf(ms, MSGID_TEXT);
        if (p.text == nullptr || o == nullptr || t == nullptr || u == nullptr)
            return false;
        p.otag = o->gets32();
        p.timet = t->gets32();
        p.umi = u->gets32();
        p.name = p.debug ? dbg_lev_name(p.lsev - SEV_APP_END) : get_sev(p.lsev);
        return true;
    }
    if (number == 3332 || number == 3335 || number == 3586 || number == 3588) {
        p.text = textOf(ms, MSGID_TEXT);
        MsgElem* u = elemOf(ms, MSGID_UMI);
        if (p.text == nullptr || u == nullptr)
            return false;
        if (u->gettype() != VTYPE_S32)
            TAQAssert(const_cast<char*>("u->gettype() == VTYPE_S32"), const_cast<char*>(__FILE__), __LINE__,
                      nullptr);
        p.umi = u->gets32();
        p.name = get_sev(sev);
        return true;
    }
    return false;
}

// Time, mnemonic, severity or tag name and identifier, as the display bits allow.
size_t Log::_line_prefix(char* prefix, size_t size, s32 display, const LogLineParts& p)
{
    // plen is the only record of the length: the pieces are copied without a terminator, and
    // write_line writes exactly the number of bytes returned.
    size_t plen = 0;
    if (!(display & LOG_NO_TIME)) {
        // "YYYY-MM-DD hh:mm:ss " is 19 characters and a space, so the format in localTimeText and
        // this 20 must change together.
        std::memcpy(prefix, zeblog::localTimeText(p.timet), 20);
        plen = 20;
    }
    if (!(display & LOG_NO_MNEMONIC) && _mnem_len > 0) {
        std::memcpy(prefix + plen, _mnemp, static_cast<size_t>(_mnem_len));
        plen += static_cast<size_t>(_mnem_len);
        prefix[plen++] = ' ';
    }
    if (!(display & LOG_NO_SEVNAME) && p.name[0] != '\0') {
        // The limit keeps a long severity name, which may come from the catalogue, from using up
        // the prefix buffer.
        size_t n = strnlen(p.name, 200);
        std::memcpy(prefix + plen, p.name, n);
        plen += n;
        prefix[plen++] = ' ';
    }
    if (!(display & LOG_NO_UMI)) {
        s32 n = create_umi(prefix + plen, static_cast<s32>(size - plen), static_cast<s32>(static_cast<u32>(p.umi) >> 16),
                           p.umi & 0xFFFF);
        // Keeps plen inside the buffer if create_umi reports more than it had room for: with 12
        // bytes left and a result of 20, plen grows by 11.
        if (n > 0)
            plen += static_cast<size_t>(n) < size - plen ? static_cast<size_t>(n) : size - plen - 1;
    }
    return plen;
}

// Writes the line to the file first, then the data record, the source line and the event report,
// and last the flush and the cache entry. A line rejected by _resolve_line leaves none of these.
void Log::write_line(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat,
                     s32 id, char* msgp, MsgStruct* ms)
{
    // Done before the first byte goes out, so that the prefix, text and source line of one entry
    // all go to the same _fp.
    if (_count >= _maxlen || _fp == nullptr)
        _next();
    if (_fp == nullptr) {
        zeblog::syslogText(SEV_ERR, "Log File Pointer is NULL");
        return;
    }

    // The low byte of flags holds the display bits. LOG_VERIFY merges them with those the log was
    // opened with; otherwise a zero byte means the opening bits apply, as with flags 0x80000,
    // which carries just an object tag.
    s32 display = flags & 0xFF;
    if (flags & LOG_VERIFY)
        display = (_open_flags | flags) & 0xFF;
    else if (display == 0)
        display = _open_flags & 0xFF;

    s32 number = ms ? ms->gethdr()->getMessage() : 0;
    LogLineParts p;
    p.timet = timet;
    if (!_resolve_line(sev, flags, cat, id, msgp, ms, number, p))
        return;
    timet = p.timet;
    const char* text = p.text;
    bool debug = p.debug;
    s32 lsev = p.lsev;
    s32 umi = p.umi;
    s32 otag = p.otag;
    const char* source = baseName(filep);
    s32 ucat = static_cast<s32>(static_cast<u32>(umi) >> 16);
    s32 unum = umi & 0xFFFF;
    bool console = _is_console();

    char prefix[512];
    size_t plen = _line_prefix(prefix, sizeof prefix, display, p);

    // Console lines show the catalogue text when there is one.
    const char* shown = text;
    // Only the console output changes: the cache further down still receives the original text.
    if (console && !debug && unum != 0 && _i18n_enabled) {
        const char* args[6];
        if (argsOf(ms, args) <= 6) {
            const char* cat_text = catalogue_text(ucat, unum, args);
            if (cat_text != nullptr)
                shown = cat_text;
        }
    }

    size_t written = fwrite(prefix, 1, plen, _fp);
    size_t tlen = std::strlen(shown);
    bool textOk = tlen == 0 || fwrite(shown, 1, tlen, _fp) == tlen;
    written += textOk ? tlen : 0;
    if (!(display & LOG_NO_NEWLINE) && textOk) {
        fputc('\n', _fp);
        ++written;
    }

    // Debug lines and console logs get no data record. A numbered message is stored as its
    // arguments, without the text; number 0 has nothing to look up, so its text is stored instead.
    if (!console && !debug && _ldfp != nullptr && _ldf_enabled && _ldfp->is_opened()) {
        if (unum != 0) {
            const char* args[6];
            argsOf(ms, args);
            _ldfp->write(lsev, static_cast<s32>(timet), otag, static_cast<u32>(umi), source, static_cast<u32>(line),
                         LDF_NO_SEQ, whop, args[0], args[1], args[2], args[3], args[4], args[5]);
        } else {
            _ldfp->write(lsev, static_cast<s32>(timet), otag, static_cast<u32>(umi), filep, static_cast<u32>(line),
                         LDF_NO_SEQ, whop, text);
        }
    }

    if (!(display & LOG_NO_SRC) && (debug || (display & LOG_SRC_ALWAYS)) && number != MSG_NUM_LOG &&
        source != nullptr)
        fprintf(_fp, "\t%s:%s[%d]\n", source, whop ? whop : "", line);

    if (!console && !debug && !(display & LOG_NO_EVENT) && ms != nullptr)
        TAQReportEvent(lsev, unum, ms);

    // sev is already the tag for a direct debug call, but a logged message has it shifted into
    // lsev, so it is shifted back.
    s32 tag = number == MSG_NUM_LOG ? lsev - SEV_APP_END : sev;
    // Lines that are not debug are flushed at once, debug lines only if bit 2 of their tag is set.
    // Within a batch the flush is merely noted, and end_batch does it once for all lines.
    if (!debug || (tag >= 0 && tag < DBG_LEV_END && (_debug[tag] & 2))) {
        if (_in_batch)
            _flush_pending = true;
        else
            fflush(_fp);
    }
    // Adds up bytes, not lines, for the comparison with _maxlen at the next call.
    _count += static_cast<s32>(written);

    if (_cache_enabled && !debug && (number == 0 || number == MSG_NUM_LOG))
        _cache_line(lsev, otag, timet, umi, text, ms);
}

// The writer thread calls this before a log's first record in a batch and must pair it with
// end_batch; until then flushes and data file header updates are held back.
void Log::begin_batch()
{
    _in_batch = true;
    if (_ldfp != nullptr)
        _ldfp->set_defer_header(true);
}

void Log::end_batch()
{
    _in_batch = false;
    if (_flush_pending && _fp != nullptr)
        fflush(_fp);
    _flush_pending = false;
    if (_ldfp != nullptr) {
        // The header is synchronised before deferring is switched off, so the updates held back
        // during the batch are caught up here.
        _ldfp->sync_header();
        _ldfp->set_defer_header(false);
    }
}

// Builds a new message for the cache instead of keeping src, which its owner releases after the
// write. Arguments are stored under MSGID_CACHE_ARGS, the element from which a MSG_NUM_LOG source
// already supplies them.
void Log::_cache_line(s32 lsev, s32 otag, time_t t, s32 umi, const char* text, MsgStruct* src)
{
    s32 cat = static_cast<s32>(static_cast<u32>(umi) >> 16);
    s32 num = umi & 0xFFFF;
    MsgStruct* m = mk_msg_log_add(nullptr, 0, lsev, otag, static_cast<s32>(t), cat, num, text);
    if (src != nullptr && src->gethdr()->getMessage() == MSG_NUM_LOG)
        m->gethdr()->setFlags(src->gethdr()->getFlags());
    else
        m->gethdr()->setFlagsBits(MSG_HDR_CATALOGUE);
    s32 argId = (src && src->gethdr()->getMessage() == MSG_NUM_LOG) ? MSGID_CACHE_ARGS : MSGID_ARGS;
    for (MsgElem* e = src ? src->find(argId) : nullptr; e != nullptr; e = e->next())
        if (e->gettype() == VTYPE_STR)
            m->append_elem(MSGID_CACHE_ARGS, e->getstr(), e->getnwsize());
    // Drops the oldest entries to make room. The loop ends only because deleting an element also
    // takes it off the list and lowers count().
    while (_cache_vlistp->count() >= LOG_CACHE_SIZE)
        delete _cache_vlistp->head();
    _cache_vlistp->append(m, 0);
    notify_add(m);
}

void Log::reset_cache()
{
    for (int i = 0; i < LOG_CACHE_SIZE && _cache_vlistp->count() > 0; ++i)
        delete _cache_vlistp->head();
}

void Log::set_cache_disabled()
{
    // Caching is switched off before the list is emptied.
    _cache_enabled = 0;
    reset_cache();
}

void Log::set_cache_enabled()
{
    _cache_enabled = 1;
}

VList* Log::cache_vlistp()
{
    // This is the live list, which later log lines go on appending to and trimming, not a
    // snapshot.
    return _cache_vlistp;
}

// Prefers the catalogue's name for the severity and falls back to the built-in one. Debug
// severities, 5 and above, give "" and never nullptr, so callers can append the result directly.
const char* Log::get_sev(s32 sev)
{
    if (sev < 0 || sev >= SEV_APP_END)
        return "";
    if (_i18n_enabled) {
        const char* none[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        const char* t = catalogue_text(65534, sev, none);
        if (t != nullptr)
            return t;
    }
    return ulog_app_sev_names[sev];
}
