// Prompts on the controlling terminal, driven through a pseudo-terminal.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TAQTerminal.h"
#include "TestSupport.h"

namespace {

// Tests the prompt functions by playing the user at the other end of a pseudo-terminal.
// runOnTerminal forks a child that calls the function under test, waits for the prompt to appear,
// types the prepared input once and gathers the terminal output until the child ends. The child's
// own findings travel through a report file, so a Session keeps what was shown apart from what was
// returned. The last test does without a terminal and judges by exit code.
struct Session {
    std::string terminal;  // everything the child wrote to its terminal
    std::string result;    // what the child reported
    int status = -1;
};

// Runs body in a child whose controlling terminal is a new pseudo-terminal,
// types input once the child has written prompt, and collects the output.
Session runOnTerminal(const std::string& prompt, const std::string& input,
                      const std::function<std::string()>& body) {
    zebtest::TempDir dir;
    std::string report = dir.file("report");
    Session s;
    int master = -1;
    // The child gets the slave side as its standard streams and controlling terminal. The parent
    // keeps the master, where it reads the output and types.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string r = body();
        zebtest::writeFile(report, r);
        ::_exit(0);
    }
    bool typed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
        // Linux select overwrites the time-out with the time left, so it is set afresh on each
        // pass. The 50 ms limit lets the loop go on to check the child and the deadline when no
        // output comes.
        struct timeval tv = {0, 50000};
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(master, &rd);
        if (::select(master + 1, &rd, nullptr, nullptr, &tv) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.terminal.append(buf, (size_t)n);
        }
        // The prompt may arrive in pieces, so the search covers all output so far, not just the
        // last read.
        if (!typed && s.terminal.find(prompt) != std::string::npos) {
            (void)!::write(master, input.data(), input.size());
            typed = true;
        }
        if (::waitpid(pid, &s.status, WNOHANG) == pid) {
            // Drain what is left.
            while (::select(master + 1, &rd, nullptr, nullptr, &tv) > 0) {
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) break;
                s.terminal.append(buf, (size_t)n);
                // select rewrites the set on each call, so the master is put back in. The time-out
                // is not refilled, which on Linux bounds the total waiting of the drain.
                FD_SET(master, &rd);
            }
            break;
        }
    }
    ::close(master);
    s.result = zebtest::readFile(report);
    return s;
}

}  // namespace

TEST(Prompt, AnswerIsEchoedAndReturned) {
    Session s = runOnTerminal("Name? ", "alice\n", [] {
        char out[64];
        char err[128] = "";
        s32 rc = TAQGetUserInput("Name? ", err, sizeof err, "dflt", out, sizeof out);
        return std::to_string(rc) + ":" + out;
    });
    EXPECT_EQ("0:alice", s.result);
    // The body never prints the answer itself, so finding it in the output points to the
    // terminal's echo.
    EXPECT_NE(std::string::npos, s.terminal.find("alice")) << "echo stays on: " << s.terminal;
}

TEST(Prompt, EmptyLineTakesTheDefault) {
    Session s = runOnTerminal("Port? ", "\n", [] {
        char out[64];
        s32 rc = TAQGetUserInput("Port? ", nullptr, 0, "14149", out, sizeof out);
        return std::to_string(rc) + ":" + out;
    });
    // The lone newline counts as an empty answer, and the call also has to cope without an error
    // buffer.
    EXPECT_EQ("0:14149", s.result);
}

TEST(Prompt, PasswordIsNotEchoedAndTerminalIsRestored) {
    Session s = runOnTerminal("Password: ", "s3cret!\n", [] {
        // The seven characters of "s3cret!" and the terminator fill the eight bytes exactly, the
        // longest password that fits uncut.
        char pw[8];
        char err[128] = "";
        s32 e = 0;
        s32 rc = TAQGetPass("Password: ", pw, sizeof pw, err, sizeof err, &e);
        struct termios t;
        ::tcgetattr(0, &t);
        // The modes are read in the child right after the call, while its terminal still exists.
        // Both echo and line mode must be on again.
        bool echo = (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0;
        return std::to_string(rc) + ":" + pw + ":" + (echo ? "restored" : "left-modified");
    });
    EXPECT_EQ("0:s3cret!:restored", s.result);
    EXPECT_EQ(std::string::npos, s.terminal.find("s3cret")) << "the password was echoed: " << s.terminal;
}

TEST(Prompt, NoTerminal) {
    // setsid fails for a process group leader, which a freshly forked child is not. The fork also
    // keeps the test runner's own terminal untouched.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal any more
        char err[128] = "";
        s32 e = 0;
        char* pw = newgetpass("x", err, sizeof err, &e);
        // The message must quote the same error number that is stored in e, so the expected text
        // is built from e.
        bool ok = pw == nullptr && e != 0 &&
                  std::string(err) == "Could not get port id, errno = " + std::to_string(e) + "\n";
        char out[8];
        ok = ok && TAQGetUserInput("x", nullptr, 0, nullptr, out, sizeof out) != 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}
