// Registries, policies and the recording stand-ins for one test; helpers
// that build clusters, groups, services and parsed snapshot elements.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ActionTemplate.h"
#include "BusinessObject.h"
#include "Cluster.h"
#include "Dependency.h"
#include "Doubles.h"
#include "FaultPolicy.h"
#include "HashTable.h"
#include "Host.h"
#include "HostConfig.h"
#include "ParseText.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "Task.h"
#include "TestClock.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace biztest {

using ::parse;

// One parsed object, kept alive with its list.
struct Parsed {
    std::unique_ptr<VList> list;
    NVList* object() const { return list && list->head() ? list->head()->getnvlist() : nullptr; }
};

inline Parsed parse_object(const std::string& text)
{
    Parsed p;
    p.list.reset(parse(text));
    return p;
}

inline std::string take_text(char* text)
{
    std::string s = text != nullptr ? text : "<none>";
    delete[] text;
    return s;
}

// The task's progress lines, oldest first.
inline std::vector<std::string> progress_lines(const Task& task)
{
    std::vector<std::string> out;
    VList* lines = task.get_progress_messages();
    for (VElem* v = lines != nullptr ? lines->head() : nullptr; v != nullptr; v = v->next())
        out.push_back(v->getstr());
    return out;
}

// Sets a stored s32 attribute that no public setter reaches ("Frozen" and
// "Enabled" of a service, for instance).
struct AttributePeek : BusinessObject {
    static bool set(BusinessObject* object, const char* name, s32 value)
    {
        bool (BusinessObject::*setter)(const char*, s32) = &AttributePeek::set_attribute;
        return (object->*setter)(name, value);
    }
};

inline bool set_s32_attribute(BusinessObject* object, const char* name, s32 value)
{
    return AttributePeek::set(object, name, value);
}

class BizTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HashTable::init();
        zebdouble::reset();
        zebdouble::install_log();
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
    }

    void TearDown() override
    {
        BusinessObject::destroy_objects = true;
        Dependency::destroy();
        QuillonService::destroy();
        ServiceGroup::destroy();
        Cluster::destroy();
        VirtualMachine::destroy();
        Host::destroy();
        FaultPolicy::destroy();
        ActionTemplate::destroy();
        ZEBTaskScheduler::destroy();
        Subtask::destroy();
        Task::destroy();
        HostConfig::destroy();
        HashTable::destroy();
        BusinessObject::destroy_objects = false;
    }

    Cluster* cluster(const char* uuid, const char* name)
    {
        bool exists = false;
        Cluster* c = Cluster::create(uuid, name, exists);
        EXPECT_NE(nullptr, c);
        return c;
    }

    QuillonService* service(const char* name, const char* controller = "east")
    {
        bool exists = false;
        QuillonService* s = QuillonService::create(name, exists);
        if (controller != nullptr)
            s->set_controller_cluster(controller);
        return s;
    }

    // A group of cluster c listed by the service (when given), at state.
    ServiceGroup* group(Cluster* c, const char* name, QuillonService* s, s32 state = SERVICE_GROUP_STATE_UNKNOWN)
    {
        bool exists = false;
        ServiceGroup* g = ServiceGroup::create(name, c, exists);
        EXPECT_NE(nullptr, g);
        if (s != nullptr)
            s->add_service_group(g);
        g->set_state(state);
        return g;
    }

    Dependency* link(ServiceGroup* parent, ServiceGroup* child, const char* policy = "firm")
    {
        bool exists = false;
        Dependency* d = Dependency::link_service_groups(parent, child, exists);
        EXPECT_NE(nullptr, d) << parent->name() << ">" << child->name();
        if (d != nullptr && policy != nullptr)
            d->set_fault_policy(FaultPolicy::find(policy));
        return d;
    }

    // Forgets what was recorded so far (keeps the knobs).
    void clear_records()
    {
        zebdouble::rec().log.clear();
        zebdouble::rec().posts.clear();
        zebdouble::rec().calls.clear();
    }

    // Every timer of the objects under test reads this clock.
    zebtest::TestClock clock;
};

}  // namespace biztest
