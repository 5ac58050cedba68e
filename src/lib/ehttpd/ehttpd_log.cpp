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
    std::string b = generation(a, "_B");
    std::string c = generation(a, "_C");
    std::fclose(ctx->access_log);
    ::unlink(c.c_str());
    std::rename(b.c_str(), c.c_str());
    std::rename(a.c_str(), b.c_str());
    // A log that cannot be created again is left closed: requests go on unlogged.
    ctx->access_log = std::fopen(a.c_str(), "a");
    if (ctx->access_log != nullptr)
        buffer_access_log(ctx->access_log);
    ctx->access_log_len = 0;
}

}  // namespace

// The lines of a pass go out together, at its end, in the order they came.
void buffer_access_log(FILE* fp) { std::setvbuf(fp, nullptr, _IOFBF, 1 << 16); }

void flush_access_log(ehttpd_ctx* ctx)
{
    if (ctx->access_log != nullptr)
        std::fflush(ctx->access_log);  // no system call when nothing is waiting
}

namespace {

// A line built piece by piece, cut at its room as snprintf would cut it.
struct line_buf {
    char* p;
    size_t len;
    size_t room;
    line_buf& add(const char* s, size_t n)
    {
        size_t take = n < room - len ? n : room - len;
        std::memcpy(p + len, s, take);
        len += take;
        return *this;
    }
    line_buf& add(const char* s) { return add(s, std::strlen(s)); }
    line_buf& add(text t) { return add(t.ptr, (size_t)t.len); }
    line_buf& add(unsigned long v, bool negative = false)
    {
        char digits[24];
        size_t n = sizeof digits;
        do
            digits[--n] = (char)('0' + v % 10);
        while ((v /= 10) != 0);
        if (negative)
            digits[--n] = '-';
        return add(digits + n, sizeof digits - n);
    }
    line_buf& add_int(long v) { return v < 0 ? add(0UL - (unsigned long)v, true) : add((unsigned long)v); }
};

// "%d/%b/%Y:%H:%M:%S" of a second; the same second comes again and again.
const char* local_time_text(time_t t)
{
    static time_t cached = (time_t)-1;
    static char text[64];
    if (t != cached) {
        struct tm tmv;
        ::localtime_r(&t, &tmv);
        std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S", &tmv);
        cached = t;
    }
    return text;
}

// A header value in quotes, or "-" without one.
text quoted_or_dash(const vec& v, bool* quoted)
{
    *quoted = v.ptr != nullptr && v.len > 0;
    return *quoted ? text{cut(v.len, MAX_LOGGED_VALUE), v.ptr} : text{1, "-"};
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
    text request = c->request != nullptr ? text{cut((int)std::strlen(c->request), MAX_LOGGED_REQUEST), c->request}
                                         : text{1, "-"};
    bool has_ref, has_agent;
    text ref = quoted_or_dash(c->ch.referer.v_vec, &has_ref);
    text agent = quoted_or_dash(c->ch.useragent.v_vec, &has_agent);
    // peer - user [time +0000] "request op=.. from=.. namespace=.." status bytes referer agent
    const int most = 32767;  // characters of a line
    char line[most + 1];     // and its newline
    line_buf b{line, 0, (size_t)most};
    b.add(peer).add(" - ").add(user).add(" [").add(local_time_text(c->birth_time)).add(" +0000] \"");
    b.add(request).add(" op=").add(or_default(c->ch.operation.v_vec, "unknown"));
    b.add(" from=").add(or_default(c->ch.obi.v_vec, "-"));
    b.add(" namespace=").add(or_default(c->ch.prod_namespace.v_vec, "kolq")).add("\" ");
    b.add_int(c->status).add(" ").add(c->status != 0 ? 0UL : (unsigned long)c->out_bytes).add(" ");
    b.add(has_ref ? "\"" : "").add(ref).add(has_ref ? "\"" : "").add(" ");
    b.add(has_agent ? "\"" : "").add(agent).add(has_agent ? "\"" : "");
    size_t len = b.len;
    line[len] = '\n';
    std::fwrite(line, 1, len + 1, fp);
    ehttpd_ctx* ctx = c->ctx;
    if (fp == ctx->access_log) {
        ctx->access_log_len += (long)len + 1;
        if (ctx->access_log_len >= ctx->access_log_max)
            rotate_access_log(ctx);
    }
}
