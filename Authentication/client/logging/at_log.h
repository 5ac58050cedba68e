// The library's trace log: one process context, numbered lines in a file
// that is rotated through a fixed number of older files, or standard output,
// or an application callback instead of both.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "at_lock.h"
#include "at_string.h"
#include "at_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_LOG_EVENT_ID   50826
#define AT_LOG_OBJECT_ID  18
#define AT_LOG_MAX_CONVERSIONS 19

// What a log callback receives instead of a line.
typedef struct at_log_cb_record_s {
    char* message;
    int length;
    char time[128];
    unsigned thread;
    int level;
} at_log_cb_record_t;

typedef int (*at_log_callback_t)(at_log_cb_record_t* record);

typedef struct at_lctx_s {
    int enabled;
    int level;
    int MaxLogFiles;
    long MaxLogFileSize;
    int pid;
    int sequence;
    at_string_t file_name;
    zelkat_lock_t* lock;
    FILE* stream;
    at_log_callback_t callback;
} at_lctx_t;

// A log attribute {name, type, value}: type 0 carries a string, 1 and 2 an
// integer.
typedef struct zelkat_log_attr_s {
    char* name;
    int type;
    union {
        char* str;
        long num;
    } value;
} zelkat_log_attr_t;

struct atconfig_s;

int LOGINIT(void);
int LOGFINI(void);
at_lctx_t* at_log_get_context(void);
// holder: where a client handle keeps its log context, or NULL.
int at_log_init_completed(at_lctx_t** holder);
int load_log_attribs(at_lctx_t** holder, struct atconfig_s* store, at_lctx_t** out);
int set_log_attribs(at_lctx_t** holder, struct atconfig_s* store, zelkat_log_attr_t* attrs, int count,
                    at_log_callback_t callback, int save);
int get_set_log_attrib(struct atconfig_s* store, int set, int section_kind, int value_kind, const char* name,
                       const void* value_in, void* value_out);
int get_current_time(char* buffer, int size);
long get_filesize(const char* path);

int zelkAtLogList(at_lctx_t* ctx, int level, const char* format, va_list args);

// Exported: the handle is opaque here; every handle shares the process
// context.
__attribute__((visibility("default"))) int zelkAtLogMessage(void* handle, int level, const char* format, ...);

#ifdef __cplusplus
}
#endif
