// The broker's plug-in registry below
// "Security\Authentication\Authentication Broker\AtPlugins": one info object
// per plug-in section, and the root info on "AtPlugins" itself.
#pragma once

#include <stdint.h>

#include "at_audit.h"
#include "at_lock.h"
#include "at_string.h"
#include "at_vector.h"
#include "atconfig.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGINSADM_MAGIC 0x0B704DADu
#define PLUGINSADM_ROOT_PATH "Security\\Authentication\\Authentication Broker\\AtPlugins"
#define PLUGINSADM_CA "CA"

struct atadmin_ctx_s;

// The opaque plug-in info of the public interface.
struct _zelkat_plugininfo {
    uint32_t magic;
    at_string_t section_path;
    atconfig_handle_t section;
    atconfig_t* store;
    zelkat_lock_t* lock;
    struct atadmin_ctx_s* admin;
};
typedef struct _zelkat_plugininfo pluginsadm_info_t;

// One changed value handed to the audit: kind 0 text, 1 integer, 2 expiry
// period; the value is the text or the integer itself.
typedef at_config_attr_t pluginsadm_change_t;

int plugininfo_init(atconfig_t* store, pluginsadm_info_t* info, const at_string_t* path);
int pluginsadm_init(atconfig_t* store, pluginsadm_info_t* info);
int pluginsadm_freectx(pluginsadm_info_t* info);
void pluginsadm_fini(pluginsadm_info_t* info);
int is_pluginCtxValid(const pluginsadm_info_t* info);
const char* pluginsadm_get_plugin_name(const pluginsadm_info_t* info);
// Appends a new info per plug-in (the "CA" child is not one) in store order.
int pluginsadm_get_plugininfos(pluginsadm_info_t* root, at_vector_t* infos);

int pluginsadm_get_isenabled(pluginsadm_info_t* info);
int pluginsadm_get_donotload(pluginsadm_info_t* info);
int pluginsadm_get_max_username_len(pluginsadm_info_t* info);
int pluginsadm_get_plugin_case_sensitive(pluginsadm_info_t* info);
int pluginsadm_get_fqfn_sharedlib(pluginsadm_info_t* info, at_string_t* out);
int pluginsadm_get_rbauthsource(pluginsadm_info_t* info, at_string_t* out);
int pluginsadm_get_abauthsource(pluginsadm_info_t* info, at_string_t* out);
int pluginsadm_get_clustersource(pluginsadm_info_t* info, at_string_t* out);
int pluginsadm_get_localsource(pluginsadm_info_t* info, at_string_t* out);
int pluginsadm_is_privatedomain(pluginsadm_info_t* info);
int pluginsadm_get_domaininfos(pluginsadm_info_t* info, at_vector_t* infos);
int pluginsadm_get_pd_expiry(pluginsadm_info_t* info, int* expiry, int* user, int* service, int* web);
int pluginsadm_get_plugin_expiry(pluginsadm_info_t* info, zelkat_plugin_attribs_t* attribs);
int pluginsadm_get_plugins_expiry(pluginsadm_info_t* root, zelkat_plugins_attribs_t* attribs);

int pluginsadm_set_fqfn_sharedlib(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change);
int pluginsadm_set_rbauthsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change);
int pluginsadm_set_abauthsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change);
int pluginsadm_set_clustersource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change);
int pluginsadm_set_localsource(pluginsadm_info_t* info, const char* value, pluginsadm_change_t* change);
int pluginsadm_set_isenabled(pluginsadm_info_t* info, int value, pluginsadm_change_t* change);
int pluginsadm_set_plugin_expiry(pluginsadm_info_t* info, const zelkat_plugin_attribs_t* attribs,
                                 pluginsadm_change_t* change);

#ifdef __cplusplus
}
#endif
