/*
 * Wraps the system's file calls in functions that return a status and pass errno out through an
 * optional pointer, which setErr lets callers leave null. Copying a file and making a directory
 * run cp and mkdir as child processes instead, with their words quoted by shellArgs. The agent
 * path builders share joinInto, which cuts its result to the caller's buffer.
 */
#include "TAQFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"

using zebplat::boundedCat;
using zebplat::boundedCopy;

namespace {

void setErr(s32* err, s32 value) {
    if (err) *err = value;
}

// stat() that repeats a look-up interrupted by a signal.
int statRetry(const char* name, struct stat* st) {
    int rc;
    do {
        rc = ::stat(name, st);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The words as one argument text, each word quoted.
std::string shellArgs(std::initializer_list<const char*> words) {
    std::string args;
    for (const char* w : words) {
        if (!args.empty()) args += ' ';
        TAQAppendShellWord(args, w);
    }
    return args;
}

// Runs "<program> <words...>" in the foreground; non-zero when it ran.
s32 runForeground(const char* program, std::initializer_list<const char*> words) {
    return TAQCreateProcess(program, shellArgs(words).c_str(), 0, 1, nullptr, nullptr, nullptr);
}

}  // namespace

void TAQOpenFile(const char* name, s32 creat, s32 rdonly, s32 wronly, s32 rdwr, s32 trunc, s32 excl,
                 s32 mode, s32* fd, s32* err) {
    // The first flag set wins, in the order rdonly, wronly, rdwr; with none set the file is opened
    // for reading.
    int flags = rdonly ? O_RDONLY : wronly ? O_WRONLY : rdwr ? O_RDWR : O_RDONLY;
    if (creat) flags |= O_CREAT;
    if (trunc) flags |= O_TRUNC;
    if (excl) flags |= O_EXCL;
    // open reads the mode only when it may create the file. The umask still narrows it: 0666 under
    // umask 022 gives 0644.
    int d = creat ? ::open(name, flags, (mode_t)mode) : ::open(name, flags);
    if (fd) *fd = d;
    setErr(err, d < 0 ? errno : 0);
}

// End of file is a success: the result is 1 with a count of 0. A failure returns 0 with a count of
// -1. err is written only on failure, so test the result first.
s32 TAQReadFile(s32 fd, void* buf, s32 n, s32* lpbytesread, void*, s32* err) {
    ssize_t r = ::read(fd, buf, n < 0 ? 0 : (size_t)n);
    if (lpbytesread) *lpbytesread = (s32)r;
    if (r < 0) {
        setErr(err, errno);
        return 0;
    }
    return 1;
}

// The result is 1 even when the write failed; the count and err tell the outcome. A short write is
// reported as an error too, with EIO if errno is 0.
s32 TAQWriteFile(s32 fd, void* buf, s32 n, s32* lpbyteswritten, void*, s32* err) {
    ssize_t w = ::write(fd, buf, n < 0 ? 0 : (size_t)n);
    if (lpbyteswritten) *lpbyteswritten = (s32)w;
    if (w < n) {
        setErr(err, w < 0 ? errno : (errno ? errno : EIO));
    } else {
        setErr(err, 0);
    }
    return 1;
}

// newoff is written only on success and err only on failure.
s32 TAQSetFilePosition(s32 fd, s64 offset, s32 whence, s64* newoff, s32* err) {
    off_t pos = ::lseek(fd, (off_t)offset, whence);
    if (pos == (off_t)-1) {
        setErr(err, errno);
        return -1;
    }
    if (newoff) *newoff = (s64)pos;
    return 0;
}

s32 TAQTruncateFile(s32 fd, s64 length, s32* err) {
    if (::ftruncate(fd, (off_t)length) != 0) {
        setErr(err, errno);
        return -1;
    }
    return 0;
}

void TAQCloseFile(s32 fd) { ::close(fd); }

s32 TAQDeleteFile(const char* name, s32* err) {
    if (!name) return -1;
    // remove deletes files and empty directories alike, which is why TAQRemoveDir can forward
    // here. A directory with entries fails.
    int rc = ::remove(name);
    if (rc != 0) setErr(err, errno);
    return rc;
}

s32 TAQRemoveDir(const char* name, s32* err) { return TAQDeleteFile(name, err); }

s32 TAQMoveFile(const char* from, const char* to, s32* err) {
    // rename replaces an existing file at the destination in one step, but cannot cross file
    // systems (EXDEV).
    int rc = ::rename(from, to);
    setErr(err, rc != 0 ? errno : 0);
    return rc;
}

// With dwfail_ifexists set the copy refreshes an existing destination only;
// without it, it always copies.
s32 TAQCopyFile(char* from, char* to, s32 dwfail_ifexists, s32* err) {
    if (!from || !to) {
        setErr(err, EINVAL);
        return -1;
    }
    if (dwfail_ifexists) {
        struct stat st;
        // A missing destination ends here with ENOENT, before cp is started.
        if (statRetry(to, &st) != 0) {
            setErr(err, errno);
            return -1;
        }
    }
    // "--" keeps a name that starts with "-" from being read as an option.
    if (!runForeground("cp", {"-p", "--", from, to})) {
        // errno may be 0 here; ECHILD then keeps the failure from being reported as error 0.
        setErr(err, errno ? errno : ECHILD);
        return -1;
    }
    setErr(err, 0);
    return 0;
}

// These are fcntl record locks. They belong to the process, so a second lock by the same process
// does not conflict, and closing any descriptor of the file drops them. A shared lock needs a
// descriptor open for reading, an exclusive one a descriptor open for writing.
s32 TAQLockFile(s32 fd, s32 lop, s32* err) {
    struct flock fl = {};
    int cmd;
    switch (lop) {
    case TAQ_LOCK_SHARED_WAIT: fl.l_type = F_RDLCK; cmd = F_SETLKW; break;
    case TAQ_LOCK_SHARED_NOWAIT: fl.l_type = F_RDLCK; cmd = F_SETLK; break;
    case TAQ_LOCK_EXCL_WAIT: fl.l_type = F_WRLCK; cmd = F_SETLKW; break;
    case TAQ_LOCK_EXCL_NOWAIT: fl.l_type = F_WRLCK; cmd = F_SETLK; break;
    default:
        ZEB_PLAT_DBG(zebplat::DBG_TRACE, "TAQLockFile(%d) - bad op(%d)", fd, lop);
        setErr(err, EINVAL);
        return -1;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file, however far it grows later.
    fl.l_len = 0;
    // When another process holds a conflicting lock, F_SETLK fails at once with EACCES or EAGAIN.
    // F_SETLKW waits, but a signal can end the wait with EINTR.
    int rc = ::fcntl(fd, cmd, &fl);
    setErr(err, rc != 0 ? errno : 0);
    return rc;
}

s32 TAQUnlockFile(s32 fd, s32* err) {
    struct flock fl = {};
    // Start and length stay 0 from the initializer, so the whole file is released, matching
    // TAQLockFile.
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        setErr(err, errno);
        return -1;
    }
    return 0;
}

// Meaningful only directly after a failed call, since later calls may change errno.
s32 TAQGetLastError() { return errno; }

s32 TAQCheckFile(char* name) {
    struct stat st;
    return name && statRetry(name, &st) == 0 ? 1 : 0;
}

s32 TAQCheckDir(const char* name) {
    struct stat st;
    return name && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

s32 TAQCheckDirWrite(char* name) {
    struct stat st;
    // Tests the owner's write bit, not what the calling user may do: a directory with mode 0555
    // gives 0 even for root.
    return name && statRetry(name, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) ? 1 : 0;
}

s32 TAQCheckFileExecute(char* name) {
    struct stat st;
    // The regular file test matters because directories normally carry the execute bit too.
    return name && statRetry(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) ? 1 : 0;
}

s32 TAQGetFileSize(char* name) {
    struct stat st;
    if (!name || ::stat(name, &st) != 0) return -1;
    return (s32)st.st_size;
}

s32 TAQRealPath(const char* path, char* out, u32) {
    if (!path || !out) return -1;
    return ::realpath(path, out) ? 0 : -1;
}

s32 TAQMakeDir(const char* path) {
    if (!path) return -1;
    // mkdir's own status: a directory it could not make is reported here as
    // such, not found missing by the caller's next step.
    return TAQCreateProcessExitStatus("mkdir", shellArgs({"-p", "--", path}).c_str(), 0, 1, nullptr, nullptr,
                                      nullptr) == 0
               ? 0
               : -1;
}

namespace {

bool dirHasEntries(const char* dir, bool* opened) {
    DIR* d = ::opendir(dir);
    *opened = d != nullptr;
    if (!d) return false;
    bool any = false;
    while (struct dirent* e = ::readdir(d)) {
        // Directory listings normally include these two names, so without the test an empty
        // directory would look filled.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

}  // namespace

// Moves a non-empty directory aside under a time stamp. The result is 0 both after a move and when
// there was nothing to move; only a failed rename gives another value.
s32 TAQMoveDirTs(char* dir) {
    if (!dir) return 0;
    char name[TAQ_MAX_TEXT];
    boundedCopy(name, dir, sizeof name);
    size_t len = std::strlen(name);
    while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
    // A path made only of slashes is empty by now, so the root directory is never renamed.
    if (len == 0) return 0;

    bool opened = false;
    if (!dirHasEntries(name, &opened)) return 0;

    time_t now = ::time(nullptr);
    // The process id stands in when the clock cannot be read.
    long stamp = now == (time_t)-1 ? (long)::getpid() : (long)now;
    // Room for the name, the dot and any long.
    char moved[TAQ_MAX_TEXT + 24];
    // "/var/diag/" becomes "/var/diag.1700000000". Had the slash been kept, the new name would lie
    // inside the directory itself and the rename would fail.
    std::snprintf(moved, sizeof moved, "%s.%ld", name, stamp);

    int rc = ::rename(name, moved);
    if (rc != 0) {
        ZEB_PLAT_ADMIN(zebplat::SEV_NOTE, 53020, "Cannot rename directory %s (reusing it)", name);
    } else {
        ZEB_PLAT_ADMIN(zebplat::SEV_NOTE, 52564,
                       "Diagnostics directory moved to %s, please check its contents and contact Kestrove Support",
                       moved);
    }
    return rc;
}

void TAQGetCurDir(char* buf, u32 len) {
    if (!buf || len == 0) return;
    // A path that does not fit in len bytes also gives an empty text.
    if (!::getcwd(buf, len)) buf[0] = '\0';
}

// The libgen version may cut trailing slashes from path itself, and returns a pointer into it or
// to static storage, so the result must not be deleted. "/usr/lib/" gives "lib".
char* TAQBasename(char* path) { return ::basename(path); }
char* TAQCLIBasename(char* path) { return ::basename(path); }

namespace {

void joinInto(char* out, u32 size, std::initializer_list<const char*> parts) {
    if (!out || size == 0) return;
    // boundedCat looks for the end of the existing text, so the buffer must start out as an empty
    // string. Null parts add nothing, and a result that is too long is cut without notice.
    out[0] = '\0';
    for (const char* p : parts) boundedCat(out, p ? p : "", size);
}

}  // namespace

// Path "/opt/x" and name "um" give "/opt/x/bin/um/umAgent".
void TAQMakeAgentName(const char* path, const char* name, char* out, u32 size) {
    joinInto(out, size, {path, "/bin/", name, "/", name, "Agent"});
}

void TAQMakeHBAgentName(const char* path, const char* name, char* out, u32 size) {
    joinInto(out, size, {path, "/bin/", "hb/", name, "/", name, "Agent"});
}

void TAQMakeAgentXML(const char* path, const char* name, char* out, u32 size, s32) {
    joinInto(out, size, {path, "/bin/", name, "/", name, ".xml"});
}

void TAQMakeAgentNameFromDir(const char* path, const char* name, char* out, u32 size, s32 common_dir) {
    // For "/opt/x" and "um", a zero common_dir gives "/opt/x/umAgent"; otherwise the layout is
    // that of TAQMakeAgentName.
    if (common_dir)
        joinInto(out, size, {path, "/bin/", name, "/", name, "Agent"});
    else
        joinInto(out, size, {path, "/", name, "Agent"});
}
