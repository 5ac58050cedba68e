/*
 * Builds messages element by element and checks both what can be looked up by identifier and the
 * exact bytes of the network image. The image is a 52-byte preamble and header, followed by the
 * entries in the order of insertion, so many expected sizes are 52 or 41 plus the entry bytes; 41
 * leaves out the first 11 bytes. Further tests cover error codes, deletion, replacement, nesting
 * and the release of memory. Whether a nested message is owned or only referred to decides who
 * deletes it.
 */
#include "MsgStruct.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffer has exactly the announced length, and the copy must report the same number. A
// mismatch fails the test that asked for the image.
std::vector<unsigned char> image(const MsgStruct& m)
{
    std::vector<unsigned char> out(static_cast<size_t>(m.image_length()));
    EXPECT_EQ(m.copy_image(reinterpret_cast<char*>(out.data()), static_cast<s32>(out.size())), m.image_length());
    return out;
}

// Each byte is widened to u32 before the shift, so a high byte cannot run into the sign of an int.
// The caller makes sure that four bytes are there from the given position.
u32 be32(const std::vector<unsigned char>& b, size_t at)
{
    return (u32(b[at]) << 24) | (u32(b[at + 1]) << 16) | (u32(b[at + 2]) << 8) | u32(b[at + 3]);
}

TEST(MsgStructImage, EmptyMessageHasPreambleAndZeroHeader)
{
    MsgStruct m;
    // The size counts from the 'R' at offset 11: 1 byte for the type, 4 for the length 36 and 36
    // of header. With "IPM" and two 4-byte words before it, the image has 52 bytes.
    EXPECT_EQ(m.getnwsize(), 41);
    auto b = image(m);
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 3), "IPM");
    EXPECT_EQ(be32(b, 3), 0x01000000u);
    EXPECT_EQ(be32(b, 7), 0u);
    EXPECT_EQ(b[11], 'R');
    EXPECT_EQ(be32(b, 12), 36u);
    for (size_t i = 16; i < 52; ++i)
        EXPECT_EQ(b[i], 0) << "header byte " << i;

    // The word at offset 7 stays 0 while the message is open. The end mark 'H' adds one byte, and
    // the length is then filled in as 41 + 1 = 42.
    ASSERT_EQ(m.addeom(), MSG_SOK);
    b = image(m);
    ASSERT_EQ(b.size(), 53u);
    EXPECT_EQ(b[52], 'H');
    EXPECT_EQ(be32(b, 7), 42u);
}

TEST(MsgStructImage, HeaderFieldsAreBigEndian)
{
    MsgStruct* m = mk_ucast_msg(MSG_NUM_LOG, 7);
    auto b = image(*m);
    EXPECT_EQ(be32(b, 16), 2056u);       // message
    EXPECT_EQ(be32(b, 20), 3u);          // channel
    EXPECT_EQ(be32(b, 24), 7u);          // sender
    EXPECT_EQ(be32(b, 40), 0x06020000u); // version
    m->gethdr()->setFlagsBits(0x1000);
    // The result is the masked bits themselves, not 0 or 1.
    EXPECT_EQ(m->gethdr()->getFlagsBits(0x1000), 0x1000);
    EXPECT_EQ(m->gethdr()->getMajor(), 8);
    delete m;
}

TEST(MsgStructImage, ScalarEntries)
{
    MsgStruct m;
    ASSERT_EQ(m.add_elem(21, "abc", 0), MSG_SOK);
    // A text entry has a type byte, 2 bytes of identifier, 4 of length and the text with its
    // terminator, so "abc" takes 1 + 2 + 4 + 4 = 11 bytes. The element's own size counts only the
    // 4 bytes of the value.
    EXPECT_EQ(m.getnwsize(), 41 + 11);
    EXPECT_EQ(m.find(21)->getnwsize(), 4);
    EXPECT_STREQ(m.find(21)->getstr(), "abc");
    ASSERT_EQ(m.add_elem(9, -2), MSG_SOK);
    auto b = image(m);
    // A number has no length field: 'C', the identifier and four bytes, high byte first. -2
    // becomes FF FF FF FE.
    std::vector<unsigned char> want = {'F', 0, 21, 0, 0, 0, 4, 'a', 'b', 'c', 0, 'C', 0, 9, 0xFF, 0xFF, 0xFF, 0xFE};
    ASSERT_EQ(b.size(), 52 + want.size());
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 52, b.end()), want);
}

TEST(MsgStructImage, VectorSegmentsFollowInsertionOrder)
{
    MsgStruct m;
    ASSERT_EQ(m.append_elem(22, 1), MSG_SOK);
    ASSERT_EQ(m.append_elem(22, 2), MSG_SOK);
    // A vector names its identifier once. 'P' and the identifier take 3 bytes, each number 5 with
    // its type byte, and a zero byte ends the segment: 3 + 5 + 5 + 1 = 14.
    EXPECT_EQ(m.getnwsize(), 41 + 14);
    auto b = image(m);
    std::vector<unsigned char> seg = {'P', 0, 22, 'C', 0, 0, 0, 1, 'C', 0, 0, 0, 2, 0};
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 52, b.end()), seg);

    MsgStruct n;
    n.append_elem(22, "x", 0);
    // The scalar between the two appends closes the open segment, so "y" has to start another one
    // with the same identifier. Lookups still see one list with two elements.
    n.add_elem(21, 5);
    n.append_elem(22, "y", 0);
    EXPECT_EQ(n.getcount(22), 2u);
    b = image(n);
    std::vector<unsigned char> want = {'P', 0, 22, 'F', 0, 0, 0, 2, 'x', 0, 0,  // first segment
                                       'C', 0, 21, 0, 0, 0, 5,                 // scalar
                                       'P', 0, 22, 'F', 0, 0, 0, 2, 'y', 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 52, b.end()), want);
    EXPECT_EQ(n.getnwsize(), static_cast<s32>(41 + want.size()));
}

TEST(MsgStructImage, ManyElementsSpanBuffersAndStayValid)
{
    MsgStruct m;
    std::string big(300, 'z');
    ASSERT_EQ(m.add_elem(21, big.c_str(), 0), MSG_SOK);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(m.append_elem(22, i), MSG_SOK);
    // The hundred appends need more buffers, and the text stored first must still be readable
    // through its element.
    EXPECT_EQ(std::string(m.find(21)->getstr()), big);
    auto b = image(m);
    EXPECT_EQ(b.size(), static_cast<size_t>(52 + 7 + 301 + 3 + 100 * 5 + 1));
    EXPECT_EQ(b.back(), 0);
    s32 i = 0;
    for (MsgElem* e = m.find(22); e; e = e->next())
        EXPECT_EQ(e->gets32(), i++);
}

TEST(MsgStructErrors, ResultCodes)
{
    MsgStruct m;
    // Valid identifiers run from 0 to 78. MSG_EBADID is also the result of set and del_elem for a
    // valid identifier with no element, so set never creates one.
    EXPECT_EQ(m.add_elem(79, 1), MSG_EBADID);
    EXPECT_EQ(m.add_elem(-1, 1), MSG_EBADID);
    EXPECT_EQ(m.find(79), nullptr);
    // The refused null text leaves the identifier free, since the next add for 21 succeeds.
    EXPECT_EQ(m.add_elem(21, static_cast<const char*>(nullptr), 0), MSG_EINVAL);
    ASSERT_EQ(m.add_elem(21, "a", 0), MSG_SOK);
    EXPECT_EQ(m.add_elem(21, "b", 0), MSG_EEXISTS);
    EXPECT_EQ(m.append_elem(21, 3), MSG_EBADOP);
    EXPECT_EQ(m.set(30, 4), MSG_EBADID);
    EXPECT_EQ(m.find(30), nullptr);
    EXPECT_EQ(m.del_elem(30), MSG_EBADID);
}

TEST(MsgStructDelete, MarksEntriesAndKeepsLength)
{
    MsgStruct m;
    m.append_elem(22, "p", 0);
    m.append_elem(22, "q", 0);
    s32 before = m.getnwsize();
    ASSERT_EQ(m.del_elem(22), MSG_SOK);
    // Deleting does not move any bytes. The identifier in the image is overwritten with FF FF, and
    // the size stays as it was.
    EXPECT_EQ(m.getnwsize(), before);
    EXPECT_EQ(m.getcount(22), 0u);
    auto b = image(m);
    EXPECT_EQ(b[52], 'P');
    EXPECT_EQ(b[53], 0xFF);
    EXPECT_EQ(b[54], 0xFF);
    // A fresh append opens a new segment.
    ASSERT_EQ(m.append_elem(22, "r", 0), MSG_SOK);
    // The new segment cannot join the deleted one, so it brings its own frame: 3 bytes, 7 for the
    // text entry "r" and the closing zero.
    EXPECT_EQ(m.getnwsize(), before + 11);
}

// A message built over memory that still holds old bytes (as a reused block
// does) has no elements until they are added, and a deleted identifier can
// take new ones.
TEST(MsgStructLifecycle, NewMessageOverDirtyMemoryIsEmpty)
{
    alignas(MsgStruct) unsigned char room[sizeof(MsgStruct)];
    // The pattern makes a member that the constructor leaves unset show up as a false element,
    // where zeroed memory would hide it.
    std::memset(room, 0xA5, sizeof room);
    MsgStruct* m = new (room) MsgStruct;
    for (s32 id = 0; id < MSG_MAX_ID; ++id) {
        EXPECT_EQ(m->find(id), nullptr) << id;
        EXPECT_EQ(m->getcount(id), 0u) << id;
        EXPECT_EQ(m->get_vlist(id), nullptr) << id;
        EXPECT_EQ(m->del_elem(id), MSG_EBADID) << id;
        EXPECT_EQ(m->set(id, 1), MSG_EBADID) << id;
    }
    // The identifiers are the two ends of the range and the neighbours 63 and 64, where a 64-bit
    // word would be full. Neither may disturb the others, in the message or in its copy.
    ASSERT_EQ(m->add_elem(0, 7), MSG_SOK);
    ASSERT_EQ(m->append_elem(63, "x", 0), MSG_SOK);
    ASSERT_EQ(m->append_elem(64, "y", 0), MSG_SOK);
    ASSERT_EQ(m->add_elem(78, "z", 0), MSG_SOK);
    MsgStruct* copy = m->deep_dup();
    ASSERT_NE(copy, nullptr);
    for (MsgStruct* x : {m, copy}) {
        EXPECT_EQ(x->find(0)->gets32(), 7);
        EXPECT_STREQ(x->find(63)->getstr(), "x");
        EXPECT_STREQ(x->find(64)->getstr(), "y");
        EXPECT_STREQ(x->find(78)->getstr(), "z");
        for (s32 id = 1; id < MSG_MAX_ID; ++id) {
            if (id != 63 && id != 64 && id != 78) {
                EXPECT_EQ(x->find(id), nullptr) << id;
            }
        }
    }
    EXPECT_EQ(image(*copy).size(), image(*m).size());
    ASSERT_EQ(m->del_elem(63), MSG_SOK);
    EXPECT_EQ(m->find(63), nullptr);
    EXPECT_EQ(m->add_elem(63, 5), MSG_SOK);  // now a scalar
    EXPECT_EQ(m->append_elem(63, 6), MSG_EBADOP);
    EXPECT_EQ(m->find(63)->gets32(), 5);
    delete copy;
    // The object lives in a local array, so only its destructor is run. The copy is on the heap
    // and is deleted normally.
    m->~MsgStruct();
}

// Elements and lists beyond what a log line needs, and nested messages, are
// released with their message; the tracked counts come back where they were.
TEST(MsgStructLifecycle, DestructionReleasesEveryPart)
{
    const s32 types[] = {MEM_MSGSTRUCT, MEM_MSGELEM, MEM_MSGELEMLIST};
    // Shape 0 has few lists with many elements, shape 1 many lists with one element each, shape 2
    // many of both and nested messages. Shape 3 discards that message and tests a small one with a
    // single nested message.
    for (int shape = 0; shape < 4; ++shape) {
        s32 before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = zeb_mem.count(types[i]);
        MsgStruct* m = mk_ipm_msg(0);
        int ids = shape == 0 ? 2 : 12;      // more lists than fit inline
        int perId = shape == 1 ? 1 : 3;     // more elements than fit inline
        for (int id = 0; id < ids; ++id)
            for (int k = 0; k < perId; ++k)
                ASSERT_EQ(m->append_elem(id, "v", 0), MSG_SOK);
        if (shape >= 2) {
            MsgStruct* owned = mk_ipm_msg(0);
            owned->append_elem(1, "inner", 0);
            MsgStruct* inner2 = mk_ipm_msg(0);
            inner2->add_elem(2, 9);
            owned->append_elem(3, inner2, false);
            // Passing false hands the nested message over. Deleting the outer one must then
            // release three levels, as "owned" itself holds "inner2".
            ASSERT_EQ(m->append_elem(40, owned, false), MSG_SOK);
        }
        if (shape == 3) {
            // A small message whose only extra part is a nested one.
            delete m;
            m = mk_ipm_msg(0);
            MsgStruct* owned = mk_ipm_msg(0);
            owned->add_elem(5, 1);
            ASSERT_EQ(m->append_elem(7, owned, false), MSG_SOK);
        }
        // Shows that the counter really moves. Without this, the equal counts after the delete
        // would prove nothing.
        EXPECT_GT(zeb_mem.count(MEM_MSGSTRUCT), before[0]);
        delete m;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(zeb_mem.count(types[i]), before[i]) << "shape " << shape << " type " << types[i];
    }
}

TEST(MsgStructSet, ReplacesValue)
{
    MsgStruct m;
    m.add_elem(21, "old", 0);
    m.add_elem(9, 1);
    ASSERT_EQ(m.set(21, "new text", 0), MSG_SOK);
    EXPECT_STREQ(m.find(21)->getstr(), "new text");
    EXPECT_EQ(m.find(9)->gets32(), 1);
    ASSERT_EQ(m.set(9, 7), MSG_SOK);
    EXPECT_EQ(m.find(9)->gets32(), 7);
}

TEST(MsgStructSet, FailedReplacementRestoresTheOldValue)
{
    MsgStruct m;
    m.append_elem(22, "a", 0);
    m.append_elem(22, "b", 0);
    // The old elements have to come back after the failure, both of them and in the same order.
    EXPECT_EQ(m.set(22, static_cast<const char*>(nullptr), 0), MSG_EINVAL);
    ASSERT_EQ(m.getcount(22), 2u);
    EXPECT_STREQ(m.find(22)->getstr(), "a");
    EXPECT_STREQ(m.find(22)->next()->getstr(), "b");
    VList one;
    one.append(const_cast<char*>("c"), 1);
    m.add_elem(21, "t", 0);
    EXPECT_EQ(m.set(21, &one), MSG_EBADOP);  // the list form needs a vector
    ASSERT_EQ(m.set(22, &one), MSG_SOK);
    EXPECT_EQ(m.getcount(22), 1u);
    EXPECT_STREQ(m.find(22)->getstr(), "c");
}

TEST(MsgStructReceive, RegistersEntriesAlreadyInTheImage)
{
    MsgStruct m;
    m.add_elem(5, 77);           // entry at 52: 'C' id value
    m.add_elem(6, "xy", 0);      // entry at 59: 'F' id len "xy\0"
    m.append_elem(7, 9);         // entry at 69: 'P' id 'C' value 0
    // A second message registers the same bytes through the receiving calls.
    MsgStruct r;
    char img[128];
    // The entries take 7, 10 and 9 bytes after the first 52, which makes 78.
    ASSERT_EQ(m.copy_image(img, sizeof img), 78);
    // A new message already fills its first 52 bytes, so the copied entries land at the same
    // offsets as in the image.
    char* base = r.getnwbufferlist()->head()->allocate(78 - 52, r.getnwbufferlist());
    std::memcpy(base, img + 52, 78 - 52);
    // The offsets point to the values, not to the start of the entries: 52 + 3 for the number, 59
    // + 7 for the text, and 69 + 4 for the vector element, which has a type byte of its own.
    ASSERT_EQ(r._add_elem(5, 77, 55), MSG_SOK);
    ASSERT_EQ(r._add_elem(6, VTYPE_STR, 66, 3), MSG_SOK);
    ASSERT_EQ(r._appendptr_recv(7, VTYPE_S32, 73, 4, 1), MSG_SOK);
    EXPECT_EQ(r._addptr_recv(5, VTYPE_S32, 55, 4), MSG_EEXISTS);
    EXPECT_EQ(r._appendptr_recv(5, VTYPE_S32, 55, 4, 2), MSG_EBADOP);
    EXPECT_EQ(r.find(5)->gets32(), 77);
    EXPECT_STREQ(r.find(6)->getstr(), "xy");
    EXPECT_EQ(r.find(7)->gets32(), 9);
    EXPECT_EQ(*r.find(7)->getlocation(), 'P');
    ASSERT_EQ(r.del_elem(6), MSG_SOK);  // marks the entry it was given
    // The text entry starts at 59 with its type, so 60 is the first byte of its identifier.
    EXPECT_EQ(static_cast<unsigned char>(r.getnwbufferlist()->head()->getbuffer()[60]), 0xFF);
}

TEST(MsgStructNested, AppendByReferenceAndDeepDup)
{
    MsgStruct* inner = mk_ipm_msg(5);
    inner->add_elem(21, "inner", 0);
    MsgStruct outer;
    ASSERT_EQ(outer.append_elem(40, inner, true), MSG_SOK);
    // Adding by reference closes the inner message: it gets its end mark and refuses changes as
    // long as the outer one refers to it.
    EXPECT_FALSE(inner->is_modifiable());
    EXPECT_TRUE(inner->has_eom());
    EXPECT_EQ(outer.find(40)->getnwsize(), inner->getnwsize());

    MsgStruct* copy = outer.deep_dup();
    ASSERT_NE(copy, nullptr);
    MsgElem* e = copy->find(40);
    ASSERT_NE(e, nullptr);
    // The deep copy holds its own inner message even where the source has a reference, so deleting
    // the copy leaves "inner" intact.
    EXPECT_FALSE(e->get_ref());
    EXPECT_NE(e->getmsg(), inner);
    EXPECT_STREQ(e->getmsg()->find(21)->getstr(), "inner");
    delete copy;

    // Removing the reference takes the end mark away again and makes the message modifiable. The
    // outer message never owned it, so the test deletes it.
    ASSERT_EQ(outer.del_elem(40), MSG_SOK);
    EXPECT_TRUE(inner->is_modifiable());
    EXPECT_FALSE(inner->has_eom());
    delete inner;
}

TEST(MsgStructList, GetVlistAndAppendList)
{
    MsgStruct m;
    m.append_elem(22, "a", 0);
    m.append_elem(22, 4);
    // The list belongs to the caller, who deletes it at the end. Text and numbers may stand side
    // by side under one identifier.
    VList* l = m.get_vlist(22);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count(), 2);
    EXPECT_STREQ(l->head()->getstr(), "a");
    EXPECT_EQ(l->tail()->gets32(), 4);

    MsgStruct n;
    ASSERT_EQ(n.append_elem(30, l), MSG_SOK);
    EXPECT_EQ(n.getcount(30), 2u);
    VList empty;
    // An empty list and a missing one are different errors. The cast is needed to choose the list
    // overload for a null pointer.
    EXPECT_EQ(n.append_elem(31, &empty), MSG_EFAIL);
    EXPECT_EQ(n.append_elem(31, static_cast<VList*>(nullptr)), MSG_EINVAL);
    delete l;
}

TEST(MsgStructBuilders, LogRecord)
{
    MsgStruct* m = mk_msg_log_add(nullptr, 1, 1, 3, 1000, 25, 11086, "file %s line %d", "f.c", 42);
    EXPECT_EQ(m->gethdr()->getMessage(), 2056);
    EXPECT_EQ(m->gethdr()->getFlagsBits(0x1000), 0x1000);
    EXPECT_STREQ(m->find(21)->getstr(), "file f.c line 42");
    // Component and number are packed to 1649486. The arguments are stored as text, so the number
    // 42 is read back as "42".
    EXPECT_EQ(m->find(23)->gets32(), (25 << 16) | 11086);
    EXPECT_EQ(m->find(40)->gets32(), 1);
    EXPECT_EQ(m->find(42)->gets32(), 3);
    EXPECT_EQ(m->find(27)->gets32(), 1000);
    ASSERT_EQ(m->getcount(22), 2u);
    EXPECT_STREQ(m->find(22)->getstr(), "f.c");
    EXPECT_STREQ(m->find(22)->next()->getstr(), "42");
    delete m;

    m = mk_msg_log_add(nullptr, 2, 2, 0, 5, 10000, 77, "plain %s");
    // This form stores the severity by name and the number as text. The format is kept as it
    // stands: "%s" is not replaced, and no arguments are read or stored.
    EXPECT_STREQ(m->find(40)->getstr(), "WARNING");
    EXPECT_STREQ(m->find(23)->getstr(), "77");
    EXPECT_STREQ(m->find(21)->getstr(), "plain %s");
    EXPECT_EQ(m->getcount(22), 0u);
    delete m;
}

}  // namespace
