/*
 * Checks the data file written by LdfWriter byte by byte, against offsets and values spelled out
 * here. The fixture gives each test a new directory and registry; a test then opens a writer by
 * name, writes records and reads the file back from disk. All checks rest on one layout: a
 * 117-byte header, then records of 23 fixed bytes plus text, with numbers stored high byte first.
 * The header counters and the end offset at byte 113 must agree with the records. Environment
 * settings have to be in place before open, which depends on them.
 */
#include "LdfWriter.h"
#include "Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Converts to unsigned bytes so that a separator compares equal to 0xFF; a signed char would hold
// -1.
Bytes readBytes(const std::string& path)
{
    std::string s = zebtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

// Builds expected bytes independently of the host byte order: be(0x01020304) gives 01 02 03 04.
Bytes be(u32 v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Has no bounds check, so a test must assert the file size before it takes a slice.
Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// The inverse of be(). Each byte is widened to u32 before the shift, because a byte of 0x80 or
// more shifted by 24 would not fit in a signed int.
u32 get32(const Bytes& b, size_t at)
{
    return (u32(b[at]) << 24) | (u32(b[at + 1]) << 16) | (u32(b[at + 2]) << 8) | u32(b[at + 3]);
}

class LdfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<zebtest::TempDir>("ldftest");
        setenv("ZEB_LDF", dir->path().c_str(), 1);
        setenv("TAQONE_LOCAL_NAME", "nodeA", 1);
        LdfWriter::init("ldftest");
    }
    // Writers are locals of the test bodies, so they are gone before the registry is destroyed
    // here.
    void TearDown() override
    {
        LdfWriter::destroy();
        unsetenv("TAQONE_LOCAL_NAME");
    }
    // The second part of the file name is the generation: "A" is the current file and "B" the one
    // rotated out.
    std::string path(const char* name, const char* gen, const char* ext = ".ldf")
    {
        return dir->path() + "/ldf/" + name + "_" + gen + ext;
    }
    std::unique_ptr<zebtest::TempDir> dir;
};

TEST_F(LdfTest, NewFileHeaderBytes)
{
    LdfWriter w;
    ASSERT_EQ(w.open("hdr", 0), 0);
    EXPECT_EQ(LdfWriter::Ldf_obj("hdr"), &w);
    Bytes b = readBytes(path("hdr", "A"));
    ASSERT_EQ(b.size(), 117u);
    EXPECT_EQ(slice(b, 0, 4), (Bytes{0x00, 0x00, 0x59, 0x74}));
    EXPECT_EQ(slice(b, 4, 4), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(slice(b, 8, 4), (Bytes{0, 0, 0, 0}));
    Bytes sys = slice(b, 12, 33);
    EXPECT_EQ(std::string(sys.begin(), sys.begin() + 5), "nodeA");
    // The name field is 33 bytes wide and must be zero up to its end, not just terminated.
    for (size_t i = 5; i < 33; ++i)
        EXPECT_EQ(sys[i], 0) << "system byte " << i;
    EXPECT_EQ(get32(b, 45), 6u);
    time_t now = time(nullptr);
    // The two times are taken by the writer during open, so a few seconds of difference are
    // allowed.
    EXPECT_LE(std::abs(static_cast<long>(get32(b, 49)) - now), 5);
    EXPECT_LE(std::abs(static_cast<long>(get32(b, 53)) - now), 5);
    // Thirteen counters of four bytes each fill bytes 57 to 108, and a new file starts them all at
    // zero.
    for (size_t off = 57; off < 109; off += 4)
        EXPECT_EQ(get32(b, off), 0u) << "counter at " << off;
    EXPECT_EQ(get32(b, 109), 0u);
    // The end offset of a file without records is the header size, 0x75 = 117.
    EXPECT_EQ(slice(b, 113, 4), (Bytes{0, 0, 0, 0x75}));
}

TEST_F(LdfTest, RecordBytesAndCounters)
{
    LdfWriter w;
    ASSERT_EQ(w.open("rec", 0), 0);
    w.write(SEV_ERR, 0x01020304, OBJTAG_GRP, (25u << 16) | 11086u, "a", 42, LDF_NO_SEQ, "f", "x", "");
    Bytes b = readBytes(path("rec", "A"));
    // The fixed part is 4+1+1+4+4+1+4+4 = 23 bytes. The text is four one-character fields, each
    // with its separator, and a final zero: 9 bytes.
    ASSERT_EQ(b.size(), 117u + 23u + 9u);
    Bytes want = be(9);
    want.push_back(1);     // version
    want.push_back(1);     // severity
    for (auto x : be(0x01020304)) want.push_back(x);
    for (auto x : be((25u << 16) | 11086u)) want.push_back(x);
    want.push_back(3);     // object tag
    for (auto x : be(42)) want.push_back(x);
    // LDF_NO_SEQ is stored as all one bits.
    for (auto x : be(0xFFFFFFFFu)) want.push_back(x);
    // The empty last argument is stored as a single space, so the field does not vanish from the
    // text.
    for (int c : {int('a'), 0xFF, int('f'), 0xFF, int('x'), 0xFF, int(' '), 0xFF, 0}) want.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(slice(b, 117, want.size()), want);
    EXPECT_EQ(get32(b, 57), 1u);   // total_msgs
    EXPECT_EQ(get32(b, 65), 1u);   // total_error
    EXPECT_EQ(get32(b, 61), 0u);   // total_critical
    EXPECT_EQ(get32(b, 89), 1u);   // total_grp_msg
    EXPECT_EQ(get32(b, 105), 0u);  // total_taq_msg
    EXPECT_EQ(get32(b, 113), 149u);
}

TEST_F(LdfTest, TextFieldsAndOverlongText)
{
    char buf[LDF_MAX_TEXT];
    const char* none[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Source and function are written even when empty or null, each as a space; null arguments add
    // nothing. Space, separator, space, separator and the final zero make 5.
    EXPECT_EQ(ldf_build_text(buf, "", nullptr, none), 5u);
    EXPECT_EQ(std::string(buf), " \xFF \xFF");
    const char* six[6] = {"1", "2", "3", "4", "5", "6"};
    EXPECT_EQ(std::string(buf, ldf_build_text(buf, "s", "f", six) - 1), "s\xFF" "f\xFF" "1\xFF" "2\xFF" "3\xFF" "4\xFF" "5\xFF" "6\xFF");
    std::string big(4092, 'q');  // with the other fields 4097 bytes
    std::string fits(4090, 'q');  // 4095 bytes in all: still kept
    const char* kept[6] = {fits.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr};
    // "s", "f" and their separators take 4 bytes, the argument 4090 and its separator 1, which is
    // 4095; the returned length also counts the final zero.
    EXPECT_EQ(ldf_build_text(buf, "s", "f", kept), 4096u);
    const char* one[6] = {big.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr};
    // Text that does not fit is dropped whole, not cut: only the final zero is left, and the
    // length is 1.
    EXPECT_EQ(ldf_build_text(buf, "s", "f", one), 1u);
    EXPECT_EQ(buf[0], '\0');

    LdfWriter w;
    ASSERT_EQ(w.open("big", 0), 0);
    w.write(SEV_INFO, 1, OBJTAG_TAQ, 5, "s", 1, LDF_NO_SEQ, "f", big.c_str());
    Bytes b = readBytes(path("big", "A"));
    // The record is still written, with its 23 fixed bytes and one byte of text.
    ASSERT_EQ(b.size(), 117u + 24u);
    EXPECT_EQ(get32(b, 117), 1u);
    EXPECT_EQ(get32(b, 77), 1u);  // still counted as INFO
}

TEST_F(LdfTest, ReopenContinuesAfterLastRecord)
{
    {
        LdfWriter w;
        ASSERT_EQ(w.open("again", 0), 0);
        w.write(SEV_WARN, 1, OBJTAG_SYS, 7, "s", 1, LDF_NO_SEQ, "f", "one");
    }
    {
        LdfWriter w;
        ASSERT_EQ(w.open("again", 0), 0);
        // The counters come from the existing file, so the second writer goes on from 1 instead of
        // starting again.
        EXPECT_EQ(w.header().total_msgs, 1);
        w.write(SEV_WARN, 2, OBJTAG_SYS, 7, "s", 1, LDF_NO_SEQ, "f", "two");
    }
    Bytes b = readBytes(path("again", "A"));
    EXPECT_EQ(get32(b, 57), 2u);
    EXPECT_EQ(get32(b, 69), 2u);
    EXPECT_EQ(get32(b, 93), 2u);
    EXPECT_EQ(get32(b, 113), static_cast<u32>(b.size()));
    std::string s(b.begin(), b.end());
    EXPECT_LT(s.find("one"), s.find("two"));
}

TEST_F(LdfTest, DamagedFilesAreMovedAsideOrReplaced)
{
    // No writer has run yet in this test, so the directory for the prepared files must be made by
    // hand.
    mkdir((dir->path() + "/ldf").c_str(), 0755);
    struct Case {
        const char* name;
        Bytes content;
        bool movedAside;
    };
    Bytes badSig(200, 0);
    badSig[2] = 0x59;
    badSig[3] = 0x75;  // 22901
    Bytes oldVersion(200, 0);
    oldVersion[2] = 0x59;
    oldVersion[3] = 0x74;
    oldVersion[7] = 2;
    Bytes pastEnd(200, 0);
    pastEnd[2] = 0x59;
    pastEnd[3] = 0x74;
    pastEnd[7] = 3;
    // Byte 115 is the second lowest of the end offset, so 0x10 there means 16 * 256 = 4096, far
    // beyond the 200 bytes of the file.
    pastEnd[115] = 0x10;  // offset_end 4096 > size
    // 116 bytes is one less than a header. Such a file is simply replaced, while a file with a
    // full header that fails a check is kept under ".err".
    std::vector<Case> cases = {
        {"short", Bytes(116, 0x41), false},
        {"badsig", badSig, true},
        {"version", oldVersion, true},
        {"pastend", pastEnd, true},
    };
    for (const Case& c : cases) {
        std::string a = path(c.name, "A");
        zebtest::writeFile(a, std::string(c.content.begin(), c.content.end()));
        // An older ".err" file shows both outcomes: it is overwritten when the damaged file is
        // moved aside and left alone when that file is only replaced.
        zebtest::writeFile(a + ".err", "older err");
        LdfWriter w;
        ASSERT_EQ(w.open(c.name, 0), 0) << c.name;
        Bytes fresh = readBytes(a);
        EXPECT_EQ(fresh.size(), 117u) << c.name;
        EXPECT_EQ(get32(fresh, 0), 22900u) << c.name;
        if (c.movedAside)
            EXPECT_EQ(readBytes(a + ".err"), c.content) << c.name;
        else
            EXPECT_EQ(zebtest::readFile(a + ".err"), "older err") << c.name;
    }
}

TEST_F(LdfTest, OpenResults)
{
    LdfWriter a, b, c;
    EXPECT_EQ(a.open(nullptr, 0), 2);
    ASSERT_EQ(a.open("dup", 0), 0);
    // A name can be held by one open writer at a time; the second open returns 1.
    EXPECT_EQ(b.open("dup", 0), 1);
    setenv("ZEB_LDF", "/nonexistent-zeb-ldf", 1);
    EXPECT_EQ(c.open("nobase", 0), 5);
    // A failed open must not leave its name in the registry.
    EXPECT_EQ(LdfWriter::Ldf_obj("nobase"), nullptr);
    zebtest::TempDir blocked("ldfblocked");
    ASSERT_TRUE(zebtest::writeFile(blocked.file("ldf"), "not a directory"));
    setenv("ZEB_LDF", blocked.path().c_str(), 1);
    LdfWriter e;
    // Here the base directory exists, but a plain file occupies the place of its "ldf" directory,
    // which gives 7 instead of 5.
    EXPECT_EQ(e.open("blocked", 0), 7);
    EXPECT_EQ(LdfWriter::Ldf_obj("blocked"), nullptr);
    LdfWriter::destroy();
    LdfWriter d;
    EXPECT_EQ(d.open("noreg", 0), 9);
    // Puts the registry back, so TearDown has one to destroy.
    LdfWriter::init("ldftest");
}

TEST_F(LdfTest, RotatesAtMaxlen)
{
    LdfWriter w;
    ASSERT_EQ(w.open("rot", 0), 0);
    EXPECT_EQ(w.maxlen(), 4194304);
    w.set_maxlen(1000);
    // A limit that is too small is raised to 65536 rather than refused.
    EXPECT_EQ(w.maxlen(), 65536);
    std::string arg(400, 'r');
    int n = 0;
    // Each record takes 23 + 4 + 401 + 1 = 429 bytes. After 152 records the file has 65325 bytes,
    // so the loop ends with n = 153 at 65754.
    while (readBytes(path("rot", "A")).size() < 65536u) {
        w.write(SEV_INFO, n, OBJTAG_TAQ, 5, "s", 1, LDF_NO_SEQ, "f", arg.c_str());
        ++n;
    }
    struct stat st;
    // Reaching the limit does not rotate by itself. The length is looked at when the next record
    // comes, so a file may end somewhat above the limit.
    EXPECT_NE(stat(path("rot", "B").c_str(), &st), 0);
    w.write(SEV_INFO, n, OBJTAG_TAQ, 5, "s", 1, LDF_NO_SEQ, "f", "next");
    Bytes a = readBytes(path("rot", "A"));
    Bytes b = readBytes(path("rot", "B"));
    EXPECT_EQ(get32(a, 57), 1u);
    EXPECT_EQ(get32(b, 57), static_cast<u32>(n));
    // The record that caused the rotation is the first of the new file: header, fixed part, and 10
    // bytes for "s", "f" and "next" with separators and final zero.
    EXPECT_EQ(a.size(), 117u + 23u + 10u);
}

}  // namespace
