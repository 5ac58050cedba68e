// Watched status: after any change, the very next check answers what a
// real status call answers at that moment, byte for byte.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "at_os_watch.h"
#include "at_status.h"

namespace {

struct Answer {
    bool ok = false;
    int err = 0;
    at_stat_t st;
    Answer() { memset(&st, 0, sizeof st); }
};

Answer watched(const std::string& path, int follow = 1)
{
    Answer a;
    errno = 0;
    a.ok = at_os_watched_stat_i(path.c_str(), follow, &a.st) == AT_OK;
    a.err = a.ok ? 0 : errno;
    return a;
}

Answer real(const std::string& path, int follow = 1)
{
    Answer a;
    a.ok = (follow ? stat64(path.c_str(), &a.st) : lstat64(path.c_str(), &a.st)) == 0;
    a.err = a.ok ? 0 : errno;
    return a;
}

bool same(const Answer& a, const Answer& b)
{
    return a.ok == b.ok && (a.ok ? memcmp(&a.st, &b.st, sizeof a.st) == 0 : a.err == b.err);
}

std::string text(const Answer& a)
{
    if (!a.ok)
        return std::string("no status: ") + strerror(a.err);
    char buf[200];
    snprintf(buf, sizeof buf, "dev %lu ino %lu size %lld mode %o mtime %lld.%09ld ctime %lld.%09ld",
             (unsigned long)a.st.st_dev, (unsigned long)a.st.st_ino, (long long)a.st.st_size,
             unsigned(a.st.st_mode), (long long)a.st.st_mtim.tv_sec, a.st.st_mtim.tv_nsec,
             (long long)a.st.st_ctim.tv_sec, a.st.st_ctim.tv_nsec);
    return buf;
}

// The check of path answers what the real call answers now.
::testing::AssertionResult answersNow(const std::string& path, int follow = 1)
{
    const Answer w = watched(path, follow);
    const Answer r = real(path, follow);
    if (same(w, r))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << ": the check answered " << text(w) << ", the file system "
                                         << text(r);
}

void put(const std::string& path, const std::string& content)
{
    ASSERT_TRUE(zebtest::writeFile(path, content)) << path;
}

// A scratch tree: g/p/f, the path checked, and a directory "other".
struct Tree {
    zebtest::TempDir dir{"authbase-watch"};
    std::string g = dir.file("g");
    std::string p = g + "/p";
    std::string f = p + "/f";
    std::string other = dir.file("other");
    Tree()
    {
        mkdir(g.c_str(), 0755);
        mkdir(p.c_str(), 0755);
        mkdir(other.c_str(), 0755);
        put(f, "first");
    }
};

// Rewrites the file in place with other bytes of the same size until the
// file system's times moved at least once (a coarse clock may keep them for
// a while), checking after each rewrite.
void rewriteInPlace(Tree& t)
{
    const Answer before = real(t.f);
    const time_t give_up = time(nullptr) + 30;
    for (int round = 0; time(nullptr) < give_up; ++round) {
        int fd = open(t.f.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char bytes[5] = {char('a' + round % 26), 'i', 'r', 's', 't'};
        ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
        close(fd);
        ASSERT_TRUE(answersNow(t.f)) << "after rewrite " << round;
        if (!same(real(t.f), before))
            return;
    }
    FAIL() << "the file's times never moved";
}

// A change to the tree and the path that must show it: the file, or its
// directory.
struct Change {
    const char* name;
    std::function<void(Tree&)> make;
    bool of_directory = false;
};

const Change kChanges[] = {
    {"rewritten in place, same size", rewriteInPlace},
    {"replaced by a rename into its directory",
     [](Tree& t) {
         put(t.p + "/f.new", "replaced");
         ASSERT_EQ(rename((t.p + "/f.new").c_str(), t.f.c_str()), 0);
     }},
    {"removed", [](Tree& t) { ASSERT_EQ(unlink(t.f.c_str()), 0); }},
    {"mode changed", [](Tree& t) { ASSERT_EQ(chmod(t.f.c_str(), 0600), 0); }},
    {"times set", [](Tree& t) {
         const timespec times[2] = {{1000, 0}, {2000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, t.f.c_str(), times, 0), 0);
     }},
    {"appended to",
     [](Tree& t) {
         int fd = open(t.f.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "+", 1), 1);
         close(fd);
     }},
    {"directory renamed away, a new one with another file in its place",
     [](Tree& t) {
         ASSERT_EQ(rename(t.p.c_str(), (t.p + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(t.p.c_str(), 0755), 0);
         put(t.f, "the new directory's");
     }},
    {"directory above it renamed away, a new one in its place",
     [](Tree& t) {
         ASSERT_EQ(rename(t.g.c_str(), (t.g + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(t.g.c_str(), 0755), 0);
         ASSERT_EQ(mkdir(t.p.c_str(), 0755), 0);
         put(t.f, "the new tree's file");
     }},
    {"directory above it renamed away", [](Tree& t) { ASSERT_EQ(rename(t.g.c_str(), (t.g + ".old").c_str()), 0); }},
    {"directory's mode changed", [](Tree& t) { ASSERT_EQ(chmod(t.p.c_str(), 0700), 0); }, true},
    {"file added to the directory", [](Tree& t) { put(t.p + "/added", "new"); }, true},
    {"directory replaced by a rename",
     [](Tree& t) {
         ASSERT_EQ(mkdir((t.g + "/p.new").c_str(), 0700), 0);
         ASSERT_EQ(rename(t.p.c_str(), (t.g + "/p.old").c_str()), 0);
         ASSERT_EQ(rename((t.g + "/p.new").c_str(), t.p.c_str()), 0);
     },
     true},
    {"changed through a hard link in another directory",
     [](Tree& t) {
         // The link is made before the first check: only the write comes after it.
         int fd = open((t.other + "/h").c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "through the link", 16), 16);
         close(fd);
     }},
};

TEST(WatchedStat, EachChangeIsSeenByTheVeryNextCheck)
{
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        Tree t;
        ASSERT_EQ(link(t.f.c_str(), (t.other + "/h").c_str()), 0);
        // The path and a missing name beside it; only these are watched.
        const std::string path = c.of_directory ? t.p : t.f;
        const std::string missing = t.p + "/none";
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_TRUE(answersNow(path));
            ASSERT_TRUE(answersNow(missing));
        }
        const Answer before = real(path);
        c.make(t);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(answersNow(path));
        EXPECT_TRUE(answersNow(missing));
        EXPECT_FALSE(same(real(path), before)) << "the change changed nothing";
    }
}

TEST(WatchedStat, MissingPathIsSeenWhenItComes)
{
    Tree t;
    const std::string deep = t.dir.file("a/b/c");
    for (int twice = 0; twice < 2; ++twice)
        ASSERT_TRUE(answersNow(deep));
    ASSERT_EQ(mkdir(t.dir.file("a").c_str(), 0755), 0);
    EXPECT_TRUE(answersNow(deep));
    ASSERT_EQ(mkdir(t.dir.file("a/b").c_str(), 0755), 0);
    EXPECT_TRUE(answersNow(deep));
    put(deep, "here");
    EXPECT_TRUE(answersNow(deep));
    EXPECT_TRUE(real(deep).ok);
}

// Denies every status system call to the calling process from now on.
bool denyStatusCalls()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_stat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lstat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

TEST(WatchedStat, UnchangedPathIsAnsweredWithoutAStatusCall)
{
    Tree t;
    const std::string missing = t.p + "/none";
    // Any entry another process makes or removes in a directory on the way
    // (the scratch directory's, say) rightly makes a check call again: each
    // try is a fresh child, and one without such a change in between shows it.
    int rc = -1;
    for (int attempt = 0; attempt < 50 && rc != 0; ++attempt)
        rc = authbase_test::runInChild([&] {
            const Answer file = watched(t.f), dir = watched(t.p), none = watched(missing);
            if (!same(file, real(t.f)) || !same(dir, real(t.p)) || !same(none, real(missing)))
                return 1;
            if (!denyStatusCalls())
                return 2;
            if (real(t.f).err != EPERM)
                return 3;   // the filter must bite, or this proves nothing
            return same(watched(t.f), file) && same(watched(t.p), dir) && same(watched(missing), none) ? 0 : 4;
        });
    EXPECT_EQ(rc, 0) << "1: first answers wrong, 2: no filter, 3: filter lets status through, "
                        "4: an unchanged path took a status call";
}

TEST(WatchedStat, MountOverTheDirectoryAfterTheFirstCheckIsSeen)
{
    Tree t;
    put(t.other + "/f", "the mounted directory's file");
    const int rc = zebtest::runInPrivateMounts({}, [&] {
        if (!answersNow(t.f) || !answersNow(t.f))
            return 1;
        if (mount(t.other.c_str(), t.p.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 2;
        if (!answersNow(t.f) || real(t.f).st.st_size != 28)
            return 3;
        if (umount(t.p.c_str()) != 0)
            return 4;
        return answersNow(t.f) && real(t.f).st.st_size == 5 ? 0 : 5;
    });
    EXPECT_EQ(rc, 0) << "1: first answers wrong, 2: no mount, 3: mount not seen, 4: no unmount, "
                        "5: unmount not seen";
}

// A link through /proc/self/cwd changes where it leads without any event on
// the way, so only the real call can answer.
TEST(WatchedStat, PathThroughASymbolicLinkIsAlwaysTheRealCall)
{
    Tree t;
    const std::string a = t.dir.file("a"), b = t.dir.file("b"), via = t.dir.file("here");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    put(a + "/f", "1");
    put(b + "/f", "22");
    ASSERT_EQ(symlink("/proc/self/cwd", via.c_str()), 0);
    const int rc = authbase_test::runInChild([&] {
        if (chdir(a.c_str()) != 0 || !answersNow(via + "/f") || !answersNow(via + "/f"))
            return 1;
        if (chdir(b.c_str()) != 0)
            return 2;
        return answersNow(via + "/f") && real(via + "/f").st.st_size == 2 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << "1: first answers wrong, 2: no chdir, 3: the link's new target not seen";
}

// /proc/PID/fd gives the number of open descriptors as its size, and no
// event tells when it changes.
TEST(WatchedStat, PathOnAFileSystemWithoutEventsIsAlwaysTheRealCall)
{
    const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
    ASSERT_TRUE(answersNow(fds));
    ASSERT_TRUE(answersNow(fds));
    const Answer before = real(fds);
    const int fd = dup(0);
    ASSERT_GE(fd, 0);
    const bool moved = !same(real(fds), before);
    EXPECT_TRUE(answersNow(fds));
    close(fd);
    EXPECT_TRUE(answersNow(fds));
    if (!moved)
        GTEST_SKIP() << "this kernel's " << fds << " does not show how many are open";
}

// An overlay's lower layer changes underneath it, and the overlay's paths
// get no event for that.
TEST(WatchedStat, PathOnAnOverlayIsAlwaysTheRealCall)
{
    Tree t;
    const std::string upper = t.dir.file("upper"), work = t.dir.file("work");
    ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    if (t.dir.path().find_first_of(",:") != std::string::npos)
        GTEST_SKIP() << "an overlay's options cannot name " << t.dir.path();
    const std::string seen = t.other + "/f";
    const int rc = zebtest::runInPrivateMounts({}, [&] {
        const std::string options = "lowerdir=" + t.p + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", t.other.c_str(), "overlay", 0, options.c_str()) != 0)
            return 77;
        if (!answersNow(seen) || !answersNow(seen))
            return 1;
        const int fd = open(t.f.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || write(fd, "+", 1) != 1)
            return 2;
        close(fd);
        return real(seen).st.st_size == 6 && answersNow(seen) ? 0 : 3;
    });
    if (rc == 77)
        GTEST_SKIP() << "no overlay can be mounted over " << t.other;
    EXPECT_EQ(rc, 0) << "1: first answers wrong, 2: no write, 3: the lower layer's change not seen";
}

// A directory another user may pass through but not read takes no watch:
// that path is answered by the real call, and what is kept for the others
// stays kept.
TEST(WatchedStat, PathThatCannotBeWatchedLeavesTheOthersKept)
{
    Tree t;
    const std::string open_file = t.other + "/f", closed = t.dir.file("closed"), hidden = closed + "/f";
    put(open_file, "open");
    ASSERT_EQ(mkdir(closed.c_str(), 0711), 0);
    put(hidden, "hidden");
    for (const std::string& d : {t.dir.path(), t.other})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(hidden.c_str(), 0644), 0);
    int rc = -1;
    // As in the check without a status call: a fresh child until no other
    // process changed a directory on the way meanwhile.
    for (int attempt = 0; attempt < 50 && (rc == -1 || rc == 4); ++attempt)
        rc = authbase_test::runInChild([&] {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 1;
            if (access(open_file.c_str(), R_OK) != 0 || access(hidden.c_str(), R_OK) != 0)
                return 77;   // the scratch directory lies below one this user cannot pass
            const Answer kept = watched(open_file);
            if (!same(kept, real(open_file)) || !answersNow(hidden))
                return 2;
            if (!denyStatusCalls() || real(open_file).err != EPERM)
                return 3;
            return same(watched(open_file), kept) ? 0 : 4;
        });
    if (rc == 77)
        GTEST_SKIP() << t.dir.path() << " is closed to other users";
    EXPECT_EQ(rc, 0) << "1: no other user, 2: answers wrong, 3: no filter, "
                        "4: the kept answer was dropped for the path that takes no watch";
}

TEST(WatchedStat, LinkItselfAndWhatItNamesAreTwoAnswers)
{
    Tree t;
    const std::string ln = t.dir.file("ln");
    ASSERT_EQ(symlink(t.f.c_str(), ln.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(answersNow(ln, 1));
        EXPECT_TRUE(answersNow(ln, 0));
    }
    EXPECT_FALSE(same(real(ln, 1), real(ln, 0)));
}

// Waits until the other side of a pipe pair writes a byte.
struct Signal {
    int fds[2] = {-1, -1};
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void post() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    bool wait()
    {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

TEST(WatchedStat, ParentsChangeAfterForkIsSeenByParentAndChild)
{
    Tree t;
    ASSERT_TRUE(answersNow(t.f));
    Signal changed;
    pid_t child = authbase_test::forkChild([&] {
        if (!changed.wait())
            return 2;
        return answersNow(t.f) ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    put(t.f, "the parent's change");
    // The parent reads its events before the child looks.
    EXPECT_TRUE(answersNow(t.f));
    changed.post();
    EXPECT_EQ(authbase_test::waitExit(child), 0) << "the child did not see the parent's change";
    EXPECT_TRUE(answersNow(t.f));
}

TEST(WatchedStat, ChildsChangeIsSeenByTheParent)
{
    Tree t;
    ASSERT_TRUE(answersNow(t.f));
    const int rc = authbase_test::runInChild([&] {
        if (!answersNow(t.f))
            return 1;
        if (!zebtest::writeFile(t.f, "the child's change"))
            return 2;
        // The child reads its events before the parent looks.
        return answersNow(t.f) ? 0 : 3;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(answersNow(t.f)) << "the parent did not see the child's change";
}

TEST(WatchedStat, ThreadsSeeAChangeOnceItReturned)
{
#if defined(ZELKAT_SINGLE_THREADED)
    GTEST_SKIP() << "the single-threaded library serves one thread";
#endif
    Tree t;
    constexpr int kCheckers = 4, kRounds = 200;
    pthread_barrier_t start, done;
    pthread_barrier_init(&start, nullptr, kCheckers + 1);
    pthread_barrier_init(&done, nullptr, kCheckers + 1);
    std::vector<int> stale(kCheckers, 0);
    std::atomic<bool> changed{false};
    std::vector<std::thread> checkers;
    for (int k = 0; k < kCheckers; ++k)
        checkers.emplace_back([&, k] {
            for (int round = 0; round < kRounds; ++round) {
                pthread_barrier_wait(&start);
                // Checks while the change is under way may see either side.
                while (!changed.load())
                    watched(t.f);
                pthread_barrier_wait(&done);
                const Answer w = watched(t.f);
                if (!w.ok || w.st.st_size != round + 1 || !same(w, real(t.f)))
                    ++stale[k];
                pthread_barrier_wait(&start);
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        pthread_barrier_wait(&start);
        put(t.p + "/f.new", std::string(size_t(round + 1), 'x'));
        rename((t.p + "/f.new").c_str(), t.f.c_str());
        changed.store(true);
        pthread_barrier_wait(&done);
        pthread_barrier_wait(&start);   // the checkers looked
        changed.store(false);
    }
    for (std::thread& c : checkers)
        c.join();
    pthread_barrier_destroy(&start);
    pthread_barrier_destroy(&done);
    for (int k = 0; k < kCheckers; ++k)
        EXPECT_EQ(stale[k], 0) << "checker " << k << " got stale answers after the change returned";
}

TEST(WatchedStat, MorePathsThanKeptAreStillAnsweredRight)
{
    Tree t;
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        paths.push_back(t.p + "/many" + std::to_string(i));
        put(paths.back(), "1");
    }
    for (const std::string& p : paths)
        ASSERT_TRUE(answersNow(p));
    for (const std::string& p : paths)
        put(p, "22");
    for (const std::string& p : paths) {
        EXPECT_TRUE(answersNow(p));
        EXPECT_EQ(real(p).st.st_size, 2);
    }
}

// No new descriptor can be opened, so the watch cannot be set up: checks
// of a changing file are real calls.
int checksWithoutDescriptors(const Tree& t)
{
    rlimit old{};
    int lowest = dup(0);
    if (lowest < 0 || getrlimit(RLIMIT_NOFILE, &old) != 0)
        return 1;
    close(lowest);
    rlimit lim{rlim_t(lowest), old.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || dup(0) >= 0)
        return 2;
    int rc = 0;
    for (int round = 0; round < 100 && rc == 0; ++round) {
        if (!answersNow(t.f) || !answersNow(t.f))
            rc = 3;
        const timespec times[2] = {{round, 0}, {round, 0}};
        if (rc == 0 && utimensat(AT_FDCWD, t.f.c_str(), times, 0) != 0)
            rc = 4;
    }
    setrlimit(RLIMIT_NOFILE, &old);
    return rc;
}

// In a process of its own, whose library has kept nothing yet.
TEST(WatchedStat, NoDescriptorForTheWatchMeansRealCalls)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1, 2, 4: the test's own steps failed; 3: a wrong answer without a watch.
    EXPECT_EXIT(
        {
            int rc;
            {
                Tree t;
                rc = checksWithoutDescriptors(t);
            }
            _exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WatchedStat, RelativePathIsTheRealCall)
{
    Tree t;
    const int rc = authbase_test::runInChild([&] {
        if (chdir(t.p.c_str()) != 0 || !answersNow("f"))
            return 1;
        if (chdir(t.other.c_str()) != 0)
            return 2;
        return answersNow("f") && !real("f").ok ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

// Checks from begin to end look once, at the first: a change made before
// the begin is seen by every check of the span, one made during it by the
// first check after the end, also after nested spans; other threads look
// for themselves.
TEST(WatchedStat, SpanOfChecksLooksAtItsFirstCheck)
{
    Tree t;
    const std::string q = t.other + "/q";
    put(q, "other");
    ASSERT_TRUE(answersNow(t.f));
    ASSERT_TRUE(answersNow(q));

    put(t.f, "before the span");
    at_os_watch_begin();
    EXPECT_TRUE(answersNow(q));
    EXPECT_TRUE(answersNow(t.f)) << "a change before the span, second check of the span";
    ASSERT_EQ(chmod(t.f.c_str(), 0600), 0);
    watched(t.f);   // either side of the change
    at_os_watch_end();
    EXPECT_TRUE(answersNow(t.f)) << "a change during the span, first check after it";

    // Nested: only the outermost end lets the next check look.
    at_os_watch_begin();
    at_os_watch_begin();
    watched(q);
    at_os_watch_end();
    watched(q);
    ASSERT_EQ(chmod(t.f.c_str(), 0640), 0);
    at_os_watch_end();
    EXPECT_TRUE(answersNow(t.f)) << "a change during nested spans";

    // A new span looks again at its first check.
    at_os_watch_begin();
    watched(q);
    at_os_watch_end();
    put(t.f, "between two spans");
    at_os_watch_begin();
    EXPECT_TRUE(answersNow(t.f)) << "first check of the next span";
    at_os_watch_end();

#if !defined(ZELKAT_SINGLE_THREADED)
    // Another thread's checks are no part of this thread's span.
    at_os_watch_begin();
    watched(q);
    bool other_right = false;
    std::thread([&] {
        put(t.f, "by another thread during the span");
        other_right = answersNow(t.f);
    }).join();
    at_os_watch_end();
    EXPECT_TRUE(other_right) << "another thread's check after its own change";
    EXPECT_TRUE(answersNow(t.f));
#endif
}

// The saving itself: within a span, after its first check, a kept path is
// answered without looking again, as a real call made at that first check
// would answer, even with a change pending; an inner end keeps it so, the
// outermost end lets the next check see the change.
TEST(WatchedStat, SpanAnswersKeptPathsAsAtItsFirstCheck)
{
    Tree t;
    const std::string q = t.other + "/q";
    put(q, "other");
    int rc = -1;
    for (int attempt = 0; attempt < 50 && rc != 0; ++attempt)
        rc = authbase_test::runInChild([&] {
            // Earlier tests' paths may fill the kept places: enough checks
            // since their last use free them.
            for (int i = 0; i < 5000; ++i)
                watched(q);
            const Answer before = watched(t.f);
            if (!same(before, real(t.f)) || !same(watched(q), real(q)))
                return 1;
            at_os_watch_begin();
            if (!same(watched(q), real(q)))
                return 1;
            if (chmod(t.f.c_str(), 0600) != 0 || !denyStatusCalls())
                return 2;
            if (!same(watched(t.f), before))
                return 3;
            at_os_watch_begin();
            at_os_watch_end();
            if (!same(watched(t.f), before))
                return 4;
            at_os_watch_end();
            const Answer after = watched(t.f);
            return !after.ok && after.err == EPERM ? 0 : 5;
        });
    EXPECT_EQ(rc, 0) << "1: first answers wrong, 2: no change or no filter, 3: the span looked again, "
                        "4: an inner end let it look, 5: the change went unseen after the span";
}

}  // namespace
