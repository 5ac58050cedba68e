// Message packets and their payload buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_msgpacket.h"

namespace {

// Owns one packet for the length of a test, so that an ASSERT which returns early still deletes
// it. Both operator-> and bytes() dereference p without a check. Don't copy a Pkt: the implicit
// copy would hold the same pointer and delete it a second time.
struct Pkt {
    at_msgpacket_t* p;
    Pkt(int type, int size) : p(at_msgpacket_new(type, size)) {}
    ~Pkt() { at_msgpacket_delete(p); }
    at_msgpacket_t* operator->() { return p; }
    const unsigned char* bytes() { return static_cast<const unsigned char*>(p->ops->get_data(p)); }
};

TEST(MsgPacket, EmptyPacketHasNoPayload)
{
    Pkt p(12, 0);
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(p->ops->get_type(p.p), 12);
    EXPECT_EQ(p->ops->get_size(p.p), 0);
    EXPECT_EQ(p->ops->get_unicode_setting(p.p), 0);
    EXPECT_EQ(p->ops->get_data(p.p), nullptr);
}

TEST(MsgPacket, PayloadIsFollowedByTwoZeroBytes)
{
    Pkt p(17, 0);
    ASSERT_EQ(p->ops->set_data(p.p, "abc", 3), 0);
    EXPECT_EQ(p->ops->get_size(p.p), 3);
    const unsigned char* d = p.bytes();
    ASSERT_NE(d, nullptr);
    // Compares three payload bytes and the two zero bytes behind them, which get_size does not
    // count.
    EXPECT_EQ(std::memcmp(d, "abc\0\0", 5), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(d), "abc");
}

TEST(MsgPacket, SetSizeShrinksTheFieldOnlyAndGrowsKeepingBytes)
{
    Pkt p(5, 0);
    p->ops->set_data(p.p, "abcdef", 6);
    const unsigned char* before = p.bytes();
    EXPECT_EQ(p->ops->set_size(p.p, 2), 0);
    EXPECT_EQ(p->ops->get_size(p.p), 2);
    EXPECT_EQ(p.bytes(), before);   // same storage
    // The packet's own size is now 2 while the buffer still says 6, so the two sizes may differ
    // after a shrink.
    EXPECT_EQ(p.p->buffer->size, 6);

    EXPECT_EQ(p->ops->set_size(p.p, 10), 0);
    EXPECT_EQ(p->ops->get_size(p.p), 10);
    // Growing from 2 to 10 brings "cdef" back, because the shrink never cleared it: 6 old bytes, 4
    // zero bytes of growth and 2 terminators make 12.
    EXPECT_EQ(std::memcmp(p.bytes(), "abcdef\0\0\0\0\0\0", 12), 0);
}

TEST(MsgPacket, CopyTakesEveryField)
{
    Pkt a(15, 0), b(1, 0);
    a->ops->set_data(a.p, "token", 5);
    a->ops->set_max_size(a.p, 1024);
    a.p->unicode_setting = 1;
    EXPECT_EQ(b->ops->copy(b.p, a.p), 0);
    EXPECT_EQ(b->ops->get_type(b.p), 15);
    EXPECT_EQ(b->ops->get_size(b.p), 5);
    EXPECT_EQ(b.p->max_size, 1024);
    EXPECT_EQ(b->ops->get_unicode_setting(b.p), 1);
    EXPECT_EQ(std::memcmp(b.bytes(), "token\0\0", 7), 0);
    // Different addresses show that the payload was duplicated, so either packet can be changed or
    // deleted without the other.
    EXPECT_NE(b.bytes(), a.bytes());
}

TEST(MsgPacket, ClearZeroesThePayloadKeepingTheSize)
{
    Pkt p(5, 0);
    p->ops->set_data(p.p, "xyz", 3);
    EXPECT_EQ(p->ops->clear(p.p), 0);
    EXPECT_EQ(p->ops->get_size(p.p), 3);
    EXPECT_EQ(std::memcmp(p.bytes(), "\0\0\0\0\0", 5), 0);
}

TEST(ResizableBuffer, CopyOfEqualBytesLeavesTheTargetAlone)
{
    at_resizablebuffer_t* a = at_resizablebuffer_new(0);
    at_resizablebuffer_t* b = at_resizablebuffer_new(0);
    a->ops->set_data(a, "same", 4);
    b->ops->set_data(b, "same", 4);
    // The address is kept to detect a reallocation, which comparing the contents could not reveal.
    unsigned char* storage = b->data;
    EXPECT_EQ(b->ops->copy(b, a), 0);
    EXPECT_EQ(b->data, storage);

    a->ops->set_data(a, "other!", 6);
    EXPECT_EQ(b->ops->copy(b, a), 0);
    EXPECT_EQ(b->size, 6);
    EXPECT_EQ(std::memcmp(b->data, "other!\0\0", 8), 0);
    for (auto* x : {a, b}) {
        // finalize has to run first, since it works on the struct that at_free then gives back.
        x->ops->finalize(x);
        at_free(x);
    }
}

TEST(ResizableBuffer, Resize)
{
    at_resizablebuffer_t* b = at_resizablebuffer_new(0);
    b->ops->set_data(b, "abcdef", 6);
    unsigned char* storage = b->data;
    // The last argument says whether the old bytes are kept.
    EXPECT_EQ(b->ops->resize(b, 6, 1), 0);
    EXPECT_EQ(b->data, storage);   // the current size: nothing happens

    EXPECT_EQ(b->ops->resize(b, 3, 1), 0);
    EXPECT_EQ(b->size, 3);
    // Bytes 3 and 4 held 'd' and 'e' before, so the shrink has to write the two terminators anew.
    EXPECT_EQ(std::memcmp(b->data, "abc\0\0", 5), 0);

    EXPECT_EQ(b->ops->resize(b, -1, 1), 0x6002);
    // The function is reached through b's table, but the object it is given is null.
    EXPECT_EQ(b->ops->resize(nullptr, 1, 1), 0x6002);
    ERR_clear_error();

    // Without keep the new storage is zeroed.
    EXPECT_EQ(b->ops->resize(b, 4, 0), 0);
    EXPECT_EQ(std::memcmp(b->data, "\0\0\0\0\0\0", 6), 0);
    b->ops->finalize(b);
    at_free(b);
}

TEST(ResizableBuffer, SetSizeDropsTheContent)
{
    at_resizablebuffer_t* b = at_resizablebuffer_new(4);
    ASSERT_NE(b->data, nullptr);
    EXPECT_EQ(std::memcmp(b->data, "\0\0\0\0\0\0", 6), 0);
    b->ops->set_data(b, "wxyz", 4);
    EXPECT_EQ(b->ops->set_size(b, 8), 0);
    // Unlike set_size of a packet, this one discards "wxyz": 8 zero bytes and 2 terminators.
    EXPECT_EQ(std::memcmp(b->data, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
    EXPECT_EQ(b->ops->set_size(b, 0), 0);
    EXPECT_EQ(b->ops->get_buffer(b), nullptr);
    // Nothing to set for an empty payload.
    EXPECT_EQ(b->ops->set_data(b, "ignored", 0), 0);
    EXPECT_EQ(b->size, 0);
    b->ops->finalize(b);
    at_free(b);
}

} // namespace
