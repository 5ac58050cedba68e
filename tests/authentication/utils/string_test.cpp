/*
 * Checks the at_string_t functions: creation, copying, joining, cutting, comparison, searching and
 * word-set difference. Strings are held in Str, which initialises them on construction and
 * releases them at the end of the scope, while its operator& lets a test pass one straight to the
 * library. Functions that yield text or a position return a status, 0 for success, and deliver the
 * result through an argument; the comparisons return their result directly. A string without text
 * has null data and length 0, which several tests tell apart from a refused call.
 */
#include <gtest/gtest.h>

#include <string>

#include "at_status.h"
#include "at_string.h"

namespace {

// A counted string that releases itself.
struct Str {
    at_string_t s{nullptr, 0};
    explicit Str(const char* t = nullptr) { at_strinit(&s, t); }
    ~Str() { at_strfini(&s); }
    // Yields the inner string, so &a and &a.s are the same pointer.
    at_string_t* operator&() { return &s; }
    std::string text() const { return s.data ? std::string(s.data, s.length) : "<none>"; }
};

TEST(CountedString, InitCopiesAndNullGivesEmpty)
{
    Str a("abc");
    EXPECT_EQ(a.s.length, 3u);
    EXPECT_STREQ(a.s.data, "abc");
    Str none;
    EXPECT_EQ(none.s.data, nullptr);
    EXPECT_EQ(none.s.length, 0u);
    EXPECT_EQ(at_strinit(nullptr, "x"), ZELKAT_ERR_INVALIDARG);
}

// The count is an upper limit: 3 cuts "abcdef" to "abc", while 10 stops at the NUL of "ab". A
// count of 0 succeeds but leaves null data, not an empty text.
TEST(CountedString, NinitStopsAtNulAndCount)
{
    Str a;
    ASSERT_EQ(at_strninit(&a, "abcdef", 3), 0);
    EXPECT_EQ(a.text(), "abc");
    at_strfini(&a);
    ASSERT_EQ(at_strninit(&a, "ab", 10), 0);
    EXPECT_EQ(a.text(), "ab");
    at_strfini(&a);
    ASSERT_EQ(at_strninit(&a, "ab", 0), 0);
    EXPECT_EQ(a.s.data, nullptr);
}

// When the new text is the string's own data, releasing the old block before copying would read
// freed memory; the unchanged pointer shows that nothing was reallocated.
TEST(CountedString, AssignOwnTextIsNoOp)
{
    Str a("hello");
    char* before = a.s.data;
    EXPECT_EQ(at_strassign(&a, a.s.data), 0);
    EXPECT_EQ(a.s.data, before);
    EXPECT_EQ(at_strassign(&a, "other"), 0);
    EXPECT_EQ(a.text(), "other");
    EXPECT_EQ(at_strassign(&a, nullptr), 0);
    EXPECT_EQ(a.s.data, nullptr);
}

TEST(CountedString, CopyReusesALargeEnoughBlock)
{
    Str target("longer text");
    Str source("abc");
    char* block = target.s.data;
    ASSERT_EQ(at_strcpy(&target, &source), 0);
    // The same pointer proves the 11-character block was kept for the 3-character text.
    EXPECT_EQ(target.s.data, block);
    EXPECT_EQ(target.text(), "abc");
    Str big("much longer than before");
    ASSERT_EQ(at_strcpy(&target, &big), 0);
    EXPECT_EQ(target.text(), "much longer than before");
    Str empty;
    ASSERT_EQ(at_strcpy(&target, &empty), 0);
    // Copying a string without data succeeds and clears the target, so the old block is not kept
    // this time.
    EXPECT_EQ(target.s.data, nullptr);
    EXPECT_EQ(at_strcpy(nullptr, &big), ZELKAT_ERR_INVALIDARG);
}

TEST(CountedString, ConcatenationIncludingWithItself)
{
    Str a("ab");
    Str b("cd");
    ASSERT_EQ(at_strcat(&a, &b), 0);
    EXPECT_EQ(a.text(), "abcd");
    // Source and target are one string, so the source's length and data change while it is being
    // appended: 4 characters must become exactly 8.
    ASSERT_EQ(at_strcat(&a, &a.s), 0);
    EXPECT_EQ(a.text(), "abcdabcd");
    ASSERT_EQ(at_strcats(&a, ""), 0);
    ASSERT_EQ(at_strcats(&a, nullptr), 0);
    EXPECT_EQ(a.text(), "abcdabcd");
    // Appending also works on a string that has no data yet.
    Str e;
    ASSERT_EQ(at_strcats(&e, "x"), 0);
    EXPECT_EQ(e.text(), "x");
}

// The arguments are start and count. A count of -1 means up to the end, and one that is too large
// is clipped: from 4 with 100 gives "ef". A start equal to the length, 6 here, is refused instead
// of giving an empty result.
TEST(CountedString, Substring)
{
    Str src("abcdef");
    Str out;
    ASSERT_EQ(at_strsubstr(&src, &out, 2, -1), 0);
    EXPECT_EQ(out.text(), "cdef");
    ASSERT_EQ(at_strsubstr(&src, &out, 1, 2), 0);
    EXPECT_EQ(out.text(), "bc");
    ASSERT_EQ(at_strsubstr(&src, &out, 4, 100), 0);
    EXPECT_EQ(out.text(), "ef");
    EXPECT_EQ(at_strsubstr(&src, &out, 6, 1), ZELKAT_ERR_INVALIDARG);
    Str none;
    EXPECT_EQ(at_strsubstr(&none, &out, 0, 1), ZELKAT_ERR_INVALIDARG);
}

TEST(CountedString, SubstringIntoItsOwnSource)
{
    // The old text is released once the copy is made (the leak checker of
    // the sanitizer build sees a lost block otherwise).
    Str s("abcdef");
    ASSERT_EQ(at_strsubstr(&s, &s, 1, 3), 0);
    EXPECT_EQ(s.text(), "bcd");
    EXPECT_EQ(s.s.length, 3u);
}

TEST(CountedString, Truncate)
{
    Str s("abcdef");
    ASSERT_EQ(at_strtrunc(&s, 3), 0);
    EXPECT_EQ(s.text(), "abc");
    // The NUL must move with the length, or code reading data as a C string would still see the
    // old tail.
    EXPECT_EQ(s.s.data[3], '\0');
    // A limit beyond the length changes nothing; truncation never extends the text.
    ASSERT_EQ(at_strtrunc(&s, 10), 0);
    EXPECT_EQ(s.text(), "abc");
    EXPECT_EQ(at_strtrunc(&s, -1), ZELKAT_ERR_INVALIDARG);
}

struct CompareCase {
    const char* a;
    const char* b;
    int cmp;
    int cmpi;
};

// at_strcmpi is not a consistent ordering: "zz" against "aaa" gives -1, and so does "aaa" against
// "zz", because a shorter first string returns -1 unread while a longer one is compared by
// characters. It therefore cannot serve as a sort key; at_strcmp settles different lengths by
// length alone.
TEST(CountedString, ComparisonsTable)
{
    const CompareCase cases[] = {
        {"zz", "aaa", -1, -1},      // length first
        {"aaa", "zz", 1, -1},      // longer, but "aa" < "zz" case-insensitively
        {"Abc", "aBC", -1, 0},
        {"abc", "abc", 0, 0},
        {"b", "AA", -1, -1},        // shorter first string: -1 unseen
        {"AA", "b", 1, -1},         // longer: compares length(b) characters
        {"AB", "a", 1, 1},          // longer with an equal prefix: 1
        {"", "", 0, 0},
    };
    for (const auto& c : cases) {
        Str a(c.a), b(c.b);
        EXPECT_EQ(at_strcmp(&a, &b), c.cmp) << c.a << " vs " << c.b;
        EXPECT_EQ(at_strcmpi(&a, &b), c.cmpi) << c.a << " vs " << c.b;
    }
    Str a("x");
    // A null operand returns the status in place of a comparison result, so a nonzero value does
    // not always mean "different".
    EXPECT_EQ(at_strcmp(nullptr, &a), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(at_strcmpi(&a, nullptr), ZELKAT_ERR_INVALIDARG);
}

TEST(CountedString, NcaseCompare)
{
    EXPECT_EQ(at_strncasecmp("ABCx", "abcy", 3), 0);
    EXPECT_EQ(at_strncasecmp("abcx", "abcy", 4), -1);
    EXPECT_EQ(at_strncasecmp("b", "A", 1), 1);
    // The null cases are not symmetric: a null first text gives 0, the same as a match, and a null
    // second gives 1.
    EXPECT_EQ(at_strncasecmp(nullptr, "a", 1), 0);
    EXPECT_EQ(at_strncasecmp("a", nullptr, 1), 1);
    EXPECT_EQ(at_strncasecmp("a", "b", 0), 0);
    Str x("Hello"), y("HELP");
    EXPECT_EQ(at_strncmpi(&x, &y, 3), 0);
    EXPECT_EQ(at_strncmp(&x, &y, 1), 0);
    // The second characters decide: 'e' sorts after 'E', while the case-blind call above treats
    // them as equal.
    EXPECT_EQ(at_strncmp(&x, &y, 2), 1);
    Str none;
    EXPECT_EQ(at_strncmp(&none, &y, 1), ZELKAT_ERR_INVALIDARG);
}

TEST(CountedString, CharacterSearch)
{
    Str s("a/b/c");
    // Starts at a value no search here returns, so a call that left the output untouched would be
    // noticed.
    int out = 99;
    ASSERT_EQ(at_strfind(&s, '/', &out), 0);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(at_strnfind(&s, '/', 2, &out), 0);
    EXPECT_EQ(out, 3);
    ASSERT_EQ(at_strnfind(&s, '\0', 0, &out), 0);
    EXPECT_EQ(out, 5);     // the NUL at the length is found
    // Searching forward from beyond the length succeeds with -1, whereas at_strrfind below refuses
    // the same start of 6.
    ASSERT_EQ(at_strnfind(&s, 'a', 6, &out), 0);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(at_strnfind(&s, 'a', -1, &out), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(at_strnfind(&s, 'a', 0, nullptr), ZELKAT_ERR_INVALIDARG);
    ASSERT_EQ(at_strrfind(&s, '/', 5, &out), 0);
    EXPECT_EQ(out, 3);
    // The scan runs backwards from the start: from index 2, 'b', it reaches the '/' at 1 and does
    // not see the one at 3.
    ASSERT_EQ(at_strrfind(&s, '/', 2, &out), 0);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(at_strrfind(&s, 'x', 4, &out), 0);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(at_strrfind(&s, '/', 6, &out), ZELKAT_ERR_INVALIDARG);
}

TEST(CountedString, PatternSearch)
{
    Str text("abcabc");
    Str pat("bc");
    int out = 99;
    ASSERT_EQ(at_strfindstr(&text, &pat, 0, &out), 0);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(at_strfindstr(&text, &pat, 2, &out), 0);
    EXPECT_EQ(out, 4);
    ASSERT_EQ(at_strfindstr(&text, &pat, 5, &out), 0);
    EXPECT_EQ(out, -1);
    // Here the start is the lower limit, not the point where a backward scan begins: from 0 the
    // last match, 4, is found, and from 5 there is none.
    ASSERT_EQ(at_strrfindstr(&text, &pat, 0, &out), 0);
    EXPECT_EQ(out, 4);
    ASSERT_EQ(at_strrfindstr(&text, &pat, 5, &out), 0);
    EXPECT_EQ(out, -1);
    Str none;
    EXPECT_EQ(at_strfindstr(&none, &pat, 0, &out), ZELKAT_ERR_INVALIDARG);
}

struct WordCase {
    const char* text;
    const char* word;
    int start;
    int expect;
};

// A match counts only with a space or the end of the text after it, and a space or the start of
// the search before it. In "xabc ab" from 1, the "ab" at 1 is rejected because 'c' follows, so the
// answer is 5.
TEST(CountedString, WholeWordTable)
{
    const WordCase cases[] = {
        {"abc ab", "ab", 0, 4},
        {"ab", "ab", 0, 0},
        {"ab", "ab", 2, -1},
        {"xab ab", "ab", 0, 4},
        {"ab abc", "abc", 0, 3},
        {"a b c", "b", 0, 2},
        {"abab", "ab", 0, -1},
        // A word that begins right at the start of the search counts.
        {"xab", "ab", 1, 1},
        {"xab ab", "ab", 1, 1},
        {"xabc ab", "ab", 1, 5},
    };
    for (const auto& c : cases) {
        Str t(c.text), w(c.word);
        int out = 99;
        ASSERT_EQ(at_strfindword(&t, &w, c.start, &out), 0) << c.text;
        EXPECT_EQ(out, c.expect) << "'" << c.word << "' in '" << c.text << "' from " << c.start;
    }
    Str t("ab"), w("ab");
    int out;
    // A start equal to the length is a valid search that finds nothing, as in the third row; one
    // past it is an error.
    EXPECT_EQ(at_strfindword(&t, &w, 3, &out), ZELKAT_ERR_INVALIDARG);
}

struct SetCase {
    const char* a;
    const char* b;
    const char* expect;   // nullptr: empty result
};

// Whole words are removed, so taking "abc" from "ab abc" leaves "ab". Spacing survives when the
// second set is empty or null, "a  b" staying as it is, but "a  b c" minus "c" is rebuilt with
// single spaces as "a b".
TEST(CountedString, WordSetDifferenceTable)
{
    const SetCase cases[] = {
        {"x y z", "y", "x z"},
        {"a b", "a b", nullptr},
        {"a  b", "", "a  b"},
        {"a  b", nullptr, "a  b"},
        {"", "a", nullptr},
        {nullptr, "a", nullptr},
        {"a  b c", "c", "a b"},
        {"ab abc", "abc", "ab"},
        {"p q", "x y", "p q"},
    };
    for (const auto& c : cases) {
        Str a(c.a), b(c.b), out("stale");
        at_strfini(&out);
        // A null row must arrive as a null pointer; &a would pass the address of a string without
        // data, which is a different case.
        EXPECT_EQ(at_strset_substract(c.a ? &a.s : nullptr, c.b ? &b.s : nullptr, &out), 0);
        if (c.expect)
            EXPECT_EQ(out.text(), c.expect) << c.a << " - " << (c.b ? c.b : "NULL");
        else
            EXPECT_EQ(out.s.data, nullptr) << (c.a ? c.a : "NULL") << " - " << c.b;
    }
}

TEST(CountedString, AccessorsOnNull)
{
    EXPECT_EQ(at_str(nullptr), nullptr);
    EXPECT_EQ(at_strlen(nullptr), 0u);
    EXPECT_EQ(at_strfini(nullptr), 0);
    Str none;
    // A valid pointer is not enough: a string whose data is null fails verification.
    EXPECT_EQ(at_verify_string(&none.s), ZELKAT_ERR_INVALIDARG);
    Str some("x");
    EXPECT_EQ(at_verify_string(&some.s), 0);
}

} // namespace
