// Lock objects: one table of six operations over the lock kinds. Callers
// only go through the table and never look at the kind.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKAT_LOCK_THREAD  1
#define ZELKAT_LOCK_RW      2
#define ZELKAT_LOCK_FILE    4
#define ZELKAT_LOCK_NULL    5

// What a component asks for when it wants a thread lock: the single-threaded
// build gets a null lock instead.
#if defined(ZELKAT_SINGLE_THREADED)
#define ZELKAT_LOCK_THREAD_KIND ZELKAT_LOCK_NULL
#else
#define ZELKAT_LOCK_THREAD_KIND ZELKAT_LOCK_THREAD
#endif

struct zelkat_lock_s;
typedef int (*zelkat_lock_op)(struct zelkat_lock_s* lock);

// Slot order is fixed: rlock, wlock, try_rlock, try_wlock, release, fini.
typedef struct zelkat_lock_ops_s {
    zelkat_lock_op rlock;
    zelkat_lock_op wlock;
    zelkat_lock_op try_rlock;
    zelkat_lock_op try_wlock;
    zelkat_lock_op release;
    zelkat_lock_op fini;
} zelkat_lock_ops_t;

// Kind 5, the null lock; every other kind begins with the same member.
typedef struct zelkat_lock_s {
    const zelkat_lock_ops_t* ops;
} zelkat_lock_t;

typedef struct zelkat_tlock_s {
    const zelkat_lock_ops_t* ops;
    pthread_mutex_t mutex;
} zelkat_tlock_t;

typedef struct zelkat_trwlock_s {
    const zelkat_lock_ops_t* ops;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int readers;
    int writers_waiting;
    int state;   // 0 free, 1 held for reading, 2 held for writing
} zelkat_trwlock_t;

typedef struct zelkat_flock_s {
    const zelkat_lock_ops_t* ops;
    int fd;
    at_string_t path;
    uint64_t inode;
} zelkat_flock_t;

typedef struct at_tflock_s {
    const zelkat_lock_ops_t* ops;
    zelkat_lock_t* tlock;
    zelkat_lock_t* flock;
} at_tflock_t;

typedef struct zelkat_lock_args_s {
    int kind;
    int reserved;
    at_string_t name;
    at_string_t path;
} zelkat_lock_args_t;

// Acquire/release through the table.
#define ZELKAT_RLOCK(l)     ((l)->ops->rlock((zelkat_lock_t*)(l)))
#define ZELKAT_WLOCK(l)     ((l)->ops->wlock((zelkat_lock_t*)(l)))
#define ZELKAT_TRY_RLOCK(l) ((l)->ops->try_rlock((zelkat_lock_t*)(l)))
#define ZELKAT_TRY_WLOCK(l) ((l)->ops->try_wlock((zelkat_lock_t*)(l)))
#define ZELKAT_RELEASE(l)   ((l)->ops->release((zelkat_lock_t*)(l)))
#define ZELKAT_LOCK_FINI(l) ((l)->ops->fini((zelkat_lock_t*)(l)))

zelkat_lock_t* lock_new(const zelkat_lock_args_t* args);
// Finalizes through slot 5 and releases the memory; NULL is ignored.
void lock_delete(zelkat_lock_t* lock);

at_tflock_t* at_tflock_new1(int reserved, const zelkat_lock_args_t* targs, const zelkat_lock_args_t* fargs);
at_tflock_t* at_tflock_new(int reserved, const char* name, const char* path);
int at_tflock_t_initialize(int reserved, at_tflock_t* lock, const char* name, const char* path);
int at_tflock_t_finalize(int reserved, at_tflock_t* lock);

int zelkat_tlock_t_initialize(int reserved, zelkat_tlock_t* lock);
int zelkat_tlock_t_finalize(int reserved, zelkat_tlock_t* lock);
int zelkat_flock_t_initialize(int reserved, zelkat_flock_t* lock, const char* name, const char* path);
int zelkat_flock_t_finalize(int reserved, zelkat_flock_t* lock);
int zelkat_trwlock_t_initialize(int reserved, zelkat_trwlock_t* lock);
int zelkat_trwlock_t_finalize(int reserved, zelkat_trwlock_t* lock);
int zelkat_lock_t_initialize(int reserved, zelkat_lock_t* lock);
int zelkat_lock_t_finalize(int reserved, zelkat_lock_t* lock);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <mutex>

// An in-process mutex for the library's C++ code; nothing in the
// single-threaded build, as the thread lock kind above.
#if defined(ZELKAT_SINGLE_THREADED)
struct at_thread_mutex {
    void lock() {}
    void unlock() {}
};
#else
using at_thread_mutex = std::mutex;
#endif
#endif
