#include "Dependency.h"

#include <cstring>
#include <strings.h>

#include "FaultPolicy.h"
#include "HashTable.h"
#include "ServiceGroup.h"
#include "SnapshotMember.h"

HashTable* Dependency::dependencies_table = nullptr;
VList* Dependency::dependencies = nullptr;

namespace {

// "parent>child" written into name, which has room for p + c + 2 bytes.
void write_link_name(char* name, const char* parent, size_t p, const char* child, size_t c)
{
    std::memcpy(name, parent, p);
    name[p] = '>';
    std::memcpy(name + p + 1, child, c + 1);
}

char* make_link_name(const char* parent, const char* child)
{
    size_t p = std::strlen(parent), c = std::strlen(child);
    char* name = new char[p + c + 2];
    write_link_name(name, parent, p, child, c);
    return name;
}

// The members of a "Dependencies" element, in the order of the slots.
const char* const LINK_MEMBERS[] = {"ParentSG", "ChildSG", "FaultPolicy"};
enum { PARENT_SG, CHILD_SG, FAULT_POLICY };

// The link from parent to child through the parent's own list of links,
// which names each child: a short list of a group at hand instead of a probe
// of the registry's table for every element of a snapshot.
Dependency* link_between(ServiceGroup* parent, ServiceGroup* child)
{
    NVList* children = parent->get_children();
    NVElem* e = children != nullptr ? children->inquire(child->name(), false) : nullptr;
    return e != nullptr ? static_cast<Dependency*>(e->getobject()) : nullptr;
}

// Without '>' in either group's name, a link's name stands for its two
// groups alone: no link between them means no link of that name.
bool names_one_pair(ServiceGroup* parent, ServiceGroup* child)
{
    return std::strchr(parent->name(), '>') == nullptr && std::strchr(child->name(), '>') == nullptr;
}

// A link without a policy behaves as one with the default policy.
FaultPolicy* effective_policy(FaultPolicy* policy) { return policy != nullptr ? policy : FaultPolicy::find(""); }

}  // namespace

// The registry finds one group per name with case ignored, so a recent
// group whose name matches that way is the one it would find.
ServiceGroup* LinkEnds::find(const char* fq_name)
{
    if (fq_name == nullptr)
        return nullptr;
    for (ServiceGroup* g : recent)
        if (g != nullptr && strcasecmp(g->name(), fq_name) == 0)
            return g;
    ServiceGroup* g = ServiceGroup::find(fq_name);
    if (g != nullptr)
        expect(g);
    return g;
}

void LinkEnds::expect(ServiceGroup* group)
{
    if (group == recent[0])
        return;
    recent[2] = recent[1];
    recent[1] = recent[0];
    recent[0] = group;
}

Dependency::Dependency(ServiceGroup* parent, ServiceGroup* child)
    : this_in_dependencies(nullptr), fault_policy(nullptr)
{
    groups[0] = parent;
    groups[1] = child;
}

Dependency::~Dependency() { delete this_in_dependencies; }

s32 Dependency::collect_rt_attrs(NVList* list) { return list == nullptr ? 1 : 0; }

const char* Dependency::object_label() { return "dependency"; }

const char* Dependency::name() const { return get_str_attribute("Name"); }

FaultPolicy* Dependency::set_fault_policy(FaultPolicy* policy)
{
    FaultPolicy* previous = fault_policy;
    fault_policy = policy;
    if (policy != nullptr)
        set_attribute("FaultPolicy", bo_strdup(policy->name()), false);
    return previous;
}

// ---- registry -----------------------------------------------------------------

void Dependency::init()
{
    if (dependencies_table != nullptr)
        return;
    dependencies_table = new HashTable();
    dependencies_table->init("ZEB_Dependency_Hash", 73, ht_func);
    dependencies = new VList();
}

void Dependency::destroy()
{
    // Every link goes at the stop, quietly: settling the neighbours' counters
    // would start waiting onlines and offlines of groups while the daemon
    // stops, and ask the policies, which are already gone.
    while (dependencies != nullptr && dependencies->head() != nullptr) {
        Dependency* d = static_cast<Dependency*>(dependencies->head()->getobject());
        d->parent()->remove_child_dependency(d);
        d->child()->remove_parent_dependency(d);
        NVElem* e = dependencies_table != nullptr ? dependencies_table->inquire(d->name()) : nullptr;
        if (e != nullptr && e->getobject() == d)
            dependencies_table->remove(d->name());
        delete d;
    }
    delete dependencies_table;
    dependencies_table = nullptr;
    delete dependencies;
    dependencies = nullptr;
}

u64 Dependency::lookup_count = 0;

Dependency* Dependency::held_by(NVElem* e)
{
    if (e->vtype() == VTYPE_OBJECT)
        return static_cast<Dependency*>(e->getobject());
    if (e->vtype() == VTYPE_PTR)
        return static_cast<Dependency*>(e->getptr());
    return nullptr;
}

Dependency* Dependency::find(const char* name)
{
    if (name == nullptr || dependencies_table == nullptr)
        return nullptr;
    lookup_count++;
    NVElem* e = dependencies_table->inquire(name);
    return e != nullptr ? static_cast<Dependency*>(e->getobject()) : nullptr;
}

Dependency* Dependency::find(const char* parent_fq_name, const char* child_fq_name)
{
    if (parent_fq_name == nullptr || child_fq_name == nullptr)
        return nullptr;
    char* name = make_link_name(parent_fq_name, child_fq_name);
    Dependency* d = find(name);
    delete[] name;
    return d;
}

bool Dependency::write_name(char* out, size_t room, const char* parent_fq_name, const char* child_fq_name)
{
    size_t p = std::strlen(parent_fq_name), c = std::strlen(child_fq_name);
    if (p + c + 2 > room)
        return false;
    write_link_name(out, parent_fq_name, p, child_fq_name, c);
    return true;
}

const char* Dependency::get_dependency_type(const char* parent_fq_name, const char* child_fq_name)
{
    Dependency* d = find(parent_fq_name, child_fq_name);
    return d != nullptr && d->fault_policy != nullptr ? d->fault_policy->name() : nullptr;
}

Dependency* Dependency::make_link(ServiceGroup* parent, ServiceGroup* child, SnapshotMembers* members,
                                  bool known_absent)
{
    // The new link's "Name" attribute borrows this text, kept in the link's
    // own block; the table borrows it too, without a search of the
    // attributes.
    size_t p = std::strlen(parent->name()), c = std::strlen(child->name());
    Dependency* d = new (p + c + 2) Dependency(parent, child);
    char* link_name = reinterpret_cast<char*>(d + 1);
    write_link_name(link_name, parent->name(), p, child->name(), c);
    if (members != nullptr) {
        // The new link has no attributes yet: nothing to search.
        d->attach_new_member(members->take(PARENT_SG));
        d->attach_new_member(members->take(CHILD_SG));
        // The attribute's name is the literal itself, not a copy per link.
        d->attribute_list->set_name_ref(true, false);
        d->attribute_list->append("Name", link_name, (s8)1, nullptr, false);
        d->attribute_list->set_name_ref(false, false);
    } else {
        d->set_attribute("Name", link_name, true);
        d->set_attribute("ParentSG", bo_strdup(parent->name()), false);
        d->set_attribute("ChildSG", bo_strdup(child->name()), false);
    }
    if (known_absent)
        dependencies_table->append_absent(link_name, d, (s8)1, nullptr, true);
    else
        dependencies_table->append(link_name, d, (s8)1, nullptr);
    d->this_in_dependencies = dependencies->append(d, (s8)1);
    parent->set_child_dependency(d);
    child->set_parent_dependency(d);
    d->align_service_groups();
    return d;
}

Dependency* Dependency::link_service_groups(ServiceGroup* parent, ServiceGroup* child, bool& exists)
{
    exists = false;
    if (parent == nullptr || child == nullptr || parent == child || dependencies_table == nullptr)
        return nullptr;
    if (!parent->is_referenced() || !child->is_referenced())
        return nullptr;
    Dependency* d = find(parent->name(), child->name());
    if (d != nullptr) {
        exists = true;
    } else {
        if (child->is_ancestor_of(parent))
            return nullptr;  // the link would close a cycle
        d = make_link(parent, child, nullptr, true);
    }
    d->set_stale(false);
    return d;
}

// A new link counts its ends' current states as events.
void Dependency::align_service_groups()
{
    ServiceGroup* p = parent();
    ServiceGroup* c = child();
    if (c->is_unprobed())
        child_unprobed();
    else if (c->is_online())
        child_online_completed(SERVICE_GROUP_STATE_OFFLINE);
    else if (c->is_offline())
        child_offline_completed(SERVICE_GROUP_STATE_ONLINE);
    else if (c->is_partial())
        child_partial_completed(SERVICE_GROUP_STATE_ONLINE);

    if (p->is_unprobed())
        parent_unprobed();
    else if (p->is_online())
        parent_online_completed(SERVICE_GROUP_STATE_OFFLINE);
    else if (p->is_offline())
        parent_offline_completed(SERVICE_GROUP_STATE_ONLINE);
    else if (p->is_partial())
        parent_partial_completed(SERVICE_GROUP_STATE_OFFLINE);
}

bool Dependency::unlink_service_groups(ServiceGroup* parent, ServiceGroup* child)
{
    if (parent == nullptr || child == nullptr || parent == child)
        return false;
    // Through the parent's own list: a name can stand for two links when
    // group names hold '>'.
    Dependency* d = link_between(parent, child);
    if (d == nullptr || d->parent() != parent || d->child() != child)
        return false;
    // Settle the counters as if both ends left their states.
    if (child->is_unprobed())
        d->child_first_probed(child->get_state());
    else if (!child->is_online())
        d->child_online_completed(child->get_state());
    if (parent->is_unprobed())
        d->parent_first_probed(parent->get_state());
    else if (!parent->is_offline())
        d->parent_offline_completed(parent->get_state());

    parent->remove_child_dependency(d);
    child->remove_parent_dependency(d);
    NVElem* e = dependencies_table != nullptr ? dependencies_table->inquire(d->name()) : nullptr;
    if (e != nullptr && e->getobject() == d)
        dependencies_table->remove(d->name());
    delete d;
    return true;
}

bool Dependency::remove(Dependency*& link)
{
    if (link == nullptr || !unlink_service_groups(link->parent(), link->child()))
        return false;
    link = nullptr;
    return true;
}

Dependency* Dependency::create_from_json_data(NVList* element, bool& exists, bool create_new, LinkEnds* ends)
{
    exists = false;
    if (element == nullptr || dependencies_table == nullptr)
        return nullptr;
    SnapshotMembers members(element, LINK_MEMBERS, sizeof(LINK_MEMBERS) / sizeof(LINK_MEMBERS[0]));
    if (!members.is(PARENT_SG, VTYPE_STR, "Dependencies") || !members.is(CHILD_SG, VTYPE_STR, "Dependencies"))
        return nullptr;
    const char* parent_name = members.get(PARENT_SG)->getstr();
    const char* child_name = members.get(CHILD_SG)->getstr();
    ServiceGroup* parent = ends != nullptr ? ends->find(parent_name) : ServiceGroup::find(parent_name);
    ServiceGroup* child = ends != nullptr ? ends->find(child_name) : ServiceGroup::find(child_name);
    if (parent == nullptr || child == nullptr || parent == child || !parent->is_referenced() ||
        !child->is_referenced())
        return nullptr;
    // A new link reads both states last; they are fetched meanwhile.
    child->prefetch_state();
    parent->prefetch_state();
    Dependency* d = link_between(parent, child);
    bool made = false;
    if (d != nullptr) {
        exists = true;
    } else if (create_new) {
        if (child->is_ancestor_of(parent))
            return nullptr;
        d = make_link(parent, child, &members, names_one_pair(parent, child));
        made = true;
    }
    if (d == nullptr)
        return nullptr;
    d->set_stale(create_new);
    const char* policy_name = "";
    if (members.is(FAULT_POLICY, VTYPE_STR, "Dependencies"))
        policy_name = members.get(FAULT_POLICY)->getstr();
    // No (or an unreadable) policy member gives the default policy.
    FaultPolicy* policy = FaultPolicy::find(policy_name != nullptr ? policy_name : "");
    // Unchanged on most refreshes: the stored name is then left alone.
    if (policy != nullptr && policy != d->fault_policy) {
        // A new link keeps the element's own member when it is spelt just
        // as the policy's name would be stored: no copy of either.
        NVElem* given = made ? members.get(FAULT_POLICY) : nullptr;
        if (given != nullptr && given->vtype() == VTYPE_STR && given->getstr() != nullptr &&
            std::strcmp(given->name(), "FaultPolicy") == 0 && std::strcmp(given->getstr(), policy->name()) == 0) {
            d->fault_policy = policy;
            d->attach_new_member(members.take(FAULT_POLICY));
        } else {
            d->set_fault_policy(policy);
        }
    }
    return d;
}

void Dependency::remove_deleted_dependencies()
{
    if (dependencies == nullptr)
        return;
    VElem* v = dependencies->head();
    while (v != nullptr) {
        // The next element may go too when removal re-enters; keep the object.
        VElem* next = v->next();
        Dependency* d = static_cast<Dependency*>(v->getobject());
        if (d->is_stale())
            remove(d);
        else
            d->set_stale(true);
        v = next;
    }
}

// ---- event forwarding ---------------------------------------------------------------

void Dependency::child_faulted()
{
    if (FaultPolicy* p = effective_policy(fault_policy))
        p->on_child_fault(parent(), child());
}

void Dependency::child_recovered()
{
    if (FaultPolicy* p = effective_policy(fault_policy))
        p->on_child_recovery(parent(), child());
}

void Dependency::child_unprobed() { parent()->child_unprobed(child(), SERVICE_GROUP_STATE_UNKNOWN); }
void Dependency::child_first_probed(s32 state) { parent()->child_first_probed(child(), state); }
void Dependency::child_online_completed(s32 prev) { parent()->child_online_completed(child(), prev); }
void Dependency::child_offline_completed(s32 prev) { parent()->child_offline_completed(child(), prev); }
void Dependency::child_partial_completed(s32 prev) { parent()->child_partial_completed(child(), prev); }
void Dependency::parent_unprobed() { child()->parent_unprobed(parent(), SERVICE_GROUP_STATE_UNKNOWN); }
void Dependency::parent_first_probed(s32 state) { child()->parent_first_probed(parent(), state); }
void Dependency::parent_online_completed(s32 prev) { child()->parent_online_completed(parent(), prev); }
void Dependency::parent_offline_completed(s32 prev) { child()->parent_offline_completed(parent(), prev); }
void Dependency::parent_partial_completed(s32 prev) { child()->parent_partial_completed(parent(), prev); }
