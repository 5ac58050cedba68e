// Type check of one member of a snapshot element. Snapshots come from
// outside: a member of the wrong JSON type is skipped with a warning.
#pragma once
#include <cstddef>

#include "zeb_types.h"

class NVList;
class NVElem;

// True when element holds name with the value type vtype. A member of
// another type logs a warning naming the section and yields false.
bool snapshot_member_is(NVList* element, const char* name, s8 vtype, const char* section);

// The same check of a member already found (none: absent).
bool snapshot_member_has_type(NVElem* member, const char* name, s8 vtype, const char* section);

// The first member of each wanted name (case ignored, as a look-up by name
// finds it), taken in one walk of the element instead of a walk per name.
// A member taken out of the element must be forgotten with take().
class SnapshotMembers {
public:
    SnapshotMembers(NVList* element, const char* const* names, size_t count);

    NVElem* get(size_t slot) const { return slot < count ? found[slot] : nullptr; }
    bool is(size_t slot, s8 vtype, const char* section) const
    {
        return snapshot_member_has_type(get(slot), slot < count ? names[slot] : nullptr, vtype, section);
    }
    // The member taken out of the element; none when absent.
    NVElem* take(size_t slot);

    static const size_t MAX_NAMES = 24;

private:
    NVList* element;
    const char* const* names;
    size_t count;
    NVElem* found[MAX_NAMES];
};
