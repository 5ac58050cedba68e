// Hot paths of the foundation: chained blocks, counted-string comparison,
// the object registry that the SSL locking callback searches on every lock,
// and the lock kinds themselves.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "at_lock.h"
#include "at_memory.h"
#include "at_string.h"
#include "object_manager.h"

static void ChainAllocAndRelease(benchmark::State& state)
{
    const int children = int(state.range(0));
    for (auto _ : state) {
        void* head = at_alloc(64);
        for (int i = 0; i < children; ++i)
            benchmark::DoNotOptimize(at_chain_alloc(head, 32));
        // Only the head is freed here; the children were allocated against it and are not released
        // one by one.
        at_free(head);
    }
    // The extra one counts the head, so an argument of 16 means 17 blocks per iteration.
    state.SetItemsProcessed(state.iterations() * (children + 1));
}
BENCHMARK(ChainAllocAndRelease)->Arg(1)->Arg(16)->Arg(256);

static void CountedStringCompare(benchmark::State& state)
{
    at_string_t a{nullptr, 0}, b{nullptr, 0};
    std::string text(size_t(state.range(0)), 'k');
    at_strinit(&a, text.c_str());
    // A second copy of the same text: with equal content at different addresses, no early
    // difference can cut the comparison short.
    at_strinit(&b, text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(at_strcmp(&a, &b));
    at_strfini(&a);
    at_strfini(&b);
}
BENCHMARK(CountedStringCompare)->Arg(16)->Arg(256);

static void RegistrySearch(benchmark::State& state)
{
    object_manager_initialize();
    std::vector<at_string_t> keys(size_t(state.range(0)));
    static char obj[] = "o";
    for (size_t i = 0; i < keys.size(); ++i) {
        at_strinit(&keys[i], ("KEY_" + std::to_string(i)).c_str());
        object_manager_register(&keys[i], obj, nullptr);
    }
    at_string_t locks{nullptr, 0};
    at_strinit(&locks, OBJMGR_LOCKS_KEY);
    // The key searched for is registered last, after all the fillers, so an argument of 64 means a
    // registry of 65 objects.
    object_manager_register(&locks, obj, nullptr);
    void* out = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(object_manager_search(&locks, &out));
    // The registry is shut down while the key strings still exist, and they are released
    // afterwards.
    object_manager_finalize();
    for (auto& k : keys)
        at_strfini(&k);
    at_strfini(&locks);
}
BENCHMARK(RegistrySearch)->Arg(2)->Arg(64);

static void LockTakeAndRelease(benchmark::State& state)
{
    char path[] = "/tmp/authbase-bench-XXXXXX";
    // mkstemp creates the file and writes its final name into path. The descriptor is closed at
    // once because the lock arguments carry the name, whose length leaves out the NUL.
    int fd = mkstemp(path);
    close(fd);
    zelkat_lock_args_t args{int(state.range(0)), 0, {nullptr, 0}, {path, unsigned(sizeof path - 1)}};
    zelkat_lock_t* l = lock_new(&args);
    // A kind that cannot be created is reported as skipped, and the temporary file is still
    // removed.
    if (!l) {
        state.SkipWithError("lock kind not available");
        unlink(path);
        return;
    }
    for (auto _ : state) {
        ZELKAT_WLOCK(l);
        ZELKAT_RELEASE(l);
    }
    lock_delete(l);
    unlink(path);
}
BENCHMARK(LockTakeAndRelease)->Arg(ZELKAT_LOCK_THREAD)->Arg(ZELKAT_LOCK_RW)->Arg(ZELKAT_LOCK_FILE)->Arg(ZELKAT_LOCK_NULL);

BENCHMARK_MAIN();
