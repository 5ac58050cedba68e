// Threads of one process on one store and on separate stores of one file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestUtil.h"
#include "TestSupport.h"

namespace {

// Four threads write 60 integers each under names that do not overlap, and the tests then count
// how many of the 240 can be read back. A lost update shows as a lower count even when every set
// reported success. One test shares a single store among the threads, and the other gives each
// thread its own store on the same file.
constexpr int kThreads = 4, kValues = 60;

// Checks the value as well as the name. Thread 2 stores 2005 under "t2_5"; as kValues is below
// 1000, no two threads produce the same number.
int countPresent(atconfig_t* cfg) {
    int present = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kValues; ++i) {
            int v = -1;
            std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
            if (cfgtest::getInt(cfg, "T", name.c_str(), &v) == 0 && v == t * 1000 + i) ++present;
        }
    return present;
}

TEST(ConfigThreads, SharedStoreSerialisesThreads) {
    zebtest::TempDir dir("atthr");
    std::string path = dir.file("t.conf");
    ASSERT_TRUE(zebtest::writeFile(path, ""));
    cfgtest::Store s(path);
    ASSERT_EQ(0, s.rc);
    std::vector<std::thread> ts;
    // Each thread touches only its own slot, so the counters need no lock, and they are read after
    // the joins.
    std::vector<int> failures(kThreads, 0);
    // The lambda takes t by value because the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kValues; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (cfgtest::setInt(s.get(), "T", name.c_str(), t * 1000 + i) != 0) ++failures[t];
                int v = 0;
                cfgtest::getInt(s.get(), "T", name.c_str(), &v);
            }
        });
    for (auto& t : ts) t.join();
    for (int f : failures) EXPECT_EQ(0, f);
    EXPECT_EQ(kThreads * kValues, countPresent(s.get()));
}

TEST(ConfigThreads, SeparateStoresOfOneFileExcludeEachOther) {
    zebtest::TempDir dir("atthr");
    std::string path = dir.file("t.conf");
    ASSERT_TRUE(zebtest::writeFile(path, ""));
    std::vector<std::thread> ts;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Each store has its own lock: the threads compete as processes
            // do, so a call may run out of its lock budget and is repeated.
            std::unique_ptr<cfgtest::Store> own;
            // Every attempt builds a new Store, so a failed opening is not reused. The pointer
            // outlives the retry and keeps the last attempt.
            cfgtest::retryBusy([&] {
                own = std::make_unique<cfgtest::Store>(path);
                return own->rc;
            });
            if (own->rc != 0) {
                failures[t] = -1;
                return;
            }
            for (int i = 0; i < kValues; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (cfgtest::retryBusy([&] { return cfgtest::setInt(own->get(), "T", name.c_str(), t * 1000 + i); }) != 0)
                    ++failures[t];
            }
        });
    for (auto& t : ts) t.join();
    for (int f : failures) EXPECT_EQ(0, f);
    // A store opened after all writers finished starts from the file, so the count covers what
    // reached the disk.
    cfgtest::Store check(path);
    ASSERT_EQ(0, check.rc);
    EXPECT_EQ(kThreads * kValues, countPresent(check.get()));
}

}  // namespace
