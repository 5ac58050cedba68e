// UTF-8, UTF-16 and UCS-4 conversions and the well-formedness test.
#include "ConvertUTF.h"
#include "i18n.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;
using Ucs4 = std::vector<uint32_t>;

// Checks the Unicode converters and the two well-formedness functions against hand-written tables,
// then sends the code points up to U+10FFFF through UTF-8 and back. The converters take the
// addresses of the source and target pointers and move both, so a test reads its result as the
// range from the buffer's start to the moved target pointer. A resumed call goes on from where the
// source pointer stopped. The helper here prints bytes for failure messages; its four-char buffer
// just holds two digits, a space and the NUL.
std::string hex(const Bytes& b)
{
    std::string s;
    char part[4];
    for (uint8_t c : b) {
        snprintf(part, sizeof part, "%02X ", c);
        s += part;
    }
    return s;
}

// Some lead bytes narrow the range of the second byte: E0 needs A0 or more, F0 needs 90 or more,
// F4 allows no more than 8F. The rows sit on both sides of these limits, for instance E0 A0 80
// passes and E0 9F BF fails.
TEST(WellFormed, TableOfSequences)
{
    struct Case {
        Bytes bytes;
        int valid;
    } cases[] = {
        {{}, 1},
        {{'a', 's', 'c'}, 1},
        {{0xC2, 0x80}, 1},
        {{0xDF, 0xBF}, 1},
        {{0xE0, 0xA0, 0x80}, 1},
        {{0xED, 0xA0, 0x80}, 1},  // a surrogate's encoding is not refused
        {{0xEF, 0xBF, 0xBF}, 1},
        {{0xF0, 0x90, 0x80, 0x80}, 1},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 1},
        {{'G', 'r', 0xC3, 0xB6, 0xC3, 0x9F, 'e'}, 1},
        {{0xC0, 0x80}, 0},        // overlong NUL
        {{0xC1, 0xBF}, 0},
        {{0x80}, 0},              // continuation byte as lead
        {{'a', 0xBF}, 0},
        {{0xE0, 0x80, 0x80}, 0},  // overlong
        {{0xE0, 0x9F, 0xBF}, 0},
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0},
        {{0xF4, 0x90, 0x80, 0x80}, 0},  // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0},  // five-byte form
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0},
        {{0xFE}, 0},
        {{0xFF}, 0},
        {{0xC3}, 0},              // ends after the first byte
        {{'a', 0xE2, 0x82}, 0},
        {{0xF0, 0x9F, 0x98}, 0},
        {{0xC3, 0x41}, 0},        // continuation byte missing
        {{0xE2, 0x28, 0xA1}, 0},
        {{0xE2, 0x82, 0xC0}, 0},
    };
    for (const Case& c : cases) {
        // Both functions get only a C string, so a cut sequence is followed by the terminating
        // NUL, which is no continuation byte. A row with a zero byte inside would be tested only
        // up to that byte.
        std::string text(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(isValidUTFString(text.c_str()), c.valid) << hex(c.bytes);
        EXPECT_EQ(i18nIsValidUTFString(text.c_str()), c.valid) << hex(c.bytes);
    }
    EXPECT_EQ(isValidUTFString(nullptr), 0);
}

TEST(WellFormed, LegalSequenceLengths)
{
    // The two extra continuation bytes keep a length of 5 inside the array, so that call is
    // refused for its length and not for a missing byte.
    const uint8_t euro[] = {0xE2, 0x82, 0xAC, 0x80, 0x80};
    EXPECT_EQ(isLegalUTF8(euro, 3), 1);
    EXPECT_EQ(isLegalUTF8(euro, 0), 0);
    EXPECT_EQ(isLegalUTF8(euro, 5), 0);
    const uint8_t ascii[] = {'a'};
    EXPECT_EQ(isLegalUTF8(ascii, 1), 1);
}

struct Sample {
    const char* what;
    Bytes utf8;
    Units utf16;
};

// U+1F600 shows the pair arithmetic: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
// 0xD83D and whose lower ten bits 0x200 give 0xDE00.
const std::vector<Sample>& samples()
{
    static const std::vector<Sample> s = {
        {"ASCII", {'A', 'z'}, {0x41, 0x7A}},
        {"two bytes", {0xC3, 0xA9}, {0xE9}},
        {"three bytes", {0xE2, 0x82, 0xAC}, {0x20AC}},
        {"last BMP", {0xEF, 0xBF, 0xBF}, {0xFFFF}},
        {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {"highest", {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
        {"first supplementary", {0xF0, 0x90, 0x80, 0x80}, {0xD800, 0xDC00}},
    };
    return s;
}

TEST(Conversions, Utf8ToUtf16AndBack)
{
    for (const Sample& s : samples()) {
        Units out(8);
        const uint8_t* src = s.utf8.data();
        uint16_t* dst = out.data();
        // Starts at a value no sample yields, so the check below fails if the call leaves the
        // count alone.
        size_t written = 99;
        EXPECT_EQ(ConvertUTF8toUTF16(&src, s.utf8.data() + s.utf8.size(), &dst, out.data() + out.size(), &written),
                  CVT_SOK)
            << s.what;
        EXPECT_EQ(src, s.utf8.data() + s.utf8.size()) << s.what;
        EXPECT_EQ(Units(out.data(), dst), s.utf16) << s.what;
        // The count is in bytes, not in units: a surrogate pair gives 4.
        EXPECT_EQ(written, 2 * s.utf16.size()) << s.what;

        Bytes back(16);
        const uint16_t* usrc = s.utf16.data();
        uint8_t* bdst = back.data();
        EXPECT_EQ(ConvertUTF16toUTF8(&usrc, s.utf16.data() + s.utf16.size(), &bdst, back.data() + back.size(),
                                     &written),
                  CVT_SOK)
            << s.what;
        EXPECT_EQ(Bytes(back.data(), bdst), s.utf8) << s.what;
        EXPECT_EQ(written, s.utf8.size()) << s.what;
    }
}

TEST(Conversions, Utf8ToUcs4AndBack)
{
    for (const Sample& s : samples()) {
        Ucs4 out(8);
        const uint8_t* src = s.utf8.data();
        uint32_t* dst = out.data();
        size_t written = 0;
        EXPECT_EQ(ConvertUTF8toUCS4(&src, s.utf8.data() + s.utf8.size(), &dst, out.data() + out.size(), &written),
                  CVT_SOK);
        // Above U+FFFF the UCS-4 output holds the surrogate pair.
        EXPECT_EQ(Ucs4(out.data(), dst), Ucs4(s.utf16.begin(), s.utf16.end())) << s.what;
        EXPECT_EQ(written, 4 * s.utf16.size()) << s.what;

        Bytes back(16);
        // The source ends at dst, so the unused zeros in out are not converted. A stored surrogate
        // pair must be joined into one four-byte sequence here.
        const uint32_t* usrc = out.data();
        uint8_t* bdst = back.data();
        EXPECT_EQ(ConvertUCS4toUTF8(&usrc, dst, &bdst, back.data() + back.size()), CVT_SOK);
        EXPECT_EQ(Bytes(back.data(), bdst), s.utf8) << s.what;
    }
}

// This direction covers 31 bits: 0x200000 takes five bytes, with 0x200000 >> 18 = 8 giving the
// second byte 0x88, and 0x7FFFFFFF takes six. The well-formedness test refuses such forms, so a
// result of CVT_SOK does not mean that the output passes it.
TEST(Conversions, Ucs4ToUtf8Forms)
{
    struct Case {
        Ucs4 in;
        Bytes out;
    } cases[] = {
        {{0x1F600}, {0xF0, 0x9F, 0x98, 0x80}},
        {{0x200000}, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {{0x7FFFFFFF}, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {{0x80000000}, {0xEF, 0xBF, 0xBD}},  // U+FFFD
        {{0xDC00}, {0xED, 0xB0, 0x80}},      // a lone surrogate is encoded as it is
        {{0xD800, 0x41}, {0xED, 0xA0, 0x80, 0x41}},
    };
    for (const Case& c : cases) {
        Bytes out(16);
        const uint32_t* src = c.in.data();
        uint8_t* dst = out.data();
        EXPECT_EQ(ConvertUCS4toUTF8(&src, c.in.data() + c.in.size(), &dst, out.data() + out.size()), CVT_SOK);
        EXPECT_EQ(Bytes(out.data(), dst), c.out) << hex(c.out);
    }
}

// A value beyond the target's reach is replaced and the call still succeeds, so callers cannot
// learn of the loss from the result code. UTF-16 ends at U+10FFFF and gets U+FFFD, while a 32-bit
// element keeps 0x200000.
TEST(Conversions, CodePointsTheTargetCannotHold)
{
    const Bytes five = {0xF8, 0x88, 0x80, 0x80, 0x80};  // U+200000
    Units out(4);
    const uint8_t* src = five.data();
    uint16_t* dst = out.data();
    EXPECT_EQ(ConvertUTF8toUTF16(&src, five.data() + five.size(), &dst, out.data() + out.size(), nullptr), CVT_SOK);
    EXPECT_EQ(Units(out.data(), dst), Units({0xFFFD}));

    Ucs4 wide(4);
    src = five.data();
    uint32_t* wdst = wide.data();
    EXPECT_EQ(ConvertUTF8toUCS4(&src, five.data() + five.size(), &wdst, wide.data() + wide.size(), nullptr), CVT_SOK);
    EXPECT_EQ(Ucs4(wide.data(), wdst), Ucs4({0x200000}));

    const Bytes lone = {0x80, 'a'};  // a continuation byte taken as a one-byte sequence
    src = lone.data();
    dst = out.data();
    EXPECT_EQ(ConvertUTF8toUTF16(&src, lone.data() + lone.size(), &dst, out.data() + out.size(), nullptr), CVT_SOK);
    EXPECT_EQ(Units(out.data(), dst), Units({0x80, 'a'}));
}

// An incomplete sequence at the end is left unread: the source pointer stays at its first byte, so
// a caller can supply the remaining bytes and convert it again.
TEST(Conversions, SourceEndsInsideASequence)
{
    const Bytes cut = {'a', 0xE2, 0x82};
    Units out(8);
    const uint8_t* src = cut.data();
    uint16_t* dst = out.data();
    EXPECT_EQ(ConvertUTF8toUTF16(&src, cut.data() + cut.size(), &dst, out.data() + out.size(), nullptr),
              CVT_ESRC_EXHAUSTED);
    EXPECT_EQ(src, cut.data() + 1) << "the source stops at the incomplete sequence";
    EXPECT_EQ(Units(out.data(), dst), Units({'a'}));

    // A high surrogate as the last unit may still get its low half, so it is reported as exhausted
    // and not encoded alone.
    const Units high = {'b', 0xD83D};
    Bytes bout(8);
    const uint16_t* usrc = high.data();
    uint8_t* bdst = bout.data();
    EXPECT_EQ(ConvertUTF16toUTF8(&usrc, high.data() + high.size(), &bdst, bout.data() + bout.size(), nullptr),
              CVT_ESRC_EXHAUSTED);
    EXPECT_EQ(usrc, high.data() + 1);
    EXPECT_EQ(Bytes(bout.data(), bdst), Bytes({'b'}));
}

TEST(Conversions, TargetFullResumes)
{
    const Units text = {'a', 0x20AC, 0xD83D, 0xDE00};
    // One byte goes to 'a', which leaves two, and the euro sign needs three.
    Bytes out(3);
    const uint16_t* src = text.data();
    uint8_t* dst = out.data();
    size_t written = 0;
    EXPECT_EQ(ConvertUTF16toUTF8(&src, text.data() + text.size(), &dst, out.data() + out.size(), &written),
              CVT_ETGT_EXHAUSTED);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(src, text.data() + 1) << "the euro sign did not fit and must be converted again";
    // Only the target is renewed; src stays where the first call left it, so the output holds the
    // euro sign and the emoji but no second 'a'.
    Bytes rest(16);
    dst = rest.data();
    EXPECT_EQ(ConvertUTF16toUTF8(&src, text.data() + text.size(), &dst, rest.data() + rest.size(), &written),
              CVT_SOK);
    EXPECT_EQ(Bytes(rest.data(), dst), Bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));

    const Bytes emoji = {0xF0, 0x9F, 0x98, 0x80};
    Units one(1);
    const uint8_t* bsrc = emoji.data();
    uint16_t* udst = one.data();
    EXPECT_EQ(ConvertUTF8toUTF16(&bsrc, emoji.data() + emoji.size(), &udst, one.data() + 1, &written),
              CVT_ETGT_EXHAUSTED);
    EXPECT_EQ(bsrc, emoji.data());
    EXPECT_EQ(udst, one.data()) << "half a surrogate pair must not be written";
    EXPECT_EQ(written, 0u);

    Ucs4 wide(1);
    bsrc = emoji.data();
    uint32_t* wdst = wide.data();
    EXPECT_EQ(ConvertUTF8toUCS4(&bsrc, emoji.data() + emoji.size(), &wdst, wide.data() + 1, nullptr),
              CVT_ETGT_EXHAUSTED);
    EXPECT_EQ(bsrc, emoji.data());

    const Ucs4 big = {0x10000};
    Bytes small(3);
    const uint32_t* wsrc = big.data();
    dst = small.data();
    EXPECT_EQ(ConvertUCS4toUTF8(&wsrc, big.data() + 1, &dst, small.data() + small.size()), CVT_ETGT_EXHAUSTED);
    EXPECT_EQ(wsrc, big.data());
}

TEST(Conversions, EveryCodePointRoundTrips)
{
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are no characters of their own; a high one alone would end in
        // CVT_ESRC_EXHAUSTED.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        Units u;
        if (cp > 0xFFFF)
            u = {(uint16_t)(0xD800 + ((cp - 0x10000) >> 10)), (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF))};
        else
            u = {(uint16_t)cp};
        // The target ends at bytes + 4, so the fifth byte stays zero and terminates the string for
        // isValidUTFString.
        uint8_t bytes[5] = {0};
        const uint16_t* src = u.data();
        uint8_t* dst = bytes;
        ASSERT_EQ(ConvertUTF16toUTF8(&src, u.data() + u.size(), &dst, bytes + 4, nullptr), CVT_SOK) << cp;
        if (cp != 0) {
            ASSERT_EQ(isValidUTFString((const char*)bytes), 1) << cp;
        }
        uint16_t back[2];
        const uint8_t* bsrc = bytes;
        uint16_t* bdst = back;
        ASSERT_EQ(ConvertUTF8toUTF16(&bsrc, dst, &bdst, back + 2, nullptr), CVT_SOK) << cp;
        ASSERT_EQ(Units(back, bdst), u) << cp;
    }
}

}  // namespace
