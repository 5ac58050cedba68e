// What the generated test client libraries record and how a test steers
// them. The test owns the record and hands its address over in the
// environment variable ZELKAT_STANDIN_STATE, so it survives every unload.
#pragma once

#include <atomic>

#include "zelkat_public_types.h"

struct ZelkatStandinState {
    std::atomic<int> calls[178];
    std::atomic<int> handles_open;
    // zelkAtInitEx: what it was given.
    char init_home[256];
    char init_libpath[256];
    int init_flags, init_w1, init_w2;
    std::atomic<int> init_result;
    std::atomic<int> terminate_result;
    // Called from the library's zelkAtInitEx, as a library callback would.
    void (*init_callback)();
    // Runs when a function of this index is called, before it returns.
    std::atomic<int> slow_index;
    void (*slow_callback)();
    // zelkAtSecConnRead sets this errno and returns -1.
    std::atomic<int> read_errno;
    zelkat_handle_t last_log_handle;
};

// Exported by the test client library next to the 178 functions:
// the address its own call of zelkAtFree binds to.
typedef void* (*zelkat_standin_free_target_fn)();
