// A command's argument processing run in-process, with its log and error
// log written to files of the test's own so that each run's texts can be
// compared. The command's actions are the test's recorders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "TestSupport.h"

extern const char* cmdname;

namespace cmdtest {

using ProcessArgs = int (*)(int argc, char** argv, const char* filename, int lineno);

class ArgsTest : public ::testing::Test {
protected:
    ArgsTest(const char* program, ProcessArgs process) : program_(program), process_(process) {}

    void SetUp() override
    {
        dir = std::make_unique<zebtest::TempDir>(program_);
        Log::init("TAQ", "R-16", nullptr);
        outf = std::fopen(dir->file("out").c_str(), "w+");
        errf = std::fopen(dir->file("err").c_str(), "w+");
        out = new Log();
        err = new Log();
        out->open(program_.c_str(), outf, 0x12);
        err->open((program_ + "-err").c_str(), errf, 0x20012);
        _unified_log_function__ = out;
        _unified_logerr_function__ = err;
        cmdname = program_.c_str();
    }
    void TearDown() override
    {
        _unified_log_function__ = nullptr;
        _unified_logerr_function__ = nullptr;
        delete out;
        delete err;
        std::fclose(outf);
        std::fclose(errf);
        Log::destroy();
    }
    // Clears what the recorders saw, before each run.
    virtual void reset() {}

    // The command line after the program's name; o and e get what it logged.
    int run(std::vector<std::string> args)
    {
        reset();
        std::vector<std::string> words{program_};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        for (std::FILE* f : {outf, errf}) {
            std::fflush(f);
            EXPECT_EQ(0, ::ftruncate(fileno(f), 0));
            std::rewind(f);
        }
        int rc = process_(static_cast<int>(argv.size()), argv.data(), nullptr, 0);
        std::fflush(outf);
        std::fflush(errf);
        o = zebtest::readFile(dir->file("out"));
        e = zebtest::readFile(dir->file("err"));
        return rc;
    }

    std::unique_ptr<zebtest::TempDir> dir;
    std::FILE* outf = nullptr;
    std::FILE* errf = nullptr;
    Log* out = nullptr;
    Log* err = nullptr;
    std::string o, e;

private:
    std::string program_;
    ProcessArgs process_;
};

}  // namespace cmdtest
