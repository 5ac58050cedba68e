/*
 * Tests the background thread that writes log lines: order, completeness, and the state left
 * behind by a stop. Tests that start the writer do so in a forked child, which logs, stops the
 * writer and reports by exit code; the parent waits for it and then reads the files. The child is
 * gone by then, so only what reached the files counts. Most logs are opened without time stamps,
 * which lets whole lines be compared.
 */
#include "Log.h"
#include "LogTestEnv.h"
#include "MsgStruct.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Data files are off for this program; the one test that needs them turns them on in its own child
// process.
class WriterEnv : public LogTestEnv {
public:
    WriterEnv() : LogTestEnv("logwriter") {}
    void prepare(const std::string& path) override
    {
        setenv("ZEB_LOG", path.c_str(), 1);
        setenv("ZEB_ENABLE_LDF", "0", 1);
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WriterEnv);

std::string logFile(const std::string& name)
{
    return zebtest::readFile(WriterEnv::dir->path() + "/log/" + name + "_A.log");
}

// Keeps the order of the file, on which the sequence checks below depend, and drops the line ends.
std::vector<std::string> linesWith(const std::string& text, const std::string& marker)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l.find(marker) != std::string::npos)
            out.push_back(l);
    return out;
}

// Runs body in a child process (a writer thread can be started once per process).
int inChild(const std::function<int()>& body)
{
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, for example 134 for SIGABRT, so a
    // crash cannot pass as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs in the parent, where the writer is never started.
TEST(LogWriter, StopWithoutStartDoesNothing)
{
    Log::stop_logger();
    EXPECT_FALSE(Log::writer_running());
    EXPECT_TRUE(Log::run_thread());
}

TEST(LogWriter, BurstIsWrittenInOrderAndDrainedByStop)
{
    int rc = inChild([] {
        Log log;
        if (log.open("burst", nullptr, LOG_NO_TIME | LOG_NO_EVENT) != 0)
            return 10;
        // Debug lines must be enabled first, or half of the expected records would be missing.
        log.enable_debug("msg");
        Log::start_logger();
        if (!Log::writer_running())
            return 11;
        for (int i = 0; i < 10000; ++i) {
            // Alternating normal and debug lines shows that both kinds go through the writer in
            // one common order.
            if (i % 2 == 0)
                log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, Log::process_args("rec %d", i));
            else
                log.write_dbg(DBG_MSG, "fn", "f.c", 1, LOG_FREE_MSG | LOG_NO_SRC | LOG_NO_TIME, 25, 0,
                              Log::process_dbg_args("rec %d", i));
        }
        Log::stop_logger();
        // Stop must leave neither a running thread nor a wakeup that nobody will answer.
        if (Log::writer_running() || Log::wakeup_pending())
            return 12;
        // Synchronous again: the line is in the file at once.
        log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, Log::process_args("after stop"));
        return logFile("burst").find("after stop") != std::string::npos ? 0 : 13;
    });
    ASSERT_EQ(rc, 0);
    // The marker also leaves out the "after stop" line, so exactly the 10000 numbered ones remain.
    std::vector<std::string> lines = linesWith(logFile("burst"), "rec ");
    ASSERT_EQ(lines.size(), 10000u);
    for (int i = 0; i < 10000; ++i) {
        // For i = 3 the line is "TAQ DBG_MSG R-16-25-0 rec 3".
        std::string want = std::string(i % 2 == 0 ? "TAQ INFO R-16-25-1 " : "TAQ DBG_MSG R-16-25-0 ") + "rec " +
                           std::to_string(i);
        ASSERT_EQ(lines[static_cast<size_t>(i)], want);
    }
}

TEST(LogWriter, ProducersOnSeveralThreadsLoseNothing)
{
    int rc = inChild([] {
        Log log;
        if (log.open("threads", nullptr, LOG_NO_TIME | LOG_NO_EVENT) != 0)
            return 10;
        Log::start_logger();
        std::vector<std::thread> ts;
        // The thread number is captured by value, since the loop changes it while the threads run.
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&log, t] {
                for (int i = 0; i < 2000; ++i)
                    log.write_buf("fn", "f.c", 1, SEV_INFO, 0, 25, 1, "line", std::to_string(t).c_str());
            });
        for (auto& t : ts)
            t.join();
        // All producers have been joined, so every line was handed over before the stop begins.
        Log::stop_logger();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // Four threads with 2000 lines each. The order between threads is not fixed, so only the
    // number is checked.
    EXPECT_EQ(linesWith(logFile("threads"), "R-16-25-1 line").size(), 8000u);
}

// A thread that keeps logging while the writer is stopped must not write the
// log at the same time as the writer draining its queue (a collision drops
// lines and interleaves output).
TEST(LogWriter, LoggingDuringTheStopLosesNothing)
{
    int rc = inChild([] {
        Log log;
        if (log.open("duringstop", nullptr, LOG_NO_TIME | LOG_NO_EVENT) != 0)
            return 10;
        Log::start_logger();
        const int kLines = 60000;
        std::atomic<int> written{0};
        std::thread producer([&] {
            for (int i = 0; i < kLines; ++i) {
                log.write_app(SEV_INFO, "fn", "f.c", 1, LOG_FREE_MSG, 25, 1, Log::process_args("s %d", i));
                written.store(i + 1);
            }
        });
        // Waits until 20000 of the 60000 lines have been logged, so that the stop falls into the
        // middle of the stream.
        while (written.load() < kLines / 3)
            std::this_thread::yield();
        // Stopping before the join is the point of this test: the producer goes on during and
        // after the stop.
        Log::stop_logger();
        producer.join();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> lines = linesWith(logFile("duringstop"), "R-16-25-1 s ");
    ASSERT_EQ(lines.size(), 60000u);
    // Lines written directly after the stop must follow the queued ones, so the numbers have to
    // rise without a gap across the change.
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "TAQ INFO R-16-25-1 s " + std::to_string(i));
}

TEST(LogWriter, DataFileHeaderIsCurrentAfterStop)
{
    int rc = inChild([] {
        // Set in the child and before open, so the parent and the other tests keep data files
        // switched off.
        setenv("ZEB_ENABLE_LDF", "1", 1);
        setenv("ZEB_LDF", WriterEnv::dir->path().c_str(), 1);
        Log log;
        if (log.open("withdata", nullptr, LOG_NO_TIME | LOG_NO_EVENT) != 0)
            return 10;
        Log::start_logger();
        for (int i = 0; i < 5000; ++i)
            log.write_app(i % 2 ? SEV_WARN : SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 3, Log::process_args("d %d", i));
        Log::stop_logger();
        // Leaves without running the destructor of the log, so the header must already be correct
        // when stop_logger returns.
        _exit(0);
    });
    ASSERT_EQ(rc, 0);
    std::string data = zebtest::readFile(WriterEnv::dir->path() + "/ldf/withdata_A.ldf");
    ASSERT_GE(data.size(), 117u);
    // The cast to unsigned char prevents sign extension. The count 5000 is 0x1388, and its low
    // byte 0x88 would otherwise spoil the upper bytes.
    auto get32 = [&](size_t at) {
        return (u32(static_cast<unsigned char>(data[at])) << 24) | (u32(static_cast<unsigned char>(data[at + 1])) << 16) |
               (u32(static_cast<unsigned char>(data[at + 2])) << 8) | u32(static_cast<unsigned char>(data[at + 3]));
    };
    EXPECT_EQ(get32(57), 5000u);  // total_msgs
    // Even numbers are logged as ERROR and odd ones as WARNING, which makes 2500 of each.
    EXPECT_EQ(get32(65), 2500u);  // total_error
    EXPECT_EQ(get32(69), 2500u);  // total_warning
    EXPECT_EQ(get32(113), static_cast<u32>(data.size()));  // offset_end
    EXPECT_EQ(linesWith(logFile("withdata"), " d ").size(), 5000u);
}

TEST(LogWriter, AdminMessages)
{
    MsgStruct* noText = mk_ipm_msg(0);
    Log::admin_msg(SEV_ERR, "fn", "f.c", 1, 1, 2, noText);  // frees it; ASan would report a leak
    // Names are matched without regard to case. The value is 0x8000 plus 0x800 times the digit, so
    // 3 gives 0x9800 and 7 gives 0xB800.
    EXPECT_EQ(Log::verify_facility("log_local3"), 0x9800);
    EXPECT_EQ(Log::verify_facility("LOG_LOCAL0"), 0x8000);
    EXPECT_EQ(Log::verify_facility("LOG_LOCAL7"), 0xB800);
    // A facility outside the local ones is refused with -1, while an empty or null name counts as
    // not set and gives 0.
    EXPECT_EQ(Log::verify_facility("LOG_USER"), -1);
    EXPECT_EQ(Log::verify_facility(""), 0);
    EXPECT_EQ(Log::verify_facility(nullptr), 0);
    Log::set_adminlog_facility(0x9800);
    EXPECT_EQ(Log::get_adminlog_facility(), 0x9800);
    // The facility is shared by the whole process, so it is set back to 0.
    Log::set_adminlog_facility(0);
}

TEST(LogWriter, ProcessEndingRightAfterStopKeepsEveryLine)
{
    int rc = inChild([] {
        Log log;
        if (log.open("ending", nullptr, LOG_NO_TIME | LOG_NO_EVENT) != 0)
            return 10;
        Log::start_logger();
        for (int i = 0; i < 3000; ++i)
            log.write_app(SEV_NOTE, "fn", "f.c", 1, LOG_FREE_MSG, 25, 2, Log::process_args("end %d", i));
        Log::stop_logger();
        _exit(0);  // no destructors, no stdio flush at exit
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> lines = linesWith(logFile("ending"), "end ");
    // The stop must therefore push the lines all the way to the file, not just into a stream
    // buffer.
    ASSERT_EQ(lines.size(), 3000u);
    EXPECT_EQ(lines.back(), "TAQ NOTICE R-16-25-2 end 2999");
}

}  // namespace
