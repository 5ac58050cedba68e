#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

int closing_calls = 0;

// Never finishes its reply: the connection lasts until it expires.
void endless_handler(ehttpd_arg* arg)
{
    arg->in.num_bytes = arg->in.len;
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0)
        ++closing_calls;
}

class ConnectionTest : public ServerTest {};

}  // namespace

TEST_F(ConnectionTest, IdleClientIsDisconnectedAfterTheExpiry)
{
    start("connection_expiry 1\n");
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    for (int i = 0; i < 20 && open_connections() == 0; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(1u, open_connections());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open_connections() > 0 && std::chrono::steady_clock::now() < end)
        ehttpd_poll(ctx, 50);  // no traffic: the passes still advance it
    EXPECT_EQ(0u, open_connections());
    char c;
    EXPECT_EQ(0, ::recv(s, &c, 1, 0));
    ::close(s);
}

TEST_F(ConnectionTest, UnfinishedHandlerIsCalledOnceMoreWhenItsConnectionExpires)
{
    closing_calls = 0;
    start("connection_expiry 1\n", endless_handler);
    int s = connect_to(port);
    send_all(s, "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while ((open_connections() > 0 || closing_calls == 0) && std::chrono::steady_clock::now() < end)
        ehttpd_poll(ctx, 50);
    EXPECT_EQ(1, closing_calls);
    EXPECT_EQ(0u, open_connections());
    ::close(s);
}

TEST_F(ConnectionTest, ClientGoneBeforeTheReplyTellsTheHandler)
{
    closing_calls = 0;
    start("", endless_handler);
    int s = connect_to(port);
    send_all(s, "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
    for (int i = 0; i < 20; ++i)
        ehttpd_poll(ctx, 10);
    ::close(s);
    for (int i = 0; i < 50 && open_connections() > 0; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(0u, open_connections());
    EXPECT_EQ(1, closing_calls);
}

TEST_F(ConnectionTest, SlowClientsDoNotHoldUpAFastOne)
{
    start();
    std::vector<int> slow;
    for (int i = 0; i < 50; ++i) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, "POST /ZEB HTTP/1.1\r\n");  // never finishes its head
        slow.push_back(s);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
    EXPECT_NE(std::string::npos, reply.find("200 OK"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(50u, open_connections());
    for (int s : slow)
        ::close(s);
    for (int i = 0; i < 50 && open_connections() > 0; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(0u, open_connections());
}

TEST_F(ConnectionTest, RequestOverIPv6)
{
    if (!isipv6())
        GTEST_SKIP() << "no IPv6 on this host";
    start();
    std::string reply;
    drive([&] {
        int s = connect_to(port, AF_INET6);
        send_all(s, "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
        reply = read_all(s);
        ::close(s);
    });
    EXPECT_NE(std::string::npos, reply.find("addr=::1 ")) << reply;
}

TEST_F(ConnectionTest, IdentityAndRequestInOneSegmentAreReadAtOnce)
{
    // The library holds the request bytes read with the identity line; the
    // socket itself has nothing more to report.
    start("connection_expiry 2\n");
    ::mkdir(dir.file("admin").c_str(), 0755);
    zebtest::writeFile(dir.file("admin/.yarvlaccess"), "u-east@zeb_domain.tul:user\n");
    std::string reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
        int s = connect_to(secure_port);
        send_all(s, "ZEBID tul zeb_domain u-east\nPOST /ZEB HTTP/1.1\r\n\r\n");
        reply = read_all(s);
        ::close(s);
        done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < end)
        ehttpd_poll(ctx, 10);
    EXPECT_TRUE(done.load());
    for (int i = 0; !done && i < 400; ++i)
        ehttpd_poll(ctx, 10);  // the expiry ends a stalled request
    client.join();
    EXPECT_NE(std::string::npos, reply.find("user=u-east@zeb_domain.tul ")) << reply;
}

// A request that came with the handshake is there when the connection is
// accepted: answered in that same pass, without waiting for another.
TEST_F(ConnectionTest, RequestAlreadyThereWhenAcceptedIsAnsweredInThatPass)
{
    start();
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");  // in the server's queue on return
    ehttpd_poll(ctx, 5000);
    EXPECT_EQ(0u, open_connections());
    char buf[512];
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "no reply after one pass";
    EXPECT_EQ(0, std::string(buf, (size_t)n).find("HTTP/1.1 200 OK")) << std::string(buf, (size_t)n);
    ::close(s);
}

// One that has sent nothing yet holds its record alone, no buffers.
TEST_F(ConnectionTest, ConnectionThatSentNothingHoldsNoBuffers)
{
    start();
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    for (int i = 0; i < 20 && open_connections() == 0; ++i)
        ehttpd_poll(ctx, 10);
    ASSERT_EQ(1u, open_connections());
    const conn* c = LL_ENTRY(ctx->connections.next, conn, link);
    EXPECT_EQ(nullptr, c->rem.io.buf);
    EXPECT_EQ(nullptr, c->loc.io.buf);
    ::close(s);
    for (int i = 0; i < 50 && open_connections() > 0; ++i)
        ehttpd_poll(ctx, 10);
}

// Clients that connected together are all taken by the next pass, however
// the pass learns how many wait.
TEST_F(ConnectionTest, ConnectionsQueuedTogetherAreTakenInOnePass)
{
    start();
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
        int s = connect_to(port);  // in the listener's queue on return
        ASSERT_GE(s, 0);
        clients.push_back(s);
    }
    ehttpd_poll(ctx, 5000);
    EXPECT_EQ(5u, open_connections());
    for (int s : clients)
        ::close(s);
    for (int i = 0; i < 50 && open_connections() > 0; ++i)
        ehttpd_poll(ctx, 10);
}
