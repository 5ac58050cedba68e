// The per-process registry of profile data objects: every handle of one
// profile directory shares one local configuration, credential manager and
// broker administration context.
#include "at_client_handle.h"

#include <string.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_os.h"
#include "at_trace.h"
#include "at_vector.h"
#include "atadmin.h"
#include "atadmin_codes.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "object_manager.h"

namespace {

zelkat_lock_t* at_object_data_lock = nullptr;

int fail(int func, int status, const char* text)
{
    API_ERROR(func, status, text);
    return status;
}

int registry(at_vector_t** out)
{
    // The length leaves out the terminator. at_ms_dhash_init registers under a key built the same
    // way, and the two must stay equal for the search to succeed.
    at_string_t key = {const_cast<char*>(OBJMGR_DATA_OBJS_KEY), sizeof OBJMGR_DATA_OBJS_KEY - 1};
    void* obj = nullptr;
    int rc = object_manager_search(&key, &obj);
    *out = static_cast<at_vector_t*>(obj);
    return rc;
}

// Equal text settles it without touching the file system; otherwise two spellings of one directory
// match if the system reports the same file. A missing path or a failed check counts as different.
bool same_profile(const at_string_t* a, const at_string_t* b)
{
    if (!at_conststr(a) || !at_conststr(b))
        return false;
    if (strcmp(at_conststr(a), at_conststr(b)) == 0)
        return true;
    int same = 0;
    return at_os_is_same_file(at_conststr(a), at_conststr(b), &same) == AT_OK && same;
}

// Under the data lock.
int find_index(at_vector_t* v, const at_string_t* dir)
{
    for (int i = 0; i < at_vector_size(v); ++i) {
        auto* obj = static_cast<at_ms_dataobj_t*>(at_vector_get(v, i));
        if (same_profile(&obj->data_dir, dir))
            return i;
    }
    return -1;
}

// Cleanup callback registered with the object manager. Objects are popped and freed one by one
// before the vector goes, and the lock pointer is reset so that later calls return ZELKAT_ERR_LOCK
// instead of using a deleted lock.
void at_ms_dhash_fini(void* object, void*)
{
    at_vector_t* v = static_cast<at_vector_t*>(object);
    while (v && at_vector_size(v) > 0)
        at_ms_dataobj_free(static_cast<at_ms_dataobj_t*>(at_vector_pop(v)));
    at_vector_fini(v, 0);
    lock_delete(at_object_data_lock);
    at_object_data_lock = nullptr;
}

} // namespace

extern "C" {

// Must succeed before any data object can be registered or found. Lock, vector and cleanup record
// are made together; if one step fails, all are released and the lock pointer returns to null.
int at_ms_dhash_init(void)
{
    zelkat_lock_args_t args = {ZELKAT_LOCK_THREAD_KIND, 0, {nullptr, 0}, {nullptr, 0}};
    at_object_data_lock = lock_new(&args);
    at_vector_t* v = nullptr;
    auto* cleanup = static_cast<object_manager_cleanup_t*>(at_calloc(sizeof(object_manager_cleanup_t), nullptr));
    at_string_t key = {const_cast<char*>(OBJMGR_DATA_OBJS_KEY), sizeof OBJMGR_DATA_OBJS_KEY - 1};
    if (at_object_data_lock && cleanup && at_vector_new(&v) == AT_OK) {
        cleanup->cleanup = at_ms_dhash_fini;
        if (object_manager_register(&key, v, cleanup) == AT_OK)
            return AT_OK;
    }
    at_vector_fini(v, 0);
    at_free(cleanup);
    lock_delete(at_object_data_lock);
    at_object_data_lock = nullptr;
    return fail(300, ZELKAT_ERR_NOMEM, "Unable to alloc data object hash");
}

void at_ms_dataobj_free(at_ms_dataobj_t* obj)
{
    if (!obj)
        return;
    if (obj->cred_mgr) {
        // A manager whose initialisation failed early may have no method table yet, so finalize is
        // called only when there is one.
        if (obj->cred_mgr->method)
            obj->cred_mgr->method->finalize(obj->cred_mgr);
        at_free(obj->cred_mgr);
    }
    if (obj->admin_ctx)
        atadmin_fini(&obj->admin_ctx);
    // The manager and the admin context were both built on local_config, so it is released after
    // them.
    atconfig_localconfig_cleanup(obj->local_config);
    at_strfini(&obj->data_dir);
    at_free(obj);
}

// Builds the object without holding the lock, then looks again under it before registering. If
// another thread registered the same profile meanwhile, the new object is freed and *out gets the
// registered one. On failure *out is left untouched.
int at_ms_dataobj_init(at_ms_dataobj_t** out, const at_string_t* profile_dir, atconfig_t* global)
{
    auto* obj = static_cast<at_ms_dataobj_t*>(at_calloc(sizeof(at_ms_dataobj_t), nullptr));
    if (!obj || at_strcpy(&obj->data_dir, profile_dir) != AT_OK) {
        at_free(obj);
        return fail(302, ZELKAT_ERR_NOMEM, "Unable to allocate data object");
    }
    int rc = AT_OK;
    // Each step needs the one before it, so the chain stops at the first failure and leaves rc
    // set. The partly built object is freed further down, which works because at_ms_dataobj_free
    // copes with missing members.
    if (!(obj->local_config = atconfig_create_local_config(&obj->data_dir))) {
        rc = fail(302, ZELKAT_ERR_NOMEM, "Unable to create local config ctx");
    } else if (!(obj->cred_mgr = static_cast<zelkat_credmgr_t*>(at_calloc(sizeof(zelkat_credmgr_t), nullptr)))) {
        rc = fail(302, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_credmgr_t");
    } else if ((rc = zelkat_credmgr_t_initialize(obj->cred_mgr, obj->local_config, global)) != AT_OK) {
        fail(302, rc, "zelkat_credmgr_t initialize failed");
    } else {
        // Only a lack of memory is fatal here. With any other failure the profile is still usable
        // and simply has no admin context.
        int admin = atadmin_new(&obj->admin_ctx, obj->local_config);
        if (admin == ADM_NO_MEMORY)
            rc = fail(302, ZELKAT_ERR_NOMEM, "Unable to allocate broker admin context");
        else if (admin != 0)
            obj->admin_ctx = nullptr;
        ERR_clear_error();   // a non-broker profile is no failure
    }
    obj->ref_count = 1;
    at_vector_t* v = nullptr;
    if (rc == AT_OK)
        rc = registry(&v);
    if (rc == AT_OK && (!at_object_data_lock || ZELKAT_WLOCK(at_object_data_lock) != AT_OK))
        rc = ZELKAT_ERR_LOCK;
    if (rc != AT_OK) {
        at_ms_dataobj_free(obj);
        return rc;
    }
    int i = find_index(v, &obj->data_dir);
    at_ms_dataobj_t* result = obj;
    if (i >= 0)
        result = static_cast<at_ms_dataobj_t*>(at_vector_get(v, i));
    else if (at_vector_push(v, obj) != AT_OK)
        rc = ZELKAT_ERR_NOMEM;
    ZELKAT_RELEASE(at_object_data_lock);
    // The new object is dropped when another was already registered or the push failed; otherwise
    // the registry now holds it.
    if (result != obj || rc != AT_OK)
        at_ms_dataobj_free(obj);
    if (rc == AT_OK)
        *out = result;
    return rc;
}

// Takes no reference: ref_count is unchanged. An unknown directory gives ZELKAT_ERR_NOTFOUND with
// *out null, while a registry or lock failure returns before *out is written.
int at_ms_dataobj_search(const at_string_t* profile_dir, at_ms_dataobj_t** out)
{
    at_vector_t* v = nullptr;
    int rc = registry(&v);
    if (rc != AT_OK)
        return rc;
    if (!at_object_data_lock || ZELKAT_WLOCK(at_object_data_lock) != AT_OK)
        return ZELKAT_ERR_LOCK;
    int i = find_index(v, profile_dir);
    *out = i >= 0 ? static_cast<at_ms_dataobj_t*>(at_vector_get(v, i)) : nullptr;
    ZELKAT_RELEASE(at_object_data_lock);
    return i >= 0 ? AT_OK : ZELKAT_ERR_NOTFOUND;
}

// With a null profile_dir the first registered object is used. An empty registry then gives AT_OK
// with *out null, whereas a named but unregistered directory gives ZELKAT_ERR_NOTFOUND.
int at_ms_get_athandle(zelkat_handle_t* out, const char* profile_dir)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    at_ms_dataobj_t* obj = nullptr;
    int rc;
    if (profile_dir) {
        at_string_t dir = {const_cast<char*>(profile_dir), static_cast<unsigned>(strlen(profile_dir))};
        rc = at_ms_dataobj_search(&dir, &obj);
    } else {
        at_vector_t* v = nullptr;
        rc = registry(&v);
        if (rc == AT_OK && at_vector_size(v) > 0)
            obj = static_cast<at_ms_dataobj_t*>(at_vector_get(v, 0));
    }
    if (rc != AT_OK || !obj)
        return rc;
    if (!at_object_data_lock || ZELKAT_WLOCK(at_object_data_lock) != AT_OK) {
        yublog_msg(1, "Cannot lock");
        return ZELKAT_ERR_LOCK;
    }
    *out = obj->owner;
    ++obj->ref_count;
    ZELKAT_RELEASE(at_object_data_lock);
    return AT_OK;
}

// Drops one reference and may take the data object out of the registry, but does not free it;
// *removed tells the caller when it has left. The result is the remaining count, or 0 when force
// is set.
int at_ms_athandle_fini(at_client_handle_t* h, int force, int* removed)
{
    *removed = 0;
    if (!h || !h->dataobj)
        return 0;
    at_ms_dataobj_t* obj = h->dataobj;
    if (!at_object_data_lock || ZELKAT_WLOCK(at_object_data_lock) != AT_OK) {
        yublog_msg(1, "Cannot lock");
        return obj->ref_count - 1;
    }
    if (h->shared_dataobj)
        h->shared_dataobj->owner = nullptr;
    int count = --obj->ref_count;
    // Even with force, an object leaves the registry only if this handle owns it and it is not the
    // handle's shared object, which other handles may also be using.
    if ((count <= 0 || force) && obj != h->shared_dataobj && obj->owner == h) {
        at_vector_t* v = nullptr;
        if (registry(&v) == AT_OK) {
            int i = -1;
            // Searches by pointer and not by directory, so exactly this object is removed.
            for (int k = 0; k < at_vector_size(v); ++k)
                if (at_vector_get(v, k) == obj)
                    i = k;
            if (i >= 0) {
                at_vector_remove(v, i);
                *removed = 1;
            } else {
                yublog_msg(1, "(%s,%d) data object not registered", __FILE__, __LINE__);
            }
        }
    }
    ZELKAT_RELEASE(at_object_data_lock);
    return force ? 0 : count;
}

// Returns the default profile's object, cached in the handle after the first success. A failed
// attempt caches null, so the next call tries again. Without a handle it works the same but caches
// nothing.
at_ms_dataobj_t* at_client_get_shared_context(at_client_handle_t* h)
{
    if (h && h->shared_dataobj)
        return h->shared_dataobj;
    at_string_t dir = {nullptr, 0};
    at_ms_dataobj_t* obj = nullptr;
    if (atconfig_get_profile_dir(nullptr, &dir) == AT_OK) {
        // Another thread may register the profile between this miss and the init below;
        // at_ms_dataobj_init checks again under the lock and returns that object.
        if (at_ms_dataobj_search(&dir, &obj) != AT_OK) {
            obj = nullptr;
            if (at_ms_dataobj_init(&obj, &dir, h ? h->global_config : nullptr) != AT_OK)
                obj = nullptr;
        }
    }
    at_strfini(&dir);
    // Failure is reported by the null result alone. This also removes entries that were queued
    // before the call.
    ERR_clear_error();
    if (h)
        h->shared_dataobj = obj;
    return obj;
}

} // extern "C"
