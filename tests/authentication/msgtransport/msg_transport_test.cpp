// Broker packets on the wire, over a plain socket pair: the header bytes,
// one write per header field, the reader's refusals (and what it leaves
// unread), the size bound and the bound on would-block repeats.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "at_msg_transport.h"

namespace {

// The connection handle is the socket; time is driven by the test.
struct Wire {
    static long clock;
    static std::vector<int> writes;   // the count of each write call
    static int reads;
    static int fd(zelkat_connhandle_t c) { return int(reinterpret_cast<intptr_t>(c)); }
    static int read(zelkat_connhandle_t c, void* b, int n)
    {
        ++reads;
        ssize_t r = ::recv(fd(c), b, size_t(n), 0);
        if (r < 0 && errno == EAGAIN)
            ++clock;   // one receive time-out passed
        return int(r);
    }
    static int write(zelkat_connhandle_t c, const void* b, int n)
    {
        writes.push_back(n);
        return int(::send(fd(c), b, size_t(n), MSG_NOSIGNAL));
    }
    static long now() { return clock; }
};
long Wire::clock;
std::vector<int> Wire::writes;
int Wire::reads;
const at_conn_io_t kWire = {Wire::read, Wire::write, Wire::now, nullptr, nullptr};

std::string hex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

class Transport : public ::testing::Test {
protected:
    int ours = -1, peer = -1;
    at_msg_transport_t* t = nullptr;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        // A receive time-out, as the broker connection has, so a silent peer
        // shows up as would-block.
        timeval tv{0, 20000};
        setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        t = get_at_msg_transport();
        ASSERT_NE(t, nullptr);
        at_msg_transport_set_io(t, &kWire);
        Wire::clock = 1000;
        Wire::writes.clear();
        Wire::reads = 0;
    }
    void TearDown() override
    {
        at_msg_transport_delete(t);
        t = nullptr;
        if (ours >= 0)
            close(ours);
        if (peer >= 0)
            close(peer);
        ours = peer = -1;
        ERR_clear_error();
    }
    zelkat_connhandle_t conn() { return reinterpret_cast<zelkat_connhandle_t>(intptr_t(ours)); }

    std::string drain()
    {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, size_t(n));
        return got;
    }
    int pending()
    {
        int n = 0;
        ioctl(ours, FIONREAD, &n);
        return n;
    }
    void drainOurs()
    {
        char buf[256];
        while (recv(ours, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    void SetUpFresh()
    {
        TearDown();
        SetUp();
    }
    void feed(const std::string& bytes) { ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    int readPacket(at_msgpacket_t** p) { return t->ops->read_msg_packet(t, conn(), p); }
};

TEST_F(Transport, EmptyRequestIsSeventeenBytesOneWritePerField)
{
    at_msgpacket_t* p = at_msgpacket_new(12, 0);
    ASSERT_EQ(t->ops->send_msg_packet(t, conn(), p), 0);
    at_msgpacket_delete(p);
    EXPECT_EQ(hex(drain()), "00000001baadf00d0000000c0000000000");
    EXPECT_EQ(Wire::writes, (std::vector<int>{4, 4, 4, 4, 1}));
}

TEST_F(Transport, PayloadFollowsTheHeader)
{
    at_msgpacket_t* p = at_msgpacket_new(6, 0);
    p->ops->set_data(p, "unixpwd", 7);
    ASSERT_EQ(send_msg_packet(t, conn(), p), 0);
    at_msgpacket_delete(p);
    EXPECT_EQ(hex(drain()), "00000001baadf00d000000060000000700" + hex("unixpwd"));
    EXPECT_EQ(Wire::writes, (std::vector<int>{4, 4, 4, 4, 1, 7}));
}

// A connection that can hold its writes is told where a packet begins and
// ends: every write of the packet falls between the two calls.
TEST_F(Transport, PacketWritesAreHeldTogether)
{
    static std::vector<int> calls;   // write sizes, -1 for hold on, -2 for hold off
    calls.clear();
    struct Held {
        static int write(zelkat_connhandle_t c, const void* b, int n)
        {
            calls.push_back(n);
            return Wire::write(c, b, n);
        }
        static void hold(zelkat_connhandle_t, int on) { calls.push_back(on ? -1 : -2); }
    };
    static const at_conn_io_t kHeld = {Wire::read, Held::write, Wire::now, Held::hold, nullptr};
    at_msg_transport_set_io(t, &kHeld);
    at_msgpacket_t* p = at_msgpacket_new(6, 0);
    p->ops->set_data(p, "unixpwd", 7);
    ASSERT_EQ(send_msg_packet(t, conn(), p), 0);
    at_msgpacket_delete(p);
    EXPECT_EQ(calls, (std::vector<int>{-1, 4, 4, 4, 4, 1, 7, -2}));
    EXPECT_EQ(hex(drain()), "00000001baadf00d000000060000000700" + hex("unixpwd"));
}

// A connection that can bound its own waits is told each packet's bound
// before the packet's first byte and told to drop it after the last, so a
// single read or write that waits inside it ends in time too; the bound
// holds for failing packets as well.
TEST_F(Transport, EachPacketBoundsTheConnectionsWaits)
{
    static std::vector<std::string> calls;
    calls.clear();
    struct Bounded {
        static int read(zelkat_connhandle_t c, void* b, int n)
        {
            calls.push_back("r");
            return Wire::read(c, b, n);
        }
        static int write(zelkat_connhandle_t c, const void* b, int n)
        {
            calls.push_back("w");
            return Wire::write(c, b, n);
        }
        static void bound(zelkat_connhandle_t, int seconds) { calls.push_back("bound " + std::to_string(seconds)); }
    };
    static const at_conn_io_t kBounded = {Bounded::read, Bounded::write, Wire::now, nullptr, Bounded::bound};
    at_msg_transport_set_io(t, &kBounded);
    at_msg_transport_set_limits(t, 7, 0);
    at_msgpacket_t* p = at_msgpacket_new(26, 0);
    ASSERT_EQ(send_msg_packet(t, conn(), p), 0);
    at_msgpacket_delete(p);
    EXPECT_EQ(calls, (std::vector<std::string>{"bound 7", "w", "w", "w", "w", "w", "bound 0"}));

    calls.clear();
    feed(unhex("00000001baadf00d000000190000000100") + "u");
    p = nullptr;
    ASSERT_EQ(readPacket(&p), 0);
    at_msgpacket_delete(p);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), "bound 7");
    EXPECT_EQ(calls.back(), "bound 0");

    calls.clear();
    feed(unhex("00000002"));   // a wrong version ends the read
    p = nullptr;
    EXPECT_EQ(readPacket(&p), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"bound 7", "r", "bound 0"}));
}

TEST_F(Transport, HeaderEncoding)
{
    unsigned char h[AT_MSG_HEADER_SIZE];
    at_msg_encode_header(-2, 0x01020304, 0x1ff, h);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(h), sizeof h)), "00000001baadf00dfffffffe01020304ff");
}

TEST_F(Transport, ReadsAPacket)
{
    // The unicode byte is not kept.
    feed(unhex("00000001baadf00d000000120000000501") + "hello");
    at_msgpacket_t* p = nullptr;
    ASSERT_EQ(readPacket(&p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ops->get_type(p), 18);
    EXPECT_EQ(p->ops->get_size(p), 5);
    EXPECT_EQ(p->ops->get_unicode_setting(p), 0);
    EXPECT_EQ(std::memcmp(p->ops->get_data(p), "hello\0\0", 7), 0);
    at_msgpacket_delete(p);
}

TEST_F(Transport, SizesOfZeroOrLessGiveNoPayload)
{
    feed(unhex("00000001baadf00d000000010000000000"));
    feed(unhex("00000001baadf00d00000001fffffffb00"));   // -5
    for (int i = 0; i < 2; ++i) {
        at_msgpacket_t* p = nullptr;
        ASSERT_EQ(readPacket(&p), 0) << i;
        EXPECT_EQ(p->ops->get_type(p), 1);
        EXPECT_EQ(p->ops->get_size(p), 0);
        EXPECT_EQ(p->ops->get_data(p), nullptr);
        at_msgpacket_delete(p);
    }
    EXPECT_EQ(pending(), 0);
}

// A refused header: -1, no packet, and nothing beyond the bad field is read.
TEST_F(Transport, BadHeadersAreRefused)
{
    struct Case {
        const char* what;
        std::string bytes;
        int unread;
    };
    const std::string rest = unhex("0000000c0000000000");
    const Case cases[] = {
        {"version 2", unhex("00000002baadf00d") + rest, 13},
        {"version 0", unhex("00000000baadf00d") + rest, 13},
        {"wrong magic", unhex("00000001deadbeef") + rest, 9},
    };
    for (const Case& c : cases) {
        feed(c.bytes);
        at_msgpacket_t* p = reinterpret_cast<at_msgpacket_t*>(1);
        EXPECT_EQ(readPacket(&p), -1) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
        EXPECT_EQ(pending(), c.unread) << c.what;
        drainOurs();
    }
}

TEST_F(Transport, ShortHeadersFail)
{
    for (size_t cut : {0u, 3u, 8u, 12u, 15u, 16u}) {
        SetUpFresh();
        feed(unhex("00000001baadf00d000000120000000000").substr(0, cut));
        shutdown(peer, SHUT_WR);
        at_msgpacket_t* p = nullptr;
        EXPECT_EQ(readPacket(&p), -1) << cut;
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(Transport, AShortPayloadFailsWithRecvStatus)
{
    feed(unhex("00000001baadf00d000000120000000a00") + "four");
    shutdown(peer, SHUT_WR);
    at_msgpacket_t* p = nullptr;
    EXPECT_EQ(readPacket(&p), 0x605e);
    EXPECT_EQ(p, nullptr);
}

// The size is checked before anything is allocated or read.
TEST_F(Transport, SizesAboveTheBoundAreRefusedBeforeReading)
{
    for (const char* size : {"7fffffff", "00100001"}) {
        feed(unhex(std::string("00000001baadf00d00000012") + size + "00") + "payload");
        Wire::reads = 0;
        long start = Wire::clock;
        at_msgpacket_t* p = nullptr;
        EXPECT_EQ(readPacket(&p), 0x605e) << size;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(Wire::reads, 5) << size;       // the five header fields only
        EXPECT_EQ(Wire::clock, start) << size;   // no wait
        EXPECT_EQ(pending(), 7);
        drainOurs();
    }
}

TEST_F(Transport, TheBoundIsASetting)
{
    // 1 MiB itself passes by default.
    std::string big(AT_MSG_DEFAULT_MAX_PAYLOAD, 'x');
    feed(unhex("00000001baadf00d000000120010000000"));
    std::thread writer([&] { send(peer, big.data(), big.size(), 0); });
    at_msgpacket_t* p = nullptr;
    EXPECT_EQ(readPacket(&p), 0);
    writer.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ops->get_size(p), AT_MSG_DEFAULT_MAX_PAYLOAD);
    at_msgpacket_delete(p);

    at_msg_transport_set_limits(t, 0, 16);
    feed(unhex("00000001baadf00d000000120000001100") + std::string(17, 'y'));
    EXPECT_EQ(readPacket(&p), 0x605e);
    drainOurs();
    feed(unhex("00000001baadf00d000000120000001000") + std::string(16, 'y'));
    EXPECT_EQ(readPacket(&p), 0);
    at_msgpacket_delete(p);
}

// A peer that stops answering holds the reader only for the wait bound.
TEST_F(Transport, SilentPeerEndsTheReadAfterTheBound)
{
    at_msg_transport_set_limits(t, 30, 0);
    feed(unhex("00000001baad"));   // half the magic, then silence
    long start = Wire::clock;
    at_msgpacket_t* p = nullptr;
    EXPECT_EQ(readPacket(&p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Wire::clock - start, 30);
}

TEST_F(Transport, WouldBlockBeforeTheBoundIsRepeated)
{
    feed(unhex("00000001baadf00d00000019"));
    std::thread late([&] {
        usleep(100000);   // several receive time-outs
        send(peer, "\0\0\0\x02\0ok", 7, 0);
    });
    at_msgpacket_t* p = nullptr;
    EXPECT_EQ(readPacket(&p), 0);
    late.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ops->get_type(p), 25);
    EXPECT_EQ(std::string(static_cast<char*>(p->ops->get_data(p))), "ok");
    EXPECT_GT(Wire::clock, 1000);
    at_msgpacket_delete(p);
}

// A peer that trickles: every call moves one byte, and a second passes.
struct Trickle {
    static long clock;
    static int calls;
    static int read(zelkat_connhandle_t c, void* b, int)
    {
        ++clock, ++calls;
        return int(::recv(Wire::fd(c), b, 1, 0));
    }
    static int write(zelkat_connhandle_t c, const void* b, int)
    {
        ++clock, ++calls;
        return int(::send(Wire::fd(c), b, 1, MSG_NOSIGNAL));
    }
    static long now() { return clock; }
};
long Trickle::clock;
int Trickle::calls;
const at_conn_io_t kTrickle = {Trickle::read, Trickle::write, Trickle::now, nullptr, nullptr};

// The bound holds for the whole packet from its start, bytes arriving or
// not: a peer sending one byte per receive time-out cannot stretch it.
TEST_F(Transport, TricklingPeerEndsTheReadAtTheBound)
{
    at_msg_transport_set_io(t, &kTrickle);
    at_msg_transport_set_limits(t, 5, 0);
    Trickle::clock = 500;
    Trickle::calls = 0;
    feed(unhex("00000001baadf00d000000190000000a00") + std::string(10, 'z'));
    at_msgpacket_t* p = nullptr;
    EXPECT_EQ(readPacket(&p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Trickle::clock, 505) << "ended when the bound ran out, not when the packet was in";
    EXPECT_EQ(pending(), 27 - 5);

    // The same packet within a wide enough bound is read whole.
    drainOurs();
    at_msg_transport_set_limits(t, 100, 0);
    feed(unhex("00000001baadf00d000000190000000a00") + std::string(10, 'z'));
    ASSERT_EQ(readPacket(&p), 0);
    EXPECT_EQ(std::string(static_cast<char*>(p->ops->get_data(p))), std::string(10, 'z'));
    at_msgpacket_delete(p);
}

TEST_F(Transport, TricklingSendEndsAtTheBound)
{
    at_msg_transport_set_io(t, &kTrickle);
    at_msg_transport_set_limits(t, 5, 0);
    Trickle::clock = 500;
    Trickle::calls = 0;
    at_msgpacket_t* p = at_msgpacket_new(26, 0);
    p->ops->set_data(p, "0123456789", 10);
    EXPECT_EQ(send_msg_packet(t, conn(), p), -1);
    EXPECT_LT(drain().size(), 27u);
    EXPECT_LE(Trickle::clock, 500 + 5 + 6) << "once the bound ran out, each field ends at its first call";
    at_msgpacket_delete(p);
}

TEST_F(Transport, AClosedPeerFailsTheSend)
{
    close(peer);
    peer = -1;
    at_msgpacket_t* p = at_msgpacket_new(26, 0);
    p->ops->set_data(p, "x", 1);
    EXPECT_EQ(send_msg_packet(t, conn(), p), -1);
    // Every field was still attempted.
    EXPECT_EQ(Wire::writes, (std::vector<int>{4, 4, 4, 4, 1, 1}));
    at_msgpacket_delete(p);
}

TEST_F(Transport, NoConnectionNoTraffic)
{
    at_msg_transport_set_io(t, nullptr);
    at_msgpacket_t* p = at_msgpacket_new(26, 0);
    EXPECT_EQ(send_msg_packet(t, conn(), p), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 0x6026);
    at_msgpacket_t* got = nullptr;
    EXPECT_EQ(read_msg_packet(t, conn(), &got), -1);
    at_msgpacket_delete(p);
    EXPECT_EQ(drain(), "");
}

} // namespace
