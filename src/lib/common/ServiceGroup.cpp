/*
 * Keeps one object per service group, found by its "cluster:group" name, and holds its state, its
 * services and its links to other groups. The registry is a hash table for look-ups plus a list
 * for sweeps, so init() must run before a group is created and destroy() ends both. Groups enter
 * by name through create() or from a snapshot element through create_from_json_data(). Services
 * then attach, and each attachment counts as a reference that blocks remove(). Most settings live
 * in the inherited attribute list, while links sit in two name-keyed lists that reaches() walks to
 * tell whether one group lies above or below another.
 */
#include "ServiceGroup.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "Cluster.h"
#include "Dependency.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "Log.h"
#include "QuillonService.h"
#include "SnapshotMember.h"
#include "Subtask.h"
#include "TAQAssert.h"
#include "TAQTime.h"
#include "VirtualMachine.h"

// Maps the full name to its group. It is created and deleted together with the list below, and
// both borrow the groups: dropping an entry does not delete the group.
HashTable* ServiceGroup::service_groups_table = nullptr;
VList* ServiceGroup::service_groups = nullptr;
// The last visit mark handed out by reaches(). It is shared by all groups together with their
// visit_mark fields, so two walks must not run at the same time.
u32 ServiceGroup::visit_epoch = 0;

const char* const SG_SHARED_OFFLINE_TEXT =
    "Service group can not be taken offline since it is part of more than one quillon service. Use -force "
    "option to force stop.";

namespace {

// attach_to() stores this very pointer as an attribute name instead of copying the text, so it has
// to outlive every group, which a string literal does.
const char* const BUSINESS_SERVICE_LIST = "BusinessServiceList";
const char* const CHILD_ACTION = "ChildAction";

// "cluster:group" written into out, which has room for c + g + 2 bytes.
void write_fq_name(char* out, const char* group_name, size_t g, const char* cluster_name, size_t c)
{
    // For cluster "c1" and group "web", c is 2 and g is 3: two bytes, the colon, then g + 1 = 4
    // bytes that bring the terminator along, 7 in all, which is c + g + 2.
    std::memcpy(out, cluster_name, c);
    out[c] = ':';
    std::memcpy(out + c + 1, group_name, g + 1);
}

// The result comes from new[] and belongs to the caller. The by-name constructor hands it to
// fq_name, which the destructor frees with delete[].
char* make_fq_name(const char* group_name, const char* cluster_name)
{
    size_t c = std::strlen(cluster_name), g = std::strlen(group_name);
    char* fq = new char[c + g + 2];
    write_fq_name(fq, group_name, g, cluster_name, c);
    return fq;
}

// A group's full name for a look-up: on the stack when it fits, so that a
// snapshot's many look-ups allocate nothing.
class FqName {
public:
    FqName(const char* group_name, const char* cluster_name)
    {
        size_t c = std::strlen(cluster_name), g = std::strlen(group_name);
        // The sum counts the colon and the terminator, so names of up to 254 characters together
        // stay on the stack. With 255 the sum is 257 and the text goes to the heap.
        text = c + g + 2 <= sizeof(local) ? local : new char[c + g + 2];
        write_fq_name(text, group_name, g, cluster_name, c);
    }
    ~FqName()
    {
        // The pointer itself tells where the text lives, so no separate flag is needed. This is
        // also why copying is disabled: a copy would point into the other object's buffer or free
        // the same block twice.
        if (text != local)
            delete[] text;
    }
    FqName(const FqName&) = delete;
    FqName& operator=(const FqName&) = delete;
    const char* get() const { return text; }

private:
    char local[256];
    char* text;
};

void wipe(char* text)
{
    if (text == nullptr)
        return;
    // The writes go through a volatile pointer because the text is usually freed right afterwards,
    // and a compiler may drop ordinary writes to memory that is never read again.
    volatile char* p = text;
    while (*p != '\0')
        *p++ = '\0';
}

// Clears every text and number a parsed value holds (member names included);
// values it only borrows are left alone.
void wipe(ValueElem* v)
{
    switch (v->vtype()) {
    case VTYPE_S8:
    case VTYPE_S16:
    case VTYPE_S32:
    case VTYPE_BOOL:
        // Numbers are cleared ahead of the ref() test below, since they lie in the value itself
        // and not behind a pointer that could be borrowed.
        v->set((s32)0);
        return;
    default:
        break;
    }
    if (v->ref() != 0)
        return;
    switch (v->vtype()) {
    case VTYPE_STR:
        wipe(v->getstr());
        break;
    case VTYPE_VLIST:
        // Lists are wiped by recursion, so a text nested several levels deep is cleared too. A
        // list value whose pointer is null simply has nothing to visit.
        for (VElem* e = v->getvlist() != nullptr ? v->getvlist()->head() : nullptr; e != nullptr; e = e->next())
            wipe(e->value());
        break;
    case VTYPE_NVLIST:
        for (NVElem* e = v->getnvlist() != nullptr ? v->getnvlist()->head() : nullptr; e != nullptr; e = e->next()) {
            if (e->name_ref() == 0)
                wipe(const_cast<char*>(e->name()));
            wipe(e->value());
        }
        break;
    default:
        break;
    }
}

const char* local_cluster_name() { return HostConfig::instance()->get_local_cluster_name(); }

}  // namespace

// A group's list of links by the name of the group at the other end. The
// entries borrow that group's name: a link leaves both lists before either
// group goes.
NVList* ServiceGroup::link_list(NVList& store)
{
    // Must be set before the first link is added, because it decides how the names of later
    // entries are held.
    store.set_name_ref(true, false);
    return &store;
}

// ---- construction -------------------------------------------------------------

ServiceGroup::ServiceGroup()
    : this_in_service_groups(nullptr), fq_name(nullptr), zeb_ref_count(0), parents(nullptr), children(nullptr),
      non_offline_parents(0), non_online_children(0), unprobed_parents(0), unprobed_children(0),
      sg_online_start_time(0), sg_online_response_time(0), subtasks(nullptr), child_action_pwd(nullptr),
      visit_mark(0), service_names(nullptr), service_names_store(false, true), cluster_found(nullptr),
      cluster_found_version(0), cluster_text(nullptr), state_elem(nullptr)
{
    // Used for snapshot groups. The full name, the two name attributes and cluster_text are still
    // empty here, and create_from_json_data() fills them before it registers the group.
    set_defaults(false);
}

ServiceGroup::ServiceGroup(const char* group_name, const char* cluster_name)
    : this_in_service_groups(nullptr), fq_name(nullptr), zeb_ref_count(0), parents(nullptr), children(nullptr),
      non_offline_parents(0), non_online_children(0), unprobed_parents(0), unprobed_children(0),
      sg_online_start_time(0), sg_online_response_time(0), subtasks(nullptr), child_action_pwd(nullptr),
      visit_mark(0), service_names(nullptr), service_names_store(false, true), cluster_found(nullptr),
      cluster_found_version(0), cluster_text(nullptr), state_elem(nullptr)
{
    if (group_name == nullptr)
        TAQAssert((char*)"group_name != NULL", (char*)__FILE__, __LINE__, nullptr);
    if (cluster_name == nullptr)
        TAQAssert((char*)"cluster_name != NULL", (char*)__FILE__, __LINE__, nullptr);
    set_attribute("GroupName", bo_strdup(group_name), false);
    set_attribute("ClusterName", bo_strdup(cluster_name), false);
    // Points into the attribute just stored and is not a copy, so the "ClusterName" value must not
    // be replaced during the group's life without updating this pointer.
    cluster_text = get_str_attribute("ClusterName");
    fq_name = make_fq_name(group_name, cluster_name);
    // Comes after the two names so that they stand first in the attribute list. set_defaults()
    // appends without searching, so it may run once per group.
    set_defaults(true);
}

namespace {

// The attributes every group carries, in the order of a group read from a
// snapshot; "RemoteClusterName" holds a text.
struct DefaultAttribute {
    const char* name;
    s32 value;
};
const DefaultAttribute DEFAULTS[] = {{"ActionFlag", 0},
                                     {"State", SERVICE_GROUP_STATE_UNKNOWN},
                                     {"IState", SERVICE_GROUP_ISTATE_NONE},
                                     {"GlobalFlag", 0},
                                     {"Sgscope", 0},
                                     {"Lstate", 0},
                                     {"RemoteClusterName", 0},
                                     {"RemoteClusterState", 0},
                                     {"RemoteClusterSgState", 0},
                                     {"GlobalGroupAuthority", 0}};
const s32 DEFAULT_COUNT = sizeof(DEFAULTS) / sizeof(DEFAULTS[0]);
// The two slots are indexes into DEFAULTS, not positions in a group's list. They have to be
// changed along with the table if its rows move.
const s32 STATE_SLOT = 1;
const s32 REMOTE_NAME_SLOT = 6;
const s32 SNAPSHOT_ORDER[DEFAULT_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// A group made by its names starts with "State" and ends with "ActionFlag"
// and "IState".
const s32 BY_NAMES_ORDER[DEFAULT_COUNT] = {1, 3, 4, 5, 6, 7, 8, 9, 0, 2};

}  // namespace

void ServiceGroup::set_defaults(bool by_names)
{
    // Added to a list that holds none of them yet (at most the two names),
    // so without a search, in one block, the literal names kept as pointers.
    const s32* order = by_names ? BY_NAMES_ORDER : SNAPSHOT_ORDER;
    const char* names[DEFAULT_COUNT];
    for (s32 i = 0; i < DEFAULT_COUNT; i++)
        names[i] = DEFAULTS[order[i]].name;
    // Returns the first of the new elements, from which the loop steps through the block in the
    // same order as the names array.
    NVElem* e = attribute_list->append_block(names, DEFAULT_COUNT);
    for (s32 i = 0; i < DEFAULT_COUNT && e != nullptr; i++, e = e->next()) {
        // Compares the table index and not i, since the same attribute lands at different
        // positions: "RemoteClusterName" is element 6 of the block in snapshot order but element 4
        // in by-names order.
        if (order[i] == REMOTE_NAME_SLOT) {
            // Borrowed: a new name replaces the value, never writes into it.
            e->set(const_cast<char*>("UNKNOWN"), (s8)1);
            continue;
        }
        e->set(DEFAULTS[order[i]].value);
        // Remembers the "State" element so that get_state() can read it without searching the
        // attributes by name.
        if (order[i] == STATE_SLOT)
            state_elem = e;
    }
}

ServiceGroup::~ServiceGroup()
{
    delete subtasks;  // holds the subtasks by reference
    clear_child_action_pwd();
    // A snapshot group keeps its name in the same allocation, directly behind the object, and that
    // part goes with the object. Any other name is a block of its own from make_fq_name().
    if (fq_name != name_room())
        delete[] fq_name;
    // Takes the group off the registry's list. The loop in destroy() relies on this, as it keeps
    // reading the head until the list is empty.
    delete this_in_service_groups;
}

// Adds the fields that are not attributes to a report list and returns 0, or 1 when there is no
// list. The full name and the subtask list are passed by reference, so the report must not be read
// after the group is gone. The child-action password is deliberately not among the entries.
s32 ServiceGroup::collect_rt_attrs(NVList* list)
{
    if (list == nullptr)
        return 1;
    list->set_name_ref(true, false);
    list->append("NonOfflineParents", non_offline_parents, nullptr, false);
    list->append("NonOnlineChildren", non_online_children, nullptr, false);
    list->append("UnprobedChildren", unprobed_children, nullptr, false);
    list->append("UnprobedParents", unprobed_parents, nullptr, false);
    list->append("SGOnlineStartTime", sg_online_start_time, nullptr, false);
    list->append("SGOnlineResponseTime", sg_online_response_time, nullptr, false);
    list->append("FqName", fq_name, (s8)1, nullptr, false);
    list->append("ZEBRefCount", zeb_ref_count, nullptr, false);
    if (subtasks != nullptr)
        list->append("Subtasks", subtasks, (s8)1, nullptr, false);
    return 0;
}

const char* ServiceGroup::object_label() { return "service group"; }

// ---- registry -----------------------------------------------------------------

void ServiceGroup::init()
{
    // A second call changes nothing, so groups already registered survive it.
    if (service_groups_table != nullptr)
        return;
    service_groups_table = new HashTable();
    service_groups_table->init("ZEB_Service_Group_Hash", 113, ht_func);
    service_groups = new VList();
}

void ServiceGroup::destroy()
{
    // Groups that no service released are deleted here as well, links first.
    while (service_groups != nullptr && service_groups->head() != nullptr) {
        ServiceGroup* g = static_cast<ServiceGroup*>(service_groups->head()->getobject());
        g->remove_all_dependencies();
        // remove() refuses a group that still has references, and the loop would then meet the
        // same head again without end. Clearing the count first guarantees progress.
        g->zeb_ref_count = 0;
        remove(g);
    }
    // The table goes after the groups because remove() still looks each one up in it.
    delete service_groups_table;
    service_groups_table = nullptr;
    delete service_groups;
    service_groups = nullptr;
}

ServiceGroup* ServiceGroup::find(const char* fq) { return find(HashTable::key_of(fq)); }

// The two prefetch calls and the look-up share one key, so a caller handling many names can hash
// each once, prefetch a batch and then search.
void ServiceGroup::prefetch(const HashTable::Key& fq)
{
    if (service_groups_table != nullptr)
        service_groups_table->prefetch(fq);
}

void ServiceGroup::prefetch_entries(const HashTable::Key& fq)
{
    if (service_groups_table != nullptr)
        service_groups_table->prefetch_entries(fq);
}

ServiceGroup* ServiceGroup::find(const HashTable::Key& fq)
{
    // Before init() and after destroy() each look-up ends here as "not found" instead of touching
    // a table that does not exist.
    if (fq.name == nullptr || service_groups_table == nullptr)
        return nullptr;
    NVElem* e = service_groups_table->inquire(fq);
    return e != nullptr ? static_cast<ServiceGroup*>(e->getobject()) : nullptr;
}

void ServiceGroup::prefetch_lines() const
{
    // Through the name room (where a snapshot's group keeps its name)
    // without reading fq_name, which would wait for the group.
    const char* p = reinterpret_cast<const char*>(this);
    // Steps by 64 bytes over the object and the first 32 bytes behind it, asking for write access.
    // Were the object 200 bytes long, the range would be 232 and the offsets 0, 64, 128 and 192.
    for (size_t at = 0; at < sizeof(ServiceGroup) + 32; at += 64)
        __builtin_prefetch(p + at, 1);
}

// Warms what attach_to() is about to write: the tail of the attribute list, where the service list
// is appended, and the cluster's index of services. The cached cluster is used only while its
// version is current, because a prefetch should not cost a look-up by name.
void ServiceGroup::prefetch_attach_targets(const HashTable::Key& service) const
{
    if (NVElem* tail = attribute_list->tail())
        __builtin_prefetch(tail, 1);
    prefetch_state();
    if (cluster_found != nullptr && cluster_found_version == Cluster::names_version())
        cluster_found->prefetch_quillon_service(service);
}

ServiceGroup* ServiceGroup::find(const char* group_name, const char* cluster_name)
{
    if (group_name == nullptr || cluster_name == nullptr)
        return nullptr;
    FqName fq(group_name, cluster_name);
    return find(fq.get());
}

// The entry keeps its copy of the full name in its own block, so that a
// look-up walking past it does not read the group's name elsewhere.
void ServiceGroup::register_group(ServiceGroup* g)
{
    // Appends without looking for an equal name, so callers must have searched first; both
    // creators do so through find(). fq_name has to be complete by now, as it is the key.
    service_groups_table->append_absent_packed(g->fq_name, g, (s8)1, nullptr);
    g->this_in_service_groups = service_groups->append(g, (s8)1);
}

// Returns the group of that name, making it if needed. `exists` is written only once the arguments
// have passed the checks, so a caller must test the result for null before reading it. The new
// group starts without references and stays registered until remove() or destroy().
ServiceGroup* ServiceGroup::create(const char* group_name, Cluster* cluster, bool& exists)
{
    if (group_name == nullptr || *group_name == '\0' || cluster == nullptr || cluster->name() == nullptr ||
        service_groups_table == nullptr)
        return nullptr;
    ServiceGroup* g = find(group_name, cluster->name());
    exists = g != nullptr;
    if (g == nullptr) {
        g = new ServiceGroup(group_name, cluster->name());
        register_group(g);
    }
    // Applies to found and new groups alike: being named again is what marks a group as current.
    g->set_stale(false);
    return g;
}

// Deletes a group that no service holds and sets the caller's pointer to null. It returns false
// and leaves the pointer as it was when the group is null or still referenced.
bool ServiceGroup::remove(ServiceGroup*& group)
{
    if (group == nullptr || group->zeb_ref_count > 0)
        return false;
    group->remove_all_dependencies();
    if (service_groups_table != nullptr && group->fq_name != nullptr) {
        NVElem* e = service_groups_table->inquire(group->fq_name);
        // Compares the object as well as the name, so deleting a group that was never registered
        // cannot drop the table entry of another group with the same full name.
        if (e != nullptr && e->getobject() == group)
            service_groups_table->remove(group->fq_name);
    }
    // Last, because the table look-ups above still read the group's name.
    delete group;
    group = nullptr;
    return true;
}

namespace {

// The members of a "ServiceGroups" element, in the order of the slots.
const char* const GROUP_MEMBERS[] = {"GroupName", "ClusterName", "State", "NewFault", "VMStart", "VMStop", "ID",
                                     "GlobalFlag", "Sgscope", "Lstate", "RemoteClusterName", "RemoteClusterState",
                                     "RemoteClusterSgState", "GlobalGroupAuthority", CHILD_ACTION, "ChildActionUser",
                                     "ChildActionUserDomain", "ChildActionPassword", "ChildRecoveryScript",
                                     "ChildFaultScript"};
// Must run in step with GROUP_MEMBERS, as each value is the index of its name there: CHILD_ACTIONS
// is 14, and entry 14 of the array is CHILD_ACTION. A new member goes into both at the same place.
enum GroupMember {
    GROUP_NAME, CLUSTER_NAME, STATE, NEW_FAULT, VM_START, VM_STOP, ID, GLOBAL_FLAG, SG_SCOPE, LSTATE,
    REMOTE_CLUSTER_NAME, REMOTE_CLUSTER_STATE, REMOTE_CLUSTER_SG_STATE, GLOBAL_GROUP_AUTHORITY, CHILD_ACTIONS,
    CHILD_ACTION_USER, CHILD_ACTION_DOMAIN, CHILD_ACTION_PASSWORD, CHILD_RECOVERY_SCRIPT, CHILD_FAULT_SCRIPT
};

}  // namespace

// Moves one member from the snapshot element into the attributes without copying; a member that is
// absent or of another type is skipped. `is_new` promises that the group has no attribute of this
// name yet, so no search for an old one is made. It must not be set for names in DEFAULTS, which a
// group already has.
void ServiceGroup::move_member(SnapshotMembers& members, size_t slot, s8 vtype, bool is_new)
{
    if (!members.is(slot, vtype, "ServiceGroups"))
        return;
    if (is_new)
        attach_new_member(members.take(slot));
    else
        attach_member(members.take(slot));
}

// Creates or updates a group from one "ServiceGroups" element and takes the members it uses out of
// that element. Both names must be texts and the cluster must already be known, otherwise the
// result is null, the element keeps its members and `exists` is not written. An existing group
// keeps its names and its state, while its child-action settings are dropped first so that a
// setting absent from the element does not linger.
ServiceGroup* ServiceGroup::create_from_json_data(NVList* element, bool& exists)
{
    if (element == nullptr || service_groups_table == nullptr)
        return nullptr;
    SnapshotMembers members(element, GROUP_MEMBERS, sizeof(GROUP_MEMBERS) / sizeof(GROUP_MEMBERS[0]));
    if (!members.is(GROUP_NAME, VTYPE_STR, "ServiceGroups") || !members.is(CLUSTER_NAME, VTYPE_STR, "ServiceGroups"))
        return nullptr;
    const char* gname = members.get(GROUP_NAME)->getstr();
    const char* cname = members.get(CLUSTER_NAME)->getstr();
    Cluster* cluster = cname != nullptr ? Cluster::find_by_name(cname) : nullptr;
    if (gname == nullptr || *gname == '\0' || cluster == nullptr)
        return nullptr;

    // Built before any member is taken, while both name texts still belong to the element.
    FqName fq(gname, cname);
    ServiceGroup* g = find(fq.get());
    exists = g != nullptr;
    if (g != nullptr) {
        // The element's child-action settings replace the old ones whole.
        g->remove_attribute(CHILD_ACTION);
        g->remove_attribute("ChildActionUser");
        g->remove_attribute("ChildActionUserDomain");
        g->clear_child_action_pwd();
        g->remove_attribute("ChildRecoveryScript");
        g->remove_attribute("ChildFaultScript");
    } else {
        size_t fq_len = std::strlen(fq.get());
        // Allocates object and name in one block; the added 1 is for the terminator. Since fq_name
        // then equals name_room(), the destructor knows not to free it separately.
        g = new (fq_len + 1) ServiceGroup();
        g->fq_name = g->name_room();
        std::memcpy(g->fq_name, fq.get(), fq_len + 1);
        // A new group holds its default attributes alone.
        g->attach_new_member(members.take(GROUP_NAME));
        NVElem* cluster_member = members.take(CLUSTER_NAME);
        g->attach_new_member(cluster_member);
        g->cluster_text = cluster_member->getstr();
        // The look-up just made is the one get_cluster() would make.
        g->cluster_found = cluster;
        g->cluster_found_version = Cluster::names_version();
        // For a group of the local cluster the reported "State" and "NewFault" are not taken over,
        // so it starts as SERVICE_GROUP_STATE_UNKNOWN.
        if (!g->is_local_group()) {
            // A remote group starts with the state the snapshot reports.
            g->move_member(members, STATE, VTYPE_S32);
            // The defaults already held a "State" element, and the move may have put another in
            // its place, so the remembered pointer is fetched again.
            g->state_elem = g->get_attribute("State");
            g->move_member(members, NEW_FAULT, VTYPE_S32);
        }
        register_group(g);
    }
    // "VMStart", "VMStop" and "ID" are not among the defaults, so a new group can take them
    // without a search. An existing group may have them from an earlier snapshot and needs the
    // replacing path.
    g->move_member(members, VM_START, VTYPE_STR, !exists);
    g->move_member(members, VM_STOP, VTYPE_STR, !exists);
    g->move_member(members, ID, VTYPE_STR, !exists);
    g->set_stale(false);
    // A new group without the member keeps its default flag, which is 0.
    bool flag_given = members.get(GLOBAL_FLAG) != nullptr;
    g->move_member(members, GLOBAL_FLAG, VTYPE_S32);
    // The remaining global members are taken only for a group whose flag is 1. A new group without
    // the member skips the attribute search, since its flag is known to be 0. An existing group
    // whose stored flag is 1 still takes them when the element leaves the flag out.
    if ((exists || flag_given) && g->get_global_flag() == 1) {
        g->move_member(members, SG_SCOPE, VTYPE_S32);
        g->move_member(members, LSTATE, VTYPE_S32);
        g->move_member(members, REMOTE_CLUSTER_NAME, VTYPE_STR);
        g->move_member(members, REMOTE_CLUSTER_STATE, VTYPE_S32);
        g->move_member(members, REMOTE_CLUSTER_SG_STATE, VTYPE_S32);
        g->move_member(members, GLOBAL_GROUP_AUTHORITY, VTYPE_S32);
    }
    if (members.is(CHILD_ACTIONS, VTYPE_VLIST, "ServiceGroups")) {
        NVElem* actions = members.take(CHILD_ACTIONS);
        g->remove_attribute(CHILD_ACTION);
        g->add_attribute_keys(CHILD_ACTION, actions->getvlist(), true);
        delete actions;
    }
    g->move_member(members, CHILD_ACTION_USER, VTYPE_STR);
    g->move_member(members, CHILD_ACTION_DOMAIN, VTYPE_STR);
    // Taken out of the element and wiped whatever its type, so that no later
    // dump of the snapshot holds it; only a text is kept.
    bool pwd_is_text = members.is(CHILD_ACTION_PASSWORD, VTYPE_STR, "ServiceGroups");
    // The type was asked before this call, because taking the member empties its slot and is()
    // could no longer tell.
    if (NVElem* pwd = members.take(CHILD_ACTION_PASSWORD)) {
        if (pwd_is_text)
            g->set_child_action_pwd(pwd->getstr());
        // Follows the line that duplicates the text into the group; wiping first would store an
        // empty password.
        wipe(pwd->value());
        delete pwd;
    }
    g->move_member(members, CHILD_RECOVERY_SCRIPT, VTYPE_STR);
    g->move_member(members, CHILD_FAULT_SCRIPT, VTYPE_STR);
    return g;
}

// ---- attributes ----------------------------------------------------------------

s32 ServiceGroup::get_state() const
{
    // Without a remembered element the attribute is searched by name. Both ways answer
    // SERVICE_GROUP_STATE_UNKNOWN when there is no usable number, so callers need no separate
    // error case.
    if (state_elem == nullptr)
        return get_s32_attribute("State", SERVICE_GROUP_STATE_UNKNOWN);
    return state_elem->vtype() == VTYPE_S32 ? state_elem->gets32() : SERVICE_GROUP_STATE_UNKNOWN;
}

bool ServiceGroup::set_state(s32 v)
{
    bool set = set_attribute("State", v);
    // A remembered element is kept as it is, so this depends on set_attribute() writing into the
    // existing "State" element. Code that removes or replaces that element must refresh
    // state_elem, as create_from_json_data() does.
    if (state_elem == nullptr)
        state_elem = get_attribute("State");
    return set;
}
s32 ServiceGroup::get_istate() const { return get_s32_attribute("IState", 0); }
bool ServiceGroup::set_istate(s32 v) { return set_attribute("IState", v); }
s32 ServiceGroup::get_action_flag() const { return get_s32_attribute("ActionFlag", 0); }

bool ServiceGroup::set_action_flag(s32 v)
{
    ZEB_DBG(DBG_POLICY, "%s ActionFlag for the service group '%s'.", v != 0 ? "SETTING" : "CLEARING", name());
    return set_attribute("ActionFlag", v);
}

// "FaultPolicyFlag" is not one of the defaults, so a group on which it was never set reads as 0.
// The same holds for "FaultedFlag" and "RequestStateUpdate" below.
s32 ServiceGroup::get_fp_flag() const { return get_s32_attribute("FaultPolicyFlag", 0); }

bool ServiceGroup::set_fp_flag(s32 v)
{
    ZEB_DBG(DBG_POLICY, "%s FaultPolicyFlag for the service group '%s'.", v != 0 ? "SETTING" : "CLEARING", name());
    return set_attribute("FaultPolicyFlag", v);
}

s32 ServiceGroup::get_fault() const { return get_s32_attribute("FaultedFlag", 0); }
bool ServiceGroup::set_fault(s32 v) { return set_attribute("FaultedFlag", v); }
s32 ServiceGroup::get_req_state_update_flag() const { return get_s32_attribute("RequestStateUpdate", 0); }
bool ServiceGroup::set_req_state_update_flag(s32 v) { return set_attribute("RequestStateUpdate", v); }

s32 ServiceGroup::get_intended_operations_state() const
{
    return get_s32_attribute("IntendedOperationsState", SERVICE_GROUP_IOPSTATE_UNSET);
}

bool ServiceGroup::set_intended_operations_state(s32 v)
{
    // PLANNED must not be stored through this setter. The assertion stands ahead of the write so
    // that it names the caller's mistake before the attribute changes.
    if (v == SERVICE_GROUP_IOPSTATE_PLANNED)
        TAQAssert((char*)"value != SERVICE_GROUP_IOPSTATE_PLANNED", (char*)__FILE__, __LINE__, nullptr);
    return set_attribute("IntendedOperationsState", v);
}

s32 ServiceGroup::get_global_flag() const { return get_s32_attribute("GlobalFlag", 0); }
bool ServiceGroup::set_global_flag(s32 v) { return set_attribute("GlobalFlag", v); }
// A new group carries "Sgscope" with value 0, so 16 is not the starting value but the answer when
// the attribute cannot be read. The getters below that pass 16 work the same way.
s32 ServiceGroup::get_sg_scope() const { return get_s32_attribute("Sgscope", 16); }
bool ServiceGroup::set_sg_scope(s32 v) { return set_attribute("Sgscope", v); }
s32 ServiceGroup::get_local_clus_sg_state() const { return get_s32_attribute("Lstate", 16); }
bool ServiceGroup::set_local_clus_sg_state(s32 v) { return set_attribute("Lstate", v); }
const char* ServiceGroup::get_remote_cluster_name() const { return get_str_attribute("RemoteClusterName"); }
bool ServiceGroup::set_remote_cluster_name(const char* v) { return set_text_attribute("RemoteClusterName", v); }
s32 ServiceGroup::get_remote_clus_state() const { return get_s32_attribute("RemoteClusterState", 16); }
bool ServiceGroup::set_remote_clus_state(s32 v) { return set_attribute("RemoteClusterState", v); }
s32 ServiceGroup::get_remote_cluster_sg_state() const { return get_s32_attribute("RemoteClusterSgState", 16); }
bool ServiceGroup::set_remote_cluster_sg_state(s32 v) { return set_attribute("RemoteClusterSgState", v); }
s32 ServiceGroup::get_local_clus_sg_authority() const { return get_s32_attribute("GlobalGroupAuthority", 16); }
bool ServiceGroup::set_local_clus_sg_authority(s32 v) { return set_attribute("GlobalGroupAuthority", v); }

const char* ServiceGroup::get_child_action_recovery_script() const { return get_str_attribute("ChildRecoveryScript"); }
bool ServiceGroup::set_child_action_recovery_script(const char* v) { return set_text_attribute("ChildRecoveryScript", v); }
const char* ServiceGroup::get_child_action_fault_script() const { return get_str_attribute("ChildFaultScript"); }
bool ServiceGroup::set_child_action_fault_script(const char* v) { return set_text_attribute("ChildFaultScript", v); }
const char* ServiceGroup::get_child_action_user() const { return get_str_attribute("ChildActionUser"); }
bool ServiceGroup::set_child_action_user(const char* v) { return set_text_attribute("ChildActionUser", v); }
const char* ServiceGroup::get_child_action_domain() const { return get_str_attribute("ChildActionUserDomain"); }
bool ServiceGroup::set_child_action_domain(const char* v) { return set_text_attribute("ChildActionUserDomain", v); }

// The password has its own field instead of an attribute, so listing the attributes does not show
// it. The old text is wiped before the new one is stored, and the caller keeps ownership of `v`.
bool ServiceGroup::set_child_action_pwd(const char* v)
{
    clear_child_action_pwd();
    child_action_pwd = bo_strdup(v);
    return true;
}

void ServiceGroup::clear_child_action_pwd()
{
    // Has to come before delete[], after which the text may no longer be touched. A null password
    // passes through both calls, so the destructor and the setter can call this without a check.
    wipe(child_action_pwd);
    delete[] child_action_pwd;
    child_action_pwd = nullptr;
}

bool ServiceGroup::set_text_attribute(const char* name, const char* value)
{
    // Null means "no value": the attribute is removed, and the result is true whether or not it
    // was there. Otherwise the attribute takes over a duplicate, so the caller's text may go away
    // afterwards.
    if (value == nullptr) {
        remove_attribute(name);
        return true;
    }
    return set_attribute(name, bo_strdup(value), false);
}

const char* ServiceGroup::group_name() const { return get_str_attribute("GroupName"); }
// Returns the remembered pointer without a search. It is null for a group built by the default
// constructor until its cluster member is attached.
const char* ServiceGroup::cluster_name() const { return cluster_text; }
const char* ServiceGroup::get_id() const { return get_str_attribute("ID"); }

// Answers with the word "NULL" and never with a null pointer, so the result can go straight into a
// "%s" of a log message.
const char* ServiceGroup::name() const { return fq_name != nullptr && *fq_name != '\0' ? fq_name : "NULL"; }

// Reads the value as a set of bits. The fault bit adds a suffix to one of the three main states,
// so PARTIAL with FAULTED gives "partial | faulted" while FAULTED alone gives "unknown". If
// several main bits are set, offline wins over online and online over partial.
const char* ServiceGroup::get_state_str(s32 value)
{
    if (value == SERVICE_GROUP_STATE_UNKNOWN)
        return "unknown";
    bool faulted = (value & SERVICE_GROUP_STATE_FAULTED) != 0;
    if (value & SERVICE_GROUP_STATE_OFFLINE)
        return faulted ? "offline | faulted" : "offline";
    if (value & SERVICE_GROUP_STATE_ONLINE)
        return faulted ? "online | faulted" : "online";
    if (value & SERVICE_GROUP_STATE_PARTIAL)
        return faulted ? "partial | faulted" : "partial";
    return "unknown";
}

// Here the value is compared as a whole, not bit by bit. A value outside the list gives an empty
// text, which keeps it apart from "none".
const char* ServiceGroup::get_istate_str(s32 value)
{
    switch (value) {
    case SERVICE_GROUP_ISTATE_OFFLINE: return "offline";
    case SERVICE_GROUP_ISTATE_OFFLINE_REVERSE: return "offline reverse";
    case SERVICE_GROUP_ISTATE_ONLINE: return "online";
    case SERVICE_GROUP_ISTATE_ONLINE_REVERSE: return "online reverse";
    case SERVICE_GROUP_ISTATE_OFFLINE_RESTART: return "offline restart";
    case SERVICE_GROUP_ISTATE_ONLINE_RESTART: return "online restart";
    case SERVICE_GROUP_ISTATE_NONE: return "none";
    default: return "";
    }
}

bool ServiceGroup::is_vm_start() const
{
    const char* v = get_str_attribute("VMStart");
    // The comparison is exact: "TRUE" or "1" counts as false, as does an absent attribute.
    return v != nullptr && std::strcmp(v, "true") == 0;
}

bool ServiceGroup::is_vm_stop() const
{
    const char* v = get_str_attribute("VMStop");
    return v != nullptr && std::strcmp(v, "true") == 0;
}

Cluster* ServiceGroup::get_cluster() const
{
    u32 version = Cluster::names_version();
    // The look-up is repeated only when the version of the cluster names has changed. A failed
    // look-up is remembered too, so a group whose cluster is unknown does not search on each call,
    // but finds it once the version moves on.
    if (cluster_found_version != version) {
        cluster_found = Cluster::find_by_name(cluster_name());
        cluster_found_version = version;
    }
    return cluster_found;
}

VirtualMachine* ServiceGroup::get_vm() const
{
    // A group that neither starts nor stops with a virtual machine has none, even if its cluster
    // does.
    if (!is_vm_start() && !is_vm_stop())
        return nullptr;
    Cluster* c = get_cluster();
    return c != nullptr ? c->get_vm() : nullptr;
}

bool ServiceGroup::is_local_group() const
{
    const char* local = local_cluster_name();
    const char* mine = cluster_name();
    // Cluster names are compared without regard to case, and a group counts as remote when either
    // name is unknown.
    return local != nullptr && mine != nullptr && strcasecmp(local, mine) == 0;
}

const char* ServiceGroup::get_cluster_type() const
{
    Cluster* c = get_cluster();
    return c != nullptr ? c->get_cluster_type() : nullptr;
}

// Null until the first attach_to(). The list belongs to the group and must not be deleted by the
// caller.
NVList* ServiceGroup::get_business_service_list() const { return service_names; }

bool ServiceGroup::is_part_of(const char* service_name) const
{
    NVList* list = get_business_service_list();
    return service_name != nullptr && list != nullptr && list->inquire(service_name, false) != nullptr;
}

bool ServiceGroup::is_part_of(QuillonService* service) const
{
    return service != nullptr && is_part_of(service->name());
}

const char* ServiceGroup::get_first_quillon_service() const
{
    NVList* list = get_business_service_list();
    return list != nullptr && list->head() != nullptr ? list->head()->name() : nullptr;
}

// Adds the service to the group's list, takes one reference and enters the service in the
// cluster's index. Attaching the same service again returns true without counting twice, which
// keeps the count equal to the number of attached services. If the cluster cannot be found the
// attachment still stands, just without the index entry.
bool ServiceGroup::attach_to(QuillonService* service)
{
    if (service == nullptr || service->name() == nullptr)
        return false;
    if (is_part_of(service->name()))
        return true;
    if (service_names == nullptr) {
        // The attribute is there exactly when the list is known, so it is
        // added without a search of the attributes. The entries borrow the
        // services' names: a service lets go of its groups before it goes.
        service_names = &service_names_store;
        service_names->set_name_ref(true, false);
        // The attribute's name is the constant itself, not a copy per group.
        attribute_list->set_name_ref(true, false);
        attribute_list->append(BUSINESS_SERVICE_LIST, service_names, (s8)1, nullptr, false);
        // The setting applies to the whole list, so it is switched back before another attribute
        // is added; later names may be temporary texts that need a copy.
        attribute_list->set_name_ref(false, false);
    }
    // Not a member (asked above), so no second search.
    service_names->append(service->name(), nullptr, false);
    zeb_ref_count++;
    if (Cluster* c = get_cluster())
        c->add_quillon_service(service->name(), service);
    return true;
}

// Undoes attach_to() and returns false for a service that is not attached, so one attachment
// cannot be released twice. With two services the count falls from 2 to 1 and remove() still
// refuses; after the second it is 0 and remove() may succeed, but the group is not deleted here.
bool ServiceGroup::detach_from(QuillonService* service)
{
    if (service == nullptr || !is_part_of(service->name()))
        return false;
    if (Cluster* c = get_cluster())
        c->remove_quillon_service(service->name());
    remove_attribute_key(BUSINESS_SERVICE_LIST, service->name());
    // Read back from the attributes because removing the last key can take the attribute away.
    // attach_to() depends on this pointer being null exactly when the attribute is gone.
    service_names = get_attribute_keylist(BUSINESS_SERVICE_LIST);
    if (zeb_ref_count > 0)
        zeb_ref_count--;
    return true;
}

bool ServiceGroup::is_cluster_controller(const char* cname) const
{
    NVList* list = get_business_service_list();
    if (cname == nullptr || *cname == '\0' || list == nullptr)
        return false;
    for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
        // Services are looked up by name on each call, so one that is no longer registered is
        // skipped. One service controlled by the given cluster is enough for true.
        QuillonService* s = QuillonService::find(e->name());
        const char* ctrl = s != nullptr ? s->get_controller_cluster() : nullptr;
        if (ctrl != nullptr && strcasecmp(ctrl, cname) == 0)
            return true;
    }
    return false;
}

bool ServiceGroup::is_local_cluster_controller() const { return is_cluster_controller(local_cluster_name()); }

// Decides for a link instead of a group: some service must contain both ends and have the local
// cluster as its controller. With the parent in services A and B and the child in B and C, only B
// is considered, even if A or C is controlled locally.
bool ServiceGroup::is_local_cluster_controller(Dependency* link)
{
    if (link == nullptr || link->parent() == nullptr || link->child() == nullptr)
        return false;
    NVList* ps = link->parent()->get_business_service_list();
    NVList* cs = link->child()->get_business_service_list();
    const char* local = local_cluster_name();
    if (ps == nullptr || cs == nullptr || local == nullptr)
        return false;
    for (NVElem* p = ps->head(); p != nullptr; p = p->next()) {
        for (NVElem* c = cs->head(); c != nullptr; c = c->next()) {
            if (std::strcmp(p->name(), c->name()) != 0)
                continue;
            QuillonService* s = QuillonService::find(p->name());
            const char* ctrl = s != nullptr ? s->get_controller_cluster() : nullptr;
            // A shared service that cannot be found or has no controller settles nothing, so the
            // search goes on with the parent's next service.
            if (ctrl == nullptr)
                break;
            if (strcasecmp(ctrl, local) == 0)
                return true;
        }
    }
    return false;
}

void ServiceGroup::set_sg_online_start_time() { sg_online_start_time = (s32)TAQGetElapsedTime(1); }
void ServiceGroup::set_sg_online_response_time() { sg_online_response_time = (s32)TAQGetElapsedTime(1); }

s32 ServiceGroup::get_sg_online_time() const
{
    // Zero marks a time that was not taken, so there is no duration before both are set.
    if (sg_online_start_time == 0 || sg_online_response_time == 0)
        return 0;
    s32 d = sg_online_response_time - sg_online_start_time;
    // With start 100 and response 130 the result is 30. If a new start at 200 is taken while the
    // response is still 130, the difference is -70 and the result is 0 until the new response
    // arrives.
    return d > 0 ? d : 0;
}

bool ServiceGroup::add_subtask(Subtask* subtask)
{
    if (subtask == nullptr)
        return false;
    if (subtasks == nullptr)
        subtasks = new VList();
    // The list borrows the subtask, so whoever owns it must call subtask_end() before deleting it.
    // Nothing checks for duplicates: a subtask added twice needs two calls.
    subtasks->append(static_cast<BusinessObject*>(subtask), (s8)1);
    return true;
}

void ServiceGroup::subtask_end(Subtask* subtask)
{
    for (VElem* v = subtasks != nullptr ? subtasks->head() : nullptr; v != nullptr; v = v->next()) {
        if (v->getobject() == subtask) {
            // Deletes the list entry and not the subtask. The return must follow at once, because
            // the loop would otherwise read the next pointer from the freed entry.
            delete v;
            return;
        }
    }
}

// The action names form a key list under one attribute: a name in the list means its script is
// configured, and `remove` takes the name out again.
bool ServiceGroup::set_child_action_script(const char* action_name, bool remove)
{
    if (action_name == nullptr)
        return false;
    if (remove)
        return remove_attribute_key(CHILD_ACTION, action_name);
    return add_attribute_key(CHILD_ACTION, const_cast<char*>(action_name), true);
}

bool ServiceGroup::is_child_action_script_configured(const char* action_name) const
{
    NVList* list = get_attribute_keylist(CHILD_ACTION);
    return action_name != nullptr && list != nullptr && list->inquire(action_name, false) != nullptr;
}

// ---- links --------------------------------------------------------------------

bool ServiceGroup::set_parent_dependency(Dependency* link)
{
    if (link == nullptr || link->parent() == nullptr)
        return false;
    if (parents == nullptr)
        parents = link_list(parents_store);
    // Called on the child end, which files the link under its parent's name. The list borrows both
    // the name and the link, so the entry must be removed before either is deleted.
    parents->append(link->parent()->name(), static_cast<BusinessObject*>(link), (s8)1, nullptr, true);
    return true;
}

bool ServiceGroup::set_child_dependency(Dependency* link)
{
    if (link == nullptr || link->child() == nullptr)
        return false;
    if (children == nullptr)
        children = link_list(children_store);
    children->append(link->child()->name(), static_cast<BusinessObject*>(link), (s8)1, nullptr, true);
    return true;
}

bool ServiceGroup::remove_parent_dependency(Dependency* link)
{
    if (link == nullptr || parents == nullptr || link->parent() == nullptr)
        return false;
    // Removal goes by the other group's name, not by comparing links, so the link must still know
    // its ends. The result is true when exactly one entry went.
    return parents->remove(link->parent()->name()) == 1;
}

bool ServiceGroup::remove_child_dependency(Dependency* link)
{
    if (link == nullptr || children == nullptr || link->child() == nullptr)
        return false;
    return children->remove(link->child()->name()) == 1;
}

// Collects links into a new list that the caller must delete; the links in it stay borrowed. For
// BOTH the parents come first.
VList* ServiceGroup::get_dependencies(s32 kind) const
{
    if (kind != PARENT && kind != CHILD && kind != BOTH)
        return nullptr;
    bool want_parents = kind == PARENT || kind == BOTH;
    bool want_children = kind == CHILD || kind == BOTH;
    // Null means an invalid kind or that no wanted list was ever created. A link list that was
    // filled and emptied again still exists and gives an empty result, so callers must handle
    // both.
    if ((!want_parents || parents == nullptr) && (!want_children || children == nullptr))
        return nullptr;
    VList* out = new VList();
    if (want_parents && parents != nullptr)
        for (NVElem* e = parents->head(); e != nullptr; e = e->next())
            out->append(e->getobject(), (s8)1);
    if (want_children && children != nullptr)
        for (NVElem* e = children->head(); e != nullptr; e = e->next())
            out->append(e->getobject(), (s8)1);
    return out;
}

// Two walks in lockstep: down (or up) from this group and the opposite way
// from `other`, one group each in turn. A path exists exactly when they meet;
// the first walk to run out proves there is none. Visit marks keep each walk
// linear on diamonds, and the lockstep makes the check cost about twice the
// smaller side: adding a link above a finished subtree, or below a group with
// no ancestors yet, ends at once.
bool ServiceGroup::reaches(const ServiceGroup* other, bool downwards) const
{
    if (other == nullptr)
        return false;
    // A group reaches itself, so is_ancestor_of() and is_descendant_of() are both true for the
    // same group. A check for loops thereby also catches a link from a group to itself.
    if (other == this)
        return true;
    // Pointers to members choose the lists, so one routine serves both directions; the walk from
    // `other` always uses the opposite list.
    NVList* const ServiceGroup::*forward = downwards ? &ServiceGroup::children : &ServiceGroup::parents;
    NVList* const ServiceGroup::*backward = downwards ? &ServiceGroup::parents : &ServiceGroup::children;
    auto no_links = [](const NVList* l) { return l == nullptr || l->head() == nullptr; };
    if (no_links(this->*forward) || no_links(other->*backward))
        return false;

    // The epoch grows by 2 from 0. At 0xFFFFFFFC a walk still gets the marks 0xFFFFFFFD and
    // 0xFFFFFFFE; the next call finds 0xFFFFFFFE and starts over. The marks must be cleared then,
    // or old ones would look like visits of the new walk.
    if (visit_epoch >= 0xFFFFFFFDu) {
        // About to wrap: clear every mark once.
        for (VElem* v = service_groups != nullptr ? service_groups->head() : nullptr; v != nullptr; v = v->next())
            static_cast<ServiceGroup*>(v->getobject())->visit_mark = 0;
        visit_epoch = 0;
    }
    // Fresh numbers make all earlier marks stale without clearing them: an epoch of 4 gives 5 and
    // 6, the next call 7 and 8. Zero is never handed out, so it stands for "not visited".
    const u32 from_mark = visit_epoch + 1;  // met by the walk from this group
    const u32 to_mark = visit_epoch + 2;    // met by the walk from `other`
    visit_epoch += 2;

    std::vector<const ServiceGroup*> from_stack{this};
    std::vector<const ServiceGroup*> to_stack{other};
    visit_mark = from_mark;
    other->visit_mark = to_mark;

    // One step of a walk; true when it met the other walk.
    auto step = [](std::vector<const ServiceGroup*>& stack, NVList* const ServiceGroup::*links, bool to_child,
                   u32 own, u32 theirs) {
        const ServiceGroup* g = stack.back();
        stack.pop_back();
        NVList* l = g->*links;
        for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
            Dependency* d = static_cast<Dependency*>(e->getobject());
            const ServiceGroup* next = to_child ? d->child() : d->parent();
            if (next == nullptr || next->visit_mark == own)
                continue;
            // Tested before the group is marked, since writing the own mark first would hide that
            // the other walk had been here.
            if (next->visit_mark == theirs)
                return true;
            next->visit_mark = own;
            stack.push_back(next);
        }
        return false;
    };
    // Take A above B above C and ask whether A reaches C downwards. The first step marks B from
    // A's side; the second looks at C's parents, finds B with that mark and returns true.
    while (!from_stack.empty() && !to_stack.empty()) {
        if (step(from_stack, forward, downwards, from_mark, to_mark))
            return true;
        // If the forward walk has just run out, it has seen all it can reach without meeting
        // `other`, so a further backward step could not change the answer.
        if (!from_stack.empty() && step(to_stack, backward, !downwards, to_mark, from_mark))
            return true;
    }
    return false;
}

bool ServiceGroup::is_ancestor_of(const ServiceGroup* other) const { return reaches(other, true); }
bool ServiceGroup::is_descendant_of(const ServiceGroup* other) const { return reaches(other, false); }

// Unlinks this group from its parents and then from its children, so that no neighbour keeps an
// entry that borrows its name. remove() calls it before the group is deleted.
void ServiceGroup::remove_all_dependencies()
{
    while (parents != nullptr && parents->head() != nullptr) {
        Dependency* d = static_cast<Dependency*>(parents->head()->getobject());
        // A successful unlink removes the entry from this group's list, which is why the head is
        // read afresh in each round. If the unlink fails the entry is deleted directly, as the
        // loop would otherwise never end.
        if (!Dependency::unlink_service_groups(d->parent(), this))
            delete parents->head();
    }
    while (children != nullptr && children->head() != nullptr) {
        Dependency* d = static_cast<Dependency*>(children->head()->getobject());
        if (!Dependency::unlink_service_groups(this, d->child()))
            delete children->head();
    }
}
