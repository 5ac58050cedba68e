// Status of paths checked at every connection, answered from memory while
// the kernel guarantees that a change would have been reported: an inotify
// watch on the path, its directory and each directory above it, and the
// mount table. A check then costs one epoll_wait instead of a path walk.
#pragma once

#include "at_os.h"

#ifdef __cplusplus
extern "C" {
#endif

// What at_os_stat_i (follow) or at_os_lstat_i returned for path, with the
// same status and errno, as long as no change of the path, of a directory
// on its way or of the mount table has been made since; otherwise the real
// call. A change is any that the kernel reports: a write, a rename, a
// removal, a new entry, a change of mode, owner or times. Not reported, and
// not seen here: a write through a shared mapping, an access time moved by
// mmap or exec, blocks a file system reallocates later, this process
// entering another mount namespace or root or changing its credentials
// without a fork. Relative paths, paths with a symbolic link on the way,
// paths on file systems that report no changes and any failure of the
// watching take the real call.
int at_os_watched_stat_i(const char* path, int follow, at_stat_t* out);

// The checks this thread makes from at_os_watch_begin to the matching
// at_os_watch_end (they nest) look for changes once, at the first of them:
// each answers as a real call made then, or later for a path not yet kept.
// A change made meanwhile, by this process too, is seen from the next
// check after the end.
void at_os_watch_begin(void);
void at_os_watch_end(void);

#ifdef __cplusplus
}
#endif
