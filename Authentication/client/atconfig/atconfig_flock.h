// The record lock that serialises the processes sharing one configuration
// file. Open-file-description locks are used so that the lock belongs to this
// store alone: two stores of one process on the same file exclude each other,
// and closing some other descriptor of the file (the reader's, when the
// configuration file is its own lock file) does not drop it. Holds are
// counted, so a grouped operation keeps the lock until its outermost release.
#pragma once

#include <sys/types.h>

#include <string>

struct atconfig_flock {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t inode = 0;
    bool readonly = false;      // lock file could only be opened for reading
    bool is_config = false;     // the configuration file is its own lock file
    int depth = 0;              // nested holds
    short held = 0;             // F_RDLCK or F_WRLCK while depth > 0
    pid_t owner = 0;            // process that opened fd: a forked child
                                // shares the description, so it reopens
};

namespace atconfig_lockfile {

// Opens (and unless it is the configuration file itself, creates) the lock
// file. A lock file that cannot be opened for writing is opened read-only.
// Returns 0 or 0x601c.
int open(atconfig_flock* l, const std::string& path, bool is_config);
void close(atconfig_flock* l);

// Takes the lock (write, or read when want_write is false or the lock file is
// read-only) for one more hold; polls about 0.2 s for another process to let
// go. Returns 0, 0x6303 when it stays held elsewhere or the file system
// refuses record locks, 0x6002 without a lock file.
int acquire(atconfig_flock* l, bool want_write);
// Gives up one hold; the record lock goes with the last one.
int release(atconfig_flock* l);

// When the configuration file is its own lock file, a write replaces the lock
// file too: prelock takes the held lock on the new file before the rename,
// adopt then keeps the new file as the lock file and lets the old one go.
void prelock(const atconfig_flock* l, int fd);
void adopt(atconfig_flock* l, int fd);

}  // namespace atconfig_lockfile
