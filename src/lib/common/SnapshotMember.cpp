#include "SnapshotMember.h"

#include "Log.h"
#include "NVList.h"

bool snapshot_member_is(NVList* element, const char* name, s8 vtype, const char* section)
{
    NVElem* e = element != nullptr && name != nullptr ? element->inquire(name, false) : nullptr;
    if (e == nullptr)
        return false;
    if (e->vtype() == vtype)
        return true;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40991,
            "The member '%s' of a '%s' element has the wrong JSON type and is skipped.", name, section);
    return false;
}
