/*
 * Checks the conversion between os_uuid_t records and their 38-character braced text, in both
 * directions. The helpers parse and toText wrap the two library calls: they check the return code,
 * copy the result into a plain value and release the library's buffer, so most tests just compare
 * values. Table cases run text to record to canonical text, and a loop of generated records runs
 * the opposite way. Further tests pin the byte layout, the size of the text buffer, the digit
 * lookup table and the return values of the simple entry points.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostuid.h"
#include "uuid_text.h"

namespace {

os_uuid_t parse(const char* text) {
    os_uuid_t* record = nullptr;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(0, hostuid::os_string_to_uuid(text, &record));
    os_uuid_t copy;
    std::memcpy(&copy, record, sizeof copy);
    // The record is released with std::free, whereas text from os_uuid_to_string goes back through
    // uuid_free.
    std::free(record);
    return copy;
}

std::string toText(const os_uuid_t& u) {
    char* text = nullptr;
    // Starts at a value no successful call reports, so a call that leaves length untouched fails
    // the check for 38 (32 digits, 4 hyphens, 2 braces).
    int length = -1;
    EXPECT_EQ(0, os_uuid_to_string(nullptr, &u, &text, &length));
    // The copy has to be made before uuid_free; a null text becomes an empty string, which then
    // fails the caller's comparison.
    std::string out = text ? text : "";
    EXPECT_EQ(38, length);
    uuid_free(nullptr, text);
    return out;
}

TEST(UuidRecord, LayoutIsSixteenBytesInFieldOrder) {
    EXPECT_EQ(16u, sizeof(os_uuid_t));
    EXPECT_EQ(0u, offsetof(os_uuid_t, time_low));
    EXPECT_EQ(4u, offsetof(os_uuid_t, time_mid));
    EXPECT_EQ(6u, offsetof(os_uuid_t, time_hi_and_version));
    EXPECT_EQ(8u, offsetof(os_uuid_t, clock_seq_hi_and_reserved));
    EXPECT_EQ(9u, offsetof(os_uuid_t, clock_seq_low));
    EXPECT_EQ(10u, offsetof(os_uuid_t, node));

    // Fields are kept in host (little-endian) byte order.
    os_uuid_t u = parse("{01234567-89ab-cdef-0123-456789abcdef}");
    // The first three fields are integers and appear reversed: 01234567 is stored as 67 45 23 01.
    // The last ten bytes are single-byte fields and keep the order of the text.
    const unsigned char expected[16] = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(0, std::memcmp(expected, &u, 16));
}

TEST(UuidText, ZeroRecordGivesZeroDigits) {
    os_uuid_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", toText(zero));
}

TEST(UuidText, TextBufferIs1024ZeroFilledBytes) {
    os_uuid_t u = parse("{ffffffff-ffff-ffff-ffff-ffffffffffff}");
    char* text = nullptr;
    int length = 0;
    ASSERT_EQ(0, os_uuid_to_string(nullptr, &u, &text, &length));
    EXPECT_EQ(38, length);
    EXPECT_STREQ("{ffffffff-ffff-ffff-ffff-ffffffffffff}", text);
    // Index 38 is the terminator that the string comparison relies on; the rest proves the zero
    // fill up to byte 1023. ASSERT stops at the first bad byte instead of reporting up to 986 of
    // them.
    for (int i = 38; i < 1024; ++i) ASSERT_EQ('\0', text[i]) << "byte " << i;
    uuid_free(nullptr, text);
}

struct ParseCase {
    const char* text;
    const char* canonical;  // text form of the parsed record
};

class UuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UuidParse, GivesRecordOfCanonicalText) {
    const ParseCase& c = GetParam();
    os_uuid_t u = parse(c.text);
    // Compares contents, not pointers, since toText returns a std::string.
    EXPECT_EQ(c.canonical, toText(u)) << "parsing " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidParse,
    ::testing::Values(
        ParseCase{"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
        // Upper-case digits give the same record.
        ParseCase{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
        // Brace and hyphen positions are not examined.
        ParseCase{"X0f1e2d3cZ4b5a_6978 8796+a5b4c3d2e1f0!", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
        // A character that is no digit counts as 0.
        ParseCase{"{0g1e2d3c-4b5a-69z8-8796-a5b4c3d2e1fQ}", "{001e2d3c-4b5a-6908-8796-a5b4c3d2e1f0}"},
        ParseCase{"{ffffffff-ffff-ffff-ffff-ffffffffffff}", "{ffffffff-ffff-ffff-ffff-ffffffffffff}"},
        // Shorter texts: nothing past the end is read, missing digits are 0.
        ParseCase{"{12345678-9abc", "{12345678-9abc-0000-0000-000000000000}"},
        ParseCase{"", "{00000000-0000-0000-0000-000000000000}"},
        // Characters after position 36 are ignored.
        ParseCase{"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}trailing", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"}));

TEST(UuidText, RecordToTextAndBackIsTheSameRecord) {
    os_uuid_t u;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&u);
    for (int round = 0; round < 64; ++round) {
        // Mixes round and index so that bytes differ in value and position; the cast keeps the low
        // 8 bits. Round 0, index 3 gives 273 + 3 = 276, stored as 20 (0x14).
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(round * 37 + i * 91 + (round ^ i));
        os_uuid_t back = parse(toText(u).c_str());
        ASSERT_EQ(0, std::memcmp(&u, &back, sizeof u)) << toText(u);
    }
}

TEST(UuidText, HexTableCoversEveryCharacter) {
    for (int c = 0; c < 256; ++c) {
        // Non-digits are expected to be 0, the same as the character '0', which is why the parser
        // cases above read 'g' or 'z' as 0. Both cases of a letter agree: 'f' and 'F' are 15.
        int expected = (c >= '0' && c <= '9') ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : 0;
        EXPECT_EQ(expected, hostuid::HexCharToDec[c]) << "character " << c;
    }
}

TEST(UuidApi, TrivialFunctions) {
    EXPECT_EQ(0, uuid_free(nullptr, nullptr));
    EXPECT_EQ(0, create_host_uuid());
    EXPECT_EQ(0, get_host_uuid_str());
    EXPECT_EQ(0, uuid_terminate(nullptr));
    // An arbitrary non-null marker that is only compared, so any write to the handle by
    // uuid_initialize would show.
    void* handle = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(0, uuid_initialize(nullptr, 0, &handle));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), handle);  // left as the caller set it
}

}  // namespace
