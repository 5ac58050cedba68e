// Every loader scenario runs in a forked child with a private mount
// namespace (an empty /opt and a /etc whose tul/joq is empty), so each one
// starts with no library loaded and the machine's paths are never touched.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "zelkat_api.h"
#include "zelkat_standin_state.h"

namespace loadertest {

inline std::string standinDir(const std::string& variant)
{
    return std::string(ZELKAT_STANDIN_DIR) + "/" + variant;
}

// The state record the test client library writes, owned by the child.
inline ZelkatStandinState& standinState()
{
    static ZelkatStandinState* state = new ZelkatStandinState();
    return *state;
}

struct Scenario {
    std::string scratch;   // a directory of the child's own
    std::string entryLog() const { return scratch + "/entry.log"; }
    std::string debugLog() const { return scratch + "/debug.log"; }
};

inline int failedParts()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed()) ++failed;
    return failed;
}

// Runs body in a fresh child; gtest failures inside it fail the test.
inline void runScenario(const std::function<void(const Scenario&)>& body)
{
    zebtest::TempDir scratch("atloader");
    chmod(scratch.path().c_str(), 0755);
    int rc = zebtest::runInPrivateMounts({"/opt"}, [&] {
        if (!zebtest::linkedEtc(scratch.path(), {"/etc/tul", "/etc/tul/joq"})) {
            perror("fake /etc");
            return 99;
        }
        for (const char* name : {"YUB_USE_LIBPATH", "YUB_HOME_DIR", "YUB_LOG", "ZELKat_API_DEBUG_LEVEL",
                                 "ZELKat_API_DEBUG_FILE", "ZELKAT_ENTRY_FAIL", "ZELKAT_ENTRY_NO_HANDLE",
                                 "ZELKAT_ENTRY_FAIL_WITH_HANDLE"})
            unsetenv(name);
        Scenario s{scratch.path()};
        setenv("ZELKAT_ENTRY_LOG", s.entryLog().c_str(), 1);
        char address[32];
        snprintf(address, sizeof address, "%p", static_cast<void*>(&standinState()));
        setenv("ZELKAT_STANDIN_STATE", address, 1);
        alarm(60);
        int before = failedParts();
        body(s);
        fflush(stdout);
        return failedParts() > before ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see the lines above)";
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Debug lines with their "file(line) " prefix taken off (lines without one
// stay as they are).
inline std::vector<std::string> debugMessages(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        size_t paren = line.find(") ");
        size_t open = line.find('(');
        if (open != std::string::npos && paren != std::string::npos && open < paren &&
            line.find(".cpp(") == open - 4)
            out.push_back(line.substr(paren + 2));
        else
            out.push_back(line);
    }
    return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s)
{
    for (const std::string& e : v)
        if (e == s) return true;
    return false;
}

}  // namespace loadertest
