// Weak stand-ins for the group operations that planning, disaster-recovery
// checks and child action scripts provide; the real ones take precedence
// when they are linked in.
#include "Doubles.h"
#include "ServiceGroup.h"

#define ZEB_WEAK __attribute__((weak))

ZEB_WEAK bool ServiceGroup::can_online(const char* service, bool ignore) const
{
    zebdouble::rec().calls.push_back({"can_online", name(), std::string(service != nullptr ? service : "") +
                                                                (ignore ? " ignore" : "")});
    if (zebdouble::rec().on_can_online)
        zebdouble::rec().on_can_online();
    return zebdouble::rec().can_online_result;
}

ZEB_WEAK s32 ServiceGroup::can_offline(bool force, const char* service, bool ignore) const
{
    zebdouble::rec().calls.push_back({"can_offline", name(), std::string(service != nullptr ? service : "") +
                                                                 (force ? " force" : "") + (ignore ? " ignore" : "")});
    if (zebdouble::rec().on_can_offline)
        zebdouble::rec().on_can_offline();
    return zebdouble::rec().can_offline_result;
}

ZEB_WEAK const char* ServiceGroup::zebdr_operations(NVList*, Subtask*)
{
    return zebdouble::rec().zebdr_option.c_str();
}

ZEB_WEAK void ServiceGroup::execute_child_action_script(ServiceGroup* child, SGEvent event)
{
    zebdouble::rec().calls.push_back({"child_action", name(), std::string(child != nullptr ? child->name() : "") +
                                                                  (event == SG_FAULTED ? " faulted" : " recovered")});
}
