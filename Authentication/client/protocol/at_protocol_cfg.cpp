/*
 * Lets callers use std::string with a configuration store that takes at_string_t. Each get, set or
 * open builds temporary at_string_t values, makes at most one store call, frees the temporaries
 * whether or not it worked, and returns the first non-zero status. A Sections object can hold the
 * handles that open_path fills and releases them when it goes out of scope, so the configuration
 * must outlive it.
 */
#include "at_protocol_cfg.h"

#include <openssl/err.h>

#include "at_utils.h"

namespace at_proto_cfg {

// Runs backwards so that a section opened under another is released before its parent. A slot from
// add() that was never filled is still null and is skipped.
Sections::~Sections()
{
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        if (*it)
            atconfig_release_section(cfg_, &*it);
}

int open_path(atconfig_t* cfg, atconfig_handle_t* base, const std::string& path, int create, atconfig_handle_t* out)
{
    at_string_t p{nullptr, 0};
    int rc = at_strinit(&p, path.c_str());
    if (rc == 0)
        rc = atconfig_get_section(cfg, base, &p, create, out);
    at_strfini(&p);
    return rc;
}

std::vector<std::string> children(atconfig_t* cfg, atconfig_handle_t* h)
{
    std::vector<std::string> names;
    at_string_t name{nullptr, 0};
    // Passing 0 starts the listing and 1 continues it; any non-zero status ends the loop, so a
    // failure midway looks like a shorter list.
    for (int cont = 0; atconfig_enumerate_sections(cfg, h, cont, &name) == 0; cont = 1)
        names.push_back(name.data ? name.data : "");
    at_strfini(&name);
    // Empties the thread's whole OpenSSL error queue, entries from before this call included.
    ERR_clear_error();
    return names;
}

int get_string(atconfig_t* cfg, atconfig_handle_t* h, const char* name, std::string* out)
{
    at_string_t n{nullptr, 0}, v{nullptr, 0};
    int rc = at_strinit(&n, name);
    if (rc == 0)
        rc = atconfig_get_value(cfg, h, &n, ATCONFIG_STRING, &v, nullptr);
    // On failure the caller's string keeps its old value.
    if (rc == 0)
        *out = v.data ? v.data : "";
    at_strfini(&n);
    at_strfini(&v);
    return rc;
}

int get_dword(atconfig_t* cfg, atconfig_handle_t* h, const char* name, int* out)
{
    at_string_t n{nullptr, 0};
    int rc = at_strinit(&n, name);
    if (rc == 0)
        rc = atconfig_get_value(cfg, h, &n, ATCONFIG_DWORD, out, nullptr);
    at_strfini(&n);
    return rc;
}

int set_string(atconfig_t* cfg, atconfig_handle_t* h, const char* name, const std::string& value)
{
    at_string_t n{nullptr, 0}, v{nullptr, 0};
    int rc = at_strinit(&n, name);
    if (rc == 0)
        rc = at_strinit(&v, value.c_str());
    if (rc == 0)
        rc = atconfig_set_value(cfg, h, &n, ATCONFIG_STRING, &v, 0);
    at_strfini(&n);
    at_strfini(&v);
    return rc;
}

int set_dword(atconfig_t* cfg, atconfig_handle_t* h, const char* name, int value)
{
    at_string_t n{nullptr, 0};
    int rc = at_strinit(&n, name);
    if (rc == 0)
        rc = atconfig_set_integer_value(cfg, h, &n, value);
    at_strfini(&n);
    return rc;
}

bool plain_section_name(const std::string& s) { return !s.empty() && s.find('\\') == std::string::npos; }

zelkat_credmgr_t* credmgr_of(zelkat_handle_t handle)
{
    return handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
}

atconfig_t* local_config(zelkat_handle_t handle)
{
    if (handle && at_client_get_config)
        if (atconfig_t* c = at_client_get_config(handle))
            return c;
    zelkat_credmgr_t* cm = credmgr_of(handle);
    return cm ? cm->local_config : nullptr;
}

}  // namespace at_proto_cfg
