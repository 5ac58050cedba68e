// Process-wide debug output of the host UUID library.
#pragma once

#include <cstdio>

namespace hostuid {

// Lines are written when api_dlevel reaches their threshold; a negative level
// silences everything. A null stream stands for standard output.
extern int api_dlevel;
extern FILE* api_dfp;

// Reads UUID_API_DEBUG_LEVEL and UUID_API_DEBUG_FILE.
void init_debug();

inline bool debug_enabled(int threshold) { return api_dlevel >= threshold; }

void debug_line(int threshold, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace hostuid
