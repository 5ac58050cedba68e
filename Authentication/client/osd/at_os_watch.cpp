// A kept status is served only while nothing can have changed since the
// real call that found it. Before that call every directory on the way is
// watched from "/" down, then the path itself: a change to any of them
// after its watch was placed queues an event inside the changing system
// call, and a mount or unmount signals /proc/self/mountinfo. Both sit in
// one epoll set, so a check that finds nothing pending costs one
// epoll_wait. Any event at all forgets every kept status; the next checks
// take the real call and watch again. Changes that make no event are
// outside of this: a write through a shared mapping, an access time moved
// by mmap or exec, blocks a file system reallocates later, a process
// entering another mount namespace or root or changing its credentials
// without a fork. Paths on file systems whose changes may come from
// elsewhere (network, FUSE, an overlay's lower layers) are never kept.
#include "at_os_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "at_lock.h"
#include "at_status.h"

namespace {

constexpr int kPaths = 48;            // beyond these, real calls
constexpr unsigned long kIdle = 4096; // checks since a path's last one before its place may go
constexpr int kMaxWatch = 4096;       // watch numbers only grow: past this, a fresh instance
constexpr unsigned kPauseCalls = 64;  // real calls after a failed set-up before the next try

// On every directory of the way: entries made, removed or renamed, and the
// directory's own mode, owner, removal or rename.
constexpr uint32_t kWayMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// On the path itself also its content and access time.
constexpr uint32_t kPathMask = kWayMask | IN_MODIFY | IN_CLOSE_WRITE | IN_ACCESS;

struct Entry {
    std::string path;
    size_t hash = 0;
    bool never = false;   // a symbolic link on the way, or a file system without events
    bool kept = false;
    unsigned long used = 0;   // the check that asked for it last
    int rc = 0;
    int err = 0;
    at_stat_t st;
};

struct State {
    int inotify = -1;
    int mounts = -1;
    int epoll = -1;
    unsigned pause = 0;   // real calls left before the next set-up
    int used = 0;
    unsigned long clock = 0;   // checks made
    Entry entries[kPaths];
};

using Lock = at_thread_mutex;

Lock g_lock;
State* g_state = nullptr;

// This thread's begin/end depth, and whether it looked for changes since
// the outermost begin.
thread_local int t_depth = 0;
thread_local bool t_looked = false;

void forget_all(State& s)
{
    for (int i = 0; i < s.used; ++i)
        s.entries[i].kept = false;
}

void close_fd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void tear_down(State& s)
{
    close_fd(&s.epoll);
    close_fd(&s.inotify);
    close_fd(&s.mounts);
    forget_all(s);
}

// A child shares its parent's descriptors: events one of them reads would
// be lost to the other, so the child starts over with descriptors of its own.
void before_fork() { g_lock.lock(); }
void after_fork_parent() { g_lock.unlock(); }
void after_fork_child()
{
    if (g_state) {
        tear_down(*g_state);
        g_state->pause = 0;
    }
    g_lock.unlock();
}

bool set_up(State& s)
{
    static bool fork_handled = false;
    if (!fork_handled)
        fork_handled = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    if (!fork_handled || at_os_dup_stdfds() != 0)
        return false;
    s.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    s.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (s.inotify < 0 || s.mounts < 0 || s.epoll < 0)
        return false;
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = s.inotify;
    epoll_event mounts{};
    mounts.events = EPOLLPRI;
    mounts.data.fd = s.mounts;
    return epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.inotify, &in) == 0 &&
           epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.mounts, &mounts) == 0;
}

// False while the watching is unavailable: the call is then a real one.
bool ready(State& s)
{
    if (s.epoll >= 0)
        return true;
    if (s.pause > 0) {
        --s.pause;
        return false;
    }
    if (set_up(s))
        return true;
    tear_down(s);
    s.pause = kPauseCalls;
    return false;
}

// Reads whatever is pending; anything at all forgets every kept status.
void take_events(State& s)
{
    if (t_depth > 0 && t_looked)
        return;
    t_looked = t_depth > 0;
    epoll_event ev[2];
    int n = epoll_wait(s.epoll, ev, 2, 0);
    if (n == 0)
        return;
    forget_all(s);
    if (n < 0) {
        if (errno != EINTR)
            tear_down(s);
        return;
    }
    // Events still coming after a few reads make the next check forget again.
    alignas(inotify_event) char buf[4096];
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t got = read(s.inotify, buf, sizeof buf);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        if (got != 0 && errno == EAGAIN)
            return;
        tear_down(s);
        return;
    }
}

size_t hash_of(const char* path)
{
    size_t h = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

// The path's entry; a new one in a free place or in that of the path
// asked for longest ago, when that was long enough ago.
Entry* entry_of(State& s, const char* path)
{
    const size_t h = hash_of(path);
    Entry* oldest = nullptr;
    ++s.clock;
    for (int i = 0; i < s.used; ++i) {
        Entry& e = s.entries[i];
        if (e.hash == h && e.path == path) {
            e.used = s.clock;
            return &e;
        }
        if (!oldest || e.used < oldest->used)
            oldest = &e;
    }
    Entry* e = s.used < kPaths ? &s.entries[s.used++] : oldest;
    if (e == oldest && s.clock - oldest->used < kIdle)
        return nullptr;
    *e = Entry();
    e->path = path;
    e->hash = h;
    e->used = s.clock;
    return e;
}

// File systems whose every change goes through this kernel's own calls. An
// overlay is not one: its lower layers change underneath it unreported.
bool reports_changes(const char* path)
{
    struct statfs fs;
    if (statfs(path, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: case XFS_SUPER_MAGIC: case BTRFS_SUPER_MAGIC: case TMPFS_MAGIC:
    case RAMFS_MAGIC: case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// missing: a part is not there; the directory above, watched already,
// tells when it comes.
enum class Watch { placed, missing, never, failed };

bool only_slashes(const char* p)
{
    while (*p == '/')
        ++p;
    return *p == '\0';
}

// Watches one part of the way; prefix is a path without symbolic links up
// to it. *dev: the file system of the part before.
Watch watch_part(State& s, const char* prefix, bool whole, dev_t* dev)
{
    at_stat_t st;
    if (lstat64(prefix, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Watch::missing : Watch::never;
    if (S_ISLNK(st.st_mode))
        return Watch::never;
    if ((*dev == 0 || st.st_dev != *dev) && !reports_changes(prefix))
        return Watch::never;
    *dev = st.st_dev;
    const int wd = inotify_add_watch(s.inotify, prefix, (whole ? kPathMask : kWayMask) | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return Watch::missing;   // gone since the lstat: the directory above has reported it
    if (wd < 0 && errno == EACCES)
        return Watch::never;     // this path only; the others stay watched
    return wd < 0 || wd > kMaxWatch ? Watch::failed : Watch::placed;
}

// Watches "/", each directory below it on the way and the path itself, in
// that order, up to the first part that is missing. A part replaced after
// its directory's watch was placed has queued an event.
Watch watch_way(State& s, const char* path)
{
    char prefix[PATH_MAX];
    const size_t len = strlen(path);
    if (len >= sizeof prefix)
        return Watch::never;
    dev_t dev = 0;
    Watch w = watch_part(s, "/", only_slashes(path), &dev);
    for (size_t end = 1; end <= len && w == Watch::placed; ++end) {
        if ((end < len && path[end] != '/') || path[end - 1] == '/')
            continue;   // inside a part, or an empty one
        memcpy(prefix, path, end);
        prefix[end] = '\0';
        // A trailing '/' names the same as without it.
        w = watch_part(s, prefix, only_slashes(path + end), &dev);
    }
    return w == Watch::missing ? Watch::placed : w;
}

int real_stat(const char* path, int follow, at_stat_t* out)
{
    return follow ? at_os_stat_i(path, out) : at_os_lstat_i(path, out);
}

// The kept answer, when there is one: *out, *rc and *err. Without one the
// caller makes the real call, outside the lock, so that a slow file system
// holds up no other thread. The real call made here to keep its answer is on
// a path whose every part is on a local file system.
bool kept_answer(State& s, const char* path, int follow, at_stat_t* out, int* rc, int* err)
{
    if (!ready(s))
        return false;
    take_events(s);
    Entry* e = s.epoll >= 0 ? entry_of(s, path) : nullptr;
    if (!e || e->never)
        return false;
    if (!e->kept) {
        const Watch w = watch_way(s, path);
        if (w == Watch::failed) {
            tear_down(s);
            s.pause = kPauseCalls;
        }
        e->never = w == Watch::never;
        if (w != Watch::placed)
            return false;
        // No symbolic link on the way: following or not gives the same.
        errno = 0;
        e->rc = real_stat(path, follow, &e->st);
        e->err = errno;
        e->kept = true;
    }
    *out = e->st;
    *rc = e->rc;
    *err = e->err;
    return true;
}

// The descriptors go with the library when it is unmapped.
__attribute__((destructor)) void drop_state()
{
    std::lock_guard<Lock> g(g_lock);
    if (g_state)
        tear_down(*g_state);
    delete g_state;
    g_state = nullptr;
}

} // namespace

extern "C" void at_os_watch_begin(void)
{
    ++t_depth;
}

extern "C" void at_os_watch_end(void)
{
    if (t_depth > 0 && --t_depth == 0)
        t_looked = false;
}

extern "C" int at_os_watched_stat_i(const char* path, int follow, at_stat_t* out)
{
    if (!path || !out)
        return ZELKAT_ERR_INVALIDARG;
    if (path[0] != '/')
        return real_stat(path, follow, out);
    int rc = AT_OK, err = 0;
    bool kept = false;
    try {
        std::lock_guard<Lock> g(g_lock);
        if (!g_state)
            g_state = new State();
        kept = kept_answer(*g_state, path, follow, out, &rc, &err);
    } catch (const std::bad_alloc&) {
        kept = false;   // no memory to keep it: the real call still answers
    }
    if (!kept)
        return real_stat(path, follow, out);
    if (rc != AT_OK)
        errno = err;
    return rc;
}
