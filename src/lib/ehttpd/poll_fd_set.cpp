/*
 * Hands out numbered slots for descriptors and reports which are ready, with epoll doing the
 * waiting. Taking a slot pops it from a free chain, records its descriptor in fds and registers it
 * with the kernel, at once or at the next wait; putting it back undoes this. A wait copies the
 * kernel's events into revents, where the readiness checks read them. All of it works on one
 * process-wide set without locks, and init_poll_fd_set must create that set before the first wait.
 */
#include "poll_fd_set.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

poll_fd_set* the_set = nullptr;

// Forks of this process; a child holds the descriptors open at its fork
// until it execs or ends.
std::atomic<unsigned long> fork_count{0};

// Runs in the parent just before each fork, so a slot taken earlier no longer matches the count
// afterwards, in parent and child alike.
void count_fork() { fork_count.fetch_add(1, std::memory_order_relaxed); }

bool in_set(int slot) { return the_set != nullptr && slot >= 0 && slot < the_set->size; }

// Keeps the kernel's copy of a slot in step with fds[slot].
void watch(int slot, int op)
{
    if (op == EPOLL_CTL_ADD)
        the_set->watched[slot] = true;
    epoll_event ev{};
    ev.events = (uint32_t)the_set->fds[slot].events;  // POLLIN/POLLOUT equal EPOLLIN/EPOLLOUT
    // The low half carries the slot and the high half its generation: slot 5 in generation 3 gives
    // 0x0000000300000005, which poll_wait takes apart again.
    ev.data.u64 = (uint64_t)(uint32_t)slot | (uint64_t)the_set->gen[slot] << 32;
    ::epoll_ctl(the_set->epfd, op, the_set->fds[slot].fd, &ev);
}

// Makes no system call when nothing changes. A slot still waiting to be registered has only its
// record changed, and watch sends the latest events when it adds the slot.
void set_events(int slot, short events)
{
    pollfd& p = the_set->fds[slot];
    if (p.events == events)
        return;
    p.events = events;
    if (p.fd >= 0 && the_set->watched[slot])
        watch(slot, EPOLL_CTL_MOD);
}

// Chains slots [from, to) as free, in order, ending the chain with -1.
void chain_free(int from, int to)
{
    for (int i = from; i < to; ++i) {
        the_set->fds[i].fd = -1;
        the_set->fds[i].events = 0;
        the_set->fds[i].revents = 0;
        the_set->fdmap[i] = i + 1 < to ? i + 1 : -1;
    }
}

template <class T>
bool grow(T*& array, int size)
{
    T* grown = static_cast<T*>(std::realloc(array, sizeof(T) * (size_t)size));
    if (grown == nullptr)
        return false;
    array = grown;
    return true;
}

// Called when the free chain is empty, so the chain can simply start again at the first new slot:
// growing from 32 to 64, it runs from 32 to 63. The arrays may move, so a pointer into them must
// not be kept while a slot is taken.
bool grow_slots()
{
    poll_fd_set* s = the_set;
    int size = s->size + POLL_SET_STEP;
    // If one array cannot grow, those before it are merely longer than size says, and the set goes
    // on at its old size.
    if (!grow(s->fds, size) || !grow(s->fdmap, size) || !grow(s->ready, size) || !grow(s->gen, size) ||
        !grow(s->forks, size) || !grow(s->watched, size))
        return false;
    for (int i = s->size; i < size; ++i) {
        s->gen[i] = 0;
        s->watched[i] = false;
    }
    chain_free(s->size, size);
    s->lastempty = s->size;
    s->size = size;
    return true;
}

void clear_lp(int from, int to)
{
    for (int i = from; i < to; ++i) {
        the_set->lp[i].pos = -1;
        the_set->lp[i].l = nullptr;
    }
}

void release_set()
{
    if (the_set == nullptr)
        return;
    ::close(the_set->epfd);
    std::free(the_set->fds);
    std::free(the_set->fdmap);
    std::free(the_set->lp);
    std::free(the_set->ready);
    std::free(the_set->gen);
    std::free(the_set->forks);
    std::free(the_set->watched);
    std::free(the_set->later);
    std::free(the_set);
    the_set = nullptr;
}

}  // namespace

void init_poll_fd_set()
{
    // The static's initializer runs once, so a second init does not register the handler again and
    // count each fork twice.
    static bool counting = ::pthread_atfork(count_fork, nullptr, nullptr) == 0;
    (void)counting;
    release_set();
    // The zeroed memory leaves later null with no room, which is where get_poll_index_later starts
    // growing it.
    the_set = static_cast<poll_fd_set*>(std::calloc(1, sizeof(poll_fd_set)));
    if (the_set == nullptr)
        std::abort();
    the_set->fds = static_cast<pollfd*>(std::malloc(sizeof(pollfd) * POLL_SET_STEP));
    the_set->fdmap = static_cast<int*>(std::malloc(sizeof(int) * POLL_SET_STEP));
    the_set->ready = static_cast<int*>(std::malloc(sizeof(int) * POLL_SET_STEP));
    the_set->lp = static_cast<lpair*>(std::malloc(sizeof(lpair) * 4));
    the_set->gen = static_cast<unsigned*>(std::calloc(POLL_SET_STEP, sizeof(unsigned)));
    the_set->forks = static_cast<unsigned long*>(std::malloc(sizeof(unsigned long) * POLL_SET_STEP));
    the_set->watched = static_cast<bool*>(std::calloc(POLL_SET_STEP, sizeof(bool)));
    the_set->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (the_set->fds == nullptr || the_set->fdmap == nullptr || the_set->ready == nullptr ||
        the_set->lp == nullptr || the_set->gen == nullptr || the_set->forks == nullptr ||
        the_set->watched == nullptr || the_set->epfd < 0)
        std::abort();
    the_set->size = POLL_SET_STEP;
    the_set->lpsize = 4;
    chain_free(0, POLL_SET_STEP);
    clear_lp(0, 4);
    the_set->lastempty = 0;
    the_set->count = 0;
    the_set->nready = 0;
}

poll_fd_set* get_poll_fd_set() { return the_set; }

namespace {

int take_slot(int fd)
{
    if (the_set == nullptr)
        return -1;
    if (the_set->lastempty == -1 && (the_set->size >= POLL_SET_MAX || !grow_slots()))
        return -1;
    int slot = the_set->lastempty;
    the_set->lastempty = the_set->fdmap[slot];
    the_set->fds[slot].fd = fd;
    the_set->fds[slot].events = POLLIN;
    the_set->fds[slot].revents = 0;
    // The new number makes a late report of the slot's former registration fail the comparison in
    // poll_wait.
    the_set->gen[slot]++;
    // A child forked from now on holds the descriptor as well.
    the_set->forks[slot] = fork_count.load(std::memory_order_relaxed);
    the_set->watched[slot] = false;
    // With count 10, slots 6 to 9 free and slot 5 held, taking slot 3 lowers count to 6.
    if (slot < the_set->count) {
        // Trailing free slots need not be polled.
        while (the_set->count > 0 && the_set->fds[the_set->count - 1].fd == -1)
            the_set->count--;
    } else {
        the_set->count = slot + 1;
    }
    return slot;
}

// The slots taken for later join the kernel's set, those still held.
void watch_later_slots()
{
    poll_fd_set* s = the_set;
    for (int i = 0; i < s->nlater; ++i) {
        int slot = s->later[i];
        // A slot put back since is skipped. One taken twice before the wait can be listed twice,
        // and the watched test keeps the second entry from adding it again.
        if (s->fds[slot].fd >= 0 && !s->watched[slot])
            watch(slot, EPOLL_CTL_ADD);
    }
    s->nlater = 0;
}

}  // namespace

int get_poll_index(int fd)
{
    int slot = take_slot(fd);
    if (slot >= 0)
        watch(slot, EPOLL_CTL_ADD);
    return slot;
}

int get_poll_index_later(int fd)
{
    if (the_set != nullptr && the_set->nlater == the_set->later_room) {
        int room = the_set->later_room * 2 + 64;
        int* grown = static_cast<int*>(std::realloc(the_set->later, sizeof(int) * (size_t)room));
        if (grown == nullptr)
            return get_poll_index(fd);
        the_set->later = grown;
        the_set->later_room = room;
    }
    int slot = take_slot(fd);
    if (slot >= 0)
        the_set->later[the_set->nlater++] = slot;
    return slot;
}

namespace {

void free_slot(int slot, bool closing)
{
    if (!in_set(slot)) {
        std::fprintf(stderr, "Trying to free invalid poll index = %d\n", slot);
        return;
    }
    pollfd& p = the_set->fds[slot];
    // Once the descriptor is closed, the kernel drops it from the set by
    // itself, when no other process holds it.
    bool shared = the_set->forks[slot] != fork_count.load(std::memory_order_relaxed);
    if (p.fd >= 0 && the_set->watched[slot] && (!closing || shared)) {
        epoll_event ev{};
        ::epoll_ctl(the_set->epfd, EPOLL_CTL_DEL, p.fd, &ev);  // fails harmlessly once the fd is closed
    }
    p.fd = -1;
    p.events = 0;
    p.revents = 0;
    the_set->watched[slot] = false;
    the_set->fdmap[slot] = the_set->lastempty;
    the_set->lastempty = slot;
}

}  // namespace

void put_poll_index(int slot) { free_slot(slot, false); }

void put_poll_index_to_close(int slot) { free_slot(slot, true); }

// Keeps the revents of the last wait, while poll_r and poll_reset clear them, so readiness already
// reported still counts.
void poll_rw(int slot)
{
    if (in_set(slot))
        set_events(slot, POLLIN | POLLOUT);
}

void poll_r(int slot)
{
    if (in_set(slot)) {
        set_events(slot, POLLIN);
        the_set->fds[slot].revents = 0;
    }
}

// The slot stays registered but asks for no events; the kernel still reports errors and hang-ups
// on it.
void poll_reset(int slot)
{
    if (in_set(slot)) {
        set_events(slot, 0);
        the_set->fds[slot].revents = 0;
    }
}

// An error or hang-up counts as ready in both directions, so a caller waiting for either one
// notices it.
static int ready(int slot, short bit)
{
    if (!in_set(slot))
        return 0;
    return (the_set->fds[slot].revents & (bit | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
}

int sock_ready_r(int slot) { return ready(slot, POLLIN); }
int sock_ready_w(int slot) { return ready(slot, POLLOUT); }

// Fills the first free entry, so the used ones stay together at the front: the listener walk in
// ehttpd_poll stops at the first pos of -1.
void set_lp_poll_position(int slot, listener* l)
{
    if (the_set == nullptr)
        return;
    for (int i = 0; i < the_set->lpsize; ++i)
        if (the_set->lp[i].pos == -1) {
            the_set->lp[i].pos = slot;
            the_set->lp[i].l = l;
            return;
        }
    int size = the_set->lpsize + 4;
    lpair* lp = static_cast<lpair*>(std::realloc(the_set->lp, sizeof(lpair) * size));
    if (lp == nullptr)
        std::abort();
    the_set->lp = lp;
    clear_lp(the_set->lpsize, size);
    the_set->lp[the_set->lpsize].pos = slot;
    the_set->lp[the_set->lpsize].l = l;
    the_set->lpsize = size;
}

int poll_wait(int milliseconds)
{
    poll_fd_set* s = the_set;
    watch_later_slots();
    // Only slots of the last report can carry events, so the others need no clearing.
    for (int i = 0; i < s->nready; ++i)
        s->fds[s->ready[i]].revents = 0;
    s->nready = 0;
    // Room for every slot: one wait reports all that is ready.
    static epoll_event* events = nullptr;
    static int room = 0;
    if (room < s->size) {
        epoll_event* grown = static_cast<epoll_event*>(std::realloc(events, sizeof(epoll_event) * s->size));
        if (grown == nullptr)
            return -1;
        events = grown;
        room = s->size;
    }
    int n = ::epoll_wait(s->epfd, events, room, milliseconds);
    for (int i = 0; i < n; ++i) {
        int slot = (int)(uint32_t)events[i].data.u64;
        if (!in_set(slot) || s->fds[slot].fd < 0 || s->gen[slot] != (unsigned)(events[i].data.u64 >> 32))
            continue;
        s->fds[slot].revents = (short)(events[i].events & (POLLIN | POLLOUT | POLLERR | POLLHUP));
        s->ready[s->nready++] = slot;
    }
    // Dropped reports are not counted, so the result can be 0 before the time is up. A failed wait
    // skips the loop and leaves no slot ready.
    return n < 0 ? -1 : s->nready;
}

// The array belongs to the set: the next wait overwrites it, and taking a slot may move it when
// the set grows, so the pointer lasts only until then.
const int* poll_ready_slots(int* n)
{
    *n = the_set != nullptr ? the_set->nready : 0;
    return the_set != nullptr ? the_set->ready : nullptr;
}
