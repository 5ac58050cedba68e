/*
 * Times three operations on an in-memory set of services, service groups and clusters: recomputing
 * after one group changes state, producing the full state text, and creating then removing one
 * very large service from parsed JSON. Each benchmark first calls build() with its size argument,
 * then looks up or names objects by the same numbering that build() used. The registries are
 * process-wide and outlive a benchmark, so runs of the same size share them, including any state
 * left behind. Setup and parsing stay outside the timed loops.
 */
#include <benchmark/benchmark.h>

#include <cstring>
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
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "VirtualMachine.h"

namespace {

// Sizes passed to build() should be multiples of this. The division truncates, so 1005 would give
// 100 services and 1000 groups while the counter still reported 1005.
const int kGroupsPerService = 10;
const int kClusters = 100;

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
    // Held true for the whole teardown and put back to false at the end, because build() creates
    // new objects straight afterwards.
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
}

// groups / 10 services of 10 groups each, spread over 100 clusters; the
// registries are rebuilt when the size changes.
void build(int groups)
{
    static int built = 0;
    // The same size returns at once, so a group switched offline by an earlier run stays that way.
    if (built == groups)
        return;
    if (built != 0)
        destroy_registries();
    built = groups;
    init_registries();
    bool exists = false;
    Cluster* clusters[kClusters];
    for (int c = 0; c < kClusters; ++c)
        clusters[c] = Cluster::create(("u-c" + std::to_string(c)).c_str(), ("c" + std::to_string(c)).c_str(), exists);
    // In the order a snapshot is read: every group first, then the services.
    std::vector<ServiceGroup*> made;
    made.reserve(groups);
    for (int s = 0; s < groups / kGroupsPerService; ++s)
        for (int g = 0; g < kGroupsPerService; ++g) {
            // Ten groups of one service land on ten consecutive clusters, wrapping at 100: s = 95,
            // g = 7 gives group g957 on cluster c2. The benchmarks repeat this formula, so change
            // them together.
            ServiceGroup* sg = ServiceGroup::create(("g" + std::to_string(s * kGroupsPerService + g)).c_str(),
                                                    clusters[(s + g) % kClusters], exists);
            sg->set_state(SERVICE_GROUP_STATE_ONLINE);
            made.push_back(sg);
        }
    for (int s = 0; s < groups / kGroupsPerService; ++s) {
        QuillonService* qs = QuillonService::create(("S" + std::to_string(s)).c_str(), exists);
        // The controller cluster is the one holding the service's first group, since g = 0 gives
        // the same index.
        qs->set_controller_cluster(clusters[s % kClusters]->name());
        for (int g = 0; g < kGroupsPerService; ++g)
            qs->add_service_group(made[s * kGroupsPerService + g]);
    }
}

// The service states after one group of the middle service changes state.
void BM_RecomputeAfterOneGroupChange(benchmark::State& state)
{
    int groups = static_cast<int>(state.range(0));
    build(groups);
    // With 1000 groups this is service 50, whose first group is g500 on cluster c50.
    int s = groups / kGroupsPerService / 2;
    ServiceGroup* g = ServiceGroup::find(("g" + std::to_string(s * kGroupsPerService)).c_str(),
                                         ("c" + std::to_string(s % kClusters)).c_str());
    if (g == nullptr) {
        state.SkipWithError("group not found");
        return;
    }
    s32 next = SERVICE_GROUP_STATE_OFFLINE;
    for (auto _ : state) {
        g->change_state(next, 0);
        // Alternates so that consecutive iterations never request the same state.
        next = next == SERVICE_GROUP_STATE_OFFLINE ? SERVICE_GROUP_STATE_ONLINE : SERVICE_GROUP_STATE_OFFLINE;
    }
    // Emptied after the loop, so that clearing is not timed and entries do not carry over into the
    // next run.
    zebdouble::rec().log.clear();
    state.counters["groups"] = groups;
}

// "-state" of every service.
void BM_FullStateView(benchmark::State& state)
{
    int groups = static_cast<int>(state.range(0));
    build(groups);
    size_t bytes = 0;
    for (auto _ : state) {
        char* text = QuillonService::get_state_JSON(nullptr);
        // Measured inside the timed loop; the last reply's length is what gets reported, or 0 for
        // a null reply.
        bytes = text != nullptr ? std::strlen(text) : 0;
        delete[] text;
    }
    state.counters["groups"] = groups;
    state.counters["services"] = groups / kGroupsPerService;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// One snapshot element naming that many groups (held by an anchor service so
// they stay registered): reading it and removing the service again.
void BM_OneServiceOfManyGroups(benchmark::State& state)
{
    int groups = static_cast<int>(state.range(0));
    build(groups);
    std::string names;
    // Rebuilds the cluster:group names of build(), so the element refers to groups already
    // registered. For s = 99, g = 5 the entry is "c4:g995".
    for (int s = 0; s < groups / kGroupsPerService; ++s)
        for (int g = 0; g < kGroupsPerService; ++g)
            names += std::string(names.empty() ? "" : ",") + "\"c" + std::to_string((s + g) % kClusters) + ":g" +
                     std::to_string(s * kGroupsPerService + g) + "\"";
    std::string text = "{\"Name\":\"BIG\",\"ServiceGroupList\":[" + names + "]}";
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    VList* top = parser.parse(pe) ? extractor.extract_data() : nullptr;
    // The element is reached through top, which is therefore deleted only after the loop.
    NVList* element = top != nullptr && top->head() != nullptr ? top->head()->getnvlist() : nullptr;
    if (element == nullptr) {
        state.SkipWithError("element did not parse");
        delete top;
        return;
    }
    for (auto _ : state) {
        bool exists = false;
        QuillonService* s = QuillonService::create_from_json_data(element, exists);
        if (s == nullptr) {
            state.SkipWithError("element refused");
            // SkipWithError does not leave the loop by itself; the break still reaches the cleanup
            // below.
            break;
        }
        BusinessObject::destroy_objects = true;  // keeps the groups: they belong to their services
        QuillonService::remove(s);
        BusinessObject::destroy_objects = false;
    }
    zebdouble::rec().log.clear();
    delete top;
    state.counters["groups"] = groups;
}

}  // namespace

// Run in this order, each size differs from the one before, so every Arg makes build() start
// afresh.
BENCHMARK(BM_RecomputeAfterOneGroupChange)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FullStateView)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneServiceOfManyGroups)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
