// Public interface of the client API: logon and credentials, trust and
// domain maps, broker requests and settings, packages, time texts, value
// scrambling and service registration.
#pragma once

#include <time.h>

#include "zelkat_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Only the name is introduced here, so this header lets code pass pointers to an entry. Stepping
// through the array from zelkAtGetDomainBrokerEntries needs the full struct definition in scope.
typedef struct zelkat_domain_broker_entry_s zelkat_domain_broker_entry_t;

// Authentication and credentials.
zelkat_error_t zelkAtAuthenticate(zelkat_handle_t handle, zelkat_userinfo_t* userinfo, zelkat_brokerinfo_t* brokerinfo,
                                  zelkat_credential_t* credential);
// Takes the same parameter list as zelkAtAuthenticate, so the compiler will not notice if one is
// called in place of the other.
zelkat_error_t zelkAtWebAuthenticate(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                     zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t* credential);
// The inputs come in one zelkat_authinfo1_t record plus a flags word, instead of separate user and
// broker records. The flags stand before the record.
zelkat_error_t zelkAtAuthenticateEx(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* authinfo,
                                    zelkat_credential_t* credential);
// The old credential goes in by value and the new one comes back through its own pointer. The
// caller's old variable is therefore unchanged after a renewal, and the caller has two values to
// keep track of.
zelkat_error_t zelkAtCredentialRenew(zelkat_handle_t handle, zelkat_credential_t credential,
                                     zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t* new_credential);
zelkat_error_t zelkAtExtractInfo(zelkat_handle_t handle, zelkat_credential_t credential,
                                 zelkat_credential_details_t** details);
// There is no output parameter, so the answer has to be read from the returned status.
zelkat_error_t zelkAtIsAtCredential(zelkat_handle_t handle, zelkat_credential_t credential);
zelkat_error_t zelkAtExtractIssuerUuid(zelkat_handle_t handle, zelkat_credential_t credential, char** uuid);
zelkat_error_t zelkAtExtractAuthPluginName(zelkat_handle_t handle, zelkat_credential_t credential, char** name);
zelkat_error_t zelkAtGetExportedName(zelkat_handle_t handle, zelkat_credential_t credential, char** exported_name);
zelkat_error_t zelkAtGetDisplayName(zelkat_handle_t handle, zelkat_userinfo_t* userinfo, const char* exported_name,
                                    char** display_name);
zelkat_error_t zelkAtValidatePrpl(zelkat_handle_t handle, zelkat_userinfo_t* userinfo, zelkat_brokerinfo_t* brokerinfo,
                                  zelkat_prpl_details_t** details);
zelkat_error_t zelkAtValidateGroup(zelkat_handle_t handle, zelkat_groupinfo_t* groupinfo,
                                   zelkat_brokerinfo_t* brokerinfo, zelkat_group_details_t** details);
// Both credentials are passed as plain C strings without lengths, so they must be null-terminated
// text.
zelkat_error_t zelkAtWebCredentialVerify(zelkat_handle_t handle, const char* web_credential,
                                         const char* server_credential);
// The result is one array of credential values with its element count in count. In
// zelkAtGetRootBroker the extra level of pointer is there because the elements are themselves
// strings.
zelkat_error_t zelkAtGetCredentials(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                    zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t** credentials, int* count);
zelkat_error_t zelkAtGetMyCredentials(zelkat_handle_t handle, zelkat_credential_t** credentials, int* count);
zelkat_error_t zelkAtGetTrustedRootCredentials(zelkat_handle_t handle, zelkat_credential_t** credentials, int* count);
zelkat_error_t zelkAtGetRootBroker(zelkat_handle_t handle, char*** names, int* count);
zelkat_error_t zelkAtDeleteCredentialsFromStore(zelkat_handle_t handle, zelkat_userinfo_t* userinfo,
                                                zelkat_brokerinfo_t* brokerinfo);
zelkat_error_t zelkAtDeleteCredentialFromStore(zelkat_handle_t handle, zelkat_credential_t credential);
zelkat_error_t zelkAtDeleteExpiredCredentialsFromStore(zelkat_handle_t handle);
// Import and export take no client handle, unlike their neighbours. The length travels beside the
// buffer, so pass on the len that zelkAtExportCredential reported and do not measure the buffer
// with strlen.
zelkat_error_t zelkAtImportCredential(const char* buf, int len, zelkat_credential_t* credential);
zelkat_error_t zelkAtExportCredential(zelkat_credential_t credential, char** buf, int* len);

// Trust.
zelkat_error_t zelkAtSetupTrust(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo, int* security_level,
                                zelkat_handling_info_t* handling_info, zelkat_credential_t* root_credential);
// root_hash comes without a length, so its size is a fixed agreement between the caller and the
// implementation. The compiler cannot check it.
zelkat_error_t zelkAtAddTrust(zelkat_handle_t handle, zelkat_credential_t credential, const unsigned char* root_hash);
zelkat_error_t zelkAtRemoveTrust(zelkat_handle_t handle, zelkat_credential_t credential);
zelkat_error_t zelkAtRefreshTrust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** info);
zelkat_error_t zelkAtGetTrustRefreshParams(zelkat_handle_t handle, zelkat_trust_refresh_params_t** params);
// Takes a whole parameter record; there is no way to name a single field. To change one setting,
// start from the record that zelkAtGetTrustRefreshParams returns.
zelkat_error_t zelkAtSetTrustRefreshParams(zelkat_handle_t handle, zelkat_trust_refresh_params_t* params);
zelkat_error_t zelkAtGetSystemDefaultTrustDir(zelkat_handle_t handle, char** dir_list);
zelkat_error_t zelkAtSetSystemDefaultTrustDir(zelkat_handle_t handle, const char* dir_list);
zelkat_error_t zelkAtGetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int* flag);
zelkat_error_t zelkAtSetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int flag);

// Domain maps.
zelkat_error_t zelkAtAddDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* entry, int flag);
// The entry to remove is described by a full entry record, as in zelkAtAddDomainInfoEntry, and not
// by a name or an index.
zelkat_error_t zelkAtDeleteDomainInfoEntry(zelkat_handle_t handle, zelkat_domain_broker_entry_t* entry, int flag);
zelkat_error_t zelkAtGetDomainBrokerEntries(zelkat_handle_t handle, zelkat_domain_broker_entry_t** entries, int* count,
                                            int flag);
zelkat_error_t zelkAtGetDomainInfos(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                    zelkat_domaininfo_t** domaininfos, int* count);
// The opposite direction of zelkAtGetDomainInfos: one domain record goes in and an array of broker
// records comes out, with its element count.
zelkat_error_t zelkAtGetBrokerInfos(zelkat_handle_t handle, zelkat_domaininfo_t* domaininfo,
                                    zelkat_brokerinfo_t** brokerinfos, int* count);

// Requests to a broker.
zelkat_error_t zelkAtPushBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                     zelkat_broker_attr_t* attrs, int count);
// Two lists are involved. attrs and count describe what the caller passes in, while out and
// out_count receive a separate result list, so do not use count to walk the result.
zelkat_error_t zelkAtPullBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo,
                                     zelkat_broker_attr_t* attrs, int count, zelkat_broker_attr_t** out,
                                     int* out_count);
zelkat_error_t zelkAtSnapShot(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t credential,
                              int reserved, char** snapshot);
zelkat_error_t zelkAtQuiesce(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo, zelkat_credential_t credential,
                             char** dirname);
zelkat_error_t zelkAtCheckClockSkew(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo);
zelkat_error_t zelkAtGetBrokerUuid(zelkat_handle_t handle, zelkat_brokerinfo_t* brokerinfo, char** uuid);
// Two separate answers are returned through two pointers, and the returned status tells whether
// the call itself worked.
zelkat_error_t zelkAtGetCluster(zelkat_handle_t handle, int* is_cluster, int* is_active);

// Profile settings.
zelkat_error_t zelkAtGetSecurityLevel(zelkat_handle_t handle, int* security_level);
zelkat_error_t zelkAtSetSecurityLevel(zelkat_handle_t handle, int security_level);
zelkat_error_t zelkAtGetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t** details);
zelkat_error_t zelkAtSetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t* details);
zelkat_error_t zelkAtGetClockSkewTolerance(zelkat_handle_t handle, int* tolerance);
zelkat_error_t zelkAtSetClockSkewTolerance(zelkat_handle_t handle, int tolerance);
zelkat_error_t zelkAtSetBrokerDebugLevel(zelkat_handle_t handle, int level);
zelkat_error_t zelkAtGetLocalConfigFileName(zelkat_handle_t handle, char** filename);
// info is untyped here and in the next three functions, so the compiler cannot tell a wrong record
// type from the right one.
zelkat_error_t zelkAtAddPrplInfoToGlobalConfig(zelkat_handle_t handle, void* info);
zelkat_error_t zelkAtDeletePrplInfoFromGlobalConfig(zelkat_handle_t handle, void* info);
zelkat_error_t zelkAtCredMgrGetUpdateInfo(zelkat_handle_t handle, void** info);
// Takes the pointer itself, while zelkAtCredMgrGetUpdateInfo takes the address of one. Passing the
// address here by mistake still compiles, because a void** converts silently to void*.
zelkat_error_t zelkAtCredMgrSetUpdateInfo(zelkat_handle_t handle, void* info);

// Packages and time texts.
zelkat_error_t zelkAtGetPackageFileName(zelkat_handle_t handle, const char* package_name, char** path);
// Yields the same two record types as at_package_read, but starts from a package name instead of
// an open BIO.
zelkat_error_t zelkAtGetCredInfoFromPackage(zelkat_handle_t handle, const char* package_name,
                                            zelkat_userinfo_t** userinfo, zelkat_brokerinfo_t** brokerinfo);
// The time comes back through converted_time and the status separately, so a time_t of 0 or -1 is
// not confused with a failure.
zelkat_error_t zelkAtConvertOpenSSLTimeStringToTimeT(zelkat_handle_t handle, const char* time_string,
                                                     time_t* converted_time);

// Value scrambling; the trailing flags word is not read.
#ifdef __cplusplus
#define ZELKAT_FLAGS_DEFAULT = 0
#else
#define ZELKAT_FLAGS_DEFAULT
#endif
// In C++ the macro turns the last parameter into "int flags = 0", so callers may leave it out. In
// C it expands to nothing and the argument must be written. The macro is undefined again after the
// last of these declarations, so it does not leak into including code.
zelkat_error_t zelkAtOb(const char* data, int len, char** out, int* outlen, int flags ZELKAT_FLAGS_DEFAULT);
zelkat_error_t zelkAtUnOb(const char* text, int len, char** out, int* outlen, int flags ZELKAT_FLAGS_DEFAULT);
// Has the same parameters as zelkAtOb and none for a context, so the caller cannot supply or
// choose one through this call. Mixing up the two pairs compiles without a warning.
zelkat_error_t zelkAtObInCtx(const char* data, int len, char** out, int* outlen, int flags ZELKAT_FLAGS_DEFAULT);
zelkat_error_t zelkAtUnObInCtx(const char* text, int len, char** out, int* outlen, int flags ZELKAT_FLAGS_DEFAULT);
// The seed has its own length and stands between the input and the output parameters. Having a
// length, it need not be null-terminated.
zelkat_error_t zelkAtObSeed(const char* data, int len, const char* seed, int seedlen, char** out, int* outlen,
                            int flags ZELKAT_FLAGS_DEFAULT);
// The seed is an input here as well, in the same position as in zelkAtObSeed.
zelkat_error_t zelkAtUnObSeed(const char* text, int len, const char* seed, int seedlen, char** out, int* outlen,
                              int flags ZELKAT_FLAGS_DEFAULT);
#undef ZELKAT_FLAGS_DEFAULT

// Service registration: 0 done, 2 no product name, 3 no product version,
// 4 local registration by an ordinary user, 6 not registered, 7 already
// registered, 8 no local broker; else the store's or the broker's status.
#define ZELKAT_REG_OK              0
// The values 1 and 5 have no name in this list, and store or broker statuses can come back too.
// Callers need a default branch beside the named codes.
#define ZELKAT_REG_NO_PRODUCT      2
#define ZELKAT_REG_NO_VERSION      3
#define ZELKAT_REG_NOT_ROOT        4
#define ZELKAT_REG_NOT_REGISTERED  6
#define ZELKAT_REG_REGISTERED      7
#define ZELKAT_REG_NO_BROKER       8
// The handle is passed by address here and in zelkAtUnregisterService, while the other functions
// in this header take it by value. The result is a plain int to compare with the ZELKAT_REG codes,
// and args is an array of count elements.
int zelkAtRegisterService(zelkat_handle_t* handle, zelkat_service_arg_t* args, int count);
int zelkAtUnregisterService(zelkat_handle_t* handle, zelkat_service_arg_t* args, int count);
zelkat_error_t zelkAtAcquireAndSendImpersonationContext(zelkat_handle_t handle, int socket);
// The receiving counterpart of zelkAtAcquireAndSendImpersonationContext. Each side passes the
// socket of its own end of the connection.
zelkat_error_t zelkAtReceiveAndAcceptImpersonationContext(zelkat_handle_t handle, int socket);
// Takes nothing but the handle, so the caller cannot pick which context to go back from.
zelkat_error_t zelkAtRevertContext(zelkat_handle_t handle);

#ifdef __cplusplus
}
#endif
