/*
 * A lock for many readers or one writer, built from a mutex, a condition and counters, which a
 * thread may take again while it holds it. The mutex is held only while the counters change, not
 * for the length of the hold. A per-thread depth lets nested calls return without touching the
 * shared state, so each lock call needs its own release on the same thread.
 */
#include "at_monitor.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

namespace atloader {

namespace {

// Plain ints have no destructor, so nothing keeps a library that carries the
// loader mapped.
thread_local int t_depth = 0;
thread_local int t_outer_type = Mon_NoLock;

}  // namespace

// Returns 0 or an error number, and a failed step undoes the earlier ones. The initialized mark
// that the other functions assert is set last.
int mon_create(ApiMonitor* mon)
{
    int rc = pthread_mutex_init(&mon->m_mutex, nullptr);
    if (rc != 0)
        return rc;
    mon->m_cond = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    if (!mon->m_cond) {
        pthread_mutex_destroy(&mon->m_mutex);
        return ENOMEM;
    }
    rc = pthread_cond_init(mon->m_cond, nullptr);
    if (rc != 0) {
        free(mon->m_cond);
        mon->m_cond = nullptr;
        pthread_mutex_destroy(&mon->m_mutex);
        return rc;
    }
    mon->m_lock_type = Mon_NoLock;
    mon->m_num_readers = 0;
    mon->m_queued_writers = 0;
    mon->m_initialized = RMM_True;
    return 0;
}

void mon_read_lock(ApiMonitor* mon)
{
    assert(mon->m_initialized == RMM_True);
    // A nested call must not wait: a writer queued behind this thread's own hold would block it
    // for good.
    if (t_depth > 0) {
        ++t_depth;
        return;
    }
    pthread_mutex_lock(&mon->m_mutex);
    assert(mon->m_queued_writers >= 0);
    // New readers also wait for queued writers, so a steady flow of readers cannot keep a writer
    // out.
    while (mon->m_lock_type == Mon_WriteLocked || mon->m_queued_writers > 0)
        pthread_cond_wait(mon->m_cond, &mon->m_mutex);
    assert(mon->m_lock_type != Mon_WriteLocked);
    mon->m_lock_type = Mon_ReadLocked;
    ++mon->m_num_readers;
    pthread_mutex_unlock(&mon->m_mutex);
    t_depth = 1;
    t_outer_type = Mon_ReadLocked;
}

void mon_write_lock(ApiMonitor* mon)
{
    assert(mon->m_initialized == RMM_True);
    if (t_depth > 0) {
        // Only a write holder's callbacks may load or unload again; a read
        // hold never runs foreign code.
        assert(t_outer_type == Mon_WriteLocked);
        ++t_depth;
        return;
    }
    pthread_mutex_lock(&mon->m_mutex);
    ++mon->m_queued_writers;
    while (mon->m_lock_type != Mon_NoLock)
        pthread_cond_wait(mon->m_cond, &mon->m_mutex);
    --mon->m_queued_writers;
    assert(mon->m_queued_writers >= 0);
    assert(mon->m_num_readers == 0);
    mon->m_lock_type = Mon_WriteLocked;
    pthread_mutex_unlock(&mon->m_mutex);
    t_depth = 1;
    t_outer_type = Mon_WriteLocked;
}

void mon_release(ApiMonitor* mon)
{
    assert(mon->m_initialized == RMM_True);
    assert(t_depth > 0);
    if (--t_depth > 0)
        return;
    // Keeps the caller's errno unchanged across the release.
    int saved = errno;
    pthread_mutex_lock(&mon->m_mutex);
    assert(mon->m_lock_type != Mon_NoLock);
    if (mon->m_lock_type == Mon_ReadLocked) {
        assert(mon->m_num_readers > 0);
        if (--mon->m_num_readers == 0) {
            mon->m_lock_type = Mon_NoLock;
            // Readers and writers wait on the same condition, so all are woken and each tests its
            // own state again.
            pthread_cond_broadcast(mon->m_cond);
        }
    } else {
        mon->m_lock_type = Mon_NoLock;
        pthread_cond_broadcast(mon->m_cond);
    }
    pthread_mutex_unlock(&mon->m_mutex);
    t_outer_type = Mon_NoLock;
    errno = saved;
}

int mon_depth()
{
    return t_depth;
}

}  // namespace atloader
