// The process's one poll set: slots shared by the web server's listeners and
// connections and by the daemon's outgoing HTTP clients, so that one system
// poll per main-loop pass serves them all. Main thread only.
#pragma once

#include <poll.h>

struct listener;

// A slot holding a listening socket, with its listener; pos -1 is free.
struct lpair {
    int pos;
    listener* l;
};

struct _poll_fd_set {
    pollfd* fds;   // a free slot has fd -1, which poll ignores
    int* fdmap;    // free chain: next free slot, -1 at the end
    lpair* lp;
    int lpsize;
    int lastempty; // first free slot, -1 when none
    int count;     // leading slots handed to poll
    int size;      // slots allocated
    // The kernel keeps the watched slots (epoll), so a wait costs what is
    // ready, not what is open; fds stays the record of every slot.
    int epfd;
    int* ready;    // slots reported by the last wait
    int nready;
    // Per slot: its registration's number, carried in the kernel's reports,
    // so that a report of a descriptor the slot no longer holds is ignored;
    // and the process's fork count when the slot was taken.
    unsigned* gen;
    unsigned long* forks;
    bool* watched;  // in the kernel's set
    // Slots whose descriptors join the kernel's set at the next wait.
    int* later;
    int nlater;
    int later_room;
};
typedef _poll_fd_set poll_fd_set;

const int POLL_SET_STEP = 32;
const int POLL_SET_MAX = 32768;

// Creates the set: 32 free slots. A second call starts a new, empty set.
void init_poll_fd_set();
// The set itself, for the poll call and the listener walk; null before init.
poll_fd_set* get_poll_fd_set();

// A slot watching fd for reading, or -1 when the set is full.
int get_poll_index(int fd);
// As get_poll_index; the kernel is told at the next wait, so that a
// descriptor closed before it never costs a call to add and remove it.
int get_poll_index_later(int fd);
void put_poll_index(int slot);
// As put_poll_index, for a descriptor the caller closes next: the close takes
// it out of the kernel's set, unless a child forked since the slot was taken
// may hold it too, and then it is taken out here.
void put_poll_index_to_close(int slot);
void poll_rw(int slot);
void poll_r(int slot);
void poll_reset(int slot);
int sock_ready_r(int slot);
int sock_ready_w(int slot);
void set_lp_poll_position(int slot, listener* l);
// One wait over every slot, at most milliseconds long: the reported events
// of the slots that became ready replace those of the last wait. The number
// of ready slots, or -1 (errno set) when the wait failed.
int poll_wait(int milliseconds);
// The slots the last wait reported, in the kernel's order.
const int* poll_ready_slots(int* n);
