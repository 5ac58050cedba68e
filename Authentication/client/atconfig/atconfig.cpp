/*
 * Puts a state check and a thread lock in front of a table of source methods. Initialization
 * creates the lock, fills the table with the file methods and lets the source load itself; after
 * that most calls go through one helper that checks, locks, forwards and unlocks. The state runs
 * from INIT to READY and back to NONE when the store is finalized. Section handles and output
 * values pass straight through to the methods, so their rules are those of the source.
 */
#include "atconfig.h"

#include <openssl/err.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_status.h"
#include "atconfig_file.h"
#include "atconfig_tree.h"

namespace {

int fail(int status, const char* text) {
    at_error_put(AT_ERRMOD_CONFIG, 0, status, __FILE__, __LINE__, text);
    return status;
}

// READY alone is not enough: the source must also have set root, and a filled initialize slot
// stands for a filled method table.
bool usable(const atconfig_t* cfg) {
    return cfg && cfg->state == ATCONFIG_STATE_READY && cfg->root && cfg->methods.initialize;
}

// An unknown value type; an unusable store is reported first.
int bad_type(const atconfig_t* cfg) {
    if (!usable(cfg)) return fail(AT_E_CONFIG_INVALID, "Invalid configuraiton");
    return fail(ZELKAT_ERR_INVALIDARG, "invalid key type");
}

// In-process lock first, the file lock (inside the source) second. With a
// thread lock, read and write locking are the same recursive mutex.
template <class Call>
int front(atconfig_t* cfg, Call&& call) {
    // The check has to come before locking, because a null or uninitialized store has no lock to
    // take.
    if (!usable(cfg)) return fail(AT_E_CONFIG_INVALID, "Invalid configuraiton");
    int rc = ZELKAT_WLOCK(cfg->lock);
    if (rc != AT_OK) return rc;
    // The lock is released by a plain statement after the call, so the callable must return
    // normally; an exception would leave the store locked.
    rc = call();
    ZELKAT_RELEASE(cfg->lock);
    return rc;
}

// May return null, which atconfig_initialize turns into an out-of-memory status.
zelkat_lock_t* new_thread_lock() {
    zelkat_lock_args_t args = {};
    args.kind = ZELKAT_LOCK_THREAD_KIND;
    return lock_new(&args);
}

}  // namespace

extern "C" {

// cfg must be zeroed beforehand and not already in use, since the lock field is overwritten. After
// a failure the caller still has to call atconfig_finalize, as _JOQRegOpen does, because the lock
// and whatever the source has built remain in the record. The last parameter is ignored.
int atconfig_initialize(atconfig_t* cfg, const at_string_t* path, const at_string_t* lock_path, int) {
    if (!cfg || !path || !path->data || path->length == 0)
        return fail(ZELKAT_ERR_INVALIDARG, "Invalid config source information");
    // Set before anything can fail, so that atconfig_finalize recognizes a half-built store.
    cfg->state = ATCONFIG_STATE_INIT;
    cfg->lock = new_thread_lock();
    if (!cfg->lock) return fail(ZELKAT_ERR_NOMEM, "Failed to create lock for config");
    ZELKAT_WLOCK(cfg->lock);
    cfg->kind = ATCONFIG_KIND_FILE;
    // The table must be filled before the next line calls through it. It also gives
    // atconfig_finalize the method it needs if loading fails.
    atconfig_get_file_methods(&cfg->methods);
    int rc = cfg->methods.initialize(cfg, path, lock_path);
    if (rc == AT_OK) cfg->state = ATCONFIG_STATE_READY;
    ZELKAT_RELEASE(cfg->lock);
    return rc;
}

int atconfig_finalize(atconfig_t* cfg) {
    if (!cfg) return AT_OK;
    // Covers a working store and one whose loading failed partway. If creating the lock failed,
    // the method slot is still null in a zeroed record and the block is skipped.
    if (usable(cfg) || (cfg->state == ATCONFIG_STATE_INIT && cfg->methods.finalize)) {
        ZELKAT_WLOCK(cfg->lock);
        cfg->methods.finalize(cfg);
        cfg->state = ATCONFIG_STATE_NONE;
        cfg->root = nullptr;
        ZELKAT_RELEASE(cfg->lock);
    }
    if (cfg->lock) {
        // The lock is deleted after its release, so no other thread may still be using or waiting
        // for this store. Clearing the pointer lets a second finalize pass without effect.
        lock_delete(cfg->lock);
        cfg->lock = nullptr;
    }
    cfg->state = ATCONFIG_STATE_NONE;
    return AT_OK;
}

int atconfig_cleanup(void) { return AT_OK; }

int atconfig_is_initialized(const atconfig_t* cfg) { return usable(cfg) ? 1 : 0; }

// Looks only at whether the cell holds a handle. It does not ask the store whether the section
// still exists.
int atconfig_is_valid_section(const atconfig_handle_t* h) { return (h && *h) ? 1 : 0; }

// The handle obtained here is given back with atconfig_release_section, as the root helper in
// JOQReg.cpp does.
int atconfig_get_rootsection(atconfig_t* cfg, atconfig_handle_t* out) {
    return front(cfg, [&] { return cfg->methods.get_rootsection(cfg, out); });
}

int atconfig_get_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, int create,
                         atconfig_handle_t* out) {
    return front(cfg, [&] { return cfg->methods.get_section(cfg, base, path, create, out); });
}

int atconfig_traverse_sections(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, int create,
                               atconfig_handle_t* out) {
    return front(cfg, [&] { return cfg->methods.traverse_sections(cfg, base, path, create, out); });
}

// Needs a READY store, so handles must be released before atconfig_finalize; afterwards this
// returns AT_E_CONFIG_INVALID.
int atconfig_release_section(atconfig_t* cfg, atconfig_handle_t* h) {
    return front(cfg, [&] { return cfg->methods.release_section(cfg, h); });
}

int atconfig_remove_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* name, int recursive) {
    return front(cfg, [&] { return cfg->methods.remove_section(cfg, base, name, recursive); });
}

int atconfig_remove_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name) {
    return front(cfg, [&] { return cfg->methods.remove_value(cfg, h, name); });
}

// The real type of out depends on type: at_string_t* for a string, int* for a DWORD, unsigned
// char** for binary. len is used only for binary.
int atconfig_get_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int type, void* out,
                       int* len) {
    // The range test relies on STRING being the lowest constant and BINARY the highest. Inside the
    // switch, default then means binary, so a newly added type needs its own case.
    if (type < ATCONFIG_STRING || type > ATCONFIG_BINARY) return bad_type(cfg);
    return front(cfg, [&] {
        switch (type) {
        case ATCONFIG_STRING:
            return cfg->methods.get_string_value(cfg, h, name, static_cast<at_string_t*>(out));
        case ATCONFIG_DWORD:
            return cfg->methods.get_integer_value(cfg, h, name, static_cast<int*>(out));
        default:
            return cfg->methods.get_binary_value(cfg, h, name, static_cast<unsigned char**>(out), len);
        }
    });
}

// For a DWORD, value is the number itself in pointer form and is not dereferenced. For the other
// two types it points to the data, and len counts only for binary.
int atconfig_set_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int type,
                       const void* value, int len) {
    if (type < ATCONFIG_STRING || type > ATCONFIG_BINARY) return bad_type(cfg);
    return front(cfg, [&] {
        switch (type) {
        case ATCONFIG_STRING:
            return cfg->methods.set_string_value(cfg, h, name, static_cast<const at_string_t*>(value));
        case ATCONFIG_DWORD:
            return cfg->methods.set_integer_value(cfg, h, name,
                                                  static_cast<int>(reinterpret_cast<intptr_t>(value)));
        default:
            return cfg->methods.set_binary_value(cfg, h, name, static_cast<const unsigned char*>(value), len);
        }
    });
}

// Takes the integer directly, so no packing into a pointer is needed as in atconfig_set_value.
int atconfig_set_integer_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int value) {
    return front(cfg, [&] { return cfg->methods.set_integer_value(cfg, h, name, value); });
}

// In this family the section path and the value name are separate arguments, so a value can be
// reached without first opening a handle for its section.
int atconfig_get_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, at_string_t* out) {
    return front(cfg, [&] { return cfg->methods.get_string_value_rec(cfg, base, path, name, out); });
}

int atconfig_get_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                   const at_string_t* name, int* out) {
    return front(cfg, [&] { return cfg->methods.get_integer_value_rec(cfg, base, path, name, out); });
}

int atconfig_get_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, unsigned char** out, int* len) {
    return front(cfg, [&] { return cfg->methods.get_binary_value_rec(cfg, base, path, name, out, len); });
}

int atconfig_set_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, const at_string_t* value) {
    return front(cfg, [&] { return cfg->methods.set_string_value_rec(cfg, base, path, name, value); });
}

int atconfig_set_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                   const at_string_t* name, int value) {
    return front(cfg, [&] { return cfg->methods.set_integer_value_rec(cfg, base, path, name, value); });
}

int atconfig_set_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, const unsigned char* data, int len) {
    return front(cfg, [&] { return cfg->methods.set_binary_value_rec(cfg, base, path, name, data, len); });
}

int atconfig_enumerate_values(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name, int* type) {
    // The null handle is reported here only if the store is usable. With both cfg and h null, the
    // test fails and front returns AT_E_CONFIG_INVALID, so the store error takes precedence.
    if (usable(cfg) && !h) return fail(ZELKAT_ERR_INVALIDARG, "Invalid base section");
    return front(cfg, [&] { return cfg->methods.enumerate_values(cfg, h, cont, name, type); });
}

int atconfig_enumerate_sections(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name) {
    // Same order of checks as in atconfig_enumerate_values.
    if (usable(cfg) && !h) return fail(ZELKAT_ERR_INVALIDARG, "Invalid base section");
    return front(cfg, [&] { return cfg->methods.enumerate_sections(cfg, h, cont, name); });
}

// The method's answer and the errors from front share one int, so do not treat the result as a
// plain yes or no.
int atconfig_is_section_key_exists(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path) {
    return front(cfg, [&] { return cfg->methods.is_section_key_exists(cfg, base, path); });
}

int atconfig_get_version(atconfig_t* cfg, uint64_t* out) {
    // Checked before the store itself, so a null out gives ZELKAT_ERR_INVALIDARG even when the
    // store is unusable.
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid parameters");
    return front(cfg, [&] {
        // The version is read by a file function called directly, not through the method table, so
        // the kind and the store pointer are checked first.
        return cfg->kind == ATCONFIG_KIND_FILE && cfg->store ? atconfig_file_version(cfg, out)
                                                               : fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    });
}

int atconfig_get_source_name(atconfig_t* cfg, at_string_t* out) {
    return front(cfg, [&] { return cfg->methods.get_source_name(cfg, out); });
}

int atconfig_refresh(atconfig_t* cfg) {
    return front(cfg, [&] { return cfg->methods.refresh(cfg); });
}

// Grouping: the holds are counted, so the record lock stays until the
// outermost unlock. The in-process lock guards the count.
int atconfig_lock_config(atconfig_t* cfg) {
    return front(cfg, [&] { return cfg->methods.lock_config(cfg); });
}

// Needed once for each successful atconfig_lock_config: after two locks, the first unlock only
// lowers the count. front gives back its own hold on the thread lock before returning, so what
// lasts between the two calls is the hold counted by the source.
int atconfig_unlock_config(atconfig_t* cfg) {
    return front(cfg, [&] { return cfg->methods.unlock_config(cfg); });
}

int atconfig_is_recursive_keyname(atconfig_t* cfg, const at_string_t* name) {
    if (!usable(cfg)) return fail(AT_E_CONFIG_INVALID, "Invalid configuraiton");
    // Called without taking the thread lock, so the method behind it should not depend on data
    // that other calls change.
    return cfg->methods.is_recursive_keyname(cfg, name);
}

// a and b are handed to the source as they are, without any check here.
int atconfig_take_snapshot(atconfig_t* cfg, void* a, void* b) {
    return front(cfg, [&] { return cfg->methods.take_snapshot(cfg, a, b); });
}

int atconfig_merge_configs(atconfig_t* cfg, atconfig_t* other) {
    if (!usable(cfg)) return fail(AT_E_CONFIG_INVALID, "Invalid source configuraiton");
    if (!usable(other)) return fail(AT_E_CONFIG_INVALID, "Invalid new configuraiton");
    return AT_E_CONFIG_GENERIC;
}

int atconfig_commit_changes(void) { return AT_OK; }

}  // extern "C"
