// Error reports on standard error and the access log's line per request.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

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

// What a client sends is logged cut to these lengths, so that a line stays
// short whatever the head held.
const int MAX_LOGGED_VALUE = 256;
const int MAX_LOGGED_REQUEST = 1024;

int cut(int len, int max) { return len < max ? len : max; }

text or_default(const vec& v, const char* def)
{
    if (v.ptr != nullptr && v.len > 0)
        return {cut(v.len, MAX_LOGGED_VALUE), v.ptr};
    return {(int)std::strlen(def), def};
}

// The older generations beside the file: "access.log" has "access_B.log"
// and "access_C.log", as the process log's "_A", "_B" and "_C".
std::string generation(const std::string& path, const char* mark)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + mark;
    return path.substr(0, dot) + mark + path.substr(dot);
}

void rotate_access_log(ehttpd_ctx* ctx)
{
    if (ctx->access_log_path == nullptr || ctx->access_log == nullptr)
        return;
    std::string a = ctx->access_log_path;
    if (!ctx->access_log_reopen) {
        std::string b = generation(a, "_B");
        std::string c = generation(a, "_C");
        ::unlink(c.c_str());
        std::rename(b.c_str(), c.c_str());
        std::rename(a.c_str(), b.c_str());
    }
    // Until a new log can be made, lines go on to the old one (now the
    // second generation), and each line tries again.
    FILE* fp = std::fopen(a.c_str(), "a");
    ctx->access_log_reopen = fp == nullptr;
    if (fp == nullptr)
        return;
    std::fclose(ctx->access_log);
    ctx->access_log = fp;
    ctx->access_log_len = 0;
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
    int request_len = c->request != nullptr ? cut((int)std::strlen(c->request), MAX_LOGGED_REQUEST) : 1;
    int n = std::snprintf(line, sizeof line, "%s - %.*s [%s %+05d] \"%.*s op=%.*s from=%.*s namespace=%.*s\" %d %lu %s%.*s%s %s%.*s%s",
                  peer, user.len, user.ptr, when, 0, request_len, c->request != nullptr ? c->request : "-", op.len, op.ptr,
                  from.len, from.ptr, ns.len, ns.ptr, c->status, c->status != 0 ? 0UL : (unsigned long)c->out_bytes,
                  has_ref ? "\"" : "", has_ref ? cut(ref.len, MAX_LOGGED_VALUE) : 1, has_ref ? ref.ptr : "-", has_ref ? "\"" : "",
                  has_agent ? "\"" : "", has_agent ? cut(agent.len, MAX_LOGGED_VALUE) : 1, has_agent ? agent.ptr : "-",
                  has_agent ? "\"" : "");
    std::fputs(line, fp);
    std::fputc('\n', fp);
    std::fflush(fp);
    ehttpd_ctx* ctx = c->ctx;
    if (fp == ctx->access_log) {
        ctx->access_log_len += (n < 0 ? 0 : n >= (int)sizeof line ? (int)sizeof line - 1 : n) + 1;
        if (ctx->access_log_len >= ctx->access_log_max)
            rotate_access_log(ctx);
    }
}
