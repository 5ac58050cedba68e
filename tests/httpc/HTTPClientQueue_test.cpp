// Peer messages through the transport and the queue, with the real web
// server in the same poll set: one wait serves the server's listeners and
// connections and the clients. Also the secure client's check of who
// answered, address choice, refused connects and the deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeDaemon.h"
#include "HTTPClientQueue.h"
#include "HTTPClientTulAT.h"
#include "HTTPTransport.h"
#include "HttpcEnv.h"
#include "Loopback.h"
#include "TestClock.h"
#include "TestSupport.h"
#include "ZEBMsgStruct.h"
#include "ehttpd.h"
#include "ehttpd_internal.h"
#include "poll_fd_set.h"

extern "C" void zelkat_standin_set_host_user(const char* user);

using httpctest::FakeDaemon;

namespace {

// Points at the bodies of the running test's fixture, since a plain handler function has no other
// way to reach them. SetUp sets it before the handler is registered.
std::vector<std::string>* received = nullptr;

// Collects one request body over several calls. The string in arg->state carries the partial body
// from call to call and belongs to the handler, which frees it either after answering or when the
// connection closes halfway.
void record_handler(ehttpd_arg* arg)
{
    std::string* st = static_cast<std::string*>(arg->state);
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0) {
        delete st;
        arg->state = nullptr;
        return;
    }
    if (st == nullptr)
        arg->state = st = new std::string;
    st->append(arg->in.buf, (size_t)arg->in.len);
    // Reports the whole buffer as consumed, since all of it has just been appended.
    arg->in.num_bytes = arg->in.len;
    if ((arg->flags & ARG_MORE_POST_DATA) != 0)
        return;
    received->push_back(*st);
    ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n{\"OperationType\": \"-ack\"}");
    arg->flags |= ARG_END_OF_OUTPUT;
    delete st;
    // Cleared together with the delete: the closing call deletes whatever is in here, and a
    // further request on the connection must start with a new string.
    arg->state = nullptr;
}

const char* const PEER_UUID = "22222222-aaaa-4bbb-8ccc-000000000002";

// Runs the web server and the client queue on the test's own thread. Nothing moves between calls
// to pass(), so a test can look at the queue, the slots and the log at a definite point.
class QueueTest : public httpctest::HttpcTest {
protected:
    void SetUp() override
    {
        HttpcTest::SetUp();
        received = &bodies;
        // The server answers handshakes as PEER_UUID. A message addressed to that cluster gets
        // through, one addressed to any other is refused.
        zelkat_standin_set_host_user(PEER_UUID);
        port = ehttpdtest::free_port();
        std::string conf = "listen_ports " + std::to_string(port) + "\n" + "document_root " + dir.path() + "\n" +
                           "yub_home " + dir.path() + "\n" + "var_dir " + dir.path() + "\n" + "access_log " +
                           dir.file("access.log") + "\n";
        ASSERT_TRUE(zebtest::writeFile(dir.file("zeb_embedx.conf"), conf));
        // The local cluster may post to this daemon.
        ::mkdir(dir.file("admin").c_str(), 0755);
        ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), local_uuid + "@zeb_domain.tul:user\n"));
        ctx = init_from_argc_argv(dir.file("zeb_embedx.conf").c_str(), 0, nullptr);
        ASSERT_NE(nullptr, ctx);
        open_listening_ports(ctx);
        ehttpd_register_uri(ctx, "/ZEB", record_handler, nullptr);
        // Taken after the listening ports are open, so the slots they hold don't look like leaks
        // later.
        baseline_free = free_slots();
    }
    void TearDown() override
    {
        zelkat_standin_set_host_user(nullptr);
        HttpcTest::TearDown();
    }

    // The daemon's pass: slots, one shared wait, client I/O.
    void pass(int ms = 20)
    {
        // Client sockets must be in the shared set before the wait, or their events would not end
        // it; do_io then acts on what the wait found.
        HTTPClientQueue::instance()->setup_for_poll();
        ehttpd_poll(ctx, ms);
        HTTPClientQueue::instance()->do_io();
    }
    bool run_until_empty(int max_passes = 500)
    {
        // Bounded so that a stuck client fails the test instead of hanging it: 500 passes of at
        // most 20 ms waiting are about 10 seconds.
        for (int i = 0; i < max_passes && HTTPClientQueue::instance()->count() > 0; ++i)
            pass();
        return HTTPClientQueue::instance()->count() == 0;
    }
    int free_slots()
    {
        poll_fd_set* set = get_poll_fd_set();
        int n = 0;
        // Free slots form a linked list: lastempty is its head, and the fdmap entry of a free slot
        // holds the index of the next one, with -1 at the end.
        for (int s = set->lastempty; s != -1; s = set->fdmap[s])
            ++n;
        return n + 0;
    }
    bool send(const char* uuid, const char* ip, const char* text)
    {
        // The message object is gone when this returns, while delivery happens in later passes.
        ZEBMsgStruct msg(const_cast<char*>(text), true);
        return HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", uuid, ip, true);
    }

    zebtest::TempDir dir{"httpcq"};
    ehttpd_ctx* ctx = nullptr;
    int port = 0;
    int baseline_free = 0;
    std::vector<std::string> bodies;
};

TEST_F(QueueTest, MessagesReachTheServerThroughTheSharedPollSet)
{
    add_cluster(PEER_UUID, "west", "127.0.0.1", std::to_string(port).c_str());
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{\"OperationType\": \"-ping\"}"));
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{\"OperationType\": \"-alive\", \"ChildActionPassword\": \"pw\"}"));
    // Sending just queues; no connection has carried anything before the first pass.
    EXPECT_EQ(2, HTTPClientQueue::instance()->count());
    ASSERT_TRUE(run_until_empty());
    ASSERT_EQ(2u, bodies.size()) << zebdouble::all_log_text();
    EXPECT_EQ("{\"OperationType\": \"-ping\"}", bodies[0]);
    EXPECT_EQ("{\"OperationType\": \"-alive\", \"ChildActionPassword\": \"pw\"}", bodies[1]);
    // The clients are finished, but the server still has to notice the closed connections and free
    // its own slots. Polls without waiting give it the chance.
    for (int i = 0; i < 5; ++i)
        ehttpd_poll(ctx, 0);
    EXPECT_EQ(baseline_free, free_slots()) << "every client gave its poll slot back";
    EXPECT_TRUE(zebdouble::log_ids().empty()) << zebdouble::all_log_text();
}

TEST_F(QueueTest, AnotherClusterAnsweringIsRefused)
{
    const char* other = "33333333-aaaa-4bbb-8ccc-000000000003";
    // The address and port lead to the server of PEER_UUID under another cluster's name. The check
    // therefore has to compare the identity with the intended target, not just accept a trusted
    // peer.
    add_cluster(other, "south", "127.0.0.1", std::to_string(port).c_str());
    ASSERT_TRUE(send(other, nullptr, "{\"OperationType\": \"-ping\"}"));
    ASSERT_TRUE(run_until_empty());
    EXPECT_TRUE(bodies.empty()) << "nothing may reach a daemon that is not the target cluster's";
    EXPECT_EQ(1u, zebdouble::log_count(32224));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find(PEER_UUID));
}

TEST_F(QueueTest, UntrustedOrAnonymousPeerIsRefused)
{
    // Apart from an untrusted and an anonymous peer, these probe the domain match: "zeb_domainx"
    // shows that a common prefix is not enough, and "zeb_domain@" that a broker mark without a
    // broker is refused.
    for (const char* ident : {"untrusted zeb_domain x", "-", "tul other_domain x", "tul zeb_domainx x", "tul zeb_domain@ x"}) {
        // Cleared in each round because the count below is exact.
        zebdouble::rec().log.clear();
        FakeDaemon d("127.0.0.1", 0, ident);
        // A good answer stands ready, so a client that skipped the check would succeed and be
        // caught.
        d.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
        HTTPClientTulAT hc(("https://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str(),
                           &HostConfig::instance()->zeb_cred);
        EXPECT_FALSE(hc.blocking_rw("{\"a\":1}")) << ident;
        EXPECT_EQ(1u, zebdouble::log_count(32224)) << ident;
        // Returns once the client has hung up, since the daemon is reading for a request by then.
        // The list is complete after that.
        d.wait();
        ASSERT_EQ(1u, d.exchanges().size()) << ident;
        EXPECT_TRUE(d.exchanges()[0].request.empty()) << ident << ": the request went out";
    }
}

TEST_F(QueueTest, PeerOfTheDomainAtItsBrokerIsAccepted)
{
    // Credentials name the business-services domain with the issuing broker.
    for (const char* ident : {"tul zeb_domain x", "tul ZEB_DOMAIN@192.0.2.7 x"}) {
        zebdouble::rec().log.clear();
        FakeDaemon d("127.0.0.1", 0, ident);
        d.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
        HTTPClientTulAT hc(("https://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str(),
                           &HostConfig::instance()->zeb_cred);
        EXPECT_TRUE(hc.blocking_rw("{\"a\":1}")) << ident;
        EXPECT_EQ(0u, zebdouble::log_count(32224)) << ident;
        d.wait();
        ASSERT_EQ(1u, d.exchanges().size()) << ident;
        EXPECT_FALSE(d.exchanges()[0].request.empty()) << ident << ": no request went out";
    }
}

TEST_F(QueueTest, HandshakeWaitsForWhatTheLibraryAsks)
{
    // A peer that accepts the connection but never answers the handshake.
    int peer_port = 0;
    // Nobody calls accept on this socket. The kernel still completes the TCP connection from the
    // backlog, so the client gets as far as the handshake and no further.
    int s = httpctest::listen_on("127.0.0.1", 0, &peer_port);
    ASSERT_GE(s, 0);
    zebtest::TestClock clock(7000);
    HTTPClientTulAT hc(("https://127.0.0.1:" + std::to_string(peer_port) + "/ZEB").c_str(),
                       &HostConfig::instance()->zeb_cred);
    hc.set_post_data("{}");
    hc.do_connect();
    // The connect doesn't block: poll waits for the socket to become writable and do_connect then
    // looks at the result. At most 100 rounds of 20 ms, so a failure shows in the assertion below.
    for (int i = 0; i < 100 && hc.get_state() == HTTPClient::CONNECTING; ++i) {
        pollfd p{hc.get_fd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
        hc.do_connect();
    }
    ASSERT_EQ(HTTPClient::SSL_CONNECTING, hc.get_state());
    EXPECT_TRUE(hc.write_needed()) << "before the first step both directions are asked for";
    hc.do_write();  // the hello goes out; the library now waits to read
    EXPECT_EQ(HTTPClient::SSL_CONNECTING, hc.get_state());
    // Asking for writability while waiting to read would make each poll return at once, since an
    // idle socket is nearly always writable.
    EXPECT_FALSE(hc.write_needed());
    // Nothing has arrived, which must leave the handshake pending and not count as an error.
    hc.do_read();
    EXPECT_EQ(HTTPClient::SSL_CONNECTING, hc.get_state());
    // The test clock has stood still since the client was made, so exactly the deadline has passed
    // now. That already counts as expired, and the failure also closes the descriptor.
    clock.advance(HTTPClient::DEFAULT_DEADLINE);
    EXPECT_TRUE(hc.check_deadline());
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    EXPECT_LT(hc.get_fd(), 0);
    ::close(s);
}

TEST_F(QueueTest, AddressChoice)
{
    FakeDaemon vip("127.0.0.1", 0, std::string("tul zeb_domain ") + PEER_UUID);
    Cluster* c = add_cluster(PEER_UUID, "west", "127.0.0.9", std::to_string(vip.port()).c_str());
    c->add_ip("127.0.0.1");
    c->cluster_vip_available(true);
    vip.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{\"n\":1}"));
    ASSERT_TRUE(run_until_empty());
    vip.wait();
    ASSERT_EQ(1u, vip.exchanges().size()) << "the single virtual address is used";

    // Two addresses: the last working one, even with the virtual address up.
    c->add_ip("127.0.0.2");
    // The same port on another address, because the cluster has a single port; the address alone
    // decides who gets the message. The first daemon still listens but has served its one answer,
    // so a wrong choice would leave the message stuck.
    FakeDaemon last("127.0.0.3", vip.port(), std::string("tul zeb_domain ") + PEER_UUID);
    ASSERT_TRUE(last.ok());
    c->set_lastworking_ipaddr("127.0.0.3");
    last.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{\"n\":2}"));
    ASSERT_TRUE(run_until_empty());
    last.wait();
    EXPECT_EQ(1u, last.exchanges().size());

    // A given address is used as is.
    FakeDaemon given("127.0.0.4", vip.port(), std::string("tul zeb_domain ") + PEER_UUID);
    given.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
    ASSERT_TRUE(send(PEER_UUID, "127.0.0.4", "{\"n\":3}"));
    ASSERT_TRUE(run_until_empty());
    given.wait();
    EXPECT_EQ(1u, given.exchanges().size());
}

TEST_F(QueueTest, UnknownClusterOrNoAddressQueuesNothing)
{
    // An unknown cluster fails without a log entry, whereas a known one without an address logs
    // 32001 once. Neither may leave a client in the queue.
    EXPECT_FALSE(send("44444444-aaaa-4bbb-8ccc-000000000004", nullptr, "{}"));
    EXPECT_TRUE(zebdouble::log_ids().empty());
    add_cluster(PEER_UUID, "west", nullptr, "2410");
    EXPECT_FALSE(send(PEER_UUID, nullptr, "{}"));
    EXPECT_EQ(1u, zebdouble::log_count(32001));
    EXPECT_EQ(0, HTTPClientQueue::instance()->count());
}

TEST_F(QueueTest, RefusedConnectIsRemovedWithoutASlot)
{
    int dead = ehttpdtest::free_port();
    add_cluster(PEER_UUID, "west", "127.0.0.1", std::to_string(dead).c_str());
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{}"));
    // Fifty passes take about a second at most, far less than the default deadline of 300, so it
    // is the refusal that removes the client.
    ASSERT_TRUE(run_until_empty(50));
    EXPECT_EQ(baseline_free, free_slots());
}

// A query stays queued until its target took it in: the sender follows the
// client, which the queue keeps for it until it lets go.
TEST_F(QueueTest, FollowedMessageTellsWhetherThePeerTookItAndStaysUntilReleased)
{
    const int dead = ehttpdtest::free_port();
    struct Case {
        const char* label;
        int port;
        s32 outcome;
    } cases[] = {
        {"listening peer", port, HTTPTransport::DELIVERY_TAKEN},
        {"nobody listening", dead, HTTPTransport::DELIVERY_FAILED},
    };
    for (const Case& c : cases) {
        add_cluster(PEER_UUID, "west", "127.0.0.1", std::to_string(c.port).c_str());
        char text[] = "{\"OperationType\": \"-controller-query\"}";
        ZEBMsgStruct msg(text, true);
        HTTPClient* hc = HTTPTransport::send_followed_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", PEER_UUID, true);
        ASSERT_NE(nullptr, hc) << c.label;
        // Before the first pass the outcome is open even for the dead port, as sending does no
        // delivery of its own.
        EXPECT_EQ(HTTPTransport::DELIVERY_PENDING, HTTPTransport::delivery(hc)) << c.label;
        for (int i = 0; i < 500 && HTTPTransport::delivery(hc) == HTTPTransport::DELIVERY_PENDING; ++i)
            pass();
        EXPECT_EQ(c.outcome, HTTPTransport::delivery(hc)) << c.label << ": " << zebdouble::all_log_text();
        // One more pass after the outcome is known: here the queue would drop a finished client
        // that nobody follows.
        pass();
        EXPECT_EQ(1, HTTPClientQueue::instance()->count()) << c.label << ": kept for the sender";
        // After this the queue may destroy the client in its next pass, so hc must not be used any
        // more.
        HTTPTransport::release_followed(hc);
        ASSERT_TRUE(run_until_empty(5)) << c.label;
        for (int i = 0; i < 5; ++i)
            ehttpd_poll(ctx, 0);
        EXPECT_EQ(baseline_free, free_slots()) << c.label;
    }
    // One body for two messages: the attempt at the dead port delivered nothing.
    ASSERT_EQ(1u, bodies.size());
    EXPECT_EQ("{\"OperationType\": \"-controller-query\"}", bodies[0]);
}

// The daemon runs programs (the tier scripts) that may outlive a peer
// request. A client socket it closed while such a child held a copy stayed in
// the epoll set under its freed slot, and the hang-up it kept reporting closed
// every new connection given that slot.
TEST_F(QueueTest, ClientSocketLeavesThePollSetBeforeItCloses)
{
    add_cluster(PEER_UUID, "west", "127.0.0.1", std::to_string(port).c_str());
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{\"OperationType\": \"-ping\"}"));
    // The client's own socket: the one in the poll set connected to the server.
    poll_fd_set* set = get_poll_fd_set();
    int client_fd = -1;
    for (int i = 0; i < 50 && client_fd < 0; ++i) {
        pass();
        for (int slot = 0; slot < set->size && client_fd < 0; ++slot) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Picks out the client's end of the connection. Listeners have no peer, and the
            // sockets the server accepted have the client's port as their peer, not the server's.
            if (set->fds[slot].fd >= 0 && ::getpeername(set->fds[slot].fd, (sockaddr*)&peer, &len) == 0 &&
                ntohs(peer.sin_port) == port)
                client_fd = set->fds[slot].fd;
        }
    }
    ASSERT_GE(client_fd, 0);
    EXPECT_NE(0, ::fcntl(client_fd, F_GETFD) & FD_CLOEXEC) << "programs the daemon runs would inherit it";
    // A child between its fork and its exec holds a copy of the descriptor.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps the client socket as its sole descriptor above 2. Copies of the server's
        // sockets would hold those connections open as well and blur the result.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != client_fd)
                ::close(fd);
        ::pause();
        ::_exit(0);
    }
    // epoll forgets a closed descriptor by itself only when the last copy of it is gone. The child
    // holds one, so the client must take its socket out of the set before closing it.
    ASSERT_TRUE(run_until_empty());
    ASSERT_EQ(1u, bodies.size());
    // Whatever epoll still reports must belong to a slot in use.
    epoll_event ev[64];
    int n = ::epoll_wait(set->epfd, ev, 64, 200);
    for (int i = 0; i < n; ++i) {
        // The event carries the slot number, not the descriptor.
        int slot = (int)ev[i].data.u32;
        EXPECT_GE(set->fds[slot].fd, 0) << "free slot " << slot << " still reports events " << ev[i].events;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(QueueTest, DeadlineComesFromTheHostConfiguration)
{
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/ZEB";
    const struct {
        const char* value;  // none: the key is absent
        u32 deadline;
    } cases[] = {{nullptr, 300}, {"40", 40}, {"0", 300}, {"40s", 300}, {"", 300}, {"86400", 86400}};
    for (const auto& c : cases) {
        zebdouble::rec().conf.clear();
        if (c.value != nullptr)
            zebdouble::rec().conf[HTTPClientTulAT::DEADLINE_KEY] = c.value;
        // Made anew in each round, after the key is set, so that it picks up that round's value.
        HTTPClientTulAT hc(uri.c_str(), &HostConfig::instance()->zeb_cred);
        EXPECT_EQ(c.deadline, hc.get_deadline()) << (c.value != nullptr ? c.value : "(absent)");
    }
}

TEST_F(QueueTest, SilentPeerIsDroppedAtItsDeadline)
{
    zebdouble::rec().conf[HTTPClientTulAT::DEADLINE_KEY] = "40";
    zebtest::TestClock clock(5000);
    FakeDaemon d("127.0.0.1", 0, std::string("tul zeb_domain ") + PEER_UUID);
    // One entry means one connection; in this mode its text is not sent.
    d.serve({""}, FakeDaemon::SILENT);
    add_cluster(PEER_UUID, "west", "127.0.0.1", std::to_string(d.port()).c_str());
    ASSERT_TRUE(send(PEER_UUID, nullptr, "{}"));
    // Real time goes by here, but the test clock doesn't move, so the deadline can't be reached
    // during these passes.
    for (int i = 0; i < 20; ++i)
        pass();
    ASSERT_EQ(1, HTTPClientQueue::instance()->count()) << "a silent peer keeps its client until the deadline";
    EXPECT_EQ(baseline_free - 1, free_slots());
    // At 39 of 40 the client stays; one more makes exactly 40 and it goes, giving back its slot
    // and logging 32225 once.
    clock.advance(39);
    pass();
    ASSERT_EQ(1, HTTPClientQueue::instance()->count());
    clock.advance(1);
    pass();
    EXPECT_EQ(0, HTTPClientQueue::instance()->count());
    EXPECT_EQ(baseline_free, free_slots());
    EXPECT_EQ(1u, zebdouble::log_count(32225));
}

}  // namespace
