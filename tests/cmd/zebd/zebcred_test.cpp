// zebcred's help and its client files: the cluster credential that the real
// library keeps in a profile, written as PEM files that other TLS clients
// (curl, openssl) take. Runs in ZebdSandbox's namespaces with the stand-in
// broker issuing the credential.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "StandinBroker.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const char* const kPassword = "east-pw";
const char* const kClientDir = "/var/zebclient";

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ZebcredTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFiles();
        run({"/bin/rm", "-rf", kClientDir}, nullptr);
        broker = std::make_unique<standin::StandinBroker>(
            std::string("{\"users\":[{\"type\":\"tul\",\"domain\":\"") + ZEB_DOMAIN_AT + "\",\"name\":\"" +
            EAST_UUID + "\",\"password\":\"" + kPassword + "\",\"kind\":\"credential\"}]}");
        ASSERT_TRUE(broker->ready());
    }

    int zebcred(const std::vector<std::string>& args, std::string* out, const std::string& input = "")
    {
        zebtest::writeFile(std::string(DATA_DIR) + ".in", input);
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", std::string(DATA_DIR) + ".in"}});
    }

    void obtainCredential()
    {
        std::string out;
        ASSERT_EQ(0, zebcred({"--broker", "127.0.0.1:" + std::to_string(broker->port()), "--uuid", EAST_UUID,
                              "--domain", ZEB_DOMAIN_AT, "--root-sha1", broker->root_sha1(), "--data-dir", DATA_DIR},
                             &out, std::string(kPassword) + "\n"))
            << out;
    }

    std::unique_ptr<standin::StandinBroker> broker;
};

TEST_F(ZebcredTest, HelpPrintsTheUsageOnStandardOutput)
{
    std::string out;
    for (const char* option : {"--help", "-h"}) {
        EXPECT_EQ(0, run({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>/dev/null", ZEBCRED_PROGRAM, option}, &out)) << out;
        for (const char* line : {"usage: zebcred --broker HOST:PORT --uuid CLUSTER_UUID --root-sha1 HEX",
                                 "zebcred --client-files OUT_DIR", "zebcred --help"})
            EXPECT_NE(std::string::npos, out.find(line)) << option << ": " << out;
    }
}

TEST_F(ZebcredTest, ClientFilesHoldTheProfilesCredentialAndItsKey)
{
    obtainCredential();
    std::string out;
    ASSERT_EQ(0, zebcred({"--client-files", kClientDir, "--data-dir", DATA_DIR}, &out)) << out;
    const std::string cert = std::string(kClientDir) + "/cert.pem", key = std::string(kClientDir) + "/key.pem";
    EXPECT_EQ(0700u, modeOf(kClientDir));
    EXPECT_EQ(0600u, modeOf(cert));
    EXPECT_EQ(0600u, modeOf(key));
    EXPECT_NE(std::string::npos, readFile(key).find("-----BEGIN PRIVATE KEY-----")) << "not enciphered";

    // The certificate is the cluster's, and the key its own.
    ASSERT_EQ(0, run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-subject"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("CN = ") + EAST_UUID)) << out;
    std::string from_cert, from_key;
    ASSERT_EQ(0, run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-pubkey"}, &from_cert)) << from_cert;
    ASSERT_EQ(0, run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout"}, &from_key)) << from_key;
    EXPECT_EQ(from_cert, from_key);

    // Never over what is there.
    const std::string before = readFile(key);
    EXPECT_EQ(1, zebcred({"--client-files", kClientDir, "--data-dir", DATA_DIR}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("zebcred: cannot make ") + kClientDir)) << out;
    EXPECT_EQ(before, readFile(key));
}

TEST_F(ZebcredTest, ClientFilesNeedACredential)
{
    std::string out;
    EXPECT_EQ(1, zebcred({"--client-files", kClientDir, "--data-dir", DATA_DIR}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("zebcred: zelkAtGetCredentials failed")) << out;
    EXPECT_EQ(0u, modeOf(kClientDir)) << "nothing is made";
    EXPECT_EQ(2, zebcred({"--client-files", kClientDir, "--uuid", EAST_UUID}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("--client-files takes no --broker, --uuid or --root-sha1")) << out;
}

}  // namespace
