// Escapes, trimming and bounded copies.
#include "CatalogueFiles.h"
#include "i18n_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

struct EscapeCase {
    std::string source;
    int result;           // bytes written with the NUL, 0 for refusal
    std::string output;   // when result > 0
};

// Both escape functions have the same signature, so one driver serves both tables. The output is
// compared only where success is expected.
void checkEscapes(int (*fn)(char*, size_t, const char*), const std::vector<EscapeCase>& cases)
{
    for (const EscapeCase& c : cases) {
        char buf[64];
        int n = fn(buf, sizeof buf, c.source.c_str());
        EXPECT_EQ(n, c.result) << c.source;
        if (c.result > 0) {
            // The result counts the NUL, so the text itself is n - 1 bytes long.
            EXPECT_EQ(std::string(buf, n - 1), c.output) << c.source;
        }
    }
}

TEST(Escapes, TextEscapes)
{
    // Each doubled backslash is one in the source text: a\nb\tc has 7 characters and shrinks to 5,
    // plus the NUL. An unknown escape, here also \c, refuses the whole text, but a single
    // backslash at the end is kept.
    checkEscapes(i18n_insert_esc_chars,
                 {
                     {"plain", 6, "plain"},
                     {"a\\nb\\tc", 6, "a\nb\tc"},
                     {"\\\"\\'\\?\\\\", 5, "\"'?\\"},
                     {"\\a\\b\\f\\r\\v", 6, "\a\b\f\r\v"},
                     {"ends with \\", 12, "ends with \\"},
                     {"\\c", 0, ""},
                     {"bad \\q", 0, ""},
                     {"", 1, ""},
                 });
}

TEST(Escapes, ScriptEscapes)
{
    // Script texts know a smaller set: \v, \a and \" are refused although the text variant takes
    // them. In return \c is accepted and adds no character, so "no newline\c" gives 10 bytes plus
    // the NUL.
    checkEscapes(i18n_insert_script_esc_chars,
                 {
                     {"no newline\\c", 11, "no newline"},
                     {"a\\nb\\tc\\\\", 7, "a\nb\tc\\"},
                     {"\\b\\f\\r", 4, "\b\f\r"},
                     {"\\v", 0, ""},
                     {"\\\"", 0, ""},
                     {"\\a", 0, ""},
                     {"x\\", 3, "x\\"},
                 });
}

TEST(Escapes, SourceMustFitTheBuffer)
{
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    // "abcd" needs 5 bytes with its NUL. The size is checked before the first write, so a refused
    // call leaves the buffer as it was.
    EXPECT_EQ(i18n_insert_esc_chars(buf, 4, "abcd"), 0);
    EXPECT_EQ(buf[0], 'Z') << "nothing may be written";
    EXPECT_EQ(i18n_insert_esc_chars(buf, 4, "abc"), 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(i18n_insert_esc_chars(buf, 4, nullptr), 0);
}

TEST(Escapes, SingleCharacters)
{
    EXPECT_EQ(i18n_get_esc_char('n'), '\n');
    // -1 marks an unknown escape. The script variant answers 0 for 'c', a value of its own that
    // must not be mistaken for a failure.
    EXPECT_EQ(i18n_get_esc_char('c'), -1);
    EXPECT_EQ(i18n_get_script_esc_char('c'), 0);
    EXPECT_EQ(i18n_get_script_esc_char('?'), -1);
}

TEST(Texts, Trimming)
{
    char a[] = " \t\r\nab \t";
    EXPECT_STREQ(i18n_ltrim(a), "ab \t");
    EXPECT_EQ(i18n_ltrim(nullptr), nullptr);
    char b[] = "ab  ";
    char* p = b;
    EXPECT_STREQ(i18n_rtrim(&p), "ab");
    // With nothing but blanks, the trim from the right has to stop at the start of the text and
    // give an empty string.
    char c[] = " \n\r\t";
    p = c;
    EXPECT_STREQ(i18n_rtrim(&p), "");
    char d[] = "a\vb\v";  // vertical tab is not one of the blanks
    p = d;
    EXPECT_STREQ(i18n_rtrim(&p), "a\vb\v");
    EXPECT_TRUE(i18n_is_white_spc('\r'));
    EXPECT_FALSE(i18n_is_white_spc('\v'));
}

TEST(Texts, ExecutableName)
{
    EXPECT_STREQ(i18n_get_exename("/opt/ZELKzeb/bin/zebd"), "zebd");
    EXPECT_STREQ(i18n_get_exename("zebd"), "zebd");
    // The name is what follows the last slash, so a path that ends in one gives an empty name.
    EXPECT_STREQ(i18n_get_exename("dir/"), "");
}

TEST(Texts, BoundedCopyAndConcatenation)
{
    char buf[8];
    EXPECT_EQ(i18n_taqstrlcpy(buf, "abc", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
    // The result is the full source length, so a value not below the buffer size reveals a cut: 10
    // against 8. Size 0 writes nothing but still returns the length.
    EXPECT_EQ(i18n_taqstrlcpy(buf, "0123456789", sizeof buf), 10u);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(i18n_taqstrlcpy(buf, "xyz", 0), 3u);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(i18n_taqstrlcpy(buf, "abc", sizeof buf), 3u);
    // The result is the length that was wanted: 3 + 5 = 8. Only 7 characters fit, so the h is
    // lost.
    EXPECT_EQ(i18n_taqstrlcat(buf, "defgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(i18n_taqstrlcat(buf, "x", sizeof buf), 8u);
    char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within size
    // Without a NUL inside the buffer its whole size counts as the present length, 4 + 2 = 6, and
    // nothing is appended.
    EXPECT_EQ(i18n_taqstrlcat(full, "xy", sizeof full), 6u);
    EXPECT_EQ(full[3], 'd');
}

TEST(Texts, Hexdump)
{
    // Bytes above 0x7f must print as two digits; a sign-extended char would show up as 0xffffffc3.
    // Each byte is followed by a space, the last one too.
    EXPECT_EQ(i18ntest::captureStdout([] { i18n_hexdump("A\xC3\xA9"); }), "0x41 0xc3 0xa9 \n");
}

}  // namespace
