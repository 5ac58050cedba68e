// Every input that parses as an operation envelope is handed to the
// "ServiceGroup", "Cluster", "Task" and "VirtualMachine" handlers at intake
// and at execution, as sent by an authenticated peer. The fixture's groups
// all lie on other clusters and its machine has no planned subtask, so no
// command is ever started; what a handler answers must parse again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
#include "OperationSource.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace {

char* copy(const char* data, size_t size)
{
    char* p = new char[size + 1];
    std::memcpy(p, data, size);
    p[size] = '\0';
    return p;
}

VList* parse(char* text)
{
    JSONParser parser(text);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe) || !parser.input_complete())
        return nullptr;
    return extractor.extract_data();
}

bool reparses(const char* reply)
{
    if (reply == nullptr)
        return true;
    VList* again = parse(copy(reply, std::strlen(reply)));
    delete again;
    return again != nullptr;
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
    bool exists = false;
    Cluster::create("u-east", "east", exists);
    Cluster* west = Cluster::create("u-west", "west", exists);
    Cluster::create("u-north", "north", exists);
    QuillonService* s = QuillonService::create("S", exists);
    s->set_controller_cluster("north");
    ServiceGroup* a = ServiceGroup::create("a", west, exists);
    ServiceGroup* b = ServiceGroup::create("b", west, exists);
    s->add_service_group(a);
    s->add_service_group(b);
    Dependency::link_service_groups(a, b, exists);
    Task::init();
    Subtask::init();
    VirtualMachine::create("vm-1", "dc:m1", "kvm", "host", nullptr, exists);
}

// A task of S held here, with subtasks on west's groups for the updates and
// rejections to find; a new one once the previous has ended.
void renew_task()
{
    QuillonService* s = QuillonService::find("S");
    if (s == nullptr || s->get_in_progress_task() != nullptr)
        return;
    Task* t = new Task("QuillonService", "S", "Start", "tag", "T1");
    if (!s->add_task(t)) {
        delete t;
        return;
    }
    t->add_subtask("ServiceGroup", "west:a", "west:a", "online", "TAQ")->activate();
    t->add_subtask("ServiceGroup", "west:b", "west:b", "online", "TAQ")->activate();
    t->add_progress_message("%s", "started");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (build_fixture(), true);
    (void)ready;
    renew_task();
    VList* list = parse(copy(reinterpret_cast<const char*>(data), size));
    NVList* object = list != nullptr && list->head() != nullptr && list->head()->vtype() == VTYPE_NVLIST
                         ? list->head()->getnvlist()
                         : nullptr;
    ZEBOperation* op = object != nullptr ? ZEBOperation::create_from_JSON_data(object) : nullptr;
    const char* type = op != nullptr ? op->get_operation_type() : nullptr;
    // The service-level view runs a script; it is not peer-reachable state.
    if (op != nullptr && std::strcmp(type, "-showsla") != 0) {
        OperationSource from_west = {"u-west", false};
        for (bool execute : {false, true}) {
            const char* r = ServiceGroup::process_operation(op, execute, from_west);
            if (!reparses(r))
                std::abort();
            delete[] r;
            char* c = Cluster::process_operation(op, execute, from_west);
            if (!reparses(c))
                std::abort();
            delete[] c;
            const char* t = Task::process_operation(op, execute, from_west);
            if (!reparses(t))
                std::abort();
            delete[] t;
            const char* v = VirtualMachine::process_operation(op, execute);
            if (!reparses(v))
                std::abort();
            delete[] v;
        }
    }
    delete op;
    delete list;
    ZEBTaskScheduler::destroy();
    zebdouble::rec().posts.clear();
    zebdouble::rec().log.clear();
    zebdouble::rec().calls.clear();
    return 0;
}
