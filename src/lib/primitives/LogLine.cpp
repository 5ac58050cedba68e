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

const char* baseName(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

const char* lineTime(time_t t)
{
    static thread_local time_t last = static_cast<time_t>(-1);
    static thread_local char text[32];
    if (t != last) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &tmv);
        last = t;
    }
    return text;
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
    for (int i = 0; i < 6; ++i)
        args[i] = nullptr;
    for (MsgElem* e = elemOf(m, elemId); e != nullptr; e = e->next()) {
        if (n < 6 && e->gettype() == VTYPE_STR)
            args[n] = e->getstr();
        ++n;
    }
    return n;
}

}  // namespace

void Log::write_line(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat,
                     s32 id, char* msgp, MsgStruct* ms)
{
    if (_count >= _maxlen || _fp == nullptr)
        _next();
    if (_fp == nullptr) {
        zeblog::syslogText(SEV_ERR, "Log File Pointer is NULL");
        return;
    }

    s32 display = flags & 0xFF;
    if (flags & LOG_VERIFY)
        display = (_open_flags | flags) & 0xFF;
    else if (display == 0)
        display = _open_flags & 0xFF;

    s32 number = ms ? ms->gethdr()->getMessage() : 0;
    bool debug = (flags & LOG_DEBUG_LINE) != 0;
    s32 lsev = debug ? sev + SEV_APP_END : sev;
    if (number == MSG_NUM_LOG) {
        MsgElem* s = elemOf(ms, MSGID_SEV);
        if (s == nullptr || s->gettype() != VTYPE_S32)
            return;
        lsev = s->gets32();
        debug = lsev >= SEV_APP_END;
        if (debug && !(lsev - SEV_APP_END < DBG_LEV_END && (_debug[lsev - SEV_APP_END] & 1)) &&
            !(flags & LOG_FORCE_DEBUG_MSG))
            return;
    }

    const char* text = nullptr;
    s32 umi = static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id));
    s32 otag = TAQLogFlagToObjTag(flags);
    const char* name = "";
    if (number == 0 && debug) {
        text = msgp;
        name = dbg_lev_name(sev);
    } else if (number == 0) {
        text = textOf(ms, MSGID_TEXT);
        if (text == nullptr)
            return;
        MsgElem* u = elemOf(ms, MSGID_UMI);
        if (u != nullptr && u->gettype() == VTYPE_S32)
            umi = u->gets32();
        name = get_sev(sev);
    } else if (number == MSG_NUM_LOG) {
        MsgElem* o = elemOf(ms, MSGID_OBJTAG);
        MsgElem* t = elemOf(ms, MSGID_TIME);
        MsgElem* u = elemOf(ms, MSGID_UMI);
        text = textOf(ms, MSGID_TEXT);
        if (text == nullptr || o == nullptr || t == nullptr || u == nullptr)
            return;
        otag = o->gets32();
        timet = t->gets32();
        umi = u->gets32();
        name = debug ? dbg_lev_name(lsev - SEV_APP_END) : get_sev(lsev);
    } else if (number == 3332 || number == 3335 || number == 3586 || number == 3588) {
        text = textOf(ms, MSGID_TEXT);
        MsgElem* u = elemOf(ms, MSGID_UMI);
        if (text == nullptr || u == nullptr)
            return;
        if (u->gettype() != VTYPE_S32)
            TAQAssert(const_cast<char*>("u->gettype() == VTYPE_S32"), const_cast<char*>(__FILE__), __LINE__,
                      nullptr);
        umi = u->gets32();
        name = get_sev(sev);
    } else {
        return;
    }
    if (text == nullptr)
        text = "";

    const char* source = baseName(filep);
    s32 ucat = static_cast<s32>(static_cast<u32>(umi) >> 16);
    s32 unum = umi & 0xFFFF;
    bool console = _is_console();

    // Prefix: time, mnemonic, severity or tag, identifier.
    char prefix[512];
    size_t plen = 0;
    if (!(display & LOG_NO_TIME)) {
        std::memcpy(prefix, lineTime(timet), 20);
        plen = 20;
    }
    if (!(display & LOG_NO_MNEMONIC) && _mnem_len > 0) {
        std::memcpy(prefix + plen, _mnemp, static_cast<size_t>(_mnem_len));
        plen += static_cast<size_t>(_mnem_len);
        prefix[plen++] = ' ';
    }
    if (!(display & LOG_NO_SEVNAME) && name[0] != '\0') {
        size_t n = strnlen(name, 200);
        std::memcpy(prefix + plen, name, n);
        plen += n;
        prefix[plen++] = ' ';
    }
    if (!(display & LOG_NO_UMI)) {
        s32 n = create_umi(prefix + plen, static_cast<s32>(sizeof prefix - plen), ucat, unum);
        if (n > 0)
            plen += static_cast<size_t>(n) < sizeof prefix - plen ? static_cast<size_t>(n) : sizeof prefix - plen - 1;
    }

    // Console lines show the catalogue text when there is one.
    const char* shown = text;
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

    s32 tag = number == MSG_NUM_LOG ? lsev - SEV_APP_END : sev;
    if (!debug || (tag >= 0 && tag < DBG_LEV_END && (_debug[tag] & 2))) {
        if (_in_batch)
            _flush_pending = true;
        else
            fflush(_fp);
    }
    _count += static_cast<s32>(written);

    if (_cache_enabled && !debug && (number == 0 || number == MSG_NUM_LOG))
        _cache_line(lsev, otag, timet, umi, text, ms);
}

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
        _ldfp->sync_header();
        _ldfp->set_defer_header(false);
    }
}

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
    _cache_enabled = 0;
    reset_cache();
}

void Log::set_cache_enabled()
{
    _cache_enabled = 1;
}

VList* Log::cache_vlistp()
{
    return _cache_vlistp;
}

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
