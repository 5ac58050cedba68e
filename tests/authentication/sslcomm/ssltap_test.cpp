// The record tap's hold: records written while held reach the socket in one
// write at the release, a failed release breaks the stream, and nothing held
// is left behind when a read or a flush needs it out.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "ssltap.h"

namespace {

// Stands for the socket under the tap: every write it is given, in order;
// while failing, writes fail as a reset connection does.
struct Wire {
    std::vector<std::string> writes;
    bool failing = false;
    int reads = 0;
};

int wire_write(BIO* b, const char* data, int len)
{
    auto* w = static_cast<Wire*>(BIO_get_data(b));
    if (w->failing) {
        errno = ECONNRESET;
        return -1;
    }
    w->writes.emplace_back(data, size_t(len));
    return len;
}

int wire_read(BIO* b, char* data, int len)
{
    auto* w = static_cast<Wire*>(BIO_get_data(b));
    ++w->reads;
    if (len < 1)
        return 0;
    data[0] = 'r';
    return 1;
}

long wire_ctrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int wire_create(BIO* b)
{
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* wireMethod()
{
    static BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test wire");
        BIO_meth_set_write(made, wire_write);
        BIO_meth_set_read(made, wire_read);
        BIO_meth_set_ctrl(made, wire_ctrl);
        BIO_meth_set_create(made, wire_create);
        return made;
    }();
    return m;
}

// A TLS application-data record of n body bytes, as the tap follows them.
std::string record(size_t n, char fill)
{
    std::string r = {char(23), char(3), char(3), char(n >> 8), char(n & 0xff)};
    return r + std::string(n, fill);
}

class TapHold : public ::testing::Test {
protected:
    void SetUp() override
    {
        tap = ssltap_new();
        ASSERT_NE(tap, nullptr);
        BIO* w = BIO_new(wireMethod());
        ASSERT_NE(w, nullptr);
        BIO_set_data(w, &wire);
        ssltap_set_next(tap, w);
    }
    void TearDown() override { BIO_free_all(tap); }

    int write(const std::string& s) { return BIO_write(tap, s.data(), int(s.size())); }

    BIO* tap = nullptr;
    Wire wire;
};

TEST_F(TapHold, RecordsWrittenWhileHeldGoOutInOneWriteAtTheRelease)
{
    const std::string a = record(4, 'a'), b = record(1, 'b'), c = record(300, 'c');
    ssltap_hold(tap);
    EXPECT_EQ(write(a), int(a.size()));
    EXPECT_EQ(write(b), int(b.size()));
    EXPECT_EQ(write(c), int(c.size()));
    EXPECT_TRUE(wire.writes.empty()) << "records went out before the release";
    EXPECT_EQ(BIO_wpending(tap), long(a.size() + b.size() + c.size()));
    EXPECT_EQ(ssltap_release(tap), 1);
    ASSERT_EQ(wire.writes.size(), 1u);
    EXPECT_EQ(wire.writes[0], a + b + c);
    // The tap followed the three records as they were given to it.
    EXPECT_EQ(ssltap_state(tap)->out.header_got, 0);
    EXPECT_EQ(ssltap_state(tap)->broken, 0);

    // Released: each write goes straight through again.
    EXPECT_EQ(write(a), int(a.size()));
    EXPECT_EQ(write(b), int(b.size()));
    ASSERT_EQ(wire.writes.size(), 3u);
    EXPECT_EQ(wire.writes[1], a);
    EXPECT_EQ(wire.writes[2], b);
    // A release with nothing held writes nothing.
    ssltap_hold(tap);
    EXPECT_EQ(ssltap_release(tap), 1);
    EXPECT_EQ(wire.writes.size(), 3u);
}

TEST_F(TapHold, ALargePacketGoesOutAsItGrowsInsteadOfBeingHeldWhole)
{
    const std::string big = record(16000, 'x'), more = record(16000, 'y'), last = record(10, 'z');
    ssltap_hold(tap);
    EXPECT_EQ(write(big), int(big.size()));
    EXPECT_TRUE(wire.writes.empty());
    EXPECT_EQ(write(more), int(more.size()));
    ASSERT_FALSE(wire.writes.empty()) << "more than the hold limit was kept back";
    EXPECT_EQ(write(last), int(last.size()));
    EXPECT_EQ(ssltap_release(tap), 1);
    std::string all;
    for (const std::string& w : wire.writes)
        all += w;
    EXPECT_EQ(all, big + more + last);
}

TEST_F(TapHold, AReadSendsWhatIsHeldFirst)
{
    const std::string a = record(8, 'q');
    ssltap_hold(tap);
    write(a);
    char c = 0;
    EXPECT_EQ(BIO_read(tap, &c, 1), 1);
    ASSERT_EQ(wire.writes.size(), 1u) << "a reply was awaited for records not sent";
    EXPECT_EQ(wire.writes[0], a);
    EXPECT_EQ(ssltap_release(tap), 1);
    EXPECT_EQ(wire.writes.size(), 1u);
}

TEST_F(TapHold, AFlushSendsWhatIsHeld)
{
    const std::string a = record(8, 'f');
    ssltap_hold(tap);
    write(a);
    EXPECT_EQ(BIO_flush(tap), 1);
    ASSERT_EQ(wire.writes.size(), 1u);
    EXPECT_EQ(wire.writes[0], a);
}

TEST_F(TapHold, AReleaseThatCannotWriteBreaksTheStream)
{
    ssltap_hold(tap);
    write(record(8, 'a'));
    wire.failing = true;
    EXPECT_EQ(ssltap_release(tap), 0);
    // The connection is unusable even once the socket would take data again:
    // the peer never got those records.
    wire.failing = false;
    errno = 0;
    EXPECT_EQ(write(record(1, 'b')), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_FALSE(BIO_should_retry(tap));
    char c = 0;
    EXPECT_EQ(BIO_read(tap, &c, 1), -1);
    EXPECT_FALSE(BIO_should_retry(tap));
    EXPECT_EQ(wire.reads, 0);
    EXPECT_TRUE(wire.writes.empty());
    ssltap_hold(tap);
    EXPECT_EQ(ssltap_release(tap), 0);
}

} // namespace
