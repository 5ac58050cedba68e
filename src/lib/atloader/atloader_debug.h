// The loader's debug switch: a level and a stream chosen once per process
// from YUB_LOG, or else ZELKat_API_DEBUG_LEVEL and ZELKat_API_DEBUG_FILE.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace atloader {

// The leading decimal number of a text (blanks and one sign allowed before
// it, clamped to the int range); 0 for NULL or a text without one.
int parse_debug_level(const char* text);

struct DebugChoice {
    int level;
    const char* file;   // points into one of the given texts; NULL: standard output
};

// yub_log wins whenever it is set: its number is the level and the text
// after its first ':' names the file. A file is named only with a level.
DebugChoice choose_debug(const char* yub_log, const char* level_env, const char* file_env);

// The file is opened for appending without following a link, created
// owner-only; NULL when it cannot be opened.
FILE* open_debug_file(const char* path);

extern int zelkat_api_dlevel;
extern FILE* zelkat_api_dfp;

// One message to the debug stream (flushed, so that nothing is lost when the
// process ends abruptly).
void debug_write(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace atloader

// Costs one comparison when the message is not written.
#define ATL_TRACE(level, ...)                                  \
    do {                                                       \
        if (::atloader::zelkat_api_dlevel >= (level))         \
            ::atloader::debug_write(__VA_ARGS__);              \
    } while (0)
