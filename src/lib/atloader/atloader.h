// The loader inside a program: finds the entry library, asks it for the
// authentication library, resolves the library's functions into the table
// and counts loads. The stubs (zelkat_stubs.cpp, zelkat_special_stubs.cpp)
// are its only callers.
#pragma once

#include <atomic>

#include "at_monitor.h"
#include "zelkat_api.h"

#define ZELKAT_API_COUNT 178u
#define ZELKAT_API_MAX_INDEX 177u
#define ZELKAT_E_INVALID_ARG 0x6002
#define ZELKAT_E_NOT_FOUND 0x6016

namespace atloader {

struct SymtabEntry {
    const char* name;
    std::atomic<void*> address;
};

// The table and the load state; changed only under the write lock.
extern SymtabEntry symtab[ZELKAT_API_COUNT + 1];
extern std::atomic<unsigned> static_load_count;
extern void* api_dll_h;
extern unsigned static_loaded_api_index;
extern char* g_yub_home_dir;
extern ApiMonitor api_mon;

// The highest table index a version needs; rewrites an unknown version in
// place to the one chosen.
unsigned select_api_version(zelkat_version_t* version);

// The highest table index of the rows of the version table, in order.
struct ApiRow {
    unsigned major;
    unsigned minor;
    unsigned highest;
};
extern const ApiRow static_apitab[8];

int zelkatLibraryLoad(zelkat_version_t* version, zelkat_profile_t* profile);
void zelkatLibraryUnload();
int zelkatLoadSymbols(void* handle, unsigned first, unsigned last);
void* zelkatGetSymbol(unsigned index, const char* name);
void zelkatOnceInit();

// Runs zelkatOnceInit once; false when the monitor could not be made, and
// then no stub may go on.
bool once_init();

// A library call is running: "Unload" waits for the last one of them. Every
// successful lookup that leads to a call is paired with call_end.
void call_begin();
// Keeps errno.
void call_end();

// zelkAtInit_S: load, then initialise through the library.
int zelkAtInit_S(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags, int w1,
                 int w2);

enum StubFlags : unsigned { STUB_AUTOINIT = 1u, STUB_TRACE_CALL = 2u };

// The common first half of a stub: automatic initialisation, lookup under
// the read lock. A non-NULL result has been counted as a running call.
void* stub_enter(unsigned index, const char* name, unsigned flags);

// Ends a forwarded call and keeps errno as the library left it.
struct CallScope {
    ~CallScope() { call_end(); }
};

}  // namespace atloader
