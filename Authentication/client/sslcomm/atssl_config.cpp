/*
 * Reads and writes integer and string settings below the client section of the configuration store
 * behind a handle. The functions first turn the handle into its store through the weakly linked
 * handle layer and give up when there is none. Reads then build the full section path themselves,
 * while writes and removals pass the section on as given. The TLS 1.0 flag alone is remembered, in
 * a small table shared by all handles under one mutex and matched by store and version.
 */
#include "atssl_config.h"

#include <string.h>

#include <mutex>
#include <string>

#include "at_client_ssl.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_string.h"
#include "atconfig.h"
#include "atglobal_config.h"

namespace {

atconfig_t* config_of(zelkat_handle_t handle)
{
    // at_client_get_config is a weak reference, so its address is null when nothing defines it;
    // testing it first avoids a call through null.
    return handle && at_client_get_config ? at_client_get_config(handle) : nullptr;
}

int get_value(atconfig_t* cfg, const char* section, const char* key, int type, void* value)
{
    at_string_t path{nullptr, 0}, name{nullptr, 0};
    std::string full = std::string(ATCONFIG_CLIENT_SECTION) + "\\" + section;
    at_strinit(&path, full.c_str());
    at_strinit(&name, key);
    int rc = type == ATSSL_KEY_STRING
                 ? atconfig_get_string_value_rec(cfg, nullptr, &path, &name, static_cast<at_string_t*>(value))
                 : atconfig_get_integer_value_rec(cfg, nullptr, &path, &name, static_cast<int*>(value));
    at_strfini(&path);
    at_strfini(&name);
    return rc;
}

// The TLS 1.0 setting is wanted by every client connection; it is kept per
// store until the store's version moves.
struct KeptFlag {
    atconfig_t* cfg = nullptr;
    uint64_t version = 0;
    int value = 0;
};
std::mutex g_kept_lock;
// A store new to the table takes the slot that g_kept_next points at, so a fifth store displaces
// the first.
KeptFlag g_kept[4];
unsigned g_kept_next = 0;

} // namespace

extern "C" {

int atssl_get_keyval(zelkat_handle_t handle, const char* section, const char* key, int type, void* value)
{
    if (!key || !value || !section)
        return ZELKAT_ERR_INVALIDARG;
    atconfig_t* cfg = config_of(handle);
    if (!cfg)
        return ZELKAT_ERR_NOTFOUND;
    return get_value(cfg, section, key, type, value);
}

int atssl_client_tls1_only(zelkat_handle_t handle)
{
    atconfig_t* cfg = config_of(handle);
    if (!cfg)
        return 0;
    uint64_t version = 0;
    // The version is read before the value. If the settings change in between, the value is kept
    // under the old version and the next call, seeing the new one, reads again.
    const bool versioned = atconfig_get_version(cfg, &version) == AT_OK;
    if (versioned) {
        std::lock_guard<std::mutex> g(g_kept_lock);
        for (const KeptFlag& k : g_kept)
            if (k.cfg == cfg && k.version == version)
                return k.value;
    }
    int tls1_only = 0;
    const int value =
        get_value(cfg, ATSSL_SSL_SECTION, "ClientTLS1Only", ATSSL_KEY_INT, &tls1_only) == AT_OK && tls1_only == 1;
    if (versioned) {
        std::lock_guard<std::mutex> g(g_kept_lock);
        KeptFlag* slot = nullptr;
        // A store that already has a slot reuses it, so that its newer version replaces the older
        // entry.
        for (KeptFlag& k : g_kept)
            if (k.cfg == cfg)
                slot = &k;
        if (!slot)
            slot = &g_kept[g_kept_next++ % (sizeof g_kept / sizeof g_kept[0])];
        *slot = KeptFlag{cfg, version, value};
    }
    return value;
}

int atssl_set_keyval(zelkat_handle_t handle, const char* section, const char* key, int type, const void* value)
{
    if (!key || !value || !section)
        return ZELKAT_ERR_INVALIDARG;
    atconfig_t* cfg = config_of(handle);
    if (!cfg)
        return ZELKAT_ERR_NOTFOUND;
    return at_config_client_setval(cfg, section, key, type, value);
}

int atssl_check_n_set_intval(zelkat_handle_t handle, const char* section, const char* key, int value)
{
    int cur = 0;
    int rc = atssl_get_keyval(handle, section, key, ATSSL_KEY_INT, &cur);
    if (rc == AT_OK)
        return AT_OK;
    // Only an absent key is filled in; another failure is passed on and nothing is written.
    if (rc != ZELKAT_ERR_NOTFOUND)
        return rc;
    return atssl_set_keyval(handle, section, key, ATSSL_KEY_INT, &value);
}

int atssl_remove_section(zelkat_handle_t handle, const char* parent, const char* section)
{
    atconfig_t* cfg = config_of(handle);
    if (!cfg)
        return ZELKAT_ERR_NOTFOUND;
    return at_config_client_remove_section(cfg, parent, section);
}

int atssl_get_config_dir(zelkat_handle_t handle, char** out)
{
    atconfig_t* cfg = config_of(handle);
    if (!cfg || !out)
        return ZELKAT_ERR_INVALIDARG;
    at_string_t dir{nullptr, 0};
    int rc = at_config_get_dir(cfg, &dir);
    if (rc != AT_OK)
        return rc;
    *out = at_alloc_string(dir.data);
    at_strfini(&dir);
    return *out ? AT_OK : ZELKAT_ERR_NOMEM;
}

} // extern "C"
