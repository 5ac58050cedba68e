#include "at_error.h"

#include <errno.h>

#include <openssl/err.h>

#include "at_trace.h"

extern "C" {

void at_error_put(int module, int func, int status, const char* file, int line, const char* text)
{
    (void)func;   // the SSL library no longer keeps function numbers
    ERR_new();
    ERR_set_debug(file, line, nullptr);
    // The whole status is the reason: the queue keeps 23 bits of it, and a
    // status cut to its low bits would read back as another code.
    if (text)
        ERR_set_error(module, status, "%s", text);
    else
        ERR_set_error(module, status, nullptr);
}

void utils_report_sslerr1(int verbose)
{
    if (ERR_peek_error() == 0)
        return;
    yublog_msg(1, "\tERROR STACK REPORT BEGIN\n");
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    int frame = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, 254);
        yublog_msg(1, "\n\tFrame :%d\n", frame++);
        yublog_msg(1, "%s", text);
        if (verbose) {
            int reason = ERR_GET_REASON(code);
            // The SSL library packs the module above 23 bits and keeps no
            // function number any more.
            yublog_msg(1, "\tError Code - ModuleID: %d\n ", ERR_GET_LIB(code));
            yublog_msg(1, "\tError Code - FuncID: %d\n ", 0);
            // Our entries carry the whole status; others the SSL library's
            // small reasons, shown as statuses as they always were.
            yublog_msg(1, "\tError Code - Reason: %d\n ", reason > 0xfff ? reason : (reason & 0xfff) + 0x6000);
            yublog_msg(1, "\tError Code - FATAL: %d\n ", reason & 0x40);
        } else {
            yublog_msg(1, "\tError Code : %d\n ", int(code));
        }
        yublog_msg(1, "\tString: %s\n ", text);
        if (file && *file)
            yublog_msg(1, "\tFile: %s\n ", file);
        yublog_msg(1, "\tLine: %d\n ", line);
        if (data && *data && (flags & ERR_TXT_STRING))
            yublog_msg(1, "\tError data: %s\n", data);
        if (code == 5)
            yublog_msg(1, "\tErrno = %d\n ", errno);
    }
    yublog_msg(1, "\tERROR STACK REPORT END\n");
}

void utils_report_sslerr(void)
{
    utils_report_sslerr1(0);
}

} // extern "C"
