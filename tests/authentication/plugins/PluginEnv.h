// Runs tests of this binary again in a child process that sees a prepared
// system: nss_wrapper for users, groups and host names, pam_wrapper with a
// "login" service of the test, and a private mount namespace whose /etc is
// an overlay holding the test's shadow, group and securetty files (the real
// /etc is never written).
#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace plugintest {

struct SystemFiles {
    std::string passwd;                    // nss_wrapper password database
    std::string group;                     // nss_wrapper group database
    std::string hosts;                     // nss_wrapper hosts file
    std::string hostname;                  // empty: the machine's name
    std::string shadow;                    // /etc/shadow
    std::optional<std::string> etcGroup;   // /etc/group (unset: the real one)
    std::optional<std::string> securetty;  // /etc/securetty (unset: absent)
    std::string pamLogin;                  // the "login" service; empty: no pam_wrapper
    std::string pamPasswd;                 // pam_matrix's password file, "user:password:login" lines
};

bool inChild();
// Notes in the child that a selected test ran, so a filter that selects
// nothing fails instead of passing.
void markRan();

// The child's exit status (0 when every selected test passed; -2 when the
// filter selected no test).
int runInSystem(const std::string& filter, const SystemFiles& files);

// Path of pam_matrix and of the test module, for service files; PAMPASSWD in
// a service line stands for the password file of SystemFiles (and the test
// module's path is such a placeholder too).
std::string pamMatrixPath();
std::string testModulePath();

}  // namespace plugintest

#define PLUGINTEST_CHILD_ONLY() \
    do { \
        if (!plugintest::inChild()) GTEST_SKIP() << "runs in the prepared child only"; \
        plugintest::markRan(); \
    } while (0)
