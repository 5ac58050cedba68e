// The six stubs that load, initialise or release the library themselves.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "atloader.h"
#include "atloader_debug.h"

#define ATL_SRC "zelkat_special_stubs.cpp"

using namespace atloader;

namespace {

// Positions in the function list. zelkatGetSymbol does not compare the name when a slot is filled,
// so a wrong number here would call another function through the wrong signature.
constexpr unsigned kIndexInit = 0;
constexpr unsigned kIndexTerminate = 1;
constexpr unsigned kIndexRegOpen = 78;
constexpr unsigned kIndexRegClose = 79;
constexpr unsigned kIndexSetLogAttribs = 126;
constexpr unsigned kIndexInitEx = 170;

const char* nonempty(const char* s)
{
    return (s && *s) ? s : nullptr;
}

// The first initialisation that brings a home directory fixes it until the
// table is emptied.
void remember_home_dir(const zelkat_profile_t* profile)
{
    if (g_yub_home_dir)
        return;
    // The record goes before the environment. The text is copied because the table may outlive the
    // caller's record.
    const char* home = profile ? nonempty(profile->yub_home_dir) : nullptr;
    if (!home)
        home = nonempty(secure_getenv("YUB_HOME_DIR"));
    if (home)
        g_yub_home_dir = strdup(home);
}

typedef int (*init_ex_fn)(zelkat_version_t*, zelkat_handle_t*, zelkat_profile_t*, int, int, int);
typedef int (*init_fn)(zelkat_version_t*, zelkat_handle_t*);
typedef int (*terminate_fn)(zelkat_handle_t);

// Prefers zelkAtInitEx and falls back to zelkAtInit when the library lacks it; the fallback passes
// on neither directories nor flags. The caller holds the write lock and has loaded the library.
int initialise(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* dirs, int flags, int w1,
               int w2)
{
    if (void* fn = zelkatGetSymbol(kIndexInitEx, "zelkAtInitEx")) {
        ATL_TRACE(4, "Calling %s\n", "zelkAtInitEx");
        call_begin();
        CallScope scope;
        return reinterpret_cast<init_ex_fn>(fn)(version, handle, dirs, flags, w1, w2);
    }
    if (void* fn = zelkatGetSymbol(kIndexInit, "zelkAtInit")) {
        ATL_TRACE(4, "Calling %s\n", "zelkAtInit");
        call_begin();
        CallScope scope;
        return reinterpret_cast<init_fn>(fn)(version, handle);
    }
    return ZELKAT_E_NOT_FOUND;
}

}  // namespace

namespace atloader {

// Load and initialisation happen under one write lock, so no other thread can look up a function
// in between. Success leaves one load counted, to be given back by zelkAtTerminate.
int zelkAtInit_S(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags, int w1,
                 int w2)
{
    if (!once_init())
        return ZELKAT_E_NOT_FOUND;
    mon_write_lock(&api_mon);
    ATL_TRACE(1, "%s(%d) AtInit version {%d,%d}\n", ATL_SRC, __LINE__,
              version ? static_cast<int>(version->major) : 0, version ? static_cast<int>(version->minor) : 0);
    remember_home_dir(profile);
    // A copy, because first_load may write the home directory into the record it is given and the
    // caller's own must stay unchanged.
    zelkat_profile_t dirs = {g_yub_home_dir, profile ? profile->yub_data_dir : nullptr,
                             profile ? profile->yub_catalog_dir : nullptr, profile ? profile->yub_use_libpath : nullptr};
    int rc = zelkatLibraryLoad(version, &dirs);
    if (rc != 0) {
        ATL_TRACE(1, "%s(%d) zelkAtInit(S): load failed %d\n", ATL_SRC, __LINE__, rc);
    } else {
        rc = initialise(version, handle, &dirs, flags, w1, w2);
        if (rc != 0) {
            int saved = errno;
            // Gives back the load just counted, so a failed initialisation does not keep the
            // library. errno is saved around it because the unload and the trace may change it.
            zelkatLibraryUnload();
            ATL_TRACE(1, "%s(%d) zelkAtInit(S): initialize failed %d\n", ATL_SRC, __LINE__, rc);
            errno = saved;
        }
    }
    mon_release(&api_mon);
    return rc;
}

}  // namespace atloader

extern "C" int zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags,
                            int reserved1, int reserved2)
{
    return zelkAtInit_S(version, handle, profile, flags, reserved1, reserved2);
}

extern "C" int zelkAtInit(zelkat_version_t* version, zelkat_handle_t* handle)
{
    // Takes the same path as zelkAtInitEx, so the library's extended entry is used here too when
    // it has one.
    return zelkAtInit_S(version, handle, nullptr, 0, 0, 0);
}

extern "C" int zelkAtTerminate(zelkat_handle_t handle)
{
    // A null handle owns no load, so it must not lower the count.
    if (!handle)
        return 0;
    if (!once_init())
        return ZELKAT_E_NOT_FOUND;
    mon_write_lock(&api_mon);
    void* fn = api_dll_h ? zelkatGetSymbol(kIndexTerminate, "zelkAtTerminate") : nullptr;
    if (!fn) {
        mon_release(&api_mon);
        return ZELKAT_E_NOT_FOUND;
    }
    ATL_TRACE(4, "Calling %s\n", "zelkAtTerminate");
    int rc;
    int saved;
    {
        // The inner block ends the count before zelkatLibraryUnload runs. If this call were still
        // counted, the unload would see a running call and be put off.
        call_begin();
        CallScope scope;
        rc = reinterpret_cast<terminate_fn>(fn)(handle);
        saved = errno;
    }
    if (rc != 0)
        ATL_TRACE(1, "%s(%d) zelkAtTerminate(S): uninitialize failed %d\n", ATL_SRC, __LINE__, rc);
    // The load is given back whatever the library answered; its error is traced, and the caller
    // gets 0.
    zelkatLibraryUnload();
    mon_release(&api_mon);
    errno = saved;
    return 0;
}

// Loads without initialising. The load counted here keeps the library in place while the handle is
// in use, and _JOQRegClose gives it back.
extern "C" int _JOQRegOpen(const char* path, int mode, JOQRegHandle* reg)
{
    if (!once_init())
        return ZELKAT_E_NOT_FOUND;
    mon_write_lock(&api_mon);
    int rc = zelkatLibraryLoad(nullptr, nullptr);
    if (rc != 0) {
        ATL_TRACE(1, "%s(%d) _JOQRegOpen: load failed %d\n", ATL_SRC, __LINE__, rc);
        mon_release(&api_mon);
        return rc;
    }
    void* fn = zelkatGetSymbol(kIndexRegOpen, "_JOQRegOpen");
    // Counted before the lock is released, so another thread's unload cannot remove the library
    // ahead of the call below. The CallScope further down ends this count.
    if (fn)
        call_begin();
    mon_release(&api_mon);
    if (!fn)
        return ZELKAT_E_NOT_FOUND;
    CallScope scope;
    return reinterpret_cast<int (*)(const char*, int, JOQRegHandle*)>(fn)(path, mode, reg);
}

// The library is called outside the monitor, and the write lock is then taken again to give back
// the load from _JOQRegOpen.
extern "C" int _JOQRegClose(JOQRegHandle reg)
{
    if (!once_init())
        return ZELKAT_E_NOT_FOUND;
    mon_write_lock(&api_mon);
    void* fn = api_dll_h ? zelkatGetSymbol(kIndexRegClose, "_JOQRegClose") : nullptr;
    if (fn)
        call_begin();
    mon_release(&api_mon);
    if (!fn)
        return ZELKAT_E_NOT_FOUND;
    int rc;
    int saved;
    {
        // Closed before the unload for the same reason as in zelkAtTerminate: a call still counted
        // would defer it.
        CallScope scope;
        rc = reinterpret_cast<int (*)(JOQRegHandle)>(fn)(reg);
        saved = errno;
    }
    mon_write_lock(&api_mon);
    zelkatLibraryUnload();
    mon_release(&api_mon);
    errno = saved;
    return rc;
}

extern "C" int zelkAtSetLogAttribs(zelkat_handle_t handle, zelkat_log_attr_t* attrs, int count,
                                   zelkat_log_callback_t callback)
{
    zelkat_handle_t own = nullptr;
    // Initialises here rather than through STUB_AUTOINIT because stub_enter drops the handle it
    // gets, and this function needs it for the call and for zelkAtTerminate.
    if (static_load_count.load(std::memory_order_relaxed) == 0)
        zelkAtInit_S(nullptr, &own, nullptr, 0, 0, 0);
    void* fn = stub_enter(kIndexSetLogAttribs, "zelkAtSetLogAttribs", 0);
    if (!fn) {
        // Without a caller's handle nobody else could end this initialisation, so it is ended
        // before the error is returned.
        if (!handle && own)
            zelkAtTerminate(own);
        return ZELKAT_E_NOT_FOUND;
    }
    ATL_TRACE(4, "Calling  %s \n", "zelkAtSetLogAttribs");
    // A call without a handle uses the one its own initialisation made, and
    // gives that initialisation back afterwards.
    bool use_own = !handle && own;
    int rc;
    int saved;
    {
        CallScope scope;
        rc = reinterpret_cast<int (*)(zelkat_handle_t, zelkat_log_attr_t*, int, zelkat_log_callback_t)>(fn)(
            use_own ? own : handle, attrs, count, callback);
        saved = errno;
    }
    // Runs after the scope has ended, so that if this was the only load and no other call is
    // running, the library is unloaded at once.
    if (use_own)
        zelkAtTerminate(own);
    // zelkAtTerminate sets errno itself, so the value from the log call is put back last.
    errno = saved;
    return rc;
}
