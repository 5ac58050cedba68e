// The daemon's log data file read back with zebmsg and the catalogue the
// build makes from the programs' own texts: every entry of a daemon run
// shows the text its log file line showed. Runs in ZebdSandbox's namespaces
// on the stand-in of the library's calls.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "ProgramTrees.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const std::string kLogFile = std::string(LOG_DIR) + "/log/zebd_A.log";

bool logShows(const std::string& text, int seconds = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (readFile(kLogFile).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// "R-16-25-<number> <text>" of each log file line that has a message number
// and a text on the line.
std::vector<std::string> numberedEntries(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(" R-16-");
        if (at == std::string::npos || line.compare(at, 9, " R-16-25-") != 0 || line.compare(at, 11, " R-16-25-0 ") == 0)
            continue;
        std::string entry = line.substr(at + 1);
        if (entry.find(' ') != std::string::npos && entry.back() != ' ')
            out.push_back(entry);
    }
    return out;
}

std::string linkOf(const std::string& path)
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The detached daemon is no child of the test: one left in this mount
// namespace (after a failed check) is ended here.
void endDetachedDaemons()
{
    char real[PATH_MAX];
    const std::string program = ::realpath(ZEBD_PROGRAM, real) ? real : ZEBD_PROGRAM;
    const std::string ns = linkOf("/proc/self/ns/mnt");
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (linkOf("/proc/" + pid + "/ns/mnt") == ns && linkOf("/proc/" + pid + "/exe") == program)
            ::kill(std::atoi(pid.c_str()), SIGKILL);
    }
    if (d)
        ::closedir(d);
}

class LogDataFile : public ::testing::Test {
protected:
    void TearDown() override { endDetachedDaemons(); }
};

TEST_F(LogDataFile, ZebmsgShowsTheTextOfEveryEntryOfADaemonRun)
{
    resetFiles();
    Daemon starter;
    ASSERT_TRUE(starter.start({}));
    EXPECT_EQ(0, starter.waitExit(30)) << "the starting process returns once the daemon has detached";
    ASSERT_TRUE(logShows("R-16-25-40117 Loaded configuration successfully.")) << readFile(kLogFile);
    HttpReply r = curlPost(R"({"OperationType" : "-state", "ObjectType" : "QuillonService", "CLIOperation" : 1})");
    EXPECT_EQ(200, r.status) << r.headers;
    std::string out;
    EXPECT_EQ(0, run({ZEBD_PROGRAM, "-stop"}, &out, 60, {{"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}})) << out;
    ASSERT_TRUE(logShows("R-16-25-30056 Quillon Services Daemon exited gracefully")) << readFile(kLogFile);

    // The English catalogue the build makes from the programs' texts.
    ASSERT_EQ(0, run({ZEBMSG_PROGRAM, "zebd_A"}, &out, 30, {{"ZEB_MESSAGES_DIR", zebtest::messageCatalogues()}}))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Could not find message")) << out;
    const std::vector<std::string> entries = numberedEntries(readFile(kLogFile));
    EXPECT_GE(entries.size(), 15u) << readFile(kLogFile);
    for (const std::string& entry : entries)
        EXPECT_NE(std::string::npos, out.find(entry)) << "the log file's line " << entry << "\nnot in\n" << out;
}

}  // namespace
