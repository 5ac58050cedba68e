// The log-data-file command: argument handling (zebmsg.cpp) and the actions
// that open a file and print it (ZebMsgDisplay.cpp).
#pragma once

#include "zeb_types.h"

class HashTable;

// Flags of the walk and the rendering.
enum {
    ZEBMSG_ANY = 0x1,
    ZEBMSG_TRACE = 0x2,
    ZEBMSG_DBG = 0x4,
    ZEBMSG_ONAME = 0x10
};

const s32 ZEBMSG_CATEGORY = 25;

// Messages of the command (category 25).
enum {
    MSG_USAGE = 30001,
    MSG_NO_LDFS = 30521,
    MSG_NEWER_VERSION = 30522,
    MSG_CANNOT_OPEN = 30523,
    MSG_NO_MATCH = 30524,
    MSG_NO_MEMORY = 30525,
    MSG_ARG_LIMIT = 30526,
    MSG_NOT_ASCII = 30527,
    MSG_UNKNOWN_OPTION = 30528,
    MSG_BAD_TAIL = 30529,
    MSG_ARG_COUNT = 30530,
    MSG_BAD_PATH = 30531,
    MSG_TAQ_NO_NAME = 30532,
    MSG_BAD_LANG = 30533,
    MSG_BAD_SEV = 30534,
    MSG_BAD_OTYPE = 30535,
    MSG_BAD_ONAME = 30536,
    MSG_BAD_MSGID = 30537,
    MSG_BAD_CATEGORY = 30538
};

int usage();
int zebmsg_process_args(int argc, char** argv, const char* file, int line);
int list_ldfs(const char* dir);
int display_info(const char* dir, const char* name);
int display_tail(const char* dir, const char* name, int count, int flags);
int display_ldf(const char* dir, const char* name, s8 sev, s8 obj_type, HashTable* names, s32 category, s32 msgid,
                int flags);
const char* discard_ext(const char* text);

// Output helpers: a WARNING message on the error output; a bare text on the
// standard output or the error output.
void zebmsg_warn(s32 id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void zebmsg_bare_out(const char* text);
void zebmsg_bare_err(const char* text);
