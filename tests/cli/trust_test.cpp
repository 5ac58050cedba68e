// setuptrust, removetrust, importrootcred, exportrootcred and the whole-file
// routines, against the test library's brokers and trusted store.
#include <fcntl.h>

#include "FileIO.h"
#include "TrustFixture.h"
#include "TrustTexts.h"

namespace joqattest {
namespace {

// The setuptrust refusal the stand-in broker cannot bring the real library
// to give; the others run on the real library (broker_test.cpp).
TEST_F(TrustTest, SetuptrustReportsClockSkew)
{
    broker("h", kHashA);
    // The settings line carries the broker's name, h, so the offset is given for that broker and
    // is large enough for its clock to be refused.
    settings("offset.h=-4600\n");
    Result r = run({"setuptrust", "-b", "h:2900", "-s", "low", "-r", kHashA});
    EXPECT_EQ(r.out,
              "\njoqat setuptrust ERROR R-18-7156 Clock skew detected; sync up date/time with authentication broker "
              ":\n\th:2900\n\n");
    // Elsewhere in these tests the status is the message number less 7000, as 7030 gives 30; here
    // 7156 comes with 26, not 156.
    EXPECT_EQ(r.status, 26);
    EXPECT_EQ(trustedCount(), 0);
}

// Five store entries, each there to tell one matching rule from another: 1 and 2 differ by one
// letter in the first label, 2 and 3 share a host but not a root broker name, 4 is the name
// localhost is later made to stand for, and 5 is a block that names no broker host. Both tests
// remove entries as they go, so their steps depend on order.
class RemoveTrustTest : public TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        trusted(1, rootCredential("dbx.example.com", kHashA));
        trusted(2, rootCredential("db.example.com", kHashA));
        trusted(3, rootCredential("db.example.com", kHashA, "other"));
        trusted(4, rootCredential("host1.example.com", kHashA));
        trusted(5, pemBlock("outside"));
        std::string hosts = scratch() + "/hosts";
        // The third name is in mixed case to test matching that ignores case. An address used
        // later is left out on purpose, so that its lookup fails.
        zebtest::writeFile(hosts, "192.0.2.10 db.example.com db\n192.0.2.11 dbx.example.com dbx\n"
                                  "198.51.100.7 DB.Example.COM\n");
        // nss_wrapper answers host lookups from the file named in NSS_WRAPPER_HOSTS, so the
        // results don't depend on the machine's own resolver.
        env_["LD_PRELOAD"] = "libnss_wrapper.so";
        // A sanitized joqat takes the preloaded library after its runtime.
        env_["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        env_["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";  // the sanitizer runtime refuses a deep-bound libc
        env_["NSS_WRAPPER_HOSTS"] = hosts;
        // User and group lookups pass through the wrapper too; pointing it at the system's files
        // keeps their answers unchanged.
        env_["NSS_WRAPPER_PASSWD"] = "/etc/passwd";
        env_["NSS_WRAPPER_GROUP"] = "/etc/group";
    }
    bool isTrusted(int n) const { return access((stateDir() + "/trusted/" + std::to_string(n) + ".cred").c_str(), F_OK) == 0; }
};

TEST_F(RemoveTrustTest, ByAddressMatchesTheWholeFirstLabel)
{
    // The address resolves to db.example.com. Its first label, db, must equal the entry's whole
    // first label, so a prefix comparison would wrongly take dbx as well. Entry 3 has the right
    // host but needs -n to be chosen.
    Result r = run({"removetrust", "-b", "192.0.2.10"});
    EXPECT_EQ(r.out, "Found trusted broker: \tdb.example.com\nRemoved trust for broker: \tdb.example.com\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isTrusted(1)) << "dbx stays trusted";
    EXPECT_FALSE(isTrusted(2));
    EXPECT_TRUE(isTrusted(3)) << "another root broker name";

    r = run({"removetrust", "-b", "198.51.100.7", "-n", "other"});
    EXPECT_EQ(r.status, 0) << r.out << " (case of the name ignored)";
    EXPECT_FALSE(isTrusted(3));

    // Entries 2 and 3 are gone by now, so the address still resolves but matches nothing. The
    // message repeats the argument as typed, port included.
    r = run({"removetrust", "-b", "192.0.2.10:2821"});
    EXPECT_EQ(r.out, "192.0.2.10:2821: \njoqat removetrust ERROR R-18-7030 No such broker is trusted\n\n\n");
    EXPECT_EQ(r.status, 30);

    // This address isn't in the hosts file, so the command stops at the lookup with 101, distinct
    // from the 30 of a resolved but untrusted broker.
    r = run({"removetrust", "-b", "192.0.2.99"});
    EXPECT_EQ(r.out, "\njoqat removetrust ERROR R-18-7101 Unable To Get Fully Qualified Host Name.\n\n\n");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(isTrusted(1));
}

TEST_F(RemoveTrustTest, ByNameOrLocalhostMatchesExactly)
{
    // The hosts file lists db as an alias and it is the first label of entry 2, yet a name given
    // by the user gets neither treatment.
    Result r = run({"removetrust", "-b", "db"});
    EXPECT_EQ(r.status, 30) << "a name is compared whole";
    r = run({"removetrust", "--broker", "dbx.example.com", "--cname"});
    EXPECT_EQ(r.out, "Found trusted broker: \tdbx.example.com\nRemoved trust for broker: \tdbx.example.com\n\n");
    EXPECT_FALSE(isTrusted(1));
    EXPECT_TRUE(isTrusted(2));

    // localhost is replaced by the machine's full name, which this setting supplies, and that name
    // equals the host of entry 4.
    settings("fqhn=host1.example.com\n");
    r = run({"removetrust", "-b", "localhost"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(isTrusted(4));

    r = run({"removetrust", "-b", "db.example.com", "-x"});
    EXPECT_TRUE(contains(r.out, "R-18-7002 Unrecognized tokens found.\n\n\njoqat removetrust ERROR R-18-7029 Usage: "))
        << r.out;
    // Two messages are printed, 7002 and then 7029; the status follows the first. Entry 2 must
    // survive this run and the next, which the last check of the test covers.
    EXPECT_EQ(r.status, 2);
    // A store that can't be listed must be told apart from one without the broker: status 28, not
    // 30.
    settings("trustlist_result=24580\n");
    r = run({"removetrust", "-b", "db.example.com"});
    EXPECT_EQ(r.out, "\njoqat removetrust ERROR R-18-7028 Failed to obtain Trusted Root Credentials\n\n\n\n");
    EXPECT_EQ(r.status, 28);
    EXPECT_TRUE(isTrusted(2));
}

TEST_F(TrustTest, ImportrootcredTrustsEveryCompleteBlock)
{
    std::string file = scratch() + "/ca.pem";
    // Two complete blocks lie among loose text, and a third lacks its END line. The count is 2:
    // the unfinished block is passed over without an error.
    zebtest::writeFile(file, "intro text\n" + pemBlock("first") + "between\nlines\n" + pemBlock("second") +
                                 "-----BEGIN CERTIFICATE-----\nunfinished\n");
    Result r = run({"importrootcred", "-i", file});
    EXPECT_EQ(r.out, "\nimportrootcred\n----------------------\n----------------------\n\n"
                     "Imported number of root/CA credentials :\n2\n\n----------------------\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trustedText(1), pemBlock("first"));
    EXPECT_EQ(trustedText(2), pemBlock("second"));

    zebtest::writeFile(file, "-----BEGIN CERTIFICATE-----\nno end\n");
    r = run({"importrootcred", "--in", file});
    EXPECT_EQ(r.out, "\njoqat importrootcred ERROR R-18-7003 Credential(s) Not Found\n\n\n");
    EXPECT_EQ(r.status, 3);

    // A second BEGIN line before any END starts the block afresh, so the lines read so far are
    // lost. The kept block lands in slot 3 because the first run filled 1 and 2 and the failed run
    // added none.
    zebtest::writeFile(file, "-----BEGIN CERTIFICATE-----\ndropped\n" + pemBlock("kept"));
    r = run({"importrootcred", "-i", file});
    EXPECT_TRUE(contains(r.out, ":\n1\n")) << r.out;
    EXPECT_EQ(trustedText(3), pemBlock("kept"));

    // This block is complete, so reading succeeds and the refusal comes from the store, with a
    // status of its own.
    zebtest::writeFile(file, pemBlock("reject"));
    r = run({"importrootcred", "-i", file});
    EXPECT_EQ(r.out, "\njoqat importrootcred ERROR R-18-7168 Failed to add trust.\n\n\n");
    EXPECT_EQ(r.status, 168);

    r = run({"importrootcred", "-i", scratch() + "/none"});
    EXPECT_EQ(r.out, "\njoqat importrootcred ERROR R-18-7157 Error Opening File:\n\t" + scratch() + "/none\n\n");
    EXPECT_EQ(r.status, 157);
}

TEST_F(TrustTest, ExportrootcredWritesOurRootsAtomically)
{
    std::string out = scratch() + "/roots.pem";
    Result r = run({"exportrootcred", "-o", out});
    EXPECT_TRUE(contains(r.out, "Exported number of root credentials :\t0\n")) << r.out;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "no trusted root: no file";

    // The store now has an entry, but not one of ours. The count is still 0, yet the file is
    // created, so an empty store and an empty selection end differently.
    trusted(1, pemBlock("outside"));
    r = run({"exportrootcred", "--out", out});
    EXPECT_TRUE(contains(r.out, "Exported number of root credentials :\t0\n")) << r.out;
    EXPECT_EQ(zebtest::readFile(out), "") << "outside authorities only: an empty file";

    trusted(2, rootCredential("a.example.com", kHashA));
    trusted(3, rootCredential("b.example.com", kHashA));
    // A hard link keeps the first output's inode reachable. Had the export written in place, both
    // credentials would show up under this name too.
    std::string old = scratch() + "/old.pem";
    ASSERT_EQ(link(out.c_str(), old.c_str()), 0);
    std::string target = scratch() + "/target";
    zebtest::writeFile(target, "keep");
    std::string viaLink = scratch() + "/link.pem";
    ASSERT_EQ(symlink(target.c_str(), viaLink.c_str()), 0);
    // The command inherits this mask, which would cut a plain creation mode of 0644 to 0600; the
    // check below therefore shows that the mode is set explicitly.
    umask(077);
    r = run({"exportrootcred", "-o", out});
    EXPECT_EQ(r.out, "\nexportrootcred\n----------------------\n----------------------\n\n"
                     "Exported number of root credentials :\t2\n\n----------------------\n\n");
    std::string both = rootCredential("a.example.com", kHashA) + rootCredential("b.example.com", kHashA);
    EXPECT_EQ(zebtest::readFile(out), both);
    EXPECT_EQ(zebtest::readFile(old), "") << "the old file was replaced, not rewritten";
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    r = run({"exportrootcred", "-o", viaLink});
    EXPECT_EQ(zebtest::readFile(target), "keep") << "a symbolic link is replaced, not followed";
    // lstat examines the name itself; stat would follow a surviving link and report a regular file
    // either way.
    ASSERT_EQ(lstat(viaLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    r = run({"exportrootcred", "-o", scratch() + "/nodir/x.pem"});
    EXPECT_EQ(r.status, 157);
    EXPECT_TRUE(contains(r.out, "Error Opening File:\t" + scratch() + "/nodir/x.pem\n")) << r.out;
}

TEST_F(TrustTest, WholeFileRoutines)
{
    std::string path = scratch() + "/f";
    unsigned char* buffer = nullptr;
    // A nonzero start shows that the length is really written for an empty file. The buffer is
    // still allocated, holds just the terminator and is the caller's to free.
    unsigned length = 7;
    zebtest::writeFile(path, "");
    ASSERT_EQ(readFromFile(path.c_str(), &buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0);
    free(buffer);

    // The zero byte in the middle means only the length tells the size; the terminator at index 3
    // lies beyond it and isn't counted.
    const unsigned char data[] = {'a', 0, 'b'};
    ASSERT_EQ(writeToFile(path.c_str(), data, 3), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(readFromFile(path.c_str(), &buffer, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), std::string("a\0b", 3));
    EXPECT_EQ(buffer[3], 0);
    free(buffer);

    // larger than 16 MiB: refused, nothing handed out
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(ftruncate(fd, 16 * 1024 * 1024 + 1), 0);
    close(fd);
    // A non-null marker proves that a failed read resets the pointer, so a caller never sees a
    // stale one.
    buffer = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(readFromFile(path.c_str(), &buffer, &length), -1);
    EXPECT_EQ(buffer, nullptr);
    // Exactly 16 MiB, 16777216 bytes, is accepted, so the limit is inclusive.
    ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024), 0);
    ASSERT_EQ(readFromFile(path.c_str(), &buffer, &length), 0);
    EXPECT_EQ(length, 16u * 1024 * 1024);
    free(buffer);

    EXPECT_EQ(readFromFile((scratch() + "/none").c_str(), &buffer, &length), -1);
    EXPECT_EQ(writeToFile((scratch() + "/none/x").c_str(), data, 3), -1);

    char* abs = get_absolute_path("/x");
    EXPECT_STREQ(abs, "/x");
    free(abs);
    EXPECT_EQ(get_absolute_path(""), nullptr);
    EXPECT_EQ(get_absolute_path(nullptr), nullptr);
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/tmp"), 0);
    abs = get_absolute_path("x");
    EXPECT_STREQ(abs, "/tmp/x");
    free(abs);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(TrustTexts, PemBlocksKeepEveryByteOfTheirLines)
{
    // The long line would expose a fixed-size line buffer, and the zero byte any handling by
    // string length. The input ends without a newline, but the block is expected to have one.
    std::string longLine(5000, 'A');
    std::string input = "x\n-----BEGIN CERTIFICATE-----\n" + longLine + "\n" + std::string("a\0b", 3) +
                        "\n-----END CERTIFICATE-----";
    FILE* in = fmemopen(&input[0], input.size(), "r");
    ASSERT_NE(in, nullptr);
    std::list<std::string> certs;
    readPEMBlocks(in, certs);
    fclose(in);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs.front(), "-----BEGIN CERTIFICATE-----\n" + longLine + "\n" + std::string("a\0b", 3) +
                                 "\n-----END CERTIFICATE-----\n");
    std::string empty = "\n\n";
    in = fmemopen(&empty[0], empty.size(), "r");
    certs.clear();
    readPEMBlocks(in, certs);
    fclose(in);
    EXPECT_TRUE(certs.empty());
}

TEST(TrustTexts, IssuedToHostAndAddresses)
{
    std::string host;
    EXPECT_TRUE(issuedToHost("/C=US/CN=root@db.example.com/O=x", host));
    EXPECT_EQ(host, "db.example.com");
    // Doubled separators count as one, and the host runs from the @ in CN to the next slash or the
    // end. Without an @ there is no host.
    EXPECT_TRUE(issuedToHost("//C==US//CN=root@@h", host));
    EXPECT_EQ(host, "h");
    EXPECT_FALSE(issuedToHost("/C=US/CN=root", host));
    EXPECT_FALSE(issuedToHost(nullptr, host));
    // An empty string counts as an address, so callers that need a real one must test for
    // emptiness themselves.
    EXPECT_TRUE(isipaddress(""));
    EXPECT_TRUE(isipaddress("192.0.2.1"));
    EXPECT_TRUE(isipaddress("fe80::1"));
    EXPECT_FALSE(isipaddress("db1"));
    EXPECT_EQ(IP2FQDN(nullptr, host), -1);
}

}  // namespace
}  // namespace joqattest
