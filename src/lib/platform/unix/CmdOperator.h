// Builds and starts the cluster commands and the product's perl scripts.
// Every value placed into a command text reaches the program as one word.
#pragma once

#include "TAQPlatformTypes.h"

class TAQStrBuffer;
class VList;

class CmdOperator {
public:
    static const char* const kvgrp_cmd;
    static const char* const kvrec_cmd;
    static const char* const log_msg;

    // Stores the pointers; with ref false the object releases them (new[]).
    CmdOperator(const char* command, const char* operation, const char* obj_name, bool ref);
    ~CmdOperator();
    CmdOperator(const CmdOperator&) = delete;
    CmdOperator& operator=(const CmdOperator&) = delete;

    static CmdOperator* create(const char* command, const char* operation, const char* obj_name, bool ref);
    static void remove(CmdOperator*& p);

    // Builds the command's full path and, for kvgrp, its argument text.
    void generate();
    // Each starts its command in the background: 1 started, 0 not (also
    // when the command text is too long to run whole).
    s32 dispatch();
    s32 dispatch_via_cmdexec(const char* task_id, s32 subtask_id, const char* cluster);
    // Takes ownership of options (from TierOperation::to_cmd_opts).
    s32 exec_tier_cmd(const char* options);
    s32 log_to_kvrec(s32 severity);
    static const char* sev2str(s32 severity);

    // Runs cmd through a pipe; its output (trailing \f \r \n removed) goes
    // into output. The wait status, or 1 when it cannot be started.
    static s32 read_cmd_output(const char* cmd, TAQStrBuffer& output);
    // Appends the product's perl interpreter and the script under
    // $ZEB_HOME/bin, each as one double-quoted shell word.
    static void get_perl_zeb_cmd(TAQStrBuffer& buf, const char* script);

    const char* get_fq_cmd() const { return fq_cmd; }
    // The argument text as shell words (null when the operation has none).
    const char* get_args() const { return args; }

private:
    const char* operation;
    const char* command;
    const char* obj_name;
    char* fq_cmd;
    char* args;
    bool ref;
};

// The parameters of one tier operation of execTierCmd.pl. Borrows its texts.
class TierOperation {
public:
    TierOperation();

    // The options as a new[] text (released by exec_tier_cmd).
    const char* to_cmd_opts();

    const char* tier_type;
    const char* obj_name;
    const char* obj_type;
    const char* action;
    const char* source_cluster;
    VList* options;
    const char* attribute;
    const char* vm_id;
    const char* sg_id;
    const char* task_id;
    u32 subtask_id;
    bool sync;
};
