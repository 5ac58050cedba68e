// Threads, the owner-recording lock TAQLock and condition variables.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "TAQPlatformTypes.h"

struct TAQLockStruct {
    pthread_mutex_t mutex;  // default attributes: not recursive
    pthread_t* owner;       // null while free; the holder's id while held
};
typedef TAQLockStruct TAQLock;

// The platform's time-out result of a timed condition wait.
enum { TAQ_COND_TIMEDOUT = 110 };

void TAQMutexInit(pthread_mutex_t* m, pthread_mutexattr_t* attr);
void TAQMutexLock(pthread_mutex_t* m);
s32 TAQMutexTryLock(pthread_mutex_t* m);
void TAQMutexUnlock(pthread_mutex_t* m);
void TAQMutexDestroy(pthread_mutex_t* m);

void TAQLockInit(TAQLock* lockp);
void TAQLockDeinit(TAQLock* lockp);
void TAQLockAcquire(TAQLock* lockp);
s32 TAQLockTryAcquire(TAQLock* lockp);
void TAQLockAssertCallerIsOwner(TAQLock* lockp);
void TAQLockRelease(TAQLock* lockp);

void TAQCondCvinit(pthread_cond_t* cv, const pthread_condattr_t* attr);
void TAQCondCvdestroy(pthread_cond_t* cv);
void TAQCondCvsignal(pthread_cond_t* cv);
void TAQCondCvbcast(pthread_cond_t* cv);
// ms -1 waits without limit; returns 0 when woken, 110 on time-out.
s32 TAQCondCvwait(pthread_cond_t* cv, pthread_mutex_t* m, s32 ms);
s32 TAQCondCvwait(pthread_cond_t* cv, TAQLock* lockp, s32 ms);
void TAQCondCvwait(pthread_cond_t* cv, TAQLock* lockp, timeval* tv);

void TAQThreadInit(pthread_attr_t** attr);
void TAQThreadDeinit(pthread_attr_t** attr);
s32 TAQThreadCreate(pthread_attr_t* attr, pthread_t* tid, void* (*start)(void*), void* arg, u32 flags);
s32 TAQThreadJoin(pthread_t tid, void** value);
s32 TAQThreadCancel(pthread_t tid);
[[noreturn]] void TAQThreadExit(void* value);
pthread_t TAQThreadGetCurrent();
void TAQThreadYield();
void TAQThreadTestCancel();
s32 TAQThreadSetCancelState(s32 state, s32* old);
void TAQThreadSetCancelType(s32 type, s32* old);
s32 TAQThreadEnableCancellation(s32* old);
s32 TAQThreadDisableCancellation(s32* old);
s32 TAQThreadRestoreCancellation(s32 state);
void TAQThreadSetStackSize(pthread_attr_t* attr, s32 size);

extern pthread_key_t taq_key_logfd;
extern pthread_key_t taq_key_logfile;
void TAQThreadInitTsdKeys();
s32 TAQThreadCreateTsdKey(pthread_key_t* key, void (*destructor)(void*));
s32 TAQThreadDeleteTsdKey(pthread_key_t key);
s32 TAQThreadSetTsd(pthread_key_t key, void* value);
void* TAQThreadGetTsd(pthread_key_t key);
void TAQThreadInitCaller(const char* name);
void TAQThreadDeinitCaller();

namespace zebplat {
// The absolute deadline of a wait of ms milliseconds from now (sec, usec).
struct timespec condDeadline(long nowSec, long nowUsec, s32 ms);
}  // namespace zebplat
