/*
 * Keeps the registry of hosts, in a table for look-ups by id and a list for walking, and ties each
 * host to its virtual machine. create returns the known host of an id or builds and registers a
 * new one; remove undoes both entries and the machine's pointer. init must come first: without the
 * table, create and find return null.
 */
#include "Host.h"

#include "HashTable.h"
#include "VirtualMachine.h"
#include "taqstring.h"

HashTable* Host::hosts_table = nullptr;
VList* Host::hosts = nullptr;

Host::Host(const char* id, const char* name, const char* vmid) : m_hosts_entry(nullptr), clus(nullptr)
{
    // A null argument leaves its field an empty string, which the destructor's test of m_vmid
    // relies on.
    m_id[0] = m_name[0] = m_vmid[0] = '\0';
    if (id != nullptr) {
        taqstrlcpy(m_id, id, sizeof m_id);
        set_attribute("HostID", bo_strdup(m_id), false);
    }
    if (name != nullptr) {
        taqstrlcpy(m_name, name, sizeof m_name);
        set_attribute("NodeName", bo_strdup(m_name), false);
    }
    if (vmid != nullptr) {
        taqstrlcpy(m_vmid, vmid, sizeof m_vmid);
        set_attribute("VirtualMachineID", bo_strdup(m_vmid), false);
        if (VirtualMachine* vm = VirtualMachine::find(vmid))
            vm->set_host(this);
    }
}

Host::~Host()
{
    // The machine outlives its host records (each snapshot rebuilds them);
    // it must not keep a pointer to this one.
    if (m_vmid[0] != '\0')
        if (VirtualMachine* vm = VirtualMachine::find(m_vmid))
            if (vm->get_host() == this)
                vm->set_host(nullptr);
    // destroy depends on this: its loop ends only because each removal takes the head off the
    // list.
    if (m_hosts_entry != nullptr)
        delete m_hosts_entry;
}

const char* Host::object_label() { return "Host"; }

void Host::init()
{
    if (hosts_table != nullptr)
        return;
    hosts_table = new HashTable();
    hosts_table->init("ZEB_Host_Hash", 113, ht_func);
    hosts = new VList();
}

void Host::destroy()
{
    // Hosts go before the table and list are deleted, as remove still works on both.
    while (hosts != nullptr && hosts->head() != nullptr) {
        Host* h = static_cast<Host*>(hosts->head()->getobject());
        remove(h);
    }
    delete hosts_table;
    hosts_table = nullptr;
    delete hosts;
    hosts = nullptr;
}

Host* Host::find(const char* id)
{
    if (id == nullptr || hosts_table == nullptr)
        return nullptr;
    NVElem* e = hosts_table->inquire(id);
    return e != nullptr ? static_cast<Host*>(e->getobject()) : nullptr;
}

// On a refused id or name, exists is left unwritten. A known id returns its host with the name and
// machine it was built with; only the stale mark is cleared.
Host* Host::create(const char* id, const char* name, const char* vmid, bool& exists)
{
    if (id == nullptr || *id == '\0' || name == nullptr || *name == '\0' || hosts_table == nullptr)
        return nullptr;
    Host* h = find(id);
    exists = h != nullptr;
    if (h == nullptr) {
        h = new Host(id, name, vmid);
        hosts_table->append(h->id(), h, (s8)1, nullptr);
        h->m_hosts_entry = hosts->append(h, (s8)1);
    }
    h->set_stale(false);
    return h;
}

bool Host::remove(Host*& h)
{
    if (h == nullptr)
        return false;
    // The list entry shows that the host was registered; one built outside create must not drop
    // another host's table entry of the same id. The key lies inside the host, so this precedes
    // the delete.
    if (hosts_table != nullptr && h->m_hosts_entry != nullptr)
        hosts_table->remove(h->id());
    delete h;
    h = nullptr;
    return true;
}
