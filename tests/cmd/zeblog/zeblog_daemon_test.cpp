// zeblog's requests as the daemon receives them, and the exit status taken
// from its reply, against a stand-in daemon.
#include "FakeDaemon.h"
#include "HttpcEnv.h"
#include "Log.h"
#include "ZebLog.h"

#include <string>
#include <vector>

using httpctest::FakeDaemon;

namespace {

class ZeblogDaemonTest : public httpctest::HttpcTest {
protected:
    // Calls the parser in-process with a C-style argument vector. The strings in words own the
    // text, so the pointers are taken only after the last insert; growing the vector later could
    // move the strings and leave argv dangling.
    int run(std::vector<std::string> args)
    {
        std::vector<std::string> words{"zeblog"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        cmdname = "zeblog";
        return zeblog_process_args(static_cast<int>(argv.size()), argv.data(), nullptr, 0);
    }
    // Returns what follows the blank line ending the headers of the first request; the 4 skips the
    // two CR LF pairs. With no request, or no such separator, the result is empty, so a search for
    // expected text fails rather than crashes.
    std::string body(FakeDaemon& d)
    {
        auto ex = d.exchanges();
        if (ex.empty())
            return "";
        std::string r = ex[0].request;
        size_t at = r.find("\r\n\r\n");
        return at == std::string::npos ? "" : r.substr(at + 4);
    }
};

TEST_F(ZeblogDaemonTest, AddSendsTheOptionMapAndReturnsTheExitCode)
{
    std::string addr = httpctest::private_loopback();
    zebdouble::rec().local_cluster_address = addr;
    zebdouble::rec().local_cluster_uuid = local_uuid;
    FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
    ASSERT_TRUE(d.ok());
    // An exit code of 2 differs from the 1 used for failures, which shows that the result was read
    // from the reply.
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\":2}"});
    EXPECT_EQ(run({"-add", "hello", "-sev", "i", "-zeb", "svc", "-parameters", "a", "b"}), 2);
    // Wait for the daemon to finish before reading its exchanges.
    d.wait();
    std::string b = body(d);
    EXPECT_NE(b.find("\"Daemon\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"-add\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"OperationOptionsMap\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"-add\" : \"hello\""), std::string::npos) << b;
    // The severity letter i is sent as the number 4, and the message id, which was not given, is
    // sent as 0.
    EXPECT_NE(b.find("\"-sev\" : 4"), std::string::npos) << b;
    EXPECT_NE(b.find("\"-msgid\" : 0"), std::string::npos) << b;
    EXPECT_NE(b.find("\"-zeb\" : \"svc\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"a\""), std::string::npos) << b;
    // The words after -parameters must not be sent as object names. An empty body would pass this
    // check too, so the positive searches around it matter.
    EXPECT_EQ(b.find("ObjectNames"), std::string::npos) << b;
    EXPECT_NE(b.find("\"-parameters\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"b\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"CLIOperation\""), std::string::npos) << b;
}

TEST_F(ZeblogDaemonTest, TagsAreTheObjectNames)
{
    std::string addr = httpctest::private_loopback();
    zebdouble::rec().local_cluster_address = addr;
    zebdouble::rec().local_cluster_uuid = local_uuid;
    FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
    ASSERT_TRUE(d.ok());
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\":0}"});
    EXPECT_EQ(run({"-addtags", "DBG_ONE", "DBG_TWO"}), 0);
    d.wait();
    std::string b = body(d);
    EXPECT_NE(b.find("\"-addtags\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"ObjectNames\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"DBG_ONE\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"DBG_TWO\""), std::string::npos) << b;
}

TEST_F(ZeblogDaemonTest, ReplyWithoutExitCodeOrNoDaemon)
{
    std::string addr = httpctest::private_loopback();
    zebdouble::rec().local_cluster_address = addr;
    zebdouble::rec().local_cluster_uuid = local_uuid;
    {
        // The inner scope destroys this daemon before the second run, leaving that run without a
        // listener at the same address.
        FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
        ASSERT_TRUE(d.ok());
        d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ErrorMessages\":[]}"});
        // An HTTP 200 is not enough for success: a reply without ExitCode gives 1.
        EXPECT_EQ(run({"-deltags", "DBG_ONE"}), 1);
        d.wait();
    }
    // Failures go to the error log.
    _unified_logerr_function__ = _unified_log_function__;
    EXPECT_EQ(run({"-deltags", "DBG_ONE"}), 1);
    // Both runs return 1, so the logged message number is what identifies this one as a failed
    // connection.
    EXPECT_EQ(zebdouble::log_count(30302), 1u);
}

}  // namespace
