// Virtual machines: the registry filled from snapshots, the machine commands
// run through the tier command script, the start and stop subtasks that
// wait for a machine's state, and the "-update" operation that reports it.
#include "VirtualMachine.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "CmdOperator.h"
#include "HashTable.h"
#include "Host.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "PeerPost.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "TAQErrorMsg.h"
#include "Task.h"
#include "ZEBOperation.h"
#include "taqstring.h"

// The table finds a machine by id, the list keeps all of them for walking. Both hold the same
// objects without owning them; remove() is what deletes a machine.
HashTable* VirtualMachine::vms_table = nullptr;
VList* VirtualMachine::vms = nullptr;

namespace {

const char* const IOPSTATE_FLAG = "IntendedOperationsState";

// A subtask's flag goes from planned to requested when its start or stop is initiated: 5 to 9 for
// a start, 6 to 10 for a stop. change_state() completes requested ones only.
enum { VM_START_PLANNED = 5, VM_STOP_PLANNED = 6, VM_START_REQUESTED = 9, VM_STOP_REQUESTED = 10 };
enum { VM_ONLINE = 4, VM_OFFLINE = 2 };

// The second ':'-separated field of a machine's name, or the whole name.
char* derive_vm_name(const char* name)
{
    // For example "p:web01:a" and "p:web01" both give "web01", and "web01" stays whole. The caller
    // owns the new text.
    const char* first = std::strchr(name, ':');
    if (first == nullptr)
        return bo_strdup(name);
    const char* start = first + 1;
    const char* end = std::strchr(start, ':');
    size_t len = end != nullptr ? (size_t)(end - start) : std::strlen(start);
    char* out = new char[len + 1];
    std::memcpy(out, start, len);
    out[len] = '\0';
    return out;
}

const char* text_member(NVList* element, const char* name)
{
    NVElem* e = element->inquire(name, false);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// A snapshot member that is present but not a text is skipped with a warning.
const char* element_text(NVList* element, const char* name)
{
    NVElem* e = element->inquire(name, false);
    if (e != nullptr && e->vtype() != VTYPE_STR) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40987, "Skipping member '%s' of a virtual machine element: it is not a text.",
                name);
        return nullptr;
    }
    return e != nullptr ? e->getstr() : nullptr;
}

const char* group_label(ServiceGroup* sg)
{
    return sg != nullptr && sg->group_name() != nullptr ? sg->group_name() : "";
}

}  // namespace

VirtualMachine::VirtualMachine(const char* id, const char* name, const char* plat, const char* type,
                               const char* adminurl)
    : m_status(1), m_vms_entry(nullptr), host(nullptr), subtasks(nullptr)
{
    m_id[0] = m_name[0] = m_plat[0] = m_type[0] = m_adminurl[0] = '\0';
    struct {
        char* field;
        const char* attr;
        const char* value;
    } values[] = {{m_id, "Id", id}, {m_name, "Name", name}, {m_plat, "Platform", plat}, {m_type, "Type", type},
                  {m_adminurl, "AdminURL", adminurl}};
    // One pass fills both the fixed buffer and the attribute. The attribute is copied from the
    // buffer, so both hold the same text even when the value was cut.
    for (auto& v : values) {
        if (v.value == nullptr)
            continue;
        // v.field is a pointer, so sizeof would not give the buffer's size; all five buffers must
        // hold at least the 4096 bytes named here.
        taqstrlcpy(v.field, v.value, 4096);
        set_attribute(v.attr, bo_strdup(v.field), false);
        if (v.field == m_name)
            set_attribute("VMName", derive_vm_name(m_name), false);
    }
    // initiate_stop() stops a machine only at a count of 0, so a new machine starts from there.
    set_attribute("OnlineSGCount", 0);
}

VirtualMachine::~VirtualMachine() { delete subtasks; }  // the map only borrows the subtasks

s32 VirtualMachine::collect_rt_attrs(NVList* rt_attrs_list)
{
    if (rt_attrs_list == nullptr)
        return 1;
    rt_attrs_list->append("Status", (s32)m_status, nullptr, false);
    if (subtasks != nullptr)
        rt_attrs_list->append("Subtasks", subtasks, 1, nullptr, false);
    return 0;
}

const char* VirtualMachine::object_label() { return "vm"; }

// ---- registry ---------------------------------------------------------------------

void VirtualMachine::init()
{
    // Each container is made only if missing, so a second call keeps the machines already known.
    if (vms_table == nullptr) {
        vms_table = new HashTable();
        vms_table->init("ZEB_VirtualMachine_Hash", 113, ht_func);
    }
    if (vms == nullptr)
        vms = new VList();
}

void VirtualMachine::destroy()
{
    // The machines go first, as their removal works on the table and the list. The null pointers
    // then make find() and create() answer with null until init() runs again.
    remove_all_vms();
    delete vms_table;
    vms_table = nullptr;
    delete vms;
    vms = nullptr;
}

VirtualMachine* VirtualMachine::find(const char* id)
{
    // update() passes the id as it came, possibly null, and relies on this test.
    if (id == nullptr || vms_table == nullptr)
        return nullptr;
    NVElem* e = vms_table->inquire(id);
    return e != nullptr ? static_cast<VirtualMachine*>(e->getobject()) : nullptr;
}

VirtualMachine* VirtualMachine::create(const char* id, const char* name, const char* plat, const char* type,
                                       const char* admin_url, bool& exists)
{
    // The admin URL is the one value that may be missing. exists is not set on the early returns,
    // so callers must look at the result first.
    for (const char* v : {id, name, plat, type})
        if (v == nullptr || *v == '\0')
            return nullptr;
    if (vms_table == nullptr || vms == nullptr)
        return nullptr;
    VirtualMachine* vm = find(id);
    exists = vm != nullptr;
    if (vm == nullptr) {
        vm = new VirtualMachine(id, name, plat, type, admin_url);
        // Both containers take the machine as a BusinessObject, the type from which it is cast
        // back later. The list entry is kept so that remove() can take it out without a search.
        vms_table->append(vm->id(), static_cast<BusinessObject*>(vm), (s8)1, nullptr);
        vm->m_vms_entry = vms->append(static_cast<BusinessObject*>(vm), (s8)1);
    }
    // A known machine takes over the new name here. Clearing the stale mark is what saves the
    // machine from the next remove_deleted_vms().
    vm->set_name(name);
    vm->set_stale(false);
    return vm;
}

VirtualMachine* VirtualMachine::create_from_json_data(NVList* element, bool& exists)
{
    if (element == nullptr)
        return nullptr;
    const char* id = element_text(element, "Id");
    const char* type = element_text(element, "Type");
    const char* plat = element_text(element, "Platform");
    const char* name = element_text(element, "Name");
    const char* url = element_text(element, "AdminURL");
    // A required member that was skipped for its type counts as missing, so the whole element is
    // dropped; without a usable URL it is still taken.
    if (id == nullptr || type == nullptr || plat == nullptr || name == nullptr)
        return nullptr;
    return create(id, name, plat, type, url, exists);
}

bool VirtualMachine::remove(VirtualMachine*& vm)
{
    if (vm == nullptr)
        return false;
    if (vms_table != nullptr)
        vms_table->remove(vm->id());
    // Deleting the entry also unlinks it from vms; remove_all_vms() needs this, as it takes the
    // head until none is left.
    delete vm->m_vms_entry;
    delete vm;
    vm = nullptr;
    return true;
}

void VirtualMachine::remove_all_vms()
{
    while (vms != nullptr && vms->head() != nullptr) {
        VirtualMachine* vm = static_cast<VirtualMachine*>(vms->head()->getobject());
        remove(vm);
    }
}

void VirtualMachine::remove_deleted_vms()
{
    // Sweeps and marks in one pass. With A and B known, both are marked; if the next snapshot
    // brings only A, create() clears its mark, and the following pass removes B and marks A again.
    VElem* e = vms != nullptr ? vms->head() : nullptr;
    while (e != nullptr) {
        // Read beforehand, since remove() deletes the entry e.
        VElem* next = e->next();
        VirtualMachine* vm = static_cast<VirtualMachine*>(e->getobject());
        if (vm->is_stale())
            remove(vm);
        else
            vm->set_stale(true);
        e = next;
    }
}

// ---- accessors --------------------------------------------------------------------

const char* VirtualMachine::vm_name() const { return get_str_attribute("VMName"); }

void VirtualMachine::set_name(const char* name)
{
    if (name == nullptr || std::strcmp(name, m_name) == 0)
        return;
    // The name and the VMName derived from it change together; an unchanged name returns above and
    // touches neither.
    taqstrlcpy(m_name, name, sizeof m_name);
    set_attribute("Name", bo_strdup(m_name), false);
    set_attribute("VMName", derive_vm_name(m_name), false);
}

// Without a reported state this gives 1, which is neither online nor offline.
s32 VirtualMachine::get_state() const { return get_s32_attribute("VMState", 1); }
void VirtualMachine::set_state(s32 state) { set_attribute("VMState", state); }
void VirtualMachine::set_online_sg_count(s32 count) { set_attribute("OnlineSGCount", count); }

bool VirtualMachine::try_initiate_inprogress_tasks()
{
    Cluster* c = host != nullptr ? host->get_cluster() : nullptr;
    return c != nullptr && c->try_initiate_inprogress_tasks();
}

// ---- subtasks and machine commands -----------------------------------------------------

Subtask* VirtualMachine::subtask_of_task(const char* taskId) const
{
    if (subtasks == nullptr || subtasks->count() == 0 || taskId == nullptr)
        return nullptr;
    // The map is keyed by task id, so a machine has at most one subtask for each task.
    NVElem* e = subtasks->inquire(taskId, true);
    return e != nullptr ? static_cast<Subtask*>(e->getobject()) : nullptr;
}

void VirtualMachine::drop_subtask(const char* taskId)
{
    // Removes only the entry; the subtask itself is not owned here and lives on, so callers may
    // still end it afterwards.
    if (subtasks != nullptr && taskId != nullptr)
        subtasks->remove(taskId);
}

bool VirtualMachine::add_planned_subtask(Subtask* subtask)
{
    const char* task_id = subtask != nullptr && subtask->get_task() != nullptr ? subtask->get_task()->get_task_id()
                                                                              : nullptr;
    // A second subtask for the same task is refused, and the false result tells the caller that
    // the map did not take it.
    if (task_id == nullptr || subtask_of_task(task_id) != nullptr)
        return false;
    if (subtasks == nullptr)
        subtasks = new NVList(false, false);
    subtasks->append(task_id, static_cast<BusinessObject*>(subtask), (s8)1, nullptr, false);
    return true;
}

s32 VirtualMachine::initiate_operation(const char* operation, ServiceGroup* sg, Subtask* subtask)
{
    TierOperation tier;
    tier.tier_type = m_plat;
    tier.obj_name = m_name;
    tier.obj_type = m_type;
    tier.action = operation;
    tier.source_cluster = local_cluster_name();
    tier.vm_id = m_id;
    tier.sg_id = sg != nullptr ? sg->get_id() : nullptr;
    if (subtask != nullptr) {
        tier.task_id = subtask->get_task() != nullptr ? subtask->get_task()->get_task_id() : nullptr;
        tier.subtask_id = (u32)subtask->get_subtask_id();
    }
    CmdOperator cmd("execTierCmd.pl", operation, m_name, true);
    s32 started = cmd.exec_tier_cmd(tier.to_cmd_opts());
    Cluster* c = sg != nullptr ? Cluster::find_by_name(sg->cluster_name()) : nullptr;
    // Only a start asks the group's cluster for a fresh state, and only when that cluster is known
    // here.
    if (c != nullptr && std::strcmp(operation, "online") == 0) {
        ObjectCache::notify_request_state_update(c->get_uuid());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50710, "Requesting cluster '%s' for state update", c->get_uuid());
    }
    return started != 0 ? 1 : 0;
}

s32 VirtualMachine::initiate_start(ServiceGroup* sg, const char* taskId)
{
    Subtask* st = subtask_of_task(taskId);
    // Only a planned start goes on, so a second call for the same task finds 9 instead of 5 and
    // does nothing.
    if (st == nullptr || st->get_custom_flag(IOPSTATE_FLAG) != VM_START_PLANNED)
        return 0;
    st->set_custom_flag(IOPSTATE_FLAG, VM_START_REQUESTED);
    st->activate();
    if (Task* task = st->get_task())
        task->add_progress_message("Attempting to start virtual machine <b>%s</b> for service group <b>%s</b>",
                                   vm_name() != nullptr ? vm_name() : "", group_label(sg));
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50715, "Initiating start of virtual machine '%s' (id= '%s')", m_name, m_id);
    return initiate_operation("online", sg, st);
}

s32 VirtualMachine::initiate_stop(ServiceGroup* sg, const char* taskId)
{
    Subtask* st = subtask_of_task(taskId);
    if (st == nullptr)
        return 0;
    s32 refs = st->get_custom_flag("VMSGRefCount");
    // With three groups the count goes 3, 2, 1: the first two calls lower it and return, the third
    // finds 1 and goes on to the stop.
    if (refs > 1) {
        st->set_custom_flag("VMSGRefCount", refs - 1);  // another group of the task still runs in it
        return 0;
    }
    // Groups outside this task can still be running in the machine. The subtask is then ended as
    // ignored, so that the task does not wait for a stop that will not come.
    if (get_s32_attribute("OnlineSGCount", 0) != 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50706,
                "Virtual machine '%s' will not be stopped as there are one or more service groups running in the "
                "virtual machine",
                m_name);
        if (Task* task = st->get_task())
            task->add_progress_message(
                "Skipping stop of virtual machine <b>%s</b> as there are other service groups online or partial on it",
                vm_name() != nullptr ? vm_name() : "");
        ignore_operation(taskId, "One or more service groups are running in the virtual machine");
        return 0;
    }
    if (st->get_custom_flag(IOPSTATE_FLAG) != VM_STOP_PLANNED)
        return 0;
    st->set_custom_flag(IOPSTATE_FLAG, VM_STOP_REQUESTED);
    // No command is run for a machine that is off already; its subtask is completed at once. The
    // entry is dropped before completed(), which may end the task.
    if (get_state() == VM_OFFLINE) {
        st->set_command_str("Virtual machine is already offline");
        drop_subtask(taskId);
        st->completed();
        return 1;
    }
    st->activate();
    if (Task* task = st->get_task())
        task->add_progress_message("Attempting to stop virtual machine <b>%s</b> for service group <b>%s</b>",
                                   vm_name() != nullptr ? vm_name() : "", group_label(sg));
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50714,
            "Initiating stop of virtual machine '%s' (id= '%s') as part of offline of service group '%s'", m_name,
            m_id, sg != nullptr && sg->name() != nullptr ? sg->name() : "");
    return initiate_operation("offline", sg, st);
}

s32 VirtualMachine::initiate_status_request(ServiceGroup* sg)
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50716, "Getting status of virtual machine '%s' (id= '%s')", m_name, m_id);
    return initiate_operation("query", sg, nullptr);
}

void VirtualMachine::ignore_operation(const char* taskId, const char* msg)
{
    Subtask* st = subtask_of_task(taskId);
    if (st == nullptr)
        return;
    std::string command = std::string("No action taken on virtual machine. ") + (msg != nullptr ? msg : "");
    st->set_command_str(command.c_str());
    // Dropped first: ending the subtask may end the task and its other subtasks.
    drop_subtask(taskId);
    st->ignore();
}

void VirtualMachine::subtask_end(Subtask* subtask)
{
    if (subtask == nullptr || subtasks == nullptr)
        return;
    // Searches by the object, not by task id, and returns right after the delete because e is gone
    // then.
    for (NVElem* e = subtasks->head(); e != nullptr; e = e->next()) {
        if (e->getobject() == subtask) {
            delete e;
            return;
        }
    }
}

void VirtualMachine::change_state(s32 state)
{
    // Entries are dropped before their subtasks end: an ending may end the
    // task and remove its other entries from this map.
    bool again = true;
    while (again && subtasks != nullptr) {
        again = false;
        for (NVElem* e = subtasks->head(); e != nullptr; e = e->next()) {
            Subtask* st = static_cast<Subtask*>(e->getobject());
            s32 flag = st->get_custom_flag(IOPSTATE_FLAG);
            // On state 4, for example, an entry with flag 9 completes; one with 10 waits on for
            // state 2, and one with 5 stays because its start has not been requested yet.
            if (!((flag == VM_START_REQUESTED && state == VM_ONLINE) || (flag == VM_STOP_REQUESTED && state == VM_OFFLINE)))
                continue;
            delete e;
            if (Task* task = st->get_task())
                task->add_progress_message("Virtual machine <b>%s</b> %sed successfully",
                                           vm_name() != nullptr ? vm_name() : "",
                                           st->get_type() != nullptr ? st->get_type() : "");
            st->completed();
            again = true;
            // The walk starts over after each hit, since completed() may have removed the entry
            // that came next. It ends with a pass that finds none; a hit has its entry deleted, so
            // the same one is not completed twice.
            break;
        }
    }
    if (state != get_state()) {
        if (state == VM_ONLINE)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50711, "Marking the virtual machine %s as online", m_name);
        else if (state == VM_OFFLINE)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50712, "Marking the virtual machine %s offline", m_name);
    }
    // Set after the subtasks have ended, so code reached through completed() still reads the old
    // state from get_state().
    set_state(state);
    Cluster* c = host != nullptr ? host->get_cluster() : nullptr;
    if (state != VM_OFFLINE || c == nullptr)
        return;
    NVList groups(false, false);
    c->get_all_sgs(groups);
    for (NVElem* e = groups.head(); e != nullptr; e = e->next()) {
        // The list is used for its names only, and each is looked up again; a group that is gone
        // or already offline is passed over.
        ServiceGroup* sg = ServiceGroup::find(e->name());
        if (sg == nullptr || sg->get_state() == SERVICE_GROUP_STATE_OFFLINE)
            continue;
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50713, "Marking the service group %s offline, because virtual machine %s is offline",
                sg->name(), m_name);
        sg->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    }
}

// ---- operations -------------------------------------------------------------------

const char* VirtualMachine::process_operation(ZEBOperation* op, bool is_cli_op)
{
    if (op == nullptr)
        return nullptr;
    // The acknowledgement comes before the type is looked at, so any type gets one; afterwards
    // only the update is carried out and others give null.
    if (!is_cli_op)
        return ack_reply("VirtualMachine");
    const char* op_type = op->get_operation_type();
    if (op_type != nullptr && std::strcmp(op_type, argname(ARG_UPDATE)) == 0)
        return update(op->get_objects());
    return nullptr;
}

const char* VirtualMachine::update(VList* objects)
{
    TAQErrorMsg msg;
    if (objects == nullptr) {
        msg.format_err_msg(LOG_CATEGORY, 50065, "No updates found");
        return msg.to_response_JSON(false);
    }
    for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
        NVList* rec = v->vtype() == VTYPE_NVLIST ? v->getnvlist() : nullptr;
        const char* id = rec != nullptr ? text_member(rec, "ObjectName") : nullptr;
        VirtualMachine* vm = find(id);
        NVElem* attrs = rec != nullptr ? rec->inquire("Attributes", false) : nullptr;
        if (vm == nullptr || attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        // The state is kept back until all entries are read, so the group count is in place first,
        // whatever the order of the entries. If a state comes twice, the last one counts.
        bool has_state = false;
        s32 new_state = 0;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            NVList* entry = a->vtype() == VTYPE_NVLIST ? a->getnvlist() : nullptr;
            const char* name = entry != nullptr ? text_member(entry, "AttributeName") : nullptr;
            NVElem* value = entry != nullptr ? entry->inquire("Value", false) : nullptr;
            if (name == nullptr || value == nullptr || value->vtype() != VTYPE_S32)
                continue;
            if (std::strcmp(name, "VMState") == 0) {
                has_state = true;
                new_state = value->gets32();
            } else if (std::strcmp(name, "OnlineSGCount") == 0) {
                vm->set_online_sg_count(value->gets32());
                ZEB_DBG(DBG_POLICY, "Updating online service group count %d for the virtual machine %s",
                        value->gets32(), vm->name());
            }
        }
        if (has_state) {
            vm->change_state(new_state);
            // Called after change_state(), so waiting tasks are tried with the machine already
            // marked offline.
            if (new_state == VM_OFFLINE)
                vm->try_initiate_inprogress_tasks();
        }
    }
    msg.format_success_msg(LOG_CATEGORY, 50066, "Update successful");
    return msg.to_response_JSON(false);
}
