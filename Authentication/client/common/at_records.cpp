/*
 * Builds, copies, compares and frees the broker, domain and user records, checks user records
 * against the rules of their domain type, and finds the broker for a login. That search starts in
 * fill_brokerinfo, which completes a copy of the user record from the calling process and then
 * takes the given broker or asks the local and then the global broker database. Some records have
 * their strings chained to them and go with one free, while others own separate blocks, so each
 * kind must be released by its own function.
 */
#include "at_records.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "at_auth_frame.h"
#include "at_dbm.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_trace.h"

#define REC_ERROR(status, text) AT_ERROR(AT_ERRMOD_RECORDS, (status), (text))

namespace {

// Takes head by value, so the allocator works on a local copy of the pointer and the caller's own
// stays unchanged. A null s gives null, which callers must tell apart from a failed allocation by
// looking at s again.
char* chain_text(void* head, const char* s)
{
    if (!s)
        return nullptr;
    return at_chain_alloc_string_val(&head, s);
}

// The match is exact and case-sensitive, and domaintype must not be null; callers test that first.
bool is_type(const zelkat_userinfo_t* u, const char* type)
{
    return strcmp(u->domain.domaintype, type) == 0;
}

void free_secret(char* s)
{
    // OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
    // Only the bytes up to the terminator are wiped.
    if (s)
        OPENSSL_cleanse(s, strlen(s));
    at_free(s);
}

} // namespace

extern "C" {

// ---- broker records ----------------------------------------------------------

int at_brokerinfo_init(const char* host, int port, zelkat_brokerinfo_t* record)
{
    if (!record)
        return ZELKAT_ERR_INVALIDARG;
    // The record is treated as raw memory: a host it already holds is overwritten, not freed. The
    // new host is a block of its own, not tied to the record.
    record->port = port;
    record->host = nullptr;
    if (host && !(record->host = at_alloc_string(host)))
        return ZELKAT_ERR_NOMEM;
    return AT_OK;
}

zelkat_brokerinfo_t* at_brokerinfo_new(const at_string_t* host, int port)
{
    zelkat_brokerinfo_t* b = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), nullptr));
    if (!b)
        return nullptr;
    if (at_brokerinfo_init(at_str(host), port, b) != AT_OK) {
        at_free(b);
        return nullptr;
    }
    // Ties the separately allocated host to the record, so that at_brokerinfo_free can release
    // both with a single free.
    at_link_memory(b, b->host);
    return b;
}

zelkat_brokerinfo_t* at_brokerinfo_dup(const zelkat_brokerinfo_t* record)
{
    if (!record)
        return nullptr;
    zelkat_brokerinfo_t* b = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), nullptr));
    if (!b)
        return nullptr;
    // The copy owns its own host text, chained to it, so it stays valid after the original is
    // freed.
    b->port = record->port;
    if (record->host && !(b->host = chain_text(b, record->host))) {
        at_free(b);
        return nullptr;
    }
    return b;
}

void at_brokerinfo_free(zelkat_brokerinfo_t* record)
{
    at_free(record);
}

// Splits "<host>!<port>!<service>": "hosta!1234!svc" gives "hosta", 1234 and "svc". Text without
// any '!' is a plain host name, with port 0 and an empty service. The text must end in a null
// byte, as the search does not use the length.
int parse_brokerinfo_host(const at_string_t* host, at_string_t* hostname, at_string_t* service_id, int* trel_port)
{
    if (!host || !host->data || host->length == 0 || !hostname || !service_id || !trel_port) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "hoststr or hostname or service_id, or trel_port NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Old contents are released first, so both strings must be initialised before the call, if
    // only to null and 0.
    at_strfini(hostname);
    at_strfini(service_id);
    *trel_port = 0;
    const char* text = host->data;
    const char* bang1 = strchr(text, '!');
    if (!bang1)
        return at_strinit(hostname, text) == AT_OK ? AT_OK : ZELKAT_ERR_NOMEM;
    const char* bang2 = strchr(bang1 + 1, '!');
    if (!bang2) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "BrokerInfo->host Format is '<host>!<TRELPort>!<ServiceID>'");
        return ZELKAT_ERR_INVALIDARG;
    }
    // An empty host name would silently mean the local host when connecting.
    if (bang1 == text || bang2 == bang1 + 1 || bang2[1] == '\0') {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "Invalid Broker Info structure");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The port must be a decimal number that a port can hold.
    char* end = nullptr;
    long port = strtol(bang1 + 1, &end, 10);
    // Parsing has to stop exactly at the second '!', so "12x" fails. A number too big for a long
    // is clamped by strtol to the largest long and then fails the upper bound.
    if (end != bang2 || port <= 0 || port > 65535) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "Invalid Broker Info structure");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Only the second '!' ends the port, so further ones belong to the service: "h!80!a!b" gives
    // the service "a!b".
    if (at_strninit(hostname, text, size_t(bang1 - text)) != AT_OK || at_strinit(service_id, bang2 + 1) != AT_OK) {
        at_strfini(hostname);
        at_strfini(service_id);
        return ZELKAT_ERR_NOMEM;
    }
    *trel_port = int(port);
    return AT_OK;
}

// ---- domain records ------------------------------------------------------------

int at_domaininfo_init(const char* name, const char* type, zelkat_domaininfo_t* record)
{
    if (!record)
        return ZELKAT_ERR_INVALIDARG;
    // Whatever the record held before is overwritten without being freed, so it must be new or
    // already emptied by at_domaininfo_fini.
    record->domainname = at_alloc_string(name);
    record->domaintype = at_alloc_string(type);
    // A null string counts as a failure only if text was given for it. Cleaning up through
    // at_domaininfo_fini also leaves both members null.
    if ((name && !record->domainname) || (type && !record->domaintype)) {
        at_domaininfo_fini(record);
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

zelkat_domaininfo_t* at_domaininfo_new(const at_string_t* name, const at_string_t* type)
{
    zelkat_domaininfo_t* d = static_cast<zelkat_domaininfo_t*>(at_calloc(sizeof(zelkat_domaininfo_t), nullptr));
    if (!d)
        return nullptr;
    d->domainname = at_alloc_string(at_str(name));
    d->domaintype = at_alloc_string(at_str(type));
    return d;
}

int at_domaininfo_assign(zelkat_domaininfo_t* target, const zelkat_domaininfo_t* source)
{
    if (!target || !source)
        return ZELKAT_ERR_INVALIDARG;
    // Goes through at_domaininfo_init, so the target must not still own strings, and must not be
    // the source itself.
    return at_domaininfo_init(source->domainname, source->domaintype, target);
}

char* at_domaininfo_getname(const zelkat_domaininfo_t* record)
{
    // Hands out the record's own pointer, not a copy; it is good only as long as the record keeps
    // that string.
    return record ? record->domainname : nullptr;
}

char* at_domaininfo_gettype(const zelkat_domaininfo_t* record)
{
    return record ? record->domaintype : nullptr;
}

void at_domaininfo_fini(zelkat_domaininfo_t* record)
{
    if (!record)
        return;
    at_free(record->domainname);
    at_free(record->domaintype);
    // Nulling the members keeps a second call from freeing the same strings again.
    record->domainname = nullptr;
    record->domaintype = nullptr;
}

void at_domaininfo_free(zelkat_domaininfo_t* record)
{
    if (!record)
        return;
    // The strings are separate blocks here, not chained, so they have to go before the record that
    // points to them.
    at_domaininfo_fini(record);
    at_free(record);
}

// Orders by type first and by name within a type, both case-sensitive. An incomplete record on
// either side gives 0, the same value as a match, so use at_domaininfo_equals where that matters.
int at_domaininfo_cmp(const zelkat_domaininfo_t* a, const zelkat_domaininfo_t* b)
{
    if (!a || !b || !a->domaintype || !b->domaintype || !a->domainname || !b->domainname)
        return 0;
    int r = strcmp(a->domaintype, b->domaintype);
    return r != 0 ? r : strcmp(a->domainname, b->domainname);
}

int at_domaininfo_equals(const zelkat_domaininfo_t* a, const zelkat_domaininfo_t* b)
{
    // Here 0 means not equal, so an incomplete record equals nothing, not even itself.
    if (!a || !b || !a->domaintype || !b->domaintype || !a->domainname || !b->domainname)
        return 0;
    return strcmp(a->domaintype, b->domaintype) == 0 && strcmp(a->domainname, b->domainname) == 0;
}

// ---- user records ----------------------------------------------------------------

zelkat_userinfo_t* at_userinfo_dup(const zelkat_userinfo_t* record)
{
    // A null record ends in the same branch as a failed allocation and is reported as
    // ZELKAT_ERR_NOMEM too.
    zelkat_userinfo_t* u =
        record ? static_cast<zelkat_userinfo_t*>(at_calloc(sizeof(zelkat_userinfo_t), nullptr)) : nullptr;
    if (!u) {
        REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_userinfo_t");
        return nullptr;
    }
    u->domain.domaintype = chain_text(u, record->domain.domaintype);
    u->domain.domainname = chain_text(u, record->domain.domainname);
    u->name = chain_text(u, record->name);
    u->passwd = chain_text(u, record->passwd);
    return u;
}

void at_userinfo_free(zelkat_userinfo_t* record)
{
    if (!record)
        return;
    at_free(record->name);
    at_free(record->domain.domainname);
    at_free(record->domain.domaintype);
    // The password goes through free_secret so that its text is wiped before the memory is given
    // back.
    free_secret(record->passwd);
    at_free(record);
}

zelkat_authinfo1_t* zelkat_authinfo1_dup(const zelkat_authinfo1_t* record)
{
    if (!record)
        return nullptr;
    zelkat_authinfo1_t* a = static_cast<zelkat_authinfo1_t*>(at_calloc(sizeof(zelkat_authinfo1_t), nullptr));
    if (!a) {
        REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_authinfo1_t");
        return nullptr;
    }
    *a = *record;
    // The assignment above copied the source's pointers, so both are replaced at once. From here
    // on they are either own copies or null, which lets the failure branch free them without
    // touching the source's records.
    a->userinfo = record->userinfo ? at_userinfo_dup(record->userinfo) : nullptr;
    a->brokerinfo = record->brokerinfo ? at_brokerinfo_dup(record->brokerinfo) : nullptr;
    // A null copy is a failure only where the source had a record; a source without a user or a
    // broker is copied as it is.
    if ((record->userinfo && !a->userinfo) || (record->brokerinfo && !a->brokerinfo)) {
        at_userinfo_free(a->userinfo);
        at_brokerinfo_free(a->brokerinfo);
        at_free(a);
        REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_authinfo1_t");
        return nullptr;
    }
    return a;
}

// Checks which fields are present, not whether they are right. The messages go to the trace and
// the result is just 1 or 0.
int is_userinfo_valid(const zelkat_userinfo_t* u)
{
    if (!u || !u->domain.domaintype) {
        yublog_msg(1, "Error!. userinfo or domain type is NULL");
        return 0;
    }
    bool name = u->name != nullptr, pw = u->passwd != nullptr, dom = u->domain.domainname != nullptr;
    // Only a password without a name is refused: nothing at all, a name alone, or both are
    // accepted.
    if (is_type(u, "localhost"))
        return (name || !pw) ? 1 : 0;
    if (is_type(u, "gssapi")) {
        if (!name && !dom && !pw)
            return 1;
        yublog_msg(3, "For GSS-API domaintype, all the username/password/domainname need to be NULL since we will "
                      "always use the default credential.");
        return 0;
    }
    if (is_type(u, "tul")) {
        if (name && dom && pw)
            return 1;
        yublog_msg(3, "For tul domaintype, all the username/password/domainname need to be present.");
        return 0;
    }
    if (is_type(u, "secureid")) {
        if (name && pw)
            return 1;
        yublog_msg(3, "For secureid domaintype, all the username/password need to be present.");
        return 0;
    }
    // For pam any combination of fields passes.
    if (is_type(u, "pam"))
        return 1;
    if (is_type(u, "nt")) {
        if (name && pw)
            return 1;
        yublog_msg(3, "UNIX<--->NT all username and password need to be present.");
        return 0;
    }
    // Any type not named above ends up here and is held to the name and password rule; the domain
    // name may be missing.
    if (name && pw)
        return 1;
    yublog_msg(3, "UNIX<--->UNIX username/password need to be present and d is optional");
    return 0;
}

// Looser than is_userinfo_valid, as it never asks for a password. For tul and nt a name and a
// domain are needed, and types other than these and localhost pass as they are.
int is_userinfo_valid_for_get_cred(const zelkat_userinfo_t* u)
{
    if (!u || !u->domain.domaintype)
        return 0;
    // Uses the effective user id, so a set-user-ID root program passes as well.
    if (is_type(u, "localhost"))
        return geteuid() == 0 ? 1 : 0;
    if (is_type(u, "tul") || is_type(u, "nt"))
        return (u->name && u->domain.domainname) ? 1 : 0;
    return 1;
}

// Asks the plugin of the domain type who the calling process is, and writes the answer to name and
// domainname.
int fill_login_context(const at_string_t* domaintype, at_string_t* name, at_string_t* domainname)
{
    if (!domaintype || !domaintype->data || !name || !domainname) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "dtype or updated_name or updated_dname NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    authenticate_t* auth = get_authenticate_t(domaintype->data, nullptr);
    if (!auth) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "Invalid DomainType. Unable to get plugin for it.");
        return ZELKAT_ERR_INVALIDARG;
    }
    int rc = curr_proc_prpl_context(auth, name, domainname);
    if (rc != AT_OK)
        REC_ERROR(rc, "Unable to get the principal of the calling process");
    // Reached after success and failure alike, so the plugin handle is given back either way.
    auth_finalize(&auth);
    return rc;
}

// Returns a copy of the record and leaves the caller's own unchanged. The copy must be released
// with at_userinfo_free.
int get_updated_userinfo(const zelkat_userinfo_t* record, zelkat_userinfo_t** out)
{
    if (out)
        *out = nullptr;
    if (!record || !out)
        return ZELKAT_ERR_INVALIDARG;
    zelkat_userinfo_t* copy = at_userinfo_dup(record);
    if (!copy)
        return ZELKAT_ERR_NOMEM;
    const char* type = copy->domain.domaintype;
    // Only a missing name triggers the lookup; a record with a name but no domain is copied
    // unchanged. The localhost and pam types are left without a name.
    if (!copy->name && type && strcmp(type, "localhost") != 0 && strcmp(type, "pam") != 0) {
        at_string_t dtype{const_cast<char*>(type), unsigned(strlen(type))};
        at_string_t name{nullptr, 0}, dom{nullptr, 0};
        // A failed lookup is not an error for the caller: the copy is still returned, just without
        // a name.
        if (fill_login_context(&dtype, &name, &dom) == AT_OK) {
            if (name.data && !(copy->name = chain_text(copy, name.data))) {
                REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc updated_user->name");
                at_strfini(&name);
                at_strfini(&dom);
                at_userinfo_free(copy);
                return ZELKAT_ERR_NOMEM;
            }
            // A domain given by the caller wins over the one from the process: a tul record with
            // domain "d1" and no name gets the name filled in and keeps "d1".
            if (dom.data && !copy->domain.domainname && !(copy->domain.domainname = chain_text(copy, dom.data))) {
                REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc updated_user->domainname");
                at_strfini(&name);
                at_strfini(&dom);
                at_userinfo_free(copy);
                return ZELKAT_ERR_NOMEM;
            }
        }
        at_strfini(&name);
        at_strfini(&dom);
    }
    *out = copy;
    return AT_OK;
}

// ---- brokers of a domain -----------------------------------------------------------

int fill_brokerinfo_for_domain(atconfig_t* local, atconfig_t* global, const char* domaintype,
                               const char* domainname, const zelkat_brokerinfo_t* given,
                               zelkat_brokerinfo_t** out)
{
    if (!local) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "config file is not initialized");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    // No broker is needed for localhost, so the result is AT_OK with a null *out. Callers must not
    // take success to mean that there is a broker.
    if (domaintype && strcmp(domaintype, "localhost") == 0)
        return AT_OK;
    // A broker the caller names takes precedence over the databases, which are then not consulted.
    if (given) {
        *out = at_brokerinfo_dup(given);
        if (!*out) {
            REC_ERROR(ZELKAT_ERR_NOMEM, "Unable to alloc brokerinfo");
            return ZELKAT_ERR_NOMEM;
        }
        return AT_OK;
    }
    if (!domainname && !(domaintype && strcmp(domaintype, "pam") == 0)) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "domainname and broker are NULL. Unable to det which broker to connect");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The casts only satisfy the record's plain char pointers; the struct borrows both strings and
    // must not be passed to at_domaininfo_fini.
    zelkat_domaininfo_t dom{const_cast<char*>(domaintype), const_cast<char*>(domainname)};
    zelkat_brokerinfo_t* list = nullptr;
    int count = 0;
    int rc = at_dbm_get_brokers_per_domain(0, local, &dom, &list, &count);
    // The global store is tried when the local one fails or has no broker. It is read with marks
    // set, so brokers flagged as deleted are passed over, while the local read ignores those
    // marks.
    if ((rc != AT_OK || count == 0) && global) {
        at_free(list);
        list = nullptr;
        count = 0;
        rc = at_dbm_get_brokers_per_domain(1, global, &dom, &list, &count);
    }
    if (rc != AT_OK || count == 0 || !list) {
        // The list can be non-null with a count of 0, when each broker was left out as deleted, so
        // it is freed here too.
        at_free(list);
        REC_ERROR(ZELKAT_ERR_NOTFOUND, "Unable to find brokerinfo for the given domaininfo");
        return ZELKAT_ERR_NOTFOUND;
    }
    *out = list;
    return AT_OK;
}

int fill_brokerinfo(atconfig_t* local, atconfig_t* global, const zelkat_userinfo_t* user,
                    const zelkat_brokerinfo_t* given, zelkat_brokerinfo_t** out)
{
    if (!user || !user->domain.domaintype) {
        REC_ERROR(ZELKAT_ERR_INVALIDARG, "userinfo NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    zelkat_userinfo_t* updated = nullptr;
    int rc = get_updated_userinfo(user, &updated);
    if (rc != AT_OK)
        return rc;
    // The broker search uses the completed copy, so a domain taken from the calling process counts
    // too. The result holds its own strings, which is why the copy can be freed right after.
    rc = fill_brokerinfo_for_domain(local, global, updated->domain.domaintype, updated->domain.domainname, given, out);
    at_userinfo_free(updated);
    return rc;
}

} // extern "C"
