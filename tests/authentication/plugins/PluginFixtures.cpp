/*
 * Supplies the accounts and the repeated checks that the plug-in tests share. A test takes the
 * base system and adds the shadow or PAM parts it needs. The row check then clears the log, runs
 * one password check and compares status, completion, log and identity. The zero-byte check opens
 * each build in turn and applies the row check to the refused accounts first and to a good one
 * last.
 */
#include "PluginFixtures.h"

#include <crypt.h>
#include <time.h>

#include <memory>

#include <gtest/gtest.h>

#include "LogRecorder.h"
#include "PluginDriver.h"

namespace plugintest {

std::string hashOf(const std::string& password)
{
    // The value-initialized block is zeroed, as crypt_r requires before its first use, and lives
    // on the heap because it is large for a stack.
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), "$6$zebtestsalt$", data.get());
    return h ? h : "";
}

long today()
{
    // Whole days in UTC, the unit of the date fields in a shadow file.
    return long(time(nullptr) / 86400);
}

std::vector<std::pair<std::string, std::string>> pamgateBuilds()
{
    return {{"libpamgate_t", PAMGATE_T_PATH}, {"libpamgate", PAMGATE_ST_PATH}};
}

std::vector<std::pair<std::string, std::string>> hostpassBuilds()
{
    return {{"libhostpass_t", HOSTPASS_T_PATH}, {"libhostpass", HOSTPASS_ST_PATH}};
}

SystemFiles baseSystem()
{
    SystemFiles f;
    // Just pwonly and +plus carry a hash here; the other rows hold x, so their passwords have to
    // come from elsewhere.
    f.passwd =
        "toor:x:0:0:root:/root:/bin/sh\n"
        "alice:x:1001:100:a:/home/alice:/bin/sh\n"
        "bob:x:1002:100:b:/home/bob:/bin/sh\n"
        "carol:x:1003:100:c:/home/carol:/bin/sh\n"
        "dave:x:1004:100:d:/home/dave:/bin/sh\n"
        "mapped:x:1005:60:m:/home/mapped:/bin/sh\n"
        "localonly:x:1006:100:l:/home/l:/bin/sh\n"
        "pwonly:" + hashOf("pwonly-pw") + ":1007:100:p:/home/p:/bin/sh\n"
        "+plus:" + hashOf("plus-pw") + ":1008:100:p:/home/p:/bin/sh\n"
        "confirmer:x:1009:100:c:/home/c:/bin/sh\n"
        "asker:x:1010:100:a:/home/a:/bin/sh\n"
        "pinuser:x:1011:100:p:/home/p:/bin/sh\n" +
        std::string(64, 'u') + ":x:1012:100:long:/home/long:/bin/sh\n";
    // The user mapped has 60 as primary group and is also listed in staff, while staff's Alice
    // differs in case from the user alice.
    f.group =
        "root:x:0:\n"
        "users:x:100:\n"
        "staff:x:50:Alice,mapped\n"
        "mappers:x:60:\n"
        "wheel:x:10:bob\n";
    // The mixed-case name is deliberate input: the row check expects the domain in lower case,
    // myhost.example.org.
    f.hosts = "127.0.0.1 localhost\n192.0.2.5 MyHost.Example.ORG myhost\n";
    f.hostname = "myhost";
    return f;
}

void expectVerification(Plugin& plugin, const std::string& build, const std::string& user,
                        const std::string& password, int result, const char* logLine, int level)
{
    clearLog();
    Verification v = verify(plugin, credentialStream(user, password));
    std::string what = build + " user [" + user + "] password [" + password + "]";
    EXPECT_EQ(v.result, result) << what << "\n" << logText();
    EXPECT_EQ(v.complete, result == 0 ? 1 : 0) << what;
    if (logLine) {
        EXPECT_TRUE(logged(level, logLine)) << what << ": no line \"" << logLine << "\"\n" << logText();
    }
    if (result == 0) {
        EXPECT_EQ(v.user, user) << what;
        EXPECT_EQ(v.domain, "myhost.example.org") << what;
    }
}

std::string withZero(const std::string& before, const std::string& after)
{
    std::string s = before;
    // Appended as a single character, since a zero inside a C string literal would end the text
    // when converted to a string.
    s += '\0';
    return s + after;
}

void expectZeroBytesRefused(const std::vector<std::pair<std::string, std::string>>& builds,
                            const std::vector<Account>& accounts, const Account& good, void (*reset)(),
                            int (*calls)())
{
    for (const auto& [name, path] : builds) {
        std::string error;
        auto plugin = Plugin::open(path, &error);
        ASSERT_TRUE(plugin) << error;
        for (const Account& a : accounts) {
            // The counter restarts for each account, so a nonzero count points to the account just
            // tried.
            reset();
            expectVerification(*plugin, name, a.user, a.password, 0x600b, "User name or password holds a zero byte",
                               1);
            EXPECT_EQ(calls(), 0) << name << ": the system was asked";
        }
        // Shows that the refusals left the plug-in able to log a user on.
        expectVerification(*plugin, name, good.user, good.password, 0, nullptr, 1);
        EXPECT_TRUE(plugin->stop()) << name << " still mapped";
    }
}

}  // namespace plugintest
