/*
 * Leads audit calls made with an administration context, a repository or a plug-in info to the
 * audit context they belong to. Starting the audit gathers its settings from the broker section
 * and the broker's getters, then hands them over in one structure. The remaining functions find
 * the audit context through audit_of and forward their arguments to the overload that takes it. A
 * null object on the way yields a null audit context.
 */
#include "at_admin_audit.h"

#include <string>

#include "adminreg.h"
#include "at_trace.h"

namespace {

adi_audit_ctx_t* audit_of(const atadmin_ctx_t* ctx) { return ctx ? ctx->audit : nullptr; }
// A repository reaches the audit through its admin pointer, which atadmin.cpp sets right after
// creating it.
adi_audit_ctx_t* audit_of(const pdradmin_pdr_t* pdr) { return pdr ? audit_of(pdr->admin) : nullptr; }

// A text value of the broker section, or nothing.
struct Setting {
    at_string_t s{nullptr, 0};
    bool present = false;
    Setting(atadmin_ctx_t* ctx, const char* name) {
        present = adminreg_get_string(ctx->config, &ctx->section, name, &s) == 0;
    }
    ~Setting() { at_strfini(&s); }
    // Keeps absent apart from empty: a setting that is not stored gives null, a stored one without
    // text gives "". The pointer is valid only while the Setting lives.
    const char* text() const { return present ? (s.data ? s.data : "") : nullptr; }
};

// Turns a getter's failure into a fallback value, so that one missing port does not stop the audit
// from starting.
int int_or(int (*get)(atadmin_ctx_t*, int*), atadmin_ctx_t* ctx, int fallback) {
    int v = 0;
    return get(ctx, &v) == 0 ? v : fallback;
}

}  // namespace

void yub_auditStart(atadmin_ctx_t* ctx) {
    if (!ctx) {
        // The cast selects the overload that takes settings; a bare null pointer would not say
        // which one is meant.
        yub_auditStart(static_cast<adi_audit_ctx_t**>(nullptr), nullptr);
        return;
    }
    Setting exe(ctx, "BrokerExeName"), level(ctx, "AuditLevel"), store(ctx, "AuditStore"),
        dest(ctx, "AuditLogDest");
    // The structure borrows its text from locals of this function. They must therefore outlive the
    // yub_auditStart call below, and host is freed only after it.
    yub_audit_settings_t s = {};
    s.broker_exe_name = exe.text();
    at_string_t host{nullptr, 0};
    s.issuing_port = -1;
    if (atadmin_get_identity_issuing_brokerlocation(ctx, &host, &s.issuing_port) == 0) s.issuing_host = host.data;
    int present = 0, flag = 0;
    atadmin_get_disable_ip_acceptor(ctx, &present, &flag);
    // -1 stands for not stored, which 0 could not express: a stored 0 stays 0 and a missing value
    // becomes -1.
    s.disable_ip_acceptor = present ? flag : -1;
    s.current_trel_port = int_or(atadmin_get_current_TRELport, ctx, -1);
    s.updated_trel_port = int_or(atadmin_get_updated_TRELport, ctx, -1);
    s.current_broker_port = int_or(atadmin_get_curr_port, ctx, -1);
    s.updated_broker_port = int_or(atadmin_get_updated_port, ctx, -1);
    // A failed read leaves the preset in place, so a missing value is passed on as -1.
    s.product_id = -1;
    adminreg_get_int_val(ctx->config, &ctx->section, "ULProductID", &s.product_id);
    s.audit_level = level.text();
    s.audit_store = store.text();
    s.audit_dest = dest.text();
    // Without a destination the file goes beside the profile's configuration.
    at_string_t source{nullptr, 0};
    std::string dir;
    if (atconfig_get_source_name(ctx->config, &source) == 0 && source.data) {
        dir = source.data;
        size_t slash = dir.rfind('/');
        // "/etc/at/x.conf" gives "/etc/at", "/x.conf" gives "/" because one character is kept when
        // the slash is at 0, and "x.conf" gives ".".
        dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
    }
    at_strfini(&source);
    s.config_dir = dir.empty() ? nullptr : dir.c_str();
    yub_auditStart(&ctx->audit, &s);
    at_strfini(&host);
}

void yub_auditStop(atadmin_ctx_t* ctx) {
    if (ctx) yub_auditStop(&ctx->audit);
}

// This and the forwarders below share their name with the function they call. The type returned by
// audit_of picks the other overload, so the call does not recurse.
void yub_auditSecurityPermission(atadmin_ctx_t* ctx, const char* operation) {
    yub_auditSecurityPermission(audit_of(ctx), operation);
}

void yub_auditConfigChanged(atadmin_ctx_t* ctx, const at_config_attr_t* old_attr, const at_config_attr_t* new_attr,
                            int status) {
    yub_auditConfigChanged(audit_of(ctx), old_attr, new_attr, status);
}

void yub_auditCreatePDDomain(pdradmin_pdr_t* pdr, const at_string_t* domain, int status) {
    yub_auditCreatePDDomain(audit_of(pdr), domain, status);
}

void yub_auditDelPDDomain(pdradmin_pdr_t* pdr, const at_string_t* domain, int status) {
    yub_auditDelPDDomain(audit_of(pdr), domain, status);
}

void yub_auditCreatePrpl(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status) {
    yub_auditCreatePrpl(audit_of(pdr), domain, principal, status);
}

void yub_auditDelPrpl(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status) {
    yub_auditDelPrpl(audit_of(pdr), domain, principal, status);
}

void yub_auditChangePwd(pdradmin_pdr_t* pdr, const at_string_t* domain, const at_string_t* principal, int status) {
    yub_auditChangePwd(audit_of(pdr), domain, principal, status);
}

void yub_auditUpdatePrpl(pdradmin_pdr_t* pdr, const char* principal, const at_string_t* domain,
                         const zelkat_pd_prpl_attribs_t* attribs, int status) {
    yub_auditUpdatePrpl(audit_of(pdr), principal, domain, attribs, status);
}

void yub_auditSetPD(pdradmin_pdr_t* pdr, const at_string_t* domain, const zelkat_pd_domain_attribs_t* attribs,
                    int status) {
    // Both pointers are read on the next line, so they are checked here and not left to the audit
    // layer.
    if (!pdr || !attribs) return;
    yub_auditSetPD(audit_of(pdr), pdr->kind, domain, attribs->expiry_interval, status);
}

void yub_auditSetPluginAttribs(pluginsadm_info_t* info, const zelkat_plugin_attribs_t* attribs, int status,
                               const pluginsadm_change_t* changes, int count) {
    // The admin pointer and the plug-in name are both taken from info, so a null one ends the call
    // first.
    if (!info) return;
    yub_auditSetPluginAttribs(audit_of(info->admin), pluginsadm_get_plugin_name(info), attribs, status, changes,
                              count);
}
