// The library's exported broker administration functions: repositories,
// plug-in registry and broker settings.
#pragma once

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface through which programs administer repositories, plug-ins and broker
// settings. Calls build on one another: zelkAtGetPDRs turns a broker handle into repository
// handles, those lead to domain records, and domain records lead to principal records, which the
// attribute, delete and password calls take. Results come back through pointer parameters while
// the int is the status. The extern "C" block keeps symbol names unmangled for C callers, and the
// macro keeps them visible even if the library is built with hidden visibility as its default.
#define ZELKAT_BA_EXPORT __attribute__((visibility("default")))

// Starting point for repository work; the process needs effective user id 0. The array is a fresh
// allocation, but its elements are the repository pointers that the context's list holds.
ZELKAT_BA_EXPORT int zelkAtGetPDRs(zelkat_handle_t handle, zelkat_pdr_handle_t** pdrs, int* count);
ZELKAT_BA_EXPORT int zelkAtGetPDAttribs(zelkat_pdr_handle_t pdr, zelkat_pd_attribs_t** attribs);
ZELKAT_BA_EXPORT int zelkAtSetPDAttribs(zelkat_pdr_handle_t pdr, zelkat_pd_attribs_t* attribs);
ZELKAT_BA_EXPORT int zelkAtGetPDRTag(zelkat_pdr_handle_t pdr, char** tag);
// The names are chained to the array, so the records are released together with it and not one by
// one. A repository without domains gives success, null and 0.
ZELKAT_BA_EXPORT int zelkAtGetPDDomains(zelkat_pdr_handle_t pdr, zelkat_pd_domain_t** domains, int* count);
ZELKAT_BA_EXPORT int zelkAtFindPDDomain(zelkat_pdr_handle_t pdr, const char* domain_name, zelkat_pd_domain_t** domain);
// A domain that already exists is no error: attribs, if given, are applied to it and a record is
// returned.
ZELKAT_BA_EXPORT int zelkAtCreatePDDomain(zelkat_pdr_handle_t pdr, const char* domain_name,
                                          zelkat_pd_domain_attribs_t* attribs, zelkat_pd_domain_t** domain);
// Deletes the stored domain only; the record passed in remains allocated.
ZELKAT_BA_EXPORT int zelkAtDeletePDDomain(zelkat_pd_domain_t* domain);
ZELKAT_BA_EXPORT int zelkAtGetPDDomainAttribs(zelkat_pd_domain_t* domain, zelkat_pd_domain_attribs_t** attribs);
ZELKAT_BA_EXPORT int zelkAtSetPDDomainAttribs(zelkat_pd_domain_t* domain, zelkat_pd_domain_attribs_t* attribs);
ZELKAT_BA_EXPORT int zelkAtGetPDPrincipals(zelkat_pd_domain_t* domain, zelkat_pd_prpl_t** prpls, int* count);
ZELKAT_BA_EXPORT int zelkAtFindPDPrincipal(zelkat_pdr_handle_t pdr, const char* domain_name, const char* prpl_name,
                                           zelkat_pd_prpl_t** prpl);
// If the principal exists, passwd replaces its password, so two calls with different passwords
// leave the second in force.
ZELKAT_BA_EXPORT int zelkAtCreatePDPrincipal(zelkat_pd_domain_t* domain, const char* prpl_name, const char* passwd,
                                             zelkat_pd_prpl_attribs_t* attribs, zelkat_pd_prpl_t** prpl);
ZELKAT_BA_EXPORT int zelkAtDeletePDPrincipal(zelkat_pd_prpl_t* prpl);
ZELKAT_BA_EXPORT int zelkAtGetPDPrincipalAttribs(zelkat_pd_prpl_t* prpl, zelkat_pd_prpl_attribs_t** attribs);
ZELKAT_BA_EXPORT int zelkAtSetPDPrincipalAttribs(zelkat_pd_prpl_t* prpl, zelkat_pd_prpl_attribs_t* attribs);
// With a null old_passwd the change is made without authenticating first. The two new passwords
// must be equal.
ZELKAT_BA_EXPORT int zelkAtChangePassword(zelkat_pd_prpl_t* prpl, const char* old_passwd, const char* new_passwd,
                                          const char* repeated_new_passwd);

// The result is an array of pointers, unlike the flat record array of zelkAtGetPDDomains. Keep the
// count, because zelkAtFreePluginInfos takes it along with the array.
ZELKAT_BA_EXPORT int zelkAtGetPluginInfos(zelkat_handle_t handle, zelkat_plugininfo_t*** infos, int* count);
ZELKAT_BA_EXPORT int zelkAtFreePluginInfos(zelkat_plugininfo_t*** infos, int count);
ZELKAT_BA_EXPORT int zelkAtGetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t** attribs);
ZELKAT_BA_EXPORT int zelkAtGetPluginAttribsEx(zelkat_plugininfo_t* info, zelkat_plugin_attribs_ex_t** attribs);
ZELKAT_BA_EXPORT int zelkAtSetPluginAttribs(zelkat_plugininfo_t* info, zelkat_plugin_attribs_t* attribs);
ZELKAT_BA_EXPORT int zelkAtSetPluginAttrib(zelkat_handle_t handle, zelkat_plugininfo_t* info,
                                           zelkat_plugin_attrib_t* attrib);
ZELKAT_BA_EXPORT int zelkAtGetPluginsAttribs(zelkat_handle_t handle, zelkat_plugins_attribs_t** attribs);
ZELKAT_BA_EXPORT int zelkAtSetPluginsAttribs(zelkat_handle_t handle, zelkat_plugins_attribs_t* attribs);
ZELKAT_BA_EXPORT int zelkAtAddPluginInfo(zelkat_handle_t handle, zelkat_plugin_attribs_t* attribs,
                                         zelkat_plugininfo_t** info);
ZELKAT_BA_EXPORT int zelkAtFindPluginInfo(zelkat_handle_t handle, const char* name, zelkat_plugininfo_t** info);
ZELKAT_BA_EXPORT int zelkAtFindPluginInfo1(zelkat_handle_t handle, const char* domain_type,
                                           zelkat_plugininfo_t** info);
ZELKAT_BA_EXPORT int zelkAtRemovePluginInfo(zelkat_handle_t handle, zelkat_plugininfo_t* info);

ZELKAT_BA_EXPORT int zelkAtSetDisableIPAcceptor(zelkat_handle_t handle, int flag);
ZELKAT_BA_EXPORT int zelkAtGetDisableIPAcceptor(zelkat_handle_t handle, int* flag);
ZELKAT_BA_EXPORT int zelkAtSetRootBrokerName(zelkat_handle_t handle, const char* name);
ZELKAT_BA_EXPORT int zelkAtGetRootBrokerName(zelkat_handle_t handle, char** name);
ZELKAT_BA_EXPORT int zelkAtDeleteAuthSequence(zelkat_handle_t handle, const char* names);
ZELKAT_BA_EXPORT int zelkAtSetAuthSequence(zelkat_handle_t handle, const char* names);
ZELKAT_BA_EXPORT int zelkAtGetAuthSequence(zelkat_handle_t handle, char** names);
ZELKAT_BA_EXPORT int zelkAtQueryBrokerType(zelkat_handle_t handle, int* broker_type);
// The status is 0 even if nothing changed, so is_toggled has to be read.
ZELKAT_BA_EXPORT int zelkAtToggleBrokerType(zelkat_handle_t handle, int* is_toggled);
ZELKAT_BA_EXPORT int zelkAtSetAuthBrokerTag(zelkat_handle_t handle, const char* tag);
// An unset tag is success with is_present 0 and a null tag.
ZELKAT_BA_EXPORT int zelkAtGetAuthBrokerTag(zelkat_handle_t handle, int* is_present, char** tag);
ZELKAT_BA_EXPORT int zelkAtSetRootBrokerTag(zelkat_handle_t handle, const char* tag);
ZELKAT_BA_EXPORT int zelkAtGetRootBrokerTag(zelkat_handle_t handle, int* is_present, char** tag);
ZELKAT_BA_EXPORT int zelkAtGetDomainDiscoveryInterval(zelkat_handle_t handle, int* seconds);
ZELKAT_BA_EXPORT int zelkAtSetDomainDiscoveryInterval(zelkat_handle_t handle, int seconds);
ZELKAT_BA_EXPORT int zelkAtSetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int flag);
ZELKAT_BA_EXPORT int zelkAtGetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int* is_installed);
ZELKAT_BA_EXPORT int zelkAtGetFullyQualifiedHostName(void* reserved, char** fqhn);
ZELKAT_BA_EXPORT int zelkAtSetAuthBrokerAttribs(zelkat_handle_t handle, const zelkat_authbroker_attribs_t* attribs);
ZELKAT_BA_EXPORT int zelkAtGetAuthBrokerAttribs(zelkat_handle_t handle, zelkat_authbroker_attribs_t** attribs);
// userinfo is required only if flags is 0; for other values neither userinfo nor brokerinfo is
// used.
ZELKAT_BA_EXPORT int zelkAtGetCredFileName(zelkat_handle_t handle, const zelkat_userinfo_t* userinfo,
                                           const zelkat_brokerinfo_t* brokerinfo, char** name, int flags);

#ifdef __cplusplus
}
#endif
