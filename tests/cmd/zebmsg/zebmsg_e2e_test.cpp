// zebmsg on the log data file that a zebd, run as a daemon in its sandbox,
// wrote: operator messages added with zeblog, read back with the filters,
// the tail (the reader's jumps) and the header counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "TestSupport.h"

using namespace zebdtest;
using clitest::Result;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const std::string kLogFile = std::string("/var/ZELKzeb/log/zebd_A.log");
const std::string kLock = std::string("/var/ZELKzeb/lock/.zebdlock");

// Polls until the text turns up or the wait runs out. The whole file is searched at each try, so
// text left there by an earlier run would count too. The lambda captures nothing, because it is
// passed as a plain function; the text reaches it through the void pointer and is only read, which
// makes the const_cast harmless.
bool logHas(const std::string& what)
{
    return clitest::eventually(
        [](void* w) { return zebtest::readFile(kLogFile).find(*static_cast<std::string*>(w)) != std::string::npos; },
        const_cast<std::string*>(&what), 20);
}

// The daemon that holds the instance lock (the one this test started).
pid_t lockHolder()
{
    // Gives -1 when the lock file cannot be opened, when the query fails or when nobody holds a
    // lock, so the caller has to check for a positive value before it sends a signal.
    int fd = ::open(kLock.c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    // The zeroed start and length mean the whole file. F_GETLK takes no lock: it asks whether this
    // write lock would collide with another one. If so, the kernel overwrites the struct with the
    // other lock and its owner's process id, otherwise it sets l_type to F_UNLCK.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    pid_t pid = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_pid : -1;
    ::close(fd);
    return pid;
}

// Entry lines without their time stamps (the wall clock): the first 25
// characters of each line that starts an entry.
std::string untimed(const std::string& listing)
{
    // "Thu Jan  1 00:01:00 1970 " is 25 characters long, so the text kept starts at "TAQ ". The
    // length is tested first because compare() throws when the start lies beyond the end of the
    // line. Lines without "TAQ " at that place, such as the source lines of -dbg, are kept whole.
    std::istringstream in(listing);
    std::string line, out;
    while (std::getline(in, line))
        out += (line.size() > 25 && line.compare(25, 4, "TAQ ") == 0 ? line.substr(25) : line) + "\n";
    return out;
}

// Splits without the newlines, and a newline at the very end adds no empty element. For a listing
// that prints one line per entry, the size is therefore the number of entries.
std::vector<std::string> linesOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// One daemon run serves the whole suite: it is started, given four messages and stopped before the
// first test. The tests only read the finished log data file, so they do not depend on their order
// and can compare listings with their time stamps.
class ZebmsgE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        resetFiles();
        std::string out;
        // Without -foreground the daemon detaches and logs to its files.
        ASSERT_EQ(0, run({ZEBD_PROGRAM}, &out)) << out;
        // The messages are sent only once this entry shows that the daemon has come up. It runs
        // detached, so the exit status of the start command alone does not say that.
        ASSERT_TRUE(logHas("R-16-25-40117")) << zebtest::readFile(kLogFile);
        struct Add {
            std::vector<std::string> args;
        } const adds[] = {
            {{"-add", "disk almost full", "-sev", "w", "-msgid", "4711"}},
            {{"-add", "db restarted", "-sev", "E", "-msgid", "4712", "-zeb", "shop"}},
            {{"-add", "all good", "-sev", "i"}},
            {{"-add", "power lost", "-sev", "c", "-msgid", "4713"}},
        };
        // Each zeblog ends before the next one starts, which gives the fixed order that the tests
        // rely on: 4711, 4712, the one without a number, 4713.
        for (const Add& a : adds) {
            Result r = clitest::runCommand(ZEBLOG_PROGRAM, a.args);
            ASSERT_EQ(0, r.status) << a.args[1] << r.out << r.err;
        }
        // 4713 is the last message sent, so the daemon is not stopped while messages are still on
        // their way.
        ASSERT_TRUE(logHas("R-16-25-4713")) << zebtest::readFile(kLogFile);
        // The stop client; should it fail, the lock names the daemon to end.
        int stopped = run({ZEBD_PROGRAM, "-stop"}, &out, 60, {{"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}});
        bool gone = logHas("R-16-25-30056");
        // The cleanup stands before the two assertions because a failed ASSERT leaves the function
        // at once and would leave the detached daemon running.
        if (stopped != 0 || !gone) {
            pid_t pid = lockHolder();
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
        ASSERT_EQ(0, stopped) << out;
        ASSERT_TRUE(gone) << zebtest::readFile(kLogFile);
    }
    Result zebmsg(const std::vector<std::string>& args) { return clitest::runCommand(ZEBMSG_PROGRAM, args); }
    // The unfiltered listing with its time stamps, which the tests use as the reference for
    // filtered and tailed ones.
    std::string whole()
    {
        Result r = zebmsg({"zebd_A"});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }
};

// Messages sent with a number of their own are listed with "Could not find message", and the
// operator's text does not appear. The one without a number has id 0 and shows its text, as in
// kInfo.
const std::string kWarning = "TAQ WARNING R-16-25-4711 Could not find message R-16-25-4711 : \n";
const std::string kError = "TAQ ERROR R-16-25-4712 Could not find message R-16-25-4712 : \n";
const std::string kInfo = "TAQ INFO R-16-25-0  all good\n";
const std::string kCritical = "TAQ CRITICAL R-16-25-4713 Could not find message R-16-25-4713 : \n";

TEST_F(ZebmsgE2eTest, WholeFileListAndHeader)
{
    Result r = zebmsg({"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("#Log data files\nzebd_A\n", r.out);

    std::string all = untimed(whole());
    // Searching for the four lines joined together also proves that no other entry stands between
    // them.
    size_t at = all.find(kWarning + kError + kInfo + kCritical);
    EXPECT_NE(std::string::npos, at) << "the operator's messages, in order: " << all;
    EXPECT_EQ(0u, all.find("TAQ INFO R-16-25-30042 ")) << "the banner first: " << all;
    // The stop entry must start exactly its own length before the end of the listing, so it is the
    // last line and nothing follows it.
    EXPECT_EQ(all.size() - std::string("TAQ NOTICE R-16-25-30056 Could not find message R-16-25-30056 : \n").size(),
              all.rfind("TAQ NOTICE R-16-25-30056 "))
        << "the stop last: " << all;
    // The same through -path and a name with its ending.
    r = zebmsg({"-path", "/var/ZELKzeb/ldf", "zebd_A.ldf"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(all, untimed(r.out));

    r = zebmsg({"-info", "zebd_A"});
    EXPECT_EQ(0, r.status) << r.err;
    // The plain listing prints one line per entry, so its line count must agree with the counts in
    // the file header. The same number is expected for the TAQ messages and for the total, since
    // the daemon's entries carry no other object tag.
    size_t entries = linesOf(all).size();
    EXPECT_EQ(0u, r.out.find("#Attribute             Value\nVersion                3.0\nSystem name            node1\n"
                             "Platform               LINUX\n"))
        << r.out;
    for (const std::string& count : {std::string("CRITICAL Messages      1\n"), std::string("ERROR Messages         1\n"),
                                     std::string("WARNING Messages       1\n"),
                                     "TAQ Messages           " + std::to_string(entries) + "\n",
                                     std::string("Group Messages         0\n"),
                                     "\nTotal Messages         " + std::to_string(entries) + "\n"})
        EXPECT_NE(std::string::npos, r.out.find(count)) << count << " in " << r.out;
}

TEST_F(ZebmsgE2eTest, Filters)
{
    const std::string none = "TAQ WARNING R-16-25-30524 No messages match your query\n";
    // Filters are combined with "and", so "-sev c" with "-msgid 4711" finds nothing. "-any" makes
    // it "or" and gives both entries in file order, the warning first. An empty result still ends
    // with status 0, and its warning goes to the error output.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } const cases[] = {
        {{"-sev", "w", "zebd_A"}, kWarning, ""},
        {{"-sev", "e", "zebd_A"}, kError, ""},
        {{"-sev", "c", "zebd_A"}, kCritical, ""},
        {{"-msgid", "4712", "zebd_A"}, kError, ""},
        {{"-category", "25", "-msgid", "4713", "zebd_A"}, kCritical, ""},
        {{"-category", "26", "zebd_A"}, "", none},
        {{"-sev", "c", "-msgid", "4711", "zebd_A"}, "", none},
        {{"-any", "-sev", "c", "-msgid", "4711", "zebd_A"}, kWarning + kCritical, ""},
        {{"-otype", "grp", "zebd_A"}, "", none},
        {{"-oname", "nosuch", "zebd_A"}, "", none},
    };
    for (const Case& c : cases) {
        Result r = zebmsg(c.args);
        EXPECT_EQ(0, r.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(c.out, untimed(r.out)) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(c.err, r.err) << c.args[0] << " " << c.args[1];
    }
    // The entries that name the service among their arguments.
    Result named = zebmsg({"-oname", "shop", "zebd_A"});
    EXPECT_EQ(0, named.status);
    EXPECT_EQ("TAQ INFO R-16-25-40615 Could not find message R-16-25-40615 : arg1 = shop\n"
              "TAQ INFO R-16-25-40618 Could not find message R-16-25-40618 : arg1 = shop\n"
              "TAQ INFO R-16-25-40616 Could not find message R-16-25-40616 : arg1 = east:web, arg2 = shop\n"
              "TAQ INFO R-16-25-40616 Could not find message R-16-25-40616 : arg1 = east:db, arg2 = shop\n"
              "TAQ INFO R-16-25-40616 Could not find message R-16-25-40616 : arg1 = west:app, arg2 = shop\n"
              "TAQ INFO R-16-25-40279 Could not find message R-16-25-40279 : arg1 = shop, arg2 = ControllerClusterList\n",
              untimed(named.out));
    // Every entry is the daemon's own (object tag TAQ).
    Result r = zebmsg({"-otype", "taq", "zebd_A"});
    // Compared with the time stamps left in, which works because both listings come from the same
    // finished file.
    EXPECT_EQ(whole(), r.out);
    // With the source: where the daemon logged the operator's message.
    r = zebmsg({"-dbg", "-sev", "w", "zebd_A"});
    EXPECT_EQ(0, r.status);
    std::vector<std::string> l = linesOf(untimed(r.out));
    // "-dbg" adds a second line to the entry. The size is asserted first because both elements are
    // read below.
    ASSERT_EQ(2u, l.size()) << r.out;
    EXPECT_EQ(kWarning, l[0] + "\n");
    // The check stops at the bracket, so the line number in the daemon's source may change without
    // breaking the test.
    EXPECT_EQ(0u, l[1].find("\tDaemonOperations.cpp:process_log_message[")) << l[1];
}

TEST_F(ZebmsgE2eTest, TailJumpsToTheLastEntries)
{
    std::vector<std::string> all = linesOf(whole());
    // Keeps the lengths 1, 3 and size - 1 apart, so that the tails below really start at different
    // places in the file.
    ASSERT_GT(all.size(), 6u);
    // Covers a single entry, a few, all but the first, exactly all, and more than there are.
    for (size_t k : {size_t(1), size_t(3), all.size() - 1, all.size(), all.size() + 5}) {
        Result r = zebmsg({"-tail", std::to_string(k), "zebd_A"});
        EXPECT_EQ(0, r.status) << k << r.err;
        std::string expected;
        // The comparison comes first because size - k would wrap around for a k above the size;
        // such a tail is expected to print the whole listing.
        for (size_t i = k >= all.size() ? 0 : all.size() - k; i < all.size(); ++i)
            expected += all[i] + "\n";
        EXPECT_EQ(expected, r.out) << k;
    }
    // The operator's messages, found from the end.
    Result r = zebmsg({"-tail", "3", "zebd_A"});
    // The critical message comes first among the last three entries, so two entries of the daemon
    // follow it, the last being its stop entry.
    EXPECT_EQ(kCritical, linesOf(untimed(r.out))[0] + "\n") << r.out;
    r = zebmsg({"-tail", "0", "zebd_A"});
    EXPECT_EQ(1, r.status);
    // Only the start of the error output is compared, so further text may follow the warning.
    EXPECT_EQ(0u, r.err.find("TAQ WARNING R-16-25-30529 Tail value must be an integer value greater than 0\n")) << r.err;
}

}  // namespace
