// Who the calling process is, a user's primary group and a user's groups,
// from the system's password and group databases. Shared by both plug-ins.
#pragma once

#include "at_lock.h"
#include "at_plugin.h"
#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// Method slot 5: the effective user ("root" for uid 0), its primary group
// and the fully qualified host name, into the object and the two outputs.
int at_unix_curr_proc_prpl_context(authenticate_t* auth, at_string_t* user, at_string_t* domain);

// Appends the groups of user to the comma-separated list: for "root" the
// group gid first, then every group of "/etc/group" naming root as member;
// for anyone else the group database in order, each group once. The group
// scan runs under lock and under a lock of the whole process, which the
// other plug-in's scans take too. Returns the result of taking the lock, or
// a status.
int at_unix_get_user_groups(int gid, const at_string_t* user, zelkat_lock_t* lock, at_string_t* groups);

// 0, 0x6002 for an empty name or no output, 0x605a (and -1) when the
// password database has no entry.
int at_unix_get_primary_grpid(const char* user, int* gid);

#ifdef __cplusplus
}
#endif
