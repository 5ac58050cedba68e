// The asynchronous log writer, the entry points that feed it, and the
// administrative messages that go to syslog.
#include "Log.h"

#include "LogArgs.h"
#include "LogSys.h"
#include "MsgStruct.h"

#include <algorithm>
#include <atomic>
#include <vector>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <strings.h>
#include <sys/time.h>

#include "PlatformStr.h"
#include "TAQAssert.h"
#include "taqstring.h"

vlog_msg_t* Log::_queuep = nullptr;
vlog_msg_t* Log::_queue_tail = nullptr;
vlog_msg_t* Log::_retired = nullptr;
bool Log::_accepting = false;
pthread_mutex_t* Log::_q_lock = nullptr;
pthread_cond_t* Log::_q_cond = nullptr;
bool Log::_sig = false;
pthread_t Log::_tid;
bool Log::_mt = false;
bool Log::_run_thread = true;

namespace {
const useconds_t kGatherMicros = 2000;
// Read by producers on every call while the writer may be stopping.
std::atomic<bool> g_queueing{false};
// Held by the stopping thread until everything queued is written: a producer
// that arrives meanwhile waits for it, then writes itself, so the log is never
// written by two threads at once and lines keep their order.
pthread_mutex_t g_drainLock = PTHREAD_MUTEX_INITIALIZER;
// Set on the writer thread and on the stopping thread, which write at once.
thread_local bool t_drains = false;
}  // namespace

bool Log::run_thread()
{
    return _run_thread;
}

bool Log::writer_running()
{
    return g_queueing.load(std::memory_order_acquire);
}

bool Log::wakeup_pending()
{
    if (_q_lock == nullptr)
        return false;
    pthread_mutex_lock(_q_lock);
    bool s = _sig;
    pthread_mutex_unlock(_q_lock);
    return s;
}

void Log::_release_records(vlog_msg_t* list)
{
    while (list != nullptr) {
        vlog_msg_t* r = list;
        list = list->next;
        delete r->msg_structp;
        delete[] r->en_msgp;
        delete r;
    }
}

void Log::_write_now(vlog_msg_t* r)
{
    if (r->logp != nullptr)
        r->logp->write_log(r->timet, r->sev, r->whop, r->filep, r->line, r->flags & ~LOG_FREE_MSG, r->cat, r->id,
                           r->en_msgp, r->msg_structp);
    else
        write_admin(r->timet, r->sev, r->whop, r->filep, r->line, r->cat, r->id, r->msg_structp);
    r->next = nullptr;
    _release_records(r);
}

void Log::enq(vlog_msg_t* msgp)
{
    msgp->next = nullptr;
    pthread_mutex_lock(_q_lock);
    if (!_accepting) {
        // The writer is stopping or gone: write it here, after what was queued.
        pthread_mutex_unlock(_q_lock);
        if (t_drains) {
            _write_now(msgp);
        } else {
            pthread_mutex_lock(&g_drainLock);
            _write_now(msgp);
            pthread_mutex_unlock(&g_drainLock);
        }
        return;
    }
    if (_queue_tail)
        _queue_tail->next = msgp;
    else
        _queuep = msgp;
    _queue_tail = msgp;
    if (!_sig) {
        pthread_cond_signal(_q_cond);
        _sig = true;
    }
    vlog_msg_t* retired = _retired;
    _retired = nullptr;
    pthread_mutex_unlock(_q_lock);
    // Memory goes back where it was allocated: frees on the writer thread
    // would fight the producers for the allocator.
    _release_records(retired);
}

vlog_msg_t* Log::deq(s32 ms)
{
    pthread_mutex_lock(_q_lock);
    if (ms < 0) {
        while (_queuep == nullptr)
            pthread_cond_wait(_q_cond, _q_lock);
    } else if (_queuep == nullptr && _run_thread) {
        // Once stopping, nothing new can arrive: an empty queue is final.
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(_q_cond, _q_lock, &until);
    }
    vlog_msg_t* list = _queuep;
    if (list != nullptr) {
        _queuep = _queue_tail = nullptr;
        _sig = false;
    }
    pthread_mutex_unlock(_q_lock);
    return list;
}

void* Log::_writer_main(void*)
{
    t_drains = true;
    register_for_ffdc(FFDC_ROLE_QIRV, nullptr, nullptr, false);
    bool got = true;
    while (_run_thread || got) {
        vlog_msg_t* list = deq(1000);
        if (list == nullptr) {
            got = false;
            continue;
        }
        got = true;
        int n = 0;
        std::vector<Log*> touched;
        vlog_msg_t* done = nullptr;
        vlog_msg_t* doneTail = nullptr;
        while (list != nullptr) {
            vlog_msg_t* r = list;
            list = list->next;
            if (r->logp != nullptr) {
                Log* lp = dynamic_cast<Log*>(r->logp);
                if (lp != nullptr && std::find(touched.begin(), touched.end(), lp) == touched.end()) {
                    lp->begin_batch();
                    touched.push_back(lp);
                }
                // The message is released with the record, after the write.
                r->logp->write_log(r->timet, r->sev, r->whop, r->filep, r->line, r->flags & ~LOG_FREE_MSG, r->cat,
                                   r->id, r->en_msgp, r->msg_structp);
            } else {
                write_admin(r->timet, r->sev, r->whop, r->filep, r->line, r->cat, r->id, r->msg_structp);
            }
            r->next = nullptr;
            if (doneTail)
                doneTail->next = r;
            else
                done = r;
            doneTail = r;
            if (++n % 1000 == 0 || list == nullptr) {
                for (Log* lp : touched)
                    lp->end_batch();
                touched.clear();
            }
            if (n % 1000 == 0)
                sched_yield();
        }
        if (done != nullptr) {
            pthread_mutex_lock(_q_lock);
            doneTail->next = _retired;
            _retired = done;
            pthread_mutex_unlock(_q_lock);
        }
        // A short batch means the producers are slower than the disk: let a
        // few more records gather instead of waking up for every one of them.
        if (n < 1000 && _run_thread)
            usleep(kGatherMicros);
    }
    unregister_for_ffdc();
    return nullptr;
}

void Log::start_logger()
{
    if (_q_lock == nullptr) {
        _q_lock = new pthread_mutex_t;
        pthread_mutex_init(_q_lock, nullptr);
    }
    if (_q_cond == nullptr) {
        _q_cond = new pthread_cond_t;
        pthread_cond_init(_q_cond, nullptr);
    }
    _queuep = _queue_tail = nullptr;
    _sig = false;
    _accepting = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_create(&_tid, &attr, _writer_main, nullptr) == 0) {
        _mt = true;
        g_queueing.store(_run_thread, std::memory_order_release);
    } else {
        _accepting = false;
    }
    pthread_attr_destroy(&attr);
}

void Log::stop_logger()
{
    // The writer thread itself, or a stop already under way on this thread
    // (the crash path may stop again), has nothing to wait for.
    if (!_mt || t_drains)
        return;
    pthread_mutex_lock(&g_drainLock);
    t_drains = true;
    pthread_mutex_lock(_q_lock);
    _accepting = false;  // from here producers wait for the drain, then write themselves
    _run_thread = false;
    pthread_cond_signal(_q_cond);  // an idle writer need not sit out its wait
    pthread_mutex_unlock(_q_lock);
    pthread_join(_tid, nullptr);
    // Anything the writer did not see (it cannot have arrived later) is written here, in order.
    pthread_mutex_lock(_q_lock);
    vlog_msg_t* left = _queuep;
    vlog_msg_t* retired = _retired;
    _queuep = _queue_tail = nullptr;
    _retired = nullptr;
    _sig = false;
    pthread_mutex_unlock(_q_lock);
    while (left != nullptr) {
        vlog_msg_t* r = left;
        left = left->next;
        _write_now(r);
    }
    _release_records(retired);
    g_queueing.store(false, std::memory_order_release);
    t_drains = false;
    pthread_mutex_unlock(&g_drainLock);
    // The lock and condition stay allocated: a late producer may still be
    // about to take the lock, and a later start reuses them.
    _mt = false;
}

void Log::_queue(time_t t, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                 char* text, MsgStruct* msg)
{
    vlog_msg_t* r = new vlog_msg_t;
    r->timet = t;
    r->sev = sev;
    r->line = line;
    r->flags = flags;
    r->cat = cat;
    r->id = id;
    r->whop = whop;
    r->filep = filep;
    r->en_msgp = text;
    r->msg_structp = msg;
    r->logp = this;
    enq(r);
}

void Log::write_app(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                    MsgStruct* ipm_msg_in)
{
    if (writer_running()) {
        // The queued message is always owned by the writer: a message the
        // caller gives away is handed over as it is, any other is copied.
        MsgStruct* queued = (flags & LOG_FREE_MSG) ? ipm_msg_in : (ipm_msg_in ? ipm_msg_in->deep_dup() : nullptr);
        _queue(time(nullptr), sev, whop, filep, line, flags | LOG_FREE_MSG, cat, id, nullptr, queued);
        return;
    }
    write_log(time(nullptr), sev, whop, filep, line, flags, cat, id, nullptr, ipm_msg_in);
}

void Log::write_dbg(s32 lev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                    char* en_msgp)
{
    flags |= LOG_DEBUG_LINE;
    if (writer_running()) {
        char* copy = nullptr;
        if (flags & LOG_FREE_MSG) {
            copy = en_msgp;  // handed over: the writer frees it
        } else {
            copy = zebplat::newText(en_msgp);
        }
        _queue(time(nullptr), lev, whop, filep, line, flags, cat, id, copy, nullptr);
        return;
    }
    write_log(time(nullptr), lev, whop, filep, line, flags, cat, id, en_msgp, nullptr);
    if (flags & LOG_FREE_MSG)
        delete[] en_msgp;
}

void Log::write_buf(const char* whop, const char* filep, s32 line, s32 sev, s32 flags, s32 cat, s32 id,
                    const char* buffer, const char* arg1, const char* arg2, const char* arg3, const char* arg4,
                    const char* arg5, const char* arg6)
{
    if (buffer == nullptr) {
        MsgStruct* m = mk_log_msg_msgstruct(1, 50879, "Invalid log message.");
        if (_enable_ffdc)
            write_ffdc(SEV_ERR, whop, filep, line, 0, 1, 50879, m);
        admin_msg(SEV_ERR, whop, filep, line, 1, 50879, m);
        return;
    }
    MsgStruct* m = mk_ipm_msg(0);
    m->add_elem(MSGID_TEXT, buffer, 0);
    const char* args[6] = {arg1, arg2, arg3, arg4, arg5, arg6};
    for (int i = 0; i < 6 && args[i] != nullptr; ++i)
        m->append_elem(MSGID_ARGS, args[i], 0);
    write_app(sev, whop, filep, line, flags | LOG_FREE_MSG, cat, id, m);
}

void Log::admin_msg(s32 sev, const char* whop, const char* filep, s32 line, s32 cat, s32 id, MsgStruct* msg_structp)
{
    bool hasText = msg_structp != nullptr && msg_structp->find(MSGID_TEXT) != nullptr;
    if (hasText && !_verify_mode) {
        if (writer_running()) {
            vlog_msg_t* r = new vlog_msg_t;
            r->timet = time(nullptr);
            r->sev = sev;
            r->line = line;
            r->flags = 0;
            r->cat = cat;
            r->id = id;
            r->whop = whop;
            r->filep = filep;
            r->en_msgp = nullptr;
            r->msg_structp = msg_structp->deep_dup();
            r->logp = nullptr;
            enq(r);
        } else {
            write_admin(time(nullptr), sev, whop, filep, line, cat, id, msg_structp);
        }
    }
    delete msg_structp;
}

void Log::write_admin(time_t, s32 sev, const char*, const char*, s32, s32, s32, MsgStruct* msgp)
{
    MsgElem* e = msgp ? msgp->find(MSGID_TEXT) : nullptr;
    if (e == nullptr || e->gettype() != VTYPE_STR)
        return;
    char esc[4096];
    if (taqescfmt(esc, e->getstr(), sizeof esc) != 0)
        return;
    // A text that cannot be made safe as a format is not sent at all.
    TAQSyslog(sev | _syslog_facility, "%s", e->getstr());
}

s32 Log::verify_facility(const char* facility)
{
    if (facility == nullptr || *facility == '\0')
        return 0;
    static const char* const names[] = {"LOG_LOCAL0", "LOG_LOCAL1", "LOG_LOCAL2", "LOG_LOCAL3",
                                        "LOG_LOCAL4", "LOG_LOCAL5", "LOG_LOCAL6", "LOG_LOCAL7"};
    for (int i = 0; i < 8; ++i)
        if (strcasecmp(facility, names[i]) == 0)
            return (16 + i) << 11;
    return -1;
}

MsgStruct* Log::vprocess_args(const char* fmtp, va_list ap)
{
    MsgStruct* m = mk_ipm_msg(0);
    char text[4096];
    zeblog::addTextAndArgs(fmtp, ap, text, sizeof text, m);
    return m;
}

MsgStruct* Log::process_args(const char* fmtp, ...)
{
    va_list ap;
    va_start(ap, fmtp);
    MsgStruct* m = vprocess_args(fmtp, ap);
    va_end(ap);
    return m;
}

char* Log::vprocess_dbg_args(const char* fmtp, va_list ap)
{
    char text[4096];
    int n = vsnprintf(text, sizeof text, fmtp, ap);
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    char* t = new char[len + 1];
    std::memcpy(t, text, len);
    t[len] = '\0';
    return t;
}

char* Log::process_dbg_args(const char* fmtp, ...)
{
    va_list ap;
    va_start(ap, fmtp);
    char* t = vprocess_dbg_args(fmtp, ap);
    va_end(ap);
    return t;
}

MsgStruct* Log::mk_log_msg_vararg_msgstruct(s32 cat, s32 id, s32 err_msg, s32 dosprintf, const char* fmtp,
                                            va_list inarg_ptr, MsgStruct* ipm_msg)
{
    MsgStruct* m = ipm_msg ? ipm_msg : mk_ipm_msg(0);
    char text[4096];
    if (dosprintf) {
        va_list copy;
        va_copy(copy, inarg_ptr);
        vsnprintf(text, sizeof text, fmtp, copy);
        va_end(copy);
    } else {
        std::strncpy(text, fmtp, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
    m->add_elem(MSGID_TEXT, text, 0);
    m->add_elem(MSGID_UMI, cat == 10000 ? id : static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id)));
    m->add_elem(MSGID_ERRNO, err_msg);
    zeblog::appendFormatArgs(fmtp, inarg_ptr, m);
    return m;
}

MsgStruct* Log::mk_log_msg_vararg_msgstruct(s32 cat, s32 id, s32 dosprintf, const char* fmtp, va_list inarg_ptr,
                                            MsgStruct* ipm_msg)
{
    return mk_log_msg_vararg_msgstruct(cat, id, -1, dosprintf, fmtp, inarg_ptr, ipm_msg);
}

MsgStruct* Log::mk_log_msg_msgstruct(s32 cat, s32 id, const char* fmtp, ...)
{
    va_list ap;
    va_start(ap, fmtp);
    MsgStruct* m = mk_log_msg_vararg_msgstruct(cat, id, -1, 1, fmtp, ap, nullptr);
    va_end(ap);
    return m;
}

MsgStruct* Log::mk_log_msg_msgstruct(MsgStruct* ipm_msg, s32 cat, s32 id, const char* fmtp, ...)
{
    va_list ap;
    va_start(ap, fmtp);
    MsgStruct* m = mk_log_msg_vararg_msgstruct(cat, id, -1, 1, fmtp, ap, ipm_msg);
    va_end(ap);
    return m;
}
