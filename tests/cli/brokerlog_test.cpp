// setmaxlogfilesize, setmaxlogfiles, setloglevel and setbrokerlog run as
// processes on a profile of the real library; the logging and broker
// sections of its configuration are read back.
#include "RealProfileFixture.h"

namespace joqattest {
namespace {

const std::string kLogging = "Security\\Authentication\\Logging";
const std::string kHeaderRule = "----------------------\n";

// Tests start from kBrokerProfile. A test that needs another configuration calls profile() again
// in its body, as the one without a broker does.
class BrokerLogTest : public RealProfileTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be ready before profile() puts a configuration into it.
        RealProfileTest::SetUp();
        profile(kBrokerProfile);
    }
    // Builds the frame a finished command prints: an empty line, the title, two rules, an empty
    // line, the text with a tab after it, and one closing rule. The empty line that ends the
    // output is not included, so callers append "\n".
    std::string block(const std::string& title, const std::string& text) const
    {
        return "\n" + title + "\n" + kHeaderRule + kHeaderRule + "\n" + text + "\t\n" + kHeaderRule;
    }
};

TEST_F(BrokerLogTest, RejectedValuesSendNothingToTheLibrary)
{
    // Snapshot taken before the first refused command; the comparison after the loop covers all
    // rows at once.
    const std::string before = config();
    struct Row {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // Ends in two newlines, and each row using it adds a third.
    const std::string level = "ERROR R-18-7174 Invalid log level, valid values are 0|1|2|3|4\n\n";
    // Kept without a newline because the rows differ: level 7 expects the bare text on stderr,
    // while 12 and x expect a newline after it.
    const std::string usage = "Usage: joqat setloglevel -l <0-4> [-f <Log File Name>]";
    // Error messages are expected on stdout and usage on stderr. The last row holds a valid level
    // 2 followed by an unknown token, so it also shows that the valid part is not stored on its
    // own.
    const Row rows[] = {
        {{"setloglevel", "-l", "7"}, "\njoqat SetLogLevel " + level + "\n", usage, 2},
        {{"setloglevel", "-l", "12"}, "\njoqat SetLogLevel " + level + "\n", usage + "\n", 2},
        {{"setloglevel", "--loglevel", "x"}, "\njoqat SetLogLevel " + level + "\n", usage + "\n", 2},
        {{"setmaxlogfiles", "-n", "5x"},
         "\njoqat setmaxlogfiles ERROR R-18-7174 Invalid log number of files, valid is an int\n\n\n",
         "Usage: joqat setmaxlogfiles -n <Number of files(int)>\n", 2},
        {{"setbrokerlog", "-l", "5"}, "\njoqat SetBrokerLog " + level + "\n", "Usage: joqat setbrokerlog -l <0-4>", 2},
        {{"setbrokerlog"}, "\njoqat SetBrokerLog " + level + "\n", "Usage: joqat setbrokerlog -l <0-4>", 2},
        {{"setmaxlogfiles"}, "\n", "Usage: joqat setmaxlogfiles -n <Number of files(int)>\n", 255},
        {{"setloglevel", "-l", "2", "-x"}, "\n",
         "Unrecognized tokens found.\nUsage: joqat setloglevel -l <0-4> [-f <Log File Name>]\n", 2},
    };
    for (const Row& row : rows) {
        FullResult r = runFull(row.args);
        // The size check keeps the label from reading args[2] in rows that hold only the command
        // name.
        EXPECT_EQ(r.out, row.out) << row.args[0] << " " << (row.args.size() > 2 ? row.args[2] : "");
        EXPECT_EQ(r.err, row.err) << row.args[0];
        EXPECT_EQ(r.status, row.status) << row.args[0];
    }
    EXPECT_EQ(config(), before) << "nothing stored";
}

TEST_F(BrokerLogTest, AcceptedValuesAreStoredInTheLoggingSection)
{
    FullResult r = runFull({"setloglevel", "-l", "0"});
    EXPECT_EQ(r.out, block("Setloglevel", "Setloglevel Succeeded") + "\n");
    EXPECT_EQ(r.status, 0);
    // The whole section is compared, so a log file name written without -f would fail here.
    EXPECT_EQ(section(kLogging), "[" + kLogging + "]\n\"LogLevel\"=dword:00000000\n");

    r = runFull({"setloglevel", "-l", "2", "--filename", scratch() + "/joqat.log"});
    EXPECT_EQ(r.status, 0);
    // The number is stored by value, not as typed: 007 becomes "7".
    r = runFull({"setmaxlogfiles", "-n", "007"});
    EXPECT_EQ(r.out, "setmaxlogfiles succeeded! \t\n");
    EXPECT_EQ(r.status, 0);
    // Text without digits is accepted here and stored as "0", whereas setmaxlogfiles refuses 5x.
    r = runFull({"setmaxlogfilesize", "--size", "abc"});
    EXPECT_EQ(r.out, "setmaxlogfilesize succeeded! \t\n");
    EXPECT_EQ(r.status, 0);
    // Exact equality also fixes the order of the values and their types: LogLevel is a dword, the
    // two limits are strings. The earlier level 0 has been replaced by 2, not joined by a second
    // entry.
    EXPECT_EQ(section(kLogging), "[" + kLogging + "]\n\"LogLevel\"=dword:00000002\n\"LogFileName\"=\"" + scratch() +
                                     "/joqat.log\"\n\"MaxLogFiles\"=\"7\"\n\"MaxLogFileSize\"=\"0\"\n");
    r = runFull({"setmaxlogfilesize", "-s", "1048576"});
    EXPECT_TRUE(contains(section(kLogging), "\"MaxLogFileSize\"=\"1048576\"\n")) << section(kLogging);
}

TEST_F(BrokerLogTest, TheBrokerLevelIsStoredAsAMask)
{
    // A level n above 0 sets the single bit n-1: level 3 gives 1 << 2 = 4 and level 4 gives 1 << 3
    // = 8; level 0 clears the mask. Running 0 straight after 3 shows that the old bits are
    // replaced, not added to.
    const std::pair<const char*, const char*> levels[] = {
        {"3", "00000004"}, {"0", "00000000"}, {"1", "00000001"}, {"4", "00000008"}};
    for (const auto& [level, mask] : levels) {
        FullResult r = runFull({"setbrokerlog", "-l", level});
        EXPECT_EQ(r.out, block("SetBrokerLogLevel", "SetBrokerLog Succeeded.") + "\n") << level;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(section("Security\\Authentication\\Authentication Broker"),
                             std::string("\"DebugLevel\"=dword:") + mask + "\n"))
            << level << ": " << config();
    }
}

TEST_F(BrokerLogTest, AProfileWithoutABrokerIsNoBrokerConfiguration)
{
    // Takes the place of the broker profile from SetUp, leaving a configuration with just a client
    // section.
    profile("[Security\\Authentication\\Client]\n");
    FullResult r = runFull({"setbrokerlog", "-l", "3"});
    // Failure uses the same frame and title as success, so only the text and status 73 tell them
    // apart.
    EXPECT_EQ(r.out, block("SetBrokerLogLevel", "SetBrokerLog Failed : Not a Broker Configuration") + "\n");
    EXPECT_EQ(r.status, 73);
    EXPECT_FALSE(contains(config(), "DebugLevel"));
}

}  // namespace
}  // namespace joqattest
