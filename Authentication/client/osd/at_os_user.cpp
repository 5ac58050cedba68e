/*
 * Looks up an account in the password database by uid, and checks that a file belongs to a named
 * account. The check stats the path, turns the owner's uid into a name through the same look-up
 * and compares the names. A look-up result has the buffer its strings lie in linked to it, so one
 * at_free by the caller releases both.
 */
#include "at_os_user.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "at_memory.h"
#include "at_status.h"
#include "at_os.h"
#include "at_trace.h"

namespace {

int map_lookup_errno(int err)
{
    switch (err) {
    case EINVAL: return -3;
    case EFAULT: return -2;
    case ERANGE: return -4;
    case EINTR: return -5;
    default: return err;
    }
}

} // namespace

extern "C" int at_get_os_userinfo(int uid, at_os_userinfo_t** out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? size_t(suggested) : 4096;
    char* buf = static_cast<char*>(at_alloc(size));
    if (!buf)
        return ZELKAT_ERR_NOMEM;
    struct passwd pw;
    struct passwd* res = nullptr;
    int err = getpwuid_r(uid_t(uid), &pw, buf, size, &res);
    // ERANGE means the entry did not fit the buffer, so the look-up runs once more with 8192
    // bytes; a second ERANGE reaches the caller as -4.
    if (!res && (err == EFAULT || err == ERANGE)) {
        at_free(buf);
        size = 8192;
        buf = static_cast<char*>(at_alloc(size));
        if (!buf)
            return ZELKAT_ERR_NOMEM;
        err = getpwuid_r(uid_t(uid), &pw, buf, size, &res);
    }
    if (!res) {
        at_free(buf);
        // No entry with no error at all is still a failure.
        return err ? map_lookup_errno(err) : ZELKAT_ERR_PROFILEDIR;
    }
    at_os_userinfo_t* info = static_cast<at_os_userinfo_t*>(at_calloc(sizeof(at_os_userinfo_t), nullptr));
    if (!info) {
        at_free(buf);
        return ZELKAT_ERR_NOMEM;
    }
    info->uid = int(pw.pw_uid);
    info->gid = int(pw.pw_gid);
    info->home = pw.pw_dir;
    // home and name point into buf, so it must live as long as info; from here on it is not freed
    // on its own.
    at_link_memory(info, buf);
    info->name = pw.pw_name;
    // Whatever name the database gives uid 0, callers see "root", allocated on info's chain.
    if (uid == 0) {
        void* head = info;
        info->name = at_chain_alloc_string_val(&head, "root");
        if (!info->name) {
            at_free(info);
            return ZELKAT_ERR_NOMEM;
        }
    }
    *out = info;
    return AT_OK;
}

extern "C" int at_os_check_owner(const char* path, const char* user)
{
    if (!path || !user)
        return ZELKAT_ERR_INVALIDARG;
    at_stat_t st;
    int rc = at_os_stat_i(path, &st);
    if (rc != AT_OK) {
        yublog_msg(1, "Failed to stat %s err %d\n", path, rc);
        return rc;
    }
    at_os_userinfo_t* owner = nullptr;
    rc = at_get_os_userinfo(int(st.st_uid), &owner);
    if (rc != AT_OK)
        return rc;
    if (strcmp(owner->name, user) != 0) {
        yublog_msg(1, "Invalid LHC file %s; owned by %s expected %s\n", path, owner->name, user);
        at_free(owner);
        return ZELKAT_ERR_CREDENTIAL;
    }
    at_free(owner);
    return AT_OK;
}
