/*
 * Opens the entry library, asks its control entry to load or unload the authentication library,
 * and keeps that library's function addresses in a table. A stub comes in through stub_enter,
 * which initialises first if its flags ask for it and nothing is loaded, then looks up the address
 * under the read lock and counts the call before letting go. Loads and unloads change the same
 * state under the write lock, which their callers take. When the last load is given back while
 * counted calls still run, the unload waits for the last of them, or is dropped if a new load
 * comes first.
 */
#include "atloader.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "atloader_debug.h"
#include "zelkat_install_path.h"

#define ATL_SRC "atloader.cpp"

namespace atloader {

// ---- The function table, the version table and their check ---------------

SymtabEntry symtab[ZELKAT_API_COUNT + 1] = {
#define ZELKAT_FN(index, api, kind, result, name, params, args) {#name, {nullptr}},
#include "zelkat_functions.def"
#undef ZELKAT_FN
    {nullptr, {nullptr}},
};

namespace {

// The function list is expanded again with ZELKAT_FN picking out one column, so the checks below
// run on the same rows that fill symtab.
constexpr unsigned kIndexOf[] = {
#define ZELKAT_FN(index, api, kind, result, name, params, args) index,
#include "zelkat_functions.def"
#undef ZELKAT_FN
};
constexpr unsigned kApiOf[] = {
#define ZELKAT_FN(index, api, kind, result, name, params, args) api,
#include "zelkat_functions.def"
#undef ZELKAT_FN
};
// symtab is sized by the constant, not by the list: with 177 rows it would still compile and leave
// slot 177 without a name.
static_assert(sizeof(kIndexOf) / sizeof(kIndexOf[0]) == ZELKAT_API_COUNT, "the list holds 178 functions");

// A slot's position must equal its listed index, because stubs look functions up by that number.
// The API versions must not decrease either, so that one highest index per version covers its own
// functions and all those of earlier versions.
constexpr bool in_table_order()
{
    for (unsigned i = 0; i < ZELKAT_API_COUNT; ++i) {
        if (kIndexOf[i] != i || (i > 0 && kApiOf[i] < kApiOf[i - 1]))
            return false;
    }
    return true;
}
static_assert(in_table_order(), "indices run 0..177 and a later API version never precedes an earlier one");

// Keeps overwriting the match, so the last row of that version wins. A version without rows gives
// ~0u, which the assertion on the table below would reject.
constexpr unsigned last_index_of(unsigned api)
{
    unsigned last = ~0u;
    for (unsigned i = 0; i < ZELKAT_API_COUNT; ++i) {
        if (kApiOf[i] == api)
            last = i;
    }
    return last;
}

}  // namespace

// Each row pairs a version with the end of its range: 4.2 ends at 103, so loading it means slots
// 0..103, of which 101..103 are new since 4.1. select_api_version relies on the ascending order,
// since it takes the first and last rows as the limits.
const ApiRow static_apitab[8] = {
    {4, 1, last_index_of(41)}, {4, 2, last_index_of(42)}, {4, 3, last_index_of(43)}, {4, 4, last_index_of(44)},
    {5, 0, last_index_of(50)}, {5, 1, last_index_of(51)}, {6, 0, last_index_of(60)}, {6, 1, last_index_of(61)},
};
static_assert(last_index_of(41) == 100 && last_index_of(42) == 103 && last_index_of(43) == 111 &&
                  last_index_of(44) == 116 && last_index_of(50) == 130 && last_index_of(51) == 134 &&
                  last_index_of(60) == 175 && last_index_of(61) == 177,
              "the list agrees with the API-version table");

// ---- Load state ------------------------------------------------------------

std::atomic<unsigned> static_load_count{0};
// Set only once the symbols have been loaded, so non-null means the table can be used. It stays
// set while an unload is pending, although the load count is then already 0.
void* api_dll_h = nullptr;
// The last slot that a range load filled; further_load carries on from the one after it. Slots
// filled singly by zelkatGetSymbol do not move it.
unsigned static_loaded_api_index = 0;
// Heap copy made by strdup in remember_home_dir and freed by empty_table.
char* g_yub_home_dir = nullptr;
ApiMonitor api_mon;

namespace {

typedef int (*control_fn)(const char* command, void* argument);

control_fn autoloader = nullptr;
pthread_once_t api_once = PTHREAD_ONCE_INIT;
// pthread_once cannot pass a result back, so zelkatOnceInit leaves it here for once_init.
bool monitor_ready = false;

// Calls running in the library, and an "Unload" that waits for them.
std::atomic<int> calls_in_flight{0};
std::atomic<bool> unload_pending{false};

constexpr unsigned kToleratedIndex = 100;
const char kEntryTemplate[] = ZELKAT_ENTRY_LIBRARY;
constexpr size_t kPathSize = 2048;

// dlerror returns NULL when there is nothing to report and clears the error as it reads it, so
// this gives the text once per failure and never hands NULL to a %s.
const char* dl_error_text()
{
    const char* e = dlerror();
    return e ? e : "";
}

// The caller holds the write lock, which is why relaxed stores are enough. Dropping the home
// directory lets the next initialisation choose another one.
void empty_table()
{
    ATL_TRACE(1, "%s(%d) zelkatLibraryUnload: destroying the symbol table\n", ATL_SRC, __LINE__);
    api_dll_h = nullptr;
    for (unsigned i = 0; i < ZELKAT_API_COUNT; ++i)
        symtab[i].address.store(nullptr, std::memory_order_relaxed);
    free(g_yub_home_dir);
    g_yub_home_dir = nullptr;
}

// Must run before empty_table, which clears the handle passed here. The control entry stays known,
// so a later load does not open the entry library again.
void send_unload()
{
    ATL_TRACE(1, "%s(%d) zelkatLibraryUnload: unloading the API DLL\n", ATL_SRC, __LINE__);
    autoloader("Unload", api_dll_h);
}

// The entry library's control entry, opened once per process.
int open_entry_library(zelkat_profile_t* profile)
{
    char path[kPathSize];
    int status = 0;
    if (!make_install_path(0, kEntryTemplate, profile, sizeof path, path, &status)) {
        ATL_TRACE(1, "%s(%d) make_path(%s): %d\n", ATL_SRC, __LINE__, kEntryTemplate, status);
        return status;
    }
    ATL_TRACE(3, "%s(%d) zelkatLibraryLoad: loading %s\n", ATL_SRC, __LINE__, path);
    if (!trusted_for_root(path)) {
        ATL_TRACE(1, "%s(%d) dlopen(%s) failed: %s\n", ATL_SRC, __LINE__, path,
                  "not owned by root or writable by others");
        return ZELKAT_E_NOT_FOUND;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call; RTLD_GLOBAL
    // offers this library's symbols to libraries loaded after it.
    void* entry = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!entry) {
        ATL_TRACE(1, "%s(%d) dlopen(%s) failed: %s\n", ATL_SRC, __LINE__, path, dl_error_text());
        return ZELKAT_E_NOT_FOUND;
    }
    void* control = dlsym(entry, "zelkatLibraryControl");
    if (!control) {
        ATL_TRACE(1, "%s(%d) dlsym(%s) failed: %s\n", ATL_SRC, __LINE__, "zelkatLibraryControl", dl_error_text());
        return ZELKAT_E_NOT_FOUND;
    }
    autoloader = reinterpret_cast<control_fn>(control);
    return 0;
}

// "Load", "Load|home" or "Load|home|libdir"; NULL when there is no memory.
char* make_load_command(const zelkat_profile_t* profile)
{
    // NULL also stands for "no directory given"; first_load then sends the plain "Load".
    if (!profile || (!profile->yub_home_dir && !profile->yub_use_libpath))
        return nullptr;
    const char* home = profile->yub_home_dir ? profile->yub_home_dir : "";
    const char* lib = profile->yub_use_libpath;
    // With home "/h" and library directory "/l" this is 5 + 2 + 3 + 1 = 11 bytes for "Load|/h|/l"
    // and its terminator. Without a home the field stays empty, as in "Load||/l", so that the
    // library directory remains the third field.
    size_t size = strlen("Load|") + strlen(home) + (lib ? 1 + strlen(lib) : 0) + 1;
    char* command = static_cast<char*>(malloc(size));
    if (!command)
        return nullptr;
    strcpy(command, "Load|");
    strcat(command, home);
    if (lib) {
        strcat(command, "|");
        strcat(command, lib);
    }
    return command;
}

// A caller that named no version accepts an older library: if slot 131 is missing, loading stopped
// at 130, which is above 100, and the load counts as good. A caller that named a version needs its
// whole range.
bool tolerated(int rc, const zelkat_version_t* version)
{
    return rc == 0 || (rc == ZELKAT_E_NOT_FOUND && !version && static_loaded_api_index > kToleratedIndex);
}

int first_load(zelkat_version_t* version, zelkat_profile_t* profile, unsigned highest)
{
    // Fills in the remembered home directory, so the path lookup and the "Load" command use the
    // same one. This writes to the caller's record.
    if (profile && !profile->yub_home_dir)
        profile->yub_home_dir = g_yub_home_dir;
    if (!autoloader) {
        int rc = open_entry_library(profile);
        if (rc != 0)
            return rc;
    }
    if (version)
        ATL_TRACE(3, "%s(%d) zelkatLibraryLoad: Loading API version %d.%d\n", ATL_SRC, __LINE__,
                  static_cast<int>(version->major), static_cast<int>(version->minor));

    char* command = make_load_command(profile);
    void* handle = nullptr;
    ATL_TRACE(3, "%s(%d) zelkatLibraryLoad: calling autoloader 'Load'\n", ATL_SRC, __LINE__);
    int rc = autoloader(command ? command : "Load", &handle);
    free(command);
    // Success without a handle is turned into an error, since there would be nothing to resolve
    // symbols from.
    if (rc != 0 || !handle) {
        if (rc == 0)
            rc = ZELKAT_E_NOT_FOUND;
        ATL_TRACE(1, "%s(%d) autoloader 'Load' failed: %d\n", ATL_SRC, __LINE__, rc);
        if (handle)
            empty_table();
        return rc;
    }

    rc = zelkatLoadSymbols(handle, 0, highest);
    if (!tolerated(rc, version)) {
        empty_table();
        return rc;
    }
    // Handle and count are published last, so a failed load leaves both as they were for an empty
    // loader.
    api_dll_h = handle;
    static_load_count.store(1);
    return 0;
}

int further_load(zelkat_version_t* version, unsigned highest)
{
    if (static_loaded_api_index < highest) {
        int rc = zelkatLoadSymbols(api_dll_h, static_loaded_api_index + 1, highest);
        if (!tolerated(rc, version))
            return rc;
    }
    unsigned count = static_load_count.load() + 1;
    static_load_count.store(count);
    ATL_TRACE(2, "%s(%d) zelkatLibraryLoad: load count now %d\n", ATL_SRC, __LINE__, static_cast<int>(count));
    ATL_TRACE(2, "%s(%d) zelkatLibraryLoad: current symbol count %d\n", ATL_SRC, __LINE__,
              static_cast<int>(static_loaded_api_index));
    return 0;
}

void finish_deferred_unload()
{
    int saved = errno;
    mon_write_lock(&api_mon);
    // All three conditions are tested again under the write lock, because between the end of the
    // last call and this point another thread may have loaded again or started a call.
    if (unload_pending.load() && calls_in_flight.load() == 0 && static_load_count.load() == 0) {
        unload_pending.store(false);
        send_unload();
        empty_table();
    }
    mon_release(&api_mon);
    errno = saved;
}

}  // namespace

// ---- Operations ------------------------------------------------------------

unsigned select_api_version(zelkat_version_t* version)
{
    const ApiRow& first = static_apitab[0];
    const ApiRow& last = static_apitab[7];
    unsigned major = version->major;
    // A major version outside 4..6 becomes 6, even when it is too low. The minor version is then
    // fitted to the chosen major: {3,9} becomes {6,1} and 177, {5,7} becomes {5,1} and 134, and
    // {4,0} becomes {4,4} and 116.
    if (major < first.major || major > last.major) {
        ATL_TRACE(2, "%s(%d) autoloader 'Load'; unknown major version %d; truncating to %d\n", ATL_SRC, __LINE__,
                  static_cast<int>(major), static_cast<int>(last.major));
        major = last.major;
    }
    unsigned lowest_minor = ~0u, highest_minor = 0;
    for (const ApiRow& row : static_apitab) {
        if (row.major != major)
            continue;
        lowest_minor = row.minor < lowest_minor ? row.minor : lowest_minor;
        highest_minor = row.minor > highest_minor ? row.minor : highest_minor;
    }
    unsigned minor = version->minor;
    if (minor < lowest_minor || minor > highest_minor) {
        ATL_TRACE(2, "%s(%d) autoloader 'Load'; unknown minor version %d; truncating to %d\n", ATL_SRC, __LINE__,
                  static_cast<int>(minor), static_cast<int>(highest_minor));
        minor = highest_minor;
    }
    version->major = major;
    version->minor = minor;
    for (const ApiRow& row : static_apitab) {
        if (row.major == major && row.minor == minor)
            return row.highest;
    }
    return last.highest;
}

// The caller holds the write lock. No version means the full range up to 177, with the leniency of
// tolerated.
int zelkatLibraryLoad(zelkat_version_t* version, zelkat_profile_t* profile)
{
    unsigned highest = version ? select_api_version(version) : ZELKAT_API_MAX_INDEX;
    if (static_load_count.load() > 0)
        return further_load(version, highest);
    if (unload_pending.load()) {
        // Calls are still running in the copy whose "Unload" waits for them:
        // that copy is loaded, so it simply stays.
        unload_pending.store(false);
        return further_load(version, highest);
    }
    return first_load(version, profile, highest);
}

void zelkatLibraryUnload()
{
    unsigned count = static_load_count.load();
    if (count > 0) {
        static_load_count.store(--count);
        if (count > 0) {
            ATL_TRACE(2, "%s(%d) zelkatLibraryUnload: load count now %d\n", ATL_SRC, __LINE__,
                      static_cast<int>(count));
            return;
        }
        // Unmapping the library under a running call would pull its code
        // away; the last call to return sends "Unload" instead.
        unload_pending.store(true);
        if (calls_in_flight.load() > 0)
            return;
        unload_pending.store(false);
        send_unload();
    } else if (unload_pending.load()) {
        // The table must stay filled, since calls are still running in the library.
        return;
    }
    // Reached after "Unload" has been sent, or when nothing was loaded, where it only drops a
    // remembered home directory.
    empty_table();
}

int zelkatLoadSymbols(void* handle, unsigned first, unsigned last)
{
    if (last > ZELKAT_API_MAX_INDEX || first > ZELKAT_API_MAX_INDEX || last < first) {
        ATL_TRACE(1, "%s(%d) zelkatLoadSymbols; Error : invalid range %d..%d; max allowed %d\n", ATL_SRC, __LINE__,
                  static_cast<int>(first), static_cast<int>(last), static_cast<int>(ZELKAT_API_MAX_INDEX));
        return ZELKAT_E_INVALID_ARG;
    }
    if (!handle) {
        ATL_TRACE(1, "%s(%d) zelkatLoadSymbols: Error : Invalid API DLL handle !!!!\n", ATL_SRC, __LINE__);
        return ZELKAT_E_INVALID_ARG;
    }
    int rc = 0;
    for (unsigned i = first; i <= last; ++i) {
        SymtabEntry& entry = symtab[i];
        // Filled slots are skipped, so overlapping ranges are harmless and an address is not
        // replaced.
        if (!entry.name || !*entry.name || entry.address.load(std::memory_order_relaxed))
            continue;
        void* address = dlsym(handle, entry.name);
        if (!address) {
            ATL_TRACE(1, "%s(%d) dlsym(%s) failed: %s\n", ATL_SRC, __LINE__, entry.name, dl_error_text());
            // Stops at the first missing function. Slots filled before it are kept, and
            // static_loaded_api_index tells tolerated how far the load came.
            rc = ZELKAT_E_NOT_FOUND;
            break;
        }
        entry.address.store(address, std::memory_order_release);
        static_loaded_api_index = i;
        ATL_TRACE(4, "%s(%d) symbol %d (%s) => %p\n", ATL_SRC, __LINE__, static_cast<int>(i), entry.name, address);
    }
    ATL_TRACE(2, "%s(%d) zelkatLoadSymbols: rc %d; current max api index %d\n", ATL_SRC, __LINE__, rc,
              static_cast<int>(static_loaded_api_index));
    return rc;
}

// Returns a filled slot at once, without comparing the name; only an empty slot needs the right
// name and a loaded library. This lets a function beyond the loaded range still be found on
// demand.
void* zelkatGetSymbol(unsigned index, const char* name)
{
    if (index > ZELKAT_API_MAX_INDEX)
        return nullptr;
    SymtabEntry& entry = symtab[index];
    void* address = entry.address.load(std::memory_order_acquire);
    if (address)
        return address;
    if (!name || strcmp(name, entry.name) != 0 || !api_dll_h)
        return nullptr;
    address = dlsym(api_dll_h, name);
    if (!address)
        return nullptr;
    // Callers may hold only the read lock, so several threads can get here together; the mutex
    // orders their stores.
    pthread_mutex_lock(&api_mon.m_mutex);
    entry.address.store(address, std::memory_order_release);
    pthread_mutex_unlock(&api_mon.m_mutex);
    ATL_TRACE(4, "%s(%d) symbol %d (%s) => %p\n", ATL_SRC, __LINE__, static_cast<int>(index), name, address);
    return address;
}

void zelkatOnceInit()
{
    // The environment chooses where the trace goes: never from the caller of
    // a program with raised privileges.
    DebugChoice choice = choose_debug(secure_getenv("YUB_LOG"), secure_getenv("ZELKat_API_DEBUG_LEVEL"),
                                      secure_getenv("ZELKat_API_DEBUG_FILE"));
    zelkat_api_dlevel = choice.level;
    // Standard output is the fallback when no file is named or the file cannot be opened.
    zelkat_api_dfp = stdout;
    if (choice.level != 0 && choice.file) {
        if (FILE* f = open_debug_file(choice.file))
            zelkat_api_dfp = f;
    }
    monitor_ready = mon_create(&api_mon) == 0;
}

bool once_init()
{
    pthread_once(&api_once, zelkatOnceInit);
    return monitor_ready;
}

void call_begin()
{
    calls_in_flight.fetch_add(1);
}

void call_end()
{
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last
    // running call.
    if (calls_in_flight.fetch_sub(1) == 1 && unload_pending.load())
        finish_deferred_unload();
}

void* stub_enter(unsigned index, const char* name, unsigned flags)
{
    // Must come before the read lock, because zelkAtInit_S takes the write lock. The relaxed read
    // is only a hint, and a failed initialisation shows up below as a null api_dll_h.
    if ((flags & STUB_AUTOINIT) && static_load_count.load(std::memory_order_relaxed) == 0) {
        zelkat_handle_t own = nullptr;
        zelkAtInit_S(nullptr, &own, nullptr, 0, 0, 0);
    }
    if (!once_init())
        return nullptr;
    mon_read_lock(&api_mon);
    void* address = nullptr;
    if (api_dll_h) {
        address = zelkatGetSymbol(index, name);
        // Counted while the read lock is still held, so an unload either sees this call or has
        // finished before the lookup. The library itself then runs without the monitor, and a long
        // call does not hold up other threads' loads.
        if (address)
            call_begin();
    }
    mon_release(&api_mon);
    if (address && (flags & STUB_TRACE_CALL))
        ATL_TRACE(4, "Calling %s\n", name);
    return address;
}

}  // namespace atloader
