/*
 * Keeps the broker administration context: the broker section of a configuration store, a few
 * cached values, the plug-in context and the list of repositories. atadmin_new opens and checks
 * these, and atadmin_fini gives them back. In between, getters and setters work on single values
 * of the broker section under the context's lock, and many setters skip a write that would change
 * nothing. The repositories are built from the private-domain plug-ins on the first request and
 * then kept. Many functions pass their status through errhandler_end with their own number, others
 * return the admin code directly.
 */
#include "atadmin.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "adminreg.h"
#include "at_admin_audit.h"
#include "at_memory.h"
#include "at_trace.h"
#include "at_utils.h"
#include "hostuid.h"

namespace {

// The admin lock around one accessor; a NULL lock (single-threaded build
// without a lock object) is skipped.
struct AdminLock {
    zelkat_lock_t* lock;
    // Reads the lock from the context without checking it, so each user must test for a null
    // context before constructing one.
    AdminLock(atadmin_ctx_t* ctx, bool write) : lock(ctx->lock) {
        if (!lock) return;
        if (write)
            ZELKAT_WLOCK(lock);
        else
            ZELKAT_RLOCK(lock);
    }
    ~AdminLock() {
        if (lock) ZELKAT_RELEASE(lock);
    }
};

// Frees its string at the end of the scope, which covers the early returns of the functions below.
struct Str {
    at_string_t s{nullptr, 0};
    ~Str() { at_strfini(&s); }
};

int get_int(atadmin_ctx_t* ctx, const char* key, int* out) {
    return adminreg_get_int_val(ctx->config, &ctx->section, key, out);
}

int set_int(atadmin_ctx_t* ctx, const char* key, int v) {
    return adminreg_set_int_val(ctx->config, &ctx->section, key, v);
}

int get_str(atadmin_ctx_t* ctx, const char* key, at_string_t* out) {
    return adminreg_get_string(ctx->config, &ctx->section, key, out);
}

int set_str(atadmin_ctx_t* ctx, const char* key, const at_string_t* v) {
    // Only the text pointer is passed on, not the length, so the value is taken as a C string. A
    // null string is stored as empty text.
    return adminreg_set_string(ctx->config, &ctx->section, key, v ? v->data : nullptr);
}

bool same(const at_string_t* a, const at_string_t* b) {
    unsigned la = a ? a->length : 0, lb = b ? b->length : 0;
    // A null string and an empty one count as equal. The length test also keeps memcmp away from
    // null data.
    return la == lb && (la == 0 || memcmp(a->data, b->data, la) == 0);
}

// Reads an integer; NULL context 19, else 0 or 10.
int int_getter(atadmin_ctx_t* ctx, int id, const char* key, int* out) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    if (!out) return errhandler_end(id, key, ADM_BAD_ARGS);
    AdminLock l(ctx, true);
    return errhandler_end(id, key, get_int(ctx, key, out));
}

int int_setter_if_changed(atadmin_ctx_t* ctx, int id, const char* key, int v) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    int cur = 0;
    // Comparison and write happen under one lock, so no other thread's change falls between them.
    // A value that cannot be read counts as different: setting 0 where nothing is stored still
    // writes 0.
    if (get_int(ctx, key, &cur) == ADM_OK && cur == v) return 0;
    return errhandler_end(id, key, set_int(ctx, key, v));
}

int str_getter(atadmin_ctx_t* ctx, int id, const char* key, at_string_t* out) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    if (!out) return errhandler_end(id, key, ADM_BAD_ARGS);
    AdminLock l(ctx, true);
    return errhandler_end(id, key, get_str(ctx, key, out));
}

int str_setter_if_changed(atadmin_ctx_t* ctx, int id, const char* key, const at_string_t* v) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    Str cur;
    // An unreadable value leads to a write even when the new text is empty, because the status is
    // tested before the texts are compared.
    if (get_str(ctx, key, &cur.s) == ADM_OK && same(&cur.s, v)) return 0;
    return errhandler_end(id, key, set_str(ctx, key, v));
}

// A non-empty tag is written; an empty one removes the value.
int set_tag(atadmin_ctx_t* ctx, int id, const char* key, const at_string_t* tag) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    Str cur;
    bool present = get_str(ctx, key, &cur.s) == ADM_OK;
    bool empty = !tag || tag->length == 0;
    // Covers stored empty text with an empty tag too: they are equal, so the value stays. Removal
    // below is reached only when non-empty text is stored and an empty tag is given.
    if (present && same(&cur.s, tag)) return 0;
    if (!empty) return errhandler_end(id, key, set_str(ctx, key, tag));
    // Nothing stored and nothing wanted: already as asked.
    if (!present) return 0;
    at_string_t name{nullptr, 0};
    at_strinit(&name, key);
    int rc = atconfig_remove_value(ctx->config, &ctx->section, &name);
    at_strfini(&name);
    return errhandler_end(id, key, rc);
}

// Splits at spaces and drops empty pieces, so "  a   b " gives "a" and "b". Only the space
// separates; a tab stays part of its word.
std::vector<std::string> words(const at_string_t* s) {
    std::vector<std::string> out;
    if (!s || !s->data) return out;
    std::string text(s->data, s->length);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

// Compares whole words with case, so "ab" matches neither "a" nor "AB".
bool contains(const std::vector<std::string>& list, const std::string& w) {
    for (const auto& x : list)
        if (x == w) return true;
    return false;
}

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
    return out;
}

// An empty list is written as empty text; the value itself is not removed.
int write_sequence(atadmin_ctx_t* ctx, const std::string& text) {
    at_string_t v{nullptr, 0};
    if (at_strinit(&v, text.c_str()) != 0) return ADM_NO_MEMORY;
    int rc = set_str(ctx, ATADMIN_DEFAULT_AUTH_SEQUENCE, &v);
    at_strfini(&v);
    return rc;
}

// Write if changed, then one audit record when the value moved.
int set_audited(atadmin_ctx_t* ctx, int id, const char* key, int value) {
    if (!ctx) return errhandler_end(id, key, ADM_NO_CONTEXT);
    int old = 0, rc = 0;
    bool present;
    {
        // The lock ends with this block, so the audit record is written after it has been
        // released.
        AdminLock l(ctx, true);
        present = get_int(ctx, key, &old) == ADM_OK;
        if (!present) old = 0;
        if (!present || old != value) rc = set_int(ctx, key, value);
    }
    // A missing value counts as 0 here. Setting 5 where nothing is stored is recorded as a change
    // from 0 to 5; setting 0 there writes the value but leaves no record. A failed write is
    // recorded too, with its status.
    if (old != value) {
        at_config_attr_t before = {key, 2, {nullptr}}, after = {key, 2, {nullptr}};
        before.value.num = old;
        after.value.num = value;
        yub_auditConfigChanged(ctx, &before, &after, rc);
    }
    return errhandler_end(id, key, rc);
}

// The vector owns the repositories, and the three named pointers only refer to its entries. They
// are cleared with it so that none is left pointing at freed memory.
void free_pdrs(atadmin_ctx_t* ctx) {
    if (!ctx->pdrs) return;
    for (int i = 0; i < at_vector_size(ctx->pdrs); ++i)
        pdradmin_free(static_cast<pdradmin_pdr_t*>(at_vector_get(ctx->pdrs, i)));
    at_vector_fini(ctx->pdrs, 0);
    ctx->pdrs = nullptr;
    ctx->rb_pdr = ctx->ab_pdr = ctx->cluster_pdr = nullptr;
}

// The repository tag: the stored one, or the repository name stored as it.
int repository_tag(atadmin_ctx_t* ctx, bool root, const at_string_t* name, at_string_t* tag) {
    // These accessors take the admin lock again while atadmin_get_pdrs already holds it on the
    // same thread, so the lock must allow nesting.
    int rc = root ? atadmin_get_root_broker_tag(ctx, tag) : atadmin_get_auth_broker_tag(ctx, tag);
    if (rc == ADM_OK && tag->length > 0) return ADM_OK;
    // Storing the name as the tag makes later calls find the same tag, even if the host or cluster
    // name has changed since.
    rc = root ? atadmin_set_root_broker_tag(ctx, name) : atadmin_set_auth_broker_tag(ctx, name);
    if (rc != ADM_OK) return rc;
    return at_strcpy(tag, name) == 0 ? ADM_OK : ADM_NO_MEMORY;
}

int add_broker_pdr(atadmin_ctx_t* ctx, pluginsadm_info_t* info, bool root, const at_string_t* name, int clustered,
                   int short_names) {
    Str location, tag;
    int has = root ? pluginsadm_get_rbauthsource(info, &location.s) : pluginsadm_get_abauthsource(info, &location.s);
    // A private-domain plug-in must name a source for each broker role that the mode asks for, so
    // a missing one is an error here. The cluster source below is optional.
    if (!has) return 0x600e;
    int rc = repository_tag(ctx, root, name, &tag.s);
    if (rc != ADM_OK) return rc;
    pdradmin_pdr_t* pdr = nullptr;
    rc = root ? pdradmin_create_RBPDR(&location.s, &tag.s, name, clustered, short_names, &pdr)
              : pdradmin_create_ABPDR(&location.s, &tag.s, name, clustered, short_names, &pdr);
    if (rc != ADM_OK) return rc;
    pdr->admin = ctx;
    // A successful push hands the repository to the vector. Until then it belongs to this
    // function, which frees it when the push fails.
    if (at_vector_push(ctx->pdrs, pdr) != 0) {
        pdradmin_free(pdr);
        return ADM_NO_MEMORY;
    }
    (root ? ctx->rb_pdr : ctx->ab_pdr) = pdr;
    return ADM_OK;
}

int add_cluster_pdr(atadmin_ctx_t* ctx, pluginsadm_info_t* info, const at_string_t* cluster, int short_names) {
    Str location;
    // No cluster source means no cluster repository, and the build goes on.
    if (!pluginsadm_get_clustersource(info, &location.s)) return ADM_OK;
    pdradmin_pdr_t* pdr = nullptr;
    int rc = pdradmin_create_clusterPDR(&location.s, cluster, short_names, &pdr);
    if (rc != ADM_OK) return rc;
    pdr->admin = ctx;
    if (at_vector_push(ctx->pdrs, pdr) != 0) {
        pdradmin_free(pdr);
        return ADM_NO_MEMORY;
    }
    ctx->cluster_pdr = pdr;
    return ADM_OK;
}

int build_pdrs(atadmin_ctx_t* ctx, int mode, const at_string_t* name, bool clustered) {
    if (!ctx->pdrs && at_vector_new(&ctx->pdrs) != 0) return ADM_NO_MEMORY;
    at_vector_t* infos = nullptr;
    if (at_vector_new(&infos) != 0) return ADM_NO_MEMORY;
    int rc = pluginsadm_get_plugininfos(&ctx->plugin_ctx, infos);
    // Having no plug-ins at all keeps its own code and skips the loop; any other failure becomes
    // ADM_NO_PLUGINS.
    if (rc != ADM_OK && rc != ADM_NO_MORE_DATA) rc = ADM_NO_PLUGINS;
    if (rc == ADM_OK) {
        const char* v = ctx->version.data;
        // Only the leading number of the version counts, and it is compared as a number: "4.9"
        // gives 0, "5" and "10.1" give 1. A missing or empty version gives 0.
        int short_names = (v && *v && strtol(v, nullptr, 10) > 4) ? 1 : 0;
        for (int i = 0; rc == ADM_OK && i < at_vector_size(infos); ++i) {
            auto* info = static_cast<pluginsadm_info_t*>(at_vector_get(infos, i));
            if (!info || !pluginsadm_is_privatedomain(info)) continue;
            // The mode is a pair of bits: 2 asks for the root broker's repository, 1 for the
            // authentication broker's, and 3 for both, root first. The first failure ends the
            // loop.
            if (mode & 2) rc = add_broker_pdr(ctx, info, true, name, clustered, short_names);
            if (rc == ADM_OK && (mode & 1)) rc = add_broker_pdr(ctx, info, false, name, clustered, short_names);
            if (rc == ADM_OK && clustered) rc = add_cluster_pdr(ctx, info, name, short_names);
        }
    }
    // The plug-in infos are needed only during the build and are released on success and failure
    // alike.
    for (int i = 0; i < at_vector_size(infos); ++i)
        pluginsadm_fini(static_cast<pluginsadm_info_t*>(at_vector_get(infos, i)));
    at_vector_fini(infos, 0);
    return rc;
}

}  // namespace

extern "C" {

// The name is needed only while the lock is created, so it is freed whether or not lock_new
// succeeds.
int at_admin_new_tlock(zelkat_lock_t** out) {
    if (!out) return ADM_BAD_ARGS;
    zelkat_lock_args_t args = {};
    args.kind = ZELKAT_LOCK_THREAD_KIND;
    at_strinit(&args.name, "ADMIN_TLOCK");
    *out = lock_new(&args);
    at_strfini(&args.name);
    return *out ? ADM_OK : ADM_LOCK_INIT;
}

int atadmin_fini(atadmin_ctx_t** pctx) {
    atadmin_ctx_t* ctx = *pctx;
    if (!ctx) return 0;
    // The audit is stopped first, while the rest of the context is still intact.
    yub_auditStop(ctx);
    // config is set only after the lock was made, so without it none of the members below was ever
    // filled. This lets atadmin_new call here from its early failures.
    if (ctx->config) {
        pluginsadm_freectx(&ctx->plugin_ctx);
        free_pdrs(ctx);
        at_strfini(&ctx->version);
        // The section needs its own test, because the lookup can fail after config has been set.
        // Its release needs the store, which itself stays open: it belongs to the caller.
        if (ctx->section) adminreg_free_section(ctx->config, &ctx->section);
    }
    if (ctx->lock) lock_delete(ctx->lock);
    ctx->magic = 0;
    at_free(ctx);
    *pctx = nullptr;
    return errhandler_end(56, nullptr, 0);
}

int atadmin_new(atadmin_ctx_t** out, atconfig_t* config) {
    // The zeroed block matters for cleanup: atadmin_fini tells from null members how far the
    // construction got.
    auto* ctx = static_cast<atadmin_ctx_t*>(at_calloc(sizeof(atadmin_ctx_t), nullptr));
    if (!ctx) return errhandler_end(55, "no mem broker admin handle", ADM_NO_MEMORY);
    ctx->magic = ATADMIN_MAGIC;
    int rc = at_admin_new_tlock(&ctx->lock);
    if (rc == ADM_OK && !config) rc = ADM_NO_CONFIG;
    if (rc == ADM_OK) {
        ctx->config = config;
        at_string_t name{nullptr, 0};
        at_strinit(&name, ABSectionName);
        atconfig_handle_t root = nullptr;
        if (atconfig_get_rootsection(config, &root) != 0 ||
            atconfig_get_section(config, &root, &name, 0, &ctx->section) != 0) {
            rc = errhandler_end(57, "Broker Section", ADM_SECTION_NOT_FOUND);
        }
        // The root handle serves only the lookup. The section handle stays open for the life of
        // the context, and the accessors work through it.
        if (root) atconfig_release_section(config, &root);
        at_strfini(&name);
    }
    if (rc != ADM_OK) {
        atadmin_fini(&ctx);
        // Without a broker section there are no settings to read, so the audit is started with
        // none. The cast picks the overload that takes an administration context.
        yub_auditStart(static_cast<atadmin_ctx_t*>(nullptr));
        return errhandler_end(55, "Authentication Broker is not configured", rc);
    }
    // The version, a nonzero mode and the plug-in context are all required. They are tried in this
    // order, so the first one missing decides the code.
    if (get_str(ctx, ATADMIN_VERSION, &ctx->version) != ADM_OK) rc = ADM_NO_VERSION;
    else if (get_int(ctx, ATADMIN_BROKER_MODE, &ctx->mode) != ADM_OK || ctx->mode == 0) rc = ADM_NO_MODE;
    else if (pluginsadm_init(config, &ctx->plugin_ctx) != ADM_OK) rc = ADM_NO_PLUGIN_CTX;
    if (rc != ADM_OK) {
        atadmin_fini(&ctx);
        return errhandler_end(55, nullptr, rc);
    }
    // Set after pluginsadm_init has filled the structure. Audit calls made with a plug-in info
    // reach the audit context through this pointer.
    ctx->plugin_ctx.admin = ctx;
    *out = ctx;
    // Comes last because it reads its settings back through the getters, which need the finished
    // context and its lock.
    yub_auditStart(ctx);
    return errhandler_end(55, nullptr, ADM_OK);
}

int atadmin_get_version(atadmin_ctx_t* ctx, at_string_t* out) {
    if (out) at_strfini(out);
    if (!ctx) return errhandler_end(63, nullptr, ADM_NO_CONTEXT);
    if (!out) return errhandler_end(63, nullptr, ADM_BAD_ARGS);
    AdminLock l(ctx, true);
    // Answers from the cached copy, not from the store. out receives its own copy, so it stays
    // valid after a later change.
    return errhandler_end(63, nullptr, at_strcpy(out, &ctx->version) == 0 ? ADM_OK : ADM_NO_MEMORY);
}

int atadmin_set_version(atadmin_ctx_t* ctx, const at_string_t* v) {
    const char* reason = v ? v->data : nullptr;
    if (!ctx) return errhandler_end(64, reason, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    if (same(&ctx->version, v)) return 0;
    int rc = set_str(ctx, ATADMIN_VERSION, v);
    // The cache follows only after the store has accepted the value. If the copy fails, the store
    // already holds the new version although an error is returned.
    if (rc == ADM_OK && at_strcpy(&ctx->version, v) != 0) rc = ADM_NO_MEMORY;
    return errhandler_end(64, reason, rc);
}

// Returns the mode itself, so 0 stands for failure; atadmin_new accepts no stored 0. Each
// successful read also refreshes the cached mode.
int atadmin_get_mode(atadmin_ctx_t* ctx) {
    if (!ctx) return 0;
    AdminLock l(ctx, true);
    int mode = 0;
    if (get_int(ctx, ATADMIN_BROKER_MODE, &mode) != ADM_OK) {
        errhandler_end(65, ATADMIN_BROKER_MODE, ADM_GET_VALUE);
        return 0;
    }
    ctx->mode = mode;
    return mode;
}

int atadmin_set_mode(atadmin_ctx_t* ctx, int mode) {
    if (!ctx) return errhandler_end(66, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    // Compares with the cached mode, which atadmin_new and atadmin_get_mode fill from the store.
    if (mode == ctx->mode) return 0;
    int rc = set_int(ctx, ATADMIN_BROKER_MODE, mode);
    if (rc == ADM_OK) ctx->mode = mode;
    return errhandler_end(66, nullptr, rc);
}

int atadmin_get_disable_ip_acceptor(atadmin_ctx_t* ctx, int* present, int* flag) {
    if (!present || !flag) return errhandler_end(126, "is_present || flag NULL", ADM_BAD_ARGS);
    *present = 0;
    *flag = 0;
    if (!ctx) return errhandler_end(126, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    // A value that is not stored is no error: the call returns 0 with present and flag both 0. A
    // stored 0 differs only in present being 1.
    if (get_int(ctx, ATADMIN_DISABLE_IP_ACCEPTOR, flag) == ADM_OK) *present = 1;
    return 0;
}

int atadmin_set_disable_ip_acceptor(atadmin_ctx_t* ctx, int flag) {
    if (!ctx) return errhandler_end(127, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    return errhandler_end(127, nullptr, set_int(ctx, ATADMIN_DISABLE_IP_ACCEPTOR, flag ? 1 : 0));
}

int atadmin_get_rb_name(atadmin_ctx_t* ctx, int* present, at_string_t* name) {
    if (!present || !name) return errhandler_end(124, "is_present || rb_name NULL", ADM_BAD_ARGS);
    at_strfini(name);
    *present = 0;
    if (!ctx) return errhandler_end(124, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    if (get_str(ctx, ATADMIN_ROOT_BROKER_NAME, name) == ADM_OK) *present = 1;
    return 0;
}

int atadmin_set_rb_name(atadmin_ctx_t* ctx, const at_string_t* name) {
    if (!name || name->length == 0) return errhandler_end(125, "rb_name NULL", ADM_BAD_ARGS);
    if (!ctx) return errhandler_end(125, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    return errhandler_end(125, nullptr, set_str(ctx, ATADMIN_ROOT_BROKER_NAME, name));
}

int atadmin_get_auth_sequence(atadmin_ctx_t* ctx, at_string_t* out) {
    if (!ctx) return ADM_NO_CONTEXT;
    if (!out) return ADM_BAD_ARGS;
    AdminLock l(ctx, false);
    return get_str(ctx, ATADMIN_DEFAULT_AUTH_SEQUENCE, out);
}

// Adds words to the stored sequence and never removes or reorders any. With "a b" stored, "b c c"
// adds only "c" and the result is "a b c". To replace a sequence, the old words have to be deleted
// first.
int atadmin_set_auth_sequence(atadmin_ctx_t* ctx, const at_string_t* seq) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    Str current;
    int read = get_str(ctx, ATADMIN_DEFAULT_AUTH_SEQUENCE, &current.s);
    // A missing value counts as an empty sequence; any other read failure ends the call before
    // something is written.
    if (read != ADM_OK && read != ADM_GET_VALUE) return read;
    if (same(&current.s, seq)) return read;
    std::vector<std::string> have = words(&current.s), added;
    for (const auto& w : words(seq))
        if (!contains(have, w) && !contains(added, w)) added.push_back(w);
    if (added.empty()) return read;
    std::string text = current.s.length ? std::string(current.s.data, current.s.length) + " " + join(added)
                                        : join(added);
    return write_sequence(ctx, text);
}

int atadmin_delete_auth_sequence(atadmin_ctx_t* ctx, const at_string_t* seq) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    Str current;
    int rc = get_str(ctx, ATADMIN_DEFAULT_AUTH_SEQUENCE, &current.s);
    if (rc != ADM_OK) return rc;
    std::vector<std::string> drop = words(seq), kept;
    // Keeps the stored order of what remains: "a b c" without "c a" leaves "b". Words that are not
    // stored are ignored.
    for (const auto& w : words(&current.s))
        if (!contains(drop, w)) kept.push_back(w);
    return write_sequence(ctx, join(kept));
}

int atadmin_get_brokeridentity(atadmin_ctx_t* ctx, at_string_t* name, at_string_t* domain, at_string_t* type) {
    if (!name || !domain || !type) return ADM_BAD_ARGS;
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    // The three reads stop at the first failure, so strings read before it are filled. The caller
    // frees them in either case.
    int rc = get_str(ctx, ATADMIN_BROKERNAME, name);
    if (rc == ADM_OK) rc = get_str(ctx, ATADMIN_DOMAINNAME, domain);
    if (rc == ADM_OK) rc = get_str(ctx, ATADMIN_DOMAINTYPE, type);
    return rc;
}

int atadmin_set_brokeridentity(atadmin_ctx_t* ctx, const char* name, const char* domain, const char* type) {
    if (!name || !domain || !type) return ADM_BAD_ARGS;
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    // The three values are separate writes; when one fails, those before it remain stored.
    int rc = adminreg_set_string(ctx->config, &ctx->section, ATADMIN_BROKERNAME, name);
    if (rc == ADM_OK) rc = adminreg_set_string(ctx->config, &ctx->section, ATADMIN_DOMAINNAME, domain);
    if (rc == ADM_OK) rc = adminreg_set_string(ctx->config, &ctx->section, ATADMIN_DOMAINTYPE, type);
    return rc;
}

int atadmin_get_identity_issuing_brokerlocation(atadmin_ctx_t* ctx, at_string_t* host, int* port) {
    if (!ctx) return ADM_NO_CONTEXT;
    if (!host || !port) return ADM_BAD_ARGS;
    AdminLock l(ctx, true);
    int rc = get_str(ctx, ATADMIN_BROKERHOST, host);
    // The host is read first and stays in the caller's string even when the port turns out to be
    // missing.
    return rc == ADM_OK ? get_int(ctx, ATADMIN_BROKERPORT, port) : rc;
}

int atadmin_get_use_cluster_name_as_domain_name(atadmin_ctx_t* ctx, int* out) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    return get_int(ctx, ATADMIN_USE_CLUSTER_NAME_AS_DOMAIN_NAME, out);
}

int atadmin_get_use_cluster_name_as_broker_name(atadmin_ctx_t* ctx, int* out) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    return get_int(ctx, ATADMIN_USE_CLUSTER_NAME_AS_BROKER_NAME, out);
}

int atadmin_get_updated_TRELport(atadmin_ctx_t* ctx, int* out) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    return get_int(ctx, ATADMIN_UPDATED_TREL_PORT, out);
}

int atadmin_get_current_TRELport(atadmin_ctx_t* ctx, int* out) {
    if (!ctx) return ADM_NO_CONTEXT;
    AdminLock l(ctx, true);
    return get_int(ctx, ATADMIN_CURRENT_TREL_PORT, out);
}

int atadmin_get_domain_discovery_interval(atadmin_ctx_t* ctx, int* present, int* interval) {
    if (!present || !interval) return errhandler_end(106, "interval or is_present NULL", ADM_BAD_ARGS);
    *present = 0;
    if (!ctx) return errhandler_end(106, nullptr, ADM_NO_CONTEXT);
    AdminLock l(ctx, true);
    // A missing interval is reported through present, with a status of 0 and the interval set to
    // 0.
    if (get_int(ctx, ATADMIN_DOMAIN_DISCOVERY_INTERVAL, interval) == ADM_OK)
        *present = 1;
    else
        *interval = 0;
    return 0;
}

int atadmin_set_domain_discovery_interval(atadmin_ctx_t* ctx, int interval) {
    return set_audited(ctx, 107, ATADMIN_DOMAIN_DISCOVERY_INTERVAL, interval);
}

int atadmin_is_TRELExchange_installed(atadmin_ctx_t* ctx) {
    if (!ctx) return 0;
    AdminLock l(ctx, true);
    int v = 0;
    return get_int(ctx, ATADMIN_IS_TREL_EXCHANGE_INSTALLED, &v) == ADM_OK ? v : 0;
}

int atadmin_set_is_TRELExchange_installed(atadmin_ctx_t* ctx, int flag) {
    return set_audited(ctx, 68, ATADMIN_IS_TREL_EXCHANGE_INSTALLED, flag);
}

int atadmin_get_debuglevel(atadmin_ctx_t* ctx, int* out) { return int_getter(ctx, 73, ATADMIN_DEBUGLEVEL, out); }

int atadmin_set_debuglevel(atadmin_ctx_t* ctx, int level) {
    return int_setter_if_changed(ctx, 74, ATADMIN_DEBUGLEVEL, level);
}

int atadmin_get_updated_port(atadmin_ctx_t* ctx, int* out) {
    return int_getter(ctx, 71, ATADMIN_UPDATED_BROKER_PORT, out);
}

int atadmin_set_updated_port(atadmin_ctx_t* ctx, int port) {
    return int_setter_if_changed(ctx, 72, ATADMIN_UPDATED_BROKER_PORT, port);
}

int atadmin_get_curr_port(atadmin_ctx_t* ctx, int* out) {
    return int_getter(ctx, 69, ATADMIN_CURRENT_BROKER_PORT, out);
}

int atadmin_set_curr_port(atadmin_ctx_t* ctx, int port) {
    return int_setter_if_changed(ctx, 70, ATADMIN_CURRENT_BROKER_PORT, port);
}

int atadmin_get_auth_broker_tag(atadmin_ctx_t* ctx, at_string_t* out) {
    return str_getter(ctx, 119, ATADMIN_AUTH_BROKER_TAG, out);
}

int atadmin_set_auth_broker_tag(atadmin_ctx_t* ctx, const at_string_t* tag) {
    return set_tag(ctx, 120, ATADMIN_AUTH_BROKER_TAG, tag);
}

int atadmin_get_root_broker_tag(atadmin_ctx_t* ctx, at_string_t* out) {
    return str_getter(ctx, 112, ATADMIN_ROOT_BROKER_TAG, out);
}

int atadmin_set_root_broker_tag(atadmin_ctx_t* ctx, const at_string_t* tag) {
    return set_tag(ctx, 113, ATADMIN_ROOT_BROKER_TAG, tag);
}

int atadmin_get_clustername(atadmin_ctx_t* ctx, at_string_t* out) {
    return str_getter(ctx, 67, ATADMIN_CLUSTERNAME, out);
}

int atadmin_set_clustername(atadmin_ctx_t* ctx, const at_string_t* name) {
    return str_setter_if_changed(ctx, 0, ATADMIN_CLUSTERNAME, name);
}

int atadmin_set_uuidstr(atadmin_ctx_t* ctx, const at_string_t* uuid) {
    return str_setter_if_changed(ctx, 0, ATADMIN_UUID, uuid);
}

at_vector_t* atadmin_get_pdrs(atadmin_ctx_t* ctx) {
    if (!ctx) return nullptr;
    // The list is built once and then reused. It belongs to the context, so callers must not free
    // it; an empty list is built again at the next request.
    if (ctx->pdrs && at_vector_size(ctx->pdrs) > 0) return ctx->pdrs;
    int mode = atadmin_get_mode(ctx);
    if (mode == 0) {
        errhandler_end(58, nullptr, ADM_NO_MODE);
        return ctx->pdrs;
    }
    // The mode, host name and cluster name are collected before the lock for the build is taken.
    Str host, cluster;
    if (at_get_fqhostname(&host.s) != 0) {
        errhandler_end(58, nullptr, ADM_NO_FQHN);
        return ctx->pdrs;
    }
    bool clustered = atadmin_get_clustername(ctx, &cluster.s) == ADM_OK;
    // A stored cluster name takes the place of the host name, so the repositories carry the name
    // the cluster shares instead of that of one machine.
    const at_string_t* name = clustered ? &cluster.s : &host.s;
    int rc;
    {
        AdminLock l(ctx, true);
        rc = build_pdrs(ctx, mode, name, clustered);
    }
    // The status goes only to the error handler. The caller sees the vector, which can be null
    // when it could not be created.
    errhandler_end(58, nullptr, rc);
    return ctx->pdrs;
}

pluginsadm_info_t* atadmin_get_pluginctx(atadmin_ctx_t* ctx) {
    if (!ctx) {
        errhandler_end(62, nullptr, ADM_NO_PLUGIN_CTX);
        return nullptr;
    }
    return &ctx->plugin_ctx;
}

int atadmin_get_fully_hostname(char** out) {
    if (!out) return ADM_BAD_ARGS;
    *out = nullptr;
    at_string_t name{nullptr, 0};
    int rc = at_get_fqhostname(&name);
    if (rc != 0) {
        at_strfini(&name);
        return rc;
    }
    // An empty name is a success without text: the call returns 0 and out stays null, so callers
    // must check the pointer as well.
    if (name.length == 0) {
        at_strfini(&name);
        return 0;
    }
    *out = name.data;   // the text block goes to the caller
    return 0;
}

int atadmin_get_uuidstr(atadmin_ctx_t*, at_string_t* out) {
    if (!out) return errhandler_end(67, nullptr, ADM_BAD_ARGS);
    void* h = nullptr;
    if (uuid_initialize(nullptr, 0, &h) != 0) return errhandler_end(67, nullptr, ADM_NO_UUID);
    char* text = nullptr;
    int len = 0;
    // An identifier that already exists is preferred; a new one is created and converted to text
    // only when none can be read. Text left by the failed read is freed before the variable is
    // reused.
    if (get_os_uuid_str(h, &text, &len) != 0) {
        if (text) uuid_free(h, text);
        text = nullptr;
        os_uuid_t* uuid = nullptr;
        if (create_os_uuid(h, &uuid, 0) == 0 && uuid) os_uuid_to_string(h, uuid, &text, &len);
        if (uuid) uuid_free(h, uuid);
    }
    int rc = (text && *text && at_strassign(out, text) == 0) ? ADM_OK : ADM_NO_UUID;
    // Text and identifier were obtained through h, so they are freed before it is terminated.
    if (text) uuid_free(h, text);
    uuid_terminate(h);
    return errhandler_end(67, nullptr, rc);
}

int chain_alloc_expiry_pol(void** holder, int** out) {
    // The holder must already exist, since the new integer is chained to its block and lives as
    // long as that block does. It starts as 0.
    if (!holder || !*holder || !out) return ADM_BAD_ARGS;
    *out = static_cast<int*>(at_calloc(sizeof(int), *holder));
    return *out ? ADM_OK : ADM_NO_MEMORY;
}

int chain_alloc_expiry_policy_copy(void** holder, int** out, int value) {
    int rc = chain_alloc_expiry_pol(holder, out);
    if (rc == ADM_OK) **out = value;
    return rc;
}

}  // extern "C"
