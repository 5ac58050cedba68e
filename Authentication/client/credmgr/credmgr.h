// The credential manager of one profile: the one object through which the
// library reaches the profile's credentials, trusted certificates, keys and
// credential settings. It owns its four stores, borrows the profile's local
// and the host's global configuration, and is called through its table of
// 42 operations.
#pragma once

#include <openssl/x509.h>

#include "at_string.h"
#include "at_vector.h"
#include "certstore.h"
#include "credmgr_types.h"
#include "keystore.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The doubled backslashes are C escapes, so the string holds single ones that separate nested
// section names. The broker operations open this path from the configuration's root and never
// create it, so it must already exist before an entry can be added.
#define CREDMGR_SECTION "Security\\Authentication\\Credential Manager"
#define CREDMGR_LHC_DEFAULT_DIR "/var/ZELKat_lhc"
#define CREDMGR_LHC_SUBDIR "ZELKat_lhc"

// Left incomplete here: the header only passes pointers to the configuration, so code that
// includes it can't reach its members without the configuration's own header.
typedef struct atconfig_s atconfig_t;
// Declared ahead of the struct because the function types in the operation table name the manager,
// while the manager in turn holds a pointer to that table.
typedef struct zelkat_credmgr_s zelkat_credmgr_t;

// One domain paired with one broker, so a domain with three brokers is listed as three entries.
// Entries passed in for adding or deleting are only read and stay with the caller. They need a
// domain type, a domain name and a non-empty host.
typedef struct zelkat_domain_broker_entry_s {
    zelkat_domaininfo_t* domain;
    zelkat_brokerinfo_t* broker;
} zelkat_domain_broker_entry_t;

// Callers reach an operation by its position in this struct, so the order is part of the binary
// interface. Inserting, removing or swapping a member shifts the ones after it and requires every
// user of the table to be rebuilt. The trailing numbers count from 0; members without one still
// take a place, so the two after 17 are 18 and 19.
typedef struct zelkat_credmgr_method_s {
    int (*finalize)(zelkat_credmgr_t* cm);                                                      // 0
    int (*acquire_credential)(zelkat_credmgr_t* cm);                                            // 1
    int (*store_certificate_chain)(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user,
                                   const zelkat_brokerinfo_t* broker, STACK_OF(X509)* chain, X509* renewed);
    int (*get_credentials)(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                           STACK_OF_STACK_OF_X509** list, zelkat_userinfo_t** user_out, int allow_password);
    int (*delete_credentials)(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                              int* count);                                                   // 4
    int (*delete_credential)(zelkat_credmgr_t* cm, zelkat_credential_t* credential);           // 5
    int (*delete_expired_credentials)(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user,
                                      const zelkat_brokerinfo_t* broker, int* count);          // 6
    zelkat_certstore_t* (*get_certstore)(zelkat_credmgr_t* cm);                               // 7
    int (*get_security_level)(zelkat_credmgr_t* cm, int* out);                                // 8
    int (*set_security_level)(zelkat_credmgr_t* cm, int level);                               // 9
    int (*set_is_first_broker_flag)(zelkat_credmgr_t* cm, int flag);                          // 10
    int (*get_is_first_broker_flag)(zelkat_credmgr_t* cm, int* out);                          // 11
    int (*get_store_details)(zelkat_credmgr_t* cm, zelkat_store_details_t** out);             // 12
    int (*set_store_details)(zelkat_credmgr_t* cm, const zelkat_store_details_t* details);    // 13
    int (*get_sys_store_details)(zelkat_credmgr_t* cm, zelkat_store_details_t** out);         // 14
    int (*get_LHC_store_details)(zelkat_credmgr_t* cm, zelkat_store_details_t** out);         // 15
    int (*set_LHC_store_details)(zelkat_credmgr_t* cm);                                       // 16
    int (*check_LHC_owner)(zelkat_credmgr_t* cm, X509* cert, const at_string_t* user, const at_string_t* domain,
                           int repair, at_string_t* path);                                     // 17
    int (*add_domain_broker_entry)(zelkat_credmgr_t* cm, const zelkat_domain_broker_entry_t* e, int flag);
    int (*delete_domain_broker_entry)(zelkat_credmgr_t* cm, const zelkat_domain_broker_entry_t* e, int flag);
    int (*get_domain_broker_entries)(zelkat_credmgr_t* cm, at_vector_t** list, int flag);     // 20
    // The reserved argument has no effect in credmgr_get_broker_TREL_info, which leaves that
    // parameter unnamed.
    int (*get_broker_TREL_info)(zelkat_credmgr_t* cm, const at_string_t* key, int reserved, int* port,
                                at_string_t* service_id);                                      // 21
    int (*get_brokerinfo)(zelkat_credmgr_t* cm, const zelkat_domaininfo_t* domain, zelkat_brokerinfo_t** out,
                          int* count);                                                         // 22
    int (*is_userinfo_valid_for_get_credentials)(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user,
                                                 int allow_password);                          // 23
    int (*get_system_default_directory_list_string)(zelkat_credmgr_t* cm, at_string_t* out); // 24
    int (*set_system_default_directory_list_string)(zelkat_credmgr_t* cm, const at_string_t* dir);
    zelkat_keystore_t* (*get_keystore)(zelkat_credmgr_t* cm);                                 // 26
    int (*get_trusted_store_directory)(zelkat_credmgr_t* cm, at_string_t* out);               // 27
    int (*make_AB_cert_and_store)(zelkat_credmgr_t* cm);                                      // 28
    int (*make_RB_cert_and_store)(zelkat_credmgr_t* cm);                                      // 29
    int (*is_initialized)(zelkat_credmgr_t* cm);                                              // 30
    // No length accompanies the digest, so caller and implementation have to agree on its size by
    // other means.
    int (*add_trustpoint)(zelkat_credmgr_t* cm, zelkat_credential_t* credential, const unsigned char* digest);
    int (*add_trustpoint_from_chain)(zelkat_credmgr_t* cm, STACK_OF(X509)* chain, const unsigned char** digests,
                                     int count, int mode, int* added);                        // 32
    int (*remove_trustpoint)(zelkat_credmgr_t* cm, zelkat_credential_t* credential);          // 33
    int (*get_my_cert_chains)(zelkat_credmgr_t* cm, int flags, STACK_OF_STACK_OF_X509** out); // 34
    int (*get_all_trustpoints)(zelkat_credmgr_t* cm, STACK_OF(X509)** out);                   // 35
    int (*get_use_system_default_trust_dir)(zelkat_credmgr_t* cm, int* out);                  // 36
    int (*set_use_system_default_trust_dir)(zelkat_credmgr_t* cm, int flag);                  // 37
    int (*take_snapshot)(zelkat_credmgr_t* cm);                                               // 38
    int (*get_clock_skew_tolerance)(zelkat_credmgr_t* cm, int* out);                          // 39
    int (*set_clock_skew_tolerance)(zelkat_credmgr_t* cm, int seconds);                       // 40
    int (*set_session_cache_cb_data)(zelkat_credmgr_t* cm, void* cache, zelkat_session_cb_t cb);
} zelkat_credmgr_method_t;

// Operations are called as cm->method->name(cm, ...), with the manager passed explicitly because
// the table holds plain C function pointers without an object.
struct zelkat_credmgr_s {
    zelkat_keystore_t* keystore;
    zelkat_certstore_t* user_store;
    zelkat_certstore_t* sys_store;
    zelkat_certstore_t* lhc_store;
    // The broker map is listed, added to and deleted from here alone; the global configuration is
    // never changed by those operations.
    atconfig_t* local_config;
    // May be null: credmgr_get_brokerinfo tests it before using it as the second place to look for
    // a domain's brokers.
    atconfig_t* global_config;
    // Points to const, so an operation can't be replaced for one manager by writing through this
    // pointer.
    const zelkat_credmgr_method_t* method;
};

const zelkat_credmgr_method_t* get_zelkat_credmgr_method_t(void);
int zelkat_credmgr_t_initialize(zelkat_credmgr_t* cm, atconfig_t* local, atconfig_t* global);

// Settings of the manager's section: exactly one of ival and cval.
int credmgr_get_value(zelkat_credmgr_t* cm, const char* name, int* ival, at_string_t* cval);
int credmgr_set_value(zelkat_credmgr_t* cm, const char* name, const int* ival, const at_string_t* cval);
int get_common_folder_path(at_string_t* out);
const char* get_dir_separator(void);
// The broker operations call this before touching any member of the manager and return
// ZELKAT_ERR_INVALIDARG when it yields zero, so a new operation should begin with the same check.
int credmgr_is_valid(const zelkat_credmgr_t* cm);

// The credential operations (lookup, storage, deletion, local-host rules).
int credmgr_store_certificate_chain(zelkat_credmgr_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*,
                                    STACK_OF(X509)*, X509*);
// Parameters are unnamed in these prototypes; they follow the order of the matching table member,
// where the names can be read.
int credmgr_get_credentials(zelkat_credmgr_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*,
                            STACK_OF_STACK_OF_X509**, zelkat_userinfo_t**, int);
int credmgr_delete_credentials(zelkat_credmgr_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*, int*);
int credmgr_delete_credential(zelkat_credmgr_t*, zelkat_credential_t*);
int credmgr_delete_expired_credentials(zelkat_credmgr_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*,
                                       int*);
int credmgr_check_LHC_owner(zelkat_credmgr_t*, X509*, const at_string_t*, const at_string_t*, int, at_string_t*);
int credmgr_is_userinfo_valid_for_get_credentials(zelkat_credmgr_t*, const zelkat_userinfo_t*, int);
int credmgr_get_my_cert_chains(zelkat_credmgr_t*, int, STACK_OF_STACK_OF_X509**);
// Takes no manager, unlike the credmgr_ variant above, so it can be called with nothing but the
// user information at hand.
int is_userinfo_valid_for_getcreds(const zelkat_userinfo_t* user, int allow_password);
int compare_credentials(const STACK_OF(X509)* a, const STACK_OF(X509)* b);
// Works on the caller's list in place and returns nothing, so a caller gets no status to check
// afterwards.
void remove_duplicates(STACK_OF_STACK_OF_X509* list);

// The domain broker map and the port-exchange settings.
int credmgr_add_domain_broker_entry(zelkat_credmgr_t*, const zelkat_domain_broker_entry_t*, int);
// Returns CM_E_NOT_FOUND when the domain's section can't be opened. When the broker store reports
// that the last broker is gone, the domain's section is removed too.
int credmgr_delete_domain_broker_entry(zelkat_credmgr_t*, const zelkat_domain_broker_entry_t*, int);
// The caller owns the vector and its entries, and frees each entry with at_free. Once the vector
// has been allocated it stays in *list even when an error is returned, but then holds no entries,
// so it must be released in that case as well.
int credmgr_get_domain_broker_entries(zelkat_credmgr_t*, at_vector_t**, int);
// The service_id must be an initialised at_string_t, since its old content is released before
// anything is read. It can be filled even when the call fails, namely when the id is found but the
// port is not, so the caller should release it either way.
int credmgr_get_broker_TREL_info(zelkat_credmgr_t*, const at_string_t*, int, int*, at_string_t*);
// Brokers from the two configurations are not merged: a domain found in the local one hides its
// global brokers.
int credmgr_get_brokerinfo(zelkat_credmgr_t*, const zelkat_domaininfo_t*, zelkat_brokerinfo_t**, int*);

#ifdef __cplusplus
}
#endif
