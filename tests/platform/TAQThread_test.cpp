// TAQLock ownership, condition waits with time-outs, threads and cancel state.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TAQThread.h"
#include "TestSupport.h"

namespace {

// Checks the lock, condition, mutex and thread wrappers with real threads and compares what they
// log. Lock tests follow the owner record through acquire, refused try, condition wait and
// release, and misuse that ends the process runs in death tests. ThreadLog redirects log lines
// into g_lines for one test at a time, so a test can demand silence on success and an exact
// message number on failure. The per-thread log tests depend on thread-specific keys, which
// TAQThreadInitTsdKeys creates and TAQThreadDeinit deletes.
class ThreadLog : public ::testing::Test {
protected:
    void SetUp() override { captureLogLines(); }
    void TearDown() override { releaseLogLines(); }
};

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Handed to the thread functions as their void pointer. step is atomic because the main thread
// polls it without the lock, while result is plain and read only after the join.
struct Shared {
    TAQLock lock;
    pthread_cond_t cond;
    std::atomic<int> step{0};
    // Lock tries give 0 or 1 and waits give 0 or 110, so -1 shows that the thread never stored a
    // result.
    s32 result = -1;
};

}  // namespace

TEST(TAQLock, TryAcquireFromAnotherThread) {
    Shared s;
    TAQLockInit(&s.lock);
    TAQLockAcquire(&s.lock);
    ASSERT_NE(nullptr, s.lock.owner);
    // owner points to a record of the holding thread. Keeping the pointer lets the test notice if
    // a refused try replaces it.
    pthread_t* cell = s.lock.owner;
    pthread_t other;
    ASSERT_EQ(0, pthread_create(&other, nullptr, [](void* p) -> void* {
        auto* sh = static_cast<Shared*>(p);
        sh->result = TAQLockTryAcquire(&sh->lock);
        return nullptr;
    }, &s));
    pthread_join(other, nullptr);
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(cell, s.lock.owner) << "a refused try must leave the owner record untouched";
    // The pointer alone could stay equal while the thread id behind it was overwritten, so the id
    // is compared as well.
    EXPECT_TRUE(pthread_equal(*s.lock.owner, pthread_self()));
    TAQLockRelease(&s.lock);
    EXPECT_EQ(nullptr, s.lock.owner);
    EXPECT_EQ(1, TAQLockTryAcquire(&s.lock));
    // Returning at all is the check here, since a failed ownership assertion ends the process.
    TAQLockAssertCallerIsOwner(&s.lock);
    TAQLockRelease(&s.lock);
    TAQLockDeinit(&s.lock);
}

TEST(TAQLockDeath, ReleaseByANonOwnerEndsTheProcess) {
    // The threadsafe style runs the test program anew for each dying child instead of only
    // forking, which matters because the first statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying children leave no core file behind.
    struct rlimit saved;
    ::getrlimit(RLIMIT_CORE, &saved);
    // Only the soft limit goes to zero. An unprivileged process could not raise a lowered hard
    // limit again, and the restore at the end would fail.
    struct rlimit none = {0, saved.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
    EXPECT_DEATH(
        {
            static Shared s;
            TAQLockInit(&s.lock);
            TAQLockAcquire(&s.lock);
            pthread_t other;
            pthread_create(&other, nullptr, [](void* p) -> void* {
                // The main thread holds the lock, so owner is set but names a different thread,
                // and the pthread_equal assertion is the one that fires.
                TAQLockRelease(&static_cast<Shared*>(p)->lock);
                return nullptr;
            }, &s);
            pthread_join(other, nullptr);
        },
        "ASSERTION FAILED: file .*TAQThread\\.cpp, line [0-9]+, expression \\(pthread_equal");
    // Nobody acquired this lock, so the check for a null owner must fire before the owner is
    // compared with the caller.
    EXPECT_DEATH(
        {
            TAQLock l;
            TAQLockInit(&l);
            TAQLockRelease(&l);
        },
        "expression \\(lockp->owner != NULL\\)");
    // Destroying a lock that is still held is refused: it has to be released first.
    EXPECT_DEATH(
        {
            TAQLock l;
            TAQLockInit(&l);
            TAQLockAcquire(&l);
            TAQLockDeinit(&l);
        },
        "expression \\(lockp->owner == NULL\\)");
    ::setrlimit(RLIMIT_CORE, &saved);
}

TEST(TAQCond, TimedWaitReturns110AfterTheDelay) {
    TAQLock lock;
    pthread_cond_t cond;
    TAQLockInit(&lock);
    TAQCondCvinit(&cond, nullptr);
    TAQLockAcquire(&lock);
    auto start = std::chrono::steady_clock::now();
    // 1500 ms is more than a second, so the deadline has to advance both its seconds and its
    // nanoseconds.
    s32 rc = TAQCondCvwait(&cond, &lock, 1500);
    long long took = msSince(start);
    // 110 is ETIMEDOUT on Linux.
    EXPECT_EQ(110, rc);
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 4000);
    // The wait gives up the lock and takes it back even when it times out, and the owner record
    // must name the caller again.
    TAQLockAssertCallerIsOwner(&lock);
    // This form takes the bare mutex, which the caller must already hold. A delay of 0 sets the
    // deadline to the present, so it times out straight away.
    EXPECT_EQ(110, TAQCondCvwait(&cond, &lock.mutex, 0));
    TAQLockRelease(&lock);
    TAQCondCvdestroy(&cond);
    TAQLockDeinit(&lock);
}

TEST(TAQCond, SignalWakesAnUnlimitedWaitAndRestoresTheOwner) {
    Shared s;
    TAQLockInit(&s.lock);
    TAQCondCvinit(&s.cond, nullptr);
    pthread_t waiter;
    ASSERT_EQ(0, pthread_create(&waiter, nullptr, [](void* p) -> void* {
        auto* sh = static_cast<Shared*>(p);
        TAQLockAcquire(&sh->lock);
        // step becomes 1 while the lock is held. Once the main thread has seen it and acquired the
        // lock, the waiter must already be inside the wait, so the signal cannot get lost.
        sh->step = 1;
        // Condition variables may wake without a signal, so the state is tested again after each
        // return.
        while (sh->step != 2) {
            sh->result = TAQCondCvwait(&sh->cond, &sh->lock, -1);
        }
        // The main thread took and released the lock meanwhile, so the wait must have recorded
        // this thread as owner afresh.
        TAQLockAssertCallerIsOwner(&sh->lock);
        TAQLockRelease(&sh->lock);
        return nullptr;
    }, &s));
    while (s.step != 1) usleep(1000);
    // The waiter released the lock for the wait: it can be taken here.
    TAQLockAcquire(&s.lock);
    // The state changes under the lock and before the signal. The waiter cannot return from its
    // wait until the lock is released below.
    s.step = 2;
    TAQCondCvsignal(&s.cond);
    TAQLockRelease(&s.lock);
    pthread_join(waiter, nullptr);
    EXPECT_EQ(0, s.result);
    TAQCondCvdestroy(&s.cond);
    TAQLockDeinit(&s.lock);
}

TEST(TAQCond, TimevalFormWaitsItsMilliseconds) {
    TAQLock lock;
    pthread_cond_t cond;
    TAQLockInit(&lock);
    TAQCondCvinit(&cond, nullptr);
    TAQLockAcquire(&lock);
    // 300000 microseconds are 300 ms, and the check below allows 20 ms of tolerance.
    timeval tv = {0, 300000};
    auto start = std::chrono::steady_clock::now();
    TAQCondCvwait(&cond, &lock, &tv);
    EXPECT_GE(msSince(start), 280);
    TAQLockAssertCallerIsOwner(&lock);
    TAQLockRelease(&lock);
    TAQCondCvdestroy(&cond);
    TAQLockDeinit(&lock);
}

TEST(TAQCond, DeadlineIsNormalised) {
    // Start time and delay are added and the overflow carried into the seconds. In the first row
    // 999999 + 999000 microseconds make 1998999, giving one extra second and 998999000 ns. The
    // third row hits exactly one million and must end at 0 ns, not at a full second.
    struct {
        long sec, usec;
        s32 ms;
        long wantSec, wantNsec;
    } cases[] = {
        {100, 999999, 999, 101, 998999000},
        {100, 0, 1500, 101, 500000000},
        {100, 500000, 500, 101, 0},
        {100, 1, 0, 100, 1000},
        {100, 999999, 2999, 103, 998999000},
    };
    for (const auto& c : cases) {
        struct timespec ts = zebplat::condDeadline(c.sec, c.usec, c.ms);
        EXPECT_EQ(c.wantSec, ts.tv_sec) << c.usec << " + " << c.ms;
        EXPECT_EQ(c.wantNsec, ts.tv_nsec) << c.usec << " + " << c.ms;
        // pthread_cond_timedwait rejects a deadline whose nanoseconds reach one billion.
        EXPECT_LT(ts.tv_nsec, 1000000000L);
    }
}

TEST_F(ThreadLog, AttributesCreateAndJoin) {
    pthread_attr_t* attr = nullptr;
    TAQThreadInit(&attr);
    ASSERT_NE(nullptr, attr);
    int detach = -1;
    pthread_attr_getdetachstate(attr, &detach);
    EXPECT_EQ(PTHREAD_CREATE_JOINABLE, detach);
    TAQThreadSetStackSize(attr, 1 << 20);
    size_t stack = 0;
    pthread_attr_getstacksize(attr, &stack);
    EXPECT_EQ(1u << 20, stack);
    pthread_t tid;
    // The thread returns 42 disguised as a pointer, so the join can prove that it passes on the
    // thread's own return value.
    ASSERT_EQ(0, TAQThreadCreate(attr, &tid, [](void*) -> void* { return reinterpret_cast<void*>(42); }, nullptr, 0));
    void* value = nullptr;
    EXPECT_EQ(0, TAQThreadJoin(tid, &value));
    EXPECT_EQ(reinterpret_cast<void*>(42), value);
    TAQThreadDeinit(&attr);
    EXPECT_EQ(nullptr, attr);
    EXPECT_TRUE(g_lines.empty());
    // A null argument is reported through the log, with a separate number for each function. Lines
    // accumulate, so the later check looks at the last one.
    TAQThreadInit(nullptr);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(17357, g_lines[0].number);
    TAQThreadSetStackSize(nullptr, 1);
    EXPECT_EQ(17359, g_lines.back().number);
}

TEST_F(ThreadLog, JoiningADetachedThreadIsRefused) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A lambda without captures can still reach a static, and a detached thread may outlive this
    // function's locals. The flag keeps the thread alive so that tid stays valid during the join
    // attempt.
    static std::atomic<bool> release{false};
    pthread_t tid;
    ASSERT_EQ(0, TAQThreadCreate(&attr, &tid, [](void*) -> void* {
        while (!release) usleep(1000);
        return nullptr;
    }, nullptr, 0));
    // The non-null start value shows that a refused join clears the result.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_EQ(EINVAL, TAQThreadJoin(tid, &value));
    EXPECT_EQ(nullptr, value);
    // Set before the ASSERT below, so a failed check cannot leave the detached thread looping.
    release = true;
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(13163, g_lines[0].number);
    EXPECT_EQ("Could not join thread(" + std::to_string((unsigned long)tid) + ") - Thread is not joinable",
              g_lines[0].text);
    pthread_attr_destroy(&attr);
    usleep(20000);
}

TEST_F(ThreadLog, CancelStateAndType) {
    s32 old = -1;
    EXPECT_EQ(22, TAQThreadSetCancelState(5, &old));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(13169, g_lines[0].number);
    EXPECT_EQ("Invalid thread cancel state(5)", g_lines[0].text);
    EXPECT_EQ(0, TAQThreadSetCancelState(1, &old));
    // The refused call must not have changed anything: the previous state reported here is still
    // the default, enabled.
    EXPECT_EQ(PTHREAD_CANCEL_ENABLE, old);
    EXPECT_EQ(0, TAQThreadEnableCancellation(&old));
    EXPECT_EQ(PTHREAD_CANCEL_DISABLE, old);
    TAQThreadSetCancelType(7, &old);
    EXPECT_EQ(13170, g_lines.back().number);
    TAQThreadSetCancelType(0, &old);
    // The refused type 7 left the default in force, so the previous type is still deferred.
    EXPECT_EQ(PTHREAD_CANCEL_DEFERRED, old);
}

TEST_F(ThreadLog, PerThreadLogFile) {
    zebtest::TempDir dir;
    std::string name = dir.file("thread.log");
    TAQThreadInitTsdKeys();
    TAQThreadInitCaller(name.c_str());
    EXPECT_EQ(0, access(name.c_str(), F_OK));
    // The name is kept as thread-specific data, where the deinit call finds the file to remove.
    EXPECT_NE(nullptr, TAQThreadGetTsd(taq_key_logfile));
    TAQThreadDeinitCaller();
    EXPECT_NE(0, access(name.c_str(), F_OK)) << "the thread's log file is removed";
    EXPECT_EQ(nullptr, TAQThreadGetTsd(taq_key_logfile));
    // The parent directory does not exist, so the log file cannot be created and the failure is
    // logged.
    TAQThreadInitCaller((dir.path() + "/missing/x").c_str());
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(17356, g_lines.back().number);
    pthread_attr_t* attr = nullptr;
    TAQThreadDeinit(&attr);
}

TEST_F(ThreadLog, PerThreadLogFileNeverUsesKeysItDidNotCreate) {
    zebtest::TempDir dir;
    std::string name = dir.file("t.log");
    // Keys belong to the whole process, so creating and deleting them in a child leaves the test
    // runner's keys alone.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The keys are created and deleted again; their numbers become free.
        TAQThreadInitTsdKeys();
        pthread_attr_t* attr = nullptr;
        TAQThreadDeinit(&attr);
        // Another component takes a key, most likely one of those numbers.
        static int marker;
        pthread_key_t mine;
        if (pthread_key_create(&mine, nullptr) != 0) ::_exit(90);
        pthread_setspecific(mine, &marker);
        // The keys are gone at this point. The call has to create its own again instead of storing
        // through the old numbers, one of which may now be mine.
        TAQThreadInitCaller(name.c_str());
        if (pthread_getspecific(mine) != &marker) ::_exit(1);
        if (TAQThreadGetTsd(taq_key_logfile) == nullptr) ::_exit(2);
        TAQThreadDeinitCaller();
        if (::access(name.c_str(), F_OK) == 0) ::_exit(3);
        ::_exit(pthread_getspecific(mine) == &marker ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1, 4: another component's thread data was overwritten, 2: name not "
                                         "recorded, 3: log file not removed";
}

TEST(TAQMutex, TryLockReportsBusy) {
    pthread_mutex_t m;
    TAQMutexInit(&m, nullptr);
    // 1 means acquired and 0 means busy. Trying again from the same thread must report busy rather
    // than block.
    EXPECT_EQ(1, TAQMutexTryLock(&m));
    EXPECT_EQ(0, TAQMutexTryLock(&m));
    TAQMutexUnlock(&m);
    TAQMutexDestroy(&m);
}
