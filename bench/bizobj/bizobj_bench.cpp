// 10,000 service groups in 1,000 services, linked as a chain of diamonds
// (a->b, a->c, b->d, c->d, then d->next a): 12,499 links, 2^2500 paths from
// the top to the bottom. Measures link creation with the cycle check top
// down (the new child has nothing below it yet) and bottom up (the new
// parent has nothing above it yet, while the child's whole subtree exists),
// and a burst of 10,000 state changes through the state machine on the
// controlling cluster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Dependency.h"
#include "Doubles.h"
#include "FaultPolicy.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "ILog.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "VirtualMachine.h"

namespace {

const int kGroups = 10000;
const int kPerService = 10;

struct Graph {
    std::vector<ServiceGroup*> groups;
    std::vector<std::pair<int, int>> links;  // parent, child indexes, top down
};

Graph& graph()
{
    static Graph g;
    return g;
}

void setup_world()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    HashTable::init();
    zebdouble::reset();
    _unified_log_function__ = nullptr;  // measure the objects, not the log
    HostConfig::init(nullptr);
    Cluster::init();
    VirtualMachine::init();
    ServiceGroup::init();
    QuillonService::init();
    Dependency::init();
    FaultPolicy::init();
    bool exists = false;
    Cluster::create("u-east", "east", exists);
    Cluster* west = Cluster::create("u-west", "west", exists);
    Graph& g = graph();
    QuillonService* svc = nullptr;
    char name[32];
    for (int i = 0; i < kGroups; i++) {
        if (i % kPerService == 0) {
            std::snprintf(name, sizeof name, "S%d", i / kPerService);
            svc = QuillonService::create(name, exists);
            svc->set_controller_cluster("east");
        }
        std::snprintf(name, sizeof name, "g%d", i);
        ServiceGroup* group = ServiceGroup::create(name, west, exists);
        svc->add_service_group(group);
        group->set_state(SERVICE_GROUP_STATE_ONLINE);
        g.groups.push_back(group);
    }
    for (int d = 0; d + 3 < kGroups; d += 4) {
        g.links.push_back({d, d + 1});
        g.links.push_back({d, d + 2});
        g.links.push_back({d + 1, d + 3});
        g.links.push_back({d + 2, d + 3});
        if (d + 4 < kGroups)
            g.links.push_back({d + 3, d + 4});
    }
}

void unlink_all()
{
    while (Dependency::get_dependencies()->head() != nullptr) {
        Dependency* d = static_cast<Dependency*>(Dependency::get_dependencies()->head()->getobject());
        Dependency::remove(d);
    }
}

void link_all(bool bottom_up)
{
    Graph& g = graph();
    FaultPolicy* firm = FaultPolicy::find("firm");
    bool exists = false;
    size_t n = g.links.size();
    for (size_t k = 0; k < n; k++) {
        const auto& l = g.links[bottom_up ? n - 1 - k : k];
        Dependency* d = Dependency::link_service_groups(g.groups[l.first], g.groups[l.second], exists);
        if (d == nullptr)
            std::abort();
        d->set_fault_policy(firm);
    }
}

void BM_LinkTopDown(benchmark::State& state)
{
    setup_world();
    for (auto _ : state) {
        link_all(false);
        state.PauseTiming();
        unlink_all();
        state.ResumeTiming();
    }
    state.counters["links"] = (double)graph().links.size();
}

void BM_LinkBottomUp(benchmark::State& state)
{
    setup_world();
    for (auto _ : state) {
        link_all(true);
        state.PauseTiming();
        unlink_all();
        state.ResumeTiming();
    }
    state.counters["links"] = (double)graph().links.size();
}

// A link that would close a cycle across the whole lattice: the searches
// down from the top group and up from the bottom one meet halfway.
void BM_RefusedCycleLink(benchmark::State& state)
{
    setup_world();
    link_all(false);
    Graph& g = graph();
    bool exists = false;
    for (auto _ : state) {
        Dependency* d = Dependency::link_service_groups(g.groups[kGroups - 1], g.groups[0], exists);
        if (d != nullptr)
            std::abort();
    }
    unlink_all();
}

// 10,000 reports, each changing one group's state (all offline, then all
// online on the next iteration), with completion events over every link.
void BM_StateChangeBurst(benchmark::State& state)
{
    setup_world();
    link_all(false);
    Graph& g = graph();
    s32 next = SERVICE_GROUP_STATE_OFFLINE;
    for (auto _ : state) {
        for (ServiceGroup* group : g.groups)
            group->change_state(next, 0);
        state.PauseTiming();
        zebdouble::rec().calls.clear();
        zebdouble::rec().posts.clear();
        next = next == SERVICE_GROUP_STATE_OFFLINE ? SERVICE_GROUP_STATE_ONLINE : SERVICE_GROUP_STATE_OFFLINE;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kGroups);
    unlink_all();
}

}  // namespace

BENCHMARK(BM_LinkTopDown)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LinkBottomUp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefusedCycleLink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateChangeBurst)->Unit(benchmark::kMillisecond)->Iterations(6);

BENCHMARK_MAIN();
