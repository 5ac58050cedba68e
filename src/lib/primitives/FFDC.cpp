/*
 * Keeps recent log lines in one memory ring per role and writes them to a file when a dump is
 * requested. The Log functions work on one shared FFDC instance: register_for_ffdc creates it if
 * needed and binds the calling thread to a role's ring, and lines from a thread without a ring are
 * not kept. A capture finds its ring through a thread-local cache, then under the ring's lock
 * takes the next slot, stores the payload and stamps it. Deferred lines keep their format and
 * packed arguments, which become text at dump time.
 */
#include "FFDC.h"

#include "IntHashTable.h"
#include "LogSys.h"
#include "MsgStruct.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "TAQAssert.h"

// Indexed by role, so the order has to follow FFDCRoleT; the names also become part of the dump
// file names.
const char* const qirv_FFDCRoleName[FFDC_ROLE_MAX + 1] = {"MinFFDC", "Role1", "Role2", "Role3",
                                                           "Role4",   "Role5", "ZEB",   "MaxFFDC"};

// While this is false captures and dumps return at once; registration does not look at it.
bool Log::_enable_ffdc = false;
FFDC* Log::_ffdc_instance = nullptr;

namespace {

// Bumped by every registration change: a thread's cached ring is then looked
// up again.
std::atomic<u32> g_ffdcGen{1};
// The cached ring holds only while t_gen matches the global counter and t_owner is the asking
// instance. Starting at 0 against the counter's 1 forces a lookup on first use. A null t_buf is
// cached too, so an unregistered thread does not search the table for every line.
thread_local u32 t_gen = 0;
thread_local const FFDC* t_owner = nullptr;
thread_local FFDCBufPropT* t_buf = nullptr;

unsigned long selfTid()
{
    return static_cast<unsigned long>(pthread_self());
}

void copyBounded(char* dst, const char* src, size_t size)
{
    // size must be at least 1. At most size - 1 bytes are read and copied, so "abcdef" into 4
    // bytes gives "abc"; a null source gives an empty string.
    size_t n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

// Appends to a line under construction, never past its end.
class LineBuf {
public:
    // size must be at least 1 for the NUL. From here on len_ stays at or below size_ - 1, which
    // keeps the subtractions in add from wrapping.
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
        // Digits come out lowest first and are added in reverse. The loop runs once even for 0, so
        // that prints as "0"; 24 places are enough for the 20 digits of a 64-bit value.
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
    size_t len() const { return len_; }

private:
    char* b_;
    size_t size_;
    size_t len_ = 0;
};

// Continues after short writes and repeats interrupted ones. On any other error errno is left as
// write set it, for the caller's message.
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

const char* sevTextOf(s32 sev, bool dbg)
{
    if (dbg)
        return (sev >= 0 && sev < DBG_LEV_END) ? ulog_dbg_lev_names[sev] : "DBG_UNKNOWN";
    return (sev >= 0 && sev < SEV_APP_END) ? ulog_app_sev_names[sev] : "SEV_UNKNOWN";
}

// Also the size of the arrays renderSlot unpacks into, so a slot must never hold more arguments
// than this.
const s32 kMaxDeferredArgs = 32;
// Stored in place of a length for a null string, to tell it from an empty one, whose length is 0.
const u32 kNullText = 0xFFFFFFFFu;

size_t valueSize(u8 kind)
{
    return kind == LogFfdcArg::LDOUBLE ? sizeof(long double) : 8;
}

// Size of the arguments in a slot's payload; 0 when a text is longer than
// limit (the line is then rendered at once).
size_t packedSize(const LogFfdcArg* argv, s32 nargs, size_t limit)
{
    // Must count exactly what pack writes: a kind byte and the value, or for a string a kind byte,
    // the pointer, a 4-byte length and the text with its NUL. With 8-byte pointers an INT takes 9
    // bytes and "abc" takes 1 + 8 + 4 + 4 = 17, together 26. The result is also 0 when there are
    // no arguments, so the caller checks nargs as well.
    size_t n = 0;
    for (s32 i = 0; i < nargs; ++i) {
        if (argv[i].kind == LogFfdcArg::STR) {
            n += 1 + sizeof(void*) + 4;
            if (argv[i].v.s != nullptr) {
                // Only the space still left is searched for the NUL, so a very long string costs
                // no more than limit bytes of reading. The NUL must fit too, hence a length equal
                // to room is refused.
                size_t room = n < limit ? limit - n : 0;
                size_t l = strnlen(argv[i].v.s, room);
                if (l >= room)
                    return 0;
                n += l + 1;
            }
        } else {
            n += 1 + valueSize(argv[i].kind);
        }
        if (n > limit)
            return 0;
    }
    return n;
}

void pack(char* p, const LogFfdcArg* argv, s32 nargs)
{
    // p must have the space packedSize returned for the same arguments. Values are copied with
    // memcpy because the kind bytes leave them unaligned.
    for (s32 i = 0; i < nargs; ++i) {
        const LogFfdcArg& a = argv[i];
        *p++ = static_cast<char>(a.kind);
        if (a.kind == LogFfdcArg::STR) {
            std::memcpy(p, &a.v.s, sizeof(void*));
            p += sizeof(void*);
            u32 l = a.v.s ? static_cast<u32>(std::strlen(a.v.s)) : kNullText;
            std::memcpy(p, &l, 4);
            p += 4;
            if (a.v.s != nullptr) {
                std::memcpy(p, a.v.s, l + 1);
                p += l + 1;
            }
        } else {
            std::memcpy(p, &a.v, valueSize(a.kind));
            p += valueSize(a.kind);
        }
    }
}

// The arguments back from a payload; strings point into it, origs keeps the
// pointers the caller passed (what a %p shows).
void unpack(const char* p, LogFfdcArg* argv, const void** origs, s32 nargs)
{
    // Reads in the order pack wrote, for the same nargs. The payload has to stay unchanged while
    // argv is in use.
    for (s32 i = 0; i < nargs; ++i) {
        LogFfdcArg& a = argv[i];
        a.kind = static_cast<u8>(*p++);
        if (a.kind == LogFfdcArg::STR) {
            std::memcpy(&origs[i], p, sizeof(void*));
            p += sizeof(void*);
            u32 l;
            std::memcpy(&l, p, 4);
            p += 4;
            a.v.s = l == kNullText ? nullptr : p;
            if (l != kNullText)
                p += l + 1;
        } else {
            origs[i] = nullptr;
            std::memcpy(&a.v, p, valueSize(a.kind));
            p += valueSize(a.kind);
        }
    }
}

// One conversion with its own flags, width and precision, the "*" values before it.
int renderOne(char* out, size_t size, const char* spec, const int* stars, int nstars, const LogFfdcArg& a,
              const void* orig, char conv)
{
    // Passes the "*" values as ints ahead of the value, in the order the formatter reads them. The
    // result is snprintf's: the full length wanted, even when the output was cut.
    auto emit = [&](auto v) {
        switch (nstars) {
        case 0:
            return snprintf(out, size, spec, v);
        case 1:
            return snprintf(out, size, spec, stars[0], v);
        default:
            return snprintf(out, size, spec, stars[0], stars[1], v);
        }
    };
    switch (a.kind) {
    case LogFfdcArg::INT:
        // Integers are held in 64 bits; each cast restores the type the conversion was written
        // for, since snprintf has no way to check it.
        return emit(static_cast<int>(a.v.ll));
    case LogFfdcArg::UINT:
        return emit(static_cast<unsigned>(a.v.ull));
    case LogFfdcArg::LONG:
        return emit(static_cast<long>(a.v.ll));
    case LogFfdcArg::ULONG:
        return emit(static_cast<unsigned long>(a.v.ull));
    case LogFfdcArg::LLONG:
        return emit(static_cast<long long>(a.v.ll));
    case LogFfdcArg::ULLONG:
        return emit(static_cast<unsigned long long>(a.v.ull));
    case LogFfdcArg::DOUBLE:
        return emit(a.v.d);
    case LogFfdcArg::LDOUBLE:
        return emit(a.v.ld);
    case LogFfdcArg::STR:
        // After unpack a.v.s points into the slot, so the caller's own pointer is shown. A line
        // rendered at once has no orig, and there a.v.s still is that pointer.
        if (conv == 'p')
            return emit(orig != nullptr ? orig : static_cast<const void*>(a.v.s));
        return emit(a.v.s);
    default:
        return emit(a.v.p);
    }
}

size_t renderFormat(char* out, size_t size, const char* fmt, const LogFfdcArg* argv, const void* const* origs,
                    s32 nargs, int err)
{
    // The arguments are tagged values, not a va_list, so the format is cut at each '%' and each
    // conversion goes to snprintf alone with its own argument. Plain text between them is copied
    // by put. The returned length leaves out the NUL.
    size_t len = 0;
    s32 next = 0;
    auto put = [&](const char* s, size_t n) {
        // One byte is always kept back for the final NUL; text past that point is dropped.
        if (len + 1 >= size)
            return;
        if (n > size - 1 - len)
            n = size - 1 - len;
        std::memcpy(out + len, s, n);
        len += n;
    };
    // A "*" uses up one argument of its own, in order; if none is left the width or precision is
    // 0.
    auto takeInt = [&]() { return next < nargs ? static_cast<int>(argv[next++].v.ll) : 0; };
    const char* p = fmt ? fmt : "";
    while (*p != '\0') {
        const char* pct = std::strchr(p, '%');
        if (pct == nullptr) {
            put(p, std::strlen(p));
            break;
        }
        put(p, static_cast<size_t>(pct - p));
        const char* q = pct + 1;
        if (*q == '%') {
            put("%", 1);
            p = q + 1;
            continue;
        }
        int stars[2];
        int nstars = 0;
        // strchr also finds the terminating NUL of its set, so the end of the format has to be
        // tested first.
        while (*q != '\0' && std::strchr("-+ #0'I", *q))
            ++q;
        if (*q == '*') {
            stars[nstars++] = takeInt();
            ++q;
        }
        while (*q >= '0' && *q <= '9')
            ++q;
        if (*q == '$') {
            // Positional arguments are not kept apart: show the rest as written.
            put(pct, std::strlen(pct));
            break;
        }
        if (*q == '.') {
            ++q;
            if (*q == '*') {
                stars[nstars++] = takeInt();
                ++q;
            }
            while (*q >= '0' && *q <= '9')
                ++q;
        }
        while (*q != '\0' && std::strchr("hlLqjzZt", *q))
            ++q;
        char conv = *q;
        // The format ended inside a conversion, which is then shown as written: "50%" stays "50%".
        if (conv == '\0') {
            put(pct, static_cast<size_t>(q - pct));
            break;
        }
        ++q;
        char spec[64];
        size_t sl = static_cast<size_t>(q - pct);
        // A conversion that does not fit in spec with its NUL is copied as written.
        if (sl >= sizeof spec) {
            put(pct, sl);
            p = q;
            continue;
        }
        std::memcpy(spec, pct, sl);
        spec[sl] = '\0';
        if (conv == 'm') {
            // %m takes no argument but reads errno, so the value saved at the capture is put in
            // place for this call and the current one restored afterwards.
            int saved = errno;
            errno = err;
            int n = snprintf(out + len, size - len, spec, 0);
            errno = saved;
            // snprintf reports the length it wanted, not what it stored. With 10 bytes left and a
            // 25-character result, len grows by 9 and the tenth byte holds the NUL.
            if (n > 0)
                len += static_cast<size_t>(n) < size - len ? static_cast<size_t>(n) : size - 1 - len;
        } else if (conv == 'n') {
            ++next;  // stores nothing here
        } else if (next < nargs) {
            // Reached only while arguments remain; a conversion without one prints nothing.
            const LogFfdcArg& a = argv[next];
            const void* orig = origs ? origs[next] : nullptr;
            ++next;
            if (len + 1 < size && sl == 2 && conv == 's' && a.kind == LogFfdcArg::STR && a.v.s != nullptr) {
                // A plain %s reads only what fits: the formatter would measure
                // the whole text, and a reply shown here can be megabytes.
                put(a.v.s, strnlen(a.v.s, size - 1 - len));
            } else if (len + 1 < size) {
                int n = renderOne(out + len, size - len, spec, stars, nstars, a, orig, conv);
                if (n > 0)
                    len += static_cast<size_t>(n) < size - len ? static_cast<size_t>(n) : size - 1 - len;
            }
        }
        p = q;
    }
    if (size > 0)
        out[len] = '\0';
    return len;
}

// Whether the arguments of fmt can be kept as copies: a string printed with a
// precision may lack its NUL, and positional or %n/%p conversions are left
// to the formatter itself.
bool deferrableFormat(const char* fmt)
{
    for (const char* p = fmt; (p = std::strchr(p, '%')) != nullptr;) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        bool precision = false;
        while (*p != '\0' && std::strchr("-+ #0'I*", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '$')
            return false;
        if (*p == '.') {
            precision = true;
            ++p;
            while (*p == '*' || (*p >= '0' && *p <= '9'))
                ++p;
        }
        bool wide = false;
        for (; *p != '\0' && std::strchr("hlLqjzZt", *p); ++p)
            wide = wide || *p == 'l';
        char conv = *p;
        // A format that ends inside a conversion needs no argument for it, so it does not stand in
        // the way of deferring.
        if (conv == '\0')
            return true;
        ++p;
        // Wide strings and characters are refused as well, because pack copies text as plain bytes
        // up to a NUL.
        if (conv == 'n' || conv == 'p' || conv == 'S' || conv == 'C' || (conv == 's' && (precision || wide)))
            return false;
    }
    return true;
}

// Per thread, the answer of deferrableFormat for recent formats (call sites
// pass the same literal every time).
bool deferrable(const char* fmt)
{
    struct Entry {
        const char* fmt;
        bool ok;
    };
    // Indexed by address bits 3 to 8: 0x1008 shifted right by 3 is 513, which gives entry 1. A
    // colliding format replaces the entry. The key is the address and not the text, so a format
    // must not change while it stays at the same address.
    static thread_local Entry cache[64];
    Entry& e = cache[(reinterpret_cast<uintptr_t>(fmt) >> 3) & 63];
    if (e.fmt != fmt) {
        e.ok = deferrableFormat(fmt);
        e.fmt = fmt;
    }
    return e.ok;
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
        // The zeblog calls here return arrays that this constructor has to delete after copying.
        // Without a module the process name is used, and a fixed name if that is null.
        char* own = zeblog::processName();
        copyBounded(processname, own ? own : "ZELKqirv", sizeof processname);
        delete[] own;
    }
    copyBounded(ffdc_dir, logdir ? logdir : ".", sizeof ffdc_dir);
    // Serves as the creation time in a dump header when no line has been captured.
    FFDC_Time(lastlogtime, sizeof lastlogtime);
    char* host = zeblog::nodeName();
    copyBounded(hostname, host, sizeof hostname);
    delete[] host;
    char* info = zeblog::systemInfo();
    copyBounded(sysinfo, info, sizeof sysinfo);
    delete[] info;
    pthread_mutex_init(&_seq_lock, nullptr);
    pthread_mutex_init(&_reg_lock, nullptr);
}

FFDC::~FFDC()
{
    // Makes the ring pointers cached by threads stale before the rings are freed. A thread already
    // inside a capture still uses its pointer, so captures must have ended before this runs.
    g_ffdcGen.fetch_add(1, std::memory_order_acq_rel);
    for (FFDCBufPropT* b : RoleToBuf) {
        if (b == nullptr)
            continue;
        for (u32 i = 0; i < b->size; ++i)
            delete[] b->buffer[i].heap;
        delete[] b->buffer;
        pthread_mutex_destroy(&b->_rdwr_lock);
        delete b;
    }
    delete _hashtblp;
    pthread_mutex_destroy(&_seq_lock);
    pthread_mutex_destroy(&_reg_lock);
}

s32 FFDC::FFDC_Register(unsigned long tid, FFDCRoleT role, s32 numElem)
{
    if (!((role > FFDC_ROLE_MIN) && (role < FFDC_ROLE_MAX)))
        TAQAssert(const_cast<char*>("(role > FFDC_ROLE_MIN) && (role < FFDC_ROLE_MAX)"), const_cast<char*>(__FILE__),
                  __LINE__, nullptr);
    pthread_mutex_lock(&_reg_lock);
    s32 rc = 0;
    // Threads of one role share a ring. The first registration creates it and fixes its size; for
    // later ones numElem has no effect.
    if (RoleToBuf[role] == nullptr) {
        FFDCBufPropT* b = new (std::nothrow) FFDCBufPropT;
        // A ring has at least one slot, which the index arithmetic in _take_slot and the dump
        // depends on.
        u32 n = numElem > 0 ? static_cast<u32>(numElem) : 1u;
        // The parentheses value-initialise the slots; payload reads a slot's heap pointer before
        // anything has been stored there.
        FFDCSlot* slots = b != nullptr ? new (std::nothrow) FFDCSlot[n]() : nullptr;
        if (slots == nullptr) {
            delete b;
            zeblog::syslogText(SEV_INFO, "FFDC_Register: Could not allocate memory");
            pthread_mutex_unlock(&_reg_lock);
            return 1;
        }
        b->buffer = slots;
        b->size = n;
        b->next = 0;
        b->used = 0;
        pthread_mutex_init(&b->_rdwr_lock, nullptr);
        RoleToBuf[role] = b;
    }
    // The table is keyed by the low 32 bits of the thread id, as in unregistering and lookup.
    // Results 0 and 3 both count as success.
    s32 ins = _hashtblp->insert(static_cast<u32>(tid), RoleToBuf[role]);
    if (ins != 0 && ins != 3) {
        zeblog::syslogText(SEV_INFO, "FFDC_Register: Could not insert record in hashtable for thread-id %lu", tid);
        rc = 1;
    }
    // Bumped after the insert: a thread that sees the new count then also finds the new entry.
    g_ffdcGen.fetch_add(1, std::memory_order_acq_rel);
    pthread_mutex_unlock(&_reg_lock);
    return rc;
}

// Removes only the thread's binding. The ring and its lines stay in RoleToBuf and can still be
// dumped.
s32 FFDC::FFDC_Unregister(unsigned long tid)
{
    g_ffdcGen.fetch_add(1, std::memory_order_acq_rel);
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
    // Numbers start at 1 and run to 0xFFFFFFFD; the next increment gives 0xFFFFFFFE, which is
    // replaced by 0. One counter with its own lock serves the rings of all roles.
    if (_seqno > 0xFFFFFFFDu)
        _seqno = 0;
    u32 v = _seqno;
    pthread_mutex_unlock(&_seq_lock);
    return v;
}

FFDCBufPropT* FFDC::thread_buffer()
{
    // Read before the lookup, so that a registration made meanwhile leaves t_gen behind the
    // counter and the next call looks again.
    u32 gen = g_ffdcGen.load(std::memory_order_acquire);
    if (t_gen == gen && t_owner == this)
        return t_buf;
    void* found = nullptr;
    if (_hashtblp->inquire(static_cast<u32>(selfTid()), &found) != 0)
        found = nullptr;
    t_buf = static_cast<FFDCBufPropT*>(found);
    t_owner = this;
    t_gen = gen;
    return t_buf;
}

// The slot the next capture overwrites; called under the ring's lock. Its
// heap room stays for the new payload if that fills most of it: a ring of
// long request and reply lines would otherwise allocate and release one per
// capture.
FFDCSlot* FFDC::_take_slot(FFDCBufPropT* b)
{
    FFDCSlot* s = &b->buffer[b->next];
    s->on_heap = 0;
    // Should no payload room be found, the slot stays EMPTY and the dump passes over it.
    s->kind = FFDCSlot::EMPTY;
    // With 3 slots next runs 0, 1, 2, 0 while used stops at 3. From then on next is also the
    // oldest slot, which is how the dump finds its starting point.
    b->next = b->next + 1 == b->size ? 0 : b->next + 1;
    if (b->used < b->size)
        ++b->used;
    return s;
}

void FFDC::_stamp(FFDCSlot* s, u8 kind, s32 sev, bool dbg, s32 umi, s32 line)
{
    // has_src is not touched here: text and format captures set it themselves, and a LINE is
    // dumped without reading it.
    s->kind = kind;
    s->sev = sev;
    s->dbg = dbg ? 1 : 0;
    s->umi = umi;
    s->line = line;
    s->tid = static_cast<unsigned>(selfTid());
    s->has_seq = 0;
    s->nargs = 0;
    s->whop = s->filep = s->fmt = nullptr;
    std::memcpy(s->time, zeblog::localTimeText(time(nullptr)), sizeof s->time);
}

namespace {

// Room for n payload bytes: the slot's own, or the heap; nullptr when out of memory.
char* payload(FFDCSlot* s, size_t n)
{
    // The overwritten line's room is kept only for a line that fits and fills
    // most of it: a slot holds at most twice its own line.
    if (s->heap != nullptr && (n <= FFDC_SLOT_DATA || s->heap_room < n || s->heap_room / 2 > n)) {
        // Room of 3000 bytes, for instance, is reused by a heap line of 1500 to 3000 bytes, while
        // one of 1499 bytes releases it.
        delete[] s->heap;
        s->heap = nullptr;
        s->heap_room = 0;
    }
    if (n <= FFDC_SLOT_DATA)
        return s->data;
    if (s->heap == nullptr) {
        s->heap = new (std::nothrow) char[n];
        if (s->heap == nullptr)
            return nullptr;
        s->heap_room = static_cast<u32>(n);
    }
    // Tells renderSlot which of the two places holds the payload.
    s->on_heap = 1;
    return s->heap;
}

void failedCapture()
{
    zeblog::syslogText(SEV_INFO, "FFDC_Log: Unsuccessful attempt to write log");
}

}  // namespace

// Takes a finished line, which the dump writes out unchanged. Returns 1 if the calling thread has
// no ring.
s32 FFDC::FFDC_Log(const char* msgp, const char* local_timep)
{
    FFDCBufPropT* b = thread_buffer();
    if (b == nullptr)
        return 1;
    size_t n = std::strlen(msgp) + 1;
    pthread_mutex_lock(&b->_rdwr_lock);
    FFDCSlot* s = _take_slot(b);
    char* p = payload(s, n);
    if (p == nullptr) {
        failedCapture();
    } else {
        _stamp(s, FFDCSlot::LINE, 0, false, 0, 0);
        // Has to follow _stamp, which fills in the current time, so that the caller's time is the
        // one kept.
        copyBounded(s->time, local_timep, sizeof s->time);
        std::memcpy(p, msgp, n);
    }
    pthread_mutex_unlock(&b->_rdwr_lock);
    return 0;
}

s32 FFDC::FFDC_LogText(s32 sev, bool dbg, s32 umi, const char* whop, const char* filep, s32 line, const char* text)
{
    FFDCBufPropT* b = thread_buffer();
    if (b == nullptr)
        return 1;
    // The source position is kept only when both names are given.
    bool src = whop != nullptr && filep != nullptr;
    if (text == nullptr)
        text = "";
    size_t tl = strnlen(text, Log::FFDC_TEXT_BYTES - 1);
    size_t fl = src ? strnlen(filep, 4095) : 0;
    size_t wl = src ? strnlen(whop, 4095) : 0;
    // The payload is text, filep and whop, each with its NUL. For "ab", "x.c" and "f" that is 3 +
    // 4 + 2 = 9 bytes, with filep at offset 3 and whop at offset 7.
    size_t n = tl + 1 + (src ? fl + 1 + wl + 1 : 0);
    // Drawn before the ring is locked, so the two locks are not held together. Threads sharing a
    // ring may therefore store their numbers out of order.
    u32 seq = src && _print_seqno ? seqno() : 0;
    pthread_mutex_lock(&b->_rdwr_lock);
    FFDCSlot* s = _take_slot(b);
    char* p = payload(s, n);
    if (p == nullptr) {
        failedCapture();
    } else {
        _stamp(s, FFDCSlot::TEXT, sev, dbg, umi, line);
        std::memcpy(p, text, tl);
        p[tl] = '\0';
        if (src) {
            char* f = p + tl + 1;
            std::memcpy(f, filep, fl);
            f[fl] = '\0';
            char* w = f + fl + 1;
            std::memcpy(w, whop, wl);
            w[wl] = '\0';
            // These point into the slot's own payload, so the caller's strings may go away after
            // the call.
            s->filep = f;
            s->whop = w;
            s->has_src = 1;
            s->has_seq = _print_seqno;
            s->seq = seq;
        } else {
            s->has_src = 0;
        }
    }
    pthread_mutex_unlock(&b->_rdwr_lock);
    return 0;
}

s32 FFDC::FFDC_LogFormat(s32 tag, const char* whop, const char* filep, s32 line, const char* fmt,
                         const LogFfdcArg* argv, s32 nargs)
{
    FFDCBufPropT* b = thread_buffer();
    if (b == nullptr)
        return 1;
    // Saved before the locks and allocations below can change errno; a %m in the format shows this
    // value.
    int err = errno;
    size_t n = nargs <= kMaxDeferredArgs && deferrable(fmt) ? packedSize(argv, nargs, Log::FFDC_TEXT_BYTES) : 0;
    // n is 0 for too many arguments, a format that cannot be deferred or arguments that are too
    // large. A format without arguments also gives 0 but goes on below with an empty payload.
    if (n == 0 && nargs > 0) {
        // Too long to keep in parts: the text now, as a plain capture.
        char text[Log::FFDC_TEXT_BYTES];
        renderFormat(text, sizeof text, fmt, argv, nullptr, nargs, err);
        // The tag takes the place of the severity, and the category goes in the upper half of umi
        // with an id of 0.
        return FFDC_LogText(tag, true, LOG_CATEGORY << 16, whop, filep, line, text);
    }
    bool src = whop != nullptr && filep != nullptr;
    u32 seq = src && _print_seqno ? seqno() : 0;
    pthread_mutex_lock(&b->_rdwr_lock);
    FFDCSlot* s = _take_slot(b);
    char* p = payload(s, n);
    if (p == nullptr) {
        failedCapture();
    } else {
        _stamp(s, FFDCSlot::FORMAT, tag, true, LOG_CATEGORY << 16, line);
        pack(p, argv, nargs);
        s->nargs = nargs;
        s->err = err;
        // Only the pointers to fmt, whop and filep are kept, unlike in FFDC_LogText, so all three
        // must stay valid until the slot is overwritten or the ring is freed. String literals meet
        // this.
        s->fmt = fmt;
        s->whop = whop;
        s->filep = filep;
        s->has_src = src ? 1 : 0;
        s->has_seq = src ? _print_seqno : 0;
        s->seq = seq;
    }
    pthread_mutex_unlock(&b->_rdwr_lock);
    return 0;
}

namespace {

// The dump form of one captured line into buf (4096 bytes); its length.
size_t renderSlot(const FFDCSlot& s, char* buf, size_t size)
{
    const char* pl = s.on_heap ? s.heap : s.data;
    if (s.kind == FFDCSlot::LINE) {
        copyBounded(buf, pl, size);
        return std::strlen(buf);
    }
    char msg[Log::FFDC_TEXT_BYTES];
    const char* text = pl;
    if (s.kind == FFDCSlot::FORMAT) {
        // nargs fits these arrays because FFDC_LogFormat defers no more than kMaxDeferredArgs. The
        // strings in argv point into the slot, so the ring must not change until the text is made.
        LogFfdcArg argv[kMaxDeferredArgs];
        const void* origs[kMaxDeferredArgs];
        unpack(pl, argv, origs, s.nargs);
        renderFormat(msg, sizeof msg, s.fmt, argv, origs, s.nargs, s.err);
        text = msg;
    }
    // "%s [FFDC] [%u] %s %s [%d ]%s\n", then "\t%s:%s[%d][:%lu]\n".
    LineBuf lb(buf, size);
    lb.add(s.time).add(" [FFDC] [").num(s.tid).add("] ");
    const char* mnem = Log::mnemonic();
    lb.add(mnem ? mnem : "").add(' ').add(sevTextOf(s.sev, s.dbg != 0)).add(' ');
    // Debug lines are written without their umi.
    if (!s.dbg)
        lb.snum(s.umi).add(' ');
    lb.add(text).add('\n');
    if (s.has_src) {
        lb.add('\t').add(s.filep).add(':').add(s.whop).add('[').snum(s.line).add(']');
        if (s.has_seq)
            lb.add(':').num(s.seq);
        lb.add('\n');
    }
    return lb.len();
}

}  // namespace

// The time of the most recent captured line of any role; the creation time
// while nothing was captured.
void FFDC::_latest_time(char* out, size_t size) const
{
    const char* best = nullptr;
    for (const FFDCBufPropT* b : RoleToBuf) {
        if (b == nullptr || b->used == 0)
            continue;
        // The newest line is in the slot before next, which is the last slot when next has wrapped
        // to 0. Times are compared as text.
        const FFDCSlot& s = b->buffer[b->next == 0 ? b->size - 1 : b->next - 1];
        if (s.kind != FFDCSlot::EMPTY && (best == nullptr || std::strcmp(s.time, best) > 0))
            best = s.time;
    }
    copyBounded(out, best ? best : lastlogtime, size);
}

s32 FFDC::FFDC_DumpLogs(FFDCRoleT role, bool sig_recd)
{
    if (!((role > FFDC_ROLE_MIN) && (role <= FFDC_ROLE_MAX)))
        TAQAssert(const_cast<char*>("(role > FFDC_ROLE_MIN) && (role <= FFDC_ROLE_MAX)"),
                  const_cast<char*>(__FILE__), __LINE__, nullptr);
    s32 rc = 0;
    // FFDC_ROLE_MAX stands for all roles: those without a ring are skipped and the first failure
    // ends the loop. Asking for one role that has no ring is an error.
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
    // The name holds the role, pid and process name, so a repeated dump of a role replaces the
    // earlier file.
    snprintf(path, sizeof path, "%s/FFDC_%s_%d_%s.log", ffdc_dir, qirv_FFDCRoleName[role], pid, processname);
    // In a signal handler the interrupted thread may itself hold this lock, and waiting for it
    // would never end.
    if (!sig_recd)
        pthread_mutex_lock(&bufpropp->_rdwr_lock);
    s32 rc = 1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not open file %s", path);
    } else {
        char when[256];
        _latest_time(when, sizeof when);
        char header[2048];
        int hl = snprintf(header, sizeof header,
                          "#\n# Log File Name:     %s\n# System:       %s\n# SysInfo:      %s\n# Created:      %s\n#\n",
                          path, hostname, sysinfo, when);
        // If the header was cut, snprintf's result is larger than what the buffer holds, so the
        // count written is limited to 2047 bytes.
        bool ok = writeAll(fd, header, static_cast<size_t>(hl < static_cast<int>(sizeof header) ? hl : sizeof header - 1));
        // Lines are written oldest first. A ring not yet full starts at slot 0; a full one starts
        // at next. After 6 captures in 4 slots next is 2 and the order is 2, 3, 0, 1.
        u32 first = bufpropp->used < bufpropp->size ? 0 : bufpropp->next;
        char line[4096];
        for (u32 i = 0; ok && i < bufpropp->used; ++i) {
            const FFDCSlot& s = bufpropp->buffer[(first + i) % bufpropp->size];
            if (s.kind == FFDCSlot::EMPTY)
                continue;
            size_t n = renderSlot(s, line, sizeof line);
            if (n > 0)
                ok = writeAll(fd, line, n);
        }
        if (!ok) {
            zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not write to file %s, errno = %d", path, errno);
            ::close(fd);
        } else if (fsync(fd) != 0 && errno != EINVAL) {
            zeblog::syslogText(SEV_INFO, "FFDC_DumpLogToFile: Could not flush file %s, errno = %d", path, errno);
            ::close(fd);
        } else {
            ::close(fd);
            // The mode given to open applies only when it creates the file, so a file that already
            // existed gets its permissions here.
            rc = chmod(path, 0600) == 0 ? 0 : 1;
        }
    }
    if (!sig_recd)
        pthread_mutex_unlock(&bufpropp->_rdwr_lock);
    return rc;
}

s32 Log::register_for_ffdc(FFDCRoleT role, const char* module, const char* logdir, bool print_seqno)
{
    // Only the call that creates the instance uses module, logdir and print_seqno; later calls
    // just register the thread.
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
    // 0 is also returned when there is nothing to dump from, so it does not prove that a file was
    // written.
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return 0;
    return _ffdc_instance->FFDC_DumpLogs(role, sig_handler);
}

void Log::ffdc_destroy_instance()
{
    delete _ffdc_instance;
    // Later captures see the null and return, and a new registration can create another instance.
    _ffdc_instance = nullptr;
}

void Log::write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                     const char* msgp)
{
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return;
    // cat goes in the upper 16 bits of umi and id in the lower: 2 and 5 give 0x20005. An id above
    // 0xFFFF would run into the category.
    _ffdc_instance->FFDC_LogText(sev, (flags & LOG_DEBUG_LINE) != 0,
                                 static_cast<s32>((static_cast<u32>(cat) << 16) | static_cast<u32>(id)), whop, filep,
                                 line, msgp);
}

void Log::write_ffdc_deferred(s32 tag, const char* whop, const char* filep, s32 line, const char* fmtp,
                              const LogFfdcArg* argv, s32 nargs)
{
    if (!_enable_ffdc || _ffdc_instance == nullptr)
        return;
    _ffdc_instance->FFDC_LogFormat(tag, whop, filep, line, fmtp, argv, nargs);
}

void Log::write_ffdc_dbg(s32 tag, const char* whop, const char* filep, s32 line, const char* fmtp, ...)
{
    // The ring is looked up before formatting, so a thread without one does not pay for building
    // the text.
    if (!_enable_ffdc || _ffdc_instance == nullptr || _ffdc_instance->thread_buffer() == nullptr)
        return;
    char text[FFDC_TEXT_BYTES];
    va_list ap;
    va_start(ap, fmtp);
    vsnprintf(text, sizeof text, fmtp, ap);
    va_end(ap);
    write_ffdc(tag, whop, filep, line, LOG_DEBUG_LINE, LOG_CATEGORY, 0, text);
}

void Log::write_ffdc(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                     MsgStruct* msgp)
{
    // Only the MSGID_TEXT element is captured. A null message, or one where that element is absent
    // or not a string, leaves no line.
    MsgElem* e = msgp ? msgp->find(MSGID_TEXT) : nullptr;
    if (e == nullptr || e->gettype() != VTYPE_STR)
        return;
    write_ffdc(sev, whop, filep, line, flags, cat, id, e->getstr());
}
