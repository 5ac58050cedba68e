/*
 * Sends raw bytes to an HTTP server running inside the test process and checks the bytes that come
 * back. A request passes through parsing of its head, then naming of the requester by a Basic
 * login or by a credential line sent ahead of the head, then the access file under admin, and last
 * the handler. SetUp starts the server, and a test that needs other options starts it again with
 * its own configuration text. What the server knows of the access file can lag behind the disk, so
 * tests that rewrite it either announce the change or wait for a later second. Two tests run in a
 * separate namespace, because they need network addresses or account files of their own.
 */
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

// The reply has no header fields, and its body repeats the code and reason: status_reply(403,
// "Forbidden") gives "HTTP/1.1 403 Forbidden", an empty line and "403 Forbidden" with no line end
// after it.
std::string status_reply(int code, const char* reason)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n\r\n" + std::to_string(code) + " " + reason;
}

// A printf format with one %s, the host name used as realm. Replies are compared with it byte for
// byte, so the blank before <html> and the CRLF at the end count too.
const char kUnauthorized[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n\r\n <html><head> <title>401 "
    "Authorization Required</title> </head><body> <h1>Authorization Required</h1> <p>This server could not verify "
    "that you are authorized to access the document requested.  Either you supplied the wrong credentials (e.g., "
    "bad password), or your browser doesn't understand how to supply the credentials required.</p> "
    "</body></html>\r\n";

std::string unauthorized()
{
    // Zero-filled, and gethostname is given one byte less, so a name cut to 255 characters still
    // ends in a zero.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The template has fewer than 600 characters and the name at most 255, so the text fits
    // without being cut.
    char buf[2048];
    std::snprintf(buf, sizeof buf, kUnauthorized, host);
    return buf;
}

class RequestTest : public ServerTest {
protected:
    // Started without configuration text; the namespace and large-body tests call start again with
    // theirs.
    void SetUp() override { start(); }
};

}  // namespace

TEST_F(RequestTest, RefusedHeadsGetTheirStatusLines)
{
    // No head here carries a login, so a 401 means that parsing succeeded: that is how HTTP/1.9
    // shows itself accepted while 2.0 gets 505. The order of the checks shows as well: an
    // oversized Content-Length gets 413 although the missing login would have given 401, and a
    // bare "?" counts as a query even with nothing after it.
    struct Case {
        std::string head;
        std::string reply;
    } cases[] = {
        {"GET /\n\n", status_reply(400, "Bad request")},
        {"POST /ZEB HTTP/1.1\r\nX-A: a\tb\r\n\r\n", status_reply(400, "Bad request")},
        {"FETCH /ZEB HTTP/1.1\r\n\r\n", status_reply(501, "Method Not Implemented")},
        {"POST /ZEB?x=1 HTTP/1.1\r\n\r\n", status_reply(400, "query not support in embedded yarvld")},
        {"POST /ZEB? HTTP/1.1\r\n\r\n", status_reply(400, "query not support in embedded yarvld")},
        {"POST /zeb HTTP/1.1\r\n\r\n", status_reply(400, "uri has to be /ZEB in embedded yarvld")},
        {"POST /ZEB HTTP/2.0\r\n\r\n", status_reply(505, "HTTP version not supported")},
        {"POST /ZEB   \r\nHost: x\r\n\r\n", status_reply(400, "Bad HTTP version")},
        {"POST /ZEB HTTP/1.x\r\nHost: x\r\n\r\n", status_reply(400, "Bad HTTP version")},
        {"POST  HTTP/1.1\r\nHost: x\r\n\r\n", status_reply(400, "Bad HTTP version")},
        {"POST /ZEB HTTP/1.9\r\n\r\n", unauthorized()},
        // POSTX counts as POST; its X is then taken for the URI.
        {"POSTX /ZEB HTTP/1.1\r\n\r\n", status_reply(400, "Bad HTTP version")},
        {"POST /ZEB HTTP/1.1\r\n\r\n", unauthorized()},
        {"POST /ZEB HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", status_reply(413, "Request body is too big")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reply, request(c.head)) << c.head;
    // A refusal must also let go of its connection; one left behind by any of the heads above
    // would be counted here.
    EXPECT_EQ(0u, connections_after_closing());
}

TEST_F(RequestTest, HeadThatFillsTheBufferIsTooBig)
{
    // The head has no empty line to end it, so a reply can come only from the size limit and not
    // from a completed head.
    std::string head = "POST /ZEB HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a');
    EXPECT_EQ(status_reply(400, "Request is too big"), request(head));
}

TEST_F(RequestTest, BasicLoginRoutesToTheHandler)
{
    // This body is 26 bytes long, and Content-Length is computed from it so that the handler gets
    // exactly these bytes.
    std::string body = "{\"OperationType\":\"-state\"}";
    std::string reply = request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=root method=POST addr=127.0.0.1 body=" + body, reply);
}

TEST_F(RequestTest, FailedLoginsGet401)
{
    // Wrong password, empty name, unknown name, undecodable text, a name of 70 characters, and two
    // other schemes. They share one reply, so a client can't tell from it whether the name or the
    // password was wrong.
    for (const std::string& auth :
         {basic("root:wrong"), basic(":rootpw"), basic("nobody:x"), std::string("Authorization: Basic !!!!\r\n"),
          basic(std::string(70, 'a') + ":x"), std::string("Authorization: Digest abc\r\n"),
          std::string("Authorization: X-Web-Cert ") + "d2VifHR1bHxkfHU=" + "\r\n"}) {
        // The entries already end their own header line; the "\r\n" added here is the empty line
        // that closes the head.
        EXPECT_EQ(unauthorized(), request("POST /ZEB HTTP/1.1\r\n" + auth + "\r\n")) << auth;
    }
}

TEST_F(RequestTest, LowerCaseBasicAndDomainLogins)
{
    char out[64];
    // Built by hand because the scheme has to be in lower case here. "root:rootpw" is 4 + 1 + 6 =
    // 11 bytes, which makes 16 base64 characters plus the terminating zero.
    base64_encode(out, sizeof out, reinterpret_cast<const unsigned char*>("root:rootpw"), 11);
    std::string reply = request(std::string("POST /ZEB HTTP/1.1\r\nAuthorization: basic ") + out + "\r\n\r\n");
    // The blank after the name matters: without it a longer name that begins with "root" would
    // match too.
    EXPECT_NE(std::string::npos, reply.find("user=root ")) << reply;
    // dom1\alice is alice of domain dom1: authenticated, but not an administrator.
    EXPECT_EQ(status_reply(403, "Forbidden"), request("POST /ZEB HTTP/1.1\r\n" + basic("dom1\\alice:dom1pw") + "\r\n"));
    // alicepw is the password of the local alice. It must not open the account of the same name in
    // dom1, and the reply is 401 rather than the 403 given to a login that succeeded.
    EXPECT_EQ(unauthorized(), request("POST /ZEB HTTP/1.1\r\n" + basic("dom1\\alice:alicepw") + "\r\n"));
}

TEST_F(RequestTest, PeerCredentialNamesTheRequesterAndOutranksTheHeader)
{
    // A peer whose credential is not a local account: no groups, refused
    // without an access file naming it.
    std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n";
    // The second argument is the line that precedes the head on the secure port. The Basic login
    // for root would be admitted by itself, so a 403 proves that the credential decided.
    EXPECT_EQ(status_reply(403, "Forbidden"), request(head, "ZEBID tul zeb_domain u-west\n"));
    ::mkdir(dir.file("admin").c_str(), 0755);
    ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), "u-west@zeb_domain.tul:user\n"));
    // The request above may have looked for the file in this very second; without the announcement
    // its finding could still stand for the next request.
    ehttpd_access_files_changed();  // as the daemon's writer does
    // No Authorization header this time, so the name in the reply can come only from the
    // credential.
    std::string reply = request("POST /ZEB HTTP/1.1\r\n\r\n", "ZEBID tul zeb_domain u-west\n");
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=u-west@zeb_domain.tul method=POST addr=127.0.0.1 body=", reply);
}

TEST_F(RequestTest, EachPeerCredentialNamesItsOwnRequester)
{
    // More peers than the server keeps names for, twice round: every
    // request is named after the credential it came with.
    ::mkdir(dir.file("admin").c_str(), 0755);
    std::string access;
    for (int i = 0; i < 12; ++i)
        access += "u-" + std::to_string(i) + "@zeb_domain.tul:user\n";
    ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), access));
    ehttpd_access_files_changed();
    // The order jumps between both ends of the list, then ends with 0, 0, 11: the same peer twice
    // running and another straight after. A kept name that was reused for the wrong peer would
    // show up as a wrong user in the reply.
    for (int round = 0; round < 2; ++round)
        for (int i : {0, 11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6, 0, 0, 11}) {
            std::string user = "u-" + std::to_string(i);
            EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=" + user + "@zeb_domain.tul method=POST addr=127.0.0.1 body=",
                      request("POST /ZEB HTTP/1.1\r\n\r\n", ("ZEBID tul zeb_domain " + user + "\n").c_str()))
                << round << " " << user;
        }
    // The same name in another domain or type is another requester.
    EXPECT_EQ(status_reply(403, "Forbidden"), request("POST /ZEB HTTP/1.1\r\n\r\n", "ZEBID tul zeb_other u-0\n"));
    EXPECT_EQ(status_reply(403, "Forbidden"), request("POST /ZEB HTTP/1.1\r\n\r\n", "ZEBID nis zeb_domain u-0\n"));
}

TEST_F(RequestTest, SecurePortWithoutPeerCredentialTakesALogin)
{
    // "ZEBID -" says that the peer brought no credential, so the Basic header counts again.
    std::string reply = request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n", "ZEBID -\n");
    EXPECT_NE(std::string::npos, reply.find("user=root ")) << reply;
    // With neither credential nor login the requester is unknown, which is a 401; 403 is for a
    // known requester who is not admitted.
    EXPECT_EQ(unauthorized(), request("POST /ZEB HTTP/1.1\r\n\r\n", "ZEBID -\n"));
}

TEST_F(RequestTest, AccessFileRolesAndRewrites)
{
    ::mkdir(dir.file("admin").c_str(), 0755);
    std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("alice:alicepw") + "\r\n";
    // The starting point: the login is right, but with no access file yet alice is not admitted. A
    // 401 here would mean that the password was at fault.
    EXPECT_EQ(status_reply(403, "Forbidden"), request(head));
    struct Case {
        const char* file;
        // True expects a reply from the handler naming alice, false expects 403; the login itself
        // is valid in every case.
        bool admitted;
    } cases[] = {
        {"ALICE:user\n", true},           // names match without regard to case
        {"alice:users\n", true},          // a type beginning "user"
        {"alice:admin\n", false},         // any other type is ignored
        {"alic:user\n", false},           // no prefix matches
        {"*:user\n", true},               // everyone of the kind
        {"alice user\n:user\n", false},   // no colon, empty name
        {"bob:user\nalice:Users x\n", true},
    };
    for (const Case& c : cases) {
        // A file is checked at most once a second: a rewrite by another
        // writer is seen by the first request of a later second.
        ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess.new"), c.file));
        // The rename puts the new file in place in one step, so a request sees either the old or
        // the new file and not a half-written one.
        ASSERT_EQ(0, ::rename(dir.file("admin/.yarvlaccess.new").c_str(), dir.file("admin/.yarvlaccess").c_str()));
        // Waits until the clock shows another second, which takes up to about a second for each
        // case.
        for (time_t t = ::time(nullptr); ::time(nullptr) == t;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string reply = request(head);
        if (c.admitted)
            EXPECT_NE(std::string::npos, reply.find("user=alice ")) << c.file << reply;
        else
            EXPECT_EQ(status_reply(403, "Forbidden"), reply) << c.file;
    }
}

TEST_F(RequestTest, AccessFileCheckGoesByTheSecondTheRequestCameIn)
{
    ::mkdir(dir.file("admin").c_str(), 0755);
    std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("alice:alicepw") + "\r\n";
    ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), "alice:user\n"));
    // Just after a second begins, so that what follows shares its second.
    for (time_t t = ::time(nullptr); ::time(nullptr) == t;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes the server check the file now and keep the result for this second; the rewrite below
    // has to replace that result.
    EXPECT_NE(std::string::npos, request(head).find("user=alice "));
    // Connected but silent for now. The loop below polls until the server has accepted: the
    // connection list is a ring, and a head that points to itself means that it is empty.
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    for (int i = 0; i < 100 && ctx->connections.next == &ctx->connections; ++i)
        ehttpd_poll(ctx, 10);
    // A later second, and another writer's rewrite: the request that comes
    // in the middle of a long wait sees it.
    const time_t checked = ::time(nullptr);
    // Written by the client thread and read here only after join, so it needs no lock; only done
    // is read while the thread runs.
    std::string reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
        // The main thread is by then inside a poll that may last 5 seconds. If the server judged
        // the request by a time taken before that wait, it would still be in the checked second
        // and admit alice by the old file.
        while (::time(nullptr) < checked + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        zebtest::writeFile(dir.file("admin/.yarvlaccess.new"), "bob:user\n");
        ::rename(dir.file("admin/.yarvlaccess.new").c_str(), dir.file("admin/.yarvlaccess").c_str());
        // Must follow the rename, or the request could rightly be answered by the old file.
        send_all(s, head);
        // Returns once the server has answered and closed, so the main thread has to keep polling
        // until done is set.
        reply = read_all(s);
        done = true;
    });
    // At most four polls of 5 seconds; the poll that is waiting wakes up when the request arrives.
    for (int i = 0; i < 4 && !done; ++i)
        ehttpd_poll(ctx, 5000);
    // Joined before s is closed and reply is read, because the thread uses both.
    client.join();
    ::close(s);
    EXPECT_EQ(status_reply(403, "Forbidden"), reply);
}

TEST_F(RequestTest, AccessFileRewriteTheProgramAnnouncesIsSeenAtOnce)
{
    ::mkdir(dir.file("admin").c_str(), 0755);
    std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("alice:alicepw") + "\r\n";
    // Admit, refuse, admit again, with no pause between, so the three rewrites may well fall into
    // one second.
    for (const char* file : {"alice:user\n", "bob:user\n", "alice:user\n"}) {
        ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess.new"), file));
        ASSERT_EQ(0, ::rename(dir.file("admin/.yarvlaccess.new").c_str(), dir.file("admin/.yarvlaccess").c_str()));
        // Without this call the second request could still be answered by the file of the first.
        ehttpd_access_files_changed();
        std::string reply = request(head);
        // The first letter tells the cases apart: "alice:user" begins with a, "bob:user" does not.
        if (file[0] == 'a')
            EXPECT_NE(std::string::npos, reply.find("user=alice ")) << file << reply;
        else
            EXPECT_EQ(status_reply(403, "Forbidden"), reply) << file;
    }
}

TEST_F(RequestTest, RootGroupAdmitsItsMembers)
{
    // root's own account is in the group root, which the built-in entries admit
    // even when the file names neither.
    ::mkdir(dir.file("admin").c_str(), 0755);
    ASSERT_TRUE(zebtest::writeFile(dir.file("admin/.yarvlaccess"), "someone:user\n"));
    std::string reply = request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
    EXPECT_NE(std::string::npos, reply.find("user=root ")) << reply;
}

TEST_F(RequestTest, NamespaceHeaderCannotPickAnotherAccessFileForZeb)
{
    zebtest::TempDir other("ns");
    ::mkdir((other.path() + "/admin").c_str(), 0755);
    // Only this other directory has an access file admitting alice. A reply naming her would
    // therefore prove that the header had chosen the file.
    ASSERT_TRUE(zebtest::writeFile(other.path() + "/admin/.yarvlaccess", "alice:user\n"));
    ehttpd_ctx* first = ctx;
    (void)first;
    start("namespaces other=" + other.path() + "\n");
    std::string reply =
        request("POST /ZEB HTTP/1.1\r\n" + basic("alice:alicepw") + "X-KOLQ-Namespace: other\r\n\r\n");
    // The login was accepted, or this would be 401; it is the access file of the default directory
    // that is missing.
    EXPECT_EQ(status_reply(403, "Forbidden"), reply);
}

TEST_F(RequestTest, BodyLargerThanTheBufferArrivesInParts)
{
    std::vector<unsigned> flags;
    // The handler below captures nothing, so it reaches the local vector through this static
    // pointer, set before the server starts.
    static std::vector<unsigned>* seen;
    seen = &flags;
    // A buffer of 1024 bytes can't hold the 5000-byte body, so the handler is called several times
    // for one request.
    start("io_buf_size 1024\n", [](ehttpd_arg* arg) {
        seen->push_back(arg->flags);
        std::string* got = static_cast<std::string*>(arg->state);
        // The connection may end before the last part has come; the string is then freed here.
        // Deleting null is harmless, which covers a request that was finished.
        if ((arg->flags & ARG_CONNECTION_CLOSING) != 0) {
            delete got;
            return;
        }
        // The first part creates the string, and arg->state carries it from one call to the next.
        if (got == nullptr)
            arg->state = got = new std::string;
        got->append(arg->in.buf, (size_t)arg->in.len);
        // Reports the whole part as consumed. The total of 5000 expected below holds only if no
        // byte is delivered twice or lost.
        arg->in.num_bytes = arg->in.len;
        if ((arg->flags & ARG_MORE_POST_DATA) == 0) {
            ehttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n%zu", got->size());
            arg->flags |= ARG_END_OF_OUTPUT;
            delete got;
            // Cleared after the delete, because the closing call frees whatever state still points
            // to.
            arg->state = nullptr;
        }
    });
    std::string body(5000, 'x');
    std::string reply = request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "Content-Length: 5000\r\n\r\n" + body);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n5000", reply);
    // front() and back() need at least one element, so an unused handler stops the test here.
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(0u, flags.front() & ARG_MORE_POST_DATA);
    EXPECT_EQ(0u, flags.back() & ARG_MORE_POST_DATA);
}

TEST_F(RequestTest, AccessLogLines)
{
    request("POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n");
    // A refused request with every optional field set. The on-behalf user root must change neither
    // the decision nor the name in the log line.
    request("POST /ZEB HTTP/1.1\r\n" + basic("dom1\\alice:dom1pw") + "X-KOLQ-OnBehalf-User: root\r\n"
            "X-KOLQ-Operation: -state\r\nX-KOLQ-OnBehalf-Ip: 192.0.2.5\r\nReferer: r\r\nUser-Agent: zebsvc\r\n\r\n");
    request("GET /ZEB HTTP/1.1\r\n\r\n");  // GET leaves no line
    // A connection closed without sending anything must leave no line either.
    drive([&] { ::close(connect_to(port)); });
    std::string log = access_log();
    std::vector<std::string> lines;
    // Takes the text up to each newline; a piece at the end without one is not counted as a line.
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(log.substr(at, nl - at));
    ASSERT_EQ(2u, lines.size()) << log;
    // Time stamps aside, every field.
    auto without_time = [](const std::string& l) {
        // Cuts from "[" to "]" and keeps the blanks on both sides, hence the two blanks after the
        // user name in the expected lines.
        size_t a = l.find('['), b = l.find(']');
        return l.substr(0, a) + l.substr(b + 1);
    };
    // The logged size covers the status line as well: 19 bytes up to the empty line and 42 of text
    // make 61.
    size_t reply_bytes = std::string("HTTP/1.1 200 OK\r\n\r\nuser=root method=POST addr=127.0.0.1 body=").size();
    // A reply by the handler is logged with status 0 and its size, whereas the refusal below has
    // its code and size 0.
    EXPECT_EQ("127.0.0.1 - root  \"POST /ZEB HTTP/1.1 op=unknown from=- namespace=kolq\" 0 " +
                  std::to_string(reply_bytes) + " - -",
              without_time(lines[0]));
    // The domain user appears as plain alice. The on-behalf address goes to from=, while the first
    // field remains the address of the socket.
    EXPECT_EQ("127.0.0.1 - alice  \"POST /ZEB HTTP/1.1 op=-state from=192.0.2.5 namespace=kolq\" 403 0 "
              "\"r\" \"zebsvc\"",
              without_time(lines[1]));
    EXPECT_NE(std::string::npos, lines[0].find(" +0000]"));
}

// A password never crosses the network in the clear: from an address that
// is not loopback, a Basic login on a plain port is refused; on the secure
// port it is taken. Runs in a network namespace of its own.
TEST(RemoteRequest, BasicLoginOnlyOverLoopbackOrSecure)
{
    // unshare changes the process that calls it, so a child does it and the other tests keep their
    // network.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0)
            ::_exit(3);
        // Uses the fixture outside the test framework: the using lines open its protected members,
        // and the empty TestBody makes the class complete enough to create an object.
        struct Remote : ServerTest {
            using ServerTest::port;
            using ServerTest::secure_port;
            using ServerTest::start;
            void TestBody() override {}
            std::string from_remote(int to_port, const std::string& text)
            {
                std::string reply;
                drive([&] {
                    int s = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
                    // The port is still 0, so the kernel picks one. Binding fixes the source
                    // address, which is what the server judges. If this or the connect fails, the
                    // reply stays empty and the comparison below fails.
                    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                        return;
                    // The same structure now serves as destination, since client and server share
                    // the address.
                    a.sin_port = htons((uint16_t)to_port);
                    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                        return;
                    send_all(s, text);
                    reply = read_all(s);
                    ::close(s);
                });
                return reply;
            }
        };
        bool ok = false;
        {
            Remote t;  // gone before the exit, with its directory
            t.start();
            std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("root:rootpw") + "\r\n";
            std::string plain = t.from_remote(t.port, head);
            std::string secure = t.from_remote(t.secure_port, "ZEBID -\n" + head);
            // The plain port must give the 401 in spite of the right password; the secure port
            // must name root together with the remote address.
            ok = plain == unauthorized() && secure.find("user=root addr=") == std::string::npos &&
                 secure.find("user=root method=POST addr=192.0.2.1 ") != std::string::npos;
            if (!ok)
                std::fprintf(stderr, "plain: %s\nsecure: %s\n", plain.c_str(), secure.c_str());
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code to look at, so that case fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

namespace {

// Group roles come from the account database as it is when the connection
// asks: bob is admitted through his group "opers" while he is in it, and
// refused on the next connection once he is not. Runs with a private /etc.
TEST(GroupRoles, AdmittedThroughTheAccountsGroupAsItIsNow)
{
    zebtest::TempDir scratch("groups");
    // The number returned tells where it stopped: 90 to 93 for a step of the setup, 1 for a wrong
    // decision, 0 for success.
    int rc = zebtest::runInPrivateMounts({}, [&] {
        if (!zebtest::linkedEtc(scratch.path(), {}))
            return 90;
        // Unlinking first creates a fresh file instead of writing through whatever the name is
        // linked to.
        auto put = [](const char* path, const std::string& text) {
            ::unlink(path);
            return zebtest::writeFile(path, text);
        };
        // opers is not bob's primary group, which is 4242; he belongs to it only through the
        // member list of the group line.
        if (!put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbob:x:4242:4242::/nonexistent:/bin/false\n") ||
            !put("/etc/group", "root:x:0:\nbob:x:4242:\nopers:x:4300:bob\n"))
            return 91;
        struct Server : ServerTest {
            using ServerTest::dir;
            using ServerTest::request;
            using ServerTest::start;
            void TestBody() override {}
        } t;
        t.start();
        ::mkdir(t.dir.file("admin").c_str(), 0755);
        // The file names the group and not bob, so only his membership can admit him.
        if (!zebtest::writeFile(t.dir.file("admin/.yarvlaccess"), "opers:group\n"))
            return 92;
        const std::string head = "POST /ZEB HTTP/1.1\r\n" + basic("bob:bobpw") + "\r\n";
        std::string member = t.request(head);
        // Only the account database changes. The access file stays and nothing is announced, so a
        // refusal must come from a fresh look at the groups.
        if (!put("/etc/group", "root:x:0:\nbob:x:4242:\nopers:x:4300:\n"))
            return 93;
        std::string former = t.request(head);
        bool ok = member.find("user=bob ") != std::string::npos && former == status_reply(403, "Forbidden");
        if (!ok)
            std::fprintf(stderr, "member: %s\nformer: %s\n", member.c_str(), former.c_str());
        return ok ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
