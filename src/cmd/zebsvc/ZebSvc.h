// zebsvc: shows, starts, stops and flushes business services through the
// local daemon. Argument handling in ZebSvcArgs.cpp, the displays in
// ZebSvcDisplays.cpp, start and stop in ZebSvcStartStop.cpp.
#pragma once

#include "zeb_types.h"

class NVList;
class VList;

// Action bits.
enum {
    ZEBSVC_DISPLAY = 0x1,
    ZEBSVC_LIST = 0x2,
    ZEBSVC_STATE = 0x4,
    ZEBSVC_GRPDEP = 0x8,
    ZEBSVC_SEND = 0x10,
    ZEBSVC_START = 0x20,
    ZEBSVC_STOP = 0x40,
    ZEBSVC_SHOWPLAN = 0x80,
    ZEBSVC_GRPSTATE = 0x100,
    ZEBSVC_ADDR = 0x200,
    ZEBSVC_FLUSH = 0x400,
    ZEBSVC_VMINFO = 0x800,
    ZEBSVC_SHOWSLA = 0x1000,
    ZEBSVC_DUMP = 0x2000
};

extern const char* cmdname;

int usage();
int zebsvc_cs_usage(int options);
int zebsvc_process_args(int argc, char** argv, const char* filename, int lineno);

// The actions; each returns its result. An option is an option text or none.
int display_svc(VList* arg_list, const char* oper_option);
int state_svc(VList* arg_list);
int grpdep_svc(VList* arg_list);
int grpstate_svc(VList* arg_list, const char* oper_option);
int vminfo_svc(VList* arg_list, const char* oper_option);
int zebsvc_showplan(const char* svc_name, const char* oper_option, const char* oper_type);
int zebsvc_showsla(const char* svc_name, const char* oper_option, const char* oper_type);
int flush_svc(const char* svc_name, const char* oper_option, const char* oper_type);
int dump_svc(VList* arg_list, const char* oper_option);
int send_svc(const char* json_input, const char* ipaddr);
int check_conn(const char* ipaddr);
int start_stop_svc(const char* svc_name, const char* oper_option, const char* oper_type, int noprompt_and_ignore,
                   char* tag);

// Adds the effective recovery point and start-up time of the service's
// groups to the reply's messages (after the command-line start-up).
void svc_get_effective_sla(const char* zeb_name, NVList* response_list);
// The same on a reply alone: what the groups' SLA values add up to.
void add_effective_sla_messages(const char* zeb_name, NVList* response_list);
