// Exports of logon and credential inspection: each checks its arguments and
// calls one operation of the handle's protocol object.
#include <string.h>

#include "at_client_api.h"
#include "at_memory.h"
#include "zelkat_client_api.h"

namespace {

const char kInvalidHandle[] = "Invalid handle NULL";

// A null broker passes, since broker information is optional; what fails is a broker structure
// without a host. An empty host string is not caught here.
bool host_missing(const zelkat_brokerinfo_t* broker)
{
    return broker && !broker->host;
}

// Frees what the certificate check collected, in every case.
struct DetailsHolder {
    zelkat_credential_details_t* details = nullptr;
    at_string_t type{nullptr, 0};
    ~DetailsHolder()
    {
        at_free(details);
        at_strfini(&type);
    }
};

// Null and empty count alike as absent, which covers both a field that was never set and one set
// to "".
bool filled(const char* s)
{
    return s && *s;
}

} // namespace

extern "C" {

// The logon behind the three authentication exports.
int at_authenticate_ex(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* info, int web,
                       zelkat_credential_t* credential)
{
    // Web logon is chosen by the web argument, not by a flag, so flags must be 0. The output can
    // be cleared only after this test has shown that credential is not null; a call refused here
    // leaves *credential as it was.
    if (!handle || !info || !info->userinfo || !credential || flags != 0) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "Invalid arguments");
        return ZELKAT_ERR_INVALIDARG;
    }
    *credential = nullptr;
    if (host_missing(info->brokerinfo)) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, "brokerinfo not null and host null");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The manager is not used here; its presence is a precondition, checked before any protocol
    // operation runs.
    if (!at_client_get_cred_mgr_ctx(handle)) {
        API_ERROR(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
        return ZELKAT_ERR_INVALIDARG;
    }
    // Both slots take the same arguments, so web alone decides which one runs. The macro yields
    // ZELKAT_ERR_NOTSUPPORTED when the handle has no protocol object or the slot is null, and that
    // status takes the same path as a failed logon.
    int rc = web ? API_PROTOCOL_CALL(handle, web_authenticate, info, credential)
                 : API_PROTOCOL_CALL(handle, authenticate, info, credential);
    // Adds an entry under function 0 but does not flush. The exports below add their own entry
    // through api_done, which then dumps and clears both together.
    if (rc != AT_OK)
        API_ERROR(0, rc, "at_authenticate_ex");
    return rc;
}

int at_authenticate(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker, int web,
                    zelkat_credential_t* credential)
{
    // Wraps the two older arguments in the extended structure so that both forms share one logon
    // path. The structure is a local, so its address is good only until the call returns.
    zelkat_authinfo1_t info = {user, broker, nullptr, nullptr, nullptr};
    return at_authenticate_ex(handle, 0, &info, web, credential);
}

AT_API_EXPORT zelkat_error_t zelkAtAuthenticate(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t* credential)
{
    // Clearing first keeps entries left by earlier OpenSSL work on this thread out of the dump
    // made on failure. The other exports start the same way.
    ERR_clear_error();
    if (!handle || !userinfo || !credential)
        return api_fail(230, ZELKAT_ERR_INVALIDARG, "handle NULL");
    return api_done(230, at_authenticate(handle, userinfo, brokerinfo, 0, credential), "zelkAtAuthenticate");
}

AT_API_EXPORT zelkat_error_t zelkAtWebAuthenticate(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                   zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t* credential)
{
    ERR_clear_error();
    if (!handle || !userinfo || !credential)
        return api_fail(232, ZELKAT_ERR_INVALIDARG, "handle NULL");
    return api_done(232, at_authenticate(handle, userinfo, brokerinfo, 1, credential), "zelkAtWebAuthenticate");
}

AT_API_EXPORT zelkat_error_t zelkAtAuthenticateEx(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* authinfo,
                                                  zelkat_credential_t* credential)
{
    ERR_clear_error();
    if (!handle || !authinfo || !credential)
        return api_fail(231, ZELKAT_ERR_INVALIDARG, "handle NULL");
    // Nonzero flags are not tested in this export; at_authenticate_ex refuses them, so that
    // failure leaves two entries, one under function 0 and one under 231.
    return api_done(231, at_authenticate_ex(handle, flags, authinfo, 0, credential), "zelkAtAuthenticateEx");
}

AT_API_EXPORT zelkat_error_t zelkAtCredentialRenew(zelkat_handle_t handle, zelkat_credential_t credential,
                                                   zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t* new_credential)
{
    ERR_clear_error();
    if (!handle || !credential || !new_credential || host_missing(brokerinfo))
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "Invalid arguments");
    // The old credential is neither freed nor replaced here. *new_credential is not cleared
    // beforehand, so after a failure it holds whatever the operation left there.
    int rc = API_PROTOCOL_CALL(handle, credential_renew, credential, brokerinfo, new_credential);
    return api_done(0, rc, "zelkAtCredentialRenew");
}

AT_API_EXPORT zelkat_error_t zelkAtExtractInfo(zelkat_handle_t handle, zelkat_credential_t credential,
                                               zelkat_credential_details_t** details)
{
    ERR_clear_error();
    if (!handle || !credential || !details)
        return api_fail(233, ZELKAT_ERR_INVALIDARG, "handle or credential or credentialDetials null");
    // The null stands where zelkAtIsAtCredential passes a string to receive the type, which this
    // caller does not ask for. The details go straight to the caller and are not freed here.
    int rc = API_PROTOCOL_CALL(handle, extract_info, credential, details, nullptr, 1);
    return api_done(233, rc, "zelkAtExtractInfo");
}

// Judges a credential by extracting its details and looking for gaps: domain type, domain name,
// user name and credential type must all be non-empty. The extracted data is thrown away, so the
// status is the whole answer.
AT_API_EXPORT zelkat_error_t zelkAtIsAtCredential(zelkat_handle_t handle, zelkat_credential_t credential)
{
    ERR_clear_error();
    if (!handle || !credential)
        return api_fail(237, ZELKAT_ERR_INVALIDARG, "handle or credential is null");
    // Must exist before the call: its destructor frees the details and the type on every return
    // below, even if the extraction fails after filling one of them.
    DetailsHolder held;
    int rc = API_PROTOCOL_CALL(handle, extract_info, credential, &held.details, &held.type, 0);
    // A failed extraction keeps its own status. ZELKAT_ERR_NOTATCREDENTIAL is set below for
    // credentials that could be read but lack a field.
    if (rc != AT_OK)
        return api_done(237, rc, "zelkAtIsAtCredential");
    const zelkat_userinfo_t* user = held.details ? held.details->userinfo : nullptr;
    if (!user || !filled(user->domain.domaintype) || !filled(user->domain.domainname) || !filled(user->name))
        return api_fail(237, ZELKAT_ERR_NOTATCREDENTIAL, "missing subject entries");
    if (!filled(held.type.data))
        return api_fail(237, ZELKAT_ERR_NOTATCREDENTIAL, "unknown credential");
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtExtractIssuerUuid(zelkat_handle_t handle, zelkat_credential_t credential,
                                                     char** uuid)
{
    ERR_clear_error();
    // Cleared ahead of the argument test, so a call refused for a null handle or credential still
    // leaves a null result.
    if (uuid)
        *uuid = nullptr;
    if (!handle || !credential || !uuid)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or credential NULL");
    at_string_t text{nullptr, 0};
    int rc = API_PROTOCOL_CALL(handle, extract_uuid_info, credential, &text);
    // The caller gets a separate copy because text is released below. An empty text gives AT_OK
    // with *uuid still null, so callers must test the pointer as well as the status.
    if (rc == AT_OK)
        rc = api_copy_text(&text, uuid);
    // Has to follow the copy, and runs on failure too, since the operation may have filled text
    // before it failed.
    at_strfini(&text);
    return api_done(0, rc, "zelkAtExtractIssuerUuid");
}

AT_API_EXPORT zelkat_error_t zelkAtExtractAuthPluginName(zelkat_handle_t handle, zelkat_credential_t credential,
                                                         char** name)
{
    ERR_clear_error();
    if (name)
        *name = nullptr;
    if (!handle || !credential || !name)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or credential NULL");
    at_string_t text{nullptr, 0};
    int rc = API_PROTOCOL_CALL(handle, extract_auth_plugin_name, credential, &text);
    // Same hand-over as for the issuer UUID: copy, then release, with a null name and AT_OK when
    // the text is empty.
    if (rc == AT_OK)
        rc = api_copy_text(&text, name);
    at_strfini(&text);
    return api_done(0, rc, "zelkAtExtractAuthPluginName");
}

AT_API_EXPORT zelkat_error_t zelkAtGetExportedName(zelkat_handle_t handle, zelkat_credential_t credential,
                                                   char** exported_name)
{
    ERR_clear_error();
    if (!handle || !credential || !exported_name)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or credential is NULL");
    // The operation writes to the caller's pointer directly. There is no copy and no clearing
    // beforehand, so after a failure *exported_name must not be taken as null.
    int rc = API_PROTOCOL_CALL(handle, get_exported_name, credential, exported_name);
    return api_done(0, rc, "zelkAtGetExportedName");
}

AT_API_EXPORT zelkat_error_t zelkAtGetDisplayName(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                  const char* exported_name, char** display_name)
{
    ERR_clear_error();
    if (!handle || !userinfo || !exported_name || !display_name)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle, userinfo, exported_name, or display_name is NULL");
    int rc = API_PROTOCOL_CALL(handle, get_display_name, userinfo, exported_name, display_name);
    return api_done(0, rc, "zelkAtGetDisplayName");
}

AT_API_EXPORT zelkat_error_t zelkAtValidatePrpl(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                zelkat_brokerinfo_t* brokerinfo, zelkat_prpl_details_t** details)
{
    ERR_clear_error();
    if (!handle || !userinfo || !details)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or userinfo or prpl_details NULL");
    // brokerinfo takes no part in the argument test, so the operation receives a null one as it
    // is.
    int rc = API_PROTOCOL_CALL(handle, validate_prpl, userinfo, brokerinfo, details);
    return api_done(0, rc, "zelkAtValidatePrpl");
}

AT_API_EXPORT zelkat_error_t zelkAtValidateGroup(zelkat_handle_t handle, zelkat_groupinfo_t* groupinfo,
                                                 zelkat_brokerinfo_t* brokerinfo, zelkat_group_details_t** details)
{
    ERR_clear_error();
    if (!handle || !groupinfo || !details)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or groupinfo or group_details NULL");
    int rc = API_PROTOCOL_CALL(handle, validate_group, groupinfo, brokerinfo, details);
    return api_done(0, rc, "zelkAtValidateGroup");
}

AT_API_EXPORT zelkat_error_t zelkAtWebCredentialVerify(zelkat_handle_t handle, const char* web_credential,
                                                       const char* server_credential)
{
    ERR_clear_error();
    if (!handle || !web_credential)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "Invalid handle or web_credential");
    // The casts only drop const to fit the slot's parameters; no copy is made. server_credential
    // may be null and is passed on that way.
    int rc = API_PROTOCOL_CALL(handle, web_credential_verify, const_cast<char*>(web_credential),
                               const_cast<char*>(server_credential));
    return api_done(0, rc, "zelkAtWebCredentialVerify");
}

AT_API_EXPORT zelkat_error_t zelkAtImportCredential(const char* buf, int len, zelkat_credential_t* credential)
{
    ERR_clear_error();
    if (!buf || len < 0 || !credential)
        return api_fail(217, ZELKAT_ERR_INVALIDARG, "buf NULL or len < 0 or credential is NULL");
    // len is widened before 1 is added, so the largest int does not overflow. A len of 0 is
    // accepted and gives an empty string.
    char* copy = static_cast<char*>(at_alloc(size_t(len) + 1));
    if (!copy)
        return api_fail(217, ZELKAT_ERR_NOMEM, "Unable to alloc char array");
    memcpy(copy, buf, size_t(len));
    // buf need not end in a zero byte, yet credentials are measured with strlen, as in
    // zelkAtExportCredential. For "abc" with len 3, 4 bytes are allocated and copy[3] becomes the
    // terminator.
    copy[len] = '\0';
    *credential = copy;
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtExportCredential(zelkat_credential_t credential, char** buf, int* len)
{
    ERR_clear_error();
    // The two outputs are cleared one by one because either may be null while the other is not.
    if (buf)
        *buf = nullptr;
    if (len)
        *len = 0;
    if (!buf || !len || !credential)
        return api_fail(216, ZELKAT_ERR_INVALIDARG, "buf or len or credential NULL");
    // The reported length includes the terminator: "abc" gives *len 4. Importing those 4 bytes
    // allocates 5 and ends in two zero bytes, which still reads as "abc".
    size_t n = strlen(credential) + 1;
    char* copy = static_cast<char*>(at_alloc(n));
    if (!copy)
        return api_fail(216, ZELKAT_ERR_NOMEM, "Unable to alloc char array");
    memcpy(copy, credential, n);
    *buf = copy;
    *len = int(n);
    return AT_OK;
}

} // extern "C"
