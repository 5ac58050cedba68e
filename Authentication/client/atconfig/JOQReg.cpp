/*
 * Translates a C-string, registry-style interface into calls on the configuration store. A
 * registry handle is the store record itself, and a key is a pointer to a small heap cell that
 * holds a section handle. A typical call copies its texts into counted strings, resolves the key,
 * forwards to the matching atconfig function and passes the status through a common exit that
 * reports errors. Keys must be closed before their registry, because releasing a section needs a
 * live store.
 */
#include "JOQReg.h"

#include <string.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_string.h"
#include "atconfig.h"

namespace {

// Module number put on the error entries made in this layer.
constexpr int kRegModule = 11;

// fn tells the operations apart: 1 open, 3 open key, 4 close key, 5 create key, 7 string and
// binary reads, 12 and 13 the enumerations. The recorded file and line are those of this helper,
// so fn and text are what locate the caller. The status is returned so that the call can be nested
// in finish.
int fail(int fn, int status, const char* text) {
    at_error_put(kRegModule, fn, status, __FILE__, __LINE__, text);
    return status;
}

// Exported functions leave the error queue empty: its entries go to the
// trace log.
int finish(int rc) {
    // Success skips the report, and the status passes through unchanged either way.
    if (rc != AT_OK) utils_report_sslerr1(1);
    return rc;
}

// A counted copy of a C-string argument, released at the end of the call.
struct Arg {
    // A null text leaves rc at AT_OK and makes get return null, so "no name given" stays distinct
    // from a failed copy, which shows in rc. Keep it a named local: a copied Arg would share the
    // block that the destructor releases.
    at_string_t s = {nullptr, 0};
    int rc = AT_OK;
    explicit Arg(const char* text) {
        if (text) rc = at_strinit(&s, text);
    }
    ~Arg() { at_strfini(&s); }
    const at_string_t* get() const { return s.data ? &s : nullptr; }
};

// The key -1 names the root: a root handle held for the length of one call.
// A null key names the root too (the base argument null).
struct EffectiveKey {
    // cell points at the member root when the root is named, so the object must stay where it was
    // built. Check rc before using cell.
    JOQRegHandle reg;
    atconfig_handle_t root = nullptr;
    atconfig_handle_t* cell = nullptr;
    int rc = AT_OK;
    EffectiveKey(JOQRegHandle r, JOQRegKey key, bool required) : reg(r) {
        if (key == JOQREG_ROOT_KEY || (!key && required)) {
            rc = atconfig_get_rootsection(reg, &root);
            cell = &root;
        } else {
            // Used without a check, so the key must come from _JOQRegCreateKey or _JOQRegOpenKey
            // and must not have been closed.
            cell = static_cast<atconfig_handle_t*>(key);
        }
    }
    ~EffectiveKey() {
        // root is set only when this object fetched it, so a caller's own key is left open.
        if (root) atconfig_release_section(reg, &root);
    }
};

// The cell starts out null and is filled by the store. If the lookup fails the caller frees it;
// otherwise it lives until _JOQRegCloseKey.
JOQRegKey new_key(const char* what, int fn) {
    auto* cell = static_cast<atconfig_handle_t*>(at_alloc(sizeof(atconfig_handle_t)));
    if (!cell) {
        fail(fn, ZELKAT_ERR_NOMEM, what);
        return nullptr;
    }
    *cell = nullptr;
    return cell;
}

}  // namespace

extern "C" {

int _JOQRegOpen(const char* path, int, JOQRegHandle* out) {
    if (!path || !out) return finish(fail(1, ZELKAT_ERR_INVALIDARG, "Unable to initialize system key registry"));
    // The zeroed record matters on the error path: if a path copy fails before atconfig_initialize
    // runs, atconfig_finalize finds no methods and no lock, and does nothing harmful.
    auto* cfg = static_cast<atconfig_t*>(at_calloc(sizeof(atconfig_t), nullptr));
    if (!cfg) return finish(fail(1, 1, "Unable to allocate memory for registry data"));
    Arg p(path);
    at_string_t lock = {nullptr, 0};
    int rc = p.rc == AT_OK ? at_strinit(&lock, path) : p.rc;
    // The lock file sits beside the data file: "/tmp/a.conf" gives "/tmp/a.conf.lock".
    if (rc == AT_OK) rc = at_strcats(&lock, ".lock");
    if (rc == AT_OK) rc = atconfig_initialize(cfg, p.get(), &lock, 0);
    at_strfini(&lock);
    if (rc != AT_OK) {
        atconfig_finalize(cfg);
        at_free(cfg);
        // Whatever the cause, a failure from here on is returned as 2, and *out is not written.
        return finish(fail(1, 2, "Unable to initialize system key registry"));
    }
    *out = cfg;
    return AT_OK;
}

// Frees the record, so reg must not be used afterwards. Cells of keys still open are separate
// blocks that are not freed here.
int _JOQRegClose(JOQRegHandle reg) {
    if (!reg) return AT_OK;
    atconfig_finalize(reg);
    at_free(reg);
    return AT_OK;
}

int _JOQRegSave(JOQRegHandle) { return AT_OK; }

int _JOQRegCreateKey(JOQRegHandle reg, JOQRegKey key, const char* path, JOQRegKey* out) {
    if (!out) return finish(fail(5, ZELKAT_ERR_INVALIDARG, "Failed to get key section"));
    *out = nullptr;
    Arg p(path);
    if (p.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    JOQRegKey nk = new_key("Unable to allocate memory for key", 5);
    if (!nk) return finish(ZELKAT_ERR_NOMEM);
    // The base has three forms: null for a null key, the temporary root for JOQREG_ROOT_KEY, and
    // otherwise the caller's cell. The other calls on a key use the same expression.
    int rc = atconfig_get_section(reg, key ? k.cell : nullptr, p.get(), 1, static_cast<atconfig_handle_t*>(nk));
    if (rc != AT_OK) {
        at_free(nk);
        return finish(fail(5, rc, "Failed to get key section"));
    }
    *out = nk;
    return AT_OK;
}

// Walks the path with atconfig_traverse_sections and creates sections only on request, while
// _JOQRegCreateKey uses atconfig_get_section with creation switched on.
int _JOQRegOpenKey(JOQRegHandle reg, JOQRegKey key, const char* path, int create, JOQRegKey* out) {
    if (!out) return finish(fail(3, ZELKAT_ERR_INVALIDARG, "Failed traverse sections"));
    *out = nullptr;
    Arg p(path);
    if (p.rc != AT_OK) return finish(1);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    JOQRegKey nk = new_key("Unable to allocate memory for reg key", 3);
    if (!nk) return finish(ZELKAT_ERR_NOMEM);
    int rc = atconfig_traverse_sections(reg, key ? k.cell : nullptr, p.get(), create ? 1 : 0,
                                        static_cast<atconfig_handle_t*>(nk));
    if (rc != AT_OK) {
        at_free(nk);
        // A missing section is an ordinary answer when probing, so it is returned without an error
        // entry from this layer.
        if (rc != ZELKAT_ERR_NOTFOUND) fail(3, rc, "Failed traverse sections");
        return finish(rc);
    }
    *out = nk;
    return AT_OK;
}

int _JOQRegCloseKey(JOQRegHandle reg, JOQRegKey key) {
    // The root key and a null key are never allocated: nothing to close.
    if (!key || key == JOQREG_ROOT_KEY) return AT_OK;
    // Release comes first because it reads the handle inside the cell. If it fails, the cell is
    // kept, so the caller's key does not dangle.
    int rc = atconfig_release_section(reg, static_cast<atconfig_handle_t*>(key));
    if (rc != AT_OK) return finish(fail(4, rc, "_JOQRegCloseKey"));
    at_free(key);
    return AT_OK;
}

int _JOQRegDeleteKey(JOQRegHandle reg, JOQRegKey key, const char* name, int recursive) {
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    return finish(atconfig_remove_section(reg, key ? k.cell : nullptr, n.get(), recursive));
}

int _JOQRegDeleteValue(JOQRegHandle reg, JOQRegKey key, const char* name) {
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    return finish(atconfig_remove_value(reg, key ? k.cell : nullptr, n.get()));
}

int _JOQRegSetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, const char* text) {
    Arg n(name), t(text);
    if (n.rc != AT_OK || t.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    at_string_t empty = {nullptr, 0};
    // A null text is stored as an empty string. _JOQRegGetStringValue later reports that value as
    // AT_OK with a null pointer.
    return finish(atconfig_set_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_STRING,
                                     t.get() ? t.get() : &empty, 0));
}

int _JOQRegSetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int value) {
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    // The integer travels inside the pointer argument and is not pointed to: -1 is widened to
    // intptr_t, cast to a pointer, and cast back to -1 in atconfig_set_value.
    return finish(atconfig_set_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_DWORD,
                                     reinterpret_cast<const void*>(static_cast<intptr_t>(value)), 0));
}

int _JOQRegSetBinaryValue(JOQRegHandle reg, JOQRegKey key, const char* name, const void* data, int length) {
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    return finish(atconfig_set_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_BINARY, data, length));
}

int _JOQRegGetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, char** out) {
    if (!out) return finish(fail(7, ZELKAT_ERR_INVALIDARG, "Failed to get string value"));
    *out = nullptr;
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    at_string_t value = {nullptr, 0};
    int rc = atconfig_get_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_STRING, &value, nullptr);
    if (rc != AT_OK) {
        if (rc != ZELKAT_ERR_NOTFOUND) fail(7, rc, "Failed to get string value");
        return finish(rc);
    }
    // An empty value counts as success but leaves *out null, so callers must test the pointer even
    // after AT_OK.
    if (value.length == 0) {
        at_strfini(&value);
        return AT_OK;
    }
    *out = value.data;   // the caller owns the block now
    return AT_OK;
}

int _JOQRegGetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int* out) {
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    // atconfig_get_value casts the untyped pointer according to the type constant, so
    // ATCONFIG_DWORD must go with an int pointer.
    return finish(atconfig_get_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_DWORD, out, nullptr));
}

int _JOQRegGetBinaryValue(JOQRegHandle reg, JOQRegKey key, const char* name, void** out, int* length) {
    if (!out || !length) return finish(fail(7, ZELKAT_ERR_INVALIDARG, "Failed to get binary value"));
    *out = nullptr;
    Arg n(name);
    if (n.rc != AT_OK) return finish(ZELKAT_ERR_NOMEM);
    EffectiveKey k(reg, key, false);
    if (k.rc != AT_OK) return finish(k.rc);
    unsigned char* data = nullptr;
    // The local pointer keeps *out null on failure, but length is handed straight to the store, so
    // do not rely on it after an error.
    int rc = atconfig_get_value(reg, key ? k.cell : nullptr, n.get(), ATCONFIG_BINARY, &data, length);
    if (rc != AT_OK) {
        if (rc != ZELKAT_ERR_NOTFOUND) fail(7, rc, "Failed to get binary value");
        return finish(rc);
    }
    *out = data;
    return AT_OK;
}

int _JOQRegEnumerateValues(JOQRegHandle reg, JOQRegKey key, int cont, char** name, int* type) {
    // A null key is refused here and in _JOQRegEnumerateSections. To list the root, pass
    // JOQREG_ROOT_KEY.
    if (!name || !type || !key) return finish(fail(13, ZELKAT_ERR_INVALIDARG, "Failed to enumerate values"));
    *name = nullptr;
    EffectiveKey k(reg, key, true);
    if (k.rc != AT_OK) return finish(k.rc);
    at_string_t s = {nullptr, 0};
    int rc = atconfig_enumerate_values(reg, k.cell, cont, &s, type);
    if (rc != AT_OK) {
        // AT_E_CONFIG_END is how a listing loop normally stops, so it reaches the caller without
        // an entry from this layer.
        if (rc != AT_E_CONFIG_END) fail(13, rc, "Failed to enumerate values");
        return finish(rc);
    }
    *name = s.data;
    return AT_OK;
}

int _JOQRegEnumerateSections(JOQRegHandle reg, JOQRegKey key, int cont, char** name) {
    if (!name || !key) return finish(fail(12, ZELKAT_ERR_INVALIDARG, "Failed to enumerate sections"));
    *name = nullptr;
    EffectiveKey k(reg, key, true);
    if (k.rc != AT_OK) return finish(k.rc);
    at_string_t s = {nullptr, 0};
    int rc = atconfig_enumerate_sections(reg, k.cell, cont, &s);
    if (rc != AT_OK) {
        if (rc != AT_E_CONFIG_END) fail(12, rc, "Failed to enumerate sections");
        return finish(rc);
    }
    *name = s.data;
    return AT_OK;
}

}  // extern "C"
