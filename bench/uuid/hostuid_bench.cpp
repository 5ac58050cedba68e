// UUIDs per second from one process and from eight at once, and the latency
// of reading the stored OS UUID. Runs inside a scratch root so that the
// machine's own state and OS-UUID files are never touched.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "UuidTestRoot.h"
#include "hostuid.h"

namespace {

// The work of one child process. A failure aborts, so the child dies by signal and the parent's
// WIFEXITED test catches it.
void newUuids(long count) {
    for (long i = 0; i < count; ++i) {
        char* text = nullptr;
        int length = 0;
        if (get_os_uuid_str_new(nullptr, &text, &length) != 0) std::abort();
        uuid_free(nullptr, text);
    }
}

void BM_NewUuidOneProcess(benchmark::State& state) {
    for (auto _ : state) {
        char* text = nullptr;
        int length = 0;
        if (get_os_uuid_str_new(nullptr, &text, &length) != 0) {
            state.SkipWithError("generator failed");
            break;
        }
        // Keeps the compiler from discarding the result as unused.
        benchmark::DoNotOptimize(text);
        uuid_free(nullptr, text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewUuidOneProcess);

void BM_NewUuidProcessesAtOnce(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const long perProcess = 20000;
    for (auto _ : state) {
        // Flushed before forking, so that no child inherits pending output that could be written
        // twice.
        std::fflush(nullptr);
        std::vector<pid_t> pids;
        for (int p = 0; p < processes; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                newUuids(perProcess);
                _exit(0);
            }
            pids.push_back(pid);
        }
        // Every child is reaped even after one has failed, and the iteration lasts until the
        // slowest is done.
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a generating process failed");
        }
    }
    // With 8 processes, one iteration counts 8 * 20000 = 160000 UUIDs.
    state.SetItemsProcessed(state.iterations() * processes * perProcess);
}
// Real time, because the parent mostly waits and its own CPU time would hide the children's work.
BENCHMARK(BM_NewUuidProcessesAtOnce)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadOsUuid(benchmark::State& state) {
    os_uuid_t* record = nullptr;
    // Creates the record outside the timed loop, so that only reads are measured. Both 0 and 4 let
    // the benchmark go on.
    int rc = create_os_uuid(nullptr, &record, 0);
    uuid_free(nullptr, record);
    if (rc != 0 && rc != 4) {
        state.SkipWithError("cannot create the OS UUID");
        return;
    }
    for (auto _ : state) {
        char* text = nullptr;
        int length = 0;
        if (get_os_uuid_str(nullptr, &text, &length) != 0) {
            state.SkipWithError("reading failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        uuid_free(nullptr, text);
    }
}
BENCHMARK(BM_ReadOsUuid)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    void* handle = nullptr;
    // The library is initialized before entering the scratch root and terminated after leaving it;
    // the benchmarks run entirely inside, and the root's result becomes the exit status.
    uuid_initialize(nullptr, 0, &handle);
    int rc = uuidtest::runInScratchRoot([] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    });
    uuid_terminate(handle);
    return rc;
}
