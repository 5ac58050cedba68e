/*
 * Walks a configuration store from its root section down to named sections and values, and turns
 * each outcome into an admin code. Most lookups open the root, descend through child_of_root, and
 * let Section give the intermediate handles back, while a handle written to an out parameter
 * becomes the caller's to release. An unusable store is mostly kept apart from a missing section,
 * because callers pass ADM_ROOT_SECTION through and rename the other failures. Adding a domain and
 * writing a password run under StoreHold, so that their check and their write are one step. The
 * store has to be opened with adminreg_open_registry first.
 */
#include "adminreg.h"

#include <string.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "atadmin_codes.h"

namespace {

// Each attempt is the store's own bounded wait (about 0.2 s).
constexpr int kHoldAttempts = 150;

// A name that the store would read as a path never names one section.
bool plain(const at_string_t* name) {
    // The search covers the counted length, not a C string. "corp" passes, while "corp\bob", an
    // empty name and a null one are refused before the store is asked.
    return name && name->data && name->length > 0 && !memchr(name->data, '\\', name->length);
}

// Makes a counted string from C text for the length of one call. The overloaded address operator
// yields the inner string, so &n can be handed straight to the store functions and to plain(). Do
// not copy a Name: both destructors would free the same text.
struct Name {
    at_string_t s{nullptr, 0};
    explicit Name(const char* text) { at_strinit(&s, text); }
    ~Name() { at_strfini(&s); }
    const at_string_t* operator&() const { return &s; }
    bool ok() const { return s.data != nullptr; }
};

// A section handle given back on every path.
struct Section {
    atconfig_t* store;
    atconfig_handle_t h = nullptr;
    explicit Section(atconfig_t* st) : store(st) {}
    ~Section() {
        // A null handle means that nothing was opened, so early returns need no special care. A
        // copied Section would release its handle twice.
        if (h) atconfig_release_section(store, &h);
    }
};

// A null store and a failed root lookup give the same code. Callers test for exactly this code to
// tell an unusable store from a missing section.
int open_root(atconfig_t* store, Section& root) {
    if (!store || atconfig_get_rootsection(store, &root.h) != 0) return ADM_ROOT_SECTION;
    return ADM_OK;
}

// Keeps other threads and processes out of a read-then-write sequence.
struct StoreHold {
    atconfig_t* store;
    bool held;
    // The constructor can fail, so a user must test held before changing anything. Declare the
    // hold before any Section: destruction runs in reverse order, and the handles then go back
    // while the store is still held.
    explicit StoreHold(atconfig_t* st) : store(st), held(adminreg_hold_registry(st) == ADM_OK) {}
    ~StoreHold() {
        if (held) adminreg_release_registry(store);
    }
};

// The root is opened before the name is checked, so an unusable store is reported as
// ADM_ROOT_SECTION even for a bad name. The root handle is released on return; the child handle in
// out stays open and is the caller's to release.
int child_of_root(atconfig_t* store, const at_string_t* name, int create, atconfig_handle_t* out) {
    *out = nullptr;
    Section root(store);
    int rc = open_root(store, root);
    if (rc != ADM_OK) return rc;
    if (!plain(name)) return ADM_OPEN_SECTION;
    return atconfig_get_section(store, &root.h, name, create, out) == 0 ? ADM_OK : ADM_OPEN_SECTION;
}

}  // namespace

extern "C" {

// The index ties a name to its slot in an expiry block: block[1] is read from and written to
// "UserExpiryInterval". Reordering the names would shift values between settings.
const char* const adminreg_expiry_names[ADMINREG_EXPIRY_COUNT] = {
    "ExpiryInterval", "UserExpiryInterval", "ServiceExpiryInterval", "WebExpiryInterval"};

int adminreg_open_registry(atconfig_t* store, const at_string_t* path, const at_string_t* lock_path) {
    if (!store) return ADM_OPEN_REGISTRY;
    return atconfig_initialize(store, path, lock_path, 0) == 0 ? ADM_OK : ADM_OPEN_REGISTRY;
}

// The store gives up on its file lock after a short while; a repository
// commit of a large file in another process can take longer than that, so
// an administrative change keeps asking for a bounded time instead of
// failing beside a busy writer.
int adminreg_hold_registry(atconfig_t* store) {
    if (!atconfig_is_initialized(store)) return ADM_ROOT_SECTION;
    // The in-process lock comes first and is kept through all attempts, so other threads that want
    // it wait here too. On success both locks stay held until adminreg_release_registry.
    ZELKAT_WLOCK(store->lock);
    // 150 attempts of about 0.2 s each give up after roughly 30 s.
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        if (atconfig_lock_config(store) == 0) return ADM_OK;
        // Clears the calling thread's whole OpenSSL error queue. Without this, entries from failed
        // attempts would remain behind a later success.
        ERR_clear_error();   // a busy lock is not a failure yet
    }
    ZELKAT_RELEASE(store->lock);
    return ADM_ROOT_SECTION;
}

// Undoes one successful hold, file lock first and thread lock second, the reverse of taking them.
// After a failed hold it must not be called, since that path has already given the thread lock
// back.
void adminreg_release_registry(atconfig_t* store) {
    atconfig_unlock_config(store);
    ZELKAT_RELEASE(store->lock);
}

int adminreg_close_registry(atconfig_t* store) {
    if (!store) return ADM_CLOSE_REGISTRY;
    return atconfig_finalize(store) == 0 ? ADM_OK : ADM_CLOSE_REGISTRY;
}

int adminreg_open_section(atconfig_t* store, const at_string_t* name, int create, atconfig_handle_t* out) {
    if (!out) return ADM_OPEN_SECTION;
    return child_of_root(store, name, create, out);
}

// The create flag applies to the inner section alone. The outer one is opened with 0, so a
// principal can never bring a missing domain into being through this call.
int adminreg_open_section_sub(atconfig_t* store, const at_string_t* outer, const at_string_t* inner, int create,
                              atconfig_handle_t* out) {
    if (!out) return ADM_OPEN_SECTION;
    *out = nullptr;
    // The outer handle is needed only to reach the inner section and is released on return,
    // whichever way the call ends.
    Section o(store);
    int rc = child_of_root(store, outer, 0, &o.h);
    if (rc != ADM_OK) return rc;
    if (!plain(inner)) return ADM_OPEN_SECTION;
    return atconfig_get_section(store, &o.h, inner, create, out) == 0 ? ADM_OK : ADM_OPEN_SECTION;
}

// The path is not put through plain(), so one with backslashes reaches the store as it stands. A
// root that cannot be opened is reported here as ADM_OPEN_SECTION, not as ADM_ROOT_SECTION.
int adminreg_open_plugin_section(atconfig_t* store, const at_string_t* path, atconfig_handle_t* out) {
    if (!out) return ADM_OPEN_SECTION;
    *out = nullptr;
    Section root(store);
    if (open_root(store, root) != ADM_OK || !path || !path->data) return ADM_OPEN_SECTION;
    return atconfig_get_section(store, &root.h, path, 0, out) == 0 ? ADM_OK : ADM_OPEN_SECTION;
}

int adminreg_free_section(atconfig_t* store, atconfig_handle_t* section) {
    return atconfig_release_section(store, section);
}

int adminreg_enumerate_sections(atconfig_t* store, atconfig_handle_t* section, int index, at_string_t* name) {
    if (!name) return ADM_NO_MORE_DATA;
    // Frees the text of the previous step, which lets a loop reuse one variable. A caller that
    // wants to keep the text must take it over and clear the variable before the next call.
    at_strfini(name);
    Section root(store);
    if (!section) {
        int rc = open_root(store, root);
        if (rc != ADM_OK) return rc;
        section = &root.h;
    }
    // The index only tells the first step from a later one: 5 asks for the next child just as 1
    // does, not for the sixth. Callers therefore count up from 0 without gaps.
    return atconfig_enumerate_sections(store, section, index != 0, name) == 0 ? ADM_OK : ADM_NO_MORE_DATA;
}

int adminreg_get_string(atconfig_t* store, atconfig_handle_t* section, const char* name, at_string_t* out) {
    // The old text is dropped before the arguments are checked, so a failed read does not leave
    // the previous value in out.
    if (out) at_strfini(out);
    if (!store || !section || !name || !out) return ADM_BAD_ARGS;
    Name n(name);
    if (!n.ok()) return ADM_GET_VALUE;
    return atconfig_get_value(store, section, &n, ATCONFIG_STRING, out, nullptr) == 0 ? ADM_OK : ADM_GET_VALUE;
}

int adminreg_set_string(atconfig_t* store, atconfig_handle_t* section, const char* name, const char* value) {
    if (!store || !section || !name) return ADM_BAD_ARGS;
    Name n(name);
    at_string_t v{nullptr, 0};
    // A null value is stored as empty text. The copy is made by hand here so that a failed
    // allocation is reported before the store is touched.
    if (at_strinit(&v, value ? value : "") != 0) return ADM_SET_VALUE;
    int rc = atconfig_set_value(store, section, &n, ATCONFIG_STRING, &v, 0);
    at_strfini(&v);
    return rc == 0 ? ADM_OK : ADM_SET_VALUE;
}

int adminreg_get_int_val(atconfig_t* store, atconfig_handle_t* section, const char* name, int* out) {
    if (!store || !section || !name || !out) return ADM_GET_VALUE;
    Name n(name);
    // Reads into a local first, so out keeps its old content on failure. Callers rely on this by
    // presetting a default such as 0 or -1.
    int v = 0;
    if (atconfig_get_value(store, section, &n, ATCONFIG_DWORD, &v, nullptr) != 0) return ADM_GET_VALUE;
    *out = v;
    return ADM_OK;
}

int adminreg_set_int_val(atconfig_t* store, atconfig_handle_t* section, const char* name, int value) {
    if (!store || !section || !name) return ADM_SET_VALUE;
    Name n(name);
    return atconfig_set_integer_value(store, section, &n, value) == 0 ? ADM_OK : ADM_SET_VALUE;
}

// Takes a path below the root instead of an open handle, so a value several levels down needs one
// call. The root is tried before the arguments are checked, which decides the code when both are
// bad.
int adminreg_read_int_fr_section(atconfig_t* store, const at_string_t* path, const char* name, int* out) {
    Section root(store);
    int rc = open_root(store, root);
    if (rc != ADM_OK) return rc;
    if (!name || !out) return ADM_GET_VALUE;
    Name n(name);
    return atconfig_get_integer_value_rec(store, &root.h, path, &n, out) == 0 ? ADM_OK : ADM_GET_VALUE;
}

int adminreg_write_int_to_section(atconfig_t* store, const at_string_t* path, const char* name, int value) {
    Section root(store);
    int rc = open_root(store, root);
    if (rc != ADM_OK) return rc;
    if (!name) return ADM_SET_VALUE;
    Name n(name);
    return atconfig_set_integer_value_rec(store, &root.h, path, &n, value) == 0 ? ADM_OK : ADM_SET_VALUE;
}

// Here the path is C text as well, so path, name and value each get a temporary counted copy. A
// null value is written as empty text.
int adminreg_write_str_to_section(atconfig_t* store, const char* path, const char* name, const char* value) {
    Section root(store);
    int rc = open_root(store, root);
    if (rc != ADM_OK) return rc;
    if (!name) return ADM_SET_VALUE;
    Name p(path), n(name), v(value ? value : "");
    return atconfig_set_string_value_rec(store, &root.h, &p, &n, &v) == 0 ? ADM_OK : ADM_SET_VALUE;
}

int adminreg_read_int_fr_section_sub(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                     const char* name, int* out) {
    // Set before the lookup, so a missing domain, principal or value leaves 0 behind together with
    // the error code.
    if (out) *out = 0;
    Section s(store);
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc != ADM_OK) return rc;
    return adminreg_get_int_val(store, &s.h, name, out);
}

// Existence is tested by opening the section without creating it. A name that plain() refuses also
// counts as not found; only an unusable root keeps its own code.
int adminreg_domain_exists(atconfig_t* store, const at_string_t* name) {
    Section d(store);
    int rc = child_of_root(store, name, 0, &d.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    return rc == ADM_OK ? ADM_OK : ADM_DOMAIN_NOT_FOUND;
}

int adminreg_add_domain(atconfig_t* store, const at_string_t* name) {
    // Without the hold, another writer could add the same domain between the existence check and
    // the creation, and both would report success.
    StoreHold hold(store);
    if (!hold.held) return ADM_ROOT_SECTION;
    int rc = adminreg_domain_exists(store, name);
    if (rc == ADM_OK) return ADM_DOMAIN_EXISTS;
    if (rc == ADM_ROOT_SECTION) return rc;
    Section d(store);
    rc = child_of_root(store, name, 1, &d.h);
    if (rc != ADM_OK) return rc;
    // The state is a second write after the section has been made. If it fails, the caller gets
    // ADM_SET_DOMAIN_STATE and the section is already there.
    return adminreg_set_int_val(store, &d.h, PDR_STATE, 1) == ADM_OK ? ADM_OK : ADM_SET_DOMAIN_STATE;
}

int adminreg_remove_domainsection(atconfig_t* store, const at_string_t* name, int recursive) {
    Section root(store);
    int rc = open_root(store, root);
    if (rc != ADM_OK) return rc;
    // The removal starts from the root handle, so the name must denote one direct child; a path
    // would reach deeper than a domain.
    if (!plain(name)) return ADM_REMOVE_SECTION;
    return atconfig_remove_section(store, &root.h, name, recursive) == 0 ? ADM_OK : ADM_REMOVE_SECTION;
}

int adminreg_user_exists(atconfig_t* store, const at_string_t* principal, const at_string_t* domain) {
    Section s(store);
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    return rc == ADM_OK ? ADM_OK : ADM_PRINCIPAL_NOT_FOUND;
}

int adminreg_listusers(atconfig_t* store, const at_string_t* domain, at_vector_t* names) {
    if (!names) return ADM_NO_MEMORY;
    Section d(store);
    int rc = child_of_root(store, domain, 0, &d.h);
    if (rc == ADM_OPEN_SECTION) return ADM_DOMAIN_NOT_FOUND;
    if (rc != ADM_OK) return rc;
    at_string_t name{nullptr, 0};
    // Each call frees the text still in name. The reset at the end of the body is what keeps that
    // from destroying text the vector already holds.
    for (int i = 0; adminreg_enumerate_sections(store, &d.h, i, &name) == ADM_OK; ++i) {
        // A failed push leaves the text with this function, which frees it. Names pushed earlier
        // stay in the caller's vector.
        if (at_vector_push(names, name.data) != 0) {
            at_strfini(&name);
            return ADM_LIST_USERS;
        }
        name = at_string_t{nullptr, 0};   // the vector owns the text now
    }
    return ADM_OK;
}

int adminreg_get_pwd_fr_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                    unsigned char** bytes, int* length) {
    if (!bytes || !length) return ADM_GET_PASSWORD;
    *bytes = nullptr;
    *length = 0;
    // The refresh precedes the opening of any handle. A store that is not initialised skips it and
    // is left to the lookup below.
    if (atconfig_is_initialized(store)) atconfig_refresh(store);
    Section s(store);
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    if (rc != ADM_OK) return ADM_PRINCIPAL_NOT_FOUND;
    Name n(PDR_PASSWORD);
    return atconfig_get_value(store, &s.h, &n, ATCONFIG_BINARY, bytes, length) == 0 ? ADM_OK : ADM_GET_PASSWORD;
}

// The check for an existing principal and the write of a new one are one
// step for other writers, and the new section and its password reach the
// file in a single commit.
int adminreg_set_pwd_to_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal,
                                    const unsigned char* bytes, int length, int create) {
    StoreHold hold(store);
    if (!hold.held) return ADM_SET_PASSWORD;
    Section s(store);
    // One lookup serves both modes: creating needs it to fail, changing needs it to succeed. With
    // create set, an existing principal gives ADM_PRINCIPAL_EXISTS; without it, a missing one
    // gives ADM_PRINCIPAL_NOT_FOUND.
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    Name n(PDR_PASSWORD);
    if (create) {
        if (rc == ADM_OK) return ADM_PRINCIPAL_EXISTS;
        Section d(store);
        rc = child_of_root(store, domain, 0, &d.h);
        if (rc != ADM_OK) return rc;
        // The recursive setter takes its second name as a path, so "a\b" would mean two nested
        // sections instead of one principal. The check has to stand before that call.
        if (!plain(principal)) return ADM_OPEN_SECTION;
        rc = atconfig_set_binary_value_rec(store, &d.h, principal, &n, bytes, length);
    } else {
        if (rc != ADM_OK) return ADM_PRINCIPAL_NOT_FOUND;
        rc = atconfig_set_value(store, &s.h, &n, ATCONFIG_BINARY, bytes, length);
    }
    if (rc != 0) return ADM_SET_PASSWORD;
    atconfig_refresh(store);
    return ADM_OK;
}

int adminreg_remove_usersection(atconfig_t* store, const at_string_t* domain, const at_string_t* principal) {
    Section d(store);
    int rc = child_of_root(store, domain, 0, &d.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    if (rc != ADM_OK) return ADM_DOMAIN_NOT_FOUND;
    Section p(store);
    // The principal is opened only to tell a missing one from a removal that fails. The removal
    // itself goes through the domain handle.
    if (!plain(principal) || atconfig_get_section(store, &d.h, principal, 0, &p.h) != 0)
        return ADM_PRINCIPAL_NOT_FOUND;
    return atconfig_remove_section(store, &d.h, principal, 1) == 0 ? ADM_OK : ADM_REMOVE_SECTION;
}

int adminreg_get_user_attribs(atconfig_t* store, const at_string_t* principal, const at_string_t* domain,
                              zelkat_pd_prpl_attribs_t* a) {
    Section s(store);
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    if (rc != ADM_OK || !a) return ADM_PRINCIPAL_NOT_FOUND;
    // adminreg_get_int_val leaves its target alone on failure, so the zero comes first and a value
    // that is not stored reads as 0. Missing attributes are not errors: once the principal opens,
    // the call returns ADM_OK.
    auto read = [&](const char* name, int* out) {
        *out = 0;
        adminreg_get_int_val(store, &s.h, name, out);
    };
    // The expiry is optional and read only when the caller supplied a place for it.
    if (a->expiry_interval) read(PDR_EXPIRY, a->expiry_interval);
    read(PDR_PRINCIPAL_TYPE, &a->prpl_type);
    read(PDR_CAN_PROXY, &a->can_proxy);
    read(PDR_CAN_ACCEPT_PROXY, &a->can_accept_proxy);
    read(PDR_IS_BROKER_ADMIN, &a->is_broker_admin);
    read(PDR_IS_DOMAIN_ADMIN, &a->is_domain_admin);
    return ADM_OK;
}

int adminreg_set_user_attribs(atconfig_t* store, const at_string_t* principal, const at_string_t* domain,
                              const zelkat_pd_prpl_attribs_t* a) {
    Section s(store);
    int rc = adminreg_open_section_sub(store, domain, principal, 0, &s.h);
    if (rc == ADM_ROOT_SECTION) return rc;
    if (rc != ADM_OK || !a) return ADM_PRINCIPAL_NOT_FOUND;
    // Each write carries its own failure code, so the caller learns which attribute failed. The
    // writes stop there, and those made before it remain stored.
    auto write = [&](const char* name, int value, int code) {
        return adminreg_set_int_val(store, &s.h, name, value) == ADM_OK ? ADM_OK : code;
    };
    if (a->expiry_interval && (rc = write(PDR_EXPIRY, *a->expiry_interval, ADM_SET_EXPIRY)) != ADM_OK) return rc;
    if ((rc = write(PDR_PRINCIPAL_TYPE, a->prpl_type, ADM_SET_PRINCIPAL_TYPE)) != ADM_OK) return rc;
    // Flags are stored as 0 or 1 whatever nonzero value the caller uses, so 7 becomes 1. The
    // principal type above is stored unchanged.
    if ((rc = write(PDR_CAN_PROXY, a->can_proxy ? 1 : 0, ADM_SET_CAN_PROXY)) != ADM_OK) return rc;
    if ((rc = write(PDR_CAN_ACCEPT_PROXY, a->can_accept_proxy ? 1 : 0, ADM_SET_CAN_ACCEPT_PROXY)) != ADM_OK)
        return rc;
    if ((rc = write(PDR_IS_BROKER_ADMIN, a->is_broker_admin ? 1 : 0, ADM_SET_BROKER_ADMIN)) != ADM_OK) return rc;
    return write(PDR_IS_DOMAIN_ADMIN, a->is_domain_admin ? 1 : 0, ADM_SET_DOMAIN_ADMIN);
}

int adminreg_get_plugin_expiry(atconfig_t* store, atconfig_handle_t* section, const char* sub,
                               int block[ADMINREG_EXPIRY_COUNT]) {
    if (!block) return ADM_GET_VALUE;
    for (int i = 0; i < ADMINREG_EXPIRY_COUNT; ++i) block[i] = 0;
    if (!store || !section || !sub) return ADM_OPEN_SECTION;
    Name n(sub);
    Section child(store);
    if (!plain(&n) || atconfig_get_section(store, section, &n, 0, &child.h) != 0) return ADM_OPEN_SECTION;
    for (int i = 0; i < ADMINREG_EXPIRY_COUNT; ++i) {
        // The first value that cannot be read ends the call. If the third is missing, the block
        // holds the first two values followed by two zeros.
        int rc = adminreg_get_int_val(store, &child.h, adminreg_expiry_names[i], &block[i]);
        if (rc != ADM_OK) return rc;
    }
    return ADM_OK;
}

int adminreg_set_plugin_expiry(atconfig_t* store, atconfig_handle_t* section, const char* sub,
                               const int block[ADMINREG_EXPIRY_COUNT]) {
    if (!store || !section || !sub || !block) return ADM_OPEN_SECTION;
    Name n(sub);
    Section child(store);
    if (!plain(&n) || atconfig_get_section(store, section, &n, 0, &child.h) != 0) return ADM_OPEN_SECTION;
    for (int i = 0; i < ADMINREG_EXPIRY_COUNT; ++i) {
        // The four values are written one by one. A failure at index 2 leaves the first two stored
        // with their new values.
        int rc = adminreg_set_int_val(store, &child.h, adminreg_expiry_names[i], block[i]);
        if (rc != ADM_OK) return rc;
    }
    return ADM_OK;
}

int adminreg_get_domaininfos(atconfig_t* store, atconfig_handle_t* plugin_section, at_vector_t* infos) {
    if (!infos) return ADM_NO_MEMORY;
    if (!store || !plugin_section) return ADM_OPEN_SECTION;
    Name di("DomainInfos");
    Section top(store);
    if (atconfig_get_section(store, plugin_section, &di, 0, &top.h) != 0) return ADM_OPEN_SECTION;
    // Remembers how many entries the caller already had. With 2 before and 3 added, a failure pops
    // back to 2 and leaves the caller's own entries alone.
    int first = at_vector_size(infos);
    auto drop_appended = [&] {
        while (at_vector_size(infos) > first) at_free(at_vector_pop(infos));
    };
    at_string_t type{nullptr, 0}, name{nullptr, 0};
    // The layout has two levels: a section per domain type, and in it a section per domain name.
    // Each pair becomes one record, and the inner index restarts at 0 for each type.
    for (int i = 0; adminreg_enumerate_sections(store, &top.h, i, &type) == ADM_OK; ++i) {
        Section t(store);
        if (atconfig_get_section(store, &top.h, &type, 0, &t.h) != 0) {
            at_strfini(&type);
            drop_appended();
            return ADM_OPEN_SECTION;
        }
        for (int j = 0; adminreg_enumerate_sections(store, &t.h, j, &name) == ADM_OK; ++j) {
            void* rec = at_calloc(sizeof(zelkat_domaininfo_t), nullptr);
            auto* d = static_cast<zelkat_domaininfo_t*>(rec);
            // Both strings are chained to the record, so freeing the record frees them too. The
            // push comes last: a record that fails here is not yet in the vector and is freed
            // apart from the ones drop_appended removes.
            if (!d || !(d->domaintype = at_chain_alloc_string_val(&rec, type.data)) ||
                !(d->domainname = at_chain_alloc_string_val(&rec, name.data)) || at_vector_push(infos, d) != 0) {
                at_free(d);
                at_strfini(&type);
                at_strfini(&name);
                drop_appended();
                return ADM_NO_MEMORY;
            }
        }
    }
    at_strfini(&type);
    at_strfini(&name);
    return ADM_OK;
}

}  // extern "C"
