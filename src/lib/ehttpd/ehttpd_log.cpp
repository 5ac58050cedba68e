// Error reports on standard error and the access log's line per request.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ehttpd_internal.h"

void elog(int flags, conn*, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if ((flags & E_FATAL) != 0)
        std::exit(1);
}

namespace {

struct text {
    int len;
    const char* ptr;
};

text or_default(const vec& v, const char* def)
{
    if (v.ptr != nullptr && v.len > 0)
        return {v.len, v.ptr};
    return {(int)std::strlen(def), def};
}

}  // namespace

void log_access(FILE* fp, const conn* c)
{
    if (c->method == 0)
        return;
    char peer[46];
    if (v6inet_ntop(&c->sa.sa, peer, sizeof peer) == nullptr)
        std::strcpy(peer, "-");
    // The authenticated requester: a client's on-behalf header does not replace it.
    text user = c->user_name != nullptr ? text{(int)std::strlen(c->user_name), c->user_name} : text{1, "-"};
    char when[64];
    struct tm tmv;
    time_t birth = c->birth_time;
    ::localtime_r(&birth, &tmv);
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S", &tmv);
    text op = or_default(c->ch.operation.v_vec, "unknown");
    text from = or_default(c->ch.obi.v_vec, "-");
    text ns = or_default(c->ch.prod_namespace.v_vec, "kolq");
    const vec& ref = c->ch.referer.v_vec;
    const vec& agent = c->ch.useragent.v_vec;
    bool has_ref = ref.ptr != nullptr && ref.len > 0;
    bool has_agent = agent.ptr != nullptr && agent.len > 0;
    char line[32768];
    std::snprintf(line, sizeof line, "%s - %.*s [%s %+05d] \"%s op=%.*s from=%.*s namespace=%.*s\" %d %lu %s%.*s%s %s%.*s%s",
                  peer, user.len, user.ptr, when, 0, c->request != nullptr ? c->request : "-", op.len, op.ptr,
                  from.len, from.ptr, ns.len, ns.ptr, c->status, c->status != 0 ? 0UL : (unsigned long)c->out_bytes,
                  has_ref ? "\"" : "", has_ref ? ref.len : 1, has_ref ? ref.ptr : "-", has_ref ? "\"" : "",
                  has_agent ? "\"" : "", has_agent ? agent.len : 1, has_agent ? agent.ptr : "-",
                  has_agent ? "\"" : "");
    std::fputs(line, fp);
    std::fputc('\n', fp);
    std::fflush(fp);
}
