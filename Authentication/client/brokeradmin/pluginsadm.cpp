/*
 * Reads and writes plug-in settings held in sections of a configuration store. An info ties
 * together a magic number, the store, an open section handle and a lock; plugininfo_init fills it,
 * either for the root section or for a child found by enumeration. The accessors test the info and
 * then call an adminreg function on its section, with InfoLock holding the info's lock where it is
 * used. Setters can also fill a change record for the caller. pluginsadm_freectx releases what an
 * info holds, and pluginsadm_fini frees the info block as well.
 */
#include "pluginsadm.h"

#include <string.h>

#include "adminreg.h"
#include "at_memory.h"
#include "atadmin.h"

namespace {

// Holds the info's lock for a scope, so each early return releases it. The pointer is copied at
// the start, and a null lock makes both ends do nothing.
struct InfoLock {
    zelkat_lock_t* lock;
    InfoLock(pluginsadm_info_t* info, bool write) : lock(info->lock) {
        if (!lock) return;
        if (write)
            ZELKAT_WLOCK(lock);
        else
            ZELKAT_RLOCK(lock);
    }
    ~InfoLock() {
        if (lock) ZELKAT_RELEASE(lock);
    }
};

// The magic number is what rejects an info after pluginsadm_freectx, because that call zeroes the
// magic but leaves the store pointer set.
bool usable(const pluginsadm_info_t* info) { return info && is_pluginCtxValid(info) && info->store; }

// Dereferences info without a test, so callers check it with usable first.
int read_int(pluginsadm_info_t* info, const char* name, int* out) {
    return adminreg_get_int_val(info->store, &info->section, name, out);
}

// Folds every failure into 0: an unusable info, a failed read and a stored 0 look alike. Any other
// stored number, such as 5, gives 1.
int locked_flag(pluginsadm_info_t* info, const char* name) {
    if (!usable(info)) return 0;
    InfoLock l(info, false);
    int v = 0;
    return (read_int(info, name, &v) == ADM_OK && v != 0) ? 1 : 0;
}

// Answers 1 or 0 instead of an ADM_ code, so callers can join several reads with a logical or.
int read_source(pluginsadm_info_t* info, const char* name, at_string_t* out) {
    if (!usable(info) || !out) return 0;
    InfoLock l(info, false);
    return adminreg_get_string(info->store, &info->section, name, out) == ADM_OK ? 1 : 0;
}

int write_string(pluginsadm_info_t* info, const char* name, const char* value, pluginsadm_change_t* change) {
    if (!usable(info)) return ADM_BAD_ARGS;
    InfoLock l(info, true);
    int rc = adminreg_set_string(info->store, &info->section, name, value);
    // The record is filled only after a successful write; on failure the caller's change keeps its
    // old content.
    if (rc == ADM_OK && change) {
        change->name = name;
        change->type = 0;
        // The pointer itself is recorded, so value must outlive the caller's use of the change.
        change->value.text = value;
    }
    return rc;
}

// The four expiry values of the "CA" child below the given info's section,
// each into a new integer chained to holder.
int expiry_into(pluginsadm_info_t* info, void* holder, int** slots[4]) {
    if (!usable(info)) return ADM_BAD_ARGS;
    int block[ADMINREG_EXPIRY_COUNT];
    int rc;
    {
        // The lock covers only the store read; the allocations below work on the local block.
        InfoLock l(info, false);
        rc = adminreg_get_plugin_expiry(info->store, &info->section, PLUGINSADM_CA, block);
    }
    if (rc != ADM_OK) return rc;
    for (int i = 0; i < 4; ++i) {
        if (chain_alloc_expiry_policy_copy(&holder, slots[i], block[i]) != ADM_OK) {
            // Undoes the earlier slots: if i is 2, slots 0 and 1 are unlinked, freed and nulled.
            // Unlinking comes before freeing so that the holder's chain keeps no entry for a freed
            // block.
            for (int j = 0; j < i; ++j) {
                at_unlink_memory(*slots[j]);
                at_free(*slots[j]);
                *slots[j] = nullptr;
            }
            return ADM_NO_MEMORY;
        }
    }
    return ADM_OK;
}

}  // namespace

extern "C" {

int is_pluginCtxValid(const pluginsadm_info_t* info) { return info && info->magic == PLUGINSADM_MAGIC ? 1 : 0; }

int plugininfo_init(atconfig_t* store, pluginsadm_info_t* info, const at_string_t* path) {
    // These two returns leave info untouched, so it holds nothing to release.
    if (!store) return ADM_NO_CONFIG;
    if (!info) return ADM_BAD_ARGS;
    // Zeroing first lets a later failure be cleaned up by pluginsadm_freectx, which skips a null
    // section or lock. Failures below do not release anything themselves; that is left to the
    // caller.
    memset(info, 0, sizeof *info);
    info->magic = PLUGINSADM_MAGIC;
    info->store = store;
    if (at_strcpy(&info->section_path, path) != 0) return ADM_NO_MEMORY;
    int rc = at_admin_new_tlock(&info->lock);
    if (rc != ADM_OK) return rc;
    return adminreg_open_plugin_section(store, &info->section_path, &info->section);
}

int pluginsadm_init(atconfig_t* store, pluginsadm_info_t* info) {
    at_string_t path{nullptr, 0};
    if (at_strinit(&path, PLUGINSADM_ROOT_PATH) != 0) return ADM_NO_MEMORY;
    int rc = plugininfo_init(store, info, &path);
    // plugininfo_init made its own copy in section_path, so the temporary goes whatever rc says.
    at_strfini(&path);
    return rc;
}

// Leaves the info block itself to the caller and does not close the store, which the info only
// borrows. Nobody may still hold the lock here, since it is deleted.
int pluginsadm_freectx(pluginsadm_info_t* info) {
    if (!info) return 0;
    at_strfini(&info->section_path);
    if (info->section && info->store) adminreg_free_section(info->store, &info->section);
    if (info->lock) lock_delete(info->lock);
    info->lock = nullptr;
    info->magic = 0;
    return 0;
}

// For infos allocated with at_calloc, as pluginsadm_get_plugininfos does; an info in other storage
// takes pluginsadm_freectx instead.
void pluginsadm_fini(pluginsadm_info_t* info) {
    if (!info) return;
    pluginsadm_freectx(info);
    at_free(info);
}

const char* pluginsadm_get_plugin_name(const pluginsadm_info_t* info) {
    if (!is_pluginCtxValid(info) || !info->section_path.data || info->section_path.length == 0) return nullptr;
    // The result points into section_path and lives only as long as the info's contents. A path
    // ending in "AtPlugins\abc" gives "abc"; a path without a backslash is returned whole.
    const char* slash = strrchr(info->section_path.data, '\\');
    return slash ? slash + 1 : info->section_path.data;
}

int pluginsadm_get_plugininfos(pluginsadm_info_t* root, at_vector_t* infos) {
    if (!infos) return ADM_NO_MEMORY;
    if (!usable(root)) return ADM_BAD_ARGS;
    InfoLock l(root, false);
    at_string_t child{nullptr, 0};
    int rc = ADM_OK;
    // Any result but ADM_OK ends the loop. The child string is reused for each name and released
    // once after the loop.
    for (int i = 0; adminreg_enumerate_sections(root->store, &root->section, i, &child) == ADM_OK; ++i) {
        if (strcmp(child.data, PLUGINSADM_CA) == 0) continue;
        auto* info = static_cast<pluginsadm_info_t*>(at_calloc(sizeof(pluginsadm_info_t), nullptr));
        if (!info) {
            rc = ADM_NO_MEMORY;
            break;
        }
        at_string_t path{nullptr, 0};
        if (at_strinit(&path, PLUGINSADM_ROOT_PATH "\\") != 0 || at_strcats(&path, child.data) != 0) {
            at_strfini(&path);
            at_free(info);
            rc = ADM_NO_MEMORY;
            break;
        }
        // The new info shares the root's store but gets its own lock and section handle, opened by
        // full path.
        rc = plugininfo_init(root->store, info, &path);
        at_strfini(&path);
        if (rc == ADM_OK && at_vector_push(infos, info) != 0) rc = ADM_NO_MEMORY;
        if (rc != ADM_OK) {
            // Reached only when info is not in the vector, so freeing it here is right. Infos
            // pushed earlier stay there for the caller, even when an error is returned.
            pluginsadm_fini(info);
            break;
        }
    }
    at_strfini(&child);
    return rc;
}

int pluginsadm_get_isenabled(pluginsadm_info_t* info) { return locked_flag(info, "IsEnabled"); }

int pluginsadm_get_donotload(pluginsadm_info_t* info) { return locked_flag(info, "DoNotLoad"); }

int pluginsadm_get_max_username_len(pluginsadm_info_t* info) {
    int v = 64;
    // An unusable info keeps the preset 64; a failed read sets it again, in case the read changed
    // v.
    if (usable(info) && read_int(info, "MaxUserNameLength", &v) != ADM_OK) v = 64;
    return v;
}

int pluginsadm_get_plugin_case_sensitive(pluginsadm_info_t* info) {
    int v = 1;
    // Works like the length getter, with 1 as the fallback.
    if (usable(info) && read_int(info, "CaseSensitive", &v) != ADM_OK) v = 1;
    return v;
}

int pluginsadm_get_fqfn_sharedlib(pluginsadm_info_t* info, at_string_t* out) {
    if (!usable(info) || !out) return ADM_BAD_ARGS;
    InfoLock l(info, false);
    return adminreg_get_string(info->store, &info->section, "PluginSharedLibFileName", out);
}

int pluginsadm_get_rbauthsource(pluginsadm_info_t* info, at_string_t* out) {
    return read_source(info, "RBAuthSourceLocation", out);
}

int pluginsadm_get_abauthsource(pluginsadm_info_t* info, at_string_t* out) {
    return read_source(info, "ABAuthSourceLocation", out);
}

int pluginsadm_get_clustersource(pluginsadm_info_t* info, at_string_t* out) {
    return read_source(info, "ClusterAuthSourceLocation", out);
}

int pluginsadm_get_localsource(pluginsadm_info_t* info, at_string_t* out) {
    return read_source(info, "LocalAuthSourceLocation", out);
}

int pluginsadm_is_privatedomain(pluginsadm_info_t* info) {
    at_string_t s{nullptr, 0};
    // The second read runs only if the first found nothing, and the text is thrown away: being
    // readable is what counts. Each read takes and releases the lock itself, so none is held here.
    int yes = pluginsadm_get_rbauthsource(info, &s) || pluginsadm_get_abauthsource(info, &s);
    at_strfini(&s);
    return yes;
}

int pluginsadm_get_domaininfos(pluginsadm_info_t* info, at_vector_t* infos) {
    if (!infos) return ADM_NO_MEMORY;
    // An unusable info is reported as ADM_OPEN_SECTION, not as the ADM_BAD_ARGS used by its
    // neighbours.
    if (!usable(info)) return ADM_OPEN_SECTION;
    InfoLock l(info, false);
    return adminreg_get_domaininfos(info->store, &info->section, infos);
}

int pluginsadm_get_pd_expiry(pluginsadm_info_t* info, int* expiry, int* user, int* service, int* web) {
    if (!usable(info) || !expiry || !user || !service || !web) return ADM_BAD_ARGS;
    int block[ADMINREG_EXPIRY_COUNT];
    InfoLock l(info, false);
    int rc = adminreg_get_plugin_expiry(info->store, &info->section, PLUGINSADM_CA, block);
    *expiry = block[0];
    *user = block[1];
    *service = block[2];
    *web = block[3];
    return rc;
}

int pluginsadm_get_plugin_expiry(pluginsadm_info_t* info, zelkat_plugin_attribs_t* a) {
    if (!a) return ADM_BAD_ARGS;
    // The slot order must match the stored block: general, user, service, web, as
    // pluginsadm_set_plugin_expiry writes it.
    int** slots[4] = {&a->expiry_interval, &a->user_expiry_interval, &a->service_expiry_interval,
                      &a->web_expiry_interval};
    return expiry_into(info, a, slots);
}

int pluginsadm_get_plugins_expiry(pluginsadm_info_t* root, zelkat_plugins_attribs_t* a) {
    if (!a) return ADM_BAD_ARGS;
    int** slots[4] = {&a->expiry_interval, &a->user_expiry_interval, &a->service_expiry_interval,
                      &a->web_expiry_interval};
    return expiry_into(root, a, slots);
}

int pluginsadm_set_fqfn_sharedlib(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change) {
    return write_string(info, "PluginSharedLibFileName", value, change);
}

int pluginsadm_set_rbauthsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change) {
    return write_string(info, "RBAuthSourceLocation", value, change);
}

int pluginsadm_set_abauthsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change) {
    return write_string(info, "ABAuthSourceLocation", value, change);
}

int pluginsadm_set_clustersource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change) {
    return write_string(info, "ClusterAuthSourceLocation", value, change);
}

int pluginsadm_set_localsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change) {
    return write_string(info, "LocalAuthSourceLocation", value, change);
}

int pluginsadm_set_isenabled(pluginsadm_info_t* info, int value, pluginsadm_change_t* change) {
    // Differs from the string setters, which answer ADM_BAD_ARGS here.
    if (!usable(info)) return ADM_SET_VALUE;
    InfoLock l(info, true);
    int rc = adminreg_set_int_val(info->store, &info->section, "IsEnabled", value);
    if (rc == ADM_OK && change) {
        change->name = "IsEnabled";
        change->type = 1;
        change->value.num = value;
    }
    return rc;
}

int pluginsadm_set_plugin_expiry(pluginsadm_info_t* info, const zelkat_plugin_attribs_t* a,
                                 pluginsadm_change_t* change) {
    // All four intervals are required, because the whole block is written at once.
    if (!usable(info) || !a || !a->expiry_interval || !a->user_expiry_interval || !a->service_expiry_interval ||
        !a->web_expiry_interval)
        return ADM_BAD_ARGS;
    // Elements beyond the fourth, if the count is larger, are set to zero.
    int block[ADMINREG_EXPIRY_COUNT] = {*a->expiry_interval, *a->user_expiry_interval, *a->service_expiry_interval,
                                        *a->web_expiry_interval};
    InfoLock l(info, true);
    int rc = adminreg_set_plugin_expiry(info->store, &info->section, PLUGINSADM_CA, block);
    if (rc == ADM_OK && change) {
        change->name = "Cred_ExpiryInterval";
        change->type = 2;
        // Only the general interval is recorded, although all four were written.
        change->value.num = block[0];
    }
    return rc;
}

}  // extern "C"
