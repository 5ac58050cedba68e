#include "ssltap.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>

namespace {

BIO_METHOD* g_method = nullptr;
std::once_flag g_once;

// Records written while held are gathered and go out in one write; past
// this size they go out at once, as a corked socket would send them.
constexpr size_t kHeldLimit = 16384;

struct Tap {
    ssltap_state_t state{};
    bool holding = false;
    bool failed = false;   // gathered records could not be sent: the stream is broken
    std::string held;
    long long deadline_ms = 0;   // monotonic; 0: waits are the socket's own
    bool timed_out = false;
};

Tap* tap_of(BIO* b)
{
    return static_cast<Tap*>(BIO_get_data(b));
}

long long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The socket under a bounded tap, or -1 when its waits are not bounded.
// One read of a blocking socket ends at the next byte, and the SSL library
// reads on until its record is whole: bytes dripping in within the
// socket's receive time-out would hold it without end.
int bounded_fd(BIO* next, const Tap* t)
{
    int fd = -1;
    if (t->deadline_ms == 0 || !next || BIO_get_fd(next, &fd) <= 0)
        return -1;
    return fd;
}

// Waits until the socket is ready for events within the deadline; false
// with errno ETIMEDOUT (for good) once the deadline has passed.
bool wait_ready(int fd, Tap* t, short events)
{
    while (!t->timed_out) {
        const long long left = t->deadline_ms - monotonic_ms();
        if (left <= 0) {
            t->timed_out = true;
            break;
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, left < INT_MAX ? int(left) : INT_MAX);
        if (r > 0 || (r < 0 && errno != EINTR))
            return true;   // ready, or failing: the I/O itself tells which
    }
    errno = ETIMEDOUT;
    return false;
}

// One read from the socket under the tap; within the bound when it has one.
int read_next(BIO* next, Tap* t, char* data, int len)
{
    const int fd = bounded_fd(next, t);
    if (fd >= 0 && !wait_ready(fd, t, POLLIN))
        return -1;
    return BIO_read(next, data, len);
}

// One write to the socket under the tap. Under a bound it does not block:
// a blocking send waits until all of it fits, however slowly the peer reads.
int write_next(BIO* next, Tap* t, const char* data, int len)
{
    const int fd = bounded_fd(next, t);
    if (fd < 0)
        return BIO_write(next, data, len);
    for (;;) {
        if (!wait_ready(fd, t, POLLOUT))
            return -1;
        const ssize_t n = send(fd, data, size_t(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return int(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
}

// Writes out what was gathered; false (and the tap failed) when it could not.
bool send_held(BIO* b, Tap* t)
{
    BIO* next = BIO_next(b);
    size_t done = 0;
    while (done < t->held.size()) {
        size_t left = t->held.size() - done;
        errno = 0;
        int n = next ? write_next(next, t, t->held.data() + done, int(left < kHeldLimit ? left : kHeldLimit)) : 0;
        if (n <= 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            t->held.clear();
            t->failed = true;
            return false;
        }
        done += size_t(n);
    }
    t->held.clear();
    return true;
}

void keep_tail(ssltap_dir_t* d, const unsigned char* p, int n)
{
    if (n >= 16) {
        memcpy(d->tail, p + n - 16, 16);
        return;
    }
    memmove(d->tail, d->tail + n, size_t(16 - n));
    memcpy(d->tail + 16 - n, p, size_t(n));
}

void record_done(ssltap_dir_t* d)
{
    const int type = d->header[0];
    if (d->ccs_seen) {
        ++d->seq;
        memcpy(d->last_block, d->tail, 16);
        d->last_block_set = 1;
        memcpy(d->last_lead, d->lead, 8);
        d->last_lead_set = d->lead_got == 8;
        if (type == 22)
            ++d->handshakes_after;   // more than the Finished: renegotiation
    }
    if (type == 20) {
        if (d->ccs_seen)
            d->renegotiated = 1;
        d->ccs_seen = 1;
        d->seq = 0;
        d->handshakes_after = 0;
        d->last_block_set = 0;
        d->last_lead_set = 0;
    }
}

void keep_lead(ssltap_dir_t* d, const unsigned char* p, int n)
{
    const int take = 8 - d->lead_got < n ? 8 - d->lead_got : n;
    memcpy(d->lead + d->lead_got, p, size_t(take));
    d->lead_got += take;
}

int tap_write(BIO* b, const char* data, int len)
{
    BIO* next = BIO_next(b);
    Tap* t = tap_of(b);
    BIO_clear_retry_flags(b);
    if (!next)
        return 0;
    if (t->failed || t->timed_out) {
        errno = t->timed_out ? ETIMEDOUT : ECONNRESET;
        return -1;
    }
    if (t->holding && len > 0) {
        t->held.append(data, size_t(len));
        ssltap_follow(&t->state.out, reinterpret_cast<const unsigned char*>(data), len, &t->state.broken);
        if (t->held.size() >= kHeldLimit && !send_held(b, t))
            return -1;
        return len;
    }
    int n = write_next(next, t, data, len);
    BIO_copy_next_retry(b);
    if (n > 0)
        ssltap_follow(&t->state.out, reinterpret_cast<const unsigned char*>(data), n, &t->state.broken);
    return n;
}

int tap_read(BIO* b, char* data, int len)
{
    BIO* next = BIO_next(b);
    Tap* t = tap_of(b);
    BIO_clear_retry_flags(b);
    if (!next)
        return 0;
    if (t->failed || t->timed_out) {
        errno = t->timed_out ? ETIMEDOUT : ECONNRESET;
        return -1;
    }
    // A reply cannot come to records still gathered.
    if (!t->held.empty() && !send_held(b, t))
        return -1;
    int n = read_next(next, t, data, len);
    BIO_copy_next_retry(b);
    if (n > 0)
        ssltap_follow(&t->state.in, reinterpret_cast<const unsigned char*>(data), n, &t->state.broken);
    return n;
}

long tap_ctrl(BIO* b, int cmd, long num, void* ptr)
{
    BIO* next = BIO_next(b);
    if (!next)
        return 0;
    Tap* t = tap_of(b);
    if (cmd == BIO_CTRL_FLUSH && !t->held.empty() && !send_held(b, t))
        return 0;
    long r = BIO_ctrl(next, cmd, num, ptr);
    if (cmd == BIO_CTRL_WPENDING && r >= 0)
        r += long(t->held.size());
    if (cmd == BIO_CTRL_FLUSH) {
        BIO_clear_retry_flags(b);
        BIO_copy_next_retry(b);
    }
    return r;
}

int tap_create(BIO* b)
{
    auto* t = new (std::nothrow) Tap();
    if (!t)
        return 0;
    BIO_set_data(b, t);
    BIO_set_init(b, 1);
    return 1;
}

int tap_destroy(BIO* b)
{
    delete tap_of(b);
    BIO_set_data(b, nullptr);
    return 1;
}

void make_method()
{
    int type = BIO_get_new_index() | BIO_TYPE_FILTER;
    BIO_METHOD* m = BIO_meth_new(type, "zelkat record tap");
    BIO_meth_set_write(m, tap_write);
    BIO_meth_set_read(m, tap_read);
    BIO_meth_set_ctrl(m, tap_ctrl);
    BIO_meth_set_create(m, tap_create);
    BIO_meth_set_destroy(m, tap_destroy);
    g_method = m;
}

// The method goes when the library is unmapped; the SSL library stays.
__attribute__((destructor)) void free_method()
{
    BIO_meth_free(g_method);
    g_method = nullptr;
}

} // namespace

extern "C" {

void ssltap_follow(ssltap_dir_t* d, const unsigned char* p, int len, int* broken)
{
    while (len > 0) {
        if (d->header_got < 5) {
            int n = 5 - d->header_got < len ? 5 - d->header_got : len;
            memcpy(d->header + d->header_got, p, size_t(n));
            d->header_got += n;
            p += n;
            len -= n;
            if (d->header_got == 5) {
                d->body_left = (d->header[3] << 8) | d->header[4];
                d->lead_got = 0;
                if (d->header[0] < 20 || d->header[0] > 24 || d->header[1] != 3)
                    *broken = 1;
                if (d->body_left == 0) {
                    memset(d->tail, 0, 16);
                    record_done(d);
                    d->header_got = 0;
                }
            }
            continue;
        }
        int n = d->body_left < len ? d->body_left : len;
        keep_tail(d, p, n);
        keep_lead(d, p, n);
        d->body_left -= n;
        p += n;
        len -= n;
        if (d->body_left == 0) {
            record_done(d);
            d->header_got = 0;
        }
    }
}

BIO* ssltap_new(void)
{
    std::call_once(g_once, make_method);
    return g_method ? BIO_new(g_method) : nullptr;
}

void ssltap_set_next(BIO* tap, BIO* next)
{
    BIO* below = BIO_pop(tap);   // unlinks the tap and hands back what was under it
    if (below)
        BIO_free_all(below);
    if (next)
        BIO_push(tap, next);
}

ssltap_state_t* ssltap_state(BIO* tap)
{
    return tap ? &tap_of(tap)->state : nullptr;
}

void ssltap_hold(BIO* tap)
{
    if (tap)
        tap_of(tap)->holding = true;
}

void ssltap_set_wait_bound(BIO* tap, int seconds)
{
    if (tap)
        tap_of(tap)->deadline_ms = seconds > 0 ? monotonic_ms() + (long long)seconds * 1000 : 0;
}

int ssltap_timed_out(BIO* tap)
{
    return tap && tap_of(tap)->timed_out ? 1 : 0;
}

int ssltap_release(BIO* tap)
{
    if (!tap)
        return 0;
    Tap* t = tap_of(tap);
    t->holding = false;
    return !t->failed && send_held(tap, t) ? 1 : 0;
}

} // extern "C"
