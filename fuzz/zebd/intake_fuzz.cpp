// The input's first line is the peer's authenticated name (REMOTE_USER), the
// rest the request body. The body goes through the dispatcher as from
// 192.0.2.9, then the queued peer operations run as on the next passes. What
// the dispatcher answers must parse again. Command-line operations are left
// out: they act on this host at once, which is not a peer's reach.
#include <cstdint>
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
#include "Subtask.h"
#include "Task.h"
#include "VList.h"
#include "VirtualMachine.h"
#include "ZEBTaskScheduler.h"
#include "zebd.h"

s32 processing = 1;
u32 stop_req_time = 0;

namespace {

bool reparses(const char* reply)
{
    if (reply == nullptr)
        return true;
    size_t n = std::strlen(reply);
    char* text = new char[n + 1];
    std::memcpy(text, reply, n + 1);
    JSONParser parser(text);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe) || !parser.input_complete())
        return false;
    VList* values = extractor.extract_data();
    bool ok = values != nullptr;
    delete values;
    return ok;
}

void build_fixture()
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
    Task::init();
    Subtask::init();
    bool exists = false;
    Cluster::create("u-east", "east", exists);
    Cluster* west = Cluster::create("u-west", "west", exists);
    Cluster::create("u-north", "north", exists);
    QuillonService* s = QuillonService::create("S", exists);
    s->set_controller_cluster("north");
    ServiceGroup* a = ServiceGroup::create("a", west, exists);
    s->add_service_group(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (build_fixture(), true);
    (void)ready;
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos || input.find("CLIOperation") != std::string::npos ||
        input.find("-showsla") != std::string::npos)
        return 0;
    size_t eol = input.find('\n');
    std::string user = eol == std::string::npos ? "u-west@zeb_domain.tul" : input.substr(0, eol);
    std::string body = eol == std::string::npos ? input : input.substr(eol + 1);
    char* text = new char[body.size() + 1];
    std::memcpy(text, body.c_str(), body.size() + 1);
    const char* reply = process_message_internal(text, user.c_str(), "192.0.2.9");
    delete[] text;
    if (!reparses(reply))
        std::abort();
    delete[] reply;
    // The passes that follow, a slice each, until the queue is empty.
    while (queued_operations_waiting())
        process_message_queue();
    ZEBTaskScheduler::destroy();
    zebdouble::rec().posts.clear();
    zebdouble::rec().log.clear();
    zebdouble::rec().calls.clear();
    return 0;
}
