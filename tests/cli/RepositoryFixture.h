// joqat on the real client library (tests/standins/zelkat/lib, or logon/
// where a package's logon is the test's, see zelkat_cli_standin_logon.cpp)
// with a broker profile
// of the test's own under YUB_DATA_DIR: a mode-3 broker whose plug-in "tul"
// names a root-broker and an authentication-broker repository file.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "JoqatFixture.h"
#include "ProgramTrees.h"

namespace joqattest {

class RepositoryTest : public JoqatTest {
protected:
    void SetUp() override
    {
        JoqatTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the repository commands are for the superuser";
        env_["YUB_USE_LIBPATH"] = JOQAT_REPO_DIR;
        env_["YUB_DATA_DIR"] = scratch() + "/data";
        // The local-host credential store, never the machine's.
        // Sticky and open to all, as the machine's is: runs under other uids use it too.
        mkdir((scratch() + "/lhc").c_str(), 0755);
        chmod((scratch() + "/lhc").c_str(), 01777);
        env_["YUB_LHC_DIR"] = scratch() + "/lhc";
        env_["ZELKAT_STANDIN_CALLS"] = scratch() + "/calls";
        profile("6");
    }

    // The version word decides the form of the domain sections: above 4 the
    // domain's own name, else name@tag.
    // Without a cluster name the tag is the host's name.
    void profile(const std::string& version, bool clusterName = true)
    {
        std::string dir = scratch() + "/data";
        for (const char* part : {"", "/root", "/root/.ZELKat", "/root/.ZELKat/profile"})
            mkdir((dir + part).c_str(), 0700);
        zebtest::writeFile(
            dir + "/root/.ZELKat/profile/ZELKatlocal.conf",
            "[Security\\Authentication\\Authentication Broker]\n\"Version\"=\"" + version +
                "\"\n\"Mode\"=dword:00000003\n" + std::string(clusterName ? "\"ClusterName\"=\"Ab1\"\n" : "") +
                "\"AuditStore\"=\"filelog\"\n"
                "\"AuditLevel\"=\"high\"\n\"AuditLogDest\"=\"" +
                scratch() + "/audit.log\"\n[Security\\Authentication\\Authentication Broker\\AtPlugins]\n"
                            "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n"
                            "\"RBAuthSourceLocation\"=\"" +
                rbFile() + "\"\n\"ABAuthSourceLocation\"=\"" + abFile() +
                "\"\n\"PluginSharedLibFileName\"=\"/opt/ZELKat/lib/libtul_t.so\"\n"
                "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul\\CA]\n"
                "\"ExpiryInterval\"=dword:00000e10\n\"UserExpiryInterval\"=dword:00000e10\n"
                "\"ServiceExpiryInterval\"=dword:00000e10\n\"WebExpiryInterval\"=dword:00000e10\n");
    }

    std::string profileFile() const { return scratch() + "/data/root/.ZELKat/profile/ZELKatlocal.conf"; }
    // Where the library keeps credential-information files of this profile.
    std::string packageDir() const { return scratch() + "/data/root/.ZELKat/profile/packages"; }
    std::string abFile() const { return scratch() + "/ab.pdr"; }
    std::string rbFile() const { return scratch() + "/rb.pdr"; }
    std::string ab() const { return zebtest::readFile(abFile()); }

    // Runs joqat in a child of its own mount namespace with a fresh tmpfs
    // over each of tmpfsDirs, after setup (run there as root; false ends the
    // child), as the given user, with stdin from input.
    Result runIsolated(const std::vector<std::string>& args, const std::vector<std::string>& tmpfsDirs,
                       const std::function<bool()>& setup, uid_t uid = 0, const std::string& input = "")
    {
        std::string outFile = scratch() + "/isolated.out", inFile = scratch() + "/isolated.in";
        zebtest::writeFile(inFile, input);
        std::vector<std::string> argv = argvOf(args), env = environment();
        int status = zebtest::runInPrivateMounts(tmpfsDirs, [&] {
            if (setup && !setup()) return 90;
            int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 91;
            pid_t pid = fork();
            if (pid == 0) {
                dup2(fd, 1);
                int in = open(inFile.c_str(), O_RDONLY);
                int devnull = open("/dev/null", O_RDWR);
                dup2(in, 0);
                dup2(devnull, 2);
                if (uid != 0 && !zebtest::becomeUser(uid, uid)) _exit(92);
                std::vector<char*> a, e;
                for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
                a.push_back(nullptr);
                for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
                e.push_back(nullptr);
                execve(a[0], a.data(), e.data());
                _exit(127);
            }
            close(fd);
            int st = 0;
            waitpid(pid, &st, 0);
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        });
        Result r;
        r.status = status;
        r.out = zebtest::readFile(outFile);
        return r;
    }

    // As another user: that user's profile lives below /var.
    Result runAs(uid_t uid, const std::vector<std::string>& args)
    {
        return runIsolated(args, {"/var"}, [uid] {
            std::string profiles = "/var/ZELKat/profiles";
            mkdir("/var/ZELKat", 0755);
            mkdir(profiles.c_str(), 0755);
            mkdir((profiles + "/nobody").c_str(), 0700);
            return chown((profiles + "/nobody").c_str(), uid, uid) == 0;
        }, uid);
    }

    // The error line of a printer: the program, function, "ERROR" and number.
    static std::string errorLine(const std::string& function, int umi, const std::string& text)
    {
        return "\njoqat " + function + " ERROR R-18-" + std::to_string(umi) + " " + text + "\n\n";
    }
    // A line printed directly, without a catalogue text.
    static std::string umiLine(const std::string& function, int umi, const std::string& text)
    {
        return "\njoqat " + function + " ERROR R-18-" + std::to_string(umi) + " " + text + "\n";
    }
    static std::string errorValueLine(const std::string& function, int umi, const std::string& text,
                                      const std::string& value)
    {
        return "\njoqat " + function + " ERROR R-18-" + std::to_string(umi) + " " + text + "\n\t" + value + "\n";
    }
    static std::string block(const std::string& title, const std::string& body)
    {
        return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
               "\n----------------------\n";
    }
};

}  // namespace joqattest
