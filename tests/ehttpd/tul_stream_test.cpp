// The byte stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tul_stream.h"

namespace {

// The length comes from size rather than from the first zero byte, so zeros inside the content
// would show up in a comparison and the trailing zero is left out.
std::string content(const tul_stream* s) { return std::string(reinterpret_cast<const char*>(s->buffer), s->size); }

// The bytes from the buffer up to and including the trailing zero.
void expectTerminated(const tul_stream* s)
{
    // This check has to come first: the byte at index size exists only while size is below max.
    // ASSERT_LT returns from this helper alone, so the calling test carries on after a failure.
    ASSERT_LT(s->size, s->max);
    EXPECT_EQ(0, s->buffer[s->size]) << "a zero byte follows the content";
}

// Growth adds the larger of the old max and the write size plus one for the zero. From 256, a 300
// byte write adds 301 and gives 557. The next 300 bytes need 601 in total, and adding 557 gives
// 1114.
TEST(TulStream, WriteGrowsByDoublingOrByTheWriteSize)
{
    tul_stream* s = new_tul_stream(0);
    EXPECT_EQ(256u, s->max);
    EXPECT_EQ(0u, s->size);
    std::string big(300, 'b');
    EXPECT_EQ(300u, tul_write_stream(s, big.data(), big.size()));
    EXPECT_EQ(557u, s->max) << "256 + 301";
    EXPECT_EQ(big, content(s));
    expectTerminated(s);
    std::string more(300, 'm');
    EXPECT_EQ(300u, tul_write_stream(s, more.data(), more.size()));
    EXPECT_EQ(1114u, s->max) << "doubled";
    EXPECT_EQ(600u, s->size);
    expectTerminated(s);
    tul_delete_stream(s);

    s = new_tul_stream(10);
    EXPECT_EQ(10u, s->max);
    EXPECT_EQ(9u, tul_write_stream(s, "123456789", 9));
    EXPECT_EQ(10u, s->max) << "9 bytes and the zero fit";
    // Position 9 plus one byte plus the zero needs 11, one more than max, so this single byte
    // triggers the doubling to 20.
    EXPECT_EQ(1u, tul_write_stream(s, "x", 1));
    EXPECT_EQ(20u, s->max);
    expectTerminated(s);
    tul_delete_stream(s);
}

// A write goes to pos, not to the end. After "XY" pos is 4 and size stays 6; four more bytes take
// pos to 8, and size follows it.
TEST(TulStream, WriteInsideTheContentOverwrites)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "abcdef", 6);
    tul_seek_stream(s, 2, 0);
    tul_write_stream(s, "XY", 2);
    EXPECT_EQ("abXYef", content(s));
    EXPECT_EQ(4u, s->pos);
    tul_write_stream(s, "1234", 4);
    EXPECT_EQ("abXY1234", content(s)) << "size grows once pos passes it";
    expectTerminated(s);
    tul_delete_stream(s);
}

TEST(TulStream, ImpossibleWriteLeavesTheStreamUnchanged)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "abc", 3);
    unsigned char* before = s->buffer;
    // SIZE_MAX plus one for the zero wraps to 0, so a plain room check could take this write as
    // fitting. The source holds just two bytes, so the refusal has to happen before any copying.
    EXPECT_EQ(0u, tul_write_stream(s, "x", SIZE_MAX));
    // Here pos 3 plus the size plus the zero still fits in size_t, so the sum does not wrap and
    // the write has to be refused for its sheer size.
    EXPECT_EQ(0u, tul_write_stream(s, "x", SIZE_MAX - 300));
    EXPECT_EQ(before, s->buffer);
    EXPECT_EQ("abc", content(s));
    EXPECT_EQ(3u, s->pos);
    EXPECT_EQ(256u, s->max);
    tul_delete_stream(s);
}

TEST(TulStream, SeekClampsAndIgnoresUnknownWhence)
{
    // Each row is offset, whence, starting pos and expected pos, for a content of 4 bytes. Whence
    // 0 counts from the start, 1 from pos and 2 from the end: {-3, 2, 0, 1} gives 4 - 3 = 1, while
    // {5, 1, 2, 4} reaches 7 and is clamped to 4. Whence 3 and -1 leave pos alone.
    struct Case {
        long offset;
        int whence;
        size_t start;
        size_t expect;
    } cases[] = {
        {10, 0, 0, 4}, {-3, 2, 0, 1}, {2, 0, 0, 2}, {-9, 0, 3, 0}, {1, 1, 2, 3}, {5, 1, 2, 4},
        {-1, 1, 2, 1}, {-5, 1, 2, 0}, {0, 2, 0, 4}, {3, 2, 0, 4}, {1, 3, 2, 2}, {1, -1, 2, 2},
    };
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "abcd", 4);
    for (const Case& c : cases) {
        // Setting pos directly keeps the rows independent of each other and of the seek being
        // tested.
        s->pos = c.start;
        tul_seek_stream(s, c.offset, c.whence);
        EXPECT_EQ(c.expect, s->pos) << "offset " << c.offset << " whence " << c.whence << " from " << c.start;
    }
    // Rewind moves pos only and keeps the content, whereas reset also drops size to 0.
    tul_rewind_stream(s);
    EXPECT_EQ(0u, s->pos);
    EXPECT_EQ(4u, s->size);
    tul_reset_stream(s);
    EXPECT_EQ(0u, s->pos);
    EXPECT_EQ(0u, s->size);
    tul_delete_stream(s);
}

TEST(TulStream, ReadStopsAtTheContentEnd)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "hello", 5);
    tul_rewind_stream(s);
    char out[8] = {};
    EXPECT_EQ(3u, tul_read_stream(s, out, 3));
    EXPECT_EQ("hel", std::string(out, 3));
    // Two of the five bytes are left, so the count returned is 2 although 8 were asked for. Once
    // pos reaches size, further reads return 0.
    EXPECT_EQ(2u, tul_read_stream(s, out, 8));
    EXPECT_EQ("lo", std::string(out, 2));
    EXPECT_EQ(0u, tul_read_stream(s, out, 8));
    EXPECT_EQ(5u, s->pos);
    tul_delete_stream(s);
}

TEST(TulStream, FindFromTheStartOrFromPos)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "aab", 3);
    // The first 'a' starts a match that fails on the second one, so the search must resume at
    // index 1 instead of skipping the bytes it already compared.
    EXPECT_EQ(1, tul_find_stream(s, "ab", 2, 0));
    EXPECT_EQ(-1, tul_find_stream(s, "ba", 2, 0));
    EXPECT_EQ(-1, tul_find_stream(s, "aabx", 4, 0)) << "longer than the content";
    tul_reset_stream(s);
    tul_write_stream(s, "xy-xy-xy", 8);
    tul_seek_stream(s, 1, 0);
    // The result is an index into the whole content, not a distance from pos: the search starts at
    // 1 and reports 3, not 2.
    EXPECT_EQ(3, tul_find_stream(s, "xy", 2, 1)) << "from pos";
    EXPECT_EQ(0, tul_find_stream(s, "xy", 2, 0)) << "from the start";
    EXPECT_EQ(0, tul_find_stream(s, "xy", 2, 2)) << "any whence but 1 searches from the start";
    tul_seek_stream(s, 0, 2);
    EXPECT_EQ(-1, tul_find_stream(s, "xy", 2, 1));
    // Bytes past the content (the trailing zero) are never matched.
    EXPECT_EQ(-1, tul_find_stream(s, "y\0", 2, 0));
    // Seek would clamp this value, so pos is set by hand. An unsigned size - pos would wrap to a
    // huge remainder here, which makes the search depend on comparing the two first.
    s->pos = s->size + 1;
    EXPECT_EQ(-1, tul_find_stream(s, "xy", 2, 1)) << "pos beyond size";
    tul_delete_stream(s);
}

TEST(TulStream, PrintfAppendsTheWholeText)
{
    tul_stream* s = new_tul_stream(0);
    // The lengths cover empty text, both sides of 1024 and a text far beyond the initial 256
    // bytes. Reset keeps the stream in use between rounds, and the leading "<" shows that printing
    // appends after existing content.
    for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
        tul_reset_stream(s);
        tul_write_stream(s, "<", 1);
        std::string text(len, 'e');
        // The return value counts the newly printed characters, without the "<" or the trailing
        // zero.
        EXPECT_EQ(static_cast<int>(len), tul_vprintf_stream(s, "%s", text.c_str()));
        EXPECT_EQ("<" + text, content(s)) << "length " << len;
        expectTerminated(s);
    }
    tul_reset_stream(s);
    EXPECT_EQ(8, tul_vprintf_stream(s, "%d-%s-%02x", 42, "ab", 10));
    EXPECT_EQ("42-ab-0a", content(s));
    tul_delete_stream(s);
}

// A va_list can only be built inside a variadic function, so this wrapper lets the tests call the
// va variant with ordinary arguments.
int appendLimited(tul_stream* s, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = tul_vprintf_stream_va(s, size, format, ap);
    va_end(ap);
    return n;
}

TEST(TulStream, PrintfWithAGivenRoom)
{
    tul_stream* s = new_tul_stream(0);
    appendLimited(s, 5, "%s", "abc");
    EXPECT_EQ("abc", content(s));
    // The room includes the trailing zero, so 4 leaves space for three characters, "012". The
    // earlier call with 5 had enough for "abc" and its zero.
    appendLimited(s, 4, "%s", "0123456789");
    EXPECT_EQ("abc0123", content(s)) << "cut to the given room";
    expectTerminated(s);
    tul_delete_stream(s);
}

TEST(TulStream, BinaryPrintGroupsEightBytes)
{
    tul_stream* s = new_tul_stream(0);
    unsigned char bytes[17];
    // Multiples of 17 have two equal hex digits, 0x00 to 0xff for i up to 15, which makes the
    // groups easy to read. The last one, 16 * 17 = 272, is cut to a byte as 0x10.
    for (int i = 0; i < 17; i++)
        bytes[i] = static_cast<unsigned char>(i * 17);
    tul_print_stream_binary(s, bytes, 17);
    EXPECT_EQ("0011223344556677 8899aabbccddeeff 10", content(s));
    tul_reset_stream(s);
    tul_print_stream_binary(s, bytes, 8);
    EXPECT_EQ("0011223344556677", content(s)) << "no blank after the last group";
    tul_reset_stream(s);
    tul_print_stream_binary(s, bytes, 0);
    EXPECT_EQ("", content(s));
    tul_delete_stream(s);
}

TEST(TulStream, ConcatAppendsAnotherStreamOrItself)
{
    tul_stream* a = new_tul_stream(4);
    tul_stream* b = new_tul_stream(0);
    tul_write_stream(a, "ab", 2);
    tul_write_stream(b, "cdefgh", 6);
    // The stream a starts with room for 4 bytes, so eight bytes and the zero force it to grow,
    // while b must stay as it was.
    tul_concat_stream(a, b);
    EXPECT_EQ("abcdefgh", content(a));
    EXPECT_EQ("cdefgh", content(b));
    // Appending a stream to itself grows it while its own bytes are read.
    tul_concat_stream(a, a);
    EXPECT_EQ("abcdefghabcdefgh", content(a));
    expectTerminated(a);
    tul_delete_stream(a);
    tul_delete_stream(b);
}

TEST(TulStream, ResizeKeepsOrCutsTheContent)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "0123456789", 10);
    EXPECT_EQ(1000u, tul_resize_stream(s, 1000));
    EXPECT_EQ(1000u, s->max);
    EXPECT_EQ("0123456789", content(s));
    EXPECT_EQ(10u, s->pos);
    // One of the 5 bytes is kept for the zero, so size drops from 10 to 4 and pos is pulled back
    // with it. The next write then continues at the new end.
    EXPECT_EQ(5u, tul_resize_stream(s, 5));
    EXPECT_EQ(5u, s->max);
    EXPECT_EQ("0123", content(s)) << "the trailing zero stays inside the buffer";
    EXPECT_EQ(4u, s->pos);
    expectTerminated(s);
    EXPECT_EQ(1u, tul_write_stream(s, "x", 1));
    EXPECT_EQ("0123x", content(s));
    // Resizing to 0 gives up the buffer but not the stream, which allocates again on the next
    // write.
    EXPECT_EQ(0u, tul_resize_stream(s, 0));
    EXPECT_EQ(nullptr, s->buffer);
    EXPECT_EQ(0u, s->size);
    EXPECT_EQ(2u, tul_write_stream(s, "ok", 2));
    EXPECT_EQ("ok", content(s));
    tul_delete_stream(s);
}

TEST(TulStream, GetDataHandsOverTheBuffer)
{
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, "data", 4);
    size_t n = 0;
    // The buffer now belongs to the caller, who releases it with free. The length excludes the
    // zero, which is still there for the string comparison below. The stream itself stays valid
    // and must still be deleted.
    unsigned char* d = tul_get_data_stream(s, &n);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(4u, n);
    EXPECT_STREQ("data", reinterpret_cast<char*>(d));
    free(d);
    EXPECT_EQ(nullptr, s->buffer);
    EXPECT_EQ(0u, s->size);
    EXPECT_EQ(0u, s->pos);
    char out[4];
    EXPECT_EQ(0u, tul_read_stream(s, out, 4));
    EXPECT_EQ(-1, tul_find_stream(s, "a", 1, 0));
    EXPECT_EQ(3u, tul_write_stream(s, "abc", 3)) << "a stream without buffer takes writes again";
    EXPECT_EQ("abc", content(s));
    tul_delete_stream(s);
}

TEST(TulStream, PrintWritesTheWholeContentToADescriptor)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    tul_stream* s = new_tul_stream(0);
    std::string text;
    for (int i = 0; i < 100000; i++)
        text += static_cast<char>('a' + i % 26);
    tul_write_stream(s, text.data(), text.size());
    std::string got;
    // A pipe holds a limited amount, commonly 64 KiB on Linux, so writing 100000 bytes without a
    // concurrent reader would block forever. The main thread looks at got only after the join.
    std::thread reader([&] {
        char buf[4096];
        ssize_t r;
        while ((r = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(r));
    });
    EXPECT_EQ(0, tul_print_stream(fds[1], s));
    // The reader's loop ends when read returns 0, which happens only once the write end is closed.
    // Joining before this close would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(text, got);
    EXPECT_EQ(0, tul_print_stream(-1, s)) << "an error ends the write";
    tul_delete_stream(s);
}

}  // namespace
