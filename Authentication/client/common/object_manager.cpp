/*
 * Keeps a process-wide list of objects under text keys, so that separate parts of the library can
 * share them. Initialisation creates the list and its lock; register, search and unregister then
 * work on the list between enter and leave. The key is copied into the entry, while the object
 * stays a bare pointer that search hands out without counting its users. Finalisation runs the
 * remaining clean-ups and drops the lock, after which the calls that use enter get
 * ZELKAT_ERR_STATE until the registry is initialised anew.
 */
#include "object_manager.h"

#include "at_lock.h"
#include "at_memory.h"
#include "at_status.h"
#include "at_vector.h"

#include <string.h>

namespace {

// Freeing the entry also frees the key and its text, which are chained to it; object and cleanup
// are separate and need handling of their own.
struct Entry {
    at_string_t* key;     // chained to the entry
    void* object;
    object_manager_cleanup_t* cleanup;
};

// Both exist only between initialisation and finalisation.
at_vector_t* g_entries = nullptr;
zelkat_lock_t* g_lock = nullptr;

int compare_entries(const void* const* a, const void* const* b)
{
    return at_strcmp(static_cast<const Entry*>(*a)->key, static_cast<const Entry*>(*b)->key);
}

// Takes the registry lock; on success the caller must release it.
int enter(void)
{
    if (!g_lock || !g_entries)
        return ZELKAT_ERR_STATE;
    return ZELKAT_WLOCK(g_lock) == AT_OK ? AT_OK : ZELKAT_ERR_LOCK;
}

void leave(void)
{
    ZELKAT_RELEASE(g_lock);
}

int find_from_last(const at_string_t* key)
{
    for (int i = at_vector_size(g_entries) - 1; i >= 0; --i) {
        Entry* e = static_cast<Entry*>(at_vector_get(g_entries, i));
        if (at_strcmp(e->key, key) == 0)
            return i;
    }
    return -1;
}

bool valid_key(const at_string_t* key)
{
    return key && key->data && key->length > 0;
}

} // namespace

extern "C" {

int object_manager_initialize(void)
{
    // A repeated call succeeds without being counted, so a single finalisation undoes them
    // together.
    if (g_entries)
        return AT_OK;
    if (at_vector_new(&g_entries) != AT_OK)
        return ZELKAT_ERR_NOMEM;
    zelkat_lock_args_t args{ZELKAT_LOCK_THREAD_KIND, 0, {nullptr, 0}, {nullptr, 0}};
    g_lock = lock_new(&args);
    if (!g_lock) {
        // The test at the top looks at g_entries alone: a list left behind here would make the
        // next call report success without a lock.
        at_vector_fini(g_entries, 0);
        g_entries = nullptr;
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int object_manager_register(const at_string_t* key, void* object, object_manager_cleanup_t* cleanup)
{
    if (!valid_key(key) || !object)
        return ZELKAT_ERR_INVALIDARG;
    int rc = enter();
    if (rc != AT_OK)
        return rc;
    // Lookup and insertion share one hold of the lock, so two threads cannot both add the same
    // key.
    Entry probe{const_cast<at_string_t*>(key), nullptr, nullptr};
    if (at_vector_find(g_entries, &probe, compare_entries) >= 0) {
        leave();
        return ZELKAT_ERR_EXISTS;
    }
    Entry* e = static_cast<Entry*>(at_calloc(sizeof(Entry), nullptr));
    at_string_t* k = e ? static_cast<at_string_t*>(at_calloc(sizeof(at_string_t), e)) : nullptr;
    char* text = k ? static_cast<char*>(at_chain_alloc(e, key->length + 1)) : nullptr;
    if (!text || at_vector_push(g_entries, e) != AT_OK) {
        at_free(e);   // the caller keeps its clean-up record
        leave();
        return ZELKAT_ERR_NOMEM;
    }
    // Copies the terminator as well: a key of length 9 moves 10 bytes, so key->data must have one
    // readable byte after its length.
    memcpy(text, key->data, key->length + 1);
    k->data = text;
    k->length = key->length;
    e->key = k;
    e->object = object;
    e->cleanup = cleanup;
    leave();
    return AT_OK;
}

int object_manager_search(const at_string_t* key, void** out)
{
    if (!valid_key(key) || !out)
        return ZELKAT_ERR_INVALIDARG;
    int rc = enter();
    if (rc != AT_OK)
        return rc;
    int i = find_from_last(key);
    Entry* e = i >= 0 ? static_cast<Entry*>(at_vector_get(g_entries, i)) : nullptr;
    rc = (e && e->object) ? AT_OK : ZELKAT_ERR_NOTFOUND;
    if (rc == AT_OK)
        *out = e->object;
    leave();
    return rc;
}

int object_manager_unregister(const at_string_t* key, void** object, object_manager_cleanup_t** cleanup)
{
    if (!valid_key(key))
        return ZELKAT_ERR_INVALIDARG;
    int rc = enter();
    if (rc != AT_OK)
        return rc;
    int i = find_from_last(key);
    if (i < 0) {
        leave();
        return ZELKAT_ERR_NOTFOUND;
    }
    Entry* e = static_cast<Entry*>(at_vector_remove(g_entries, i));
    if (object)
        *object = e->object;
    if (cleanup)
        *cleanup = e->cleanup;
    else
        at_free(e->cleanup);   // nobody takes it: do not leak it
    at_free(e);
    leave();
    return AT_OK;
}

int object_manager_finalize(void)
{
    int rc = enter();
    if (rc != AT_OK)
        return rc;
    // A clean-up may call the registry again on this thread (recursive lock).
    while (!at_vector_isempty(g_entries)) {
        // The entry leaves the list before its clean-up runs, so a search from inside the clean-up
        // no longer finds it. Taking the front gives registration order, and an object registered
        // by a clean-up is still reached by this loop.
        Entry* e = static_cast<Entry*>(at_vector_remove(g_entries, 0));
        if (e->cleanup && e->cleanup->cleanup)
            e->cleanup->cleanup(e->object, e->cleanup->user_data);
        at_free(e->cleanup);
        at_free(e);
    }
    at_vector_fini(g_entries, 0);
    g_entries = nullptr;
    // The local copy is needed to release the lock once the global pointer is cleared; leave()
    // would read null.
    zelkat_lock_t* l = g_lock;
    g_lock = nullptr;
    ZELKAT_RELEASE(l);
    lock_delete(l);
    return AT_OK;
}

} // extern "C"
