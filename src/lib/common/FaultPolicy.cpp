/*
 * Builds four shared policies and dispatches their actions when a child group faults or recovers.
 * init makes them through create, which pairs a name with one action template per event; find then
 * hands out the shared pointers, and on_child_fault or on_child_recovery dispatches the stored
 * template with the parent, the child and the event. init must run before find, which until then
 * returns null for any name, and pointers had from find dangle after destroy.
 */
#include "FaultPolicy.h"

#include <cstring>
#include <strings.h>

#include "ActionTemplate.h"
#include "TAQAssert.h"

FaultPolicy* FaultPolicy::policy_firm = nullptr;
FaultPolicy* FaultPolicy::policy_soft = nullptr;
FaultPolicy* FaultPolicy::policy_restart = nullptr;
FaultPolicy* FaultPolicy::policy_taq = nullptr;

// The type follows from the name alone, in any letter case: "Firm" gives FIRM, while a name
// outside the four leaves INVALID. The actions start null, so a policy built directly dispatches
// nothing until its setters are called.
FaultPolicy::FaultPolicy(const char* name)
    : _name(nullptr), _type(INVALID), child_fault_action(nullptr), child_recovery_action(nullptr),
      parent_fault_action(nullptr), parent_recovery_action(nullptr)
{
    if (name == nullptr)
        TAQAssert((char*)"policy_name", (char*)__FILE__, __LINE__, nullptr);
    size_t n = std::strlen(name);
    _name = new char[n + 1];
    std::memcpy(_name, name, n + 1);
    if (strcasecmp(name, "soft") == 0)
        _type = SOFT;
    else if (strcasecmp(name, "firm") == 0)
        _type = FIRM;
    else if (strcasecmp(name, "restart") == 0)
        _type = RESTART;
    else if (strcasecmp(name, "taq") == 0)
        _type = TAQ;
}

FaultPolicy::~FaultPolicy() { delete[] _name; }

// True comes back whether or not an action was dispatched, so the result does not tell the two
// cases apart.
bool FaultPolicy::on_child_fault(ServiceGroup* parent, ServiceGroup* child)
{
    if (child_fault_action != nullptr)
        child_fault_action->dispatch(parent, child, SG_FAULTED);
    return true;
}

bool FaultPolicy::on_child_recovery(ServiceGroup* parent, ServiceGroup* child)
{
    if (child_recovery_action != nullptr)
        child_recovery_action->dispatch(parent, child, SG_RECOVERED);
    return true;
}

// The replaced action is handed back, not deleted. Policies are shared, so a swap takes effect for
// every holder of the same pointer.
ActionTemplate* FaultPolicy::set_child_fault_action(ActionTemplate* a)
{
    ActionTemplate* previous = child_fault_action;
    child_fault_action = a;
    return previous;
}

ActionTemplate* FaultPolicy::set_child_recovery_action(ActionTemplate* a)
{
    ActionTemplate* previous = child_recovery_action;
    child_recovery_action = a;
    return previous;
}

ActionTemplate* FaultPolicy::set_parent_fault_action(ActionTemplate* a)
{
    ActionTemplate* previous = parent_fault_action;
    parent_fault_action = a;
    return previous;
}

ActionTemplate* FaultPolicy::set_parent_recovery_action(ActionTemplate* a)
{
    ActionTemplate* previous = parent_recovery_action;
    parent_recovery_action = a;
    return previous;
}

// Name and actions are independent: "firm" with four FP_ACTION_NONE still has type FIRM. Nothing
// is registered here; find sees a policy only if init stored it.
FaultPolicy* FaultPolicy::create(const char* name, Action child_fault, Action child_recovery, Action parent_fault,
                                 Action parent_recovery)
{
    if (name == nullptr)
        return nullptr;
    FaultPolicy* p = new FaultPolicy(name);
    p->child_fault_action = ActionTemplate::create(child_fault);
    p->child_recovery_action = ActionTemplate::create(child_recovery);
    p->parent_fault_action = ActionTemplate::create(parent_fault);
    p->parent_recovery_action = ActionTemplate::create(parent_recovery);
    return p;
}

bool FaultPolicy::init()
{
    // Each pointer is tested on its own, so a repeated call keeps the policies that dependencies
    // may already hold.
    if (policy_soft == nullptr) {
        policy_soft = create("soft", FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE);
        if (policy_soft == nullptr)
            TAQAssert((char*)"policy_soft", (char*)__FILE__, __LINE__, nullptr);
    }
    if (policy_firm == nullptr) {
        policy_firm = create("firm", FP_ACTION_OFFLINE, FP_ACTION_ONLINE, FP_ACTION_NONE, FP_ACTION_NONE);
        if (policy_firm == nullptr)
            TAQAssert((char*)"policy_firm", (char*)__FILE__, __LINE__, nullptr);
    }
    if (policy_restart == nullptr) {
        policy_restart = create("restart", FP_ACTION_NONE, FP_ACTION_RESTART, FP_ACTION_NONE, FP_ACTION_NONE);
        if (policy_restart == nullptr)
            TAQAssert((char*)"policy_restart", (char*)__FILE__, __LINE__, nullptr);
    }
    if (policy_taq == nullptr) {
        policy_taq = create("taq", FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE);
        if (policy_taq == nullptr)
            TAQAssert((char*)"policy_taq", (char*)__FILE__, __LINE__, nullptr);
    }
    return true;
}

void FaultPolicy::destroy()
{
    delete policy_soft;
    delete policy_firm;
    delete policy_restart;
    delete policy_taq;
    // Nulling the pointers lets init build the policies anew and makes a second destroy a no-op.
    policy_soft = policy_firm = policy_restart = policy_taq = nullptr;
}

FaultPolicy* FaultPolicy::find(const char* name)
{
    if (name == nullptr)
        return nullptr;
    if (strcasecmp(name, "soft") == 0)
        return policy_soft;
    if (strcasecmp(name, "firm") == 0)
        return policy_firm;
    if (strcasecmp(name, "restart") == 0)
        return policy_restart;
    // A misspelt name such as "frim" ends here too, so a caller cannot tell it from "taq" by the
    // result.
    return policy_taq;
}
