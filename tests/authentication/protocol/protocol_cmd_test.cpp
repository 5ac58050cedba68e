// Command texts byte for byte, the 2047-character limit, and the way back
// through the reply tokenizer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_protocol_cmd.h"

namespace {

// The info structs take plain char pointers, so this cast only makes the types fit. Literals
// passed through it must not be written to. A null pointer stays null, which the builders use for
// an absent attribute.
char* c(const char* s)
{
    return const_cast<char*>(s);
}

// Peeks at the newest entry of the OpenSSL error queue and leaves it there. Entries pile up until
// TearDown, so a check on this text only means something right after the call that is expected to
// fail.
std::string lastErrorText()
{
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = ERR_peek_last_error_data(&data, &flags);
    return code && data ? data : "";
}

// Builds one command from a value put in every attribute (NULL: absent).
using Builder = std::function<int(const char* value, at_protocol_cmd_t** out)>;

// One row per command. The tests loop over these rows, so a new command gets the empty-text check,
// and the limit check if it has attributes, by adding a row.
struct Command {
    const char* word;
    // Characters in the text when each attribute is empty. The limit test subtracts it from 2047
    // to learn how much room the values have: 2047 - 58 = 1989 for Authenticate.
    size_t emptyLength;
    std::string emptyText;
    int attributes;   // how many attributes carry the value
    Builder build;
};

std::vector<Command> commands()
{
    // Turns a fill function that takes a user info into a Builder. The same value goes in as
    // domain, user name and password, while the type stays "unixpwd", because a null type is
    // refused before any text is built. ValidatePrpl writes no password, hence its count of 2 and
    // not 3.
    auto user = [](int (*fill)(const zelkat_userinfo_t*, at_protocol_cmd_t**)) {
        return [fill](const char* v, at_protocol_cmd_t** out) {
            zelkat_userinfo_t u{{c("unixpwd"), c(v)}, c(v), c(v)};
            return fill(&u, out);
        };
    };
    // Same adapter for the registration commands. The name string has to live until the fill call
    // returns, so the result is kept in rc and the string released afterwards. The tests read the
    // command after that release, so its text may not point into the name.
    auto reg = [](int (*fill)(const at_register_info_t*, at_protocol_cmd_t**)) {
        return [fill](const char* v, at_protocol_cmd_t** out) {
            at_string_t name{nullptr, 0};
            at_strinit(&name, v);
            at_register_info_t r{0, &name};
            int rc = fill(&r, out);
            at_strfini(&name);
            return rc;
        };
    };
    // Lengths are written out by hand beside the texts, so that a changed text shows up as two
    // failures. The blank before the closing bracket of PullBrokerAttrs is part of the expected
    // bytes and counts towards its 28.
    return {
        {"Authenticate", 58, "<command=\"Authenticate\" username=\"\" password=\"\" domain=\"\">", 3,
         user(fill_auth_cmd)},
        {"Renew", 51, "<command=\"Renew\" username=\"\" password=\"\" domain=\"\">", 3, user(fill_renew_cmd)},
        {"ValidatePrpl", 46, "<command=\"ValidatePrpl\" username=\"\" domain=\"\">", 2, user(fill_validate_prpl_cmd)},
        {"ValidateGroup", 47, "<command=\"ValidateGroup\" username=\"\" domain=\"\">", 2,
         [](const char* v, at_protocol_cmd_t** out) {
             zelkat_groupinfo_t g{{c("unixpwd"), c(v)}, c(v)};
             return fill_validate_group_cmd(&g, out);
         }},
        {"ADD_SECTION", 40, "<command=\"ADD_SECTION\" _service_name=\"\">", 1, reg(fill_register_cmd)},
        {"REMOVE_SECTION", 43, "<command=\"REMOVE_SECTION\" _service_name=\"\">", 1, reg(fill_unregister_cmd)},
        {"snapshot", 20, "<command=\"snapshot\">", 0,
         [](const char*, at_protocol_cmd_t** out) { return fill_snapshot_cmd(out); }},
        {"PullBrokerAttrs", 28, "<command=\"PullBrokerAttrs\" >", 0,
         [](const char*, at_protocol_cmd_t** out) { return fill_pull_broker_attrs_cmd(out); }},
    };
}

class Commands : public ::testing::Test {
protected:
    // The OpenSSL error queue outlives a test. Without this, an entry left by one test could
    // satisfy the lastErrorText check of the next.
    void TearDown() override { ERR_clear_error(); }
};

TEST_F(Commands, EmptyTexts)
{
    for (const Command& cmd : commands()) {
        // An absent value and an empty one must give the same text: the attribute is still
        // written, with nothing between its quotes. The cast gives both list elements one type,
        // which a bare nullptr beside a literal would not.
        for (const char* value : {static_cast<const char*>(nullptr), ""}) {
            at_protocol_cmd_t* out = nullptr;
            ASSERT_EQ(cmd.build(value, &out), 0) << cmd.word;
            EXPECT_EQ(std::string(out->command), cmd.emptyText) << cmd.word;
            // Ties the hand-written length to the real text, since the limit test computes its
            // room from that number.
            EXPECT_EQ(strlen(out->command), cmd.emptyLength) << cmd.word;
            at_protocol_cmd_free(out);
        }
    }
}

// A quote inside a value is written twice, so p"w becomes p""w, and the domain type travels beside
// the text as authtype. The second part shows a null password written as an empty attribute.
TEST_F(Commands, LogonTextWithQuotesDoubled)
{
    zelkat_userinfo_t u{{c("unixpwd"), c("dom")}, c("alice"), c("p\"w")};
    at_protocol_cmd_t* out = nullptr;
    ASSERT_EQ(fill_auth_cmd(&u, &out), 0);
    EXPECT_STREQ(out->command, "<command=\"Authenticate\" username=\"alice\" password=\"p\"\"w\" domain=\"dom\">");
    EXPECT_STREQ(out->authtype, "unixpwd");
    at_protocol_cmd_free(out);

    zelkat_userinfo_t r{{c("tul"), c("root@h")}, c("broker"), nullptr};
    ASSERT_EQ(fill_renew_cmd(&r, &out), 0);
    EXPECT_STREQ(out->command, "<command=\"Renew\" username=\"broker\" password=\"\" domain=\"root@h\">");
    EXPECT_STREQ(out->authtype, "tul");
    at_protocol_cmd_free(out);

    ASSERT_EQ(fill_pull_broker_attrs_cmd(&out), 0);
    // This command takes no user info, so its authtype is a fixed word and not a copy of a domain
    // type.
    EXPECT_STREQ(out->authtype, "BROKER_DISCOVERY");
    at_protocol_cmd_free(out);
}

// 2047 characters are accepted, 2048 refused with nothing built; a doubled
// quote counts twice.
TEST_F(Commands, TheLimitIs2047Characters)
{
    for (const Command& cmd : commands()) {
        if (cmd.attributes == 0)
            continue;
        size_t room = 2047 - cmd.emptyLength;
        for (bool quotes : {false, true}) {
            // One attribute takes the rest; the value is put in every
            // attribute, so split the room between them.
            size_t each = room / size_t(cmd.attributes);
            // Characters left over when the room does not divide evenly. Authenticate has 1989 / 3
            // = 663 each and 0 over, so 2047 is reached exactly. Renew has 1996 / 3 = 665 each and
            // 1 over, so equal values cannot reach 2047 and only the refusal is checked.
            size_t extra = room - each * size_t(cmd.attributes);
            // A quote takes two characters, so the quote round needs an even share and nothing
            // left over. ValidateGroup qualifies: 2000 / 2 = 1000 each, which is 500 quotes.
            // Authenticate, with 663 each, is skipped.
            if (quotes && (each % 2 != 0 || extra != 0))
                continue;
            std::string value = quotes ? std::string(each / 2, '"') : std::string(each, 'x');
            at_protocol_cmd_t* out = nullptr;
            if (extra == 0) {
                ASSERT_EQ(cmd.build(value.c_str(), &out), 0) << cmd.word;
                EXPECT_EQ(strlen(out->command), 2047u) << cmd.word;
                at_protocol_cmd_free(out);
            }
            // Adds two written characters to each attribute, either as xx or as one doubled quote.
            // The remainder is smaller than the number of attributes, so this always passes the
            // limit: Renew reaches 51 + 3 * 667 = 2052.
            std::string longer = value + (quotes ? "\"" : "xx");
            // A marker that is not null, so the check below proves that the refused call itself
            // cleared the pointer. It must never be read or freed.
            out = reinterpret_cast<at_protocol_cmd_t*>(1);
            EXPECT_EQ(cmd.build(longer.c_str(), &out), 0x6002) << cmd.word;
            EXPECT_EQ(out, nullptr) << cmd.word;
            EXPECT_EQ(lastErrorText(), "Invalid argument") << cmd.word;
        }
    }
}

TEST_F(Commands, ExactlyAtTheLimitForTheLogon)
{
    // 58 + 1989 = 2047 in the password alone.
    zelkat_userinfo_t u{{c("unixpwd"), nullptr}, nullptr, nullptr};
    std::string pw(1989, 'p');
    // The pointer is taken again after the append further down, because growing the string may
    // move its buffer.
    u.passwd = c(pw.c_str());
    at_protocol_cmd_t* out = nullptr;
    ASSERT_EQ(fill_auth_cmd(&u, &out), 0);
    EXPECT_EQ(strlen(out->command), 2047u);
    at_protocol_cmd_free(out);
    pw += "p";
    u.passwd = c(pw.c_str());
    EXPECT_EQ(fill_auth_cmd(&u, &out), 0x6002);
    // The pointer still held the freed first command before this call, so null here means the
    // refusal overwrote it.
    EXPECT_EQ(out, nullptr);
}

// Each refusal has to leave out at null. A missing domain type gives 0x6002 for Authenticate and
// ValidatePrpl but 0x6008 for Renew, so callers cannot treat the codes as one.
TEST_F(Commands, MissingArguments)
{
    at_protocol_cmd_t* out = nullptr;
    EXPECT_EQ(fill_auth_cmd(nullptr, &out), 0x6002);
    EXPECT_EQ(lastErrorText(), "userinfo or protocol_cmd NULL");
    zelkat_userinfo_t typeless{{nullptr, c("d")}, c("u"), c("p")};
    EXPECT_EQ(fill_auth_cmd(&typeless, &out), 0x6002);
    EXPECT_EQ(lastErrorText(), "Invalid domaintype");
    EXPECT_EQ(fill_renew_cmd(&typeless, &out), 0x6008);
    EXPECT_EQ(fill_validate_prpl_cmd(&typeless, &out), 0x6002);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Commands, EscapeQuotes)
{
    for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"a", "a"}, {"\"", "\"\""}, {"a\"\"b", "a\"\"\"\"b"}, {"<=> '", "<=> '"}}) {
        // The result is a block of its own even when nothing needed doubling, and the caller
        // releases it with at_free. Other markup characters pass through unchanged.
        char* e = escape_quotes(in.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e), want);
        at_free(e);
    }
}

// What a command says comes back unchanged through the reply tokenizer.
TEST_F(Commands, ValuesComeBackThroughTheTokenizer)
{
    // The values include brackets, equals signs and outer blanks, which would split or shift the
    // tokens if the quotes did not shield them.
    for (const char* value : {"alice", "p\"w", "\"\"", "a b", "x=y", "<tag>", " lead", "trail ", "\"", ""}) {
        zelkat_userinfo_t u{{c("unixpwd"), c("dom")}, c("alice"), c(value)};
        at_protocol_cmd_t* out = nullptr;
        ASSERT_EQ(fill_auth_cmd(&u, &out), 0);
        std::vector<std::pair<int, std::string>> tokens;
        int pos = 0;
        for (;;) {
            char* tok = nullptr;
            int kind = get_token(out->command, &pos, &tok);
            tokens.emplace_back(kind, tok ? tok : "");
            at_free(tok);
            // A ">" inside quotes belongs to the value and does not end the loop. NONE ends it
            // too, so a text without a closing bracket cannot keep it running.
            if (kind == AT_TOKEN_NONE || kind == AT_TOKEN_CLOSE)
                break;
        }
        // One opening bracket, four groups of name, equals sign and value, and one closing
        // bracket: 1 + 4 * 3 + 1 = 14. The password group is therefore at 7 to 9.
        ASSERT_EQ(tokens.size(), 14u) << value;
        EXPECT_EQ(tokens[3], std::make_pair(AT_TOKEN_VALUE, std::string("Authenticate")));
        EXPECT_EQ(tokens[7], std::make_pair(AT_TOKEN_NAME, std::string("password")));
        EXPECT_EQ(tokens[9], std::make_pair(AT_TOKEN_VALUE, std::string(value))) << value;
        EXPECT_EQ(tokens[13].first, AT_TOKEN_CLOSE);
        at_protocol_cmd_free(out);
    }
}

} // namespace
