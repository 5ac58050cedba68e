// Exported plug-in registry functions.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>

#include "adminreg.h"
#include "admin_api_report.h"
#include "at_admin_audit.h"
#include "at_client_admin.h"
#include "at_memory.h"
#include "brokeradmin_api.h"

namespace {

// Source name handed to admin_report with each failure.
constexpr const char* kSource = "at_pluginapi";

// A macro and not a function, so that __LINE__ is the line of the failing check. The first
// argument is a number fixed for each exported function.
#define FAIL(func, code, msg) admin_report((func), (code), kSource, __LINE__, (msg))

// Starts empty for a getter to fill, and finishes the string when the scope ends.
struct Str {
    at_string_t s{nullptr, 0};
    ~Str() { at_strfini(&s); }
};

// Domains of the plug-in as an array chained to rec; none on any failure.
void fill_domains(pluginsadm_info_t* info, void* rec, zelkat_domaininfo_t** out, int* count) {
    *out = nullptr;
    *count = 0;
    at_vector_t* v = nullptr;
    if (at_vector_new(&v) != 0) return;
    int n = 0;
    // n is set inside the condition, so a failed call and an empty list both leave the outputs at
    // null and 0.
    if (pluginsadm_get_domaininfos(info, v) == ADM_OK && (n = at_vector_size(v)) > 0) {
        auto* array = static_cast<zelkat_domaininfo_t*>(at_calloc(sizeof(zelkat_domaininfo_t) * size_t(n), rec));
        bool ok = array != nullptr;
        for (int i = 0; ok && i < n; ++i) {
            auto* d = static_cast<zelkat_domaininfo_t*>(at_vector_get(v, i));
            // The copies hang on rec, because the strings in the vector go away with it below. The
            // loop stops at the first failed copy, and the array is then not published; it stays
            // chained to rec.
            ok = (array[i].domaintype = at_chain_alloc_string_val(&rec, d->domaintype)) &&
                 (array[i].domainname = at_chain_alloc_string_val(&rec, d->domainname));
        }
        if (ok) {
            *out = array;
            *count = n;
        }
    }
    at_vector_fini(v, 1);
}

// Library file and plug-in name, when the library file is registered.
bool fill_library(pluginsadm_info_t* info, void* rec, char** file, char** name) {
    // Returns false with file and name untouched when no library file is registered. Callers use
    // the result to tell whether the other library details apply.
    Str lib;
    if (pluginsadm_get_fqfn_sharedlib(info, &lib.s) != ADM_OK) return false;
    *file = at_chain_alloc_string_val(&rec, lib.s.data ? lib.s.data : "");
    *name = at_chain_alloc_string_val(&rec, pluginsadm_get_plugin_name(info));
    return true;
}

// Shared order: kSources, kSourceNames and the slots array in zelkAtGetPluginAttribs all run rb,
// ab, cluster, local. A change to one must be made in all three.
typedef int (*source_getter)(pluginsadm_info_t*, at_string_t*);
const source_getter kSources[4] = {pluginsadm_get_rbauthsource, pluginsadm_get_abauthsource,
                                   pluginsadm_get_clustersource, pluginsadm_get_localsource};
const char* const kSourceNames[4] = {"RB_AUTH_SOURCE", "AB_AUTH_SOURCE", "CLUSTER_AUTH_SOURCE", "LOCAL_AUTH_SOURCE"};

bool valid_info(pluginsadm_info_t* info) { return info && is_pluginCtxValid(info); }

}  // namespace

extern "C" {

// Hands the caller an array of plug-in contexts, to be released with zelkAtFreePluginInfos using
// the same count. On failures after the argument check *infos is null and *count is 0.
int zelkAtGetPluginInfos(zelkat_handle_t handle, zelkat_plugininfo_t*** infos, int* count) {
    // Empties this thread's OpenSSL error queue, so that entries found after the call do not come
    // from earlier work.
    ERR_clear_error();
    if (!handle || !infos || !count) return FAIL(24, ADM_BAD_ARGS, "handle or plugininfo or count is NULL");
    *infos = nullptr;
    *count = 0;
    atadmin_ctx_t* ctx = admin_ctx_by_type(handle);
    if (!ctx) return FAIL(24, ADM_NO_CONTEXT, "Not a broker profile");
    pluginsadm_info_t* root = atadmin_get_pluginctx(ctx);
    if (!root) return FAIL(24, ADM_BAD_ARGS, "Plugins Admin is NULL");
    at_vector_t* v = nullptr;
    if (at_vector_new(&v) != 0) return FAIL(24, ADM_NO_MEMORY, "Failed alloc memory for plugin vector");
    // Cleanup for the failures below: it finishes each context and then the vector. It must not
    // run once contexts have been moved into the array, as they would be finished twice.
    auto drop = [&] {
        for (int i = 0; i < at_vector_size(v); ++i) pluginsadm_fini(static_cast<pluginsadm_info_t*>(at_vector_get(v, i)));
        at_vector_fini(v, 0);
    };
    int rc = pluginsadm_get_plugininfos(root, v);
    if (rc != ADM_OK) {
        drop();
        return FAIL(24, rc, "Failed to get list of plugin infos");
    }
    int n = at_vector_size(v);
    // Having no plug-ins is reported as an error, so a successful call gives at least one entry.
    if (n == 0) {
        drop();
        return FAIL(24, ADM_NO_PLUGINS, pluginsadm_get_plugin_name(root));
    }
    auto** array = static_cast<zelkat_plugininfo_t**>(at_calloc(sizeof(zelkat_plugininfo_t*) * size_t(n), nullptr));
    if (!array) {
        drop();
        return FAIL(24, ADM_NO_MEMORY, "Unable to allocate array PluginInfos");
    }
    for (int i = 0; i < n; ++i) {
        // Popping moves each context out of the vector. For a list A, B, C the array becomes C, B,
        // A.
        auto* info = static_cast<pluginsadm_info_t*>(at_vector_pop(v));   // the last listed comes first
        // Ties the context to the administration context it was listed from, which must therefore
        // outlive it.
        info->admin = ctx;
        array[i] = info;
    }
    // The vector is empty by now and the array owns the contexts, so only the vector itself is
    // released.
    at_vector_fini(v, 0);
    *infos = array;
    *count = n;
    return 0;
}

// Finishes each context, then the array, and sets the caller's pointer to null. The count must be
// the one zelkAtGetPluginInfos gave, since it bounds the loop.
int zelkAtFreePluginInfos(zelkat_plugininfo_t*** infos, int count) {
    ERR_clear_error();
    if (!infos || !*infos || count < 1) return FAIL(25, ADM_BAD_ARGS, "plugininfos or count is NULL");
    for (int i = 0; i < count; ++i) pluginsadm_fini((*infos)[i]);
    at_free(*infos);
    *infos = nullptr;
    return 0;
}

// Builds one record with its strings and domains chained to it. A failure to read the expiry ends
// the call; domains, library and sources are filled in where available, and their absence is no
// error.
int zelkAtGetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t** attribs) {
    ERR_clear_error();
    if (!valid_info(info) || !attribs) return FAIL(29, ADM_BAD_ARGS, "plugininfo or plugin_attribs NULL");
    *attribs = nullptr;
    auto* rec = static_cast<zelkat_plugin_attribs_t*>(at_calloc(sizeof(zelkat_plugin_attribs_t), nullptr));
    if (!rec) return FAIL(29, ADM_NO_MEMORY, "Unable to allocate plugin_attribs");
    int rc = pluginsadm_get_plugin_expiry(info, rec);
    if (rc != ADM_OK) {
        at_free(rec);
        return FAIL(29, rc, pluginsadm_get_plugin_name(info));
    }
    fill_domains(info, rec, &rec->domains, &rec->ndomains);
    // enabled is read only when a library file is registered.
    if (fill_library(info, rec, &rec->library_file, &rec->plugin_name)) rec->enabled = pluginsadm_get_isenabled(info);
    // The four authentication sources are asked for only when the plug-in is a private domain.
    if (pluginsadm_is_privatedomain(info)) {
        char** slots[4] = {&rec->rb_auth_source, &rec->ab_auth_source, &rec->cluster_source, &rec->local_source};
        for (int i = 0; i < 4; ++i) {
            Str s;
            // The chain call takes a void**, and the address of the typed rec pointer does not
            // convert to that, so a void* copy is passed.
            void* holder = rec;
            if (kSources[i](info, &s.s)) *slots[i] = at_chain_alloc_string_val(&holder, s.s.data ? s.s.data : "");
        }
    }
    *attribs = rec;
    return 0;
}

// Gives the attributes as a list of name, type and text value, where type 1 is an integer and type
// 0 a string. zelkAtSetPluginAttrib reads the types in the same way.
int zelkAtGetPluginAttribsEx(zelkat_plugininfo_t* info, zelkat_plugin_attribs_ex_t** attribs) {
    ERR_clear_error();
    if (!valid_info(info) || !attribs) return FAIL(30, ADM_BAD_ARGS, "plugininfo or plugin_attribs NULL");
    int expiry[4];
    int rc = pluginsadm_get_pd_expiry(info, &expiry[0], &expiry[1], &expiry[2], &expiry[3]);
    if (rc != ADM_OK) return FAIL(30, rc, pluginsadm_get_plugin_name(info));
    void* rec = at_calloc(sizeof(zelkat_plugin_attribs_ex_t), nullptr);
    auto* ex = static_cast<zelkat_plugin_attribs_ex_t*>(rec);
    if (!ex) return FAIL(30, ADM_NO_MEMORY, "Unable to alloc zelkat_plugin_attribs_ex_t");
    // Room for exactly what is added below: 7 integers, 1 case-sensitivity entry and up to 4
    // sources make 12. add does not check the bound, so a further attribute needs a larger array.
    auto* list = static_cast<zelkat_plugin_attrib_t*>(at_calloc(sizeof(zelkat_plugin_attrib_t) * 12, rec));
    if (!list) {
        at_free(rec);
        return FAIL(30, ADM_NO_MEMORY, "Unable to allocate attributes");
    }
    int n = 0;
    bool ok = true;
    // A failed copy clears ok but still counts the entry, so the callers need no checks and the
    // result is tested once after the last add.
    auto add = [&](const char* name, int type, const char* value) {
        list[n].name = at_chain_alloc_string_val(&rec, name);
        list[n].value = at_chain_alloc_string_val(&rec, value);
        list[n].type = type;
        ok = ok && list[n].name && list[n].value;
        ++n;
    };
    auto add_int = [&](const char* name, int value) {
        // A 32-bit int needs at most 11 characters and a terminator, so 32 is ample. The text is
        // copied by add before this buffer goes out of scope.
        char text[32];
        snprintf(text, sizeof text, "%d", value);
        add(name, 1, text);
    };
    add_int("CRED_EXPIRY_POLICY", expiry[0]);
    add_int("USER_CRED_EXPIRY_POLICY", expiry[1]);
    add_int("SERVICE_CRED_EXPIRY_POLOCY", expiry[2]);
    add_int("WEB_CRED_EXPIRY_POLICY", expiry[3]);
    add_int("IS_ENABLED", pluginsadm_get_isenabled(info));
    add_int("DO_NOT_LOAD", pluginsadm_get_donotload(info));
    add_int("MAX_USERNAME_LENGTH", pluginsadm_get_max_username_len(info));
    add("PLUGIN_CASE_SENSITIVE", 0, pluginsadm_get_plugin_case_sensitive(info) ? "yes" : "no");
    if (pluginsadm_is_privatedomain(info)) {
        for (int i = 0; i < 4; ++i) {
            Str s;
            if (kSources[i](info, &s.s)) add(kSourceNames[i], 0, s.s.data ? s.s.data : "");
        }
    }
    // The list and its strings are chained to rec, so freeing rec is the only cleanup needed.
    if (!ok) {
        at_free(rec);
        return FAIL(30, ADM_NO_MEMORY, "Unable to allocate attributes");
    }
    ex->attribs = list;
    ex->nattribs = n;
    // Domains and library are optional: if they cannot be filled in, the call still succeeds with
    // the attributes.
    fill_domains(info, rec, &ex->domains, &ex->ndomains);
    fill_library(info, rec, &ex->library_file, &ex->plugin_name);
    *attribs = ex;
    return 0;
}

// Writes the fields that are present in the record, one after the other, and audits the changes
// when all have succeeded. A null pointer field means leave that setting alone.
int zelkAtSetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t* a) {
    ERR_clear_error();
    if (!valid_info(info) || !a) return FAIL(31, ADM_BAD_ARGS, "plugininfo or plugin_attribs is NULL");
    const char* name = pluginsadm_get_plugin_name(info);
    if (geteuid() != 0) {
        // A refused attempt is audited as well, with no changes listed.
        yub_auditSetPluginAttribs(info, a, ADM_NO_PERMISSION, nullptr, 0);
        return FAIL(31, ADM_NO_PERMISSION, name);
    }
    // The four periods are written together: all of them or none.
    if (a->expiry_interval && (!a->user_expiry_interval || !a->service_expiry_interval || !a->web_expiry_interval))
        return FAIL(31, ADM_BAD_ARGS, name);
    // There are seven steps below and each uses at most one entry, so ten are enough.
    pluginsadm_change_t changes[10] = {};
    int n = 0, rc = ADM_OK;
    // Each write runs only while every earlier one succeeded.
    auto step = [&](bool wanted, auto&& write) {
        if (rc != ADM_OK || !wanted) return;
        // The next free entry is offered, and n moves on only after success, so skipped steps
        // leave no gaps. With just library_file and local_source given, n ends at 3, because the
        // enabled step runs too.
        rc = write(&changes[n]);
        if (rc == ADM_OK) ++n;
    };
    using change_t = pluginsadm_change_t;
    step(a->library_file, [&](change_t* c) { return pluginsadm_set_fqfn_sharedlib(info, a->library_file, c); });
    step(a->expiry_interval, [&](change_t* c) { return pluginsadm_set_plugin_expiry(info, a, c); });
    // enabled has no null to mean absent, so it is written on every call. A caller who wants to
    // change something else must fill in the current value.
    step(true, [&](change_t* c) { return pluginsadm_set_isenabled(info, a->enabled, c); });
    step(a->rb_auth_source, [&](change_t* c) { return pluginsadm_set_rbauthsource(info, a->rb_auth_source, c); });
    step(a->ab_auth_source, [&](change_t* c) { return pluginsadm_set_abauthsource(info, a->ab_auth_source, c); });
    step(a->cluster_source, [&](change_t* c) { return pluginsadm_set_clustersource(info, a->cluster_source, c); });
    step(a->local_source, [&](change_t* c) { return pluginsadm_set_localsource(info, a->local_source, c); });
    if (rc != ADM_OK) return FAIL(31, rc, name);
    yub_auditSetPluginAttribs(info, a, 0, changes, n);
    return 0;
}

// Writes one named value directly into the plug-in's section. The name is not compared with the
// list zelkAtGetPluginAttribsEx returns.
int zelkAtSetPluginAttrib(zelkat_handle_t handle, zelkat_plugininfo_t* info, zelkat_plugin_attrib_t* attrib) {
    ERR_clear_error();
    if (!handle || !valid_info(info) || !attrib || !attrib->name || attrib->type < 0 || attrib->type > 1)
        return FAIL(33, ADM_BAD_ARGS, "handle or plugininfo or invalid plugin_attrib");
    // An empty record for the audit call, which expects one; the actual change is passed
    // separately.
    zelkat_plugin_attribs_t none = {};
    if (geteuid() != 0) {
        yub_auditSetPluginAttribs(info, &none, ADM_NO_PERMISSION, nullptr, 0);
        return FAIL(33, ADM_NO_PERMISSION, pluginsadm_get_plugin_name(info));
    }
    at_string_t name{nullptr, 0};
    at_strinit(&name, attrib->name);
    // The entry borrows the caller's name and value pointers, which is enough because it is used
    // only before this function returns.
    pluginsadm_change_t change = {attrib->name, attrib->type, {nullptr}};
    int rc;
    if (attrib->type == 0) {
        at_string_t value{nullptr, 0};
        at_strinit(&value, attrib->value ? attrib->value : "");
        rc = atconfig_set_value(info->store, &info->section, &name, ATCONFIG_STRING, &value, 0);
        at_strfini(&value);
        change.value.text = attrib->value ? attrib->value : "";
    } else {
        // Parsed as decimal up to the first character that does not fit: "12x" gives 12, while a
        // null value or text without digits gives 0.
        int v = attrib->value ? static_cast<int>(strtol(attrib->value, nullptr, 10)) : 0;
        rc = atconfig_set_integer_value(info->store, &info->section, &name, v);
        change.value.num = v;
    }
    at_strfini(&name);
    ERR_clear_error();   // the store's own entries are not reported here
    if (rc == 0) yub_auditSetPluginAttribs(info, &none, 0, &change, 1);
    if (rc == 0) return 0;
    // The code 0x6002 is passed on as it is, and any other store failure becomes 0x605c.
    return rc == 0x6002 ? 0x6002 : 0x605c;
}

// Reads the expiry settings from the root plug-in context, not from a single plug-in. *attribs is
// set only once the record is filled, so it stays null on failures after the argument check.
int zelkAtGetPluginsAttribs(zelkat_handle_t handle, zelkat_plugins_attribs_t** attribs) {
    ERR_clear_error();
    if (!handle || !attribs) return FAIL(22, ADM_BAD_ARGS, "at handle or plugin_attribs is NULL");
    *attribs = nullptr;
    atadmin_ctx_t* ctx = admin_ctx_by_type(handle);
    if (!ctx) return FAIL(22, ADM_NO_CONTEXT, "Not a broker profile");
    pluginsadm_info_t* root = atadmin_get_pluginctx(ctx);
    if (!root) return FAIL(22, ADM_BAD_ARGS, "Failed to get plugins admin");
    auto* rec = static_cast<zelkat_plugins_attribs_t*>(at_calloc(sizeof(zelkat_plugins_attribs_t), nullptr));
    if (!rec) return FAIL(22, ADM_NO_MEMORY, "Unable to allocate plugin_attribs");
    int rc = pluginsadm_get_plugins_expiry(root, rec);
    if (rc != ADM_OK) {
        at_free(rec);
        return FAIL(22, rc, pluginsadm_get_plugin_name(root));
    }
    *attribs = rec;
    return 0;
}

int zelkAtSetPluginsAttribs(zelkat_handle_t, zelkat_plugins_attribs_t*) { return 0x6001; }
int zelkAtAddPluginInfo(zelkat_handle_t, zelkat_plugin_attribs_t*, zelkat_plugininfo_t**) { return 0x6001; }
int zelkAtFindPluginInfo(zelkat_handle_t, const char*, zelkat_plugininfo_t**) { return 0x6001; }
int zelkAtFindPluginInfo1(zelkat_handle_t, const char*, zelkat_plugininfo_t**) { return 0x6001; }
int zelkAtRemovePluginInfo(zelkat_handle_t, zelkat_plugininfo_t*) { return 0x6001; }

}  // extern "C"
