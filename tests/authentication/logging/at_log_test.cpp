// The trace log: line layout, levels, the formatter, the callback, rotation
// and attributes saved in a configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TextLines.h"
#include "at_log.h"
#include "at_memory.h"
#include "atconfig.h"

namespace {

using authbase_test::lines;

// Configures the trace log, sends messages through it and checks what arrives in a file, a
// callback or standard output. LOGINIT makes the context that the process shares, set_log_attribs
// changes its level, destination and limits, yublog_msg formats and delivers a message, and
// LOGFINI ends the context. Attributes and messages are refused once the context is gone, so that
// order matters. The fixture starts and ends a context around each test, which puts level,
// sequence and limits back to their defaults.
int setAttr(const char* name, int type, long num, const char* str = nullptr, atconfig_t* store = nullptr,
            at_log_callback_t cb = nullptr, int save = 0) {
    zelkat_log_attr_t a = {};
    a.name = const_cast<char*>(name);
    a.type = type;
    // Type 0 carries text and the other types a number, so a test can also send an attribute with
    // the wrong type, such as LogLevel as text.
    if (type == 0)
        a.value.str = const_cast<char*>(str);
    else
        a.value.num = num;
    return set_log_attribs(nullptr, store, &a, 1, cb, save);
}

class TraceLog : public ::testing::Test {
protected:
    zebtest::TempDir dir{"atlog"};
    std::string file = dir.file("trace.log");
    void SetUp() override { ASSERT_EQ(0, LOGINIT()); }
    void TearDown() override { LOGFINI(); }
    // Names the file while level 0 still keeps the log silent. A level without a file would send
    // lines to standard output.
    void useFile(int level) {
        ASSERT_EQ(0, setAttr("LogFileName", 0, 0, file.c_str()));
        ASSERT_EQ(0, setAttr("LogLevel", 1, level));
    }
};

TEST_F(TraceLog, LevelsHeaderAndLineLayout) {
    // A message dropped for its level returns 0, just like one that is written.
    EXPECT_EQ(0, yublog_msg(1, "off by default"));
    useFile(3);
    EXPECT_EQ(0, yublog_msg(4, "too detailed %d", 1));
    EXPECT_EQ(0, yublog_msg(1, "first %d", 1));
    EXPECT_EQ(0, yublog_msg(3, "second"));
    auto l = lines(zebtest::readFile(file));
    // Two header lines and two messages. The message sent at level 0 and the one of severity 4
    // under level 3 are missing.
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ("Local TimeStamp     :eID ,oID,sequenceNum,PID,TID,context,who,severity: message", l[0]);
    EXPECT_EQ(std::string(79, '-'), l[1]);
    // The first group is the hour on a 12-hour clock, so the fields start at m[2]: sequence,
    // process, thread, severity, message.
    std::regex line(R"(^[A-Z][a-z]{2} \d\d (0[1-9]|1[0-2]):\d\d:\d\d \d{4}:50826,18,(\d+),(\d+),(\d+),debug,YUB2,(\d): (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[2], m, line)) << l[2];
    // The two dropped messages used no sequence number, so the first written line has 0.
    EXPECT_EQ("0", m[2].str());
    EXPECT_EQ(std::to_string(getpid()), m[3].str());
    EXPECT_EQ(std::to_string(static_cast<unsigned>(pthread_self())), m[4].str());
    EXPECT_EQ("1", m[5].str());
    EXPECT_EQ("first 1", m[6].str());
    ASSERT_TRUE(std::regex_match(l[3], m, line)) << l[3];
    EXPECT_EQ("1", m[2].str());
    EXPECT_EQ("3", m[5].str());
    EXPECT_EQ("second", m[6].str());
}

// Global because the callback is a plain function pointer and cannot carry state of its own.
std::vector<std::string> g_messages;
int capture(at_log_cb_record_t* r) {
    g_messages.emplace_back(r->message, static_cast<size_t>(r->length));
    EXPECT_EQ(static_cast<int>(strlen(r->message)), r->length);
    EXPECT_GT(strlen(r->time), 10u);
    // An unusual value, so the tests can tell that yublog_msg hands back the callback's own
    // result.
    return 42;
}

TEST_F(TraceLog, FormatterCases) {
    useFile(4);
    ASSERT_EQ(0, setAttr("SetCallBack", 1, 0, nullptr, nullptr, capture));
    g_messages.clear();
    struct Case {
        std::string expected;
        int rc;
    };
    std::vector<Case> want;
    // The log call is evaluated as an argument, before run() is entered, so by then capture() has
    // stored the message. That keeps want and g_messages in the same order.
    auto run = [&](int rc, const std::string& expected) { want.push_back({expected, rc}); };
    run(yublog_msg(1, "%d and %s", 7, (char*)nullptr), "7 and <null>");
    // An empty string prints as <null>, the same as a null pointer.
    run(yublog_msg(1, "empty %s|", ""), "empty <null>|");
    // Neither %p nor %% prints anything or takes an argument, so the 5 goes to %d.
    run(yublog_msg(1, "a%pb%%c%d", 5), "abc5");
    // The whole process and thread prefix vanishes, brackets and bar included.
    run(yublog_msg(1, "(%P|%t) lock %s", "x"), " lock x");
    run(yublog_msg(1, "%c%u %x", 'Z', 4000000000u, 255u), "Z4000000000 ff");
    run(yublog_msg(1, "one\ntwo\n"), "onetwo");
    // Line breaks are removed from %s and %c arguments as well as from the format, so one message
    // stays one line.
    run(yublog_msg(1, "user <%s>%c", "eve\n[forged] line\n", '\n'), "user <eve[forged] line>");
    run(yublog_msg(1, "trailing %"), "trailing ");
    run(yublog_msg(1, "neg %d", -12), "neg -12");
    // The empty text makes the loop below skip this entry. Its result is compared after the loop.
    run(yublog_msg(1, "%5d|%ld", 3, 4L), "");
    for (auto& c : want) EXPECT_EQ(42, c.rc);
    ASSERT_EQ(want.size(), g_messages.size());
    for (size_t i = 0; i < want.size(); ++i)
        if (!want[i].expected.empty()) {
            EXPECT_EQ(want[i].expected, g_messages[i]);
        }
    // "%5" and "%l" print nothing; the "|" before the unsupported "%l" goes too.
    EXPECT_EQ("dd", g_messages.back());

    // Nineteen conversions still pass. With twenty the call returns 0x6002 and the callback is not
    // reached, so the count of messages stays the same.
    const char* nineteen = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
    EXPECT_EQ(42, yublog_msg(1, nineteen, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    EXPECT_EQ("1234567890123456789", g_messages.back());
    size_t before = g_messages.size();
    const char* twenty = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
    EXPECT_EQ(0x6002, yublog_msg(1, twenty, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0));
    EXPECT_EQ(before, g_messages.size());
    // With a callback nothing reaches the file and the sequence stands still.
    EXPECT_EQ("", zebtest::readFile(file));
    EXPECT_EQ(0, at_log_get_context()->sequence);
}

TEST_F(TraceLog, RotationCyclesThroughTheFiles) {
    useFile(1);
    ASSERT_EQ(0, setAttr("MaxLogFiles", 1, 3));
    ASSERT_EQ(0, setAttr("MaxLogFileSize", 2, 400));
    // The header (161 bytes) and one line of about 225 fit in a file; two lines do not.
    std::string pad(150, 'p');
    // A file with the header and one message is about 386 bytes, and a second message would pass
    // 400. So the file of msg0 becomes .1, that of msg1 .2 and that of msg2 .3. The file of msg3
    // then replaces .1, which loses msg0, and msg4 stays in the current file.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, yublog_msg(1, "msg%d %s", i, pad.c_str()));
    auto has = [&](const std::string& name, const std::string& what) {
        return zebtest::readFile(name).find(what) != std::string::npos;
    };
    // msg0 shares the first file with the header; msg1 forces a rotation, and so on.
    EXPECT_TRUE(has(file + ".1", "msg3 "));   // .1 reused for the fourth file
    EXPECT_TRUE(has(file + ".2", "msg1 "));
    EXPECT_TRUE(has(file + ".3", "msg2 "));
    EXPECT_TRUE(has(file, "msg4 "));
    struct stat st;
    // With a limit of 3 the suffixes run from 1 to 3, so neither .4 nor .0 may appear.
    EXPECT_NE(0, stat((file + ".4").c_str(), &st));
    EXPECT_NE(0, stat((file + ".0").c_str(), &st));
    EXPECT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TraceLog, AttributesAreSavedAndLoaded) {
    std::string conf = dir.file("local.conf");
    ASSERT_TRUE(zebtest::writeFile(conf, ""));
    atconfig_t store = {};
    at_string_t p = {nullptr, 0}, l = {nullptr, 0};
    at_strinit(&p, conf.c_str());
    at_strinit(&l, (conf + ".lock").c_str());
    ASSERT_EQ(0, atconfig_initialize(&store, &p, &l, 0));
    zelkat_log_attr_t attrs[4] = {};
    attrs[0].name = const_cast<char*>("LogFileName");
    attrs[0].type = 0;
    attrs[0].value.str = const_cast<char*>(file.c_str());
    attrs[1].name = const_cast<char*>("LogLevel");
    attrs[1].type = 1;
    // Above the highest level. It is cut to 4 in the caller's array, in the context and in the
    // saved file, all checked below.
    attrs[1].value.num = 9;
    attrs[2].name = const_cast<char*>("MaxLogFiles");
    attrs[2].type = 2;
    attrs[2].value.num = 7;
    attrs[3].name = const_cast<char*>("MaxLogFileSize");
    attrs[3].type = 1;
    attrs[3].value.num = 5000;
    // The last argument, 1, asks for the values to be saved in store as well as applied.
    ASSERT_EQ(0, set_log_attribs(nullptr, &store, attrs, 4, nullptr, 1));
    EXPECT_EQ(4, attrs[1].value.num);
    EXPECT_EQ(4, at_log_get_context()->level);
    // The saved form does not follow the type given: LogLevel and MaxLogFileSize both came as type
    // 1, but one is a dword and the other quoted text.
    EXPECT_EQ("[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Logging]\n"
              "\"LogFileName\"=\"" + file + "\"\n\"LogLevel\"=dword:00000004\n\"MaxLogFiles\"=\"7\"\n"
              "\"MaxLogFileSize\"=\"5000\"\n",
              zebtest::readFile(conf));

    // Loading takes the rotation limits from the section; bad values are ignored.
    LOGFINI();
    // A fresh context has the default limits, so 7 and 5000 can come from nowhere but the
    // configuration.
    ASSERT_EQ(0, LOGINIT());
    at_lctx_t* holder = nullptr;
    at_lctx_t* ctx = nullptr;
    ASSERT_EQ(0, load_log_attribs(&holder, &store, &ctx));
    EXPECT_EQ(ctx, holder);
    EXPECT_EQ(7, ctx->MaxLogFiles);
    EXPECT_EQ(5000, ctx->MaxLogFileSize);
    EXPECT_EQ(0, at_log_init_completed(&holder));   // level still 0
    ASSERT_TRUE(zebtest::writeFile(conf, "[Security\\Authentication\\Logging]\n\"MaxLogFiles\"=\"-2\"\n"
                                         "\"MaxLogFileSize\"=dword:00000010\n"));
    LOGFINI();
    ASSERT_EQ(0, LOGINIT());
    ASSERT_EQ(0, load_log_attribs(nullptr, &store, &ctx));
    // Neither -2 nor the dword 0x10 is taken, so the defaults stay: 5 files of 1048576 bytes.
    EXPECT_EQ(5, ctx->MaxLogFiles);
    EXPECT_EQ(1048576, ctx->MaxLogFileSize);

    // A negative level is refused, while one that is too high was cut to 4 above.
    EXPECT_EQ(0x6002, setAttr("LogLevel", 1, -1));
    EXPECT_EQ(0x6002, setAttr("LogLevel", 0, 0, "3"));
    EXPECT_EQ(0x6002, setAttr("MaxLogFiles", 1, 0));
    EXPECT_EQ(1, get_set_log_attrib(nullptr, 0, 1, 0, "LogLevel", nullptr, nullptr));
    int v = 1;
    EXPECT_EQ(0x6016, get_set_log_attrib(&store, 1, 2, 0, "x", &v, nullptr));   // broker section never made
    atconfig_finalize(&store);
    at_strfini(&p);
    at_strfini(&l);
}

TEST_F(TraceLog, StandardOutputWithoutFile) {
    zebtest::TempDir out("atlogout");
    std::string capturePath = out.file("stdout");
    fflush(stdout);   // nothing of ours may ride along in the child's buffer
    // Standard output is redirected in a child, so the test program keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        setAttr("LogLevel", 1, 2);
        // The text comes in as an argument, so its %d must appear as it stands and not be read as
        // a conversion.
        yublog_msg(2, "%s", "100%d done");
        // _exit does not flush stdio buffers, so the lines have to be out of the process before
        // this point.
        _exit(0);
    }
    int st = 0;
    // The child must have ended before its output is read.
    waitpid(pid, &st, 0);
    auto l = lines(zebtest::readFile(capturePath));
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ(0u, l[0].find("Local TimeStamp"));
    EXPECT_NE(std::string::npos, l[2].find(",debug,YUB2,2: 100%d done"));
}

TEST_F(TraceLog, ThreadsShareOneFile) {
    useFile(2);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 100; ++i) yublog_msg(2, "thread %d line %d", t, i);
        });
    for (auto& t : ts) t.join();
    auto l = lines(zebtest::readFile(file));
    // Two header lines plus 4 times 100 messages. A lost line or a second header would change the
    // count.
    EXPECT_EQ(402u, l.size());
    // Starts after the header. Lines mixed together by two threads could lack this text.
    for (size_t i = 2; i < l.size(); ++i) EXPECT_NE(std::string::npos, l[i].find(": thread ")) << l[i];
}

// Not part of the fixture, because it ends the context itself.
TEST(TraceLogLifecycle, NoContextAfterFini) {
    ASSERT_EQ(0, LOGINIT());
    ASSERT_EQ(0, LOGFINI());
    // Without a context, messages fail with 0x6001 but setting an attribute fails with 0x6003.
    EXPECT_EQ(0x6001, yublog_msg(1, "gone"));
    EXPECT_EQ(0x6001, zelkAtLogMessage(nullptr, 1, "gone"));
    EXPECT_EQ(0x6003, setAttr("LogLevel", 1, 1));
}

}  // namespace
