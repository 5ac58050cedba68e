#include "PluginEnv.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ProgramTrees.h"
#include "TestSupport.h"

namespace plugintest {
namespace {

bool fail(const char* what)
{
    std::fprintf(stderr, "plugin test system: %s: %s\n", what, std::strerror(errno));
    return false;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
}

bool writeEtc(const char* path, const std::string& content, mode_t mode)
{
    ::unlink(path);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(path);
    bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::fchmod(fd, mode);
    ::close(fd);
    return ok || fail(path);
}

// pam_wrapper copies the services into /tmp/pam.<letter>, chosen by a check
// and a later mkdir that test processes running side by side race on (one
// may even remove another's fresh copy as stale). So the child gets a /tmp
// of its own; the scratch directory and the trees the test binary comes
// from, when they lie there, are bound back.
bool privateTmp(const std::string& scratch)
{
    zebtest::TreeHold kept({scratch});
    if (::mount("plugintest-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail("tmpfs on /tmp");
    return kept.restore();
}

// In the child: a mount namespace whose /etc is an overlay of the real one
// with the upper layer on a private tmpfs, and a /tmp of its own.
bool prepareEtc(const std::string& root, const std::string& scratch, const SystemFiles& files)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make-rprivate");
    if (::mount("plugintest", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return fail("tmpfs");
    std::string upper = scratch + "/upper", work = scratch + "/work";
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0)
        return fail("mkdir");
    std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return fail("overlay on /etc");
    if (!privateTmp(root))
        return false;
    if (!writeEtc("/etc/shadow", files.shadow, 0640))
        return false;
    if (files.etcGroup && !writeEtc("/etc/group", *files.etcGroup, 0644))
        return false;
    if (files.securetty)
        return writeEtc("/etc/securetty", *files.securetty, 0600);
    ::unlink("/etc/securetty");
    return true;
}

std::string selfPath()
{
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? size_t(n) : 0);
    return self;
}

}  // namespace

bool inChild()
{
    return ::getenv("PLUGINTEST_CHILD") != nullptr;
}

void markRan()
{
    if (const char* path = ::getenv("PLUGINTEST_RAN")) {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "x", 1);
            ::close(fd);
        }
    }
}

std::string pamMatrixPath()
{
    return PAM_MATRIX_PATH;
}

// A service file takes a module's path as one word: the module is linked
// into the scratch directory, whose path has no blank, wherever the build
// tree lies.
std::string testModulePath()
{
    return "PAMTESTMODULE";
}

int runInSystem(const std::string& filter, const SystemFiles& files)
{
    zebtest::TempDir dir("plugintest");
    ::chmod(dir.path().c_str(), 0755);
    std::string overlay = dir.file("etc-overlay");
    std::string services = dir.file("services");
    ::mkdir(overlay.c_str(), 0700);
    ::mkdir(services.c_str(), 0755);
    zebtest::writeFile(dir.file("passwd"), files.passwd);
    zebtest::writeFile(dir.file("group"), files.group.empty() ? "root:x:0:\n" : files.group);
    zebtest::writeFile(dir.file("hosts"), files.hosts);
    zebtest::writeFile(dir.file("pampasswd"), files.pamPasswd);
    zebtest::writeFile(dir.file("ran"), "");
    std::string login = files.pamLogin;
    replaceAll(login, "PAMPASSWD", dir.file("pampasswd"));
    ::symlink(PAM_TEST_MODULE_PATH, dir.file("pam_zebtest.so").c_str());
    replaceAll(login, "PAMTESTMODULE", dir.file("pam_zebtest.so"));
    zebtest::writeFile(services + "/login", login);
    zebtest::writeFile(services + "/other", "");   // PAM looks for it on every start

    std::string preload = "libnss_wrapper.so";
    std::vector<std::string> env = {
        "PLUGINTEST_CHILD=1",
        "PLUGINTEST_RAN=" + dir.file("ran"),
        "NSS_WRAPPER_PASSWD=" + dir.file("passwd"),
        "NSS_WRAPPER_GROUP=" + dir.file("group"),
        "NSS_WRAPPER_HOSTS=" + dir.file("hosts"),
        "NSS_WRAPPER_DISABLE_DEEPBIND=1",
        // The sanitizer runtime must otherwise come first in the library list.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
        "PATH=/usr/bin:/bin",
    };
    if (!files.pamLogin.empty()) {
        preload = "libpam_wrapper.so " + preload;
        env.push_back("PAM_WRAPPER=1");
        env.push_back("PAM_WRAPPER_SERVICE_DIR=" + services);
        env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
        env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");   // the name this pam_wrapper reads
    }
    env.push_back("LD_PRELOAD=" + preload);
    if (!files.hostname.empty())
        env.push_back("NSS_WRAPPER_HOSTNAME=" + files.hostname);
    if (const char* tmp = ::getenv("TMPDIR"))
        env.push_back(std::string("TMPDIR=") + tmp);

    std::string self = selfPath();
    std::string gfilter = "--gtest_filter=" + filter;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!prepareEtc(dir.path(), overlay, files))
            ::_exit(125);
        char brief[] = "--gtest_brief=1";
        std::vector<char*> argv = {self.data(), gfilter.data(), brief, nullptr};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid)
        return -1;
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (rc == 0 && zebtest::readFile(dir.file("ran")).empty())
        return -2;
    return rc;
}

}  // namespace plugintest
