/*
 * Times two service group operations over one large set of groups: applying a state report to all
 * of them and rendering their states as JSON. Both benchmarks start from the same registries,
 * which are filled once per process. The reports are built and parsed before the timed loop, so
 * that loop measures the update and not the parsing.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

const int kGroups = 2000;
const int kServices = 20;

VList* parse(const std::string& text)
{
    // The parser gets a pointer and no length, so the terminating null is copied too.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    return parser.parse(pe) ? extractor.extract_data() : nullptr;
}

// The local cluster east runs every group; north controls the services.
void build()
{
    // The framework may call a benchmark function several times while it settles on an iteration
    // count, and both benchmarks call this; the flag keeps the registries from being set up twice.
    static bool built = false;
    if (built)
        return;
    built = true;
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
    bool exists = false;
    Cluster* east = Cluster::create("u-east", "east", exists);
    Cluster::create("u-north", "north", exists);
    for (int s = 0; s < kServices; ++s) {
        QuillonService* qs = QuillonService::create(("S" + std::to_string(s)).c_str(), exists);
        qs->set_controller_cluster("north");
        // Stepping by kServices deals the groups out evenly: S0 gets g0, g20 up to g1980, S19 gets
        // g19 up to g1999, so each service has 100 groups and no group is in two.
        for (int g = s; g < kGroups; g += kServices)
            qs->add_service_group(ServiceGroup::create(("g" + std::to_string(g)).c_str(), east, exists));
    }
}

// One "-update" object list reporting every group at state.
VList* report(s32 state)
{
    std::string text = "{\"Objects\":[";
    for (int g = 0; g < kGroups; ++g) {
        text += g == 0 ? "" : ",";
        text += "{\"ObjectName\":\"east:g" + std::to_string(g) +
                "\",\"Attributes\":[{\"AttributeName\":\"State\",\"Value\":" + std::to_string(state) +
                "},{\"AttributeName\":\"NewFault\",\"Value\":0}]}";
    }
    text += "]}";
    VList* top = parse(text);
    NVList* object = top != nullptr && top->head() != nullptr ? top->head()->getnvlist() : nullptr;
    NVElem* member = object != nullptr ? object->inquire("Objects", false) : nullptr;
    VList* objects = member != nullptr ? member->getvlist() : nullptr;
    if (objects != nullptr)
        member->set_ref(1);  // keep the list when the document goes
    delete top;
    if (objects == nullptr)
        std::abort();
    return objects;
}

void BM_LocalReportWithForward(benchmark::State& state)
{
    build();
    VList* online = report(SERVICE_GROUP_STATE_ONLINE);
    VList* offline = report(SERVICE_GROUP_STATE_OFFLINE);
    // Alternating the two reports makes each pass after the first report the opposite state to the
    // one before it.
    bool up = true;
    for (auto _ : state) {
        char* reply = ServiceGroup::update(up ? online : offline, true, "east");
        benchmark::DoNotOptimize(reply);
        delete[] reply;
        up = !up;
        // The doubles record what each update does; without clearing, the records would pile up
        // with the iterations.
        zebdouble::rec().posts.clear();
        zebdouble::rec().calls.clear();
        zebdouble::rec().log.clear();
    }
    // One iteration counts as 2000 items, so the rate shown is groups per second: 10 ms an
    // iteration reads as 200,000.
    state.SetItemsProcessed(state.iterations() * kGroups);
    delete online;
    delete offline;
}
BENCHMARK(BM_LocalReportWithForward)->Unit(benchmark::kMillisecond);

void BM_StateViewOfAllGroups(benchmark::State& state)
{
    build();
    for (auto _ : state) {
        char* view = ServiceGroup::get_state_JSON(nullptr);
        benchmark::DoNotOptimize(view);
        delete[] view;
    }
    state.SetItemsProcessed(state.iterations() * kGroups);
}
BENCHMARK(BM_StateViewOfAllGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
