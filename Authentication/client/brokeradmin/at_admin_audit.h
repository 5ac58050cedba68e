// The audit writers in the forms the administration calls them: through a
// broker administration context, a repository or a plug-in info, each of
// which leads to the live audit context (or to none, and nothing is written).
#pragma once

#include "at_audit.h"
#include "atadmin.h"

#ifdef __cplusplus
void yub_auditStart(atadmin_ctx_t* ctx);
void yub_auditStop(atadmin_ctx_t* ctx);
void yub_auditSecurityPermission(atadmin_ctx_t* ctx, const char* operation);
void yub_auditConfigChanged(atadmin_ctx_t* ctx, const at_config_attr_t* old_attr, const at_config_attr_t* new_attr,
                            int status);
void yub_auditCreatePDDomain(pdradmin_pdr_t* pdr, const at_string_t* domain, int status);
void yub_auditDelPDDomain(pdradmin_pdr_t* pdr, const at_string_t* domain, int status);
void yub_auditCreatePrpl(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditDelPrpl(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditChangePwd(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditUpdatePrpl(pdradmin_pdr_t* pdr, const char* principal, const at_string_t* domain,
                         const zelkat_pd_prpl_attribs_t* attribs, int status);
void yub_auditSetPD(pdradmin_pdr_t* pdr, const at_string_t* domain, const zelkat_pd_domain_attribs_t* attribs,
                    int status);
void yub_auditSetPluginAttribs(pluginsadm_info_t* info, const zelkat_plugin_attribs_t* attribs, int status,
                               const pluginsadm_change_t* changes, int count);
#endif
