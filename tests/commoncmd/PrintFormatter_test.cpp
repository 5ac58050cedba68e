// The formatter's tables, attribute lines, filler rows and messages, read
// back from a recording log.
#include <string>

#include "CommandLayer.h"
#include "HttpcEnv.h"
#include "ILog.h"
#include "LogTags.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "ZEBMsgStruct.h"

namespace {

// Collects the output log's text and the error log's lines.
class TextLog : public ILog {
public:
    std::string text;
    std::vector<std::string> pieces;  // each bare-text write
    // Runs parallel to sevs: lines[i] was written with severity sevs[i].
    std::vector<std::string> lines;
    std::vector<s32> sevs;
    s32 open(const char*, FILE*, s32, void (*)()) override { return 0; }
    s32 is_enabled(s32) override { return 0; }
    void get_all_set_dbg_tags(char*, s32) override {}
    void set_maxlen(s32) override {}
    void reset_debug_tags() override {}
    void enable_debug(const char*) override {}
    void init_eventlog(const char*) override {}
    void disable_debug(const char*) override {}
    void set_flush_debug(const char*) override {}
    void set_cache_enabled() override {}
    void set_cache_disabled() override {}
    void set_registry(void*) override {}
    void reset_cache() override {}
    VList* cache_vlistp() override { return nullptr; }
    const char* pathAp() override { return ""; }
    s32 set_lang(const char*) override { return 0; }
    void set_debug_flag(s32, s32) override {}
    void clear_debug_flag(s32, s32) override {}
    // Sorts writes by their flags: 0x809F marks bare text such as table rows, and anything else is
    // recorded as a message line with its severity.
    void write_app(s32 sev, const char*, const char*, s32, s32 flags, s32, s32, MsgStruct* msg) override
    {
        MsgElem* e = msg != nullptr ? msg->find(MSGID_TEXT) : nullptr;
        // Copied into a string first, because msg may be deleted below.
        std::string t = e != nullptr && e->getstr() != nullptr ? e->getstr() : "";
        if (flags == 0x809F) {
            text += t;
            pieces.push_back(t);
        } else {
            lines.push_back(t);
            sevs.push_back(sev);
        }
        // This bit hands msg over to the log, which then has to delete it. 0x809F contains the
        // bit, so bare text is released here as well.
        if (flags & 0x8000)
            delete msg;
    }
    void write_dbg(s32, const char*, const char*, s32, s32 flags, s32, s32, char* t) override
    {
        // The same bit passes ownership of the text, here an array.
        if (flags & 0x8000)
            delete[] t;
    }
    void write_log(time_t, s32, const char*, const char*, s32, s32, s32, s32, char*, MsgStruct*) override {}
    void display_ldf_entry(s32, s32, s32, u32, VList*, s32) override {}
};

// Points both global logs at recorders of its own, so a test can tell ordinary output from errors.
class FormatterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _unified_log_function__ = &out;
        _unified_logerr_function__ = &err;
    }
    void TearDown() override
    {
        // The recorders end with the fixture, so the global pointers must not outlive them.
        _unified_log_function__ = nullptr;
        _unified_logerr_function__ = nullptr;
        delete reply;
    }
    // Meant for one call per test: reply is overwritten without being released, and TearDown()
    // deletes only the last one.
    void load(const char* text)
    {
        ZEBMsgStruct m(const_cast<char*>(text), true);
        reply = msg_to_nvlist(&m);
        ASSERT_NE(nullptr, reply) << text;
    }
    TextLog out, err;
    NVList* reply = nullptr;
};

TEST_F(FormatterTest, TableColumnsAndWidths)
{
    // The name column is as wide as its longest value plus one blank: svc_long_name_1 has 15
    // characters, which gives 16. The other columns have short values and come out 12 wide. List
    // items are joined by two blanks, so "x  yy" takes 5 of the 12.
    load("{\"QuillonServices\":[{\"Name\":\"a\",\"State\":\"ONLINE\",\"L\":[\"x\",\"yy\"],\"N\":7},"
         "{\"Name\":\"svc_long_name_1\",\"State\":\"PARTIAL\",\"L\":[\"x\"],\"N\":-12}],"
         "\"ErrorMessages\":[{\"Severity\":0,\"Message\":\"done %d\",\"MessageId\":5,\"CategoryId\":25}]}");
    PrintFormatter pf(reply, "QuillonServices", "ErrorMessages", "Name");
    // Changes only the heading; the rows are still found by the key "Name".
    pf.set_name_column_header("NAME");
    pf.display_object(nullptr);
    std::string expected = std::string("NAME            State       L           N           \n") +
                           "a               ONLINE      x  yy       7           \n" +
                           "svc_long_name_1 PARTIAL     x           -12         \n";
    EXPECT_EQ(expected, out.text);
    ASSERT_EQ(1u, out.lines.size());
    EXPECT_EQ("done %d", out.lines[0]) << "a message text is never a format";
    // Severity 0 becomes a note in the output log, whereas the severity 1 in the next test becomes
    // a warning in the error log.
    EXPECT_EQ(SEV_NOTE, out.sevs[0]);
}

TEST_F(FormatterTest, MalformedRowsPrintNothingAndEmptyListsOnlyMessages)
{
    // The second row has Other where the first has State, so the rows share no set of columns.
    // Then neither the table nor the message is printed.
    load("{\"T\":[{\"Name\":\"a\",\"State\":\"x\"},{\"Name\":\"b\",\"Other\":\"y\"}],"
         "\"ErrorMessages\":[{\"Severity\":1,\"Message\":\"bad\",\"MessageId\":7,\"CategoryId\":25}]}");
    PrintFormatter pf(reply, "T", "ErrorMessages", "Name");
    pf.display_object(nullptr);
    EXPECT_EQ("", out.text);
    EXPECT_TRUE(err.lines.empty());
    // A key that is not in the reply counts as an empty list: no table, but the messages do
    // appear.
    pf.set_object_list_key("Missing");
    pf.display_object(nullptr);
    EXPECT_EQ("", out.text);
    ASSERT_EQ(1u, err.lines.size());
    EXPECT_EQ(SEV_WARN, err.sevs[0]);

    PrintFormatter none(nullptr, "T", "ErrorMessages", "Name");
    none.display_object(nullptr);
    none.display_attribute_values(false, "Attribute", "Value");
    none.print_errors();
    EXPECT_EQ("", out.text);
    EXPECT_EQ(1u, err.lines.size()) << "an absent reply prints nothing";
}

TEST_F(FormatterTest, AttributeLines)
{
    // Attributes are sorted without regard to case: alpha, AttributeName13, Zeta, though the reply
    // starts with Zeta. AttributeName13 has 15 characters and makes its column 16 wide. Each item
    // of a list or nested object is followed by two blanks, even the last, and a line with #
    // separates the objects.
    load("{\"S\":[{\"Name\":\"a\",\"Zeta\":1,\"alpha\":\"v\",\"AttributeName13\":[\"p\",2]},{\"Name\":\"bb\",\"X\":{"
         "\"k\":\"v\",\"n\":3}}]}");
    PrintFormatter pf(reply, "S", "ErrorMessages", "Name");
    pf.display_attribute_values(true, "Attribute", "Value");
    std::string expected = std::string("Name         Attribute       Value\n") +
                           "a            alpha           v\n" + "a            AttributeName13 p  2  \n" +
                           "a            Zeta            1\n" + "#\n" + "bb           X               k v  n 3  \n";
    EXPECT_EQ(expected, out.text);
}

TEST_F(FormatterTest, FillerRowsForListValues)
{
    // R1 has three values in G and R2 has one. The first value stands in the subtask's own row; g2
    // and g3 follow after all subtasks, in rows that repeat the task name and leave Id blank.
    load("{\"Tasks\":[{\"Name\":\"t\",\"Subtasks\":[{\"Id\":\"R1\",\"G\":[\"g1\",\"g2\",\"g3\"]},"
         "{\"Id\":\"R2\",\"G\":[\"h1\"]}]}]}");
    PrintFormatter pf(reply, "Tasks", "ErrorMessages", "Name");
    pf.add_filler_columns("Subtasks");
    pf.display_object("Subtasks");
    std::string expected = std::string("Name        Id          G           \n") +
                           "t           R1          g1          \n" + "t           R2          h1          \n" +
                           "t                       g2          \n" + "t                       g3          \n";
    EXPECT_EQ(expected, out.text);
}

TEST_F(FormatterTest, DumpAndSeparator)
{
    // Text goes out in pieces of at most 4095 characters, followed by a newline as a piece of its
    // own. 4095 characters fit in one piece, and 4096 give 4095 + 1.
    PrintFormatter::dump_message_str(std::string(4095, 'y').c_str());
    EXPECT_EQ((std::vector<std::string>{std::string(4095, 'y'), "\n"}), out.pieces);
    out.pieces.clear();
    out.text.clear();
    PrintFormatter::dump_message_str(std::string(4096, 'z').c_str());
    EXPECT_EQ((std::vector<std::string>{std::string(4095, 'z'), "z", "\n"}), out.pieces);
    out.text.clear();
    PrintFormatter::dump_message_str("");
    PrintFormatter::print_seperator();
    // The leading newline is all that the empty message wrote; the separator is 73 signs and a
    // newline.
    EXPECT_EQ("\n" + std::string(73, '#') + "\n", out.text);
}

}  // namespace
