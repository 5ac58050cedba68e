#include "atssl_config.h"

#include <string.h>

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
