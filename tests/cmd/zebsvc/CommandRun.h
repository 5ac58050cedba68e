// The command programs run against a zebd started in the sandbox of
// ZebdSandbox.h: standard output and standard error kept apart, standard
// input given by the test.
#pragma once

#include <string>
#include <vector>

#include "ZebdSandbox.h"

namespace clitest {

struct Result {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs program with args; input (when given) is its standard input, else
// /dev/null. The program answers as a host of the business-services domain.
Result runCommand(const std::string& program, const std::vector<std::string>& args, const std::string* input = nullptr,
                  int seconds = 60);

// A daemon started on the two-cluster configuration (or the one given),
// ready once its configuration is loaded.
bool startDaemon(zebdtest::Daemon& daemon, const std::string& zebmain = "");

bool eventually(bool (*check)(void*), void* arg, int seconds = 15);

}  // namespace clitest
