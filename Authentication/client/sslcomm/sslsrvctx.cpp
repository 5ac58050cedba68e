// Server contexts of connections accepted without a library handle. Such a
// connection used to get a context of its own: the settings were read, the
// trusted directories loaded and every trust certificate decoded again for
// each handshake, and no ticket could ever be resumed. One context is kept
// per borrowed handle and credential text instead. Before each use it is
// checked against what it was made from: the versions of the configuration
// stores it read, the handle's session cache, the status of each trusted
// directory and of every trust file its store has read. Anything changed,
// or changed too recently to be sure, makes a new context.
#include "sslsrvctx.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "at_client_ssl.h"
#include "at_file_stamp.h"
#include "at_os_watch.h"
#include "at_status.h"
#include "at_trace.h"
#include "atconfig.h"
#include "credmgr.h"
#include "sslctxmgr.h"
#include "sslsess.h"

namespace {

// A directory or file with its status when it was first seen.
struct Seen {
    std::string path;
    at_file_stamp stamp;   // no stamp: the path did not exist

    // Still the same, as far as its status can tell.
    bool unchanged() const
    {
        at_stat_t st;
        const bool exists = at_os_watched_stat_i(path.c_str(), 1, &st) == AT_OK;
        return stamp.size < 0 ? !exists : exists && stamp.settled() && stamp.matches(st);
    }
};

} // namespace

// The trust a context's store has read: its lookup comes first in the
// store, finds nothing itself and records the files that the hashed
// directory lookups after it are about to read.
struct atssl_trust_watch_s {
    std::mutex lock;
    std::atomic<int> refs{1};   // the kept context's entry and the store's lookup
    std::vector<Seen> dirs;     // in the order the store searches them
    std::vector<Seen> files;
};

namespace {

void watch_release(atssl_trust_watch_t* w)
{
    if (w && w->refs.fetch_sub(1) == 1)
        delete w;
}

bool watch_unchanged(atssl_trust_watch_t* w)
{
    std::lock_guard<std::mutex> g(w->lock);
    for (const std::vector<Seen>* list : {&w->dirs, &w->files})
        for (const Seen& s : *list)
            if (!s.unchanged())
                return false;
    return true;
}

// The files a hashed directory lookup reads for a name: NAME.0, NAME.1, ...
// in each directory, up to the first one missing.
int watch_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT*)
{
    auto* w = static_cast<atssl_trust_watch_t*>(X509_LOOKUP_get_method_data(lookup));
    int ok = 0;
    const unsigned long hash = w && name && type == X509_LU_X509 ? X509_NAME_hash_ex(name, nullptr, nullptr, &ok) : 0;
    if (!ok)
        return 0;
    std::lock_guard<std::mutex> g(w->lock);
    for (const Seen& dir : w->dirs)
        for (int k = 0;; ++k) {
            char file[32];
            snprintf(file, sizeof file, "/%08lx.%d", hash, k);
            const std::string path = dir.path + file;
            Seen f{path, at_file_stamp::now_of(path.c_str())};
            if (f.stamp.size < 0)
                break;
            bool known = false;
            for (const Seen& s : w->files)
                known = known || s.path == f.path;
            if (!known)
                w->files.push_back(f);
        }
    return 0;
}

void watch_lookup_free(X509_LOOKUP* lookup)
{
    watch_release(static_cast<atssl_trust_watch_t*>(X509_LOOKUP_get_method_data(lookup)));
}

X509_LOOKUP_METHOD* watch_method()
{
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zelkat trust watch");
        if (m && (X509_LOOKUP_meth_set_get_by_subject(m, watch_by_subject) != 1 ||
                  X509_LOOKUP_meth_set_free(m, watch_lookup_free) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// The settings a context was made from: the configuration stores it read,
// each with its version (never reused, even by another store at the same
// address), and the handle's session cache.
struct Source {
    atconfig_t* stores[3] = {};
    uint64_t versions[3] = {};
    const atssl_scache_t* cache = nullptr;
    int mode = 0;
    int timeout = 0;
    bool known = true;   // every version could be read

    static Source of(zelkat_handle_t h)
    {
        Source s;
        zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(h) : nullptr;
        atconfig_t* stores[3] = {at_client_get_config ? at_client_get_config(h) : nullptr,
                                 cm ? cm->local_config : nullptr, cm ? cm->global_config : nullptr};
        for (int i = 0; i < 3; ++i) {
            if (!stores[i] || (i > 0 && stores[i] == stores[0]) || (i > 1 && stores[i] == stores[1]))
                continue;
            s.stores[i] = stores[i];
            s.known = s.known && atconfig_get_version(stores[i], &s.versions[i]) == AT_OK;
        }
        s.cache = at_client_get_ssl_scache ? at_client_get_ssl_scache(h) : nullptr;
        if (s.cache) {
            s.mode = s.cache->mode;
            s.timeout = s.cache->timeout;
        }
        if (!s.known)
            ERR_clear_error();
        return s;
    }
    bool same(const Source& o) const
    {
        return known && o.known && memcmp(stores, o.stores, sizeof stores) == 0 &&
               memcmp(versions, o.versions, sizeof versions) == 0 && cache == o.cache && mode == o.mode &&
               timeout == o.timeout;
    }
};

struct Entry {
    zelkat_handle_t handle;
    std::string credential;
    SSL_CTX* ctx;
    atssl_trust_watch_t* watch;
    Source source;
    unsigned long used;
};

constexpr size_t kKept = 8;
std::mutex g_lock;     // the entries
std::mutex g_making;   // taken before g_lock, never inside it
std::vector<Entry>* g_entries = nullptr;
unsigned long g_clock = 0;
void drop_all();

void release(Entry& e)
{
    SSL_CTX_free(e.ctx);
    watch_release(e.watch);
    e.ctx = nullptr;
    e.watch = nullptr;
}

void add_stamp(std::string* out, const std::string& name, const at_file_stamp& s)
{
    out->append(name);
    out->push_back('\0');
    const long long fields[] = {(long long)s.dev,          (long long)s.ino,           (long long)s.size,
                                (long long)s.mode,         (long long)s.mtime.tv_sec,  (long long)s.mtime.tv_nsec,
                                (long long)s.ctime.tv_sec, (long long)s.ctime.tv_nsec};
    out->append(reinterpret_cast<const char*>(fields), sizeof fields);
}

// The status of a trusted directory and of every file in it, in name order.
void add_directory(std::string* out, const Seen& dir)
{
    add_stamp(out, dir.path, dir.stamp);
    std::vector<std::pair<std::string, at_file_stamp>> files;
    if (DIR* d = opendir(dir.path.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0)
                files.emplace_back(e->d_name, at_file_stamp::of(st));
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& f : files)
        add_stamp(out, f.first, f.second);
}

// The session id context of a kept context: "default", as on a handle's own
// context, then eight bytes of a digest of the trust it was made with (the
// trusted directories and their files as their status shows them), so that
// no process of the profile resumes a ticket made under other trust.
std::vector<unsigned char> session_id_context(atssl_trust_watch_t* w)
{
    std::string trust;
    for (const Seen& d : w->dirs)
        add_directory(&trust, d);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    std::vector<unsigned char> sid{'d', 'e', 'f', 'a', 'u', 'l', 't'};
    if (EVP_Digest(trust.data(), trust.size(), md, &md_len, EVP_sha256(), nullptr) == 1 && md_len >= 8)
        sid.insert(sid.end(), md, md + 8);
    return sid;
}

Entry make(zelkat_handle_t h, const std::string& credential, const Source& source)
{
    Entry e{h, credential, nullptr, new atssl_trust_watch_t(), source, 0};
    e.ctx = sslctxhandler_getwatchedctx(h, e.watch);
    int idx = sslutl_get_at_data_index(2);
    if (e.ctx && idx >= 0)
        SSL_CTX_set_ex_data(e.ctx, idx, h);
    if (e.ctx) {
        std::vector<unsigned char> sid = session_id_context(e.watch);
        atssl_scache_serve(source.cache, e.ctx, sid.data(), unsigned(sid.size()));
        yublog_msg(3, "new server context %x for accepted connections", unsigned(uintptr_t(e.ctx)));
    }
    return e;
}

// Keeps a new context, in place of the one it replaces or of the one used
// longest ago; the caller gets a reference of its own.
SSL_CTX* keep(Entry fresh)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_entries) {
        g_entries = new std::vector<Entry>();
        // Gone before libcrypto's own clean-up at exit, which runs after
        // handlers registered later than its own.
        static bool registered = false;
        if (!registered)
            registered = atexit(drop_all) == 0;
    }
    fresh.used = ++g_clock;
    SSL_CTX_up_ref(fresh.ctx);
    Entry* slot = nullptr;
    for (Entry& e : *g_entries)
        if (e.handle == fresh.handle && e.credential == fresh.credential)
            slot = &e;
    if (!slot && g_entries->size() >= kKept) {
        slot = &g_entries->front();
        for (Entry& e : *g_entries)
            if (e.used < slot->used)
                slot = &e;
    }
    if (slot) {
        release(*slot);
        *slot = std::move(fresh);
        return slot->ctx;
    }
    g_entries->push_back(std::move(fresh));
    return g_entries->back().ctx;
}

// The kept context for the handle and credential, as a new reference, when
// it was made from the same settings and its trust is unchanged.
SSL_CTX* kept(zelkat_handle_t handle, const char* credential, const Source& now)
{
    SSL_CTX* ctx = nullptr;
    atssl_trust_watch_t* watch = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; g_entries && i < g_entries->size() && !ctx; ++i) {
            Entry& e = (*g_entries)[i];
            if (e.handle == handle && e.credential == credential && e.source.same(now)) {
                e.used = ++g_clock;
                ctx = e.ctx;
                watch = e.watch;
                SSL_CTX_up_ref(ctx);
                watch->refs.fetch_add(1);
            }
        }
    }
    if (!ctx)
        return nullptr;
    // The trust is looked at outside the lock: it takes system calls.
    const bool unchanged = watch_unchanged(watch);
    watch_release(watch);
    if (unchanged)
        return ctx;
    SSL_CTX_free(ctx);
    return nullptr;
}

// What goes when the library is unmapped, or at exit.
__attribute__((destructor)) void drop_all()
{
    sslsrvctx_forget(nullptr);
}

} // namespace

extern "C" {

int atssl_trust_watch_attach(atssl_trust_watch_t* watch, X509_STORE* store)
{
    X509_LOOKUP_METHOD* method = watch_method();
    X509_LOOKUP* lookup = method && store && watch ? X509_STORE_add_lookup(store, method) : nullptr;
    if (!lookup || X509_LOOKUP_get_method_data(lookup))
        return 0;
    watch->refs.fetch_add(1);
    X509_LOOKUP_set_method_data(lookup, watch);
    return 1;
}

void atssl_trust_watch_dir(atssl_trust_watch_t* watch, const char* dir)
{
    if (!watch || !dir)
        return;
    std::lock_guard<std::mutex> g(watch->lock);
    // As the hashed directory lookup takes it: a list separated by ':'.
    for (const char* p = dir; *p;) {
        const char* end = strchr(p, ':');
        std::string one = end ? std::string(p, size_t(end - p)) : std::string(p);
        if (!one.empty())
            watch->dirs.push_back(Seen{one, at_file_stamp::now_of(one.c_str())});
        if (!end)
            break;
        p = end + 1;
    }
}

SSL_CTX* sslsrvctx_acquire(zelkat_handle_t handle, const char* credential)
{
    const char* text = credential ? credential : "";
    const Source now = Source::of(handle);
    if (SSL_CTX* ctx = kept(handle, text, now))
        return ctx;
    // One maker at a time: threads that found nothing at once take the
    // first one's context, whose tickets they then all accept.
    std::lock_guard<std::mutex> g(g_making);
    if (SSL_CTX* ctx = kept(handle, text, now))
        return ctx;
    Entry fresh = make(handle, text, now);
    if (!fresh.ctx) {
        release(fresh);
        return nullptr;
    }
    return keep(std::move(fresh));
}

void sslsrvctx_forget(zelkat_handle_t handle)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_entries)
        return;
    for (auto it = g_entries->begin(); it != g_entries->end();) {
        if (!handle || it->handle == handle) {
            release(*it);
            it = g_entries->erase(it);
        } else {
            ++it;
        }
    }
    if (g_entries->empty()) {
        delete g_entries;
        g_entries = nullptr;
    }
}

} // extern "C"
