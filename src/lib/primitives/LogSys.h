// The few platform services the process log needs, gathered in one place so
// that the log never recurses into itself while reporting its own failures.
#pragma once

#include <cstdint>
#include <ctime>

namespace zeblog {

// "YYYY-MM-DD hh:mm:ss " of t in local time, in a per-thread buffer of 32
// bytes; formatted again only when t changes (log times move once a second).
const char* localTimeText(time_t t);
// Whether path names a directory.
bool isDirectory(const char* path);
// Makes the directory (0755) unless it is one already; another process may
// make it at the same moment. False when it cannot be made or a file that is
// no directory has the name.
bool ensureDirectory(const char* path);
// Sends one formatted text to syslog at a log severity (0..4, else debug).
void syslogText(int32_t sev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The local system name (a new[] text, may be nullptr).
char* localSystemName();
// The node name (a new[] text; "localhost" when unknown).
char* nodeName();
// The platform's one-line system description (a new[] text, may be empty).
char* systemInfo();
// The process's own name (a new[] text, nullptr when unknown).
char* processName();
// Routes the platform layer's log lines and event reports to the process log.
void installPlatformHooks();
// Ends the process through the assertion path.
[[noreturn]] void assertFailed(const char* expr, const char* file, unsigned line);

}  // namespace zeblog
