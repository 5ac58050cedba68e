// A directed link from a parent service group (which needs) to a child
// group, carrying the fault policy applied when the child faults or recovers.
#pragma once
#include "BusinessObject.h"

class FaultPolicy;
class HashTable;
class ServiceGroup;
class SnapshotMembers;

// The groups that the elements of one pass over a snapshot's links name,
// kept while no group goes: a group the previous element named (a chain of
// links names each middle group twice) is had without a registry look-up.
class LinkEnds {
public:
    ServiceGroup* find(const char* fq_name);
    // A group the next element names, looked up ahead of it.
    void expect(ServiceGroup* group);

private:
    ServiceGroup* recent[3] = {nullptr, nullptr, nullptr};
};

class Dependency : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_DEPENDENCY)
    // Room for the link's name behind the link, in the same block.
    static void* operator new(size_t sz, size_t name_room) { return zeb_mem.get(0, sz + name_room, MEM_DEPENDENCY); }

    Dependency(ServiceGroup* parent, ServiceGroup* child);
    ~Dependency() override;

    s32 collect_rt_attrs(NVList* list) override;
    const char* object_label() override;

    ServiceGroup* parent() const { return groups[0]; }
    ServiceGroup* child() const { return groups[1]; }
    const char* name() const;
    // The stored attributes, as the views list them.
    NVList* attributes() const { return attribute_list; }
    FaultPolicy* get_fault_policy() const { return fault_policy; }
    FaultPolicy* set_fault_policy(FaultPolicy* policy);

    static void init();
    static void destroy();
    static Dependency* find(const char* name);
    static Dependency* find(const char* parent_fq_name, const char* child_fq_name);
    // The link an element of a group's parents or children holds, or none.
    static Dependency* held_by(NVElem* e);
    // Look-ups by name made so far (tests count with it).
    static u64 lookups() { return lookup_count; }
    // The name of the link from parent to child written into out (room
    // bytes); false when it does not fit.
    static bool write_name(char* out, size_t room, const char* parent_fq_name, const char* child_fq_name);
    static const char* get_dependency_type(const char* parent_fq_name, const char* child_fq_name);
    static Dependency* link_service_groups(ServiceGroup* parent, ServiceGroup* child, bool& exists);
    static bool unlink_service_groups(ServiceGroup* parent, ServiceGroup* child);
    static bool remove(Dependency*& link);
    static Dependency* create_from_json_data(NVList* element, bool& exists, bool create_new,
                                             LinkEnds* ends = nullptr);
    static void remove_deleted_dependencies();
    static VList* get_dependencies() { return dependencies; }

    // Events of one end, forwarded to the other end or to the policy.
    void child_faulted();
    void child_recovered();
    void parent_faulted() {}
    void parent_recovered() {}
    void child_unprobed();
    void child_first_probed(s32 state);
    void child_online_completed(s32 prev);
    void child_offline_completed(s32 prev);
    void child_partial_completed(s32 prev);
    void parent_unprobed();
    void parent_first_probed(s32 state);
    void parent_online_completed(s32 prev);
    void parent_offline_completed(s32 prev);
    void parent_partial_completed(s32 prev);

private:
    // The snapshot's "ParentSG" and "ChildSG" members become the link's own
    // (none: the names are written from the groups). known_absent: the
    // caller has shown that the table holds no link of the new link's name,
    // which the table then borrows.
    static Dependency* make_link(ServiceGroup* parent, ServiceGroup* child, SnapshotMembers* members,
                                 bool known_absent);
    void align_service_groups();

    VElem* this_in_dependencies;
    FaultPolicy* fault_policy;
    ServiceGroup* groups[2];

    static HashTable* dependencies_table;
    static VList* dependencies;
    static u64 lookup_count;
};
