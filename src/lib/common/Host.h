// One node of a cluster as a snapshot describes it.
#pragma once
#include "BusinessObject.h"

class Cluster;
class HashTable;

// Three fields of 4096 characters make each object larger than 12 KB, which matters for stack use
// and large snapshots.
class Host : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_VIRTUAL_MACHINE)

    static const size_t FIELD_SIZE = 4096;

    // Building a host directly sets its machine's back pointer but does not register it; create
    // does that.
    Host(const char* id, const char* name, const char* vmid);
    ~Host() override;

    const char* object_label() override;

    const char* id() const { return m_id; }
    const char* name() const { return m_name; }
    const char* vmid() const { return m_vmid; }
    Cluster* get_cluster() const { return clus; }
    void set_cluster(Cluster* cluster) { clus = cluster; }

    static void init();
    static void destroy();
    static Host* find(const char* id);
    static Host* create(const char* id, const char* name, const char* vmid, bool& exists);
    static bool remove(Host*& h);
    static VList* get_hosts() { return hosts; }

private:
    char m_id[FIELD_SIZE];
    char m_name[FIELD_SIZE];
    char m_vmid[FIELD_SIZE];
    // Null until create registers the host; the destructor deletes it.
    VElem* m_hosts_entry;
    // Borrowed: the destructor leaves the cluster alone.
    Cluster* clus;

    static HashTable* hosts_table;
    static VList* hosts;
};
