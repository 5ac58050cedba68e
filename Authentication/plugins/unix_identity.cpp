#include "unix_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_utils.h"

extern "C" int zelkAtLogMessage(void* handle, int level, const char* format, ...);

namespace {

constexpr size_t kPwBufferSize = 1024;
constexpr size_t kDefaultGroupBufferSize = 4096;

int identity_error(int status, const char* text)
{
    at_error_put(AT_ERRLIB_PLUGIN_COMMON, 0, status, "plugin_utils", __LINE__, text);
    return status;
}

// Same length, same letters without regard to case.
bool member_matches(const char* member, const at_string_t* user)
{
    return strlen(member) == user->length && strncasecmp(member, user->data, user->length) == 0;
}

bool lists_member(const struct group* g, const at_string_t* user)
{
    for (char** m = g->gr_mem; m && *m; ++m)
        if (member_matches(*m, user))
            return true;
    return false;
}

bool already_listed(const at_string_t* groups, const char* name)
{
    size_t n = strlen(name);
    const char* p = groups->data;
    const char* end = p ? p + groups->length : nullptr;
    while (p && p < end) {
        const char* comma = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        const char* stop = comma ? comma : end;
        if (size_t(stop - p) == n && memcmp(p, name, n) == 0)
            return true;
        p = comma ? comma + 1 : end;
    }
    return false;
}

int append_group(at_string_t* groups, const char* name)
{
    if (!name || !*name)
        return AT_OK;
    if (at_strlen(groups) > 0) {
        int rc = at_strcats(groups, ",");
        if (rc != AT_OK)
            return rc;
    }
    return at_strcats(groups, name);
}

// The group database has one enumeration cursor per process, and both
// plug-ins scan it when the library loads them together; their own locks do
// not exclude each other. So a scan also holds an exclusive flock on the
// process's own /proc entry, which every copy of this code in the process
// opens alike and no other process shares. Without /proc only the plug-in
// lock is held.
class ProcessScanLock {
public:
    ProcessScanLock()
    {
#if !defined(ZELKAT_SINGLE_THREADED)
        fd_ = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
            }
        }
#endif
    }
    ~ProcessScanLock()
    {
        if (fd_ >= 0)
            close(fd_);   // drops the flock
    }
    ProcessScanLock(const ProcessScanLock&) = delete;
    ProcessScanLock& operator=(const ProcessScanLock&) = delete;

private:
    int fd_ = -1;
};

// root: its primary group, then every group of the local group file that
// names root, read from the file itself rather than the group database.
void list_root_groups(int gid, const at_string_t* user, char* buffer, size_t size, at_string_t* groups)
{
    struct group entry;
    struct group* found = nullptr;
    if (getgrgid_r(gid_t(gid), &entry, buffer, size, &found) == 0 && found)
        append_group(groups, found->gr_name);
    FILE* file = fopen("/etc/group", "re");
    if (!file)
        return;
    while (struct group* g = fgetgrent(file))
        if (lists_member(g, user))
            append_group(groups, g->gr_name);
    fclose(file);
}

void list_user_groups(int gid, const at_string_t* user, at_string_t* groups)
{
    while (struct group* g = getgrent()) {
        bool belongs = g->gr_gid == gid_t(gid) || lists_member(g, user);
        if (belongs && !already_listed(groups, g->gr_name))
            append_group(groups, g->gr_name);
    }
}

// From rewinding the group database to ending its scan; 0 or a status.
int scan_groups(int gid, const at_string_t* user, at_string_t* groups)
{
    ProcessScanLock scan;
    setgrent();
    long max = sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t size = max > 0 ? size_t(max) : kDefaultGroupBufferSize;
    char* buffer = static_cast<char*>(at_alloc(size));
    int rc = AT_OK;
    if (!buffer)
        rc = identity_error(ZELKAT_ERR_NOMEM, "Unable to alloc pBuf");
    else if (user->length == 4 && memcmp(user->data, "root", 4) == 0)
        list_root_groups(gid, user, buffer, size, groups);
    else
        list_user_groups(gid, user, groups);
    endgrent();
    at_free(buffer);
    return rc;
}

// The effective user into the object: "root" for uid 0 whatever the
// database calls it; the login name when the lookup itself fails.
int fill_current_user(authenticate_t* auth)
{
    uid_t uid = geteuid();
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[kPwBufferSize];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0) {
        char name[L_cuserid];
        return at_strassign(&auth->user, cuserid(name));
    }
    if (found)
        auth->prpl_gid = int(found->pw_gid);
    if (uid == 0)
        return at_strassign(&auth->user, "root");
    return at_strassign(&auth->user, found ? found->pw_name : nullptr);
}

} // namespace

extern "C" {

int at_unix_curr_proc_prpl_context(authenticate_t* auth, at_string_t* user, at_string_t* domain)
{
    if (!auth || !user || !domain)
        return identity_error(ZELKAT_ERR_INVALIDARG, nullptr);
    int rc = fill_current_user(auth);
    if (rc == AT_OK)
        rc = at_get_fqhostname(&auth->domain);
    if (rc == AT_OK)
        rc = at_strcpy(user, &auth->user);
    if (rc == AT_OK)
        rc = at_strcpy(domain, &auth->domain);
    if (rc != AT_OK)
        return identity_error(rc, "at_unix_curr_proc_prpl_context");
    zelkAtLogMessage(auth->owner, 3, "curr_proc_prpl_context: user [%s]; domain [%s]", at_conststr(&auth->user),
                     at_conststr(&auth->domain));
    return AT_OK;
}

int at_unix_get_user_groups(int gid, const at_string_t* user, zelkat_lock_t* lock, at_string_t* groups)
{
    if (!groups || !lock || !user || at_strlen(user) == 0)
        return identity_error(ZELKAT_ERR_INVALIDARG, nullptr);
    int locked = ZELKAT_WLOCK(lock);
    int rc = scan_groups(gid, user, groups);
    ZELKAT_RELEASE(lock);
    return rc != AT_OK ? rc : locked;
}

int at_unix_get_primary_grpid(const char* user, int* gid)
{
    if (!user || !*user || !gid)
        return ZELKAT_ERR_INVALIDARG;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[kPwBufferSize];
    if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        *gid = -1;
        return AT_E_NO_PWENT;
    }
    *gid = int(found->pw_gid);
    return AT_OK;
}

} // extern "C"
