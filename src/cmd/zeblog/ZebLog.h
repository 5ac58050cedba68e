// zeblog: switches debug tags of the local daemon's log and asks the daemon
// to log an operator's message. Argument handling in ZebLogArgs.cpp, the
// requests in ZebLogSend.cpp.
#pragma once

#include "zeb_types.h"

class NVList;
class VList;

// Action bits.
enum {
    ZEBLOG_ADDTAGS = 0x1,
    ZEBLOG_DELTAGS = 0x2,
    ZEBLOG_ADD = 0x4
};

int usage();
int zeblog_cs_usage(int options);
int zeblog_process_args(int argc, char** argv, const char* filename, int lineno);
extern const char* cmdname;

int handle_tags(const char* option, VList* arg_list);
int add_log_message(const char* message, s32 severity, const char* zeb_name, s32 message_id, VList* pvlistp,
                    s32 pvlist_ref);
void trim_log_param(char** argv, int prmstart, int end, VList* pvlistp);
void convert_log_param(const char* encodingp, VList* pvlistp, VList** result);
// The "OperationOptionsMap" of an -add request; owns copies of its texts and
// the parameter list when pvlist_ref is 0.
NVList* add_log_options(const char* message, s32 severity, const char* zeb_name, s32 message_id, VList* pvlistp,
                        s32 pvlist_ref);
