// The process log of a test program: a scratch directory made before the
// first test, the log started in it, and both taken down after the last test.
// A program derives its own environment and adds its settings in prepare()
// (before the log starts) and started() (after).
#pragma once

#include "Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

class LogTestEnv : public ::testing::Environment {
public:
    explicit LogTestEnv(const char* name) : name_(name) {}

    void SetUp() override
    {
        dir = new zebtest::TempDir(name_);
        prepare(dir->path());
        ASSERT_EQ(Log::init(nullptr, nullptr, name_), 0);
        started();
    }
    void TearDown() override
    {
        Log::destroy();
        delete dir;
        dir = nullptr;
    }

    static inline zebtest::TempDir* dir = nullptr;

protected:
    virtual void prepare(const std::string&) {}
    virtual void started() {}

private:
    const char* name_;
};
