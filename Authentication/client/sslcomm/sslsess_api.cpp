// The exported session-cache functions: set-up of a handle's cache and its
// settings, parameters and counters, and the session files on disk.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_trace.h"
#include "atssl_config.h"
#include "sslcomm_status.h"
#include "sslconn.h"
#include "sslctxmgr.h"
#include "sslsess.h"

// Turns calls on a handle into configuration keys, a rebuilt SSL context and files in a session
// directory. Set-up writes the settings first and then asks for a renewed context; the queries
// read the stored settings or the live cache. One directory walk serves both the dump and the
// deletion of expired sessions, and its results hang from two blocks, the cursor and the head of
// the session list. Errors go through one helper that records them and passes the status on, and
// OpenSSL's per-thread error queue is emptied on the way so that stale entries do not mislead a
// later SSL call.
#define ZELKAT_EXPORT __attribute__((visibility("default")))

struct _zelkat_session_cursor {
    int files;   // the file texts are child blocks
};

namespace {

// Hands back the status it was given, so a caller can record the error and return in one
// statement. func is a different number for each exported function and one more for the walk.
int fail(int func, int status, const char* text)
{
    // __LINE__ is the line of this call whatever went wrong, so func and text are what tell
    // failures apart.
    at_error_put(AT_ERRMOD_SSL, func, status, "sslsess_api.c", __LINE__, text);
    utils_report_sslerr1(1);
    ERR_clear_error();
    return status;
}

// A missing key is an ordinary answer here, so its trace is cleared from the OpenSSL queue; the
// caller still gets ZELKAT_ERR_NOTFOUND and decides on a default.
int get_int(zelkat_handle_t h, const char* key, int* v)
{
    int rc = atssl_get_keyval(h, ATSSL_SCACHE_SECTION, key, ATSSL_KEY_INT, v);
    if (rc == ZELKAT_ERR_NOTFOUND)
        ERR_clear_error();
    return rc;
}

int set_int(zelkat_handle_t h, const char* key, int v)
{
    return atssl_set_keyval(h, ATSSL_SCACHE_SECTION, key, ATSSL_KEY_INT, &v);
}

int set_int_if_absent(zelkat_handle_t h, const char* key, int v)
{
    return atssl_check_n_set_intval(h, ATSSL_SCACHE_SECTION, key, v);
}

// The four settings that describe the cache; present[i] tells which exist.
struct Settings {
    std::string name;
    int disk = 0, mode = 0, storage = 0;
    // A missing setting and a stored zero both leave the number at 0; only these flags tell them
    // apart.
    bool has_name = false, has_disk = false, has_mode = false, has_storage = false;
};

// Missing keys are not errors: they leave their flag false and the call still returns AT_OK. Any
// other failure stops the reading at once, with the settings read so far left in s.
int read_settings(zelkat_handle_t h, Settings* s)
{
    at_string_t name{nullptr, 0};
    int rc = atssl_get_keyval(h, ATSSL_SCACHE_SECTION, "CacheName", ATSSL_KEY_STRING, &name);
    if (rc == AT_OK) {
        s->has_name = true;
        s->name = name.data ? std::string(name.data, name.length) : std::string();
    }
    // Released before the status is looked at, so the early return below cannot leak the name,
    // which has been copied by now.
    at_strfini(&name);
    if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND)
        return rc;
    struct {
        const char* key;
        int* v;
        bool* has;
    } ints[] = {{"OnDiskCacheSize", &s->disk, &s->has_disk},
                {"CacheMode", &s->mode, &s->has_mode},
                {"CacheStorage", &s->storage, &s->has_storage}};
    for (auto& i : ints) {
        rc = get_int(h, i.key, i.v);
        if (rc == AT_OK)
            *i.has = true;
        else if (rc != ZELKAT_ERR_NOTFOUND)
            return rc;
    }
    ERR_clear_error();
    return AT_OK;
}

int handle_ctx(zelkat_handle_t h, unsigned flags, zelkat_session_cache_params_t* params, SSL_CTX** ctx)
{
    // The function's own address is tested, as it may be absent from the process; callers then see
    // the same status as for something not found.
    if (!at_client_get_ssl_ctx)
        return ZELKAT_ERR_NOTFOUND;
    return at_client_get_ssl_ctx(h, params, flags, ctx);
}

// A value outside 0 to 15, such as the -1 that means unset, stores 1 only when no setting exists
// yet. For disk storage the session directory must be obtained first; if that fails, CacheStorage
// keeps its old value.
int write_storage(zelkat_handle_t h, int storage)
{
    if (storage < 0 || storage > 15)
        return set_int_if_absent(h, "CacheStorage", 1);
    if (storage & SCACHE_STORE_DISK) {
        at_string_t dir{nullptr, 0};
        int rc = sslsess_session_dir(h, 1, &dir);
        at_strfini(&dir);
        if (rc != AT_OK)
            return rc;
        // Only files without the database bit passes unchanged. Disk alone gains the files bit,
        // disk with database swaps one for the other, and disk with both loses the database bit.
        // The dump relies on this, as it refuses a disk cache without the files bit.
        if (!((storage & SCACHE_STORE_FILES) && !(storage & SCACHE_STORE_DB))) {
            yublog_msg(2, "no db support for session cache; sessions will be stored in files instead");
            storage = (storage & ~SCACHE_STORE_DB) | SCACHE_STORE_FILES;
        }
    }
    return set_int(h, "CacheStorage", storage);
}

// Maps in_use to the stored mode: -1 stores 0 only if nothing is stored, 0 stores 0, and any other
// value stores 3.
int write_mode(zelkat_handle_t h, int in_use)
{
    if (in_use == -1)
        return set_int_if_absent(h, "CacheMode", 0);
    if (in_use == 0)
        return set_int(h, "CacheMode", 0);
    // The ticket parameters are fetched just to learn whether they can be had, before the mode is
    // switched on. The bytes themselves are not needed, so they are wiped whatever the result.
    unsigned char params[48];
    int rc = sslsess_get_ticket_params(h, nullptr, params);
    OPENSSL_cleanse(params, sizeof params);
    return rc == AT_OK ? set_int(h, "CacheMode", 3) : rc;
}

bool regular_nonempty(const std::string& path)
{
    at_stat_t st;
    return at_os_stat_i(path.c_str(), &st) == AT_OK && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Full paths of the regular, non-empty files of the directory.
int list_files(const std::string& dir, std::vector<std::string>* out)
{
    DIR* d = nullptr;
    int rc = at_os_opendir_i(dir.c_str(), &d);
    if (rc != AT_OK)
        return rc;
    at_dirent_t buf;
    at_dirent_t* e = nullptr;
    // A read error ends the loop just like the end of the directory, so the caller may get a
    // shorter list together with AT_OK.
    while (at_os_readdir_i(d, &buf, &e) == AT_OK && e) {
        std::string path = dir + "/" + e->d_name;
        // Skipping names with a leading dot leaves out the entries for the directory itself and
        // its parent as well as hidden files.
        if (e->d_name[0] != '.' && regular_nonempty(path))
            out->push_back(path);
    }
    at_os_closedir_i(&d);
    return AT_OK;
}

// The result points into the string's own buffer, so it is valid only while path lives and is not
// changed.
const char* base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Walks the session directory, deletes expired files and builds a list of the rest. The caller
// must set *cursor to null beforehand, because the clean-up at the end frees it even if the walk
// failed before allocating it.
int dump(zelkat_handle_t h, zelkat_session_cursor_t** cursor, zelkat_session_t** out)
{
    *out = nullptr;
    SSL_CTX* ctx = nullptr;
    atssl_scache_t* cache = nullptr;
    if (handle_ctx(h, 0, nullptr, &ctx) == AT_OK && at_client_get_ssl_scache)
        cache = at_client_get_ssl_scache(h);
    ERR_clear_error();
    if (!cache || !(cache->cache_storage & SCACHE_STORE_DISK) || !cache->root_dir.data) {
        yublog_msg(3, "on-disk session cache is off");
        return ZELKAT_ERR_NOTFOUND;
    }
    if (!(cache->cache_storage & SCACHE_STORE_FILES))
        return fail(611, ZELKAT_ERR_NOTFOUND, "no db cache");
    std::vector<std::string> files;
    std::string root(cache->root_dir.data, cache->root_dir.length);
    int rc = list_files(root, &files);
    if (rc == AT_OK) {
        *cursor = static_cast<zelkat_session_cursor_t*>(at_calloc(sizeof(zelkat_session_cursor_t), nullptr));
        if (!*cursor)
            rc = ZELKAT_ERR_NOMEM;
    }
    zelkat_session_t* last = nullptr;
    for (size_t i = 0; rc == AT_OK && i < files.size(); ++i) {
        if (strchr(base_name(files[i]), '-'))
            continue;   // alternate files hold the same sessions
        at_string_t p{nullptr, 0};
        at_strinit(&p, files[i].c_str());
        char* text = nullptr;
        int size = 0;
        int r = at_os_read_file(&p, &text, &size);
        at_strfini(&p);
        if (r != AT_OK) {
            yublog_msg(2, "Warning: cannot read the file %s", files[i].c_str());
            continue;
        }
        // The text becomes a child of the cursor and goes when the cursor is freed. The extra byte
        // holds the terminator, which is needed because the record is later built from the pointer
        // alone, without a length.
        char* kept = static_cast<char*>(at_chain_alloc(*cursor, size_t(size) + 1));
        if (!kept) {
            at_free(text);
            rc = ZELKAT_ERR_NOMEM;
            break;
        }
        memcpy(kept, text, size_t(size));
        kept[size] = '\0';
        at_free(text);
        // Counts texts kept, not sessions returned: files that turn out to be unreadable as
        // sessions or expired are included.
        ++(*cursor)->files;
        SSL_SESSION* s = nullptr;
        // A file that does not parse is passed over and stays on disk.
        if (sslutl_get_session(kept, size, &s) != AT_OK)
            continue;
        const bool expired = sslsess_expired(s);
        SSL_SESSION_free(s);
        if (expired) {
            yublog_msg(3, "session has expired, so deleting the file %s", files[i].c_str());
            sslsess_file_remove(&cache->root_dir, files[i].c_str());
            continue;
        }
        zelkat_session_t* rec = nullptr;
        // The list head is handed over for each record and is still null for the first one. Only
        // lack of memory ends the walk; another failure costs just this file.
        r = sslutl_get_session_t(kept, &rec, out, 0);
        if (r == ZELKAT_ERR_NOMEM) {
            rc = r;
            break;
        }
        if (r != AT_OK)
            continue;
        // last is set whenever *out is, so it is not null in the other branch.
        if (!*out)
            *out = rec;
        else
            last->next = rec;
        last = rec;
    }
    ERR_clear_error();
    // No partial result is returned: after a failure both outputs are null. Only the list head is
    // freed, so later records have to belong to it.
    if (rc != AT_OK) {
        yublog_msg(1, "session file dump failed; err %d", rc);
        at_free(*out);
        *out = nullptr;
        at_free(*cursor);
        *cursor = nullptr;
    }
    return rc;
}

} // namespace

extern "C" {

ZELKAT_EXPORT int zelkAtSessionCacheInit(zelkat_handle_t handle, zelkat_session_cache_params_t* params, int flags)
{
    // -1 means that a number is not given. At least one of the three must be given; a cache name
    // alone is not enough.
    if (!handle || !params || (params->in_use == -1 && params->max_size == -1 && params->storage == -1))
        return fail(601, ZELKAT_ERR_INVALIDARG, "NULL at handle or params");
    SSL_CTX* ctx = nullptr;
    // With this flag nothing is stored: the parameters are only passed along while the context is
    // fetched, and the outcome is not reported.
    if (flags & 1) {
        handle_ctx(handle, 0, params, &ctx);
        ERR_clear_error();
        return AT_OK;
    }
    int rc = AT_OK;
    if (params->cache_name && *params->cache_name) {
        at_string_t v{nullptr, 0};
        at_strinit(&v, params->cache_name);
        rc = atssl_set_keyval(handle, ATSSL_SCACHE_SECTION, "CacheName", ATSSL_KEY_STRING, &v);
        at_strfini(&v);
    }
    // From here each step runs only if the one before succeeded, and settings already written stay
    // written after a failure. A max_size of 4096 replaces the stored size, while -1 stores 20480
    // only when there is none.
    if (rc == AT_OK)
        rc = params->max_size == -1 ? set_int_if_absent(handle, "OnDiskCacheSize", 20480)
                                    : set_int(handle, "OnDiskCacheSize", params->max_size);
    if (rc == AT_OK)
        rc = set_int_if_absent(handle, "InMemoryCacheSize", 256);
    if (rc == AT_OK)
        rc = set_int_if_absent(handle, "Timeout", 86400);
    if (rc == AT_OK)
        rc = write_storage(handle, params->storage);
    if (rc == AT_OK)
        rc = write_mode(handle, params->in_use);
    if (rc != AT_OK)
        return fail(601, rc, "session cache settings");
    // A cache that cannot be built leaves the handle without one.
    handle_ctx(handle, SSLCONN_FLAG_RENEW_SCACHE, nullptr, &ctx);
    ERR_clear_error();
    return AT_OK;
}

ZELKAT_EXPORT int zelkAtSessionCacheGetParams(zelkat_handle_t handle, void*, zelkat_session_cache_params_t** out)
{
    if (!handle || !out)
        return fail(602, ZELKAT_ERR_INVALIDARG, "NULL at handle or params");
    *out = nullptr;
    Settings s;
    int rc = read_settings(handle, &s);
    if (rc != AT_OK)
        return fail(602, rc, "Failed to get session cache info");
    // One stored setting is enough to answer; the others are then filled with substitutes below.
    if (!s.has_name && !s.has_disk && !s.has_mode && !s.has_storage)
        return fail(602, ZELKAT_ERR_NOTFOUND, "cache params");
    auto* p = static_cast<zelkat_session_cache_params_t*>(at_calloc(sizeof(zelkat_session_cache_params_t), nullptr));
    if (!p)
        return fail(602, ZELKAT_ERR_NOMEM, "cache params");
    // The substitute name is for a missing setting only. A name stored as empty leaves cache_name
    // null.
    const std::string name = s.has_name ? s.name : "session_cache";
    // The name is chained to the parameter block, so freeing the block releases both.
    if (!name.empty() && !(p->cache_name = at_chain_alloc_string_val(reinterpret_cast<void**>(&p), name.c_str()))) {
        at_free(p);
        return fail(602, ZELKAT_ERR_NOMEM, "cache params");
    }
    // The mode is reduced to yes or no, so the 3 stored by set-up comes back as 1. A missing size
    // or storage is reported as 0, not as -1.
    p->in_use = s.has_mode && s.mode != 0 ? 1 : 0;
    p->max_size = s.has_disk ? s.disk : 0;
    p->storage = s.has_storage ? s.storage : 0;
    *out = p;
    return AT_OK;
}

ZELKAT_EXPORT int zelkAtSessionCacheGetStats(zelkat_handle_t handle, zelkat_session_cache_stats_t* stats)
{
    if (!handle || !stats)
        return fail(603, ZELKAT_ERR_INVALIDARG, "NULL at handle or stats");
    // Cleared before anything can fail, so a caller that ignores the status reads zeros rather
    // than old counts.
    memset(stats, 0, sizeof *stats);
    SSL_CTX* ctx = nullptr;
    int rc = handle_ctx(handle, 0, nullptr, &ctx);
    // Success without a context is turned into an error of its own, as the counters below need
    // one.
    if (rc != AT_OK || !ctx)
        return fail(603, rc != AT_OK ? rc : ZELKAT_COMM_NO_CTX, "ssl context");
    atssl_scache_t* c = at_client_get_ssl_scache ? at_client_get_ssl_scache(handle) : nullptr;
    if (!c) {
        yublog_msg(1, "session cache not in use");
        return fail(603, AT_SCACHE_E_OFF, "session cache not in use");
    }
    // The ticket branch assigns and the client branch adds, so their order matters. With both
    // modes on, a library cache size of 100 and an in_memory_size of 256 give 356.
    if (c->cache_storage & SCACHE_STORE_MEMORY) {
        if (c->mode & SCACHE_MODE_TICKETS) {
            stats->cache_size = int(SSL_CTX_sess_get_cache_size(ctx));
            stats->sessions = int(SSL_CTX_sess_number(ctx));
        }
        if (c->mode & SCACHE_MODE_CLIENT) {
            stats->cache_size += c->in_memory_size;
            stats->sessions += sslsess_map_entries(c);
        }
    }
    // Each counter is loaded atomically, but they are read one after another, so together they are
    // not a snapshot of one moment.
    auto counter = [](int* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); };
    stats->connects = int(SSL_CTX_sess_connect(ctx));
    stats->connects_good = int(SSL_CTX_sess_connect_good(ctx));
    stats->accepts = int(SSL_CTX_sess_accept(ctx));
    stats->accepts_good = int(SSL_CTX_sess_accept_good(ctx));
    stats->hits = int(SSL_CTX_sess_hits(ctx));   // counted by the SSL library on both sides
    stats->cb_hits = int(SSL_CTX_sess_cb_hits(ctx)) + counter(&c->stats.cb_hits);
    stats->misses = int(SSL_CTX_sess_misses(ctx)) + counter(&c->stats.misses);
    stats->timeouts = int(SSL_CTX_sess_timeouts(ctx)) + counter(&c->stats.timeouts);
    stats->cache_full = int(SSL_CTX_sess_cache_full(ctx)) + counter(&c->stats.cache_full);
    return AT_OK;
}

// An empty directory is a success with a cursor and a null list. The cursor and the list are
// separate blocks, and each has to be freed.
ZELKAT_EXPORT int zelkAtSessionCacheDump(zelkat_handle_t handle, void*, zelkat_session_cursor_t** cursor,
                                         zelkat_session_t** out)
{
    if (!handle || !cursor || !out)
        return fail(604, ZELKAT_ERR_INVALIDARG, "NULL at handle or output");
    *cursor = nullptr;
    int rc = dump(handle, cursor, out);
    return rc == AT_OK ? rc : fail(604, rc, "session cache dump");
}

// Nulling the caller's pointer makes a second call harmless. The session list is not released
// here.
ZELKAT_EXPORT int zelkAtSessionFreeCacheHandle(zelkat_handle_t, zelkat_session_cursor_t** cursor)
{
    if (!cursor)
        return fail(605, ZELKAT_ERR_INVALIDARG, "NULL cursor");
    if (*cursor) {
        at_free(*cursor);
        *cursor = nullptr;
    }
    return AT_OK;
}

ZELKAT_EXPORT int zelkAtSessionCacheRemove(zelkat_handle_t handle, void*, int keep)
{
    if (!handle)
        return fail(606, ZELKAT_ERR_INVALIDARG, "NULL at handle");
    if (at_client_remove_scache)
        at_client_remove_scache(handle);
    int storage = 0;
    int rc = get_int(handle, "CacheStorage", &storage);
    // Without a stored CacheStorage the call ends successfully here, before the files and the
    // section.
    if (rc == ZELKAT_ERR_NOTFOUND)
        return AT_OK;
    if (rc != AT_OK)
        return fail(606, rc, "CacheStorage");
    if (storage & SCACHE_STORE_DISK) {
        at_string_t dir{nullptr, 0};
        rc = sslsess_session_dir(handle, 0, &dir);
        std::vector<std::string> files;
        // Takes in names with a dash too, which the dump skips. Failing to get or list the
        // directory does not fail the call, and a file already gone is not worth a warning, since
        // another process may have removed it.
        if (rc == AT_OK && list_files(std::string(dir.data, dir.length), &files) == AT_OK)
            for (const std::string& f : files)
                if (unlink(f.c_str()) != 0 && errno != ENOENT)
                    yublog_msg(2, "Warning: unable to delete the file %s. Errno is %d. Ignoring the error\n",
                               f.c_str(), errno);
        at_strfini(&dir);
    }
    // A nonzero keep leaves the settings in place, so only the cached sessions go.
    if (!keep) {
        rc = atssl_remove_section(handle, ATSSL_SSL_SECTION, "Session Cache");
        if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND)
            return fail(606, rc, "Session Cache section");
    }
    ERR_clear_error();
    return AT_OK;
}

// The deleting is a side effect of the dump, whose list and texts are thrown away. If on-disk
// caching is off, the dump's ZELKAT_ERR_NOTFOUND is reported as an error.
ZELKAT_EXPORT int zelkAtDeleteExpiredSessions(zelkat_handle_t handle)
{
    if (!handle)
        return fail(607, ZELKAT_ERR_INVALIDARG, "NULL at handle");
    Settings s;
    int rc = read_settings(handle, &s);
    if (rc == AT_OK && !s.has_name && !s.has_disk && !s.has_mode && !s.has_storage)
        rc = ZELKAT_ERR_NOTFOUND;
    if (rc != AT_OK)
        return fail(607, rc, "cache params");
    zelkat_session_cursor_t* cursor = nullptr;
    zelkat_session_t* list = nullptr;
    rc = dump(handle, &cursor, &list);
    at_free(list);
    at_free(cursor);
    return rc == AT_OK ? rc : fail(607, rc, "session cache dump");
}

} // extern "C"
