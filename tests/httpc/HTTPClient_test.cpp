// The plain client's states against loopback servers: URI forms, the
// request bytes, windows and partial writes, the answer split, the peer
// closing early, refused connects and the deadline.
#include <poll.h>

#include <string>
#include <vector>

#include "FakeDaemon.h"
#include "HTTPClient.h"
#include "HttpcEnv.h"
#include "SecretText.h"
#include "TestClock.h"

using httpctest::FakeDaemon;

namespace {

// Drives the plain client through success, refusal, early close and timeout, and after each checks
// its state, its descriptor and the message numbers it logged. A test takes the port from a
// FakeDaemon or a bare listener, builds the URI, hands over a body and steps the client with
// drive() or its own poll loop, or lets blocking_rw() do it all. Where the daemon's record is
// inspected, wait() comes before exchanges(). The recorded log is shared state, so a test that
// counts messages twice clears it in between. The SecretText tests at the end use no socket and
// compare masked text.
class HTTPClientTest : public httpctest::HttpcTest {
protected:
    // Steps the client by what poll reports until it finishes.
    void drive(HTTPClient& hc, int max_ms = 10000)
    {
        // The budget counts 20 for a turn whether or not poll really waited, so 10000 means at
        // most 500 turns. When it runs out the function just returns, and the caller's check of
        // the state reports it.
        for (int waited = 0; waited < max_ms; waited += 20) {
            if (hc.get_state() == HTTPClient::DONE || hc.get_state() == HTTPClient::FAILED)
                return;
            // POLLOUT is asked for just while there is something to write. An idle socket is
            // nearly always writable, so asking for it later would make poll return at once and
            // use up the turns while the answer is still on its way.
            pollfd p{hc.get_fd(), (short)(POLLIN | (hc.write_needed() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            // poll reports POLLERR and POLLHUP unasked. They are passed on to the read and the
            // write step so that the client itself finds out what happened.
            if (p.revents & (POLLIN | POLLERR | POLLHUP))
                hc.do_read();
            // The state is looked at again because do_read may just have finished the client, and
            // a finished client must not be asked to write.
            if (hc.get_state() != HTTPClient::DONE && hc.get_state() != HTTPClient::FAILED &&
                (p.revents & (POLLOUT | POLLERR | POLLHUP)))
                hc.do_write();
        }
    }
};

struct UriCase {
    const char* uri;
    HTTPClient::ST state;
    const char* addr;  // none: not looked at
    s32 log_id;  // 0: none
};

TEST_F(HTTPClientTest, UriFormsAreParsedOrRefused)
{
    // A usable URI needs a known scheme, a port and a path, and brackets around an IPv6 address
    // are dropped. The refused rows tell the log numbers apart: no path or a wrong scheme gives
    // 32201, no port 32202, letters after the port 32203, port 0 32204 and a null URI 32200.
    const UriCase cases[] = {
        {"http://127.0.0.1:2410/ZEB", HTTPClient::CONNECTING, "127.0.0.1", 0},
        {"https://127.0.0.1:2410/ZEB", HTTPClient::CONNECTING, "127.0.0.1", 0},
        {"https://[::1]:2410/ZEB", HTTPClient::CONNECTING, "::1", 0},
        {"http://127.0.0.1/ZEB", HTTPClient::INVALID, "127.0.0.1", 32202},
        {"http://127.0.0.1:2410", HTTPClient::INVALID, nullptr, 32201},
        {"ftp://127.0.0.1:2410/ZEB", HTTPClient::INVALID, "", 32201},
        {"http://127.0.0.1:0/ZEB", HTTPClient::INVALID, "127.0.0.1", 32204},
        {"http://127.0.0.1:2410x/ZEB", HTTPClient::INVALID, "127.0.0.1", 32203},
        {"http://[::1/ZEB", HTTPClient::INVALID, "::1", 32202},
        {nullptr, HTTPClient::INVALID, "", 32200},
    };
    for (const UriCase& c : cases) {
        // The counts below cover the whole recorded log, so what the previous row logged has to go
        // first.
        zebdouble::rec().log.clear();
        HTTPClient hc(c.uri);
        SCOPED_TRACE(c.uri != nullptr ? c.uri : "(null)");
        // Comparing the names instead of the enum values makes a mismatch print readable states.
        EXPECT_STREQ(HTTPClient::state_name(c.state), HTTPClient::state_name(hc.get_state()));
        if (c.addr != nullptr) {
            EXPECT_STREQ(c.addr, hc.get_addr());
        }
        if (c.log_id != 0) {
            EXPECT_EQ(1u, zebdouble::log_count(c.log_id));
        } else {
            // A good URI must log nothing at all, not merely none of the numbers in the table.
            EXPECT_TRUE(zebdouble::log_ids().empty());
        }
        if (c.state == HTTPClient::INVALID) {
            EXPECT_LT(hc.get_fd(), 0) << "a client whose URI did not parse has no socket";
        }
    }
    HTTPClient named("http://127.0.0.1:2410x/ZEB");
    // The message quotes the digits that were read, 2410, without the x that made the port
    // invalid.
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Port 2410 is invalid"));
}

TEST_F(HTTPClientTest, SendsTheExactRequestAndSplitsTheAnswer)
{
    // Port 0 asks for a free port; d.port() tells which one was given, and the URI is built from
    // that.
    FakeDaemon d("127.0.0.1", 0, "-");
    ASSERT_TRUE(d.ok());
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\": 0}"});
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    hc.set_post_data("{\"a\":1}");
    drive(hc);
    d.wait();
    ASSERT_EQ(HTTPClient::DONE, hc.get_state());
    ASSERT_EQ(1u, d.exchanges().size());
    // The body {"a":1} is 7 bytes long, hence Content-Length 7. The whole text is compared, so the
    // order of the header lines counts too.
    std::string expected = "POST /ZEB HTTP/1.1\r\nContent-Length: 7\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n{\"a\":1}";
    // The plain client sends no identity line: the hello slot holds the request line.
    EXPECT_EQ(expected, d.exchanges()[0].hello + "\n" + d.exchanges()[0].request);
    // Both getters without arguments return an array that the caller must release with delete[].
    char* h = hc.get_response_headers();
    char* b = hc.get_response_data();
    // The split falls on the empty line, which belongs to neither part: the header text has no
    // trailing line end.
    EXPECT_STREQ("HTTP/1.1 200 OK", h);
    EXPECT_STREQ("{\"ExitCode\": 0}", b);
    delete[] h;
    delete[] b;
    // Six bytes hold five characters and the closing NUL, so the answer is cut after {"Exi instead
    // of overrunning the buffer.
    char small[6];
    hc.get_response_data(small, sizeof small);
    EXPECT_STREQ("{\"Exi", small);
    EXPECT_LT(hc.get_fd(), 0);
}

TEST_F(HTTPClientTest, EmptyBodyAndAnswerWithoutEmptyLine)
{
    FakeDaemon d("127.0.0.1", 0, "-");
    d.serve({"no empty line here"});
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    // An empty body is a valid request with Content-Length 0, unlike a null body, which fails the
    // client.
    hc.set_post_data("");
    drive(hc);
    d.wait();
    // An answer that cannot be split is still a finished exchange: the state is DONE, and both
    // getters return null.
    ASSERT_EQ(HTTPClient::DONE, hc.get_state());
    EXPECT_NE(std::string::npos, d.exchanges()[0].request.find("Content-Length: 0\r\n"));
    EXPECT_EQ(nullptr, hc.get_response_headers());
    EXPECT_EQ(nullptr, hc.get_response_data());
}

TEST_F(HTTPClientTest, LargeBodyGoesInWindowsAndPartialWritesResume)
{
    std::string body(3 * 1024 * 1024, 'x');
    // Marks at uneven distances make a lost, repeated or swapped window visible. Position 997
    // holds 'j', for example, because 997 % 26 is 9; a body of equal letters would hide such a
    // mistake.
    for (size_t i = 0; i < body.size(); i += 997)
        body[i] = (char)('a' + i % 26);
    // The answer takes many reads of at most 4095 bytes.
    std::string answer(200 * 1024, 'r');
    // The same trick for the reading side. With its 19 bytes of header the answer is 204819 bytes,
    // which takes at least 51 reads of 4095.
    for (size_t i = 0; i < answer.size(); i += 1009)
        answer[i] = (char)('A' + i % 26);
    FakeDaemon d("127.0.0.1", 0, "-");
    d.serve({"HTTP/1.1 200 OK\r\n\r\n" + answer}, FakeDaemon::ANSWER, 300);
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    hc.set_post_data(body.c_str());
    drive(hc, 30000);
    d.wait();
    ASSERT_EQ(HTTPClient::DONE, hc.get_state());
    std::string req = d.exchanges()[0].request;
    size_t head = req.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head);
    // The 4 is the length of the empty line's "\r\n\r\n" that ends the header.
    EXPECT_EQ(body.size(), req.size() - head - 4);
    // Wrapped in EXPECT_TRUE, a failure prints the short note and not two texts of 3 MiB.
    EXPECT_TRUE(req.compare(head + 4, std::string::npos, body) == 0) << "the body arrived changed";
    char* got = hc.get_response_data();
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(answer == got) << "the answer was put together wrongly";
    delete[] got;
}

TEST_F(HTTPClientTest, PeerClosingBeforeTheRequestIsSentFails)
{
    // The body is this large so that the client still has bytes to send when the peer closes.
    std::string body(4 * 1024 * 1024, 'y');
    FakeDaemon d("127.0.0.1", 0, "-");
    d.serve({""}, FakeDaemon::CLOSE_AT_ONCE);
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    hc.set_post_data(body.c_str());
    drive(hc);
    d.wait();
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    // Either number may report the early close, but the sum of 1 demands that exactly one message
    // is logged and that the failure is not reported twice.
    EXPECT_EQ(1u, zebdouble::log_count(32222) + zebdouble::log_count(32223));
    EXPECT_LT(hc.get_fd(), 0);
}

TEST_F(HTTPClientTest, RefusedConnectFailsAtOnce)
{
    int port = 0;
    // The listener exists just long enough to learn a free port number.
    int s = httpctest::listen_on("127.0.0.1", 0, &port);
    ::close(s);  // nothing listens there now
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(port) + "/ZEB").c_str());
    // do_connect() is called again after each poll until the state leaves CONNECTING, at most 100
    // turns of 20 ms. A refusal may show at the first call or at a later one, and the loop covers
    // both.
    hc.do_connect();
    for (int i = 0; i < 100 && hc.get_state() == HTTPClient::CONNECTING; ++i) {
        pollfd p{hc.get_fd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
        hc.do_connect();
    }
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    EXPECT_LT(hc.get_fd(), 0);
    // One message, however many times do_connect() was called.
    EXPECT_EQ(1u, zebdouble::log_count(32220));

    // The first client has already logged 32220, so without this the count for the quiet client
    // could not be 0.
    zebdouble::rec().log.clear();
    HTTPClient quiet(("http://127.0.0.1:" + std::to_string(port) + "/ZEB").c_str());
    quiet.set_log(false);
    // Switching the log off silences the message but not the result: the call still returns false.
    EXPECT_FALSE(quiet.blocking_rw("{}"));
    EXPECT_EQ(0u, zebdouble::log_count(32220));
}

TEST_F(HTTPClientTest, ConnectThatIsNeverAnsweredEndsAfterFiveSeconds)
{
    // A listener whose queue is full: the kernel drops further connects.
    int port = 0;
    int s = httpctest::listen_on("127.0.0.1", 0, &port, 0);
    ASSERT_GE(s, 0);
    std::vector<int> fillers;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // These connects are never accepted and fill the queue. They are non-blocking because those
    // the kernel drops would otherwise hang the test here; their results do not matter.
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, (sockaddr*)&sa, sizeof sa);
        fillers.push_back(f);
    }
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(port) + "/ZEB").c_str());
    EXPECT_FALSE(hc.blocking_rw("{}"));
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    EXPECT_LT(hc.get_fd(), 0);
    for (int f : fillers)
        ::close(f);
    ::close(s);
}

TEST_F(HTTPClientTest, MissingBodyFailsTheFirstStep)
{
    FakeDaemon d("127.0.0.1", 0, "-");
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    // The null body fails the client on the spot, before any polling. The daemon is given nothing
    // to serve, as it just provides a port to connect to.
    hc.set_post_data(nullptr);
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    EXPECT_EQ(1u, zebdouble::log_count(32221));
    // A failed client stays failed: a later blocking_rw() returns false as well.
    EXPECT_FALSE(hc.blocking_rw(nullptr));
}

TEST_F(HTTPClientTest, DeadlineEndsASilentPeer)
{
    // Created before the client so that the client's start falls on this clock, which moves by
    // advance() and not by real waiting.
    zebtest::TestClock clock(1000);
    FakeDaemon d("127.0.0.1", 0, "-");
    d.serve({""}, FakeDaemon::SILENT);
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    hc.set_post_data("{}");
    // Sends the whole request first, so that the client is left waiting for an answer that does
    // not come.
    for (int i = 0; i < 50 && hc.write_needed(); ++i) {
        pollfd p{hc.get_fd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
        hc.do_write();
    }
    ASSERT_EQ(HTTPClient::CONNECTED, hc.get_state());
    // Checks both sides of the limit: one unit short of the deadline the client goes on, and at
    // exactly the deadline it ends.
    clock.advance(HTTPClient::DEFAULT_DEADLINE - 1);
    EXPECT_FALSE(hc.check_deadline());
    EXPECT_EQ(HTTPClient::CONNECTED, hc.get_state());
    clock.advance(1);
    EXPECT_TRUE(hc.check_deadline());
    EXPECT_EQ(HTTPClient::FAILED, hc.get_state());
    EXPECT_LT(hc.get_fd(), 0);
    EXPECT_EQ(1u, zebdouble::log_count(32225));
}

TEST_F(HTTPClientTest, BlockingClientNeverOutlivesItsDeadline)
{
    FakeDaemon d("127.0.0.1", 0, "-");
    d.serve({""}, FakeDaemon::SILENT);
    HTTPClient hc(("http://127.0.0.1:" + std::to_string(d.port()) + "/ZEB").c_str());
    EXPECT_EQ(HTTPClient::DEFAULT_DEADLINE, hc.get_deadline());
    // No test clock runs here, so the deadline passes in real time and is made short. The default
    // is checked before it is overwritten.
    hc.set_deadline(1);
    EXPECT_FALSE(hc.blocking_rw("{}"));
    EXPECT_EQ(1u, zebdouble::log_count(32225));
}

TEST(SecretText, ChildActionPasswordIsLeftOut)
{
    // Pairs of input and expected text. The name matches in any letter case, but as a whole and
    // just as a key, so a value of that name or a longer key stays. A number is masked like a
    // text, and a value cut off in the middle gets a closing quote. In the last row three
    // backslashes precede the quote, which is therefore escaped: the string runs on to the quote
    // before ChildActionPassword, and the name is no key there.
    const char* cases[][2] = {
        {"{\"ChildActionPassword\": \"s3cr\\\"et\", \"x\": 1}", "{\"ChildActionPassword\": \"********\", \"x\": 1}"},
        {"{\"childactionpassword\":\"pw\"}", "{\"childactionpassword\":\"********\"}"},
        {"{\"ChildActionPassword\": 12345}", "{\"ChildActionPassword\": \"********\"}"},
        {"{\"note\": \"ChildActionPassword\"}", "{\"note\": \"ChildActionPassword\"}"},
        {"{\"ChildActionPassword\":\"cut off", "{\"ChildActionPassword\":\"********\""},
        {"{\"a\": {\"CHILDACTIONPASSWORD\" : \"x\"}}", "{\"a\": {\"CHILDACTIONPASSWORD\" : \"********\"}}"},
        {"{\"xChildActionPassword\": \"v\"}", "{\"xChildActionPassword\": \"v\"}"},
        {"{\"state\": \"ok\", \"n\": [1, 2]}", "{\"state\": \"ok\", \"n\": [1, 2]}"},
        // A value ending in an escaped backslash ends at the quote after it.
        {"{\"ChildActionPassword\": \"a\\\\\", \"x\": \"\\\\\\\"q\"}",
         "{\"ChildActionPassword\": \"********\", \"x\": \"\\\\\\\"q\"}"},
        {"{\"x\": \"\\\\\\\\\", \"ChildActionPassword\": \"\\\\\\\"pw\"}",
         "{\"x\": \"\\\\\\\\\", \"ChildActionPassword\": \"********\"}"},
        {"{\"x\": \"\\\\\\\", \"ChildActionPassword\": \"pw\"}", "{\"x\": \"\\\\\\\", \"ChildActionPassword\": \"pw\"}"},
    };
    for (auto& c : cases) {
        // The result is a new array which the caller releases with delete[].
        char* out = zebhttpc::without_secrets(c[0]);
        EXPECT_STREQ(c[1], out);
        delete[] out;
    }
}

// Cut early, the text is the start of the whole result as long as asked,
// however a secret's value or a long text lies across the cut.
TEST(SecretText, CutEarlyGivesAStartOfTheWholeResult)
{
    // Mixes an escaped quote, spaces before the colon, two secret keys in different case and a
    // secret that is a number, so that the cuts below fall in all of them.
    const std::string text = "{\"a\" : \"x\\\"y\", \"ChildActionPassword\" : \"long secret value\", "
                             "\"b\" : [1, 2], \"CHILDACTIONPASSWORD\": 42, \"c\" : \"end\"}";
    char* whole = zebhttpc::without_secrets(text.c_str());
    const std::string full = whole;
    delete[] whole;
    // Makes sure the reference text is itself masked before the cut results are measured against
    // it.
    ASSERT_EQ(std::string::npos, full.find("secret value"));
    // Runs two past the full length to show that a larger limit adds nothing.
    for (size_t limit = 0; limit <= full.size() + 2; limit++) {
        char* cut = zebhttpc::without_secrets(text.c_str(), limit);
        const std::string part = cut;
        delete[] cut;
        EXPECT_EQ(std::min(limit, full.size()), part.size()) << limit;
        EXPECT_EQ(full.substr(0, part.size()), part) << limit;
    }
    // Into one kept buffer, after another text: nothing of the earlier one stays.
    std::string kept;
    const std::string other(full.size() + 10, 'z');
    for (size_t limit = 0; limit <= full.size() + 2; limit++) {
        // Leaves limit + 5 letters z in the buffer, more than the next call may write. With limit
        // 0, five of them must be gone afterwards.
        zebhttpc::without_secrets(other.c_str(), limit + 5, kept);
        zebhttpc::without_secrets(text.c_str(), limit, kept);
        EXPECT_EQ(full.substr(0, std::min(limit, full.size())), kept) << limit;
    }
    // The buffer still holds the full text from the last turn, and a null input has to empty it.
    zebhttpc::without_secrets(nullptr, 100, kept);
    EXPECT_EQ("", kept);
    // A reply of one long text, as a view's description may make it.
    const std::string longer = "{\"Description\" : \"" + std::string(1 << 20, 'x') + "\"}";
    // The cuts fall before the first character, inside the key, and inside the long value, which
    // starts at byte 18.
    for (size_t limit : {(size_t)0, (size_t)5, (size_t)4096}) {
        char* cut = zebhttpc::without_secrets(longer.c_str(), limit);
        EXPECT_EQ(longer.substr(0, limit), cut);
        delete[] cut;
    }
}

}  // namespace
