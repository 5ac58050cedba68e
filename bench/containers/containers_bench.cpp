// Lookup by name in a name-value list (unsorted and key-sorted) and in a hash
// table of 1023 buckets (the size of the registry of named tables), at 10,
// 1,000 and 100,000 entries; then the tracking allocator against malloc/free.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "HashTable.h"
#include "Memory.h"
#include "NVList.h"

namespace {

// Times name lookups through NVList and HashTable, and block traffic through zeb_mem beside
// malloc/free and new/delete. The lookup benchmarks build their names, their container and a fixed
// probe order before the timed loop, so that the loop holds little more than the inquire call.
// main switches on interleaving before the library reads its arguments and passes the runs to
// RatioReporter, which files the times under benchmark name and argument. When all runs are over,
// main asks it for medians and prints the ratio for three block sizes.
std::vector<std::string> make_names(int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; i++) {
    char buf[64];
    // The running index keeps the names unique while the prefix repeats after 97 entries: i = 100
    // gives "cluster00003:ServiceGroup_100".
    snprintf(buf, sizeof buf, "cluster%05d:ServiceGroup_%d", i % 97, i);
    names.emplace_back(buf);
  }
  return names;
}

// Looks names up in a scattered order so that the average position counts.
std::vector<int> probe_order(int n) {
  std::vector<int> order(n);
  // The fixed seed gives the same probe sequence for the same n in all three lookup benchmarks, so
  // their times can be compared.
  unsigned x = 12345;
  for (int i = 0; i < n; i++) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step gives
    // 3554416254, so the first probe is index 4 for n = 10 and index 254 for n = 1,000. Indexes
    // may repeat: this is a series of draws, not a permutation.
    x = x * 1103515245u + 12345u;
    order[i] = (int)(x % (unsigned)n);
  }
  return order;
}

void BM_NVListLookup(benchmark::State& state) {
  int n = (int)state.range(0);
  std::vector<std::string> names = make_names(n);
  std::vector<int> order = probe_order(n);
  NVList list;
  for (const std::string& s : names) list.append(s.c_str(), (s32)1, nullptr, false);
  size_t i = 0;
  for (auto _ : state) {
    // The pointer found goes to DoNotOptimize below; without a use of the result the compiler
    // could drop the work being timed.
    NVElem* e = list.inquire(names[order[i]].c_str(), false);
    benchmark::DoNotOptimize(e);
    // Wrapping by comparison keeps a division out of the timed loop.
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NVListSortedLookup(benchmark::State& state) {
  int n = (int)state.range(0);
  std::vector<std::string> names = make_names(n);
  std::vector<int> order = probe_order(n);
  NVList list;
  // The mode is set while the list is still empty, so the whole list is filled under it.
  list.set_key_sorted(true);
  // Added in order, each name lands at the tail after two comparisons.
  std::vector<std::string> sorted = names;
  // A copy is sorted; names keeps its generated order, so a probe index asks for the same name
  // here as in the unsorted benchmark.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  for (const std::string& s : sorted) list.append(s.c_str(), (s32)1, nullptr, true);
  size_t i = 0;
  for (auto _ : state) {
    NVElem* e = list.inquire(names[order[i]].c_str(), false);
    benchmark::DoNotOptimize(e);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HashTableLookup(benchmark::State& state) {
  int n = (int)state.range(0);
  std::vector<std::string> names = make_names(n);
  std::vector<int> order = probe_order(n);
  HashTable table;
  // With 1023 buckets, 100,000 entries average about 98 to a bucket, while 10 or 1,000 entries
  // average less than one.
  table.init(1023, ht_func);
  for (const std::string& s : names) table.append(s.c_str(), (s32)1, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    NVElem* e = table.inquire(names[order[i]].c_str());
    benchmark::DoNotOptimize(e);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZebMemGetRelease(benchmark::State& state) {
  size_t size = (size_t)state.range(0);
  for (auto _ : state) {
    void* p = zeb_mem.get(0, size, MEM_MISC);
    benchmark::DoNotOptimize(p);
    zeb_mem.release(p, MEM_MISC);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GlobalNewDelete(benchmark::State& state) {
  size_t size = (size_t)state.range(0);
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    // Together with DoNotOptimize this makes the block count as used; compilers may otherwise
    // remove a matching new and delete altogether.
    benchmark::ClobberMemory();
    delete[] p;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state) {
  size_t size = (size_t)state.range(0);
  for (auto _ : state) {
    void* p = malloc(size);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Many live blocks at once, released in allocation order; at a million blocks
// this is the life of a large parsed tree.
void BM_ZebMemBatch(benchmark::State& state) {
  std::vector<void*> blocks((size_t)state.range(0));
  for (auto _ : state) {
    // Sizes cycle through 16, 32 and so on up to 128 bytes, 72 on average, so a million blocks ask
    // for about 72 MB. BM_MallocBatch uses the same cycle.
    for (size_t i = 0; i < blocks.size(); i++) blocks[i] = zeb_mem.get(0, 16 + (i % 8) * 16, MEM_MISC);
    for (void* p : blocks) zeb_mem.release(p, MEM_MISC);
  }
  // Items are blocks, not batches, so the rates for 1,000 and 1,000,000 blocks can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * (int64_t)blocks.size());
}

void BM_MallocBatch(benchmark::State& state) {
  std::vector<void*> blocks((size_t)state.range(0));
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); i++) blocks[i] = malloc(16 + (i % 8) * 16);
    benchmark::ClobberMemory();
    for (void* p : blocks) free(p);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)blocks.size());
}

// Blocks got on this thread and released on another (the log writer's case).
template <bool Zeb>
void BM_CrossThreadRelease(benchmark::State& state) {
  // The cost of starting and joining one thread is inside the timing; 10,000 blocks per iteration
  // spread it thin.
  std::vector<void*> blocks(10000);
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); i++) {
      size_t size = 16 + (i % 8) * 16;
      blocks[i] = Zeb ? zeb_mem.get(0, size, MEM_MISC) : malloc(size);
    }
    // The join has to come before the next iteration, because the thread reads blocks by reference
    // and the next round overwrites it.
    std::thread([&blocks] {
      for (void* p : blocks) {
        if (Zeb) zeb_mem.release(p, MEM_MISC); else free(p);
      }
    }).join();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)blocks.size());
}

}  // namespace

BENCHMARK(BM_NVListLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_NVListSortedLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HashTableLookup)->Arg(10)->Arg(1000)->Arg(100000);
// Many short alternating runs: a burst of load on the shared machine then
// moves single runs, not the medians.
BENCHMARK(BM_ZebMemGetRelease)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->MinTime(0.1)->Repetitions(21);
// These times show up in the console report only; the median table in main does not read them.
BENCHMARK(BM_GlobalNewDelete)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->MinTime(0.1)->Repetitions(21);
BENCHMARK(BM_ZebMemBatch)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_MallocBatch)->Arg(1000)->Arg(1000000);
// Both lines instantiate one template, so explicit names tell them apart in the report.
BENCHMARK_TEMPLATE(BM_CrossThreadRelease, true)->Name("BM_ZebMemCrossThread");
BENCHMARK_TEMPLATE(BM_CrossThreadRelease, false)->Name("BM_MallocCrossThread");

namespace {

// Collects every repetition of the allocator comparisons; the runs alternate
// (random interleaving) and the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name and argument, such as "BM_MallocFree/64", without the minimum time or
  // repetition settings; main builds the same keys.
  std::map<std::string, std::vector<double>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name + "/" + r.run_name.args].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns false and leaves out untouched when nothing was recorded under the name, for instance
  // after a filter excluded it.
  bool median(const std::string& name, double& out) const {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return false;
    // Sorting works on a copy, since the method is const.
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // With 21 repetitions this is v[10], with ten values on either side; with 4 it would be the
    // mean of v[1] and v[2].
    out = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the benchmarks alternate unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  // 38 is the length of the flag without its "=", so a caller's "=false" also counts as given and
  // stays in force.
  for (int i = 1; i < argc; i++)
    given = given || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  if (!given) args.insert(args.begin() + 1, interleave);
  // Counted before the closing null is added, so that the null ends the array but is not taken for
  // an argument.
  int n = (int)args.size();
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("medians of alternating runs, small-block get+release against malloc/free (target <= 1.5):\n");
  for (const char* size : {"16", "64", "256"}) {
    double ours, theirs;
    if (!rep.median(std::string("BM_ZebMemGetRelease/") + size, ours) ||
        !rep.median(std::string("BM_MallocFree/") + size, theirs)) {
      printf("  %3s bytes: not measured\n", size);
      continue;
    }
    printf("  %3s bytes: zeb_mem %6.2f ns, malloc/free %6.2f ns, ratio %.2f (%s)\n", size, ours, theirs,
           ours / theirs, ours / theirs <= 1.5 ? "met" : "not met");
  }
  return 0;
}
