// Feeds arbitrary request heads (and whatever follows them) to the web
// server through a real connection on a socket pair, with the handler and
// the login stand-in behind it. Every connection must end: replied and closed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ehttpd.h"
#include "ehttpd_internal.h"

namespace {

void handler(ehttpd_arg* arg)
{
    arg->in.num_bytes = arg->in.len;
    if ((arg->flags & (ARG_MORE_POST_DATA | ARG_CONNECTION_CLOSING)) != 0)
        return;
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n%s", ehttpd_get_env(arg, "REMOTE_USER"));
    arg->flags |= ARG_END_OF_OUTPUT;
}

ehttpd_ctx* server()
{
    static ehttpd_ctx* ctx = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp");
        std::string conf = dir + "/zeb-ehttpd-fuzz." + std::to_string(::getpid()) + ".conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fprintf(f, "yub_home %s\ndocument_root %s\nio_buf_size 2048\nlisten_ports 0u\n", dir.c_str(), dir.c_str());
        std::fclose(f);
        ehttpd_ctx* c = init_from_argc_argv(conf.c_str(), 0, nullptr);
        ::unlink(conf.c_str());
        open_listening_ports(c);
        ehttpd_register_uri(c, "/ZEB", handler, nullptr);
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ehttpd_ctx* ctx = server();
    // The server's own IPv4 listener on loopback.
    int port = v6getsocket(0, V6_SOCK_IPV4);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(port, reinterpret_cast<sockaddr*>(&a), &len);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(s);
        return 0;
    }
    size_t cap = size < 8192 ? size : 8192;
    if (cap > 0)
        (void)::send(s, data, cap, MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    for (int i = 0; i < 200 && (i < 2 || !ll_empty(&ctx->connections)); ++i)
        ehttpd_poll(ctx, 5);
    ::close(s);
    if (!ll_empty(&ctx->connections)) {
        std::fprintf(stderr, "a connection was left open\n");
        std::abort();
    }
    return 0;
}
