// A test client library made from the loader's function list: every one of
// the 178 functions records its call in the test's state record and answers
// 0 (or a block for the memory functions). Variants drop chosen names
// through their export list.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zelkat_api.h"
#include "zelkat_standin_state.h"

// Counts the calls made into a fake client library and answers with results the test has set.
// Loading runs find_state(), which may point state at a record owned by the test; from then on the
// zelkAt functions pass their own index to enter() before doing anything else. The functions
// written by hand come first, and the table included at the end generates the others through
// ZELKAT_FN, so the macros and renames have to stand between the two.
#define STANDIN_EXPORT __attribute__((visibility("default")))

namespace {

ZelkatStandinState own_state;
ZelkatStandinState* state = &own_state;

__attribute__((constructor)) void find_state()
{
    // The text is a hexadecimal address in this same process, so that record must outlive the
    // library's use of it. Without the variable, calls land in own_state.
    if (const char* text = getenv("ZELKAT_STANDIN_STATE"))
        state = reinterpret_cast<ZelkatStandinState*>(strtoull(text, nullptr, 16));
}

void enter(unsigned index)
{
    // Counted before the callback runs, so a test can see the call while the callback still
    // blocks.
    state->calls[index].fetch_add(1);
    if (state->slow_index.load() == static_cast<int>(index) && state->slow_callback)
        state->slow_callback();
}

void copy_text(char* to, const char* from)
{
    strncpy(to, from ? from : "", 255);
    to[255] = '\0';
}

template <class R>
R answer()
{
    // Value-initialised: 0 for a number, null for a pointer, and valid for void as well.
    return R();
}

}  // namespace

// The functions with a behaviour of their own.
extern "C" {

STANDIN_EXPORT int zelkAtInit(zelkat_version_t*, zelkat_handle_t* handle)
{
    // The handle uses the count before the increment: 0x1000 when none is open, 0x1001 when one
    // is.
    enter(0);
    *handle = reinterpret_cast<zelkat_handle_t>(static_cast<intptr_t>(0x1000 + state->handles_open.fetch_add(1)));
    return 0;
}

STANDIN_EXPORT int zelkAtInitEx(zelkat_version_t*, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags,
                                int w1, int w2)
{
    enter(170);
    copy_text(state->init_home, profile ? profile->yub_home_dir : nullptr);
    copy_text(state->init_libpath, profile ? profile->yub_use_libpath : nullptr);
    state->init_flags = flags;
    state->init_w1 = w1;
    state->init_w2 = w2;
    // Runs after the arguments are recorded and before init_result is read, so the callback can
    // inspect the former and still change the latter.
    if (state->init_callback)
        state->init_callback();
    int rc = state->init_result.load();
    // A failure leaves handle unwritten and handles_open unchanged.
    if (rc != 0)
        return rc;
    *handle = reinterpret_cast<zelkat_handle_t>(static_cast<intptr_t>(0x1000 + state->handles_open.fetch_add(1)));
    return 0;
}

STANDIN_EXPORT int zelkAtTerminate(zelkat_handle_t)
{
    enter(1);
    // The count drops even when terminate_result reports a failure.
    state->handles_open.fetch_sub(1);
    return state->terminate_result.load();
}

STANDIN_EXPORT int zelkAtSecConnRead(zelkat_connhandle_t, void*, int)
{
    enter(62);
    // Set after enter(), whose callback could overwrite errno.
    errno = state->read_errno.load();
    return -1;
}

STANDIN_EXPORT int zelkAtSetLogAttribs(zelkat_handle_t handle, zelkat_log_attr_t*, int, zelkat_log_callback_t)
{
    enter(126);
    state->last_log_handle = handle;
    return 0;
}

STANDIN_EXPORT void* zelkAtAlloc(int size)
{
    enter(96);
    // A size of 0 or less becomes 1: malloc(0) may return null, and a negative int would convert
    // to a huge size_t.
    return malloc(size > 0 ? size : 1);
}

STANDIN_EXPORT void* zelkAtRealloc(void* block, int size)
{
    enter(97);
    return realloc(block, size > 0 ? size : 1);
}

STANDIN_EXPORT void* zelkAtChainAlloc(void*, int size)
{
    enter(98);
    return malloc(size > 0 ? size : 1);
}

STANDIN_EXPORT int zelkAtFree(void* block)
{
    enter(91);
    free(block);
    return 0;
}

STANDIN_EXPORT void* zelkat_standin_free_target()
{
    return reinterpret_cast<void*>(&zelkAtFree);
}

}  // extern "C"

// Every other function: record and answer 0.
#define STANDIN_PLAIN(index, result, name, params)                    \
    extern "C" STANDIN_EXPORT result name params                      \
    {                                                                 \
        enter(index);                                                 \
        return answer<result>();                                      \
    }
#define STANDIN_ORD(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_REG(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
// An empty kind generates nothing, so its functions exist only where they are written out above.
#define STANDIN_MEMP(index, result, name, params)
#define STANDIN_MEMF(index, result, name, params)
#define STANDIN_SPEC(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_SPECX(index, result, name, params)
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The table's rows for these names become unused_ functions instead of second definitions. Placed
// any earlier, the renames would also hit the real ones above.
#define zelkAtInit unused_zelkAtInit
#define zelkAtTerminate unused_zelkAtTerminate
#define zelkAtSecConnRead unused_zelkAtSecConnRead
#define zelkAtSetLogAttribs unused_zelkAtSetLogAttribs
#define ZELKAT_FN(index, api, kind, result, name, params, args) STANDIN_##kind(index, result, name, params)
#include "zelkat_functions.def"
