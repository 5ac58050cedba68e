// Exports of requests to a broker that are not logons, and of the profile's
// credential-store settings. Changing the security level or the store is
// audited through the broker administration context of the handle's own
// profile.
#include <string.h>

#include "at_audit.h"
#include "at_client_api.h"
#include "at_log.h"
#include "at_memory.h"
#include "at_trace.h"
#include "atadmin.h"
#include "zelkat_client_api.h"

namespace {

// Reported when the handle itself is not null but no credential manager or configuration could be
// obtained from it.
const char kInvalidHandle[] = "Invalid handle NULL";

// The result is null when the profile has no administration context. Callers hand it to the audit
// functions as it is, so the outcome of the main operation does not depend on it.
adi_audit_ctx_t* audit_ctx(zelkat_handle_t handle)
{
    atadmin_ctx_t* admin = at_client_get_broker_admin_ctx(handle);
    return admin ? admin->audit : nullptr;
}

} // namespace

extern "C" {

AT_API_EXPORT zelkat_error_t zelkAtPushBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                                   zelkat_broker_attr_t* attrs, int count)
{
    // Empties the calling thread's OpenSSL error queue, so that errors left by earlier work are
    // not mistaken for errors of this call. The exports here that do real work start this way.
    ERR_clear_error();
    if (!handle || !brokerinfo)
        return api_fail(235, ZELKAT_ERR_INVALIDARG, "handle or broker_info is NULL");
    // Only handle and brokerinfo are checked here; attrs and count reach the protocol operation
    // unchanged.
    return api_done(235, API_PROTOCOL_CALL(handle, push_broker_attrs, brokerinfo, attrs, count),
                    "zelkAtPushBrokerAttrs");
}

AT_API_EXPORT zelkat_error_t zelkAtPullBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                                   zelkat_broker_attr_t* attrs, int count, zelkat_broker_attr_t** out,
                                                   int* out_count)
{
    ERR_clear_error();
    // Outputs are reset before the arguments are checked, so a caller who passes a null handle
    // still finds null and 0 rather than old values. Each pointer is tested on its own because
    // either may be the invalid argument.
    if (out)
        *out = nullptr;
    if (out_count)
        *out_count = 0;
    if (!handle || !brokerinfo || !out || !out_count)
        return api_fail(234, ZELKAT_ERR_INVALIDARG, "handle or broker_info is NULL");
    return api_done(234, API_PROTOCOL_CALL(handle, pull_broker_attrs, brokerinfo, attrs, count, out, out_count),
                    "zelkAtPullBrokerAttrs");
}

AT_API_EXPORT zelkat_error_t zelkAtSnapShot(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                            zelkat_credential_t credential, int, char** snapshot)
{
    ERR_clear_error();
    if (!handle || !snapshot)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or snapshot NULL");
    // The first snapshot names the protocol operation and the last is the output parameter. A null
    // brokerinfo is not refused here, and the unnamed int of the export is not forwarded.
    return api_done(0, API_PROTOCOL_CALL(handle, snapshot, brokerinfo, credential, nullptr, snapshot),
                    "zelkAtSnapShot");
}

AT_API_EXPORT zelkat_error_t zelkAtQuiesce(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                           zelkat_credential_t credential, char** dirname)
{
    ERR_clear_error();
    if (!handle || !dirname)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or dirname NULL");
    // As in zelkAtSnapShot, brokerinfo and credential are passed on unchecked; only the handle and
    // the output pointer are required.
    return api_done(0, API_PROTOCOL_CALL(handle, quiesce, brokerinfo, credential, dirname), "zelkAtQuiesce");
}

AT_API_EXPORT zelkat_error_t zelkAtCheckClockSkew(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo)
{
    ERR_clear_error();
    // The host is required too, since the skew is asked of one named broker. The || chain stops at
    // a null brokerinfo before its host is read.
    if (!handle || !brokerinfo || !brokerinfo->host)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or brokerinfo  NULL");
    return api_done(0, API_PROTOCOL_CALL(handle, checkclockskew, brokerinfo), "zelkAtCheckClockSkew");
}

AT_API_EXPORT zelkat_error_t zelkAtGetBrokerUuid(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo, char** uuid)
{
    ERR_clear_error();
    if (uuid)
        *uuid = nullptr;
    if (!handle || !brokerinfo || !brokerinfo->host || !uuid)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or brokerinfo  NULL");
    // The protocol call fills an intermediate string, which is copied out for the caller only on
    // success and then released on both paths. A failed copy replaces rc, so it is reported like a
    // failed request.
    at_string_t text{nullptr, 0};
    int rc = API_PROTOCOL_CALL(handle, get_uuid_info, brokerinfo, &text);
    if (rc == AT_OK)
        rc = api_copy_text(&text, uuid);
    at_strfini(&text);
    return api_done(0, rc, "zelkAtGetBrokerUuid");
}

// Answers 0 for both flags for any non-null handle; neither the profile nor a broker is consulted.
AT_API_EXPORT zelkat_error_t zelkAtGetCluster(zelkat_handle_t handle, int* is_cluster, int* is_active)
{
    ERR_clear_error();
    if (!handle || !is_cluster || !is_active)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    *is_cluster = 0;
    *is_active = 0;
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtGetSecurityLevel(zelkat_handle_t handle, int* security_level)
{
    ERR_clear_error();
    if (!handle || !security_level)
        return api_fail(212, ZELKAT_ERR_INVALIDARG, "security_level NULL");
    // A non-null handle is not enough: the credential manager is looked up for each call and may
    // be missing, which is reported as an invalid argument before its method table is touched.
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(212, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    return api_done(212, cm->method->get_security_level(cm, security_level), "zelkAtGetSecurityLevel");
}

AT_API_EXPORT zelkat_error_t zelkAtSetSecurityLevel(zelkat_handle_t handle, int security_level)
{
    ERR_clear_error();
    if (!handle)
        return api_fail(213, ZELKAT_ERR_INVALIDARG, "handle NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(213, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int rc = api_done(213, cm->method->set_security_level(cm, security_level), "zelkAtSetSecurityLevel");
    // The change is audited whether it worked or failed, with the result code in the record. Only
    // ZELKAT_ERR_INVALIDARG is left out, so calls refused as malformed leave no record.
    if (rc != ZELKAT_ERR_INVALIDARG)
        yub_auditSecLevel(audit_ctx(handle), security_level, rc);
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtGetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t** details)
{
    ERR_clear_error();
    if (!handle || !details)
        return api_fail(214, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(214, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The method writes straight to the caller's pointer; unlike zelkAtGetBrokerUuid there is no
    // intermediate copy.
    return api_done(214, cm->method->get_store_details(cm, details), "zelkAtGetStoreDetails");
}

AT_API_EXPORT zelkat_error_t zelkAtSetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t* details)
{
    ERR_clear_error();
    if (!handle || !details)
        return api_fail(215, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(215, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int rc = api_done(215, cm->method->set_store_details(cm, details), "zelkAtSetStoreDetails");
    // Same audit rule as zelkAtSetSecurityLevel: success and failure are both recorded, an invalid
    // argument is not. The record is built from the caller's details, not from what the store
    // holds afterwards.
    if (rc != ZELKAT_ERR_INVALIDARG) {
        at_audit_store_t store = {details->store_type, details->u.file.details.utf8_dir_name, details->obfuscated};
        yub_auditSetStore(audit_ctx(handle), &store, rc);
    }
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtGetClockSkewTolerance(zelkat_handle_t handle, int* tolerance)
{
    ERR_clear_error();
    if (!handle || !tolerance)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    return api_done(0, cm->method->get_clock_skew_tolerance(cm, tolerance), "zelkAtGetClockSkewTolerance");
}

AT_API_EXPORT zelkat_error_t zelkAtSetClockSkewTolerance(zelkat_handle_t handle, int tolerance)
{
    ERR_clear_error();
    if (!handle)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The tolerance is not range-checked here, so a zero or negative value is left for the
    // credential manager to judge.
    return api_done(0, cm->method->set_clock_skew_tolerance(cm, tolerance), "zelkAtSetClockSkewTolerance");
}

// Only a profile whose broker section already has a "DebugLevel" is a
// broker profile here.
AT_API_EXPORT zelkat_error_t zelkAtSetBrokerDebugLevel(zelkat_handle_t handle, int level)
{
    ERR_clear_error();
    if (!handle)
        return ZELKAT_ERR_INVALIDARG;
    atconfig_t* config = at_client_get_lcl_cfg_ctx(handle);
    if (!config)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "zelkAtSetBrokerDebugLevel");
    int current = 0;
    // Second argument 0 reads into current and 1 below writes from level. This read is only a
    // probe for the attribute; the value found is not used. If it fails, nothing is written and
    // the caller gets ZELKAT_ERR_NOTBROKERPROFILE, with the underlying code going to the trace
    // only.
    int rc = get_set_log_attrib(config, 0, 2, 0, ATADMIN_DEBUGLEVEL, nullptr, &current);
    if (rc != AT_OK) {
        yublog_msg(1, "rc=[%d]. Not a broker profile", rc);
        return api_fail(0, ZELKAT_ERR_NOTBROKERPROFILE, "zelkAtSetBrokerDebugLevel");
    }
    // A failed write is reported as 1 whatever code the call gave.
    if (get_set_log_attrib(config, 1, 2, 0, ATADMIN_DEBUGLEVEL, &level, nullptr) != AT_OK)
        return api_fail(0, 1, "zelkAtSetBrokerDebugLevel");
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtGetLocalConfigFileName(zelkat_handle_t handle, char** filename)
{
    ERR_clear_error();
    if (filename)
        *filename = nullptr;
    if (!handle || !filename)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or filename NULL");
    atconfig_t* config = at_client_get_config(handle);
    if (!config)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    at_string_t name{nullptr, 0};
    int rc = atconfig_get_source_name(config, &name);
    // The order of the tests matters: the source name must exist before it is copied, and the copy
    // is stored in *filename inside the condition. A missing name and a failed allocation both
    // come out as ZELKAT_ERR_NOMEM, with *filename null.
    if (rc == AT_OK && (!name.data || !(*filename = at_alloc_string(name.data))))
        rc = ZELKAT_ERR_NOMEM;
    at_strfini(&name);
    return api_done(0, rc, "zelkAtGetLocalConfigFileName");
}

AT_API_EXPORT zelkat_error_t zelkAtAddPrplInfoToGlobalConfig(zelkat_handle_t, void*)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

AT_API_EXPORT zelkat_error_t zelkAtDeletePrplInfoFromGlobalConfig(zelkat_handle_t, void*)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

// The output pointer is not touched, so a caller must go by the return code and not read it.
AT_API_EXPORT zelkat_error_t zelkAtCredMgrGetUpdateInfo(zelkat_handle_t, void**)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

AT_API_EXPORT zelkat_error_t zelkAtCredMgrSetUpdateInfo(zelkat_handle_t, void*)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

} // extern "C"
