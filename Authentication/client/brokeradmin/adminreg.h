// The broker administration's access to the configuration store: C-string
// names become counted strings, store statuses become admin codes, and a
// few composite layouts (a repository's domains and principals, a block of
// four expiry values, a plug-in's domain infos) are read and written here.
#pragma once

#include "at_string.h"
#include "at_vector.h"
#include "atconfig.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Repository values (file layout: one top-level section per domain, one
// subsection per principal).
#define PDR_STATE               "PD_state"
#define PDR_EXPIRY              "PD_expiryinterval"
#define PDR_PASSWORD            "PD_password"
#define PDR_PRINCIPAL_TYPE      "PD_principaltype"
#define PDR_CAN_PROXY           "CanProxyFlag"
#define PDR_CAN_ACCEPT_PROXY    "CanAcceptProxyFlag"
#define PDR_IS_BROKER_ADMIN     "IsBrokerAdmin"
#define PDR_IS_DOMAIN_ADMIN     "IsDomainAdmin"

// The expiry block, in this order.
#define ADMINREG_EXPIRY_COUNT 4
extern const char* const adminreg_expiry_names[ADMINREG_EXPIRY_COUNT];

int adminreg_open_registry(atconfig_t* store, const at_string_t* path, const at_string_t* lock_path);
int adminreg_close_registry(atconfig_t* store);
// Holds the store (in-process lock, then its file lock) across a sequence
// of calls: 0, or 9 when the store cannot be held. Calls nest.
int adminreg_hold_registry(atconfig_t* store);
void adminreg_release_registry(atconfig_t* store);
int adminreg_open_section(atconfig_t* store, const at_string_t* name, int create, atconfig_handle_t* out);
int adminreg_open_section_sub(atconfig_t* store, const at_string_t* outer, const at_string_t* inner, int create,
                              atconfig_handle_t* out);
int adminreg_open_plugin_section(atconfig_t* store, const at_string_t* path, atconfig_handle_t* out);
int adminreg_free_section(atconfig_t* store, atconfig_handle_t* section);
// section NULL: the root. index 0 restarts at the first child.
int adminreg_enumerate_sections(atconfig_t* store, atconfig_handle_t* section, int index, at_string_t* name);

int adminreg_get_string(atconfig_t* store, atconfig_handle_t* section, const char* name, at_string_t* out);
int adminreg_set_string(atconfig_t* store, atconfig_handle_t* section, const char* name, const char* value);
int adminreg_get_int_val(atconfig_t* store, atconfig_handle_t* section, const char* name, int* out);
int adminreg_set_int_val(atconfig_t* store, atconfig_handle_t* section, const char* name, int value);

int adminreg_read_int_fr_section(atconfig_t* store, const at_string_t* path, const char* name, int* out);
int adminreg_write_int_to_section(atconfig_t* store, const at_string_t* path, const char* name, int value);
int adminreg_write_str_to_section(atconfig_t* store, const char* path, const char* name, const char* value);
int adminreg_read_int_fr_section_sub(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                     const char* name, int* out);

int adminreg_domain_exists(atconfig_t* store, const at_string_t* name);
int adminreg_add_domain(atconfig_t* store, const at_string_t* name);
int adminreg_remove_domainsection(atconfig_t* store, const at_string_t* name, int recursive);
int adminreg_user_exists(atconfig_t* store, const at_string_t* principal, const at_string_t* domain);
// Appends each principal name as a library block the vector then owns.
int adminreg_listusers(atconfig_t* store, const at_string_t* domain, at_vector_t* names);
int adminreg_get_pwd_fr_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                    unsigned char** bytes, int* length);
int adminreg_set_pwd_to_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                    const unsigned char* bytes, int length, int create);
int adminreg_remove_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal);
int adminreg_get_user_attribs(atconfig_t* store, const at_string_t* principal, const at_string_t* domain,
                              zelkat_pd_prpl_attribs_t* attribs);
int adminreg_set_user_attribs(atconfig_t* store, const at_string_t* principal, const at_string_t* domain,
                              const zelkat_pd_prpl_attribs_t* attribs);

int adminreg_get_plugin_expiry(atconfig_t* store, atconfig_handle_t* section, const char* sub,
                               int block[ADMINREG_EXPIRY_COUNT]);
int adminreg_set_plugin_expiry(atconfig_t* store, atconfig_handle_t* section, const char* sub,
                               const int block[ADMINREG_EXPIRY_COUNT]);
// Appends zelkat_domaininfo_t records (library blocks, strings chained).
int adminreg_get_domaininfos(atconfig_t* store, atconfig_handle_t* plugin_section, at_vector_t* infos);

#ifdef __cplusplus
}
#endif
