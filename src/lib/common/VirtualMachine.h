// A virtual machine that hosts a cluster's node, started and stopped with
// the service groups that run in it.
#pragma once
#include "BusinessObject.h"

class HashTable;
class Host;
class ServiceGroup;
class Subtask;

class VirtualMachine : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_VIRTUAL_MACHINE)

    explicit VirtualMachine(const char* id);
    ~VirtualMachine() override;

    const char* object_label() override;

    static void init();
    static void destroy();
    static VirtualMachine* find(const char* id);
    static VirtualMachine* create(const char* id, bool& exists);
    static VirtualMachine* create(const char* id, const char* name, const char* plat, const char* type,
                                  const char* admin_url, bool& exists);
    // A "VirtualMachines" element of a snapshot: none unless "Id", "Type",
    // "Platform" and "Name" are there.
    static VirtualMachine* create_from_json_data(NVList* element, bool& exists);
    static void remove_deleted_vms();
    static VList* get_vms() { return vms; }

    Host* set_host(Host* host);
    Host* get_host() const { return host; }
    const char* id() const;
    const char* vm_name() const;
    // "Platform": the tier type of the machine's commands.
    const char* get_platform() const;
    s32 get_state() const;
    void change_state(s32 state);
    bool add_planned_subtask(Subtask* subtask);
    s32 initiate_start(ServiceGroup* group, const char* task_id);
    void initiate_stop(ServiceGroup* group, const char* task_id);
    void ignore_operation(const char* task_id, const char* text);
    void initiate_status_request(ServiceGroup* group);
    void set_online_sg_count(s32 count);
    void subtask_end(Subtask* subtask);

private:
    VElem* this_in_vms;
    Host* host;
    NVList* planned_subtasks;

    static HashTable* vms_table;
    static VList* vms;
};
