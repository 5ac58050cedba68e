/*
 * Runs the zebmsg program as a child process on log data files that the test writes itself, and
 * compares its exit status, output and error output with the expected texts. The fixture points
 * the environment at a temporary directory, writeFive() puts five known entries there and run()
 * starts the program. kLine holds the listing line of each entry, so an expected listing is put
 * together from entry numbers. The later tests change the directory or the bytes of the file
 * before the program reads them.
 */
#include "LdfWriter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    // Stays -1 when the child did not exit by itself, for example when a signal ended it.
    int status = -1;
    std::string out;
    std::string err;
};

// Expected in full on the error output, either alone when help is asked for or behind the warning
// when a command line is refused.
const char* const kUsage =
    "TAQ INFO R-16-25-30001 Usage:\n"
    "\tzebmsg -info [-path <path>] <LDF file>\n"
    "\tzebmsg -tail [<messages>] [-path <path>] <LDF file>\n"
    "\tzebmsg [-oname <object name>(s)] [-path <path>] <LDF file>\n"
    "\tzebmsg -list\n"
    "\tzebmsg [-help]\n";

std::string warn(int id, const std::string& text) { return "TAQ WARNING R-16-25-" + std::to_string(id) + " " + text + "\n"; }

// Each test gets a fresh directory, and files written under the name "engine" are found at
// base/ldf/engine_A.ldf.
class ZebmsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<zebtest::TempDir>("zebmsg");
        base = dir->path() + "/base";
        mkdir(base.c_str(), 0755);
        // Both variables are set in the test process before the writer is initialised, and the
        // child started by run() inherits them. "nodeA" comes back as the system name in the -info
        // output.
        setenv("ZEB_LDF", base.c_str(), 1);
        setenv("TAQONE_LOCAL_NAME", "nodeA", 1);
        LdfWriter::init("zebmsgtest");
    }
    void TearDown() override
    {
        LdfWriter::destroy();
        unsetenv("TAQONE_LOCAL_NAME");
    }

    // Five entries: ids 1..5 with severities C E W N I on tags TAQ CLU SYS GRP RES.
    void writeFive(const char* name = "engine", int32_t flags = 0)
    {
        LdfWriter w;
        ASSERT_EQ(w.open(name, flags), 0);
        // The arguments are severity, time in seconds, object tag, message id, source file, source
        // line, sequence number, function and then the message arguments. This first entry has
        // sequence number 0, which the sequence test expects as dashes.
        w.write(0, 0, 0, 1, "a.cpp", 11, 0, "fa", "critical one");
        // Severity 1, time 60 and id 2 are listed as "Thu Jan  1 00:01:00 1970 TAQ ERROR
        // R-16-0-2", with cluster and clu1 as arguments. With -dbg the source is shown as
        // "b.cpp:fb[12]".
        w.write(1, 60, 2, 2, "b.cpp", 12, 7, "fb", "cluster", "clu1");
        w.write(2, 120, 4, 3, "c.cpp", 13, 8, "fc", "system", "clu1:sys2");
        w.write(3, 180, 3, 4, "d.cpp", 14, 9, "fd", "group", "GRP1");
        w.write(4, 240, 6, 5, "e.cpp", 15, 10, "fe", "resource", "res1");
    }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Runs each case; label goes before the arguments in the failure texts.
    void check(const std::vector<Case>& cases, const std::string& label = "")
    {
        for (const Case& c : cases) {
            // The arguments are joined into the failure text, because the assertions sit in a
            // shared loop and their line alone would not tell which case failed.
            std::string shown = label;
            for (const std::string& a : c.args)
                shown += a + " ";
            Outcome r = run(c.args);
            EXPECT_EQ(r.status, c.status) << shown;
            EXPECT_EQ(r.out, c.out) << shown;
            EXPECT_EQ(r.err, c.err) << shown;
        }
    }

    // Starts the real program and waits for it to end. The output goes to files, which cannot fill
    // up and block the child the way an unread pipe could.
    Outcome run(const std::vector<std::string>& args)
    {
        Outcome r;
        std::string outPath = dir->file("out"), errPath = dir->file("err");
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC matters because runs within one test use the same two files; a shorter
            // output would otherwise keep the tail of the one before.
            int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            // Set in the child only, so that time 60 is printed as 00:01:00 with English day and
            // month names wherever the test runs.
            setenv("TZ", "UTC", 1);
            setenv("LC_ALL", "C", 1);
            // execv() takes pointers to non-const char but does not change the strings, and the
            // list must end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(ZEBMSG_PROGRAM)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZEBMSG_PROGRAM, argv.data());
            // Reached only if execv() failed. _exit() is used so that this copy of the test
            // process does not run the exit handlers or write out stdio buffers inherited from the
            // parent.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = zebtest::readFile(outPath);
        r.err = zebtest::readFile(errPath);
        return r;
    }

    std::unique_ptr<zebtest::TempDir> dir;
    std::string base;
};

// Indexed by message id, so the empty string at 0 keeps kLine[1] to kLine[5] in step with the ids
// written by writeFive().
const char* const kLine[] = {
    "",
    "Thu Jan  1 00:00:00 1970 TAQ CRITICAL R-16-0-1 Could not find message R-16-0-1 : arg1 = critical one\n",
    "Thu Jan  1 00:01:00 1970 TAQ ERROR R-16-0-2 Could not find message R-16-0-2 : arg1 = cluster, arg2 = clu1\n",
    "Thu Jan  1 00:02:00 1970 TAQ WARNING R-16-0-3 Could not find message R-16-0-3 : arg1 = system, arg2 = "
    "clu1:sys2\n",
    "Thu Jan  1 00:03:00 1970 TAQ NOTICE R-16-0-4 Could not find message R-16-0-4 : arg1 = group, arg2 = GRP1\n",
    "Thu Jan  1 00:04:00 1970 TAQ INFO R-16-0-5 Could not find message R-16-0-5 : arg1 = resource, arg2 = res1\n",
};

// Joins the lines in the order given, which has to be file order to match a listing: lines({4, 5})
// is what "-tail 2" prints.
std::string lines(std::initializer_list<int> ids)
{
    std::string s;
    for (int i : ids)
        s += kLine[i];
    return s;
}

const std::string kAll = lines({1, 2, 3, 4, 5});

TEST_F(ZebmsgTest, CommandLineTable)
{
    writeFive();
    // Given to -path, this directory leads to the same file as the default lookup. A name with a
    // directory in front, "/some/where/engine_A.ldf", also finds that file, although the directory
    // it names is not used.
    const std::string ldfdir = base + "/ldf";
    // Expected together with status 0: a query without a match is a successful run and prints no
    // usage.
    const std::string noMatch = warn(30524, "No messages match your query");
    // The last word is the file name, so "-oname engine_A" has no object name left and is refused.
    // In the same way "-tail 3" looks for a file called 3 and fails with 7, while "-tail engine_A"
    // runs without a count.
    const std::string badCount = warn(30530, "Invalid number of arguments") + kUsage;
    // Object names are compared without regard to case, as "grp1" finds GRP1, and "sys2" matches
    // the second part of clu1:sys2. Several names may be given and an entry needs to match one of
    // them. Options may be shortened, so "-ot" works as "-otype". A bad option placed before
    // "-help" is still refused with status 1.
    check({
        {{}, 0, "", kUsage},
        {{"engine_A", "-hel"}, 0, "", kUsage},
        {{"-bogus", "-help"}, 1, "", warn(30528, "Unknown option: -bogus") + kUsage},
        {{"-list"}, 0, "#Log data files\nengine_A\n", ""},
        {{"-list", "extra"}, 0, "#Log data files\nengine_A\n", ""},
        {{"engine_A"}, 0, kAll, ""},
        {{"/some/where/engine_A.ldf"}, 0, kAll, ""},
        {{"-path", ldfdir, "engine_A.ldf"}, 0, kAll, ""},
        {{"-tail", "2", "engine_A"}, 0, lines({4, 5}), ""},
        {{"-tail", "engine_A"}, 0, kAll, ""},
        {{"-tail", "9", "engine_A"}, 0, kAll, ""},
        {{"-tail", "0", "engine_A"}, 1, "", warn(30529, "Tail value must be an integer value greater than 0") + kUsage},
        {{"-tail", "x", "engine_A"}, 1, "", warn(30529, "Tail value must be an integer value greater than 0") + kUsage},
        {{"-tail", "3"}, 7, "", warn(30523, "Unable to open file '3'. The file may be corrupted or does not exist.")},
        {{"-tail", "2", "-path", ldfdir, "-lang", "en", "engine_A"}, 0, kAll, ""},
        {{"-info", "-path", ldfdir}, 1, "", badCount},
        {{"-oname", "engine_A"}, 1, "", badCount},
        {{"-sev", "e", "engine_A"}, 0, lines({2}), ""},
        {{"-sev", "we", "engine_A"}, 1, "", warn(30534, "Incorrect message severity specified") + kUsage},
        {{"-ot", "grp", "engine_A"}, 0, lines({4}), ""},
        {{"-otype", "bogus", "engine_A"}, 1, "", warn(30535, "Incorrect object type specified") + kUsage},
        {{"-otype", "taq", "-oname", "x", "engine_A"}, 1, "",
         warn(30532, "TAQ object tag does not have an object name") + kUsage},
        {{"-msgid", "3", "engine_A"}, 0, lines({3}), ""},
        {{"-category", "0", "-msgid", "4", "engine_A"}, 0, lines({4}), ""},
        {{"-category", "7", "engine_A"}, 0, "", noMatch},
        {{"-oname", "grp1", "engine_A"}, 0, lines({4}), ""},
        {{"-oname", "sys2", "res1", "engine_A"}, 0, lines({3, 5}), ""},
        {{"-sev", "c", "-msgid", "5", "engine_A"}, 0, "", noMatch},
        {{"-any", "-sev", "c", "-msgid", "5", "engine_A"}, 0, lines({1, 5}), ""},
        {{"-dbg", "-sev", "n", "engine_A"}, 0, lines({4}) + "\td.cpp:fd[14]\n", ""},
        {{"missing"}, 7, "", warn(30523, "Unable to open file 'missing'. The file may be corrupted or does not exist.")},
        {{"-path", "/nonexistent", "x"}, 7, "",
         warn(30523, "Unable to open file '/nonexistent/x.ldf'. The file may be corrupted or does not exist.")},
        {{"caf\xc3\xa9"}, 1, "", warn(30527, "Please enter valid English arguments") + kUsage},
    });
}

TEST_F(ZebmsgTest, ArgumentLimit)
{
    // 1025 arguments besides the program name, one more than the limit that the message states.
    std::vector<std::string> args(1025, "x");
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warn(30526, "Argument count limit (1024) exceeded") + kUsage);
}

TEST_F(ZebmsgTest, Info)
{
    writeFive();
    Outcome r = run({"-info", "engine_A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The two dates change with each run, so the text before the create date and the text from the
    // counts on are compared exactly, and in between only the label of the modify time is looked
    // for.
    size_t create = r.out.find("Create Date            ");
    size_t counts = r.out.find("\n\nCRITICAL");
    ASSERT_NE(create, std::string::npos);
    ASSERT_NE(counts, std::string::npos);
    EXPECT_EQ(r.out.substr(0, create),
              "#Attribute             Value\nVersion                3.0\nSystem name            nodeA\n"
              "Platform               LINUX\n");
    EXPECT_NE(r.out.find("\nLast Modify Time       "), std::string::npos);
    // The 2 skips the two newlines that were part of the search text. Each severity occurs once;
    // no entry carries the agent tag, so that count is 0 while the total is 5.
    EXPECT_EQ(r.out.substr(counts + 2),
              "CRITICAL Messages      1\nERROR Messages         1\nWARNING Messages       1\n"
              "NOTICE Messages        1\nINFO Messages          1\n\nTAQ Messages           1\n"
              "Cluster Messages       1\nSystem Messages        1\nGroup Messages         1\n"
              "Agent Messages         0\nResource Messages      1\n\nTotal Messages         5\n");
}

TEST_F(ZebmsgTest, TraceGoesToTheErrorOutput)
{
    writeFive();
    // With -trace the matching entry is dumped field by field to the error output and the normal
    // listing stays empty. Severity w picks the third entry, whose sequence number 8 is shown even
    // though the file was written with flags 0.
    Outcome r = run({"-trace", "-sev", "w", "engine_A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "TAQ INFO R-16-25-0 data size   = 27\nversion     = 0x1\nseverity    = WARNING\n"
              "timestamp   = Thu Jan  1 00:02:00 1970\nmessage ID  = 3\nobject type = 4\nseq number  = 8\n"
              "    arg 1   = system\n    arg 2   = clu1:sys2\n\n");
}

TEST_F(ZebmsgTest, SequenceNumbersOnlyWhenTheFileCarriesThem)
{
    // Flags 1 makes the listing start with a column of ten characters: sequence number 7 becomes
    // "0000000007", and 0 becomes ten dashes. The -dbg case in CommandLineTable uses a file
    // written with flags 0 and has no such column.
    writeFive("seqs", 1);
    Outcome r = run({"-dbg", "-sev", "c", "-any", "-msgid", "2", "seqs_A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("---------- ") + kLine[1] + "\ta.cpp:fa[11]\n" + "0000000007 " + kLine[2] +
                         "\tb.cpp:fb[12]\n");
}

TEST_F(ZebmsgTest, ListCases)
{
    // A directory that does not exist gives status 1 and no text on either output, unlike an
    // existing one without log files below.
    setenv("ZEB_LDF", (base + "/missing").c_str(), 1);
    Outcome r = run({"-list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    setenv("ZEB_LDF", base.c_str(), 1);
    // Made by hand because this test writes no log data file.
    mkdir((base + "/ldf").c_str(), 0755);
    // A directory with the right ending and a plain file with another ending must both be passed
    // over, which leaves nothing to list.
    mkdir((base + "/ldf/dir.ldf").c_str(), 0755);
    zebtest::writeFile(base + "/ldf/notes.txt", "x");
    r = run({"-list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warn(30521, "No log files available"));
}

TEST_F(ZebmsgTest, NewerVersion)
{
    writeFive();
    std::string path = base + "/ldf/engine_A.ldf";
    std::string b = zebtest::readFile(path);
    // The header of a fresh file reads as version 3.0, so this makes it 3.1, which the program
    // must refuse with status 10 and without printing an entry.
    b[11] = 1;  // minor version 1
    ASSERT_TRUE(zebtest::writeFile(path, b));
    Outcome r = run({"engine_A"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, warn(30522, "Unable to open file 'engine_A'. This file was generated by a newer version of the "
                                 "TAQ engine."));
}

// A walk that stops inside the file (an entry too long for its payload, of
// another version, or of size 0) has still opened the file: the entries
// before the damage are printed and the status is the open result, 0. Only a
// tail that cannot reach its first entry fails, with 7 and no message.
TEST_F(ZebmsgTest, WalkStoppedInsideTheFileStillSucceeds)
{
    const std::string noMatch = warn(30524, "No messages match your query");
    enum Damage { kOversized, kOtherVersion, kZeroSize };
    for (Damage damage : {kOversized, kOtherVersion, kZeroSize}) {
        std::string path = base + "/ldf/engine_A.ldf";
        // Each round starts from a newly written file and not from the one damaged in the round
        // before. In the first round there is nothing to remove, and the failed call does no harm.
        unlink(path.c_str());
        writeFive();
        std::string b = zebtest::readFile(path);
        // The walk starts here at the first entry, and the two steps below bring it to the third.
        size_t at = 117;  // the third entry
        for (int i = 0; i < 2; ++i) {
            // The size is stored in four bytes, highest first. The casts to uint8_t keep a byte of
            // 0x80 or more from being sign-extended where char is signed.
            uint32_t size = (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                            (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
            // An entry takes 23 bytes plus its data: one with 27 bytes of data, like the third, is
            // 50 bytes long.
            at += 23 + size;
        }
        if (damage == kOtherVersion) {
            // Only the version byte behind the size is changed, from 1 to 2, so the length still
            // leads to the fourth entry.
            b[at + 4] = 2;
        } else {
            b[at] = 0;
            b[at + 1] = 0;
            b[at + 2] = damage == kOversized ? 0x13 : 0;  // 4864 bytes: more than a payload holds
            b[at + 3] = 0;
        }
        ASSERT_TRUE(zebtest::writeFile(path, b));
        // The tail passes entries by their lengths only: a version it never reads.
        const bool tailReaches = damage == kOtherVersion;
        // A tail of 4 starts at the second entry, prints it and stops at the damaged third. A tail
        // of 2 has to get past the third to reach the fourth, which works only if its length is
        // intact. The search for id 5 stops before it gets there and reports no match.
        check({
                  {{"engine_A"}, 0, lines({1, 2}), ""},
                  {{"-trace", "-msgid", "5", "engine_A"}, 0, "", noMatch},
                  {{"-tail", "4", "engine_A"}, 0, lines({2}), ""},
                  {{"-tail", "2", "engine_A"}, tailReaches ? 0 : 7, tailReaches ? lines({4, 5}) : "", ""},
              },
              "damage " + std::to_string(damage) + ": ");
        EXPECT_EQ(zebtest::readFile(path), b) << "the file is left as it was";
    }
}

}  // namespace
