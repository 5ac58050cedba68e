// The reply tokenizer on the cases the broker's replies take, and the
// reading of a registration answer.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "at_memory.h"
#include "at_protocol_cmd.h"

namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

// Collects tokens until NONE, which is not recorded. Even that last call must hand back a buffer,
// so it is freed as well. The bound of 100 stops the loop if the position ever fails to move, and
// also means a text given here must have fewer tokens than that.
Tokens tokenize(const char* text)
{
    Tokens out;
    int pos = 0;
    for (int guard = 0; guard < 100; ++guard) {
        char* tok = nullptr;
        int kind = get_token(text, &pos, &tok);
        EXPECT_NE(tok, nullptr);
        if (kind == AT_TOKEN_NONE) {
            at_free(tok);
            break;
        }
        out.emplace_back(kind, tok ? tok : "(null)");
        at_free(tok);
    }
    return out;
}

// The kinds are 1 for "<", 2 for ">", 3 for a name, 4 for an equals sign, whose text is empty, and
// 5 for a value without its quotes. A name runs up to the equals sign, so blanks before that sign
// stay in it.
TEST(Tokenizer, ASnapshotReply)
{
    Tokens want = {{1, "<"}, {3, "command"}, {4, ""}, {5, "snapshot"},
                   {3, "name"}, {4, ""}, {5, "value"}, {2, ">"}};
    EXPECT_EQ(tokenize("<command=\"snapshot\" name=\"value\">"), want);
    // Blanks between tokens are skipped.
    EXPECT_EQ(tokenize("  <  command = \"snapshot\"   name=  \"value\" >  "),
              (Tokens{{1, "<"}, {3, "command "}, {4, ""}, {5, "snapshot"},
                      {3, "name"}, {4, ""}, {5, "value"}, {2, ">"}}));
}

TEST(Tokenizer, Cases)
{
    struct Case {
        const char* text;
        Tokens want;
    };
    // Inside a value two quotes stand for one, and a single quote ends it. Four quotes are
    // therefore an opening one, a doubled one and a closing one, giving a value of one quote. Only
    // spaces are skipped between tokens; a tab or newline becomes part of the name.
    const Case cases[] = {
        {"<a b =\"x\">", {{1, "<"}, {3, "a b "}, {4, ""}, {5, "x"}, {2, ">"}}},
        {"\"say \"\"hi\"\"\"", {{5, "say \"hi\""}}},
        {"\"\"\"\"", {{5, "\""}}},
        {"\"\"", {{5, ""}}},
        {"\"open", {{5, "open"}}},                    // ends inside a value
        {"name", {{3, "name"}}},                      // ends inside a name
        {"\tname=", {{3, "\tname"}, {4, ""}}},        // a tab starts a name
        {"\nx=\"1\"", {{3, "\nx"}, {4, ""}, {5, "1"}}},
        {"==", {{4, ""}, {4, ""}}},
        {"", {}},
        {"     ", {}},
        {"a=\"x\"b=\"y\"", {{3, "a"}, {4, ""}, {5, "x"}, {3, "b"}, {4, ""}, {5, "y"}}},
        {"<>", {{1, "<"}, {2, ">"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenize(c.text), c.want) << "[" << c.text << "]";
}

TEST(Tokenizer, PositionMovesPastEachToken)
{
    const char* text = "<k=\"v\">";
    int pos = 0;
    std::vector<int> positions;
    for (int i = 0; i < 5; ++i) {
        char* tok = nullptr;
        get_token(text, &pos, &tok);
        at_free(tok);
        positions.push_back(pos);
    }
    // The value starts at 3 and takes its two quotes and the letter, so the position moves from 3
    // to 6.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 6, 7}));   // a name stops on its "="
}

// With no text, or a position outside it, the token pointer is not written. This differs from
// reaching the end of a text, where tokenize expects a buffer, so a caller must set the pointer
// before the call.
TEST(Tokenizer, NoTextLeavesTheTokenAlone)
{
    int pos = 0;
    char marker = 0;
    char* tok = &marker;
    EXPECT_EQ(get_token(nullptr, &pos, &tok), AT_TOKEN_NONE);
    EXPECT_EQ(tok, &marker);
    // A position outside the text reads nothing.
    pos = 10;
    EXPECT_EQ(get_token("<>", &pos, &tok), AT_TOKEN_NONE);
    pos = -1;
    EXPECT_EQ(get_token("<>", &pos, &tok), AT_TOKEN_NONE);
}

TEST(Tokenizer, TokenBuffersFitTheirToken)
{
    std::string reply = "<k=\"v\" " + std::string(100000, 'n') + "=\"w\">";
    int pos = 0;
    char* tok = nullptr;
    get_token(reply.c_str(), &pos, &tok);
    // The block has to be sized by the token "<" and not by the 100000 characters still to come.
    EXPECT_LT(at_block_size(tok), 16u);
    at_free(tok);
}

TEST(DecimalReply, Cases)
{
    struct Case {
        const char* payload;
        int want;
    };
    // Leading white space and a sign are accepted and reading stops at the first character that is
    // not a digit. Numbers outside the int range are held at its ends, and text without a number
    // gives 0, the same as a real "0".
    const Case cases[] = {
        {"0", 0}, {"7", 7}, {" 12x", 12}, {"abc", 0}, {"", 0}, {nullptr, 0}, {"\t\n6", 6},
        {"-3", -3}, {"+4", 4}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"1 2", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(at_protocol_decimal_reply(c.payload), c.want) << (c.payload ? c.payload : "NULL");
}

} // namespace
