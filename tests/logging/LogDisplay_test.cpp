/*
 * Follows messages from the log call to what a reader sees: lines on a console, text from the
 * message catalogue, and records in the log data file. The environment sets directories, catalogue
 * and language before the log starts. Console tests write through ConsoleLog, which puts a scratch
 * file in place of stdout for the length of a call; file tests open a Log by name and read its
 * files from the shared directory. Language, data directory and the platform log pointer are
 * global to the process, so code that changes one sets it back for later tests.
 */
#include "LdfWriter.h"
#include "Log.h"
#include "LogTestEnv.h"
#include "MsgStruct.h"
#include "PlatformLog.h"
#include "TestSupport.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <regex>
#include <string>
#include <vector>

// Passes the call on unchanged. The buffer must already hold a terminated string, since the
// arguments are appended to it.
void log_mk_msg_buffer_for_test(Log* log, char* buf, s32 size, const char* const* args)
{
    log->_mk_msg_buffer(buf, size, args);
}

// Unlike the function above, this one starts the buffer anew, so earlier content does not matter.
void log_mk_badID_msg_for_test(Log* log, const char* umi, char* buf, s32 size, const char* const* args)
{
    log->_mk_badID_msg(umi, buf, size, args);
}

namespace {

// prepare() runs before Log::init, so the log starts with these settings. ZEB_ENABLE_LDF is
// removed because the tests below count on data files being written without it, whatever the
// caller's environment says.
class DisplayEnv : public LogTestEnv {
public:
    DisplayEnv() : LogTestEnv("logdisp") {}
    void prepare(const std::string& path) override
    {
        setenv("ZEB_LOG", path.c_str(), 1);
        setenv("ZEB_LDF", path.c_str(), 1);
        setenv("ZEB_MESSAGES_DIR", LOG_TEST_CATALOGUES, 1);
        setenv("TAQI18N_LANG", "en", 1);
        unsetenv("ZEB_ENABLE_LDF");
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DisplayEnv);

// A console log on a scratch file standing in for standard output.
class ConsoleLog {
public:
    // Must be created inside a test, since the scratch directory exists only once the environment
    // is set up. The language matters during open only, so it goes back to "en" straight after and
    // the next ConsoleLog is not affected.
    explicit ConsoleLog(const char* name, const char* lang = nullptr) : path_(DisplayEnv::dir->file(name))
    {
        fp_ = fopen(path_.c_str(), "w+");
        if (lang)
            setenv("TAQI18N_LANG", lang, 1);
        // The catalogue opens only for the console streams; swap the file in as stdout.
        saved_ = stdout;
        stdout = fp_;
        status_ = log_.open(name, fp_, 0x12);
        // Put back at once, so that the test framework prints to the real output again.
        stdout = saved_;
        setenv("TAQI18N_LANG", "en", 1);
    }
    ~ConsoleLog() { fclose(fp_); }
    Log& log() { return log_; }
    int status() const { return status_; }
    // Returns everything written since the constructor, not just the latest lines. The flush is
    // needed because the file is read by path, past the stream's buffer.
    std::string text()
    {
        fflush(fp_);
        return zebtest::readFile(path_);
    }
    // Runs fn with the scratch file as stdout so the log treats it as a console.
    template <class F>
    void asConsole(F fn)
    {
        stdout = fp_;
        fn();
        stdout = saved_;
    }

private:
    std::string path_;
    FILE* fp_;
    FILE* saved_;
    Log log_;
    int status_;
};

// The caller owns the returned list and deletes it; display_ldf_entry leaves it intact, as the
// tests show by using one list twice.
VList* args(std::initializer_list<const char*> a)
{
    VList* l = new VList;
    for (const char* s : a)
        l->append(const_cast<char*>(s), 1);
    return l;
}

TEST(Display, MissingMessageNamesItAndItsArguments)
{
    ConsoleLog c("disp1");
    ASSERT_EQ(c.status(), 0);
    VList* l = args({"a", "b"});
    // The message number is packed, with 25 in the upper 16 bits and 999 in the lower, and is
    // shown as 16-25-999.
    c.asConsole([&] { c.log().display_ldf_entry(SEV_ERR, 0, 1000, (25u << 16) | 999u, l, 0); });
    std::string out = c.text();
    // The search starts at the space before TAQ, so whatever precedes it on the line is not
    // checked.
    EXPECT_NE(out.find(" TAQ ERROR R-16-25-999 Could not find message R-16-25-999 : arg1 = a, arg2 = b\n"),
              std::string::npos)
        << out;
    delete l;
}

TEST(Display, CatalogueTextInBothForms)
{
    ConsoleLog c("disp2");
    VList* l = args({"x", "y"});
    c.asConsole([&] {
        c.log().display_ldf_entry(SEV_WARN, 3, 1234, (25u << 16) | 12u, l, 0);
        // The flag 0x08 selects the delimited form, which carries the finished text, the raw
        // numbers and then each argument by itself.
        c.log().display_ldf_entry(SEV_WARN, 3, 1234, (25u << 16) | 12u, l, 0x08);
    });
    std::string out = c.text();
    EXPECT_NE(out.find(" TAQ WARNING R-16-25-12 Pair x and y.\n"), std::string::npos) << out;
    // The packed number appears undivided here: 25 * 65536 + 12 = 1638412.
    std::string delim = "{@@@}2{@@}Pair x and y.{@@}3{@@}1234{@@}" + std::to_string((25 << 16) | 12) + "{@@}x{@@}y{@@@}\n";
    EXPECT_NE(out.find(delim), std::string::npos) << out;
    delete l;
}

TEST(Display, EnglishTextRecordAndBadSeverity)
{
    ConsoleLog c("disp3");
    VList* l = args({"T"});
    c.asConsole([&] {
        // With 0 in the lower half there is no catalogue text to fill in; the argument itself is
        // the message.
        c.log().display_ldf_entry(SEV_INFO, 0, 1000, 25u << 16, l, 0);
        c.log().display_ldf_entry(60, 0, 1000, 25u << 16, l, 0);
    });
    std::string out = c.text();
    // The severity 60 entry must print nothing. regex_match has to cover the whole output and "."
    // does not match a line end, so a second line would fail the test.
    EXPECT_TRUE(std::regex_match(out, std::regex(".* TAQ INFO R-16-25-0  T\n"))) << out;
    delete l;
}

TEST(Display, BufferSharesRoomEquallyWhenArgumentsAreLong)
{
    Log log;
    std::string big(1000, 'w');
    const char* six[6] = {big.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str()};
    char buf[4096];
    std::string head(30, 'h');
    snprintf(buf, sizeof buf, "%s", head.c_str());
    log_mk_msg_buffer_for_test(&log, buf, sizeof buf, six);
    std::string want = head;
    // After the 30-byte head and the final zero, 4065 bytes remain, or 677 for each of six
    // arguments. A space and "..." use 4 of them, which leaves 673 characters.
    for (int i = 0; i < 6; ++i)
        want += " " + std::string(673, 'w') + "...";
    EXPECT_EQ(std::string(buf), want);

    // A null pointer ends the arguments, and short ones are added uncut.
    const char* two[6] = {"a", "b", nullptr, nullptr, nullptr, nullptr};
    snprintf(buf, sizeof buf, "%s", "t");
    log_mk_msg_buffer_for_test(&log, buf, sizeof buf, two);
    EXPECT_STREQ(buf, "t a b");

    log_mk_badID_msg_for_test(&log, "R-16-1-2 ", buf, sizeof buf, six);
    std::string bad(buf);
    EXPECT_EQ(bad.rfind("Could not find message R-16-1-2 : arg1 = ", 0), 0u);
    EXPECT_LT(bad.size(), 4096u);
    // Long arguments are shortened here too, so the later ones still get a place in the message.
    EXPECT_NE(bad.find("..., arg2 = "), std::string::npos);
}

TEST(ConsoleCatalogue, LinesShowTranslatedTextsUpToSixArguments)
{
    ConsoleLog c("cons_de", "de");
    ASSERT_EQ(c.status(), 0);
    c.asConsole([&] {
        // The catalogue's German text replaces the one given in the call and takes over its
        // argument.
        c.log().write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 11086, Log::process_args("Far away message %s.", "m"));
        // Seven arguments are more than a catalogue text is filled with, so the line keeps the
        // text of the call. Only the severity word is translated.
        c.log().write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 20,
                          Log::process_args("Seven: %s %s %s %s %s %s %s", "1", "2", "3", "4", "5", "6", "7"));
        c.log().write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 777, Log::process_args("Only english"));
    });
    EXPECT_EQ(c.text(), "TAQ FEHLER R-16-25-11086 Ferne Meldung m.\n"
                        "TAQ FEHLER R-16-25-20 Seven: 1 2 3 4 5 6 7\n"
                        "TAQ FEHLER R-16-25-777 Only english\n");
    // Switches the open log itself; the environment variable is not consulted again.
    EXPECT_EQ(c.log().set_lang("en"), 0);
    c.asConsole([&] {
        c.log().write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 12, Log::process_args("Pair %s and %s.", "p", "q"));
    });
    EXPECT_NE(c.text().find("TAQ ERROR R-16-25-12 Pair p and q.\n"), std::string::npos);
    // A language that cannot be used is reported as 7.
    EXPECT_EQ(c.log().set_lang("zz"), 7);
}

TEST(FileLogData, RecordsFollowTheLines)
{
    Log log;
    ASSERT_EQ(log.open("withldf", nullptr, LOG_NO_EVENT), 0);
    EXPECT_EQ(log.ldf_writer(), nullptr);  // made with the file, at the first write
    // This record stores the argument "arg" and not the finished sentence, unlike the next one,
    // which has message number 0 and stores its text.
    log.write_app(SEV_ERR, "doit", "/x/y/src.cpp", 42, LOG_FREE_MSG | 0x100000, 25, 11086,
                  Log::process_args("Far away message %s.", "arg"));
    ASSERT_NE(log.ldf_writer(), nullptr);
    log.write_app(SEV_INFO, "doit", "/x/y/src.cpp", 43, LOG_FREE_MSG, 25, 0, Log::process_args("plain text"));
    log.write_dbg(DBG_TRACE, "doit", "/x/y/src.cpp", 44, LOG_FREE_MSG, 25, 0, Log::process_dbg_args("not recorded"));
    const ldf_header_t& h = log.ldf_writer()->header();
    // Three lines were written, but the debug line makes no record and raises no counter.
    EXPECT_EQ(h.total_msgs, 2);
    EXPECT_EQ(h.total_error, 1);
    EXPECT_EQ(h.total_info, 1);
    EXPECT_EQ(h.total_grp_msg, 1);
    EXPECT_EQ(h.total_taq_msg, 1);
    std::string data = zebtest::readFile(DisplayEnv::dir->path() + "/ldf/withldf_A.ldf");
    EXPECT_NE(data.find(std::string("src.cpp\xFF" "doit\xFF" "arg\xFF", 17)), std::string::npos);
    // The length 29 is 12 + 1 + 4 + 1 + 10 + 1: path, function and text, each with its separator.
    EXPECT_NE(data.find(std::string("/x/y/src.cpp\xFF" "doit\xFF" "plain text\xFF", 29)), std::string::npos);
}

TEST(FileLogData, UnopenableDataFileTurnsRecordsOff)
{
    zebtest::TempDir other("logblocked");
    ASSERT_TRUE(zebtest::writeFile(other.file("ldf"), "a file where the directory should be"));
    // Must stay in force until the first write, because the data file is made then and not by
    // open.
    setenv("ZEB_LDF", other.path().c_str(), 1);
    Log log;
    ASSERT_EQ(log.open("blocked", nullptr, LOG_NO_EVENT), 0);
    log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, Log::process_args("first"));
    setenv("ZEB_LDF", DisplayEnv::dir->path().c_str(), 1);
    EXPECT_EQ(log.ldf_writer(), nullptr);
    // One failure switches records off for this log, while its text lines go on as before.
    EXPECT_FALSE(log.ldf_enabled());
    log.write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, Log::process_args("still logged"));
    EXPECT_NE(zebtest::readFile(DisplayEnv::dir->path() + "/log/blocked_A.log").find("still logged"), std::string::npos);
}

// The platform layer's numbered lines keep each argument, as the log's own
// calls do: a catalogue text takes them, and so does the log data file,
// which holds a numbered record's arguments, not its text.
TEST(PlatformLines, KeepTheirArgumentsForTheCatalogueAndTheDataFile)
{
    // Platform lines go to whichever log this global points to. It is kept here and put back
    // before the local logs are destroyed.
    ILog* saved = _unified_log_function__;
    ConsoleLog c("plat_de", "de");
    ASSERT_EQ(c.status(), 0);
    _unified_log_function__ = &c.log();
    c.asConsole([&] { ZEB_PLAT_LOG(zebplat::SEV_ERR, 11086, "Far away message %s.", "p"); });
    EXPECT_EQ(c.text(), "TAQ FEHLER R-16-25-11086 Ferne Meldung p.\n");

    Log file;
    ASSERT_EQ(file.open("platldf", nullptr, LOG_NO_EVENT), 0);
    _unified_log_function__ = &file;
    ZEB_PLAT_LOG(zebplat::SEV_ERR, 11086, "Far away message %s.", "platarg");
    _unified_log_function__ = saved;
    // The log is still open at this point, so the record must have reached the disk with the write
    // itself.
    std::string data = zebtest::readFile(DisplayEnv::dir->path() + "/ldf/platldf_A.ldf");
    EXPECT_NE(data.find(std::string("platarg\xFF")), std::string::npos) << "no argument in the record";

    MsgStruct* m = zebplat::makeMessage(25, 11086, "Far away message %s.", "q");
    ASSERT_NE(m, nullptr);
    // The first argument is kept as an element of its own beside the formatted text, which is what
    // lets a catalogue text or a data record use it.
    MsgElem* arg = m->find(MSGID_ARGS);
    ASSERT_NE(arg, nullptr);
    EXPECT_STREQ(arg->getstr(), "q");
    delete m;
}

}  // namespace
