// State bit sets of a reply's objects replaced by the names an operator reads.
#include <cstring>
#include <string>

#include "CommandLayer.h"
#include "NVList.h"
#include "VList.h"

namespace {

// Each name carries its own closing bar, so names can be appended one after another behind a
// single opening bar.
struct StateBit {
    s32 bit;
    const char* name;
};

// The order of the entries, not the value of the bits, sets the order of the names. With 0x44 the
// service text is "|ONLINE|UNKNOWN|".
const StateBit SERVICE_BITS[] = {{0x1, "OFFLINE|"}, {0x2, "PARTIAL|"}, {0x4, "ONLINE|"}, {0x40, "UNKNOWN|"},
                                 {0x20, "ATTN|"}};
const StateBit TASK_BITS[] = {{0x10, "PRECHECKS IN PROGRESS|"}, {0x1, "IN PROGRESS|"}, {0x2, "COMPLETE|"},
                              {0x4, "FAILED|"}, {0x8, "ABORTED|"}};
const StateBit SUBTASK_BITS[] = {{0x1, "PLANNED|"}, {0x10, "INITIATED|"}, {0x2, "COMPLETE|"},
                                 {0x4, "FAILED|"},  {0x8, "REJECTED|"},   {0x20, "NO ACTION|"}};
// Long fault lists are cut to this many characters; the closing zero comes on top, so a copy takes
// at most 256 bytes.
const size_t MAX_NAME = 255;

// Bits without an entry are dropped silently, and 0 gives just "|". For tasks, 0x12 gives
// "|PRECHECKS IN PROGRESS|COMPLETE|".
template <size_t N>
std::string bar_names(s32 value, const StateBit (&bits)[N])
{
    std::string text = "|";
    for (const StateBit& b : bits)
        if ((value & b.bit) != 0)
            text += b.name;
    return text;
}

// " on node a" / " on nodes a, b" / " on ALL nodes" from "FaultedNodeList".
std::string fault_text(NVList* group)
{
    NVElem* e = group->inquire("FaultedNodeList", false);
    std::string text;
    if (e != nullptr && e->vtype() == VTYPE_VLIST && e->getvlist() != nullptr) {
        VList* nodes = e->getvlist();
        s32 left = nodes->count();
        bool first = true;
        for (VElem* n = nodes->head(); n != nullptr; n = n->next()) {
            bool is_str = n->vtype() == VTYPE_STR && n->getstr() != nullptr;
            if (is_str && std::strcmp(n->getstr(), "ALL") == 0) {
                text += " on ALL nodes";
                break;
            }
            if (first)
                text += nodes->count() < 2 ? " on node " : " on nodes ";
            first = false;
            if (is_str) {
                text += n->getstr();
                // For nodes a and b, left starts at 2: "a" is followed by a comma and left drops
                // to 1, so "b" ends the text without one.
                if (left > 1) {
                    text += ", ";
                    --left;
                }
            }
        }
    }
    // The list is removed only after its names were copied into text, since nodes points into it.
    // From then on the node names exist only in the state text.
    if (e != nullptr)
        group->remove("FaultedNodeList");
    return text;
}

// Several bits can show at once: 0xA with one faulted node a gives "|PARTIAL|FAULTED on node a|".
// Calling this changes the group, because fault_text removes the node list.
std::string sg_names(s32 value, NVList* group)
{
    std::string text = "|";
    if (value & 0x1)
        text += "OFFLINE|";
    if (value & 0x8)
        text += "PARTIAL|";
    if (value & 0x4)
        text += "ONLINE|";
    if (value & 0x2)
        text += "FAULTED" + fault_text(group) + "|";
    // This compares the whole value, so the name appears only when no other bit is set.
    if (value == 16)
        text += "UNKNOWN|";
    return text;
}

// Gives one name without bars, and the first match wins: 0x6 reads "OFFLINE". A value with none of
// the three bits becomes the empty text.
std::string vm_name(s32 value, NVList*)
{
    if (value & 0x2)
        return "OFFLINE";
    if (value & 0x4)
        return "ONLINE";
    if (value & 0x1)
        return "UNKNOWN";
    return "";
}

// Replaces the s32 member of every object of the collection by its name.
template <typename Namer>
void name_states(NVList* holder, const char* collection, const char* state, Namer namer)
{
    if (holder == nullptr)
        return;
    NVElem* c = holder->inquire(collection, false);
    if (c == nullptr || c->vtype() != VTYPE_VLIST || c->getvlist() == nullptr)
        return;
    for (VElem* e = c->getvlist()->head(); e != nullptr; e = e->next()) {
        if (e->vtype() != VTYPE_NVLIST || e->getnvlist() == nullptr)
            continue;
        NVList* obj = e->getnvlist();
        NVElem* s = obj->inquire(state, false);
        // Objects whose state is absent or not an s32 stay as they are, and the walk goes on with
        // the next one.
        if (s == nullptr || s->vtype() != VTYPE_S32)
            continue;
        std::string text = namer(s->gets32(), obj);
        if (text.size() > MAX_NAME)
            text.resize(MAX_NAME);
        // The fault text may have removed a member; look the state up again.
        s = obj->inquire(state, false);
        // The element needs a buffer of its own, as text ends with this turn of the loop. Nothing
        // here frees the copy after set() receives it.
        char* copy = new char[text.size() + 1];
        std::memcpy(copy, text.c_str(), text.size() + 1);
        s->set(copy, (s8)0);
    }
}

}  // namespace

void interpret_zeb_states(NVList* reply)
{
    name_states(reply, "QuillonServices", "AvailabilityStatus",
                [](s32 v, NVList*) { return bar_names(v, SERVICE_BITS); });
}

void interpret_sg_states(NVList* reply) { name_states(reply, "ServiceGroups", "State", sg_names); }

void interpret_task_states(NVList* reply)
{
    name_states(reply, "Tasks", "State", [](s32 v, NVList*) { return bar_names(v, TASK_BITS); });
}

// The collection is looked up directly in the list passed in, so this takes a single task and not
// the whole reply.
void interpret_subtask_states(NVList* task)
{
    name_states(task, "Subtasks", "State", [](s32 v, NVList*) { return bar_names(v, SUBTASK_BITS); });
}

// Walks the same collection as interpret_sg_states but replaces another member, so the two can run
// in either order.
void interpret_vm_states(NVList* reply) { name_states(reply, "ServiceGroups", "VMState", vm_name); }
