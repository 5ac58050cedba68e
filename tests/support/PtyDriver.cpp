/*
 * Starts a program on the slave side of a pseudo-terminal and talks to it through the master.
 * Whatever readSome() receives is appended to one transcript, which the waiting methods search or
 * extend while they poll. start() comes first, and wait() reaps the child; the destructor kills
 * and reaps a child that is still held.
 */
#include "PtyDriver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace zebtest {

PtyProcess::~PtyProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtyProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* slaveName = ptsname(master_);
    if (!slaveName) return false;
    std::string slave = slaveName;
    // The arrays point into argv and env and are built before the fork, leaving the child no
    // allocation to do.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Only a session leader without a controlling terminal can take one, so this must precede
        // TIOCSCTTY.
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return true;
}

bool PtyProcess::readSome(int timeoutMs)
{
    struct pollfd p = {master_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;   // EIO once the program has closed the terminal
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
}

bool PtyProcess::waitFor(const std::string& text, int timeoutMs)
{
    // Time is counted in steps, not measured: a timeout of 200 allows four reads. The whole
    // transcript is searched, so text that arrived earlier matches at once.
    const int step = 50;
    for (int waited = 0; transcript_.find(text) == std::string::npos; waited += step) {
        if (waited >= timeoutMs) return false;
        readSome(step);
    }
    return true;
}

bool PtyProcess::waitForEchoOff(int timeoutMs)
{
    // The pair shares one termios: the master shows the program's setting.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        struct termios t;
        if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
        // Serves as the pause between checks and keeps the program's output drained.
        readSome(10);
    }
    return false;
}

void PtyProcess::send(const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(master_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

int PtyProcess::wait()
{
    // Bounded: a program that never ends fails the test instead of hanging it.
    for (int i = 0; i < 6000; ++i) {
        // Drained before each check, since a program blocked on a full terminal could not exit.
        while (readSome(0)) {
        }
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Output written just before the exit may still be in the terminal.
            while (readSome(50)) {
            }
            // Keeps the destructor from signalling a pid that may since belong to another process.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    // Reached after 6000 pauses of 10 ms, about a minute; pid_ stays set, so the destructor kills
    // the program.
    return -1;
}

}  // namespace zebtest
