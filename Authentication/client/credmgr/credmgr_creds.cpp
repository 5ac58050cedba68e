// The credential operations of the credential manager: finding, storing and
// deleting a principal's credentials across the user, system trust and
// local-host stores, the short-name retry of the broker's own principals,
// and the local-host credential rules.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <openssl/err.h>

#include "at_auth_frame.h"
#include "at_cert.h"
#include "at_memory.h"
#include "at_records.h"
#include "at_trace.h"
#include "at_utils.h"
#include "credmgr.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

// The handle layer sits above this one; until it is part of the library
// this resolves to nothing. Hidden, so that a function of the same name in
// the loading program is never taken instead.
extern "C" {
// The reference is weak, so with no definition linked in its address is null; callers must test
// the address before calling, as root_consistency does.
#define AT_UPPER_LAYER_REF __attribute__((weak, visibility("hidden")))
AT_UPPER_LAYER_REF zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void* handle);
#undef AT_UPPER_LAYER_REF
}

namespace {

// The match is exact and case-sensitive. A null record or a missing type gives false, so callers
// may ask before the record has been validated.
bool is_type(const zelkat_userinfo_t* u, const char* type)
{
    return u && u->domain.domaintype && strcmp(u->domain.domaintype, type) == 0;
}

// Hands back the status it was given, so a failed check can record its error entry and return in
// one statement.
int fail(int func, int status, const char* text)
{
    CM_ERROR(func, status, text);
    return status;
}

// The returned chain is borrowed and still belongs to the list; a caller that keeps it must empty
// the slot. A null or empty list gives null, which compare_credentials counts as a chain of length
// 0.
STACK_OF(X509)* first_chain(const STACK_OF_STACK_OF_X509* list)
{
    return list && sk_STACK_OF_X509_num(list) > 0 ? sk_STACK_OF_X509_value(list, 0) : nullptr;
}

// Counts slots, not chains: a list whose slots were cleared by take_chain is still not empty here.
bool empty(const STACK_OF_STACK_OF_X509* list)
{
    return !list || sk_STACK_OF_X509_num(list) == 0;
}

STACK_OF_STACK_OF_X509* empty_list()
{
    return sk_STACK_OF_X509_new_null();
}

// Moves chain i out of the list, leaving the slot empty for the list's free.
STACK_OF(X509)* take_chain(STACK_OF_STACK_OF_X509* list, int i)
{
    STACK_OF(X509)* c = sk_STACK_OF_X509_value(list, i);
    sk_STACK_OF_X509_set(list, i, nullptr);
    return c;
}

// A copy of the record as one chained block. The password is left out: no
// lookup needs it, and the caller releases the copy with a plain free.
int copy_userinfo(const zelkat_userinfo_t* u, zelkat_userinfo_t** out)
{
    // All strings are chained to this block through holder, so a single at_free releases the
    // record, including a half-filled one after a failed string copy.
    auto* c = static_cast<zelkat_userinfo_t*>(at_calloc(sizeof(zelkat_userinfo_t), nullptr));
    if (!c)
        return fail(5, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_userinfo_t");
    void* holder = c;
    const char* src[] = {u->domain.domaintype, u->domain.domainname, u->name};
    char** dst[] = {&c->domain.domaintype, &c->domain.domainname, &c->name};
    // chain_alloc_charstar_val turns an empty text into null, so a name of "" arrives in the copy
    // as missing and complete_userinfo then fills it like an absent one.
    for (int i = 0; i < 3; ++i)
        if (src[i] && chain_alloc_charstar_val(&holder, src[i], dst[i]) != AT_OK) {
            at_free(c);
            return fail(5, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_userinfo_t");
        }
    *out = c;
    return AT_OK;
}

void free_userinfo(zelkat_userinfo_t** u)
{
    at_free(*u);
    *u = nullptr;
}

// Fills a nameless record from the login context of its type. A domain that the caller gave is
// kept, and a record that already has a name returns at once, even when its domain is missing. A
// context that yields no name is not an error: the name stays null and the result is AT_OK.
int complete_userinfo(zelkat_userinfo_t* c)
{
    if (c->name)
        return AT_OK;
    at_string_t type{nullptr, 0}, name{nullptr, 0}, domain{nullptr, 0};
    int rc = at_strinit(&type, c->domain.domaintype);
    if (rc == AT_OK)
        rc = fill_login_context(&type, &name, &domain);
    // New strings are chained to the record itself, so they live as long as it does and need no
    // release of their own.
    void* holder = c;
    if (rc == AT_OK && name.data && name.length)
        rc = chain_alloc_charstar_val(&holder, name.data, &c->name);
    if (rc == AT_OK && !c->domain.domainname && domain.data && domain.length)
        rc = chain_alloc_charstar_val(&holder, domain.data, &c->domain.domainname);
    at_strfini(&type);
    at_strfini(&name);
    at_strfini(&domain);
    return rc;
}

// Dispatches through the store's method table. The count may be null where the caller has no use
// for it, as in root_consistency.
int store_delete(zelkat_certstore_t* s, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b, int* count)
{
    return s->method->delete_credentials(s, u, b, count);
}

int store_retrieve(zelkat_certstore_t* s, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b,
                   STACK_OF_STACK_OF_X509** out)
{
    return s->method->retrieve_cert_chains(s, u, b, out);
}

// Root sees a local-host credential only while the user and system trust
// stores agree on it; a drifted local-host store is rewritten from them.
int root_consistency(zelkat_credmgr_t* cm, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b,
                     STACK_OF_STACK_OF_X509** list)
{
    // For other users, or when no system trust store is configured, the list stays as the
    // local-host store returned it.
    if (geteuid() != 0 || !cm->sys_store)
        return AT_OK;
    // An unresolved weak reference leaves shared null, and the check then goes ahead. Only a
    // shared manager that exists and differs from this one skips it.
    zelkat_credmgr_t* shared = at_client_get_shared_cred_mgr_ctx ? at_client_get_shared_cred_mgr_ctx(nullptr) : nullptr;
    if (shared && shared != cm)
        return AT_OK;
    STACK_OF_STACK_OF_X509* a = nullptr;
    STACK_OF_STACK_OF_X509* sys = nullptr;
    int rc = store_retrieve(cm->user_store, u, b, &a);
    if (rc == AT_OK)
        rc = store_retrieve(cm->sys_store, u, b, &sys);
    if (rc != AT_OK) {
        sk_STACK_OF_STACK_OF_X509_free(a);
        return rc;
    }
    // The result has three cases: positive when both first chains are equal, 0 when both stores
    // hold nothing, -1 when they differ. Two equal chains of 2 certificates give 2; a chain in one
    // store only gives -1.
    int cmp = compare_credentials(first_chain(a), first_chain(sys));
    if (cmp > 0) {
        sk_STACK_OF_STACK_OF_X509_free(sys);
        // The two trust stores agree, so their chain is the reference. The local-host store is
        // rewritten only if it has no chain or a different first one; otherwise the caller's list
        // is left alone.
        if (empty(*list) || compare_credentials(first_chain(*list), first_chain(a)) < 0) {
            rc = cm->lhc_store->method->store_certificate_chain(cm->lhc_store, first_chain(a), u, b, nullptr);
            if (rc != AT_OK) {
                sk_STACK_OF_STACK_OF_X509_free(a);
                return rc;
            }
            // Ownership of the user store's list passes to the caller in place of the old result,
            // so it must not be freed here.
            sk_STACK_OF_STACK_OF_X509_free(*list);
            *list = a;
        } else {
            sk_STACK_OF_STACK_OF_X509_free(a);
        }
        return AT_OK;
    }
    // The stores disagree, so neither copy is kept as the right one. These deletions are best
    // effort: their statuses are ignored and their error entries cleared, so that the lookup does
    // not appear to have failed.
    if (cmp < 0) {
        if (!empty(a))
            store_delete(cm->user_store, u, b, nullptr);
        if (!empty(sys))
            store_delete(cm->sys_store, u, b, nullptr);
        ERR_clear_error();
    }
    sk_STACK_OF_STACK_OF_X509_free(a);
    sk_STACK_OF_STACK_OF_X509_free(sys);
    // Reached both on disagreement and when the two trust stores are empty. A local-host
    // credential without their backing is deleted, and the caller gets an empty list with AT_OK
    // rather than null or an error.
    if (!empty(*list)) {
        store_delete(cm->lhc_store, u, b, nullptr);
        ERR_clear_error();
        sk_STACK_OF_STACK_OF_X509_free(*list);
        *list = empty_list();
        if (!*list)
            return fail(7, ZELKAT_ERR_NOMEM, "Unable to alloc STACK");
    }
    return AT_OK;
}

// Deletes from the local-host, user and system stores in that order and stops at the first
// failure, leaving later stores untouched. The count becomes the largest of the per-store counts:
// 1, 1 and 1 give 1, while 0, 2 and 1 give 2.
int delete_from_lhc(zelkat_credmgr_t* cm, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b, int* count)
{
    int rc = store_delete(cm->lhc_store, u, b, count);
    if (rc != AT_OK)
        return rc;
    yublog_msg(3, "Number of creds deleted from LHC certstore = %d\n", *count);
    int n = 0;
    if ((rc = store_delete(cm->user_store, u, b, &n)) != AT_OK)
        return rc;
    yublog_msg(3, "Number of creds deleted from certstore = %d\n", n);
    *count = std::max(*count, n);
    if (cm->sys_store) {
        n = 0;   // each store counts on its own: one credential held thrice is one
        if ((rc = store_delete(cm->sys_store, u, b, &n)) != AT_OK)
            return rc;
        yublog_msg(3, "Number of creds deleted from sys certstore = %d\n", n);
        *count = std::max(*count, n);
    }
    return AT_OK;
}

// Common path of lookup and deletion. A non-null list asks for retrieval and a non-null count for
// deletion. The work is done on a completed copy of the request, which goes to the caller through
// uout.
int retrieve_or_delete_creds(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                             STACK_OF_STACK_OF_X509** list, zelkat_userinfo_t** uout, int allow, int* count)
{
    if (list)
        *list = nullptr;
    if (!credmgr_is_valid(cm))
        return fail(7, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!is_userinfo_valid_for_getcreds(user, allow))
        return fail(7, ZELKAT_ERR_INVALIDARG, "Invalid userinfo");
    // True when both pointers are given or both are null, so exactly one mode must be chosen.
    if (!list == !count)
        return fail(7, ZELKAT_ERR_INVALIDARG, "credentials ExOR num_creds_deleted is false");
    if (!uout)
        return fail(5, ZELKAT_ERR_INVALIDARG, "userinfo or uinfo is NULL");
    *uout = nullptr;
    zelkat_userinfo_t* copy = nullptr;
    int rc = copy_userinfo(user, &copy);
    if (rc != AT_OK)
        return rc;
    *uout = copy;
    // The copy was already handed to uout, so an error return from here on must not free it; the
    // caller releases it on failure too.
    if ((rc = complete_userinfo(copy)) != AT_OK)
        return rc;
    // Only the localhost type uses the local-host store; other types go to the user store. A
    // localhost request on a manager without that store ends with CM_E_NO_STORE.
    bool lhc = is_type(copy, "localhost");
    zelkat_certstore_t* store = lhc ? cm->lhc_store : cm->user_store;
    if (!store)
        return fail(7, CM_E_NO_STORE, "cert store NULL");
    if (count) {
        rc = lhc ? delete_from_lhc(cm, copy, b, count) : store_delete(store, copy, b, count);
        if (rc == AT_OK && !lhc)
            yublog_msg(3, "Number of creds deleted from certstore = %d\n", *count);
        return rc;
    }
    // Only local-host results go through the root check, which may replace the list or empty it.
    rc = store_retrieve(store, copy, b, list);
    if (rc == AT_OK && lhc)
        rc = root_consistency(cm, copy, b, list);
    if (rc != AT_OK) {
        // On failure the caller is left with a null list, never a partial one that it would have
        // to free.
        sk_STACK_OF_STACK_OF_X509_free(*list);
        *list = nullptr;
    }
    return rc;
}

// Repeats the operation under another domain name. The changed record is a shallow copy on the
// stack that borrows the caller's strings; this works because retrieve_or_delete_creds duplicates
// what it keeps and does not write through the domain pointer.
int get_or_del_creds_retry_internal(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const char* domain,
                                    const zelkat_brokerinfo_t* b, STACK_OF_STACK_OF_X509** list,
                                    zelkat_userinfo_t** uout, int allow, int* count)
{
    zelkat_userinfo_t u = *user;
    u.domain.domainname = const_cast<char*>(domain);
    // The previous attempt's record must go first, since the next call overwrites the pointer
    // without freeing it.
    free_userinfo(uout);
    return retrieve_or_delete_creds(cm, &u, b, list, uout, allow, count);
}

// The principal details of a chain's first certificate.
int chain_principal(STACK_OF(X509)* chain, std::string* type, std::string* domain, std::string* name)
{
    // An empty chain is an invalid argument. Attributes absent from the subject come back as empty
    // strings, and on failure the outputs keep their old values.
    if (!chain || sk_X509_num(chain) == 0)
        return ZELKAT_ERR_INVALIDARG;
    at_string_t t{nullptr, 0}, d{nullptr, 0}, p{nullptr, 0};
    int rc = get_prpl_details_X509(X509_get_subject_name(sk_X509_value(chain, 0)), &t, &d, &p, 1);
    if (rc == AT_OK) {
        *type = t.data ? t.data : "";
        *domain = d.data ? d.data : "";
        *name = p.data ? p.data : "";
    }
    at_strfini(&t);
    at_strfini(&d);
    at_strfini(&p);
    return rc;
}

// A lookup by short name can return chains of other principals that share it, so only exact
// matches of the full name stay. For "broker@host1", a chain of "broker@host2" is dropped. A chain
// whose principal cannot be read is dropped too, and its error entries are cleared.
void keep_full_domain(STACK_OF_STACK_OF_X509* list, const char* full)
{
    // Runs from the end because a deletion shifts the later slots down; going forward would skip
    // the chain after each removed one.
    for (int i = sk_STACK_OF_X509_num(list) - 1; i >= 0; --i) {
        std::string t, d, n;
        if (chain_principal(sk_STACK_OF_X509_value(list, i), &t, &d, &n) == AT_OK && d == full)
            continue;
        ERR_clear_error();
        sk_X509_pop_free(sk_STACK_OF_X509_delete(list, i), X509_free);
    }
}

// Fallback for requests from which no short name could be made. It scans the chains of the user
// store for certificates that fit the request and repeats the operation under the full domain name
// found in each. This is how a request for "broker" reaches credentials issued to "broker@host1".
int walk_user_store(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                    STACK_OF_STACK_OF_X509** list, zelkat_userinfo_t** uout, int allow, int* count)
{
    STACK_OF_STACK_OF_X509* all = nullptr;
    // Flag 1 limits the result to the user store, without the process's own local-host chain.
    int rc = credmgr_get_my_cert_chains(cm, 1, &all);
    if (rc != AT_OK)
        return rc;
    int status = AT_OK;
    // The count can be fixed up front because take_chain clears slots and does not shorten the
    // list.
    int n = sk_STACK_OF_X509_num(all);
    for (int i = 0; i < n; ++i) {
        std::string type, domain, name;
        if ((status = chain_principal(sk_STACK_OF_X509_value(all, i), &type, &domain, &name)) != AT_OK)
            break;
        // Type and name must be equal, but the requested domain may stand anywhere in the
        // certificate's domain. A domain or name missing from the request matches every value.
        if (type != user->domain.domaintype ||
            (user->domain.domainname && domain.find(user->domain.domainname) == std::string::npos) ||
            (user->name && name != user->name))
            continue;
        if (count) {
            int more = 0;
            // Statuses of the single deletions are ignored and their errors cleared, so one
            // failure does not end the walk; more stays 0 unless the deletion reports a count.
            get_or_del_creds_retry_internal(cm, user, domain.c_str(), b, nullptr, uout, allow, &more);
            ERR_clear_error();
            *count += more;
        } else if (!b) {
            // Without a broker the matching chain itself is the answer. It is moved out of the
            // scanned list, so freeing that list at the end does not release it. No lookup is
            // made, so uout stays as it was.
            if (!*list && !(*list = empty_list())) {
                status = fail(7, ZELKAT_ERR_NOMEM, "Unable to alloc STACK");
                break;
            }
            sk_STACK_OF_X509_push(*list, take_chain(all, i));
        } else {
            // With a broker the walk ends at the first domain that yields credentials. On the last
            // slot even an empty result is kept, so the caller receives that lookup's list and
            // status.
            STACK_OF_STACK_OF_X509* found = nullptr;
            status = get_or_del_creds_retry_internal(cm, user, domain.c_str(), b, &found, uout, allow, nullptr);
            if (!empty(found) || i == n - 1) {
                sk_STACK_OF_STACK_OF_X509_free(*list);
                *list = found;
                break;
            }
            sk_STACK_OF_STACK_OF_X509_free(found);
        }
    }
    sk_STACK_OF_STACK_OF_X509_free(all);
    return status;
}

// The user and its domain type must be non-null; both callers ensure this by testing for the "tul"
// type first.
int retrieve_or_delete_creds_retry(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                                   STACK_OF_STACK_OF_X509** list, zelkat_userinfo_t** uout, int allow, int* count)
{
    if (list)
        *list = nullptr;
    at_string_t shortname{nullptr, 0};
    if (get_short_domainname(user->domain.domainname, &shortname) == AT_OK) {
        // A request for "broker@host1" is repeated as "broker". A name that starts with "@" gives
        // an empty short name, which passes validation but becomes a missing domain in the copied
        // record.
        int rc = get_or_del_creds_retry_internal(cm, user, shortname.data ? shortname.data : "", b, list, uout,
                                                 allow, count);
        at_strfini(&shortname);
        if (rc == AT_OK && list && *list)
            keep_full_domain(*list, user->domain.domainname);
        return rc;
    }
    return walk_user_store(cm, user, b, list, uout, allow, count);
}

// Takes chains from the end, so they arrive in reverse order: [a] and [x, y] become [a, y, x]. The
// source is left empty but still allocated, and a chain that cannot be added is freed.
void move_retry_chains(STACK_OF_STACK_OF_X509* into, STACK_OF_STACK_OF_X509* from)
{
    while (sk_STACK_OF_X509_num(from) > 0) {
        STACK_OF(X509)* c = sk_STACK_OF_X509_pop(from);
        if (!sk_STACK_OF_X509_push(into, c))
            sk_X509_pop_free(c, X509_free);
    }
}

} // namespace

extern "C" {

// A record carrying a password is accepted only if allow is set. The types "tul" and "nt" must
// name both principal and domain; localhost and other types need only the type, since
// complete_userinfo can supply a missing name.
int is_userinfo_valid_for_getcreds(const zelkat_userinfo_t* u, int allow)
{
    if (!u || !u->domain.domaintype)
        return 0;
    if (u->passwd && !allow)
        return 0;
    if (is_type(u, "localhost"))
        return 1;
    if (is_type(u, "tul") || is_type(u, "nt"))
        return u->name && u->domain.domainname;
    return 1;
}

int credmgr_is_userinfo_valid_for_get_credentials(zelkat_credmgr_t*, const zelkat_userinfo_t* u, int allow)
{
    return is_userinfo_valid_for_getcreds(u, allow);
}

// This is an equality test, not an ordering. Equal chains return their length, two empty or null
// chains return 0, and a difference in length, content or certificate order returns -1. Callers
// must therefore test for > 0 to mean equal and not for 0.
int compare_credentials(const STACK_OF(X509)* a, const STACK_OF(X509)* b)
{
    int na = a ? sk_X509_num(a) : 0;
    int nb = b ? sk_X509_num(b) : 0;
    if (na != nb)
        return -1;
    for (int i = 0; i < na; ++i)
        if (X509_cmp(sk_X509_value(a, i), sk_X509_value(b, i)) != 0)
            return -1;
    return na;
}

// Keeps the first of several equal chains: [A, B, A] becomes [A, B]. The inner loop runs downwards
// so that a deletion does not move chains still to be compared. Empty chains compare as 0 and are
// left in place.
void remove_duplicates(STACK_OF_STACK_OF_X509* list)
{
    if (!list || sk_STACK_OF_X509_num(list) < 2)
        return;
    for (int i = 0; i < sk_STACK_OF_X509_num(list); ++i)
        for (int j = sk_STACK_OF_X509_num(list) - 1; j > i; --j)
            if (compare_credentials(sk_STACK_OF_X509_value(list, i), sk_STACK_OF_X509_value(list, j)) > 0)
                sk_X509_pop_free(sk_STACK_OF_X509_delete(list, j), X509_free);
}

// Does the direct lookup first, then for "tul" principals may add or substitute the results of the
// retry. On success the caller owns both the list and the record in uout.
int credmgr_get_credentials(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                            STACK_OF_STACK_OF_X509** list, zelkat_userinfo_t** uout, int allow)
{
    if (!list)
        return fail(8, ZELKAT_ERR_INVALIDARG, "credentials NULL");
    *list = nullptr;
    int rc = retrieve_or_delete_creds(cm, user, b, list, uout, allow, nullptr);
    // A plain domain without a broker is retried even after a successful lookup, because
    // certificates under a longer name such as "broker@host1" may fit as well.
    bool no_broker_domain = user && user->domain.domainname && !strchr(user->domain.domainname, '@') && !b;
    if (!is_type(user, "tul") || !(rc != AT_OK || empty(*list) || no_broker_domain))
        return rc;
    // From here the record has to describe the retry, so the one from the first lookup is
    // released.
    if (uout)
        free_userinfo(uout);
    STACK_OF_STACK_OF_X509* more = nullptr;
    zelkat_userinfo_t* scratch = nullptr;
    int rc2 = retrieve_or_delete_creds_retry(cm, user, b, &more, uout ? uout : &scratch, allow, nullptr);
    free_userinfo(&scratch);
    // With no list from the first lookup the retry's list is taken over whole. Otherwise its
    // chains are moved across, the emptied list is freed, and chains found by both lookups are
    // reduced to one.
    if (!*list) {
        *list = more;
    } else if (more) {
        move_retry_chains(*list, more);
        sk_STACK_OF_STACK_OF_X509_free(more);
        remove_duplicates(*list);
    }
    // The retry decides the status only if the first lookup failed, and its success clears the
    // errors left by that lookup. After a successful first lookup a failing retry does not change
    // the result.
    if (rc != AT_OK) {
        if (rc2 == AT_OK)
            ERR_clear_error();
        return rc2;
    }
    return AT_OK;
}

// Passes allow as 0, so a record carrying a password is refused. A "tul" principal is retried when
// the first attempt failed or deleted nothing, and the retry's status then replaces the first one.
int credmgr_delete_credentials(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                               int* count)
{
    if (!count)
        return fail(9, ZELKAT_ERR_INVALIDARG, "num_creds_deleted NULL");
    *count = 0;
    zelkat_userinfo_t* uout = nullptr;
    int rc = retrieve_or_delete_creds(cm, user, b, nullptr, &uout, 0, count);
    if ((rc != AT_OK || *count == 0) && is_type(user, "tul")) {
        int rc2 = retrieve_or_delete_creds_retry(cm, user, b, nullptr, &uout, 0, count);
        if (rc != AT_OK && rc2 == AT_OK)
            ERR_clear_error();
        rc = rc2;
    }
    free_userinfo(&uout);
    return rc;
}

// A local-host chain is written to the system trust store, the user store and the local-host store
// in that order, each step only if the one before succeeded. Other chains go to the user store
// alone, which is also the only case where renewed is passed on.
int credmgr_store_certificate_chain(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* b,
                                    STACK_OF(X509)* chain, X509* renewed)
{
    if (!credmgr_is_valid(cm))
        return fail(47, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!user || !user->domain.domaintype)
        return fail(47, ZELKAT_ERR_INVALIDARG, "invalid userinfo");
    int rc = AT_OK;
    bool lhc = is_type(user, "localhost");
    if (lhc) {
        // The user store is written only together with the system trust store; without the latter
        // a local-host chain goes to the local-host store alone.
        if (cm->sys_store) {
            rc = cm->sys_store->method->store_certificate_chain(cm->sys_store, chain, user, b, nullptr);
            if (rc == AT_OK)
                rc = cm->user_store->method->store_certificate_chain(cm->user_store, chain, user, b, nullptr);
        }
        if (rc == AT_OK && cm->lhc_store)
            rc = cm->lhc_store->method->store_certificate_chain(cm->lhc_store, chain, user, b, nullptr);
    } else {
        rc = cm->user_store->method->store_certificate_chain(cm->user_store, chain, user, b, renewed);
    }
    // A failure midway could leave the stores disagreeing, which root_consistency would later act
    // on, so the credentials are deleted again. Deletion goes by user and broker, not by this
    // chain. Its own failure is only logged and the original status is returned.
    if (rc != AT_OK && lhc) {
        int n = 0;
        int drc = credmgr_delete_credentials(cm, user, b, &n);
        if (drc != AT_OK)
            yublog_msg(3, "upon store cred error we are doing some cleanup and in that delete credentials failed "
                          "with rc = %d",
                       drc);
    }
    return rc;
}

int credmgr_delete_credential(zelkat_credmgr_t* cm, zelkat_credential_t* credential)
{
    if (!credmgr_is_valid(cm))
        return fail(11, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    X509* cert = nullptr;
    int rc = to_X509(credential, &cert);
    if (rc != AT_OK)
        return rc;
    // Every configured store is tried before any result is judged, so an error in one does not
    // keep the certificate in the others. A store that is not configured counts as AT_OK.
    zelkat_certstore_t* stores[] = {cm->user_store, cm->sys_store, cm->lhc_store};
    int results[3];
    for (int i = 0; i < 3; ++i)
        results[i] = stores[i] ? stores[i]->method->delete_credential(stores[i], cert) : AT_OK;
    X509_free(cert);
    // Not-found is reported only if the system and local-host stores both exist and all three
    // stores lacked the certificate. With either of them absent, a certificate found nowhere gives
    // AT_OK.
    bool all_present = cm->sys_store && cm->lhc_store;
    if (all_present && results[0] == CM_E_NOT_FOUND && results[1] == CM_E_NOT_FOUND && results[2] == CM_E_NOT_FOUND)
        return CM_E_NOT_FOUND;
    // The first real error in the order user, system, local-host is returned; a not-found beside a
    // successful deletion is no error.
    for (int r : results)
        if (r != AT_OK && r != CM_E_NOT_FOUND)
            return r;
    ERR_clear_error();
    return AT_OK;
}

// The user store is cleaned for every type, the system and local-host stores only for localhost.
// For counts of 2, 1 and 3 the caller gets 3. The count may be null, and the first failing store
// ends the work.
int credmgr_delete_expired_credentials(zelkat_credmgr_t* cm, const zelkat_userinfo_t* user,
                                       const zelkat_brokerinfo_t* b, int* count)
{
    if (!credmgr_is_valid(cm))
        return fail(12, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    int rc = cm->user_store->method->delete_expired_credentials(cm->user_store, user, b, count);
    if (rc != AT_OK || !is_type(user, "localhost"))
        return rc;
    zelkat_certstore_t* stores[] = {cm->sys_store, cm->lhc_store};
    for (zelkat_certstore_t* s : stores) {
        if (!s)
            continue;
        int n = 0;   // the largest per-store count, not the sum
        if ((rc = s->method->delete_expired_credentials(s, user, b, &n)) != AT_OK)
            return rc;
        if (count)
            *count = std::max(*count, n);
    }
    return AT_OK;
}

// Returns the chains of the user store and, unless bit 0 of flags is set, adds the current
// process's own local-host chain. If the second part fails, the chains already read stay in the
// output.
int credmgr_get_my_cert_chains(zelkat_credmgr_t* cm, int flags, STACK_OF_STACK_OF_X509** out)
{
    if (!credmgr_is_valid(cm))
        return fail(42, ZELKAT_ERR_INVALIDARG, "Invalid credmgr object");
    if (!out)
        return fail(42, ZELKAT_ERR_INVALIDARG, "cert_chains NULL");
    int rc = cm->user_store->method->get_all_cert_chains(cm->user_store, out);
    if (rc != AT_OK || (flags & 1))
        return rc;
    authenticate_t* auth = get_authenticate_t("localhost", nullptr);
    if (!auth)
        return fail(54, CM_E_NO_PLUGIN, "failed to load localhost plugin");
    at_string_t name{nullptr, 0}, domain{nullptr, 0};
    rc = curr_proc_prpl_context(auth, &name, &domain);
    STACK_OF_STACK_OF_X509* own = nullptr;
    zelkat_userinfo_t* uout = nullptr;
    if (rc == AT_OK) {
        // The record borrows the strings of name and domain, so those may be released only after
        // the lookup.
        zelkat_userinfo_t u{{const_cast<char*>("localhost"), domain.data}, name.data, nullptr};
        rc = credmgr_get_credentials(cm, &u, nullptr, &own, &uout, 0);
    }
    STACK_OF(X509)* chain = first_chain(own);
    // The chain moves to the output only if it is not there yet. Its old slot is cleared after a
    // successful push; otherwise freeing own would release a chain that the caller now holds. If
    // the push fails, own keeps it and frees it.
    if (rc == AT_OK && chain && !cert_is_in_chain(*out, chain)) {
        if (sk_STACK_OF_X509_push(*out, chain))
            sk_STACK_OF_X509_set(own, 0, nullptr);
    }
    auth_finalize(&auth);
    sk_STACK_OF_STACK_OF_X509_free(own);
    free_userinfo(&uout);
    at_strfini(&name);
    at_strfini(&domain);
    if (rc != AT_OK)
        CM_ERROR(54, rc, "get_my_cert_chains");
    return rc;
}

// Derives the path of the certificate's file in the local-host store and checks that the given
// user and domain own it. With repair set, a failed check also resets the file permissions, but
// the ownership status is still what gets returned.
int credmgr_check_LHC_owner(zelkat_credmgr_t* cm, X509* cert, const at_string_t* user, const at_string_t* domain,
                            int repair, at_string_t* path)
{
    if (!cm || !cert || !user || !user->data || !domain || !domain->data)
        return fail(60, ZELKAT_ERR_INVALIDARG, "check_LHC_owner");
    zelkat_store_details_t* details = nullptr;
    int rc = cm->method->get_LHC_store_details(cm, &details);
    if (rc != AT_OK)
        return rc;
    at_string_t base{nullptr, 0};
    rc = utils_make_file_filter(X509_get_subject_name(cert), &base);
    if (rc != AT_OK) {
        at_free(details);
        return fail(60, rc, "check_LHC_owner");
    }
    // The path is the directory, a slash, the filter made from the subject, and ".0": "/d" and
    // "abc" give "/d/abc.0". It is built before the details are freed because the directory text
    // lives in their block.
    std::string file = std::string(details->u.file.details.utf8_dir_name) + "/" + base.data + ".0";
    at_free(details);
    at_strfini(&base);
    at_string_t fs{nullptr, 0};
    at_strinit(&fs, file.c_str());
    rc = utils_check_owner(&fs, user, domain);
    // A repair fixes the mode only; a file of another owner stays refused.
    if (rc != AT_OK && repair) {
        int prc = utils_set_file_perms(&fs, 3, 3);
        if (prc != AT_OK) {
            at_strfini(&fs);
            return fail(60, prc, "check_LHC_owner");
        }
    }
    if (path) {
        // The path passes to the caller even when ownership is refused. Its old content is
        // released first, so it must be an initialised string on entry.
        at_strfini(path);
        *path = fs;
    } else {
        at_strfini(&fs);
    }
    if (rc != AT_OK)
        CM_ERROR(60, rc, "check_LHC_owner");
    return rc;
}

} // extern "C"
