// The outcome of an operation as the daemon reports it: one error, warning
// or success message with its identifier, arguments, errno and exit code,
// rendered as the "ErrorMessages" and "ExitCode" members of a reply.
#pragma once

#include <cstdarg>

#include "zeb_types.h"

class NVList;
class VList;

typedef enum { sev_success = 0, sev_error = 1, sev_warning = 2 } severity_t;

class TAQErrorMsg {
public:
    TAQErrorMsg();
    ~TAQErrorMsg();
    TAQErrorMsg(const TAQErrorMsg&) = delete;
    TAQErrorMsg& operator=(const TAQErrorMsg&) = delete;

    void format_err_msg(s32 cat, s32 id, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void format_err_msg_with_errno(s32 errornum, s32 cat, s32 id, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void format_success_msg(s32 cat, s32 id, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void format_msg(s32 errornum, severity_t severity, s32 catid, s32 msgid, const char* fmtp, va_list arg_ptr);

    void set_exit_code(s32 code) { _exit_code |= code; }
    bool is_success() const { return _severity == sev_success; }
    bool is_error() const { return _severity == sev_error; }
    bool is_warning() const { return _severity == sev_warning; }
    s32 get_errno() const { return _errno; }
    s32 get_msg_id() const { return _msg_id; }
    s32 get_cat_id() const { return _cat_id; }
    const char* get_msg() const { return _msg; }
    s32 get_exit_code() const { return _exit_code; }
    VList* get_args() const { return _args; }

    NVList* attribute_list() const;
    char* to_response_JSON(bool include_exit_code) const;
    void update_from_JSON_data(NVList* json_data);

    // The form of a text that the JSON scanner reads back as one string:
    // escapes already present are kept, anything that would break the string
    // is escaped (a new[] text).
    static char* json_safe(const char* text);

private:
    s32 _errno;
    char* _msg;
    s32 _msg_id;
    s32 _cat_id;
    s32 _exit_code;
    u8 _severity;
    VList* _args;
};
