// Load periods: a failed first load, a call still running when the last load
// is released, a library callback that re-enters a stub under the write
// lock, reloading with the old address range taken, and the monitor's
// writer preference.
#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "LoaderFixture.h"
#include "at_monitor.h"

using namespace loadertest;

namespace {

// The condition variable is a heap block of its own and is freed after its destruction, while the
// mutex is part of the monitor. No thread may still hold or wait for the monitor here.
void destroyMonitor(atloader::ApiMonitor& mon)
{
    pthread_cond_destroy(mon.m_cond);
    free(mon.m_cond);
    pthread_mutex_destroy(&mon.m_mutex);
}

// Handshake between slow_call and the test thread. Neither flag is ever set back to false, so one
// scenario can hold only one slow call; the next scenario gets fresh flags from its own fork.
std::atomic<bool> slow_entered{false};
std::atomic<bool> slow_release{false};

void slow_call()
{
    slow_entered = true;
    while (!slow_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A FIPS-mode query on another thread, held inside the library until
// slow_release; returns once the call is inside. *rc gets its result.
std::thread startSlowCall(zelkat_handle_t h, std::atomic<int>* rc)
{
    // The hook and its index must be in place before the thread starts, or the query could pass
    // through the library without stopping. 177 is the index under which zelkAtGetFipsMode is
    // counted.
    standinState().slow_callback = slow_call;
    standinState().slow_index = 177;
    std::thread caller([h, rc] {
        int mode = 0;
        int result = zelkAtGetFipsMode(h, &mode);
        if (rc)
            *rc = result;
    });
    // Without this wait the caller could release the load before the query had reached the
    // library, and the race under test would not take place.
    while (!slow_entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return caller;
}

// Starts at -1, so a callback that never ran cannot be mistaken for a nested call that returned 0.
std::atomic<int> reentry_result{-1};

void reenter_stub()
{
    int mode = 0;
    reentry_result = zelkAtGetFipsMode(nullptr, &mode);
}

// Where libzelkat_t.so is mapped now, from /proc/self/maps.
std::pair<uintptr_t, uintptr_t> clientLibraryRange()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t lo = 0, hi = 0;
    while (std::getline(maps, line)) {
        if (line.find("/full/libzelkat_t.so") == std::string::npos) continue;
        uintptr_t a = 0, b = 0;
        sscanf(line.c_str(), "%lx-%lx", &a, &b);
        // A start of 0 stands for "nothing seen yet", which is also what the caller gets when the
        // library is not mapped.
        if (!lo || a < lo) lo = a;
        if (b > hi) hi = b;
    }
    return {lo, hi};
}

}  // namespace

// Two different failures of the entry library, an error status and a success without a handle,
// must leave the loader able to start again. Both good periods then run in the same process.
TEST(LoaderLifecycle, FailedFirstLoadThenTwoGoodPeriods)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        setenv("ZELKAT_ENTRY_FAIL", "1234", 1);
        EXPECT_EQ(zelkAtInit(nullptr, &h), 1234) << "the entry's status reaches the caller";
        unsetenv("ZELKAT_ENTRY_FAIL");
        setenv("ZELKAT_ENTRY_NO_HANDLE", "1", 1);
        EXPECT_NE(zelkAtInit(nullptr, &h), 0) << "no handle is a failure";
        unsetenv("ZELKAT_ENTRY_NO_HANDLE");
        for (int period = 0; period < 2; ++period) {
            ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
            int mode = 0;
            EXPECT_EQ(zelkAtGetFipsMode(h, &mode), 0);
            EXPECT_EQ(zelkAtTerminate(h), 0);
        }
        // The first two Load entries are the failed attempts, which get no Unload; the rest are
        // two full periods. Only those two reached the FIPS query, hence the count of 2.
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())),
                  (std::vector<std::string>{"Load", "Load", "Load", "Unload ok", "Load", "Unload ok"}));
        EXPECT_EQ(standinState().calls[177].load(), 2);
    });
}

// Here the entry reports 77 but stores a handle as well. The loader must go by the status: had it
// kept that handle as a load, the second zelkAtInit would not send its own Load.
TEST(LoaderLifecycle, FailedLoadThatStoredAHandleLoadsAgainLater)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        setenv("ZELKAT_ENTRY_FAIL_WITH_HANDLE", "77", 1);
        EXPECT_EQ(zelkAtInit(nullptr, &h), 77);
        unsetenv("ZELKAT_ENTRY_FAIL_WITH_HANDLE");
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        EXPECT_EQ(zelkAtTerminate(h), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Load", "Unload ok"}));
    });
}

// Releases the only load while another thread is still inside the library. The terminate returns
// at once with no Unload in the log; the Unload appears only after the slow call has been let go
// and joined.
TEST(LoaderLifecycle, SlowCallRacingTheLastTerminate)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        std::atomic<int> slow_rc{-1};
        std::thread caller = startSlowCall(h, &slow_rc);
        // The release must neither wait for the call nor unmap its code.
        EXPECT_EQ(zelkAtTerminate(h), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{"Load"});
        slow_release = true;
        caller.join();
        EXPECT_EQ(slow_rc.load(), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}))
            << "the last running call sends the Unload";
        // And the next period starts from scratch.
        standinState().slow_index = -1;
        // The postponed unload must leave no trace in the load count, so this initialisation sends
        // a second Load and its terminate a second Unload.
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        EXPECT_EQ(zelkAtTerminate(h), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())),
                  (std::vector<std::string>{"Load", "Unload ok", "Load", "Unload ok"}));
    });
}

// The terminate leaves an unload pending behind the slow call, and the new zelkAtInit takes the
// load up again. When the slow call ends it must therefore not unload: the log still shows a
// single Load, and the Unload comes with the final terminate.
TEST(LoaderLifecycle, InitWhileAnUnloadWaitsKeepsTheLoadedCopy)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        std::thread caller = startSlowCall(h, nullptr);
        EXPECT_EQ(zelkAtTerminate(h), 0);
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        slow_release = true;
        caller.join();
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), std::vector<std::string>{"Load"});
        int mode = 0;
        standinState().slow_index = -1;
        EXPECT_EQ(zelkAtGetFipsMode(h, &mode), 0);
        EXPECT_EQ(zelkAtTerminate(h), 0);
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())), (std::vector<std::string>{"Load", "Unload ok"}));
    });
}

// The library calls back during its initialisation and the callback enters zelkAtGetFipsMode on
// the same thread. If the stub waited for the lock its own thread holds, zelkAtInit would never
// return and the child's alarm would end it.
TEST(LoaderLifecycle, CallbackReentersAStubUnderTheWriteLock)
{
    runScenario([](const Scenario&) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        standinState().init_callback = reenter_stub;
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        EXPECT_EQ(reentry_result.load(), 0);
        EXPECT_EQ(standinState().calls[177].load(), 1);
        standinState().init_callback = nullptr;
        EXPECT_EQ(zelkAtTerminate(h), 0);
    });
}

// Each period must work at a new address. A function pointer kept from an earlier period would
// lead into a PROT_NONE range and crash, so stale entries in the symbol table cannot go unnoticed.
TEST(LoaderLifecycle, ThreePeriodsWithTheOldRangeOccupied)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
        for (int period = 0; period < 3; ++period) {
            zelkat_handle_t h = nullptr;
            ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
            auto range = clientLibraryRange();
            ASSERT_NE(range.first, 0u);
            for (auto& old : ranges)
                EXPECT_NE(range.first, old.first) << "the new copy lies elsewhere";
            ranges.push_back(range);
            int mode = 0;
            EXPECT_EQ(zelkAtGetFipsMode(h, &mode), 0);
            void* block = zelkAtAlloc(32);
            EXPECT_NE(block, nullptr);
            EXPECT_EQ(zelkAtFree(block), 0);
            EXPECT_EQ(zelkAtTerminate(h), 0);
            EXPECT_EQ(clientLibraryRange().first, 0u) << "unmapped after the period";
            // Occupies the old range for the rest of the scenario, so the next load cannot land
            // there by chance. The result is compared with the wanted address because a kernel
            // that does not know MAP_FIXED_NOREPLACE may place the mapping elsewhere.
            void* hold = mmap(reinterpret_cast<void*>(range.first), range.second - range.first, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ASSERT_EQ(hold, reinterpret_cast<void*>(range.first));
        }
        EXPECT_EQ(standinState().calls[177].load(), 3);
        // Three periods with one Load and one Unload line each.
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())).size(), 6u);
    });
}

// Program and library both define zelkAtFree. The library reports which one its own reference
// resolved to; it must be its own, since a call that went to the program's stub would come back
// into the loader.
TEST(LoaderLifecycle, LibraryNeverBindsToTheProgramsStubs)
{
    runScenario([](const Scenario&) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        zelkat_handle_t h = nullptr;
        ASSERT_EQ(zelkAtInit(nullptr, &h), 0);
        std::string path = standinDir("full") + "/libzelkat_t.so";
        // RTLD_NOLOAD only finds the copy the loader has already mapped and gives null if there is
        // none. It still adds a reference, which the dlclose below gives back so that the
        // terminate can unmap the library.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        auto target = reinterpret_cast<zelkat_standin_free_target_fn>(dlsym(lib, "zelkat_standin_free_target"));
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target(), dlsym(lib, "zelkAtFree"));
        EXPECT_NE(target(), reinterpret_cast<void*>(&zelkAtFree));
        dlclose(lib);
        EXPECT_EQ(zelkAtTerminate(h), 0);
    });
}

// Reader 1 holds the monitor, the writer queues behind it, and reader 2 arrives last. The order 1,
// 2, 3 shows that a waiting writer goes first; if reader 2 had shared the lock with reader 1, its
// 3 would come before the 2.
TEST(LoaderMonitor, WaitingWriterKeepsNewReadersOut)
{
    atloader::ApiMonitor mon;
    ASSERT_EQ(atloader::mon_create(&mon), 0);
    std::atomic<int> step{0};
    std::vector<int> order;
    std::mutex order_mutex;
    auto note = [&](int what) {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(what);
    };
    std::thread reader1([&] {
        atloader::mon_read_lock(&mon);
        step = 1;
        while (step < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gives reader 2, which sets step to 3 just before it asks for the lock, time to arrive
        // while reader 1 still holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note(1);
        atloader::mon_release(&mon);
    });
    while (step < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread writer([&] {
        step = 2;
        atloader::mon_write_lock(&mon);
        note(2);
        atloader::mon_release(&mon);
    });
    // Step 2 only says that the writer is about to ask. The queue count, read under the monitor's
    // own mutex, says that it is really waiting, and only then may reader 2 start.
    while (true) {
        pthread_mutex_lock(&mon.m_mutex);
        int queued = mon.m_queued_writers;
        pthread_mutex_unlock(&mon.m_mutex);
        if (queued == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread reader2([&] {
        step = 3;
        atloader::mon_read_lock(&mon);
        note(3);
        atloader::mon_release(&mon);
    });
    reader1.join();
    writer.join();
    reader2.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    destroyMonitor(mon);
}

// A thread that already holds the monitor may take it again in either mode. The depth counts the
// nested holds, here 3, and the lock is free only after as many releases.
TEST(LoaderMonitor, NestedHoldsOnOneThreadDoNotWait)
{
    atloader::ApiMonitor mon;
    ASSERT_EQ(atloader::mon_create(&mon), 0);
    atloader::mon_write_lock(&mon);
    atloader::mon_read_lock(&mon);
    atloader::mon_write_lock(&mon);
    EXPECT_EQ(atloader::mon_depth(), 3);
    // Set just before the releases, to show that giving up the lock leaves the caller's errno
    // alone.
    errno = EAGAIN;
    atloader::mon_release(&mon);
    atloader::mon_release(&mon);
    atloader::mon_release(&mon);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(mon.m_lock_type, atloader::Mon_NoLock);
    destroyMonitor(mon);
}
