// Runs a program on a pseudo-terminal of its own (its controlling terminal,
// standard input, output and error) so that tests can answer prompts that
// are read from /dev/tty with echo off.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zebtest {

class PtyProcess {
public:
    PtyProcess() = default;
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // argv[0] is the program path; env replaces the environment.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    // Reads until the transcript holds text; false after timeoutMs.
    bool waitFor(const std::string& text, int timeoutMs);
    // Reads until the program has switched the terminal's echo off (it may
    // discard what was typed before); false after timeoutMs.
    bool waitForEchoOff(int timeoutMs);
    void send(const std::string& text);
    // Reads to the end and returns the exit status (128 + signal when killed).
    int wait();
    const std::string& transcript() const { return transcript_; }
    pid_t pid() const { return pid_; }

private:
    bool readSome(int timeoutMs);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string transcript_;
};

}  // namespace zebtest
