/*
 * Keeps one store for the host-wide configuration file per process, published in the object
 * manager under a fixed key, and works on the client section of a configuration that the caller
 * passes in. A lookup asks the object manager first; a miss builds a store, and registration
 * decides which of several racing threads keeps its own. The client accessors go through one
 * section opener and release the handle it gives them after a single operation. Reading and
 * removing answer success when the client section cannot be had, while writing reports the
 * failure.
 */
#include "atglobal_config.h"

#include <string.h>

#include <openssl/err.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "atconfig_file.h"
#include "object_manager.h"

namespace {

// Puts the status on the error stack and hands it back, so a failing step can be a single return.
// The recorded line is the one inside this helper, so the text is what tells failing steps apart.
int fail(int status, const char* text) {
    at_error_put(AT_ERRMOD_CONFIG, 0, status, __FILE__, __LINE__, text);
    return status;
}

void cleanup_global(void* object, void*) { atconfig_globalconfig_cleanup(static_cast<atconfig_t*>(object)); }

// Null stands both for nothing registered and for a failed key setup or search. Errors are not
// cleared here; atconfig_get_global_config does that itself after a miss.
atconfig_t* registered() {
    at_string_t key = {nullptr, 0};
    if (at_strinit(&key, OBJMGR_GLOBAL_CONFIG_OBJ_KEY) != AT_OK) return nullptr;
    void* obj = nullptr;
    int rc = object_manager_search(&key, &obj);
    at_strfini(&key);
    return rc == AT_OK ? static_cast<atconfig_t*>(obj) : nullptr;
}

}  // namespace

extern "C" {

atconfig_t* get_global_config_singleton(void) { return registered(); }

// Finalizing comes before freeing because it works on the structure. Null is accepted, and the
// function also runs on a store whose initialization failed.
int atconfig_globalconfig_cleanup(atconfig_t* cfg) {
    if (!cfg) return AT_OK;
    atconfig_finalize(cfg);
    at_free(cfg);
    return AT_OK;
}

// The global file is its own lock file. A user who cannot write it still
// reads it: the store then opens it read-only and takes read locks.
atconfig_t* atconfig_get_global_config(void) {
    if (atconfig_t* cfg = registered()) return cfg;
    // A miss is normal on the first call, so whatever the search left on the error queue is
    // dropped before the real work starts.
    ERR_clear_error();
    at_stat_t st;
    // Without the file there is no global store: nothing gets registered, and a later call tries
    // again.
    if (at_os_stat_i(ATCONFIG_GLOBAL_PATH, &st) != AT_OK) return nullptr;

    auto* cfg = static_cast<atconfig_t*>(at_calloc(sizeof(atconfig_t), nullptr));
    if (!cfg) {
        fail(ZELKAT_ERR_NOMEM, "Unable to alloc global config");
        return nullptr;
    }
    at_string_t path = {nullptr, 0};
    int rc = at_strinit(&path, ATCONFIG_GLOBAL_PATH);
    if (rc == AT_OK) rc = atconfig_initialize(cfg, &path, &path, 0);
    at_strfini(&path);
    if (rc != AT_OK) {
        atconfig_globalconfig_cleanup(cfg);
        return nullptr;
    }
    auto* cleanup = static_cast<object_manager_cleanup_t*>(at_calloc(sizeof(object_manager_cleanup_t), nullptr));
    if (!cleanup) {
        fail(ZELKAT_ERR_NOMEM, "Unable to alloc at_object_cleanup_data");
        atconfig_globalconfig_cleanup(cfg);
        return nullptr;
    }
    // Until registration succeeds, this function owns both the store and the cleanup record and
    // must free both on failure. Afterwards neither is freed here, since the object manager holds
    // them.
    cleanup->cleanup = cleanup_global;
    at_string_t key = {nullptr, 0};
    rc = at_strinit(&key, OBJMGR_GLOBAL_CONFIG_OBJ_KEY);
    if (rc == AT_OK) rc = object_manager_register(&key, cfg, cleanup);
    at_strfini(&key);
    if (rc == AT_OK) return cfg;

    at_free(cleanup);
    atconfig_globalconfig_cleanup(cfg);
    // Another thread registered between the lookup at the top and this point. If A and B both miss
    // and A registers first, B gets this status, discards its own store and returns the one A
    // registered.
    if (rc == ZELKAT_ERR_EXISTS) {
        ERR_clear_error();
        if (atconfig_t* winner = registered()) return winner;
        fail(ZELKAT_ERR_STATE, "Unable to return the global config");
    }
    return nullptr;
}

// Answers 1 only when the section check succeeds; a null store and any failure of the check both
// count as 0.
int is_broker_config(atconfig_t* cfg) {
    if (!cfg) return 0;
    at_string_t path = {nullptr, 0};
    at_strinit(&path, ATCONFIG_BROKER_SECTION);
    int exists = atconfig_is_section_key_exists(cfg, nullptr, &path) == 0;
    at_strfini(&path);
    return exists ? 1 : 0;
}

// A null sub_section selects the client section itself; "SSL" selects
// Security\Authentication\Client\SSL. On success the handle in out belongs to the caller, who must
// release it.
int at_client_config_get_client_section(atconfig_t* cfg, const char* sub_section, atconfig_handle_t* out) {
    if (!cfg || !out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    at_string_t path = {nullptr, 0};
    int rc = at_strinit(&path, ATCONFIG_CLIENT_SECTION);
    if (rc == AT_OK && sub_section) {
        rc = at_strcats(&path, "\\");
        if (rc == AT_OK) rc = at_strcats(&path, sub_section);
    }
    atconfig_handle_t root = nullptr;
    if (rc == AT_OK) rc = atconfig_get_rootsection(cfg, &root);
    if (rc == AT_OK) {
        rc = atconfig_get_section(cfg, &root, &path, 0, out);
        // Creation is tried only after not-found; other errors go back as they are. Even a read
        // through at_config_client_getval can therefore create the section.
        if (rc == ZELKAT_ERR_NOTFOUND) {
            ERR_clear_error();
            rc = atconfig_get_section(cfg, &root, &path, 1, out);
        }
        atconfig_release_section(cfg, &root);
    }
    at_strfini(&path);
    return rc;
}

// The io pointer is the output of a read or the input of a write. An empty name is refused like a
// null one.
static int client_args(atconfig_t* local, const char* name, const void* io) {
    if (!name || !*name || !io) return fail(ZELKAT_ERR_INVALIDARG, "at handle or key is NULL");
    if (!local) return fail(ZELKAT_ERR_INVALIDARG, "localconfig is NULL");
    return AT_OK;
}

int at_config_client_getval(atconfig_t* local, const char* sub_section, const char* name, int type, void* out) {
    int rc = client_args(local, name, out);
    if (rc != AT_OK) return rc;
    atconfig_handle_t h = nullptr;
    if (at_client_config_get_client_section(local, sub_section, &h) != AT_OK) {
        ERR_clear_error();
        return AT_OK;   // callers preset their defaults in the output
    }
    at_string_t key = {nullptr, 0};
    rc = at_strinit(&key, name);
    // Only a missing section is forgiven. Once the section is open, the status of the value lookup
    // itself is returned, so a missing value is visible to the caller.
    if (rc == AT_OK) rc = atconfig_get_value(local, &h, &key, type, out, nullptr);
    at_strfini(&key);
    atconfig_release_section(local, &h);
    return rc;
}

int at_config_client_setval(atconfig_t* local, const char* sub_section, const char* name, int type,
                            const void* value) {
    int rc = client_args(local, name, value);
    if (rc != AT_OK) return rc;
    atconfig_handle_t h = nullptr;
    rc = at_client_config_get_client_section(local, sub_section, &h);
    if (rc != AT_OK) return rc;
    at_string_t key = {nullptr, 0};
    rc = at_strinit(&key, name);
    // A dword travels inside the pointer argument rather than behind it: for an int of 30 the code
    // reads the int and passes 30 converted to a pointer. Other types pass the caller's pointer
    // unchanged.
    if (rc == AT_OK)
        rc = type == 1 ? atconfig_set_value(local, &h, &key, 1,
                                            reinterpret_cast<const void*>(static_cast<intptr_t>(*static_cast<const int*>(value))), 0)
                       : atconfig_set_value(local, &h, &key, type, value, 0);
    at_strfini(&key);
    atconfig_release_section(local, &h);
    return rc;
}

int at_config_client_remove_section(atconfig_t* local, const char* sub_section, const char* section) {
    if (!section) return fail(ZELKAT_ERR_INVALIDARG, "remove section");
    if (!local) return fail(ZELKAT_ERR_INVALIDARG, "localconfig is NULL");
    atconfig_handle_t h = nullptr;
    if (at_client_config_get_client_section(local, sub_section, &h) != AT_OK) {
        ERR_clear_error();
        return AT_OK;
    }
    at_string_t name = {nullptr, 0};
    int rc = at_strinit(&name, section);
    // The name is looked up below the opened handle, so it is relative to the client section or
    // its sub_section.
    if (rc == AT_OK) rc = atconfig_remove_section(local, &h, &name, 1);
    at_strfini(&name);
    atconfig_release_section(local, &h);
    return rc;
}

int at_config_get_dir(atconfig_t* cfg, at_string_t* out) {
    if (!cfg || !out) return fail(ZELKAT_ERR_INVALIDARG, "handle and local config are NULL");
    at_string_t name = {nullptr, 0};
    int rc = atconfig_get_source_name(cfg, &name);
    if (rc != AT_OK) return rc;
    if (!name.data) return fail(ZELKAT_ERR_NOMEM, "All config inputs are NULL");
    // The old text is released only once the source name is known, so an earlier failure leaves
    // out untouched. The caller must pass an initialized string.
    at_strfini(out);
    rc = at_strninit(out, name.data, at_config_dir_length(name.data));
    at_strfini(&name);
    return rc;
}

}  // extern "C"
