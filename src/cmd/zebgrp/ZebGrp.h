// zebgrp: dependencies and states of cluster service groups as the local
// daemon knows them. Argument handling in ZebGrpArgs.cpp, the requests in
// ZebGrpActions.cpp.
#pragma once

#include "zeb_types.h"

class VList;

// Action bits.
enum {
    ZEBGRP_DEP = 0x1,
    ZEBGRP_STATE = 0x2
};

extern const char* cmdname;
// The label of a group name in messages.
extern const char* obj_type;

int usage();
int zebgrp_cs_usage(int options);
int zebgrp_process_args(int argc, char** argv, const char* filename, int lineno);

int dep_grp(VList* arg_list);
int state_grp(VList* arg_list);
