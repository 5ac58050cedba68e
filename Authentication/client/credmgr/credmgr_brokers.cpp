// The domain broker map ("DomainMaps\<type>\<name>", in the layout of the
// broker database) and the port-exchange settings per broker
// ("BrokerTRELConfig[\<key>]") below the credential manager's section.
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_dbm.h"
#include "at_memory.h"
#include "atconfig.h"
#include "credmgr.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

namespace {

// Records the error and hands the same status back, so that a guard can log and leave in one
// return statement.
int fail(int func, int status, const char* text)
{
    CM_ERROR(func, status, text);
    return status;
}

// Section handles released when the scope ends.
class Sections {
public:
    // Keeps only the pointer, so the configuration must outlive this object.
    explicit Sections(atconfig_t* cfg) : cfg_(cfg) {}
    ~Sections()
    {
        // Runs backwards so that a child section is released before the parent it was opened from:
        // handles added as root, section, maps go as maps, section, root. Slots that are still
        // null were never filled and are skipped.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            if (*it)
                atconfig_release_section(cfg_, &*it);
    }
    // Hands out an empty slot to be used as the output argument of an open call. The slot is
    // registered before the open, so whatever the call stores there is released on each way out of
    // the scope. The address is valid only as long as this object lives.
    atconfig_handle_t* add()
    {
        held_.push_back(nullptr);
        return &held_.back();
    }

private:
    atconfig_t* cfg_;
    std::deque<atconfig_handle_t> held_;   // addresses stay put as it grows
};

// Opens a path relative to base, which may span several levels joined by backslashes, as
// CREDMGR_SECTION does. With create set to 0 a missing section is an error; the add operation
// passes 1 to have it made. The temporary string is released whether or not the open succeeds.
int open_path(atconfig_t* cfg, atconfig_handle_t* base, const std::string& path, int create, atconfig_handle_t* out)
{
    at_string_t p{nullptr, 0};
    int rc = at_strinit(&p, path.c_str());
    if (rc == AT_OK)
        rc = atconfig_get_section(cfg, base, &p, create, out);
    at_strfini(&p);
    return rc;
}

// The manager's section of the local configuration, never created here.
int credmgr_section(atconfig_t* cfg, Sections& held, atconfig_handle_t** out)
{
    // The root handle is kept in held too, because the manager's section is opened from it. If the
    // root can't be had, *out is left as the caller set it.
    atconfig_handle_t* root = held.add();
    int rc = atconfig_get_rootsection(cfg, root);
    if (rc != AT_OK)
        return rc;
    *out = held.add();
    return open_path(cfg, root, CREDMGR_SECTION, 0, *out);
}

// The order of the tests matters, as each pointer is checked before it is followed. The type and
// name need only be non-null, whereas a host of "" is refused. The port is not examined.
bool entry_valid(const zelkat_domain_broker_entry_t* e)
{
    return e && e->domain && e->domain->domaintype && e->domain->domainname && e->broker && e->broker->host &&
           *e->broker->host;
}

// Everything is chained to the entry, so a single at_free on it releases the domain, the broker
// and the three strings. The strings have to be the entry's own, since append_domain frees the
// broker array they come from while the entry lives on in the list.
zelkat_domain_broker_entry_t* make_entry(const char* type, const char* name, const char* host, int port)
{
    auto* e = static_cast<zelkat_domain_broker_entry_t*>(at_calloc(sizeof(zelkat_domain_broker_entry_t), nullptr));
    if (!e) {
        CM_ERROR(24, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_domain_broker_entry_t");
        return nullptr;
    }
    e->domain = static_cast<zelkat_domaininfo_t*>(at_chain_alloc(e, sizeof(zelkat_domaininfo_t)));
    e->broker = static_cast<zelkat_brokerinfo_t*>(at_chain_alloc(e, sizeof(zelkat_brokerinfo_t)));
    // The string allocator takes the address of a void pointer to the chain's head, so a separate
    // variable of that type is needed; e itself has another type.
    void* holder = e;
    if (!e->domain || !e->broker || !(e->domain->domaintype = at_chain_alloc_string_val(&holder, type)) ||
        !(e->domain->domainname = at_chain_alloc_string_val(&holder, name)) ||
        !(e->broker->host = at_chain_alloc_string_val(&holder, host))) {
        // Whichever parts were already chained go with the head, so no step needs its own cleanup.
        at_free(e);
        CM_ERROR(24, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_domaininfo_t or zelkat_brokerinfo_t");
        return nullptr;
    }
    e->broker->port = port;
    return e;
}

// Empties the vector but does not free it, because the vector already belongs to the caller of the
// listing.
void free_entries(at_vector_t* list)
{
    while (at_vector_size(list) > 0)
        at_free(at_vector_pop(list));
}

// The brokers of one domain section appended to the list; a domain whose
// broker data yields no broker is left out.
int append_domain(atconfig_t* cfg, atconfig_handle_t* nsec, const char* type, const char* name, int flag,
                  at_vector_t* list)
{
    zelkat_brokerinfo_t* brokers = nullptr;
    int count = 0;
    // A read failure, a null array and a count of 0 are treated alike: the domain is skipped with
    // AT_OK so that the remaining domains are still listed.
    if (at_dbm_get_entries(flag, cfg, nsec, &brokers, &count) != AT_OK || !brokers || count <= 0) {
        // Empties the thread's OpenSSL error queue, so that a failure tolerated here doesn't later
        // look like the cause of another one.
        ERR_clear_error();
        at_free(brokers);
        return AT_OK;
    }
    int rc = AT_OK;
    // Stops at the first failure and leaves the entries pushed so far in the list. With three
    // brokers of which the second has an empty host, the first entry stays, the third is never
    // reached, and the outermost caller frees the first.
    for (int i = 0; i < count && rc == AT_OK; ++i) {
        if (!type || !*type || !name || !*name || !brokers[i].host || !*brokers[i].host) {
            rc = fail(24, ZELKAT_ERR_INVALIDARG, "entries or dtype or dname or host invalid");
            break;
        }
        zelkat_domain_broker_entry_t* e = make_entry(type, name, brokers[i].host, brokers[i].port);
        // make_entry has already logged the failure, so only the status is set.
        if (!e)
            rc = ZELKAT_ERR_NOMEM;
        else if (at_vector_push(list, e) != AT_OK) {
            // The list did not take the entry, so free_entries would never see it.
            at_free(e);
            rc = fail(24, ZELKAT_ERR_NOMEM, "Unable to add entry to STACK because of memory issue");
        }
    }
    at_free(brokers);
    return rc;
}

// Every child section of h, by name, in the configuration's order.
int children(atconfig_t* cfg, atconfig_handle_t* h, std::vector<std::string>* names)
{
    at_string_t name{nullptr, 0};
    // The first call passes 0 to start the enumeration and later ones pass 1 to continue it. Any
    // result other than AT_OK ends the loop, so running out of sections and a real failure look
    // the same, and the names gathered until then are kept.
    for (int cont = 0; atconfig_enumerate_sections(cfg, h, cont, &name) == AT_OK; cont = 1)
        names->push_back(name.data ? name.data : "");
    at_strfini(&name);
    // The loop normally ends with a failing call, whose error must not linger in the queue.
    ERR_clear_error();
    return AT_OK;
}

// Walks two levels, domain types and then domain names. Two types with two names each and one
// broker per name give four entries. On an error the list keeps what was added, and the caller
// clears it.
int list_entries(atconfig_t* cfg, atconfig_handle_t* section, int flag, at_vector_t* list)
{
    Sections held(cfg);
    atconfig_handle_t* maps = held.add();
    int rc = open_path(cfg, section, "DomainMaps", 0, maps);
    if (rc != AT_OK)
        return rc;
    std::vector<std::string> types;
    children(cfg, maps, &types);
    for (const std::string& t : types) {
        // Each type and each name gets its own holder, so handles are released at the end of every
        // pass and don't pile up with the size of the map.
        Sections inner(cfg);
        atconfig_handle_t* tsec = inner.add();
        if ((rc = open_path(cfg, maps, t, 0, tsec)) != AT_OK)
            return rc;
        std::vector<std::string> names;
        children(cfg, tsec, &names);
        for (const std::string& n : names) {
            Sections one(cfg);
            atconfig_handle_t* nsec = one.add();
            if ((rc = open_path(cfg, tsec, n, 0, nsec)) != AT_OK ||
                (rc = append_domain(cfg, nsec, t.c_str(), n.c_str(), flag, list)) != AT_OK)
                return rc;
        }
    }
    return AT_OK;
}

} // namespace

extern "C" {

int credmgr_get_domain_broker_entries(zelkat_credmgr_t* cm, at_vector_t** list, int flag)
{
    if (!credmgr_is_valid(cm))
        return fail(25, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!list)
        return fail(25, ZELKAT_ERR_INVALIDARG, "Invalid entries");
    *list = nullptr;
    if (at_vector_new(list) != AT_OK)
        return fail(25, ZELKAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    Sections held(cm->local_config);
    atconfig_handle_t* section = nullptr;
    int rc = credmgr_section(cm->local_config, held, &section);
    if (rc != AT_OK) {
        // With flag -1 a profile without the manager's section counts as having no entries: the
        // caller gets AT_OK and the empty vector made above. With any other flag the same
        // situation is an error.
        if (flag == -1) {
            ERR_clear_error();
            return AT_OK;
        }
        return fail(25, ZELKAT_ERR_INVALIDARG, "get_credmgr_section failed and is_global is set to false");
    }
    rc = list_entries(cm->local_config, section, flag, *list);
    if (rc != AT_OK) {
        // A listing is complete or empty: entries collected before the failure are dropped, so no
        // caller mistakes a partial map for the whole.
        free_entries(*list);
        CM_ERROR(25, rc, "get_domain_broker_entries");
    }
    return rc;
}

// Creates the map, type and name sections as needed, then hands the broker to the database layer.
// Sections created before a later step fails are left in place.
int credmgr_add_domain_broker_entry(zelkat_credmgr_t* cm, const zelkat_domain_broker_entry_t* e, int flag)
{
    if (!credmgr_is_valid(cm))
        return fail(22, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!entry_valid(e))
        return fail(22, ZELKAT_ERR_INVALIDARG, "Invalid entry");
    atconfig_t* cfg = cm->local_config;
    Sections held(cfg);
    atconfig_handle_t* section = nullptr;
    // Each is set only when its step is reached, inside the call that opens it. The rc tests
    // guarantee that a step never uses a parent that failed to open.
    atconfig_handle_t *maps = nullptr, *tsec = nullptr, *nsec = nullptr;
    int rc = credmgr_section(cfg, held, &section);
    if (rc == AT_OK)
        rc = open_path(cfg, section, "DomainMaps", 1, maps = held.add());
    if (rc == AT_OK)
        rc = open_path(cfg, maps, e->domain->domaintype, 1, tsec = held.add());
    if (rc == AT_OK)
        rc = open_path(cfg, tsec, e->domain->domainname, 1, nsec = held.add());
    if (rc == AT_OK)
        rc = at_dbm_add_entry(flag, cfg, nsec, e->broker);
    if (rc != AT_OK)
        CM_ERROR(22, rc, "add_domain_broker_entry");
    return rc;
}

int credmgr_delete_domain_broker_entry(zelkat_credmgr_t* cm, const zelkat_domain_broker_entry_t* e, int flag)
{
    if (!credmgr_is_valid(cm))
        return fail(23, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!entry_valid(e))
        return fail(23, ZELKAT_ERR_INVALIDARG, "Invalid entry");
    atconfig_t* cfg = cm->local_config;
    Sections held(cfg);
    atconfig_handle_t* section = nullptr;
    int rc = credmgr_section(cfg, held, &section);
    if (rc != AT_OK)
        return rc;
    atconfig_handle_t* tsec = held.add();
    atconfig_handle_t* nsec = held.add();
    // The type section is opened separately from the name because its handle is needed again
    // below, to remove the name from it. A failure to open either is reported as CM_E_NOT_FOUND,
    // whatever its cause.
    if (open_path(cfg, section, std::string("DomainMaps\\") + e->domain->domaintype, 0, tsec) != AT_OK ||
        open_path(cfg, tsec, e->domain->domainname, 0, nsec) != AT_OK) {
        ERR_clear_error();
        return fail(23, CM_E_NOT_FOUND, "Unable to find the specified domain type entry in the domain broker maps");
    }
    rc = at_dbm_delete_entry(flag, cfg, nsec, e->broker);
    // Not treated as a failure: this status means the domain's section should go as well. The
    // handle on that section is released before the section is removed through its parent, and rc
    // then takes the result of the removal. The type section stays, even if this was its last
    // domain.
    if (rc == CM_E_LAST_BROKER) {
        ERR_clear_error();
        atconfig_release_section(cfg, nsec);
        at_string_t name{nullptr, 0};
        at_strinit(&name, e->domain->domainname);
        rc = atconfig_remove_section(cfg, tsec, &name, 1);
        at_strfini(&name);
    }
    if (rc != AT_OK)
        CM_ERROR(23, rc, "delete_domain_broker_entry");
    return rc;
}

int credmgr_get_brokerinfo(zelkat_credmgr_t* cm, const zelkat_domaininfo_t* domain, zelkat_brokerinfo_t** out,
                           int* count)
{
    if (!credmgr_is_valid(cm))
        return fail(29, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!domain || !domain->domaintype || !domain->domainname || !out)
        return fail(29, ZELKAT_ERR_INVALIDARG, "Invalid domaininfo or brokerinfo");
    int rc = at_dbm_get_brokers_per_domain(0, cm->local_config, domain, out, count);
    // Only "not found" leads on to the global configuration, which is searched with 1 as first
    // argument instead of 0. Any other local error is returned at once, so a broken local map is
    // not masked by global data.
    if (rc == CM_E_NOT_FOUND && cm->global_config) {
        ERR_clear_error();
        rc = at_dbm_get_brokers_per_domain(1, cm->global_config, domain, out, count);
    }
    if (rc != AT_OK)
        CM_ERROR(29, rc, "get_brokerinfo");
    return rc;
}

int credmgr_get_broker_TREL_info(zelkat_credmgr_t* cm, const at_string_t* key, int, int* port,
                                 at_string_t* service_id)
{
    if (!credmgr_is_valid(cm))
        return fail(26, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!port || !service_id)
        return fail(26, ZELKAT_ERR_INVALIDARG, "port_number or service_id is NULL");
    *port = 0;
    // Both outputs are reset before the first read, so an early failure can't leave values from a
    // previous call.
    at_strfini(service_id);
    atconfig_t* cfg = cm->local_config;
    if (!cfg)
        return fail(26, ZELKAT_ERR_INVALIDARG, "Config is NULL");
    Sections held(cfg);
    atconfig_handle_t* section = nullptr;
    int rc = credmgr_section(cfg, held, &section);
    if (rc != AT_OK)
        return rc;
    // A key of "b1" gives "BrokerTRELConfig\b1", while a null or empty key reads the values
    // directly under BrokerTRELConfig. The length is only tested for zero; the text is taken up to
    // its terminating null.
    std::string path = "BrokerTRELConfig";
    if (key && key->data && key->length)
        path += std::string("\\") + key->data;
    atconfig_handle_t* trel = held.add();
    at_string_t sid{nullptr, 0}, pname{nullptr, 0};
    // The chain stops at the first failure with rc holding its status. The service id is read
    // before the port, so a missing id also leaves the port at 0.
    if ((rc = open_path(cfg, section, path, 0, trel)) == AT_OK && (rc = at_strinit(&sid, "TRELServiceID")) == AT_OK &&
        (rc = atconfig_get_value(cfg, trel, &sid, ATCONFIG_STRING, service_id, nullptr)) == AT_OK &&
        (rc = at_strinit(&pname, "TRELPort")) == AT_OK)
        rc = atconfig_get_value(cfg, trel, &pname, ATCONFIG_DWORD, port, nullptr);
    // Reached from every outcome of the chain; both strings start out empty, so it doesn't matter
    // which of them was set.
    at_strfini(&sid);
    at_strfini(&pname);
    if (rc != AT_OK)
        CM_ERROR(26, rc, "get_broker_TREL_info");
    return rc;
}

} // extern "C"
