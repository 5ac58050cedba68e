// Status of paths checked at every connection, answered from memory while
// the kernel guarantees that a change would have been reported: an inotify
// watch on the path, its directory and each directory above it, and the
// mount table. A check then costs one epoll_wait instead of a path walk.
#pragma once

#include "at_os.h"

#ifdef __cplusplus
extern "C" {
#endif

// What at_os_stat_i (follow) or at_os_lstat_i would return for path at
// this moment, with the same status and errno. Relative paths, paths with
// a symbolic link on the way, paths on file systems that report no changes
// and any failure of the watching take the real call.
int at_os_watched_stat_i(const char* path, int follow, at_stat_t* out);

#ifdef __cplusplus
}
#endif
