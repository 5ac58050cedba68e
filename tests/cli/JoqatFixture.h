// Runs joqat as a process against the cli/ test client library: a scratch
// directory per test with the library's state ("state/") and an empty
// catalogue directory ("catalog/"), stdout kept apart from stderr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PtyDriver.h"
#include "TestSupport.h"

namespace joqattest {

// A status of -1 means that no run took place; otherwise it holds the exit code, or 128 plus the
// signal number.
struct Result {
    int status = -1;
    std::string out;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class JoqatTest : public ::testing::Test {
protected:
    // Derived fixtures call this first and then replace single entries of env_. That map is the
    // whole environment joqat gets, as nothing is inherited from the test process, hence the
    // explicit PATH and LC_ALL. The scratch directory is opened to other users so that runs under
    // another uid can reach what lies below it.
    void SetUp() override
    {
        chmod(dir_.path().c_str(), 0755);
        mkdir(stateDir().c_str(), 0700);
        mkdir(catalogDir().c_str(), 0755);
        env_["YUB_USE_LIBPATH"] = JOQAT_STANDIN_DIR;
        env_["ZELKAT_CLI_STANDIN_DIR"] = stateDir();
        env_["YUB_CATALOG_DIR"] = catalogDir();
        env_["LC_ALL"] = "C";
        env_["PATH"] = "/usr/bin:/bin";
    }

    std::string stateDir() const { return dir_.path() + "/state"; }
    std::string catalogDir() const { return dir_.path() + "/catalog"; }
    std::string scratch() const { return dir_.path(); }

    void settings(const std::string& text) { zebtest::writeFile(stateDir() + "/settings", text); }
    std::string callsLog() const { return zebtest::readFile(stateDir() + "/calls.log"); }

    // A stored credential of the test library.
    void credential(int serial, const std::map<std::string, std::string>& fields)
    {
        // The result is ignored because the directory already exists from the second credential
        // on.
        mkdir((stateDir() + "/creds").c_str(), 0700);
        std::string text = "-----BEGIN STANDIN CREDENTIAL-----\nserial=" + std::to_string(serial) + "\n";
        for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
        text += "-----END STANDIN CREDENTIAL-----\n";
        zebtest::writeFile(stateDir() + "/creds/" + std::to_string(serial) + ".cred", text);
    }
    bool credentialExists(int serial) const
    {
        return access((stateDir() + "/creds/" + std::to_string(serial) + ".cred").c_str(), F_OK) == 0;
    }

    // Being a key in unset_ is what removes a variable; the bool stored there is not looked at,
    // and unset_ wins over env_.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : env_)
            if (!unset_.count(k)) out.push_back(k + "=" + v);
        return out;
    }

    std::vector<std::string> argvOf(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{JOQAT_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs joqat with input on a pipe; started, then handed to the caller
    // while it runs when a pid out-pointer is given.
    Result run(const std::vector<std::string>& args, const std::string& input = "")
    {
        Result r;
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of joqat. The dup2 copies at 0 and 1 do
        // not carry the flag and survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
        std::vector<std::string> argv = argvOf(args), env = environment();
        // These arrays point into argv and env, so those vectors must stay alive and unchanged
        // until the exec; execve needs the closing null pointers.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(&s[0]);
        e.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(devnull, 2);
            execve(a[0], a.data(), e.data());
            // Reached only if the exec failed. _exit avoids running the test process's exit
            // handlers in the child.
            _exit(127);
        }
        close(devnull);
        close(in[0]);
        // While the parent held this write end, the read loop below would never see end of file.
        close(out[1]);
        // If joqat exits without reading its input, the write fails with an error instead of
        // killing the test process. The setting is process-wide and is not restored.
        signal(SIGPIPE, SIG_IGN);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        }
        // Gives joqat end of file on its standard input; without it a program reading to the end
        // would wait forever.
        close(in[1]);
        char buf[8192];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        // Waiting comes after the output is drained, since a child blocked on a full pipe would
        // never exit.
        waitpid(pid, &status, 0);
        // An exit code of 3 stays 3; death by SIGKILL (9) becomes 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // A failed start is recorded as a test failure, but the object is still returned, and the
    // caller owns it.
    std::unique_ptr<zebtest::PtyProcess> runOnTerminal(const std::vector<std::string>& args)
    {
        auto p = std::make_unique<zebtest::PtyProcess>();
        EXPECT_TRUE(p->start(argvOf(args), environment()));
        return p;
    }

    std::map<std::string, std::string> env_;
    std::map<std::string, bool> unset_;

private:
    zebtest::TempDir dir_{"joqat"};
};

}  // namespace joqattest
