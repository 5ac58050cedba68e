// Every input is the business configuration file (read by the load as the
// daemon does at start-up), then the body of a "-snapshot" from a
// registered peer, and is read again by the command-line programs' load.
// The registries carry over from one input to the next, so sweeps meet
// what earlier inputs left; after each input the local cluster's dump must
// parse again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ActionTemplate.h"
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
#include "OperationSource.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace {

std::string config_file;

void build_fixture()
{
    char dir[] = "/tmp/fuzz_snapshot_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    setenv("ZEB_CONF", dir, 1);
    config_file = std::string(dir) + "/zebmain.json";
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
    Cluster::create("u-west", "west", exists);
}

bool write_config(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(config_file.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

bool parses(const char* text)
{
    if (text == nullptr)
        return true;
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    bool ok = parser.parse(pe) && parser.input_complete();
    VList* values = extractor.extract_data();
    ok = ok && values != nullptr;
    delete values;
    return ok;
}

// The input as the body of a peer's "-snapshot", at intake and performed.
void as_peer_snapshot(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    NVList* object = nullptr;
    if (ObjectCache::parse_json_buffer(text.c_str(), object, "fuzz") != 0)
        return;
    object->remove("OperationType");
    object->append("OperationType", const_cast<char*>("-snapshot"), (s8)1, nullptr, false);
    object->remove("ObjectType");
    object->append("ObjectType", const_cast<char*>("ObjectCache"), (s8)1, nullptr, false);
    ZEBOperation* op = ZEBOperation::create_from_JSON_data(object);
    if (op != nullptr) {
        OperationSource from_west = {"u-west", false};
        for (bool perform : {false, true})
            delete[] ObjectCache::process_operation(op, perform, from_west);
    }
    delete op;
    delete object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (build_fixture(), true);
    (void)ready;
    if (!write_config(data, size))
        std::abort();
    ObjectCache::load_config(false);
    as_peer_snapshot(data, size);
    const char* local = HostConfig::instance()->get_local_cluster_name();
    char* dump = ObjectCache::generate_snapshot(local);
    if (dump != nullptr && std::strncmp(dump, "Quillon Service ", 16) != 0 && !parses(dump))
        std::abort();
    delete[] dump;
    ObjectCache::load_config(true);

    ZEBTaskScheduler::destroy();
    zebdouble::rec().posts.clear();
    zebdouble::rec().log.clear();
    zebdouble::rec().calls.clear();
    return 0;
}
