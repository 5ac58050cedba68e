// Listening ports and the poll pass that serves listeners and connections.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ehttpd_internal.h"
#include "poll_fd_set.h"

struct listener {
    llhead link;
    ehttpd_ctx* ctx;
    int is_ssl;
    int is_unsecure;
};

namespace {

llhead listeners = {&listeners, &listeners};

int set_non_blocking_mode(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    return 0;
}

void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

int open_listening_port(int port)
{
    int error = 0;
    int id = v6listen(port, 128, &error);
    bool ok = id >= 0;
    for (int type : {V6_SOCK_IPV4, V6_SOCK_IPV6}) {
        int s = ok ? v6getsocket(id, type) : -1;
        if (s >= 0 && set_non_blocking_mode(s) != 0) {
            ok = false;
            error = errno;
        }
        if (s >= 0)
            set_close_on_exec(s);
    }
    if (ok)
        return id;
    if (id >= 0)
        v6close(id);
    elog(E_LOG, nullptr, "open_listening_port(%d): %s", port, std::strerror(error != 0 ? error : errno));
    return -1;
}

int ehttpd_listen(ehttpd_ctx* ctx, int port, int is_ssl, int is_unsecure)
{
    int id = open_listening_port(port);
    if (id < 0)
        elog(E_FATAL, nullptr, "cannot open port %d", port);
    listener* l = static_cast<listener*>(std::calloc(1, sizeof(listener)));
    if (l == nullptr) {
        v6close(id);
        elog(E_FATAL, nullptr, "cannot allocate listener");
    }
    l->ctx = ctx;
    l->is_ssl = 0;
    l->is_unsecure = is_unsecure;
    (void)is_ssl;
    for (int type : {V6_SOCK_IPV4, V6_SOCK_IPV6}) {
        int s = v6getsocket(id, type);
        if (s < 0)
            continue;
        int slot = get_poll_index(s);
        set_lp_poll_position(slot, l);
    }
    ll_add_tail(&listeners, &l->link);
    return id;
}

}  // namespace

void open_listening_ports(ehttpd_ctx* ctx)
{
    init_poll_fd_set();
    reserve_spare_descriptor();
    const char* p = ctx->ports != nullptr ? ctx->ports : "";
    while (*p != '\0' && *p != ',') {
        const char* end = std::strchr(p, ',');
        if (end == nullptr)
            end = p + std::strlen(p);
        int port = std::atoi(p);
        char last = end > p ? end[-1] : '\0';
        ehttpd_listen(ctx, port, 0, last == 'u' ? 1 : 0);
        p = end;
        while (*p == ' ' || *p == ',')
            ++p;
    }
}

namespace {

// A listener whose pending connection can be neither taken nor refused (no
// descriptor, no spare, nothing to close for room) is left out of the wait
// until a connection closes or for MUTE_MS at most: watched, it would end
// every wait at once.
const long MUTE_MS = 100;
bool muted = false;
long muted_until_ms;
int muted_nconns;

long monotonic_ms()
{
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Watches the muted listeners again when their moment is over; the wait's
// bound otherwise.
int unmute_listeners(ehttpd_ctx* ctx, int milliseconds)
{
    long left = muted_until_ms - monotonic_ms();
    if (left > 0 && ctx->nconns >= muted_nconns)
        return milliseconds < 0 || milliseconds > left ? (int)left : milliseconds;
    muted = false;
    poll_fd_set* set = get_poll_fd_set();
    for (int i = 0; i < set->lpsize && set->lp[i].pos != -1; ++i)
        poll_r(set->lp[i].pos);
    return milliseconds;
}

}  // namespace

int ehttpd_poll(ehttpd_ctx* ctx, int milliseconds)
{
    if (muted)
        milliseconds = unmute_listeners(ctx, milliseconds);
    int n = poll_wait(milliseconds);
    if (n < 0)
        return n;
    // The second of this pass, after the wait: a check done once a second
    // (an access file's status) must not go by a second long past.
    current_time = ::time(nullptr);
    poll_fd_set* set = get_poll_fd_set();
    for (int i = 0; i < set->lpsize && set->lp[i].pos != -1; ++i) {
        const pollfd& p = set->fds[set->lp[i].pos];
        if ((p.revents & (POLLIN | POLLOUT)) != 0 &&
            !accept_connections(set->lp[i].l->ctx, p.fd, set->lp[i].l->is_ssl, set->lp[i].l->is_unsecure)) {
            poll_reset(set->lp[i].pos);
            if (!muted) {
                muted = true;
                muted_until_ms = monotonic_ms() + MUTE_MS;
                muted_nconns = ctx->nconns;
            }
        }
    }
    advance_connections(ctx);
    flush_access_log(ctx);
    return n;
}
