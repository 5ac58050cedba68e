// Values and sections of a configuration store by their path below its
// root, for tests that check what a call wrote where.
#pragma once

#include <string>

#include <openssl/err.h>

#include "CredTestPki.h"
#include "atconfig.h"

namespace cfgpath {

using credtest::Str;

// A value below the configuration's root, sections created.
inline int set_path_dword(atconfig_t* cfg, const std::string& path, const char* name, int value)
{
    // Both handles start null, so the cleanup below releases just what was opened: after a failed
    // root lookup neither release runs, and after a failed section lookup the section's release is
    // skipped if h was left null.
    atconfig_handle_t root = nullptr, h = nullptr;
    Str p(path), n(name);
    int rc = atconfig_get_rootsection(cfg, &root);
    if (rc == 0)
        rc = atconfig_get_section(cfg, &root, &p.s, 1, &h);
    if (rc == 0)
        rc = atconfig_set_integer_value(cfg, &h, &n.s, value);
    // The section is released before the root it was opened from. The results are dropped so that
    // rc keeps the first failure.
    if (h)
        atconfig_release_section(cfg, &h);
    if (root)
        atconfig_release_section(cfg, &root);
    return rc;
}

// The lookup answers 0 for a section that exists; a failure of whatever kind reads as absent.
inline bool path_exists(atconfig_t* cfg, const std::string& path)
{
    atconfig_handle_t root = nullptr;
    Str p(path);
    atconfig_get_rootsection(cfg, &root);
    bool found = atconfig_is_section_key_exists(cfg, &root, &p.s) == 0;
    atconfig_release_section(cfg, &root);
    ERR_clear_error();
    return found;
}

inline std::string path_string(atconfig_t* cfg, const std::string& path, const char* name)
{
    atconfig_handle_t root = nullptr;
    Str p(path), n(name), v;
    atconfig_get_rootsection(cfg, &root);
    atconfig_get_string_value_rec(cfg, &root, &p.s, &n.s, &v.s);
    atconfig_release_section(cfg, &root);
    ERR_clear_error();
    return v.str();
}

inline int path_dword(atconfig_t* cfg, const std::string& path, const char* name)
{
    atconfig_handle_t root = nullptr;
    Str p(path), n(name);
    // A read that leaves v alone comes back as -1, the same answer as a stored -1.
    int v = -1;
    atconfig_get_rootsection(cfg, &root);
    atconfig_get_integer_value_rec(cfg, &root, &p.s, &n.s, &v);
    atconfig_release_section(cfg, &root);
    ERR_clear_error();
    return v;
}

} // namespace cfgpath
