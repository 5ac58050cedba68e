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

// A root hash of 40 characters is accepted by createpkg, while lengths 39 and 41 are refused
// below.
const std::string kHash(40, 'a');

// Adds to the repository fixture a way to read scrambled packages and to look up the password that
// the recorded authenticate calls carried.
class PackageTest : public RepositoryTest {
protected:
    // The body of a mode-1 package, through the library's own reverse.
    std::string unscramble(const std::string& stored)
    {
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later. The
        // fallback texts match no package body, so a load or decode failure shows up in the
        // comparison.
        void* lib = dlopen(JOQAT_REPO_DIR "/libzelkat_t.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return "(no library)";
        auto unOb = reinterpret_cast<int (*)(const char*, int, char**, int*)>(dlsym(lib, "zelkAtUnOb"));
        auto release = reinterpret_cast<int (*)(void*)>(dlsym(lib, "zelkAtFree"));
        std::string body = "(failed)";
        char* out = nullptr;
        int n = 0;
        // The buffer belongs to the library, so it is copied and then released through the
        // library's own function, which has to happen before dlclose unmaps that function.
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
        // The calls file gathers the calls of several runs, and rfind picks the latest one. The
        // space that ends the key keeps alice from matching a longer name such as alice2.
        size_t at = all.rfind(key);
        if (at == std::string::npos) return "";
        // Nine is the length of "password=", so p stands on the first character of the value,
        // which ends at the next space. From "password=abc x" this returns "abc".
        size_t p = all.find("password=", at) + 9;
        return all.substr(p, all.find(' ', p) - p);
    }
};

TEST_F(PackageTest, NotRootAndOptionErrors)
{
    // Runs as the unprivileged user id 65534. The refusal comes first, although the required
    // createpkg options are missing as well.
    Result r = runAs(65534, {"createpkg", "-o", scratch() + "/f"});
    EXPECT_EQ(r.out, errorLine("createpkg", 7140, "Only  administrators could run this command") + "\n");
    EXPECT_EQ(r.status, 140);
    r = runAs(65534, {"execpkg", "-i", scratch() + "/f"});
    EXPECT_EQ(r.status, 140);

    // -x is valid only together with -o, as the nested brackets of the usage show. The exit status
    // is the message number less 7000, here 7002 and 2.
    r = run({"execpkg", "-i", scratch() + "/f", "-x"});
    EXPECT_EQ(r.out, errorLine("execpkg", 7002, "Unrecognized tokens found.") +
                         "\njoqat execpkg Usage: joqat execpkg -i <package file> [-o [-x]]\n\n");
    EXPECT_EQ(r.status, 2);
    // The texts are lengths, one below and one above the accepted 40. They are kept as strings so
    // that a failure can print them.
    for (const char* hash : {"39", "41"}) {
        std::string h(static_cast<size_t>(atoi(hash)), 'b');
        r = run({"createpkg", "-p", "alice", "-d", "tul:dom", "-b", "host1", "-r", h, "-o", scratch() + "/f"});
        EXPECT_EQ(r.out, errorLine("createpkg", 7128, "Invalid Root Hash") + "\n") << hash;
        EXPECT_EQ(r.status, 128);
    }
    // None of the refused commands above may leave an output file behind.
    EXPECT_NE(access((scratch() + "/f").c_str(), F_OK), 0);
    // The help is the usage and its parameters, nothing more (the README
    // says what scrambling is).
    const std::pair<const char*, const char*> helps[] = {
        {"createpkg",
         "createpkg {-i <input file> | -p <principal name> -d <domain type:domain name> [-s <password>] -b "
         "<host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -r <root hash in hex>} -o <package file> [-x <hostname or "
         "ip>]\nParameters\n-i,--in Input File\n-p,--prplname Principal Name\n-d,--domain DomainType:DomainName\n"
         "-s,--password Password\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n-r,--hash Root "
         "Hash in hex\n-o,--out Package output File\n-x,--host_ctx Obfuscate with host context"},
        {"execpkg", "execpkg -i <package file> [-o [-x]]\nParameters\n-i,--in Input File\n-o,--ob Obfuscate\n"
                    "-x,--host_ctx Obfuscate with host context"},
    };
    for (const auto& help : helps) {
        r = run({help.first, "--help"});
        EXPECT_EQ(r.out, std::string("\njoqat ") + help.first + " Usage: joqat " + help.second + "\n\n");
        EXPECT_EQ(r.status, 0);
    }
}

// The issue's table in one place: each row a joqat process (as root unless
// it says "nobody"), its whole output and its exit status.
TEST_F(PackageTest, CommandTable)
{
    // The domain and the principal are made first because the rows on duplicates, deletion and the
    // wrong password need them to exist.
    ASSERT_EQ(run({"createpd", "-t", "ab", "-d", "have"}).status, 0);
    ASSERT_EQ(run({"addprpl", "-t", "ab", "-d", "have", "-p", "alice", "-s", "Table-pw1"}).status, 0);
    // The trailing space is part of the expected output, which is compared exactly.
    const std::string createpdUsage =
        "Usage: joqat createpd -t <ab|cluster|local> -d <domain name> [-s <domain admin password>] [-c <expiry period "
        "(sec)>] [ [-b <host>[:<TRELPort>:<TulSSIOPServiceID>]]] ";
    // One joqat call with its expectations. The text in out lacks the final newline, which the
    // loop adds for every row, and input is what the process reads on standard input.
    struct Row {
        // Rows with this flag go through runAs, which is not given the row's input, so text put
        // there would have no effect.
        bool asNobody;
        std::vector<std::string> args;
        std::string input, out;
        int status;
    } rows[] = {
        {false, {"createpd", "-t", "root", "-d", "dom"}, "",
         errorLine("createpd", 7057, "Cannot Create Domains in Root's Private Domain Repository"), 57},
        {false, {"createpd", "-t", "rootx", "-d", "dom"}, "",
         "\n" + errorLine("assignAndValidateType", 7048, "Invalid Value for PDR type") +
             errorLine("assignAndValidateType", 7049, "Valid Values are root|ab|cluster|local"),
         48},
        {false, {"createpd", "-t", "ab", "-d", std::string(64, 'x')}, "",
         errorValueLine("createpd", 7141, "Parameter value exceeded maximum length :", "--domain"), 141},
        {false, {"createpd", "-t", "ab", "-d", "d", "-s", "abcd"}, "",
         "\njoqat checkPassStrength ERROR R-18-7076 Password is too short, should be atleast 5 characters.\n\t", 76},
        {false, {"createpd", "-t", "ab", "-d", "d", "-b", "h"}, "",
         errorLine("createpd", 7002, "Unrecognized tokens found.") + umiLine("createpd", 7123, createpdUsage), 2},
        {true, {"showpdr"}, "", errorLine("initAtPDRHandle", 7140, "Only administrators could run this command"), 47},
        {false, {"createpd", "-t", "ab", "-d", "have"}, "", errorLine("createpd", 7059, "Domain Already Exists."), 59},
        {false, {"addprpl", "-t", "ab", "-d", "have", "-p", "alice", "-s", "Table-pw2"}, "",
         errorLine("addprpl", 7075, "Principal already exists in the domain."), 75},
        {false, {"deletepd", "-t", "ab", "-d", "have"}, "yes\n",
         "\nDo you want to delete domain?(y/n)\n\nAborted delete domain operation.\n", 65},
        {false, {"deletepd", "-t", "ab", "-d", "have"}, "",
         "\nDo you want to delete domain?(y/n)\n\nAborted delete domain operation.\n", 65},
        {false, {"changepasswd", "-t", "ab", "-d", "have", "-p", "alice", "-c", "Wrong-pw1", "-n", "Table-pw3", "-r",
                 "Table-pw3"},
         "", errorValueLine("changepasswd", 7080, "Failed To Change PassWord For:", "alice"), 80},
        {true, {"createpkg", "-o", scratch() + "/f"}, "",
         errorLine("createpkg", 7140, "Only  administrators could run this command"), 140},
        {false, {"execpkg", "-i", scratch() + "/f", "-x"}, "",
         errorLine("execpkg", 7002, "Unrecognized tokens found.") +
             "\njoqat execpkg Usage: joqat execpkg -i <package file> [-o [-x]]\n",
         2},
    };
    // Snapshot for the comparison after the loop. The rows are expected to fail or abort,
    // including both deletepd rows, where "yes" and an empty input each count as a refusal.
    std::string before = ab();
    for (const Row& row : rows) {
        Result r = row.asNobody ? runAs(65534, row.args) : run(row.args, row.input);
        // The label takes the third argument only if there is one, since the showpdr row has a
        // single argument.
        EXPECT_EQ(r.out, row.out + "\n") << row.args[0] << " " << (row.args.size() > 2 ? row.args[2] : "");
        // Where a row prints a message number, the status is that number less 7000, so 7057 gives
        // 57, and rootx, with two messages, takes the first. The showpdr row differs: it prints
        // 7140 but exits with 47.
        EXPECT_EQ(r.status, row.status) << row.args[0];
    }
    EXPECT_EQ(ab(), before) << "no row changed the repository file";
}

TEST_F(PackageTest, CreatepkgAsksForThePasswordAndWritesTheNineLines)
{
    std::string pkg = scratch() + "/alice.pkg";
    auto p = runOnTerminal({"createpkg", "-p", "alice", "-d", "tul:dom1", "-b", "host1:2900", "-r", kHash, "-o", pkg});
    ASSERT_TRUE(p->waitFor("Enter Password ", 30000)) << p->transcript();
    // Sending before echo is off could put the password into the transcript and make the check
    // below fail.
    ASSERT_TRUE(p->waitForEchoOff(30000));
    p->send("Pkg-secret1\n");
    EXPECT_EQ(p->wait(), 0) << p->transcript();
    EXPECT_TRUE(contains(p->transcript(), "Successfully Created the Package")) << p->transcript();
    EXPECT_FALSE(contains(p->transcript(), "Pkg-secret1"));
    struct stat st {};
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    // The package holds a password, so neither group nor others may have access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = zebtest::readFile(pkg);
    EXPECT_FALSE(contains(stored, "Pkg-secret1"));
    // The broker given once on the command line appears in both sections, and the last line has no
    // newline. The type and name of the domain stay joined by the colon.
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
    // A body from an input file is kept byte for byte, final newline included, unlike the
    // generated body, which ends without one.
    EXPECT_EQ(unscramble(zebtest::readFile(pkg)), "[createpd]\npdrtype=ab\ndomain=dom1\n");
    // Read back and run: the domain exists afterwards and the package is gone.
    r = run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Created Domain:\tdom1")) << r.out;
    EXPECT_TRUE(contains(ab(), "[dom1]"));
    EXPECT_NE(access(pkg.c_str(), F_OK), 0);
    // A missing input file: readFromFile names it, nothing is written.
    r = run({"createpkg", "-i", in, "-o", pkg});
    // The path in serves as the missing file because the first createpkg deleted it. The exit
    // status is 138 although the message carries 7133, so the number less 7000 does not hold here.
    EXPECT_EQ(r.out, "Error Opening File:\t" + in + "\n" + errorLine("createpkg", 7133, "Failed to create package") +
                         "\n");
    EXPECT_EQ(r.status, 138);
    EXPECT_NE(access(pkg.c_str(), F_OK), 0);
    // One that opens but is no file.
    r = run({"createpkg", "-i", scratch(), "-o", pkg});
    // A directory can be opened for reading but not read, which takes the reader past the open
    // error to its second message.
    EXPECT_EQ(r.out, "Failed to read file : \t" + scratch() + "\n" +
                         errorLine("createpkg", 7133, "Failed to create package") + "\n");
    EXPECT_EQ(r.status, 138);
    EXPECT_NE(access(pkg.c_str(), F_OK), 0);
}

TEST_F(PackageTest, ExecuteRunsTheActionsInItsOwnOrder)
{
    std::string pkg = scratch() + "/plain.pkg";
    // The sections stand in the reverse of the order in which they must run: createpd, then
    // addprpl, then authenticate. No password is given, so one has to be generated and shared by
    // the last two steps.
    const std::string body =
        "[authenticate]\nprplname=alice\ndomain=tul:dom1\nbroker=host1:2900\n"
        "[addprpl]\npdrtype=ab\ndomain=dom1\nprplname=alice\nprpltype=user\n"
        "[createpd]\npdrtype=ab\ndomain=dom1\n";
    zebtest::writeFile(pkg, body);
    // execpkg refuses packages with loose permissions, so the mode is set explicitly instead of
    // depending on the umask.
    chmod(pkg.c_str(), 0600);
    Result r = run({"execpkg", "-i", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    size_t domain = r.out.find("Created Domain:\tdom1"), principal = r.out.find("Created Principal:\talice"),
           user = r.out.find("Authenticated User\talice");
    // The positions of the three messages in the output show the order: the domain must exist
    // before the principal, and the principal before it can be authenticated.
    EXPECT_TRUE(domain < principal && principal < user) << r.out;
    std::string generated = passwordSeenFor("alice");
    // Sixteen characters of the base64 alphabet. The padding sign "=" is not in the list, so a
    // padded value would fail.
    EXPECT_EQ(generated.size(), 16u) << calls();
    EXPECT_EQ(generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    EXPECT_FALSE(contains(r.out, generated));
    // The principal holds the password the broker was given.
    Result c = run({"changepasswd", "-t", "ab", "-d", "dom1", "-p", "alice", "-c", generated, "-n", "pw-next1", "-r",
                    "pw-next1"});
    // changepasswd refuses a wrong current password, so its success proves that the repository and
    // the broker got the same one. It also leaves alice with pw-next1, which matters for the
    // second run.
    EXPECT_EQ(c.status, 0) << c.out;
    // The credential information: the pairs of the section without a password.
    std::string info = packageDir() + "/alice";
    // The file is named after the principal and keeps the pairs in the order of the section.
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
    // The log now holds both runs, and the lookup returns the later call.
    std::string second = passwordSeenFor("alice");
    EXPECT_NE(second, generated);
    c = run({"changepasswd", "-t", "ab", "-d", "dom1", "-p", "alice", "-c", second, "-n", "pw-next2", "-r",
             "pw-next2"});
    // Before the second run the password was pw-next1. That the new one is accepted as current
    // shows that the reset reached the repository and was not merely reported.
    EXPECT_EQ(c.status, 0) << c.out;

    r = run({"showcredinfo", "-t", "alice"});
    // The stored pairs are split at the colon: tul:dom1 becomes type tul and name dom1, and
    // host1:2900 becomes host and port.
    EXPECT_EQ(r.out, block("fnshowcredinfo", "Principal Name:    \talice\nDomain Name:    \tdom1\nDomain Type:    \ttul\n"
                                             "Broker Name:    \thost1\nBroker Port:    \t2900\n") +
                         "\n");
    r = run({"showcredinfo", "-t", "alice", "-e"});
    // With -e the same fields come without tabs between label and value.
    EXPECT_EQ(r.out, block("fnshowcredinfo", "Principal Name: alice\nDomain Name:    dom1\nDomain Type:    tul\n"
                                             "Broker Name:    host1\nBroker Port:    2900\n") +
                         "\n");
    r = run({"showcredinfo", "-t", "nobody"});
    // An unknown identity gives a plain message without a number, yet exits with 138.
    EXPECT_EQ(r.out, "Failed to access package for the identity : \tnobody\n\n");
    EXPECT_EQ(r.status, 138);
    // A file without a principal line: the library reports it as it reports
    // a missing package.
    zebtest::writeFile(packageDir() + "/empty", "domain=tul:dom1\n");
    r = run({"showcredinfo", "-t", "empty"});
    EXPECT_EQ(r.out, "Failed to access package for the identity : \tempty\n\n");
    EXPECT_EQ(r.status, 138);
}

TEST_F(PackageTest, UnsafePackageFilesAreNotRun)
{
    std::string pkg = scratch() + "/p.pkg", link = scratch() + "/link.pkg";
    zebtest::writeFile(pkg, "[createpd]\npdrtype=ab\ndomain=dom9\n");
    // Mode 0622 lets group and others write, which alone is enough for the refusal, as the owner
    // and the body are in order.
    chmod(pkg.c_str(), 0622);
    Result r = run({"execpkg", "-i", pkg});
    EXPECT_EQ(r.out, errorLine("execpkg", 7135, "Failed to execute package") + "\n");
    EXPECT_EQ(r.status, 135);
    // Back to 0600, so that the refusals below are due to the link and not to the mode of its
    // target.
    chmod(pkg.c_str(), 0600);
    ASSERT_EQ(symlink(pkg.c_str(), link.c_str()), 0);
    // A link is not followed, to a package or to nothing.
    std::string dangling = scratch() + "/dangling.pkg";
    ASSERT_EQ(symlink((scratch() + "/nothing").c_str(), dangling.c_str()), 0);
    for (const std::string& refused : {link, dangling}) {
        r = run({"execpkg", "-i", refused});
        EXPECT_EQ(r.out, errorLine("execpkg", 7135, "Failed to execute package") + "\n") << refused;
        EXPECT_EQ(r.status, 135) << refused;
    }
    // The packages of this test that would create a domain name dom9, so its absence shows that
    // none of them was run.
    EXPECT_FALSE(contains(ab(), "[dom9]"));
    // Another owner's package, and packages that are no regular files.
    std::string other = scratch() + "/other.pkg", dir = scratch() + "/dir.pkg", fifo = scratch() + "/fifo.pkg";
    zebtest::writeFile(other, "[createpd]\npdrtype=ab\ndomain=dom9\n");
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    // The mode is already 0600, so the foreign owner is the one thing wrong with this package.
    // Changing the owner needs root.
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Nobody writes to this fifo, so a plain blocking open for reading would hang. The run must
    // end with a refusal instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& refused : {other, dir, fifo}) {
        r = run({"execpkg", "-i", refused});
        EXPECT_EQ(r.out, errorLine("execpkg", 7135, "Failed to execute package") + "\n") << refused;
        EXPECT_EQ(r.status, 135) << refused;
        EXPECT_EQ(access(refused.c_str(), F_OK), 0) << "a refused package stays: " << refused;
    }
    EXPECT_FALSE(contains(ab(), "[dom9]"));
    // This file was refused for its mode and then through the link. A successful run would have
    // deleted it.
    EXPECT_EQ(access(pkg.c_str(), F_OK), 0) << "a refused package stays";
    // A package that cannot be read is named by the whole-file reader.
    std::string missing = scratch() + "/missing.pkg";
    r = run({"execpkg", "-i", missing});
    // Two messages appear: the reader names the path, then execpkg adds its general failure, whose
    // number gives the status 135.
    EXPECT_EQ(r.out, "Error Opening File:\t" + missing + "\n" +
                         errorLine("execpkg", 7135, "Failed to execute package") + "\n");
    EXPECT_EQ(r.status, 135);
    // Invalid bodies: reported by name, nothing run.
    for (const char* bad : {"[configab]\nmode=ab\n[configrb]\nmode=rb\n", "[createpd]\ndomain=\"\"\n",
                            "domain=x\n[createpd]\ndomain=y\n", "[createpd]\ndomain=dom9\n[addprpl]\n",
                            "[createpdx]\ndomain=dom9\n"}) {
        // The bodies are, in order: both broker sections together, an empty value, a pair before
        // the first section, a section without pairs, and an unknown section. The last begins with
        // a known name, so matching a prefix is not enough.
        zebtest::writeFile(pkg, bad);
        chmod(pkg.c_str(), 0600);
        r = run({"execpkg", "-i", pkg});
        EXPECT_EQ(r.out, "Invalid File : \t" + pkg + "\n" + errorLine("execpkg", 7135, "Failed to execute package") + "\n")
            << bad;
    }
    // The fourth body starts with a complete createpd section, so this also shows that the whole
    // file is checked before its first action runs.
    EXPECT_FALSE(contains(ab(), "[dom9]"));
}

// Mode 3 in network namespaces whose only non-loopback address is on lo.
TEST_F(PackageTest, HostBoundPackageReadsOnlyWhereItsAddressExists)
{
    std::string pkg = scratch() + "/bound.pkg";
    // Builds the preparation step for one isolated run. A new network namespace starts with just a
    // loopback device that is down, so it is brought up before the address is added.
    auto withAddress = [](const char* address) {
        return [address] {
            return unshare(CLONE_NEWNET) == 0 && zebtest::runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0 &&
                   zebtest::runProgram({"/usr/sbin/ip", "addr", "add", address, "dev", "lo"}) == 0;
        };
    };
    zebtest::writeFile(scratch() + "/in", "[createpd]\npdrtype=ab\ndomain=bound\n");
    // The package is bound to localhost, so the address of the machine that creates it decides
    // where it can be read.
    Result r = runIsolated({"createpkg", "-i", scratch() + "/in", "-o", pkg, "-x", "localhost"}, {},
                           withAddress("192.0.2.10/24"));
    ASSERT_EQ(r.status, 0) << r.out;

    // The wrong address comes first on purpose: a failed read leaves the package in place, while
    // the successful run below consumes it. Both addresses lie in the same /24, so sharing a
    // network is not enough.
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("192.0.2.11/24"));
    // The failure is reported twice, by the reading step and by the command, and the status
    // follows the second number.
    EXPECT_EQ(r.out, errorLine("readpkg", 7138, "Failed to read the package") +
                         errorLine("execpkg", 7135, "Failed to execute package") + "\n");
    EXPECT_EQ(r.status, 135);
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("192.0.2.10/24"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(ab(), "[bound]"));

    // The same with an IPv6 address only.
    zebtest::writeFile(scratch() + "/in", "[createpd]\npdrtype=ab\ndomain=bound6\n");
    r = runIsolated({"createpkg", "-i", scratch() + "/in", "-o", pkg, "-x", "localhost"}, {},
                    withAddress("2001:db8::10/64"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("2001:db8::11/64"));
    // Again a neighbour in the same network, here a /64, is refused before the matching address is
    // tried.
    EXPECT_EQ(r.status, 135) << r.out;
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, withAddress("2001:db8::10/64"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(ab(), "[bound6]"));
}

// A target named in the host table: bound to its own address; the reader
// tries its addresses in interface order until one fits.
TEST_F(PackageTest, HostBoundPackageForANamedTarget)
{
    std::string pkg = scratch() + "/named.pkg", dir = scratch();
    int runs = 0;
    // Builds the preparation step for a host with the given addresses. The counter gives each run
    // an etc directory of its own, and the returned lambda holds copies because it runs after this
    // one has returned.
    auto host = [&](std::vector<const char*> addresses) {
        std::string etc = dir + "/etc" + std::to_string(++runs);
        mkdir(etc.c_str(), 0755);
        return [etc, addresses] {
            if (unshare(CLONE_NEWNET) != 0 || zebtest::runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}) != 0)
                return false;
            for (const char* a : addresses)
                if (zebtest::runProgram({"/usr/sbin/ip", "addr", "add", a, "dev", "lo"}) != 0) return false;
            // The old entry is removed first, so that the write creates a new file in its place
            // instead of going through to the existing one.
            return zebtest::linkedEtc(etc, {}) && unlink("/etc/hosts") == 0 &&
                   zebtest::writeFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.20 target.test\n");
        };
    };
    zebtest::writeFile(scratch() + "/in", "[createpd]\npdrtype=ab\ndomain=named\n");
    Result r = runIsolated({"createpkg", "-i", scratch() + "/in", "-o", pkg, "-x", "target.test"}, {},
                           host({"192.0.2.10/24"}));
    ASSERT_EQ(r.status, 0) << r.out;
    // Even the host that made the package cannot read it, since the target's address is not its
    // own.
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, host({"192.0.2.10/24"}));
    EXPECT_EQ(r.status, 135) << r.out;
    r = runIsolated({"execpkg", "-i", pkg, "-o", "-x"}, {}, host({"192.0.2.10/24", "192.0.2.20/24"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(ab(), "[named]"));
}

}  // namespace
}  // namespace joqattest

namespace joqattest {
namespace {

// The broker program and its two scripts are argument recorders at their
// fixed paths; the library comes from the fixed install directory too.
class BrokerConfigTest : public PackageTest {
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        // A skip in the base SetUp returns here normally, so it has to be checked before the rest
        // goes on.
        if (IsSkipped()) return;
        // Without this variable the library is taken from the install directory that runInstalled
        // fills.
        env_.erase("YUB_USE_LIBPATH");
        // The recorders write their calls into this directory, where recorded() looks for them.
        env_["ZEB_STANDIN_LOG"] = records();
        mkdir(records().c_str(), 0755);
    }
    std::string records() const { return scratch() + "/records"; }

    // Runs a plain package body on the installed layout. The mode is set because execpkg refuses
    // files that others can write.
    Result execute(const std::string& body)
    {
        std::string pkg = scratch() + "/config.pkg";
        zebtest::writeFile(pkg, body);
        chmod(pkg.c_str(), 0600);
        return runInstalled({"execpkg", "-i", pkg});
    }

    // joqat with the product installed at its fixed paths (and, with a host
    // name, in a UTS namespace of that name).
    Result runInstalled(const std::vector<std::string>& args, const std::string& hostName = "")
    {
        // linkedEtc binds the real /etc below a directory of its own each run.
        std::string dir = scratch() + "/run" + std::to_string(++runs_);
        mkdir(dir.c_str(), 0755);
        return runIsolated(args, {"/opt"}, [dir, hostName] {
            // The name is set in a separate UTS namespace, so the name of the real machine stays
            // as it is. An empty name leaves the namespace alone.
            if (!hostName.empty() &&
                (unshare(CLONE_NEWUTS) != 0 || sethostname(hostName.c_str(), hostName.size()) != 0))
                return false;
            // Parents come before children, and mkdir fails on a directory that exists, so /opt
            // has to be empty at the start of each run.
            for (const char* d : {"/opt/ZELKat", "/opt/ZELKat/lib", "/opt/ZELKat/bin"})
                if (mkdir(d, 0755) != 0) return false;
            std::string repo = JOQAT_REPO_DIR;
            for (const char* lib : {"/libzelkat_t.so", "/libzelkat4L_t.so"}) {
                std::string content = zebtest::readFile(repo + lib);
                // An empty read counts as a failure, since an empty library file would only show
                // up later as an unclear load error.
                if (content.empty() || !zebtest::writeFile(std::string("/opt/ZELKat/lib") + lib, content)) return false;
            }
            // unlink works on a link but not on a directory. The entry is replaced by a real
            // directory, so that the scripts installed below do not end up in the machine's own
            // rc2.d.
            if (!zebtest::linkedEtc(dir, {"/etc/tul", "/etc/tul/joq"}) || unlink("/etc/rc2.d") != 0 ||
                mkdir("/etc/rc2.d", 0755) != 0 ||
                !zebtest::writeFile("/etc/tul/joq/ZELKat.loc", "ProductInstallDir=/opt/ZELKat\n"))
                return false;
            // One recorder is installed under three names, and the name tells the calls apart when
            // they are looked up.
            return zebtest::installStandin("record_argv.pl", "/opt/ZELKat/bin", "tulatd") &&
                   zebtest::installStandin("record_argv.pl", "/etc/rc2.d", "S70tulatd") &&
                   zebtest::installStandin("record_argv.pl", "/etc/rc2.d", "K99tulatd");
        });
    }
    // Each call is a list of arguments that starts with the program's name. No call gives an empty
    // list.
    std::vector<zebtest::ArgVector> recorded(const char* name) { return zebtest::standinCalls(records(), name); }

private:
    int runs_ = 0;
};

TEST_F(BrokerConfigTest, ConfigabStopsConfiguresAndStarts)
{
    Result r = execute("[configab]\nmode=ab\nidentity=abid\npassword=Cfg-pw123\nroot_domain=unixpwd:dom\n"
                       "root_broker=host1:14149\nstart_broker\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // These messages show the order in which the steps were announced; the recorded calls below
    // show what was really run.
    size_t stop = r.out.find("Stopping the Broker ..."), configure = r.out.find("Configuring the Broker ..."),
           start = r.out.find("Starting the Broker ..."), done = r.out.find("Successfully configured the broker");
    EXPECT_TRUE(stop < configure && configure < start && start < done) << r.out;
    // Comparing the whole list also proves that the script ran exactly once.
    EXPECT_EQ(recorded("K99tulatd"), (std::vector<zebtest::ArgVector>{{"K99tulatd", "stop"}}));
    EXPECT_EQ(recorded("S70tulatd"), (std::vector<zebtest::ArgVector>{{"S70tulatd", "start"}}));
    // The pairs turn into options: root_domain is split into -x unixpwd and -y dom, and
    // root_broker into -q host1 and -z 14149. The password is passed as an argument but must not
    // appear in the output.
    EXPECT_EQ(recorded("tulatd"),
              (std::vector<zebtest::ArgVector>{{"tulatd", "-o", "-a", "-n", "abid", "-p", "Cfg-pw123", "-x", "unixpwd",
                                                "-y", "dom", "-q", "host1", "-z", "14149"}}));
    EXPECT_FALSE(contains(r.out, "Cfg-pw123"));
}

TEST_F(BrokerConfigTest, ConfigrbAndTheDefaultsOfConfigab)
{
    Result r = execute("[configrb]\nmode=rab\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // For mode rab the broker program gets -r and no identity, password or root options.
    EXPECT_EQ(recorded("tulatd"), (std::vector<zebtest::ArgVector>{{"tulatd", "-o", "-a", "-r"}}));
    EXPECT_TRUE(recorded("S70tulatd").empty()) << "not started without start_broker";

    // The records add up over runs, so they are cleared. Otherwise the list compared below would
    // begin with the call of the first package.
    zebtest::runProgram({"/bin/rm", "-rf", records()});
    mkdir(records().c_str(), 0755);
    // This body omits the mode and the domain type and ends the broker with a bare colon. The
    // defaults must fill in: mode ab, type tul and port 2821.
    r = execute("[configab]\nidentity=abid\npassword=Cfg-pw123\nroot_domain=dom\nroot_broker=host1:\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(recorded("tulatd"),
              (std::vector<zebtest::ArgVector>{{"tulatd", "-o", "-a", "-n", "abid", "-p", "Cfg-pw123", "-x", "tul", "-y",
                                                "dom", "-q", "host1", "-z", "2821"}}));
}

// The broker administrator's password: reset in the domain broker@<the
// host's name> after the configuration.
TEST_F(BrokerConfigTest, BrokerAdminPasswordIsSetAfterTheConfiguration)
{
    profile("6", false);
    const std::string host = "bhost.example";
    // Each run has its own UTS namespace, so the host name is passed every time. The principal
    // must exist beforehand, as the package resets its password and does not add it.
    ASSERT_EQ(runInstalled({"addprpl", "-t", "ab", "-d", "broker", "-p", "admin", "-s", "Old-admin1"}, host).status, 0);
    std::string pkg = scratch() + "/admin.pkg";
    zebtest::writeFile(pkg, "[configrb]\nmode=rab\nbroker_admin_password=New-admin1\n");
    chmod(pkg.c_str(), 0600);
    // Not run through execute(), which passes no host name.
    Result r = runInstalled({"execpkg", "-i", pkg}, host);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Reset PassWord For:\tadmin")) << r.out;
    EXPECT_FALSE(contains(r.out, "New-admin1"));
    // The new password is accepted as the current one under the full domain name, which proves
    // that the reset took effect there. Old-admin1 would have been refused.
    r = runInstalled({"changepasswd", "-t", "ab", "-d", "broker@" + host, "-p", "admin", "-c", "New-admin1", "-n",
                      "Next-admin1", "-r", "Next-admin1"},
                     host);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(BrokerConfigTest, RefusalsComeBeforeTheBrokerIsStopped)
{
    // All required pairs are present, so the 65 characters of the identity are what is refused.
    Result r = execute("[configab]\nmode=ab\nidentity=" + std::string(65, 'i') +
                       "\npassword=Cfg-pw123\nroot_domain=dom\nroot_broker=host1\n");
    EXPECT_EQ(r.status, 135);
    EXPECT_TRUE(contains(r.out, "Failed to configure the broker : \t-1\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Stopping the Broker")) << r.out;
    // The output says that nothing was stopped, and the empty record of the stop script confirms
    // it.
    EXPECT_TRUE(recorded("K99tulatd").empty());

    // Mode ab belongs to configab, and the other section must not take it.
    r = execute("[configrb]\nmode=ab\n");
    EXPECT_TRUE(contains(r.out, "Invalid Broker Mode: \tab\n")) << r.out;
    // The password, root domain and root broker are missing here.
    r = execute("[configab]\nmode=ab\nidentity=abid\n");
    EXPECT_TRUE(contains(r.out, errorLine("configab", 7005, "Missing arguments(s) for the command"))) << r.out;
    r = execute("[configab]\nport=1\n");
    // An unknown key is reported together with its section, so the message points to the place in
    // the package.
    EXPECT_TRUE(contains(r.out, "Invalid parameter for the command\tconfigab : port\n")) << r.out;
    EXPECT_EQ(r.status, 135);
    // The records were not cleared between the packages, so this one check covers all four
    // refusals.
    EXPECT_TRUE(recorded("tulatd").empty());
}

}  // namespace
}  // namespace joqattest
