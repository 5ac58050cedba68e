// Hot paths of the platform layer: reserving bytes in a chained buffer (every
// message element), the owner-recording lock and the elapsed-time clock.
#include <pthread.h>

#include <benchmark/benchmark.h>

#include "NetBuffer.h"
#include "TAQThread.h"
#include "TAQTime.h"

namespace {

// Builds a 64 KiB image in small pieces, as a message writer does.
void BM_NetBufferAllocate(benchmark::State& state) {
    const int piece = (int)state.range(0);
    for (auto _ : state) {
        NetBufferList list;
        int total = 0;
        while (total < 65536) {
            char* p = list.tail()->allocate(piece, &list);
            benchmark::DoNotOptimize(p);
            p[0] = 1;
            total += piece;
        }
        while (list.tail() != list.head()) {
            NetBuffer* b = list.tail();
            list.remove_buf(b);
            delete b;
        }
    }
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_NetBufferAllocate)->Arg(8)->Arg(64)->Arg(200);

void BM_TAQLockAcquireRelease(benchmark::State& state) {
    TAQLock lock;
    TAQLockInit(&lock);
    for (auto _ : state) {
        TAQLockAcquire(&lock);
        TAQLockRelease(&lock);
    }
    TAQLockDeinit(&lock);
}
BENCHMARK(BM_TAQLockAcquireRelease);

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

void BM_ElapsedTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TAQGetElapsedTime(1000));
}
BENCHMARK(BM_ElapsedTime);

}  // namespace

BENCHMARK_MAIN();
