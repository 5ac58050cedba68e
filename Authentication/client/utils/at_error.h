// Error entries on the SSL library's per-thread error queue: every failing
// function of the library leaves one (module, status, file, line, text).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Module numbers per source area.
#define AT_ERRMOD_RECORDS 0
#define AT_ERRMOD_OS      0
#define AT_ERRMOD_UTILS   12
#define AT_ERRMOD_LOCK    12

void at_error_put(int module, int func, int status, const char* file, int line, const char* text);

// Dumps and empties the calling thread's error queue into the trace log.
void utils_report_sslerr1(int verbose);
void utils_report_sslerr(void);

#ifdef __cplusplus
}
#endif

#define AT_ERROR(module, status, text) at_error_put((module), 0, (status), __FILE__, __LINE__, (text))
