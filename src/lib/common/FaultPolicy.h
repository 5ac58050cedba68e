// The four shared fault policies that a dependency names, and what each does
// with a child's fault or recovery.
#pragma once
#include "zeb_types.h"

class ServiceGroup;
class ActionTemplate;

enum Action { FP_ACTION_NONE = 0, FP_ACTION_OFFLINE = 1, FP_ACTION_ONLINE = 2, FP_ACTION_RESTART = 3 };
// INVALID stays on a policy whose name is none of the four; find never reports it, since it falls
// back to the taq policy.
enum FaultPolicyType { INVALID = -1, FIRM = 0, SOFT = 1, RESTART = 2, TAQ = 3 };
enum SGEvent { SG_FAULTED = 0, SG_RECOVERED = 1 };

class FaultPolicy {
public:
    explicit FaultPolicy(const char* name);
    virtual ~FaultPolicy();
    // The destructor frees _name, so a member-wise copy would free the same buffer twice.
    FaultPolicy(const FaultPolicy&) = delete;
    FaultPolicy& operator=(const FaultPolicy&) = delete;

    virtual bool on_child_fault(ServiceGroup* parent, ServiceGroup* child);
    virtual bool on_child_recovery(ServiceGroup* parent, ServiceGroup* child);
    virtual const char* name() const { return _name; }

    // Set once by the constructor from the name; changing the actions later leaves it as it was.
    FaultPolicyType get_type() const { return _type; }
    ActionTemplate* set_child_fault_action(ActionTemplate* a);
    ActionTemplate* set_child_recovery_action(ActionTemplate* a);
    ActionTemplate* set_parent_fault_action(ActionTemplate* a);
    ActionTemplate* set_parent_recovery_action(ActionTemplate* a);

    static bool init();
    static void destroy();
    static FaultPolicy* create(const char* name, Action child_fault, Action child_recovery, Action parent_fault,
                               Action parent_recovery);
    // "soft", "firm", "restart" in any case; every other text the taq policy.
    static FaultPolicy* find(const char* name);

private:
    // The policy's own copy, so the caller's text need not outlive the constructor.
    char* _name;
    FaultPolicyType _type;
    // Null means that the event passes with nothing dispatched.
    ActionTemplate* child_fault_action;
    ActionTemplate* child_recovery_action;
    ActionTemplate* parent_fault_action;
    ActionTemplate* parent_recovery_action;

    // Null before init and again after destroy; these pointers own the shared policies.
    static FaultPolicy* policy_firm;
    static FaultPolicy* policy_soft;
    static FaultPolicy* policy_restart;
    static FaultPolicy* policy_taq;
};
