// Each measurement runs in its own child process: the log writer thread is
// started once per process, as in the daemon.
#include "Log.h"
#include "MsgStruct.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixed count for both writers, so their rates compare directly: 500000 lines in 2 s gives 250000
// lines/s.
const int kLines = 500000;
const char* kFormat = "Service group %s is online on cluster %s after %d seconds.";

double seconds(std::chrono::steady_clock::time_point t0)
{
    // Elapsed time from a monotonic clock, so setting the system time during a run does not
    // distort it; time spent waiting counts too.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs fn in a child and reads back the one number it reports through a pipe.
double inChild(double (*fn)(const std::string&), const std::string& dir)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    // Pending stdio output is written before the fork; otherwise the child would inherit a copy of
    // it and could print it again.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        double v = fn(dir);
        if (write(p[1], &v, sizeof v) != sizeof v)
            _exit(1);
        // Leaves without running exit handlers, static destructors or stdio flushes that belong to
        // the parent's state.
        _exit(0);
    }
    // The parent must drop its write end: if the child dies without reporting, the read below then
    // sees end of file and yields -1 instead of blocking forever.
    close(p[1]);
    double v = -1;
    if (read(p[0], &v, sizeof v) != sizeof v)
        v = -1;
    close(p[0]);
    // Reaping the child here also keeps the measurements from overlapping, since the next one
    // starts only after this process has ended.
    waitpid(pid, nullptr, 0);
    return v;
}

double ourWriter(const std::string& dir, bool ldf)
{
    // The settings travel through the environment, so they are set before init and open. The 1
    // overwrites inherited values, and the change stays inside this child.
    setenv("ZEB_LOG", dir.c_str(), 1);
    setenv("ZEB_LDF", dir.c_str(), 1);
    setenv("ZEB_ENABLE_LDF", ldf ? "1" : "0", 1);
    Log::init(nullptr, nullptr, "logbench");
    Log* log = new Log;
    log->open(ldf ? "bench_ldf" : "bench", nullptr, LOG_NO_EVENT);
    _unified_log_function__ = log;
    // Written before the clock starts and not counted in kLines.
    log->write_app(SEV_INFO, "main", __FILE__, __LINE__, LOG_FREE_MSG, 25, 1, Log::process_args("start"));
    Log::start_logger();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
        ZEB_LOG(SEV_INFO, 25, 1, kFormat, "grp_web", "clus_east", i);
    if (getenv("LOGBENCH_DETAIL"))
        fprintf(stderr, "producers done after %.3f s\n", seconds(t0));
    Log::stop_logger();  // returns once every line is in the file
    // Taken after stop_logger, so the rate covers queueing the lines and draining them to the
    // file, not just the producer loop.
    double s = seconds(t0);
    return kLines / s;
}

// inChild accepts a plain function taking only the directory, so wrappers like this one fix the
// flag.
double ourWriterPlain(const std::string& dir)
{
    return ourWriter(dir, false);
}

double ourWriterLdf(const std::string& dir)
{
    return ourWriter(dir, true);
}

double spdlogWriter(const std::string& dir)
{
    // The pool must exist before the logger, or the async factory creates a default one. It has
    // 8192 queue slots and one thread; the factory's policy makes the producer wait when the queue
    // is full, so no line is dropped.
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", dir + "/spdlog.log", true);
    logger->set_pattern("%Y-%m-%d %H:%M:%S TAQ %^%l%$ R-16-25-1 %v");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
        logger->info("Service group {} is online on cluster {} after {} seconds.", "grp_web", "clus_east", i);
    logger->flush();
    spdlog::shutdown();  // joins the pool after it wrote everything
    double s = seconds(t0);
    return kLines / s;
}

double debugSiteOff(const std::string& dir, bool ffdc)
{
    setenv("ZEB_LOG", dir.c_str(), 1);
    setenv("ZEB_ENABLE_LDF", "0", 1);
    Log::init(nullptr, nullptr, "logbench");
    Log* log = new Log;
    log->open("bench_dbg", nullptr, LOG_NO_EVENT);
    _unified_log_function__ = log;
    if (ffdc) {
        Log::enable_ffdc();
        Log::register_for_ffdc(FFDC_ROLE_QIRV, "logbench", dir.c_str(), false);
    }
    const int n = 1000000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        ZEB_DBG(DBG_POLICY, "policy %s step %d", "fault", i);
    // Seconds to nanoseconds per call, loop overhead included: 0.05 s for 1000000 calls is 50 ns.
    return seconds(t0) * 1e9 / n;
}

double debugSiteOffFfdc(const std::string& dir)
{
    return debugSiteOff(dir, true);
}

double debugSiteOffNoFfdc(const std::string& dir)
{
    return debugSiteOff(dir, false);
}

// What building and releasing one line's message costs the producer.
double buildMessage(const std::string&)
{
    const int n = 1000000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        delete Log::process_args(kFormat, "grp_web", "clus_east", i);
    return seconds(t0) * 1e9 / n;
}

}  // namespace

int main()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/logbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    if (getenv("LOGBENCH_OURS")) {  // our writer alone, for a profiler
        printf("lines/s async writer to file, no log data file : %10.0f\n", inChild(ourWriterPlain, dir));
        std::string rm = "rm -rf '" + dir + "'";
        return system(rm.c_str()) == 0 ? 0 : 1;
    }
    if (getenv("LOGBENCH_PRODUCER")) {
        printf("ns to build and release one line's message   : %10.1f\n", inChild(buildMessage, dir));
        // rmdir removes only an empty directory, which is enough because buildMessage ignores the
        // path it is given.
        rmdir(tmpl);
        return 0;
    }
    const int rounds = 3;
    double ours = 0, oursLdf = 0, spd = 0;
    // Each round runs all three writers in turn, so a slow spell is spread among them. Adding a
    // third of each result gives the mean: 300000, 330000 and 360000 add up to 330000.
    for (int r = 0; r < rounds; ++r) {
        ours += inChild(ourWriterPlain, dir) / rounds;
        oursLdf += inChild(ourWriterLdf, dir) / rounds;
        spd += inChild(spdlogWriter, dir) / rounds;
    }
    printf("lines/s async writer to file, no log data file : %10.0f\n", ours);
    printf("lines/s async writer to file, with log data file: %10.0f\n", oursLdf);
    printf("lines/s spdlog async file logger               : %10.0f\n", spd);
    printf("ns per debug call site, tag off, capture on    : %10.1f\n", inChild(debugSiteOffFfdc, dir));
    printf("ns per debug call site, tag off, capture off   : %10.1f\n", inChild(debugSiteOffNoFfdc, dir));
    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
