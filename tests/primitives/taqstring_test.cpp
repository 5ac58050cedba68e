// String library: bounded operations at their bounds (guard bytes around the
// destination catch any write past it), tokenizing, "%" doubling.
#include "taqstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A destination of n bytes between guard bytes.
struct Guarded {
    // Guard bytes on each side of a middle area of 64, so no destination in these tests may be
    // larger than 64.
    static const size_t PAD = 16;
    char raw[PAD + 64 + PAD];
    size_t n;
    // strncpy fills the rest of the n bytes with zeros, so "abc" in 6 bytes is terminated three
    // times over. A text of n or more characters would leave no terminator. A size of 0 writes
    // nothing, not even a terminator.
    explicit Guarded(size_t size, const char* initial = "") : n(size)
    {
        std::memset(raw, 0x5A, sizeof raw);
        if (n > 0)
            std::strncpy(dst(), initial, n);
    }
    char* dst() { return raw + PAD; }
    bool guards_intact() const
    {
        // The rear guard begins right behind the n bytes, not at the end of the array. For n = 4
        // it covers raw[20] to raw[35], so even a single byte too many is noticed.
        for (size_t i = 0; i < PAD; ++i)
            if (raw[i] != 0x5A || raw[PAD + n + i] != 0x5A)
                return false;
        return true;
    }
};

TEST(taqstrlcpy, CutsAndReportsSourceLength)
{
    Guarded g(4);
    // The result is the length of the source, 10, not the number of characters copied. A result
    // equal to or above the size means the text was cut, here to three characters and the
    // terminator.
    EXPECT_EQ(taqstrlcpy(g.dst(), "0123456789", 4), 10u);
    EXPECT_STREQ(g.dst(), "012");
    EXPECT_TRUE(g.guards_intact());

    Guarded exact(11);
    EXPECT_EQ(taqstrlcpy(exact.dst(), "0123456789", 11), 10u);
    EXPECT_STREQ(exact.dst(), "0123456789");
    EXPECT_TRUE(exact.guards_intact());

    // With size 0 there is no room even for a terminator. Nothing may be written, but the source
    // length is still reported.
    Guarded zero(0);
    EXPECT_EQ(taqstrlcpy(zero.dst(), "abc", 0), 3u);
    EXPECT_TRUE(zero.guards_intact());
}

TEST(taqstrlcat, BoundedByTotalSize)
{
    Guarded g(6, "abc");
    // The size is that of the whole destination, not the room left. The result is the length
    // wanted, 3 + 4 = 7; as 7 is not below 6, the text was cut to five characters.
    EXPECT_EQ(taqstrlcat(g.dst(), "defg", 6), 7u);
    EXPECT_STREQ(g.dst(), "abcde");
    EXPECT_TRUE(g.guards_intact());

    Guarded fits(8, "abc");
    EXPECT_EQ(taqstrlcat(fits.dst(), "defg", 8), 7u);
    EXPECT_STREQ(fits.dst(), "abcdefg");
    EXPECT_TRUE(fits.guards_intact());

    // No terminator within size: nothing written.
    Guarded full(3);
    std::memcpy(full.dst(), "xyz", 3);
    // The existing text counts as the full 3 bytes, so the result is 3 + 2 = 5.
    EXPECT_EQ(taqstrlcat(full.dst(), "12", 3), 5u);
    EXPECT_EQ(std::string(full.dst(), 3), "xyz");
    EXPECT_TRUE(full.guards_intact());
}

TEST(taqsnprintf, ReportsWholeLengthAndAllowsSelfArgument)
{
    Guarded g(8);
    // The full text would take 6 + 1 + 5 = 12 characters, of which 7 and the terminator fit.
    EXPECT_EQ(taqsnprintf(g.dst(), 8, "%s-%d", "abcdef", 12345), 12u);
    EXPECT_STREQ(g.dst(), "abcdef-");
    EXPECT_TRUE(g.guards_intact());

    char buf[32] = "head";
    // The destination is also an argument, so "head" has to be read before it is overwritten.
    // Plain snprintf gives no such promise for overlapping buffers.
    EXPECT_EQ(taqsnprintf(buf, sizeof buf, "%s%s", buf, "-tail"), 9u);
    EXPECT_STREQ(buf, "head-tail");

    Guarded one(1);
    EXPECT_EQ(taqsnprintf(one.dst(), 1, "%d", 42), 2u);
    EXPECT_STREQ(one.dst(), "");
    EXPECT_TRUE(one.guards_intact());
}

TEST(taqsnprintf2, FormatsInPlace)
{
    Guarded g(5);
    EXPECT_EQ(taqsnprintf2(g.dst(), 5, "%s", "abcdefgh"), 8u);
    EXPECT_STREQ(g.dst(), "abcd");
    EXPECT_TRUE(g.guards_intact());
}

TEST(taqstrtok, KeepsEmptyFields)
{
    char text[] = "a,,b";
    // p holds the place between calls. After the last field it becomes null, and a further call
    // returns null, so a loop can end on either.
    char* p = text;
    char* f1 = taqstrtok(&p, ",");
    char* f2 = taqstrtok(&p, ",");
    char* f3 = taqstrtok(&p, ",");
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    ASSERT_NE(f3, nullptr);
    EXPECT_STREQ(f1, "a");
    EXPECT_STREQ(f2, "");
    EXPECT_STREQ(f3, "b");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(taqstrtok(&p, ","), nullptr);

    char mixed[] = "x y,z";
    p = mixed;
    // Each character of the second argument is a separator by itself; the two need not appear
    // together.
    EXPECT_STREQ(taqstrtok(&p, ", "), "x");
    EXPECT_STREQ(taqstrtok(&p, ", "), "y");
    EXPECT_STREQ(taqstrtok(&p, ", "), "z");
}

// size counts the terminator as well; result is what the function returns.
struct EscCase {
    const char* src;
    u32 size;
    const char* out;
    s32 result;
};

TEST(taqescfmt, DoublesPercentWithinBound)
{
    // A "%" goes in as a pair or not at all. "100%" needs 3 + 2 + 1 = 6 bytes, so at size 5 the
    // pair is left out and the result is still 0. An ordinary character that finds no room gives
    // -1 instead.
    const EscCase cases[] = {
        {"100%", 5, "100", 0},
        {"100%", 6, "100%%", 0},
        {"abcdef", 5, "abcd", -1},
        {"abcd", 5, "abcd", 0},
        {"%", 2, "", 0},
        {"%", 3, "%%", 0},
        {"a%b", 10, "a%%b", 0},
        {"", 1, "", 0},
        {"ab", 1, "", -1},
    };
    for (const EscCase& c : cases) {
        Guarded g(c.size);
        EXPECT_EQ(taqescfmt(g.dst(), c.src, c.size), c.result) << c.src << " into " << c.size;
        EXPECT_STREQ(g.dst(), c.out) << c.src << " into " << c.size;
        EXPECT_TRUE(g.guards_intact()) << c.src << " into " << c.size;
    }
    char buf[4];
    // A null destination, a null source or a size of 0 gives 1, a third result apart from 0 and
    // -1.
    EXPECT_EQ(taqescfmt(nullptr, "a", 4), 1);
    EXPECT_EQ(taqescfmt(buf, nullptr, 4), 1);
    EXPECT_EQ(taqescfmt(buf, "a", 0), 1);
}

TEST(taqstrtoupper, CopiesInCapitals)
{
    // The result is a new block that the caller releases with delete[]. The byte above 127 comes
    // through unchanged, as do digits and signs.
    char* up = taqstrtoupper("abc-XyZ_9\xe4");
    EXPECT_STREQ(up, "ABC-XYZ_9\xe4");
    delete[] up;
    EXPECT_EQ(taqstrtoupper(nullptr), nullptr);
}

TEST(taqmalloc, GivesUsableBlock)
{
    char* p = static_cast<char*>(taqmalloc(16, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'x', 16);
    // The block goes back through free, not delete. A request for 0 bytes gives a real pointer as
    // well, so null is not the answer to an empty request.
    std::free(p);
    void* z = taqmalloc(0, __FILE__, __LINE__);
    EXPECT_NE(z, nullptr);
    std::free(z);
}

TEST(eat_escape_character, DropsCaretBeforeMarkerWithClosingBrace)
{
    // The caret goes only if "^@{" has a closing brace somewhere after it. In "}^@{" the brace
    // comes too early, and in "^^@{}" only the caret next to the marker is dropped.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a^@{x}b", "a@{x}b"},
        {"^@{x", "^@{x"},
        {"^@x}", "^@x}"},
        {"^@{1}^@{2}", "@{1}@{2}"},
        {"}^@{", "}^@{"},
        {"^^@{}", "^@{}"},
        {"", ""},
    };
    for (auto& c : cases) {
        char* r = eat_escape_character(c.in);
        EXPECT_STREQ(r, c.out) << c.in;
        delete[] r;
    }
    EXPECT_EQ(eat_escape_character(nullptr), nullptr);
}

TEST(TAQ_IToA, FormatsAndBounds)
{
    char buf[16];
    // The smallest 32-bit number has no positive counterpart, so negating it would overflow. It is
    // written as a difference because the literal 2147483648 does not fit an int.
    EXPECT_EQ(TAQ_IToA(-2147483647 - 1, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "-2147483648");
    Guarded g(3);
    // Three bytes hold two digits and the terminator; the leading digits are kept.
    TAQ_IToA(12345, g.dst(), 3);
    EXPECT_STREQ(g.dst(), "12");
    EXPECT_TRUE(g.guards_intact());
}

} // namespace
