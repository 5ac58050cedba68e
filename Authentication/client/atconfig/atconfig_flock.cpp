/*
 * Turns fcntl record locks on one open file into counted, nestable holds that follow the lock file
 * by its path. The first hold locks the whole file and the last release unlocks it; those between
 * only change the count, except that a write request over a read hold converts the lock. Device
 * and inode tell whether the path still leads to the open file, and the owner's process id tells
 * whether the descriptor came through a fork.
 */
#include "atconfig_flock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "at_os.h"
#include "at_status.h"

namespace atconfig_lockfile {
namespace {

constexpr int kBusyPauses = 2000;    // 100 us each, about 0.2 s in all
constexpr unsigned long kBusyPauseUs = 100;
constexpr unsigned long kIntrPauseUs = 10;

int open_fd(atconfig_flock* l) {
    int fd = -1;
    int flags = O_RDWR | O_CLOEXEC;
    // The configuration file is not created here, so a missing one fails with ZELKAT_ERR_OPENFILE.
    if (!l->is_config) flags |= O_CREAT;
    int err = at_os_open2_nr(l->path.c_str(), flags, 0644, &fd);
    if (err == EACCES || err == EPERM || err == EROFS) {
        err = at_os_open2_nr(l->path.c_str(), O_RDONLY | O_CLOEXEC, 0, &fd);
        if (err == 0) l->readonly = true;
    } else if (err == 0) {
        l->readonly = false;
    }
    if (err != 0) return ZELKAT_ERR_OPENFILE;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return ZELKAT_ERR_OPENFILE;
    }
    l->fd = fd;
    l->dev = st.st_dev;
    l->inode = st.st_ino;
    l->owner = getpid();
    return AT_OK;
}

bool path_still_names_fd(const atconfig_flock* l) {
    struct stat st;
    return stat(l->path.c_str(), &st) == 0 && st.st_ino == l->inode && st.st_dev == l->dev;
}

int set_lock(int fd, short type) {
    // Zeroing also clears l_pid, which open-file-description locks require to be 0. Start 0 with
    // length 0 covers the file to its end, however it grows.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int reopen(atconfig_flock* l) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
    return open_fd(l);
}

// Record locks of an open file description are shared with every process
// that inherited it: a forked child takes its own description (and none of
// the parent's holds), so that parent and child exclude each other again.
bool inherited(const atconfig_flock* l) { return l->fd >= 0 && l->owner != getpid(); }

}  // namespace

int open(atconfig_flock* l, const std::string& path, bool is_config) {
    l->path = path;
    l->is_config = is_config;
    l->depth = 0;
    l->held = 0;
    return open_fd(l);
}

void close(atconfig_flock* l) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
    l->depth = 0;
    l->held = 0;
}

int acquire(atconfig_flock* l, bool want_write) {
    if (inherited(l)) {
        l->depth = 0;
        l->held = 0;
        if (reopen(l) != AT_OK) return ZELKAT_ERR_LOCK;
    }
    short type = (want_write && !l->readonly) ? F_WRLCK : F_RDLCK;
    // A write hold covers any further request, and a read hold covers a read; a write over a read
    // goes on to convert the lock on the same descriptor.
    if (l->depth > 0 && (l->held == F_WRLCK || type == F_RDLCK)) {
        ++l->depth;
        return AT_OK;
    }
    if (l->fd < 0) return ZELKAT_ERR_INVALIDARG;
    int pauses = 0;
    for (;;) {
        // A replaced lock file is a different lock: follow the path.
        if (l->depth == 0 && !path_still_names_fd(l) && reopen(l) != AT_OK) return ZELKAT_ERR_LOCK;
        int err = set_lock(l->fd, type);
        if (err == 0) {
            // The path can be given a new file between the check above and the lock. A lock on the
            // replaced file excludes nobody who opens the path now, so it is dropped and the loop
            // starts over.
            if (l->depth > 0 || path_still_names_fd(l)) break;
            set_lock(l->fd, F_UNLCK);
            continue;
        }
        if (err == EINTR) {
            at_os_sleep(kIntrPauseUs);
            continue;
        }
        if ((err == EAGAIN || err == EACCES) && pauses < kBusyPauses) {
            ++pauses;
            at_os_sleep(kBusyPauseUs);
            continue;
        }
        return ZELKAT_ERR_LOCK;
    }
    l->held = type;
    ++l->depth;
    return AT_OK;
}

int release(atconfig_flock* l) {
    if (inherited(l)) {   // the holds are the parent's
        l->depth = 0;
        l->held = 0;
        return AT_OK;
    }
    if (l->depth <= 0) return AT_OK;
    if (--l->depth > 0) return AT_OK;
    if (l->fd >= 0) set_lock(l->fd, F_UNLCK);
    l->held = 0;
    return AT_OK;
}

void prelock(const atconfig_flock* l, int fd) {
    if (l->depth > 0) set_lock(fd, l->held);
}

// Takes over fd, and closes it if fstat fails. Closing the old descriptor gives up the old file's
// lock, while depth and held carry over to the new one.
void adopt(atconfig_flock* l, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    if (l->fd >= 0) ::close(l->fd);
    l->fd = fd;
    l->dev = st.st_dev;
    l->inode = st.st_ino;
}

}  // namespace atconfig_lockfile
