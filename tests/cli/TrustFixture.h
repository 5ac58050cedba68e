// Brokers, trusted roots and other users for the trust and broker-command
// tests, on top of the joqat process fixture.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JoqatFixture.h"
#include "ProgramTrees.h"

namespace joqattest {

const char kHashA[] = "0123456789abcdef0123456789abcdef01234567";

// A root credential of this system's brokers, as the test library keeps it.
inline std::string rootCredential(const std::string& host, const std::string& hash, const std::string& name = "root",
                                  const std::string& serial = "9")
{
    // Issuer and subject are the same name, as for a self-signed root: host "h" with the default
    // name gives /C=US/CN=root@h for both. The domain is root@host whatever the name is.
    return "-----BEGIN STANDIN CREDENTIAL-----\ntype=tul\ndomain=root@" + host + "\nname=" + name +
           "\nserial=" + serial + "\nexpiry=2031-01-01\nissuedby=/C=US/CN=" + name + "@" + host +
           "\nissuedto=/C=US/CN=" + name + "@" + host + "\nfriendly=" + name + "\nhash=" + hash +
           "\nroot=1\ntrusted=1\n-----END STANDIN CREDENTIAL-----\n";
}

// The body is placed between the markers as given, without any encoding.
inline std::string pemBlock(const std::string& body)
{
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

class TrustTest : public JoqatTest {
protected:
    // The text has to go out in one write, because the kernel takes an id map only as a single
    // write; a short write counts as failure.
    static bool writeProc(const char* path, const std::string& text)
    {
        int fd = open(path, O_WRONLY);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
    }

    void broker(const std::string& host, const std::string& hash, const std::string& name = "root")
    {
        mkdir((stateDir() + "/brokers").c_str(), 0700);
        zebtest::writeFile(stateDir() + "/brokers/" + host + ".cred", rootCredential(host, hash, name));
    }
    // Use numbers from 1 to 99, the range trustedCount looks at. Gaps are fine, because it tests
    // each number separately.
    void trusted(int n, const std::string& text)
    {
        mkdir((stateDir() + "/trusted").c_str(), 0700);
        zebtest::writeFile(stateDir() + "/trusted/" + std::to_string(n) + ".cred", text);
    }
    int trustedCount() const
    {
        int n = 0;
        for (int i = 1; i < 100; ++i)
            if (access((stateDir() + "/trusted/" + std::to_string(i) + ".cred").c_str(), F_OK) == 0) ++n;
        return n;
    }
    std::string trustedText(int n) const
    {
        return zebtest::readFile(stateDir() + "/trusted/" + std::to_string(n) + ".cred");
    }

    // Runs joqat as another user, or as that user made root of a user
    // namespace of its own (the result comes back through a pipe).
    Result runAsUser(uid_t uid, const std::vector<std::string>& args, bool namespaceRoot = false)
    {
        int pipefd[2];
        Result r;
        if (pipe(pipefd) != 0) return r;
        // Empties the stdio buffer before the fork, so the child does not start with a pending
        // copy of the test's output.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            // The user change comes before unshare, so that the new namespace belongs to this user
            // and not to root.
            if (!zebtest::becomeUser(uid, uid)) _exit(99);
            if (namespaceRoot) {
                // the uid change made the process's /proc files root's
                prctl(PR_SET_DUMPABLE, 1);
                // Id 0 inside stands for the user outside, for one id: uid 65534 gives "0 65534
                // 1". The same line serves as group map because becomeUser is given uid as the
                // group too.
                std::string map = "0 " + std::to_string(uid) + " 1\n";
                // The order matters: without privilege outside the namespace, the kernel refuses
                // gid_map until setgroups has been set to "deny".
                if (unshare(CLONE_NEWUSER) != 0 || !writeProc("/proc/self/setgroups", "deny") ||
                    !writeProc("/proc/self/uid_map", map) || !writeProc("/proc/self/gid_map", map))
                    _exit(97);
            }
            // This forks again, so joqat runs as a grandchild and takes over the user and
            // namespace set up here.
            Result inner = run(args);
            std::string message = std::to_string(inner.status) + "\n" + inner.out;
            if (write(pipefd[1], message.data(), message.size()) < 0) _exit(98);
            _exit(0);
        }
        // The parent's copy of the write end must go, or the read loop would not end when the
        // child exits.
        close(pipefd[1]);
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Only the first newline separates status from output, so the output may hold more:
        // "3\na\nb\n" yields status 3 and "a\nb\n".
        size_t nl = all.find('\n');
        // No newline means the child ended before reporting, for example with 97 or 99. The caller
        // then sees status -1 and not that code.
        if (nl == std::string::npos) return r;
        r.status = atoi(all.substr(0, nl).c_str());
        r.out = all.substr(nl + 1);
        return r;
    }
};

}  // namespace joqattest
