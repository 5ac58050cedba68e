// Several processes storing credentials into one store at once lose nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "CredTestPki.h"

using namespace credtest;

namespace {

constexpr int kProcesses = 4;
constexpr int kPerProcess = 25;

void storeMany(const std::string& dir, int kind, int proc)
{
    at_cert_set_clock(fixedClock);
    Store s = openStore(dir, kind);
    if (!s)
        _exit(2);
    for (int i = 0; i < kPerProcess; ++i) {
        std::string name = "p" + std::to_string(proc) + "u" + std::to_string(i);
        zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>(name.c_str()),
                            nullptr};
        CertSpec spec{name, "dom", "unixpwd"};
        Cert c = makeCert(spec);
        // Every process also rewrites one shared credential.
        zelkat_userinfo_t shared{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")},
                                 const_cast<char*>("shared"), nullptr};
        CertSpec sspec{"shared", "dom", "unixpwd"};
        sspec.serial = proc * 1000 + i;
        Cert sc = makeCert(sspec);
        Chain chain(chainOf({c.get()}));
        Chain schain(chainOf({sc.get()}));
        // The store's lock is polled for about 0.2 s before it reports busy
        // (0x6303); on a loaded machine a caller tries again.
        auto store = [&](Chain& c, zelkat_userinfo_t* who) {
            int rc = 0;
            for (int attempt = 0; attempt < 100; ++attempt)
                if ((rc = s->method->store_certificate_chain(s.get(), c.get(), who, nullptr, nullptr)) != 0x6303)
                    break;
            return rc;
        };
        if (store(chain, &u) != 0 || store(schain, &shared) != 0)
            _exit(1);
    }
    _exit(0);
}

void runConcurrently(const std::string& dir, int kind)
{
    sharedKey();   // made once before the fork
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            storeMany(dir, kind, p);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    at_cert_set_clock(fixedClock);
    Store s = openStore(dir, kind);
    STACK_OF_STACK_OF_X509* all = nullptr;
    ASSERT_EQ(s->method->get_all_cert_chains(s.get(), &all), 0);
    List l(all);
    EXPECT_EQ(chainCount(all), kProcesses * kPerProcess + 1);
    for (const std::string& n : dirNames(dir))
        EXPECT_EQ(n.rfind("new_", 0), std::string::npos) << "transient file left: " << n;
    at_cert_set_clock(nullptr);
}

} // namespace

TEST(StoreMultiProcess, UserStoreLosesNothing)
{
    zebtest::TempDir tmp("storemp");
    runConcurrently(tmp.path() + "/certstore", CERTSTORE_KIND_USER);
}

TEST(StoreMultiProcess, LocalHostStoreLosesNothing)
{
    zebtest::TempDir tmp("storemp");
    runConcurrently(tmp.path() + "/lhc", CERTSTORE_KIND_LHC);
}
