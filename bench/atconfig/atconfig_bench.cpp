// Configuration commits per second with one and with eight processes,
// against a bare write + fsync + rename (+ directory fsync) loop of a file of
// the same size, which is the physical limit; and the latency of reading one
// value through an open handle.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "JOQReg.h"

namespace {

std::string scratchDir() {
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/atcfgbench.XXXXXX";
        // mkdtemp writes the generated name over the X characters in place, so it needs the
        // string's own writable buffer.
        char* made = mkdtemp(&templ[0]);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// A file with a realistic client section plus 40 values.
std::string prepare(const std::string& name) {
    std::string path = scratchDir() + "/" + name;
    std::string image = "[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n";
    for (int i = 0; i < 40; ++i) {
        char line[64];
        // For i = 20 this gives "Setting20"=dword:0000008c, since 20 * 7 = 140. A line is 27
        // characters long, well within the buffer.
        snprintf(line, sizeof line, "\"Setting%02d\"=dword:%08x\n", i, i * 7);
        image += line;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    close(fd);
    return path;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
    std::string path = prepare("bare.conf");
    // Only the length of the prepared file matters, so the content is filler.
    std::string data(static_cast<size_t>(sizeOf(path)), 'x');
    std::string tmp = path + ".tmp";
    std::string dir = scratchDir();
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
        // The data is flushed before the rename, so the final name does not come to point at
        // content that is not yet on disk. The directory is flushed afterwards because the rename
        // itself is a change to the directory.
        fsync(fd);
        close(fd);
        rename(tmp.c_str(), path.c_str());
        int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        fsync(d);
        close(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(data.size());
}

// Opens its own handle and key, so each forked process works through a registry handle of its own.
// The exit codes tell the failing step: 2 for opening the file, 3 for the key, 4 for a commit.
void commitLoop(const std::string& path, int proc, int count) {
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen(path.c_str(), 0, &reg) != 0) _exit(2);
    JOQRegKey key = nullptr;
    if (_JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "Security\\Authentication\\Client", 0, &key) != 0) _exit(3);
    char name[16];
    // The remainder keeps the name among the 40 prepared values. Eight processes write Setting00
    // to Setting07, each its own value in the same file.
    snprintf(name, sizeof name, "Setting%02d", proc % 40);
    for (int i = 0; i < count; ++i) {
        int rc;
        // Only 0x6303 is retried, at once and without a pause, for up to 51 calls in all. Any
        // other result leaves the loop immediately.
        for (int tries = 0; (rc = _JOQRegSetIntegerValue(reg, key, name, i)) == 0x6303 && tries < 50; ++tries) {
        }
        if (rc != 0) _exit(4);
    }
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
}

void BM_Commit(benchmark::State& state) {
    const int procs = static_cast<int>(state.range(0));
    // One process makes 200 commits and eight make 25 each, so both cases do 200 commits per
    // iteration and their times compare directly.
    const int perProc = 200 / procs;
    std::string path = prepare("commit" + std::to_string(procs) + ".conf");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (procs == 1) {
            commitLoop(path, 0, perProc);
        } else {
            std::vector<pid_t> kids;
            for (int p = 0; p < procs; ++p) {
                pid_t pid = fork();
                if (pid == 0) {
                    commitLoop(path, p, perProc);
                    // Ends the child here. Returning would let it carry on with the parent's
                    // benchmark loop, and _exit also avoids flushing output buffers copied from
                    // the parent.
                    _exit(0);
                }
                kids.push_back(pid);
            }
            for (pid_t pid : kids) {
                int st = 0;
                waitpid(pid, &st, 0);
                // Catches a child killed by a signal as well as one that left with a code from
                // commitLoop.
                if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("a committing process failed");
            }
        }
        // Wall time from before the first fork to the last child's exit, so process start and
        // opening the file are included. The children's work would not show in the parent's own
        // CPU time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * perProc * procs);
    state.counters["bytes"] = static_cast<double>(sizeOf(path));
}

void BM_ReadValueThroughHandle(benchmark::State& state) {
    std::string path = prepare("read.conf");
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen(path.c_str(), 0, &reg) != 0) abort();
    JOQRegKey key = nullptr;
    if (_JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "Security\\Authentication\\Client", 0, &key) != 0) abort();
    int v = 0;
    for (auto _ : state) {
        // The file and key are opened before the loop, so this measures the lookup alone.
        if (_JOQRegGetIntegerValue(reg, key, "Setting20", &v) != 0) abort();
        benchmark::DoNotOptimize(v);
    }
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
}

BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime()->Unit(benchmark::kMicrosecond);
// UseManualTime makes the library take the figure passed to SetIterationTime.
BENCHMARK(BM_Commit)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValueThroughHandle)->UseRealTime()->Unit(benchmark::kNanosecond);

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // FTW_DEPTH visits a directory after its contents, as remove needs an empty one, and FTW_PHYS
    // keeps the walk from following symbolic links.
    nftw(scratchDir().c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
