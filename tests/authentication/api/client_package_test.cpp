// Credential-setup packages, certificate time texts, value scrambling and
// the local registration of services.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ApiFixture.h"
#include "atconfig.h"
#include "at_memory.h"

namespace {

using apitest::ApiTest;

// Scope guard that pairs init with terminate. EXPECT in the constructor records a failed init but
// does not stop the test, so the body then runs with whatever h holds. Code that ends a process
// with _exit skips the destructor and so does not terminate the handle a second time.
struct Handle {
    zelkat_handle_t h = nullptr;
    Handle() { EXPECT_EQ(0, zelkAtInit(nullptr, &h)); }
    ~Handle() { EXPECT_EQ(0, zelkAtTerminate(h)); }
};

// Maps a null pointer to a visible marker, so EXPECT_EQ compares contents rather than addresses,
// and a missing field ("<NULL>") stays distinct from an empty one ("").
std::string text(const char* s)
{
    return s ? s : "<NULL>";
}

class ClientPackage : public ApiTest {
protected:
    std::string packages() const { return profile() + "/.ZELKat/profile/packages"; }
};

TEST_F(ClientPackage, PackagePathLiesInTheConfigurationDirectory)
{
    inChild([&] {
        Handle h;
        char* path = nullptr;
        // A null file name yields the package directory itself, without a trailing slash.
        ASSERT_EQ(0, zelkAtGetPackageFileName(h.h, nullptr, &path));
        EXPECT_EQ(packages(), text(path));
        zelkAtFree(path);
        ASSERT_EQ(0, zelkAtGetPackageFileName(h.h, "setup1", &path));
        EXPECT_EQ(packages() + "/setup1", text(path));
        zelkAtFree(path);
        // Names with a slash, and the two dot entries, could lead out of the package directory or
        // name a directory. The path call answers INVALIDARG and the reading call ACCESS for the
        // same name, and both must leave their outputs null.
        for (const char* bad : {"../ZELKatlocal.conf", "a/b", ".", ".."}) {
            path = nullptr;
            EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtGetPackageFileName(h.h, bad, &path)) << bad;
            EXPECT_EQ(nullptr, path) << bad;
            zelkat_userinfo_t* user = nullptr;
            zelkat_brokerinfo_t* broker = nullptr;
            EXPECT_EQ(ZELKAT_ERR_ACCESS, zelkAtGetCredInfoFromPackage(h.h, bad, &user, &broker)) << bad;
            EXPECT_EQ(nullptr, user);
        }
    });
}

// One package file and the records expected from it. When status is not 0 the remaining fields are
// not compared. A null host with port 0 stands for a package without a broker line.
struct PackageCase {
    const char* content;   // NULL: no file
    int status;
    const char *type, *domain, *name, *host;
    int port;
};

TEST_F(ClientPackage, PackageLinesFillTheUserAndBrokerRecords)
{
    // The filler and "prplname=bob" share one line, yet the case expects the name bob: what
    // follows the first 1023 characters is taken as an entry of its own.
    const std::string longLine = std::string(1023, 'x') + "prplname=bob\ndomain=unixpwd\n";
    // Rules held by the table: keys are case-sensitive, the value starts after the first '='
    // ("prplname=a=b" gives "a=b"), and the domain splits at its first ':' ("t:d:e" gives type t,
    // name d:e). A missing or zero port becomes 2821, but a later broker line without a port keeps
    // an earlier one, so h1:77 then h2 gives h2 with 77. A carriage return stays in the value, and
    // the last line needs no newline.
    const std::vector<PackageCase> cases = {
        {"prplname=alice\ndomain=unixpwd:hostA\nbroker=hostB:1234\n", 0, "unixpwd", "hostA", "alice", "hostB", 1234},
        {"prplname=alice\ndomain=unixpwd:hostA\nbroker=hostB\n", 0, "unixpwd", "hostA", "alice", "hostB", 2821},
        {"prplname=alice\ndomain=unixpwd:hostA\n", 0, "unixpwd", "hostA", "alice", nullptr, 0},
        {"domain=unixpwd:hostA\nbroker=hostB\n", ZELKAT_ERR_PACKAGE, nullptr, nullptr, nullptr, nullptr, 0},
        {"prplname=alice\ndomain=:hostA\n", ZELKAT_ERR_PACKAGE, nullptr, nullptr, nullptr, nullptr, 0},
        {nullptr, ZELKAT_ERR_PACKAGE, nullptr, nullptr, nullptr, nullptr, 0},
        {"prplname=\nprplname=bob\ndomain=unixpwd\n", 0, "unixpwd", nullptr, "bob", nullptr, 0},
        {"prplname=bob\ndomain=unixpwd\nbroker=h1:77\nbroker=h2\n", 0, "unixpwd", nullptr, "bob", "h2", 77},
        {"prplname=bob\ndomain=unixpwd\nbroker=h1:0\n", 0, "unixpwd", nullptr, "bob", "h1", 2821},
        {"prplname=alice\r\ndomain=unixpwd\n", 0, "unixpwd", nullptr, "alice\r", nullptr, 0},
        {"Prplname=eve\nnoequals\nother=1\nprplname=a=b\ndomain=t:d:e", 0, "t", "d:e", "a=b", nullptr, 0},
        {longLine.c_str(), 0, "unixpwd", nullptr, "bob", nullptr, 0},
    };
    inChild([&] {
        Handle h;
        // Opening the handle does not create this directory; mkdir would fail here if it did.
        ASSERT_EQ(0, mkdir(packages().c_str(), 0700));
        int n = 0;
        for (const PackageCase& c : cases) {
            // The counter also advances for the case without content, so p6 names a file that was
            // never written and tests the missing-file path.
            std::string name = "p" + std::to_string(++n);
            if (c.content) {
                ASSERT_TRUE(zebtest::writeFile(packages() + "/" + name, c.content));
            }
            zelkat_userinfo_t* user = nullptr;
            zelkat_brokerinfo_t* broker = nullptr;
            // ASSERT rather than EXPECT, because the checks below dereference both records.
            ASSERT_EQ(c.status, zelkAtGetCredInfoFromPackage(h.h, name.c_str(), &user, &broker)) << name;
            if (c.status != 0) {
                EXPECT_EQ(nullptr, user) << name;
                EXPECT_EQ(nullptr, broker) << name;
                continue;
            }
            ASSERT_NE(nullptr, user);
            // The broker record is returned even when the package names no broker; only its host
            // is then null.
            ASSERT_NE(nullptr, broker);
            EXPECT_EQ(text(c.type), text(user->domain.domaintype)) << name;
            EXPECT_EQ(text(c.domain), text(user->domain.domainname)) << name;
            EXPECT_EQ(text(c.name), text(user->name)) << name;
            EXPECT_EQ(nullptr, user->passwd) << name;
            EXPECT_EQ(text(c.host), text(broker->host)) << name;
            EXPECT_EQ(c.port, broker->port) << name;
            // One free per record is all the caller does; the strings inside are not freed
            // separately, so they must be compared before this point.
            zelkAtFree(broker);
            zelkAtFree(user);
        }
        // ERR_peek_error returns the oldest queued OpenSSL error without removing it. Zero shows
        // that none of the cases, refused ones included, left an error behind for a later caller.
        EXPECT_EQ(0u, ERR_peek_error());
    });
}

struct TimeCase {
    const char* text;
    int status;
    time_t value;
    const char* error;
};

TEST_F(ClientPackage, TimeTextsConvertAsUtcInAnyZone)
{
    // Only texts of exactly 24 characters reach the format checks. "GM" (23) and the trailing
    // blank (25) are refused earlier, with the message shared with null arguments. Second 60 is
    // accepted and rolls over: Jun 30 23:59:60 2015 equals Jul 1 00:00:00, 1435708800.
    const std::vector<TimeCase> cases = {
        {"Jan  1 00:00:00 2010 GMT", 0, 1262304000, nullptr},
        {"Jan 01 00:00:00 2010 GMT", 0, 1262304000, nullptr},
        {"Dec 31 23:59:59 1999 GMT", 0, 946684799, nullptr},
        {"Feb 29 12:00:00 2000 GMT", 0, 951825600, nullptr},
        {"Jun 30 23:59:60 2015 GMT", 0, 1435708800, nullptr},
        {"Jan  1 00:00:00 1970 GMT", 0, 0, nullptr},
        {"Jan  1 00:00:00 2010 GM", ZELKAT_ERR_INVALIDARG, 0, "handle or time_string or converted_time NULL"},
        {"Jan  1 00:00:00 2010 GMT ", ZELKAT_ERR_INVALIDARG, 0, "handle or time_string or converted_time NULL"},
        {"Jan  1 00:00:00 2010 UTC", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"jan  1 00:00:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid month string passed"},
        {"Jan 32 00:00:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"Jan  0 00:00:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"Jan  1 24:00:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"Jan  1 00:60:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"Jan  1 00:00:62 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
        {"Jan  1 -1:00:00 2010 GMT", ZELKAT_ERR_INVALIDARG, 0, "Invalid time_string format"},
    };
    inChild([&] {
        Handle h;
        // POSIX zone offsets count westward, so XST-5:30 lies 5.5 hours east of UTC. A conversion
        // through local time would be 19800 seconds off there, giving 1262284200 instead of
        // 1262304000 for the first case. The third zone adds daylight saving rules.
        for (const char* zone : {"UTC0", "XST-5:30", "EST5EDT,M3.2.0,M11.1.0"}) {
            setenv("TZ", zone, 1);
            // Makes the C library pick up the TZ value just set.
            tzset();
            for (const TimeCase& c : cases) {
                // A marker that no case expects as its result. It shows that a refused text leaves
                // the output untouched, and that the 1970 case really stores 0.
                time_t out = 77;
                EXPECT_EQ(c.status, zelkAtConvertOpenSSLTimeStringToTimeT(h.h, c.text, &out)) << c.text << " in " << zone;
                EXPECT_EQ(c.status == 0 ? c.value : 77, out) << c.text << " in " << zone;
                if (c.error) {
                    EXPECT_TRUE(dumped(c.error)) << c.text;
                }
            }
        }
        time_t out = 0;
        // The text is a valid one, so the null handle here, and the null output below, are the
        // only possible reasons for the refusal.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtConvertOpenSSLTimeStringToTimeT(nullptr, cases[0].text, &out));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtConvertOpenSSLTimeStringToTimeT(h.h, cases[0].text, nullptr));
    });
}

// Builds the string from an explicit length, so zero bytes inside the data take part in
// comparisons.
std::string bytes(const char* p, int n)
{
    return p ? std::string(p, size_t(n)) : "<NULL>";
}

TEST_F(ClientPackage, ScramblingRoundTripsAndRefusals)
{
    inChild([&] {
        // Ten bytes with a zero in the middle and a high byte at the end. The explicit length is
        // needed because the literal would otherwise stop after "pass"; code treating the data as
        // a C string would lose everything from the fifth byte on.
        const std::string data("pass\0word\xff", 10);
        char* out = nullptr;
        int outlen = 0;
        char* back = nullptr;
        int backlen = 0;

        ASSERT_EQ(0, zelkAtObSeed(data.data(), int(data.size()), "seed-one", 8, &out, &outlen));
        ASSERT_GT(outlen, 0);
        EXPECT_EQ(std::string::npos, bytes(out, outlen).find("pass")) << "not scrambled";
        ASSERT_EQ(0, zelkAtUnObSeed(out, outlen, "seed-one", 8, &back, &backlen));
        EXPECT_EQ(data, bytes(back, backlen));
        EXPECT_EQ('\0', back[backlen]) << "the result ends with a zero byte outside its length";
        zelkAtFree(back);
        // Cleared because the next call may fail without setting it, and the free below would then
        // release the old buffer twice.
        back = nullptr;
        int rc = zelkAtUnObSeed(out, outlen, "seed-two", 8, &back, &backlen);
        // Either outcome is accepted with a wrong seed: an error, or a result that differs from
        // the data.
        EXPECT_TRUE(rc != 0 || data != bytes(back, backlen)) << "another seed restored the data";
        zelkAtFree(back);
        zelkAtFree(out);

        // A null seed or a seed length of 0 is reported as SEEDKEY, while null data or a null
        // output pointer is INVALIDARG.
        EXPECT_EQ(ZELKAT_ERR_SEEDKEY, zelkAtObSeed(data.data(), 4, nullptr, 8, &out, &outlen));
        EXPECT_EQ(ZELKAT_ERR_SEEDKEY, zelkAtUnObSeed("abcd", 4, "seed", 0, &out, &outlen));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtObSeed(nullptr, 4, "seed", 4, &out, &outlen));
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtObSeed(data.data(), 4, "seed", 4, nullptr, &outlen));

        using Scramble = zelkat_error_t (*)(const char*, int, char**, int*, int);
        // Default arguments do not apply through function pointers, so the calls below pass the
        // final 0 explicitly, unlike the direct four-argument calls further down.
        const std::pair<Scramble, Scramble> pairs[] = {{zelkAtOb, zelkAtUnOb}, {zelkAtObInCtx, zelkAtUnObInCtx}};
        for (const auto& p : pairs) {
            ASSERT_EQ(0, p.first(data.data(), int(data.size()), &out, &outlen, 0));
            ASSERT_EQ(0, p.second(out, outlen, &back, &backlen, 0));
            EXPECT_EQ(data, bytes(back, backlen));
            zelkAtFree(back);
            zelkAtFree(out);
            EXPECT_EQ(ZELKAT_ERR_INVALIDARG, p.first(data.data(), 0, &out, &outlen, 0));
        }

        // Only the superuser scrambles with the built-in key material.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group must go first: after setuid the process no longer has the right to change
            // it. The drop cannot be undone, hence the separate process. Exit codes tell the steps
            // apart: 10 for the drop itself, 11 for a missing refusal, 12 for the user's own
            // scrambling.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            char* o = nullptr;
            int n = 0;
            if (zelkAtOb("x", 1, &o, &n) != ZELKAT_ERR_NOTSUPERUSER || zelkAtUnOb("eA==", 4, &o, &n) != ZELKAT_ERR_NOTSUPERUSER)
                _exit(11);
            // The user's own scrambling works for any user.
            if (zelkAtObInCtx("x", 1, &o, &n) != 0)
                _exit(12);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // WEXITSTATUS means something only after a normal exit; a child killed by a signal fails
        // here.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    });
}

// Service arguments by name and value.
struct Service {
    // Holds only the pointers given to the constructor, so the strings must outlive this object.
    // The tests pass literals, which the called functions must not modify.
    std::vector<zelkat_service_arg_t> args;
    Service(std::initializer_list<std::pair<const char*, const char*>> list)
    {
        for (const auto& a : list)
            args.push_back({const_cast<char*>(a.first), nullptr, const_cast<char*>(a.second), nullptr});
    }
    // h is a by-value copy, so the address passed on cannot change the caller's handle.
    int reg(zelkat_handle_t h) { return zelkAtRegisterService(&h, args.data(), int(args.size())); }
    int unreg(zelkat_handle_t h) { return zelkAtUnregisterService(&h, args.data(), int(args.size())); }
};

class ClientRegistration : public ApiTest {
protected:
    std::string conf() const { return zebtest::readFile(profile() + "/.ZELKat/profile/ZELKatlocal.conf"); }
    std::string services() const
    {
        std::string c = conf();
        size_t at = c.find("\"ServiceName\"=\"");
        if (at == std::string::npos)
            return "<none>";
        at += 15;
        return c.substr(at, c.find('"', at) - at);
    }
};

TEST_F(ClientRegistration, LocalRegistrationKeepsWholeEntries)
{
    // Registration needs this local broker configuration; without it the calls return NO_BROKER,
    // as the last test shows.
    writeProfile(apitest::brokerProfile());
    inChild([&] {
        Handle h;
        Service p{{"ProductName", "P"}, {"ProductVersion", "1"}};
        ASSERT_EQ(0, p.reg(h.h));
        EXPECT_EQ("P:1@localhost", services());
        EXPECT_EQ(ZELKAT_REG_REGISTERED, p.reg(h.h));
        ASSERT_EQ(0, p.unreg(h.h));
        // Removing the last service also removes the section header, not just the value.
        EXPECT_EQ(std::string::npos, conf().find("Registration\\localhost]")) << conf();
        EXPECT_EQ(ZELKAT_REG_NOT_REGISTERED, p.unreg(h.h));

        // Naming localhost gives the same entry form as leaving the broker out, as b and c do.
        Service a{{"ProductName", "A"}, {"ProductVersion", "1"}, {"BrokerName", "localhost"}};
        Service b{{"ProductName", "B"}, {"ProductVersion", "2"}};
        Service c{{"ProductName", "C"}, {"ProductVersion", "3"}};
        ASSERT_EQ(0, a.reg(h.h));
        ASSERT_EQ(0, b.reg(h.h));
        ASSERT_EQ(0, c.reg(h.h));
        EXPECT_EQ("A:1@localhost;B:2@localhost;C:3@localhost", services());
        // Removes from the middle first and then from the end, so a separator left over on either
        // side would show up in the list.
        ASSERT_EQ(0, b.unreg(h.h));
        EXPECT_EQ("A:1@localhost;C:3@localhost", services());
        ASSERT_EQ(0, c.unreg(h.h));
        EXPECT_EQ("A:1@localhost", services());

        // An entry that only contains another, or is contained in one, is
        // a different entry.
        Service xa{{"ProductName", "XA"}, {"ProductVersion", "1"}};
        // An empty product name is valid, unlike a null one, and makes the entry ":1@localhost".
        // That is the tail of "XA:1@localhost", so a plain substring search would wrongly find it.
        Service shortA{{"ProductName", ""}, {"ProductVersion", "1"}};
        EXPECT_EQ(ZELKAT_REG_NOT_REGISTERED, xa.unreg(h.h));
        ASSERT_EQ(0, xa.reg(h.h));
        EXPECT_EQ("A:1@localhost;XA:1@localhost", services());
        ASSERT_EQ(0, a.unreg(h.h));
        EXPECT_EQ("XA:1@localhost", services());
        EXPECT_EQ(ZELKAT_REG_NOT_REGISTERED, shortA.unreg(h.h));

        // Empty entries of a list written by hand are dropped with the next change.
        at_string_t name{nullptr, 0}, value{nullptr, 0};
        at_strinit(&name, "ServiceName");
        at_strinit(&value, ";XA:1@localhost;;B:2@localhost;");
        atconfig_t* cfg = at_client_get_broker_config(h.h);
        ASSERT_NE(nullptr, cfg);
        at_string_t path{nullptr, 0};
        at_strinit(&path, "Security\\Authentication\\Authentication Broker\\Registration\\localhost");
        // Writes the value straight into the configuration, bypassing the registration calls that
        // would never produce such empty entries.
        ASSERT_EQ(0, atconfig_set_string_value_rec(cfg, nullptr, &path, &name, &value));
        // B is found despite the stray separators. This call changes nothing; the removal of XA
        // that follows rewrites the list and leaves B alone.
        EXPECT_EQ(ZELKAT_REG_REGISTERED, b.reg(h.h));
        ASSERT_EQ(0, xa.unreg(h.h));
        EXPECT_EQ("B:2@localhost", services());
        at_strfini(&name);
        at_strfini(&value);
        at_strfini(&path);
    });
}

TEST_F(ClientRegistration, ArgumentsAndWhoMayRegister)
{
    writeProfile(apitest::brokerProfile());
    inChild([&] {
        Handle h;
        Service noName{{"ProductVersion", "1"}};
        Service nullName{{"ProductName", nullptr}, {"ProductVersion", "1"}};
        Service noVersion{{"ProductName", "P"}};
        // Both values are null and the version comes first, so the answer is NO_VERSION. In
        // nullName the null product comes first and gives NO_PRODUCT, although a valid version
        // follows.
        Service nullVersion{{"ProductVersion", nullptr}, {"ProductName", nullptr}};
        EXPECT_EQ(ZELKAT_REG_NO_PRODUCT, noName.reg(h.h));
        EXPECT_EQ(ZELKAT_REG_NO_PRODUCT, nullName.reg(h.h));
        EXPECT_EQ(ZELKAT_REG_NO_VERSION, noVersion.unreg(h.h));
        EXPECT_EQ(ZELKAT_REG_NO_VERSION, nullVersion.reg(h.h)) << "the first NULL value ends the walk";
        EXPECT_EQ(ZELKAT_REG_NO_PRODUCT, zelkAtRegisterService(&h.h, nullptr, 3));

        // A NULL broker name means the local broker; the caller's array is
        // left as it was.
        Service later{{"ProductName", "Q"}, {"ProductName", "P"}, {"ProductVersion", "1"}, {"BrokerName", nullptr},
                      {"Credential", nullptr}};
        ASSERT_EQ(0, later.reg(h.h));
        EXPECT_EQ("P:1@localhost", services());
        // Entries 3 and 4 are BrokerName and Credential. Still null, they show that the localhost
        // default was not written back into the caller's array.
        EXPECT_EQ(nullptr, later.args[3].value);
        EXPECT_EQ(nullptr, later.args[4].value);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            Service p{{"ProductName", "R"}, {"ProductVersion", "1"}};
            // Uses the handle inherited across fork and leaves through _exit, so the destructor of
            // h runs only in the process that opened it.
            _exit(p.reg(h.h) == ZELKAT_REG_NOT_ROOT && p.unreg(h.h) == ZELKAT_REG_NOT_ROOT ? 0 : 11);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        // The refused call must leave no trace; had it succeeded, the list would also hold
        // "R:1@localhost".
        EXPECT_EQ("P:1@localhost", services());
    });
}

TEST_F(ClientRegistration, NoLocalBrokerConfiguration)
{
    // No profile is written beforehand, which is the whole condition under test.
    inChild([&] {
        Handle h;
        Service p{{"ProductName", "P"}, {"ProductVersion", "1"}};
        EXPECT_EQ(ZELKAT_REG_NO_BROKER, p.reg(h.h));
        // Read before unreg runs, so the message cannot come from that second call.
        EXPECT_NE(std::string::npos, newLog().find("Server Not Installed"));
        EXPECT_EQ(ZELKAT_REG_NO_BROKER, p.unreg(h.h));
    });
}

} // namespace
