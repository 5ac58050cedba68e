/*
 * Provides several kinds of lock behind one table of six operations: a null lock, a recursive
 * mutex, a reader/writer lock, a record lock on a file, and a pair joining a thread lock to a file
 * lock. lock_new picks the kind and its initializer installs the table; callers then acquire and
 * release through it until lock_delete runs fini and frees the memory. The casts between
 * zelkat_lock_t and the concrete kinds rely on ops being the first member of each struct. Record
 * locks belong to the process, so in the pair it is the thread part that keeps the process's own
 * threads apart.
 */
#include "at_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "at_trace.h"

#define LOCK_ERROR(status, text) AT_ERROR(AT_ERRMOD_LOCK, (status), (text))

namespace {

// Records the error and hands back its status, so a null check can report and return in one
// statement.
int lock_null()
{
    LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "lock NULL");
    return ZELKAT_ERR_INVALIDARG;
}

// ---- null lock -------------------------------------------------------------

int null_op(zelkat_lock_t*)
{
    return AT_OK;
}

const zelkat_lock_ops_t kNullOps = {null_op, null_op, null_op, null_op, null_op, null_op};

// ---- thread lock -----------------------------------------------------------

#if !defined(ZELKAT_SINGLE_THREADED)

int tlock_lock(zelkat_lock_t* l)
{
    // The mutex is recursive: its owner may lock it again, and each success needs a release of its
    // own.
    if (!l)
        return lock_null();
    int rc = pthread_mutex_lock(&reinterpret_cast<zelkat_tlock_t*>(l)->mutex);
    if (rc == 0)
        return AT_OK;
    if (rc == EINVAL) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "Invalid lock");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Pthread calls return their error code instead of setting errno, which is why rc fills both
    // places in the message.
    yublog_msg(1, "(%P|%t) Unable to lock pthread mutex in %s(%d). rc = %d, errno : %d\n", __FILE__, __LINE__, rc, rc);
    return ZELKAT_ERR_LOCK;
}

int tlock_trylock(zelkat_lock_t* l)
{
    if (!l)
        return lock_null();
    int rc = pthread_mutex_trylock(&reinterpret_cast<zelkat_tlock_t*>(l)->mutex);
    if (rc == 0)
        return AT_OK;
    yublog_msg(1, "(%P|%t) Unable to lock pthread mutex in %s(%d). rc = %d, errno : %d\n", __FILE__, __LINE__, rc, rc);
    // A busy mutex is an expected answer, so it is traced but puts no error record. It means
    // another thread holds the mutex, since the owner's own attempt succeeds.
    if (rc == EBUSY)
        return ZELKAT_ERR_LOCKBUSY;
    if (rc == EINVAL)
        return ZELKAT_ERR_INVALIDARG;
    LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to lock pthread mutex");
    return ZELKAT_ERR_LOCK;
}

int tlock_release(zelkat_lock_t* l)
{
    if (!l)
        return lock_null();
    int rc = pthread_mutex_unlock(&reinterpret_cast<zelkat_tlock_t*>(l)->mutex);
    if (rc == 0)
        return AT_OK;
    yublog_msg(1, "(%P|%t) Unable to release pthread mutex in %s(%d). rc = %d, errno : %d\n", __FILE__, __LINE__, rc, rc);
    // A recursive mutex checks its owner, so a thread that does not hold it gets EPERM and the
    // lock stays with its holder.
    if (rc == EPERM)
        return ZELKAT_ERR_LOCKOWNER;
    if (rc == EINVAL)
        return ZELKAT_ERR_INVALIDARG;
    LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to unlock pthread mutex");
    return ZELKAT_ERR_LOCK;
}

int tlock_fini(zelkat_lock_t* l)
{
    return l ? zelkat_tlock_t_finalize(0, reinterpret_cast<zelkat_tlock_t*>(l)) : AT_OK;
}

// A mutex has no shared mode, so the read and write slots use the same functions and readers
// exclude one another.
const zelkat_lock_ops_t kThreadOps = {tlock_lock, tlock_lock, tlock_trylock, tlock_trylock, tlock_release, tlock_fini};

// ---- reader/writer lock (writer preference) --------------------------------

int rw_enter(zelkat_trwlock_t* l)
{
    // This mutex guards only state, readers and writers_waiting. It is given up before an acquire
    // returns, so holding the reader/writer lock means having state set, not owning the mutex.
    if (pthread_mutex_lock(&l->mutex) != 0) {
        LOCK_ERROR(ZELKAT_ERR_RWLOCK, "mutex lock");
        return ZELKAT_ERR_RWLOCK;
    }
    return AT_OK;
}

// A thread that already holds the lock for reading must not ask again. If a writer is waiting, the
// second request sleeps until that writer is done, while the writer waits for the first hold to be
// released.
int rw_rlock(zelkat_lock_t* base)
{
    if (!base)
        return lock_null();
    zelkat_trwlock_t* l = reinterpret_cast<zelkat_trwlock_t*>(base);
    int rc = rw_enter(l);
    if (rc != AT_OK)
        return rc;
    // A reader never overtakes a waiting writer.
    while (l->state == 2 || l->writers_waiting > 0) {
        // The wait gives up the mutex while asleep and holds it again on return. The condition is
        // tested again each time, because a wakeup may be spurious or another thread may have
        // taken the lock first.
        if (pthread_cond_wait(&l->cond, &l->mutex) != 0) {
            pthread_mutex_unlock(&l->mutex);
            LOCK_ERROR(ZELKAT_ERR_RWLOCK, "cond wait");
            return ZELKAT_ERR_RWLOCK;
        }
    }
    l->state = 1;
    l->readers++;
    pthread_mutex_unlock(&l->mutex);
    return AT_OK;
}

int rw_wlock(zelkat_lock_t* base)
{
    if (!base)
        return lock_null();
    zelkat_trwlock_t* l = reinterpret_cast<zelkat_trwlock_t*>(base);
    int rc = rw_enter(l);
    if (rc != AT_OK)
        return rc;
    // Counting the writer before it sleeps is what holds new readers back. With two readers
    // inside, a writer raises the count to 1 and a third reader sleeps; the two releases take
    // readers to 1 and then 0, state becomes 0, and the writer can go in before the third reader.
    l->writers_waiting++;
    while (l->state != 0) {
        if (pthread_cond_wait(&l->cond, &l->mutex) != 0) {
            // Left in place, the count would go on shutting out readers for a writer that has
            // given up.
            l->writers_waiting--;
            pthread_mutex_unlock(&l->mutex);
            LOCK_ERROR(ZELKAT_ERR_RWLOCK, "cond wait");
            return ZELKAT_ERR_RWLOCK;
        }
    }
    l->writers_waiting--;
    l->state = 2;
    pthread_mutex_unlock(&l->mutex);
    return AT_OK;
}

// Which kind of hold to end is read from state, so readers and writers share this function. It
// does not check that the caller is a holder, and releasing a free lock changes nothing and
// returns AT_OK.
int rw_release(zelkat_lock_t* base)
{
    if (!base)
        return lock_null();
    zelkat_trwlock_t* l = reinterpret_cast<zelkat_trwlock_t*>(base);
    int rc = rw_enter(l);
    if (rc != AT_OK)
        return rc;
    // The state is read under the mutex: another thread may be changing it.
    if (l->state == 1) {
        if (--l->readers <= 0) {
            l->readers = 0;
            l->state = 0;
            // Readers and writers sleep on the same condition, so all of them are woken. A single
            // signal could reach a reader that goes straight back to sleep for a waiting writer,
            // and the writer would never hear of it.
            pthread_cond_broadcast(&l->cond);
        }
    } else if (l->state == 2) {
        l->state = 0;
        pthread_cond_broadcast(&l->cond);
    }
    pthread_mutex_unlock(&l->mutex);
    return AT_OK;
}

int rw_fini(zelkat_lock_t* base)
{
    return base ? zelkat_trwlock_t_finalize(0, reinterpret_cast<zelkat_trwlock_t*>(base)) : AT_OK;
}

const zelkat_lock_ops_t kRwOps = {rw_rlock, rw_wlock, rw_rlock, rw_wlock, rw_release, rw_fini};

#else

const zelkat_lock_ops_t kThreadOps = kNullOps;

#endif

// ---- file lock ---------------------------------------------------------------

constexpr int kMaxBusyPauses = 2000;

// Locked means that the fcntl call succeeded, which for F_UNLCK means the lock was given up.
enum class FileLockResult { Locked, Busy, ReinitFailed, Refused };

// The inode is read from the open descriptor, not from the path, so it describes the file really
// held even if the path is replaced in the meantime.
int open_lock_file(const char* path, int* fd, uint64_t* inode)
{
    int rc = at_os_open2_r(path, O_RDWR | O_CREAT, 0644, fd);
    if (rc != AT_OK)
        return rc;
    struct stat64 st;
    if (fstat64(*fd, &st) != 0) {
        close(*fd);
        *fd = -1;
        return ZELKAT_ERR_OPENFILE;
    }
    *inode = uint64_t(st.st_ino);
    return AT_OK;
}

// True when the path no longer names the file we hold open.
bool lock_file_changed(const zelkat_flock_t* l)
{
    // A path that cannot be examined counts as changed, so a deleted lock file is created again by
    // reinit_lock_file.
    struct stat64 st;
    return stat64(l->path.data, &st) != 0 || uint64_t(st.st_ino) != l->inode;
}

bool reinit_lock_file(zelkat_flock_t* l)
{
    // Closing the descriptor also drops the record locks this process has on the old file.
    if (l->fd >= 0)
        close(l->fd);
    l->fd = -1;
    return open_lock_file(l->path.data, &l->fd, &l->inode) == AT_OK;
}

// Shared by acquire, try and release. Each round first makes sure the descriptor still belongs to
// the path, then makes one non-blocking fcntl attempt, and goes round again after a pause if the
// attempt was interrupted or the file is held elsewhere.
FileLockResult file_lock_op(zelkat_flock_t* l, short type)
{
    int busy_pauses = 0;
    for (;;) {
        // Checked in each round, so a process waiting on a file that gets replaced moves on to the
        // new one instead of waiting for the old.
        if (lock_file_changed(l) && !reinit_lock_file(l)) {
            LOCK_ERROR(ZELKAT_ERR_LOCK, "Failed to re-initialize lock");
            return FileLockResult::ReinitFailed;
        }
        struct flock fl;
        // With l_start and l_len zero and SEEK_SET, the lock covers the file from its first byte
        // to its end, however far it grows.
        memset(&fl, 0, sizeof fl);
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        if (fcntl(l->fd, F_SETLK, &fl) == 0) {
            // The file may have been replaced between the check and the lock:
            // a lock on an unlinked inode excludes nobody.
            if (type != F_UNLCK && lock_file_changed(l))
                continue;
            return FileLockResult::Locked;
        }
        // Saved at once, because the sleep and trace calls below may change errno.
        int err = errno;
        if (err == EINTR) {
            at_os_sleep(10);
            continue;
        }
        // POSIX allows either code for a lock that another process holds.
        if (err == EAGAIN || err == EACCES) {
            // The count rises after the comparison, so 2000 pauses are taken and the 2001st busy
            // attempt returns Busy. Interrupted calls do not count towards the limit.
            if (busy_pauses++ >= kMaxBusyPauses)
                return FileLockResult::Busy;
            at_os_sleep(100);
            continue;
        }
        // Refused by the file system: never report a lock we do not have.
        yublog_msg(1, "record lock on %s refused; errno %d\n", l->path.data, err);
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to lock file");
        return FileLockResult::Refused;
    }
}

// A lock whose descriptor is negative, as after finalizing, is refused with the same error as a
// null pointer.
int flock_check(zelkat_lock_t* base)
{
    zelkat_flock_t* l = reinterpret_cast<zelkat_flock_t*>(base);
    return !l || l->fd < 0 ? lock_null() : AT_OK;
}

// The wait has an end: a file still busy when file_lock_op gives up yields ZELKAT_ERR_LOCK, the
// same status as a refusal, so callers must check the result.
int flock_acquire(zelkat_lock_t* base, short type)
{
    int rc = flock_check(base);
    if (rc != AT_OK)
        return rc;
    FileLockResult r = file_lock_op(reinterpret_cast<zelkat_flock_t*>(base), type);
    return r == FileLockResult::Locked ? AT_OK : ZELKAT_ERR_LOCK;
}

// Unlike flock_acquire, this keeps a busy file apart from other failures by giving it a status of
// its own.
int flock_try(zelkat_lock_t* base, short type)
{
    int rc = flock_check(base);
    if (rc != AT_OK)
        return rc;
    switch (file_lock_op(reinterpret_cast<zelkat_flock_t*>(base), type)) {
    case FileLockResult::Locked: return AT_OK;
    case FileLockResult::Busy:
        LOCK_ERROR(ZELKAT_ERR_LOCKBUSY, "Lock already locked");
        return ZELKAT_ERR_LOCKBUSY;
    default: return ZELKAT_ERR_LOCK;
    }
}

int flock_rlock(zelkat_lock_t* l) { return flock_acquire(l, F_RDLCK); }
int flock_wlock(zelkat_lock_t* l) { return flock_acquire(l, F_WRLCK); }
int flock_try_rlock(zelkat_lock_t* l) { return flock_try(l, F_RDLCK); }
int flock_try_wlock(zelkat_lock_t* l) { return flock_try(l, F_WRLCK); }

int flock_release(zelkat_lock_t* base)
{
    zelkat_flock_t* l = reinterpret_cast<zelkat_flock_t*>(base);
    if (!l)
        return lock_null();
    // Without a descriptor there can be no record lock to give up, so this counts as success.
    if (l->fd < 0)
        return AT_OK;
    // Record locks do not nest: one unlock ends the process's hold on the file, however many times
    // it was acquired.
    file_lock_op(l, F_UNLCK);
    return AT_OK;
}

int flock_fini(zelkat_lock_t* base)
{
    if (!base)
        return lock_null();
    return zelkat_flock_t_finalize(0, reinterpret_cast<zelkat_flock_t*>(base));
}

const zelkat_lock_ops_t kFileOps = {flock_rlock, flock_wlock, flock_try_rlock, flock_try_wlock, flock_release, flock_fini};

// ---- thread-and-file lock ------------------------------------------------------

at_tflock_t* tf_parts(zelkat_lock_t* base)
{
    at_tflock_t* l = reinterpret_cast<at_tflock_t*>(base);
    // Both parts are checked before either is used, so a pair that was only half built or already
    // finalized is refused before anything is locked.
    if (!l || !l->tlock || !l->flock) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "tflock or tflock->tlock or tflock->flock NULL");
        return nullptr;
    }
    return l;
}

// Turns a slot number into a table member, so that one tf_acquire serves all four ways of
// acquiring. The numbers follow the order of the members in zelkat_lock_ops_t.
zelkat_lock_op op_in_slot(const zelkat_lock_t* l, size_t slot)
{
    switch (slot) {
    case 0: return l->ops->rlock;
    case 1: return l->ops->wlock;
    case 2: return l->ops->try_rlock;
    default: return l->ops->try_wlock;
    }
}

// Thread part first, then the file part; a failed file part gives the
// thread part back so nothing stays held.
int tf_acquire(zelkat_lock_t* base, size_t slot)
{
    at_tflock_t* l = tf_parts(base);
    if (!l)
        return ZELKAT_ERR_INVALIDARG;
    int rc = op_in_slot(l->tlock, slot)(l->tlock);
    if (rc != AT_OK)
        return rc;
    rc = op_in_slot(l->flock, slot)(l->flock);
    if (rc != AT_OK)
        l->tlock->ops->release(l->tlock);
    return rc;
}

int tf_rlock(zelkat_lock_t* l) { return tf_acquire(l, 0); }
int tf_wlock(zelkat_lock_t* l) { return tf_acquire(l, 1); }
int tf_try_rlock(zelkat_lock_t* l) { return tf_acquire(l, 2); }
int tf_try_wlock(zelkat_lock_t* l) { return tf_acquire(l, 3); }

int tf_release(zelkat_lock_t* base)
{
    at_tflock_t* l = tf_parts(base);
    if (!l)
        return ZELKAT_ERR_INVALIDARG;
    // The file part must go first, while the thread part still keeps other threads out. In the
    // opposite order another thread could take both parts in between, and this unlock would then
    // remove its file lock, since record locks belong to the whole process.
    int frc = l->flock->ops->release(l->flock);
    int trc = l->tlock->ops->release(l->tlock);
    return frc != AT_OK ? frc : trc;
}

int tf_fini(zelkat_lock_t* base)
{
    at_tflock_t* l = tf_parts(base);
    if (!l)
        return ZELKAT_ERR_INVALIDARG;
    // Both parts are ended even if the first reports a failure, and the file part's status takes
    // precedence. Neither part's memory is freed here, unlike in at_tflock_t_finalize.
    int frc = l->flock->ops->fini(l->flock);
    int trc = l->tlock->ops->fini(l->tlock);
    return frc != AT_OK ? frc : trc;
}

const zelkat_lock_ops_t kTfOps = {tf_rlock, tf_wlock, tf_try_rlock, tf_try_wlock, tf_release, tf_fini};

template <typename T>
T* alloc_lock(const char* alloc_text)
{
    T* l = static_cast<T*>(at_calloc(sizeof(T), nullptr));
    if (!l)
        LOCK_ERROR(ZELKAT_ERR_NOMEM, alloc_text);
    return l;
}

// Allocates a lock of kind T and runs its initializer; a failed start is
// reported with fail_status (or the initializer's own status when zero).
template <typename T, typename Init>
zelkat_lock_t* new_lock(const char* alloc_text, Init init, int fail_status, const char* fail_text)
{
    T* l = alloc_lock<T>(alloc_text);
    if (!l)
        return nullptr;
    int rc = init(l);
    if (rc != AT_OK) {
        // Only the record is freed and fini is not run, so an initializer that fails must already
        // have undone its own steps.
        at_free(l);
        // The file kind passes 0 and so reports, for example, ZELKAT_ERR_OPENFILE from its
        // initializer, while the thread kind reports ZELKAT_ERR_LOCK for any failure.
        LOCK_ERROR(fail_status ? fail_status : rc, fail_text);
        return nullptr;
    }
    return reinterpret_cast<zelkat_lock_t*>(l);
}

// Wraps the caller's characters without copying them, so they must outlive the result. A null
// pointer becomes a null string of length 0.
at_string_t str_arg(const char* s)
{
    return {const_cast<char*>(s), s ? unsigned(strlen(s)) : 0};
}

// The two parts of a thread-and-file lock.
void tf_args(const char* name, const char* path, zelkat_lock_args_t* targs, zelkat_lock_args_t* fargs)
{
    *targs = {ZELKAT_LOCK_THREAD_KIND, 0, str_arg(name), str_arg(nullptr)};
    *fargs = {ZELKAT_LOCK_FILE, 0, str_arg(name), str_arg(path)};
}

} // namespace

extern "C" {

int zelkat_lock_t_initialize(int, zelkat_lock_t* lock)
{
    if (!lock)
        return ZELKAT_ERR_INVALIDARG;
    lock->ops = &kNullOps;
    return AT_OK;
}

int zelkat_lock_t_finalize(int, zelkat_lock_t*)
{
    return AT_OK;
}

int zelkat_tlock_t_initialize(int, zelkat_tlock_t* lock)
{
    if (!lock)
        return lock_null();
    // In the single-threaded build this table is a copy of the null operations, and the mutex is
    // neither initialized nor used.
    lock->ops = &kThreadOps;
#if !defined(ZELKAT_SINGLE_THREADED)
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to init or set type on pthread_mutexattr_t");
        return ZELKAT_ERR_LOCK;
    }
    // Without the recursive type, a thread that locks again while holding the mutex could block
    // itself.
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to init or set type on pthread_mutexattr_t");
        return ZELKAT_ERR_LOCK;
    }
    int rc = pthread_mutex_init(&lock->mutex, &attr);
    // The attributes matter only while the mutex is being initialized, so they can go whether or
    // not that succeeded.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        yublog_msg(1, "(%P|%t) Unable to init pthread mutex in %s(%d). errno : %d\n", __FILE__, __LINE__, rc);
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable to init pthread mutex");
        return ZELKAT_ERR_LOCK;
    }
#endif
    return AT_OK;
}

int zelkat_tlock_t_finalize(int, zelkat_tlock_t* lock)
{
    if (!lock)
        return AT_OK;
#if !defined(ZELKAT_SINGLE_THREADED)
    int rc = pthread_mutex_destroy(&lock->mutex);
    if (rc == EBUSY)
        return ZELKAT_ERR_LOCKBUSY;
    if (rc == EINVAL)
        return ZELKAT_ERR_INVALIDARG;
    if (rc != 0)
        return ZELKAT_ERR_LOCK;
#endif
    return AT_OK;
}

int zelkat_trwlock_t_initialize(int, zelkat_trwlock_t* lock)
{
#if defined(ZELKAT_SINGLE_THREADED)
    (void)lock;
    // lock_new has no case for this kind in the single-threaded build and returns null for it.
    return ZELKAT_ERR_NOTSUPPORTED;
#else
    if (!lock)
        return lock_null();
    lock->ops = &kRwOps;
    lock->readers = 0;
    lock->writers_waiting = 0;
    lock->state = 0;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        LOCK_ERROR(ZELKAT_ERR_RWLOCK, "mutex init");
        return ZELKAT_ERR_RWLOCK;
    }
    if (pthread_cond_init(&lock->cond, nullptr) != 0) {
        // new_lock frees just the record after a failure, so the mutex has to be destroyed here.
        pthread_mutex_destroy(&lock->mutex);
        LOCK_ERROR(ZELKAT_ERR_RWLOCK, "cond init");
        return ZELKAT_ERR_RWLOCK;
    }
    return AT_OK;
#endif
}

// No thread may hold the lock or wait on it at this point, since destroying a mutex or condition
// in use is undefined.
int zelkat_trwlock_t_finalize(int, zelkat_trwlock_t* lock)
{
    if (!lock)
        return AT_OK;
#if !defined(ZELKAT_SINGLE_THREADED)
    pthread_mutex_destroy(&lock->mutex);
    pthread_cond_destroy(&lock->cond);
    lock->readers = 0;
    lock->writers_waiting = 0;
    lock->state = 0;
#endif
    return AT_OK;
}

// The third argument is ignored; the path alone identifies the lock. The file is opened, and
// created if need be, but not locked yet. The path is kept because each later operation compares
// it with the open file.
int zelkat_flock_t_initialize(int, zelkat_flock_t* lock, const char*, const char* path)
{
    if (!lock || !path || !*path) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "flock or lock_name or fqfn invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    lock->ops = &kFileOps;
    lock->fd = -1;
    lock->inode = 0;
    if (at_strinit(&lock->path, path) != AT_OK)
        return ZELKAT_ERR_NOMEM;
    if (open_lock_file(path, &lock->fd, &lock->inode) != AT_OK) {
        at_strfini(&lock->path);
        LOCK_ERROR(ZELKAT_ERR_OPENFILE, "Unable to open lock file");
        return ZELKAT_ERR_OPENFILE;
    }
    return AT_OK;
}

int zelkat_flock_t_finalize(int, zelkat_flock_t* lock)
{
    if (!lock)
        return AT_OK;
    // Closing gives up any record lock still held. The file itself stays on disk, and the -1 makes
    // later acquires fail and later releases do nothing.
    if (lock->fd >= 0)
        close(lock->fd);
    lock->fd = -1;
    at_strfini(&lock->path);
    return AT_OK;
}

// An unknown kind or null arguments give null without an error record, whereas a failed allocation
// or initializer does leave one.
zelkat_lock_t* lock_new(const zelkat_lock_args_t* args)
{
    if (!args)
        return nullptr;
    switch (args->kind) {
    // Single-threaded build: a thread lock whose operations do nothing, so
    // callers that ask for kind 1 work in both builds.
    case ZELKAT_LOCK_THREAD:
        return new_lock<zelkat_tlock_t>(
            "Unable to alloc zelkat_tlock_t", [](zelkat_tlock_t* l) { return zelkat_tlock_t_initialize(0, l); },
            ZELKAT_ERR_LOCK, "zelkat_tlock_t initialize failed");
#if !defined(ZELKAT_SINGLE_THREADED)
    case ZELKAT_LOCK_RW:
        return new_lock<zelkat_trwlock_t>(
            "Unable to alloc zelkat_trwlock_t", [](zelkat_trwlock_t* l) { return zelkat_trwlock_t_initialize(0, l); },
            ZELKAT_ERR_RWLOCK, "zelkat_trwlock_t initialize failed");
#endif
    case ZELKAT_LOCK_FILE:
        return new_lock<zelkat_flock_t>(
            "Unable to alloc zelkat_flock_t",
            [args](zelkat_flock_t* l) {
                // The arguments are captured by pointer, which is enough because new_lock runs the
                // initializer before it returns.
                return zelkat_flock_t_initialize(0, l, at_str(&args->name), at_str(&args->path));
            },
            0, "zelkat_flock_t initialize failed");
    case ZELKAT_LOCK_NULL: {
        zelkat_lock_t* l = alloc_lock<zelkat_lock_t>("Unable to alloc zelkat_lock_t");
        if (l)
            zelkat_lock_t_initialize(0, l);
        return l;
    }
    default:
        return nullptr;
    }
}

void lock_delete(zelkat_lock_t* lock)
{
    if (!lock)
        return;
    lock->ops->fini(lock);
    at_free(lock);
}

// The kinds in the two argument blocks are not checked, so the caller decides what each part is.
// The first becomes the part that is acquired first and released last.
at_tflock_t* at_tflock_new1(int, const zelkat_lock_args_t* targs, const zelkat_lock_args_t* fargs)
{
    if (!targs || !fargs) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "tlock_args or flock_args NULL");
        return nullptr;
    }
    at_tflock_t* l = alloc_lock<at_tflock_t>("Unable to alloc at_tflock_t");
    if (!l)
        return nullptr;
    l->ops = &kTfOps;
    l->tlock = lock_new(targs);
    if (!l->tlock) {
        at_free(l);
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable be create tlock object");
        return nullptr;
    }
    at_link_memory(l, l->tlock);
    l->flock = lock_new(fargs);
    if (!l->flock) {
        // The thread part was linked to l above, so it is ended with fini here and not handed to
        // lock_delete.
        l->tlock->ops->fini(l->tlock);
        at_free(l);
        LOCK_ERROR(ZELKAT_ERR_LOCK, "Unable be create flock object");
        return nullptr;
    }
    at_link_memory(l, l->flock);
    return l;
}

at_tflock_t* at_tflock_new(int reserved, const char* name, const char* path)
{
    zelkat_lock_args_t targs, fargs;
    tf_args(name, path, &targs, &fargs);
    return at_tflock_new1(reserved, &targs, &fargs);
}

// Sets up a record that the caller provides. The parts are not linked to it as in at_tflock_new1,
// so at_tflock_t_finalize is the call that frees them.
int at_tflock_t_initialize(int, at_tflock_t* lock, const char* name, const char* path)
{
    if (!lock) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "tflock or tflock->tlock or tflock->flock NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    zelkat_lock_args_t targs, fargs;
    tf_args(name, path, &targs, &fargs);
    lock->ops = &kTfOps;
    lock->tlock = lock_new(&targs);
    if (!lock->tlock) {
        LOCK_ERROR(ZELKAT_ERR_LOCK, "at_tflock_t initialize failed");
        return ZELKAT_ERR_LOCK;
    }
    lock->flock = lock_new(&fargs);
    if (!lock->flock) {
        lock_delete(lock->tlock);
        // Cleared so that later operations on this record fail the null check in tf_parts instead
        // of reaching freed memory.
        lock->tlock = nullptr;
        LOCK_ERROR(ZELKAT_ERR_OPENFILE, "at_tflock_t initialize failed");
        return ZELKAT_ERR_OPENFILE;
    }
    return AT_OK;
}

int at_tflock_t_finalize(int, at_tflock_t* lock)
{
    if (!lock || !lock->tlock || !lock->flock) {
        LOCK_ERROR(ZELKAT_ERR_INVALIDARG, "tflock or tflock->tlock or tflock->flock NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    lock_delete(lock->flock);
    lock_delete(lock->tlock);
    // With both pointers cleared, a second finalize returns ZELKAT_ERR_INVALIDARG and frees
    // nothing twice.
    lock->flock = nullptr;
    lock->tlock = nullptr;
    return AT_OK;
}

} // extern "C"
