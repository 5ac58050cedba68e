// The loader's monitor: a reader/writer lock with writer preference, plus a
// per-thread depth so that a library callback that re-enters a stub on a
// thread that already holds the monitor goes through instead of deadlocking.
#pragma once

#include <pthread.h>

namespace atloader {

enum MonLockType { Mon_NoLock = 0, Mon_ReadLocked = 1, Mon_WriteLocked = 2 };
enum { RMM_False = 0, RMM_True = 1 };

struct ApiMonitor {
    pthread_mutex_t m_mutex;
    pthread_cond_t* m_cond;
    int m_num_readers;
    int m_queued_writers;
    int m_lock_type;
    int m_initialized;
};

// 0, or the error of the mutex or condition creation.
int mon_create(ApiMonitor* mon);
void mon_read_lock(ApiMonitor* mon);
void mon_write_lock(ApiMonitor* mon);
// Keeps errno as it was.
void mon_release(ApiMonitor* mon);
// How many holds the calling thread has on the monitor (0: none).
int mon_depth();

}  // namespace atloader
