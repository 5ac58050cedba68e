// Runs tests of this binary again in a child process with nss_wrapper
// preloaded, so users, groups and host names come from files of the test.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace authbase_test {

inline bool inNssChild()
{
    return getenv("AUTHBASE_NSS_CHILD") != nullptr;
}

struct NssFiles {
    std::string passwd;
    std::string group;
    std::string hosts;
    std::string hostname;   // empty: the machine's name
};

// Runs the tests matching filter with the given databases; returns the
// child's exit status (0 when every selected test passed).
inline int runUnderNssWrapper(const std::string& filter, const NssFiles& files)
{
    zebtest::TempDir dir("authbase-nss");
    chmod(dir.path().c_str(), 0755);   // children that drop to another uid read the files too
    std::string passwd = dir.file("passwd"), group = dir.file("group"), hosts = dir.file("hosts");
    zebtest::writeFile(passwd, files.passwd);
    zebtest::writeFile(group, files.group.empty() ? "root:x:0:\n" : files.group);
    zebtest::writeFile(hosts, files.hosts);
    std::vector<std::string> env = {
        "AUTHBASE_NSS_CHILD=1",
        "LD_PRELOAD=libnss_wrapper.so",
        "NSS_WRAPPER_PASSWD=" + passwd,
        "NSS_WRAPPER_GROUP=" + group,
        "NSS_WRAPPER_HOSTS=" + hosts,
        // The sanitizer runtime must otherwise come first in the library list.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
        "NSS_WRAPPER_DISABLE_DEEPBIND=1",
        "PATH=/usr/bin:/bin",
    };
    if (!files.hostname.empty())
        env.push_back("NSS_WRAPPER_HOSTNAME=" + files.hostname);
    if (const char* tmp = getenv("TMPDIR"))
        env.push_back(std::string("TMPDIR=") + tmp);
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        return -1;
    self.resize(size_t(n));
    std::string gfilter = "--gtest_filter=" + filter;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv = {self.data(), gfilter.data(), nullptr};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(self.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return waitExit(pid);
}

// Runs fn in a forked child with the given effective uid; returns fn's result.
template <typename Fn>
int asUser(uid_t uid, Fn fn)
{
    fflush(nullptr);
    return runInChild([&] {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            return 126;
        return fn();
    });
}

}  // namespace authbase_test

// Child-side tests skip themselves in the ordinary run.
#define AUTHBASE_NSS_CHILD_ONLY() \
    do { if (!authbase_test::inNssChild()) GTEST_SKIP() << "runs under nss_wrapper only"; } while (0)
