// Empty and null-text formats are among the inputs on purpose.
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

#include "LdfWriter.h"
#include "Log.h"
#include "LogArgs.h"
#include "LogTestEnv.h"
#include "MsgStruct.h"
#include "TestSupport.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// One process-wide set-up: log and data directories in a scratch area.
class LogEnv : public LogTestEnv {
public:
    LogEnv() : LogTestEnv("logtest") {}
    void prepare(const std::string& path) override
    {
        // Log files land in the log subdirectory of this base, which is where logPath looks for
        // them. The two tests of failing directories point ZEB_LOG elsewhere for a while and then
        // put this value back.
        setenv("ZEB_LOG", path.c_str(), 1);
        setenv("ZEB_LDF", path.c_str(), 1);
        setenv("ZEB_ENABLE_LDF", "0", 1);
        // Both variables are read when a Log is constructed. A value inherited from the shell
        // would enable extra debug tags or change the size at which a log rotates, so the tests
        // start with both unset.
        unsetenv("ZEB_DEBUG_LOG_TAGS");
        unsetenv("TAQ_LOG_MAXLEN");
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

// The generation is the letter A, B or C, with A as the file being written. A log opened with
// LOG_HIDDEN_NAME has a dot before its name, so its tests build the path by hand.
std::string logPath(const std::string& name, const char* gen)
{
    return LogEnv::dir->path() + "/log/" + name + "_" + gen + ".log";
}

// Lines after the file header (which ends with an empty line).
std::string body(const std::string& path)
{
    // The first "#" that is followed by an empty line closes the header, and adding 3 steps over
    // the "#" and its two newlines. Content without a header comes back whole, so an empty file
    // gives an empty body.
    std::string all = zebtest::readFile(path);
    size_t end = all.find("#\n\n");
    return end == std::string::npos ? all : all.substr(end + 3);
}

// The text goes in as the argument of "%s", so a percent sign in it stays literal. Tests hand the
// result straight to write_app and do not delete it afterwards.
MsgStruct* message(const char* text)
{
    return Log::process_args("%s", text);
}

TEST(LogUmi, PrintsOriginatorCategoryAndNumber)
{
    char buf[64];
    // Component 10000 is left out of the printed form, while 25 is shown. The result 7 is the
    // length of "R-16-5 " with its trailing space but without the terminator.
    EXPECT_EQ(Log::create_umi(buf, sizeof buf, 10000, 5), 7);
    EXPECT_STREQ(buf, "R-16-5 ");
    Log::create_umi(buf, sizeof buf, 25, 11086);
    EXPECT_STREQ(buf, "R-16-25-11086 ");
}

// A null name gives 2, success gives 0, and a name that another living Log holds gives 1. The
// refused second open leaves the first object registered under the name.
TEST(LogOpen, ResultCodes)
{
    Log a, b;
    EXPECT_EQ(a.open(nullptr, nullptr, 0), 2);
    ASSERT_EQ(a.open("codes", nullptr, 0), 0);
    EXPECT_EQ(b.open("codes", nullptr, 0), 1);
    EXPECT_EQ(Log::Log_obj("codes"), &a);
}

// The checks after the setenv use EXPECT, so a failure still reaches the line that restores
// ZEB_LOG for the tests that follow. A failed open must not leave the name registered either.
TEST(LogOpen, MissingBaseDirectoryGives5)
{
    setenv("ZEB_LOG", "/nonexistent-zeb-dir", 1);
    Log a;
    EXPECT_EQ(a.open("nobase", nullptr, 0), 5);
    EXPECT_EQ(Log::Log_obj("nobase"), nullptr);
    setenv("ZEB_LOG", LogEnv::dir->path().c_str(), 1);
}

TEST(LogOpen, UncreatableLogDirectoryGives7)
{
    zebtest::TempDir other("lognodir");
    // The base directory exists here, but a plain file already has the name of the log directory,
    // so that directory cannot be made. This tells result 7 from result 5, where the base itself
    // is missing. The ASSERT comes before the setenv, so its early return cannot leave ZEB_LOG
    // changed.
    ASSERT_TRUE(zebtest::writeFile(other.file("log"), "a file where the directory should be"));
    setenv("ZEB_LOG", other.path().c_str(), 1);
    Log a;
    EXPECT_EQ(a.open("nodir", nullptr, 0), 7);
    setenv("ZEB_LOG", LogEnv::dir->path().c_str(), 1);
}

TEST(LogOpen, HiddenNamesAndManualRotation)
{
    Log log;
    ASSERT_EQ(log.open("hidden", nullptr, LOG_HIDDEN_NAME | LOG_NO_EVENT), 0);
    EXPECT_EQ(std::string(log.pathAp()), LogEnv::dir->path() + "/log/.hidden_A.log");
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("one"));
    // Rotation by hand works far below the size limit: the file with "one" becomes generation B,
    // and the next write goes to a fresh A. The path reported by pathAp stays the same.
    log.rotate();
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("two"));
    std::string b = zebtest::readFile(LogEnv::dir->path() + "/log/.hidden_B.log");
    EXPECT_NE(b.find("one"), std::string::npos);
    EXPECT_EQ(b.find("two"), std::string::npos);
    EXPECT_NE(zebtest::readFile(log.pathAp()).find("two"), std::string::npos);
}

TEST(LogLine, SeverityOutsideTheRangeWritesNothing)
{
    Log log;
    ASSERT_EQ(log.open("range", nullptr, LOG_NO_TIME | LOG_NO_EVENT), 0);
    // Tag 15 is severity 20, so the last named tag, 52, falls on 57 and 58 is the first value
    // above the range. Both bad lines must vanish without stopping the valid line after them.
    log.write_app(58, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("too high"));
    log.write_app(-1, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("negative"));
    log.write_app(SEV_CRIT, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("kept"));
    EXPECT_EQ(body(logPath("range", "A")), "TAQ CRITICAL R-16-25-1 kept\n");
    // A severity without an application name gives an empty string, not a null pointer, so the
    // result can be printed directly.
    EXPECT_STREQ(log.get_sev(5), "");
    EXPECT_STREQ(log.get_sev(SEV_NOTE), "NOTICE");
}

TEST(LogLine, ErrorLineFormat)
{
    Log log;
    ASSERT_EQ(log.open("fmt", nullptr, LOG_NO_EVENT), 0);
    log.write_app(SEV_ERR, "fn", "/src/dir/file.cpp", 12, LOG_FREE_MSG, 25, 11086, message("x"));
    std::string b = body(logPath("fmt", "A"));
    // The pattern is anchored at both ends, so it also proves that the source position passed in
    // is absent. A line like this one needs LOG_SRC_ALWAYS to show it, as the display bits test
    // does.
    std::regex re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d TAQ ERROR R-16-25-11086 x\n$");
    EXPECT_TRUE(std::regex_match(b, re)) << "line was: [" << b << "]";
}

TEST(LogLine, DebugLineHasTagAndSourcePosition)
{
    Log log;
    ASSERT_EQ(log.open("dbg", nullptr, 0), 0);
    log.enable_debug("security");
    // The file is read back while the log is still open, so the tag is set to flush as well as
    // enabled.
    log.set_flush_debug("security");
    ASSERT_EQ(log.is_enabled(DBG_SECURITY), 1);
    // Debug text is a plain character buffer, not a MsgStruct as for write_app. The test passes it
    // on to write_dbg and does not free it.
    char* text = Log::process_dbg_args("value %d", 7);
    log.write_dbg(DBG_SECURITY, "probe", "/a/b/sec.cpp", 99, LOG_FREE_MSG, 25, 0, text);
    std::string b = body(logPath("dbg", "A"));
    std::regex re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d TAQ DBG_SECURITY R-16-25-0 value 7\n\tsec.cpp:probe\\[99\\]\n$");
    EXPECT_TRUE(std::regex_match(b, re)) << "line was: [" << b << "]";
}

TEST(LogLine, DisplayBitsTrimTheLine)
{
    Log log;
    // The log is opened without display bits, so what is trimmed comes from the flags given with
    // each single line.
    ASSERT_EQ(log.open("bits", nullptr, 0), 0);
    struct Case {
        s32 flags;
        const char* want;
    } cases[] = {
        {LOG_NO_TIME | LOG_NO_EVENT, "TAQ WARNING R-16-25-7 t\n"},
        {LOG_NO_TIME | LOG_NO_MNEMONIC | LOG_NO_EVENT, "WARNING R-16-25-7 t\n"},
        {LOG_NO_TIME | LOG_NO_SEVNAME | LOG_NO_UMI | LOG_NO_EVENT, "TAQ t\n"},
        {LOG_NO_TIME | LOG_NO_NEWLINE | LOG_NO_EVENT, "TAQ WARNING R-16-25-7 t"},
        {LOG_NO_TIME | LOG_SRC_ALWAYS | LOG_NO_EVENT, "TAQ WARNING R-16-25-7 t\n\tf.c:fn[3]\n"},
    };
    for (const Case& c : cases) {
        // The body is read before and after the write, and the part beyond the old size is the new
        // line alone. This matters after the LOG_NO_NEWLINE case, because the next line then
        // starts directly behind the "t" of the one before.
        std::string before = body(logPath("bits", "A"));
        log.write_app(SEV_WARN, "fn", "f.c", 3, c.flags | LOG_FREE_MSG, 25, 7, message("t"));
        EXPECT_EQ(body(logPath("bits", "A")).substr(before.size()), c.want) << "flags " << std::hex << c.flags;
    }
}

TEST(LogLine, MessageWithoutTextWritesNothing)
{
    Log log;
    ASSERT_EQ(log.open("notext", nullptr, LOG_NO_EVENT), 0);
    // A message made by mk_ipm_msg(0) has no text element until one is added. It must be dropped
    // completely, without an empty line, so exactly one newline is expected in the body below.
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, mk_ipm_msg(0));
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("kept"));
    std::string b = body(logPath("notext", "A"));
    EXPECT_NE(b.find("kept"), std::string::npos);
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
}

TEST(LogLine, LogMessageOfDebugLevelNeedsItsTag)
{
    Log log;
    ASSERT_EQ(log.open("lm", nullptr, LOG_NO_TIME), 0);
    // The record carries severity 20, which belongs to a debug tag. Going through write_app does
    // not get round the tag: the line is dropped until that tag is enabled.
    MsgStruct* m = mk_msg_log_add(nullptr, 0, 20, 0, 1000, 25, 0, "hidden");
    log.write_app(20, "fn", "f.c", 1, LOG_FREE_MSG, 25, 0, m);
    EXPECT_EQ(body(logPath("lm", "A")), "");
    log.enable_debug("DBG_16");  // tag 15 = severity 20
    log.set_flush_debug("DBG_16");
    m = mk_msg_log_add(nullptr, 0, 20, 0, 1000, 25, 0, "shown");
    log.write_app(20, "fn", "f.c", 1, LOG_FREE_MSG, 25, 0, m);
    EXPECT_EQ(body(logPath("lm", "A")), "TAQ DBG_16 R-16-25-0 shown\n");
}

TEST(LogLine, MessageNumbersDecideWhatIsRead)
{
    Log log;
    ASSERT_EQ(log.open("numbers", nullptr, LOG_NO_TIME | LOG_NO_EVENT), 0);
    MsgStruct* m = mk_ipm_msg(3332);
    m->add_elem(MSGID_TEXT, "from 3332", 0);
    // The number inside the message wins over the arguments of write_app. The component is in the
    // upper 16 bits and the number in the lower ones, so 7 and 8 pack to 458760 and print as
    // R-16-7-8, although 25 and 1 are passed.
    m->add_elem(MSGID_UMI, (7 << 16) | 8);
    log.write_app(SEV_NOTE, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, m);
    m = mk_ipm_msg(4000);  // not a number the log reads
    m->add_elem(MSGID_TEXT, "ignored", 0);
    log.write_app(SEV_NOTE, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, m);
    // A log record brings its own severity and number. It is written as WARNING with 25-5, not
    // with the SEV_INFO and 25-1 given in the call.
    m = mk_msg_log_add(nullptr, 0, SEV_WARN, OBJTAG_RES, 1000, 25, 5, "cached record");
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, m);
    EXPECT_EQ(body(logPath("numbers", "A")), "TAQ NOTICE R-16-7-8 from 3332\nTAQ WARNING R-16-25-5 cached record\n");
}

TEST(LogLine, VerifyModeDropsPlainLines)
{
    Log log;
    ASSERT_EQ(log.open("verify", nullptr, LOG_NO_TIME | LOG_NO_EVENT), 0);
    log.enable_debug("trace");
    log.set_flush_debug("trace");
    // Verify mode is static and so holds for the whole process, not just for this log. Plain
    // application lines are then dropped, lines with LOG_VERIFY pass, and debug lines with an
    // enabled tag are still written.
    Log::set_verify_mode(true);
    log.write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 5, message("dropped"));
    log.write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG | LOG_VERIFY, 25, 5, message("forced"));
    log.write_dbg(DBG_TRACE, "fn", "f.c", 1, LOG_FREE_MSG | LOG_NO_SRC, 25, 0, Log::process_dbg_args("dbg"));
    // Switched off before the results are checked, so that the tests that follow write normally
    // again.
    Log::set_verify_mode(false);
    std::string b = body(logPath("verify", "A"));
    EXPECT_EQ(b.find("dropped"), std::string::npos);
    EXPECT_NE(b.find("forced"), std::string::npos);
    EXPECT_NE(b.find("DBG_TRACE R-16-25-0 dbg"), std::string::npos);
}

// The header is read line by line because its order and padding are fixed: each label is filled up
// to 16 characters before its value.
TEST(LogFile, HeaderLines)
{
    Log log;
    ASSERT_EQ(log.open("hdr", nullptr, LOG_NO_EVENT), 0);
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("first"));
    std::string all = zebtest::readFile(logPath("hdr", "A"));
    std::istringstream in(all);
    std::string l;
    std::getline(in, l);
    EXPECT_EQ(l, "#");
    std::getline(in, l);
    EXPECT_EQ(l, "# Log Name:     hdr");
    std::getline(in, l);
    EXPECT_EQ(l.rfind("# System:       ", 0), 0u) << l;
    // The label alone is 16 characters long, so a longer line means that a system name really
    // follows it.
    EXPECT_GT(l.size(), 16u);
    std::getline(in, l);
    // The SysInfo line is optional. If it is there, it is skipped, so that the creation time is
    // the next line in both cases.
    if (l.rfind("# SysInfo:      ", 0) == 0)
        std::getline(in, l);
    EXPECT_TRUE(std::regex_match(l, std::regex("# Created:      \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "))) << l;
    std::getline(in, l);
    EXPECT_EQ(l, "#");
    std::getline(in, l);
    EXPECT_EQ(l, "");
    std::getline(in, l);
    EXPECT_NE(l.find("first"), std::string::npos);
    // The counter includes the header, not only the message lines. The rotation test relies on
    // this when it compares count() with maxlen().
    EXPECT_EQ(log.count(), static_cast<s32>(all.size()));
}

TEST(LogFile, MaxlenFromEnvironmentHasMinimum)
{
    // The variable takes effect in the constructor, so each value needs a new Log and none has to
    // be opened. 100 is raised to the minimum of 65536, 200000 is kept as it is, and without the
    // variable the limit is 33554432.
    setenv("TAQ_LOG_MAXLEN", "100", 1);
    Log small;
    EXPECT_EQ(small.maxlen(), 65536);
    setenv("TAQ_LOG_MAXLEN", "200000", 1);
    Log big;
    EXPECT_EQ(big.maxlen(), 200000);
    unsetenv("TAQ_LOG_MAXLEN");
    Log dflt;
    EXPECT_EQ(dflt.maxlen(), 33554432);
}

TEST(LogFile, RotatesAThroughC)
{
    Log log;
    ASSERT_EQ(log.open("rot", nullptr, LOG_NO_EVENT), 0);
    log.set_maxlen(100);  // raised to the minimum
    ASSERT_EQ(log.maxlen(), 65536);
    std::string line(200, 'a');
    // Writes lines of one repeated letter until the counter reaches the limit. The first write
    // stands outside the loop because the counter may still be at the limit from the fill before,
    // and then the loop would not run at all.
    auto fill = [&](char c) {
        line.assign(200, c);
        log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message(line.c_str()));
        while (log.count() < log.maxlen())
            log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message(line.c_str()));
    };
    fill('a');
    struct stat st;
    // Reaching the limit does not rotate by itself. The check is made at the next write, so no B
    // file exists yet.
    ASSERT_NE(stat(logPath("rot", "B").c_str(), &st), 0);
    fill('b');  // the first line of 'b' rotates A to B
    std::string a = zebtest::readFile(logPath("rot", "A"));
    std::string b = zebtest::readFile(logPath("rot", "B"));
    EXPECT_EQ(a.rfind("#\n# Log Name:     rot\n", 0), 0u);
    EXPECT_EQ(b.find(std::string(200, 'b')), std::string::npos);
    EXPECT_NE(b.find(std::string(200, 'a')), std::string::npos);
    EXPECT_GE(b.size(), 65536u);
    // One line is 240 bytes: 20 for the time, 9 for "TAQ INFO ", 10 for the number, 200 letters
    // and a newline. The last write starts at 65535 at most and so ends at 65775 at most, which is
    // below the bound of 65836.
    EXPECT_LT(b.size(), 65536u + 300u);
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("c"));  // A->B, B->C
    std::string c = zebtest::readFile(logPath("rot", "C"));
    EXPECT_NE(c.find(std::string(200, 'a')), std::string::npos);
    EXPECT_NE(zebtest::readFile(logPath("rot", "B")).find(std::string(200, 'b')), std::string::npos);
    EXPECT_EQ(body(logPath("rot", "A")).find(" c\n") != std::string::npos, true);
}

TEST(LogFile, MissingAFileIsCreatedAtFirstWriteAndShiftsB)
{
    // B and C exist before the log is opened, but A does not. Creating A at the first write shifts
    // the generations as a rotation would: the old B replaces C, and B no longer holds the old
    // text.
    zebtest::writeFile(logPath("shift", "B"), "old B\n");
    zebtest::writeFile(logPath("shift", "C"), "old C\n");
    Log log;
    ASSERT_EQ(log.open("shift", nullptr, LOG_NO_EVENT), 0);
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("new"));
    EXPECT_EQ(zebtest::readFile(logPath("shift", "C")), "old B\n");
    EXPECT_EQ(zebtest::readFile(logPath("shift", "B")), "");
    EXPECT_NE(body(logPath("shift", "A")).find("new"), std::string::npos);
}

TEST(LogFile, ReopenAppendsWithoutNewHeader)
{
    {
        // The inner scope destroys the first Log and so frees its name. If it were still alive,
        // the second open would return 1.
        Log log;
        ASSERT_EQ(log.open("reopen", nullptr, LOG_NO_EVENT), 0);
        log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("one"));
    }
    Log log;
    ASSERT_EQ(log.open("reopen", nullptr, LOG_NO_EVENT), 0);
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, message("two"));
    std::string all = zebtest::readFile(logPath("reopen", "A"));
    // The first and the last match are at the same place, so the second open added no further
    // header to the existing file.
    EXPECT_EQ(all.find("# Log Name"), all.rfind("# Log Name"));
    EXPECT_LT(all.find("one"), all.find("two"));
}

TEST(LogConsole, StreamLineHasNoTimeAndNoRotation)
{
    zebtest::TempDir d("logcon");
    FILE* f = fopen(d.file("out").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    {
        // The Log lives in an inner scope so that it is gone before its stream is closed. The
        // stream stays with the caller, who closes it here before the file is read back.
        Log log;
        ASSERT_EQ(log.open("console", f, 0x12), 0);
        EXPECT_EQ(log.pathAp(), nullptr);
        log.write_app(SEV_NOTE, "fn", "f.c", 1, LOG_FREE_MSG, 10000, 5, message("hello"));
    }
    fclose(f);
    EXPECT_EQ(zebtest::readFile(d.file("out")), "TAQ NOTICE R-16-5 hello\n");
}

TEST(LogTags, NameLookup)
{
    // Case does not matter and the DBG_ prefix may be left out, but an underscore inside the name
    // counts: NT_EVENT is found and NTEVENT is not. An unknown name and a null pointer both give
    // -1.
    for (const char* n : {"security", "SECURITY", "dbg_security", "DBG_Security"})
        EXPECT_EQ(Log::get_dbgtag_ndx(n), 41) << n;
    EXPECT_EQ(Log::get_dbgtag_ndx("NTEVENT"), -1);
    EXPECT_EQ(Log::get_dbgtag_ndx("NT_EVENT"), 36);
    EXPECT_EQ(Log::get_dbgtag_ndx(nullptr), -1);
    EXPECT_STREQ(Log::dbg_lev_name(52), "DBG_RES2");
    // 52 is the last tag with a name. Numbers outside the range give an empty string, so callers
    // can print the result without a null check.
    EXPECT_STREQ(Log::dbg_lev_name(53), "");
    EXPECT_STREQ(Log::app_sev_name(-1), "");
    EXPECT_EQ(Log::log_tag_to_sev("C"), 2);
    EXPECT_EQ(Log::log_tag_to_sev("z"), 4);
}

TEST(LogTags, EnvironmentListEnablesAndFlushes)
{
    setenv("ZEB_DEBUG_LOG_TAGS", "POLICY,res:dbg_ping bogus", 1);
    Log log;
    // The list has already been taken over by the constructor, so the variable can go before open
    // is called. Comma, colon and space all separate names, case and prefix are free, and the
    // unknown "bogus" is skipped.
    unsetenv("ZEB_DEBUG_LOG_TAGS");
    EXPECT_EQ(log.is_enabled(DBG_POLICY), 0);  // not open yet
    ASSERT_EQ(log.open("envtags", nullptr, 0), 0);
    char buf[256] = "";
    log.get_all_set_dbg_tags(buf, sizeof buf);
    EXPECT_STREQ(buf, "DBG_POLICY DBG_RES DBG_PING ");
    // Clearing the flush setting leaves the tag itself enabled, so DBG_POLICY stays in the list
    // below, while disabling "res" removes DBG_RES.
    log.clear_flush_debug("policy");
    log.disable_debug("res");
    buf[0] = '\0';
    log.get_all_set_dbg_tags(buf, sizeof buf);
    EXPECT_STREQ(buf, "DBG_POLICY DBG_PING ");
    EXPECT_EQ(log.is_enabled(53), 0);
    log.reset_debug_tags();
    EXPECT_EQ(log.is_enabled(DBG_PING), 0);
}

TEST(LogTags, ObjectTags)
{
    EXPECT_EQ(TAQGetObjTag("grp"), OBJTAG_GRP);
    // An unknown name maps to OBJTAG_ERR, but an unknown number gives a null pointer from
    // TAQGetObjTagStr, unlike the empty strings of the debug tag names.
    EXPECT_EQ(TAQGetObjTag("XYZ"), OBJTAG_ERR);
    EXPECT_EQ(TAQGetObjTagStr(8), nullptr);
    EXPECT_STREQ(TAQGetObjTagStr(7), "QEM");
    EXPECT_EQ(TAQLogFlagToObjTag(0x300000), OBJTAG_RES);
    // The extra bit 0x80000 changes the result: 0x400000 alone is OBJTAG_AGT, and both together
    // are OBJTAG_SYS. No bits at all mean OBJTAG_TAQ.
    EXPECT_EQ(TAQLogFlagToObjTag(0x480000), OBJTAG_SYS);
    EXPECT_EQ(TAQLogFlagToObjTag(0x400000), OBJTAG_AGT);
    EXPECT_EQ(TAQLogFlagToObjTag(0), OBJTAG_TAQ);
}

TEST(LogCache, KeepsTheLast1024Lines)
{
    Log log;
    ASSERT_EQ(log.open("cache", nullptr, LOG_NO_EVENT), 0);
    log.set_cache_enabled();
    for (int i = 0; i < 1025; ++i) {
        MsgStruct* m = Log::process_args("line %d", i);
        log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 9, m);
    }
    VList* c = log.cache_vlistp();
    ASSERT_EQ(c->count(), 1024);
    MsgStruct* first = c->head()->getmsg();
    EXPECT_STREQ(first->find(MSGID_TEXT)->getstr(), "line 1");
    // Cached lines are kept as log records, not in the form in which they were passed. Component
    // 25 and number 9 are packed to 1638409, and the arguments are under MSGID_CACHE_ARGS.
    EXPECT_EQ(first->gethdr()->getMessage(), MSG_NUM_LOG);
    EXPECT_EQ(first->find(MSGID_UMI)->gets32(), (25 << 16) | 9);
    EXPECT_STREQ(first->find(MSGID_CACHE_ARGS)->getstr(), "1");
    log.set_cache_disabled();
    // Disabling the cache empties the list, but the list object remains, so the pointer fetched
    // earlier can still be used.
    EXPECT_EQ(c->count(), 0);
}

TEST(LogBuilders, ProcessArgsRendersEachArgument)
{
    // Each argument is kept as text in the form of its own conversion, so the width of "%5d" is
    // part of the entry "   42". "%%" takes no argument and adds no entry, which leaves four
    // entries for five conversions.
    MsgStruct* m = Log::process_args("%s|%5d|%x|%%|%c", "txt", 42, 255, 'q');
    EXPECT_STREQ(m->find(MSGID_TEXT)->getstr(), "txt|   42|ff|%|q");
    std::vector<std::string> args;
    for (MsgElem* e = m->find(MSGID_ARGS); e; e = e->next())
        args.push_back(e->getstr());
    EXPECT_EQ(args, (std::vector<std::string>{"txt", "   42", "ff", "q"}));
    // This message is not handed to a log, so the test has to delete it.
    delete m;

    m = Log::mk_log_msg_msgstruct(10000, 12, "n=%ld", 1234567890123L);
    // With component 10000 the number stands alone and is not packed. Packing would have given
    // 655360012 instead of 12.
    EXPECT_EQ(m->find(MSGID_UMI)->gets32(), 12);
    EXPECT_EQ(m->find(MSGID_ERRNO)->gets32(), -1);
    EXPECT_STREQ(m->find(MSGID_ARGS)->getstr(), "1234567890123");
    delete m;
}

// Star widths and long long sizes take their arguments like the formatter, so
// the conversions after them still get their own (a text conversion reading
// a number would crash).
TEST(LogBuilders, StarsAndLongLongKeepTheArgumentsInStep)
{
    struct Case {
        MsgStruct* m;
        std::vector<std::string> want;
    };
    const char* cut = "abcdef";
    // A width or precision given by a star takes an int from the list but gets no entry of its
    // own. A precision of -1 counts as none, so the whole "abcdef" appears. "%p" uses up its
    // pointer without leaving an entry, and "p" must still reach the conversion after it.
    Case cases[] = {
        {Log::process_args("%lld %s", 1LL << 40, "after"), {"1099511627776", "after"}},
        {Log::process_args("%llu|%zu|%s", ~0ULL, sizeof(int), "z"), {"18446744073709551615", "4", "z"}},
        {Log::process_args("[%*d] %s", 6, 42, "w"), {"    42", "w"}},
        {Log::process_args("[%-*d] %s", 4, 7, "l"), {"7   ", "l"}},
        {Log::process_args("[%.*s] %d", 3, cut, 5), {"abc", "5"}},
        {Log::process_args("[%.*s] %d", -1, cut, 6), {"abcdef", "6"}},
        {Log::process_args("%hhd %p %s", 65, static_cast<const void*>(cut), "p"), {"65", "p"}},
    };
    for (Case& c : cases) {
        std::vector<std::string> args;
        for (MsgElem* e = c.m->find(MSGID_ARGS); e; e = e->next())
            args.push_back(e->getstr());
        EXPECT_EQ(args, c.want) << c.m->find(MSGID_TEXT)->getstr();
        delete c.m;
    }
}

// The message as the formatter and the per-argument walk build it, byte by byte.
std::string referenceImage(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // vsnprintf uses up the list it is given. appendFormatArgs has to start again at the first
    // argument, so the formatter works on a copy.
    va_copy(copy, ap);
    // The buffer size sets the cut that the tested function must match: 4095 characters and the
    // terminator.
    char text[4096];
    vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    MsgStruct* m = mk_ipm_msg(0);
    m->add_elem(MSGID_TEXT, text, 0);
    zeblog::appendFormatArgs(fmt, ap, m);
    va_end(ap);
    std::string image(static_cast<size_t>(m->image_length()), '\0');
    m->copy_image(&image[0], m->image_length());
    delete m;
    return image;
}

// Takes over the message and deletes it, so a call of process_args can be nested directly in the
// table of cases.
std::string imageOf(MsgStruct* m)
{
    std::string image(static_cast<size_t>(m->image_length()), '\0');
    m->copy_image(&image[0], m->image_length());
    delete m;
    return image;
}

// Common formats are put together in one walk; the message must be the same
// as the formatter's, also where the walk hands over to it.
TEST(LogBuilders, ProcessArgsMatchesTheFormatter)
{
    std::string big(5000, 'b');
    // Chosen to reach the cut in the middle of the walk. 4090 letters and " and " fill all 4095
    // characters, so "tail" is lost from the text but kept as an argument. In the other case "%"
    // makes 4091, and only "1234" of 123456 still fits.
    std::string nearFull(4090, 'n');
    const char* none = nullptr;
    struct Case {
        std::string got;
        std::string want;
    };
    // Each format is given twice with the same arguments, once to the tested function and once to
    // the reference. A change to one half needs the same change in the other.
    Case cases[] = {
        {imageOf(Log::process_args("Service group %s is online on cluster %s after %d seconds.", "grp", "east", 42)),
         referenceImage("Service group %s is online on cluster %s after %d seconds.", "grp", "east", 42)},
        {imageOf(Log::process_args("no conversions at all")), referenceImage("no conversions at all")},
        {imageOf(Log::process_args("")), referenceImage("")},
        {imageOf(Log::process_args("%d %i %d|%u|%x|%X|%%|%s", INT_MIN, -1, 0, UINT_MAX, 0xbeefu, 0xbeefu, "")),
         referenceImage("%d %i %d|%u|%x|%X|%%|%s", INT_MIN, -1, 0, UINT_MAX, 0xbeefu, 0xbeefu, "")},
        {imageOf(Log::process_args("%ld %lu %lld %llu %lx %zu %zd", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX,
                                   0xabcdefUL, sizeof(long), static_cast<ssize_t>(-5))),
         referenceImage("%ld %lu %lld %llu %lx %zu %zd", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0xabcdefUL,
                        sizeof(long), static_cast<ssize_t>(-5))},
        // The text is cut at 4095 characters; the arguments are not.
        {imageOf(Log::process_args("%s and %s then %d", nearFull.c_str(), "tail", 7)),
         referenceImage("%s and %s then %d", nearFull.c_str(), "tail", 7)},
        {imageOf(Log::process_args("%s%%%d", nearFull.c_str(), 123456)),
         referenceImage("%s%%%d", nearFull.c_str(), 123456)},
        // Handed to the formatter: a long text argument, no text, widths, other conversions.
        {imageOf(Log::process_args("[%s] %d", big.c_str(), 1)), referenceImage("[%s] %d", big.c_str(), 1)},
        {imageOf(Log::process_args("[%s] %d", none, 2)), referenceImage("[%s] %d", none, 2)},
        {imageOf(Log::process_args("%5s|%-3d|%c|%.2f|%o", "ab", 4, 'z', 1.5, 8u)),
         referenceImage("%5s|%-3d|%c|%.2f|%o", "ab", 4, 'z', 1.5, 8u)},
        {imageOf(Log::process_args("%d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d", 1, "a", 2, "b", 3, "c", 4,
                                   "d", 5, "e", 6, "f", 7, "g", 8, "h", 9)),
         referenceImage("%d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d", 1, "a", 2, "b", 3, "c", 4, "d", 5,
                        "e", 6, "f", 7, "g", 8, "h", 9)},
        {imageOf(Log::process_args("%d then %s", 3, "x")), referenceImage("%d then %s", 3, "x")},
    };
    // The images are compared inside EXPECT_TRUE, so a failure prints the case number and not
    // kilobytes of binary data.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_TRUE(cases[i].got == cases[i].want) << "case " << i;
    // The walk really produced the pieces (not only agreed with a broken reference).
    MsgStruct* m = Log::process_args("%s=%d,%lx", "k", -12, 255UL);
    EXPECT_STREQ(m->find(MSGID_TEXT)->getstr(), "k=-12,ff");
    // The stored size includes the terminator: 8 characters and one zero byte.
    EXPECT_EQ(m->find(MSGID_TEXT)->getnwsize(), 9);
    std::vector<std::string> args;
    for (MsgElem* e = m->find(MSGID_ARGS); e; e = e->next())
        args.push_back(e->getstr());
    EXPECT_EQ(args, (std::vector<std::string>{"k", "-12", "ff"}));
    delete m;
}

TEST(LogBuffer, WriteBufCarriesArguments)
{
    Log log;
    ASSERT_EQ(log.open("wbuf", nullptr, LOG_NO_TIME | LOG_NO_EVENT), 0);
    log.set_cache_enabled();
    // The text is already complete, and "a" and "b" are passed only to be stored beside it. The
    // severity comes after the source line here, not first as in write_app.
    log.write_buf("fn", "f.c", 1, SEV_INFO, 0, 25, 3, "text a b", "a", "b");
    EXPECT_EQ(body(logPath("wbuf", "A")), "TAQ INFO R-16-25-3 text a b\n");
    MsgStruct* cached = log.cache_vlistp()->head()->getmsg();
    EXPECT_EQ(cached->getcount(MSGID_CACHE_ARGS), 2u);
}

}  // namespace
