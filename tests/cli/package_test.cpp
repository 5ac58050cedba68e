// Credential-setup packages: createpkg's stored forms read back through the
// library's reverse, execpkg's fixed order on the real repository code, the
// credential-information files, showcredinfo, and the broker configuration
// with the broker program and its scripts at their fixed paths.
#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

#include "RepositoryFixture.h"
#include "StandinRecords.h"

namespace joqattest {
namespace {

const std::string kHash(40, 'a');

class PackageTest : public RepositoryTest {
protected:
    // The body of a mode-1 package, through the library's own reverse.
    std::string unscramble(const std::string& stored)
    {
        void* lib = dlopen(JOQAT_REPO_DIR "/libzelkat_t.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return "(no library)";
        auto unOb = reinterpret_cast<int (*)(const char*, int, char**, int*)>(dlsym(lib, "zelkAtUnOb"));
        auto release = reinterpret_cast<int (*)(void*)>(dlsym(lib, "zelkAtFree"));
        std::string body = "(failed)";
        char* out = nullptr;
        int n = 0;
        if (unOb && release && unOb(stored.data(), static_cast<int>(stored.size()), &out, &n) == 0 && out) {
            body.assign(out, static_cast<size_t>(n));
            release(out);
        }
        dlclose(lib);
        return body;
    }
    std::string calls() const { return zebtest::readFile(scratch() + "/calls"); }
    // The generated password the broker saw for the principal.
    std::string passwordSeenFor(const std::string& principal) const
    {
        std::string all = calls(), key = "authenticate name=" + principal + " ";
        size_t at = all.rfind(key);
        if (at == std::string::npos) return "";
        size_t p = all.find("password=", at) + 9;
        return all.substr(p, all.find(' ', p) - p);
    }
};

TEST_F(PackageTest, NotRootAndOptionErrors)
{
    Result r = runAs(65534, {"createpkg", "-o", scratch() + "/f"});
    EXPECT_EQ(r.out, errorLine("createpkg", 7140, "Only  administrators could run this command") + "\n");
    EXPECT_EQ(r.status, 140);
    r = runAs(65534, {"execpkg", "-i", scratch() + "/f"});
    EXPECT_EQ(r.status, 140);

    r = run({"execpkg", "-i", scratch() + "/f", "-x"});
    EXPECT_EQ(r.out, errorLine("execpkg", 7002, "Unrecognized tokens found.") +
                         "\njoqat execpkg Usage: joqat execpkg -i <package file> [-o [-x]]\n\n");
    EXPECT_EQ(r.status, 2);
    for (const char* hash : {"39", "41"}) {
        std::string h(static_cast<size_t>(atoi(hash)), 'b');
        r = run({"createpkg", "-p", "alice", "-d", "tul:dom", "-b", "host1", "-r", h, "-o", scratch() + "/f"});
        EXPECT_EQ(r.out, errorLine("createpkg", 7128, "Invalid Root Hash") + "\n") << hash;
        EXPECT_EQ(r.status, 128);
    }
    EXPECT_NE(access((scratch() + "/f").c_str(), F_OK), 0);
}

TEST_F(PackageTest, CreatepkgAsksForThePasswordAndWritesTheNineLines)
{
    std::string pkg = scratch() + "/alice.pkg";
    auto p = runOnTerminal({"createpkg", "-p", "alice", "-d", "tul:dom1", "-b", "host1:2900", "-r", kHash, "-o", pkg});
    ASSERT_TRUE(p->waitFor("Enter Password ", 30000)) << p->transcript();
    ASSERT_TRUE(p->waitForEchoOff(30000));
    p->send("Pkg-secret1\n");
    EXPECT_EQ(p->wait(), 0) << p->transcript();
    EXPECT_TRUE(contains(p->transcript(), "Successfully Created the Package")) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Pkg-secret1"));
    struct stat st {};
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = zebtest::readFile(pkg);
    EXPECT_FALSE(contains(stored, "Pkg-secret1"));
    EXPECT_EQ(unscramble(stored), "[setuptrust]\nbroker=host1:2900\nhash=" + kHash +
                                      "\nsecuritylevel=high\n[authenticate]\nprplname=alice\ndomain=tul:dom1\n"
                                      "password=Pkg-secret1\nbroker=host1:2900");
}

TEST_F(PackageTest, CreatepkgFromAnInputFileDeletesIt)
{
    std::string in = scratch() + "/body.txt", pkg = scratch() + "/out.pkg";
    zebtest::writeFile(in, "[createpd]\npdrtype=ab\ndomain=dom1\n");
    Result r = run({"createpkg", "-i", in, "-o", pkg});
    EXPECT_EQ(r.out, block("createpkg", "Successfully Created the Package\n") + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(access(in.c_str(), F_OK), 0) << "the input file is deleted";
    EXPECT_EQ(unscramble(zebtest::readFile(pkg)), "[createpd]\npdrtype=ab\ndomain=dom1\n");
    // Read back and run: the domain exists afterwards and the package is gone.
    r = run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Created Domain:\tdom1")) << r.out;
    EXPECT_TRUE(contains(ab(), "[dom1]"));
    EXPECT_NE(access(pkg.c_str(), F_OK), 0);
    // A missing input file.
    r = run({"createpkg", "-i", in, "-o", pkg});
    EXPECT_EQ(r.out, errorLine("createpkg", 7133, "Failed to create package") + "\n");
    EXPECT_EQ(r.status, 138);
}

TEST_F(PackageTest, ExecuteRunsTheActionsInItsOwnOrder)
{
    std::string pkg = scratch() + "/plain.pkg";
    const std::string body =
        "[authenticate]\nprplname=alice\ndomain=tul:dom1\nbroker=host1:2900\n"
        "[addprpl]\npdrtype=ab\ndomain=dom1\nprplname=alice\nprpltype=user\n"
        "[createpd]\npdrtype=ab\ndomain=dom1\n";
    zebtest::writeFile(pkg, body);
    chmod(pkg.c_str(), 0600);
    Result r = run({"execpkg", "-i", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    size_t domain = r.out.find("Created Domain:\tdom1"), principal = r.out.find("Created Principal:\talice"),
           user = r.out.find("Authenticated User\talice");
    EXPECT_TRUE(domain < principal && principal < user) << r.out;
    std::string generated = passwordSeenFor("alice");
    EXPECT_EQ(generated.size(), 16u) << calls();
    EXPECT_EQ(generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    EXPECT_FALSE(contains(r.out, generated));
    // The principal holds the password the broker was given.
    Result c = run({"changepasswd", "-t", "ab", "-d", "dom1", "-p", "alice", "-c", generated, "-n", "pw-next1", "-r",
                    "pw-next1"});
    EXPECT_EQ(c.status, 0) << c.out;
    // The credential information: the pairs of the section without a password.
    std::string info = scratch() + "/packages/alice";
    EXPECT_EQ(zebtest::readFile(info), "prplname=alice\ndomain=tul:dom1\nbroker=host1:2900\n");
    struct stat st {};
    ASSERT_EQ(stat(info.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(pkg.c_str(), F_OK), 0);

    // Again: the domain exists (goes on), the principal exists (its
    // password is reset to the newly generated one).
    zebtest::writeFile(pkg, body);
    chmod(pkg.c_str(), 0600);
    r = run({"execpkg", "-i", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "R-18-7059 Domain Already Exists.")) << r.out;
    EXPECT_TRUE(contains(r.out, "R-18-7075 Principal already exists in the domain.")) << r.out;
    EXPECT_TRUE(contains(r.out, "Reset PassWord For:\talice")) << r.out;
    std::string second = passwordSeenFor("alice");
    EXPECT_NE(second, generated);
    c = run({"changepasswd", "-t", "ab", "-d", "dom1", "-p", "alice", "-c", second, "-n", "pw-next2", "-r",
             "pw-next2"});
    EXPECT_EQ(c.status, 0) << c.out;

    r = run({"showcredinfo", "-t", "alice"});
    EXPECT_EQ(r.out, block("fnshowcredinfo", "Principal Name:    \talice\nDomain Name:    \tdom1\nDomain Type:    \ttul\n"
                                             "Broker Name:    \thost1\nBroker Port:    \t2900\n") +
                         "\n");
    r = run({"showcredinfo", "-t", "alice", "-e"});
    EXPECT_EQ(r.out, block("fnshowcredinfo", "Principal Name: alice\nDomain Name:    dom1\nDomain Type:    tul\n"
                                             "Broker Name:    host1\nBroker Port:    2900\n") +
                         "\n");
    r = run({"showcredinfo", "-t", "nobody"});
    EXPECT_EQ(r.out, errorLine("showcredinfo", 7137, "Failed to retrieve credential information from the package : ") +
                         "\n");
    EXPECT_EQ(r.status, 137);
}

TEST_F(PackageTest, UnsafePackageFilesAreNotRun)
{
    std::string pkg = scratch() + "/p.pkg", link = scratch() + "/link.pkg";
    zebtest::writeFile(pkg, "[createpd]\npdrtype=ab\ndomain=dom9\n");
    chmod(pkg.c_str(), 0622);
    Result r = run({"execpkg", "-i", pkg});
    EXPECT_EQ(r.out, errorLine("execpkg", 7135, "Failed to execute package") + "\n");
    EXPECT_EQ(r.status, 135);
    chmod(pkg.c_str(), 0600);
    ASSERT_EQ(symlink(pkg.c_str(), link.c_str()), 0);
    r = run({"execpkg", "-i", link});
    EXPECT_EQ(r.status, 135);
    EXPECT_FALSE(contains(ab(), "[dom9]"));
    EXPECT_EQ(access(pkg.c_str(), F_OK), 0) << "a refused package stays";
    // Invalid bodies: reported by name, nothing run.
    for (const char* bad : {"[configab]\nmode=ab\n[configrb]\nmode=rb\n", "[createpd]\ndomain=\"\"\n",
                            "domain=x\n[createpd]\ndomain=y\n", "[createpd]\ndomain=dom9\n[addprpl]\n",
                            "[createpdx]\ndomain=dom9\n"}) {
        zebtest::writeFile(pkg, bad);
        chmod(pkg.c_str(), 0600);
        r = run({"execpkg", "-i", pkg});
        EXPECT_EQ(r.out, "Invalid File : \t" + pkg + "\n" + errorLine("execpkg", 7135, "Failed to execute package") + "\n")
            << bad;
    }
    EXPECT_FALSE(contains(ab(), "[dom9]"));
}

// Mode 3 in network namespaces whose only non-loopback address is on lo.
TEST_F(PackageTest, HostBoundPackageReadsOnlyWhereItsAddressExists)
{
    std::string pkg = scratch() + "/bound.pkg";
    auto withAddress = [](const char* address) {
        return [address] {
            return unshare(CLONE_NEWNET) == 0 && zebtest::runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0 &&
                   zebtest::runProgram({"/usr/sbin/ip", "addr", "add", address, "dev", "lo"}) == 0;
        };
    };
    zebtest::writeFile(scratch() + "/in", "[createpd]\npdrtype=ab\ndomain=bound\n");
    Result r = runIsolated({"createpkg", "-i", scratch() + "/in", "-o", pkg, "-x", "localhost"}, {},
                           withAddress("192.0.2.10/24"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(calls(), "zelkAtObSeed seed=192.0.2.10")) << calls();

    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("192.0.2.11/24"));
    EXPECT_EQ(r.out, errorLine("readpkg", 7138, "Failed to read the package") +
                         errorLine("execpkg", 7135, "Failed to execute package") + "\n");
    EXPECT_EQ(r.status, 135);
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("192.0.2.10/24"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(ab(), "[bound]"));
}

}  // namespace
}  // namespace joqattest
