// Weak stand-ins for the group operations that disaster-recovery checks and
// child action scripts provide; the real ones take precedence when they are
// linked in.
#include "Doubles.h"
#include "ServiceGroup.h"

#define ZEB_WEAK __attribute__((weak))

ZEB_WEAK const char* ServiceGroup::zebdr_operations(NVList*, Subtask*)
{
    return zebdouble::rec().zebdr_option.c_str();
}

ZEB_WEAK void ServiceGroup::execute_child_action_script(ServiceGroup* child, SGEvent event)
{
    zebdouble::rec().calls.push_back({"child_action", name(), std::string(child != nullptr ? child->name() : "") +
                                                                  (event == SG_FAULTED ? " faulted" : " recovered")});
}
