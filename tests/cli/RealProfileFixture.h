// Runs joqat against the real client library on a profile the test writes:
// data/root/.ZELKat/profile/ZELKatlocal.conf below the scratch directory,
// named through YUB_DATA_DIR. Standard error is kept apart, and a run may
// be made under another user id.
#pragma once

#include <dlfcn.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>

#include "JoqatFixture.h"
#include "ProgramTrees.h"

namespace joqattest {

const std::string kBrokerSection = "[Security\\Authentication\\Authentication Broker]\n";
const std::string kLdapDomainsSection =
    "[Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap\\DomainInfos\\ldap]\n";
// A broker profile of mode 1 with the LDAP plug-in's domain list.
const std::string kBrokerProfile = kBrokerSection +
                                   "\"Version\"=\"6.1\"\n\"Mode\"=dword:00000001\n\"DebugLevel\"=dword:00000000\n"
                                   "\"DefaultAuthSequence\"=\"tul\"\n"
                                   "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n" +
                                   kLdapDomainsSection;

struct FullResult {
    int status = -1;
    std::string out, err;
};

class RealProfileTest : public JoqatTest {
protected:
    void SetUp() override
    {
        JoqatTest::SetUp();
        env_["YUB_USE_LIBPATH"] = JOQAT_REAL_DIR;
        env_["YUB_DATA_DIR"] = dataDir();
        // The local-host credential store, never the machine's.
        // Sticky and open to all, as the machine's is: runs under other uids use it too.
        mkdir(lhcDir().c_str(), 0755);
        chmod(lhcDir().c_str(), 01777);
        env_["YUB_LHC_DIR"] = lhcDir();
        mkdir(dataDir().c_str(), 0755);
        mkdir((dataDir() + "/root").c_str(), 0700);
        mkdir((dataDir() + "/root/.ZELKat").c_str(), 0700);
        mkdir(profileDir().c_str(), 0700);
    }

    std::string dataDir() const { return scratch() + "/data"; }
    std::string lhcDir() const { return scratch() + "/lhc"; }
    std::string profileDir() const { return dataDir() + "/root/.ZELKat/profile"; }
    std::string configPath() const { return profileDir() + "/ZELKatlocal.conf"; }
    std::string config() const { return zebtest::readFile(configPath()); }
    // The profile as the library leaves it once started on it (it adds its
    // defaults at the first start).
    void profile(const std::string& text)
    {
        zebtest::writeFile(configPath(), text);
        runFull({"showversion"});
    }

    // The lines of one section of the configuration file, its header first.
    std::string section(const std::string& name) const
    {
        std::string all = config(), header = "[" + name + "]\n";
        size_t start = all.find(header);
        if (start == std::string::npos) return "";
        size_t end = all.find("\n[", start + header.size());
        return all.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    }

    // Runs joqat with stdout and stderr apart; uid other than 0: in a child
    // that has dropped to that user and group.
    FullResult runFull(const std::vector<std::string>& args, uid_t uid = 0)
    {
        FullResult r;
        zebtest::TempDir io("joqatio");
        std::string outFile = io.file("out"), errFile = io.file("err");
        std::vector<std::string> argv = argvOf(args), env = environment();
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(&s[0]);
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The library makes the host's identity files in /etc and "/" at a
            // local-host logon: in a mount namespace of the run's own, the
            // changes to /etc kept for the test's later runs.
            const std::string rootMount = io.path() + "/rootfs", etcLayers = scratch() + "/etc-layers";
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mkdir(rootMount.c_str(), 0755) != 0 || (mkdir(etcLayers.c_str(), 0700) != 0 && errno != EEXIST) ||
                !zebtest::enterPrivateRoot(rootMount, {"/etc"}, etcLayers))
                _exit(125);
            if (uid != 0 && !zebtest::becomeUser(uid, uid))
                _exit(126);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = zebtest::readFile(outFile);
        r.err = zebtest::readFile(errFile);
        return r;
    }
};

// A function of the library the tests run against, called in the test
// process itself.
template <class Fn>
Fn realLibraryFunction(const char* name)
{
    static void* lib = dlopen(JOQAT_REAL_DIR "/libzelkat_t.so", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

}  // namespace joqattest
