/*
 * Gathers the plug-ins' log output in one process-wide list for tests to search. Both exported C
 * entry points hand their variadic arguments to a shared helper, which formats the text and
 * appends it under a mutex. The readers work on a copy taken under the same mutex, and lines pile
 * up until the list is cleared.
 */
#include "LogRecorder.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plugintest {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;

int record(int level, const char* format, va_list args)
{
    // Text beyond 2047 characters is cut off; formatting into a local buffer also keeps that work
    // outside the lock.
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(g_mutex);
    g_lines.push_back({level, text});
    return 0;
}

}  // namespace

std::vector<LogLine> logLines()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_lines;
}

void clearLog()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_lines.clear();
}

bool logged(int level, const std::string& text)
{
    for (const auto& l : logLines())
        if (l.level == level && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

std::string logText()
{
    std::string out;
    for (const auto& l : logLines())
        out += std::to_string(l.level) + ": " + l.text + "\n";
    return out;
}

}  // namespace plugintest

extern "C" __attribute__((visibility("default"))) int zelkAtLogMessage(void*, int level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = plugintest::record(level, format, ap);
    va_end(ap);
    return rc;
}

extern "C" __attribute__((visibility("default"))) int yublog_msg(int level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = plugintest::record(level, format, ap);
    va_end(ap);
    return rc;
}
