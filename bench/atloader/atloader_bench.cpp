// Cost of a forwarding stub against a direct call through a function
// pointer into the same library, on 1, 8 and 32 threads, and a stub's
// latency while another thread cycles zelkAtInit/zelkAtTerminate.
// Target: at most 60 ns added per call on one thread.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "zelkat_api.h"

namespace {

zelkat_handle_t handle = nullptr;
int (*direct_get_fips)(zelkat_handle_t, int*) = nullptr;

void load_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("YUB_USE_LIBPATH", ZELKAT_STANDIN_DIR "/full", 1);
        if (zelkAtInit(nullptr, &handle) != 0)
            abort();
        void* lib = dlopen(ZELKAT_STANDIN_DIR "/full/libzelkat_t.so", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            abort();
        direct_get_fips = reinterpret_cast<int (*)(zelkat_handle_t, int*)>(dlsym(lib, "zelkAtGetFipsMode"));
    });
}

void BM_DirectCall(benchmark::State& state)
{
    load_once();
    int (*volatile fn)(zelkat_handle_t, int*) = direct_get_fips;
    int mode = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(handle, &mode));
}
BENCHMARK(BM_DirectCall)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_StubCall(benchmark::State& state)
{
    load_once();
    int mode = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zelkAtGetFipsMode(handle, &mode));
}
BENCHMARK(BM_StubCall)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_StubCallWhileCycling(benchmark::State& state)
{
    load_once();
    std::atomic<bool> stop{false};
    std::thread cycler([&] {
        while (!stop) {
            zelkat_handle_t h = nullptr;
            if (zelkAtInit(nullptr, &h) == 0)
                zelkAtTerminate(h);
        }
    });
    int mode = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zelkAtGetFipsMode(handle, &mode));
    stop = true;
    cycler.join();
}
BENCHMARK(BM_StubCallWhileCycling)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
