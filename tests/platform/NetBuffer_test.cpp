// Growth, chaining and removal of the chained network buffers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "NetBuffer.h"

namespace {

// The image of the chain: each buffer's used bytes in chain order.
std::string image(const NetBufferList& list) {
    std::string out;
    // Joining the chain by used size rather than capacity leaves out the unused room at the end of
    // each buffer, so the image shows exactly the bytes that were allocated.
    for (NetBuffer* b = list.head(); b; b = b->next()) out.append(b->getbuffer(), (size_t)b->getbuffersize());
    return out;
}

// Works back from the tail until only the head is left. Each buffer leaves the list before its
// delete, or the list would keep a pointer to freed memory; the head is spared because it is part
// of the list object and did not come from new.
void releaseAfterFirst(NetBufferList& list) {
    while (list.tail() && list.tail() != list.head()) {
        NetBuffer* b = list.tail();
        list.remove_buf(b);
        delete b;
    }
}

}  // namespace

TEST(NetBuffer, Construction) {
    NetBuffer d;
    EXPECT_EQ(128, NetBuffer::getdefbuffersize());
    EXPECT_EQ(0, d.getbuffersize());
    EXPECT_EQ(128, d.gettotalsize());
    EXPECT_EQ(nullptr, d.next());
    for (int i = 0; i < 128; ++i) ASSERT_EQ(0, d.getbuffer()[i]);
    NetBuffer small(40);
    EXPECT_EQ(40, small.gettotalsize()) << "a size below 128 keeps its own capacity";
    EXPECT_EQ(40, small.getunitsize());
    NetBuffer big(300);
    EXPECT_EQ(300, big.gettotalsize());
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, big.getbuffer()[i]);
}

TEST(NetBuffer, AllocateOpensANewBufferWithoutMovingEarlierBytes) {
    NetBufferList list;
    NetBuffer* first = list.head();
    char* p = first->allocate(52, &list);
    std::memset(p, 'a', 52);
    // 52 used bytes leave 76 of 128, too few for 100, so the block must come from a second buffer
    // even though the call is made on the first.
    char* q = first->allocate(100, &list);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(2u, list.getcount());
    NetBuffer* second = list.tail();
    EXPECT_NE(first, second);
    EXPECT_EQ(second->getbuffer(), q);
    EXPECT_EQ(128, second->gettotalsize());
    EXPECT_EQ(100, second->getbuffersize());
    EXPECT_EQ(52, first->getbuffersize());
    EXPECT_EQ(p, first->getbuffer()) << "earlier bytes moved";
    std::memset(q, 'b', 100);
    EXPECT_EQ(std::string(52, 'a') + std::string(100, 'b'), image(list));

    // The tail has only 28 bytes free, and 300 exceeds the default of 128, so the new buffer takes
    // 300 as both its capacity and its unit.
    char* r = list.tail()->allocate(300, &list);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(3u, list.getcount());
    EXPECT_EQ(300, list.tail()->gettotalsize());
    EXPECT_EQ(300, list.tail()->getunitsize());
    releaseAfterFirst(list);
    EXPECT_EQ(1u, list.getcount());
}

TEST(NetBuffer, PrepareForAppendGrowsByUnits) {
    NetBuffer b;
    b.append(std::string(125, 'x').c_str(), 125);
    // 125 + 10 = 135 no longer fits in 128, and capacity grows in whole units, giving 2 * 128 =
    // 256. Only room is made: the used size stays 125 until append.
    EXPECT_EQ(256, b.prepareforappend(10));
    EXPECT_EQ(125, b.getbuffersize());
    EXPECT_EQ(std::string(125, 'x'), std::string(b.getbuffer(), 125));
    EXPECT_EQ(0, b.getbuffer()[125]) << "new room is zero-filled";
    // The exact boundary: 125 + 131 = 256 still fits, so there is no further unit.
    EXPECT_EQ(256, b.prepareforappend(131));
    EXPECT_EQ(135, b.append("0123456789", 10));
    EXPECT_EQ(std::string(125, 'x') + "0123456789", std::string(b.getbuffer(), 135));
}

TEST(NetBuffer, RemoveShrinksOrShifts) {
    NetBuffer b(512);
    std::string data;
    for (int i = 0; i < 300; ++i) data += (char)('A' + i % 26);
    b.append(data.c_str(), 300);
    // remove drops bytes from the front and returns how many are left, here 300 - 100 = 200.
    EXPECT_EQ(200, b.remove(100));
    EXPECT_EQ(200, b.getbuffersize());
    EXPECT_EQ(data.substr(100), std::string(b.getbuffer(), 200));

    NetBuffer grown;  // unit 128, grown to a heap block of 512
    // 400 bytes need four units of 128, hence 512.
    EXPECT_EQ(512, grown.prepareforappend(400));
    // Marks 300 bytes as used without writing them, so that remove has something to take away.
    grown.setbuffersize(300);
    EXPECT_EQ(200, grown.remove(100));
    EXPECT_EQ(200, grown.getbuffersize());
    // The 200 bytes left need two units, so the capacity falls from 512 to 256.
    EXPECT_EQ(256, grown.gettotalsize());

    NetBuffer c;  // unit 128
    c.append(data.c_str(), 300);
    EXPECT_EQ(384, c.gettotalsize());
    EXPECT_EQ(200, c.remove(100));
    EXPECT_EQ(256, c.gettotalsize());
    EXPECT_EQ(data.substr(100, 200), std::string(c.getbuffer(), 200));
    // Removing nothing returns 0, not the 200 bytes still held. Asking for more than is held
    // returns -1 and changes nothing, which the following remove(200) relies on.
    EXPECT_EQ(0, c.remove(0));
    EXPECT_EQ(-1, c.remove(201));
    EXPECT_EQ(0, c.remove(200));
    EXPECT_EQ(128, c.gettotalsize());

    NetBuffer d;
    d.append("hello", 5);
    EXPECT_EQ(2, d.remove(3));
    EXPECT_EQ(128, d.gettotalsize());
    EXPECT_EQ("lo", std::string(d.getbuffer(), 2));
}

TEST(NetBuffer, DecBufferSizeDropsAnEmptiedBuffer) {
    NetBufferList list;
    // Fills the first buffer to its last byte, so that a single further byte has to open a second
    // one.
    list.head()->allocate(128, &list);
    char* p = list.tail()->allocate(1, &list);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(2u, list.getcount());
    // The second buffer's count goes from 1 to 0, which takes it out of the list; p must not be
    // used after this.
    NetBuffer::decbuffersize(list.tail(), &list);
    EXPECT_EQ(1u, list.getcount());
    EXPECT_EQ(list.head(), list.tail());
    EXPECT_EQ(nullptr, list.head()->next());
    NetBuffer::decbuffersize(list.tail(), &list);
    EXPECT_EQ(127, list.head()->getbuffersize());
}

TEST(NetBuffer, EmbeddedBufferIsNeverDestroyed) {
    NetBufferList list;
    list.head()->allocate(1, &list);
    // Emptying the head leaves it in the list, unlike an emptied later buffer, and it can be
    // allocated from again.
    NetBuffer::decbuffersize(list.head(), &list);
    EXPECT_EQ(1u, list.getcount());
    EXPECT_NE(nullptr, list.head());
    EXPECT_EQ(0, list.head()->getbuffersize());
    EXPECT_NE(nullptr, list.head()->allocate(4, &list));
}

TEST(NetBufferList, AppendAndRemoveFollowHeadAndTail) {
    NetBufferList list;
    NetBuffer* a = new NetBuffer(10);
    NetBuffer* b = new NetBuffer(20);
    list.append_buf(a);
    list.append_buf(b);
    EXPECT_EQ(3u, list.getcount());
    EXPECT_EQ(b, list.tail());
    list.remove_buf(a);
    EXPECT_EQ(b, list.head()->next());
    EXPECT_EQ(2u, list.getcount());
    NetBuffer* first = list.head();
    // Even the list's own first buffer can be unlinked; its successor then becomes the head.
    list.remove_buf(first);
    EXPECT_EQ(b, list.head());
    list.remove_buf(b);
    EXPECT_EQ(nullptr, list.head());
    EXPECT_EQ(nullptr, list.tail());
    EXPECT_EQ(0u, list.getcount());
    list.append_buf(first);
    EXPECT_EQ(first, list.head());
    delete a;
    delete b;
}
