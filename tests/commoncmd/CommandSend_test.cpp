// Building operations, sending them to the local daemon, and the connection
// check, against stand-in daemons on loopback addresses of their own.
#include <string>

#include "CommandLayer.h"
#include "FakeDaemon.h"
#include "HTTPTransport.h"
#include "HttpcEnv.h"
#include "Log.h"
#include "ZEBMsgStruct.h"

using httpctest::FakeDaemon;

namespace {

// Exercises the way from building an operation's JSON to sending it with do_command(), and the
// search for an address that accepts connections. The local cluster's address and uuid are set in
// zebdouble::rec() before a command is sent, and a FakeDaemon at that address plays the cluster.
// Answers are queued before the command and exchanges read after wait(). Log lines are checked
// through the recording log.
class SendTest : public httpctest::HttpcTest {};

TEST_F(SendTest, OperationEnvelope)
{
    char* text = get_operation_JSON(true, "-display", "QuillonService", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, text);
    std::string t = text;
    // The text is an array that the caller has to release.
    delete[] text;
    EXPECT_NE(std::string::npos, t.find("\"CLIOperation\""));
    EXPECT_NE(std::string::npos, t.find("\"east\"")) << t;
    // No object names were passed, so the member is absent and not an empty list.
    EXPECT_EQ(std::string::npos, t.find("ObjectNames"));
    EXPECT_EQ(nullptr, get_operation_JSON(true, "", "QuillonService", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SendTest, CommandGoesToTheConfiguredAddress)
{
    std::string addr = httpctest::private_loopback();
    zebdouble::rec().local_cluster_address = addr;
    zebdouble::rec().local_cluster_uuid = local_uuid;
    FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
    ASSERT_TRUE(d.ok());
    // One answer for each of the two commands below, in this order.
    d.serve({"HTTP/1.1 403 Forbidden\r\n\r\n403 Forbidden",
             "HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\":0,\"ChildActionPassword\":\"pw\"}"});
    // Lets the error log share the output log's recorder for the refused command only, so that its
    // line can be counted.
    _unified_logerr_function__ = _unified_log_function__;
    ZEBMsgStruct* refused = do_command("{\"a\":1}", nullptr);
    _unified_logerr_function__ = nullptr;
    ASSERT_NE(nullptr, refused);
    EXPECT_STREQ("403 Forbidden", refused->getnwmessage());
    EXPECT_EQ(1u, zebdouble::log_count(30903));
    EXPECT_EQ(nullptr, msg_to_nvlist(refused)) << "a refusal is no reply the programs could take for success";
    delete refused;
    // Switched on only for the second command, whose reply carries a password. The caller must get
    // it unchanged while the log shows asterisks.
    zebdouble::rec().debug_enabled = true;
    ZEBMsgStruct* ok = do_command("{\"a\":1}", nullptr);
    d.wait();
    ASSERT_NE(nullptr, ok);
    EXPECT_STREQ("{\"ExitCode\":0,\"ChildActionPassword\":\"pw\"}", ok->getnwmessage());
    delete ok;
    ASSERT_EQ(2u, d.exchanges().size());
    // The blank line ends the HTTP header, so this finds the JSON right at the start of the body.
    EXPECT_NE(std::string::npos, d.exchanges()[1].request.find("\r\n\r\n{\"a\":1}"));
    EXPECT_EQ(std::string::npos, zebdouble::all_log_text().find("pw\"")) << "the debug line shows no password";
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("********"));
}

TEST_F(SendTest, AnotherClusterAtTheLocalAddressIsNotBelieved)
{
    std::string addr = httpctest::private_loopback();
    zebdouble::rec().local_cluster_address = addr;
    // Differs from the uuid the daemon greets with, so the identity check has to fail.
    zebdouble::rec().local_cluster_uuid = "77777777-aaaa-4bbb-8ccc-000000000007";
    FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
    ASSERT_TRUE(d.ok());
    // An answer is ready, so the null result below cannot come from a lack of one.
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{}"});
    EXPECT_EQ(nullptr, do_command("{}", nullptr));
    d.wait();
    ASSERT_EQ(1u, d.exchanges().size());
    EXPECT_TRUE(d.exchanges()[0].request.empty()) << "no request goes to another cluster's daemon";
    EXPECT_EQ(1u, zebdouble::log_count(32224));
}

TEST_F(SendTest, WithoutAnyAddressTheCommandGoesToLoopback)
{
    zebdouble::rec().local_cluster_address.clear();
    FakeDaemon d("127.0.0.1", 2410, "tul zeb_domain " + local_uuid);
    // This address is shared with the whole machine, unlike the private ones, so another process
    // may hold the port.
    if (!d.ok())
        GTEST_SKIP() << "127.0.0.1:2410 is taken on this machine";
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\":0}"});
    ZEBMsgStruct* r = do_command("{}", nullptr);
    d.wait();
    ASSERT_NE(nullptr, r);
    delete r;
    EXPECT_NE(std::string::npos, d.exchanges()[0].request.find("Host: 127.0.0.1:2410\r\n"));
}

TEST_F(SendTest, NoCredentialOrRefusedConnectGivesNoReply)
{
    std::string addr = httpctest::private_loopback();
    EXPECT_EQ(nullptr, do_command("{}", addr.c_str())) << "nothing listens there";
    EXPECT_EQ(nullptr, do_command("{}", ""));
    HostConfig* hc = HostConfig::instance();
    zelkAtFree(hc->zeb_cred);
    // Cleared after the release so that nothing uses the freed credential, and so that
    // do_command() finds none.
    hc->zeb_cred = nullptr;
    EXPECT_EQ(nullptr, do_command("{}", addr.c_str()));
}

TEST_F(SendTest, CheckConnectFindsTheAddressThatAccepts)
{
    EXPECT_EQ(nullptr, do_check_connect(nullptr));
    std::string up = httpctest::private_loopback();
    std::string down = httpctest::private_loopback();
    int s = httpctest::listen_on(up, 2410, nullptr);
    ASSERT_GE(s, 0);
    std::string up2 = httpctest::private_loopback();
    int s2 = httpctest::listen_on(up2, 2410, nullptr);
    ASSERT_GE(s2, 0);
    // Each address must be followed by a blank to be tried. When several accept, the one earlier
    // in the text wins, whichever way round the two are written.
    const struct {
        std::string text;
        std::string found;
    } cases[] = {
        {down + " " + up + " ", up},
        {up2 + "  " + up + " ", up2},  // both connect at once: the earlier one
        {up + " " + up2 + " ", up},
        {down + " " + up2, ""},  // no blank after the last address: it is not tried
    };
    for (const auto& c : cases) {
        char* found = do_check_connect(c.text.c_str());
        // Null means that no address accepted; it is compared as empty text.
        EXPECT_EQ(c.found, found != nullptr ? found : "") << "'" << c.text << "'";
        delete[] found;
    }
    ::close(s);
    ::close(s2);
}

}  // namespace
