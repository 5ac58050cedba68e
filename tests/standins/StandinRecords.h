// Reading what the stand-in programs of this directory recorded: one file
// per call, "<name>.<pid>", holding the name and each argument NUL-ended.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef ZEB_STANDINS_DIR
#error "ZEB_STANDINS_DIR must name tests/standins"
#endif

namespace zebtest {

using ArgVector = std::vector<std::string>;

// The argument vectors recorded in dir by calls of the stand-in name.
inline std::vector<ArgVector> standinCalls(const std::string& dir, const std::string& name) {
    std::vector<ArgVector> calls;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return calls;
    std::vector<std::string> files;
    while (struct dirent* e = ::readdir(d)) {
        std::string f = e->d_name;
        if (f.compare(0, name.size() + 1, name + ".") == 0 && f.find(".tmp") == std::string::npos)
            files.push_back(dir + "/" + f);
    }
    ::closedir(d);
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ArgVector argv;
        size_t start = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\0') {
                argv.push_back(data.substr(start, i - start));
                start = i + 1;
            }
        }
        calls.push_back(argv);
    }
    return calls;
}

// The process ids of the calls of the stand-in name recorded in dir.
inline std::vector<pid_t> standinPids(const std::string& dir, const std::string& name) {
    std::vector<pid_t> pids;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return pids;
    while (struct dirent* e = ::readdir(d)) {
        std::string f = e->d_name;
        if (f.compare(0, name.size() + 1, name + ".") != 0 || f.find(".tmp") != std::string::npos) continue;
        pids.push_back((pid_t)std::stol(f.substr(name.size() + 1)));
    }
    ::closedir(d);
    return pids;
}

// Waits (up to timeoutMs) until count calls of name were recorded in dir.
inline std::vector<ArgVector> waitForStandinCalls(const std::string& dir, const std::string& name, size_t count = 1,
                                                  int timeoutMs = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<ArgVector> calls;
    while ((calls = standinCalls(dir, name)).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return calls;
}

// Copies the stand-in name (following links) to dir/as, executable.
inline bool installStandin(const std::string& name, const std::string& dir, const std::string& as = "") {
    std::ifstream in(std::string(ZEB_STANDINS_DIR) + "/" + name, std::ios::binary);
    if (!in) return false;
    std::string target = dir + "/" + (as.empty() ? name : as);
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) return false;
    }
    return ::chmod(target.c_str(), 0755) == 0;
}

}  // namespace zebtest
