// A web server on loopback ports of its own, driven by the test: the test's
// clients run in threads while the test thread makes the poll passes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TestSupport.h"
#include "ehttpd.h"
#include "ehttpd_internal.h"
#include "poll_fd_set.h"

namespace ehttpdtest {

// The server keeps its context for the life of the process; so do the tests.
inline ehttpd_ctx* keep(ehttpd_ctx* ctx)
{
    static std::vector<ehttpd_ctx*>* contexts = new std::vector<ehttpd_ctx*>;  // outlives exit()
    contexts->push_back(ctx);
    return ctx;
}

inline void send_all(int s, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

inline std::string read_all(int s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

// Handler: answers with the body it read and what the server told it.
struct EchoState {
    std::string body;
};

inline void echo_handler(ehttpd_arg* arg)
{
    EchoState* st = static_cast<EchoState*>(arg->state);
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0) {
        delete st;
        arg->state = nullptr;
        return;
    }
    if (st == nullptr)
        arg->state = st = new EchoState;
    st->body.append(arg->in.buf, (size_t)arg->in.len);
    arg->in.num_bytes = arg->in.len;
    if ((arg->flags & ARG_MORE_POST_DATA) != 0)
        return;
    const char* user = ehttpd_get_env(arg, "REMOTE_USER");
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\nuser=%s method=%s addr=%s body=%s", user != nullptr ? user : "-",
                  ehttpd_get_env(arg, "REQUEST_METHOD"), ehttpd_get_env(arg, "REMOTE_ADDR"), st->body.c_str());
    arg->flags |= ARG_END_OF_OUTPUT;
    delete st;
    arg->state = nullptr;
}

class ServerTest : public ::testing::Test {
protected:
    void start(const std::string& extra = "", ehttpd_callback handler = echo_handler)
    {
        port = free_port();
        // A port just released may be handed out again at once.
        do
            secure_port = free_port();
        while (secure_port == port);
        std::string conf = "listen_ports " + std::to_string(port) + "u," + std::to_string(secure_port) + "\n" +
                           "document_root " + dir.path() + "\n" + "yub_home " + dir.path() + "\n" +
                           "var_dir " + dir.path() + "\n" + "access_log " + dir.file("access.log") + "\n" + extra;
        ASSERT_TRUE(zebtest::writeFile(dir.file("zeb_embedx.conf"), conf));
        ctx = keep(init_from_argc_argv(dir.file("zeb_embedx.conf").c_str(), 0, nullptr));
        ASSERT_NE(nullptr, ctx);
        open_listening_ports(ctx);
        ehttpd_register_uri(ctx, "/ZEB", handler, nullptr);
    }

    // Runs client in a thread and makes poll passes until it has finished.
    void drive(const std::function<void()>& client, int seconds = 10)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
        });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done && std::chrono::steady_clock::now() < end)
            ehttpd_poll(ctx, 10);
        t.join();
        for (int i = 0; i < 5; ++i)
            ehttpd_poll(ctx, 0);  // let the server close its side
    }

    // One request on the plain port (or the secure one with an identity line).
    std::string request(const std::string& text, const char* identity = nullptr)
    {
        std::string reply;
        drive([&] {
            int s = connect_to(identity != nullptr ? secure_port : port);
            if (s < 0)
                return;
            send_all(s, (identity != nullptr ? std::string(identity) : std::string()) + text);
            reply = read_all(s);
            ::close(s);
        });
        return reply;
    }

    size_t open_connections() const
    {
        size_t n = 0;
        for (llhead* l = ctx->connections.next; l != &ctx->connections; l = l->next)
            ++n;
        return n;
    }

    // Connections left once the server has had its passes to finish the
    // closing ones (a drain of a large body takes several); bounded.
    size_t connections_after_closing(int seconds = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (open_connections() > 0 && std::chrono::steady_clock::now() < end)
            ehttpd_poll(ctx, 10);
        return open_connections();
    }

    std::string access_log() { return zebtest::readFile(dir.file("access.log")); }

    zebtest::TempDir dir{"ehttpd"};
    ehttpd_ctx* ctx = nullptr;
    int port = 0;
    int secure_port = 0;
};

inline std::string basic(const std::string& user_pass)
{
    char out[256];
    base64_encode(out, sizeof out, reinterpret_cast<const unsigned char*>(user_pass.data()), (int)user_pass.size());
    return std::string("Authorization: Basic ") + out + "\r\n";
}

}  // namespace ehttpdtest
