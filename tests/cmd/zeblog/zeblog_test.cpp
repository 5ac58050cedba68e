/*
 * Runs zeblog's argument handling inside the test process, with the two functions that would send
 * a request replaced by recorders. A command line goes through run() into zeblog_process_args; a
 * valid one ends in handle_tags or add_log_message, which fill g_sent and return g_reply_code. A
 * refused one leaves g_sent empty and shows up in the two log files that the fixture reads back.
 * The last three tests call the parameter and JSON helpers directly. The recorders are shared
 * globals, so SetUp resets them before each test.
 */
#include "JSONGenerator.h"
#include "Log.h"
#include "NVList.h"
#include "TAQStrBuffer.h"
#include "TestSupport.h"
#include "VList.h"
#include "ZebLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// What the program asked of the daemon; the request senders are recorded here.
struct Sent {
    // Empty until a recorder has run, which is how the refusal table proves that no request went
    // out.
    std::string op;
    std::vector<std::string> tags;
    std::string message;
    // Starts at -1 because 0 is a real severity: "-sev C" arrives as 0 and "-sev I" as 4.
    int sev = -1;
    std::string zeb;
    // Starts at -1 because 0 is what gets sent when the command line has no -msgid.
    int msgid = -1;
    std::vector<std::string> params;
    // Tells a null parameter list from an empty one, since texts() gives an empty vector for both.
    bool has_params = false;
};
static Sent g_sent;
// Returned by both recorders, so a test can check that the daemon's answer becomes the program's
// result.
static int g_reply_code = 0;

// Copies the strings out, so the result outlives the list. A null list gives an empty vector.
static std::vector<std::string> texts(VList* l)
{
    std::vector<std::string> out;
    for (VElem* e = l ? l->head() : nullptr; e != nullptr; e = e->next())
        out.push_back(e->getstr());
    return out;
}

// Takes the place of the real sender when the test is linked. The option arrives in its full form
// even if the user shortened it: "-delt" is recorded as "-deltags".
int handle_tags(const char* option, VList* arg_list)
{
    g_sent.op = option;
    g_sent.tags = texts(arg_list);
    return g_reply_code;
}

int add_log_message(const char* message, s32 severity, const char* zeb_name, s32 message_id, VList* pvlistp,
                    s32 pvlist_ref)
{
    g_sent.op = "-add";
    g_sent.message = message;
    g_sent.sev = severity;
    // A null name becomes "(none)", which keeps "no -zeb given" apart from the empty string of a
    // recorder that was not called.
    g_sent.zeb = zeb_name ? zeb_name : "(none)";
    g_sent.msgid = message_id;
    g_sent.has_params = pvlistp != nullptr;
    g_sent.params = texts(pvlistp);
    // With pvlist_ref 0 the list belongs to this function and must be freed here. The texts are
    // copied out first, as the list is gone afterwards.
    if (pvlist_ref == 0)
        delete pvlistp;
    return g_reply_code;
}

namespace {

const std::string kHeader = "TAQ INFO R-16-25-30001 Usage:\n";
const std::string kTags = "\tzeblog -addtags <tag1> [<tag2> <tag3> ...]\n";
const std::string kDel = "\tzeblog -deltags <tag1> [<tag2> <tag3> ...]\n";
const std::string kAdd =
    "\tzeblog -add quoted_string -sev <C|E|W|N|I> [-zeb <zebname>]\n\t[-msgid <message-number> [-encoding "
    "<encoding>]\n\t[-parameters <parameter1> <parameter2> ...]]\n";
const std::string kHelp = "\tzeblog [-help]\n";
// Joined when the program starts, in the order of definition within this file, so the pieces must
// stay above it.
const std::string kFull = kHeader + kTags + kDel + kAdd + kHelp;

// Adds one newline itself. A text that already ends in one, like the 30300 message, is therefore
// expected with an empty line after it.
std::string warn(int id, const std::string& text) { return "TAQ WARNING R-16-25-" + std::to_string(id) + " " + text + "\n"; }

class ZeblogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<zebtest::TempDir>("zeblog");
        // Comes before the Log objects are made and opened; Log::destroy() in TearDown is the
        // matching last step.
        Log::init("TAQ", "R-16", nullptr);
        outf = fopen(dir->file("out").c_str(), "w+");
        errf = fopen(dir->file("err").c_str(), "w+");
        out = new Log();
        err = new Log();
        out->open("zeblog", outf, 0x12);
        err->open("zeblog-err", errf, 0x20012);
        _unified_log_function__ = out;
        // The code under test writes through these two globals, so they must be set before run()
        // is called.
        _unified_logerr_function__ = err;
        cmdname = "zeblog";
        g_sent = Sent();
        g_reply_code = 0;
    }
    void TearDown() override
    {
        // The globals are cleared before the logs they point to are deleted, and the logs are
        // deleted before their files are closed, so nothing is left pointing at a dead object.
        _unified_log_function__ = nullptr;
        _unified_logerr_function__ = nullptr;
        delete out;
        delete err;
        fclose(outf);
        fclose(errf);
        Log::destroy();
    }
    // Returns the program's result and puts the whole content of both files into o and e. The
    // files are not emptied here: a test that compares the output of several runs has to clear
    // them in between.
    int run(std::vector<std::string> args, std::string* o, std::string* e)
    {
        // The argument strings are copied because argv needs writable char pointers. They point
        // into words, which must stay unchanged until the call is over.
        std::vector<std::string> words{"zeblog"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        int rc = zeblog_process_args(static_cast<int>(argv.size()), argv.data(), nullptr, 0);
        // The files are read back by path, so text still held in the stdio buffers would be missed
        // without the flushes.
        fflush(outf);
        fflush(errf);
        *o = zebtest::readFile(dir->file("out"));
        *e = zebtest::readFile(dir->file("err"));
        return rc;
    }
    std::unique_ptr<zebtest::TempDir> dir;
    FILE* outf = nullptr;
    FILE* errf = nullptr;
    Log* out = nullptr;
    Log* err = nullptr;
};

TEST_F(ZeblogTest, RefusalsAndUsage)
{
    // Some rows differ in a detail. "-msgid -5" is taken for an unknown option, while "%-5" gets
    // the minus through as a value and is then refused as out of range. 65535 is refused here and
    // 65534 is accepted in WhatIsSent. "-help" after a valid request wins with result 0, and
    // "-sev" ahead of "-add" is refused.
    struct {
        std::vector<std::string> args;
        int rc;
        std::string out;
        std::string err;
    } const cases[] = {
        {{}, 0, kFull, ""},
        {{"-addtags", "x", "-help"}, 0, kFull, ""},
        {{"-bogus"}, 1, kFull, warn(30528, "Unknown option: -bogus")},
        {{"-list", "x"}, 1, kFull, warn(30528, "Unknown option: -list")},
        {{"-addtags"}, 1, kHeader + kTags + kHelp, warn(30600, "tag is not specified or is invalid")},
        {{"-deltags", "-sev"}, 1, kHeader + kDel + kHelp, warn(30600, "tag is not specified or is invalid")},
        {{"-addtags", "a", "-sev"}, 1, kHeader + kTags + kHelp, warn(30015, "Invalid arguments")},
        {{"-addtags", "a", " "}, 1, kHeader + kTags + kHelp,
         warn(30300, "Value ' ' for argument 'tags' is not valid for '-addtags' option\n")},
        {{"-add", "hello", "-sev"}, 1, kHeader + kAdd + kHelp, warn(30015, "Invalid arguments")},
        {{"-add", "hello", "-sev", "INFO"}, 1, kHeader + kAdd + kHelp, warn(30603, "Invalid severity specified")},
        {{"-add", "-sev", "I", "x"}, 1, kHeader + kAdd + kHelp, warn(30601, "Invalid message specified")},
        {{"-add", "hello", "-sev", "W", "-msgid", "65535"}, 1, kHeader + kAdd + kHelp,
         warn(30605, "Message ID must be under 65535")},
        {{"-add", "hello", "-sev", "W", "-msgid", "-5"}, 1, kHeader + kAdd + kHelp, warn(30528, "Unknown option: -5")},
        {{"-add", "hello", "-sev", "W", "-msgid", "%-5"}, 1, kHeader + kAdd + kHelp,
         warn(30605, "Message ID must be under 65535")},
        {{"-add", "hello", "-sev", "W", "-msgid", " "}, 1, kHeader + kAdd + kHelp,
         warn(30604, "Invalid message ID specified")},
        {{"-add", "hello", "-sev", "W", "-zeb", " "}, 1, kHeader + kAdd + kHelp,
         warn(30602, "Invalid quillon service specified")},
        {{"-add", "hello", "-sev", "I", "-parameters", "p", "-encoding"}, 1, kHeader + kAdd + kHelp,
         warn(30606, "Invalid encoding specified")},
        {{"-add", "hello", "-sev", "I", "-parameters"}, 1, kHeader + kAdd + kHelp,
         warn(30607, "Invalid parameters specified")},
        {{"-sev", "I", "-add", "hello"}, 1, kHeader + kAdd + kHelp, warn(30015, "Invalid arguments")},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        // Truncating alone would leave the file position where the last case stopped, and the next
        // write would start behind a gap of zero bytes. The rewinds put it back to the start.
        ASSERT_EQ(ftruncate(fileno(outf), 0), 0);
        ASSERT_EQ(ftruncate(fileno(errf), 0), 0);
        rewind(outf);
        rewind(errf);
        std::string o, e;
        EXPECT_EQ(run(c.args, &o, &e), c.rc) << shown;
        EXPECT_EQ(o, c.out) << shown;
        EXPECT_EQ(e, c.err) << shown;
        // g_sent is not reset inside the loop, so a request sent by one case would fail the cases
        // after it as well.
        EXPECT_EQ(g_sent.op, "") << shown;
    }
}

TEST_F(ZeblogTest, WhatIsSent)
{
    // "-parameters" takes the rest of the line, so a "-zeb" behind it is just another parameter. A
    // "-zeb" directly followed by "-msgid" has no value and sends no name, and "-msgid abc" sends
    // 0. A leading "%" before a minus is dropped: "%-p2" is sent as "-p2".
    struct {
        std::vector<std::string> args;
        Sent want;
    } cases[] = {
        {{"-addtags", "DBG_1", "dbg_2"}, {"-addtags", {"DBG_1", "dbg_2"}, "", -1, "", -1, {}, false}},
        {{"-delt", "DBG_1"}, {"-deltags", {"DBG_1"}, "", -1, "", -1, {}, false}},
        {{"-add", "hello", "-sev", "i"}, {"-add", {}, "hello", 4, "(none)", 0, {}, false}},
        {{"-add", " ", "-sev", "C"}, {"-add", {}, " ", 0, "(none)", 0, {}, false}},
        {{"-add", "hello", "-sev", "W", "-msgid", "65534"}, {"-add", {}, "hello", 2, "(none)", 65534, {}, false}},
        {{"-add", "hello", "-sev", "W", "-msgid", "abc"}, {"-add", {}, "hello", 2, "(none)", 0, {}, false}},
        {{"-add", "hello", "-sev", "E", "-parameters", "a", "-zeb", "x"},
         {"-add", {}, "hello", 1, "x", 0, {"a", "-zeb", "x"}, true}},
        {{"-add", "hello", "-sev", "E", "-zeb", "-msgid", "5"}, {"-add", {}, "hello", 1, "(none)", 5, {}, false}},
        {{"-add", "hello", "-sev", "N", "-encoding", "UTF8", "-parameters", "p1", "%-p2"},
         {"-add", {}, "hello", 3, "(none)", 0, {"p1", "-p2"}, true}},
    };
    for (auto& c : cases) {
        g_sent = Sent();
        // 2 differs from the 0 and 1 that the program returns by itself in the refusal table, so
        // getting it back shows that the sender's result was passed on.
        g_reply_code = 2;
        std::string o, e;
        EXPECT_EQ(run(c.args, &o, &e), 2) << c.args[0] << " " << e;
        EXPECT_EQ(g_sent.op, c.want.op);
        EXPECT_EQ(g_sent.tags, c.want.tags);
        EXPECT_EQ(g_sent.message, c.want.message);
        EXPECT_EQ(g_sent.sev, c.want.sev);
        EXPECT_EQ(g_sent.zeb, c.want.zeb);
        EXPECT_EQ(g_sent.msgid, c.want.msgid);
        EXPECT_EQ(g_sent.params, c.want.params);
        EXPECT_EQ(g_sent.has_params, c.want.has_params);
    }
}

TEST_F(ZeblogTest, LongParametersAreShortened)
{
    // Three parameters of 2000 characters make 6000. Each is expected as 1361 characters plus
    // "...", that is 1364, and together they come to 4092.
    std::string p(2000, 'q');
    std::vector<std::string> words{p, p, p};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    VList list;
    trim_log_param(argv.data(), 0, 3, &list);
    std::vector<std::string> got = texts(&list);
    ASSERT_EQ(got.size(), 3u);
    for (const std::string& g : got)
        EXPECT_EQ(g, std::string(1361, 'q') + "...");

    // 2 and 4000 characters make 4002 and both stay whole, though the second is far longer than
    // 1361. The cut thus depends on the parameters together and not on a fixed length for each.
    std::vector<std::string> shortWords{"ab", std::string(4000, 'r')};
    std::vector<char*> argv2;
    for (std::string& w : shortWords)
        argv2.push_back(&w[0]);
    VList list2;
    trim_log_param(argv2.data(), 0, 2, &list2);
    EXPECT_EQ(texts(&list2), shortWords);
}

TEST_F(ZeblogTest, ConvertsParameters)
{
    VList in;
    in.append("caf\xe9", static_cast<s8>(1));
    in.append("plain", static_cast<s8>(1));
    struct {
        const char* encoding;
        std::vector<std::string> want;
    } const cases[] = {
        {"latin1", {"caf\xc3\xa9", "plain"}},
        {"UTF8", {"caf\xe9", "plain"}},
        {"no-such-codeset", {"???", "???"}},
    };
    for (const auto& c : cases) {
        VList* out = nullptr;
        // The result is a new list handed back through the last argument. The caller frees it, and
        // the input list is used again for the next encoding.
        convert_log_param(c.encoding, &in, &out);
        EXPECT_EQ(texts(out), c.want) << c.encoding;
        delete out;
    }
}

TEST_F(ZeblogTest, OptionMapOfTheAddRequest)
{
    // Handed over with a last argument of 0, as in add_log_message above, so the test deletes the
    // map and not this list.
    VList* params = new VList();
    params->append("p1", static_cast<s8>(1));
    NVList* map = add_log_options("hello", 4, "svc", 12, params, 0);
    TAQStrBuffer buf(256);
    ASSERT_TRUE(JSONGenerator::convert(buf, map, 0));
    // After detach() the caller owns the text and frees it with delete[].
    char* text = buf.detach();
    EXPECT_STREQ(text, "{\"-add\" : \"hello\",\n\"-sev\" : 4,\n\"-msgid\" : 12,\n\"-zeb\" : \"svc\",\n"
                       "\"-parameters\" : [\"p1\"]}");
    delete[] text;
    delete map;

    // A null service name and a null list leave their keys out of the JSON, while severity 0 and
    // message number 0 are still written.
    NVList* bare = add_log_options("m", 0, nullptr, 0, nullptr, 0);
    TAQStrBuffer buf2(64);
    ASSERT_TRUE(JSONGenerator::convert(buf2, bare, 0));
    char* t2 = buf2.detach();
    EXPECT_STREQ(t2, "{\"-add\" : \"m\",\n\"-sev\" : 0,\n\"-msgid\" : 0}");
    delete[] t2;
    delete bare;
}

}  // namespace
