// The steps of a daemon's pass that walk the configuration, in process: a
// configuration from the snapshot generator loaded into the registries (the
// local cluster "c0"), then each step timed several times; prints the best
// and the median of each. The steps: building the full "-state" view;
// collecting the local services' controller and communicator clusters (what
// the heartbeat steps of a pass collect when they are due); and the links of
// ten services (what "-grpdep" and a start's plan look up); the full
// "-grpdep" view; each full view in pieces with its longest piece; with
// VIEW_PASS_RELOAD set, one reload of the same configuration.
// Usage: view_pass_bench [groups] (default 1,000,000; a service per ten);
// VIEW_PASS_RUNS sets the runs per step (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
#include "NVList.h"
#include "ObjectCache.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "SnapshotGen.h"
#include "TestSupport.h"
#include "VList.h"
#include "ViewPieces.h"
#include "VirtualMachine.h"

namespace {

void timed(const char* what, int runs, const std::function<void()>& step)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-36s best %8.2f ms, median %8.2f ms\n", what, ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv)
{
    SnapshotShape shape;
    shape.groups = argc > 1 ? std::atoi(argv[1]) : 1000000;
    shape.services = std::max(1, shape.groups / 10);
    zebtest::TempDir dir("viewpass");
    if (!zebtest::writeFile(dir.file("zebmain.json"), make_snapshot(shape)) ||
        setenv("ZEB_CONF", dir.path().c_str(), 1) != 0)
        return 1;
    HashTable::init();
    zebdouble::install_log();
    zebdouble::rec().debug_enabled = false;
    zebdouble::rec().local_cluster = "c0";
    HostConfig::init(nullptr);
    Cluster::init();
    Host::init();
    VirtualMachine::init();
    ServiceGroup::init();
    QuillonService::init();
    Dependency::init();
    FaultPolicy::init();
    if (ObjectCache::load_config(false) != 0) {
        std::fprintf(stderr, "view_pass_bench: load failed\n");
        return 1;
    }
    std::vector<zebdouble::LogLine>().swap(zebdouble::rec().log);
    const int runs = getenv("VIEW_PASS_RUNS") != nullptr ? std::max(1, std::atoi(getenv("VIEW_PASS_RUNS"))) : 15;
    size_t bytes = 0;
    std::printf("%d groups, %d services:\n", shape.groups, shape.services);
    timed("full -state view", runs, [&] {
        char* text = QuillonService::get_state_JSON(nullptr);
        bytes = text != nullptr ? std::strlen(text) : 0;
        delete[] text;
    });
    std::printf("  (%zu bytes)\n", bytes);
    timed("full -display view", std::min(runs, 5), [&] {
        char* text = QuillonService::get_display_JSON(nullptr, nullptr);
        bytes = text != nullptr ? std::strlen(text) : 0;
        delete[] text;
    });
    std::printf("  (%zu bytes)\n", bytes);
    timed("controller clusters (heartbeat)", runs, [] {
        NVList out(false, false);
        ObjectCache::get_controller_clusters(out, ZEB_ACTIVE_CONTROLLER);
    });
    timed("communicator clusters (check)", runs, [] {
        NVList out(false, false);
        ObjectCache::get_communicator_clusters(out, ZEB_ACTIVE_CONTROLLER);
    });
    timed("waiting tasks of a peer (intake)", runs, [] {
        Cluster* c = Cluster::find_by_name("c1");
        if (c != nullptr)
            c->try_initiate_inprogress_tasks();
    });
    // Link names hash alike in runs (the system's hash weighs a name's last
    // letters most): services spread over the registry.
    timed("links of ten services (-grpdep)", runs, [&] {
        for (int i = 0; i < 10; i++) {
            int n = (int)((long long)shape.services * i / 10 + 7);
            QuillonService* s = QuillonService::find(("svc" + std::to_string(n % shape.services)).c_str());
            VList* links = s != nullptr ? s->get_dependencies() : nullptr;
            delete links;
        }
    });
    timed("full -grpdep view", std::min(runs, 5), [&] {
        char* text = QuillonService::get_dependency_JSON(nullptr);
        bytes = text != nullptr ? std::strlen(text) : 0;
        delete[] text;
    });
    std::printf("  (%zu bytes)\n", bytes);
    // The longest piece of each view, as request intake writes them.
    auto longest_piece = [&](const char* what, const std::function<ViewPieces*()>& make) {
        double worst = 0;
        timed(what, std::min(runs, 3), [&] {
            ViewPieces* v = make();
            for (bool more = true; more;) {
                auto t0 = std::chrono::steady_clock::now();
                delete[] v->next_piece(more);
                std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
                worst = std::max(worst, took.count());
            }
            delete v;
        });
        std::printf("    (longest piece %.2f ms)\n", worst);
    };
    NVList no_options(false, false);
    longest_piece("-display in pieces", [&] { return QuillonService::display_view(nullptr, &no_options); });
    longest_piece("-state in pieces", [&] { return QuillonService::state_view(nullptr); });
    longest_piece("-grpdep in pieces", [&] { return QuillonService::dependency_view(nullptr); });
    if (getenv("VIEW_PASS_RELOAD") != nullptr)
        timed("reload of the same configuration", 1, [] { ObjectCache::load_config(false); });
    return 0;
}
