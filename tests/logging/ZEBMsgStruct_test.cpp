/*
 * Checks how a ZEBMsgStruct wraps a text and how length-prefixed frames in a network buffer are
 * turned into such objects. The frame helper builds the input, the parser returns a status, a
 * message to delete and the offset of the next frame, and refused frames leave the message pointer
 * null.
 */
#include "ZEBMsgStruct.h"

#include "HeapText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The prefix is big-endian and counts its own four bytes: seven characters give 11. A non-zero
// extra makes it lie about the size.
std::string frame(const std::string& text, int extra = 0)
{
    uint32_t len = static_cast<uint32_t>(text.size() + 4 + extra);
    std::string f(4, '\0');
    f[0] = static_cast<char>(len >> 24);
    f[1] = static_cast<char>(len >> 16);
    f[2] = static_cast<char>(len >> 8);
    f[3] = static_cast<char>(len);
    return f + text;
}

TEST(ZEBMsg, WrapsTextAndKeepsItsLength)
{
    ZEBMsgStruct m(heap_copy("{\"a\":1}"), false);
    EXPECT_EQ(m.getnwmessagesize(), 7);
    // The size is stored, not measured again, so clearing the first byte leaves it at 7.
    m.getnwmessage()[0] = '\0';
    EXPECT_EQ(m.getnwmessagesize(), 7);
    char borrowed[] = "{}";
    ZEBMsgStruct b(borrowed, true);
    EXPECT_EQ(b.getnwmessage(), borrowed);
}

TEST(ZEBMsg, FramesFromOneBuffer)
{
    std::string buf = frame("{\"x\":2}") + frame("");
    ZEBMsgStruct* m = nullptr;
    int32_t off = -1;
    ASSERT_EQ(NetZEBMessageFromNetworkBuffer(&m, buf.data(), static_cast<int32_t>(buf.size()), &off), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->getnwmessage(), "{\"x\":2}");
    EXPECT_EQ(off, 11);
    delete m;
    int32_t off2 = -1;
    ASSERT_EQ(NetZEBMessageFromNetworkBuffer(&m, buf.data() + off, static_cast<int32_t>(buf.size()) - off, &off2), 0);
    EXPECT_STREQ(m->getnwmessage(), "");
    EXPECT_EQ(off2, 4);
    delete m;
}

TEST(ZEBMsg, BadFrames)
{
    ZEBMsgStruct* m = nullptr;
    int32_t off = 77;
    EXPECT_EQ(NetZEBMessageFromNetworkBuffer(&m, "\0\0\0", 3, &off), -8);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(off, 0);

    // The prefix claims 10 bytes but only 7 are passed on.
    std::string shortBuf = frame("abcdef").substr(0, 7);
    off = 77;
    EXPECT_EQ(NetZEBMessageFromNetworkBuffer(&m, shortBuf.data(), 7, &off), -24);
    EXPECT_EQ(off, 0);

    // A total of 3 cannot even cover the prefix.
    std::string tiny = frame("", -1);
    EXPECT_EQ(NetZEBMessageFromNetworkBuffer(&m, tiny.data(), 4, &off), -24);

    // The length is right here; the zero byte inside the text is what gets refused.
    std::string nul = frame(std::string("ab\0cd", 5));
    off = 77;
    EXPECT_EQ(NetZEBMessageFromNetworkBuffer(&m, nul.data(), static_cast<int32_t>(nul.size()), &off), -24);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(off, 77);
}

TEST(ZEBMsg, FromNwbufferChecksLength)
{
    ZEBMsgStruct* m = nullptr;
    EXPECT_EQ(ZEBMsgStruct::from_nwbuffer(m, heap_copy("abc"), 7), ZEB_MSG_SOK);
    delete m;
    EXPECT_EQ(ZEBMsgStruct::from_nwbuffer(m, heap_copy("abc"), 8), ZEB_MSG_EBUFLEN);
    EXPECT_EQ(m, nullptr);
}

}  // namespace
