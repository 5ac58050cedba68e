/*
 * Checks the JSON type of element members and fetches several members by name in one pass. The
 * constructor walks the list and records the first match for each wanted name in a slot; get, is
 * and take then work by slot, the name's index in the wanted array. The list and the name array
 * are kept as plain pointers, so both must outlive the object.
 */
#include "SnapshotMember.h"

#include <strings.h>

#include "Log.h"
#include "NVList.h"
#include "TAQAssert.h"

bool snapshot_member_has_type(NVElem* member, const char* name, s8 vtype, const char* section)
{
    // An absent member gives false without a log line; the warning is for a wrong type.
    if (member == nullptr)
        return false;
    if (member->vtype() == vtype)
        return true;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40991,
            "The member '%s' of a '%s' element has the wrong JSON type and is skipped.", name, section);
    return false;
}

bool snapshot_member_is(NVList* element, const char* name, s8 vtype, const char* section)
{
    NVElem* e = element != nullptr && name != nullptr ? element->inquire(name, false) : nullptr;
    return snapshot_member_has_type(e, name, vtype, section);
}

namespace {

// ASCII case folding of a name's first byte, without a call per member as
// std::tolower makes; strcasecmp then decides on the whole name.
inline unsigned char fold_first(const char* name)
{
    unsigned char c = static_cast<unsigned char>(name[0]);
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

SnapshotMembers::SnapshotMembers(NVList* list, const char* const* wanted, size_t n)
    : element(list), names(wanted), count(n)
{
    if (count > MAX_NAMES)
        TAQAssert((char*)"count <= MAX_NAMES", (char*)__FILE__, __LINE__, nullptr);
    unsigned char firsts[MAX_NAMES];
    for (size_t i = 0; i < count; i++) {
        found[i] = nullptr;
        firsts[i] = fold_first(names[i]);
    }
    // Reaching zero ends the walk early. A name wanted twice fills just its first slot, so the
    // walk then runs to the end.
    size_t missing = count;
    for (NVElem* e = element != nullptr ? element->head() : nullptr; e != nullptr && missing > 0; e = e->next()) {
        // Most member names differ from a wanted name in the first letter.
        const char* name = e->name();
        unsigned char first = fold_first(name);
        for (size_t i = 0; i < count; i++) {
            if (firsts[i] != first || strcasecmp(name, names[i]) != 0)
                continue;
            if (found[i] == nullptr) {
                found[i] = e;
                missing--;
            }
            break;
        }
    }
}

NVElem* SnapshotMembers::take(size_t slot)
{
    NVElem* e = get(slot);
    if (e == nullptr)
        return nullptr;
    // Cleared first, so a later get or is treats the member as absent.
    found[slot] = nullptr;
    return element->detach(e);
}
