#include "poll_fd_set.h"

#include <cstdio>
#include <cstdlib>

namespace {

poll_fd_set* the_set = nullptr;

bool in_set(int slot) { return the_set != nullptr && slot >= 0 && slot < the_set->size; }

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

bool grow_slots()
{
    int size = the_set->size + POLL_SET_STEP;
    pollfd* fds = static_cast<pollfd*>(std::realloc(the_set->fds, sizeof(pollfd) * size));
    if (fds == nullptr)
        return false;
    the_set->fds = fds;
    int* map = static_cast<int*>(std::realloc(the_set->fdmap, sizeof(int) * size));
    if (map == nullptr)
        return false;
    the_set->fdmap = map;
    chain_free(the_set->size, size);
    the_set->lastempty = the_set->size;
    the_set->size = size;
    return true;
}

void clear_lp(int from, int to)
{
    for (int i = from; i < to; ++i) {
        the_set->lp[i].pos = -1;
        the_set->lp[i].l = nullptr;
    }
}

}  // namespace

void init_poll_fd_set()
{
    if (the_set != nullptr) {
        std::free(the_set->fds);
        std::free(the_set->fdmap);
        std::free(the_set->lp);
        std::free(the_set);
    }
    the_set = static_cast<poll_fd_set*>(std::calloc(1, sizeof(poll_fd_set)));
    if (the_set == nullptr)
        std::abort();
    the_set->fds = static_cast<pollfd*>(std::malloc(sizeof(pollfd) * POLL_SET_STEP));
    the_set->fdmap = static_cast<int*>(std::malloc(sizeof(int) * POLL_SET_STEP));
    the_set->lp = static_cast<lpair*>(std::malloc(sizeof(lpair) * 4));
    if (the_set->fds == nullptr || the_set->fdmap == nullptr || the_set->lp == nullptr)
        std::abort();
    the_set->size = POLL_SET_STEP;
    the_set->lpsize = 4;
    chain_free(0, POLL_SET_STEP);
    clear_lp(0, 4);
    the_set->lastempty = 0;
    the_set->count = 0;
}

poll_fd_set* get_poll_fd_set() { return the_set; }

int get_poll_index(int fd)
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
    if (slot < the_set->count) {
        // Trailing free slots need not be polled.
        while (the_set->count > 0 && the_set->fds[the_set->count - 1].fd == -1)
            the_set->count--;
    } else {
        the_set->count = slot + 1;
    }
    return slot;
}

void put_poll_index(int slot)
{
    if (!in_set(slot)) {
        std::fprintf(stderr, "Trying to free invalid poll index = %d\n", slot);
        return;
    }
    the_set->fds[slot].fd = -1;
    the_set->fds[slot].events = 0;
    the_set->fds[slot].revents = 0;
    the_set->fdmap[slot] = the_set->lastempty;
    the_set->lastempty = slot;
}

void poll_rw(int slot)
{
    if (in_set(slot))
        the_set->fds[slot].events = POLLIN | POLLOUT;
}

void poll_r(int slot)
{
    if (in_set(slot)) {
        the_set->fds[slot].events = POLLIN;
        the_set->fds[slot].revents = 0;
    }
}

void poll_reset(int slot)
{
    if (in_set(slot)) {
        the_set->fds[slot].events = 0;
        the_set->fds[slot].revents = 0;
    }
}

static int ready(int slot, short bit)
{
    if (!in_set(slot))
        return 0;
    return (the_set->fds[slot].revents & (bit | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
}

int sock_ready_r(int slot) { return ready(slot, POLLIN); }
int sock_ready_w(int slot) { return ready(slot, POLLOUT); }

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
