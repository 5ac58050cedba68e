// Load of a large business configuration (read, parse, apply) against the
// JSON parse alone of the same text, ours and RapidJSON's DOM parse. The
// summary at the end gives the ratio of load to our parse (target: at most
// 3) and the memory the registries hold per group.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BusinessObject.h"
#include "Cluster.h"
#include "Dependency.h"
#include "Doubles.h"
#include "FaultPolicy.h"
#include "HashTable.h"
#include "Host.h"
#include "HostConfig.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "ObjectCache.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "SnapshotGen.h"
#include "TestSupport.h"
#include "VList.h"
#include "VirtualMachine.h"

namespace {

SnapshotShape shape;

// Generated on the first call and kept, so shape must have its final values before then; main
// scales it first and then asks for the size.
const std::string& text()
{
    static const std::string t = make_snapshot(shape);
    return t;
}

// The configuration file the load reads.
const zebtest::TempDir& conf_dir()
{
    // Both statics are set on the first call only. The directory is constructed before the file is
    // written into it, and it lasts until the process exits, so later loads find the same file
    // through ZEB_CONF.
    static zebtest::TempDir dir("snapbench");
    static bool written = zebtest::writeFile(dir.file("zebmain.json"), text()) &&
                          setenv("ZEB_CONF", dir.path().c_str(), 1) == 0;
    if (!written)
        std::abort();
    return dir;
}

// Brings up empty registries; HashTable comes first here and last in destroy_registries, so it is
// there for as long as the others are. Each call needs a matching destroy_registries before the
// next one, as the loops below repeat the pair.
void init_registries()
{
    HashTable::init();
    zebdouble::install_log();
    zebdouble::rec().debug_enabled = false;
    HostConfig::init(nullptr);
    Cluster::init();
    Host::init();
    VirtualMachine::init();
    ServiceGroup::init();
    QuillonService::init();
    Dependency::init();
    FaultPolicy::init();
}

void destroy_registries()
{
    // Raised only while the registries are torn down and lowered again below, so that the next
    // round of init and load runs with it off.
    BusinessObject::destroy_objects = true;
    Dependency::destroy();
    QuillonService::destroy();
    ServiceGroup::destroy();
    Cluster::destroy();
    VirtualMachine::destroy();
    Host::destroy();
    FaultPolicy::destroy();
    HostConfig::destroy();
    HashTable::destroy();
    BusinessObject::destroy_objects = false;
    // Swapping with an empty temporary gives the log's storage back, where clear() would keep the
    // capacity and leave it in the heap figures.
    std::vector<zebdouble::LogLine>().swap(zebdouble::rec().log);
}

using Clock = std::chrono::steady_clock;

// Keeps the shortest of the runs handed to it, the one least disturbed by the rest of the machine.
// The starting 1e30 doubles as the mark for never measured, which main prints as -1.
struct Best {
    double seconds = 1e30;
    // The clock is read inside the call, so the measured span ends where take() is called.
    void take(Clock::time_point start) { seconds = std::min(seconds, std::chrono::duration<double>(Clock::now() - start).count()); }
};
// Filled by the benchmarks and read by main once they have all run.
Best our_parse, rapid_parse, first_load, reload;
double bytes_per_group = 0;

void BM_OurParse(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        // Making the copy is part of the measured time, since the parser is handed a writable
        // buffer of its own in each round.
        char* copy = new char[text().size() + 1];
        std::memcpy(copy, text().c_str(), text().size() + 1);
        JSONParser parser(copy);
        JSONDataExtractor extractor;
        parser.set_event_handler(&extractor);
        ParseError pe;
        bool ok = parser.parse(pe);
        VList* values = extractor.extract_data();
        // Taken before the pause, so neither the pause itself nor the deletion of the tree gets
        // into the best time.
        our_parse.take(start);
        state.PauseTiming();
        if (!ok || values == nullptr)
            state.SkipWithError("parse failed");
        delete values;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_RapidJSONParse(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        // A new document in each round starts with an empty allocator, so no round profits from
        // memory the one before it obtained.
        rapidjson::Document doc;
        doc.Parse(text().c_str(), text().size());
        rapid_parse.take(start);
        if (doc.HasParseError())
            state.SkipWithError("parse failed");
        state.PauseTiming();
        doc.SetNull();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// A daemon's first load: empty registries filled from the file.
void BM_LoadConfig(benchmark::State& state)
{
    // Called for its side effects: the file is written and ZEB_CONF set before any timing begins.
    conf_dir();
    for (auto _ : state) {
        state.PauseTiming();
        init_registries();
        // Heap bytes in use, read after the registries are initialised, so that the difference
        // below counts what the load adds and not the empty registries.
        size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        auto start = Clock::now();
        s32 rc = ObjectCache::load_config(false);
        first_load.take(start);
        state.PauseTiming();
        // The log lines recorded during the load are freed before the second heap reading, or they
        // would be counted as memory of the groups.
        std::vector<zebdouble::LogLine>().swap(zebdouble::rec().log);
        // Overwritten in each iteration, so the counter and the summary show the last one.
        bytes_per_group = static_cast<double>(mallinfo2().uordblks - before) / shape.groups;
        // A load that returns 0 but leaves a different number of groups than the generator was
        // asked for also counts as failed.
        if (rc != 0 || ServiceGroup::get_service_groups() == nullptr ||
            ServiceGroup::get_service_groups()->count() != shape.groups)
            state.SkipWithError("load failed");
        destroy_registries();
        state.ResumeTiming();
    }
    state.counters["bytes_per_group"] = bytes_per_group;
}

// The same configuration again: every object refreshed, nothing swept.
void BM_ReloadConfig(benchmark::State& state)
{
    conf_dir();
    init_registries();
    // This load fills the registries outside the timed loop, so that the timed ones meet objects
    // that already exist.
    ObjectCache::load_config(false);
    for (auto _ : state) {
        auto start = Clock::now();
        s32 rc = ObjectCache::load_config(false);
        reload.take(start);
        state.PauseTiming();
        std::vector<zebdouble::LogLine>().swap(zebdouble::rec().log);
        // An unchanged count shows that reloading neither added groups a second time nor dropped
        // some.
        if (rc != 0 || ServiceGroup::get_service_groups()->count() != shape.groups)
            state.SkipWithError("reload failed");
        state.ResumeTiming();
    }
    destroy_registries();
}

// The three measured back to back in each round, so that the ratios do not
// depend on what else the machine did between separate benchmarks. The
// ratio of the thread's processor times is kept too: on a busy machine it
// does not count the time the thread waited for a processor.
std::vector<double> round_ratios;
// Gets one entry per round together with round_ratios. Main sorts the two separately, so after
// that the same index no longer means the same round.
std::vector<double> round_cpu_ratios;

// Processor time used by the calling thread alone, in seconds: 2 s and 500,000,000 ns give 2.5.
// Only differences between two readings are of use.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and processor time of our parse, both taken before the tree is
// deleted, as the load's figures do not count the registries' destruction.
struct Times {
    double wall;
    double cpu;
};

Times time_our_parse()
{
    auto start = Clock::now();
    double cpu_start = thread_seconds();
    char* copy = new char[text().size() + 1];
    std::memcpy(copy, text().c_str(), text().size() + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    parser.parse(pe);
    VList* values = extractor.extract_data();
    Times t{std::chrono::duration<double>(Clock::now() - start).count(), thread_seconds() - cpu_start};
    delete values;
    return t;
}

void BM_LoadAgainstParse(benchmark::State& state)
{
    conf_dir();
    for (auto _ : state) {
        Times parse = time_our_parse();
        // Setting up and destroying the registries stay outside the two clock readings, so the
        // ratio compares the load alone with the parse.
        init_registries();
        auto start = Clock::now();
        double cpu_start = thread_seconds();
        ObjectCache::load_config(false);
        double load_cpu = thread_seconds() - cpu_start;
        double load = std::chrono::duration<double>(Clock::now() - start).count();
        destroy_registries();
        // A load of 300 ms after a parse of 120 ms gives 2.5. Both times come from the same round,
        // so a slow spell that covers the whole round largely cancels out.
        round_ratios.push_back(load / parse.wall);
        round_cpu_ratios.push_back(load_cpu / parse.cpu);
        // With UseManualTime the framework reports this value, which keeps the parse and the
        // registry set-up in the loop out of the benchmark's time.
        state.SetIterationTime(load);
    }
    // Works on a copy, which leaves round_ratios in the order of the rounds. With 7 rounds the
    // median is element 3, the fourth smallest.
    std::vector<double> sorted = round_ratios;
    std::sort(sorted.begin(), sorted.end());
    state.counters["load_over_parse"] = sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

// Fixed counts stop the framework from calling the functions again with growing iteration numbers,
// which would be slow with a large file and would add extra rounds to round_ratios.
BENCHMARK(BM_OurParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RapidJSONParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReloadConfig)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(7)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    // A smaller picture for profiling runs: SNAPSHOT_BENCH_SCALE=10 divides
    // every count by 10.
    if (const char* scale = getenv("SNAPSHOT_BENCH_SCALE")) {
        // Text that is not a number makes atoi return 0; the floor of 1 then leaves the shape as
        // it is and avoids a division by zero.
        int d = std::max(1, atoi(scale));
        // Integer division could reach 0, as 4 clusters at a scale of 10 would, so at least one
        // cluster is kept, and likewise one service below.
        shape.clusters = std::max(1, shape.clusters / d);
        shape.groups /= d;
        shape.services = std::max(1, shape.services / d);
    }
    benchmark::Initialize(&argc, argv);
    // This first call of text() generates the configuration, so its cost falls before the
    // benchmarks and into none of their times.
    std::printf("configuration: %d clusters, %d groups, %d services, %zu bytes of JSON\n", shape.clusters,
                shape.groups, shape.services, text().size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Turns seconds into milliseconds, 0.25 into 250. Anything from 1e29 up is the untouched
    // starting value and becomes -1, which the tests for > 0 below rely on to leave out ratios
    // when a benchmark was filtered away.
    auto ms = [](const Best& b) { return b.seconds < 1e29 ? b.seconds * 1e3 : -1.0; };
    std::printf("best times (ms, -1: not run): our parse %.1f, RapidJSON DOM parse %.1f, first load %.1f, reload %.1f\n",
                ms(our_parse), ms(rapid_parse), ms(first_load), ms(reload));
    if (ms(our_parse) > 0 && ms(first_load) > 0)
        std::printf("first load / our parse = %.2f\n", first_load.seconds / our_parse.seconds);
    if (ms(our_parse) > 0 && ms(reload) > 0)
        std::printf("reload / our parse = %.2f\n", reload.seconds / our_parse.seconds);
    if (ms(our_parse) > 0 && ms(rapid_parse) > 0)
        std::printf("our parse / RapidJSON DOM parse = %.2f\n", our_parse.seconds / rapid_parse.seconds);
    if (!round_ratios.empty()) {
        // Once sorted in ascending order, the middle element is the median and the front one the
        // lowest ratio.
        std::sort(round_ratios.begin(), round_ratios.end());
        std::printf("load / our parse measured back to back: median %.2f, best %.2f (target: at most 3)\n",
                    round_ratios[round_ratios.size() / 2], round_ratios.front());
    }
    if (!round_cpu_ratios.empty()) {
        std::sort(round_cpu_ratios.begin(), round_cpu_ratios.end());
        std::printf("the same in processor time of the thread: median %.2f, best %.2f\n",
                    round_cpu_ratios[round_cpu_ratios.size() / 2], round_cpu_ratios.front());
    }
    // Still 0 when the first-load benchmark did not run, and then no line is printed.
    if (bytes_per_group > 0)
        std::printf("memory held by the registries after a first load: %.0f bytes per group\n", bytes_per_group);
    return 0;
}
