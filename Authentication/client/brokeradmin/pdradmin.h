// Principal-domain repositories: files in the configuration store's format
// that hold password domains (top-level sections) and their principals
// (subsections) for the broker on this host.
#pragma once

#include "at_string.h"
#include "at_vector.h"
#include "atconfig.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The values matter beyond being distinct: create_PDR compares with >= PDR_KIND_CLUSTER,
// pdradmin_kind_name uses them as an index, and pdradmin_verify_pdr accepts 0 to 3. A new kind
// needs all three places changed.
#define PDR_KIND_RB      0
#define PDR_KIND_AB      1
#define PDR_KIND_CLUSTER 2
#define PDR_KIND_LOCAL   3

// The size of a SHA-1 result. A stored password of another length is treated as a wrong password.
#define PDR_DIGEST_LEN   20
#define PDR_NAME_MAX     64
// Limits in bytes, checked in get_user_pwdhash, so they apply to authentication as well as to
// adding users and changing passwords.
#define PDR_PASSWORD_MIN 5
#define PDR_PASSWORD_MAX 64

struct atadmin_ctx_s;

// One open repository. The strings and the store belong to the object and are released together by
// pdradmin_free.
typedef struct pdradmin_pdr_s {
    at_string_t path;
    // Suffix that makes a short domain name long; it is matched in any letter case.
    at_string_t tag;
    // Second accepted suffix, matched exactly. It equals the tag for the cluster and local kinds.
    at_string_t name;
    // Domain that create_PDR adds by itself for the root broker and AB kinds.
    at_string_t private_domain;
    int kind;
    // The opened configuration file; the domain and principal operations read and write through
    // it.
    atconfig_t store;
    // Set to 1 as the last step of creation and cleared by pdradmin_free.
    int valid;
    // Nonzero stores new domains without their suffix. Lookups try both forms, so it affects only
    // the section name chosen on adding.
    int short_names;
    struct atadmin_ctx_s* admin;
} pdradmin_pdr_t;

// With tolerate nonzero, an object is returned even if the file cannot be opened. With 0, that is
// an error and *out stays null.
int pdradmin_create_RBPDR(const at_string_t* path, const at_string_t* tag, const at_string_t* name, int tolerate,
                          int short_names, pdradmin_pdr_t** out);
int pdradmin_create_ABPDR(const at_string_t* path, const at_string_t* tag, const at_string_t* name, int tolerate,
                          int short_names, pdradmin_pdr_t** out);
int pdradmin_create_clusterPDR(const at_string_t* path, const at_string_t* cluster, int short_names,
                               pdradmin_pdr_t** out);
int pdradmin_create_localPDR(const at_string_t* path, const at_string_t* tag, int short_names, pdradmin_pdr_t** out);
void pdradmin_free(pdradmin_pdr_t* pdr);
int pdradmin_verify_pdr(const pdradmin_pdr_t* pdr);
const char* pdradmin_kind_name(int kind);

// Works on the text alone: ADM_OK does not mean that the domain exists.
int pdradmin_get_domainname(pdradmin_pdr_t* pdr, const char* name, at_string_t* out);
int verify_RB_domain(const pdradmin_pdr_t* pdr, const at_string_t* domain);
// Returns 1 or 0, not an ADM_ code.
int pdradmin_is_domain_exists(pdradmin_pdr_t* pdr, const at_string_t* domain);
// The top-level section that holds the domain (empty when none).
int pdradmin_is_domain_exists1(pdradmin_pdr_t* pdr, const at_string_t* domain, at_string_t* section);
int pdradmin_is_user_exists(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain);
// Needs root, as do the other calls that change the repository.
int pdradmin_add_domain(pdradmin_pdr_t* pdr, const at_string_t* domain);
int pdradmin_delete_domain(pdradmin_pdr_t* pdr, const at_string_t* domain);
int pdradmin_set_domain_attribs(pdradmin_pdr_t* pdr, const at_string_t* domain,
                                const zelkat_pd_domain_attribs_t* attribs);
// Appends each listed name as a library block the vector owns.
int pdradmin_listdomains(pdradmin_pdr_t* pdr, at_vector_t* names);
int pdradmin_listusers(pdradmin_pdr_t* pdr, const at_string_t* domain, at_vector_t* names);
int pdradmin_add_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                      const at_string_t* domain);
int pdradmin_change_pwd(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                        const at_string_t* domain);
int pdradmin_authenticate_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                               const at_string_t* domain);
int pdradmin_delete_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain);
int pdradmin_set_user_attribs(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                              const zelkat_pd_prpl_attribs_t* attribs);
int pdradmin_get_user_attribs(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                              zelkat_pd_prpl_attribs_t* attribs);
int pdradmin_get_user_expiry_period(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                                    int* out);
int pdradmin_get_domain_expiry_period(pdradmin_pdr_t* pdr, const at_string_t* domain, int* out);
// Call this for the period that is in force; the two getters above each look at one level only.
int pdradmin_resolve_user_expiry_interval(pdradmin_pdr_t* pdr, const at_string_t* principal,
                                          const at_string_t* domain, int* out);
const char* pdradmin_get_fqfn(const pdradmin_pdr_t* pdr);
// SHA-1 over the name's bytes followed by the password's bytes.
int get_user_pwdhash(const at_string_t* principal, const at_string_t* password,
                     unsigned char digest[PDR_DIGEST_LEN]);

#ifdef __cplusplus
}
#endif
