/*
 * Builds a disposable overlay of the root file system and runs test code inside it, so that writes
 * to fixed paths land in a scratch layer. runInScratchRoot makes the directory, has body run with
 * private mounts and calls enterScratchRoot first; inScratchRoot turns the resulting status into a
 * gtest expectation. startTool launches the tool as a process of its own and leaves the waiting to
 * the caller.
 */
#include "UuidTestRoot.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "ProgramTrees.h"
#include "TestSupport.h"

namespace uuidtest {

const char* const kToolPath = HOSTUID_TOOL_PATH;
const char* const kLibraryPath = HOSTUID_LIBRARY_PATH;

namespace {

bool fail(const char* step, const std::string& what) {
    // The message takes its reason from errno, so fail has to come straight after the call that
    // failed.
    std::fprintf(stderr, "scratch root: %s %s: %s\n", step, what.c_str(), std::strerror(errno));
    return false;
}

bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

bool enterScratchRoot(const std::string& scratch) {
    const std::string upper = scratch + "/upper", work = scratch + "/work", merged = scratch + "/merged";
    for (const auto& dir : {upper, work, merged})
        if (!makeDir(dir)) return fail("mkdir", dir);
    // The overlay shows the root file system alone: the trees are bound in.
    zebtest::TreeHold trees;
    // An overlay needs its upper and work directories on the same file system, which is why both
    // lie under scratch.
    const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return fail("overlay on", merged);
    for (const char* sub : {"/proc", "/dev"}) {
        const std::string target = merged + sub;
        if (::mount(sub, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind", target);
    }
    // chroot does not change the working directory, so without chdir relative paths would still
    // start outside the new root.
    if (::chroot(merged.c_str()) != 0 || ::chdir("/") != 0) return fail("chroot", merged);
    if (!trees.restore()) return fail("bind back", "the trees");
    if (::unshare(CLONE_NEWIPC) != 0) return fail("unshare", "IPC");
    for (const char* path :
         {"/etc/.osuuid", "/.osuuid", "/etc/.hashosuuid", "/etc/.stateosuuid", "/etc/xensource-inventory"}) {
        if (::unlink(path) != 0 && errno != ENOENT) return fail("unlink", path);
    }
    return true;
}

int runInScratchRoot(const std::function<int()>& body) {
    zebtest::TempDir dir("hostuid");
    const std::string scratch = dir.path() + "/scratch";
    // The tmpfs goes over a directory of our own temporary tree.
    if (!makeDir(scratch)) {
        fail("mkdir", scratch);
        return 125;
    }
    return zebtest::runInPrivateMounts({scratch}, [&] {
        if (!enterScratchRoot(scratch)) return 125;
        return body();
    });
}

void inScratchRoot(const std::function<void()>& body) {
    int rc = runInScratchRoot([&] {
        body();
        // Failures recorded by gtest in the child stay in its memory, so the exit status has to
        // carry them to the parent.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, rc) << "the scratch-root child failed";
}

pid_t startTool(const std::string& out, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(kToolPath)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered at the fork would be held by both processes and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) _exit(120);
        execv(kToolPath, argv.data());
        // Reached when execv fails; _exit skips the exit handlers inherited from the test program.
        _exit(127);
    }
    return pid;
}

}  // namespace uuidtest
