// Quillon services as far as the service groups and clusters use them: a
// registry, the member list, the controller and the availability summary.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Cluster.h"
#include "ControllerHB.h"
#include "Dependency.h"
#include "Log.h"
#include "Doubles.h"
#include "HashTable.h"
#include "QuillonService.h"
#include "ServiceGroup.h"

// "ControllerClusterList" per service, set by the tests.
namespace {
// The key is the service's address, not its name, so an entry must go when its service does;
// otherwise a new service allocated at the same address would inherit the old list.
std::map<const QuillonService*, std::vector<std::string>> controller_lists;

// Returns a list only when it holds at least two names, which lets the preferred and backup
// lookups index [0] and [1] without a check of their own. A service with no entry, or with a
// single name, counts as having no list. The pointer leads into the map, so it is good only until
// the entry is erased.
const std::vector<std::string>* controller_list(const QuillonService* s)
{
    auto it = controller_lists.find(s);
    return it != controller_lists.end() && it->second.size() > 1 ? &it->second : nullptr;
}
}  // namespace

HashTable* QuillonService::services_table = nullptr;
VList* QuillonService::services = nullptr;
NVList* QuillonService::controllers_list = nullptr;

QuillonService::QuillonService(const char* name) : this_in_services(nullptr), build_state(ZEB_RUNNING)
{
    set_attribute("Name", bo_strdup(name), false);
}

QuillonService::~QuillonService()
{
    controller_lists.erase(this);
    // Deleting the list element is what takes the service out of the services list; the loop in
    // destroy relies on this to reach an empty head.
    delete this_in_services;
}

const char* QuillonService::object_label() { return "Quillon Service"; }

void QuillonService::init()
{
    // The table stands for both containers: they are made and dropped together, so a repeated init
    // keeps the registered services.
    if (services_table != nullptr)
        return;
    services_table = new HashTable();
    services_table->init("ZEB_Quillon_Service_Hash", 83, ht_func);
    services = new VList();
}

void QuillonService::destroy()
{
    // Starts again from the head on each turn because remove deletes the service that was there.
    // The table must still exist at this point, since remove takes the name out of it.
    while (services != nullptr && services->head() != nullptr) {
        QuillonService* s = static_cast<QuillonService*>(services->head()->getobject());
        remove(s);
    }
    delete services_table;
    // Nulling both pointers makes find and create answer null after a destroy, and lets init build
    // a fresh registry.
    services_table = nullptr;
    delete services;
    services = nullptr;
}

QuillonService* QuillonService::find(const char* name)
{
    if (name == nullptr || *name == '\0' || services_table == nullptr)
        return nullptr;
    NVElem* e = services_table->inquire(name);
    return e != nullptr ? static_cast<QuillonService*>(e->getobject()) : nullptr;
}

QuillonService* QuillonService::create(const char* name, bool& exists)
{
    // On this early return exists is left untouched, so callers must check the returned pointer
    // before they read it.
    if (name == nullptr || *name == '\0' || services_table == nullptr)
        return nullptr;
    QuillonService* s = find(name);
    exists = s != nullptr;
    if (s == nullptr) {
        s = new QuillonService(name);
        services_table->append(s->name(), s, (s8)1, nullptr);
        // The service keeps its own element of the list so that its destructor can unlink it
        // without a search.
        s->this_in_services = services->append(s, (s8)1);
    }
    // Also done for a service that was already registered: asking for it again marks it as
    // current.
    s->set_stale(false);
    return s;
}

// Empties the service of its groups first, then unregisters and deletes it. Each group that is
// still found goes through remove_service_group, so removing a service with three such groups also
// records three report_state calls. The caller's pointer is set to null.
bool QuillonService::remove(QuillonService*& service)
{
    if (service == nullptr)
        return false;
    // The group list is fetched anew on each turn because the body shortens it, and the attribute
    // may be gone after the last name.
    while (NVList* groups = service->get_service_group_list()) {
        if (groups->head() == nullptr)
            break;
        ServiceGroup* g = ServiceGroup::find(groups->head()->name());
        if (g == nullptr) {
            // A name whose group no longer exists has nothing to detach; dropping the name itself
            // is what lets the loop advance.
            service->remove_attribute_key("ServiceGroupList", groups->head()->name());
            continue;
        }
        service->remove_service_group(g);
    }
    // Must come before the delete, as the name used for the lookup belongs to the service.
    services_table->remove(service->name());
    delete service;
    service = nullptr;
    return true;
}

void QuillonService::remove_deleted_business_services() {}

const char* QuillonService::name() const { return get_str_attribute("Name"); }

NVList* QuillonService::get_service_group_list() const { return get_attribute_keylist("ServiceGroupList"); }

const char* QuillonService::get_first_service_group() const
{
    NVList* l = get_service_group_list();
    return l != nullptr && l->head() != nullptr ? l->head()->name() : nullptr;
}

// Adds to whatever out already holds. Names without a live group and groups without a cluster name
// are skipped.
void QuillonService::get_cluster_list(NVList& out) const
{
    NVList* groups = get_service_group_list();
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = ServiceGroup::find(e->name());
        if (g != nullptr && g->cluster_name() != nullptr)
            out.append(g->cluster_name(), nullptr, true);
    }
}

const char* QuillonService::get_controller_cluster() const { return get_str_attribute("ControllerCluster"); }

void QuillonService::set_controller_cluster(const char* cluster)
{
    // A name that matches no cluster leaves the earlier controller in place.
    if (Cluster::find_by_name(cluster) != nullptr)
        set_attribute("ControllerCluster", bo_strdup(cluster), false);
}

void zebdouble::set_controller_list(QuillonService* service, const std::vector<std::string>& names)
{
    controller_lists[service] = names;
}

Cluster* QuillonService::get_preferred_controller() const
{
    const std::vector<std::string>* l = controller_list(this);
    return l != nullptr ? Cluster::find_by_name((*l)[0].c_str()) : nullptr;
}

Cluster* QuillonService::get_backup_controller() const
{
    const std::vector<std::string>* l = controller_list(this);
    return l != nullptr ? Cluster::find_by_name((*l)[1].c_str()) : nullptr;
}

// Takes the first listed cluster that exists and is not the controller. With the list A, B and
// controller A the answer is B, with controller B it is A, and with no controller set it is A.
Cluster* QuillonService::get_standby_controller() const
{
    const std::vector<std::string>* l = controller_list(this);
    const char* controller = get_controller_cluster();
    for (size_t i = 0; l != nullptr && i < l->size(); ++i) {
        Cluster* c = Cluster::find_by_name((*l)[i].c_str());
        if (c != nullptr && (controller == nullptr || (*l)[i] != controller))
            return c;
    }
    return nullptr;
}

// The first parent that holds the group decides. A parent does not count if it belongs to another
// service, is offline, or is unprobed while the caller ignores unknown parents; a group without
// parents may therefore always go offline.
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

// Folds the group states into one number: 64 if a group is unprobed, else 4 if all are online,
// else 2 if at least one is online or partial, else 1. Names without a live group are left out,
// and a service with no groups at all gets 4 because all_online starts true.
void QuillonService::report_state()
{
    NVList* groups = get_service_group_list();
    s32 status = 1;
    bool any_unknown = false, all_online = true, some_online = false, any_faulted = false;
    for (NVElem* e = groups != nullptr ? groups->head() : nullptr; e != nullptr; e = e->next()) {
        ServiceGroup* g = ServiceGroup::find(e->name());
        if (g == nullptr)
            continue;
        any_unknown = any_unknown || g->is_unprobed();
        all_online = all_online && g->is_online();
        some_online = some_online || g->is_online() || g->is_partial();
        any_faulted = any_faulted || (g->get_state() & SERVICE_GROUP_STATE_FAULTED) != 0;
    }
    if (any_unknown)
        status = 64;
    else if (all_online)
        status = 4;
    else if (some_online)
        status = 2;
    // Added on top of the base value: one online group and one faulted offline group give 2 | 32 =
    // 34.
    if (any_faulted)
        status |= 32;
    set_attribute("AvailabilityStatus", status);
    zebdouble::rec().calls.push_back({"report_state", name(), std::to_string(status)});
}

bool QuillonService::add_service_group(ServiceGroup* group)
{
    if (group == nullptr)
        return false;
    // A group that is already in the service is a success and is not listed or attached a second
    // time.
    if (group->is_part_of(this))
        return true;
    add_attribute_key("ServiceGroupList", const_cast<char*>(group->name()), true);
    return group->attach_to(this);
}

bool QuillonService::remove_service_group(ServiceGroup* group)
{
    if (group == nullptr)
        return false;
    // The name is needed here, so the key goes before the group is removed. The state is reported
    // last so that it no longer counts this group.
    remove_attribute_key("ServiceGroupList", group->name());
    group->detach_from(this);
    ServiceGroup::remove(group);
    report_state();
    return true;
}

bool QuillonService::try_initiate_inprogress_task(Cluster* responding, bool)
{
    zebdouble::rec().calls.push_back({"try_initiate", name(), responding != nullptr ? responding->name() : ""});
    return zebdouble::rec().try_initiate_result;
}

void QuillonService::add_job_for_tiers_reachability_check(bool) {}
void QuillonService::initiate_prechecks() {}
void QuillonService::compute_local_cluster_role() {}
void QuillonService::add_task_to_send_controller_query() {}
void QuillonService::remove_task_to_send_controller_query() {}
void QuillonService::query_controllers() { zebdouble::rec().calls.push_back({"query_controllers", "", ""}); }
void QuillonService::add_hb_to_standby_task() {}
void QuillonService::add_hb_from_controller_task() {}
void QuillonService::send_hb_to_standby() { zebdouble::rec().calls.push_back({"send_hb_to_standby", "", ""}); }
void QuillonService::check_hb_from_controller() { zebdouble::rec().calls.push_back({"check_hb_from_controller", "", ""}); }
void QuillonService::reachability_timer_expired(ControllerHB* job)
{
    zebdouble::rec().calls.push_back({"reachability_timer_expired", "", job != nullptr ? job->obj_name() : ""});
}
