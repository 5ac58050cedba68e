// The logon/ test client library: the real library's objects linked whole,
// with one exchange of its own in place of the library's: the logon a
// credential-setup package runs with the password it generated, which no
// broker process knows. It succeeds and appends one line to
// $ZELKAT_STANDIN_CALLS. Linked so that the first definition wins.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelkat_api.h"

#define STANDIN_EXCHANGE __attribute__((visibility("default")))

namespace {

const int kInvalidArg = 24578;

void logCall(const char* format, ...)
{
    const char* file = getenv("ZELKAT_STANDIN_CALLS");
    if (!file) return;
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (FILE* f = fopen(file, "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

const char* orNull(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

extern "C" {

STANDIN_EXCHANGE int zelkAtAuthenticateEx(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* info,
                                        zelkat_credential_t* credential)
{
    if (!handle || flags != 0 || !info || !info->userinfo || !credential) return kInvalidArg;
    const zelkat_userinfo_t* u = info->userinfo;
    const zelkat_brokerinfo_t* b = info->brokerinfo;
    logCall("authenticate name=%s domain=%s:%s password=%s broker=%s:%d", orNull(u->name),
            orNull(u->domain.domaintype), orNull(u->domain.domainname), orNull(u->passwd), b ? orNull(b->host) : "",
            b ? b->port : 0);
    static const char kCredential[] = "standin credential";
    char* p = static_cast<char*>(zelkAtAlloc(sizeof kCredential));
    if (!p) return 24579;
    memcpy(p, kCredential, sizeof kCredential);
    *credential = p;
    return 0;
}

}  // extern "C"
