// Exports of trust and of the profile's domain-to-broker map. Removing
// trust or a map entry and setting up trust are audited through the broker
// administration context of the handle's own profile.
#include <string.h>

#include "at_audit.h"
#include "at_client_api.h"
#include "at_memory.h"
#include "atadmin.h"
#include "zelkat_client_api.h"

namespace {

const char kInvalidHandle[] = "Invalid handle NULL";

// The unnamed namespace gives this internal linkage, so it does not clash with the function of the
// same name in at_client_settings.cpp. Null means that the profile has no administration context.
adi_audit_ctx_t* audit_ctx(zelkat_handle_t handle)
{
    atadmin_ctx_t* admin = at_client_get_broker_admin_ctx(handle);
    return admin ? admin->audit : nullptr;
}

// Owns the list filled in by the credential manager and finishes it on every way out of
// zelkAtGetDomainBrokerEntries, including a failed copy.
struct Entries {
    at_vector_t* list = nullptr;
    ~Entries() { at_vector_fini(list, 1); }
};

// One element of the credential manager's list, copied into the array.
int copy_entry(const zelkat_domain_broker_entry_t* from, zelkat_domain_broker_entry_t* to, void* array)
{
    // Every allocation for an entry is tied to the array, either directly or through holder. That
    // is why populate_domain_broker_entries can discard a half-copied list by freeing the array
    // alone; an allocation made without this tie would leak there.
    to->domain = static_cast<zelkat_domaininfo_t*>(at_calloc(sizeof(zelkat_domaininfo_t), array));
    if (!to->domain)
        return api_fail(209, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_domaininfo_t");
    // An incomplete element fails the whole copy instead of being skipped, so a caller never gets
    // a shortened list that looks complete.
    if (!from || !from->domain || !from->broker)
        return api_fail(209, ZELKAT_ERR_INVALIDARG, "entry in the stack is NULL which it shouldn't be");
    // The chain allocator takes the address of its holder, so it gets a local variable and the
    // array pointer itself cannot be changed by it.
    void* holder = array;
    // Each pair tells an absent string from a failed copy. With a domainname but a null
    // domaintype, the first is copied, the second test stops at the null source, and the field
    // stays as at_calloc left it. Only a source string that could not be copied is an error.
    if ((from->domain->domainname &&
         !(to->domain->domainname = at_chain_alloc_string_val(&holder, from->domain->domainname))) ||
        (from->domain->domaintype &&
         !(to->domain->domaintype = at_chain_alloc_string_val(&holder, from->domain->domaintype))))
        return api_fail(209, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_domaininfo_t");
    to->broker = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), array));
    if (!to->broker)
        return api_fail(209, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_brokerinfo_t");
    // A broker without a host is accepted and keeps its port, by the same rule as the domain
    // strings above.
    if (from->broker->host && !(to->broker->host = at_chain_alloc_string_val(&holder, from->broker->host)))
        return api_fail(209, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_brokerinfo_t");
    to->broker->port = from->broker->port;
    return AT_OK;
}

} // namespace

extern "C" {

// Turns a list of entry pointers into one contiguous array with its own copies. An empty list is a
// success with null and 0. If the second of three elements has no broker, the array is freed,
// ZELKAT_ERR_INVALIDARG is returned, and the outputs stay null and 0.
int populate_domain_broker_entries(at_vector_t* stack, zelkat_domain_broker_entry_t** entries, int* count)
{
    if (!stack || !entries || !count) {
        API_ERROR(209, ZELKAT_ERR_INVALIDARG, "entries or dom_bro_entries or count NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    *entries = nullptr;
    *count = 0;
    int n = at_vector_size(stack);
    if (n <= 0)
        return AT_OK;
    auto* array = static_cast<zelkat_domain_broker_entry_t*>(
        at_calloc(sizeof(zelkat_domain_broker_entry_t) * size_t(n), nullptr));
    if (!array) {
        API_ERROR(209, ZELKAT_ERR_NOMEM, "Unable to alloc array of zelkat_domain_broker_entry_t");
        return ZELKAT_ERR_NOMEM;
    }
    // The array stays local during the loop and is handed out only after the last element was
    // copied, so the caller cannot see a partial result.
    for (int i = 0; i < n; ++i) {
        auto* e = static_cast<const zelkat_domain_broker_entry_t*>(at_vector_get(stack, i));
        int rc = copy_entry(e, &array[i], array);
        if (rc != AT_OK) {
            at_free(array);
            return rc;
        }
    }
    *entries = array;
    *count = n;
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtSetupTrust(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                              int* security_level, zelkat_handling_info_t* handling_info,
                                              zelkat_credential_t* root_credential)
{
    ERR_clear_error();
    // security_level is deliberately absent from this test: it may be null, and the level for the
    // audit record is then looked up below.
    if (!handle || !brokerinfo || !brokerinfo->host || !handling_info || !root_credential)
        return api_fail(0, ZELKAT_ERR_INVALIDARG,
                        "handle or brokerinfo or securitylevel or handlinginfo or credential NULL");
    int rc = API_PROTOCOL_CALL(handle, setup_trust, brokerinfo, security_level, handling_info, root_credential);
    // Called for its reporting only; the code tested, audited and returned is the protocol's own
    // rc.
    api_done(0, rc, "zelkAtSetupTrust");
    // A malformed request is not audited. Other results are, failures included, with rc in the
    // record.
    if (rc == ZELKAT_ERR_INVALIDARG)
        return rc;
    int level = 0;
    // Read after the protocol call, so the audit record carries the level as it stands once that
    // call has returned.
    if (security_level) {
        level = *security_level;
    } else {
        zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
        if (!cm)
            return api_fail(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
        // The level is wanted only for the audit record, so a failed lookup does not change the
        // result, and the errors it may have queued are cleared.
        cm->method->get_security_level(cm, &level);
        ERR_clear_error();
    }
    yub_auditSetupTrust(audit_ctx(handle), brokerinfo, level, rc);
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtAddTrust(zelkat_handle_t handle, zelkat_credential_t credential,
                                            const unsigned char* root_hash)
{
    ERR_clear_error();
    // Rejects a null credential and also one whose first element is zero. The null test must come
    // first, because the last test dereferences the pointer. root_hash may be null and is passed
    // on as it is.
    if (!handle || !credential || !*credential)
        return api_fail(227, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(227, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The method gets the address of this function's own parameter, so the caller's credential
    // variable cannot be changed through it.
    return api_done(227, cm->method->add_trustpoint(cm, &credential, root_hash), "zelkAtAddTrust");
}

AT_API_EXPORT zelkat_error_t zelkAtRemoveTrust(zelkat_handle_t handle, zelkat_credential_t credential)
{
    ERR_clear_error();
    if (!handle || !credential)
        return api_fail(226, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(226, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int rc = api_done(226, cm->method->remove_trustpoint(cm, &credential), "zelkAtRemoveTrust");
    // Returns before the context is dropped and before the audit, so an invalid argument changes
    // nothing further here.
    if (rc == ZELKAT_ERR_INVALIDARG)
        return rc;
    // A session set up under the removed trust must not be resumed.
    if (rc == AT_OK)
        at_client_drop_ssl_ctx(handle);
    // The audit record names whom the credential was issued to, which has to be read from the
    // credential. This happens for failed removals too. The record is written only if the details
    // can be read, and their outcome does not alter rc, which remains the result of the removal.
    zelkat_credential_details_t* details = nullptr;
    if (zelkAtExtractInfo(handle, credential, &details) == AT_OK && details) {
        yub_auditRmTrust(audit_ctx(handle), details->utf8_issued_to, rc);
        at_free(details);
    }
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtRefreshTrust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** info)
{
    ERR_clear_error();
    if (!handle || !info)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    // No broker is named here, unlike in zelkAtSetupTrust; the protocol operation gets only the
    // handle and the output pointer.
    return api_done(0, API_PROTOCOL_CALL(handle, refresh_trust, info), "zelkAtRefreshTrust");
}

AT_API_EXPORT zelkat_error_t zelkAtGetTrustRefreshParams(zelkat_handle_t handle,
                                                         zelkat_trust_refresh_params_t** params)
{
    ERR_clear_error();
    if (!handle || !params)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    return api_done(0, API_PROTOCOL_CALL(handle, get_trust_refresh, params), "zelkAtGetTrustRefreshParams");
}

AT_API_EXPORT zelkat_error_t zelkAtSetTrustRefreshParams(zelkat_handle_t handle, zelkat_trust_refresh_params_t* params)
{
    ERR_clear_error();
    // The host inside the parameters is required as well; the remaining fields are left to the
    // protocol operation.
    if (!handle || !params || !params->host)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or refresh_params NULL");
    return api_done(0, API_PROTOCOL_CALL(handle, set_trust_refresh, params), "zelkAtSetTrustRefreshParams");
}

AT_API_EXPORT zelkat_error_t zelkAtGetSystemDefaultTrustDir(zelkat_handle_t handle, char** dir_list)
{
    ERR_clear_error();
    // Reset before the argument check, so the caller finds null after any failure detected here.
    if (dir_list)
        *dir_list = nullptr;
    if (!handle || !dir_list)
        return api_fail(225, ZELKAT_ERR_INVALIDARG, "utf8_sys_default_dir_list_str NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(225, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    at_string_t text{nullptr, 0};
    int rc = cm->method->get_system_default_directory_list_string(cm, &text);
    // A failure to copy is reported as ZELKAT_ERR_NOMEM whatever code the copy gave, while a
    // failure of the method keeps its own code. Both paths must release text.
    if (rc == AT_OK && api_copy_text(&text, dir_list) != AT_OK) {
        at_strfini(&text);
        return api_fail(225, ZELKAT_ERR_NOMEM, "Unable to alloc char array");
    }
    at_strfini(&text);
    return api_done(225, rc, "zelkAtGetSystemDefaultTrustDir");
}

AT_API_EXPORT zelkat_error_t zelkAtSetSystemDefaultTrustDir(zelkat_handle_t handle, const char* dir_list)
{
    ERR_clear_error();
    if (!handle)
        return api_fail(238, ZELKAT_ERR_INVALIDARG, "");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(238, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    at_string_t text{nullptr, 0};
    // A null dir_list is replaced rather than refused, so null is a valid argument for callers. If
    // the string cannot be built, the setting is left as it was.
    if (at_strinit(&text, dir_list ? dir_list : "") != AT_OK)
        return api_fail(238, ZELKAT_ERR_NOMEM, "zelkAtSetSystemDefaultTrustDir");
    int rc = cm->method->set_system_default_directory_list_string(cm, &text);
    at_strfini(&text);
    return api_done(238, rc, "zelkAtSetSystemDefaultTrustDir");
}

AT_API_EXPORT zelkat_error_t zelkAtGetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int* flag)
{
    ERR_clear_error();
    if (!handle || !flag)
        return api_fail(223, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(223, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    return api_done(223, cm->method->get_use_system_default_trust_dir(cm, flag),
                    "zelkAtGetIsUsingSystemDefaultTrustDir");
}

AT_API_EXPORT zelkat_error_t zelkAtSetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int flag)
{
    ERR_clear_error();
    if (!handle)
        return api_fail(224, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(224, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The flag is passed on unchanged; it is not reduced to 0 or 1 here.
    return api_done(224, cm->method->set_use_system_default_trust_dir(cm, flag),
                    "zelkAtSetIsUsingSystemDefaultTrustDir");
}

AT_API_EXPORT zelkat_error_t zelkAtAddDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* entry,
                                                      int flag)
{
    ERR_clear_error();
    if (!handle || !entry)
        return api_fail(207, ZELKAT_ERR_INVALIDARG, "domain_broker_entry NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(207, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // Only the entry pointer was checked; its domain and broker members are left for the
    // credential manager to validate.
    return api_done(207, cm->method->add_domain_broker_entry(cm, entry, flag), "zelkAtAddDomainInfoEntry");
}

AT_API_EXPORT zelkat_error_t zelkAtDeleteDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* entry,
                                                         int flag)
{
    ERR_clear_error();
    if (!handle || !entry)
        return api_fail(208, ZELKAT_ERR_INVALIDARG, "domain_broker_entry NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(208, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int rc = api_done(208, cm->method->delete_domain_broker_entry(cm, entry, flag), "zelkAtDeleteDomainInfoEntry");
    // Successful and failed deletions are both audited, using the caller's entry and flag. An
    // invalid argument is not, so entry's members are not handed to the audit after the credential
    // manager refused them.
    if (rc != ZELKAT_ERR_INVALIDARG)
        yub_auditDelDomain(audit_ctx(handle), entry->broker, entry->domain, flag, rc);
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtGetDomainBrokerEntries(zelkat_handle_t handle,
                                                          zelkat_domain_broker_entry_t** entries, int* count, int flag)
{
    ERR_clear_error();
    if (entries)
        *entries = nullptr;
    if (count)
        *count = 0;
    if (!handle || !entries || !count)
        return api_fail(210, ZELKAT_ERR_INVALIDARG, "handle or domain_broker_entry NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(210, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The list is finished when this function returns, while the array lives on with the caller.
    // That is why copy_entry duplicates every string instead of sharing pointers with the list.
    Entries held;
    int rc = cm->method->get_domain_broker_entries(cm, &held.list, flag);
    if (rc == AT_OK)
        rc = populate_domain_broker_entries(held.list, entries, count);
    return api_done(210, rc, "zelkAtGetDomainBrokerEntries");
}

AT_API_EXPORT zelkat_error_t zelkAtGetDomainInfos(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                                  zelkat_domaininfo_t** domaininfos, int* count)
{
    ERR_clear_error();
    if (domaininfos)
        *domaininfos = nullptr;
    if (count)
        *count = 0;
    if (!handle || !domaininfos || !count)
        return api_fail(206, ZELKAT_ERR_INVALIDARG, "handle or domaininfos is NULL");
    // A broker with a non-empty host is asked directly through the _ex operation. A null
    // brokerinfo, a null host or an empty one all select the variant that takes no broker.
    int rc = brokerinfo && brokerinfo->host && *brokerinfo->host
                 ? API_PROTOCOL_CALL(handle, get_domain_infos_ex, brokerinfo, domaininfos, count)
                 : API_PROTOCOL_CALL(handle, get_domain_infos, domaininfos, count);
    if (rc != AT_OK)
        return api_fail(206, rc, "zelkAtGetDomainInfos");
    // Success with no domains is turned into ZELKAT_ERR_NODOMAIN, so a caller that gets AT_OK can
    // rely on a count other than 0.
    if (*count != 0)
        return AT_OK;
    // A caller does not free what a failure hands out.
    at_free(*domaininfos);
    *domaininfos = nullptr;
    return api_flush(ZELKAT_ERR_NODOMAIN);
}

AT_API_EXPORT zelkat_error_t zelkAtGetBrokerInfos(zelkat_handle_t handle, zelkat_domaininfo_t* domaininfo,
                                                  zelkat_brokerinfo_t** brokerinfos, int* count)
{
    ERR_clear_error();
    if (brokerinfos)
        *brokerinfos = nullptr;
    if (count)
        *count = 0;
    // Both the domain's name and its type are required. The tests run left to right, so domaininfo
    // is known to be non-null before its members are read.
    if (!handle || !domaininfo || !domaininfo->domainname || !domaininfo->domaintype || !brokerinfos || !count)
        return api_fail(205, ZELKAT_ERR_INVALIDARG,
                        "handle, or domaininfo, or domaininfo's domainname or domaintype, or brokerinfos, or count "
                        "NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(205, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The answer comes from the profile's credential manager; no protocol operation is called
    // here, unlike in zelkAtGetDomainInfos.
    return api_done(205, cm->method->get_brokerinfo(cm, domaininfo, brokerinfos, count), "zelkAtGetBrokerInfos");
}

} // extern "C"
