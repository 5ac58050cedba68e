// `joqat restorebroker` of a snapshot whose credential store holds 2,000
// files, against `cp -a` of the same tree followed by one `sync`, in one
// run. joqat runs against the real library (tests/standins/zelkat/lib) on
// a broker profile in a scratch directory. The run ends with the ratio.
// Target: restore within 1.5x of cp -a + sync. As root the whole run has a
// private root with /var and /etc of its own: the library makes its
// local-host directory in /var at its first start.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TestSupport.h"

extern char** environ;

namespace {

const int kStoreFiles = 2000;

[[noreturn]] void fail(const std::string& why)
{
    fprintf(stderr, "restore_bench: %s\n", why.c_str());
    exit(2);
}

int runWait(std::vector<std::string> argv, const std::vector<std::string>& env)
{
    std::vector<char*> a, e;
    for (std::string& s : argv) a.push_back(&s[0]);
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (std::string& s : envCopy) e.push_back(&s[0]);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), env.empty() ? environ : e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void writeFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail("cannot write " + path);
}

struct Setup {
    std::string root, snapshot, target, cpTarget;
    std::vector<std::string> env;

    Setup()
    {
        char dir[] = "/tmp/restorebench.XXXXXX";
        if (!mkdtemp(dir)) fail("no scratch directory");
        root = dir;
        snapshot = root + "/snapshot";
        target = root + "/target";
        cpTarget = root + "/cpcopy";
        std::string profile = root + "/data/root/.ZELKat/profile";
        std::filesystem::create_directories(profile);
        std::filesystem::create_directories(snapshot + "/profile/certstore");
        std::filesystem::create_directories(snapshot + "/profile/systruststore");
        std::filesystem::create_directories(target + "/store");
        std::filesystem::create_directories(target + "/trust");
        std::filesystem::create_directories(cpTarget);
        chmod(root.c_str(), 0755);
        std::string broker = "[Security\\Authentication\\Authentication Broker]\n\"Version\"=\"6.1\"\n"
                             "\"Mode\"=dword:00000001\n[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";
        writeFile(profile + "/ZELKatlocal.conf", broker);
        writeFile(snapshot + "/profile/ZELKatlocal.conf",
                  broker + "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n"
                           "\"ABAuthSourceLocation\"=\"" + target + "/ABAuthSource\"\n\"RBAuthSourceLocation\"=\"" +
                      target + "/RBAuthSource\"\n[Security\\Authentication\\Credential Manager]\n"
                               "\"CredentialStoreDirectory\"=\"" + target + "/store\"\n"
                               "\"SystemDefaultTrustDirectory\"=\"" + target + "/trust\"\n");
        writeFile(snapshot + "/ABAuthSource", "ab\n");
        writeFile(snapshot + "/RBAuthSource", "rb\n");
        std::string pem = "-----BEGIN CERTIFICATE-----\n";
        for (int i = 0; i < 24; ++i) pem += std::string(64, 'A' + i % 26) + "\n";
        pem += "-----END CERTIFICATE-----\n";
        for (int i = 0; i < kStoreFiles; ++i)
            writeFile(snapshot + "/profile/certstore/" + std::to_string(i) + "-broker.bench.test!2821", pem);
        for (int i = 0; i < 10; ++i) writeFile(snapshot + "/profile/systruststore/root" + std::to_string(i) + ".pem", pem);
        env = {"YUB_USE_LIBPATH=" JOQAT_REAL_DIR, "YUB_DATA_DIR=" + root + "/data", "YUB_CATALOG_DIR=" + root,
               "LC_ALL=C", "PATH=/usr/bin:/bin"};
        // The library adds its defaults at the first start; not part of the measure.
        runWait({JOQAT_PROGRAM, "showversion"}, env);
    }
    ~Setup() { std::filesystem::remove_all(root); }
};

// Made by the first measure, removed by main: the run ends with _exit.
Setup* g_setup = nullptr;

Setup& setup()
{
    if (!g_setup)
        g_setup = new Setup;
    return *g_setup;
}

double restoreTime = 0, copyTime = 0;

void BM_RestoreBroker(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        if (runWait({JOQAT_PROGRAM, "restorebroker", "-a", s.snapshot, "-s", "yes"}, s.env) != 0)
            fail("restorebroker failed");
    }
}

void BM_CpASync(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        if (runWait({"/bin/cp", "-a", s.snapshot + "/profile/certstore/.", s.cpTarget}, {}) != 0) fail("cp failed");
        if (runWait({"/bin/sync"}, {}) != 0) fail("sync failed");
    }
}

// The two measures, for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            double perIteration = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("RestoreBroker") != std::string::npos) restoreTime = perIteration;
            if (r.benchmark_name().find("CpASync") != std::string::npos) copyTime = perIteration;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_RestoreBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CpASync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    auto run = [&] {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (restoreTime > 0 && copyTime > 0)
            printf("restorebroker / (cp -a + sync): %.2fx (target 1.5x)\n", restoreTime / copyTime);
        delete g_setup;
        benchmark::Shutdown();
        return 0;
    };
    if (geteuid() != 0)
        return run();
    // A fresh /var; "/" and /etc mirrored with their changes kept in memory,
    // for the files the library makes there.
    int rc = zebtest::runInPrivateMounts({"/var"}, [&] {
        char mountPoint[] = "/tmp/restorebench-root.XXXXXX";
        if (!mkdtemp(mountPoint))
            return 125;
        bool entered = zebtest::enterPrivateRoot(mountPoint, {"/etc"});
        rmdir(mountPoint);
        return entered ? run() : 125;
    });
    if (rc == 125)
        fprintf(stderr, "restore_bench: no private root\n");
    return rc;
}
