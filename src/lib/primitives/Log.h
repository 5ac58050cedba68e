// The process log: one object per log file or console stream, the
// process-wide settings, the asynchronous writer and first-failure capture.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <type_traits>

#include "ILog.h"
#include "LogTags.h"
#include "Memory.h"
#include "zeb_types.h"

class LdfWriter;
class MsgStruct;
class VList;
class VElem;
class NVList;
class DList;
class FFDC;
struct LogLineParts;
typedef struct i18n i18n_t;

// Flags of a write (low byte: display bits).
enum {
    LOG_NO_NEWLINE = 0x01,
    LOG_NO_TIME = 0x02,
    LOG_NO_SEVNAME = 0x04,
    LOG_NO_UMI = 0x08,
    LOG_NO_EVENT = 0x10,
    LOG_SRC_ALWAYS = 0x20,
    LOG_NO_SRC = 0x40,
    LOG_NO_MNEMONIC = 0x80,
    LOG_DEBUG_LINE = 0x4000,
    // Both logging macros pass this with a message they built for one call and do not touch again.
    // ZEB_LOG feeds the capture before write_app for the same reason: after the write the message
    // may no longer exist.
    LOG_FREE_MSG = 0x8000,
    LOG_HIDDEN_NAME = 0x10000,
    LOG_FORCE_DEBUG_MSG = 0x800000,
    LOG_VERIFY = 0x1000000
};

const s32 LOG_DEFAULT_MAXLEN = 0x2000000;
const s32 LOG_MIN_MAXLEN = 0x10000;
const s32 LOG_CACHE_SIZE = 1024;
const s32 LOG_CATEGORY = 25;

// Roles of first-failure capture.
typedef enum _ffdc_role {
    FFDC_ROLE_MIN = 0,
    FFDC_ROLE_QIRV = 6,
    FFDC_ROLE_MAX = 7
} FFDCRoleT;
typedef enum _ffdc_result { FFDC_SUCCESS = 0, FFDC_FAILURE = 1 } FFDCResult;

// One argument of a debug call site as the capture keeps it: the value with
// the C type that a variable argument list would have carried.
struct LogFfdcArg {
    // The kinds keep int, long and long long apart even where two of them have the same width,
    // because variable arguments and printf conversions go by type: a value has to be given back
    // as the type the format names.
    enum Kind : u8 { INT, UINT, LONG, ULONG, LLONG, ULLONG, DOUBLE, LDOUBLE, STR, PTR };
    // Selects the one member of v that may be read. INT, LONG and LLONG live in ll, UINT, ULONG
    // and ULLONG in ull, and the other kinds in the member of their own type; reading a different
    // member gives a meaningless value.
    u8 kind;
    union {
        long long ll;
        unsigned long long ull;
        double d;
        long double ld;
        // arg() stores the pointer alone, not the characters, and a null char pointer stays null
        // under the STR kind, so code that renders it has to cope with both.
        const char* s;
        const void* p;
    } v;
};

namespace zeblog_ffdc {

// Gives the integer type behind an enum and leaves other types alone. The enum case sits in its
// own specialisation because std::underlying_type_t is valid just for enums. A scoped enum has no
// unary plus, so arg() needs this step before it can promote the value.
template <class T, bool = std::is_enum_v<T>>
struct Plain {
    using type = T;
};
template <class T>
struct Plain<T, true> {
    using type = std::underlying_type_t<T>;
};

// Picks the kind at compile time, and the order of the tests matters. Character pointers must be
// caught before the general pointer case, or strings would be kept as bare addresses; long double
// must come before is_floating_point_v, which also accepts it. T is deduced by value, so a string
// literal arrives here as const char*.
template <class T>
inline LogFfdcArg arg(T x)
{
    LogFfdcArg a;
    if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>) {
        a.kind = LogFfdcArg::STR;
        a.v.s = x;
    } else if constexpr (std::is_null_pointer_v<T>) {
        // std::is_pointer_v is false for the type of nullptr, so a literal nullptr would otherwise
        // run into the static_assert below.
        a.kind = LogFfdcArg::PTR;
        a.v.p = nullptr;
    } else if constexpr (std::is_pointer_v<T>) {
        a.kind = LogFfdcArg::PTR;
        a.v.p = (const void*)(x);  // any pointer, as %p shows it
    } else if constexpr (std::is_same_v<T, long double>) {
        a.kind = LogFfdcArg::LDOUBLE;
        a.v.ld = x;
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = LogFfdcArg::DOUBLE;
        a.v.d = x;
    } else {
        // Class types such as std::string are refused at compile time. For the rest, unary plus
        // yields the promoted type: a short, a bool or an enum based on u8 becomes int, so an
        // unsigned char of 200 is stored as INT with ll = 200.
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "a debug argument printf can take");
        using P = decltype(+static_cast<typename Plain<T>::type>(x));  // as a variable argument promotes it
        if constexpr (std::is_same_v<P, int>) {
            a.kind = LogFfdcArg::INT;
            a.v.ll = static_cast<int>(x);
        } else if constexpr (std::is_same_v<P, unsigned>) {
            a.kind = LogFfdcArg::UINT;
            // Widened through unsigned, so 0xFFFFFFFF is kept as 4294967295 instead of turning
            // into a sign-extended -1.
            a.v.ull = static_cast<unsigned>(x);
        } else if constexpr (std::is_same_v<P, long>) {
            a.kind = LogFfdcArg::LONG;
            a.v.ll = static_cast<long>(x);
        } else if constexpr (std::is_same_v<P, unsigned long>) {
            a.kind = LogFfdcArg::ULONG;
            a.v.ull = static_cast<unsigned long>(x);
        } else if constexpr (std::is_same_v<P, long long>) {
            a.kind = LogFfdcArg::LLONG;
            a.v.ll = static_cast<long long>(x);
        } else {
            a.kind = LogFfdcArg::ULLONG;
            a.v.ull = static_cast<unsigned long long>(x);
        }
    }
    return a;
}

}  // namespace zeblog_ffdc

// One queued write for the writer thread.
struct vlog_msg_t {
    time_t timet;
    s32 sev;
    s32 line;
    s32 flags;
    s32 cat;
    s32 id;
    // Bare pointers: the macros pass __func__ and __FILE__, which have static storage, so they
    // remain valid however long the record waits in the queue. Text with a shorter life must not
    // be put here.
    const char* whop;
    const char* filep;
    char* en_msgp;
    MsgStruct* msg_structp;
    ILog* logp;
    // The link is part of the record, so a record can be on one list at a time: the queue or the
    // retired list.
    vlog_msg_t* next;
};

class Log : public ILog {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_LOG)

    Log();
    ~Log() override;
    // A member-wise copy would leave two objects holding the same stream, lock, writer and path
    // strings, so copying is ruled out.
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // ILog
    s32 open(const char* namep, FILE* fp, s32 flags, void (*fn)() = nullptr) override;
    s32 is_enabled(s32 lev) override;
    void get_all_set_dbg_tags(char* set_dbgtag, s32 size_setdbgtag) override;
    void set_maxlen(s32 count) override;
    void reset_debug_tags() override;
    void enable_debug(const char* tagp) override;
    void init_eventlog(const char* module) override;
    void disable_debug(const char* tagp) override;
    void set_flush_debug(const char* tagp) override;
    void set_cache_enabled() override;
    void set_cache_disabled() override;
    void set_registry(void* reg_db) override;
    void reset_cache() override;
    VList* cache_vlistp() override;
    const char* pathAp() override;
    s32 set_lang(const char* lang) override;
    void set_debug_flag(s32 dbg, s32 flag) override;
    void clear_debug_flag(s32 dbg, s32 flag) override;
    void write_app(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                   MsgStruct* ipm_msg_in) override;
    void write_dbg(s32 lev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                   char* en_msgp) override;
    void write_log(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                   char* msgp, MsgStruct* msg_structp) override;
    void display_ldf_entry(s32 sev, s32 obj_tag, s32 time_stamp, u32 msgcat_id, VList* vlistp, s32 flags) override;

    void clear_flush_debug(const char* tagp);
    void write_buf(const char* whop, const char* filep, s32 line, s32 sev, s32 flags, s32 cat, s32 id,
                   const char* buffer, const char* arg1 = nullptr, const char* arg2 = nullptr,
                   const char* arg3 = nullptr, const char* arg4 = nullptr, const char* arg5 = nullptr,
                   const char* arg6 = nullptr);
    const char* get_sev(s32 sev);
    void rotate();
    void notify_add(MsgStruct*) {}
    // The writer thread flushes once per batch instead of once per line.
    void begin_batch();
    void end_batch();
    s32 maxlen() const { return _maxlen; }
    s32 count() const { return _count; }
    LdfWriter* ldf_writer() const { return _ldfp; }
    bool ldf_enabled() const { return _ldf_enabled != 0; }

    // Process-wide set-up.
    static s32 init(const char* mnemp, const char* origIDp, const char* modulep);
    static void destroy();
    static Log* Log_obj(const char* name);
    static s32 create_umi(char* buffer, s32 bufsize, s32 catID, s32 msgID);
    static const char* app_sev_name(s32 sev);
    static const char* dbg_lev_name(s32 lev);
    // This overload and the next put both scales on one number line: application severities keep
    // their value and debug levels are shifted up by SEV_APP_END, so debug level 0 becomes
    // SEV_APP_END and level 3 becomes SEV_APP_END + 3. The enum type picks the overload; a plain
    // s32 matches neither.
    static s32 logical_sev(ulog_app_sev sev) { return sev; }
    static s32 logical_sev(ulog_dbg_lev lev) { return lev + SEV_APP_END; }
    static s32 get_dbgtag_ndx(const char* tagp);
    static s32 log_tag_to_sev(const char* tag);
    static void set_verify_mode(bool on) { _verify_mode = on; }
    static bool verify_mode() { return _verify_mode; }
    static const char* mnemonic() { return _mnemp; }

    // Message builders.
    static MsgStruct* process_args(const char* fmtp, ...) __attribute__((format(printf, 1, 2)));
    static MsgStruct* vprocess_args(const char* fmtp, va_list ap);
    static char* process_dbg_args(const char* fmtp, ...) __attribute__((format(printf, 1, 2)));
    static char* vprocess_dbg_args(const char* fmtp, va_list ap);
    static MsgStruct* mk_log_msg_vararg_msgstruct(s32 cat, s32 id, s32 err_msg, s32 dosprintf, const char* fmtp,
                                                  va_list inarg_ptr, MsgStruct* ipm_msg);
    static MsgStruct* mk_log_msg_vararg_msgstruct(s32 cat, s32 id, s32 dosprintf, const char* fmtp,
                                                  va_list inarg_ptr, MsgStruct* ipm_msg);
    static MsgStruct* mk_log_msg_msgstruct(s32 cat, s32 id, const char* fmtp, ...);
    static MsgStruct* mk_log_msg_msgstruct(MsgStruct* ipm_msg, s32 cat, s32 id, const char* fmtp, ...);

    // Asynchronous writer and administrative messages.
    static void start_logger();
    static void stop_logger();
    static void enq(vlog_msg_t* msgp);
    static vlog_msg_t* deq(s32 ms);
    static bool run_thread();
    static bool writer_running();
    static bool wakeup_pending();
    static void admin_msg(s32 sev, const char* whop, const char* filep, s32 line, s32 cat, s32 id,
                          MsgStruct* msg_structp);
    static void write_admin(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 cat, s32 id,
                            MsgStruct* msgp);
    static void set_adminlog_facility(s32 f) { _syslog_facility = f; }
    static s32 get_adminlog_facility() { return _syslog_facility; }
    static s32 verify_facility(const char* facility);

    // First-failure capture.
    static s32 register_for_ffdc(FFDCRoleT role, const char* module, const char* logdir, bool print_seqno);
    static s32 unregister_for_ffdc();
    static s32 dump_ffdc(FFDCRoleT role, bool sig_handler);
    static void write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                           const char* msgp);
    static void write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                           MsgStruct* msgp);
    // Captures a debug line formatted on the stack (what the debug call site
    // does with the text of process_dbg_args, without the heap copy).
    static void write_ffdc_dbg(s32 tag, const char* whop, const char* filep, s32 line, const char* fmtp, ...)
        __attribute__((format(printf, 5, 6)));
    // The capture of a debug call site: a format that is a string literal is
    // kept with a copy of the arguments and rendered only when the ring is
    // dumped, so a call whose tag is off costs no formatting. whop and filep
    // must be constants (__func__, __FILE__).
    template <class F, class... A>
    static void ffdc_dbg(s32 tag, const char* whop, const char* filep, s32 line, F&& fmtp, A... args)
    {
        // The flag and the instance are separate: enable_ffdc sets just the flag, so capture can
        // be switched on with no instance to receive lines. Direct callers also skip the flag test
        // that ZEB_DBG makes first.
        if (!_enable_ffdc || _ffdc_instance == nullptr)
            return;
        using FT = std::remove_reference_t<F>;
        // Tells a literal from a pointer by type. "v=%d" arrives as const char[5], and the type
        // rebuilt from its own size is the same; a const char* or a writable char[5] does not
        // match and is formatted at once. A named const char array does match, so it must outlive
        // the capture as a literal would.
        if constexpr (std::is_same_v<FT, const char[sizeof(FT)]>) {
            // The extra element keeps the array legal when there are no arguments, since C++ has
            // no zero-length arrays. It is not counted: two arguments make three elements, with
            // nargs passed as 2.
            const LogFfdcArg argv[sizeof...(A) + 1] = {zeblog_ffdc::arg(args)...};
            write_ffdc_deferred(tag, whop, filep, line, fmtp, argv, static_cast<s32>(sizeof...(A)));
        } else {
            write_ffdc_dbg(tag, whop, filep, line, fmtp, args...);
        }
    }
    // argv is a local array of ffdc_dbg and is gone when that returns, so whatever the ring needs
    // from it has to be copied during this call.
    static void write_ffdc_deferred(s32 tag, const char* whop, const char* filep, s32 line, const char* fmtp,
                                    const LogFfdcArg* argv, s32 nargs);
    // The first-failure capture keeps at most this much of a line's text (its
    // NUL included): a caller that makes a long text only for the capture
    // need make no more of it.
    static constexpr size_t FFDC_TEXT_BYTES = 4096;
    static void enable_ffdc() { _enable_ffdc = true; }
    static void disable_ffdc() { _enable_ffdc = false; }
    static bool is_ffdc_enabled() { return _enable_ffdc; }
    static FFDC* ffdc_instance() { return _ffdc_instance; }

    // Catalogue text with at most six arguments; nullptr when not found.
    const char* catalogue_text(s32 cat, s32 id, const char* const args[6]);

private:
    void write_line(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat,
                    s32 id, char* msgp, MsgStruct* ms);
    bool _resolve_line(s32 sev, s32 flags, s32 cat, s32 id, char* msgp, MsgStruct* ms, s32 number,
                       struct LogLineParts& p);
    size_t _line_prefix(char* prefix, size_t size, s32 display, const struct LogLineParts& p);
    void catalogue_close();
    static void ffdc_destroy_instance();
    void _next();
    void _write_header();
    // Compares stream pointers, so a terminal device opened by path does not count as a console,
    // nor does a log whose _fp is still null.
    bool _is_console() const { return _fp == stdout || _fp == stderr; }
    void _open_catalogue();
    void _open_ldf(const char* whop);
    void _cache_line(s32 lsev, s32 otag, time_t t, s32 umi, const char* text, MsgStruct* src);
    void _release();
    void _queue(time_t t, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                char* text, MsgStruct* msg);
    void _mk_msg_buffer(char* bufferp, s32 bufsize, const char* const args[6]);
    void _mk_badID_msg(const char* umi_buf, char* bufferp, s32 bufsize, const char* const args[6]);
    friend void log_mk_msg_buffer_for_test(Log*, char*, s32, const char* const*);
    friend void log_mk_badID_msg_for_test(Log*, const char*, char*, s32, const char* const*);

    FILE* _fp = nullptr;
    char* _namep = nullptr;
    char* _dirp = nullptr;
    char* _pathAp = nullptr;
    char* _pathBp = nullptr;
    char* _pathCp = nullptr;
    char* _sys_namep = nullptr;
    void* _reg_db = nullptr;
    VList* _cache_vlistp = nullptr;
    VElem* _cache_velemp = nullptr;
    void* _write_lockp = nullptr;
    LdfWriter* _ldfp = nullptr;
    // Passed by address to i18nOpen, i18nClose and i18nChangeLang, so those calls can replace it.
    // Code that uses it must test it for null as well as looking at _i18n_enabled.
    i18n_t* _i18nh = nullptr;
    // One word of bits per debug level: value 1 turns the tag on, value 2 is the flush setting.
    // With both set the word is 3, and disable_debug leaves 2. The array has no initialiser here,
    // so it must be cleared, as reset_debug_tags does, before is_enabled reads it.
    s32 _debug[DBG_LEV_END];
    s32 _count = 0;
    s32 _maxlen = LOG_DEFAULT_MAXLEN;
    s32 _active = 0;
    // Master switch for debug tags: while it is 0, is_enabled answers 0 for every level, whatever
    // _debug holds.
    s32 _enabled = 0;
    s32 _rewind_flag = 0;
    s32 _rewindallowed = 0;
    s32 _open_flags = 0;
    s32 _fp_specified = 0;
    s8 _i18n_enabled = 0;
    s8 _ldf_enabled = 0;
    s8 _cache_enabled = 0;
    bool _registered = false;
    bool _in_batch = false;
    bool _flush_pending = false;

    static char* _mnemp;
    static s32 _mnem_len;
    static char* _origIDp;
    static NVList* _log_nvlistp;
    static bool _verify_mode;
    static s32 _syslog_facility;
    static bool _enable_ffdc;
    static FFDC* _ffdc_instance;

    // Writer thread state.
    static vlog_msg_t* _queuep;
    static vlog_msg_t* _queue_tail;
    static vlog_msg_t* _retired;  // written records whose memory the producers release
    static void _release_records(vlog_msg_t* list);
    static void _write_now(vlog_msg_t* r);
    static bool _accepting;  // the queue takes records (guarded by _q_lock)
    static pthread_mutex_t* _q_lock;
    static pthread_cond_t* _q_cond;
    static bool _sig;
    static pthread_t _tid;
    static bool _mt;
    static bool _run_thread;
    static void* _writer_main(void*);
};

// The calling convention: capture first (when on), then the log.
#define ZEB_LOG(sev, cat, id, ...)                                                                          \
    do {                                                                                                    \
        if (_unified_log_function__ != nullptr) {                                                           \
            MsgStruct* zeb_log_msg_ = Log::process_args(__VA_ARGS__);                                       \
            if (Log::is_ffdc_enabled())                                                                     \
                Log::write_ffdc((sev), __func__, __FILE__, __LINE__, 0, (cat), (id), zeb_log_msg_);         \
            _unified_log_function__->write_app((sev), __func__, __FILE__, __LINE__, LOG_FREE_MSG, (cat),    \
                                               (id), zeb_log_msg_);                                         \
        }                                                                                                   \
    } while (0)

// The capture takes the line whether or not its tag is on; is_enabled decides just the write, and
// process_dbg_args runs only when it says yes. With both active the arguments are evaluated twice,
// so ZEB_DBG(tag, "%d", i++) would add 2 to i: arguments must have no side effects. Unlike in
// ZEB_LOG, the capture here does not need _unified_log_function__ to be set.
#define ZEB_DBG(tag, ...)                                                                                   \
    do {                                                                                                    \
        if (Log::is_ffdc_enabled())                                                                         \
            Log::ffdc_dbg((tag), __func__, __FILE__, __LINE__, __VA_ARGS__);                                \
        if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(tag))                \
            _unified_log_function__->write_dbg((tag), __func__, __FILE__, __LINE__, LOG_FREE_MSG,           \
                                               LOG_CATEGORY, 0, Log::process_dbg_args(__VA_ARGS__));         \
    } while (0)
