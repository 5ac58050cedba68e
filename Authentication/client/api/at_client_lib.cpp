// Start and stop of the library inside a process, and the exports that need
// no handle. libssl and libcrypto stay mapped after this library is unloaded:
// whatever is registered in them is taken back at the stop, or by the
// destructor below when a started copy is unmapped without its stop.
#include "at_client_handle.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "at_cert.h"
#include "at_error.h"
#include "at_log.h"
#include "at_memory.h"
#include "at_plugin_frame.h"
#include "at_trace.h"
#include "at_utils.h"
#include "object_manager.h"
#include "sslctxmgr.h"
#include "sslsess.h"

namespace {

pthread_once_t once_ctrl = PTHREAD_ONCE_INIT;
zelkat_lock_t* lcl_lock = nullptr;
int lib_init_count = 0;

// At process exit the SSL library stops itself after the exit handlers
// registered after its own; this one tells the destructor not to touch it.
// An unload runs the destructor before this handler.
bool process_exiting = false;

void mark_exiting()
{
    process_exiting = true;
}

void lib_lock_init()
{
    if (lcl_lock)
        return;
    zelkat_lock_args_t args = {ZELKAT_LOCK_THREAD_KIND, 0, {nullptr, 0}, {nullptr, 0}};
    lcl_lock = lock_new(&args);
}

// Reason texts of the general codes, loaded under the library numbers our
// error entries use. A reason the SSL library already names is left alone.
const int kErrLibs[] = {1, 7, 8, 11, 13, 14};
const int kNumLibs = sizeof kErrLibs / sizeof kErrLibs[0];
ERR_STRING_DATA* err_tables[kNumLibs];
bool exdata_registered = false;

void load_error_strings()
{
    for (int i = 0; i < kNumLibs; ++i) {
        ERR_STRING_DATA* table = static_cast<ERR_STRING_DATA*>(calloc(0x81, sizeof(ERR_STRING_DATA)));
        if (!table)
            return;
        int n = 0;
        for (int code = 0x6001; code <= 0x6080; ++code) {
            const char* text = zelkat_status_text(code);
            if (!*text || ERR_reason_error_string(ERR_PACK(kErrLibs[i], 0, code)))
                continue;
            table[n].error = ERR_PACK(0, 0, code);
            table[n].string = text;
            ++n;
        }
        ERR_load_strings(kErrLibs[i], table);
        err_tables[i] = table;
    }
}

void unload_error_strings()
{
    for (int i = 0; i < kNumLibs; ++i) {
        if (!err_tables[i])
            continue;
        ERR_unload_strings(kErrLibs[i], err_tables[i]);
        free(err_tables[i]);
        err_tables[i] = nullptr;
    }
}

void free_exdata_indexes()
{
    if (!exdata_registered)
        return;
    const int classes[] = {CRYPTO_EX_INDEX_SSL, CRYPTO_EX_INDEX_SSL_CTX, CRYPTO_EX_INDEX_SSL_SESSION};
    for (int i = 0; i < 3; ++i) {
        int idx = sslutl_get_at_data_index(i + 1);
        if (idx >= 0)
            CRYPTO_free_ex_index(classes[i], idx);
    }
    exdata_registered = false;
}

// The pool is seeded from predictable values only: they add no entropy.
void seed_random_pool()
{
    unsigned int block[256];
    memset(block, 0, sizeof block);
    unsigned pid = static_cast<unsigned>(getpid());
    for (unsigned& w : block)
        w ^= pid;
    char user[128] = {0};
    if (utils_get_effective_user_name(user, sizeof user) == 0) {
        for (size_t c = 0; c < 127 && user[c]; ++c)
            for (unsigned& w : block)
                w ^= static_cast<unsigned>(static_cast<int>(static_cast<signed char>(user[c])));
    }
    unsigned now = static_cast<unsigned>(time(nullptr));
    for (unsigned& w : block)
        w ^= now;
    RAND_add(block, sizeof block, 0.0);
}

int start_fail(int func, int status, const char* text)
{
    at_error_put(AT_ERRLIB_LIBRARY, func, status, __FILE__, __LINE__, text);
    return status;
}

int library_init_internal()
{
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr))
        return start_fail(802, ZELKAT_ERR_SSLINIT, "library_init_internal");
    atexit(mark_exiting);
    int rc = sslutl_get_at_data_index(0);
    exdata_registered = true;
    if (rc != 0)
        return rc;
    LOGINIT();
    if ((rc = object_manager_initialize()) != AT_OK)
        return rc;
    if ((rc = at_ms_dhash_init()) != AT_OK)
        return rc;
    if ((rc = register_OIDs()) != AT_OK)
        return start_fail(802, ZELKAT_ERR_OID, "library_init_internal");
    signal(SIGPIPE, SIG_IGN);
    seed_random_pool();
    load_error_strings();
    setup_plugins_lock();
    return AT_OK;
}

int library_fini_internal()
{
    int rc = unregister_OIDs();
    if (rc != AT_OK)
        return rc;
    if ((rc = object_manager_finalize()) != AT_OK)
        return rc;
    unload_plugins_dlls();
    free_exdata_indexes();
    unload_error_strings();
    sslsess_drop_ticket_ciphers();
    ERR_clear_error();
    LOGFINI();
    return AT_OK;
}

// A started copy unmapped without its stop (a failed Init, then the last
// unload) must not leave texts or slots of its own behind in libcrypto.
__attribute__((destructor)) void undo_registrations()
{
    if (process_exiting)
        return;
    free_exdata_indexes();
    unload_error_strings();
    sslsess_drop_ticket_ciphers();
}

} // namespace

extern "C" {

AT_API_EXPORT int library_init(void)
{
    pthread_once(&once_ctrl, lib_lock_init);
    if (!lcl_lock)
        return ZELKAT_ERR_LOCK;
    ZELKAT_WLOCK(lcl_lock);
    int rc = AT_OK;
    if (lib_init_count > 0) {
        ++lib_init_count;
    } else if ((rc = library_init_internal()) == AT_OK) {
        lib_init_count = 1;
    }
    ZELKAT_RELEASE(lcl_lock);
    return rc;
}

AT_API_EXPORT int library_fini(void* force)
{
    pthread_once(&once_ctrl, lib_lock_init);
    if (!lcl_lock)
        return ZELKAT_ERR_LOCK;
    ZELKAT_WLOCK(lcl_lock);
    --lib_init_count;
    int rc = AT_OK;
    if (force) {
        rc = library_fini_internal();
    } else if (lib_init_count <= 0) {
        rc = library_fini_internal();
        if (rc != AT_OK) {
            ZELKAT_RELEASE(lcl_lock);
            return rc;
        }
    } else {
        ZELKAT_RELEASE(lcl_lock);
        return AT_OK;
    }
    ZELKAT_RELEASE(lcl_lock);
    lock_delete(lcl_lock);
    lcl_lock = nullptr;
    lib_init_count = 0;
    return rc;
}

int at_fips_mode_on(void)
{
    return EVP_default_properties_is_fips_enabled(nullptr) && OSSL_PROVIDER_available(nullptr, "fips");
}

// The FIPS property is enabled only once the provider has shown it can serve
// a fetch: without it every later fetch would fail.
void at_fips_mode_require(void)
{
    if (at_fips_mode_on())
        return;
    OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
    OSSL_PROVIDER* base = fips ? OSSL_PROVIDER_load(nullptr, "base") : nullptr;
    EVP_MD* md = base ? EVP_MD_fetch(nullptr, "SHA256", "fips=yes") : nullptr;
    if (md && EVP_default_properties_enable_fips(nullptr, 1)) {
        EVP_MD_free(md);
        return;
    }
    EVP_MD_free(md);
    ERR_print_errors_fp(stderr);
    fputs("*** Exiting since fips mode failed***\n", stderr);
    fflush(stderr);
    exit(1);
}

AT_API_EXPORT zelkat_error_t zelkAtRemoveThreadState(void)
{
    OPENSSL_thread_stop();
    return AT_OK;
}

AT_API_EXPORT void* zelkAtAlloc(size_t size)
{
    return at_alloc(size);
}

AT_API_EXPORT void* zelkAtRealloc(void* block, size_t size)
{
    return at_realloc(block, size);
}

AT_API_EXPORT void* zelkAtChainAlloc(void* parent, size_t size)
{
    return at_chain_alloc(parent, size);
}

AT_API_EXPORT zelkat_error_t zelkAtLinkMemory(void* parent, void* block)
{
    return at_link_memory(parent, block);
}

AT_API_EXPORT zelkat_error_t zelkAtUnlinkMemory(void* block)
{
    return at_unlink_memory(block);
}

AT_API_EXPORT int zelkAtFree(void* block)
{
    if (block)
        at_free(block);
    return AT_OK;
}

} // extern "C"
