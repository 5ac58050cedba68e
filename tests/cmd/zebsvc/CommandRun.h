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

// Reports a group's state to the daemon the way its own cluster does (the
// local cluster's groups from this host, the other's from that cluster);
// true when the daemon took it. more_attributes: further attribute records,
// each preceded by ", ".
bool reportGroupState(const std::string& fq_group, int state, const std::string& more_attributes = "");

// text with every occurrence of what replaced by with.
std::string replaceAll(std::string text, const std::string& what, const std::string& with);

}  // namespace clitest
