// Exported repository functions: argument checks, the repository
// operation, the result record (one chained allocation), audit, status.
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "admin_api_report.h"
#include "at_admin_audit.h"
#include "at_client_admin.h"
#include "at_memory.h"
#include "brokeradmin_api.h"

namespace {

// Serves the C calls that list, create, change and delete domains and principals in a broker's
// repositories. A typical call checks its pointers, verifies the repository handle with pdr_of,
// has pdradmin_get_domainname complete the domain name, runs the pdradmin operation and fills a
// record. Domain and principal records carry the repository pointer and the names, so the result
// of one call is the argument of the next and is verified again there. Changes are audited with
// their status, and the create calls take back their own addition if a later step fails.
constexpr const char* kSource = "at_pdrapi";

#define FAIL(func, code, msg) admin_report((func), (code), kSource, __LINE__, (msg))

// Hands its string to at_strfini on every return path. Copying is deleted because two owners would
// pass on the same buffer; declaring that constructor also suppresses the implicit default one, so
// it is requested explicitly.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    Str(const Str&) = delete;
    // Password copies are cleared before they are released.
    void wipe() {
        // OPENSSL_cleanse is not optimised away, as a memset right before a release could be.
        if (s.data) OPENSSL_cleanse(s.data, s.length);
    }
    ~Str() { at_strfini(&s); }
};

// C++ runs this destructor before the one of Str, so the bytes are overwritten while the buffer is
// still allocated. Only the copy is wiped; the caller's own password text is left alone.
struct SecretStr : Str {
    ~SecretStr() { wipe(); }
};

// Casts an opaque handle back and gives null unless pdradmin_verify_pdr accepts it. The pointers
// inside domain and principal records pass through here too, since those records come back from
// the caller.
pdradmin_pdr_t* pdr_of(zelkat_pdr_handle_t h) {
    auto* pdr = static_cast<pdradmin_pdr_t*>(h);
    return pdradmin_verify_pdr(pdr) ? pdr : nullptr;
}

// A null second argument starts a new allocation chain. Passing a record there instead, as
// zelkAtGetPDAttribs does for store, attaches the new block to that record.
template <class T>
T* new_record() {
    return static_cast<T*>(at_calloc(sizeof(T), nullptr));
}

// Attaches text to the chain of rec, so at_free on the record releases it too. rec is passed by
// value, so the caller's pointer cannot change through &rec. Null text becomes "", which leaves a
// null result to mean that the allocation failed.
char* chained(void* rec, const char* text) { return at_chain_alloc_string_val(&rec, text ? text : ""); }

// The part before the first "@" is "root", in any letter case.
bool names_root(const at_string_t* domain) {
    const char* at = domain->data ? static_cast<const char*>(memchr(domain->data, '@', domain->length)) : nullptr;
    size_t head = at ? static_cast<size_t>(at - domain->data) : domain->length;
    // "ROOT@abc" and a plain "root" match; "rooted@abc" has a head of 6 and does not. The length
    // test comes first, so strncasecmp runs only if there are four bytes to compare.
    return head == 4 && strncasecmp(domain->data, "root", 4) == 0;
}

}  // namespace

extern "C" {

int zelkAtGetPDRs(zelkat_handle_t handle, zelkat_pdr_handle_t** pdrs, int* count) {
    ERR_clear_error();
    if (!handle || !pdrs || !count) return FAIL(6, ADM_BAD_ARGS, "Invalid input: handle or pdr or count NULL");
    *pdrs = nullptr;
    *count = 0;
    atadmin_ctx_t* ctx = admin_ctx_by_type(handle);
    if (!ctx) return FAIL(6, ADM_NO_CONTEXT, "Not a broker profile");
    // The context is looked up before this test because the audit call needs it. Any effective
    // user id other than 0 is audited and then refused.
    if (geteuid() != 0) {
        yub_auditSecurityPermission(ctx, "Admin_GetPDRs");
        return FAIL(6, ADM_NO_PERMISSION, "Only admin or root is allowed to execute");
    }
    at_vector_t* list = atadmin_get_pdrs(ctx);
    if (!list) return FAIL(6, ADM_PDR_UNAVAILABLE, "Failed to initiate broker's PDRs");
    int n = at_vector_size(list);
    // Having no repositories is an error here and not an empty result, so success means at least
    // one handle.
    if (n <= 0) return FAIL(6, ADM_PDR_UNAVAILABLE, nullptr);
    auto* array = static_cast<zelkat_pdr_handle_t*>(at_calloc(sizeof(zelkat_pdr_handle_t) * size_t(n), nullptr));
    if (!array) return FAIL(6, ADM_NO_MEMORY, "Unable to allocate memory for PDRs");
    // The handles are the very pointers in the context's list, which is not released here; the
    // array is only a container for them.
    for (int i = 0; i < n; ++i) array[i] = at_vector_get(list, i);
    *pdrs = array;
    *count = n;
    return 0;
}

int zelkAtGetPDAttribs(zelkat_pdr_handle_t h, zelkat_pd_attribs_t** attribs) {
    ERR_clear_error();
    if (!h || !attribs) return FAIL(7, ADM_BAD_ARGS, "pdr_handle or pd_attribs NULL");
    *attribs = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(7, ADM_BAD_ARGS, "Invalid pdr_handle");
    auto* rec = new_record<zelkat_pd_attribs_t>();
    if (!rec) return FAIL(7, ADM_NO_MEMORY, "PDattributes");
    rec->store = static_cast<zelkat_pd_store_details_t*>(at_calloc(sizeof(zelkat_pd_store_details_t), rec));
    // The store and its path hang off rec, so one at_free undoes both. The || order matters: store
    // is known to be non-null before its file member is assigned.
    if (!rec->store || !(rec->store->file = chained(rec, pdr->path.data))) {
        at_free(rec);
        return FAIL(7, ADM_NO_MEMORY, "PDattributes->pd_store_details");
    }
    rec->store->store_type = 0;
    rec->is_root_broker = pdr->kind == PDR_KIND_RB ? 1 : 0;
    rec->kind = pdr->kind;
    *attribs = rec;
    return 0;
}

// Refuses every call with 0x6001 and changes nothing.
int zelkAtSetPDAttribs(zelkat_pdr_handle_t, zelkat_pd_attribs_t*) { return 0x6001; }

int zelkAtGetPDRTag(zelkat_pdr_handle_t h, char** tag) {
    ERR_clear_error();
    if (!h || !tag) return FAIL(132, ADM_DATA_NOT_FOUND, "pdr_handle or tag NULL");
    *tag = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(132, ADM_BAD_ARGS, "Invalid pdr handle");
    // A repository without a tag gives ADM_DATA_NOT_FOUND, whereas zelkAtGetRootBrokerTag treats
    // an unset tag as success.
    if (pdr->tag.length == 0) return FAIL(132, ADM_DATA_NOT_FOUND, "pdr_handle NULL");
    if (!(*tag = at_alloc_string(pdr->tag.data))) return FAIL(132, ADM_NO_MEMORY, "Unable to alloc char array");
    return 0;
}

int zelkAtGetPDDomains(zelkat_pdr_handle_t h, zelkat_pd_domain_t** domains, int* count) {
    ERR_clear_error();
    if (!h || !domains || !count) return FAIL(9, ADM_BAD_ARGS, "pdr_handle or pd_domains or count NULL");
    *domains = nullptr;
    *count = 0;
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(9, ADM_BAD_ARGS, "Invalid pdr handle");
    at_vector_t* names = nullptr;
    if (at_vector_new(&names) != 0) return FAIL(9, ADM_NO_MEMORY, "array of pdDomains");
    int rc = pdradmin_listdomains(pdr, names);
    int n = at_vector_size(names);
    zelkat_pd_domain_t* array = nullptr;
    const char* msg = "Failed to retrieve list of domains";
    if (rc == ADM_OK && n > 0) {
        // One block holds all n records and heads the chain to which their names are attached.
        array = static_cast<zelkat_pd_domain_t*>(at_calloc(sizeof(zelkat_pd_domain_t) * size_t(n), nullptr));
        if (!array) {
            rc = ADM_NO_MEMORY;
            msg = "array of pdDomains";
        }
        // array doubles as the loop guard: it is set to null after a failed name, which ends the
        // loop before the freed block is used again.
        for (int i = 0; array && i < n; ++i) {
            array[i].pdr = pdr;
            if (!(array[i].domain_name = chained(array, static_cast<char*>(at_vector_get(names, i))))) {
                at_free(array);
                array = nullptr;
                rc = ADM_NO_MEMORY;
                msg = "Unable to allocate domain";
            }
        }
    }
    // Comes after the names have gone into the result and before any return, so the list is
    // released on success and failure alike.
    at_vector_fini(names, 1);
    // An empty list passes this test with array still null, which gives the caller success, null
    // and a count of 0.
    if (rc != ADM_OK) return FAIL(9, rc, msg);
    *domains = array;
    *count = array ? n : 0;
    return 0;
}

int zelkAtFindPDDomain(zelkat_pdr_handle_t h, const char* name, zelkat_pd_domain_t** domain) {
    ERR_clear_error();
    if (!h || !name || !domain) return FAIL(20, ADM_BAD_ARGS, "pdr_handle or utf8_pd_domain_name or pd_domain NULL");
    *domain = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(20, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    int rc = pdradmin_get_domainname(pdr, name, &q.s);
    if (rc != ADM_OK) return FAIL(20, rc, "Invalid domain name");
    // The existence test and the returned record both use the completed name in q, not the
    // caller's spelling.
    if (!pdradmin_is_domain_exists(pdr, &q.s)) return FAIL(20, ADM_DATA_NOT_FOUND, q.s.data);
    auto* rec = new_record<zelkat_pd_domain_t>();
    if (!rec || !(rec->domain_name = chained(rec, q.s.data))) {
        at_free(rec);
        return FAIL(20, ADM_NO_MEMORY, "Unable to allocate pd_domain");
    }
    rec->pdr = pdr;
    *domain = rec;
    return 0;
}

// Creates a domain, or accepts one that exists. rc steers the steps and becomes the result,
// audited is the status for the audit, and added remembers whether this call made the domain.
// *domain is written only on success.
int zelkAtCreatePDDomain(zelkat_pdr_handle_t h, const char* name, zelkat_pd_domain_attribs_t* attribs,
                         zelkat_pd_domain_t** domain) {
    ERR_clear_error();
    if (!h || !name || !domain) return FAIL(10, ADM_BAD_ARGS, "pdr_handle or utf8_pd_domain_name or pd_domain NULL");
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(10, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    int rc = pdradmin_get_domainname(pdr, name, &q.s);
    const char* msg = "Domain name is not correctly qualified";
    // An AB repository takes no domain whose first part is root: "Root@abc" is refused before
    // anything is added. Other kinds skip this test.
    if (rc == ADM_OK && pdr->kind == PDR_KIND_AB && names_root(&q.s)) {
        rc = ADM_DOMAIN_NOT_ALLOWED;
        msg = "Invalid domain name passed in AB PDR";
    }
    bool added = false;
    if (rc == ADM_OK) {
        rc = pdradmin_add_domain(pdr, &q.s);
        added = rc == ADM_OK;
        msg = "Unable to create PD domain";
    }
    int audited = rc;
    // If the domain exists and attribs is null, rc is reset to ADM_OK while audited stays
    // ADM_DOMAIN_EXISTS: the caller sees success, the audit that nothing was added. With attribs,
    // both take the status of the attribute update.
    if ((rc == ADM_OK || rc == ADM_DOMAIN_EXISTS) && attribs) {
        rc = pdradmin_set_domain_attribs(pdr, &q.s, attribs);
        audited = rc;
        msg = "Failed to set domain attributes";
    } else if (rc == ADM_DOMAIN_EXISTS) {
        rc = ADM_OK;
    }
    zelkat_pd_domain_t* rec = nullptr;
    if (rc == ADM_OK) {
        rec = new_record<zelkat_pd_domain_t>();
        if (!rec || !(rec->domain_name = chained(rec, q.s.data))) {
            at_free(rec);
            rec = nullptr;
            rc = audited = ADM_NO_MEMORY;
            msg = "Unable to allcoate memory domain";
        }
    }
    // Only a domain that this call added is taken back; without the flag, a failed attribute
    // update would delete a domain that was there before.
    if (rc != ADM_OK && added) pdradmin_delete_domain(pdr, &q.s);
    // Placed ahead of the error return so that failures are recorded too, except for ADM_BAD_ARGS.
    if (audited != ADM_BAD_ARGS) yub_auditCreatePDDomain(pdr, &q.s, audited);
    if (rc != ADM_OK) return FAIL(10, rc, msg);
    rec->pdr = pdr;
    *domain = rec;
    return 0;
}

int zelkAtDeletePDDomain(zelkat_pd_domain_t* domain) {
    ERR_clear_error();
    if (!domain) return FAIL(13, ADM_BAD_ARGS, "pd_domain is NULL");
    pdradmin_pdr_t* pdr = pdr_of(domain->pdr);
    if (!pdr) return FAIL(13, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    // Whatever the reason, a name that cannot be completed becomes ADM_BAD_ARGS, and the call ends
    // without an audit entry.
    if (pdradmin_get_domainname(pdr, domain->domain_name, &q.s) != ADM_OK)
        return FAIL(13, ADM_BAD_ARGS, "Invalid domain name");
    int rc = pdradmin_delete_domain(pdr, &q.s);
    yub_auditDelPDDomain(pdr, &q.s, rc);
    return rc == ADM_OK ? 0 : FAIL(13, rc, q.s.data);
}

int zelkAtGetPDDomainAttribs(zelkat_pd_domain_t* domain, zelkat_pd_domain_attribs_t** attribs) {
    ERR_clear_error();
    if (!domain || !attribs) return FAIL(11, ADM_BAD_ARGS, "pd_domain or pd_domain_attribs NULL");
    *attribs = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(domain->pdr);
    if (!pdr) return FAIL(11, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    if (pdradmin_get_domainname(pdr, domain->domain_name, &q.s) != ADM_OK)
        return FAIL(11, ADM_BAD_ARGS, "Invalid domain name");
    auto* rec = new_record<zelkat_pd_domain_attribs_t>();
    if (!rec || !(rec->domain_name = chained(rec, q.s.data))) {
        at_free(rec);
        return FAIL(11, ADM_NO_MEMORY, "UNable to allocate memory for domain attribute");
    }
    // chain_alloc_expiry_pol takes a void**, so it gets a separate pointer and rec keeps its type
    // and value. It has to succeed before the period can be written through rec->expiry_interval.
    void* holder = rec;
    if (chain_alloc_expiry_pol(&holder, &rec->expiry_interval) != ADM_OK) {
        at_free(rec);
        return FAIL(11, ADM_NO_MEMORY, "Unable to alloc PD domain expiry memory");
    }
    int period = 0;
    pdradmin_get_domain_expiry_period(pdr, &q.s, &period);   // absent: 0
    *rec->expiry_interval = period;
    *attribs = rec;
    return 0;
}

int zelkAtSetPDDomainAttribs(zelkat_pd_domain_t* domain, zelkat_pd_domain_attribs_t* attribs) {
    ERR_clear_error();
    if (!domain || !attribs) return FAIL(12, ADM_BAD_ARGS, "pd_domain or domain_attribs NULL");
    pdradmin_pdr_t* pdr = pdr_of(domain->pdr);
    if (!pdr) return FAIL(12, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    if (pdradmin_get_domainname(pdr, domain->domain_name, &q.s) != ADM_OK)
        return FAIL(12, ADM_BAD_ARGS, "Invalid domain name");
    int rc = pdradmin_set_domain_attribs(pdr, &q.s, attribs);
    // Called before the status is examined, so failed changes are audited as well.
    yub_auditSetPD(pdr, &q.s, attribs, rc);
    return rc == ADM_OK ? 0 : FAIL(12, rc, nullptr);
}

int zelkAtGetPDPrincipals(zelkat_pd_domain_t* domain, zelkat_pd_prpl_t** prpls, int* count) {
    ERR_clear_error();
    if (!domain || !prpls || !count) return FAIL(14, ADM_BAD_ARGS, "pd_domain or pd_prpls or count is NULL");
    *prpls = nullptr;
    *count = 0;
    pdradmin_pdr_t* pdr = pdr_of(domain->pdr);
    if (!pdr) return FAIL(14, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q;
    if (pdradmin_get_domainname(pdr, domain->domain_name, &q.s) != ADM_OK)
        return FAIL(14, ADM_BAD_ARGS, "Invalid domain name");
    at_vector_t* names = nullptr;
    if (at_vector_new(&names) != 0) return FAIL(14, ADM_NO_MEMORY, "Unable to allocate array of pd_prpl_t");
    int rc = pdradmin_listusers(pdr, &q.s, names);
    int n = at_vector_size(names);
    const char* msg = "Unable to list principals in the given domain";
    zelkat_pd_prpl_t* array = nullptr;
    if (rc == ADM_OK) {
        *count = n;
        if (n > 0 && !(array = static_cast<zelkat_pd_prpl_t*>(at_calloc(sizeof(zelkat_pd_prpl_t) * size_t(n), nullptr)))) {
            rc = ADM_NO_MEMORY;
            msg = "Unable to allocate array of pd_prpl_t";
        }
        for (int i = 0; array && i < n; ++i) {
            array[i].pdr = pdr;
            // Each entry repeats the domain name as the caller's record spells it, not the
            // completed form in q that was used for the listing.
            array[i].domain_name = chained(array, domain->domain_name);
            array[i].prpl_name = chained(array, static_cast<char*>(at_vector_get(names, i)));
            // Both names are attempted before either is tested, so one check and one at_free cover
            // them.
            if (!array[i].domain_name || !array[i].prpl_name) {
                at_free(array);
                array = nullptr;
                rc = ADM_NO_MEMORY;
                msg = "Unable to allocate pd_prpl_t";
            }
        }
    }
    at_vector_fini(names, 1);
    if (rc != ADM_OK) return FAIL(14, rc, msg);
    *prpls = array;
    return 0;
}

int zelkAtFindPDPrincipal(zelkat_pdr_handle_t h, const char* dname, const char* pname, zelkat_pd_prpl_t** prpl) {
    ERR_clear_error();
    if (!h || !dname || !pname || !prpl)
        return FAIL(21, ADM_BAD_ARGS, "pdr_handle or utf8_pd_domain_name or utf8_pd_prpl_name or pd_prpl NULL");
    *prpl = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(h);
    if (!pdr) return FAIL(21, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    int rc = pdradmin_get_domainname(pdr, dname, &q.s);
    if (rc != ADM_OK) return FAIL(21, rc, "Invalid domain name");
    if ((rc = at_strinit(&user.s, pname)) != 0) return FAIL(21, rc, "Unable to strinit username");
    if (!pdradmin_is_user_exists(pdr, &user.s, &q.s)) return FAIL(21, ADM_DATA_NOT_FOUND, "Failed to find user");
    auto* rec = new_record<zelkat_pd_prpl_t>();
    // The record gets the completed domain name but the principal name as given. Testing rec first
    // keeps chained from being called without a record.
    if (!rec || !(rec->domain_name = chained(rec, q.s.data)) || !(rec->prpl_name = chained(rec, pname))) {
        at_free(rec);
        return FAIL(21, ADM_NO_MEMORY, "Unable to allocate pd_prpl");
    }
    rec->pdr = pdr;
    *prpl = rec;
    return 0;
}

// Adds a principal or, if the name exists, gives it the new password, then applies optional
// attributes and builds the record. If a later step fails, the principal is removed again, but
// only if this call added it.
int zelkAtCreatePDPrincipal(zelkat_pd_domain_t* domain, const char* pname, const char* passwd,
                            zelkat_pd_prpl_attribs_t* attribs, zelkat_pd_prpl_t** prpl) {
    ERR_clear_error();
    if (!domain || !pname || !passwd || !prpl)
        return FAIL(15, ADM_BAD_ARGS, "pd_domain or utf8_pd_prpl_name or passwd or pd_prpl NULL");
    *prpl = nullptr;
    pdradmin_pdr_t* pdr = pdr_of(domain->pdr);
    if (!pdr) return FAIL(15, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    SecretStr pw;
    if (pdradmin_get_domainname(pdr, domain->domain_name, &q.s) != ADM_OK)
        return FAIL(15, ADM_BAD_ARGS, "Invalid domain name");
    int rc = at_strinit(&user.s, pname);
    if (rc == 0) rc = at_strinit(&pw.s, passwd);
    if (rc != 0) return FAIL(15, rc, "Failed to instantiate string");
    rc = pdradmin_add_user(pdr, &user.s, &pw.s, &q.s);
    bool added = rc == ADM_OK;
    // For an existing principal, rc becomes the result of the password change while added stays
    // false. A later failure therefore leaves the principal in place, with its new password.
    if (rc == ADM_PRINCIPAL_EXISTS) rc = pdradmin_change_pwd(pdr, &user.s, &pw.s, &q.s);
    const char* msg = "Unable to create principal in the give domain";
    if (rc == ADM_OK && attribs) {
        rc = pdradmin_set_user_attribs(pdr, &user.s, &q.s, attribs);
        msg = "Unable to set principal attribs";
    }
    zelkat_pd_prpl_t* rec = nullptr;
    if (rc == ADM_OK) {
        rec = new_record<zelkat_pd_prpl_t>();
        if (!rec || !(rec->domain_name = chained(rec, domain->domain_name)) || !(rec->prpl_name = chained(rec, pname))) {
            at_free(rec);
            rec = nullptr;
            rc = ADM_NO_MEMORY;
            msg = "Unable to allocate pd_prpl_t";
        }
    }
    if (rc != ADM_OK && added) pdradmin_delete_user(pdr, &user.s, &q.s);
    // Gets the final rc after any rollback. An existing principal whose password was changed is
    // thus audited as ADM_OK, unlike an existing domain, which can be audited as
    // ADM_DOMAIN_EXISTS.
    yub_auditCreatePrpl(pdr, &q.s, &user.s, rc);
    if (rc != ADM_OK) return FAIL(15, rc, msg);
    rec->pdr = pdr;
    *prpl = rec;
    return 0;
}

int zelkAtDeletePDPrincipal(zelkat_pd_prpl_t* prpl) {
    ERR_clear_error();
    if (!prpl) return FAIL(19, ADM_BAD_ARGS, "pd_prpl is NULL");
    pdradmin_pdr_t* pdr = pdr_of(prpl->pdr);
    if (!pdr) return FAIL(19, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    if (pdradmin_get_domainname(pdr, prpl->domain_name, &q.s) != ADM_OK)
        return FAIL(19, ADM_BAD_ARGS, "Invalid domain name");
    int rc = at_strinit(&user.s, prpl->prpl_name);
    if (rc != 0) return FAIL(19, rc, nullptr);
    rc = pdradmin_delete_user(pdr, &user.s, &q.s);
    // Records the outcome of the deletion itself; failures before it return without an audit
    // entry.
    yub_auditDelPrpl(pdr, &q.s, &user.s, rc);
    return rc == ADM_OK ? 0 : FAIL(19, rc, nullptr);
}

int zelkAtGetPDPrincipalAttribs(zelkat_pd_prpl_t* prpl, zelkat_pd_prpl_attribs_t** attribs) {
    ERR_clear_error();
    if (!prpl || !attribs) return FAIL(16, ADM_BAD_ARGS, "pd_prpl or prpl_attribs NULL");
    *attribs = nullptr;
    if (!prpl->prpl_name) return FAIL(16, ADM_BAD_ARGS, "prpl_name is NULL");
    pdradmin_pdr_t* pdr = pdr_of(prpl->pdr);
    if (!pdr) return FAIL(16, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    int rc = pdradmin_get_domainname(pdr, prpl->domain_name, &q.s);
    if (rc != ADM_OK) return FAIL(16, rc, "Invalid domain name");
    auto* rec = new_record<zelkat_pd_prpl_attribs_t>();
    // Three steps share one cleanup. user releases itself through its destructor, so only rec
    // needs at_free.
    if (!rec || !(rec->prpl_name = chained(rec, prpl->prpl_name)) || at_strinit(&user.s, prpl->prpl_name) != 0) {
        at_free(rec);
        return FAIL(16, ADM_NO_MEMORY, "Unable to allocate prpl_attribs");
    }
    void* holder = rec;
    // The expiry storage is attached first because pdradmin_get_user_attribs is then handed the
    // record to fill.
    if (chain_alloc_expiry_pol(&holder, &rec->expiry_interval) != ADM_OK) {
        at_free(rec);
        return FAIL(16, ADM_NO_MEMORY, "Unable to allocate memory for PrplAttribs->expiry");
    }
    rc = pdradmin_get_user_attribs(pdr, &user.s, &q.s, rec);
    // A partly filled record does not reach the caller: it is dropped and *attribs stays null.
    if (rc != ADM_OK) {
        at_free(rec);
        return FAIL(16, rc, "Failed to get user's attributes");
    }
    *attribs = rec;
    return 0;
}

int zelkAtSetPDPrincipalAttribs(zelkat_pd_prpl_t* prpl, zelkat_pd_prpl_attribs_t* attribs) {
    ERR_clear_error();
    if (!prpl || !attribs) return FAIL(17, ADM_BAD_ARGS, "pd_prpl or prpl_attribs NULL");
    if (!prpl->prpl_name) return FAIL(17, ADM_BAD_ARGS, "Invalid prpl_name");
    pdradmin_pdr_t* pdr = pdr_of(prpl->pdr);
    if (!pdr) return FAIL(17, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    int rc = pdradmin_get_domainname(pdr, prpl->domain_name, &q.s);
    if (rc != ADM_OK) {
        // Unlike in zelkAtCreatePDPrincipal, a domain name that cannot be completed is audited
        // too. The plain prpl_name is used because user has not been filled yet.
        yub_auditUpdatePrpl(pdr, prpl->prpl_name, &q.s, attribs, rc);
        return FAIL(17, rc, "Invalid domain name");
    }
    if ((rc = at_strinit(&user.s, prpl->prpl_name)) != 0) return errhandler_atend(17, nullptr, unsigned(rc));
    rc = pdradmin_set_user_attribs(pdr, &user.s, &q.s, attribs);
    yub_auditUpdatePrpl(pdr, prpl->prpl_name, &q.s, attribs, rc);
    return rc == ADM_OK ? 0 : FAIL(17, rc, "Failed to set user's attribs");
}

int zelkAtChangePassword(zelkat_pd_prpl_t* prpl, const char* old_pw, const char* new_pw, const char* repeated) {
    ERR_clear_error();
    if (!prpl || !new_pw || !repeated)
        return FAIL(18, ADM_BAD_ARGS, "pd_prpl or new_passwd or repeated_new_passwd NULL");
    size_t n = strlen(new_pw);
    // CRYPTO_memcmp reads n bytes from both sides, so the lengths must agree first: "abc" against
    // "abcd" stops at 3 != 4. For equal lengths its running time does not depend on where the
    // passwords differ.
    if (n != strlen(repeated) || CRYPTO_memcmp(new_pw, repeated, n) != 0)
        return FAIL(18, ADM_PASSWORDS_DIFFER, nullptr);
    pdradmin_pdr_t* pdr = pdr_of(prpl->pdr);
    if (!pdr) return FAIL(18, ADM_BAD_ARGS, "Invalid pdr handle");
    Str q, user;
    // As SecretStr, both copies are wiped on every way out from here on, including a failure to
    // make the second one.
    SecretStr old_copy, new_copy;
    if (pdradmin_get_domainname(pdr, prpl->domain_name, &q.s) != ADM_OK)
        return FAIL(18, ADM_BAD_ARGS, "Invalid domain name");
    int rc;
    if ((rc = at_strinit(&user.s, prpl->prpl_name)) != 0) return FAIL(18, rc, "Unable to strinit username");
    if (old_pw && (rc = at_strinit(&old_copy.s, old_pw)) != 0) return FAIL(18, rc, "Unable to strinit old password");
    if ((rc = at_strinit(&new_copy.s, new_pw)) != 0) return FAIL(18, rc, "Unable to strinit new password");
    const char* msg = "Unable to authenticate user";
    // A null old_pw counts as ADM_OK and leads straight to the change. Otherwise a failed
    // authentication leaves the password as it was.
    rc = old_pw ? pdradmin_authenticate_user(pdr, &user.s, &old_copy.s, &q.s) : ADM_OK;
    if (rc == ADM_OK) {
        rc = pdradmin_change_pwd(pdr, &user.s, &new_copy.s, &q.s);
        msg = "Unable to change the user password";
    }
    // One audit entry covers both steps, with the status of whichever ran last.
    yub_auditChangePwd(pdr, &q.s, &user.s, rc);
    return rc == ADM_OK ? 0 : FAIL(18, rc, msg);
}

}  // extern "C"
