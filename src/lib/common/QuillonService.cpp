// The business service record: registry, snapshot elements, member groups,
// the availability aggregated from the groups, tasks and controller keys.
#include "QuillonService.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "Cluster.h"
#include "Dependency.h"
#include "HashTable.h"
#include "Log.h"
#include "ServiceGroup.h"
#include "TAQUtilsBase.h"
#include "HostConfig.h"
#include "JSONGenerator.h"
#include "Task.h"

// Keeps the business services in a hash table for look-ups by name and in a list for sweeps; both
// hold the same objects from register_service until remove. init must come first, because create
// and create_from_json_data return nullptr without the table. A JSON element is checked, then its
// groups are linked, its controller keys stored and its state recomputed from the groups.
// Membership is recorded on both sides, in the service's list and in the group's own, so
// link_group and unlink_group change the two together. Several attributes also have a cached
// pointer or value in a member, which must change along with the attribute.
HashTable* QuillonService::zebservs_table = nullptr;
u64 QuillonService::lookup_count = 0;
// Services whose in_progress_task_id is set. set_in_progress_task_id keeps this in step, and the
// destructor goes through it too, so no deleted service stays listed.
std::vector<QuillonService*> QuillonService::with_task_in_progress;
VList* QuillonService::zebservs = nullptr;
NVList* QuillonService::hidden_attributes = nullptr;
NVList* QuillonService::controllers_list = nullptr;

namespace {

const char* const SERVICE_GROUP_LIST = "ServiceGroupList";
const char* const CONTROLLER_CLUSTER = "ControllerCluster";
const char* const CONTROLLER_CLUSTER_LIST = "ControllerClusterList";
const char* const DISABLE_RESILIENCY = "DisableControllerResiliency";

NVElem* member(NVList* data, const char* name) { return data != nullptr ? data->inquire(name, false) : nullptr; }

// Gives nullptr both for a missing member and for one that is not a string. The text belongs to
// the element, so a caller that keeps it has to copy it.
const char* str_member(NVList* data, const char* name)
{
    NVElem* e = member(data, name);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// The names an element's "ServiceGroupList" lists, in order; false when it
// has another shape than an array of strings or an object.
bool listed_names(NVElem* list, std::vector<const char*>& names)
{
    // In an object the member names are the group names and their values are ignored.
    if (list->vtype() == VTYPE_NVLIST && list->getnvlist() != nullptr) {
        names.reserve(names.size() + static_cast<size_t>(list->getnvlist()->count()));
        for (NVElem* e = list->getnvlist()->head(); e != nullptr; e = e->next())
            names.push_back(e->name());
        return true;
    }
    if (list->vtype() != VTYPE_VLIST)
        return false;
    if (list->getvlist() != nullptr)
        names.reserve(names.size() + static_cast<size_t>(list->getvlist()->count()));
    // An array without entries is a valid shape that yields no names, which later means that the
    // service is to lose its groups. One entry that is not a string rejects the whole array.
    if (list->getvlist() != nullptr)
        for (VElem* e = list->getvlist()->head(); e != nullptr; e = e->next()) {
            if (e->vtype() != VTYPE_STR || e->getstr() == nullptr)
                return false;
            names.push_back(e->getstr());
        }
    return true;
}

// Registered cluster name -> s32 value of each usable "ControllerClusterList"
// entry (the last "Name" and "value" of an entry win).
NVList* collect_controllers(NVElem* list)
{
    // The caller owns this list and gets it empty, not null, when nothing is usable.
    NVList* collected = new NVList(false, false);
    if (list->vtype() != VTYPE_VLIST || list->getvlist() == nullptr)
        return collected;
    for (VElem* v = list->getvlist()->head(); v != nullptr; v = v->next()) {
        if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr)
            continue;
        const char* name = nullptr;
        // Zero doubles as "no value given", so an entry with a missing value, a value of another
        // type or an explicit 0 is skipped below.
        s32 value = 0;
        for (NVElem* m = v->getnvlist()->head(); m != nullptr; m = m->next()) {
            if (strcasecmp(m->name(), "Name") == 0 && m->vtype() == VTYPE_STR)
                name = m->getstr();
            else if (strcasecmp(m->name(), "value") == 0 && m->vtype() == VTYPE_S32)
                value = m->gets32();
        }
        if (name != nullptr && value != 0 && Cluster::find_by_name(name) != nullptr)
            collected->append(name, value, nullptr, false);
    }
    return collected;
}

// The first matching bit decides, so the order of the tests matters if several are set. zeb_attn
// has no word here; report_state adds it to the message itself.
const char* state_word(zeb_state s)
{
    if (s & zeb_offline)
        return "offline";
    if (s & zeb_online)
        return "online";
    if (s & zeb_partial)
        return "partial";
    if (s & zeb_unknown)
        return "unknown";
    return "";
}

}  // namespace

// ---- construction -------------------------------------------------------------

void QuillonService::init_members()
{
    this_in_zebservs = nullptr;
    unprobed_global_sg = 0;
    set_global_flag = 0;
    tasks = nullptr;
    in_progress_task_id = nullptr;
    build_state = ZEB_DISCOVERING_CONTROLLER;
    controller_changed = false;
    global_state_askees = nullptr;
    // Caches the text held by the "Name" attribute, which is why the named constructor sets that
    // attribute before calling init_members. A "Name" set later would not show in name().
    name_text = get_str_attribute("Name");
    controller_text = nullptr;
    controller_list = nullptr;
    group_list = nullptr;
    set_state(zeb_unknown);
    set_attribute("Frozen", 0);
    set_attribute("Enabled", 1);
}

QuillonService::QuillonService() { init_members(); }

QuillonService::QuillonService(const char* name)
{
    set_attribute("Name", bo_strdup(name), false);
    init_members();
}

QuillonService::~QuillonService()
{
    // Goes first: it takes this service off the static with_task_in_progress list, and it drops
    // the id obtained from a task before the tasks are deleted below.
    set_in_progress_task_id(nullptr);
    if (tasks != nullptr) {
        // The Task objects are deleted one by one here, before the list that refers to them.
        for (NVElem* e = tasks->head(); e != nullptr; e = e->next())
            delete static_cast<Task*>(e->getobject());
        delete tasks;
    }
    delete global_state_askees;
    // Deleting the element takes the service out of zebservs without a search; the loop in
    // destroy() relies on this to reach an empty list.
    delete this_in_zebservs;
}

const char* QuillonService::class_label() { return "quillon service"; }

const char* QuillonService::object_label() { return class_label(); }

// Returns 1 when there is no list to write to, else 0. "Tasks" and "ControllersList" appear only
// when their lists exist.
s32 QuillonService::collect_rt_attrs(NVList* rt)
{
    if (rt == nullptr)
        return 1;
    rt->append("UnprobedGlobalSg", unprobed_global_sg, nullptr, false);
    rt->append("SetGlobalFlag", set_global_flag, nullptr, false);
    rt->append("InProgressTaskID", in_progress_task_id, 1, nullptr, false);
    rt->append("ControllerChanged", controller_changed ? 1 : 0, nullptr, false);
    rt->append("BuildState", build_state, nullptr, false);
    if (tasks != nullptr)
        rt->append("Tasks", tasks, 1, nullptr, false);
    if (controllers_list != nullptr)
        rt->append("ControllersList", controllers_list, 1, nullptr, false);
    return 0;
}

// ---- registry -----------------------------------------------------------------

void QuillonService::init()
{
    // A second call changes nothing, so the services already registered stay.
    if (zebservs_table != nullptr)
        return;
    zebservs_table = new HashTable();
    zebservs_table->init("ZEB_Quillon_Service_Hash", 83, ht_func);
    zebservs = new VList();
    hidden_attributes = new NVList(false, true);
    // Names that the display functions leave out unless the full form is asked for.
    for (const char* h : {CONTROLLER_CLUSTER, CONTROLLER_CLUSTER_LIST, DISABLE_RESILIENCY, "ServiceGroupIDList"})
        hidden_attributes->append(h, nullptr, false);
}

void QuillonService::destroy()
{
    if (zebservs == nullptr)
        return;
    // Removes the services already marked stale and marks the others; the loop below then removes
    // those too, so nothing depends on when the last sweep ran.
    remove_deleted_business_services();
    // Whatever a missed sweep left behind goes too.
    while (zebservs->head() != nullptr) {
        QuillonService* s = static_cast<QuillonService*>(zebservs->head()->getobject());
        remove(s);
    }
    delete zebservs_table;
    zebservs_table = nullptr;
    delete zebservs;
    zebservs = nullptr;
    delete hidden_attributes;
    hidden_attributes = nullptr;
    forget_query_posts();
    delete controllers_list;
    controllers_list = nullptr;
}

QuillonService* QuillonService::find(const char* name)
{
    // Counts every call, including those turned away below for an empty name or a missing table.
    lookup_count++;
    if (name == nullptr || *name == '\0' || zebservs_table == nullptr)
        return nullptr;
    NVElem* e = zebservs_table->inquire(name);
    return e != nullptr ? static_cast<QuillonService*>(e->getobject()) : nullptr;
}

// Stores the service as a BusinessObject in both places, which the casts from getobject() count
// on. The list element is kept in slot so that the destructor can delete it directly.
static void register_service(QuillonService* s, VElem*& slot, HashTable* table, VList* list)
{
    table->append(s->name(), static_cast<BusinessObject*>(s), (s8)1, nullptr);
    slot = list->append(static_cast<BusinessObject*>(s), (s8)1);
}

// Returns the registered service of that name or makes a new one, and tells which through exists.
// When it returns nullptr, exists is left as it was.
QuillonService* QuillonService::create(const char* name, bool& exists)
{
    if (name == nullptr || *name == '\0' || zebservs_table == nullptr)
        return nullptr;
    QuillonService* s = find(name);
    exists = s != nullptr;
    if (s == nullptr) {
        s = new QuillonService(name);
        register_service(s, s->this_in_zebservs, zebservs_table, zebservs);
    }
    // Clears the mark left by the previous sweep; without this the next
    // remove_deleted_business_services would delete the service.
    s->set_stale(false);
    return s;
}

// Creates or refreshes a service from a JSON element. The checks on name, controller and group
// list shape come before any change, so a bad element neither creates a service nor touches an
// existing one.
QuillonService* QuillonService::create_from_json_data(NVList* object_data, bool& exists)
{
    const char* name = str_member(object_data, "Name");
    if (name == nullptr || *name == '\0' || zebservs_table == nullptr)
        return nullptr;
    NVElem* ctrl = member(object_data, CONTROLLER_CLUSTER);
    // A controller that is given must be a string naming a registered cluster. A missing one is
    // accepted and leaves the choice to apply_controller_keys.
    if (ctrl != nullptr && (ctrl->vtype() != VTYPE_STR || Cluster::find_by_name(ctrl->getstr()) == nullptr))
        return nullptr;
    NVElem* groups = member(object_data, SERVICE_GROUP_LIST);
    std::vector<const char*> names;
    if (groups != nullptr && !listed_names(groups, names))
        return nullptr;  // an unusable shape changes nothing

    QuillonService* s = find(name);
    exists = s != nullptr;
    bool is_new = s == nullptr;
    if (is_new) {
        s = new QuillonService(name);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40615, "Creating quillon service '%s'.", name);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40618, "Initializing quillon service '%s' state to unknown", name);
        register_service(s, s->this_in_zebservs, zebservs_table, zebservs);
    }
    // Done before the groups are applied, so that an existing service survives the next sweep even
    // if its new group list is refused.
    s->set_stale(false);
    if (groups != nullptr && !s->apply_group_list(names, is_new)) {
        // A new service is not kept; an existing one stays as it was, only
        // refreshed for the sweep.
        if (!is_new)
            return s;
        remove(s);
        return nullptr;
    }
    // Reached only once the groups were accepted, or when the element had none. A refused group
    // list therefore leaves controller, ID and description alone as well.
    s->apply_controller_keys(object_data);
    const char* id = str_member(object_data, "ID");
    if (id != nullptr)
        s->set_id(id);
    const char* desc = str_member(object_data, "Description");
    if (desc != nullptr)
        s->set_attribute("Description", bo_strdup(desc), false);
    // The state is computed once, after all links are in place, since link_group and unlink_group
    // do not do it.
    s->report_state();
    return s;
}

// Links added in one pass and the state recomputed once by the caller, so a
// large element is not quadratic in its groups.
bool QuillonService::apply_group_list(const std::vector<const char*>& names, bool is_new)
{
    std::vector<ServiceGroup*> to_add;
    to_add.reserve(names.size());
    // The registry holds one group per name (case ignored), so the groups
    // themselves stand for the names to keep.
    std::unordered_set<const ServiceGroup*> wanted;
    NVList* current = get_service_group_list();
    // With no members yet there is nothing to drop, so no set.
    bool may_drop = current != nullptr && current->head() != nullptr;
    // The groups are found in steps over a few names at a time, each step
    // asking the cache for what the next reads of every group at once: the
    // misses then overlap instead of following one another.
    const size_t STEP = 16;
    HashTable::Key keys[STEP];
    HashTable::Key own_key = HashTable::key_of(name());
    std::vector<ServiceGroup*> groups;
    groups.reserve(names.size());
    // groups.size() == from holds only while every earlier name was found. With 40 names and the
    // 20th unknown, the second step stops at 19 groups, 19 differs from 32, and the loop ends.
    for (size_t from = 0; from < names.size() && groups.size() == from; from += STEP) {
        size_t n = std::min(names.size() - from, STEP);
        for (size_t i = 0; i < n; i++) {
            keys[i] = HashTable::key_of(names[from + i]);
            ServiceGroup::prefetch(keys[i]);
        }
        for (size_t i = 0; i < n; i++)
            ServiceGroup::prefetch_entries(keys[i]);
        for (size_t i = 0; i < n; i++) {
            ServiceGroup* g = ServiceGroup::find(keys[i]);
            if (g == nullptr)
                break;
            g->prefetch_lines();
            groups.push_back(g);
        }
        for (size_t i = from; i < groups.size(); i++)
            groups[i]->prefetch_attach_targets(own_key);
        for (size_t i = from; i < groups.size(); i++) {
            ServiceGroup* g = groups[i];
            if (may_drop)
                wanted.insert(g);
            // A new service cannot be in a group yet, so the question is skipped. A name listed
            // twice may then enter to_add twice; link_group sees the membership the second time
            // and adds nothing.
            if (is_new || !g->is_part_of(this)) {
                to_add.push_back(g);
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40616, "Adding service group '%s' to quillon service '%s'.",
                        g->name(), name());
            }
        }
    }
    // Nothing has been linked or unlinked up to here, which is what lets the caller keep an
    // existing service as it was.
    if (groups.size() < names.size())
        return false;
    for (NVElem* e = may_drop ? current->head() : nullptr; e != nullptr;) {
        // Taken first because e is deleted below. When the last entry goes, the list itself can go
        // with it, but next is then already null.
        NVElem* next = e->next();
        ServiceGroup* member = member_group(e);
        if (member == nullptr)
            member = ServiceGroup::find(e->name());
        if (member == nullptr || wanted.count(member) == 0) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40617, "Deleting service group '%s' from quillon service '%s'.",
                    e->name(), name());
            ServiceGroup* g = member_group(e);
            // Passing the entry spares unlink_group a search through the list. An entry without a
            // group has no other side to detach from and is simply deleted.
            if (g != nullptr)
                unlink_group(g, e);
            else
                delete e;
        }
        e = next;
    }
    // Only warms the cache for the linking that follows; leaving it out would change the speed and
    // not the result.
    for (ServiceGroup* g : to_add)
        if (Cluster* c = g->get_cluster())
            c->prefetch_quillon_service_entries(own_key);
    for (ServiceGroup* g : to_add)
        link_group(g);
    return true;
}

// Stores the resiliency switch, then picks the controller. A usable "ControllerClusterList" takes
// precedence over "ControllerCluster"; with neither in the element, the stored controller and list
// stay as they are.
void QuillonService::apply_controller_keys(NVList* object_data)
{
    NVElem* disable = member(object_data, DISABLE_RESILIENCY);
    if (disable != nullptr) {
        // Has to happen before is_controller_resiliency_enabled() is asked, since that reads the
        // stored attribute. An element without the key keeps the earlier setting.
        remove_attribute(DISABLE_RESILIENCY);
        attribute_list->append(DISABLE_RESILIENCY, disable->value(), nullptr, false);
    }
    bool resiliency = is_controller_resiliency_enabled();
    if (!resiliency)
        ZEB_DBG(DBG_RES, "Controller Resiliency feature disabled for %s '%s'. '%s' will not be set.", object_label(),
                name(), CONTROLLER_CLUSTER_LIST);
    const char* element_ctrl = str_member(object_data, CONTROLLER_CLUSTER);
    NVElem* list = member(object_data, CONTROLLER_CLUSTER_LIST);
    bool usable_list = false;
    if (resiliency && list != nullptr) {
        NVList* collected = collect_controllers(list);
        // A list needs at least two usable entries, a preferred and a backup one. With fewer it is
        // treated as if it had not been given.
        if (collected->count() > 1) {
            set_controller_list(collected);
            usable_list = true;
        }
        delete collected;
    }
    if (usable_list) {
        // Two entries can still fail to make a pair: values 1 and 3 pass the count, but
        // set_controller_list finds no backup and stores nothing. The list is then cleared and the
        // element's own controller is used, if there is one.
        if (!set_controller_from_list()) {
            set_controller_list(nullptr);
            if (element_ctrl != nullptr)
                store_controller(element_ctrl);
        }
    } else if (element_ctrl != nullptr) {
        // A controller given without a usable list replaces any stored list, so an old pair cannot
        // outlive the controller chosen with it.
        set_controller_list(nullptr);
        store_controller(element_ctrl);
    }
}

// Ends a service: detaches its groups, makes the other holders forget it, deletes it and sets the
// caller's pointer to null. The groups go first, because unlink_group needs a live service to ask
// about membership.
void QuillonService::remove(QuillonService*& svc)
{
    if (svc == nullptr)
        return;
    NVList* groups = svc->get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr;) {
        NVElem* next = e->next();
        ServiceGroup* g = member_group(e);
        if (g != nullptr)
            svc->unlink_group(g, e);
        else
            delete e;
        e = next;
    }
    if (!BusinessObject::destroy_objects)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40614, "Deleting quillon service '%s'.", svc->name());
    // These calls use the service's name or address, so they have to come before the delete.
    Cluster::forget_quillon_service(svc->name());
    Selection::forget(svc);
    if (zebservs_table != nullptr)
        zebservs_table->remove(svc->name());
    delete svc;
    svc = nullptr;
}

// Mark and sweep: a service still stale from the last call is removed and the rest are marked. One
// that neither create nor create_from_json_data touches between two calls is gone after the
// second.
void QuillonService::remove_deleted_business_services()
{
    if (zebservs == nullptr)
        return;
    for (VElem* v = zebservs->head(); v != nullptr;) {
        // Read ahead because remove(s) also deletes the element v, through the service's
        // destructor.
        VElem* next = v->next();
        QuillonService* s = static_cast<QuillonService*>(v->getobject());
        if (s->is_stale())
            remove(s);
        else
            s->set_stale(true);
        v = next;
    }
}

// ---- attributes ---------------------------------------------------------------

const char* QuillonService::name() const { return name_text; }
const char* QuillonService::get_id() const { return get_str_attribute("ID"); }
bool QuillonService::set_id(const char* id) { return id != nullptr && set_attribute("ID", bo_strdup(id), false); }
const char* QuillonService::get_description() const { return get_str_attribute("Description"); }

// Passes desc on as it is, while set_id hands over a copy made with bo_strdup. A null or empty
// text leaves the present description in place.
void QuillonService::set_description(char* desc)
{
    if (desc != nullptr && *desc != '\0')
        set_attribute("Description", desc, false);
}

zeb_state QuillonService::get_state() const { return state_value; }

bool QuillonService::set_state(zeb_state state)
{
    // Held twice: state_value for get_state(), the attribute for display. The result tells only
    // whether the attribute was stored.
    state_value = state;
    return set_attribute("AvailabilityStatus", state);
}
bool QuillonService::is_frozen() const { return get_s32_attribute("Frozen", 0) != 0; }
// A missing attribute reads as disabled; services start enabled because init_members sets it to 1.
bool QuillonService::is_enabled() const { return get_s32_attribute("Enabled", 0) != 0; }
s32 QuillonService::get_operation_in_progress() const { return get_s32_attribute("OperationInProgress", 0); }
bool QuillonService::set_operation_in_progress(s32 opcode) { return set_attribute("OperationInProgress", opcode); }

// ---- member groups ------------------------------------------------------------

NVList* QuillonService::get_service_group_list() const { return group_list; }

const char* QuillonService::get_first_service_group() const
{
    NVList* l = get_service_group_list();
    return l != nullptr && l->head() != nullptr ? l->head()->name() : nullptr;
}

// Uses the group pointer that link_group put in the entry and looks the name up only when there is
// none. Can return nullptr, so callers check the result.
ServiceGroup* QuillonService::member_group(NVElem* member)
{
    if (member == nullptr)
        return nullptr;
    if (member->vtype() == VTYPE_PTR && member->getptr() != nullptr)
        return static_cast<ServiceGroup*>(member->getptr());
    return ServiceGroup::find(member->name());
}

bool QuillonService::has_service_group(const char* fq_sg_name) const
{
    NVList* l = get_service_group_list();
    return fq_sg_name != nullptr && l != nullptr && l->inquire(fq_sg_name, false) != nullptr;
}

// The group's name goes on the list without a look-up: the group's own list
// of services already says whether it is a member.
bool QuillonService::link_group(ServiceGroup* group)
{
    if (group == nullptr || group->name() == nullptr)
        return false;
    if (group->is_part_of(this))
        return true;
    NVList* keys = get_service_group_list();
    if (keys == nullptr) {
        // The entries borrow their groups' names: an entry goes before its
        // group can (the group counts the services that hold it).
        keys = new NVList(false, true);
        keys->set_name_ref(true, false);
        if (!set_attribute(SERVICE_GROUP_LIST, keys, false))
            return false;
        // group_list always has to name the same list as the attribute, and is null when the
        // attribute is absent.
        group_list = keys;
    }
    NVElem* added = nullptr;
    keys->append(group->name(), &added, false);
    if (added == nullptr)
        return false;
    // Lets member_group reach the group without a registry look-up.
    added->set(static_cast<void*>(group), (s8)1);
    // If the group refuses, the new entry is taken back so that the two sides do not disagree.
    if (!group->attach_to(this)) {
        delete added;
        return false;
    }
    return true;
}

// Undoes link_group. With member given, that entry is deleted directly and the caller must not use
// it afterwards; without it, the entry is found by name. Returns false if the group was not a
// member or one side could not be undone.
bool QuillonService::unlink_group(ServiceGroup* group, NVElem* member)
{
    if (group == nullptr || !group->is_part_of(this))
        return false;
    if (member != nullptr) {
        // No search of a list that may hold many thousands of groups.
        delete member;
        NVList* keys = get_service_group_list();
        // The attribute goes with its last entry, so an emptied service has no group list instead
        // of an empty one.
        if (keys != nullptr && keys->count() == 0) {
            remove_attribute(SERVICE_GROUP_LIST);
            group_list = nullptr;
        }
    } else {
        bool removed = remove_attribute_key(SERVICE_GROUP_LIST, group->name());
        group_list = get_attribute_keylist(SERVICE_GROUP_LIST);  // gone with its last name
        if (!removed)
            return false;
    }
    // The group still counts the service as its holder, so the entry is put back, with its
    // pointer, at the end of the list.
    if (!group->detach_from(this)) {
        NVList* keys = get_service_group_list();
        NVElem* back = nullptr;
        if (keys != nullptr)
            keys->append(group->name(), &back, false);
        if (back != nullptr)
            back->set(static_cast<void*>(group), (s8)1);
        return false;
    }
    // Comes last: the entry borrowed the group's name and had to go first. The group may not
    // outlive this call, and the callers here do not use it afterwards.
    ServiceGroup::remove(group);
    return true;
}

bool QuillonService::add_service_group(ServiceGroup* group)
{
    // Returns early so that adding a present member does not recompute the state.
    if (group != nullptr && group->is_part_of(this))
        return true;
    if (!link_group(group))
        return false;
    report_state();
    return true;
}

bool QuillonService::remove_service_group(ServiceGroup* group)
{
    if (!unlink_group(group))
        return false;
    report_state();
    return true;
}

// Appends the clusters of the member groups in member order, each once: groups on c1, c2 and c1
// give c1, c2. Groups that cannot be found or have no cluster name are passed over.
void QuillonService::get_cluster_list(NVList& cluster_list) const
{
    NVList* groups = get_service_group_list();
    std::unordered_set<std::string> seen;
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g != nullptr && g->cluster_name() != nullptr && seen.insert(g->cluster_name()).second)
            cluster_list.append(g->cluster_name(), nullptr, true);
    }
}

NVList* QuillonService::get_unknown_clusters() const
{
    // A new list for the caller to delete, empty and not null when each group has been probed.
    NVList* out = new NVList(false, true);
    NVList* groups = get_service_group_list();
    std::unordered_set<std::string> seen;
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g != nullptr && g->is_unprobed() && g->cluster_name() != nullptr && seen.insert(g->cluster_name()).second)
            out->append(g->cluster_name(), nullptr, false);
    }
    return out;
}

namespace {

// The links between pairs of the listed groups, looked up by the link names
// that each pair makes, first pair first; a link from the earlier group of a
// pair is taken before one from the later.
VList* links_by_name(const std::vector<const char*>& names)
{
    VList* out = nullptr;
    // Takes n(n-1)/2 pairs with up to two look-ups each, so 4 names cost at most 12 and the cost
    // grows with the square of the names.
    for (size_t a = 0; a < names.size(); ++a)
        for (size_t b = a + 1; b < names.size(); ++b) {
            Dependency* d = Dependency::find(names[a], names[b]);
            if (d == nullptr)
                d = Dependency::find(names[b], names[a]);
            if (d == nullptr)
                continue;
            if (out == nullptr)
                out = new VList();
            out->append(static_cast<BusinessObject*>(d), (s8)1);
        }
    return out;
}

// A link between two members: the places of both in the member list, the
// earlier one first, and whether the earlier one is the link's parent.
struct MemberLink {
    u32 first;
    u32 second;
    // True when the link's parent is the later of the two members. False sorts first, which puts
    // the link from the earlier member ahead of its opposite.
    bool from_later;
    Dependency* link;
    bool operator<(const MemberLink& o) const
    {
        return first != o.first ? first < o.first : second != o.second ? second < o.second : from_later < o.from_later;
    }
};

}  // namespace

// The same links as the look-up of every pair's link names, found through
// the members' own lists of children: a service of many groups would make
// a look-up in the registry of all links for each of its pairs. Each link
// between two members lies in its parent's list. Names holding '>' can make
// a link name that stands for another pair; such a service is looked up by
// name, as the registry would answer.
VList* QuillonService::get_dependencies() const
{
    NVList* groups = get_service_group_list();
    if (groups == nullptr)
        return nullptr;
    std::vector<const char*> names;
    std::vector<std::pair<const ServiceGroup*, u32>> places;  // by group, for the search
    bool by_name = false;
    for (NVElem* e = groups->head(); e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        // An entry without a group has no list of children to walk, so it forces the look-up by
        // name as well.
        if (g == nullptr || std::strchr(e->name(), '>') != nullptr)
            by_name = true;
        places.emplace_back(g, (u32)names.size());
        names.push_back(e->name());
    }
    if (by_name)
        return links_by_name(names);
    std::sort(places.begin(), places.end());
    auto place_of = [&](const ServiceGroup* g, u32& at) {
        // Pairing the group with place 0 makes lower_bound land on its first entry, as no place is
        // smaller.
        auto it = std::lower_bound(places.begin(), places.end(), std::make_pair(g, (u32)0));
        if (it == places.end() || it->first != g)
            return false;
        at = it->second;
        return true;
    };
    std::vector<MemberLink> found;
    for (const auto& member : places) {
        NVList* children = member.first->get_children();
        for (NVElem* c = children != nullptr ? children->head() : nullptr; c != nullptr; c = c->next()) {
            Dependency* d = Dependency::held_by(c);
            u32 at = 0;
            // Leaves out links in which this member is not the parent, links to groups outside the
            // service and links from a group to itself.
            if (d == nullptr || d->parent() != member.first || !place_of(d->child(), at) || at == member.second)
                continue;
            u32 p = member.second;
            // With members A, B and C at places 0, 1 and 2, the link from C to A becomes {0, 2,
            // true} and the link from A to C {0, 2, false}.
            found.push_back({std::min(p, at), std::max(p, at), p > at, d});
        }
    }
    if (found.empty())
        return nullptr;
    std::sort(found.begin(), found.end());
    VList* out = new VList();
    // Sorting put equal pairs side by side, so keeping the first of each run leaves one link per
    // pair, the one from the earlier member if both exist. The order is that of links_by_name.
    for (size_t i = 0; i < found.size(); i++)
        if (i == 0 || found[i].first != found[i - 1].first || found[i].second != found[i - 1].second)
            out->append(static_cast<BusinessObject*>(found[i].link), (s8)1);
    return out;
}

// ---- state --------------------------------------------------------------------

bool QuillonService::report_state()
{
    zeb_state before = get_state();
    s32 total = 0, online = 0, faulted = 0, partial = 0, unprobed = 0;
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        if (g == nullptr)
            continue;
        total++;
        s32 s = g->get_state();
        if (s == SERVICE_GROUP_STATE_ONLINE)
            online++;
        else if (s == SERVICE_GROUP_STATE_FAULTED)
            faulted++;
        else if (s == SERVICE_GROUP_STATE_PARTIAL)
            partial++;
        else if (s == SERVICE_GROUP_STATE_UNKNOWN)
            unprobed++;
        else {
            // Reached by states that are not exactly one of the four above. One group can then
            // count twice, for instance as online and as faulted.
            online += (s & SERVICE_GROUP_STATE_ONLINE) != 0;
            partial += (s & SERVICE_GROUP_STATE_PARTIAL) != 0;
            faulted += (s & SERVICE_GROUP_STATE_FAULTED) != 0;
        }
    }
    // One unprobed group makes the whole service unknown, whatever the others report. Otherwise
    // all online gives online, some online or partial gives partial, and the rest offline. With no
    // groups, 0 of 0 are online and the result is online.
    zeb_state now = unprobed > 0 ? zeb_unknown : online == total ? zeb_online : online > 0 || partial > 0 ? zeb_partial
                                                                                                         : zeb_offline;
    // Added on top of the state: of three groups, one online, one online and faulted, one with
    // none of these bits, online is 2 of 3 and the result is zeb_partial with zeb_attn.
    if (faulted > 0)
        now |= zeb_attn;
    bool stored = set_state(now);
    if (!BusinessObject::destroy_objects && now != before)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40222, "The quillon service '%s' state is %s%s", name(), state_word(now),
                (now & zeb_attn) != 0 ? " + attn." : ".");
    return stored;
}

// Tells whether new_state ends the given operation: 1 waits for the offline bit, 2 for the online
// bit, and 0 has nothing to wait for. Any other code is never complete.
bool QuillonService::state_change_complete(s32 op_in_progress, zeb_state new_state)
{
    switch (op_in_progress) {
    case 0:
        return true;
    case 1:
        return (new_state & zeb_offline) != 0;
    case 2:
        return (new_state & zeb_online) != 0;
    default:
        return false;
    }
}

// Reads the group state and the service name from a query's objects; if several carry them, the
// last one wins. sg_state becomes -1 without objects but stays untouched when there is no
// "GSTATE", so the caller should preset it. The returned name belongs to objects.
const char* QuillonService::check_zeb_online(VList* objects, s32* sg_state)
{
    if (objects == nullptr) {
        *sg_state = -1;
        return nullptr;
    }
    const char* zeb_name = nullptr;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* attrs = o->getnvlist()->inquire("Attributes", false);
        if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
                continue;
            const char* an = str_member(a->getnvlist(), "AttributeName");
            NVElem* value = member(a->getnvlist(), "Value");
            if (an == nullptr || value == nullptr)
                continue;
            if (std::strcmp(an, "GSTATE") == 0 && value->vtype() == VTYPE_S32)
                *sg_state = value->gets32();
            else if (std::strcmp(an, "ZebName") == 0 && value->vtype() == VTYPE_STR)
                zeb_name = value->getstr();
        }
    }
    return zeb_name;
}

// Counts one answer off and returns how many are outstanding. It stops at zero, so a surplus
// answer cannot make the count negative.
s32 QuillonService::probed_globalsg()
{
    if (unprobed_global_sg > 0)
        unprobed_global_sg--;
    return unprobed_global_sg;
}

// Notes a cluster that was asked for its global state and raises the count of outstanding answers
// through unprobed_globalsg().
void QuillonService::expect_global_state(const char* cluster_name)
{
    if (cluster_name == nullptr || *cluster_name == '\0')
        return;
    if (global_state_askees == nullptr)
        global_state_askees = new NVList(false, true);
    global_state_askees->append(cluster_name, nullptr, false);
    unprobed_globalsg();
}

// True if an answer from this cluster was awaited; its entry is used up, so a repeated answer does
// not match it again. The count is not lowered here, that is the work of probed_globalsg().
bool QuillonService::take_global_state_answer(const char* cluster_name)
{
    if (cluster_name == nullptr || global_state_askees == nullptr)
        return false;
    NVElem* e = global_state_askees->inquire(cluster_name, true);
    if (e == nullptr)
        return false;
    delete e;
    return true;
}

// ---- tasks --------------------------------------------------------------------

u32 QuillonService::get_task_timeout()
{
    u32 timeout = HostConfig::instance()->get_task_timeout();
    // A value with the top bit set is negative when read as signed, so 0xFFFFFFFF (-1) becomes
    // 7200. Zero is kept.
    return (s32)timeout < 0 ? 7200 : timeout;
}

// Takes a task over and makes it the one in progress. It is refused while another is in progress
// or if it has no id, and then stays with the caller.
bool QuillonService::add_task(Task* task)
{
    if (task == nullptr || in_progress_task_id != nullptr || task->get_task_id() == nullptr)
        return false;
    if (tasks == nullptr)
        tasks = new NVList(false, false);
    // Makes room before the append, so at most five tasks are kept. The oldest cannot be in
    // progress, since a running task was ruled out above.
    if (tasks->count() > 4) {
        NVElem* oldest = tasks->head();
        delete static_cast<Task*>(oldest->getobject());
        delete oldest;
    }
    tasks->append(task->get_task_id(), static_cast<BusinessObject*>(task), (s8)1, nullptr, false);
    set_in_progress_task_id(const_cast<char*>(task->get_task_id()));
    return true;
}

void QuillonService::set_in_progress_task_id(char* id)
{
    // Only a change between "none" and "some" touches the shared list, so replacing one id by
    // another does not enter the service twice.
    if (id != nullptr && in_progress_task_id == nullptr) {
        with_task_in_progress.push_back(this);
    } else if (id == nullptr && in_progress_task_id != nullptr) {
        auto at = std::find(with_task_in_progress.begin(), with_task_in_progress.end(), this);
        if (at != with_task_in_progress.end())
            with_task_in_progress.erase(at);
    }
    in_progress_task_id = id;
}

Task* QuillonService::get_task(const char* task_id) const
{
    if (task_id == nullptr || tasks == nullptr)
        return nullptr;
    NVElem* e = tasks->inquire(task_id, true);
    return e != nullptr ? static_cast<Task*>(e->getobject()) : nullptr;
}

NVElem* QuillonService::get_first_task() const { return tasks != nullptr ? tasks->head() : nullptr; }

// Clears only the marks of the running operation. The task stays in tasks, where get_task still
// finds it until newer ones push it out.
void QuillonService::task_end(Task*)
{
    set_operation_in_progress(0);
    set_in_progress_task_id(nullptr);
}

// ---- display ------------------------------------------------------------------

namespace {

// "ServiceGroupIDList": per member group whose cluster is known, its
// cluster's uuid, ":" and the group's "ID".
template <typename Take>
void for_each_group_id(NVList* groups, Take take)
{
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = QuillonService::member_group(e);
        Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
        if (c == nullptr || c->get_uuid() == nullptr)
            continue;
        // A cluster uuid "u1" and a group ID "g7" give "u1:g7"; a group without an ID gives "u1:".
        take(std::string(c->get_uuid()) + ":" + (g->get_id() != nullptr ? g->get_id() : ""));
    }
}

}  // namespace

NVList* QuillonService::get_display_attribs(bool all)
{
    NVList* out = TAQUtilsBase::get_display_attributes(attribute_list, hidden_attributes, all);
    if (out == nullptr || !all)
        return out;
    NVList* groups = get_service_group_list();
    if (groups == nullptr)
        return out;
    // Present in the full form whenever there is a group list, even if no group's cluster is known
    // and the array stays empty.
    VList* ids = new VList();
    for_each_group_id(groups, [&](const std::string& id) { ids->append(bo_strdup(id.c_str()), (s8)0); });
    out->append("ServiceGroupIDList", ids, 0, nullptr, false);
    return out;
}

// The display form as get_display_attribs makes it and the generator writes
// it, without the copy: a full display view writes every service's.
bool QuillonService::write_display_attribs(JSONWriter& out, bool all, bool after_another) const
{
    if (attribute_list == nullptr)
        return false;
    // Written only after the check above, so a service that writes nothing leaves no stray
    // separator behind.
    if (after_another)
        out.put(", ", 2);
    out.put('{');
    bool first = true;
    auto member = [&](const char* name) {
        if (!first)
            out.put(",\n", 2);
        first = false;
        out.quoted(name);
        out.put(" : ", 3);
    };
    for (NVElem* e = attribute_list->head(); e != nullptr; e = e->next()) {
        if (!all && hidden_attributes != nullptr && hidden_attributes->inquire(e->name(), false) != nullptr)
            continue;
        member(e->name());
        out.value(e->value(), 0);
    }
    NVList* groups = all ? get_service_group_list() : nullptr;
    if (groups != nullptr) {
        member("ServiceGroupIDList");
        out.put('[');
        bool first_id = true;
        for_each_group_id(groups, [&](const std::string& id) {
            if (!first_id)
                out.put(", ", 2);
            first_id = false;
            out.put('"');
            out.put(id.data(), id.size());
            out.put('"');
        });
        out.put(']');
    }
    out.put('}');
    return true;
}

// ---- controller keys ----------------------------------------------------------

const char* QuillonService::get_controller_cluster() const { return controller_text; }

// Stores a copy as the attribute and points controller_text at that same copy, so the two stay
// together. Does not check that the cluster is registered; set_controller_cluster does.
void QuillonService::store_controller(const char* clus_name)
{
    char* copy = bo_strdup(clus_name);
    if (set_attribute(CONTROLLER_CLUSTER, copy, false))
        controller_text = copy;
}

void QuillonService::set_controller_cluster(const char* clus_name)
{
    if (clus_name != nullptr && Cluster::find_by_name(clus_name) != nullptr)
        store_controller(clus_name);
}

NVList* QuillonService::get_controller_list() const { return controller_list; }

// Replaces the stored pair by the entries valued 1 (preferred) and 2 (backup); other values are
// ignored. From c2=2, c1=1 and c3=3 the list becomes c1, c2. Null, or a list lacking either role,
// leaves no list at all.
void QuillonService::set_controller_list(NVList* ctrl_list)
{
    remove_attribute(CONTROLLER_CLUSTER_LIST);
    controller_list = nullptr;
    if (ctrl_list == nullptr)
        return;
    const char* preferred = nullptr;
    const char* backup = nullptr;
    for (NVElem* e = ctrl_list->head(); e != nullptr; e = e->next()) {
        if (e->vtype() != VTYPE_S32)
            continue;
        if (e->gets32() == 1)
            preferred = e->name();
        else if (e->gets32() == 2)
            backup = e->name();
    }
    if (preferred == nullptr || backup == nullptr)
        return;
    NVList* keys = new NVList(false, true);
    // The order is what carries the roles from here on, as the values are not kept:
    // get_preferred_controller reads the first entry and get_backup_controller the second.
    keys->append(preferred, nullptr, false);
    keys->append(backup, nullptr, false);
    if (set_attribute(CONTROLLER_CLUSTER_LIST, keys, false))
        controller_list = keys;
    else
        delete keys;
}

bool QuillonService::set_controller_from_list()
{
    NVList* l = get_controller_list();
    if (l == nullptr || l->count() < 2)
        return false;
    const char* ctrl = get_controller_cluster();
    // A current controller that is in the list stays, even if it is the backup. Otherwise, or with
    // none set, the preferred one takes over and controller_changed records the switch.
    for (NVElem* e = l->head(); ctrl != nullptr && e != nullptr; e = e->next())
        if (std::strcmp(e->name(), ctrl) == 0) {
            controller_changed = false;
            return true;
        }
    store_controller(l->head()->name());
    controller_changed = true;
    return true;
}

// Takes one cluster out of the pair. The entry left over no longer counts as a pair, so the
// preferred, backup and standby getters return nullptr from then on. The current controller is not
// changed.
void QuillonService::remove_ctrl_ctrllist(const char* ctrl)
{
    NVList* l = get_controller_list();
    if (ctrl == nullptr || l == nullptr)
        return;
    NVElem* e = l->inquire(ctrl, true);
    if (e != nullptr)
        delete e;
    if (l->count() == 0) {
        remove_attribute(CONTROLLER_CLUSTER_LIST);
        controller_list = nullptr;
    }
}

Cluster* QuillonService::get_preferred_controller() const
{
    NVList* l = get_controller_list();
    return l != nullptr && l->count() > 1 ? Cluster::find_by_name(l->head()->name()) : nullptr;
}

Cluster* QuillonService::get_backup_controller() const
{
    NVList* l = get_controller_list();
    return l != nullptr && l->count() > 1 ? Cluster::find_by_name(l->head()->next()->name()) : nullptr;
}

// The first listed cluster that is registered and is not the current controller. With c1, c2
// listed and c1 in control this is c2; with no controller set it is the first registered one.
Cluster* QuillonService::get_standby_controller() const
{
    NVList* l = get_controller_list();
    if (l == nullptr || l->count() < 2)
        return nullptr;
    const char* ctrl = get_controller_cluster();
    for (NVElem* e = l->head(); e != nullptr; e = e->next()) {
        Cluster* c = Cluster::find_by_name(e->name());
        if (c != nullptr && (ctrl == nullptr || std::strcmp(e->name(), ctrl) != 0))
            return c;
    }
    return nullptr;
}

bool QuillonService::is_controller_resiliency_enabled() const
{
    NVElem* e = get_attribute(DISABLE_RESILIENCY);
    // Resiliency is on by default: only an integer other than 0 turns it off, and a value of
    // another type is ignored.
    return e == nullptr || e->vtype() != VTYPE_S32 || e->gets32() == 0;
}

bool QuillonService::is_member_cluster(const char* cluster_uuid) const
{
    if (cluster_uuid == nullptr)
        return false;
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = member_group(e);
        Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
        if (c != nullptr && c->get_uuid() != nullptr && std::strcmp(c->get_uuid(), cluster_uuid) == 0)
            return true;
    }
    return false;
}

// True if a service that holds group, and also also_held when that is given, has the named cluster
// as its controller. Services that are not registered or have no controller are passed over.
bool QuillonService::controls_service_holding(const char* cluster_name, ServiceGroup* group, ServiceGroup* also_held)
{
    NVList* services = group != nullptr ? group->get_business_service_list() : nullptr;
    if (cluster_name == nullptr || services == nullptr)
        return false;
    for (NVElem* e = services->head(); e != nullptr; e = e->next()) {
        if (also_held != nullptr && !also_held->is_part_of(e->name()))
            continue;
        QuillonService* s = find(e->name());
        const char* controller = s != nullptr ? s->get_controller_cluster() : nullptr;
        if (controller != nullptr && strcasecmp(controller, cluster_name) == 0)
            return true;
    }
    return false;
}
