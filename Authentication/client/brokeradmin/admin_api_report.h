// The failure report of an exported administration function: one entry on
// the thread's error queue (library 8, the function's number, the admin code
// as reason), the queue dumped to the trace log, and the mapped status.
#pragma once

#include "at_error.h"
#include "atadmin.h"

#define AT_ERRMOD_ADMIN 8

inline int admin_report(int func, int code, const char* source, int line, const char* message) {
    at_error_put(AT_ERRMOD_ADMIN, func, code, source, line, message);
    utils_report_sslerr1(0);
    return errhandler_atend(func, message, static_cast<unsigned>(code));
}
