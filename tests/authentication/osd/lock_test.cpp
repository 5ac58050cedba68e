/*
 * Exercises the null, thread, reader-writer and file locks that lock_new builds, and the combined
 * thread-and-file lock. The helpers build a lock from a kind and a path, and the tests then take
 * and release it through the ZELKAT_ macros. Thread locks are probed from a second thread, because
 * their owner may take them again. File locks are probed from a child process, because record
 * locks do not conflict within one process; two pipes tell each side when to go on. A build with
 * ZELKAT_SINGLE_THREADED replaces the thread and reader-writer tests with ones that expect the
 * thread lock to do nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <openssl/err.h>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "at_lock.h"
#include "at_memory.h"
#include "at_status.h"

namespace {

// The struct starts zeroed, so fields not set here are zero, and a null path is handed to
// at_strinit as it is. The caller must pass the result to free_args once lock_new has returned.
zelkat_lock_args_t args_of(int kind, const char* name, const char* path = nullptr)
{
    zelkat_lock_args_t a{};
    a.kind = kind;
    at_strinit(&a.name, name);
    at_strinit(&a.path, path);
    return a;
}

void free_args(zelkat_lock_args_t* a)
{
    at_strfini(&a->name);
    at_strfini(&a->path);
}

// The argument strings are released before the lock is returned, so a file lock has to manage
// without them when it later reopens its path. Gives null whenever lock_new does; otherwise the
// caller ends the lock with lock_delete.
zelkat_lock_t* make_lock(int kind, const char* path = nullptr)
{
    zelkat_lock_args_t a = args_of(kind, "TEST_LOCK", path);
    zelkat_lock_t* l = lock_new(&a);
    free_args(&a);
    return l;
}

// Pipe used by a child to report that it holds the lock.
struct Signal {
    // fds[0] is the read end and fds[1] the write end. The object must exist before the fork, so
    // that parent and child share one pipe.
    int fds[2];
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal() { close(fds[0]); close(fds[1]); }
    void post() { char c = 1; EXPECT_EQ(write(fds[1], &c, 1), 1); }
    // Blocks until a byte arrives. One post lets exactly one wait through, and a post made before
    // the wait is not lost, because the byte stays in the pipe.
    void wait() { char c; EXPECT_EQ(read(fds[0], &c, 1), 1); }
};

TEST(LockNew, KindsOutsideTheTableGiveNull)
{
    EXPECT_EQ(make_lock(0), nullptr);
    EXPECT_EQ(make_lock(3), nullptr);
    EXPECT_EQ(make_lock(6), nullptr);
    EXPECT_EQ(lock_new(nullptr), nullptr);
}

TEST(LockNew, NullLockDoesNothing)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_NULL);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    // Two takes are answered by a single release below, which a lock that counted would notice.
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    EXPECT_EQ(ZELKAT_TRY_RLOCK(l), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
}

#if defined(ZELKAT_SINGLE_THREADED)

TEST(SingleThreaded, ThreadLockDoesNothingAndNoReaderWriterLock)
{
    // Callers of the upper layers ask for kind 1 in both builds; here its
    // operations do nothing.
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_THREAD);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);   // never taken: a real mutex would refuse
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    // Starts at -1, so a thread that never stored its result cannot pass for success.
    std::atomic<int> rc{-1};
    // The try comes from another thread while this one has "taken" the lock; a real mutex would
    // answer busy.
    std::thread other([&] { rc = ZELKAT_TRY_WLOCK(l); });
    other.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
    EXPECT_EQ(make_lock(ZELKAT_LOCK_RW), nullptr);
    // Code that asks for the THREAD_KIND constant gets the null lock in this build, whereas
    // ZELKAT_LOCK_THREAD stays a kind of its own.
    EXPECT_EQ(ZELKAT_LOCK_THREAD_KIND, ZELKAT_LOCK_NULL);
}

TEST(SingleThreaded, EmbeddedThreadLockIsANoOp)
{
    // The storage belongs to the caller here, so the lock is ended with finalize and not with
    // lock_delete.
    zelkat_tlock_t t;
    ASSERT_EQ(zelkat_tlock_t_initialize(0, &t), 0);
    // Releasing a lock that was never taken would fail on a real mutex.
    EXPECT_EQ(ZELKAT_RELEASE(&t), 0);
    EXPECT_EQ(ZELKAT_WLOCK(&t), 0);
    std::atomic<int> rc{-1};
    std::thread other([&] { rc = ZELKAT_TRY_WLOCK(&t); });
    other.join();
    EXPECT_EQ(rc.load(), 0);   // nothing is held, so another thread is not busy
    EXPECT_EQ(zelkat_tlock_t_finalize(0, &t), 0);
}

#else

TEST(ThreadLock, RecursiveTakeNeedsAsManyReleases)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_THREAD);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ZELKAT_WLOCK(l), 0);
    ASSERT_EQ(ZELKAT_RLOCK(l), 0);     // same mutex, taken again
    // Tries the lock from a fresh thread, since the owner's own try would succeed by recursion. A
    // successful try is released at once in that same thread, so the probe leaves the lock as it
    // found it.
    auto try_other = [&] {
        std::atomic<int> rc{-1};
        std::thread t([&] {
            rc = ZELKAT_TRY_WLOCK(l);
            if (rc == 0)
                ZELKAT_RELEASE(l);
        });
        t.join();
        return rc.load();
    };
    EXPECT_EQ(try_other(), ZELKAT_ERR_LOCKBUSY);
    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
    // Two takes less one release leave a count of 1, so the lock is still held; only the second
    // release frees it.
    EXPECT_EQ(try_other(), ZELKAT_ERR_LOCKBUSY);
    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
    EXPECT_EQ(try_other(), 0);
    lock_delete(l);
}

TEST(ThreadLock, ReleaseByANonOwnerAndFiniWhileHeld)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_THREAD);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ZELKAT_WLOCK(l), 0);
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = ZELKAT_RELEASE(l); });
    t.join();
    EXPECT_EQ(rc.load(), ZELKAT_ERR_LOCKOWNER);
    // A refused fini leaves the lock intact: the release that follows still works, and lock_delete
    // then meets a free lock.
    EXPECT_EQ(ZELKAT_LOCK_FINI(l), ZELKAT_ERR_LOCKBUSY);
    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
    ERR_clear_error();
}

TEST(ThreadLock, NullLockArgument)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_THREAD);
    ASSERT_NE(l, nullptr);
    // The table is borrowed from a live lock so that null can be passed as the lock itself. A take
    // refuses null, while fini accepts it as nothing to do.
    EXPECT_EQ(l->ops->wlock(nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(l->ops->fini(nullptr), 0);
    EXPECT_EQ(zelkat_tlock_t_initialize(0, nullptr), ZELKAT_ERR_INVALIDARG);
    lock_delete(l);
    ERR_clear_error();
}

TEST(ReaderWriterLock, ReaderWaitsBehindAWaitingWriter)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_RW);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ZELKAT_RLOCK(l), 0);   // an active reader
    // Whoever gets the lock takes the next number, so writer_at 1 and reader_at 2 mean that the
    // writer went first.
    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    std::thread writer([&] {
        EXPECT_EQ(ZELKAT_WLOCK(l), 0);
        writer_at = ++order;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    });
    // Let the writer queue up behind the active reader.
    while (reinterpret_cast<zelkat_trwlock_t*>(l)->writers_waiting == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The reader starts only after writers_waiting has become nonzero, so it meets an active
    // reader and a queued writer. A lock that favoured readers would let it in at once and give it
    // number 1.
    std::thread reader([&] {
        EXPECT_EQ(ZELKAT_RLOCK(l), 0);
        reader_at = ++order;
        EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    });
    // Gives the second reader time to get in wrongly; without the pause the check below could run
    // before that thread had even tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(order.load(), 0);   // neither may pass while the first reader holds it
    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
    lock_delete(l);
}

TEST(ReaderWriterLock, ReadersShareAndReleaseOfAFreeLockChangesNothing)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_RW);
    ASSERT_NE(l, nullptr);
    // The generic pointer is the address of the concrete lock, so the cast gives access to its
    // counters.
    zelkat_trwlock_t* rw = reinterpret_cast<zelkat_trwlock_t*>(l);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    // The state is 0 when free, 1 when held by readers and 2 when held by a writer.
    EXPECT_EQ(rw->state, 0);
    EXPECT_EQ(rw->readers, 0);
    ASSERT_EQ(ZELKAT_RLOCK(l), 0);
    // This thread ends without releasing its read hold, and the main thread releases both below.
    // Read holds are only counted, not tied to the thread that took them.
    std::thread t([&] { EXPECT_EQ(ZELKAT_TRY_RLOCK(l), 0); });
    t.join();
    EXPECT_EQ(rw->readers, 2);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    // One of two readers has left, so the state stays 1 until the count reaches 0.
    EXPECT_EQ(rw->state, 1);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    EXPECT_EQ(rw->state, 0);
    ASSERT_EQ(ZELKAT_WLOCK(l), 0);
    EXPECT_EQ(rw->state, 2);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
}

TEST(ReaderWriterLock, WritersExcludeEveryoneUnderContention)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_RW);
    ASSERT_NE(l, nullptr);
    std::atomic<int> readers{0}, writers{0}, violations{0};
    // A plain long, changed only under the write lock; a lost update would show up as a total that
    // is too small.
    long shared_value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // One turn in four writes, shifted by t so that the threads do not all write at
                // the same i. Any 2000 consecutive values hold 500 multiples of 4, so 8 threads
                // make 4000 writes.
                if ((i + t) % 4 == 0) {
                    ASSERT_EQ(ZELKAT_WLOCK(l), 0);
                    // The counters are raised only after the lock is taken and lowered before it
                    // is released, so a writer must find itself alone.
                    if (++writers != 1 || readers != 0)
                        ++violations;
                    ++shared_value;
                    --writers;
                    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
                } else {
                    ASSERT_EQ(ZELKAT_RLOCK(l), 0);
                    ++readers;
                    // Other readers are allowed here, so only a writer counts as a violation.
                    if (writers != 0)
                        ++violations;
                    --readers;
                    ASSERT_EQ(ZELKAT_RELEASE(l), 0);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(shared_value, 8 * 2000 / 4);
    zelkat_trwlock_t* rw = reinterpret_cast<zelkat_trwlock_t*>(l);
    // With the threads joined, no hold or waiting count may be left over from the contention.
    EXPECT_EQ(rw->state, 0);
    EXPECT_EQ(rw->readers, 0);
    EXPECT_EQ(rw->writers_waiting, 0);
    lock_delete(l);
}

TEST(ThreadLock, MutualExclusionUnderContention)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_THREAD);
    ASSERT_NE(l, nullptr);
    long counter = 0;   // deliberately not atomic: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ZELKAT_WLOCK(l);
                long v = counter;
                // Yielding between the read and the write invites another thread in; without
                // mutual exclusion both would store the same v + 1 and one step would be lost.
                std::this_thread::yield();
                counter = v + 1;
                ZELKAT_RELEASE(l);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 8 * 5000);
    lock_delete(l);
}

#endif

class FileLockTest : public ::testing::Test {
protected:
    // Must stay declared before path, which is initialised from it; members are initialised in
    // order of declaration.
    zebtest::TempDir dir{"authbase-lock"};
    std::string path = dir.file("Store.lock");

    // A child that takes the file lock (exclusive or shared), posts held,
    // keeps the lock until done and then releases it; the child's pid.
    pid_t holdInChild(bool exclusive, Signal& held, Signal& done)
    {
        // The lock is created inside the child because fork does not pass record locks on. Exit
        // code 1 means the lock was not taken, 2 that the release failed. The caller must wait for
        // held before relying on the lock, and post done before it waits for the exit.
        return authbase_test::forkChild([&] {
            zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
            if (!l || (exclusive ? ZELKAT_WLOCK(l) : ZELKAT_RLOCK(l)) != 0)
                return 1;
            held.post();
            done.wait();
            return ZELKAT_RELEASE(l) == 0 ? 0 : 2;
        });
    }
};

TEST_F(FileLockTest, CreatesTheLockFileAndRecordsItsInode)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
    ASSERT_NE(l, nullptr);
    struct stat st;
    // Nothing has been locked yet, so creating the lock is what creates the file.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    zelkat_flock_t* f = reinterpret_cast<zelkat_flock_t*>(l);
    // The recorded inode is what lets a later take notice that the path now names another file.
    EXPECT_EQ(f->inode, uint64_t(st.st_ino));
    int fdflags = fcntl(f->fd, F_GETFD);
    // Close-on-exec keeps the descriptor out of programs that this process starts.
    EXPECT_TRUE(fdflags & FD_CLOEXEC);
    lock_delete(l);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);   // never deleted
}

TEST_F(FileLockTest, EmptyPathIsRefused)
{
    EXPECT_EQ(make_lock(ZELKAT_LOCK_FILE, ""), nullptr);
    EXPECT_EQ(make_lock(ZELKAT_LOCK_FILE, nullptr), nullptr);
    // Only the file itself is created; missing parent directories make lock_new fail.
    EXPECT_EQ(make_lock(ZELKAT_LOCK_FILE, (dir.path() + "/missing/dir/x.lock").c_str()), nullptr);
    ERR_clear_error();
}

TEST_F(FileLockTest, OtherProcessPollsThenFailsAndFileIsUnchanged)
{
    zebtest::writeFile(path, "data kept in the lock file\n");
    Signal held, done;
    pid_t holder = holdInChild(true, held, done);
    held.wait();
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
    ASSERT_NE(l, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // The blocking take does not wait for ever: it retries and then gives up with ZELKAT_ERR_LOCK.
    // The try variants below answer ZELKAT_ERR_LOCKBUSY instead.
    EXPECT_EQ(ZELKAT_WLOCK(l), ZELKAT_ERR_LOCK);
    auto waited = std::chrono::steady_clock::now() - t0;
    // 2000 pauses of 100 us make 200 ms; the lower bound leaves some room, and the upper one
    // allows for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));   // about 2000 pauses of 100 us
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(ZELKAT_TRY_WLOCK(l), ZELKAT_ERR_LOCKBUSY);
    EXPECT_EQ(ZELKAT_TRY_RLOCK(l), ZELKAT_ERR_LOCKBUSY);
    // The file must be opened without truncation, since it can hold data of its own.
    EXPECT_EQ(zebtest::readFile(path), "data kept in the lock file\n");
    done.post();
    EXPECT_EQ(authbase_test::waitExit(holder), 0);
    // Free again: the lock is ours at once.
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
    ERR_clear_error();
}

TEST_F(FileLockTest, ReadLocksAreSharedBetweenProcesses)
{
    Signal held, done;
    pid_t holder = holdInChild(false, held, done);
    held.wait();
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ZELKAT_RLOCK(l), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    // The child's shared lock admits another reader but keeps a writer out, and the try reports
    // that as busy.
    EXPECT_EQ(ZELKAT_TRY_WLOCK(l), ZELKAT_ERR_LOCKBUSY);
    done.post();
    EXPECT_EQ(authbase_test::waitExit(holder), 0);
    lock_delete(l);
    ERR_clear_error();
}

TEST_F(FileLockTest, ReplacedLockFileIsReopened)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
    ASSERT_NE(l, nullptr);
    zelkat_flock_t* f = reinterpret_cast<zelkat_flock_t*>(l);
    uint64_t old_inode = f->inode;
    // Replace the file by renaming a new one over it (a new inode).
    std::string fresh = dir.file("fresh");
    // The old file still exists while this one is written, so the two cannot have the same inode
    // number.
    ASSERT_TRUE(zebtest::writeFile(fresh, "new"));
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_NE(uint64_t(st.st_ino), old_inode);
    // The take has to compare the path's inode with the recorded one and reopen the file;
    // otherwise it would lock the replaced file, which other processes no longer reach by name.
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    EXPECT_EQ(f->inode, uint64_t(st.st_ino));
    // The lock is really held on the new file: another process sees it.
    pid_t child = authbase_test::forkChild([&] {
        // Uses plain fcntl, so the result does not depend on the lock code under test. F_SETLK
        // returns -1 at once when another process holds the lock, and the child turns that refusal
        // into exit code 0.
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return fcntl(fd, F_SETLK, &fl) == -1 ? 0 : 1;
    });
    EXPECT_EQ(authbase_test::waitExit(child), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
}

TEST_F(FileLockTest, RemovedLockFileIsCreatedAgain)
{
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
    ASSERT_NE(l, nullptr);
    // The lock's descriptor still refers to the file, which now has no name, so the take must
    // create a new one at the path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(ZELKAT_WLOCK(l), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
}

TEST_F(FileLockTest, FailedReinitialisationLeavesNoDescriptor)
{
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string p = sub + "/x.lock";
    zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, p.c_str());
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);     // the file cannot come back
    // The first take finds the path gone, cannot create it again and ends up without an open file.
    EXPECT_EQ(ZELKAT_WLOCK(l), ZELKAT_ERR_LOCK);
    EXPECT_EQ(ZELKAT_WLOCK(l), ZELKAT_ERR_INVALIDARG);   // no descriptor any more
    // Releasing still reports success, so a caller may release after a failed take.
    EXPECT_EQ(ZELKAT_RELEASE(l), 0);
    lock_delete(l);
    ERR_clear_error();
}

// Makes every record-lock request of this process fail with ENOLCK, as a
// file system without record locks does.
bool refuse_record_locks()
{
    // The filter loads the system call number and, if it is not fcntl, jumps 3 ahead to the final
    // ALLOW. For fcntl it loads the command argument: F_SETLK falls through to the ENOLCK result,
    // and any other command skips 1 to ALLOW. Changing the number of instructions means recounting
    // both jump offsets.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after no_new_privs is set, so the order
    // matters. Neither setting can be undone, so this must be called only in a child that is about
    // to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(FileLockTest, RefusedRecordLockIsAFailureNotASuccess)
{
    // Runs in a child so that the filter does not stay on the test process. Exit code 10 means the
    // set-up failed; 1 to 3 name the take that gave the wrong status.
    pid_t child = authbase_test::forkChild([&] {
        zelkat_lock_t* l = make_lock(ZELKAT_LOCK_FILE, path.c_str());
        if (!l || !refuse_record_locks())
            return 10;
        if (ZELKAT_WLOCK(l) != ZELKAT_ERR_LOCK)
            return 1;
        if (ZELKAT_RLOCK(l) != ZELKAT_ERR_LOCK)
            return 2;
        // Even the try variant must say ZELKAT_ERR_LOCK here, since busy would tell the caller
        // that another process holds the file.
        if (ZELKAT_TRY_WLOCK(l) != ZELKAT_ERR_LOCK)
            return 3;
        return 0;
    });
    EXPECT_EQ(authbase_test::waitExit(child), 0);
}

TEST_F(FileLockTest, ThreadAndFileLockGivesBackItsThreadPartOnFailure)
{
    Signal held, done;
    pid_t holder = holdInChild(true, held, done);
    held.wait();
    at_tflock_t* tf = at_tflock_new(0, "CertStore", path.c_str());
    ASSERT_NE(tf, nullptr);
    // The file part is held by the child, so the take gets the thread part, fails on the file and
    // has to undo its first step.
    EXPECT_EQ(ZELKAT_TRY_WLOCK(tf), ZELKAT_ERR_LOCKBUSY);
#if !defined(ZELKAT_SINGLE_THREADED)
    // The thread part must be free again: another thread can take it.
    std::atomic<int> rc{-1};
    // Probes from another thread, because this one could take a recursive mutex again even if the
    // failed take had kept it.
    std::thread t([&] {
        rc = ZELKAT_TRY_WLOCK(tf->tlock);
        if (rc == 0)
            ZELKAT_RELEASE(tf->tlock);
    });
    t.join();
    EXPECT_EQ(rc.load(), 0);
#endif
    done.post();
    EXPECT_EQ(authbase_test::waitExit(holder), 0);
    EXPECT_EQ(ZELKAT_WLOCK(tf), 0);
    EXPECT_EQ(ZELKAT_RELEASE(tf), 0);
    lock_delete(reinterpret_cast<zelkat_lock_t*>(tf));   // parts are chained to it
    ERR_clear_error();
}

TEST_F(FileLockTest, EmbeddedThreadAndFileLock)
{
    // The lock lives on the stack, so finalize ends its parts and the struct itself is never
    // passed to lock_delete.
    at_tflock_t tf{};
    ASSERT_EQ(at_tflock_t_initialize(0, &tf, "KeyStore", path.c_str()), 0);
    EXPECT_EQ(ZELKAT_WLOCK(&tf), 0);
    EXPECT_EQ(ZELKAT_RELEASE(&tf), 0);
    EXPECT_EQ(at_tflock_t_finalize(0, &tf), 0);
    // A second finalize is refused, so the first must leave a mark in the struct that it has
    // ended.
    EXPECT_EQ(at_tflock_t_finalize(0, &tf), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(at_tflock_new1(0, nullptr, nullptr), nullptr);
    ERR_clear_error();
}

} // namespace
