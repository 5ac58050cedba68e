/*
 * Checks that test programs stay runnable when a test mounts over their directories or changes to
 * another user, and that the mounts which achieve this leave the real file system alone. Checks
 * made in a child come back as small exit codes, because a failed assertion there would not reach
 * the parent. Where a program inside a tree is needed, the test binary runs itself and only lists
 * its tests. Mounting and changing ids need root's rights.
 */
#include "ProgramTrees.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

// Serves as both user and group id. The calls take plain numbers, so no account has to exist for
// it.
const uid_t kNobody = 65534;

// readlink returns the length and writes no terminator, so the buffer is cut to that length; a
// failure gives an empty string.
std::string selfPath()
{
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? size_t(n) : 0);
    return self;
}

// "/a/b" gives "/a", but "/a" gives itself: the result is used as a place for a tmpfs, and one
// over "/" would cover the whole system.
std::string parentOf(const std::string& dir)
{
    size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? dir : dir.substr(0, slash);
}

// Runs argv in a child that has become nobody (after reaching trees when
// given); its status, and its output into *out.
int runAsNobody(const std::vector<std::string>& argv, const std::vector<std::string>* trees, std::string* out)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // Making the trees reachable takes root's rights, so it comes before the ids are given up.
        // 90 stands for its failure, 91 for ids that could not be changed, 127 for a program that
        // did not start.
        if (trees && !zebtest::makeReachable(*trees, kNobody, kNobody))
            ::_exit(90);
        // Groups go first and the user id last, because a process that is no longer root may not
        // change its groups. Setting the real, effective and saved ids together leaves no way back
        // to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(91);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out->clear();
    char buf[512];
    ssize_t n;
    // Ends once the child's copies of the write end are closed. Waiting before reading could hang
    // on a child that has filled the pipe.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A test that mounts over a tree's parent still runs the tree's programs.
TEST(ProgramTrees, StayAtTheirPathsUnderTheTestsMounts)
{
    const std::string self = selfPath();
    for (const std::string& tree : zebtest::programTrees()) {
        SCOPED_TRACE(tree);
        // The tmpfs goes over the parent, so the whole tree vanishes and the program is found only
        // if the tree was bound back at its old path.
        const std::string covered = parentOf(tree);
        int rc = zebtest::runInPrivateMounts({covered}, [&] {
            std::string out;
            if (zebtest::runProgram({self, "--gtest_list_tests", "--gtest_filter=ProgramTrees.*"}, &out) != 0)
                return 1;
            // Finding this test's own name in the list shows that it was this program that ran,
            // and not merely something that exited with 0.
            return out.find("StayAtTheirPathsUnderTheTestsMounts") != std::string::npos ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << "the test's program was not found below " << covered << " covered by a tmpfs";
    }
}

TEST(ProgramTrees, RunAsAnotherUserFromWhereverTheyLie)
{
    const std::string self = selfPath();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!zebtest::becomeUser(kNobody, kNobody))
            ::_exit(90);
        // With size 0 getgroups returns the number of supplementary groups, so anything but 0
        // means that some of root's are still held.
        if (::getuid() != kNobody || ::getgid() != kNobody || ::getgroups(0, nullptr) != 0)
            ::_exit(91);
        // Only the exit status counts; the list would otherwise mix with the output of the running
        // tests.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "status " << st << ": 90 cannot become nobody with the trees reachable, 91 wrong ids, 127 not run";
}

// A tree below a directory the user may not enter, like a checkout in
// root's 0700 home.
class ShutOutTree : public ::testing::Test {
protected:
    // Builds home (0700) with zeb (0755) and prog (0755) inside. The scratch directory is opened
    // up first because mkdtemp makes it 0700, which leaves home as the only barrier. writeFile
    // sets no execute bit, hence the chmod of the program.
    void SetUp() override
    {
        ::chmod(dir_.path().c_str(), 0755);
        ASSERT_EQ(::mkdir(locked().c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tree().c_str(), 0755), 0);
        ASSERT_TRUE(zebtest::writeFile(program(), "#!/bin/sh\necho reached\n"));
        ASSERT_EQ(::chmod(program().c_str(), 0755), 0);
        // Lies beside the tree, to show whether opening the way reveals more than the tree.
        ASSERT_TRUE(zebtest::writeFile(locked() + "/private", "root's"));
    }
    std::string locked() const { return dir_.file("home"); }
    std::string tree() const { return locked() + "/zeb"; }
    std::string program() const { return tree() + "/prog"; }

    zebtest::TempDir dir_{"programtrees"};
};

TEST_F(ShutOutTree, ProgramRunsAsTheUserOnceReachable)
{
    const std::vector<std::string> trees{tree()};
    // An empty list mounts no tmpfs but still gives a private namespace, so the mounts that open
    // the way vanish with the child.
    int rc = zebtest::runInPrivateMounts({}, [&] {
        std::string out;
        if (runAsNobody({program()}, nullptr, &out) == 0)
            return 1;   // the fixture must shut the user out
        if (runAsNobody({program()}, &trees, &out) != 0 || out != "reached\n")
            return 2;
        // Only the way down is in view, and only in this namespace.
        struct stat st;
        // The program's process shared this namespace, so its mounts are still in place here. This
        // stat runs as root, for whom the 0700 mode is no obstacle: a failure means that the file
        // is covered.
        return ::stat((locked() + "/private").c_str(), &st) == 0 ? 3 : 0;
    });
    EXPECT_EQ(rc, 0) << "1 reached without help, 2 not reached, 3 the covered directory still shows its files";
    struct stat st;
    // Back outside the namespace, mode and content must be as SetUp left them: the way was opened
    // by mounts, not by changing permissions.
    ASSERT_EQ(::stat(locked().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zebtest::readFile(locked() + "/private"), "root's");
}

TEST_F(ShutOutTree, TreeThatShutsTheUserOutItselfIsReported)
{
    // Now the tree itself is closed, so a way down to it does not help. makeReachable has to
    // return false, which runAsNobody turns into 90.
    ASSERT_EQ(::chmod(tree().c_str(), 0700), 0);
    const std::vector<std::string> trees{tree()};
    int rc = zebtest::runInPrivateMounts({}, [&] {
        std::string out;
        return runAsNobody({program()}, &trees, &out);
    });
    EXPECT_EQ(rc, 90);
}

TEST(TreeHold, BindsBackWhatATmpfsHides)
{
    zebtest::TempDir dir("treehold");
    const std::string outer = dir.file("a"), inner = outer + "/b/c";
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outer + "/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    ASSERT_TRUE(zebtest::writeFile(inner + "/f", "kept"));
    int rc = zebtest::runInPrivateMounts({}, [&] {
        // Taken while inner is still visible. The tmpfs then hides b/c as well, so restore needs a
        // mount point on it before it can bind.
        zebtest::TreeHold hold({inner});
        if (::mount("zebtest", outer.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return 1;
        // Without this check the test would also pass if the tmpfs had hidden nothing.
        if (!zebtest::readFile(inner + "/f").empty())
            return 2;
        return hold.restore() && zebtest::readFile(inner + "/f") == "kept" ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << "1 no tmpfs, 2 not hidden, 3 not bound back";
}

// A directory hidden by a bind of another real directory would need a
// mount point made there, on the machine's file system.
TEST(TreeHold, NeverWritesTheRealFileSystem)
{
    zebtest::TempDir dir("treehold");
    const std::string outer = dir.file("a"), inner = outer + "/b", other = dir.file("other");
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    int rc = zebtest::runInPrivateMounts({}, [&] {
        zebtest::TreeHold hold({inner});
        if (::mount(other.c_str(), outer.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 1;
        // The bind shows other at outer, and other has no b, so restore must refuse here.
        return hold.restore() ? 2 : 0;
    });
    EXPECT_EQ(rc, 0) << "1 no bind, 2 restored";
    struct stat st;
    // Looks below other, because a directory made through the bind would have landed there and
    // outlived the namespace.
    EXPECT_NE(::stat((other + "/b").c_str(), &st), 0) << "a mount point was made in the real directory";
}

}  // namespace
