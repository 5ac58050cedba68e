// Token scanner: token kinds and positions, and the error record for each
// kind of bad input.
#include "JSONTokenScanner.h"

#include "HeapText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Structural tokens print as their own character; the others print a letter and their first and
// last position, both inclusive.
std::string render(const token_string_t& t)
{
    switch (t.type) {
    case ts_object_start: return "{";
    case ts_object_end: return "}";
    case ts_array_start: return "[";
    case ts_array_end: return "]";
    case ts_assignment: return ":";
    case ts_separator: return ",";
    case ts_string: return "S" + std::to_string(t.start) + "-" + std::to_string(t.end);
    case ts_integer: return "I" + std::to_string(t.start) + "-" + std::to_string(t.end);
    case ts_numeric: return "N" + std::to_string(t.start) + "-" + std::to_string(t.end);
    case ts_keyword: return "K" + std::to_string(t.start) + "-" + std::to_string(t.end);
    default: return "?";
    }
}

// All tokens up to the end of the text, blank-separated; an error appends
// "E<code>@<line>:<column>".
std::string scan_all(const std::string& text, ParseError* last_err = nullptr, token_string_t* last = nullptr)
{
    JSONTokenScanner sc(heap_copy(text));
    std::string out;
    // The limit ends the loop if the scanner stops making progress; the "(no end)" text then fails
    // the comparison instead of hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
        ParseError err;
        token_string_t t = sc.get_next_token(nullptr, err);
        // Stored before the checks below, so the caller also sees the token returned with an error
        // or at the end of the text.
        if (last != nullptr)
            *last = t;
        if (err) {
            if (last_err != nullptr)
                *last_err = err;
            out += (out.empty() ? "" : " ") + std::string("E") + std::to_string(err.code()) + "@"
                   + std::to_string(err.line()) + ":" + std::to_string(err.column());
            return out;
        }
        if (t.type == ts_incomplete)
            return out;
        out += (out.empty() ? "" : " ") + render(t);
    }
    return out + " (no end)";
}

struct Case {
    const char* text;
    const char* tokens;
};

class ScannerTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScannerTable, TokensOrError)
{
    EXPECT_EQ(scan_all(GetParam().text), GetParam().tokens) << "text: " << GetParam().text;
}

// In the first row the brace is at 0, "a" at 1 to 3, the colon at 4 and the number at 5 to 12.
// Where an error is placed depends on when it is noticed: [01] fails at the zero by looking ahead,
// [1.] only at the bracket that ends the number, and [tru] at the first letter of the word. A
// number or string still open at the end of the text yields no token.
const Case cases[] = {
    {"{\"a\":-12.5e+3}", "{ S1-3 : N5-12 }"},
    {"[0,10,-0]", "[ I1-1 , I3-4 , I6-7 ]"},
    {"[01]", "[ E4@1:1"},
    {"[-01]", "[ E4@1:2"},
    {"[1.]", "[ E2@1:3"},
    {"[1.2.3]", "[ E2@1:4"},
    {"[1e5e6]", "[ E2@1:4"},
    {"[.5]", "[ E2@1:1"},
    {"[0.5,0e1,1E-2]", "[ N1-3 , N5-7 , N9-12 ]"},
    {"[1-]", "[ E2@1:2"},
    {"[1e+-2]", "[ E2@1:4"},
    {"[1e]", "[ E2@1:3"},
    {"[-]", "[ E2@1:2"},
    {"[+1]", "[ E2@1:1"},
    {"[00]", "[ E4@1:1"},
    {"[0-1]", "[ E4@1:1"},
    {"[-0+1]", "[ E4@1:2"},
    {"[10,-10]", "[ I1-2 , I4-6 ]"},
    {"[1\"a\"]", "[ I1-1 S2-4 ]"},
    {"[\"a\\\"b\"]", "[ S1-6 ]"},
    {"[\"a\\nb\"]", "[ S1-6 ]"},
    {"[\"a\\\\\"]", "[ S1-5 ]"},
    {"[\"\\/\\b\\f\\r\\t\"]", "[ S1-12 ]"},
    {"[\"a\\u0041\"]", "[ E1@1:4"},
    {"[\"a\\x\"]", "[ E1@1:4"},
    {"[\"a\nb\"]", "[ E5@1:3"},
    {"[\"a\tb\rc\"]", "[ S1-7 ]"},
    {"[\"a\r\fb\"]", "[ E5@1:4"},
    {"[\"{}[],:\"]", "[ S1-8 ]"},
    {"[true", "[ K1-4"},
    {"[tru]", "[ E2@1:1"},
    {"[tru", "[ E2@1:1"},
    {"[null,false]", "[ K1-4 , K6-10 ]"},
    {"[nul", "[ E2@1:1"},
    {"[x]", "[ E2@1:1"},
    {"\\", "E3@1:0"},
    {"[-1null,-2]", "[ K3-6 , I8-9 ]"},
    {"", ""},
    {" \t\r\n ", ""},
    {"[e]", "[ ]"},
    {"{\n}", "{ }"},
    {"{\n!", "{ E2@2:1"},
    {"[\"abc", "["},
    {"[123", "["},
    {"[1}", "[ I1-1 }"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScannerTable, ::testing::ValuesIn(cases));

TEST(JSONTokenScanner, ErrorRecordCarriesCharacters)
{
    ParseError err;
    // The second point, at index 4, is the offending character, and the 2 before it is the
    // previous one.
    scan_all("[1.2.3]", &err);
    EXPECT_EQ(err.code(), 2);
    EXPECT_EQ(err.current_char(), '.');
    EXPECT_EQ(err.previous_char(), '2');

    scan_all("[\"a\\q\"]", &err);
    EXPECT_EQ(err.code(), 1);
    EXPECT_EQ(err.current_char(), 'q');
    EXPECT_EQ(err.previous_char(), '\\');
}

TEST(JSONTokenScanner, LineBreakInStringPointsAtOpeningQuote)
{
    std::string text = "{\"key\":\"ab\ncd\"}";
    ParseError err;
    // The scanner is kept here instead of using scan_all, because err.start() points into its
    // buffer and would dangle once the scanner is gone.
    JSONTokenScanner sc(heap_copy(text));
    token_string_t t;
    do {
        t = sc.get_next_token(nullptr, err);
    } while (!err && t.type != ts_incomplete);
    ASSERT_EQ(err.code(), 5);
    EXPECT_EQ(err.current_char(), '\n');
    EXPECT_EQ(err.previous_char(), 'b');
    ASSERT_NE(err.start(), nullptr);
    // The range runs from the opening quote through the line feed itself, four characters here.
    EXPECT_EQ(std::string(err.start(), err.length()), "\"ab\n");
}

TEST(JSONTokenScanner, LeadingZeroErrorCarriesNoCharacters)
{
    ParseError err;
    scan_all("[01]", &err);
    EXPECT_EQ(err.code(), 4);
    EXPECT_EQ(err.current_char(), '\0');
    EXPECT_EQ(err.previous_char(), '\0');
}

TEST(JSONTokenScanner, EmptyTextGivesEmptyIncompleteToken)
{
    for (const char* text : {"", "   \n\t "}) {
        JSONTokenScanner sc(heap_copy(text));
        ParseError err;
        token_string_t t = sc.get_next_token(nullptr, err);
        EXPECT_FALSE(err);
        EXPECT_EQ(t.type, ts_incomplete);
        EXPECT_TRUE(t.is_empty());
    }
    // A null text is accepted and behaves like an empty one.
    JSONTokenScanner none(nullptr);
    ParseError err;
    EXPECT_TRUE(none.get_next_token(nullptr, err).is_empty());
}

TEST(JSONTokenScanner, UnfinishedTokenAtEndKeepsItsStart)
{
    token_string_t last;
    scan_all("[ \"abc", nullptr, &last);
    EXPECT_EQ(last.type, ts_incomplete);
    // The quote stands at index 2. A start without an end is what tells an unfinished token from
    // plain end of text, where the token is empty.
    EXPECT_EQ(last.start, 2u);
    EXPECT_FALSE(last.is_empty());

    JSONTokenScanner sc(heap_copy("[12"));
    ParseError err;
    // The first call returns the bracket; the second runs out of text among the digits, which
    // leaves the number open.
    sc.get_next_token(nullptr, err);
    sc.get_next_token(nullptr, err);
    EXPECT_TRUE(sc.token_open());
}

TEST(JSONTokenScanner, LineCountingAndReset)
{
    JSONTokenScanner sc(heap_copy("[\n1,\r\f2]"));
    ParseError err;
    token_string_t t;
    do {
        t = sc.get_next_token(nullptr, err);
    } while (!err && t.type != ts_incomplete);
    EXPECT_FALSE(err);
    EXPECT_EQ(sc.line_number(), 3u);

    sc.reset();
    EXPECT_EQ(sc.line_number(), 1u);
    t = sc.get_next_token(nullptr, err);
    EXPECT_EQ(t.type, ts_array_start);
    EXPECT_EQ(sc.lookahead(), '1');
}

TEST(JSONTokenScanner, NamesAndClasses)
{
    EXPECT_STREQ(token_state_to_string(ts_start), "start");
    EXPECT_STREQ(token_state_to_string(ts_string), "string value");
    EXPECT_STREQ(token_state_to_string(ts_object_start), "left braces");
    EXPECT_STREQ(token_state_to_string(ts_array_end), "right bracket");
    EXPECT_STREQ(token_state_to_string(ts_integer), "integer");
    EXPECT_EQ(token_state_to_string(ts_max), nullptr);
    EXPECT_EQ(token_state_to_string(ts_incomplete), nullptr);

    std::string ws;
    std::string esc;
    std::string meta;
    // Characters are collected in ascending code order, so the expected strings are in that order
    // too. NUL is left out, and codes from 128 up also check char values that are negative where
    // char is signed.
    for (int c = 1; c < 256; ++c) {
        char ch = static_cast<char>(c);
        if (JSONTokenScanner::is_whitespace(ch))
            ws += ch;
        if (JSONTokenScanner::is_escape_suffix(ch))
            esc += ch;
        if (JSONTokenScanner::is_meta_numeric(ch))
            meta += ch;
    }
    EXPECT_EQ(ws, "\t\n\f\r ");
    EXPECT_EQ(esc, "\"/\\bfnrt");
    EXPECT_EQ(meta, "+-.Ee");
}

// Long string contents are scanned in blocks: every kind of stop character
// must be found at every offset, also in the short tail before the text ends.
TEST(JSONTokenScanner, StopCharactersAtEveryOffsetOfLongStrings)
{
    for (size_t len = 0; len < 50; ++len) {
        std::string plain;
        // The filler mixes a byte above 127, a carriage return and a letter. When len % 3 is 2 the
        // run ends in a carriage return, so a form feed right behind it would be a line break; the
        // form feed cases below put an "a" in between for that reason.
        for (size_t i = 0; i < len; ++i)
            plain += static_cast<char>(i % 3 == 0 ? '\xe9' : (i % 3 == 1 ? '\r' : 'a' + i % 26));
        // Closing quote right after the run; the token spans both quotes.
        EXPECT_EQ(scan_all("[\"" + plain + "\"]"), "[ S1-" + std::to_string(len + 2) + " ]") << len;
        // An escape right after the run stays inside the string.
        EXPECT_EQ(scan_all("[\"" + plain + "\\n\"]"), "[ S1-" + std::to_string(len + 4) + " ]") << len;
        // A line feed after the run is error 5 at its column.
        EXPECT_EQ(scan_all("[\"" + plain + "\nx\"]"), "[ E5@1:" + std::to_string(len + 2) + "") << len;
        // A form feed is a break only directly after a carriage return.
        EXPECT_EQ(scan_all("[\"" + plain + "a\fx\"]"), "[ S1-" + std::to_string(len + 5) + " ]") << len;
        // With len 0 the "a" is at 2, the carriage return at 3 and the form feed at 4, which is
        // the column reported.
        EXPECT_EQ(scan_all("[\"" + plain + "a\r\fx\"]"), "[ E5@1:" + std::to_string(len + 4) + "") << len;
        // The text ends inside the run.
        EXPECT_EQ(scan_all("[\"" + plain), "[") << len;
    }
}

// A character-by-character reading of the scanning rules, without the fast
// paths of the real scanner (runs of string content, digits and blanks).
// Random texts must give the same tokens, positions and errors from both.
class ReferenceScanner {
public:
    // code 0 means a token or the end of the text. err_start and err_length are filled for code 5
    // alone and are offsets, not pointers.
    struct Result {
        token_string_t tok;
        int code = 0;
        size_t line = 0;
        size_t column = 0;
        char cur = 0;
        char prev = 0;
        size_t err_start = 0;
        size_t err_length = 0;
    };

    // Going through c_str() stops at the first NUL, as the real scanner's C text does. next()
    // relies on this: strchr would otherwise match a NUL as a structural character.
    explicit ReferenceScanner(const std::string& text) : in(text.c_str()) {}

    size_t line() const { return line_num; }
    size_t column() const { return col; }

    // Each call starts a fresh Result and returns at the end of one token, at an error or at the
    // end of the text. Position, line, column and last character carry over to the next call.
    Result next()
    {
        Result r;
        while (pos < in.size()) {
            char c = in[pos];
            if (escape) {
                // Tested before all other rules, so that an escaped quote does not close the
                // string and an escaped backslash does not start another escape.
                escape = false;
                if (!JSONTokenScanner::is_escape_suffix(c))
                    return fail(r, 1, c);
            } else if (c == '"') {
                if (open == STRING) {
                    r.tok.end = pos;
                    r.tok.type = ts_string;
                    open = NONE;
                    consume(c);
                    return r;
                }
                // A quote ends a number without being consumed, so the next call opens the string
                // there: [1"a"] gives I1-1 and then S2-4.
                if (open == NUMBER)
                    return end_number(r, c);
                if (last == '\\' && pos > 0)
                    return fail(r, 3, c);
                open = STRING;
                r.tok.start = pos;
            } else if (JSONTokenScanner::is_whitespace(c)) {
                if (open == NUMBER)
                    return end_number(r, c);
                if (c == '\n' || (c == '\f' && last == '\r')) {
                    if (open == STRING) {
                        // The column is that of the break, but the range starts at the opening
                        // quote. The return value can be ignored because fail fills r by
                        // reference.
                        fail(r, 5, c);
                        r.err_start = r.tok.start;
                        r.err_length = pos - r.tok.start + 1;
                        return r;
                    }
                    ++line_num;
                    // consume below still counts the break itself, so the first character of a
                    // later line has column 1, while the text's very first character has column 0.
                    // That is why "{\n!" fails at 2:1.
                    col = 0;
                }
            } else if (std::strchr("{}[]:,", c) != nullptr) {
                if (open == NUMBER)
                    return end_number(r, c);
                if (open == NONE) {
                    // marks and kinds must stay in the same order, since the index in one selects
                    // from the other: the colon is at 4 and gives ts_assignment. Inside a string
                    // these characters are ordinary content and reach consume.
                    static const std::string marks = "{}[]:,";
                    static const token_state_t kinds[] = {ts_object_start, ts_object_end, ts_array_start,
                                                          ts_array_end,    ts_assignment, ts_separator};
                    r.tok.start = r.tok.end = pos;
                    r.tok.type = kinds[marks.find(c)];
                    consume(c);
                    return r;
                }
            } else if (c == '-' || c == '+') {
                if (open == NUMBER) {
                    // Within a number a sign is accepted once, and only after an exponent mark.
                    // [1-] has no exponent and [1e+-2] has its sign already, so both fail.
                    if ((num & 4) && !(num & 8))
                        num |= 8;
                    else
                        return fail(r, 2, c);
                } else if (open == NONE) {
                    if (c == '+')
                        return fail(r, 2, c);
                    open = NUMBER;
                    r.tok.start = pos;
                    num = 1;
                }
            } else if (c == '.') {
                if (open == NUMBER) {
                    // A point needs a digit directly before it and may follow neither another
                    // point nor an exponent: 1.2.3 fails at the second point.
                    if ((num & 6) || !is_digit(last))
                        return fail(r, 2, c);
                    num |= 2;
                } else if (open == NONE) {
                    return fail(r, 2, c);
                }
            } else if (c == 'e' || c == 'E') {
                if (open == NUMBER) {
                    if (num & 4)
                        return fail(r, 2, c);
                    // Only an open number takes the exponent mark. With no token open the letter
                    // is passed over, so [e] yields just the brackets.
                    num |= 4;
                }
            } else if (c == '\\') {
                if (open != STRING)
                    return fail(r, 3, c);
                escape = true;
            } else if (is_digit(c)) {
                char ahead = at(pos + 1);
                // After a leading zero a digit or a sign is wrong, but a point or an exponent is
                // allowed, as in 0.5 and 0e1. The check looks ahead, so the error lies on the zero
                // and not on the character after it.
                bool bad_follow = is_digit(ahead) || ahead == '-' || ahead == '+';
                if (open == NONE) {
                    if (c == '0' && bad_follow)
                        return fail(r, 4, c);
                    open = NUMBER;
                    r.tok.start = pos;
                    num = 0;
                } else if (open == NUMBER && c == '0' && (num & 1) && pos == r.tok.start + 1 && bad_follow) {
                    // The zero directly after a minus is treated as leading too: [-01] fails at
                    // column 2. Later zeros, as in -10, are not looked at.
                    return fail(r, 4, c);
                }
            } else if (open != STRING) {
                if (c != 'n' && c != 't' && c != 'f')
                    return fail(r, 2, c);
                // A keyword's first letter drops a number that is still open, without a token for
                // it: [-1null,-2] gives K3-6 right after the bracket.
                open = NONE;
                num = 0;
                std::string word = c == 'n' ? "null" : c == 't' ? "true" : "false";
                // at() returns NUL past the end, so a word cut off by the end of the text fails
                // like a misspelt one. Nothing has been consumed yet, which keeps the column at
                // the first letter.
                for (size_t i = 0; i < word.size(); ++i)
                    if (at(pos + i) != word[i])
                        return fail(r, 2, c);
                r.tok.start = pos;
                r.tok.end = pos + word.size() - 1;
                r.tok.type = ts_keyword;
                // The word is skipped in one step and last is left alone, so an error right after
                // a keyword reports the character before the keyword as the previous one.
                pos += word.size();
                col += word.size();
                return r;
            }
            consume(c);
        }
        // The text ran out. The token keeps its default type, compared below with ts_incomplete,
        // and the start of a string or number that was still open.
        return r;
    }

private:
    enum Open { NONE, STRING, NUMBER };

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    char at(size_t i) const { return i < in.size() ? in[i] : '\0'; }

    void consume(char c)
    {
        last = c;
        ++pos;
        ++col;
    }

    Result& fail(Result& r, int code, char c)
    {
        r.code = code;
        r.line = line_num;
        r.column = col;
        // A leading zero error leaves both characters at NUL, as
        // LeadingZeroErrorCarriesNoCharacters expects.
        if (code != 4) {
            r.cur = c;
            r.prev = last;
        }
        return r;
    }

    Result& end_number(Result& r, char c)
    {
        // A number may not stop on a sign, a point or an exponent mark. The error is placed at the
        // character that ended it: [1.] fails at column 3.
        if (JSONTokenScanner::is_meta_numeric(last))
            return fail(r, 2, c);
        // c is not part of the number and is not consumed here; the next call reads it again as a
        // token or a blank.
        r.tok.end = pos - 1;
        r.tok.type = (num & 6) ? ts_numeric : ts_integer;
        num = 0;
        open = NONE;
        return r;
    }

    std::string in;
    size_t pos = 0;
    size_t line_num = 1;
    size_t col = 0;
    Open open = NONE;
    bool escape = false;
    char last = 0;
    // Bits of the open number: 1 leading minus, 2 point, 4 exponent, 8 sign of the exponent.
    // -12.5e+3 goes from 1 to 3, 7 and 15. Either of the bits in 6 makes the token ts_numeric, so
    // -0 with only bit 1 remains ts_integer.
    int num = 0;
};

TEST(JSONTokenScanner, AgreesWithCharacterByCharacterReading)
{
    // Characters that matter to the rules, with extra weight on the common ones.
    const std::string alphabet = std::string("{}[]:,\"\"\"\\\\ \t\n\r\f  0123456789-+.eEntrufalsx/b\xe9") + "aaaa";
    const char* seeds[] = {
        "{\"a\":-12.5e+3}", "[0,10,-0]", "{\"k\":\"v\\\"w\",\n\"n\":[1, 2.5, null, true, false]}",
        "[\"a\\\\\", \"\\n\\t\\/\"]", "{\"x\" : {\"y\" : [{}, []]}}",
    };
    // The fixed seed repeats the same texts on every run. Plain remainders are used because the
    // standard fixes the engine's output but not that of its distributions.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            size_t len = rng() % 60;
            for (size_t i = 0; i < len; ++i)
                text += alphabet[rng() % alphabet.size()];
        } else {
            text = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
            // Counts down to 0 inclusive, so a seed text gets one to four edits.
            for (int m = rng() % 4; m >= 0; --m) {
                // An empty text has no position to draw, and a remainder by 0 would be undefined.
                size_t at = text.empty() ? 0 : rng() % text.size();
                char ch = alphabet[rng() % alphabet.size()];
                switch (rng() % 3) {
                case 0: text.insert(at, 1, ch); break;
                case 1: if (!text.empty()) text.erase(at, 1); break;
                default: if (!text.empty()) text[at] = ch; break;
                }
            }
        }
        // Long plain runs now and then, to cross the block boundaries.
        if (round % 7 == 0)
            text.insert(text.empty() ? 0 : rng() % text.size(), std::string(rng() % 40, 'q'));

        JSONTokenScanner real(heap_copy(text));
        ReferenceScanner ref(text);
        // Generated texts stay below 100 characters and every token takes at least one, so 200
        // calls are more than enough to reach the end.
        for (int guard = 0; guard < 200; ++guard) {
            ParseError err;
            token_string_t got = real.get_next_token(nullptr, err);
            ReferenceScanner::Result want = ref.next();
            ASSERT_EQ(err.code(), want.code) << text;
            if (want.code != 0) {
                EXPECT_EQ(err.line(), want.line) << text;
                EXPECT_EQ(err.column(), want.column) << text;
                EXPECT_EQ(err.current_char(), want.cur) << text;
                EXPECT_EQ(err.previous_char(), want.prev) << text;
                if (want.code == 5) {
                    // The reference knows only offsets, so the real pointer is compared relative
                    // to the scanner's own buffer.
                    EXPECT_EQ(err.start(), real.inputbuf() + want.err_start) << text;
                    EXPECT_EQ(err.length(), want.err_length) << text;
                }
                // The comparison stops at the first error, because neither scanner is read any
                // further after one.
                break;
            }
            ASSERT_EQ(got.type, want.tok.type) << text;
            ASSERT_EQ(got.start, want.tok.start) << text;
            ASSERT_EQ(got.end, want.tok.end) << text;
            // Checked after each token, so a fast path that skips characters without keeping line
            // and column right is caught where it happens, not only when an error reports the
            // position.
            ASSERT_EQ(real.line_number(), ref.line()) << text;
            ASSERT_EQ(real.column_number(), ref.column()) << text;
            if (got.type == ts_incomplete)
                break;
        }
    }
}

TEST(ParseError, TestsAsCondition)
{
    ParseError none;
    EXPECT_FALSE(none);
    // The arguments are code, line and column; a nonzero code makes the record test as true, and
    // without a token range start() is null.
    ParseError some(6, 3, 0);
    EXPECT_TRUE(some);
    EXPECT_EQ(some.line(), 3u);
    EXPECT_EQ(some.start(), nullptr);
}

} // namespace
