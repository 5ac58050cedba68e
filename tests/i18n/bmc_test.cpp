// Binary catalogue files: header, range table, index and message records.
#include "CatalogueFiles.h"
#include "bmc.h"
#include "i18n_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using i18ntest::be32;

namespace {

// A catalogue written byte by byte: ranges 5..7 and 20..20, message 6 absent.
//   0   header       64 bytes
//   64  ranges       2 x 12
//   88  index 5..7   3 x 4
//   100 index 20     4
//   104 msg 5        len 4 "abc\0"
//   112 msg 7        len 4 "def\0"
//   120 msg 20       len 6 "hello\0"   (ends at 130)
std::string sampleCatalogue()
{
    std::string f;
    // 18325 is 0x4795, stored with the highest byte first as 00 00 47 95.
    f += be32(18325);
    // The fillers fix the positions that later tests patch: range_count lands at byte 32 and the
    // range area's address at byte 48.
    f += std::string(28, '\0');            // reserved words and fields
    f += be32(2) + be32(3);                 // range_count, msg_count
    f += std::string(8, '\0');
    f += be32(64) + be32(88) + be32(104);   // range, index and message areas
    f += std::string(4, '\0');
    // A range record is the first number, the last number and the file offset of the range's first
    // index entry.
    f += be32(5) + be32(7) + be32(88);
    f += be32(20) + be32(20) + be32(100);
    // One entry for each number of the range, in order. 0xFFFFFFFF marks message 6 as absent; it
    // keeps its place so that 7 is still found at 88 + 2 * 4.
    f += be32(104) + be32(0xFFFFFFFF) + be32(112);
    f += be32(120);
    // The explicit 4 takes in the literal's closing NUL, which the record's length counts too.
    f += be32(4) + std::string("abc", 4);
    f += be32(4) + std::string("def", 4);
    f += be32(6) + std::string("hello", 6);
    return f;
}

// Keeps one descriptor and one stream for a test and releases both in TearDown, whether or not the
// test got as far as opening a catalogue.
class CatalogueFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (fp_ != nullptr)
            fclose(fp_);
        free(bmc_._pathp);
        range_destroy_table(&bmc_._range_table, &bmc_._range_count);
    }

    // Writes the bytes over the same scratch file and initialises the descriptor from it,
    // returning the code of bmc_initialize. A test that opens again after a success closes fp_
    // first, because the call sets it anew.
    int open(const std::string& bytes)
    {
        std::string path = dir_.file("cat.bmc");
        EXPECT_TRUE(zebtest::writeFile(path, bytes));
        free(bmc_._pathp);
        bmc_._pathp = strdup(path.c_str());
        return bmc_initialize(&bmc_, &fp_);
    }

    // Text of msgno, or "#<code>" when the lookup fails.
    std::string lookup(uint32_t msgno, uint32_t bufsize = 64)
    {
        // Filled with X and not with zeros, so that the NUL found at the end is one the lookup
        // wrote.
        std::vector<char> buf(bufsize + 1, 'X');
        uint32_t len = 0;
        int rc = _get_bmc_msg(&bmc_, fp_, msgno, buf.data(), bufsize, &len);
        if (rc != I18N_OK)
            return "#" + std::to_string(rc);
        // The reported length includes the NUL: 4 for "abc".
        EXPECT_EQ(len, strlen(buf.data()) + 1);
        return buf.data();
    }

    zebtest::TempDir dir_{"bmc"};
    bmc_t bmc_{};
    FILE* fp_ = nullptr;
};

TEST_F(CatalogueFile, ReadsHeaderAndRanges)
{
    ASSERT_EQ(open(sampleCatalogue()), I18N_OK);
    ASSERT_NE(fp_, nullptr);
    EXPECT_EQ(bmc_._is_initialized, 1);
    EXPECT_EQ(bmc_._range_count, 2u);
    // Counts the messages present, 5, 7 and 20, and not the four index entries.
    EXPECT_EQ(bmc_._msg_count, 3u);
    EXPECT_EQ(bmc_._tab_range_address, 64u);
    EXPECT_EQ(bmc_._tab_ndx_address, 88u);
    EXPECT_EQ(bmc_._tab_msg_address, 104u);
    ASSERT_NE(bmc_._range_table, nullptr);
    EXPECT_EQ(bmc_._range_table[1]._id_start, 20u);
    EXPECT_EQ(bmc_._range_table[1]._id_end, 20u);
    EXPECT_EQ(bmc_._range_table[1]._offset, 100u);
}

TEST_F(CatalogueFile, FindsMessagesByNumber)
{
    ASSERT_EQ(open(sampleCatalogue()), I18N_OK);
    struct Case {
        uint32_t msgno;
        const char* expected;
    } cases[] = {
        {5, "abc"}, {7, "def"}, {20, "hello"},  // both ends of a range, a one-number range
        {6, "#3"},                              // index entry 0xFFFFFFFF
        {4, "#3"}, {8, "#3"}, {19, "#3"},       // outside and between the ranges
        {21, "#3"}, {0, "#3"}, {0xFFFFFFFF, "#3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lookup(c.msgno), c.expected) << "message " << c.msgno;
}

TEST_F(CatalogueFile, ReportsNeededSizeWhenBufferIsSmall)
{
    ASSERT_EQ(open(sampleCatalogue()), I18N_OK);
    char buf[5];
    uint32_t len = 0;
    // "hello" needs 6 bytes with its NUL. The call refuses 5 and stores 6 in len, which tells the
    // caller how large a buffer to bring.
    EXPECT_EQ(_get_bmc_msg(&bmc_, fp_, 20, buf, 5, &len), I18N_ETOOSMALL);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(_get_bmc_msg(&bmc_, fp_, 20, buf, 4, &len), I18N_ETOOSMALL);
    // Exactly the needed size is enough.
    EXPECT_EQ(lookup(20, 6), "hello");
}

TEST_F(CatalogueFile, RefusesDamagedHeaders)
{
    std::string good = sampleCatalogue();
    std::string littleEndian = good;
    // The length is given because the bytes contain zeros, which would end a plain literal after
    // two bytes.
    littleEndian.replace(0, 4, std::string("\x95\x47\0\0", 4));
    std::string hugeCount = good;
    hugeCount.replace(32, 4, be32(0xFFFFFFFF));
    std::string farRanges = good;
    // 0xFFFFFFF0 plus the table's 24 bytes is 8 when added in 32 bits, which would look like a
    // place inside the file. The check has to hold for that sum as well.
    farRanges.replace(48, 4, be32(0xFFFFFFF0));
    // The cut at 63 leaves the header one byte short; the cut at 80 leaves 16 of the table's 24
    // bytes.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"shorter than the header", good.substr(0, 63)},
        {"range table cut", good.substr(0, 80)},
        {"little-endian magic", littleEndian},
        {"range count beyond the file", hugeCount},
        {"range table beyond the file", farRanges},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.bytes), I18N_EBADFILE) << c.what;
        // After a refusal no stream is left open, so the loop can open the next case without
        // closing anything.
        EXPECT_EQ(fp_, nullptr) << c.what;
        EXPECT_EQ(bmc_._is_initialized, 0) << c.what;
    }
    // The argument is the file's content, not its name: 12 bytes, less than a header.
    EXPECT_EQ(open("no such file"), I18N_EBADFILE);
}

TEST_F(CatalogueFile, MissingFileIsMalformed)
{
    // Sets the path by hand because open() would create the file. A missing file gives the same
    // code as a damaged one.
    bmc_._pathp = strdup(dir_.file("absent.bmc").c_str());
    EXPECT_EQ(bmc_initialize(&bmc_, &fp_), I18N_EBADFILE);
}

TEST_F(CatalogueFile, EmptyRangeTableHoldsNothing)
{
    std::string f = sampleCatalogue();
    // The other areas stay in place, but without ranges no number leads to them, so the lookups
    // end in "not found" and not in a read error.
    f.replace(32, 4, be32(0));
    ASSERT_EQ(open(f), I18N_OK);
    EXPECT_EQ(lookup(5), "#3");
    EXPECT_EQ(lookup(20), "#3");
}

TEST_F(CatalogueFile, DamagedRecordsGiveReadErrors)
{
    std::string good = sampleCatalogue();
    std::string indexBeyond = good;
    indexBeyond.replace(88, 4, be32(5000));  // message 5's record offset
    std::string rangeBeyond = good;
    // The third word of the first range record, 8 bytes into it.
    rangeBeyond.replace(64 + 8, 4, be32(0xFFFFFFF0));  // first range's index offset
    std::string zeroLength = good;
    zeroLength.replace(104, 4, be32(0));
    std::string longLength = good;
    longLength.replace(104, 4, be32(0x7FFFFFFF));
    std::string noNul = good;
    // Byte 111 is the NUL of "abc": the record starts at 104, and 4 bytes of length and 3 letters
    // come before it.
    noNul[111] = 'x';
    // The cuts fall inside the three things read for message 20: its index entry at 100, its
    // length word at 120 and its text at 124.
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t msgno;
    } cases[] = {
        {"index entry past the end", good.substr(0, 102), 20},
        {"record cut", good.substr(0, 125), 20},
        {"record length word cut", good.substr(0, 122), 20},
        {"record offset beyond the file", indexBeyond, 5},
        {"index offset beyond the file", rangeBeyond, 5},
        {"zero length", zeroLength, 5},
        {"length beyond the file", longLength, 5},
        {"text without its NUL", noNul, 5},
    };
    for (const Case& c : cases) {
        // Opening succeeds on all of these because the header and the range table are whole. The
        // damage shows when the message is looked up.
        ASSERT_EQ(open(c.bytes), I18N_OK) << c.what;
        EXPECT_EQ(lookup(c.msgno), "#4") << c.what;
        fclose(fp_);
        // Cleared so that TearDown does not close the same stream again if a later case fails to
        // open.
        fp_ = nullptr;
    }
}

// Descriptors with the given categories and number ranges of 100 each.
std::vector<bmc_t> table(std::vector<uint32_t> categories)
{
    std::vector<bmc_t> t(categories.size());
    for (size_t i = 0; i < t.size(); ++i) {
        t[i]._category = categories[i];
        // Category 4, for example, covers the numbers 400 to 499.
        t[i]._msg_id_min = categories[i] * 100;
        t[i]._msg_id_max = categories[i] * 100 + 99;
    }
    return t;
}

TEST(CatalogueTable, FindsCategoryByBinarySearch)
{
    // The categories are in rising order, which a binary search depends on.
    std::vector<bmc_t> t = table({1, 3, 5, 7, 9, 11});
    for (int i = 0; i < (int)t.size(); ++i) {
        // Starts at -2, which is neither an index nor the "not found" value -1, so the check below
        // proves that the call stored a result.
        int ndx = -2;
        EXPECT_EQ(bmc_find_ndx(t.data(), (int)t.size(), t[i]._category, &ndx), 0);
        EXPECT_EQ(ndx, i);
    }
    // Below the first category, in the gaps between, and above the last.
    for (uint32_t missing : {0u, 2u, 6u, 10u, 12u, 65534u}) {
        int ndx = 0;
        EXPECT_EQ(bmc_find_ndx(t.data(), (int)t.size(), missing, &ndx), -1) << missing;
        EXPECT_EQ(ndx, -1);
    }
    std::vector<bmc_t> one = table({25});
    int ndx = -2;
    EXPECT_EQ(bmc_find_ndx(one.data(), 1, 25, &ndx), 0);
    EXPECT_EQ(ndx, 0);
    EXPECT_EQ(bmc_find_ndx(one.data(), 1, 24, &ndx), -1);
    // An empty or null table is a bad argument with a code of its own, distinct from the -1 for a
    // category that is not there.
    EXPECT_EQ(bmc_find_ndx(one.data(), 0, 25, &ndx), I18N_EBADFILE);
    EXPECT_EQ(bmc_find_ndx(nullptr, 3, 25, &ndx), I18N_EBADFILE);
}

TEST(CatalogueTable, FindsCatalogueByNumberRange)
{
    std::vector<bmc_t> t = table({1, 2, 4, 8, 9});  // 100..199, 200..299, 400..499, ...
    struct Case {
        uint32_t msgno;
        int ndx;
    } cases[] = {{100, 0}, {199, 0}, {200, 1}, {450, 2}, {800, 3}, {999, 4}, {99, -1}, {300, -1}, {1000, -1}};
    // 300 falls in the gap between 200..299 and 400..499; 99 and 1000 lie outside the whole table.
    for (const Case& c : cases) {
        int ndx = -2;
        EXPECT_EQ(bmc_find_ndx_preUL(t.data(), (int)t.size(), c.msgno, &ndx), c.ndx < 0 ? -1 : 0) << c.msgno;
        EXPECT_EQ(ndx, c.ndx) << c.msgno;
    }
}

TEST(CatalogueTable, CheckDir)
{
    zebtest::TempDir dir("bmcdir");
    EXPECT_EQ(i18n_checkdir(dir.path().c_str()), 0);
    ASSERT_TRUE(zebtest::writeFile(dir.file("f"), "x"));
    // A regular file, a missing path and null are all refused alike.
    EXPECT_EQ(i18n_checkdir(dir.file("f").c_str()), -1);
    EXPECT_EQ(i18n_checkdir(dir.file("none").c_str()), -1);
    EXPECT_EQ(i18n_checkdir(nullptr), -1);
}

// The builder's output for a small list, byte by byte.
TEST(CatalogueBuilder, WritesTheLayoutExactly)
{
    zebtest::TempDir dir("catgen");
    // Each line is category, number and text. Number 3 comes before 1 on purpose: the catalogue
    // must come out sorted.
    ASSERT_TRUE(zebtest::writeFile(dir.file("list.txt"), "# small\n25 3 c\n25 1 ab\n25 20 d\n"));
    std::string out;
    ASSERT_EQ(zebtest::runProgram({CATGEN_PATH, "-l", "en", "-m", "KOVE", "-o", dir.file("en"), dir.file("list.txt")},
                                  &out),
              0)
        << out;
    std::string expected;
    expected += be32(18325) + std::string(28, '\0');
    expected += be32(2) + be32(3) + std::string(8, '\0');
    expected += be32(64) + be32(88) + be32(104) + std::string(4, '\0');
    expected += be32(1) + be32(3) + be32(88);      // 1..3: gap at 2 filled
    expected += be32(20) + be32(20) + be32(100);   // 20 is more than 8 away: own range
    // Records follow each other without padding: 104 + 4 + 3 is 111, and 111 + 4 + 2 is 117.
    expected += be32(104) + be32(0xFFFFFFFF) + be32(111) + be32(117);
    expected += be32(3) + std::string("ab", 3);
    expected += be32(2) + std::string("c", 2);
    expected += be32(2) + std::string("d", 2);
    EXPECT_EQ(zebtest::readFile(dir.file("en/kove_25.bmc")), expected);
    EXPECT_EQ(zebtest::readFile(dir.file("en/KOVE.bmcmap")),
              "# message catalogues of KOVE\nlanguage=en\nKOVE=kove_25\n"
              "kove_25.bmc=1.0\nkove_25.category=25\nkove_25.min=1\nkove_25.max=20\n");
}

TEST(CatalogueBuilder, RefusesBadLists)
{
    zebtest::TempDir dir("catgenbad");
    // The bytes C0 80 are an overlong form of NUL, which UTF-8 forbids. 4294967295 is 0xFFFFFFFF,
    // the highest 32-bit value.
    struct Case {
        const char* what;
        const char* list;
    } cases[] = {
        {"duplicate", "25 1 a\n25 1 b\n"},
        {"unknown escape", "25 1 a\\qb\n"},
        {"invalid UTF-8", "25 1 \xC0\x80\n"},
        {"missing number", "25 text\n"},
        {"empty list", "# nothing\n"},
        {"number out of range", "25 4294967295 x\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(zebtest::writeFile(dir.file("list.txt"), c.list));
        std::string out;
        EXPECT_EQ(zebtest::runProgram({CATGEN_PATH, "-l", "en", "-m", "KOVE", "-o", dir.file("en"),
                                       dir.file("list.txt")},
                                      &out),
                  1)
            << c.what;
        // The exit code alone is not enough; the builder must also say what it refused.
        EXPECT_NE(out.find("catgen: "), std::string::npos) << c.what << ": " << out;
    }
    // list.txt still holds the last bad list, which by itself gives 1. The 2 shows that a bad
    // language name is refused ahead of the list.
    EXPECT_EQ(zebtest::runProgram({CATGEN_PATH, "-l", "../x", "-m", "KOVE", "-o", dir.file("en"), dir.file("list.txt")}),
              2);
}

}  // namespace
