#include "ProgramTrees.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zebtest {

namespace {

bool stepFailed(const char* step, const std::string& what)
{
    std::fprintf(stderr, "program trees: %s %s: %s\n", step, what.c_str(), std::strerror(errno));
    return false;
}

// "/a/b/c" gives "/a", "/a/b", "/a/b/c".
std::vector<std::string> wayDown(const std::string& path)
{
    std::vector<std::string> dirs;
    for (size_t p = path.find('/', 1);; p = path.find('/', p + 1)) {
        dirs.push_back(path.substr(0, p));
        if (p == std::string::npos)
            return dirs;
    }
}

bool strictlyBelow(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool sameDirectory(int fd, const std::string& path)
{
    struct stat held, seen;
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &seen) == 0 && held.st_dev == seen.st_dev &&
           held.st_ino == seen.st_ino;
}

// A tmpfs, or an overlay (whose changes go to the test's upper layer).
bool onTestsOwnFileSystem(const std::string& path)
{
    struct statfs fs;
    return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == OVERLAYFS_SUPER_MAGIC);
}

bool bindHeld(int fd, const std::string& target)
{
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 ||
           stepFailed("bind back", target);
}

// The missing directories down to path, each made on a tmpfs or overlay of
// the test's own: never on the machine's file system.
bool makeMountPoint(const std::string& path)
{
    for (const std::string& dir : wayDown(path)) {
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
            return stepFailed("stat", dir);
        const std::string parent = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
        if (!onTestsOwnFileSystem(parent)) {
            std::fprintf(stderr, "program trees: %s is hidden by a mount that is no tmpfs or overlay of the test's\n",
                         path.c_str());
            return false;
        }
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return stepFailed("mkdir", dir);
    }
    return true;
}

struct Step {
    std::string dir;
    bool tree;   // the tree itself, which must be readable too
};

int waitStatus(pid_t pid)
{
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The first directory on the way down to a tree that uid:gid cannot enter
// ("" when there is none), as a child that has become that user finds it:
// the kernel's own check, with whatever modes and lists the directories have.
bool firstShutOut(const std::vector<std::string>& trees, uid_t uid, gid_t gid, std::string* shut)
{
    std::vector<Step> steps;
    for (const std::string& tree : trees)
        for (const std::string& dir : wayDown(tree))
            steps.push_back({dir, dir == tree});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return stepFailed("pipe", "");
    // No flush: the caller may be a child whose buffers hold its parent's
    // output; this child leaves by _exit.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        for (size_t i = 0; i < steps.size(); ++i)
            if (::access(steps[i].dir.c_str(), steps[i].tree ? R_OK | X_OK : X_OK) != 0) {
                (void)!::write(fds[1], &i, sizeof i);
                break;
            }
        ::_exit(0);
    }
    ::close(fds[1]);
    size_t index = 0;
    ssize_t n = pid > 0 ? ::read(fds[0], &index, sizeof index) : -1;
    ::close(fds[0]);
    if (pid < 0 || waitStatus(pid) != 0) {
        std::fprintf(stderr, "program trees: cannot check the trees as user %u\n", unsigned(uid));
        return false;
    }
    *shut = n == ssize_t(sizeof index) && index < steps.size() ? steps[index].dir : "";
    return true;
}

// Covers dir with a tmpfs holding only its entries on the way to the trees,
// each bound back from the real one.
bool coverAbove(const std::vector<std::string>& trees, const std::string& dir)
{
    if (dir == "/" || std::find(trees.begin(), trees.end(), dir) != trees.end()) {
        std::fprintf(stderr, "program trees: %s shuts the user out and cannot be covered\n", dir.c_str());
        return false;
    }
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& tree : trees) {
        if (!strictlyBelow(tree, dir))
            continue;
        const std::string entry = tree.substr(0, tree.find('/', dir.size() + 1));
        bool known = false;
        for (const auto& k : kept)
            known = known || k.first == entry;
        if (known)
            continue;
        int fd = ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return stepFailed("hold", entry);
        kept.emplace_back(entry, fd);
    }
    bool ok = ::mount("zebtest", dir.c_str(), "tmpfs", 0, "mode=0755") == 0 || stepFailed("tmpfs on", dir);
    for (const auto& [entry, fd] : kept) {
        if (ok)
            ok = (::mkdir(entry.c_str(), 0755) == 0 || stepFailed("mkdir", entry)) && bindHeld(fd, entry);
        ::close(fd);
    }
    return ok;
}

}  // namespace

const std::vector<std::string>& programTrees()
{
    static const std::vector<std::string> trees = [] {
        std::vector<std::string> out;
        for (const char* dir : {ZEB_SOURCE_DIR, ZEB_BINARY_DIR}) {
            char real[PATH_MAX];
            out.push_back(::realpath(dir, real) ? real : dir);
        }
        return out;
    }();
    return trees;
}

const char* messageCatalogues()
{
    return ZEB_MESSAGES_ROOT;
}

TreeHold::TreeHold(const std::vector<std::string>& extra)
{
    std::vector<std::string> paths = programTrees();
    paths.insert(paths.end(), extra.begin(), extra.end());
    for (const std::string& path : paths) {
        int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            complete_ = stepFailed("hold", path);
        else
            held_.emplace_back(path, fd);
    }
}

TreeHold::~TreeHold()
{
    for (const auto& h : held_)
        ::close(h.second);
}

bool TreeHold::restore()
{
    bool ok = complete_;
    for (const auto& [path, fd] : held_)
        if (!sameDirectory(fd, path) && !(makeMountPoint(path) && bindHeld(fd, path)))
            ok = false;
    return ok;
}

bool makeReachable(const std::vector<std::string>& trees, uid_t uid, gid_t gid)
{
    // Each round opens one directory; a tree path has a few dozen at most.
    for (int round = 0; round < 64; ++round) {
        std::string shut;
        if (!firstShutOut(trees, uid, gid, &shut))
            return false;
        if (shut.empty())
            return true;
        if (!coverAbove(trees, shut))
            return false;
    }
    std::fprintf(stderr, "program trees: still out of reach of user %u\n", unsigned(uid));
    return false;
}

bool becomeUser(uid_t uid, gid_t gid)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return stepFailed("unshare", "the mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return stepFailed("make private", "/");
    if (!makeReachable(programTrees(), uid, gid))
        return false;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return stepFailed("become user", std::to_string(uid));
    return true;
}

}  // namespace zebtest
