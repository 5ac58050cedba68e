// A virtual machine that runs a cluster's node: started before the service
// groups in it go online and stopped after they went offline, through the
// tier command script; its state comes back as "-update" operations.
#pragma once
#include "BusinessObject.h"

class HashTable;
class Host;
class ServiceGroup;
class Subtask;
class ZEBOperation;

class VirtualMachine : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_VIRTUAL_MACHINE)

    VirtualMachine(const char* id, const char* name, const char* plat, const char* type, const char* adminurl);
    ~VirtualMachine() override;

    s32 collect_rt_attrs(NVList* rt_attrs_list) override;
    const char* object_label() override;

    // Registry.
    static void init();
    static void destroy();
    static VirtualMachine* find(const char* id);
    static VList* get_vms() { return vms; }
    static VirtualMachine* create(const char* id, const char* name, const char* plat, const char* type,
                                  const char* admin_url, bool& exists);
    static VirtualMachine* create_from_json_data(NVList* element, bool& exists);
    static bool remove(VirtualMachine*& vm);
    static void remove_all_vms();
    static void remove_deleted_vms();

    // Operations of ObjectType "VirtualMachine" (new texts).
    static const char* process_operation(ZEBOperation* op, bool is_cli_op);
    static const char* update(VList* objects);

    // Accessors.
    const char* id() const { return m_id; }
    const char* name() const { return m_name; }
    const char* plat() const { return m_plat; }
    const char* type() const { return m_type; }
    const char* vm_name() const;
    void set_name(const char* name);
    s32 get_state() const;
    void set_state(s32 state);
    void set_online_sg_count(s32 count);
    void set_status(u32 status) { m_status = status; }
    Host* get_host() const { return host; }
    Host* set_host(Host* h)
    {
        host = h;
        return h;
    }
    bool try_initiate_inprogress_tasks();

    // Machine subtasks and operations.
    bool add_planned_subtask(Subtask* subtask);
    s32 initiate_start(ServiceGroup* sg, const char* taskId);
    s32 initiate_stop(ServiceGroup* sg, const char* taskId);
    s32 initiate_status_request(ServiceGroup* sg);
    void ignore_operation(const char* taskId, const char* msg);
    void subtask_end(Subtask* subtask);
    void change_state(s32 state);

private:
    s32 initiate_operation(const char* operation, ServiceGroup* sg, Subtask* subtask);
    // The planned subtask of the task; none when there is none.
    Subtask* subtask_of_task(const char* taskId) const;
    void drop_subtask(const char* taskId);

    char m_id[4096];
    char m_name[4096];
    char m_plat[4096];
    char m_type[4096];
    char m_adminurl[4096];
    u32 m_status;
    VElem* m_vms_entry;
    Host* host;
    NVList* subtasks;

    static HashTable* vms_table;
    static VList* vms;
};
