// Virtual machines: a registry, their state and recorded start/stop requests.
#include "Doubles.h"
#include "HashTable.h"
#include "ServiceGroup.h"
#include "VirtualMachine.h"

// Keeps machines in two static containers, a hash table keyed by id and a list, and holds their
// properties as attributes. init() has to run first: until then find() and both create() forms
// return null. A machine enters both containers in the two-argument create(), and destroy() and
// remove_deleted_vms() take it out of both before the object is gone. The operations on a machine
// start nothing; they append a record to zebdouble::rec().calls, where a test can read it back.
HashTable* VirtualMachine::vms_table = nullptr;
VList* VirtualMachine::vms = nullptr;

VirtualMachine::VirtualMachine(const char* id) : this_in_vms(nullptr), host(nullptr), planned_subtasks(nullptr)
{
    set_attribute("Id", bo_strdup(id), false);
}

// Deleting the list element here is what takes a deleted machine off vms; destroy() relies on it,
// as its loop ends only when the head becomes null.
VirtualMachine::~VirtualMachine() { delete this_in_vms; }

const char* VirtualMachine::object_label() { return "vm"; }

void VirtualMachine::init()
{
    if (vms_table != nullptr)
        return;
    vms_table = new HashTable();
    vms_table->init("ZEB_VirtualMachine_Hash", 113, ht_func);
    vms = new VList();
}

void VirtualMachine::destroy()
{
    while (vms != nullptr && vms->head() != nullptr) {
        VirtualMachine* vm = static_cast<VirtualMachine*>(vms->head()->getobject());
        // Must come before the delete, because the key is read from the machine's own attributes.
        vms_table->remove(vm->id());
        delete vm;
    }
    delete vms_table;
    vms_table = nullptr;
    delete vms;
    vms = nullptr;
}

VirtualMachine* VirtualMachine::find(const char* id)
{
    if (id == nullptr || vms_table == nullptr)
        return nullptr;
    NVElem* e = vms_table->inquire(id);
    return e != nullptr ? static_cast<VirtualMachine*>(e->getobject()) : nullptr;
}

// On a null id or before init() the result is null and exists is left untouched, so callers must
// test the pointer first.
VirtualMachine* VirtualMachine::create(const char* id, bool& exists)
{
    if (id == nullptr || vms_table == nullptr)
        return nullptr;
    VirtualMachine* vm = find(id);
    exists = vm != nullptr;
    if (vm == nullptr) {
        vm = new VirtualMachine(id);
        // The key passed is the machine's own Id, not the caller's pointer.
        vms_table->append(vm->id(), vm, (s8)1, nullptr);
        vm->this_in_vms = vms->append(vm, (s8)1);
    }
    return vm;
}

VirtualMachine* VirtualMachine::create(const char* id, const char* name, const char* plat, const char* type,
                                       const char* admin_url, bool& exists)
{
    VirtualMachine* vm = create(id, exists);
    if (vm == nullptr)
        return vm;
    // Done before the early return, so a known machine that is reported again survives the next
    // remove_deleted_vms(). Its other attributes stay as they were.
    vm->set_stale(false);
    if (exists)
        return vm;
    const char* values[][2] = {{"Name", name}, {"VMName", name}, {"Platform", plat}, {"Type", type}, {"AdminURL", admin_url}};
    for (auto& v : values)
        if (v[1] != nullptr)
            vm->set_attribute(v[0], bo_strdup(v[1]), false);
    return vm;
}

VirtualMachine* VirtualMachine::create_from_json_data(NVList* element, bool& exists)
{
    const char* v[5] = {};
    const char* names[5] = {"Id", "Name", "Platform", "Type", "AdminURL"};
    for (int i = 0; i < 5 && element != nullptr; i++) {
        NVElem* e = element->inquire(names[i], false);
        v[i] = e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
    }
    // Stops at index 3: Id, Name, Platform and Type must be present and not empty, while AdminURL
    // may be missing. A null element leaves all five null and fails here too.
    for (int i = 0; i < 4; i++)
        if (v[i] == nullptr || *v[i] == '\0')
            return nullptr;
    return create(v[0], v[1], v[2], v[3], v[4], exists);
}

// Mark and sweep: a pass deletes the machines still stale from the pass before and marks the rest
// stale. A machine that create() does not refresh between two passes is deleted by the second.
void VirtualMachine::remove_deleted_vms()
{
    for (VElem* e = vms != nullptr ? vms->head() : nullptr; e != nullptr;) {
        // Read before the delete, which frees e along with its machine.
        VElem* next = e->next();
        VirtualMachine* vm = static_cast<VirtualMachine*>(e->getobject());
        if (vm->is_stale()) {
            vms_table->remove(vm->id());
            delete vm;
        } else {
            vm->set_stale(true);
        }
        e = next;
    }
}

Host* VirtualMachine::set_host(Host* h)
{
    host = h;
    return h;
}

const char* VirtualMachine::id() const { return get_str_attribute("Id"); }
const char* VirtualMachine::vm_name() const { return get_str_attribute("VMName"); }
const char* VirtualMachine::get_platform() const { return get_str_attribute("Platform"); }

s32 VirtualMachine::get_state() const { return get_s32_attribute("VMState", 1); }

void VirtualMachine::change_state(s32 state) { set_attribute("VMState", state); }

bool VirtualMachine::add_planned_subtask(Subtask* subtask) { return subtask != nullptr; }

s32 VirtualMachine::initiate_start(ServiceGroup* group, const char* task_id)
{
    zebdouble::rec().calls.push_back({"vm_start", group != nullptr ? group->name() : "", task_id != nullptr ? task_id : ""});
    return 1;
}

void VirtualMachine::initiate_stop(ServiceGroup* group, const char* task_id)
{
    zebdouble::rec().calls.push_back({"vm_stop", group != nullptr ? group->name() : "", task_id != nullptr ? task_id : ""});
}

// The task id takes the second field here, where start and stop records hold the group name.
void VirtualMachine::ignore_operation(const char* task_id, const char* text)
{
    zebdouble::rec().calls.push_back({"vm_ignore", task_id != nullptr ? task_id : "", text != nullptr ? text : ""});
}

void VirtualMachine::initiate_status_request(ServiceGroup* group)
{
    zebdouble::rec().calls.push_back({"vm_status_request", id() != nullptr ? id() : "", group != nullptr ? group->name() : ""});
}
void VirtualMachine::set_online_sg_count(s32 count) { set_attribute("OnlineSGCount", count); }
void VirtualMachine::subtask_end(Subtask*) {}
