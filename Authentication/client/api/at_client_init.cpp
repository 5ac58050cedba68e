// Making and dropping client handles: one handle per profile directory,
// counted through its data object.
#include "at_client_handle.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include "at_log.h"
#include "at_memory.h"
#include "at_protocol.h"
#include "at_trace.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "sslsess.h"
#include "sslsrvctx.h"

namespace {

// Finding or making the handle of a profile, and dropping one, are one step
// each: otherwise two threads could both miss the registered handle and make
// two, or a handle could be freed between its lookup and its count.
#if defined(ZELKAT_SINGLE_THREADED)
struct HandleGuard {
};
#else
// Builds, shares and drops client handles. The exported init functions fill a profile from their
// arguments and the environment; at_client_api_init then starts the library, resolves the profile
// directory and returns the handle registered for it, or builds a new one through finish_handle.
// Each successful init counts as one library start, also when it returns an existing handle, and
// zelkAtTerminate takes back one handle count and one library count. In threaded builds this mutex
// covers the lookup, the building and the dropping.
pthread_mutex_t handle_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
struct HandleGuard {
    HandleGuard() { pthread_mutex_lock(&handle_mutex); }
    ~HandleGuard() { pthread_mutex_unlock(&handle_mutex); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
};
#endif

int fail(int func, int status, const char* text)
{
    // The entry's file and line are those of this helper, so func and text are what tells its
    // callers apart.
    API_ERROR(func, status, text);
    return status;
}

void report_and_clear()
{
    utils_report_sslerr1(0);
    ERR_clear_error();
}

bool given(const char* s)
{
    return s && *s;
}

char* copy_or_null(const char* s)
{
    // Empty text becomes null. The result belongs to the handle, and free_dirs releases it.
    return given(s) ? at_alloc_string(s) : nullptr;
}

int fn_delete_sessions_cb(void* cache, X509* cert, int reserved)
{
    return atssl_delete_sessions(cache, cert, reserved);
}

void apply_log_settings(void** log_ctx, int level, const char* file)
{
    // Level 0 sets nothing at all, so a file name given with it is ignored too.
    if (level == 0)
        return;
    zelkat_log_attr_t attrs[2];
    int n = 0;
    if (given(file)) {
        attrs[n].name = const_cast<char*>("LogFileName");
        attrs[n].type = 0;
        attrs[n].value.str = const_cast<char*>(file);
        ++n;
    }
    // The level follows the file name when there is one: with a file it is entry 1 and n ends at
    // 2, without one it is entry 0 and n ends at 1.
    attrs[n].name = const_cast<char*>("LogLevel");
    attrs[n].type = 1;
    attrs[n].value.num = level;
    ++n;
    set_log_attribs(reinterpret_cast<at_lctx_t**>(log_ctx), nullptr, attrs, n, nullptr, 0);
}

void free_dirs(zelkat_profile_t* d)
{
    at_free(d->yub_home_dir);
    at_free(d->yub_data_dir);
    at_free(d->yub_catalog_dir);
    at_free(d->yub_use_libpath);
    memset(d, 0, sizeof *d);
}

// Steps after the data object is known; any failure tears the handle down.
int finish_handle(at_client_handle_t* h, const zelkat_profile_t* profile, const at_string_t* dir, bool default_profile)
{
    h->dataobj->owner = h;
    atconfig_t* local = h->dataobj->local_config;
    // Done first, so that the later steps already log under the configuration's settings.
    ConfigureClientLogging(h, local, 0);
    if (!(h->protocol = get_at_protocol()))
        return fail(239, ZELKAT_ERR_NOMEM, "Unable to create the protocol object");
    // Without an administration context the type is 0. With one, the default profile gets 1 and a
    // named profile gets 2, which is what at_client_get_broker_admin_ctx_by_type later selects on.
    h->broker_type = !h->dataobj->admin_ctx ? 0 : default_profile ? 1 : 2;
    h->dirs.yub_home_dir = copy_or_null(profile->yub_home_dir);
    // The resolved directory is kept, not the caller's text, which is null for the default
    // profile.
    h->dirs.yub_data_dir = copy_or_null(at_conststr(dir));
    h->dirs.yub_use_libpath = copy_or_null(profile->yub_use_libpath);
    // The lock must exist before at_client_get_ssl_ctx, which takes it.
    int rc = zelkat_tlock_t_initialize(0, &h->lock);
    if (rc != AT_OK)
        return rc;
    SSL_CTX* ctx = nullptr;
    if ((rc = at_client_get_ssl_ctx(h, nullptr, 0, &ctx)) != AT_OK)
        return rc;
    // The call above succeeds even when no session cache could be made, hence the test. With a
    // cache, the credential manager is given it along with the function that deletes sessions from
    // it.
    if (h->scache) {
        zelkat_credmgr_t* cm = h->dataobj->cred_mgr;
        rc = cm->method->set_session_cache_cb_data(cm, h->scache, fn_delete_sessions_cb);
    }
    return rc;
}

void set_fips_state(at_client_handle_t* h, int flags)
{
    int configured = 0;
    if (get_fips_mode(h, &configured) != AT_OK) {
        yublog_msg(3, "fips mode could not be retrieved from the registry file\n");
        configured = 0;
        ERR_clear_error();
    }
    // ZELKAT_INIT_FIPS wins over everything. With ZELKAT_INIT_NO_FIPSCFG alone, a configured 1 is
    // ignored; with both flags, FIPS mode is still required.
    bool required = (flags & ZELKAT_INIT_FIPS) || (!(flags & ZELKAT_INIT_NO_FIPSCFG) && configured != 0);
    if (required)
        at_fips_mode_require();
    // The mode belongs to the process, so it can be on here although this handle did not require
    // it.
    if (at_fips_mode_on())
        yublog_msg(3, "*** IN FIPS MODE ***\n");
    else
        yublog_msg(3, "*** NOT IN FIPS MODE ***\n");
}

} // namespace

extern "C" {

int ConfigureClientLogging(void* handle, atconfig_t* config, int from_env)
{
    void** log_ctx = handle ? &static_cast<at_client_handle_t*>(handle)->log_ctx : nullptr;
    if (at_log_init_completed(reinterpret_cast<at_lctx_t**>(log_ctx)))
        return AT_OK;
    if (from_env) {
        // secure_getenv returns null in a set-user-ID program, so there the environment cannot
        // choose the log file.
        const char* value = secure_getenv("YUB_LOG");
        if (!given(value))
            value = secure_getenv("AtClientDebugLog");
        if (!given(value))
            return AT_OK;
        const char* colon = strchr(value, ':');
        // "3:/tmp/a.log" gives level 3, since atoi stops at the colon, and the file "/tmp/a.log".
        // A plain "3" gives no file, and text that starts with no number gives level 0, which sets
        // nothing.
        apply_log_settings(log_ctx, atoi(value), colon ? colon + 1 : nullptr);
        return AT_OK;
    }
    if (!config)
        return AT_OK;
    at_string_t file = {nullptr, 0};
    int level = 0;
    int have_level = get_set_log_attrib(config, 0, 1, 0, "LogLevel", nullptr, &level) == AT_OK;
    get_set_log_attrib(config, 0, 1, 1, "LogFileName", nullptr, &file);
    ERR_clear_error();
    // The level is what matters: a configured file name without a level has no effect, while a
    // level without a file name is applied. The file text must stay allocated until this call
    // returns, because the attributes point into it.
    if (have_level)
        apply_log_settings(log_ctx, level, at_conststr(&file));
    at_strfini(&file);
    return AT_OK;
}

int at_client_api_terminate(at_client_handle_t* h, int force)
{
    HandleGuard guard;
    int removed = 0;
    // A count above zero means that other users still hold the handle, so nothing in it may be
    // released yet.
    if (at_ms_athandle_fini(h, force, &removed) > 0)
        return AT_OK;
    if (h->protocol)
        protocol_finalize(h->protocol);
    sslsrvctx_forget(h);
    SSL_CTX_free(h->ssl_ctx);
    if (h->scache)
        atssl_free_scache(h, &h->scache);
    // A handle of the default profile can have the shared object as its own. The pointer is then
    // dropped here, which keeps the release below from freeing it.
    if (h->dataobj == h->shared_dataobj)
        h->dataobj = nullptr;
    h->shared_dataobj = nullptr;
    free_dirs(&h->dirs);
    // An object still registered belongs to the registry.
    if (h->dataobj && removed)
        at_ms_dataobj_free(h->dataobj);
    // A handle whose setup failed before its lock was made still has the zeroed ops pointer and
    // has nothing to finalize.
    if (h->lock.ops)
        zelkat_tlock_t_finalize(0, &h->lock);
    at_free(h);
    return AT_OK;
}

int at_client_api_init(zelkat_handle_t* out, const zelkat_profile_t* profile, int flags)
{
    *out = nullptr;
    int rc = library_init();
    if (rc != AT_OK)
        return rc;
    ConfigureClientLogging(nullptr, nullptr, 1);
    at_string_t dir = {nullptr, 0};
    // Judged by the pointer before the directory is resolved: only a null data directory selects
    // the default profile, even if a given path resolves to the same place.
    bool default_profile = profile->yub_data_dir == nullptr;
    if (atconfig_get_profile_dir(profile->yub_data_dir, &dir) != AT_OK)
        return fail(239, ZELKAT_ERR_PROFILEDIR, "Failed to validate the profile directory");
    HandleGuard guard;
    zelkat_handle_t found = nullptr;
    // A second init for the same profile ends here, so its flags and its other directories are not
    // applied to the existing handle.
    if (at_ms_get_athandle(&found, at_conststr(&dir)) == AT_OK && found) {
        at_strfini(&dir);
        *out = found;
        return AT_OK;
    }
    ERR_clear_error();
    auto* h = static_cast<at_client_handle_t*>(at_calloc(sizeof(at_client_handle_t), nullptr));
    if (!h) {
        at_strfini(&dir);
        return fail(239, ZELKAT_ERR_NOMEM, "Unable to alloc at_client_handle_t");
    }
    if (!(h->global_config = atconfig_get_global_config()))
        yublog_msg(3, "Operating with no global config. It's not an error");
    ERR_clear_error();
    if (default_profile)
        h->dataobj = at_client_get_shared_context(h);
    // Reached with a null data object for a named profile, and for the default profile when no
    // shared object was found. Otherwise rc is still AT_OK from library_init.
    if (!h->dataobj)
        rc = at_ms_dataobj_init(&h->dataobj, &dir, h->global_config);
    if (rc == AT_OK)
        rc = finish_handle(h, profile, &dir, default_profile);
    at_strfini(&dir);
    if (rc != AT_OK) {
        // This takes handle_mutex again on the same thread, which would deadlock if the mutex were
        // not recursive.
        at_client_api_terminate(h, 1);
        return rc;
    }
    // The configuration must be attached before this, as the FIPS setting is read through the
    // handle. If FIPS mode is required and cannot be turned on, the process ends here.
    set_fips_state(h, flags);
    *out = h;
    yublog_msg(3, "Successfully Initialized AT ");
    return AT_OK;
}

AT_API_EXPORT zelkat_error_t zelkAtInit(zelkat_version_t*, zelkat_handle_t* handle)
{
    ERR_clear_error();
    if (!handle)
        return fail(203, ZELKAT_ERR_INVALIDARG, "handle NULL");
    zelkat_profile_t p = {};
    p.yub_home_dir = getenv("YUB_HOME_DIR");
    p.yub_data_dir = getenv("YUB_DATA_DIR");
    p.yub_use_libpath = getenv("YUB_USE_LIBPATH");
    int rc = at_client_api_init(handle, &p, 0);
    if (rc != AT_OK) {
        API_ERROR(203, rc, "zelkAtInit");
        report_and_clear();
    }
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtInitEx(zelkat_version_t*, zelkat_handle_t* handle, zelkat_profile_t* profile,
                                          int flags, void*, void*)
{
    ERR_clear_error();
    if (!handle)
        return fail(240, ZELKAT_ERR_INVALIDARG, "handle NULL");
    zelkat_profile_t p = {};
    // The data directory stays null, so the default profile is used even if the caller's profile
    // or YUB_DATA_DIR names another.
    if (flags & ZELKAT_INIT_HOME_ONLY) {
        p.yub_home_dir = profile && given(profile->yub_home_dir) ? profile->yub_home_dir : getenv("YUB_HOME_DIR");
    } else if (profile) {
        p.yub_data_dir = given(profile->yub_data_dir) ? profile->yub_data_dir : getenv("YUB_DATA_DIR");
        p.yub_home_dir = given(profile->yub_home_dir) ? profile->yub_home_dir : getenv("YUB_HOME_DIR");
        p.yub_use_libpath = given(profile->yub_use_libpath) ? profile->yub_use_libpath : getenv("YUB_USE_LIBPATH");
    } else {
        // Without a profile YUB_USE_LIBPATH is not read, unlike in zelkAtInit.
        p.yub_home_dir = getenv("YUB_HOME_DIR");
        p.yub_data_dir = getenv("YUB_DATA_DIR");
    }
    int rc = at_client_api_init(handle, &p, flags);
    if (rc != AT_OK) {
        API_ERROR(240, rc, "zelkAtInitEx");
        report_and_clear();
    }
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtTerminate(zelkat_handle_t handle)
{
    ERR_clear_error();
    if (!handle)
        return fail(204, ZELKAT_ERR_INVALIDARG, "handle NULL");
    // The handle goes first, because its SSL context and cache must be released while the library
    // is still started.
    at_client_api_terminate(static_cast<at_client_handle_t*>(handle), 0);
    int rc = library_fini(nullptr);
    if (rc != AT_OK) {
        API_ERROR(204, rc, "zelkAtTerminate");
        report_and_clear();
    }
    return rc;
}

} // extern "C"
