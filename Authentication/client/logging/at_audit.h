// The audit trail of a broker administration context: one line per
// administrative change in a file or the system log. The administration
// layer owns the context slot and reads the settings; it hands the live
// audit context (or NULL) to the writers below.
#pragma once

#include <stdarg.h>

#include "at_lock.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADI_ORIGINATOR        195
#define ADI_DEFAULT_PRODUCT   52522
#define ADI_PREFIX_SIZE       1024
#define ADI_MAX_ATTRIBUTES    20
#define ADI_MAX_ARGUMENTS     6
#define ADI_STATUS_NO_PERMISSION 24636   // the administration permission error

#define ADI_STORE_FILE    0
#define ADI_STORE_DB      1
#define ADI_STORE_SYSLOG  2

typedef struct adi_event_s {
    const char* name;
    int severity;
    int min_level;
    const char* message;
    int nargs;
} adi_event_t;

// Attribute of an audit line: 0 text, 1 signed, 2 unsigned, 5 boolean.
typedef struct adi_attr_s {
    const char* name;
    int type;
    union {
        const char* text;
        long num;
        unsigned long unum;
    } value;
} adi_attr_t;

typedef struct adi_attrs_s {
    adi_attr_t entries[ADI_MAX_ATTRIBUTES];
    int count;
} adi_attrs_t;

// A configuration attribute of the administration layer {name, type, value}.
typedef struct at_config_attr_s {
    const char* name;
    int type;
    union {
        const char* text;
        long num;
    } value;
} at_config_attr_t;

struct adi_audit_ctx_s;
typedef struct adi_driver_s {
    int kind;
    void* (*init)(unsigned product, unsigned originator, const char* identity, const char* destination);
    int (*write)(void* handle, int event, int severity, const char* line);
    void (*close)(void* handle);
} adi_driver_t;

typedef struct adi_audit_ctx_s {
    unsigned marker;
    int level;               // 0 off, 1 low, 2 medium, 3 high
    unsigned originator;
    unsigned product;
    char identity[128];
    int sequence;
    char* current_line;
    const adi_driver_t* driver;
    void* handle;
    zelkat_lock_t* lock;
} adi_audit_ctx_t;

typedef struct adi_start_params_s {
    int level;
    int store;
    unsigned product;
    const char* destination;
} adi_start_params_t;

// What the administration layer reads from the broker section before
// starting the audit; absent texts are NULL, absent numbers -1.
typedef struct yub_audit_settings_s {
    const char* broker_exe_name;
    const char* issuing_host;        // identity-issuing broker, NULL when unknown
    int issuing_port;
    int disable_ip_acceptor;
    int current_trel_port;
    int updated_trel_port;
    int current_broker_port;
    int updated_broker_port;
    int product_id;
    const char* audit_level;
    const char* audit_store;
    const char* audit_dest;
    const char* config_dir;          // where the audit file goes by default
} yub_audit_settings_t;

// Store details of a credential store as the audit prints them.
typedef struct at_audit_store_s {
    int type;                        // 0 file, 2 registry, other memory
    const char* dir;
    int obfuscated;
} at_audit_store_t;

const adi_event_t* get_eventInfo(int id);
const char* conv_level_str(int level);
int get_fm_config_attr(adi_attr_t* out, const at_config_attr_t* in);
char* makeMessage(const char* tmpl, int count, const char* prefix, va_list args);

int adi_auditInit(adi_audit_ctx_t** out, unsigned originator, const char* identity, const adi_start_params_t* params);
int adi_auditWrite(adi_audit_ctx_t* ctx, const adi_attrs_t* attrs, int event, int min_level, int severity,
                   const char* source, int count, const char* tmpl, ...);
void adi_auditFini(adi_audit_ctx_t** ctx);

// Starts auditing into *slot unless it is live already; NULL slot: the
// trace log says audit is off.
void yub_auditStart(adi_audit_ctx_t** slot, const yub_audit_settings_t* settings);
void yub_auditStop(adi_audit_ctx_t** slot);
// Setting a service context is not supported: always 24577.
int adi_setServiceContext(adi_audit_ctx_t* ctx, void* a, void* b);
void yub_setAuditInfo(adi_audit_ctx_t* ctx, void* reserved, void* a, void* b);

void yub_auditSecurityPermission(adi_audit_ctx_t* ctx, const char* operation);
void yub_auditSetPluginAttribs(adi_audit_ctx_t* ctx, const char* plugin_name, const void* plugin_attrs, int status,
                               const at_config_attr_t* changes, int count);
void yub_auditConfigChanged(adi_audit_ctx_t* ctx, const at_config_attr_t* old_attr, const at_config_attr_t* new_attr,
                            int status);
void yub_auditRmTrust(adi_audit_ctx_t* ctx, const char* subject, int status);
void yub_auditSetStore(adi_audit_ctx_t* ctx, const at_audit_store_t* store, int status);
void yub_auditSecLevel(adi_audit_ctx_t* ctx, int level, int status);
void yub_auditSetupTrust(adi_audit_ctx_t* ctx, const zelkat_brokerinfo_t* broker, int level, int status);
void yub_auditDelDomain(adi_audit_ctx_t* ctx, const zelkat_brokerinfo_t* broker, const zelkat_domaininfo_t* domain,
                        int global, int status);
void yub_auditDelPDDomain(adi_audit_ctx_t* ctx, const at_string_t* domain, int status);
void yub_auditCreatePDDomain(adi_audit_ctx_t* ctx, const at_string_t* domain, int status);
void yub_auditDelPrpl(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditChangePwd(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditCreatePrpl(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status);
void yub_auditUpdatePrpl(adi_audit_ctx_t* ctx, const char* principal, const at_string_t* domain,
                         const void* principal_attrs, int status);
void yub_auditSetPD(adi_audit_ctx_t* ctx, int repository_kind, const at_string_t* domain, const int* expiry,
                    int status);

#ifdef __cplusplus
}
#endif
