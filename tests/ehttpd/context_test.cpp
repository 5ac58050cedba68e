/*
 * Runs the server's start-up code and some of its helpers inside the test process. The context
 * tests write a configuration file, pass it to init_from_argc_argv and compare the resulting
 * fields and the environment variables it sets. Faulty settings end the process, so those cases
 * run in the child process that EXPECT_EXIT makes. The listener tests go one step further and hand
 * the context to open_listening_ports. The Base64 and handler checks need no context, only buffers
 * whose sizes sit at the edge of what fits.
 */
#include <cstdlib>
#include <string>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

// Builds a context from the configuration text in a scratch directory.
class ContextTest : public ::testing::Test {
protected:
    // Each call rewrites the same c.conf, so a second build in one test replaces the first one's
    // file. Pass with_home as false to leave out the required yub_home line.
    ehttpd_ctx* build(const std::string& lines, bool with_home = true)
    {
        std::string conf = with_home ? "yub_home " + dir.path() + "\n" + lines : lines;
        EXPECT_TRUE(zebtest::writeFile(dir.file("c.conf"), conf));
        // With a count of 0 and no argument vector, settings can come only from the file.
        return keep(init_from_argc_argv(dir.file("c.conf").c_str(), 0, nullptr));
    }
    zebtest::TempDir dir{"ehttpdctx"};
};

}  // namespace

TEST_F(ContextTest, ValuesRunToTheCommentAndTheLastOneWins)
{
    ehttpd_ctx* ctx = build("listen_ports 2410u # plain\nio_buf_size 4096\nlisten_ports 2411\nauth_realm anything\n"
                            "var_dir /tmp/zebvar");
    ASSERT_NE(nullptr, ctx);
    EXPECT_STREQ("2411", ctx->ports);
    ehttpd_ctx* c2 = build("listen_ports 2410u # plain\nvar_dir /tmp/zebvar");
    EXPECT_STREQ("2410u ", c2->ports);  // the blank before the comment stays
    EXPECT_STREQ("/tmp/zebvar", c2->var_dir);  // last line without newline is whole
    EXPECT_EQ(16384, c2->io_buf_size);
    // Checked after the second build, which got the default 16384, to show that contexts do not
    // share option values.
    EXPECT_EQ(4096, ctx->io_buf_size);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The configured "anything" has no effect: the realm is the host name.
    EXPECT_STREQ(host, ctx->auth_realm);
    EXPECT_STREQ("index.html, index.htm, index.pl, index.cgi", ctx->index_files);
    EXPECT_STREQ("/tmp/zebvar/sec", std::getenv("YUB_DATA_DIR"));
    EXPECT_STREQ("/tmp/zebvar", std::getenv("KOLQ_VAR_DIR"));
    EXPECT_STREQ(dir.path().c_str(), std::getenv("YUB_HOME_DIR"));
    ASSERT_NE(nullptr, ctx->sec);
    EXPECT_STREQ("zebhost", ctx->sec->lh_domain);
}

TEST_F(ContextTest, DefaultsWithoutAFile)
{
    // The file still exists here, but holds only the yub_home line.
    ehttpd_ctx* ctx = build("");
    EXPECT_STREQ("5634", ctx->ports);
    EXPECT_STREQ("/var/opt/ZELKkolqh/sec", std::getenv("YUB_DATA_DIR"));
    EXPECT_EQ(300, ctx->expiry);
}

TEST_F(ContextTest, BadLinesEndTheProcess)
{
    // The message is a regular expression, hence the escaped brackets. A comment cut off right
    // after the name leaves no value, so "listen_ports #2410" is a bad line, while an indented #
    // is read as an option name.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"listen_ports\n", "init_ctx: bad line: \\[listen_ports\\]"},
        {"   \n", "init_ctx: bad line: \\[   \\]"},
        {"listen_ports #2410\n", "init_ctx: bad line"},
        {"  # an indented comment\n", "set_option: unknown variable \\[#\\]"},
        {"nosuch 1\n", "set_option: unknown variable \\[nosuch\\]"},
        {"access_log /nonexistent/dir/a.log\n", "cannot open log file /nonexistent/dir/a.log: No such file"},
        {"mime_types /nonexistent/mime\n", "set_mime_types: fopen\\(/nonexistent/mime\\)"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(build(c.text), ::testing::ExitedWithCode(1), c.message) << c.text;
    EXPECT_EXIT(build("", false), ::testing::ExitedWithCode(1), "yub home dir not specified");
}

TEST(Listeners, PlainAndSecurePortsOverBothFamilies)
{
    zebtest::TempDir dir("ehttpdlisten");
    int a = free_port(), b = free_port();
    zebtest::writeFile(dir.file("c.conf"), "yub_home " + dir.path() + "\nlisten_ports " + std::to_string(a) + ", " +
                                               std::to_string(b) + "u\n");
    ehttpd_ctx* ctx = keep(init_from_argc_argv(dir.file("c.conf").c_str(), 0, nullptr));
    open_listening_ports(ctx);
    poll_fd_set* set = get_poll_fd_set();
    int listening = 0;
    // Used slots are at the front; the first pos of -1 ends them.
    for (int i = 0; i < set->lpsize && set->lp[i].pos != -1; ++i)
        ++listening;
    // Two ports on two families make 4 listeners, or 2 where IPv6 is missing.
    EXPECT_EQ(isipv6() ? 4 : 2, listening);
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !isipv6())
            continue;
        // No poll pass is needed, since the kernel completes the connection from the listen queue.
        int s = connect_to(b, family);
        ASSERT_GE(s, 0);
        ::close(s);
    }
}

TEST(Listeners, PortInUseEndsTheStart)
{
    zebtest::TempDir dir("ehttpdbusy");
    int port = free_port();
    // Held by the parent until the child has failed to bind the same port.
    int holder = v6listen(port, 4, nullptr);
    ASSERT_GE(holder, 0);
    zebtest::writeFile(dir.file("c.conf"), "yub_home " + dir.path() + "\nlisten_ports " + std::to_string(port) + "\n");
    std::string msg = "open_listening_port\\(" + std::to_string(port) + "\\): Address already in use\n" +
                      "cannot open port " + std::to_string(port);
    EXPECT_EXIT(
        {
            ehttpd_ctx* ctx = init_from_argc_argv(dir.file("c.conf").c_str(), 0, nullptr);
            open_listening_ports(ctx);
        },
        ::testing::ExitedWithCode(1), msg);
    v6close(holder);
}

TEST(Base64, DecodeAndEncode)
{
    struct Case {
        const char* text;
        int result;
        const char* bytes;
    } cases[] = {
        {"cm9vdDpyb290cHc=", 11, "root:rootpw"},
        {"  YWI=  ", 2, "ab"},
        {"YQ==", 1, "a"},
        {"YQ==ga!!", 1, "a"},  // a fill group ends the decoding
        {"YQ==garbage", -1, nullptr},  // length not a multiple of 4
        {"YWJj", 3, "abc"},
        {"YWJ", -1, nullptr},
        {"Y=Jj", -1, nullptr},
        {"YW!j", -1, nullptr},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        unsigned char out[64];
        int n = base64_decode(out, sizeof out, c.text, (int)std::strlen(c.text));
        EXPECT_EQ(c.result, n) << c.text;
        // Rows that expect -1 have null bytes, from which a std::string must not be built.
        if (n > 0) {
            EXPECT_EQ(std::string(c.bytes), std::string(reinterpret_cast<char*>(out), (size_t)n)) << c.text;
        }
    }
    unsigned char small[2];
    // "YWJj" decodes to 3 bytes, one more than the buffer holds.
    EXPECT_EQ(-1, base64_decode(small, sizeof small, "YWJj", 4));
    char enc[16];
    EXPECT_EQ(4, base64_encode(enc, sizeof enc, reinterpret_cast<const unsigned char*>("ab"), 2));
    EXPECT_STREQ("YWI=", enc);
    // The 4 characters of "YWI=" need a fifth byte for the terminator.
    EXPECT_EQ(-1, base64_encode(enc, 4, reinterpret_cast<const unsigned char*>("ab"), 2));
}

TEST(HandlerInterface, PatternsAndOutput)
{
    EXPECT_EQ(1, match_regexp("/ZEB", "/ZEB"));
    EXPECT_EQ(0, match_regexp("/ZEB", "/ZEBX"));
    EXPECT_EQ(1, match_regexp("x*y", "xay"));
    // The star stops at the first y, and the "by" left over fails the match, as a pattern must
    // cover the whole text.
    EXPECT_EQ(0, match_regexp("x*y", "xayby"));
    EXPECT_EQ(1, match_regexp("/Z**", "/Zanything"));
    EXPECT_EQ(0, match_regexp("a*c", "abd"));

    std::string buf(16384, '\0');
    ehttpd_arg arg{};
    arg.out.buf = &buf[0];
    arg.out.len = 16384;
    std::string big(20000, 'q');
    // Formatted output keeps one byte for the terminator, so 20000 characters are cut to 16383.
    // ehttpd_printf_str then fills that last byte with one "z", and later writes return 0.
    EXPECT_EQ(16383, ehttpd_printf(&arg, "%s", big.c_str()));
    EXPECT_EQ(16383, arg.out.num_bytes);
    EXPECT_EQ(1, ehttpd_printf_str(&arg, "zz"));
    EXPECT_EQ(0, ehttpd_printf_str(&arg, "zz"));
    EXPECT_EQ(0, ehttpd_printf(&arg, "x"));
    EXPECT_EQ(16384, arg.out.num_bytes);
}
