// The command layer shared by the command-line programs and zebd: logging
// and configuration set-up, building an operation, sending it to a daemon
// and waiting for the reply, then working on the reply (controller values,
// redirection to controller and global clusters, state names, exit code).
#pragma once

#include "zeb_types.h"

class HostConfig;
class NVList;
class VList;
class ZEBOperation;
class ZEBMsgStruct;

void initialization(const char* cmdname);
int l10nconversion(char** new_argv, int argc, char** argv);
HostConfig* zeb_cli_init();

ZEBOperation* get_operation(bool cli_op, const char* op_type, const char* obj_type, VList* obj_list, VList* oper_opts,
                            NVList* oper_opts_map, char* tagname);
char* get_operation_JSON(bool cli_op, const char* op_type, const char* obj_type, VList* obj_list, VList* oper_opts,
                         NVList* oper_opts_map, char* tagname);
const char* get_zebd_node(HostConfig* phc);

// The reply of the daemon at remote_host (the local daemon when none); the
// answering daemon must be the local cluster's.
ZEBMsgStruct* do_command(const char* json_str, const char* remote_host);
ZEBMsgStruct* do_command_local(const char* json_str, const char* ipaddr);
// The same, answered by the daemon of the cluster peer_uuid names (none:
// any cluster of the business-services domain).
ZEBMsgStruct* do_command_to(const char* json_str, const char* remote_host, const char* peer_uuid);
// The uuid the local daemon answers with; none when it is not known.
const char* local_cluster_uuid();

int zeb_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

NVList* msg_to_nvlist(ZEBMsgStruct* msg);
s32 get_exit_code(NVList* reply);
void fetch_ctrl_attr_values(NVList* reply, const char* obj_type, const char* obj_collection, const char* obj_name_attr,
                            VList* oper_opts);
void redirect_to_controller(NVList* reply, const char* oper_type, const char* obj_type, const char* obj_collection,
                            bool append_err);
void redirect_to_global_cluster(NVList* reply, const char* oper_type, const char* obj_type, const char* obj_collection);

void interpret_zeb_states(NVList* reply);
void interpret_sg_states(NVList* reply);
void interpret_task_states(NVList* reply);
void interpret_subtask_states(NVList* task);
void interpret_vm_states(NVList* reply);
