// Handlers registered for URI patterns, called on every poll pass until
// their reply is complete.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ehttpd_internal.h"
#include "tul_string.h"

namespace {

// Runs a registered handler against a connection's own buffers until it reports the end of its
// output. setup_embedded_stream puts io_embedded on the local stream; its read and write both end
// in call_user, which lends the handler the free part of the output buffer and the unread input,
// then advances both by the counts it reports. The state pointer is carried from call to call, and
// STREAM_KEEP records that close_embedded still owes the handler a last call. Handlers can write
// through the printf helpers and query the request through the getters.
void call_user(conn* c, ehttpd_arg* arg, ehttpd_callback func)
{
    stream* loc = &c->loc;
    io_buf* in = &c->rem.io;
    arg->priv = c;
    arg->state = loc->chan.emb.state;
    arg->user_data = loc->chan.emb.data;
    arg->out.buf = io_space(&loc->io);
    arg->out.len = io_space_len(&loc->io);
    arg->out.num_bytes = 0;
    arg->in.buf = io_data(in);
    arg->in.len = io_data_len(in);
    arg->in.num_bytes = 0;
    // Unread data fills the whole buffer, so there is no room for more until the handler consumes
    // some.
    if (io_data_len(in) == in->size)
        arg->flags |= ARG_INPUT_FULL;
    // With a Content-Length of 1000 and a total of 400 so far, the handler is told to expect more.
    if (c->ch.cl.v_big_int > 0 && in->total < c->ch.cl.v_big_int)
        arg->flags |= ARG_MORE_POST_DATA;
    func(arg);
    // Counts are clamped to what was lent, so a wrong one cannot push the buffer marks out of
    // range: with 100 bytes free, 120 becomes 100 and -5 becomes 0.
    int out = arg->out.num_bytes < 0 ? 0 : arg->out.num_bytes > arg->out.len ? arg->out.len : arg->out.num_bytes;
    int used = arg->in.num_bytes < 0 ? 0 : arg->in.num_bytes > arg->in.len ? arg->in.len : arg->in.num_bytes;
    io_inc_head(&loc->io, out);
    c->out_bytes += out;
    c->handler_wrote = out > 0;
    io_inc_tail(in, used);
    loc->chan.emb.state = arg->state;
    if ((arg->flags & ARG_END_OF_OUTPUT) != 0)
        loc->flags &= ~STREAM_KEEP;
    else
        loc->flags |= STREAM_KEEP;
}

int do_embedded(stream* s, void*, size_t)
{
    ehttpd_arg arg;
    std::memset(&arg, 0, sizeof arg);
    call_user(s->c, &arg, s->chan.emb.func);
    return 0;
}

int do_embedded_write(stream* s, const void*, size_t) { return do_embedded(s, nullptr, 0); }

void close_embedded(stream* s)
{
    if ((s->flags & STREAM_KEEP) == 0)
        return;
    // The handler's last call: output written now is dropped.
    ehttpd_arg arg;
    std::memset(&arg, 0, sizeof arg);
    // arg.out stays zeroed, so the printf helpers find no room and return 0.
    arg.flags = ARG_CONNECTION_CLOSING;
    conn* c = s->c;
    arg.priv = c;
    arg.state = s->chan.emb.state;
    arg.user_data = s->chan.emb.data;
    arg.in.buf = io_data(&c->rem.io);
    arg.in.len = io_data_len(&c->rem.io);
    s->chan.emb.func(&arg);
    s->chan.emb.state = arg.state;
    s->flags &= ~STREAM_KEEP;
}

const char* method_name(const conn* c)
{
    return c->method >= 0 && c->method < 5 ? known_http_methods[c->method] : nullptr;
}

}  // namespace

const io_ops io_embedded = {"embedded", do_embedded, do_embedded_write, close_embedded};

void ehttpd_register_uri(ehttpd_ctx* ctx, const char* uri, ehttpd_callback callback, void* data)
{
    registered_uri* r = static_cast<registered_uri*>(std::calloc(1, sizeof(registered_uri)));
    if (r == nullptr)
        return;
    r->uri = my_strdup(uri);
    if (r->uri == nullptr) {
        std::free(r);
        return;
    }
    r->callback = callback;
    r->callback_data = data;
    // Added at the tail, so is_registered_uri tries patterns in the order of registration and the
    // first match wins.
    ll_add_tail(&ctx->registered_uris, &r->link);
}

int match_regexp(const char* pattern, const char* text)
{
    while (*pattern != '\0') {
        if (*pattern != '*') {
            if (*pattern != *text)
                return 0;
            ++pattern;
            ++text;
            continue;
        }
        while (*pattern == '*')
            ++pattern;
        if (*pattern == '\0')
            return 1;
        // A star skips to the first occurrence of the character after it: with "/a*.x" and
        // "/abc.x", matching resumes at the "x" of both.
        const char* at = std::strchr(text, *pattern);
        if (at == nullptr)
            return 0;
        text = at + 1;
        ++pattern;
    }
    return *text == '\0' ? 1 : 0;
}

registered_uri* is_registered_uri(ehttpd_ctx* ctx, const char* uri)
{
    for (llhead* l = ctx->registered_uris.next; l != &ctx->registered_uris; l = l->next) {
        registered_uri* r = LL_ENTRY(l, registered_uri, link);
        if (match_regexp(r->uri, uri))
            return r;
    }
    return nullptr;
}

void setup_embedded_stream(conn* c, ehttpd_callback callback, void* data)
{
    c->loc.chan.emb.state = nullptr;
    c->loc.chan.emb.func = callback;
    c->loc.chan.emb.data = data;
    c->loc.io_class = &io_embedded;
    c->loc.poll_index = -1;
    c->loc.flags |= STREAM_ALWAYS_READY;
    c->do_close = 1;
}

int ehttpd_printf(ehttpd_arg* arg, const char* fmt, ...)
{
    int free_space = arg->out.len - arg->out.num_bytes;
    if (free_space <= 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(arg->out.buf + arg->out.num_bytes, (size_t)free_space, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // vsnprintf reports the full length even when it cut the text, and one byte went to the
    // terminator: with 10 bytes free, 25 characters store 9 and return 9.
    if (n >= free_space)
        n = free_space - 1;
    arg->out.num_bytes += n;
    return n;
}

// A large reply goes out through here a window at a time: one copy each.
int ehttpd_printf_str(ehttpd_arg* arg, const char* str)
{
    int room = arg->out.len - arg->out.num_bytes;
    if (room <= 0)
        return 0;
    // No terminator is written, so the last free byte is usable too. The caller goes on from str +
    // n: 40000 characters through empty windows of 16384 take 16384, 16384 and 7232.
    size_t n = strnlen(str, (size_t)room);
    std::memcpy(arg->out.buf + arg->out.num_bytes, str, n);
    arg->out.num_bytes += (int)n;
    return (int)n;
}

const char* ehttpd_get_env(ehttpd_arg* arg, const char* name)
{
    conn* c = static_cast<conn*>(arg->priv);
    if (std::strcmp(name, "REQUEST_METHOD") == 0)
        return method_name(c);
    if (std::strcmp(name, "REQUEST_URI") == 0)
        return c->uri;
    if (std::strcmp(name, "QUERY_STRING") == 0)
        return c->query;
    if (std::strcmp(name, "REMOTE_USER") == 0)
        return c->user_name;
    if (std::strcmp(name, "REMOTE_ADDR") == 0) {
        // Static because the pointer is returned; the next REMOTE_ADDR query overwrites it.
        static char addr[46];
        return v6inet_ntop(&c->sa.sa, addr, sizeof addr);
    }
    return nullptr;
}

long ehttpd_content_length(ehttpd_arg* arg) { return static_cast<conn*>(arg->priv)->ch.cl.v_big_int; }
