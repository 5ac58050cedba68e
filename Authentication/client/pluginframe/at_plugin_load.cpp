// Plug-in objects by domain type. Three types are served by plug-in
// libraries, opened from the library's own lib directory once per process
// and kept until the library stops; every other type, and a type whose
// plug-in cannot be placed, opened or initialised, gets the generic object.
// A failed load is not remembered, so a later request tries again.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "at_lock.h"
#include "at_log.h"
#include "at_os_path.h"
#include "at_plugin_frame.h"
#include "at_plugin_frame_internal.h"
#include "at_status.h"
#include "at_trace.h"
#include "zelkat_install_path.h"

// The handle layer lies above this one; until it is part of the library
// every handle uses the environment's directories. Hidden, so that a
// function of the same name in the loading program is never taken instead.
extern "C" __attribute__((weak, visibility("hidden"))) zelkat_profile_t* at_ms_get_atdirs(void* handle);

namespace {

struct PluginType {
    const char* domaintype;
    const char* base;
};

// Compared exactly: "PAM" is not "pam".
const PluginType kPluginTypes[] = {
    {"localhost", "hostpass"},
    {"pam", "pamgate"},
    {"gssapi", "gssgate"},   // not delivered; always the generic object
};
const int kMaxPlugins = sizeof kPluginTypes / sizeof kPluginTypes[0];

#if defined(ZELKAT_SINGLE_THREADED)
const char* const kBuildSuffix = "";
#else
const char* const kBuildSuffix = "_t";
#endif

const char* const kPluginDirTemplate = "/opt/ZELKat/lib//";
const size_t kPathSize = 2048;

struct LoadedPlugin {
    const char* base;
    void* library;
};

// The loaded-plug-in list in load order, guarded by g_lock.
LoadedPlugin g_loaded[kMaxPlugins];
int g_count;
zelkat_lock_t* g_lock;
pthread_mutex_t g_lock_setup = PTHREAD_MUTEX_INITIALIZER;

const char* base_name_of(const char* domaintype)
{
    if (!domaintype)
        return nullptr;
    for (const PluginType& t : kPluginTypes)
        if (strcmp(t.domaintype, domaintype) == 0)
            return t.base;
    return nullptr;
}

// The lock is made at library start; a request before it makes it here.
zelkat_lock_t* plugins_lock()
{
    pthread_mutex_lock(&g_lock_setup);
    if (!g_lock) {
        zelkat_lock_args_t args = {};
        args.kind = ZELKAT_LOCK_THREAD_KIND;
        g_lock = lock_new(&args);
    }
    zelkat_lock_t* lock = g_lock;
    pthread_mutex_unlock(&g_lock_setup);
    return lock;
}

void* find_loaded(const char* base)
{
    for (int i = 0; i < g_count; ++i)
        if (strcmp(g_loaded[i].base, base) == 0)
            return g_loaded[i].library;
    return nullptr;
}

const char* dl_error_text()
{
    const char* text = dlerror();
    return text ? text : "";
}

// Opens and initialises the plug-in library; NULL when it cannot be used.
void* open_plugin(const char* base, void* handle)
{
    char file[128];
    snprintf(file, sizeof file, "%s%s%s%s%s", kPluginDirTemplate, "lib", base, kBuildSuffix, ".so");
    char path[kPathSize];
    int status = 0;
    zelkat_profile_t* dirs = at_ms_get_atdirs ? at_ms_get_atdirs(handle) : nullptr;
    if (!zelkat_rmm_method_make_path_ex(0, file, dirs, sizeof path, path, &status)) {
        zelkAtLogMessage(handle, 1, "make_path error: %d", status);
        return nullptr;
    }
    yublog_msg(3, "got path: %s", path);
    // Code that root runs must be as safe from other users as root's own.
    if (!atloader::trusted_for_root(path)) {
        zelkAtLogMessage(handle, 1, "Failed to open %s; err (%s)", path, "not owned by root or writable by others");
        return nullptr;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        zelkAtLogMessage(handle, 1, "Failed to open %s; err (%s)", path, dl_error_text());
        return nullptr;
    }
    auto init = reinterpret_cast<initialize_plugin_lib_fn>(dlsym(library, AT_PLUGIN_INITIALIZE));
    if (init && init(0, 0, 0) != 0) {
        dlclose(library);
        return nullptr;
    }
    return library;
}

// The loaded library for the base name, loading it when needed.
void* plugin_library(const char* base, void* handle)
{
    zelkat_lock_t* lock = plugins_lock();
    if (!lock || ZELKAT_WLOCK(lock) != AT_OK)
        return nullptr;
    void* library = find_loaded(base);
    if (!library && (library = open_plugin(base, handle)) != nullptr && g_count < kMaxPlugins)
        g_loaded[g_count++] = {base, library};
    ZELKAT_RELEASE(lock);
    return library;
}

} // namespace

extern "C" {

authenticate_t* get_authenticate_t(const char* domaintype, void* handle)
{
    authenticate_t* auth;
    const char* base = base_name_of(domaintype);
    void* library = base ? plugin_library(base, handle) : nullptr;
    if (library) {
        auto make = reinterpret_cast<get_authentication_fn>(dlsym(library, AT_PLUGIN_GET_AUTHENTICATION));
        if (!make)
            return nullptr;
        auth = make(handle);
    } else {
        auth = get_authentication(handle);
    }
    if (auth)
        auth_initialize(auth, 0);
    return auth;
}

int setup_plugins_lock(void)
{
    return plugins_lock() ? AT_OK : ZELKAT_ERR_LOCK;
}

int unload_plugins_dlls(void)
{
    pthread_mutex_lock(&g_lock_setup);
    zelkat_lock_t* lock = g_lock;
    g_lock = nullptr;
    pthread_mutex_unlock(&g_lock_setup);
    if (lock)
        ZELKAT_WLOCK(lock);
    for (int i = 0; i < g_count; ++i) {
        auto terminate = reinterpret_cast<terminate_plugin_lib_fn>(dlsym(g_loaded[i].library, AT_PLUGIN_TERMINATE));
        if (terminate)
            terminate();
        dlclose(g_loaded[i].library);
        g_loaded[i] = {nullptr, nullptr};
    }
    g_count = 0;
    if (lock) {
        ZELKAT_RELEASE(lock);
        lock_delete(lock);
    }
    return AT_OK;
}

} // extern "C"
