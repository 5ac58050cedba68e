/*
 * Keeps one debug level and one output stream for the whole process, set from the environment by
 * init_debug and consulted by debug_line. The default level is 0, so messages with threshold 0
 * appear on standard output even when nothing is configured.
 */
#include "uuid_debug.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

namespace hostuid {

int api_dlevel = 0;
FILE* api_dfp = nullptr;

namespace {

// The debug file this library opened; closed again when it is replaced, so
// repeated initialisation does not pile up open files.
FILE* owned_stream = nullptr;

int parse_level(const char* text) {
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    // On overflow strtol returns the nearest limit, so the sign picks the end: 3000000000 becomes
    // INT_MAX. Text without digits gives 0.
    if (errno == ERANGE || value > INT_MAX) return value > 0 ? INT_MAX : INT_MIN;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

void init_debug() {
    const char* level = std::getenv("UUID_API_DEBUG_LEVEL");
    api_dlevel = level ? parse_level(level) : 0;
    if (api_dlevel != 0) {
        if (owned_stream) {
            if (api_dfp == owned_stream) api_dfp = nullptr;
            std::fclose(owned_stream);
            owned_stream = nullptr;
        }
        api_dfp = nullptr;
        if (const char* file = std::getenv("UUID_API_DEBUG_FILE")) {
            owned_stream = std::fopen(file, "ae");
            api_dfp = owned_stream;
        }
    }
    // Also reached when no file was named or fopen failed.
    if (!api_dfp) api_dfp = stdout;
}

void debug_line(int threshold, const char* format, ...) {
    if (!debug_enabled(threshold)) return;
    FILE* out = api_dfp ? api_dfp : stdout;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

}  // namespace hostuid
