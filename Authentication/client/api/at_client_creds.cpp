// Exports over the credentials and trusted certificates kept in a profile's
// stores: each picks the profile's credential manager and calls it.
#include <string.h>

#include "at_cert.h"
#include "at_client_api.h"
#include "at_memory.h"
#include "at_trace.h"
#include "zelkat_client_api.h"

namespace {

const char kInvalidHandle[] = "Invalid handle NULL";
const char kLocalhost[] = "localhost";

// Local-host credentials live in the default profile, whatever the handle.
zelkat_credmgr_t* manager_for(zelkat_handle_t handle, const zelkat_userinfo_t* user)
{
    // The comparison is exact and case-sensitive. A null user or domain type falls through to the
    // handle's own manager.
    if (user && user->domain.domaintype && strcmp(user->domain.domaintype, kLocalhost) == 0)
        return at_client_get_shared_cred_mgr_ctx(handle);
    return at_client_get_cred_mgr_ctx(handle);
}

// Each pointer is tested on its own, so exports can call this before they have checked their
// arguments.
void clear(zelkat_credential_t** list, int* count)
{
    if (list)
        *list = nullptr;
    if (count)
        *count = 0;
}

// Releases the manager's list at scope exit, which comes after to_zelkat_credential_ts has
// converted it and also covers the failure returns.
struct Chains {
    STACK_OF_STACK_OF_X509* list = nullptr;
    ~Chains() { sk_STACK_OF_STACK_OF_X509_free(list); }
};

// Owns the certificates as well as the stack: each one gets X509_free, so a pointer taken with
// sk_X509_value must not be kept after the export returns.
struct Certs {
    STACK_OF(X509)* list = nullptr;
    ~Certs() { sk_X509_pop_free(list, X509_free); }
};

struct Texts {
    at_string_t a{nullptr, 0}, b{nullptr, 0}, c{nullptr, 0}, d{nullptr, 0};
    ~Texts()
    {
        at_strfini(&a);
        at_strfini(&b);
        at_strfini(&c);
        at_strfini(&d);
    }
};

// "principal@host" for a root certificate whose domain name holds "@";
// 1 when the certificate names no root broker.
int root_broker_name(const X509* cert, void* array, char** out)
{
    Texts t;
    int rc = get_cert_type(cert, &t.a);
    if (rc != AT_OK)
        return rc;
    if (!t.a.data || strcmp(t.a.data, "root") != 0)
        return 1;
    // t.a is used twice: it held the certificate type and now receives the name that goes before
    // the "@", so the type test has to come first.
    if ((rc = get_prpl_details_X509(X509_get_subject_name(cert), &t.c, &t.d, &t.a, 0)) != AT_OK)
        return rc;
    // Only what follows the first "@" of the domain name is used. With t.a "admin" and t.d
    // "x@host1", np is 5, nh is 5, 12 bytes are allocated and the result is "admin@host1".
    const char* at = t.d.data ? strchr(t.d.data, '@') : nullptr;
    if (!at)
        return 1;
    size_t np = t.a.data ? strlen(t.a.data) : 0;
    size_t nh = strlen(at + 1);
    // Allocated against array, the one block that zelkAtGetRootBroker frees when a later
    // certificate runs out of memory.
    char* name = static_cast<char*>(at_chain_alloc(array, np + nh + 2));
    if (!name)
        return ZELKAT_ERR_NOMEM;
    // The empty string stands in for a null name because memcpy must not be given a null source,
    // even for 0 bytes.
    memcpy(name, t.a.data ? t.a.data : "", np);
    name[np] = '@';
    memcpy(name + np + 1, at + 1, nh + 1);
    *out = name;
    return AT_OK;
}

} // namespace

extern "C" {

AT_API_EXPORT zelkat_error_t zelkAtGetCredentials(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                  zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t** credentials,
                                                  int* count)
{
    ERR_clear_error();
    if (!handle || !userinfo || !userinfo->domain.domaintype || !credentials || !count)
        return api_fail(211, ZELKAT_ERR_INVALIDARG, "Invalid args");
    clear(credentials, count);
    // A broker whose host is null or empty is treated as no broker at all, whereas
    // zelkAtDeleteCredentialsFromStore refuses a null host.
    if (brokerinfo && (!brokerinfo->host || !*brokerinfo->host))
        brokerinfo = nullptr;
    zelkat_credmgr_t* cm = manager_for(handle, userinfo);
    if (!cm)
        return api_fail(211, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    Chains chains;
    zelkat_userinfo_t* extra = nullptr;
    int rc = cm->method->get_credentials(cm, userinfo, brokerinfo, &chains.list, &extra, 1);
    // extra is received but not handed to the caller, so it is released at once, whether or not
    // the lookup worked.
    at_free(extra);
    if (rc == AT_OK)
        rc = to_zelkat_credential_ts(chains.list, credentials, count);
    return api_done(211, rc, "zelkAtGetCredentials");
}

AT_API_EXPORT zelkat_error_t zelkAtGetMyCredentials(zelkat_handle_t handle, zelkat_credential_t** credentials,
                                                    int* count)
{
    ERR_clear_error();
    // Done ahead of the argument test, so a refused call still leaves null and 0 in whichever
    // outputs were given.
    clear(credentials, count);
    if (!handle || !credentials || !count)
        return api_fail(221, ZELKAT_ERR_INVALIDARG, "count or credentials NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(221, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    Chains chains;
    int rc = cm->method->get_my_cert_chains(cm, 0, &chains.list);
    if (rc == AT_OK)
        rc = to_zelkat_credential_ts(chains.list, credentials, count);
    return api_done(221, rc, "zelkAtGetMyCredentials");
}

AT_API_EXPORT zelkat_error_t zelkAtGetTrustedRootCredentials(zelkat_handle_t handle,
                                                             zelkat_credential_t** credentials, int* count)
{
    ERR_clear_error();
    clear(credentials, count);
    if (!handle || !credentials || !count)
        return api_fail(222, ZELKAT_ERR_INVALIDARG, "count or trusted_root_credentials NULL");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(222, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    Certs certs;
    int rc = cm->method->get_all_trustpoints(cm, &certs.list);
    if (rc != AT_OK)
        return api_done(222, rc, "zelkAtGetTrustedRootCredentials");
    // A store without certificates is a success; the outputs keep the null and 0 set by clear.
    int n = certs.list ? sk_X509_num(certs.list) : 0;
    if (n <= 0)
        return AT_OK;
    auto* array = static_cast<zelkat_credential_t*>(at_calloc(sizeof(zelkat_credential_t) * size_t(n), nullptr));
    if (!array)
        return api_fail(222, ZELKAT_ERR_NOMEM, "Unable to alloc array of zelkat_credential_t");
    // The conversion takes holder by address and could change it, so array stays in its own
    // variable for at_free and for the result.
    void* holder = array;
    for (int i = 0; i < n; ++i) {
        // All or nothing: one certificate that fails to convert drops the whole list. The outputs
        // are assigned after the loop, so they are still null and 0 here.
        if ((rc = to_zelkat_credential_t_from_X509(sk_X509_value(certs.list, i), &array[i], &holder)) != AT_OK) {
            at_free(array);
            return api_done(222, rc, "zelkAtGetTrustedRootCredentials");
        }
    }
    *credentials = array;
    *count = n;
    return AT_OK;
}

// Certificates whose type or subject cannot be read are skipped, wherever
// they stand in the store.
AT_API_EXPORT zelkat_error_t zelkAtGetRootBroker(zelkat_handle_t handle, char*** names, int* count)
{
    ERR_clear_error();
    if (!handle || !names || !count)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle NULL");
    *names = nullptr;
    *count = 0;
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    Certs certs;
    int rc = cm->method->get_all_trustpoints(cm, &certs.list);
    if (rc != AT_OK)
        return api_done(0, rc, "zelkAtGetRootBroker");
    int n = certs.list ? sk_X509_num(certs.list) : 0;
    if (n <= 0)
        return AT_OK;
    // Sized for the case where every certificate names a root broker; *count later tells how many
    // slots are filled.
    auto* array = static_cast<char**>(at_calloc(sizeof(char*) * size_t(n), nullptr));
    if (!array)
        return api_fail(0, ZELKAT_ERR_NOMEM, "Unable to alloc root_brokers");
    int found = 0;
    for (int i = 0; i < n; ++i) {
        // found moves on only after a success, so names are packed from the front. If just the
        // second of three certificates qualifies, its name lands in array[0] and the count is 1.
        rc = root_broker_name(sk_X509_value(certs.list, i), array, &array[found]);
        // Memory shortage is the one status that ends the scan; any other failure skips the
        // certificate.
        if (rc == ZELKAT_ERR_NOMEM) {
            at_free(array);
            return api_done(0, rc, "zelkAtGetRootBroker");
        }
        if (rc == AT_OK)
            ++found;
    }
    // Skipped certificates can leave entries in the OpenSSL queue although the call succeeds. If
    // none qualified, the caller gets an allocated array with count 0, not the null that an empty
    // store gives.
    ERR_clear_error();
    *names = array;
    *count = found;
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtDeleteCredentialsFromStore(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                              zelkat_brokerinfo_t* brokerinfo)
{
    ERR_clear_error();
    if (!handle || !userinfo || !userinfo->domain.domaintype || (brokerinfo && !brokerinfo->host))
        return api_fail(218, ZELKAT_ERR_INVALIDARG, "userinfo or domaintype or brokerinfo present with no host");
    zelkat_credmgr_t* cm = manager_for(handle, userinfo);
    if (!cm)
        return api_fail(218, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int deleted = 0;
    // Which store is emptied depends on the domain type: manager_for sends "localhost" users to
    // the shared profile's manager.
    int rc = cm->method->delete_credentials(cm, userinfo, brokerinfo, &deleted);
    if (rc == AT_OK)
        yublog_msg(3, "Number of credentials deleted = %d\n", deleted);
    return api_done(218, rc, "zelkAtDeleteCredentialsFromStore");
}

AT_API_EXPORT zelkat_error_t zelkAtDeleteCredentialFromStore(zelkat_handle_t handle, zelkat_credential_t credential)
{
    ERR_clear_error();
    if (!handle || !credential)
        return api_fail(219, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(219, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    // The manager gets the address of this function's parameter, so the caller's own variable
    // cannot be changed by the call.
    return api_done(219, cm->method->delete_credential(cm, &credential), "zelkAtDeleteCredentialFromStore");
}

AT_API_EXPORT zelkat_error_t zelkAtDeleteExpiredCredentialsFromStore(zelkat_handle_t handle)
{
    ERR_clear_error();
    if (!handle)
        return api_fail(220, ZELKAT_ERR_INVALIDARG, "invalid args");
    zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(handle);
    if (!cm)
        return api_fail(220, ZELKAT_ERR_INVALIDARG, kInvalidHandle);
    int deleted = 0;
    // The two nulls take the places of user and broker, so no filter is passed on. deleted starts
    // at 0 because it is traced below whatever the status.
    int rc = cm->method->delete_expired_credentials(cm, nullptr, nullptr, &deleted);
    yublog_msg(3, "Number of expired credentials deleted = %d\n", deleted);
    return api_done(220, rc, "zelkAtDeleteExpiredCredentialsFromStore");
}

} // extern "C"
