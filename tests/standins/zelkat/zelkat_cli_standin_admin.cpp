// The broker-host and profile settings calls of the cli/ test client
// library (plug-ins, broker settings, session cache, trust refresh, FIPS
// mode, the domain-broker map, repositories, credential files), answering
// from the settings file of the state directory (ZELKAT_CLI_STANDIN_DIR):
//   broker_type            0: every broker-administration call gives 24649
//   plugins                plug-in names, comma-separated, in order; per
//                          plug-in: plugin.<p>.file, plugin.<p>.expiry (four
//                          periods "d,u,s,w"), plugin.<p>.enabled,
//                          plugin.<p>.domains ("type:name,..."),
//                          plugin.<p>.attrs ("NAME=value;..."); the set
//                          calls write plugin.<p>.set.* and log
//   plugins_expiry         the four common periods
//   localhost_domains      names the local-host plug-in serves
//   trel_flag, broker_mode, discovery_interval, auth_sequence, ab_tag,
//   rb_tag                 the broker settings (absent: not found)
//   scache.name, scache.in_use, scache.max, scache.storage
//                          the session cache (no scache.storage: none)
//   tr.host, tr.port, tr.auto, tr.interval
//                          trust refresh (no tr.host: none); tr.result =
//                          "primary;added,...;removed,..."
//   fips_mode              the stored mode (absent: not found)
//   map.local, map.global  "type:name=host:port" entries, ","-separated
//   brokers.<type>:<name>  "host:port" entries of a domain
//   pdrs                   "kind:tag" per repository; rootbroker_name
//   credfile               the name zelkAtGetCredFileName hands out
//   <call>_result          forces a status: setfips, getfips, scinit,
//                          scremove, settr, refresh, setplugin, plugins,
//                          getdomains, addmap, deletemap, getmap
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelkat_api.h"
#include "zelkat_cli_standin_support.h"

// Marks the entry points callers link against; default visibility keeps them exported even if the
// library is built with symbols hidden. The calls share one shape: check the arguments, clear the
// outputs where a result is handed out, answer a forced or not-a-broker status, then read or write
// settings. State lives in the settings rather than in this code's own variables, so a set call is
// seen by the later get call through the key they share.
#define STANDIN_EXPORT __attribute__((visibility("default")))

using namespace clistandin;

// One row of the domain-broker map. In rows handed out by zelkAtGetDomainBrokerEntries both
// records are allocated under the row array; in rows passed to the add and delete calls both
// pointers must be set.
struct zelkat_domain_broker_entry_s {
    zelkat_domaininfo_t* domain;
    zelkat_brokerinfo_t* broker;
};

// A plug-in info handle: its name.
struct _zelkat_plugininfo {
    // Also the middle part of this plug-in's setting keys, so it must match the name in the
    // "plugins" list exactly.
    char* name;
};

namespace {

// Statuses the calls below answer with. Callers compare the numbers, so changing one changes what
// a test sees.
const int kInvalidArg = 24578;
const int kNotFound = 24598;
const int kNotBroker = 24649;
const int kNotSupported = 24577;
const int kNoTrustRefresh = 24696;
const int kWriteFailed = 24668;

// Broker-administration calls ask this after their argument check, so a bad argument gives
// kInvalidArg even on a host that is no broker.
bool notBroker()
{
    // An absent broker_type counts as "0": a state directory must name another value before the
    // administration calls answer.
    return setting("broker_type", "0") == "0";
}

// An optional number setting as a chained int, NULL when absent.
int* chainedInt(void* parent, const std::string& value)
{
    // NULL and zero stay distinct: "" gives NULL, while "0" gives a pointer to 0.
    if (value.empty()) return nullptr;
    // Allocated under the parent record, so the number belongs to that record's block and is not
    // freed by itself.
    int* p = static_cast<int*>(blockAlloc(parent, sizeof(int)));
    *p = atoi(value.c_str());
    return p;
}

// Turns "type:name,..." into an array under parent and sets both outputs. The strings hang on
// parent too, not on the array.
void fillDomains(void* parent, const std::string& list, zelkat_domaininfo_t** domains, int* count)
{
    // The array gets one element more than there are entries, so an empty list still asks for a
    // non-zero size and count alone tells how many are valid.
    std::vector<std::string> entries = split(list, ',');
    *domains = static_cast<zelkat_domaininfo_t*>(blockAlloc(parent, sizeof(zelkat_domaininfo_t) * (entries.size() + 1)));
    for (size_t i = 0; i < entries.size(); ++i) {
        // The first colon separates, so a name may hold further colons: "a:b:c" gives type "a" and
        // name "b:c". Without a colon the whole entry is the type and the name is empty.
        size_t colon = entries[i].find(':');
        (*domains)[i].domaintype = text(parent, entries[i].substr(0, colon));
        (*domains)[i].domainname = text(parent, colon == std::string::npos ? "" : entries[i].substr(colon + 1));
    }
    *count = static_cast<int>(entries.size());
}

// Builds the setting name for one field: plug-in "p1" and field "file" give "plugin.p1.file". The
// info handle must not be NULL; the callers check that first.
std::string key(const zelkat_plugininfo_t* info, const char* field)
{
    return "plugin." + std::string(info->name) + "." + field;
}

// Picks the i-th comma-separated period, counted from 0. A short list is allowed: for "60,120",
// index 1 gives "120" and index 2 gives "", which chainedInt turns into NULL.
std::string text4(const std::string& list, size_t i)
{
    std::vector<std::string> parts = split(list, ',');
    return i < parts.size() ? parts[i] : "";
}

// A NULL period means the caller left it alone, so it leaves no line in the log; a period of 0 is
// logged.
void logPeriod(const char* plugin, const char* which, const int* value)
{
    if (value) logCall("zelkAtSetPluginAttribs %s %s=%d", plugin, which, *value);
}

// "host:port" into a chained broker record.
void fillBroker(void* parent, const std::string& entry, zelkat_brokerinfo_t* broker)
{
    // The last colon separates here, unlike in fillDomains, so colons inside the host survive:
    // "::1:7777" gives host "::1" and port 7777. Without a colon the whole entry is the host and
    // the port is 0.
    size_t colon = entry.rfind(':');
    broker->host = text(parent, entry.substr(0, colon));
    broker->port = colon == std::string::npos ? 0 : atoi(entry.substr(colon + 1).c_str());
}

// Only -1 selects the global map; any other flag means the local one. Add, delete and get all go
// through here, so they agree on the list for a given flag.
std::string mapKey(int flag)
{
    return flag == -1 ? "map.global" : "map.local";
}

// Writes an entry in the stored form "type:name=host:port"; a NULL type or name becomes empty, as
// in ":d1=h1:7777". The host must not be NULL, which the add and delete calls check before they
// come here. Delete finds entries by comparing this text, so a change of format also needs the
// stored maps and the parsing in zelkAtGetDomainBrokerEntries to change.
std::string entryText(const zelkat_domain_broker_entry_t* e)
{
    return std::string(e->domain->domaintype ? e->domain->domaintype : "") + ":" +
           (e->domain->domainname ? e->domain->domainname : "") + "=" + e->broker->host + ":" +
           std::to_string(e->broker->port);
}

// Splits a comma-separated list into a string array. Array and strings are both allocated under
// parent, so they share the life of the record that points to them.
char** chainedTexts(void* parent, const std::string& list, int* count)
{
    std::vector<std::string> names = split(list, ',');
    auto** array = static_cast<char**>(blockAlloc(parent, sizeof(char*) * (names.size() + 1)));
    for (size_t i = 0; i < names.size(); ++i) array[i] = text(parent, names[i]);
    *count = static_cast<int>(names.size());
    return array;
}

}  // namespace

extern "C" {

// ---- FIPS mode --------------------------------------------------------------

STANDIN_EXPORT int zelkAtSetFipsMode(zelkat_handle_t handle, int mode)
{
    if (!handle) return kInvalidArg;
    // Logged before the forced status is looked at, so a call made to fail still shows up in the
    // log.
    logCall("zelkAtSetFipsMode %d", mode);
    int rc = forced("setfips");
    // The mode is stored as given, without a range check, and only on success; a forced failure
    // leaves the old mode in place.
    if (rc == 0) changeSetting("fips_mode", std::to_string(mode));
    return rc;
}

STANDIN_EXPORT int zelkAtGetFipsMode(zelkat_handle_t handle, int* mode)
{
    if (!handle || !mode) return kInvalidArg;
    int rc = forced("getfips");
    if (rc != 0) return rc;
    std::string v = setting("fips_mode");
    // Only "0" and "1" count as a stored mode. After zelkAtSetFipsMode with 2 the setting holds
    // "2", and this call answers kNotFound.
    if (v != "0" && v != "1") return kNotFound;
    *mode = atoi(v.c_str());
    return 0;
}

// ---- session cache ------------------------------------------------------------

STANDIN_EXPORT int zelkAtSessionCacheInit(zelkat_handle_t handle, zelkat_session_cache_params_t* p, int flags)
{
    if (!handle || !p) return kInvalidArg;
    logCall("zelkAtSessionCacheInit name=%s in_use=%d max=%d storage=%d flags=%d", p->cache_name ? p->cache_name : "(null)",
            p->in_use, p->max_size, p->storage, flags);
    int rc = forced("scinit");
    if (rc != 0) return rc;
    // A NULL name and a value of -1 mean "keep what is stored", so a caller can change one
    // parameter without knowing the others.
    if (p->cache_name) changeSetting("scache.name", p->cache_name);
    if (p->in_use != -1) changeSetting("scache.in_use", std::to_string(p->in_use));
    if (p->max_size != -1) changeSetting("scache.max", std::to_string(p->max_size));
    // Storage is written on every successful init because its presence is what marks the cache as
    // existing. With -1 the stored value is written back, or "1" if there was none, so a first
    // init with -1 still creates the cache.
    changeSetting("scache.storage", p->storage != -1 ? std::to_string(p->storage) : setting("scache.storage", "1"));
    return 0;
}

STANDIN_EXPORT int zelkAtSessionCacheGetParams(zelkat_handle_t handle, void*, zelkat_session_cache_params_t** out)
{
    // The second parameter is ignored.
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    if (setting("scache.storage").empty()) return kNotFound;
    // The parameters start a new block and the name is chained to it, so the caller has one block
    // to release.
    auto* p = static_cast<zelkat_session_cache_params_t*>(blockAlloc(nullptr, sizeof(zelkat_session_cache_params_t)));
    std::string name = setting("scache.name");
    // An unset name is handed out as NULL rather than as an empty string.
    p->cache_name = name.empty() ? nullptr : text(p, name);
    p->in_use = atoi(setting("scache.in_use", "0").c_str());
    p->max_size = atoi(setting("scache.max", "0").c_str());
    p->storage = atoi(setting("scache.storage").c_str());
    *out = p;
    return 0;
}

STANDIN_EXPORT int zelkAtSessionCacheRemove(zelkat_handle_t handle, void*, int keep)
{
    if (!handle) return kInvalidArg;
    logCall("zelkAtSessionCacheRemove keep=%d", keep);
    int rc = forced("scremove");
    if (rc != 0) return rc;
    // A non-zero keep reports success and leaves the settings alone. Otherwise all four keys go,
    // and dropping scache.storage is what makes later calls answer kNotFound.
    if (!keep)
        for (const char* k : {"scache.name", "scache.in_use", "scache.max", "scache.storage"}) dropSetting(k);
    return 0;
}

STANDIN_EXPORT int zelkAtDeleteExpiredSessions(zelkat_handle_t handle)
{
    if (!handle) return kInvalidArg;
    logCall("zelkAtDeleteExpiredSessions");
    // The missing cache is checked before the forced status, so a forced result takes effect only
    // while a cache exists.
    if (setting("scache.storage").empty()) return kNotFound;
    return forced("deletesessions");
}

// ---- trust refresh --------------------------------------------------------------

STANDIN_EXPORT int zelkAtSetTrustRefreshParams(zelkat_handle_t handle, zelkat_trust_refresh_params_t* p)
{
    // The host is required because a non-empty tr.host is what marks trust refresh as configured
    // for the two calls below.
    if (!handle || !p || !p->host) return kInvalidArg;
    logCall("zelkAtSetTrustRefreshParams host=%s port=%d auto=%d interval=%d", p->host, p->port, p->auto_refresh,
            p->refresh_interval);
    int rc = forced("settr");
    if (rc != 0) return rc;
    changeSetting("tr.host", p->host);
    changeSetting("tr.port", std::to_string(p->port));
    changeSetting("tr.auto", std::to_string(p->auto_refresh));
    // An interval of 0 asks for the default and is stored as 1800, so reading the parameters back
    // gives 1800, not 0.
    changeSetting("tr.interval", std::to_string(p->refresh_interval == 0 ? 1800 : p->refresh_interval));
    return 0;
}

STANDIN_EXPORT int zelkAtGetTrustRefreshParams(zelkat_handle_t handle, zelkat_trust_refresh_params_t** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    // No configuration is not an error here: the call succeeds with a NULL result, so callers must
    // test the pointer as well as the status.
    if (setting("tr.host").empty()) return 0;
    auto* p = static_cast<zelkat_trust_refresh_params_t*>(blockAlloc(nullptr, sizeof(zelkat_trust_refresh_params_t)));
    p->host = text(p, setting("tr.host"));
    p->port = atoi(setting("tr.port", "0").c_str());
    p->auto_refresh = atoi(setting("tr.auto", "0").c_str());
    p->refresh_interval = atoi(setting("tr.interval", "0").c_str());
    *out = p;
    return 0;
}

STANDIN_EXPORT int zelkAtRefreshTrust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    // Unlike reading the parameters, a refresh without a configured host is an error, and it wins
    // over a forced status.
    if (setting("tr.host").empty()) return kNoTrustRefresh;
    int rc = forced("refresh");
    if (rc != 0) return rc;
    std::vector<std::string> parts = split(setting("tr.result"), ';');
    // Guarantees that parts[0] to parts[2] can be read when trailing sections are left out.
    // "h1;h2,h3" splits into two parts; the third becomes empty, the primary is h1, and num_added
    // is 2.
    parts.resize(3);
    auto* r = static_cast<zelkat_trusted_broker_info_t*>(blockAlloc(nullptr, sizeof(zelkat_trusted_broker_info_t)));
    r->primary_broker = parts[0].empty() ? nullptr : text(r, parts[0]);
    r->added_brokers = chainedTexts(r, parts[1], &r->num_added);
    r->removed_brokers = chainedTexts(r, parts[2], &r->num_removed);
    *out = r;
    return 0;
}

// ---- broker settings --------------------------------------------------------------

STANDIN_EXPORT int zelkAtGetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int* flag)
{
    if (!handle || !flag) return kInvalidArg;
    // Returns before the flag is written, so on a host that is no broker the caller's variable
    // keeps its old value.
    if (notBroker()) return kNotBroker;
    *flag = atoi(setting("trel_flag", "0").c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtSetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int flag)
{
    if (!handle) return kInvalidArg;
    if (notBroker()) return kNotBroker;
    changeSetting("trel_flag", std::to_string(flag));
    return 0;
}

STANDIN_EXPORT int zelkAtGetAuthBrokerAttribs(zelkat_handle_t handle, zelkat_authbroker_attribs_t** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    if (notBroker()) return kNotBroker;
    auto* a = static_cast<zelkat_authbroker_attribs_t*>(blockAlloc(nullptr, sizeof(zelkat_authbroker_attribs_t)));
    a->mode = atoi(setting("broker_mode", "0").c_str());
    *out = a;
    return 0;
}

STANDIN_EXPORT int zelkAtGetDomainDiscoveryInterval(zelkat_handle_t handle, int* seconds)
{
    if (!handle || !seconds) return kInvalidArg;
    if (notBroker()) return kNotBroker;
    *seconds = atoi(setting("discovery_interval", "0").c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtSetDomainDiscoveryInterval(zelkat_handle_t handle, int seconds)
{
    if (!handle) return kInvalidArg;
    if (notBroker()) return kNotBroker;
    changeSetting("discovery_interval", std::to_string(seconds));
    return 0;
}

STANDIN_EXPORT int zelkAtGetAuthSequence(zelkat_handle_t handle, char** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    if (notBroker()) return kNotBroker;
    std::string v = setting("auth_sequence");
    // An empty sequence counts as absent, which is also what remains after
    // zelkAtDeleteAuthSequence removes the last name.
    if (v.empty()) return kNotFound;
    *out = text(nullptr, v);
    return 0;
}

// Adds to the stored sequence instead of replacing it, keeping the order and skipping names
// already there: "a b" with "b c" gives "a b c". To replace a sequence, delete the old names
// first.
STANDIN_EXPORT int zelkAtSetAuthSequence(zelkat_handle_t handle, const char* names)
{
    if (!handle || !names) return kInvalidArg;
    if (notBroker()) return kNotBroker;
    std::string sequence = setting("auth_sequence");
    std::vector<std::string> have = split(sequence, ' ');
    for (const std::string& w : split(names, ' '))
        if (!w.empty() && std::find(have.begin(), have.end(), w) == have.end()) {
            sequence += (sequence.empty() ? "" : " ") + w;
            // Remembers the name just added, so that one given twice in the same call, such as "c
            // c", is appended once.
            have.push_back(w);
        }
    changeSetting("auth_sequence", sequence);
    return 0;
}

// Rebuilds the sequence from the names that are not to be dropped: "a b c" without "b x" gives "a
// c". Names that are not in the sequence are ignored and the call still succeeds.
STANDIN_EXPORT int zelkAtDeleteAuthSequence(zelkat_handle_t handle, const char* names)
{
    if (!handle || !names) return kInvalidArg;
    if (notBroker()) return kNotBroker;
    std::vector<std::string> drop = split(names, ' ');
    std::string kept;
    for (const std::string& w : split(setting("auth_sequence"), ' '))
        if (!w.empty() && std::find(drop.begin(), drop.end(), w) == drop.end()) kept += (kept.empty() ? "" : " ") + w;
    changeSetting("auth_sequence", kept);
    return 0;
}

// Shared by both tag calls, which differ only in the setting they read. A missing tag is a success
// with present 0 and a NULL tag, not kNotFound.
static int brokerTag(zelkat_handle_t handle, const char* name, int* present, char** tag)
{
    if (!handle || !present || !tag) return kInvalidArg;
    *tag = nullptr;
    *present = 0;
    if (notBroker()) return kNotBroker;
    std::string v = setting(name);
    if (!v.empty()) {
        *present = 1;
        *tag = text(nullptr, v);
    }
    return 0;
}

STANDIN_EXPORT int zelkAtGetAuthBrokerTag(zelkat_handle_t handle, int* present, char** tag)
{
    return brokerTag(handle, "ab_tag", present, tag);
}

STANDIN_EXPORT int zelkAtGetRootBrokerTag(zelkat_handle_t handle, int* present, char** tag)
{
    return brokerTag(handle, "rb_tag", present, tag);
}

// ---- plug-ins -----------------------------------------------------------------

STANDIN_EXPORT int zelkAtGetPluginInfos(zelkat_handle_t handle, zelkat_plugininfo_t*** out, int* count)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    if (notBroker()) return kNotBroker;
    int rc = forced("plugins");
    if (rc != 0) return rc;
    std::vector<std::string> names = split(setting("plugins"), ',');
    // With no plug-ins the call succeeds with a NULL array and a count of 0. That pair must not go
    // to zelkAtFreePluginInfos, which rejects it as an invalid argument.
    if (names.empty()) return 0;
    auto** array = static_cast<zelkat_plugininfo_t**>(blockAlloc(nullptr, sizeof(void*) * (names.size() + 1)));
    for (size_t i = 0; i < names.size(); ++i) {
        // Handles and names are chained to the array, so freeing the array ends the life of each
        // handle. A handle kept for the attribute calls is good only until then.
        array[i] = static_cast<zelkat_plugininfo_t*>(blockAlloc(array, sizeof(zelkat_plugininfo_t)));
        array[i]->name = text(array, names[i]);
    }
    *out = array;
    *count = static_cast<int>(names.size());
    return 0;
}

STANDIN_EXPORT int zelkAtFreePluginInfos(zelkat_plugininfo_t*** infos, int count)
{
    if (!infos || !*infos || count < 1) return kInvalidArg;
    logCall("zelkAtFreePluginInfos %d", count);
    // Frees the array as one block; the next line clears the caller's pointer, so a second call
    // answers kInvalidArg instead of freeing twice.
    zelkAtFree(*infos);
    *infos = nullptr;
    return 0;
}

STANDIN_EXPORT int zelkAtGetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t** out)
{
    if (!info || !out) return kInvalidArg;
    *out = nullptr;
    // Setting plugin.<p>.fail to "1" makes this one plug-in answer not found, so a test can have a
    // single failure in the middle of a listing.
    if (setting(key(info, "fail")) == "1") return 24598;
    auto* a = static_cast<zelkat_plugin_attribs_t*>(blockAlloc(nullptr, sizeof(zelkat_plugin_attribs_t)));
    a->library_file = text(a, setting(key(info, "file")));
    a->plugin_name = text(a, info->name);
    std::string expiry = setting(key(info, "expiry"));
    // The order of the four periods is fixed: default, user, service, web. With "60,120" the first
    // two are set and the service and web pointers stay NULL.
    a->expiry_interval = chainedInt(a, text4(expiry, 0));
    a->user_expiry_interval = chainedInt(a, text4(expiry, 1));
    a->service_expiry_interval = chainedInt(a, text4(expiry, 2));
    a->web_expiry_interval = chainedInt(a, text4(expiry, 3));
    a->enabled = atoi(setting(key(info, "enabled"), "0").c_str());
    fillDomains(a, setting(key(info, "domains")), &a->domains, &a->ndomains);
    *out = a;
    return 0;
}

STANDIN_EXPORT int zelkAtGetPluginAttribsEx(zelkat_plugininfo_t* info, zelkat_plugin_attribs_ex_t** out)
{
    if (!info || !out) return kInvalidArg;
    *out = nullptr;
    auto* a = static_cast<zelkat_plugin_attribs_ex_t*>(blockAlloc(nullptr, sizeof(zelkat_plugin_attribs_ex_t)));
    a->library_file = text(a, setting(key(info, "file")));
    a->plugin_name = text(a, info->name);
    fillDomains(a, setting(key(info, "domains")), &a->domains, &a->ndomains);
    std::vector<std::string> attrs = split(setting(key(info, "attrs")), ';');
    a->attribs = static_cast<zelkat_plugin_attrib_t*>(blockAlloc(a, sizeof(zelkat_plugin_attrib_t) * (attrs.size() + 1)));
    for (size_t i = 0; i < attrs.size(); ++i) {
        // The first equals sign separates, so a value may hold more of them: "A=x=y" gives name
        // "A" and value "x=y". Without one the value is empty.
        size_t eq = attrs[i].find('=');
        a->attribs[i].name = text(a, attrs[i].substr(0, eq));
        a->attribs[i].value = text(a, eq == std::string::npos ? "" : attrs[i].substr(eq + 1));
    }
    a->nattribs = static_cast<int>(attrs.size());
    *out = a;
    return 0;
}

STANDIN_EXPORT int zelkAtSetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t* a)
{
    if (!info || !a) return kInvalidArg;
    int rc = forced("setplugin");
    if (rc != 0) return rc;
    // One log line for each period that is set, in the same order as in the expiry setting, then a
    // line for the enabled flag.
    logPeriod(info->name, "default", a->expiry_interval);
    logPeriod(info->name, "user", a->user_expiry_interval);
    logPeriod(info->name, "service", a->service_expiry_interval);
    logPeriod(info->name, "web", a->web_expiry_interval);
    logCall("zelkAtSetPluginAttribs %s enabled=%d", info->name, a->enabled);
    return 0;
}

STANDIN_EXPORT int zelkAtSetPluginAttrib(zelkat_handle_t handle, zelkat_plugininfo_t* info, zelkat_plugin_attrib_t* a)
{
    // Only types 0 and 1 are accepted, and the name is required; a NULL value is allowed and
    // logged as "(null)".
    if (!handle || !info || !a || !a->name || (a->type != 0 && a->type != 1)) return kInvalidArg;
    logCall("zelkAtSetPluginAttrib %s %s=%s type=%d", info->name, a->name, a->value ? a->value : "(null)", a->type);
    // Any forced status comes back as kWriteFailed, while zelkAtSetPluginAttribs passes the same
    // forced status on unchanged.
    if (forced("setplugin") != 0) return kWriteFailed;
    return 0;
}

STANDIN_EXPORT int zelkAtGetPluginsAttribs(zelkat_handle_t handle, zelkat_plugins_attribs_t** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    if (notBroker()) return kNotBroker;
    std::string expiry = setting("plugins_expiry");
    // Missing common periods are an error as a whole; a list that is merely short gives NULL for
    // the periods it lacks.
    if (expiry.empty()) return kNotFound;
    auto* a = static_cast<zelkat_plugins_attribs_t*>(blockAlloc(nullptr, sizeof(zelkat_plugins_attribs_t)));
    a->expiry_interval = chainedInt(a, text4(expiry, 0));
    a->user_expiry_interval = chainedInt(a, text4(expiry, 1));
    a->service_expiry_interval = chainedInt(a, text4(expiry, 2));
    a->web_expiry_interval = chainedInt(a, text4(expiry, 3));
    *out = a;
    return 0;
}

STANDIN_EXPORT int zelkAtSetPluginsAttribs(zelkat_handle_t, zelkat_plugins_attribs_t*)
{
    return kNotSupported;
}

STANDIN_EXPORT int zelkAtAddPluginInfo(zelkat_handle_t, zelkat_plugin_attribs_t*, zelkat_plugininfo_t**)
{
    return kNotSupported;
}

STANDIN_EXPORT int zelkAtRemovePluginInfo(zelkat_handle_t, zelkat_plugininfo_t* info)
{
    // The attempt is logged before it is refused, so a test can see which plug-in the client tried
    // to remove.
    logCall("zelkAtRemovePluginInfo %s", info ? info->name : "(null)");
    return kNotSupported;
}

// ---- domains and brokers ------------------------------------------------------------

STANDIN_EXPORT int zelkAtGetDomainInfos(zelkat_handle_t handle, zelkat_brokerinfo_t* broker,
                                        zelkat_domaininfo_t** out, int* count)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    int rc = forced("getdomains");
    // A forced status comes first; otherwise naming a broker is refused, since only the local
    // host's domains can be answered from the settings.
    if (rc != 0 || broker) return rc ? rc : kNotSupported;
    std::vector<std::string> names = split(setting("localhost_domains"), ',');
    // With no domains the caller still gets an allocated array with a count of 0, unlike
    // zelkAtGetBrokerInfos, which hands out NULL.
    auto* domains = static_cast<zelkat_domaininfo_t*>(blockAlloc(nullptr, sizeof(zelkat_domaininfo_t) * (names.size() + 1)));
    for (size_t i = 0; i < names.size(); ++i) {
        // localhost_domains holds bare names, so each domain is given the type "unixpwd".
        domains[i].domaintype = text(domains, "unixpwd");
        domains[i].domainname = text(domains, names[i]);
    }
    *out = domains;
    *count = static_cast<int>(names.size());
    return 0;
}

STANDIN_EXPORT int zelkAtGetBrokerInfos(zelkat_handle_t handle, zelkat_domaininfo_t* domain,
                                        zelkat_brokerinfo_t** out, int* count)
{
    if (!handle || !domain || !domain->domaintype || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    // The lookup needs the exact type and name: type "unixpwd" and name "d1" read
    // "brokers.unixpwd:d1". A NULL name reads the key that ends in the colon.
    std::string k = "brokers." + std::string(domain->domaintype) + ":" + (domain->domainname ? domain->domainname : "");
    std::vector<std::string> entries = split(setting(k), ',');
    // A domain with no brokers listed is a success with a NULL array and a count of 0.
    if (entries.empty()) return 0;
    auto* brokers = static_cast<zelkat_brokerinfo_t*>(blockAlloc(nullptr, sizeof(zelkat_brokerinfo_t) * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) fillBroker(brokers, entries[i], &brokers[i]);
    *out = brokers;
    *count = static_cast<int>(entries.size());
    return 0;
}

STANDIN_EXPORT int zelkAtAddDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* e, int flag)
{
    if (!handle || !e || !e->domain || !e->broker || !e->broker->host) return kInvalidArg;
    logCall("zelkAtAddDomainInfoEntry %s flag=%d", entryText(e).c_str(), flag);
    int rc = forced("addmap");
    if (rc != 0) return rc;
    std::string list = setting(mapKey(flag));
    // Appends to the end of the list, with a comma only if something is there already. Entries are
    // joined by commas, so a comma within a name would split the entry when the map is read.
    changeSetting(mapKey(flag), list + (list.empty() ? "" : ",") + entryText(e));
    return 0;
}

STANDIN_EXPORT int zelkAtDeleteDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* e, int flag)
{
    if (!handle || !e || !e->domain || !e->broker || !e->broker->host) return kInvalidArg;
    logCall("zelkAtDeleteDomainInfoEntry %s flag=%d", entryText(e).c_str(), flag);
    int rc = forced("deletemap");
    if (rc != 0) return rc;
    std::string kept, gone = entryText(e);
    bool found = false;
    // Removes each entry whose text equals the given one and keeps the others in order. Type,
    // name, host and port must all match: "unixpwd:d1=h1:7777" is not removed by a request for
    // port 7778.
    for (const std::string& entry : split(setting(mapKey(flag)), ','))
        if (entry == gone)
            found = true;
        else
            kept += (kept.empty() ? "" : ",") + entry;
    // Returns before the write, so a delete that matches nothing leaves the map untouched.
    if (!found) return kNotFound;
    changeSetting(mapKey(flag), kept);
    return 0;
}

STANDIN_EXPORT int zelkAtGetDomainBrokerEntries(zelkat_handle_t handle, zelkat_domain_broker_entry_t** out, int* count,
                                                int flag)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    int rc = forced("getmap");
    if (rc != 0) return rc;
    std::vector<std::string> entries = split(setting(mapKey(flag)), ',');
    // An empty map is a success with a NULL array and a count of 0.
    if (entries.empty()) return 0;
    auto* e = static_cast<zelkat_domain_broker_entry_t*>(
        blockAlloc(nullptr, sizeof(zelkat_domain_broker_entry_t) * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        // Cuts at the first equals sign, then splits each side: "unixpwd:d1=h1:7777" gives type
        // "unixpwd", name "d1", host "h1" and port 7777.
        size_t eq = entries[i].find('=');
        std::string domain = entries[i].substr(0, eq);
        size_t colon = domain.find(':');
        // The domain and broker records and their strings are all allocated under the row array,
        // so the whole result goes with that one block.
        e[i].domain = static_cast<zelkat_domaininfo_t*>(blockAlloc(e, sizeof(zelkat_domaininfo_t)));
        e[i].domain->domaintype = text(e, domain.substr(0, colon));
        e[i].domain->domainname = text(e, domain.substr(colon + 1));
        e[i].broker = static_cast<zelkat_brokerinfo_t*>(blockAlloc(e, sizeof(zelkat_brokerinfo_t)));
        fillBroker(e, entries[i].substr(eq + 1), e[i].broker);
    }
    *out = e;
    *count = static_cast<int>(entries.size());
    return 0;
}

// ---- repositories and credential files ------------------------------------------------

STANDIN_EXPORT int zelkAtGetPDRs(zelkat_handle_t handle, zelkat_pdr_handle_t** out, int* count)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    if (notBroker()) return kNotBroker;
    std::vector<std::string> entries = split(setting("pdrs"), ',');
    // Unlike most lists here, having no repositories is an error with its own status, not an empty
    // success.
    if (entries.empty()) return 24633;
    auto** array = static_cast<zelkat_pdr_handle_t*>(blockAlloc(nullptr, sizeof(void*) * entries.size()));
    // A repository handle is simply its "kind:tag" text, chained to the array. The two calls below
    // parse that text, so they need the array to be still allocated.
    for (size_t i = 0; i < entries.size(); ++i) array[i] = text(array, entries[i]);
    *out = array;
    *count = static_cast<int>(entries.size());
    return 0;
}

STANDIN_EXPORT int zelkAtGetPDAttribs(zelkat_pdr_handle_t pdr, zelkat_pd_attribs_t** out)
{
    if (!pdr || !out) return kInvalidArg;
    auto* a = static_cast<zelkat_pd_attribs_t*>(blockAlloc(nullptr, sizeof(zelkat_pd_attribs_t)));
    // atoi stops at the colon, so the handle "3:main" gives kind 3.
    a->kind = atoi(static_cast<char*>(pdr));
    *out = a;
    return 0;
}

STANDIN_EXPORT int zelkAtGetPDRTag(zelkat_pdr_handle_t pdr, char** out)
{
    if (!pdr || !out) return kInvalidArg;
    const char* colon = strchr(static_cast<char*>(pdr), ':');
    // A handle without a tag, such as "3" or "3:", answers kNotFound; "3:main" gives "main".
    if (!colon || !colon[1]) return kNotFound;
    *out = text(nullptr, colon + 1);
    return 0;
}

STANDIN_EXPORT int zelkAtGetRootBrokerName(zelkat_handle_t handle, char** out)
{
    // This call does not ask whether the host is a broker; without a setting the name is "root".
    if (!handle || !out) return kInvalidArg;
    *out = text(nullptr, setting("rootbroker_name", "root"));
    return 0;
}

STANDIN_EXPORT int zelkAtGetCredFileName(zelkat_handle_t handle, const zelkat_userinfo_t* user,
                                         const zelkat_brokerinfo_t* broker, char** name, int flags)
{
    // The broker may be NULL and is then logged as "(none)"; the handle, the user and the name
    // pointer are required.
    if (!handle || !user || !name) return kInvalidArg;
    *name = nullptr;
    logCall("zelkAtGetCredFileName flags=%d type=%s domain=%s name=%s broker=%s", flags,
            user->domain.domaintype ? user->domain.domaintype : "(null)",
            user->domain.domainname ? user->domain.domainname : "(null)", user->name ? user->name : "(null)",
            broker ? broker->host : "(none)");
    // User, broker and flags only go into the log. The answer is the same for all of them, so a
    // test checks what was asked for through the log line.
    std::string v = setting("credfile");
    if (v.empty()) return kNotFound;
    *name = text(nullptr, v);
    return 0;
}

}  // extern "C"
