// The option parser, the principal-text splitter, the broker and domain
// texts, the hash text and the shared helpers, in-process.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CredentialDisplay.h"
#include "JoqatFrame.h"
#include "OptionParser.h"
#include "TestSupport.h"

namespace {

// An argument vector whose strings the code may change.
struct Argv {
    // The pointers in ptrs lead into the strings held by words, so words must not be resized or
    // reassigned once the constructor has run. A copied Argv would still point into the strings of
    // its source.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w))
    {
        // The pointers are taken only after words has its final contents, because a short string
        // may keep its characters inside the string object itself.
        for (auto& s : words) ptrs.push_back(&s[0]);
        // The closing null stands at index argc(), as in the vector given to main, and argc() does
        // not count it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// The parsed options live in the global commandMap, which outlasts a single test, so SetUp empties
// it. populate() does not, so a test that parses twice calls clearCommandMap() in between.
class Parser : public ::testing::Test {
protected:
    void SetUp() override { clearCommandMap(); }
    // Puts a program word and a command word in front of args, runs the parser on the whole vector
    // and returns its result. What the parser prints goes to printed_ instead of the test log.
    int populate(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"joqat", "cmd"});
        argv_ = std::make_unique<Argv>(args);
        testing::internal::CaptureStdout();
        int rc = populateCommandMap(argv_->argc(), argv_->argv());
        printed_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::unique_ptr<Argv> argv_;
    std::string printed_;
};

TEST_F(Parser, TokensValuesAndRepeats)
{
    // The first -a has no value, because --bee follows it. The second one is followed by z, and
    // that repeat with a value makes the parse fail.
    ASSERT_EQ(populate({"-a", "--bee", "-c", "-5", "-a", "z"}), -1) << "an option repeated with a value";
    clearCommandMap();
    // A repeat without a value is accepted, and the 1 given to the first -a is not kept. A word
    // with a leading dash is an option even if it looks like a number, so -5 becomes a key of its
    // own and not the value of -c.
    ASSERT_EQ(populate({"-a", "1", "-a", "--bee", "x", "-c", "-5"}), 0);
    EXPECT_EQ(commandMap, (std::map<std::string, std::string>{{"-a", ""}, {"--bee", "x"}, {"-c", ""}, {"-5", ""}}));
    clearCommandMap();
    // An option takes one value at most: x goes to -a, and y is left with no option to belong to,
    // so it is printed.
    EXPECT_EQ(populate({"-a", "x", "y"}), -1);
    EXPECT_EQ(printed_, "\njoqat populateCommandMap ERROR R-18-7002 Unrecognized tokens found.\n\ny\n");
}

// The steps share one map and depend on their order: each successful consume removes its entry,
// and the last checks rely on what the earlier ones left behind.
TEST_F(Parser, ConsumeOperations)
{
    ASSERT_EQ(populate({"-r", "v", "-e", "-b", "-w", "x", "-o"}), 0);
    std::string v = "keep";
    // An absent optional option gives 1 and leaves the caller's variable as it was, so a default
    // can be set beforehand.
    EXPECT_EQ(consumeOptionalCommandOption("-absent", v), 1);
    EXPECT_EQ(v, "keep");
    EXPECT_EQ(consumeCommandOption("-r", v), 0);
    EXPECT_EQ(v, "v");
    try {
        // The first call removed -r from the map, so the second finds it missing and throws.
        consumeCommandOption("-r", v);
        FAIL() << "consumed twice";
    } catch (const JoqCliException& e) {
        EXPECT_EQ(e.getMessage(), "Missing option -r\n");
    }
    try {
        consumeOptionalCommandOption("-e", v);
        FAIL();
    } catch (const JoqCliException& e) {
        EXPECT_EQ(e.getMessage(), "Value not specified for option -e\n");
    }
    int flag = 7;
    // For a flag, 0 means present and -1 means absent, in the return value and the variable alike.
    // A caller must not test it as a C++ truth value.
    EXPECT_EQ(consumeBoolCommandOption("-b", flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(consumeBoolCommandOption("-b", flag), -1);
    EXPECT_EQ(flag, -1);
    try {
        consumeBoolCommandOption("-w", flag);
        FAIL();
    } catch (const JoqCliException& e) {
        EXPECT_EQ(e.getMessage(), "Option -w does not expect a value\n");
    }
    EXPECT_EQ(commandMap.count("-w"), 0u) << "the flag is consumed before the throw";
    // An option whose value is optional gives 1 when it stands without one and 2 when it is
    // absent. The first call consumes it, so the second sees it as absent.
    EXPECT_EQ(consumeOptCmdOptValue("-o", v), 1);
    EXPECT_EQ(consumeOptCmdOptValue("-o", v), 2);
    EXPECT_EQ(allCommandsConsumed(), 1) << "-e is still there";
    EXPECT_FALSE(checkForHelp());
}

// Index 0 asks for the name, 1 for the password and 2 for the domain text. A slash before the
// first @ starts a password that runs to the last @, so alice/p@w@dom gives p@w. In alice@dom/x@y
// the @ comes first, so the slash belongs to the domain.
TEST(ParseUserInfo, Parts)
{
    struct Case {
        std::string text;
        std::string parts[3];   // "!" for a throw
    } cases[] = {
        {"alice@unixpwd:dom", {"alice", "!", "unixpwd:dom"}},
        {"alice/pw@unixpwd:dom", {"alice", "pw", "unixpwd:dom"}},
        {"alice@dom/x@y", {"alice", "!", "dom/x@y"}},
        {"alice/p@w@dom", {"alice", "p@w", "dom"}},
        {"/pw@dom", {"!", "pw", "dom"}},
        {"@dom", {"!", "!", "!"}},
        {"alice/pw@", {"!", "!", "!"}},
        {"alice", {"!", "!", "!"}},
        {"", {"!", "!", "!"}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            std::string part;
            // Both outcomes are checked: a throw passes only where "!" is expected, and a normal
            // return there fails because the part is compared with "!".
            try {
                parseUserInfo(c.text, part, i);
                EXPECT_EQ(part, c.parts[i]) << c.text << " part " << i;
            } catch (const JoqCliException& e) {
                EXPECT_EQ(c.parts[i], "!") << c.text << " part " << i << ": " << e.getMessage();
            }
        }
    }
    std::string part;
    try {
        // The table has already required a throw for this text and index, so only the wording of
        // the message is compared here.
        parseUserInfo("@dom", part, 0);
    } catch (const JoqCliException& e) {
        EXPECT_EQ(e.getMessage(), "incorrect input format");
    }
    try {
        parseUserInfo("a@dom", part, 1);
    } catch (const JoqCliException& e) {
        EXPECT_EQ(e.getMessage(), "invalid option");
    }
}

TEST(Helpers, NumbersAndTexts)
{
    EXPECT_TRUE(isInteger(""));
    EXPECT_TRUE(isInteger("0123"));
    EXPECT_FALSE(isInteger("-1"));
    EXPECT_FALSE(isInteger("+1"));
    int v = -1;
    // 2147483647 is the largest 32-bit int; the next number up must be refused, not wrapped.
    EXPECT_TRUE(toIntChecked("2147483647", v));
    EXPECT_EQ(v, 2147483647);
    for (const char* bad : {"2147483648", "99999999999999999999999", "", "-1", " 1", "1x"})
        EXPECT_FALSE(toIntChecked(bad, v)) << bad;
    // The escape, delete and carriage return characters each become a question mark, while tab and
    // newline pass through. The length 11 counts the input characters, and the result has as many.
    EXPECT_EQ(printablePrompt("a\x1b[0m\tb\nc\x7f\r", 11), "a?[0m\tb\nc??");
    EXPECT_EQ(hex2byte('F'), 15);
    EXPECT_EQ(hex2byte('f'), 15);
    EXPECT_EQ(hex2byte('9'), 9);
    // Only the text before the @ counts, compared in full and with case: dom equals dom@x, but do
    // does not equal dom.
    EXPECT_TRUE(normalized_compare("dom@a", "dom@b"));
    EXPECT_TRUE(normalized_compare("dom", "dom@x"));
    EXPECT_FALSE(normalized_compare("Dom@a", "dom@a"));
    EXPECT_FALSE(normalized_compare("do", "dom"));
    unsigned char hash[20] = {};
    hash[19] = 0xab;
    std::ostringstream out;
    // Each byte is written as two digits, so the 19 zero bytes give 38 zeros before ab. The 255
    // written afterwards shows that the stream is back to decimal.
    writeRootHash(out, hash);
    out << " " << 255;
    EXPECT_EQ(out.str(), std::string(38, '0') + "ab 255");
}

TEST(Helpers, OneWordAnswersAreBounded)
{
    // A word of 64 characters is returned whole, while one of 65 is dropped and not cut short.
    // Blanks around the word are removed.
    struct {
        std::string input, word;
    } cases[] = {{"yes\n", "yes"}, {"  no \n", "no"}, {"", "no"}, {std::string(65, 'y') + "\n", ""},
                 {std::string(64, 'y') + "\n", std::string(64, 'y')}, {"yes", "yes"}};
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The input is written before anything reads it, which works because it is far smaller
        // than a pipe's buffer. Closing the write end then lets the reader reach end of file.
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        close(fds[1]);
        // The reader uses descriptor 0 of the test process itself, so the original is saved here
        // and put back after the call, or later tests would read from the pipe.
        int saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        std::string word = readAnswerWord();
        dup2(saved, 0);
        close(saved);
        EXPECT_EQ(word, c.word) << c.input.size();
    }
}

TEST(Frame, IgnoredOptionAndPasswordArguments)
{
    // The vector is compacted in place. Two words stay, joqat and -z, and the null moves to index
    // 2; the last -j has nothing after it and goes alone.
    Argv a({"joqat", "-j", "-j", "showversion", "-j", "x", "-z", "-j"});
    int n = removeIgnoredOption(a.argc(), a.argv());
    // the first -j goes alone, the second takes "showversion", the third "x"
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(a.argv()[1], "-z");
    EXPECT_EQ(a.argv()[2], nullptr);

    // The value of -s and the password inside the -u text are masked, with the last @ ending the
    // password. The word after --password is itself an option, so it must survive.
    Argv b({"joqat", "authenticate", "-s", "pw1", "-u", "al/p@w@dom", "-p", "alice", "--password", "-d"});
    scrubPasswordArguments("authenticate", b.argc(), b.argv());
    EXPECT_STREQ(b.argv()[3], "***");
    EXPECT_STREQ(b.argv()[5], "al/***@dom");
    EXPECT_STREQ(b.argv()[7], "alice");
    EXPECT_STREQ(b.argv()[9], "-d");
    // The command name decides which options carry a password: for showversion the word after -s
    // stays readable.
    Argv c({"joqat", "showversion", "-s", "pw1"});
    scrubPasswordArguments("showversion", c.argc(), c.argv());
    EXPECT_STREQ(c.argv()[3], "pw1");
}

// The broker record needs the library's blocks: the test client library
// is loaded in this process.
class BrokerArgs : public ::testing::Test {
protected:
    // The environment must be set before zelkAtInitEx, which loads the library. One handle serves
    // the whole suite and is released in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        setenv("YUB_USE_LIBPATH", JOQAT_STANDIN_DIR, 1);
        setenv("ZELKAT_CLI_STANDIN_DIR", "/nonexistent", 1);
        ASSERT_EQ(zelkAtInitEx(nullptr, &handle, nullptr, 0), 0);
    }
    static void TearDownTestSuite() { zelkAtTerminate(handle); }
    static zelkat_handle_t handle;
};
zelkat_handle_t BrokerArgs::handle = nullptr;

TEST_F(BrokerArgs, BrokerTexts)
{
    // One colon introduces a port, two introduce trel and sid, which are packed into the record's
    // host as host1!1556!svc with port 0. A port that is no number or too large stays as text but
    // gives 0 in the record. Colons of an address need brackets: unbracketed fe80::1 is read as
    // host fe80 with sid 1.
    struct Case {
        std::string text;
        int rc;
        std::string host, port, trel, sid, recordHost;
        int recordPort;
    } cases[] = {
        {"host1", 0, "host1", "", "", "", "host1", 0},
        {"host1:2900", 0, "host1", "2900", "", "", "host1", 2900},
        {"host1:1556:svc", 0, "host1", "", "1556", "svc", "host1!1556!svc", 0},
        {"host1::svc", 0, "host1", "", "", "svc", "host1:!svc", 0},
        {"host1:abc", 0, "host1", "abc", "", "", "host1", 0},
        {"host1:99999999999", 0, "host1", "99999999999", "", "", "host1", 0},
        {"[::1]:2900", 0, "::1", "2900", "", "", "::1", 2900},
        {"[fe80::1]:1556:svc:more", 0, "fe80::1", "", "1556", "svc", "fe80::1!1556!svc", 0},
        {"fe80::1", 0, "fe80", "", "", "1", "fe80:!1", 0},
        {"::1", static_cast<int>(0xc000002e), "", "", "", "", "", 0},
        {"host]:1", static_cast<int>(0xc000002e), "", "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        zelkat_brokerinfo_t* record = nullptr;
        // The dashes show that a successful parse sets all four outputs, even those the text does
        // not mention.
        std::string host = "-", port = "-", trel = "-", sid = "-";
        int rc = parseAndAssignBrokerInfo(c.text, &record, &host, &port, &trel, &sid);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            EXPECT_EQ(host + "|" + port + "|" + trel + "|" + sid, c.host + "|" + c.port + "|" + c.trel + "|" + c.sid)
                << c.text;
            ASSERT_NE(record, nullptr);
            EXPECT_STREQ(record->host, c.recordHost.c_str()) << c.text;
            EXPECT_EQ(record->port, c.recordPort) << c.text;
        }
        if (record) zelkAtFree(record);
    }
    std::string host, trel, sid;
    // The reverse direction: the packed host is taken apart again, and an address with colons gets
    // its brackets back.
    parseBrokerInfoHost("fe80::1!1556!svc", host, trel, sid);
    EXPECT_EQ(host + "|" + trel + "|" + sid, "[fe80::1]|1556|svc");
}

TEST(DomainArgs, DomainAndTrelTexts)
{
    zelkat_domaininfo_t d{};
    parseAndAssignDomain(&d, "");
    EXPECT_STREQ(d.domaintype, "unixpwd");
    EXPECT_EQ(d.domainname, nullptr);
    // Leading and doubled colons are skipped as one separator, so ldap and corp are the first two
    // words; the third is ignored.
    parseAndAssignDomain(&d, "::ldap::corp:extra");
    EXPECT_STREQ(d.domaintype, "ldap");
    EXPECT_STREQ(d.domainname, "corp");
    zelkat_domaininfo_t untouched{};
    testing::internal::CaptureStdout();
    // Colons alone hold no word, so an error is printed and the structure stays unchanged.
    parseAndAssignDomain(&untouched, ":::");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("R-18-7114"), std::string::npos);
    EXPECT_EQ(untouched.domaintype, nullptr);

    zelkat_brokerinfo_t b{};
    std::string sid;
    // Here the text after the single colon may be a service or a port: svc goes to sid and leaves
    // port 2821, while 42 below becomes the port.
    parseAndAssignBrokerTrelid(&b, "host1:svc", sid);
    EXPECT_STREQ(b.host, "host1");
    EXPECT_EQ(b.port, 2821);
    EXPECT_EQ(sid, "svc");
    parseAndAssignBrokerTrelid(&b, "[::1]:42", sid);
    EXPECT_STREQ(b.host, "::1");
    EXPECT_EQ(b.port, 42);
    // The port goes back to 2821 and does not keep the 42 of the call before.
    parseAndAssignBrokerTrelid(&b, "host2", sid);
    EXPECT_EQ(b.port, 2821);
}

}  // namespace
