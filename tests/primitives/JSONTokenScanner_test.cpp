// Token scanner: token kinds and positions, and the error record for each
// kind of bad input.
#include "JSONTokenScanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

char* heap_copy(const std::string& s)
{
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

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
    for (int guard = 0; guard < 1000; ++guard) {
        ParseError err;
        token_string_t t = sc.get_next_token(nullptr, err);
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
    JSONTokenScanner sc(heap_copy(text));
    token_string_t t;
    do {
        t = sc.get_next_token(nullptr, err);
    } while (!err && t.type != ts_incomplete);
    ASSERT_EQ(err.code(), 5);
    EXPECT_EQ(err.current_char(), '\n');
    EXPECT_EQ(err.previous_char(), 'b');
    ASSERT_NE(err.start(), nullptr);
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
    JSONTokenScanner none(nullptr);
    ParseError err;
    EXPECT_TRUE(none.get_next_token(nullptr, err).is_empty());
}

TEST(JSONTokenScanner, UnfinishedTokenAtEndKeepsItsStart)
{
    token_string_t last;
    scan_all("[ \"abc", nullptr, &last);
    EXPECT_EQ(last.type, ts_incomplete);
    EXPECT_EQ(last.start, 2u);
    EXPECT_FALSE(last.is_empty());

    JSONTokenScanner sc(heap_copy("[12"));
    ParseError err;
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
        EXPECT_EQ(scan_all("[\"" + plain + "a\r\fx\"]"), "[ E5@1:" + std::to_string(len + 4) + "") << len;
        // The text ends inside the run.
        EXPECT_EQ(scan_all("[\"" + plain), "[") << len;
    }
}

TEST(ParseError, TestsAsCondition)
{
    ParseError none;
    EXPECT_FALSE(none);
    ParseError some(6, 3, 0);
    EXPECT_TRUE(some);
    EXPECT_EQ(some.line(), 3u);
    EXPECT_EQ(some.start(), nullptr);
}

} // namespace
