// zebtask: shows the tasks the daemons record for starts and stops of
// business services. Argument handling in ZebTaskArgs.cpp, the requests and
// listings in ZebTaskActions.cpp.
#pragma once

#include "zeb_types.h"

class VList;

// Action bits.
enum {
    ZEBTASK_DISPLAY = 0x1,
    ZEBTASK_PROGRESS = 0x2,
    ZEBTASK_DETAILS = 0x4,
    ZEBTASK_SUBTASKS = 0x8
};

extern const char* cmdname;

int usage();
int zebtask_cs_usage(int mode);
s32 zebtask_process_args(int argc, char** argv, const char* filename, int lineno);

// The actions; an option is an index of the option-name table, or -1.
s32 display_task(VList* names, int option);
s32 subtasks_task(const char* task, int option);
s32 progress_task(const char* task, int option);
s32 details_task(const char* task, int option);
