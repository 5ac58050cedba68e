// The library's trace log entry point, as the foundation layers call it.
// Levels: 1 errors, 2 warnings, 3 progress traces, 4 details. The log
// understands %c %d %u %x %s; anything else prints nothing.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int yublog_msg(int level, const char* format, ...);
// 1 when a message of that level would be written: arguments that are dear
// to make (names printed, extensions read) are made only then.
int yublog_enabled(int level);

#ifdef __cplusplus
}
#endif
