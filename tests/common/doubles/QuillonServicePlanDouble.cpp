// Whether a service lets one of its groups go offline: only the parents
// inside the service that are not offline hold it.
#include "Dependency.h"
#include "Log.h"
#include "QuillonService.h"
#include "ServiceGroup.h"

bool QuillonService::can_offline_group(ServiceGroup* group, bool ignore_unknown_parents) const
{
    if (group == nullptr)
        return false;
    NVList* parents = group->get_parents();
    for (NVElem* e = parents != nullptr ? parents->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* parent = static_cast<Dependency*>(e->getobject())->parent();
        if (parent == nullptr || !parent->is_part_of(name()) || parent->is_offline())
            continue;
        if (parent->is_unprobed() && ignore_unknown_parents) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40283, "Skipping unprobed parent service group '%s'.", parent->name());
            continue;
        }
        return false;
    }
    return true;
}
