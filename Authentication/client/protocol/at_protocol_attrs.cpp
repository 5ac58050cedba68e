// Broker attributes and domain maps: pull (request 40), push (41), the
// root broker's database of pulled maps, and the domain queries (43 and
// the local-host plug-in's list).
#include "at_protocol_attrs.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "at_auth_frame.h"
#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_plugin.h"
#include "at_plugin_frame.h"
#include "at_protocol.h"
#include "at_protocol_cfg.h"
#include "at_protocol_cmd.h"
#include "at_protocol_reply.h"
#include "at_protocol_status.h"
#include "at_trace.h"
#include "at_utils.h"
#include "atconfig.h"
#include "atglobal_config.h"

#define PR_SRC "at_client_protocol"
#define PR_ERROR(func, status, text) at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), PR_SRC, __LINE__, (text))

namespace {

using at_proto_cfg::children;
using at_proto_cfg::credmgr_of;
using at_proto_cfg::get_dword;
using at_proto_cfg::get_string;
using at_proto_cfg::local_config;
using at_proto_cfg::open_path;
using at_proto_cfg::plain_section_name;
using at_proto_cfg::Sections;
using at_proto_cfg::set_dword;
using at_proto_cfg::set_string;

// These numbers fill the func argument of PR_ERROR and tell which operation an error entry belongs
// to.
constexpr int kFnCommand = 6;
constexpr int kFnLocalDomains = 24;
constexpr int kFnPull = 25;
constexpr int kFnPush = 26;
constexpr int kFnEntries = 27;
constexpr int kFnRootDb = 28;
constexpr int kFnSwitches = 30;
constexpr int kFnScan = 31;
constexpr int kFnBrokerDomains = 42;

// A result of utils_compare_ips that get_domain_infos_ex accepts alongside 0, so an entry with
// this outcome stays in the answer.
constexpr int kErrAddress = 0x606c;

using at_reply::Pair;
using at_reply::Reader;

// Working form of one domain map entry while a reply or the database is read; entry_array turns a
// list of them into the public C structures.
struct Entry {
    std::string type, name, host;
    int port = 0;
};

// Both handles come from held, and callers keep held in scope for as long as they use *out. *out
// is already set when open_path fails, so only the returned status tells whether the section is
// open.
int open_from_root(atconfig_t* cfg, Sections& held, const std::string& path, int create, atconfig_handle_t** out)
{
    atconfig_handle_t* root = held.add();
    int rc = atconfig_get_rootsection(cfg, root);
    if (rc != 0)
        return rc;
    *out = held.add();
    return open_path(cfg, root, path, create, *out);
}

// A dword of the broker section, created when absent; 0 when absent.
int broker_switch(atconfig_t* cfg, const char* name, int* out)
{
    // A missing configuration is reported as an invalid argument, with the switch name as the
    // error text. Pull and push rely on this: a null configuration makes at_pushpull_enabled fail,
    // which they treat as disabled.
    if (!cfg || !out) {
        PR_ERROR(kFnSwitches, AT_PROTO_E_INVALID_ARG, name);
        return AT_PROTO_E_INVALID_ARG;
    }
    *out = 0;
    Sections held(cfg);
    atconfig_handle_t* section = nullptr;
    int rc = open_from_root(cfg, held, ATCONFIG_BROKER_SECTION, 1, &section);
    if (rc == 0)
        rc = get_dword(cfg, section, name, out);
    return rc;
}

void report_malformed(int func, int problem)
{
    PR_ERROR(func, AT_PROTO_E_INVALID_ARG, at_reply::problem_text(problem));
}

// The map entries of a reply, following the five-pair runs.
bool collect_entries(const char* reply, std::vector<Entry>* out, std::string* command)
{
    Reader r(reply);
    Pair p;
    bool open = false;
    std::string type, name, host;
    bool have_type = false, have_name = false, have_host = false;
    int rc;
    while ((rc = r.next(&p)) == at_reply::kPair) {
        if (p.name == "command") {
            if (command)
                *command = p.value;
        } else if (p.name == "_domain_broker_entry_index") {
            open = true;
        } else if (p.name == "_domain_type") {
            type = p.value;
            have_type = true;
        } else if (p.name == "_domain_name") {
            name = p.value;
            have_name = true;
        } else if (p.name == "_broker_name") {
            host = p.value;
            have_host = true;
        } else if (p.name == "_broker_port" && open) {
            if (!have_type || !have_name || !have_host || type.empty() || name.empty() || host.empty()) {
                PR_ERROR(kFnEntries, AT_PROTO_E_INVALID_ARG, "entries or dtype or dname or host invalid");
                out->clear();
                return false;
            }
            out->push_back(Entry{type, name, host, int(strtol(p.value.c_str(), nullptr, 10))});
            type.clear();
            name.clear();
            host.clear();
            have_type = have_name = have_host = false;
            open = false;
        }
    }
    if (rc != at_reply::kEnd) {
        report_malformed(kFnEntries, rc);
        out->clear();
        return false;
    }
    return true;
}

// One chained array of entries; NULL when empty or without memory.
zelkat_domain_broker_entry_t* entry_array(const std::vector<Entry>& list)
{
    if (list.empty())
        return nullptr;
    auto* arr = static_cast<zelkat_domain_broker_entry_t*>(
        at_calloc(sizeof(zelkat_domain_broker_entry_t) * list.size(), nullptr));
    if (!arr)
        return nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
        auto* d = static_cast<zelkat_domaininfo_t*>(at_calloc(sizeof(zelkat_domaininfo_t), arr));
        auto* b = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), arr));
        void* parent = arr;
        if (!d || !b || !(d->domaintype = at_chain_alloc_string_val(&parent, list[i].type.c_str())) ||
            !(d->domainname = at_chain_alloc_string_val(&parent, list[i].name.c_str())) ||
            !(b->host = at_chain_alloc_string_val(&parent, list[i].host.c_str()))) {
            at_free(arr);
            return nullptr;
        }
        b->port = list[i].port;
        arr[i].domain = d;
        arr[i].broker = b;
    }
    return arr;
}

// The attribute counts by its presence with the flag type; its value is not looked at. A null
// attrs or a count of 0 gives false.
bool from_root(const zelkat_broker_attr_t* attrs, int count)
{
    for (int i = 0; attrs && i < count; ++i)
        if (attrs[i].name && strcmp(attrs[i].name, "_from_root") == 0 && attrs[i].type == ZELKAT_BROKER_ATTR_FLAG)
            return true;
    return false;
}

// Request 40 or 43 with the pull command; the reply text in *reply.
int pull_exchange(zelkat_handle_t handle, const zelkat_brokerinfo_t* broker, int request, int func,
                  at_string_t* reply)
{
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        PR_ERROR(func, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    p->ops->set_brokerinfo(p, broker);
    at_protocol_cmd_t* cmd = nullptr;
    int rc = fill_pull_broker_attrs_cmd(&cmd);
    if (rc == 0)
        rc = connect_send_and_recv_cmd(handle, p, request, cmd, 1, nullptr, reply);
    at_protocol_cmd_free(cmd);
    p->ops->finalize(p);
    return rc;
}

struct AttrRow {
    const char* name;
    int type;
};
// The row order fixes both the order of the records returned to the caller and the index into
// values, and the type decides which union member is filled. A new attribute needs a row here, a
// larger AT_PULLED_ATTR_COUNT and a place in the scan order of pull_broker_attrs.
const AttrRow kPulled[AT_PULLED_ATTR_COUNT] = {
    {"_broker_name", ZELKAT_BROKER_ATTR_TEXT},         {"_broker_version", ZELKAT_BROKER_ATTR_TEXT},
    {"_broker_port", ZELKAT_BROKER_ATTR_INT},          {"_broker_mode", ZELKAT_BROKER_ATTR_INT},
    {"_broker_is_trel", ZELKAT_BROKER_ATTR_FLAG},      {"_broker_cluster_name", ZELKAT_BROKER_ATTR_TEXT},
    {"_broker_fqhn", ZELKAT_BROKER_ATTR_TEXT},         {"_broker_products_registered", ZELKAT_BROKER_ATTR_TEXT},
};

// The 8 records; names and texts from the C heap, as the callers free them.
int pulled_list(const std::string values[AT_PULLED_ATTR_COUNT], zelkat_broker_attr_t** out, int* out_count)
{
    // Two allocators are in play: the array comes from at_calloc and is released with at_free,
    // while the strings come from strdup and need free. at_calloc also zeroes the records, which
    // the cleanup below depends on.
    auto* list = static_cast<zelkat_broker_attr_t*>(at_calloc(sizeof(zelkat_broker_attr_t) * AT_PULLED_ATTR_COUNT,
                                                              nullptr));
    if (!list) {
        PR_ERROR(kFnPull, AT_PROTO_E_NO_MEMORY, "Unable to alloc out attrs");
        return AT_PROTO_E_NO_MEMORY;
    }
    bool failed = false;
    for (int i = 0; i < AT_PULLED_ATTR_COUNT && !failed; ++i) {
        list[i].type = kPulled[i].type;
        list[i].name = strdup(kPulled[i].name);
        failed = !list[i].name;
        if (kPulled[i].type == ZELKAT_BROKER_ATTR_TEXT) {
            list[i].value.str = strdup(values[i].c_str());
            failed = failed || !list[i].value.str;
        } else {
            // An attribute missing from the reply arrives here as an empty string, which strtol
            // turns into 0; a missing text attribute becomes an empty string instead of a null
            // pointer.
            list[i].value.num = int(strtol(values[i].c_str(), nullptr, 10));
        }
    }
    // The fill loop stops at the first failed copy, so later rows are still zero. Freeing their
    // null pointers does nothing, which lets the cleanup run over the full array without tracking
    // how far the loop got.
    if (failed) {
        for (int i = 0; i < AT_PULLED_ATTR_COUNT; ++i) {
            free(list[i].name);
            if (list[i].type == ZELKAT_BROKER_ATTR_TEXT)
                free(list[i].value.str);
        }
        at_free(list);
        PR_ERROR(kFnPull, 1, "out attrs. copy failed");
        return 1;
    }
    *out = list;
    *out_count = AT_PULLED_ATTR_COUNT;
    return 0;
}

// The root broker's database: every broker's maps, in stored order.
int read_root_database(atconfig_t* cfg, std::vector<Entry>* out)
{
    Sections held(cfg);
    atconfig_handle_t* brokers = nullptr;
    int rc = open_from_root(cfg, held, AT_BROKERS_ROOT_SECTION, 0, &brokers);
    if (rc != 0)
        return rc;
    for (const std::string& b : children(cfg, brokers)) {
        Sections inner(cfg);
        atconfig_handle_t* maps = inner.add();
        if ((rc = open_path(cfg, brokers, b + "\\DomainMaps", 0, maps)) != 0)
            return rc;
        for (const std::string& t : children(cfg, maps)) {
            atconfig_handle_t* tsec = inner.add();
            if ((rc = open_path(cfg, maps, t, 0, tsec)) != 0)
                return rc;
            for (const std::string& n : children(cfg, tsec)) {
                Sections one(cfg);
                atconfig_handle_t* nsec = one.add();
                Entry e{t, n, "", 0};
                if ((rc = open_path(cfg, tsec, n, 0, nsec)) != 0 ||
                    (rc = get_string(cfg, nsec, "PrimaryBrokerHost", &e.host)) != 0 ||
                    (rc = get_dword(cfg, nsec, "PrimaryBrokerPort", &e.port)) != 0)
                    return rc;
                out->push_back(e);
            }
        }
    }
    return 0;
}

// A quote inside the value is doubled so that it does not end the value: a"b is written as a""b.
// Other characters go in unchanged.
void append_pair(std::string* text, const char* name, const std::string& value)
{
    *text += name;
    *text += "=\"";
    for (char c : value) {
        if (c == '"')
            *text += '"';
        *text += c;
    }
    *text += '"';
}

} // namespace

extern "C" {

int at_pushpull_enabled(atconfig_t* cfg, int* out)
{
    return broker_switch(cfg, "IsPushPullEnabled", out);
}

// Pull and push take the modes 2 and 3 as the root broker.
int at_broker_mode(atconfig_t* cfg, int* out)
{
    return broker_switch(cfg, "Mode", out);
}

// The array is one memory chain, so freeing its head releases the records and strings too. Pass
// the count that belongs to the array: with 0 or less nothing is freed.
void free_domain_broker_entries(zelkat_domain_broker_entry_t* entries, int count)
{
    if (entries && count > 0)
        at_free(entries);
}

// The status is 0 in every case, so a caller learns the outcome from *out and *count, which are
// reset first and stay null and 0 for an empty or malformed reply or a lack of memory. The command
// word is handed over even when no entries are.
int parse_input_stream_brokers_attrs_dbe(const char* reply, at_string_t* command, zelkat_domain_broker_entry_t** out,
                                         int* count)
{
    if (out)
        *out = nullptr;
    if (count)
        *count = 0;
    if (!reply || !out || !count)
        return 0;
    std::vector<Entry> list;
    std::string word;
    collect_entries(reply, &list, &word);
    if (command)
        at_strassign(command, word.c_str());
    if (list.empty())
        return 0;
    *out = entry_array(list);
    if (!*out) {
        PR_ERROR(kFnEntries, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_domain_broker_entry_t");
        return 0;
    }
    *count = int(list.size());
    return 0;
}

// Stops at the first match, so malformed text further on goes unnoticed once the name is found. An
// absent name returns AT_PROTO_E_NOT_FOUND without an error entry, while text that breaks off
// before a match is reported as an invalid argument.
int at_reply_first_value(const char* reply, const char* name, at_string_t* out)
{
    Reader r(reply);
    Pair p;
    int rc;
    while ((rc = r.next(&p)) == at_reply::kPair)
        if (p.name == name)
            return at_strassign(out, p.value.c_str());
    if (rc != at_reply::kEnd) {
        report_malformed(kFnScan, rc);
        return AT_PROTO_E_INVALID_ARG;
    }
    return AT_PROTO_E_NOT_FOUND;
}

// path names the broker's own section, and the DomainMaps section below it is what gets removed.
// at_domain_broker_entry_add differs: its path must already end in DomainMaps.
int at_domain_broker_map_remove(atconfig_t* cfg, const char* path)
{
    if (!cfg || !path) {
        PR_ERROR(kFnRootDb, AT_PROTO_E_INVALID_ARG, "at_domain_broker_map_remove");
        return AT_PROTO_E_INVALID_ARG;
    }
    Sections held(cfg);
    atconfig_handle_t* section = nullptr;
    int rc = open_from_root(cfg, held, path, 0, &section);
    if (rc != 0)
        return rc;
    at_string_t name{nullptr, 0};
    at_strinit(&name, "DomainMaps");
    rc = atconfig_remove_section(cfg, section, &name, 1);
    at_strfini(&name);
    return rc;
}

int at_domain_broker_entry_add(atconfig_t* cfg, const char* path, const zelkat_domain_broker_entry_t* e)
{
    if (!cfg || !path || !e || !e->domain || !e->broker || !e->domain->domaintype || !e->domain->domainname) {
        PR_ERROR(kFnRootDb, AT_PROTO_E_INVALID_ARG, "at_domain_broker_entry_add");
        return AT_PROTO_E_INVALID_ARG;
    }
    // Type and name become section names in the configuration, so both must pass
    // plain_section_name before anything is opened or created.
    if (!plain_section_name(e->domain->domaintype) || !plain_section_name(e->domain->domainname)) {
        PR_ERROR(kFnRootDb, AT_PROTO_E_INVALID_ARG, "domain type or name is no section name");
        return AT_PROTO_E_INVALID_ARG;
    }
    Sections held(cfg);
    atconfig_handle_t* maps = nullptr;
    int rc = open_from_root(cfg, held, path, 1, &maps);
    atconfig_handle_t* tsec = held.add();
    atconfig_handle_t* nsec = held.add();
    // Each step runs only if the one before succeeded. Sections are created on the way down, so a
    // failure at a later step leaves those already created in place.
    if (rc == 0)
        rc = open_path(cfg, maps, e->domain->domaintype, 1, tsec);
    if (rc == 0)
        rc = open_path(cfg, tsec, e->domain->domainname, 1, nsec);
    if (rc == 0)
        rc = set_string(cfg, nsec, "PrimaryBrokerHost", e->broker->host ? e->broker->host : "");
    if (rc == 0)
        rc = set_dword(cfg, nsec, "PrimaryBrokerPort", e->broker->port);
    return rc;
}

int add_pulled_broker_attrs_dbe(atconfig_t* cfg, const zelkat_brokerinfo_t* broker,
                                const zelkat_domain_broker_entry_t* entries, int count)
{
    // An empty pull is a success that changes nothing: the maps stored for this broker earlier
    // stay as they are.
    if (count <= 0 || !entries)
        return 0;
    if (!cfg || !broker || !broker->host || !plain_section_name(broker->host)) {
        PR_ERROR(kFnRootDb, AT_PROTO_E_DOMAIN_NOT_ADDED, "at_domain_broker_entry_add: failed. Broker null");
        return AT_PROTO_E_DOMAIN_NOT_ADDED;
    }
    const std::string path = std::string(AT_BROKERS_ROOT_SECTION) + "\\" + broker->host;
    // The old maps go first so that domains the broker no longer reports do not survive next to
    // the new ones. The result is ignored because a broker pulled for the first time has nothing
    // to remove, and the error queue is cleared so that this does not show up as a failure.
    at_domain_broker_map_remove(cfg, path.c_str());
    ERR_clear_error();
    const std::string maps = path + "\\DomainMaps";
    // The first entry that cannot be written ends the call. With three entries and a failure at
    // the third, the first two stay stored and the old maps are already gone.
    for (int i = 0; i < count; ++i) {
        if (at_domain_broker_entry_add(cfg, maps.c_str(), &entries[i]) != 0) {
            PR_ERROR(kFnRootDb, AT_PROTO_E_DOMAIN_NOT_ADDED,
                     "at_domain_broker_entry_add: failed. Unable to add broker domain entry in config ");
            return AT_PROTO_E_DOMAIN_NOT_ADDED;
        }
    }
    return 0;
}

// Fetches the broker's maps and attributes with one request 40 and then takes one of two ways. A
// root broker stores the maps in its configuration database and returns without touching out or
// out_count; any other caller gets the maps added to its credential manager and the attributes
// returned as 8 records.
int pull_broker_attrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs, int count,
                      zelkat_broker_attr_t** out, int* out_count)
{
    atconfig_t* cfg = local_config(handle);
    int enabled = 0;
    // An unreadable switch counts as disabled. The queue is cleared first, so the caller finds
    // just the "not supported" entry and not the cause below it.
    if (at_pushpull_enabled(cfg, &enabled) != 0 || enabled == 0) {
        ERR_clear_error();
        PR_ERROR(kFnPull, AT_PROTO_E_NOT_SUPPORTED, "push pop functionality is disabled.");
        return AT_PROTO_E_NOT_SUPPORTED;
    }
    at_string_t reply{nullptr, 0};
    int rc = pull_exchange(handle, broker, 40, kFnPull, &reply);
    if (rc != 0) {
        at_strfini(&reply);
        return rc;
    }
    const char* text = reply.data ? reply.data : "";
    std::vector<Entry> list;
    // The result is not checked: a malformed reply leaves the list empty, and the attributes are
    // still looked up in the same text.
    collect_entries(text, &list, nullptr);
    // Each attribute by a scan of its own from the start: the first pair of
    // the name counts, also inside an entry.
    static const char* const kScanOrder[AT_PULLED_ATTR_COUNT] = {
        "_broker_version", "_broker_name",   "_broker_port", "_broker_mode", "_broker_cluster_name",
        "_broker_fqhn",    "_broker_products_registered", "_broker_is_trel"};
    std::string values[AT_PULLED_ATTR_COUNT];
    for (const char* name : kScanOrder) {
        at_string_t v{nullptr, 0};
        if (at_reply_first_value(text, name, &v) == 0) {
            // The scan order differs from the order of kPulled, so each value is placed by name.
            // "_broker_version" is scanned first, for example, but belongs in values[1].
            for (int i = 0; i < AT_PULLED_ATTR_COUNT; ++i)
                if (strcmp(kPulled[i].name, name) == 0)
                    values[i] = v.data ? v.data : "";
        }
        at_strfini(&v);
    }
    at_strfini(&reply);
    ERR_clear_error();
    yublog_msg(3, "pulled %d domain entries", int(list.size()));
    for (const Entry& e : list)
        yublog_msg(3, "entry %s %s %s %d", e.name.c_str(), e.type.c_str(), e.host.c_str(), e.port);
    int mode = 0;
    // If the mode cannot be read, only the _from_root attribute can still select the root broker's
    // way.
    bool have_mode = at_broker_mode(cfg, &mode) == 0;
    ERR_clear_error();
    zelkat_domain_broker_entry_t* entries = entry_array(list);
    if (!list.empty() && !entries) {
        PR_ERROR(kFnPull, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_domain_broker_entry_t");
        return AT_PROTO_E_NO_MEMORY;
    }
    if ((have_mode && (mode == 2 || mode == 3)) || from_root(attrs, count)) {
        rc = add_pulled_broker_attrs_dbe(cfg, broker, entries, int(list.size()));
        if (rc != 0)
            PR_ERROR(kFnPull, rc, "pull_broker_attrs failed");
        free_domain_broker_entries(entries, int(list.size()));
        return rc;
    }
    zelkat_credmgr_t* cm = credmgr_of(handle);
    for (size_t i = 0; i < list.size(); ++i) {
        // A missing credential manager matters only when there are entries to add, since an empty
        // list skips the loop. A failure stops at that entry; those added before it are not taken
        // back.
        rc = cm ? cm->method->add_domain_broker_entry(cm, &entries[i], 0) : AT_PROTO_E_INVALID_ARG;
        if (rc != 0) {
            yublog_msg(1, "(%s|%d) zelkAtAddDomainInfoEntry failed so exiting", PR_SRC, __LINE__);
            PR_ERROR(kFnPull, rc, "zelkAtAddDomainInfoEntry failed");
            free_domain_broker_entries(entries, int(list.size()));
            return rc;
        }
    }
    free_domain_broker_entries(entries, int(list.size()));
    if (!out || !out_count)
        return 0;
    return pulled_list(values, out, out_count);
}

// Writes the certificates first and then, for each entry, the same five pairs that collect_entries
// reads, with the index opening the run and the port closing it. The port must stay last, because
// the reader stores the entry when it meets it. Missing strings are written as empty values and a
// missing broker as port 0. The text belongs to the caller.
int at_push_command_text(const char* const* certs, int ncerts, const zelkat_domain_broker_entry_t* entries,
                         int count, char** out)
{
    std::string text = "<command=\"PushBrokerAttrs\" ";
    for (int i = 0; i < ncerts; ++i) {
        text += ' ';
        append_pair(&text, "_trusted_certs", certs[i] ? certs[i] : "");
        text += ' ';
    }
    for (int i = 0; i < count; ++i) {
        const zelkat_domain_broker_entry_t& e = entries[i];
        text += ' ';
        append_pair(&text, "_domain_broker_entry_index", std::to_string(i));
        text += ' ';
        append_pair(&text, "_domain_type", e.domain && e.domain->domaintype ? e.domain->domaintype : "");
        text += ' ';
        append_pair(&text, "_domain_name", e.domain && e.domain->domainname ? e.domain->domainname : "");
        text += ' ';
        append_pair(&text, "_broker_name", e.broker && e.broker->host ? e.broker->host : "");
        text += ' ';
        append_pair(&text, "_broker_port", std::to_string(e.broker ? e.broker->port : 0));
    }
    text += '>';
    *out = at_alloc_string(text.c_str());
    return *out ? 0 : AT_PROTO_E_NO_MEMORY;
}

int push_broker_attrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_broker_attr_t* attrs, int count)
{
    atconfig_t* cfg = local_config(handle);
    int enabled = 0;
    if (at_pushpull_enabled(cfg, &enabled) != 0 || enabled == 0) {
        ERR_clear_error();
        PR_ERROR(kFnPush, AT_PROTO_E_NOT_SUPPORTED, "push pop functionality is not available");
        return AT_PROTO_E_NOT_SUPPORTED;
    }
    int mode = 0;
    bool have_mode = at_broker_mode(cfg, &mode) == 0;
    ERR_clear_error();
    // A broker that is not the root gets -1 and a log line but no error entry, so callers cannot
    // rely on the error queue to explain this status.
    if (!((have_mode && (mode == 2 || mode == 3)) || from_root(attrs, count))) {
        yublog_msg(3,
                   "(%s|%d) The Push Request was not on root broker. It can only be executed on a root broker so "
                   "exiting",
                   PR_SRC, __LINE__);
        return -1;
    }
    yublog_msg(3, "pushing the root's database to %s", broker && broker->host ? broker->host : "");
    if (!cfg) {
        PR_ERROR(kFnPush, AT_PROTO_E_INVALID_ARG, "push_broker_attrs");
        return AT_PROTO_E_INVALID_ARG;
    }
    std::vector<Entry> list;
    int rc = read_root_database(cfg, &list);
    if (rc != 0) {
        PR_ERROR(kFnRootDb, rc, "push_broker_attrs");
        return rc;
    }
    yublog_msg(3, "(%s|%d) Entries count %d", PR_SRC, __LINE__, int(list.size()));
    zelkat_domain_broker_entry_t* entries = entry_array(list);
    if (!list.empty() && !entries) {
        PR_ERROR(kFnPush, AT_PROTO_E_NO_MEMORY, "Unable to alloc sk_new_null()");
        return AT_PROTO_E_NO_MEMORY;
    }
    // Every trusted certificate of the profile.
    std::vector<std::string> pems;
    zelkat_credmgr_t* cm = credmgr_of(handle);
    STACK_OF(X509)* trusted = nullptr;
    // Certificates are optional for the push: if the trust points cannot be fetched, the command
    // goes out with the domain maps alone, and a certificate that cannot be converted to text is
    // left out.
    if (cm && cm->method->get_all_trustpoints(cm, &trusted) == 0 && trusted) {
        for (int i = 0; i < sk_X509_num(trusted); ++i) {
            char* pem = nullptr;
            if (to_zelkat_credential_t_from_X509(sk_X509_value(trusted, i), &pem, nullptr) == 0 && pem)
                pems.push_back(pem);
            at_free(pem);
        }
    }
    // The stack and the certificates in it are released together; the texts needed later have been
    // copied into pems.
    sk_X509_pop_free(trusted, X509_free);
    ERR_clear_error();
    // certs only points into the strings of pems, so pems must not change or go out of scope
    // before the command text has been built.
    std::vector<const char*> certs;
    for (const std::string& p : pems)
        certs.push_back(p.c_str());
    char* text = nullptr;
    rc = at_push_command_text(certs.data(), int(certs.size()), entries, int(list.size()), &text);
    free_domain_broker_entries(entries, int(list.size()));
    if (rc != 0) {
        PR_ERROR(kFnCommand, rc, "failed to alloc command string.");
        return rc;
    }
    // The authentication type is filled in, but request 41 is among those for which
    // connect_send_and_recv_cmd does not announce it.
    auto* cmd = static_cast<at_protocol_cmd_t*>(at_calloc(sizeof(at_protocol_cmd_t), nullptr));
    void* parent = cmd;
    if (!cmd || !(cmd->authtype = at_chain_alloc_string_val(&parent, "BROKER_DISCOVERY"))) {
        at_free(cmd);
        at_free(text);
        PR_ERROR(kFnCommand, AT_PROTO_E_NO_MEMORY, "failed to alloc command string.");
        return AT_PROTO_E_NO_MEMORY;
    }
    // Before this link the text has to be freed on its own, as the failure branch above does. From
    // here on it belongs to the command, and at_protocol_cmd_free is the one call that releases
    // both.
    at_link_memory(cmd, text);
    cmd->command = text;
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        at_protocol_cmd_free(cmd);
        PR_ERROR(kFnPush, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    p->ops->set_brokerinfo(p, broker);
    at_string_t reply{nullptr, 0};
    // Only the status of the exchange is passed on; the reply text is dropped unread.
    rc = connect_send_and_recv_cmd(handle, p, 41, cmd, 1, nullptr, &reply);
    at_strfini(&reply);
    at_protocol_cmd_free(cmd);
    p->ops->finalize(p);
    return rc;
}

// Asks the broker with request 43 and keeps the domains it serves itself. It does not check the
// push/pull switch. *out is set only on success, while *out_count is 0 as soon as the arguments
// have passed the null check.
int get_domain_infos_ex(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_domaininfo_t** out,
                        int* out_count)
{
    if (!handle || !broker || !out || !out_count) {
        PR_ERROR(kFnBrokerDomains, AT_PROTO_E_INVALID_ARG, "handle NULL or host NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    *out_count = 0;
    if (!broker->host || !*broker->host) {
        PR_ERROR(kFnBrokerDomains, AT_PROXY_E_INVALID_BROKER, "invalid broker");
        return AT_PROXY_E_INVALID_BROKER;
    }
    at_string_t reply{nullptr, 0};
    int rc = pull_exchange(handle, broker, 43, kFnBrokerDomains, &reply);
    std::vector<Entry> list;
    if (rc == 0)
        collect_entries(reply.data ? reply.data : "", &list, nullptr);
    at_strfini(&reply);
    if (rc != 0)
        return rc;
    ERR_clear_error();
    // Space for one record is taken even when the list is empty, so success hands back a real
    // array that the caller can release, with a count of 0.
    auto* arr = static_cast<zelkat_domaininfo_t*>(
        at_calloc(sizeof(zelkat_domaininfo_t) * (list.empty() ? 1 : list.size()), nullptr));
    if (!arr) {
        PR_ERROR(kFnBrokerDomains, AT_PROTO_E_NO_MEMORY, "get_domain_infos_ex");
        return AT_PROTO_E_NO_MEMORY;
    }
    // The asked broker's host without port-exchange coordinates.
    std::string asked = broker->host;
    // A host "h1!svc" is cut to "h1". Without a "!" find returns npos and substr keeps the whole
    // name.
    asked = asked.substr(0, asked.find('!'));
    int n = 0;
    std::set<std::pair<std::string, std::string>> seen;
    for (const Entry& e : list) {
        int same = utils_compare_ips(e.host.c_str(), asked.c_str());
        if (same != 0 && same != kErrAddress)
            continue;
        // A domain is listed once per type and name, and the first entry wins even if a later one
        // names another host. As n grows only for kept entries, it cannot pass the size of list,
        // for which arr was allocated.
        if (!seen.insert({e.type, e.name}).second)
            continue;
        void* parent = arr;
        if (!(arr[n].domaintype = at_chain_alloc_string_val(&parent, e.type.c_str())) ||
            !(arr[n].domainname = at_chain_alloc_string_val(&parent, e.name.c_str()))) {
            at_free(arr);
            PR_ERROR(kFnBrokerDomains, AT_PROTO_E_NO_MEMORY, "get_domain_infos_ex");
            return AT_PROTO_E_NO_MEMORY;
        }
        ++n;
    }
    ERR_clear_error();
    *out = arr;
    *out_count = n;
    return 0;
}

// Asks the "localhost" plug-in, not a broker, for a comma-separated list of domains.
int get_domain_infos(zelkat_handle_t handle, zelkat_domaininfo_t** out, int* out_count)
{
    authenticate_t* auth = get_authenticate_t("localhost", handle);
    if (!auth) {
        PR_ERROR(kFnLocalDomains, AT_PLUGIN_E_LOAD, "Failed to get auth plugin object");
        return AT_PLUGIN_E_LOAD;
    }
    at_string_t domains{nullptr, 0};
    int rc = get_supported_domains(auth, &domains);
    // A plug-in that cannot list its domains is no error for the caller, but *out and *out_count
    // are not written then. Callers should set both to empty values before the call.
    if (rc != 0) {
        ERR_clear_error();
        at_strfini(&domains);
        auth_finalize(&auth);
        return 0;
    }
    if (at_strlen(&domains) == 0) {
        at_strfini(&domains);
        auth_finalize(&auth);
        PR_ERROR(kFnLocalDomains, AT_PROTO_E_INVALID_ARG, " Invalid args, probably domains might be null");
        return AT_PROTO_E_INVALID_ARG;
    }
    std::vector<std::string> pieces;
    std::string list = domains.data;
    // Splits at each comma without trimming, so "a,,b" gives three pieces, the middle one empty.
    // The last piece has no comma after it and ends the loop, so there is at least one piece. For
    // "a,b" the array built below holds b first and then a.
    for (size_t start = 0;;) {
        size_t comma = list.find(',', start);
        pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    at_strfini(&domains);
    auto* arr = static_cast<zelkat_domaininfo_t*>(at_calloc(sizeof(zelkat_domaininfo_t) * pieces.size(), nullptr));
    rc = arr ? 0 : AT_PROTO_E_NO_MEMORY;
    // Filled from the last piece to the first.
    for (size_t i = 0; rc == 0 && i < pieces.size(); ++i) {
        // Both strings hang on arr, so the at_free in the failure branch releases a partly filled
        // array as well.
        void* parent = arr;
        if (!(arr[i].domaintype = at_chain_alloc_string_val(&parent, "localhost")) ||
            !(arr[i].domainname = at_chain_alloc_string_val(&parent, pieces[pieces.size() - 1 - i].c_str())))
            rc = AT_PROTO_E_NO_MEMORY;
    }
    auth_finalize(&auth);
    if (rc != 0) {
        yublog_msg(1, "Failed to allocate %d DomainInfos\n", int(pieces.size()));
        at_free(arr);
        PR_ERROR(kFnLocalDomains, rc, "Unable to alloc domaininfos");
        return rc;
    }
    // A caller may ask for the count alone: without out the array is freed here, and *out_count is
    // still set.
    if (out)
        *out = arr;
    else
        at_free(arr);
    if (out_count)
        *out_count = int(pieces.size());
    return 0;
}

} // extern "C"
