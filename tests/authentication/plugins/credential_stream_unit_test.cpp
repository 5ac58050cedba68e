// The credential stream parser: a table of streams with the outputs or the
// protocol error each must give, and the token reader's positions.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include "PluginDriver.h"
#include "at_string.h"
#include "plugin_utils.h"

namespace {

using plugintest::Packet;

std::string text(const at_string_t& s)
{
    return s.data ? std::string(s.data, s.length) : std::string("<none>");
}

// The four outputs of one parse, filled beforehand with recognizable old values and wiped at the
// end of the scope, even when an ASSERT leaves the test early.
struct Outputs {
    at_string_t command{nullptr, 0}, user{nullptr, 0}, password{nullptr, 0}, domain{nullptr, 0};
    Outputs()
    {
        // Values a parse must leave alone unless the stream names them.
        at_strinit(&command, "old-command");
        at_strinit(&user, "old-user");
        at_strinit(&password, "old-password");
        at_strinit(&domain, "old-domain");
    }
    ~Outputs()
    {
        at_plugin_strwipe(&command);
        at_plugin_strwipe(&user);
        at_plugin_strwipe(&password);
        at_plugin_strwipe(&domain);
    }
};

const char kStart[] = "protocol error:command should start with <";
const char kName[] = "Protocol error: Expecting name in name value pairs but found something else";
const char kEquals[] = "Protocol error: Expecting = but found something else";
const char kValue[] = "Protocol error: Expecting value in name value pairs but found something else";

struct StreamCase {
    const char* title;
    std::string stream;
    const char* error;   // nullptr: parses with 0
    const char* command;
    const char* user;
    const char* password;
    const char* domain;
};

// Keywords match as prefixes, without regard to case, in the order the rows show: commandusername
// sets the command, and passworddomain sets the password. Six quotes as a value are the opening
// one, two doubled pairs and the closing one, which gives two quotes. Outputs change pair by pair,
// so a stream that fails later keeps what it had set. In the last row the tab becomes part of the
// name, which then matches no keyword, so the password stays old without an error.
const StreamCase kCases[] = {
    {"open and close only", "<>", nullptr, "old-command", "old-user", "old-password", "old-domain"},
    {"library command, doubled quote, empty domain",
     "<command=\"Authenticate\" username=\"alice\" password=\"p\"\"w\" domain=\"\">", nullptr, "Authenticate",
     "alice", "p\"w", "<none>"},
    {"keyword in upper case", "<USERNAME=\"bob\">", nullptr, "old-command", "bob", "old-password", "old-domain"},
    {"longer name beginning with the keyword", "<usernames=\"bob\" Passwords=\"x\">", nullptr, "old-command", "bob",
     "x", "old-domain"},
    {"shorter name is ignored", "<user=\"bob\" pass=\"x\" dom=\"d\" cmd=\"c\">", nullptr, "old-command",
     "old-user", "old-password", "old-domain"},
    {"blank before and after the equals sign", "<username =  \"carol\">", nullptr, "old-command", "carol",
     "old-password", "old-domain"},
    {"leading spaces before the open", "   <domain=\"Example\" >", nullptr, "old-command", "old-user",
     "old-password", "Example"},
    {"later pair replaces, empty value empties", "<username=\"a\" username=\"b\" password=\"x\" password=\"\">",
     nullptr, "old-command", "b", "<none>", "old-domain"},
    {"first keyword in order wins", "<commandusername=\"c\" passworddomain=\"p\">", nullptr, "c", "old-user", "p",
     "old-domain"},
    {"name holding a space is no keyword", "<user name=\"x\">", nullptr, "old-command", "old-user",
     "old-password", "old-domain"},
    {"value with only quotes", "<password=\"\"\"\"\"\">", nullptr, "old-command", "old-user", "\"\"",
     "old-domain"},
    {"value holding > and =", "<password=\"a>b=c\">", nullptr, "old-command", "old-user", "a>b=c", "old-domain"},
    {"empty stream", "", kStart, "old-command", "old-user", "old-password", "old-domain"},
    {"tab first", "\t<username=\"a\">", kStart, "old-command", "old-user", "old-password", "old-domain"},
    {"line end first", "\n<username=\"a\">", kStart, "old-command", "old-user", "old-password", "old-domain"},
    {"name first", "username=\"a\">", kStart, "old-command", "old-user", "old-password", "old-domain"},
    {"value without quotes", "<username=alice>", kValue, "old-command", "old-user", "old-password", "old-domain"},
    {"closing quote missing", "<username=\"alice>", kValue, "old-command", "old-user", "old-password",
     "old-domain"},
    {"closing > missing after the last pair", "<username=\"alice\"", kName, "old-command", "alice",
     "old-password", "old-domain"},
    {"name without equals sign", "<username \"alice\">", kName, "old-command", "old-user", "old-password",
     "old-domain"},
    {"equals sign where a name belongs", "<=\"x\">", kName, "old-command", "old-user", "old-password",
     "old-domain"},
    {"value where a name belongs", "<\"x\"=\"y\">", kName, "old-command", "old-user", "old-password",
     "old-domain"},
    {"second open where a name belongs", "<<>", kName, "old-command", "old-user", "old-password", "old-domain"},
    {"two equals signs", "<username==\"a\">", kValue, "old-command", "old-user", "old-password", "old-domain"},
    {"pairs before an error keep their values", "<username=\"alice\" password=oops>", kValue, "old-command",
     "alice", "old-password", "old-domain"},
    {"tab starts a name inside", "<username=\"a\"\tpassword=\"b\">", nullptr, "old-command", "a", "old-password",
     "old-domain"},
};

class CredentialStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CredentialStream, ParsesOrReportsTheProtocolError)
{
    const StreamCase& c = GetParam();
    Packet packet(c.stream);
    Outputs out;
    // The OpenSSL error queue belongs to the thread and outlives a test, so an entry left by an
    // earlier one would be taken for this parse's own.
    ERR_clear_error();
    int rc = parse_input_stream(packet.get(), &out.command, &out.user, &out.password, &out.domain);
    // The outputs are compared for failing rows too, because values set before the error must stay
    // and the others must be untouched.
    EXPECT_EQ(rc, c.error ? 0x6002 : 0) << c.title;
    EXPECT_EQ(text(out.command), c.command) << c.title;
    EXPECT_EQ(text(out.user), c.user) << c.title;
    EXPECT_EQ(text(out.password), c.password) << c.title;
    EXPECT_EQ(text(out.domain), c.domain) << c.title;

    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0, flags = 0;
    // Takes the oldest entry off the queue together with its details; the last check can then ask
    // whether a second entry was queued.
    unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (!c.error) {
        EXPECT_EQ(code, 0UL) << c.title << ": unexpected error entry";
        return;
    }
    // Stops here if the queue was empty, as the checks below need an entry to describe.
    ASSERT_NE(code, 0UL) << c.title << ": no error entry";
    EXPECT_EQ(ERR_GET_LIB(code), 13) << c.title;
    // 24578 is 0x6002 in decimal, the same status the parse returned.
    EXPECT_EQ(ERR_GET_REASON(code), 24578) << c.title << ": the whole status";
    EXPECT_STREQ(file, "plugin_utils") << c.title;
    EXPECT_STREQ(data, c.error) << c.title;
    EXPECT_EQ(ERR_get_error(), 0UL) << c.title << ": more than one entry";
}

// Each row runs as a test of its own, so one failing stream does not hide the rest. Default test
// names carry just the row's index, which is why the checks print the title.
INSTANTIATE_TEST_SUITE_P(Table, CredentialStream, ::testing::ValuesIn(kCases));

TEST(CredentialStreamTokens, PositionsAndTexts)
{
    // Counting from 0, the open sign is at 2 and the name starts at 3. Its ten characters, inner
    // and trailing blank included, fill 3 to 12, which puts the equals sign at 13.
    Packet packet("  <user name =\"a\"\"b\" >");
    at_string_t t{nullptr, 0};
    int pos = 0;
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_OPEN);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_NAME);
    EXPECT_EQ(text(t), "user name ");
    // The equals sign ends a name but is a token of its own, so it must be left for the next call.
    EXPECT_EQ(pos, 13) << "after a name the position stays on its equals sign";
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_EQUALS);
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_VALUE);
    // The doubled quote inside the value comes back as one.
    EXPECT_EQ(text(t), "a\"b");
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_CLOSE);
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_END);
    // Reading past the end is repeatable: another call gives the end token again.
    EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_END);
    at_plugin_strwipe(&t);
}

TEST(CredentialStreamTokens, NameOrValueRunningIntoTheEndIsTheEnd)
{
    at_string_t t{nullptr, 0};
    // In the third text the last two quotes form a doubled quote, not a closing one, so the value
    // is still open when the bytes run out. The blank text shows that skipped spaces also lead to
    // the end.
    for (const char* s : {"name", "\"value", "\"ends with doubled \"\"", "   "}) {
        Packet packet(s);
        int pos = 0;
        EXPECT_EQ(get_token(packet.get(), &pos, &t), AT_TOKEN_END) << s;
        // The position must stop exactly at the packet's size, neither at the start of the
        // unfinished token nor beyond the bytes.
        EXPECT_EQ(pos, int(strlen(s))) << s;
    }
    at_plugin_strwipe(&t);
}

TEST(CredentialStreamTokens, BytesAfterTheSizeAreNotRead)
{
    // The packet's bytes are not NUL-ended: a size cutting the closing
    // quote off makes the value run into the end.
    std::string bytes = "<password=\"secret\">";
    // Two bytes fewer drop the closing quote and the > after it, leaving a stream that ends in
    // "secret without its end quote.
    Packet packet(bytes.substr(0, bytes.size() - 2));
    Outputs out;
    EXPECT_EQ(parse_input_stream(packet.get(), &out.command, &out.user, &out.password, &out.domain), 0x6002);
    // An unfinished value is not handed out, not even in part.
    EXPECT_EQ(text(out.password), "old-password");
    // Removes the entry this expected failure queued, so it does not reach a later test on the
    // same thread.
    ERR_clear_error();
}

TEST(CredentialStreamTokens, NameMayHoldNulBytes)
{
    // The explicit length is needed because building the string from the literal alone would stop
    // at the first zero byte, right after <user.
    std::string bytes("<user\0name=\"x\" username=\"a\0b\">", 31);
    Packet packet(bytes);
    Outputs out;
    ASSERT_EQ(parse_input_stream(packet.get(), &out.command, &out.user, &out.password, &out.domain), 0);
    // The first name, user with a zero byte and more behind it, is not taken for username, and the
    // value of the real one keeps its zero byte and all three characters.
    EXPECT_EQ(text(out.user), std::string("a\0b", 3));
    // The parser lets such a value through, so refusing it is left to a separate plain-text check
    // by the caller.
    EXPECT_FALSE(at_plugin_is_plain_text(&out.user));
}

}  // namespace
