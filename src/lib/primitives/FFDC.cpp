#include "FFDC.h"

#include "CList.h"
#include "IntHashTable.h"
#include "LogSys.h"
#include "MsgStruct.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "TAQAssert.h"

const char* const qirv_FFDCRoleName[FFDC_ROLE_MAX + 1] = {"MinFFDC", "Role1", "Role2", "Role3",
                                                           "Role4",   "Role5", "ZEB",   "MaxFFDC"};

bool Log::_enable_ffdc = false;
FFDC* Log::_ffdc_instance = nullptr;

namespace {

unsigned long selfTid()
{
    return static_cast<unsigned long>(pthread_self());
}

void copyBounded(char* dst, const char* src, size_t size)
{
    size_t n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

// Appends to a line under construction, never past its end.
class LineBuf {
public:
    LineBuf(char* buf, size_t size) : b_(buf), size_(size) { b_[0] = '\0'; }
    LineBuf& add(const char* s)
    {
        size_t n = std::strlen(s);
        if (n > size_ - 1 - len_)
            n = size_ - 1 - len_;
        std::memcpy(b_ + len_, s, n);
        len_ += n;
        b_[len_] = '\0';
        return *this;
    }
    LineBuf& add(char c)
    {
        if (len_ < size_ - 1) {
            b_[len_++] = c;
            b_[len_] = '\0';
        }
        return *this;
    }
    LineBuf& num(unsigned long v, bool negative = false)
    {
        char d[24];
        int i = 0;
        do {
            d[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative)
            add('-');
        while (i > 0)
            add(d[--i]);
        return *this;
    }
    LineBuf& snum(long v) { return v < 0 ? num(static_cast<unsigned long>(-v), true) : num(static_cast<unsigned long>(v)); }

private:
    char* b_;
    size_t size_;
    size_t len_ = 0;
};

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void FFDC::FFDC_Time(char* bufp, s32 size)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(bufp, static_cast<size_t>(size), "%m_%d_%Y.%H_%M_%S", &tmv);
}

FFDC::FFDC(const char* module, const char* logdir, bool print_seqno)
    : _hashtblp(new IntHashTable("FFDCIntHashTable", 1024, iht_func)), pid(static_cast<s32>(getpid())), _seqno(0),
      _print_seqno(print_seqno ? 1 : 0)
{
    std::memset(RoleToBuf, 0, sizeof RoleToBuf);
    if (module != nullptr) {
        copyBounded(processname, module, sizeof processname);
    } else {
        char* own = zeblog::processName();
        copyBounded(processname, own ? own : "ZELKqirv", sizeof processname);
        delete[] own;
    }
    copyBounded(ffdc_dir, logdir ? logdir : ".", sizeof ffdc_dir);
    FFDC_Time(lastlogtime, sizeof lastlogtime);
    char* host = zeblog::nodeName();
    copyBounded(hostname, host, sizeof hostname);
    delete[] host;
    char* info = zeblog::systemInfo();
    copyBounded(sysinfo, info, sizeof sysinfo);
    delete[] info;
    pthread_mutex_init(&_seq_lock, nullptr);
    pthread_mutex_init(&_reg_lock, nullptr);
    pthread_mutex_init(&_time_lock, nullptr);
}

FFDC::~FFDC()
{
    for (FFDCBufPropT* b : RoleToBuf) {
        if (b == nullptr)
            continue;
        delete b->buffer;
        pthread_mutex_destroy(&b->_rdwr_lock);
        delete b;
    }
    delete _hashtblp;
    pthread_mutex_destroy(&_seq_lock);
    pthread_mutex_destroy(&_reg_lock);
    pthread_mutex_destroy(&_time_lock);
}

s32 FFDC::FFDC_Register(unsigned long tid, FFDCRoleT role, s32 numElem)
{
    if (!((role > FFDC_ROLE_MIN) && (role < FFDC_ROLE_MAX)))
        TAQAssert(const_cast<char*>("(role > FFDC_ROLE_MIN) && (role < FFDC_ROLE_MAX)"), const_cast<char*>(__FILE__),
                  __LINE__, nullptr);
    pthread_mutex_lock(&_reg_lock);
    s32 rc = 0;
    if (RoleToBuf[role] == nullptr) {
        FFDCBufPropT* b = new (std::nothrow) FFDCBufPropT;
        if (b != nullptr)
            b->buffer = new CList(static_cast<u32>(numElem));
        if (b == nullptr) {
            delete b;
            zeblog::syslogText(SEV_INFO, "FFDC_Register: Could not allocate memory");
            pthread_mutex_unlock(&_reg_lock);
            return 1;
        }
        pthread_mutex_init(&b->_rdwr_lock, nullptr);
        RoleToBuf[role] = b;
    }
    s32 ins = _hashtblp->insert(static_cast<u32>(tid), RoleToBuf[role]);
    if (ins != 0 && ins != 3) {
        zeblog::syslogText(SEV_INFO, "FFDC_Register: Could not insert record in hashtable for thread-id %lu", tid);
        rc = 1;
    }
    pthread_mutex_unlock(&_reg_lock);
    return rc;
}

s32 FFDC::FFDC_Unregister(unsigned long tid)
{
    if (_hashtblp->remove(static_cast<u32>(tid)) != 0) {
        zeblog::syslogText(SEV_INFO, "FFDC_Unregister: Could not unregister record from hashtable for thread-id %lu",
                           tid);
        return 1;
    }
    return 0;
}

u32 FFDC::seqno()
{
    pthread_mutex_lock(&_seq_lock);
    ++_seqno;
    if (_seqno > 0xFFFFFFFDu)
        _seqno = 0;
    u32 v = _seqno;
    pthread_mutex_unlock(&_seq_lock);
    return v;
}

s32 FFDC::FFDC_Log(const char* msgp, const char* local_timep)
{
    void* found = nullptr;
    if (_hashtblp->inquire(static_cast<u32>(selfTid()), &found) != 0 || found == nullptr)
        return 1;
    FFDCBufPropT* b = static_cast<FFDCBufPropT*>(found);
    size_t n = std::strlen(msgp) + 1;
    char* copy = new char[n];
    std::memcpy(copy, msgp, n);
    pthread_mutex_lock(&b->_rdwr_lock);
    if (b->buffer->write(copy) == nullptr) {
        delete[] copy;
        zeblog::syslogText(SEV_INFO, "FFDC_Log: Unsuccessful attempt to write log");
    }
    pthread_mutex_lock(&_time_lock);
    copyBounded(lastlogtime, local_timep, sizeof lastlogtime);
    pthread_mutex_unlock(&_time_lock);
    pthread_mutex_unlock(&b->_rdwr_lock);
    return 0;
}

s32 FFDC::FFDC_DumpLogs(FFDCRoleT role, bool sig_recd)
{
    if (!((role > FFDC_ROLE_MIN) && (role <= FFDC_ROLE_MAX)))
        TAQAssert(const_cast<char*>("(role > FFDC_ROLE_MIN) && (role <= FFDC_ROLE_MAX)"),
                  const_cast<char*>(__FILE__), __LINE__, nullptr);
    s32 rc = 0;
    if (role == FFDC_ROLE_MAX) {
        for (int r = FFDC_ROLE_MIN + 1; r < FFDC_ROLE_MAX && rc == 0; ++r)
            if (RoleToBuf[r] != nullptr)
                rc = FFDC_DumpLogToFile(RoleToBuf[r], static_cast<FFDCRoleT>(r), sig_recd);
    } else if (RoleToBuf[role] != nullptr) {
        rc = FFDC_DumpLogToFile(RoleToBuf[role], role, sig_recd);
    } else {
        zeblog::syslogText(SEV_INFO, "FFDC_DumpLogs: Invalid buffer for %s role", qirv_FFDCRoleName[role]);
        rc = 1;
    }
    if (rc != 0)
        zeblog::syslogText(SEV_INFO, "FFDC_DumpLogs: Error in dumping log to file for %s role",
                           qirv_FFDCRoleName[role]);
    return rc;
}

s32 FFDC::FFDC_DumpLogToFile(FFDCBufPropT* bufpropp, FFDCRoleT role, bool sig_recd)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/FFDC_%s_%d_%s.log", ffdc_dir, qirv_FFDCRoleName[role], pid, processname);
    if (!sig_recd)
        pthread_mutex_lock(&bufpropp->_rdwr_lock);
    s32 rc = 1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not open file %s", path);
    } else {
        char header[2048];
        int hl = snprintf(header, sizeof header,
                          "#\n# Log File Name:     %s\n# System:       %s\n# SysInfo:      %s\n# Created:      %s\n#\n",
                          path, hostname, sysinfo, lastlogtime);
        bool ok = writeAll(fd, header, static_cast<size_t>(hl < static_cast<int>(sizeof header) ? hl : sizeof header - 1));
        CList* ring = bufpropp->buffer;
        CElem* e = ring->head();
        for (s32 i = 0; ok && i < ring->count(); ++i, e = e->next()) {
            const char* t = e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
            if (t != nullptr && *t)
                ok = writeAll(fd, t, std::strlen(t));
        }
        if (!ok) {
            zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not write to file %s, errno = %d", path, errno);
            ::close(fd);
        } else if (fsync(fd) != 0 && errno != EINVAL) {
            zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not flush file %s, errno = %d", path, errno);
            ::close(fd);
        } else {
            ::close(fd);
            rc = chmod(path, 0600) == 0 ? 0 : 1;
        }
    }
    if (!sig_recd)
        pthread_mutex_unlock(&bufpropp->_rdwr_lock);
    return rc;
}

s32 Log::register_for_ffdc(FFDCRoleT role, const char* module, const char* logdir, bool print_seqno)
{
    if (_ffdc_instance == nullptr)
        _ffdc_instance = new FFDC(module, logdir, print_seqno);
    return _ffdc_instance->FFDC_Register(selfTid(), role, FFDC_RING_LINES);
}

s32 Log::unregister_for_ffdc()
{
    return _ffdc_instance ? _ffdc_instance->FFDC_Unregister(selfTid()) : 0;
}

s32 Log::dump_ffdc(FFDCRoleT role, bool sig_handler)
{
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return 0;
    return _ffdc_instance->FFDC_DumpLogs(role, sig_handler);
}

void Log::ffdc_destroy_instance()
{
    delete _ffdc_instance;
    _ffdc_instance = nullptr;
}

void Log::write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                     const char* msgp)
{
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return;
    bool dbg = (flags & LOG_DEBUG_LINE) != 0;
    const char* sevText = dbg ? (sev >= 0 && sev < DBG_LEV_END ? ulog_dbg_lev_names[sev] : "DBG_UNKNOWN")
                              : (sev >= 0 && sev < SEV_APP_END ? ulog_app_sev_names[sev] : "SEV_UNKNOWN");
    // The time text changes once a second; format it only then.
    static thread_local time_t last = static_cast<time_t>(-1);
    static thread_local char now[64];
    time_t t = time(nullptr);
    if (t != last) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S ", &tmv);
        last = t;
    }
    // "%s [FFDC] [%u] %s %s [%d ]%s\n", then "\t%s:%s[%d][:%lu]\n".
    char line_buf[4096];
    LineBuf lb(line_buf, sizeof line_buf);
    lb.add(now).add(" [FFDC] [").num(static_cast<unsigned>(selfTid())).add("] ");
    lb.add(_mnemp ? _mnemp : "").add(' ').add(sevText).add(' ');
    if (!dbg)
        lb.snum(static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id))).add(' ');
    lb.add(msgp ? msgp : "").add('\n');
    if (filep != nullptr && whop != nullptr) {
        lb.add('\t').add(filep).add(':').add(whop).add('[').snum(line).add(']');
        if (_ffdc_instance->print_seqno())
            lb.add(':').num(_ffdc_instance->seqno());
        lb.add('\n');
    }
    _ffdc_instance->FFDC_Log(line_buf, now);
}

void Log::write_ffdc_dbg(s32 tag, const char* whop, const char* filep, s32 line, const char* fmtp, ...)
{
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return;
    char text[4096];
    va_list ap;
    va_start(ap, fmtp);
    vsnprintf(text, sizeof text, fmtp, ap);
    va_end(ap);
    write_ffdc(tag, whop, filep, line, LOG_DEBUG_LINE, LOG_CATEGORY, 0, text);
}

void Log::write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                     MsgStruct* msgp)
{
    MsgElem* e = msgp ? msgp->find(MSGID_TEXT) : nullptr;
    if (e == nullptr || e->gettype() != VTYPE_STR)
        return;
    write_ffdc(sev, whop, filep, line, flags, cat, id, e->getstr());
}
