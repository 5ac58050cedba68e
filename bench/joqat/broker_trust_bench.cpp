// joqat setuptrust with the root hash, on the real client library against
// the stand-in broker process, beside the openssl pipeline doing the same
// work against the same broker, in one run:
//   `joqat setuptrust -b 127.0.0.1:<port> -s high -r <hash>` (a fresh trust
//     point each time)  vs  `openssl s_client -showcerts` piped into
//     `openssl x509 -fingerprint -sha1`.
// Both run through /bin/sh -c, so both pay the same start-up. The run ends
// with the ratio. Target: within 1.5x of the openssl pipeline.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>

#include "StandinBroker.h"

namespace {

// Times a joqat command and an openssl pipeline against one local broker, both started through
// shell(), and prints the ratio of their wall times. main creates the scratch directories and the
// broker and puts them into these globals before the benchmarks run, because the benchmark
// functions build their command lines from them. RatioReporter picks up the times as they are
// reported, and printRatio compares them at the end.
standin::StandinBroker* g_broker;
std::string g_scratch;

int shell(const std::string& command, const std::vector<std::string>& env)
{
    std::vector<std::string> argv{"/bin/sh", "-c", command};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(&s[0]);
    a.push_back(nullptr);
    // posix_spawn wants writable char pointers, so they are taken from a copy of the const vector.
    // The copy is complete before the first pointer is taken, since growth could move the strings.
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) e.push_back(&s[0]);
    e.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, a.data(), e.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A shell ended by a signal gives -1, as does a failed start, so callers need only test for 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> joqatEnvironment()
{
    // This is the whole environment of the child; nothing is inherited from the caller's.
    return {"YUB_USE_LIBPATH=" JOQAT_REAL_DIR, "YUB_DATA_DIR=" + g_scratch + "/data",
            "YUB_LHC_DIR=" + g_scratch + "/lhc", "YUB_CATALOG_DIR=" + g_scratch + "/catalog", "LC_ALL=C",
            "PATH=/usr/bin:/bin"};
}

void BM_JoqatSetuptrust(benchmark::State& state)
{
    const std::string trusted = g_scratch + "/data/root/.ZELKat/profile/certstore/trusted";
    const std::string command = std::string(JOQAT_PROGRAM) + " setuptrust -b 127.0.0.1:" +
                                std::to_string(g_broker->port()) + " -s high -r " + g_broker->root_sha1() +
                                " >/dev/null";
    const std::vector<std::string> env = joqatEnvironment();
    for (auto _ : state) {
        // Removing the previous trust point is kept out of the timing. On a missing directory
        // remove_all does nothing, so the first iteration needs no special case.
        state.PauseTiming();
        std::filesystem::remove_all(trusted);
        state.ResumeTiming();
        if (shell(command, env) != 0) state.SkipWithError("setuptrust failed");
    }
}
BENCHMARK(BM_JoqatSetuptrust)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OpensslFingerprint(benchmark::State& state)
{
    // Input from /dev/null lets s_client finish instead of waiting for data to send. The shell
    // returns the status of the last command, so success is judged by x509.
    const std::string command = std::string(OPENSSL_PROGRAM) + " s_client -connect 127.0.0.1:" +
                                std::to_string(g_broker->port()) + " -showcerts </dev/null 2>/dev/null | " +
                                OPENSSL_PROGRAM + " x509 -fingerprint -sha1 -noout >/dev/null";
    const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (auto _ : state)
        if (shell(command, env) != 0) state.SkipWithError("openssl pipeline failed");
}
BENCHMARK(BM_OpensslFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Times arrive in the benchmark's unit and are kept in seconds: 250 ms divided by 1000
        // gives 0.25. With repetitions the last run replaces the earlier ones.
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                seconds_[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio(const char* ours, const char* theirs, const char* label)
    {
        auto a = seconds_.find(ours), b = seconds_.find(theirs);
        // No ratio is printed if a filter left out either side, if a side failed, or if the
        // divisor is not positive.
        if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
        double ratio = a->second / b->second;
        printf("%s: %.2f ms / %.2f ms = %.2fx (target 1.5x: %s)\n", label, a->second * 1e3, b->second * 1e3, ratio,
               ratio <= 1.5 ? "met" : "NOT MET");
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // With the signal ignored, a write to a closed pipe or socket returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    zebtest::TempDir scratch("joqat-trustbench");
    g_scratch = scratch.path();
    // mkdir makes one level at a time, so parents stand before their children in this list.
    for (const char* d : {"/data", "/data/root", "/data/root/.ZELKat", "/data/root/.ZELKat/profile", "/lhc", "/catalog"})
        mkdir((g_scratch + d).c_str(), 0700);
    // Declared after scratch, so on return the broker is destroyed before the directory.
    standin::StandinBroker broker;
    if (!broker.ready()) {
        fprintf(stderr, "broker_trust_bench: the stand-in broker did not start\n");
        return 1;
    }
    g_broker = &broker;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_JoqatSetuptrust", "BM_OpensslFingerprint", "setuptrust / s_client | x509");
    return 0;
}
