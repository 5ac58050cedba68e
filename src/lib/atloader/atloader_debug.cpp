/*
 * Chooses the trace level and stream from text and writes the messages. zelkatOnceInit passes the
 * environment values through choose_debug and open_debug_file and stores the outcome in the two
 * globals, which ATL_TRACE and debug_write then read.
 */
#include "atloader_debug.h"

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

namespace atloader {

int zelkat_api_dlevel = 0;
FILE* zelkat_api_dfp = nullptr;

int parse_debug_level(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    while (*text >= '0' && *text <= '9') {
        // Digits past the int range are skipped but no longer added, so the long long cannot
        // overflow; the sign and the clamping follow.
        if (value <= INT_MAX)
            value = value * 10 + (*text - '0');
        ++text;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

DebugChoice choose_debug(const char* yub_log, const char* level_env, const char* file_env)
{
    DebugChoice choice{0, nullptr};
    if (yub_log) {
        choice.level = parse_debug_level(yub_log);
        const char* colon = strchr(yub_log, ':');
        // "3:/tmp/t.log" gives level 3 and that file; "3:" keeps standard output.
        if (colon && colon[1])
            choice.file = colon + 1;
    } else {
        choice.level = parse_debug_level(level_env);
        if (file_env && *file_env)
            choice.file = file_env;
    }
    if (choice.level == 0)
        choice.file = nullptr;
    return choice;
}

FILE* open_debug_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "ab");
    // A failed fdopen leaves the descriptor open, so it is closed here.
    if (!f)
        close(fd);
    return f;
}

void debug_write(const char* format, ...)
{
    // The stream is still null before zelkatOnceInit has run.
    FILE* out = zelkat_api_dfp ? zelkat_api_dfp : stdout;
    va_list ap;
    va_start(ap, format);
    vfprintf(out, format, ap);
    va_end(ap);
    fflush(out);
}

}  // namespace atloader
