// Format analysis, argument lists and the formatting of catalogue texts.
#include "i18n_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatAnalysis, CharacterClasses)
{
    for (char c : std::string("Xcdinosux"))
        EXPECT_TRUE(i18n_is_standard_spec(c)) << c;
    for (char c : std::string("fegpSlh%$ 1"))
        EXPECT_FALSE(i18n_is_standard_spec(c)) << c;
    // The NUL needs its own check, since the loops over std::string stop before the terminator. A
    // scan that took it for a conversion could run past the end of a format.
    EXPECT_FALSE(i18n_is_standard_spec('\0'));
    for (char c : std::string("0123456789.-"))
        EXPECT_TRUE(i18n_is_width_spec(c)) << c;
    for (char c : std::string("+ $s"))
        EXPECT_FALSE(i18n_is_width_spec(c)) << c;
    EXPECT_TRUE(i18n_is_number('0'));
    EXPECT_TRUE(i18n_is_number('9'));
    EXPECT_FALSE(i18n_is_number('.'));
    EXPECT_EQ(i18n_is_numeric("0123"), 1);
    // The test is that no character is a non-digit, so the empty string passes while a sign fails.
    // Null is refused separately.
    EXPECT_EQ(i18n_is_numeric(""), 1);
    EXPECT_EQ(i18n_is_numeric("12a"), 0);
    EXPECT_EQ(i18n_is_numeric("-1"), 0);
    EXPECT_EQ(i18n_is_numeric(nullptr), 0);
}

TEST(FormatAnalysis, StandardAndPositionalCounts)
{
    // has_standard covers only the plain form, while count covers both: "%1$s and %2$s" has no
    // standard conversion but counts 2. Occurrences are counted, not distinct arguments, so "%2$s
    // %1$s %1$s" gives 3. A percent sign at the very end counts as nothing.
    struct Case {
        const char* format;
        int has_standard;
        int count;
    } cases[] = {
        {"no conversions", 0, 0},
        {"%s and %d", 1, 2},
        {"%5.2f%%", 0, 0},           // f is not a standard conversion
        {"%5.2d%%", 1, 1},           // width and precision, then a %% pair
        {"%-10s|%08x", 1, 2},
        {"%%d", 1, 1},               // the scan resumes inside the %% pair
        {"%1$s and %2$s", 0, 2},     // positional form
        {"%2$s %1$s %1$s", 0, 3},
        {"%% %1$s", 0, 1},
        {"%1$5s", 0, 1},
        {"%", 0, 0},
        {"100%", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(i18n_has_standard_spec(c.format), c.has_standard) << c.format;
        EXPECT_EQ(i18n_count_specifiers(c.format), c.count) << c.format;
    }
    EXPECT_EQ(i18n_count_specifiers(nullptr), 0);
}

TEST(FormatAnalysis, StringSpecifierCount)
{
    // Positional conversions count only when no plain "%s" occurs: "%1$s %2$s" gives 2, but "%1$s
    // %s" gives 1. A %% pair is not skipped, so "%%s" counts 1 although printf would print it as
    // text.
    struct Case {
        const char* format;
        int count;
    } cases[] = {
        {"plain", 0},
        {"%s", 1},
        {"%s %s %s", 3},
        {"%d %s", 1},
        {"%1$s %2$s", 2},
        {"%1$s %s", 1},      // "%s" occurrences win
        {"%10$s", 0},        // only one digit counts as positional
        {"$s at start", 0},
        {"%%s", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n_count_string_specifiers(c.format), c.count) << c.format;
}

TEST(Arguments, CountsAndLength)
{
    EXPECT_EQ(i18n_count_args(nullptr, "b", nullptr, nullptr, nullptr, nullptr), 0);
    // Counting stops at the first null, so "d" behind the gap is ignored and the result is 2.
    EXPECT_EQ(i18n_count_args("a", "b", nullptr, "d", nullptr, nullptr), 2);
    EXPECT_EQ(i18n_count_args("1", "2", "3", "4", "5", "6"), 6);
    EXPECT_EQ(i18n_count_args2("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"), 10);
    EXPECT_EQ(i18n_count_args2("1", "2", "3", nullptr, "5", "6", "7", "8", "9", "10"), 3);
    const char* args[] = {"abc", "", "de"};
    // The length is the sum of the strings plus one byte for a NUL: 3 + 0 + 2 + 1 = 6. Without
    // arguments the 1 remains.
    EXPECT_EQ(i18n_get_args_len(args, 3), 6);
    EXPECT_EQ(i18n_get_args_len(args, 0), 1);
}

TEST(Formatting, PrintfIntoBoundedBuffer)
{
    char buf[16];
    // The result counts the NUL: five characters plus 1.
    EXPECT_EQ(i18n_format_msg(buf, sizeof buf, "%s-%d", "ab", 42), 6);
    EXPECT_STREQ(buf, "ab-42");
    // A text that is too long is cut, not refused: 20 characters leave 15 and the NUL, and the
    // result is the 16 bytes used, not the length that was needed.
    EXPECT_EQ(i18n_format_msg(buf, sizeof buf, "%s", "0123456789abcdefghij"), 16);
    EXPECT_STREQ(buf, "0123456789abcde");
    EXPECT_EQ(i18n_format_msg(buf, 0, "%s", "x"), 0);
}

TEST(Formatting, StringFormatCheck)
{
    // The arguments are strings, so the check accepts only %%, a bare %s and %1$s with a single
    // digit from 1. Flags, widths, length modifiers and other conversions fail even when enough
    // arguments exist. The highest position must not exceed nargs: "%3$s" with 2 fails. Mixing
    // plain and positional forms fails too.
    struct Case {
        const char* format;
        int nargs;
        int ok;
    } cases[] = {
        {"plain text", 0, 1},
        {"100%% sure", 0, 1},
        {"%s and %s", 2, 1},
        {"%s and %s", 3, 1},        // an unused argument is harmless
        {"%s and %s", 1, 0},        // a conversion without an argument
        {"%2$s then %1$s", 2, 1},
        {"%1$s %1$s", 1, 1},
        {"%3$s", 2, 0},
        {"%s %1$s", 2, 0},          // forms mixed
        {"%d", 1, 0},
        {"%n", 1, 0},
        {"%x %s", 2, 0},
        {"%5s", 1, 0},
        {"%-s", 1, 0},
        {"%*s", 2, 0},
        {"%ls", 1, 0},
        {"%1$d", 1, 0},
        {"%10$s", 1, 0},
        {"%0$s", 1, 0},
        {"trailing %", 0, 0},
        {"%%%s%%", 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n_check_string_format(c.format, c.nargs), c.ok) << c.format << " with " << c.nargs;
    EXPECT_EQ(i18n_check_string_format(nullptr, 0), 0);
}

TEST(Formatting, StringSubstitution)
{
    // All rows share these three arguments; nargs tells how many of them a row may use. Positional
    // forms can reorder and repeat them, and surplus ones are ignored.
    const char* args[] = {"one", "two", "three"};
    struct Case {
        const char* format;
        int nargs;
        const char* expected;
    } cases[] = {
        {"%s+%s=%s", 3, "one+two=three"},
        {"%3$s %1$s %2$s %1$s", 3, "three one two one"},
        {"100%% of %s", 1, "100% of one"},
        {"%%s", 0, "%s"},
        {"", 0, ""},
        {"no args", 3, "no args"},
    };
    char buf[64];
    for (const Case& c : cases) {
        int n = i18n_format_strings(buf, sizeof buf, c.format, args, c.nargs);
        EXPECT_STREQ(buf, c.expected) << c.format;
        // The result includes the NUL, so an empty format gives 1 and stays distinct from 0, the
        // result for a refusal.
        EXPECT_EQ(n, (int)strlen(c.expected) + 1) << c.format;
    }
}

TEST(Formatting, StringSubstitutionNeverOverflows)
{
    const char* args[] = {"0123456789"};
    char buf[12];
    // The calls are told of at most 11 bytes until the last two, so the twelfth stays 'Z' unless
    // something writes past the given size.
    memset(buf, 'Z', sizeof buf);
    // Ten characters and the NUL fill 11 bytes exactly. With 10 the call returns 0 and, unlike
    // i18n_format_msg, does not report a cut text.
    EXPECT_EQ(i18n_format_strings(buf, 11, "%s", args, 1), 11);
    EXPECT_EQ(buf[11], 'Z');
    EXPECT_EQ(i18n_format_strings(buf, 10, "%s", args, 1), 0);
    // One character more needs 12 bytes, and the doubled argument in the next call needs 21.
    EXPECT_EQ(i18n_format_strings(buf, 11, "x%s", args, 1), 0);
    EXPECT_EQ(i18n_format_strings(buf, 11, "%1$s%1$s", args, 1), 0);
    EXPECT_EQ(buf[11], 'Z');
    // These fail because of the format, not the room: %d is no string conversion, and the second
    // %s has no argument.
    EXPECT_EQ(i18n_format_strings(buf, sizeof buf, "%d", args, 1), 0);
    EXPECT_EQ(i18n_format_strings(buf, sizeof buf, "%s %s", args, 1), 0);
}

TEST(Formatting, WriteConversionsAreFound)
{
    // A %n makes printf store through a pointer argument, so it must be found behind flags,
    // widths, positions and length modifiers as well. Here a %% pair is skipped as a unit: "%%n"
    // is plain text, whereas i18n_count_specifiers counts "%%d" as one conversion.
    struct Case {
        const char* format;
        int found;
    } cases[] = {
        {"%n", 1},      {"%hhn", 1},    {"%1$n", 1},   {"%-5ln", 1},  {"%s %lln", 1},
        {"%%n", 0},     {"%s", 0},      {"%d %x", 0},  {"no", 0},     {"%zu", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n_has_write_spec(c.format), c.found) << c.format;
}

}  // namespace
