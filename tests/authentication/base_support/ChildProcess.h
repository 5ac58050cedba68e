// Child processes of a test: run a function in a fork and learn how it ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace authbase_test {

// The child's exit status, or 128 + the signal that killed it; -1 when
// there is no such child to wait for.
inline int waitExit(pid_t pid)
{
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Starts fn in a forked child that exits with fn's result; the child's pid.
template <typename Fn>
pid_t forkChild(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

// Runs fn in a forked child and waits for it: waitExit of the child.
template <typename Fn>
int runInChild(Fn fn)
{
    return waitExit(forkChild(fn));
}

}  // namespace authbase_test
