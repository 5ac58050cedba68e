// Shared by the tests of the client API exports: each test body runs in a
// child with private /var and /etc/tul/joq, a profile under the scratch
// directory and the trace log at level 1 in a file of its own, so that the
// error texts the exports dump can be read back.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "at_client_handle.h"
#include "zelkat_client_api.h"

namespace apitest {

const char kBrokerValues[] =
    "[Security\\Authentication\\Authentication Broker]\n\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n";
const char kPluginsSection[] = "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";

// A broker profile's configuration with these values in its broker section.
inline std::string brokerProfile(const std::string& values = "")
{
    return kBrokerValues + values + kPluginsSection;
}

// Where a profile directory keeps its configuration file.
inline std::string confDir(const std::string& profile)
{
    std::string d = profile + "/.ZELKat";
    mkdir(d.c_str(), 0700);
    d += "/profile";
    mkdir(d.c_str(), 0700);
    return d;
}

class ApiTest : public ::testing::Test {
protected:
    void inChild(const std::function<void()>& body)
    {
        std::string scratch = dir.path();
        // Each child links /etc anew from a directory of its own.
        std::string etcScratch = scratch + "/etc" + std::to_string(++children);
        mkdir(etcScratch.c_str(), 0700);
        int rc = zebtest::runInPrivateMounts({"/var"}, [&] {
            if (!zebtest::linkedEtc(etcScratch, {"/etc/tul", "/etc/tul/joq"}))
                return 90;
            unsetenv("YUB_HOME_DIR");
            unsetenv("YUB_USE_LIBPATH");
            unsetenv("AtClientDebugLog");
            unsetenv("YUB_LHC_DIR");
            setenv("YUB_LOG", ("1:" + logPath()).c_str(), 1);
            setenv("YUB_DATA_DIR", (scratch + "/data").c_str(), 1);
            mkdir((scratch + "/data").c_str(), 0700);
            if (library_init() != 0)
                return 91;
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(0, rc) << "the child's checks failed (see above)";
    }

    // The profile directory zelkAtInit uses for root.
    std::string profile() const { return dir.path() + "/data/root"; }
    std::string logPath() const { return dir.path() + "/trace.log"; }

    // Writes the profile's configuration before the handle is made.
    void writeProfile(const std::string& text)
    {
        mkdir((dir.path() + "/data").c_str(), 0700);
        mkdir(profile().c_str(), 0700);
        ASSERT_TRUE(zebtest::writeFile(confDir(profile()) + "/ZELKatlocal.conf", text));
    }

    // What the trace log gained since the last call.
    std::string newLog()
    {
        std::string all = zebtest::readFile(logPath());
        std::string fresh = all.size() > seen ? all.substr(seen) : std::string();
        seen = all.size();
        return fresh;
    }

    // Whether the log gained the dump of an error entry with this text.
    ::testing::AssertionResult dumped(const std::string& text)
    {
        std::string fresh = newLog();
        if (fresh.find("\tError data: " + text + "\n") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no error entry \"" << text << "\" in the trace log; it gained:\n"
                                             << fresh;
    }

    zebtest::TempDir dir{"authapi"};
    size_t seen = 0;
    int children = 0;
};

} // namespace apitest
