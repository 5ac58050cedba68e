/*
 * Turns a fault policy's choice of action into steps on the parent group. create hands out one
 * shared object for each known Action value, and dispatch is then called on it with the parent,
 * the child and the event. The actions hold no data; what links one dispatch to a later one is
 * kept in the parent as its fp flag, action flag and istate. OfflineAction sets the fp flag when
 * it takes a parent down, and OnlineAction goes on only if it finds that flag. Flags and istate
 * are set before the initiate call.
 */
#include "ActionTemplate.h"

#include "Log.h"
#include "ServiceGroup.h"
#include "TAQAssert.h"

ActionTemplate* ActionTemplate::action_offline = nullptr;
ActionTemplate* ActionTemplate::action_online = nullptr;
ActionTemplate* ActionTemplate::action_restart = nullptr;
ActionTemplate* ActionTemplate::action_none = nullptr;

// The static pointers own the objects and the caller only borrows one, so it must not delete it. A
// second request for the same action returns the same pointer, and an unlisted value gives null,
// which the caller has to test for.
ActionTemplate* ActionTemplate::create(Action action)
{
    switch (action) {
    case FP_ACTION_NONE:
        if (action_none == nullptr && (action_none = new NoAction()) == nullptr)
            TAQAssert((char*)"action_none", (char*)__FILE__, __LINE__, nullptr);
        return action_none;
    case FP_ACTION_OFFLINE:
        if (action_offline == nullptr && (action_offline = new OfflineAction()) == nullptr)
            TAQAssert((char*)"action_offline", (char*)__FILE__, __LINE__, nullptr);
        return action_offline;
    case FP_ACTION_ONLINE:
        if (action_online == nullptr && (action_online = new OnlineAction()) == nullptr)
            TAQAssert((char*)"action_online", (char*)__FILE__, __LINE__, nullptr);
        return action_online;
    case FP_ACTION_RESTART:
        if (action_restart == nullptr && (action_restart = new RestartAction()) == nullptr)
            TAQAssert((char*)"action_restart", (char*)__FILE__, __LINE__, nullptr);
        return action_restart;
    default:
        return nullptr;
    }
}

// Pointers handed out by create are invalid after this. Setting the statics to null lets a later
// create build new objects, and makes a second destroy harmless, since deleting null does nothing.
void ActionTemplate::destroy()
{
    delete action_online;
    delete action_offline;
    delete action_restart;
    delete action_none;
    action_online = action_offline = action_restart = action_none = nullptr;
}

namespace {

// Returns true when the caller has to stop. The test must come before the first log line, as that
// already calls parent->name().
bool null_parent(ServiceGroup* parent, const char* who)
{
    if (parent != nullptr)
        return false;
    ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50311, "NULL service group passed to '%s'.", who);
    return true;
}

void log_no_policy_action(ServiceGroup* parent, const char* why)
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50312,
            "The service group '%s' is already '%s'. So no policy action will be taken on the service group.",
            parent->name(), why);
}

}  // namespace

// The parent's state and flags are not touched here; the child action script is still run, so no
// policy action does not mean no effect.
void NoAction::dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event)
{
    ZEB_DBG(DBG_POLICY, "Inside NoAction::dispatch - 2. Checking for ChildAction scripts for service group '%s'.",
            parent->name());
    parent->execute_child_action_script(child, event);
    ZEB_DBG(DBG_POLICY, "Inside NoAction::dispatch. Policy will take no action on service group '%s'.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50309, "Policy will take no action on service group '%s'.", parent->name());
}

void OfflineAction::dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event)
{
    if (null_parent(parent, "OfflineAction::dispatch"))
        return;
    ZEB_DBG(DBG_POLICY, "Inside OfflineAction::dispatch - 1. A child of service group '%s' has faulted.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50300, "A child of service group '%s' has faulted.", parent->name());
    // A parent that is down or faulted is left alone before the script runs and before the fp flag
    // is set. A later child recovery will therefore not bring up a group that was already offline
    // for another reason.
    if (parent->is_offline()) {
        log_no_policy_action(parent, "offline");
        return;
    }
    if (parent->get_fault() != 0) {
        log_no_policy_action(parent, "faulted");
        return;
    }
    ZEB_DBG(DBG_POLICY, "Inside OfflineAction::dispatch - 2. Checking for ChildAction scripts for service group '%s'.",
            parent->name());
    parent->execute_child_action_script(child, event);
    ZEB_DBG(DBG_POLICY, "Inside OfflineAction::dispatch - 3. Policy will initiate offline of service group '%s'.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50301, "Policy will initiate offline of service group '%s'.", parent->name());
    // The fp flag records that fault propagation took the group down, which is the condition
    // OnlineAction tests. The action flag and the offline istate together mark an offline in
    // progress, and OnlineAction uses that pair to recognise a group that is still on its way
    // down.
    parent->set_fp_flag(1);
    parent->set_action_flag(1);
    parent->set_istate(SERVICE_GROUP_ISTATE_OFFLINE);
    parent->initiate_offline(nullptr, nullptr);
}

void OnlineAction::dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event)
{
    if (null_parent(parent, "OnlineAction::dispatch"))
        return;
    ZEB_DBG(DBG_POLICY, "Inside OnlineAction::dispatch - 1. A child of service group '%s' has recovered.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50302, "A child of service group '%s' has recovered.", parent->name());
    // Only a group that OfflineAction took down may come back through a child's recovery. With any
    // value other than 1 nothing changes and the script is not run.
    if (parent->get_fp_flag() != 1) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50310,
                "The service group '%s' was not brought offline due to fault propagation. So Policy will not bring "
                "the service group online due to child recovery.",
                parent->name());
        return;
    }
    // The flag is used up here, before the fault test. A faulted parent therefore loses it as
    // well, and a further recovery event stops at the test above until a new offline sets it
    // again.
    parent->set_fp_flag(0);
    if (parent->get_fault() != 0) {
        log_no_policy_action(parent, "faulted");
        return;
    }
    ZEB_DBG(DBG_POLICY, "Inside OnlineAction::dispatch - 2. Checking for ChildAction scripts for service group '%s'.",
            parent->name());
    parent->execute_child_action_script(child, event);
    // The group has finished going down, so the online can start now. The states below are looked
    // at only when it is not offline.
    if (parent->is_offline()) {
        parent->set_action_flag(1);
        parent->set_istate(SERVICE_GROUP_ISTATE_ONLINE);
        ZEB_DBG(DBG_POLICY,
                "Inside OnlineAction::dispatch - 3. The service group '%s' is offline, so policy will initiate online "
                "of this service group.",
                parent->name());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50303,
                "The service group '%s' is offline, so policy will initiate online of this service group.",
                parent->name());
        parent->initiate_online(nullptr, nullptr);
        return;
    }
    // The recovery came while the offline started by policy was still running. No online is
    // started here; the changed istate leaves the mark that the offline is to be reversed. For
    // example, offline with action flag 1 becomes offline reverse, and the method ends.
    if (parent->get_istate() == SERVICE_GROUP_ISTATE_OFFLINE && parent->get_action_flag() == 1) {
        ZEB_DBG(DBG_POLICY,
                "Inside OnlineAction::dispatch - 3. The service group '%s' is not yet offline, so IState will be set "
                "to '%s'.",
                parent->name(), "SERVICE_GROUP_ISTATE_OFFLINE_REVERSE");
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50314,
                "The service group '%s' is not yet offline, so the internal intended state flag will be set to '%s'.",
                parent->name(), "offline reverse");
        parent->set_istate(SERVICE_GROUP_ISTATE_OFFLINE_REVERSE);
        return;
    }
    // With no intended state, no action under way and the group online, there is nothing to start,
    // so the recovery is passed on at once. Any other mix of states ends without a step.
    if (parent->get_istate() == SERVICE_GROUP_ISTATE_NONE && parent->get_action_flag() == 0 && parent->is_online()) {
        ZEB_DBG(DBG_POLICY,
                "Inside OnlineAction::dispatch - 4. The service group '%s' is already online, so policy will "
                "propagate recovery to its parents.",
                parent->name());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50305,
                "The service group '%s' is already online, so policy will propagate recovery to its parents.",
                parent->name());
        parent->recovered();
    }
}

void RestartAction::dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event)
{
    if (null_parent(parent, "RestartAction::dispatch"))
        return;
    ZEB_DBG(DBG_POLICY, "Inside RestartAction::dispatch - 1. A child of service group '%s' has recovered.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50302, "A child of service group '%s' has recovered.", parent->name());
    if (parent->get_fault() != 0) {
        log_no_policy_action(parent, "faulted");
        return;
    }
    // Only an online parent is restarted, and only the offline half is started here. The offline
    // restart istate is what tells this offline from a plain one. The fp flag is left as it is, so
    // this offline does not count as one made by fault propagation.
    if (parent->is_online()) {
        ZEB_DBG(DBG_POLICY,
                "Inside RestartAction::dispatch - 2. Checking for ChildAction scripts for service group '%s'.",
                parent->name());
        parent->execute_child_action_script(child, event);
        ZEB_DBG(DBG_POLICY,
                "Inside RestartAction::dispatch - 3.a. The service group '%s' is online, so policy will initiate "
                "offline of this service group. IState will be set to '%s'.",
                parent->name(), "SERVICE_GROUP_ISTATE_OFFLINE_RESTART");
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50316,
                "The service group '%s' is online, so policy will initiate offline of this service group. The "
                "internal intended state flag will be set to '%s'.",
                parent->name(), "offline restart");
        parent->set_action_flag(1);
        parent->set_istate(SERVICE_GROUP_ISTATE_OFFLINE_RESTART);
        parent->initiate_offline(nullptr, nullptr);
        return;
    }
    ZEB_DBG(DBG_POLICY,
            "Inside RestartAction::dispatch - 3.b. The service group '%s' is not online, so policy will not act on "
            "this service group.",
            parent->name());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50313, "The service group '%s' is not online, so policy will not act on this service group.",
            parent->name());
}
