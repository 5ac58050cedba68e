/*
 * Wraps POSIX file, directory and permission calls and turns most failures into the library's
 * status codes. Opening is layered: a single attempt that returns a raw errno value, a bounded
 * retry loop around it, and a mapping of the last errno to a status. Several operations come in
 * pairs, where the form taking a counted string calls the one taking a plain C string and logs its
 * failure. Directory removal and path creation are recursive, each through a pair of functions
 * that call one another. No state is kept between calls apart from the process's own descriptors,
 * of which 0 to 2 are filled before files and directories are opened.
 */
#include "at_os.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_trace.h"

namespace {

// Limits how often an interrupted call is repeated. With the usual pause of 100 microseconds, 100
// attempts add about 10 ms of sleeping before the caller gets an error.
constexpr int kRetries = 100;
constexpr unsigned long kRetryPauseUs = 100;

// Reduces an errno from opening to a status. Values without a case of their own, including an
// EINTR that outlasted the retries, become ZELKAT_ERR_OPENFILE.
int map_open_errno(int err)
{
    switch (err) {
    case EACCES: case EPERM: return ZELKAT_ERR_ACCESS;
    case ENOENT: return ZELKAT_ERR_NOTFOUND;
    case ENOSPC: return ZELKAT_ERR_NOSPACE;
    default: return ZELKAT_ERR_OPENFILE;
    }
}

// Sets close-on-exec on an open descriptor and returns 0 or an errno value. The current flags are
// read first so that others are preserved; if they can't be read, FD_CLOEXEC alone is set.
int add_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    flags = flags < 0 ? FD_CLOEXEC : (flags | FD_CLOEXEC);
    for (int i = 0; i < kRetries; ++i) {
        if (fcntl(fd, F_SETFD, flags) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
        at_os_sleep(kRetryPauseUs);
    }
    return EINTR;
}

// Makes one attempt and reports in three ways: 0 with *fd set, a positive errno, or -1 when the
// standard descriptors could not be filled. Callers rely on -1 being distinct from every errno
// value. On failure *fd stays -1.
int open_cloexec(const char* path, int flags, bool with_mode, mode_t mode, int* fd)
{
    *fd = -1;
    // This has to come before open(), which hands out the lowest free number: with descriptor 1
    // closed, the new file would become standard output and receive whatever is printed there.
    if (at_os_dup_stdfds() != 0)
        return -1;
    int d = with_mode ? open(path, flags | O_CLOEXEC, mode) : open(path, flags | O_CLOEXEC);
    if (d < 0)
        return errno;
    // Sets the flag a second time, after O_CLOEXEC, for systems that ignore it in open(). If that
    // fails the descriptor is closed, so none without the flag reaches the caller.
    int err = add_cloexec(d);
    if (err) {
        close(d);
        return err;
    }
    *fd = d;
    return 0;
}

// Repeats open_cloexec only while it reports EINTR; any other result ends the loop at once. The
// pause is a parameter because the two public callers wait for very different times.
int open_retried(const char* path, int flags, bool with_mode, mode_t mode, int* fd, unsigned long pause)
{
    int err = 0;
    for (int i = 0; i < kRetries; ++i) {
        err = open_cloexec(path, flags, with_mode, mode, fd);
        if (err != EINTR)
            break;
        at_os_sleep(pause);
    }
    if (err == 0)
        return AT_OK;
    // The -1 from a failed descriptor fill is no errno, so it is translated here rather than
    // passed to map_open_errno.
    return err == -1 ? ZELKAT_ERR_OPENFILE : map_open_errno(err);
}

// Joins dir, "/" and name into a new block.
char* join_path(const char* dir, const char* name)
{
    size_t dl = strlen(dir), nl = strlen(name);
    // The two extra bytes hold the slash and the terminator: "ab" and "c" need 2 + 1 + 2 = 5 bytes
    // for "ab/c". The caller releases the block with at_free.
    char* p = static_cast<char*>(at_alloc(dl + nl + 2));
    if (!p)
        return nullptr;
    memcpy(p, dir, dl);
    p[dl] = '/';
    // Copying nl + 1 bytes brings the terminator of name along, so none is written separately.
    memcpy(p + dl + 1, name, nl + 1);
    return p;
}

} // namespace

extern "C" {

int at_is_windows(void)
{
    return 0;
}

int at_sys_get_current_pid(void)
{
    return int(getpid());
}

// Splits the time into seconds and nanoseconds, since nanosleep rejects a nanosecond field of a
// full second or more. For example, 1500000 becomes 1 s and 500000000 ns.
void at_os_sleep(unsigned long us)
{
    // Whole seconds are kept: a configured pause may be longer than one.
    struct timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    // nanosleep writes the unslept remainder back into ts, so a signal resumes the wait instead of
    // restarting or shortening it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void at_os_sleep_i(unsigned long us)
{
    at_os_sleep(us);
}

// The text belongs to the C library and a later strerror call may overwrite it, so callers must
// not free it or hold on to it.
const char* at_os_get_error_message(int err)
{
    return strerror(err);
}

int at_os_chdir_i(const char* path)
{
    return chdir(path);
}

int at_os_fseek_i(FILE* stream, long offset, int whence)
{
    return fseek(stream, offset, whence);
}

// Makes sure descriptors 0, 1 and 2 are open, pointing closed ones at /dev/null. Returns 0, or -1
// if /dev/null could not be opened. The replacements stay open after the return; only the probing
// duplicates are closed.
int at_os_dup_stdfds(void)
{
    int dups[3] = {-1, -1, -1};
    int rc = 0;
    for (int fd = 2; fd >= 0; --fd) {
        // Duplicating serves as the test for an open descriptor. The minimum of 3 keeps the
        // duplicate itself from taking one of the slots being checked.
        dups[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (dups[fd] >= 0)
            continue;
        int nul = open("/dev/null", O_RDONLY);
        if (nul < 0) {
            rc = -1;
            break;
        }
        // open() returns the lowest free number, which need not be the slot in hand. With 0 and 2
        // closed, the pass for 2 gets 0, copies it onto 2 and closes 0 again; the later pass for 0
        // then gets 0 directly and keeps it.
        if (nul != fd) {
            dup2(nul, fd);
            close(nul);
        }
    }
    for (int d : dups)
        if (d >= 0)
            close(d);
    return rc;
}

// Single attempt without retry. The result is an errno value or -1, not a library status, so it
// must not be compared with the ZELKAT codes.
int at_os_open_nr(const char* path, int flags, int* fd)
{
    if (!fd)
        return EINVAL;
    return open_cloexec(path, flags, false, 0, fd);
}

// Like at_os_open_nr, with a mode for files that O_CREAT creates; the process umask still reduces
// it.
int at_os_open2_nr(const char* path, int flags, mode_t mode, int* fd)
{
    if (!fd)
        return EINVAL;
    return open_cloexec(path, flags, true, mode, fd);
}

// Retrying form that returns a library status. Since flags are passed on without a mode, O_CREAT
// belongs with at_os_open2_r.
int at_os_open_r(const char* path, int flags, int* fd)
{
    if (!fd)
        return ZELKAT_ERR_INVALIDARG;
    return open_retried(path, flags, false, 0, fd, kRetryPauseUs);
}

int at_os_open2_r(const char* path, int flags, mode_t mode, int* fd)
{
    if (!fd)
        return ZELKAT_ERR_INVALIDARG;
    // The pause here is 100000 microseconds, so a call interrupted on all 100 attempts gives up
    // only after about 10 seconds, against about 10 ms in at_os_open_r.
    return open_retried(path, flags, true, mode, fd, 100000);
}

// Stream counterpart of at_os_open_nr with the same kinds of result: 0, an errno value, or -1 when
// descriptors 0 to 2 could not be filled. *out is null unless the call succeeds.
int at_os_fopen_nr(const char* path, const char* mode, FILE** out)
{
    if (!out)
        return EINVAL;
    *out = nullptr;
    if (at_os_dup_stdfds() != 0)
        return -1;
    // "e" asks glibc for O_CLOEXEC at open time; the flag is set again below
    // for libcs that ignore it.
    char m[16];
    // Appends the letter to the caller's mode, so "rb" becomes "rbe". The buffer holds 15
    // characters, enough for the standard modes.
    snprintf(m, sizeof m, "%se", mode);
    FILE* f = fopen(path, m);
    if (!f)
        return errno;
    int err = add_cloexec(fileno(f));
    if (err) {
        // fclose also closes the underlying descriptor, so it needs no close of its own.
        fclose(f);
        return err;
    }
    *out = f;
    return 0;
}

// Retries on EINTR and maps the last result to a status. A null out comes back from the inner call
// as EINVAL and therefore ends up as ZELKAT_ERR_OPENFILE.
int at_os_fopen_r(const char* path, const char* mode, FILE** out)
{
    int err = 0;
    for (int i = 0; i < kRetries; ++i) {
        err = at_os_fopen_nr(path, mode, out);
        if (err != EINTR)
            break;
        at_os_sleep(kRetryPauseUs);
    }
    if (err == 0)
        return AT_OK;
    return err == -1 ? ZELKAT_ERR_OPENFILE : map_open_errno(err);
}

namespace {

// Shared body of the two stat calls. With follow set a symbolic link is resolved to its target;
// otherwise the link itself is described. ZELKAT_ERR_NOTFOUND is kept apart from other failures
// because at_os_list_files and create_path_with_mode act on it.
int stat_with(const char* path, at_stat_t* buf, bool follow)
{
    if (!path || !buf)
        return ZELKAT_ERR_INVALIDARG;
    for (int i = 0; i < kRetries; ++i) {
        if ((follow ? stat64(path, buf) : lstat64(path, buf)) == 0)
            return AT_OK;
        if (errno != EINTR)
            break;
        at_os_sleep(kRetryPauseUs);
    }
    switch (errno) {
    case ENOENT: return ZELKAT_ERR_NOTFOUND;
    case EACCES: return ZELKAT_ERR_ACCESS;
    default: return ZELKAT_ERR_STAT;
    }
}

} // namespace

int at_os_stat_i(const char* path, at_stat_t* buf)
{
    return stat_with(path, buf, true);
}

int at_os_lstat_i(const char* path, at_stat_t* buf)
{
    return stat_with(path, buf, false);
}

int at_os_stat(const at_string_t* path, at_stat_t* buf)
{
    int rc = at_os_stat_i(at_str(path), buf);
    if (rc != AT_OK)
        yublog_msg(1, "Failed to stat file (%s); err %d \n", at_str(path), rc);
    return rc;
}

int at_os_mkdir_i(const char* path)
{
    if (!path)
        return ZELKAT_ERR_INVALIDARG;
    // An existing entry counts as success, and its permissions are left as they are; 0700 applies
    // only to a directory made by this call.
    if (mkdir(path, 0700) == 0 || errno == EEXIST)
        return AT_OK;
    return ZELKAT_ERR_MKDIR;
}

int at_os_mkdir(const at_string_t* path)
{
    int rc = at_os_mkdir_i(at_str(path));
    if (rc != AT_OK)
        yublog_msg(1, "Failed to create dir (%s); err %d \n", at_str(path), rc);
    return rc;
}

int at_os_rename_i(const char* from, const char* to)
{
    if (!from || !to)
        return ZELKAT_ERR_INVALIDARG;
    // rename() replaces an existing target atomically, but fails if the two paths lie on different
    // file systems.
    return rename(from, to) == 0 ? AT_OK : ZELKAT_ERR_RENAME;
}

int at_os_rename(const at_string_t* from, const at_string_t* to)
{
    int rc = at_os_rename_i(at_str(from), at_str(to));
    if (rc != AT_OK)
        yublog_msg(1, "Failed to rename (%s) to (%s); err %d \n", at_str(from), at_str(to), rc);
    return rc;
}

int at_os_remove(const at_string_t* path)
{
    if (!at_str(path))
        return ZELKAT_ERR_INVALIDARG;
    // Passes back the plain 0 or -1 of remove(), so the cause of a failure is in errno and not in
    // the return value. An empty directory is removed as well.
    return remove(at_str(path));
}

// Retries on EINTR, then sorts failures into two groups: a path that doesn't resolve is reported
// as a bad argument, while the rest, such as missing rights, become ZELKAT_ERR_SYSCALL.
int at_os_chmod_i(const char* path, mode_t mode)
{
    if (!path)
        return ZELKAT_ERR_INVALIDARG;
    for (int i = 0; i < kRetries; ++i) {
        if (chmod(path, mode) == 0)
            return AT_OK;
        if (errno != EINTR)
            break;
        at_os_sleep(kRetryPauseUs);
    }
    switch (errno) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return ZELKAT_ERR_INVALIDARG;
    default: return ZELKAT_ERR_SYSCALL;
    }
}

int at_os_chmod(const at_string_t* path, mode_t mode)
{
    int rc = at_os_chmod_i(at_str(path), mode);
    if (rc != AT_OK)
        yublog_msg(1, "Failed to change mode on (%s) to (%d); err %d \n", at_str(path), int(mode), rc);
    return rc;
}

// Builds the mode from two bits of flags and accepts only kind 3. Bit 1 gives the owner full
// access and bit 2 gives everyone read access, so flags 3 yields 0700 | 0444 = 0744. With neither
// bit set the mode is 0, which takes all permissions away.
int at_os_set_file_perms(const char* path, int kind, int flags)
{
    if (!path)
        return ZELKAT_ERR_INVALIDARG;
    if (kind != 3)
        return ZELKAT_ERR_NOTSUPPORTED;
    mode_t mode = 0;
    if (flags & 1)
        mode |= 0700;
    if (flags & 2)
        mode |= 0444;
    if (chmod(path, mode) != 0) {
        yublog_msg(1, "chmod failed on file %s; err %d\n", path, errno);
        return ZELKAT_ERR_SYSCALL;
    }
    return AT_OK;
}

int at_os_setacl(const char* path)
{
    at_stat_t st;
    int rc = at_os_stat_i(path, &st);
    if (rc != AT_OK)
        return rc;
    // A directory needs the execute bit to be entered, hence 0700 for directories and 0600 for
    // everything else. Both steps follow symbolic links, so the target is what changes.
    return at_os_chmod_i(path, S_ISDIR(st.st_mode) ? 0700 : 0600);
}

// Compares names, first as given and then resolved by realpath. Two hard links to one file
// therefore count as different. A path that can't be resolved gives 0 in *out with AT_OK, not an
// error.
int at_os_is_same_file(const char* a, const char* b, int* out)
{
    if (!a || !b || !out)
        return ZELKAT_ERR_INVALIDARG;
    *out = 0;
    if (strcmp(a, b) == 0) {
        *out = 1;
        return AT_OK;
    }
    // realpath requires a caller's buffer to hold at least PATH_MAX bytes. Both buffers come from
    // malloc, which keeps them off the stack.
    char* ra = static_cast<char*>(malloc(PATH_MAX));
    char* rb = static_cast<char*>(malloc(PATH_MAX));
    if (!ra || !rb) {
        free(ra);
        free(rb);
        return ZELKAT_ERR_NOMEM;
    }
    if (realpath(a, ra) && realpath(b, rb) && strcmp(ra, rb) == 0)
        *out = 1;
    free(ra);
    free(rb);
    return AT_OK;
}

// Opens a directory stream that the caller closes with at_os_closedir_i. *out is cleared before
// the path is checked, so it is null after any later failure.
int at_os_opendir_i(const char* path, DIR** out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    if (!path || !*path)
        return ZELKAT_ERR_INVALIDARG;
    // A directory stream occupies a descriptor too, so the low numbers are filled first, as for
    // files.
    if (at_os_dup_stdfds() != 0)
        return ZELKAT_ERR_OPENFILE;
    DIR* d = opendir(path);
    if (!d) {
        switch (errno) {
        case ENOENT: return ZELKAT_ERR_NOTFOUND;
        case EACCES: return ZELKAT_ERR_ACCESS;
        case ENOTDIR: return ZELKAT_ERR_INVALIDARG;
        case ENAMETOOLONG: return ZELKAT_ERR_OPENDIR;
        default: return ZELKAT_ERR_OPENFILE;
        }
    }
    add_cloexec(dirfd(d));
    *out = d;
    return AT_OK;
}

// The end of the directory is reported as AT_OK with *out null, so callers must test both. With a
// null entry, *out points into the stream's own storage and is valid only until the next read or
// the close.
int at_os_readdir_i(DIR* dir, at_dirent_t* entry, at_dirent_t** out)
{
    if (!dir || !out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    // readdir on one handle per thread is re-entrant in glibc; the entry is
    // copied so the caller's buffer outlives the next call.
    errno = 0;
    // readdir64 returns null both at the end and on error. Only errno tells them apart, which is
    // why it was set to 0 just before.
    at_dirent_t* e = readdir64(dir);
    if (!e) {
        switch (errno) {
        case 0: return AT_OK;
        case EBADF: return ZELKAT_ERR_INVALIDARG;
        case ENOENT: return ZELKAT_ERR_NOTFOUND;
        default: return ZELKAT_ERR_IO;
        }
    }
    if (entry) {
        memcpy(entry, e, sizeof *entry);
        *out = entry;
    } else {
        *out = e;
    }
    return AT_OK;
}

// Takes the address of the handle so it can be nulled even when closedir fails. A second call then
// returns ZELKAT_ERR_INVALIDARG instead of closing the stream twice.
int at_os_closedir_i(DIR** dir)
{
    if (!dir || !*dir)
        return ZELKAT_ERR_INVALIDARG;
    int rc = closedir(*dir);
    *dir = nullptr;
    if (rc == 0)
        return AT_OK;
    return errno == EBADF ? ZELKAT_ERR_INVALIDARG : ZELKAT_ERR_CLOSE;
}

// Deletes what is inside the directory but keeps the directory. Subdirectories go through
// at_os_rmdir_i, which calls back here, so each level of nesting holds one open stream. The first
// deletion that fails stops the work, and what was already deleted stays deleted.
int at_os_emptydir_i(const char* path)
{
    if (!path || !*path)
        return ZELKAT_ERR_INVALIDARG;
    DIR* d = nullptr;
    int rc = at_os_opendir_i(path, &d);
    if (rc != AT_OK)
        return rc;
    at_dirent_t buf;
    at_dirent_t* e = nullptr;
    while ((rc = at_os_readdir_i(d, &buf, &e)) == AT_OK && e) {
        // Without this test the recursion would descend into the directory itself and its parent.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char* child = join_path(path, e->d_name);
        if (!child) {
            rc = ZELKAT_ERR_NOMEM;
            break;
        }
        struct stat64 st;
        // lstat64 is used so that a symbolic link to a directory counts as a link: the link is
        // removed and its target left untouched.
        if (lstat64(child, &st) != 0) {
            at_free(child);
            rc = AT_OK;     // vanished meanwhile: the pass ends quietly
            break;
        }
        if (S_ISDIR(st.st_mode))
            rc = at_os_rmdir_i(child);
        else
            rc = remove(child) == 0 ? AT_OK : (errno == ENOENT ? ZELKAT_ERR_NOTFOUND : ZELKAT_ERR_ACCESS);
        at_free(child);
        if (rc != AT_OK)
            break;
    }
    int crc = at_os_closedir_i(&d);
    // An error from the loop takes precedence; the result of closing matters only when everything
    // else went well.
    return rc != AT_OK ? rc : crc;
}

// rmdir() accepts only empty directories, so the contents go first. An entry created between the
// two steps makes it fail, which is reported as ZELKAT_ERR_ACCESS.
int at_os_rmdir_i(const char* path)
{
    int rc = at_os_emptydir_i(path);
    if (rc != AT_OK)
        return rc;
    if (rmdir(path) != 0)
        return errno == ENOENT ? ZELKAT_ERR_NOTFOUND : ZELKAT_ERR_ACCESS;
    return AT_OK;
}

int at_os_fclose_i(FILE* stream)
{
    if (!stream)
        return ZELKAT_ERR_INVALIDARG;
    // fclose releases the stream even when it reports EINTR; it must not
    // be called twice.
    if (fclose(stream) == 0)
        return AT_OK;
    switch (errno) {
    case ENOENT: return ZELKAT_ERR_NOTFOUND;
    case ENOSPC: return ZELKAT_ERR_NOSPACE;
    default: return ZELKAT_ERR_CLOSE;
    }
}

// Reads a whole file into a new block, which the caller owns on success. The block is terminated,
// but *size excludes that byte: a 10-byte file takes 11 bytes and reports 10, and an empty one
// yields a 1-byte block and size 0.
int at_os_read_file(const at_string_t* path, char** out, int* size)
{
    if (!at_str(path) || !out || !size)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    *size = 0;
    int fd = -1;
    int rc = at_os_open_r(at_str(path), O_RDONLY, &fd);
    if (rc != AT_OK) {
        yublog_msg(1, "Failed to open file (%s); err %d\n", at_str(path), rc);
        return ZELKAT_ERR_OPENFILE;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    // The length must fit the int in *size, so INT_MAX - 1 is the largest accepted. Pipes and
    // other inputs that can't seek also end here.
    if (end < 0 || end >= INT_MAX || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return ZELKAT_ERR_SHORTREAD;
    }
    char* buf = static_cast<char*>(at_alloc(size_t(end) + 1));
    if (!buf) {
        close(fd);
        return ZELKAT_ERR_NOMEM;
    }
    size_t got = 0;
    // read() may deliver less than asked, so the loop continues from got. Bytes appended after the
    // length was measured are not read.
    while (got < size_t(end)) {
        ssize_t n = read(fd, buf + got, size_t(end) - got);
        if (n < 0 && errno == EINTR) {
            at_os_sleep(kRetryPauseUs);
            continue;
        }
        if (n < 0) {
            close(fd);
            at_free(buf);
            return ZELKAT_ERR_IO;
        }
        if (n == 0)
            break;     // the file shrank meanwhile: keep what is there
        got += size_t(n);
    }
    close(fd);
    buf[got] = '\0';
    *out = buf;
    *size = int(got);
    return AT_OK;
}

int at_os_write_all(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        // After a short write the rest is sent: if 4 of 10 bytes went out, p moves on by 4 and
        // length drops to 6. A failure later on leaves the earlier bytes written.
        p += n;
        length -= size_t(n);
    }
    return 0;
}

// Each string pushed onto out is a heap block with its own text and passes to the vector's owner.
// On an error, entries pushed earlier stay in out, so the caller has to release them in that case
// too.
int at_os_list_files(const at_string_t* dir, const at_string_t* prefix, at_vector_t* out, int names_only)
{
    if (!dir || !dir->data || dir->length == 0 || !out)
        return ZELKAT_ERR_INVALIDARG;
    const at_string_t* pfx = (prefix && prefix->data && prefix->length) ? prefix : nullptr;
    DIR* d = nullptr;
    int rc = at_os_opendir_i(dir->data, &d);
    if (rc != AT_OK)
        return rc;
    at_dirent_t buf;
    at_dirent_t* e = nullptr;
    while ((rc = at_os_readdir_i(d, &buf, &e)) == AT_OK && e) {
        // Compares only the length of the prefix, so "ab" selects "ab" and "abc" but not "a".
        if (pfx && strncmp(e->d_name, pfx->data, pfx->length) != 0)
            continue;
        // calloc leaves the string zeroed, so the shared cleanup below starts from defined fields
        // whichever of the three steps fails.
        at_string_t* s = static_cast<at_string_t*>(calloc(1, sizeof(at_string_t)));
        if (!s) {
            rc = ZELKAT_ERR_NOMEM;
            break;
        }
        if (at_strinit(s, dir->data) || at_strcats(s, "/") || at_strcats(s, e->d_name)) {
            at_strfini(s);
            free(s);
            rc = ZELKAT_ERR_NOMEM;
            break;
        }
        at_stat_t st;
        // The full path is needed here even when only names are wanted, as a bare name would be
        // looked up in the working directory. Links are followed, so a link to a file is judged by
        // its target.
        rc = at_os_stat_i(s->data, &st);
        // An entry gone since it was read (renamed or removed by another
        // process), or a link to nothing, is no file of the directory.
        if (rc == ZELKAT_ERR_NOTFOUND) {
            rc = AT_OK;
            at_strfini(s);
            free(s);
            continue;
        }
        if (rc != AT_OK) {
            at_strfini(s);
            free(s);
            break;
        }
        // The bit 040000 is part of the type of directories, but also of block devices (060000)
        // and sockets (0140000), so all of these are skipped. This drops "." and ".." as well.
        if ((st.st_mode & 040000) || st.st_size == 0) {
            at_strfini(s);
            free(s);
            continue;
        }
        // Swaps the full path for the bare name inside the same heap block. The name is built
        // first, so that a failure still leaves s in a state to be released.
        if (names_only) {
            at_string_t name;
            if (at_strinit(&name, e->d_name) != AT_OK) {
                at_strfini(s);
                free(s);
                rc = ZELKAT_ERR_NOMEM;
                break;
            }
            at_strfini(s);
            *s = name;
        }
        if (at_vector_push(out, s) != AT_OK) {
            at_strfini(s);
            free(s);
            rc = ZELKAT_ERR_NOMEM;
            break;
        }
    }
    at_os_closedir_i(&d);
    return rc;
}

// Creates a directory and any missing parents, deepest last. For "/a/b/c" the separator is at 4,
// so "/a/b" is handled first, then "/a", whose separator at 0 ends the recursion. A path that
// already exists is left unchanged.
int create_path_with_mode(const create_path_args_t* args)
{
    if (!args || !args->path.data || args->path.length == 0) {
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_INVALIDARG, "path is NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    const at_string_t* path = &args->path;
    int sep = -1;
    at_strrfind(path, '/', int(path->length), &sep);
    if (sep < 0)
        at_strrfind(path, '\\', int(path->length), &sep);
    // Position 0 means the parent is the root, and a negative value means there is no parent in
    // the path; neither needs creating.
    if (sep > 0) {
        at_string_t parent{nullptr, 0};
        if (at_strninit(&parent, path->data, size_t(sep)) != AT_OK)
            return ZELKAT_ERR_NOMEM;
        // Parents go through create_path, which passes mode 0, so they keep 0700 and the requested
        // mode reaches only the last component.
        int rc = create_path(&parent);
        at_strfini(&parent);
        if (rc != AT_OK)
            return rc;
    }
    at_stat_t st;
    int rc = at_os_stat_i(path->data, &st);
    if (rc == AT_OK)
        return AT_OK;
    if (rc == ZELKAT_ERR_NOTFOUND) {
        // Created with its final mode: no umask games in a library.
        if (mkdir(path->data, 0700) != 0 && errno != EEXIST) {
            AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_MKDIR, "Unable to create directory");
            return ZELKAT_ERR_MKDIR;
        }
        // The mode is set by chmod, which the umask doesn't affect. A failure here is logged by
        // at_os_chmod but does not change the result.
        if (args->mode != 0)
            at_os_chmod(path, args->mode);
        return AT_OK;
    }
    yublog_msg(1, "stat of %s failed in %s(%d). Errno : %d\n", path->data, __FILE__, __LINE__, errno);
    AT_ERROR(AT_ERRMOD_OS, rc, "Access problem");
    return rc;
}

int create_path(const at_string_t* path)
{
    if (!path) {
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_INVALIDARG, "path is NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Only the string's pointer and length are copied. The text still belongs to the caller, so
    // args needs no cleanup.
    create_path_args_t args{*path, 0};
    return create_path_with_mode(&args);
}

} // extern "C"
