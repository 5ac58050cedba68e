/*
 * Wraps POSIX threads, mutexes, condition variables and thread-specific data. Mutex and condition
 * calls treat an unexpected error as an assertion failure, whereas the thread calls mostly log it
 * and return a code. TAQLock adds an owner record to a mutex; the record changes only while the
 * mutex is held, and a wait must hand it over and take it back. Two process-wide keys, guarded by
 * a flag and a mutex, give a thread its own log file: TAQThreadInitCaller opens it, and
 * TAQThreadDeinitCaller must run on the same thread before TAQThreadDeinit deletes the keys.
 */
#include "TAQThread.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <new>

#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQAssert.h"

using zebplat::SEV_WARN;

pthread_key_t taq_key_logfd;
pthread_key_t taq_key_logfile;

namespace {

// Whether taq_key_logfd and taq_key_logfile name keys of ours; changed
// under g_tsdKeysMutex.
std::atomic<bool> g_tsdKeysCreated{false};
pthread_mutex_t g_tsdKeysMutex = PTHREAD_MUTEX_INITIALIZER;

// Every unexpected platform error of a mutex or condition call is fatal.
void mustSucceed(int rc) {
    if (rc != 0) TAQAssert((char*)"0", (char*)__FILE__, __LINE__, nullptr);
}

}  // namespace

// ---- Mutexes ------------------------------------------------------------------

void TAQMutexInit(pthread_mutex_t* m, pthread_mutexattr_t* attr) { mustSucceed(::pthread_mutex_init(m, attr)); }
void TAQMutexLock(pthread_mutex_t* m) { mustSucceed(::pthread_mutex_lock(m)); }

// Turns the pthread convention round: 1 means the mutex was taken, 0 that it is already held,
// possibly by the caller itself. Other errors go to mustSucceed.
s32 TAQMutexTryLock(pthread_mutex_t* m) {
    int rc = ::pthread_mutex_trylock(m);
    if (rc == EBUSY) return 0;
    mustSucceed(rc);
    return 1;
}

void TAQMutexUnlock(pthread_mutex_t* m) { mustSucceed(::pthread_mutex_unlock(m)); }
void TAQMutexDestroy(pthread_mutex_t* m) { mustSucceed(::pthread_mutex_destroy(m)); }

// ---- Lock with owner record ----------------------------------------------------

void TAQLockInit(TAQLock* lockp) {
    TAQMutexInit(&lockp->mutex, nullptr);
    lockp->owner = nullptr;
}

void TAQLockDeinit(TAQLock* lockp) {
    // An owner still on record means that the lock is held, and a held mutex must not be
    // destroyed.
    if (lockp->owner != nullptr) TAQAssert((char*)"lockp->owner == NULL", (char*)__FILE__, __LINE__, nullptr);
    TAQMutexDestroy(&lockp->mutex);
}

// Call only with the mutex held. The id is a heap copy that TAQLockRelease deletes, so each
// acquisition pairs with one release.
static void recordOwner(TAQLock* lockp) {
    if (lockp->owner != nullptr) TAQAssert((char*)"lockp->owner == NULL", (char*)__FILE__, __LINE__, nullptr);
    lockp->owner = new pthread_t(::pthread_self());
}

void TAQLockAcquire(TAQLock* lockp) {
    TAQMutexLock(&lockp->mutex);
    recordOwner(lockp);
}

s32 TAQLockTryAcquire(TAQLock* lockp) {
    if (!TAQMutexTryLock(&lockp->mutex)) return 0;
    recordOwner(lockp);
    return 1;
}

void TAQLockAssertCallerIsOwner(TAQLock* lockp) {
    // Tested first because the next check dereferences owner.
    if (lockp->owner == nullptr) TAQAssert((char*)"lockp->owner != NULL", (char*)__FILE__, __LINE__, nullptr);
    if (!::pthread_equal(*lockp->owner, ::pthread_self()))
        TAQAssert((char*)"pthread_equal(*lockp->owner, pthread_self())", (char*)__FILE__, __LINE__, nullptr);
}

void TAQLockRelease(TAQLock* lockp) {
    TAQLockAssertCallerIsOwner(lockp);
    // The record must be cleared before the unlock: a waiting thread may get the mutex at once,
    // and recordOwner asserts that owner is null.
    delete lockp->owner;
    lockp->owner = nullptr;
    TAQMutexUnlock(&lockp->mutex);
}

// ---- Condition variables ---------------------------------------------------------

void TAQCondCvinit(pthread_cond_t* cv, const pthread_condattr_t* attr) { mustSucceed(::pthread_cond_init(cv, attr)); }
void TAQCondCvdestroy(pthread_cond_t* cv) { mustSucceed(::pthread_cond_destroy(cv)); }
void TAQCondCvsignal(pthread_cond_t* cv) { mustSucceed(::pthread_cond_signal(cv)); }
void TAQCondCvbcast(pthread_cond_t* cv) { mustSucceed(::pthread_cond_broadcast(cv)); }

namespace zebplat {
// The carry keeps tv_nsec below one second, as pthread_cond_timedwait requires. From 10 s and
// 900000 us, a wait of 1250 ms gives 11 s and 1150000000 ns, which becomes 12 s and 150000000 ns.
struct timespec condDeadline(long nowSec, long nowUsec, s32 ms) {
    struct timespec ts;
    ts.tv_sec = nowSec + ms / 1000;
    long nsec = nowUsec * 1000L + (long)(ms % 1000) * 1000000L;
    ts.tv_sec += nsec / 1000000000L;
    ts.tv_nsec = nsec % 1000000000L;
    return ts;
}
}  // namespace zebplat

// A result of 0 may also be a spurious wake-up, so callers must test their condition again in a
// loop.
s32 TAQCondCvwait(pthread_cond_t* cv, pthread_mutex_t* m, s32 ms) {
    if (ms == -1) {
        mustSucceed(::pthread_cond_wait(cv, m));
        return 0;
    }
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    // Negative values other than -1 count as 0 and expire at once. The deadline is wall-clock
    // time, which matches the default clock of a condition variable; one set up for another clock
    // would misread it.
    struct timespec deadline = zebplat::condDeadline(now.tv_sec, now.tv_usec, ms < 0 ? 0 : ms);
    int rc = ::pthread_cond_timedwait(cv, m, &deadline);
    if (rc == ETIMEDOUT) return TAQ_COND_TIMEDOUT;
    mustSucceed(rc);
    return 0;
}

s32 TAQCondCvwait(pthread_cond_t* cv, TAQLock* lockp, s32 ms) {
    // The caller must hold the lock. The wait releases the mutex, so another thread may acquire it
    // and needs to find owner null. On return the mutex is held again, and the same heap record
    // goes back for TAQLockRelease to delete.
    pthread_t* owner = lockp->owner;
    lockp->owner = nullptr;
    s32 rc = TAQCondCvwait(cv, &lockp->mutex, ms);
    lockp->owner = owner;
    return rc;
}

void TAQCondCvwait(pthread_cond_t* cv, TAQLock* lockp, timeval* tv) {
    // A null tv waits without limit. Fractions of a millisecond are cut: 1 s and 2900 us give 1002
    // ms, and 900 us alone gives 0, an immediate time-out. The result is dropped, so callers
    // cannot tell a time-out from a wake-up.
    s32 ms = tv ? (s32)(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
    TAQCondCvwait(cv, lockp, ms);
}

// ---- Threads -----------------------------------------------------------------------

void TAQThreadInit(pthread_attr_t** attr) {
    // Reports failure only by leaving *attr null and logging. Such a null is still usable with
    // TAQThreadCreate, where pthread_create takes it as default attributes.
    if (!attr) {
        ZEB_PLAT_LOG(SEV_WARN, 17357, "Thread attributes object is NULL");
        return;
    }
    *attr = nullptr;
    pthread_attr_t* a = new (std::nothrow) pthread_attr_t;
    if (!a) {
        ZEB_PLAT_LOG(SEV_WARN, 17358, "Failed to allocate memory to pthread_attr_t");
        return;
    }
    if (::pthread_attr_init(a) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13164, "Could not initialize thread attributes");
        delete a;
        return;
    }
    bool set = true;
    if (::pthread_attr_setdetachstate(a, PTHREAD_CREATE_JOINABLE) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13165, "Could not set thread attribute to PTHREAD_CREATE_JOINABLE");
        set = false;
    } else if (::pthread_attr_setscope(a, PTHREAD_SCOPE_SYSTEM) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13166, "Could not set thread attribute to SYSTEM scope");
        set = false;
    }
    // The attributes are already initialised here, so they need destroying before their memory is
    // released.
    if (!set) {
        ::pthread_attr_destroy(a);
        delete a;
        return;
    }
    *attr = a;
}

// Also deletes the process-wide log keys, even when attr is null. Deleting a key does not release
// what threads stored under it, so log files still open then can no longer be reached by
// TAQThreadDeinitCaller.
void TAQThreadDeinit(pthread_attr_t** attr) {
    ::pthread_mutex_lock(&g_tsdKeysMutex);
    if (g_tsdKeysCreated) {
        ::pthread_key_delete(taq_key_logfd);
        ::pthread_key_delete(taq_key_logfile);
        g_tsdKeysCreated = false;
    }
    ::pthread_mutex_unlock(&g_tsdKeysMutex);
    if (attr && *attr) {
        ::pthread_attr_destroy(*attr);
        delete *attr;
        *attr = nullptr;
    }
}

// The last parameter is ignored. A failure gives -1 for any cause; the pthread error code is not
// passed on.
s32 TAQThreadCreate(pthread_attr_t* attr, pthread_t* tid, void* (*start)(void*), void* arg, u32) {
    if (::pthread_create(tid, attr, start, arg) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13162, "Could not create thread");
        return -1;
    }
    return 0;
}

s32 TAQThreadJoin(pthread_t tid, void** value) {
    int rc = ::pthread_join(tid, value);
    if (rc == 0) return 0;
    const char* reason = rc == EINVAL ? "Thread is not joinable" : rc == ESRCH ? "No such thread" : "Unknown error";
    ZEB_PLAT_LOG(SEV_WARN, 13163, "Could not join thread(%lu) - %s", (unsigned long)tid, reason);
    // Cleared so that a caller who ignores the result does not read a stale pointer.
    if (value) *value = nullptr;
    return rc;
}

s32 TAQThreadCancel(pthread_t tid) {
    int rc = ::pthread_cancel(tid);
    if (rc == 0) return 0;
    // A thread that no longer exists needs no cancelling, so this is logged but counts as success.
    if (rc == ESRCH) {
        ZEB_PLAT_LOG(SEV_WARN, 13160, "Could not find thread(%lu) for canceling", (unsigned long)tid);
        return 0;
    }
    ZEB_PLAT_LOG(SEV_WARN, 13161, "Attempt to cancel thread(%lu) failed. Error code(%d)", (unsigned long)tid, rc);
    return -1;
}

void TAQThreadExit(void* value) { ::pthread_exit(value); }
pthread_t TAQThreadGetCurrent() { return ::pthread_self(); }

// Sleeps for about 1 ms (1000 us) through a select without descriptors, so the caller really gives
// up the processor for a while.
void TAQThreadYield() {
    struct timeval tv = {0, 1000};
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

void TAQThreadTestCancel() { ::pthread_testcancel(); }

// Takes 0 to enable and 1 to disable cancellation. old receives the pthread constant of the
// previous state and is written only on success.
s32 TAQThreadSetCancelState(s32 state, s32* old) {
    if (state != 0 && state != 1) {
        ZEB_PLAT_LOG(SEV_WARN, 13169, "Invalid thread cancel state(%d)", state);
        return EINVAL;
    }
    int prev = 0;
    int rc = ::pthread_setcancelstate(state == 0 ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &prev);
    if (rc != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13168, "pthread_setcancelstate() failed, state(%d), errno(%d)", state, rc);
        return rc;
    }
    if (old) *old = prev;
    return 0;
}

// Takes 0 for deferred and 1 for asynchronous cancellation; any other value changes nothing and
// leaves old unwritten.
void TAQThreadSetCancelType(s32 type, s32* old) {
    if (type != 0 && type != 1) {
        ZEB_PLAT_LOG(SEV_WARN, 13170, "Invalid thread cancel type requested");
        return;
    }
    int prev = 0;
    ::pthread_setcanceltype(type == 0 ? PTHREAD_CANCEL_DEFERRED : PTHREAD_CANCEL_ASYNCHRONOUS, &prev);
    if (old) *old = prev;
}

s32 TAQThreadEnableCancellation(s32* old) {
    int prev = 0;
    int rc = ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &prev);
    if (old) *old = prev;
    return rc;
}

// Save the previous state through old and hand it to TAQThreadRestoreCancellation afterwards, so
// that nested sections do not enable cancellation too early.
s32 TAQThreadDisableCancellation(s32* old) {
    int prev = 0;
    int rc = ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &prev);
    if (old) *old = prev;
    return rc;
}

s32 TAQThreadRestoreCancellation(s32 state) { return ::pthread_setcancelstate(state, nullptr); }

// Affects only threads created with attr afterwards. If pthreads refuses the size, for example one
// below its minimum, the earlier size stays in force.
void TAQThreadSetStackSize(pthread_attr_t* attr, s32 size) {
    if (!attr) {
        ZEB_PLAT_LOG(SEV_WARN, 17359, "pthread_attr_t structure is NULL");
        return;
    }
    if (::pthread_attr_setstacksize(attr, (size_t)size) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13167, "Could not set thread stack size");
        return;
    }
    ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Done setting stack size");
}

// ---- Thread-specific data -------------------------------------------------------------

void TAQThreadInitTsdKeys() {
    ::pthread_mutex_lock(&g_tsdKeysMutex);
    // The flag makes repeated calls harmless. The keys get no destructor, so a thread that ends
    // without TAQThreadDeinitCaller leaves its file open and its name allocated.
    if (!g_tsdKeysCreated) {
        ::pthread_key_create(&taq_key_logfd, nullptr);
        ::pthread_key_create(&taq_key_logfile, nullptr);
        g_tsdKeysCreated = true;
    }
    ::pthread_mutex_unlock(&g_tsdKeysMutex);
}

s32 TAQThreadCreateTsdKey(pthread_key_t* key, void (*destructor)(void*)) {
    if (!key) return -1;
    return ::pthread_key_create(key, destructor) == 0 ? 0 : -1;
}

s32 TAQThreadDeleteTsdKey(pthread_key_t key) { return ::pthread_key_delete(key) == 0 ? 0 : -1; }

s32 TAQThreadSetTsd(pthread_key_t key, void* value) {
    if (::pthread_setspecific(key, value) != 0) {
        ZEB_PLAT_LOG(SEV_WARN, 13171, "Could not set thread-specific data");
        return -1;
    }
    return 0;
}

void* TAQThreadGetTsd(pthread_key_t key) { return ::pthread_getspecific(key); }

// The descriptor is stored as fd + 1 so that descriptor 0 differs from "none".
void TAQThreadInitCaller(const char* name) {
    if (!name) return;
    // Never store under key numbers that were not created here (or were
    // deleted since): they may belong to another component.
    TAQThreadInitTsdKeys();
    // Truncates an earlier log of the same name, limits access to the owner and keeps the
    // descriptor out of programs started by exec.
    int fd = ::open(name, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZEB_PLAT_LOG(SEV_WARN, 17356, "Failed to create thread-specific logfile (%s) - error(%d)", name, errno);
        return;
    }
    ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Created thread-specifc logfile (%s) - fd(%d)", name, fd);
    // TAQThreadDeinitCaller releases this text with delete[], so it must come from an array new.
    TAQThreadSetTsd(taq_key_logfile, zebplat::newText(name));
    TAQThreadSetTsd(taq_key_logfd, reinterpret_cast<void*>((intptr_t)fd + 1));
}

void TAQThreadDeinitCaller() {
    // Without created keys their numbers mean nothing here, so no value may be read through them.
    if (!g_tsdKeysCreated) {
        ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Thread-specific log file descriptor is (%d)", -1);
        ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Thread-specific log filename is NULL");
        return;
    }
    intptr_t stored = reinterpret_cast<intptr_t>(TAQThreadGetTsd(taq_key_logfd));
    // Undoes the offset: a stored 1 is descriptor 0, while an unset key reads as 0 and gives -1.
    int fd = stored > 0 ? (int)(stored - 1) : -1;
    ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Thread-specific log file descriptor is (%d)", fd);
    if (fd >= 0) {
        ::close(fd);
        // Clearing the value keeps a second call from closing a descriptor number that may by then
        // belong to something else.
        TAQThreadSetTsd(taq_key_logfd, nullptr);
    }
    char* name = static_cast<char*>(TAQThreadGetTsd(taq_key_logfile));
    // The log file lasts only as long as its thread's set-up: it is removed by name here, before
    // the name itself is released.
    if (name) {
        ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Thread-specific log filename is (%s)", name);
        ::unlink(name);
        delete[] name;
        TAQThreadSetTsd(taq_key_logfile, nullptr);
    } else {
        ZEB_PLAT_DBG(zebplat::DBG_THREAD, "Thread-specific log filename is NULL");
    }
}
