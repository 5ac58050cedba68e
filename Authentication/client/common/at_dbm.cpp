/*
 * Reads and edits the broker list of a domain in a configuration store. The primary broker lives
 * in values of the domain's own section; each further broker is a child section named after its
 * host, with a port and a priority. Index i corresponds to priority i + 1, so the first child
 * ranks 2, and NumberOfBrokers counts the primary as well. Adding and deleting have to keep that
 * count and the priorities in step, so a removal is followed by a renumbering pass. With marks
 * set, brokers can also be flagged as deleted while their entries stay in place.
 */
#include "at_dbm.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_status.h"
#include "at_string.h"
#include "at_trace.h"
#include "atconfig.h"

namespace {

// Stands in wherever no port can be read for a broker.
constexpr int kDefaultPort = 2821;

// Names of the values, as counted strings over static text.
struct Name {
    // Points at the caller's text without copying it, so a Name may only be built from text that
    // outlives it, such as a literal.
    at_string_t s;
    explicit Name(const char* t) : s{const_cast<char*>(t), unsigned(strlen(t))} {}
    // Lets &kCount go straight into calls that want a const at_string_t*. In return, & on a Name
    // does not give the address of the Name object itself.
    const at_string_t* operator&() const { return &s; }
};

const Name kPrimaryHost("PrimaryBrokerHost");
const Name kPrimaryPort("PrimaryBrokerPort");
const Name kCount("NumberOfBrokers");
const Name kIsBde("IsBrokerBDE");
const Name kIsDeleted("IsDeleted");
const Name kBrokerPort("BrokerPort");
const Name kPriority("AuthPriority");

int get_int(atconfig_t* cfg, atconfig_section_t** sec, const Name& name, int* out)
{
    return atconfig_get_value(cfg, sec, &name, ATCONFIG_DWORD, out, nullptr);
}

// Any failure to read gives the fallback, not just a missing value, so callers cannot tell a
// stored value equal to the fallback from an unreadable one.
int get_int_or(atconfig_t* cfg, atconfig_section_t** sec, const Name& name, int fallback)
{
    int v = fallback;
    if (get_int(cfg, sec, name, &v) != AT_OK) {
        // This empties the whole OpenSSL error queue of the thread, including errors queued before
        // this call.
        ERR_clear_error();   // an absent value is no failure here
        return fallback;
    }
    return v;
}

int set_int(atconfig_t* cfg, atconfig_section_t** sec, const Name& name, int value)
{
    // The number itself travels in the pointer argument; it is not the address of an int. Reading
    // differs: get_int passes a real address to be filled.
    return atconfig_set_value(cfg, sec, &name, ATCONFIG_DWORD, reinterpret_cast<const void*>(intptr_t(value)), 0);
}

int set_str(atconfig_t* cfg, atconfig_section_t** sec, const Name& name, const char* value)
{
    at_string_t v{const_cast<char*>(value), unsigned(strlen(value))};
    return atconfig_set_value(cfg, sec, &name, ATCONFIG_STRING, &v, 0);
}

// A child section by its exact name; names with a path separator are never
// broker or domain names.
int open_child(atconfig_t* cfg, atconfig_section_t** base, const char* name, int create, atconfig_section_t** out)
{
    *out = nullptr;
    // An empty name is turned away here as well. Since *out is already null by then, callers can
    // pass it to release whatever the result.
    if (!name || !*name || strchr(name, '\\'))
        return ZELKAT_ERR_NOTFOUND;
    at_string_t n{const_cast<char*>(name), unsigned(strlen(name))};
    return atconfig_get_section(cfg, base, &n, create, out);
}

void release(atconfig_t* cfg, atconfig_section_t** sec)
{
    // The null test lets callers release a section that was never opened.
    if (*sec)
        atconfig_release_section(cfg, sec);
}

int read_marks(atconfig_t* cfg, atconfig_section_t** sec, at_dbm_broker_t* out)
{
    // Missing marks read as 0, so a broker without them is neither BDE nor deleted, and the
    // function has no failure to report.
    out->is_bde = get_int_or(cfg, sec, kIsBde, 0);
    out->is_deleted = get_int_or(cfg, sec, kIsDeleted, 0);
    return AT_OK;
}

// Calls fn(name, section) for each sub-section, at most limit times; fn
// returns false to stop. The end of the enumeration is not a failure.
template <typename Fn>
int for_each_child(atconfig_t* cfg, atconfig_section_t** dsec, int limit, Fn fn)
{
    // The limit is a ceiling, not an expected number: fewer children end the loop early with
    // AT_OK, and a limit of 0 or less visits none.
    for (int i = 0; i < limit; ++i) {
        at_string_t name{nullptr, 0};
        // The first call passes 0 and later ones 1, so the position in the enumeration is kept
        // outside this loop.
        int rc = atconfig_enumerate_sections(cfg, dsec, i == 0 ? 0 : 1, &name);
        if (rc == AT_E_CONFIG_END) {
            ERR_clear_error();
            return AT_OK;
        }
        if (rc != AT_OK)
            return rc;
        atconfig_section_t* child = nullptr;
        rc = open_child(cfg, dsec, name.data, 0, &child);
        if (rc != AT_OK) {
            at_strfini(&name);
            return rc;
        }
        // Both the name and the section are released right after fn returns. A callback that needs
        // the name later must copy it, as at_dbm_get_broker does with at_alloc_string.
        bool go_on = fn(name.data, &child);
        release(cfg, &child);
        at_strfini(&name);
        if (!go_on)
            return AT_OK;
    }
    return AT_OK;
}

// A list of brokers in one block, every host chained to it.
struct BrokerList {
    // Because the hosts hang on the block, freeing the block is all the cleanup a list needs.
    // Entries from used up to capacity hold no broker.
    zelkat_brokerinfo_t* block = nullptr;
    int used = 0;
    int capacity = 0;

    bool append(const char* host, int port)
    {
        // Doubles when full. at_dbm_get_entries starts with a capacity of 1, so its block grows 1,
        // 2, 4, 8; a list that starts empty goes to 4 first.
        if (used == capacity) {
            int cap = capacity ? capacity * 2 : 4;
            void* grown = at_realloc(block, size_t(cap) * sizeof(zelkat_brokerinfo_t));
            if (!grown)
                return false;
            // The member changes only after success, so after a failed growth block still names
            // the old memory and the caller can free it.
            block = static_cast<zelkat_brokerinfo_t*>(grown);
            capacity = cap;
        }
        char* h = at_chain_alloc_string_val(reinterpret_cast<void**>(&block), host);
        if (!h)
            return false;
        // The entry is filled and counted only once its host exists, so used never covers a
        // half-made entry.
        block[used].host = h;
        block[used].port = port;
        ++used;
        return true;
    }
};

// Walks root, domain type, domain name, releasing each parent once its child has been looked up.
// Whatever goes wrong on the way is reported as ZELKAT_ERR_NOTFOUND. On success the caller must
// release the section.
int domain_section(atconfig_t* cfg, const zelkat_domaininfo_t* domain, atconfig_section_t** out)
{
    *out = nullptr;
    atconfig_section_t* db = nullptr;
    at_string_t root{const_cast<char*>(AT_DBM_ROOT), unsigned(strlen(AT_DBM_ROOT))};
    if (atconfig_get_section(cfg, nullptr, &root, 0, &db) != AT_OK)
        return ZELKAT_ERR_NOTFOUND;
    atconfig_section_t* type = nullptr;
    int rc = open_child(cfg, &db, domain->domaintype, 0, &type);
    release(cfg, &db);
    if (rc != AT_OK)
        return ZELKAT_ERR_NOTFOUND;
    if (strcasecmp(domain->domaintype, "nt") != 0) {
        rc = open_child(cfg, &type, domain->domainname, 0, out);
    } else {
        // Windows domain names are case-insensitive.
        char* match = nullptr;
        // The limit of 1 << 30 stands for no limit in practice. The first name that matches
        // without regard to case wins, and its stored spelling is copied because open_child below
        // needs the exact name.
        for_each_child(cfg, &type, 1 << 30, [&](const char* name, atconfig_section_t**) {
            if (strcasecmp(name, domain->domainname) != 0)
                return true;
            match = at_alloc_string(name);
            return false;
        });
        rc = match ? open_child(cfg, &type, match, 0, out) : ZELKAT_ERR_NOTFOUND;
        at_free(match);
    }
    release(cfg, &type);
    return rc == AT_OK ? AT_OK : ZELKAT_ERR_NOTFOUND;
}

int remove_child(atconfig_t* cfg, atconfig_section_t** dsec, const char* host)
{
    at_string_t n{const_cast<char*>(host), unsigned(strlen(host))};
    int rc = atconfig_remove_section(cfg, dsec, &n, 1);
    if (rc != AT_OK)
        yublog_msg(3, "Cannot remove broker %s\n", host);
    return rc;
}

} // namespace

extern "C" {

// Index 0 reads the domain section itself and fails if there is no primary host. For a higher
// index the child with priority index + 1 is searched; if none has it, the result is still AT_OK
// with a null host, so callers must test out->host too.
int at_dbm_get_broker(int marks, atconfig_t* cfg, atconfig_section_t** dsec, int index, at_dbm_broker_t* out)
{
    if (!cfg || !dsec || !out || index < 0)
        return ZELKAT_ERR_INVALIDARG;
    // Cleared before any reading, so after a failed read the host is null and may be handed to the
    // cleanup code.
    memset(out, 0, sizeof *out);
    out->port = kDefaultPort;
    if (index == 0) {
        at_string_t host{nullptr, 0};
        int rc = atconfig_get_value(cfg, dsec, &kPrimaryHost, ATCONFIG_STRING, &host, nullptr);
        if (rc != AT_OK)
            return rc;
        out->host = host.data;   // the caller owns the block
        out->port = get_int_or(cfg, dsec, kPrimaryPort, kDefaultPort);
        if (marks)
            read_marks(cfg, dsec, out);
        return AT_OK;
    }
    // The limit includes the primary, so it is one more than the children expected: with a count
    // of 3, up to three sections are looked at for two brokers.
    int count = get_int_or(cfg, dsec, kCount, 1);
    int rc = for_each_child(cfg, dsec, count, [&](const char* name, atconfig_section_t** child) {
        // Index 1 looks for priority 2, as the primary holds rank 1 without storing it. A child
        // with no priority reads as 0 and can never match.
        if (get_int_or(cfg, child, kPriority, 0) != index + 1)
            return true;
        out->host = at_alloc_string(name);
        out->port = get_int_or(cfg, child, kBrokerPort, kDefaultPort);
        if (marks)
            read_marks(cfg, child, out);
        return false;
    });
    return rc;
}

// Puts the primary first and the children after it in the order the store enumerates them, not
// sorted by priority. With marks set, brokers flagged as deleted are left out. The caller frees
// the one block, which holds the hosts too.
int at_dbm_get_entries(int marks, atconfig_t* cfg, atconfig_section_t** dsec, zelkat_brokerinfo_t** list,
                       int* count)
{
    if (!list)
        return ZELKAT_ERR_INVALIDARG;
    *list = nullptr;
    at_dbm_broker_t primary;
    int rc = at_dbm_get_broker(marks, cfg, dsec, 0, &primary);
    if (rc != AT_OK)
        return rc;
    // A caller that passes no count cannot know the length of the list, so it gets the primary
    // alone: total is 1 and the loop below has a limit of 0.
    int total = count ? get_int_or(cfg, dsec, kCount, 1) : 1;
    if (total < 1)
        total = 1;
    BrokerList out;
    // The block exists even when every broker is left out.
    out.block = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), nullptr));
    out.capacity = out.block ? 1 : 0;
    if (!out.block || (!(marks && primary.is_deleted) && !out.append(primary.host, primary.port))) {
        at_free(primary.host);
        at_free(out.block);
        if (count)
            *count = 0;
        return ZELKAT_ERR_NOMEM;
    }
    at_free(primary.host);
    // The primary is already handled, so a count of 3 allows two children. Children skipped as
    // deleted use up the limit as well, since they are still in the count.
    rc = for_each_child(cfg, dsec, total - 1, [&](const char* name, atconfig_section_t** child) {
        if (marks && get_int_or(cfg, child, kIsDeleted, 0))
            return true;
        if (!out.append(name, get_int_or(cfg, child, kBrokerPort, kDefaultPort))) {
            rc = ZELKAT_ERR_NOMEM;
            return false;
        }
        return true;
    });
    if (rc != AT_OK) {
        at_free(out.block);
        if (count)
            *count = 0;
        return rc;
    }
    *list = out.block;
    if (count)
        *count = out.used;
    return AT_OK;
}

int at_dbm_get_brokers_per_domain(int marks, atconfig_t* cfg, const zelkat_domaininfo_t* domain,
                                  zelkat_brokerinfo_t** list, int* count)
{
    // The outputs are cleared before the arguments are checked, so they are defined on every
    // return.
    if (list)
        *list = nullptr;
    if (count)
        *count = 0;
    if (!cfg)
        return -1;
    if (!domain || !domain->domaintype || !domain->domainname || !list)
        return ZELKAT_ERR_NOTFOUND;
    atconfig_section_t* dsec = nullptr;
    if (domain_section(cfg, domain, &dsec) != AT_OK)
        return ZELKAT_ERR_NOTFOUND;
    int rc = at_dbm_get_entries(marks, cfg, &dsec, list, count);
    release(cfg, &dsec);
    // Callers see one failure code for a missing domain, a missing primary and a failed read
    // alike; only a null cfg gives -1.
    return rc == AT_OK ? AT_OK : ZELKAT_ERR_NOTFOUND;
}

// Returns 0 when there is no readable primary or b is null, 1 when b is the primary and 2 when it
// is another broker. Host and port must both match, so the primary's host on a different port
// gives 2.
int at_dbm_is_broker_primary(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b)
{
    at_dbm_broker_t primary;
    if (!b || at_dbm_get_broker(marks, cfg, dsec, 0, &primary) != AT_OK) {
        ERR_clear_error();
        return 0;
    }
    int result = (b->host && primary.host && strcmp(b->host, primary.host) == 0 && b->port == primary.port) ? 1 : 2;
    at_free(primary.host);
    return result;
}

// Writes one record at the place index names and leaves NumberOfBrokers alone; keeping the count
// right is up to the caller. For index 1 it creates or reuses the child named after the host and
// stores priority 2.
int at_dbm_set_broker(int marks, atconfig_t* cfg, atconfig_section_t** dsec, int index, const at_dbm_broker_t* b)
{
    if (!cfg || !dsec || !b || !b->host || index < 0)
        return ZELKAT_ERR_INVALIDARG;
    int rc;
    if (index == 0) {
        if ((rc = set_str(cfg, dsec, kPrimaryHost, b->host)) != AT_OK ||
            (rc = set_int(cfg, dsec, kPrimaryPort, b->port)) != AT_OK)
            return rc;
        return marks ? at_dbm_set_global_brokerattrs(cfg, dsec, b) : AT_OK;
    }
    atconfig_section_t* child = nullptr;
    rc = open_child(cfg, dsec, b->host, 1, &child);
    if (rc != AT_OK)
        return rc;
    if ((rc = set_int(cfg, &child, kBrokerPort, b->port)) == AT_OK &&
        (rc = set_int(cfg, &child, kPriority, index + 1)) == AT_OK && marks)
        rc = at_dbm_set_global_brokerattrs(cfg, &child, b);
    release(cfg, &child);
    return rc;
}

// The first broker of a domain becomes the primary and sets the count to 1. A later one is
// appended at the lowest rank, while one already listed has its port rewritten and its deletion
// mark lifted.
int at_dbm_add_entry(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b)
{
    if (!cfg || !dsec || !b || !b->host || !*b->host)
        return ZELKAT_ERR_INVALIDARG;
    int primary = at_dbm_is_broker_primary(0, cfg, dsec, b);
    if (primary == 0) {
        at_dbm_broker_t rec{b->host, b->port, 0, 0};
        int rc = at_dbm_set_broker(marks, cfg, dsec, 0, &rec);
        return rc != AT_OK ? rc : set_int(cfg, dsec, kCount, 1);
    }
    if (primary == 1) {
        at_dbm_unmark_isdelete(marks, cfg, dsec);
        return AT_OK;
    }
    if (strchr(b->host, '\\'))
        return ZELKAT_ERR_INVALIDARG;
    atconfig_section_t* child = nullptr;
    int rc = open_child(cfg, dsec, b->host, 0, &child);
    if (rc != AT_OK) {
        ERR_clear_error();
        // The new count doubles as the new priority: with 2 brokers stored, n is 3, and the
        // newcomer is found at index 2.
        int n = get_int_or(cfg, dsec, kCount, 1) + 1;
        if ((rc = open_child(cfg, dsec, b->host, 1, &child)) != AT_OK)
            return rc;
        if ((rc = set_int(cfg, dsec, kCount, n)) != AT_OK || (rc = set_int(cfg, &child, kPriority, n)) != AT_OK) {
            release(cfg, &child);
            return rc;
        }
    }
    rc = set_int(cfg, &child, kBrokerPort, b->port);
    if (rc == AT_OK)
        at_dbm_unmark_isdelete(marks, cfg, &child);
    release(cfg, &child);
    return rc;
}

int at_dbm_delete_entry(int marks, atconfig_t* cfg, atconfig_section_t** dsec, const zelkat_brokerinfo_t* b)
{
    if (!cfg || !dsec || !b || !b->host)
        return ZELKAT_ERR_INVALIDARG;
    int primary = at_dbm_is_broker_primary(0, cfg, dsec, b);
    if (primary == 0)
        return ZELKAT_ERR_NOTFOUND;
    if (primary == 1) {
        // With marks set, a BDE broker is only flagged; its section, rank and count stay as they
        // are, so at_dbm_unmark_isdelete can bring it back.
        if (at_dbm_mark_delete(marks, cfg, dsec))
            return AT_OK;
        at_dbm_broker_t second;
        int rc = at_dbm_get_broker(marks, cfg, dsec, 1, &second);
        // With no broker at rank 2 there is nothing to promote, so the sole primary is refused
        // with ZELKAT_ERR_METHOD.
        if (rc != AT_OK || !second.host) {
            at_free(second.host);
            return rc != AT_OK ? rc : ZELKAT_ERR_METHOD;
        }
        // The second broker is copied over the primary before its own section goes, so its data is
        // never missing from the store. Rank 1 then moves the rest up: priorities 3 and 4 become 2
        // and 3, and the count drops by one.
        if ((rc = at_dbm_set_broker(marks, cfg, dsec, 0, &second)) == AT_OK &&
            (rc = remove_child(cfg, dsec, second.host)) == AT_OK)
            rc = at_dbm_rearrange_broker_order(cfg, dsec, 1, 1);
        at_free(second.host);
        return rc;
    }
    atconfig_section_t* child = nullptr;
    if (open_child(cfg, dsec, b->host, 0, &child) != AT_OK) {
        ERR_clear_error();
        return ZELKAT_ERR_NOTFOUND;
    }
    if (at_dbm_mark_delete(marks, cfg, &child)) {
        release(cfg, &child);
        return AT_OK;
    }
    // The rank must be read before the section is removed, because the renumbering needs it.
    int rank = get_int_or(cfg, &child, kPriority, 0);
    release(cfg, &child);
    int rc = remove_child(cfg, dsec, b->host);
    return rc != AT_OK ? rc : at_dbm_rearrange_broker_order(cfg, dsec, rank, 1);
}

// Moves NumberOfBrokers by one and shifts each priority above rank the same way. Deleting rank 2
// out of 4 sets the count to 3 and turns 3 and 4 into 2 and 3. A rank of 0 or less changes
// nothing, not even the count.
int at_dbm_rearrange_broker_order(atconfig_t* cfg, atconfig_section_t** dsec, int rank, int decrement)
{
    if (rank <= 0)
        return AT_OK;
    int n = get_int_or(cfg, dsec, kCount, 1) + (decrement ? -1 : 1);
    int rc = set_int(cfg, dsec, kCount, n);
    if (rc != AT_OK || n == 0)
        return rc;
    int last = AT_OK;
    rc = for_each_child(cfg, dsec, n, [&](const char*, atconfig_section_t** child) {
        int p = 0;
        if (get_int(cfg, child, kPriority, &p) != AT_OK) {
            ERR_clear_error();
            return true;
        }
        if (p > rank) {
            int w = set_int(cfg, child, kPriority, decrement ? p - 1 : p + 1);
            // A failed write does not stop the pass; the remaining children are still renumbered
            // and the last failure is returned.
            if (w != AT_OK)
                last = w;
        }
        return true;
    });
    return rc != AT_OK ? rc : last;
}

// Returns 1 only if the mark was written. A 0 tells at_dbm_delete_entry to go on and remove the
// entry.
int at_dbm_mark_delete(int marks, atconfig_t* cfg, atconfig_section_t** section)
{
    if (!marks || !get_int_or(cfg, section, kIsBde, 0))
        return 0;
    return set_int(cfg, section, kIsDeleted, 1) == AT_OK ? 1 : 0;
}

int at_dbm_unmark_isdelete(int marks, atconfig_t* cfg, atconfig_section_t** section)
{
    if (!marks || !get_int_or(cfg, section, kIsDeleted, 0))
        return 0;
    return set_int(cfg, section, kIsDeleted, 0) == AT_OK ? 1 : 0;
}

int at_dbm_get_global_brokerattrs(atconfig_t* cfg, atconfig_section_t** section, at_dbm_broker_t* b)
{
    if (!cfg || !section || !b)
        return ZELKAT_ERR_INVALIDARG;
    return read_marks(cfg, section, b);
}

int at_dbm_set_global_brokerattrs(atconfig_t* cfg, atconfig_section_t** section, const at_dbm_broker_t* b)
{
    if (!cfg || !section || !b)
        return ZELKAT_ERR_INVALIDARG;
    int rc = set_int(cfg, section, kIsBde, b->is_bde);
    return rc != AT_OK ? rc : set_int(cfg, section, kIsDeleted, b->is_deleted);
}

} // extern "C"
