// Accounts shared by the plug-in tests: the password database, groups and
// host names for nss_wrapper, a shadow file with dates relative to today,
// a PAM "login" stack of pam_matrix and the test module, and the check of
// one row of a plug-in's table of users.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PluginEnv.h"

namespace plugintest {

// SHA-512 crypt hash of the password with a fixed salt.
std::string hashOf(const std::string& password);

// Days since 1970 of the current day.
long today();

// The library builds of one plug-in: threaded and single-threaded.
std::vector<std::pair<std::string, std::string>> pamgateBuilds();
std::vector<std::pair<std::string, std::string>> hostpassBuilds();

// nss_wrapper files and an fqdn "myhost.example.org"; shadow and PAM
// stacks are added by each test.
SystemFiles baseSystem();

class Plugin;

// One row of a plug-in's table: with the log cleared, the password check
// gives the result and completion, logs the line at the level (none asked
// when nullptr) and, on success, hands out the user and the host's domain.
void expectVerification(Plugin& plugin, const std::string& build, const std::string& user,
                        const std::string& password, int result, const char* logLine, int level);

// before, a zero byte, after.
std::string withZero(const std::string& before, const std::string& after);

struct Account {
    std::string user;
    std::string password;
};

// Every build refuses each account, whose name or password holds a zero
// byte, with 0x600b and its log line before asking the system (calls()
// counts the plug-in's system calls since reset()); then logs good on.
void expectZeroBytesRefused(const std::vector<std::pair<std::string, std::string>>& builds,
                            const std::vector<Account>& accounts, const Account& good, void (*reset)(),
                            int (*calls)());

}  // namespace plugintest
