// zebd end to end, as a person would meet it: the command line, the start-up
// with its lock files and banner, "/ZEB" over curl and raw connections, the
// "Daemon" operations and the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

std::string op(const std::string& type, const std::string& object, bool cli, const std::string& rest = "")
{
    return "{\"OperationType\" : \"" + type + "\", \"ObjectType\" : \"" + object + "\", \"CLIOperation\" : " +
           (cli ? "1" : "0") + rest + "}";
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool eventually(const std::function<bool()>& check, int seconds = 15)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return check();
}

// The body of a raw reply: what follows the bare status line.
std::string body_of(const std::string& raw)
{
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    return raw.compare(0, head.size(), head) == 0 ? raw.substr(head.size()) : std::string();
}

bool zebtestWrite(const std::string& path, const std::string& text)
{
    std::string out;
    return run({"/bin/sh", "-c", "cat > \"$0\" <<'EOF'\n" + text + "EOF\n", path}, &out) == 0;
}

std::string post(const std::string& body, const std::string& path = "/ZEB")
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Sends text on a new connection to the secure port (from the loopback
// address `from` when given) without reading; the socket, or -1.
int sendUnread(const std::string& text, uint32_t from = 0)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)SECURE_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((from != 0 && ::bind(s, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(s);
            return -1;
        }
        off += (size_t)n;
    }
    return s;
}

// The reply body on a socket of sendUnread, read until the daemon closes it.
std::string replyOn(int s)
{
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, (size_t)n);
    ::close(s);
    return body_of(reply);
}

class ZebdTest : public ::testing::Test {
protected:
    void SetUp() override { resetFiles(); }
    void startDaemon(const std::vector<std::string>& args = {"-foreground"},
                     const std::map<std::string, std::string>& env = {})
    {
        ASSERT_TRUE(daemon.start(args, env));
        ASSERT_TRUE(daemon.waitReady()) << daemon.output();
        // The configuration is loaded in the first pass.
        ASSERT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40117") != std::string::npos; }))
            << daemon.output();
    }
    Daemon daemon;
};

// ---- the command line -------------------------------------------------------------

TEST_F(ZebdTest, CommandLineAnswersWithoutStarting)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* expected;
    } cases[] = {
        {{"-help"}, 0, "Usage:"},
        {{"-version"}, 0, "Engine Version"},
        {{"-x"}, 1, "R-16-25-30528 Unknown option: -x"},
        {{"-help", "-foreground"}, 1, "R-16-25-30018 Invalid number of arguments specified"},
        {{"-version", "-donot-use-vip"}, 1, "R-16-25-30019 Invalid number of arguments specified"},
        {{"-stop", "-foreground"}, 1, "R-16-25-30015 Invalid arguments"},
        {{"-caf\xc3\xa9"}, 1, "R-16-25-30012 Cannot complete the task because one or more arguments are invalid."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZEBD_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(c.status, run(argv, &out)) << c.args[0] << ": " << out;
        EXPECT_NE(std::string::npos, out.find(c.expected)) << c.args[0] << ": " << out;
    }
    std::string out;
    EXPECT_EQ(0, run({ZEBD_PROGRAM, "-help"}, &out));
    EXPECT_NE(std::string::npos, out.find("\tzebd \n\tzebd -help\n\tzebd -version\n")) << out;
    EXPECT_EQ(0, run({ZEBD_PROGRAM, "-version"}, &out));
    for (const char* line : {"Quillon Services version information:", "\tEngine Version\t\t6.2.0.000",
                             "\tProtocol Version\t1.0", "\tPSTAMP\t\t\t6.2.0.000-2014-10-17_09.53.25"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in " << out;
    EXPECT_EQ(std::string::npos, readFile(std::string(LOG_DIR) + "/lock/.zebdlock").find("x"));
}

TEST_F(ZebdTest, OnlyRootMayRunIt)
{
    // A directory the other user may write, so that only the user check stops it.
    std::string out;
    ASSERT_EQ(0, run({"/bin/sh", "-c", "mkdir -p /var/tmp/zeb-nobody && chmod 777 /var/tmp/zeb-nobody"}, &out));
    for (const char* arg : {"-help", "-version"}) {
        EXPECT_EQ(1, run({ZEBD_PROGRAM, arg}, &out, 30,
                         {{"RUN_AS_UID", "65534"}, {"ZEB_LOG", "/var/tmp/zeb-nobody"}}))
            << out;
        EXPECT_NE(std::string::npos, out.find("R-16-25-30016 Command failed. The user must be root.")) << out;
    }
}

// ---- start-up ---------------------------------------------------------------------

TEST_F(ZebdTest, StartsWithBannerLocksAndAccessList)
{
    startDaemon({"-foreground", "-donot-use-vip", "word"});
    std::string out = daemon.output();
    for (const char* line : {"R-16-25-30042 \n=== New ZEB Engine Instance [", "R-16-25-30043 Quillon Services Daemon started",
                             "R-16-25-30044 Quillon Services Daemon startup arguments = -foreground -donot-use-vip word",
                             "R-16-25-30045 Quillon Services Daemon package version = 6.2.0.000",
                             "R-16-25-30054 Quillon Services Daemon starting on: node1",
                             "R-16-25-30060 Successfully found  credential for zebd."})
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in " << out;
    for (const char* f : {".zebdlock", ".zebdtrylock1", ".zebdtrylock2", ".zebdargs"})
        EXPECT_EQ(0, access((std::string(LOG_DIR) + "/lock/" + f).c_str(), F_OK)) << f;
    EXPECT_EQ("", readFile(std::string(LOG_DIR) + "/lock/.zebdargs")) << "no arguments record in the foreground";
    // The peers, then the local cluster, at the first configurator address (written after the load).
    const std::string expected =
        std::string(WEST_UUID) + "@zeb_domain@192.0.2.7.tul:user\n" + EAST_UUID + "@zeb_domain@192.0.2.7.tul:user\n";
    EXPECT_TRUE(eventually([&] { return readFile(std::string(HOME_DIR) + "/web/admin/.yarvlaccess") == expected; }))
        << readFile(std::string(HOME_DIR) + "/web/admin/.yarvlaccess");
    // Discovery was refreshed (in the background) once the configuration was in.
    ASSERT_TRUE(eventually([] { return !standinCalls("kolqh_ctl.pl").empty(); }));
    auto refresh = standinCalls("kolqh_ctl.pl");
    EXPECT_EQ((std::vector<std::string>{"kolqh_ctl.pl", "--family", "TAQ", "--refresh", "--wait"}), refresh[0]);
}

// The discovery's refresh has the local cluster report its groups again:
// the tier's states reach the daemon after its first load and whenever a
// peer asks for fresh states.
TEST_F(ZebdTest, DiscoveryRefreshReportsTheLocalGroupsAgain)
{
    const std::string tier = std::string(STANDIN_LOG) + "/tier.states";
    ASSERT_TRUE(zebtestWrite(tier, "east:web 4\neast:db 1\n"));
    // The discovery reports with the host's own credential, which names the
    // broker's domain as an issued one does.
    startDaemon({"-foreground"}, {{"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}});
    auto state_of = [](const char* group) {
        HttpReply r = curlPost(op("-state", "ServiceGroup", true, std::string(", \"ObjectNames\" : [\"") + group +
                                                                    "\"]"));
        size_t at = r.body.find("\"State\" : ");
        return at == std::string::npos ? std::string("?") : r.body.substr(at + 10, r.body.find(',', at) - at - 10);
    };
    EXPECT_TRUE(eventually([&] { return state_of("east:web") == "4" && state_of("east:db") == "1"; }))
        << state_of("east:web") << " " << state_of("east:db") << "\n"
        << daemon.output();
    EXPECT_EQ("16", state_of("west:app")) << "another cluster's group is not reported here";

    ASSERT_TRUE(zebtestWrite(tier, "east:web 1\n"));
    std::string raw = rawExchange(SECURE_PORT,
                                  post(op("-request-state-update", "ServiceGroup", false,
                                          ", \"SourceCluster\" : \"west\"")),
                                  peerIdentity(WEST_UUID));
    EXPECT_NE(std::string::npos, body_of(raw).find("\"OperationType\" : \"-ack\"")) << raw;
    EXPECT_TRUE(eventually([&] { return state_of("east:web") == "1"; })) << state_of("east:web") << "\n"
                                                                        << daemon.output();
}

TEST_F(ZebdTest, SecondInstanceIsRefused)
{
    startDaemon();
    Daemon second;
    ASSERT_TRUE(second.start({"-foreground"}));
    EXPECT_EQ(1, second.waitExit(20)) << second.output();
    EXPECT_NE(std::string::npos,
              second.output().find("R-16-25-30025 Exiting because another instance of the Quillon Services Daemon "
                                   "may be running."))
        << second.output();
    EXPECT_TRUE(daemon.running());
}

TEST_F(ZebdTest, NoCredentialStopsInOrder)
{
    ASSERT_TRUE(daemon.start({"-foreground"}, {{"ZEB_STANDIN_NO_CRED", "1"}}));
    EXPECT_EQ(0, daemon.waitExit(20));
    std::string out = daemon.output();
    EXPECT_NE(std::string::npos, out.find("R-16-25-30059 Failed to get credential for zebd, Exiting...")) << out;
    EXPECT_NE(std::string::npos, out.find("R-16-25-30056 Quillon Services Daemon exited gracefully")) << out;
}

TEST_F(ZebdTest, LocalhostAsNodeNameStopsInOrder)
{
    ASSERT_TRUE(daemon.start({"-foreground"}, {{"TAQONE_LOCAL_NAME", "LOCALHOST"}}));
    EXPECT_EQ(0, daemon.waitExit(20));
    EXPECT_NE(std::string::npos, daemon.output().find("R-16-25-30053 Quillon Services Daemon node name retrieval failed"))
        << daemon.output();
}

// ---- views over curl --------------------------------------------------------------

TEST_F(ZebdTest, StateDisplayAndValueViews)
{
    startDaemon();
    HttpReply r = curlPost(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_EQ(200, r.status) << r.headers;
    EXPECT_EQ(std::string::npos, r.headers.find("Content-Length")) << r.headers;
    EXPECT_EQ(0u, r.body.find("{\"QuillonServices\" : [{\"Name\" : \"shop\",\n\"AvailabilityStatus\" : 64}],\n"
                              "\"ErrorMessages\" : [],\n"))
        << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\" : 0")) << r.body;

    r = curlPost(op("-display", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_EQ(200, r.status);
    for (const char* member : {"\"QuillonServices\"", "\"shop\"", "\"ServiceGroupList\" : [\"east:web\"", "\"ExitCode\""})
        EXPECT_NE(std::string::npos, r.body.find(member)) << member << " in " << r.body;

    r = curlPost(op("-value", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\"")) << r.body;

    r = curlPost(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"nosuch\"]"));
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\" : 1")) << r.body;
}

TEST_F(ZebdTest, StartOfAMissingServiceIsRefused)
{
    startDaemon();
    HttpReply r = curlPost(op("-start", "QuillonService", true, ", \"ObjectNames\" : [\"nosuch\"]"));
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("\"Message\": \"Quillon Service nosuch does not exist\"")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"MessageId\": 40242")) << r.body;
}

// A view of more services than one piece of a reply holds comes whole and
// in order over the connection, the same each time, and the daemon answers
// another request while one is being written.
TEST_F(ZebdTest, AViewOfManyServicesComesWhole)
{
    const int services = 3000;
    std::string groups, listed;
    for (int i = 0; i < services; i++) {
        std::string n = std::to_string(i);
        groups += std::string(i ? "," : "") + "\n   {\"ClusterName\" : \"east\", \"GroupName\" : \"g" + n + "\"}";
        listed += std::string(i ? "," : "") + "\n   {\"Name\" : \"s" + n + "\", \"ControllerCluster\" : \"" +
                  (i % 2 ? "west" : "east") + "\", \"ServiceGroupList\" : [\"east:g" + n + "\"]}";
    }
    resetFiles(twoClusterConfig(groups, listed, ""));
    startDaemon();
    for (const char* type : {"-state", "-display"}) {
        HttpReply first = curlPost(op(type, "QuillonService", true));
        ASSERT_EQ(200, first.status) << type;
        const std::string& body = first.body;
        EXPECT_EQ(0u, body.find("{\"QuillonServices\" : [{\"Name\" : \"s0\",\n")) << body.substr(0, 200);
        size_t at = 0;
        for (int i = 0; i < services && at != std::string::npos; i++) {
            at = body.find("{\"Name\" : \"s" + std::to_string(i) + "\",\n", at);
            EXPECT_NE(std::string::npos, at) << type << " s" << i;
        }
        EXPECT_EQ((size_t)services, count(body, "{\"Name\" : \"s")) << type;
        size_t west = body.find("\"ControllerClusters\" : [{\"Name\" : \"west\",\n");
        ASSERT_NE(std::string::npos, west) << type;
        EXPECT_NE(std::string::npos, body.find("\"ObjectNames\" : [\"s1\", \"s3\", \"s5\", ", west)) << type;
        EXPECT_NE(std::string::npos, body.find("\"s2997\", \"s2999\"]}],\n\"ExitCode\" : 0}", west)) << type;
        // The view asked again on a connection not read yet; another
        // request is answered meanwhile, and each reply is its own.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{60, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)PLAIN_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        const std::string body_text = op(type, "QuillonService", true);
        const std::string request = "POST /ZEB HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cm9vdDpyb290cHc=\r\n"
                                    "Content-Length: " + std::to_string(body_text.size()) + "\r\n\r\n" + body_text;
        ASSERT_EQ((ssize_t)request.size(), ::send(s, request.data(), request.size(), MSG_NOSIGNAL));
        HttpReply one = curlPost(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"s7\"]"));
        EXPECT_EQ(0u, one.body.find("{\"QuillonServices\" : [{\"Name\" : \"s7\",\n")) << one.body.substr(0, 200);
        EXPECT_EQ(1u, count(one.body, "{\"Name\" : \"s"));
        std::string raw;
        char buf[65536];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
            raw.append(buf, (size_t)n);
        ::close(s);
        HttpReply again;
        again.body = body_of(raw);
        EXPECT_EQ(first.body, again.body) << type;
    }
}

// ---- the Daemon object type -------------------------------------------------------

TEST_F(ZebdTest, DebugTagsOnAndOff)
{
    startDaemon();
    HttpReply r = curlPost(op("-addtags", "Daemon", true, ", \"ObjectNames\" : [\"DBG_MSG\", \"NOSUCHTAG\"]"));
    EXPECT_EQ(200, r.status);
    size_t invalid = r.body.find("\"NOSUCHTAG is an invalid debug log tag.\"");
    size_t enabled = r.body.find("\"Debug tags enabled are ");
    EXPECT_NE(std::string::npos, invalid) << r.body;
    EXPECT_NE(std::string::npos, enabled) << r.body;
    EXPECT_LT(invalid, enabled) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\" : 0")) << r.body;
    // With DBG_MSG on, the next request is written to the log.
    curlPost(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_TRUE(eventually([&] { return daemon.output().find("Recvd message [") != std::string::npos; }));

    r = curlPost(op("-deltags", "Daemon", true, ", \"ObjectNames\" : [\"DBG_MSG\"]"));
    EXPECT_NE(std::string::npos, r.body.find("\"All debug tags are disabled\"")) << r.body;
    r = curlPost(op("-addtags", "Daemon", true, ", \"ObjectNames\" : []"));
    EXPECT_NE(std::string::npos, r.body.find("\"No debug tags are set\"")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\" : 1")) << r.body;
}

// A request's "ChildActionPassword" never reaches a debug line, also where
// the line is cut off inside the secret's value.
TEST_F(ZebdTest, DebugLinesNeverShowTheChildActionPassword)
{
    startDaemon();
    HttpReply r = curlPost(op("-addtags", "Daemon", true, ", \"ObjectNames\" : [\"DBG_MSG\", \"DBG_NETWORK3\"]"));
    ASSERT_NE(std::string::npos, r.body.find("\"ExitCode\" : 0")) << r.body;
    const std::string secret = "pw-5171-never-shown";
    curlPost(op("-state", "QuillonService", true,
                ", \"ObjectNames\" : [\"shop\"], \"ChildActionPassword\" : \"" + secret + "\""));
    // The member's value starts right before where a debug line ends.
    std::string filler = ", \"Note\" : \"";
    const std::string head = op("-state", "QuillonService", true, "");
    filler += std::string(4096 - 110 - head.size(), 'n') + "\"";
    const std::string cut = op("-state", "QuillonService", true,
                               ", \"ObjectNames\" : [\"shop\"]" + filler + ", \"childactionpassword\" : \"" + secret +
                                   secret + "\"");
    curlPost(cut);
    EXPECT_TRUE(eventually([&] { return count(daemon.output(), "Recvd message [") >= 2; }));
    EXPECT_TRUE(eventually([&] { return count(daemon.output(), "Sending response [") >= 2; }));
    const std::string out = daemon.output();
    EXPECT_NE(std::string::npos, out.find("\"ChildActionPassword\" : \"********\"")) << out;
    for (size_t n = 4; n <= secret.size(); n++)
        EXPECT_EQ(std::string::npos, out.find(secret.substr(0, n))) << n;
}

TEST_F(ZebdTest, LogMessagesFromTheCommandLine)
{
    startDaemon();
    HttpReply r = curlPost(op("-add", "Daemon", true,
                              ", \"OperationOptionsMap\" : {\"-add\" : \"operator note %s\", \"-sev\" : 4, "
                              "\"-msgid\" : 0, \"-parameters\" : [\"one\"]}"));
    EXPECT_EQ("{\"ErrorMessages\" : [],\n\"ExitCode\" : 0}", r.body);
    EXPECT_TRUE(eventually([&] { return daemon.output().find("INFO R-16-25-0 operator note") != std::string::npos; }))
        << daemon.output();
    r = curlPost(op("-add", "Daemon", true, ", \"OperationOptionsMap\" : {\"-add\" : \"x\", \"-sev\" : 4, "
                                            "\"-msgid\" : 65535}"));
    EXPECT_NE(std::string::npos, r.body.find("Incorrect log message. Message ID must be under 65535")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"ExitCode\" : 1")) << r.body;
    r = curlPost(op("-add", "Daemon", true, ", \"OperationOptionsMap\" : {\"-add\" : \"x\", \"-msgid\" : 1}"));
    EXPECT_NE(std::string::npos, r.body.find("Incorrect log message. Argument '-sev' expected")) << r.body;
}

// ---- raw HTTP ----------------------------------------------------------------------

TEST_F(ZebdTest, MalformedRequestsGetErrorReplies)
{
    startDaemon();
    struct Case {
        std::string body;
        const char* expected;
    } cases[] = {
        {"", "\"MessageId\": 30066"},
        {"[]", "\"MessageId\": 30066"},
        {"{\"OperationType\" : ", "\"MessageId\": 30066"},
        {"{\"a\" : 1}", "\"MessageId\": 30067"},
        {op("-state", "Nope", true), "\"Message\": \"Invalid request. Object type Nope not found\""},
    };
    for (const Case& c : cases) {
        std::string raw = rawExchange(PLAIN_PORT, post(c.body), "");
        // No credential on the plain port: the web server asks for one.
        EXPECT_NE(std::string::npos, raw.find("401")) << raw;
    }
    for (const Case& c : cases) {
        std::string raw = rawExchange(SECURE_PORT, post(c.body), peerIdentity(EAST_UUID));
        std::string body = body_of(raw);
        EXPECT_NE(std::string::npos, body.find(c.expected)) << c.body << " -> " << raw;
        EXPECT_EQ(std::string::npos, body.find("ExitCode")) << "dispatcher errors carry no exit code: " << body;
    }
    // A form-encoded prefix around the object is cut away.
    std::string raw = rawExchange(SECURE_PORT, post("data=" + op("-state", "QuillonService", true) + "&x=1"),
                                  peerIdentity(EAST_UUID));
    EXPECT_EQ(0u, body_of(raw).find("{\"QuillonServices\" : [")) << raw;
}

TEST_F(ZebdTest, OversizedBodyIsRefusedUnread)
{
    std::string out;
    ASSERT_EQ(0, run({"/bin/sh", "-c", std::string("echo 'ZEBD_MAX_REQUEST_BODY = 120' >> ") + CONF_DIR + "/zeb.conf"},
                     &out));
    startDaemon();
    std::string big = op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"" + std::string(100, 'x') + "\"]");
    std::string raw = rawExchange(SECURE_PORT, post(big), peerIdentity(EAST_UUID));
    EXPECT_NE(std::string::npos, body_of(raw).find("\"Message\": \"Invalid request\"")) << raw;
    // A small one still passes.
    raw = rawExchange(SECURE_PORT, post(op("-state", "QuillonService", true)), peerIdentity(EAST_UUID));
    EXPECT_EQ(0u, body_of(raw).find("{\"QuillonServices\"")) << raw;
}

TEST_F(ZebdTest, UnauthenticatedAndUnauthorizedCallersWithTheAccessLog)
{
    startDaemon();
    HttpReply none = curlPost(op("-state", "QuillonService", true), "");
    EXPECT_EQ(401, none.status) << none.headers;
    HttpReply alice = curlPost(op("-state", "QuillonService", true), "alice:alicepw");
    EXPECT_EQ(403, alice.status) << alice.headers;
    HttpReply bad = curlPost(op("-state", "QuillonService", true), "root:wrong");
    EXPECT_EQ(401, bad.status) << bad.headers;
    // A cluster that is not in the access list.
    std::string raw = rawExchange(SECURE_PORT, post(op("-state", "QuillonService", true)),
                                  peerIdentity("{5e1f0000-0000-4000-8000-00000000dead}"));
    EXPECT_EQ(0u, raw.find("HTTP/1.1 403")) << raw;
    std::string log;
    ASSERT_TRUE(eventually([&] {
        log = readFile(std::string(LOG_DIR) + "/log/access.log");
        return count(log, "\"POST /ZEB HTTP/1.") >= 4;
    })) << log;
    EXPECT_NE(std::string::npos, log.find("\" 401 ")) << log;
    EXPECT_NE(std::string::npos, log.find("- alice [")) << log;
    EXPECT_NE(std::string::npos, log.find("\" 403 ")) << log;
}

// ---- peers and the stop -------------------------------------------------------------

TEST_F(ZebdTest, PeerOperationsAreAcknowledgedAndRunNextPass)
{
    startDaemon();
    std::string list = "{\"OperationType\" : \"-list\", \"ObjectType\" : \"Daemon\", \"IsOperationList\" : 1, "
                       "\"OperationList\" : [" +
                       op("-add", "Daemon", false,
                          ", \"OperationOptionsMap\" : {\"-add\" : \"from west\", \"-sev\" : 3, \"-msgid\" : 7}") +
                       ", 5, " + op("-stop", "Daemon", false, ", \"SourceCluster\" : \"west\"") + "]}";
    std::string raw = rawExchange(SECURE_PORT, post(list), peerIdentity(WEST_UUID));
    EXPECT_NE(std::string::npos, body_of(raw).find("\"Message\": \"Received message in business service daemon.\""))
        << raw;
    // Performed on the next pass: the message logged, the stop refused.
    EXPECT_TRUE(eventually([&] { return daemon.output().find("NOTICE R-16-25-7 from west") != std::string::npos; }))
        << daemon.output();
    EXPECT_TRUE(eventually([&] {
        return daemon.output().find("R-16-25-30063 Request to stop daemon received from remote cluster west ignored.") !=
               std::string::npos;
    })) << daemon.output();
}

TEST_F(ZebdTest, StopFromAnotherClusterIsRefused)
{
    startDaemon();
    // Even when it names the local cluster as its source: the stop is not
    // carried out, and its answer says so, naming the cluster whose
    // credential sent it.
    for (const char* source : {"west", "east"}) {
        std::string raw = rawExchange(
            SECURE_PORT, post(op("-stop", "Daemon", false, std::string(", \"SourceCluster\" : \"") + source + "\"")),
            peerIdentity(WEST_UUID));
        std::string body = body_of(raw);
        EXPECT_NE(std::string::npos,
                  body.find("\"Severity\" :1, \"Message\": \"Request to stop daemon received from remote cluster "
                            "west ignored.\""))
            << source << ": " << raw;
        EXPECT_NE(std::string::npos, body.find("\"MessageId\": 30063")) << raw;
        EXPECT_NE(std::string::npos, body.find("\"ExitCode\" : 1")) << raw;
        EXPECT_EQ(std::string::npos, body.find("30064")) << raw;
    }
    // Root's login on this host is no cluster's identity either.
    for (const std::string& claim : {std::string(), std::string(", \"SourceCluster\" : \"east\"")}) {
        HttpReply root = curlPost(op("-stop", "Daemon", false, claim));
        EXPECT_NE(std::string::npos, root.body.find("\"MessageId\": 30063")) << root.body;
        EXPECT_NE(std::string::npos, root.body.find("received from remote cluster root ignored.")) << root.body;
        EXPECT_NE(std::string::npos, root.body.find("\"ExitCode\" : 1")) << root.body;
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_TRUE(daemon.running()) << daemon.output();
    EXPECT_EQ(4u, count(daemon.output(), "WARNING R-16-25-30063")) << daemon.output();
    EXPECT_EQ(2u, count(daemon.output(), "WARNING R-16-25-30063 Request to stop daemon received from remote cluster "
                                         "west ignored."))
        << daemon.output();
    EXPECT_EQ(0u, count(daemon.output(), "remote cluster east ignored.")) << daemon.output();
    HttpReply r = curlPost(op("-state", "QuillonService", true));
    EXPECT_EQ(200, r.status);
}

// The acknowledgements of "Daemon" operations: texts without conversions,
// so their argument lists are empty.
TEST_F(ZebdTest, DaemonAcknowledgementsHaveNoArguments)
{
    startDaemon();
    auto ack = [](int id, const std::string& text) {
        return "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :0, \"Message\": \"" + text +
               "\", \"Errno\": 0, \"MessageId\": " + std::to_string(id) +
               ", \"CategoryId\": 25, \"Arguments\": [\n\n]}\n],\n\"ExitCode\" : 0\n}\n]\n";
    };
    std::string raw = rawExchange(SECURE_PORT, post(op("-add", "Daemon", false)), peerIdentity(WEST_UUID));
    EXPECT_EQ(ack(30112, "Adding log message to the quillon service daemon."), body_of(raw)) << raw;
    raw = rawExchange(SECURE_PORT, post(op("-addtags", "Daemon", false)), peerIdentity(WEST_UUID));
    EXPECT_EQ(ack(30113, "Received message in business service daemon."), body_of(raw)) << raw;
    // The local cluster's own stop.
    raw = rawExchange(SECURE_PORT, post(op("-stop", "Daemon", false)), peerIdentity(EAST_UUID));
    EXPECT_EQ(ack(30064, "Initiating shutdown of the quillon service daemon."), body_of(raw)) << raw;
    EXPECT_EQ(0, daemon.waitExit(20)) << daemon.output();
}

TEST_F(ZebdTest, StopClientStopsTheDaemon)
{
    startDaemon();
    std::string out;
    auto begun = std::chrono::steady_clock::now();
    // The daemon answers as "zeb_domain", which the client checks; the access
    // list names the client with its broker ("zeb_domain@<configurator>").
    EXPECT_EQ(0, run({ZEBD_PROGRAM, "-stop"}, &out, 60, {{"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}})) << out;
    EXPECT_NE(std::string::npos, out.find("Initiating shutdown of the quillon service daemon.")) << out;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(0, daemon.waitExit(20)) << daemon.output();
    std::string log = daemon.output();
    EXPECT_NE(std::string::npos, log.find("INFO R-16-25-30064 Initiating shutdown of the quillon service daemon."))
        << log;
    EXPECT_NE(std::string::npos, log.find("R-16-25-30056 Quillon Services Daemon exited gracefully")) << log;
    // The locks went with it: a new daemon starts.
    Daemon next;
    ASSERT_TRUE(next.start({"-foreground"}));
    EXPECT_TRUE(next.waitReady()) << next.output();
}

TEST_F(ZebdTest, StopClientWithoutADaemon)
{
    std::string out;
    EXPECT_EQ(1, run({ZEBD_PROGRAM, "-stop"}, &out, 60)) << out;
    EXPECT_NE(std::string::npos, out.find("R-16-25-30302 Cannot connect to ZEB daemon")) << out;
}

}  // namespace

namespace {

// ---- start, flush, dump and snapshots ------------------------------------------------

TEST_F(ZebdTest, StartNeedsProbedGroupsOrIgnoreAndRunsOnce)
{
    startDaemon();
    // As the programs send it: with the local cluster's own credential.
    auto program = [](const std::string& body) {
        return body_of(rawExchange(SECURE_PORT, post(body), peerIdentity(EAST_UUID)));
    };
    std::string names = ", \"ObjectNames\" : [\"shop\"]";
    std::string r = program(op("-start", "QuillonService", true, names));
    // The groups are not probed (no state came from the clusters yet).
    EXPECT_NE(std::string::npos, r.find("\"MessageId\": 40609")) << r;
    EXPECT_EQ(std::string::npos, r.find("\"ExitCode\" : 0")) << r;
    EXPECT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40257") != std::string::npos; }))
        << daemon.output();

    r = program(op("-start", "QuillonService", true, names + ", \"OperationOptions\" : [\"-ignore\"]"));
    EXPECT_NE(std::string::npos, r.find("\"MessageId\": 40288")) << r;
    EXPECT_NE(std::string::npos, r.find("\"ExitCode\" : 0")) << r;
    EXPECT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40285 Task ") != std::string::npos; }))
        << daemon.output();
    EXPECT_FALSE(standinCalls("osuuid").empty()) << "the task id comes from the UUID tool";

    r = program(op("-start", "QuillonService", true, names + ", \"OperationOptions\" : [\"-ignore\"]"));
    EXPECT_NE(std::string::npos, r.find("\"MessageId\": 40289")) << r;
    EXPECT_NE(std::string::npos, r.find("\"ExitCode\" : 1")) << r;

    r = program(op("-flush", "QuillonService", true, names));
    EXPECT_NE(std::string::npos, r.find("\"Message\": \"Flush of quillon service shop initiated successfully\""))
        << r;
}

// A start is for the cluster whose credential the caller presents: a
// program's (the local cluster's), a peer's (its own), and none for root's
// login on this host, whatever the address it comes from.
TEST_F(ZebdTest, StartIsAuthorizedForTheCallersOwnCluster)
{
    std::string config = twoClusterConfig();
    const std::string services = "\"QuillonServices\" : [";
    config.replace(config.find(services), services.size(),
                   services + "{\"Name\" : \"solo\", \"ControllerCluster\" : \"east\", \"ServiceGroupList\" : "
                              "[\"east:db\"]}, ");
    resetFiles(config);
    startDaemon();
    auto start = [](const char* service) {
        return op("-start", "QuillonService", true,
                  std::string(", \"ObjectNames\" : [\"") + service + "\"], \"OperationOptions\" : [\"-ignore\"]");
    };
    // Root's Basic login on the plain port, from this host.
    HttpReply root = curlPost(start("shop"));
    EXPECT_EQ(200, root.status);
    EXPECT_NE(std::string::npos, root.body.find("\"Message\": \"User root does not have access\"")) << root.body;
    EXPECT_NE(std::string::npos, root.body.find("\"MessageId\": 30068")) << root.body;
    // Not even when sent as a peer's operation and carried out later.
    HttpReply queued = curlPost(op("-start", "QuillonService", false, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_NE(std::string::npos, queued.body.find("\"OperationType\" : \"-ack\"")) << queued.body;
    EXPECT_TRUE(eventually([&] {
        return daemon.output().find("WARNING R-16-25-30068 User root does not have access") != std::string::npos;
    })) << daemon.output();

    // West hosts a group of shop but none of solo.
    std::string west = body_of(rawExchange(SECURE_PORT, post(start("solo")), peerIdentity(WEST_UUID)));
    EXPECT_NE(std::string::npos, west.find(std::string("\"Message\": \"User ") + WEST_UUID + " does not have access\""))
        << west;
    west = body_of(rawExchange(SECURE_PORT, post(start("shop")), peerIdentity(WEST_UUID)));
    EXPECT_NE(std::string::npos, west.find("\"MessageId\": 40288")) << west;
    // The programs present the local cluster's credential.
    std::string program = body_of(rawExchange(SECURE_PORT, post(start("solo")), peerIdentity(EAST_UUID)));
    EXPECT_NE(std::string::npos, program.find("\"MessageId\": 40288")) << program;
    EXPECT_EQ(2u, count(daemon.output(), "R-16-25-40244 Starting quillon service")) << daemon.output();
}

// One peer request cannot hold up the loop: a list of 20,000 pings is over
// the bound of one request and refused whole (none of it is carried out, so
// the sender may send it again in parts), while another client's request is
// answered.
TEST_F(ZebdTest, HugeOperationListDoesNotStallTheLoop)
{
    std::string config = twoClusterConfig();
    // West without an address of its own: the one it sends from becomes its
    // last working address, and every ping is answered with a connection
    // there (to this daemon's own port).
    const std::string far = ", \"ClusterAddresses\" : [\"198.51.100.20\"]";
    config.replace(config.find(far), far.size(), "");
    resetFiles(config);
    startDaemon();
    std::string list = "{\"OperationType\" : \"-list\", \"ObjectType\" : \"ObjectCache\", \"IsOperationList\" : 1, "
                       "\"OperationList\" : [";
    const std::string ping = op("-ping", "ObjectCache", false, ", \"SourceCluster\" : \"west\"");
    for (int i = 0; i < 20000; ++i)
        list += (i ? "," : "") + ping;
    list += "]}";
    ASSERT_GT(list.size(), 1000000u);
    // The list goes first; its answer is read after the other request's.
    int s = sendUnread(peerIdentity(WEST_UUID) + post(list), 0x7F000002);  // from 127.0.0.2
    ASSERT_GE(s, 0);
    // Taken in (and its operations queued) before the other request comes.
    ASSERT_TRUE(eventually([&] {
        return daemon.output().find("R-16-25-30102 The 'last working address' attribute of cluster '" +
                                    std::string(WEST_UUID) + "' is set to '127.0.0.2'.") != std::string::npos;
    })) << daemon.output();
    auto begun = std::chrono::steady_clock::now();
    std::string state = body_of(rawExchange(SECURE_PORT, post(op("-state", "QuillonService", true)),
                                            peerIdentity(EAST_UUID)));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_EQ(0u, state.find("{\"QuillonServices\" : [")) << state;
    std::string reply = replyOn(s);
    EXPECT_NE(std::string::npos, reply.find("\"MessageId\": 40984")) << reply;
    const std::string refusal = "Refused a request from '" + std::string(WEST_UUID) +
                                "' with 20000 operations to carry out: one request may queue at most 256.";
    EXPECT_NE(std::string::npos, reply.find(refusal)) << reply;
    EXPECT_NE(std::string::npos, daemon.output().find("WARNING R-16-25-40984 " + refusal)) << daemon.output();
    // A ping carried out answers west at 127.0.0.2, where this daemon's own
    // identity is found instead (32224); besides the daemon's own request
    // for west's states, none goes there.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GE(2u, count(daemon.output(), "R-16-25-32224 Secure connect to 127.0.0.2 failed")) << daemon.output();
}

// The uuid of the extra cluster "c<i>" of busyConfig.
std::string extraUuid(int i)
{
    char text[48];
    std::snprintf(text, sizeof text, "{5e1f0000-0000-4000-8000-0000000001%02d}", i);
    return text;
}

// The two clusters with `groups` more groups of east in shop, which makes a
// dump take a while, and `clusters` more clusters "c0", "c1", ... with a
// group "g" each in shop, so that the access list admits them.
std::string busyConfig(int groups, int clusters)
{
    std::string config = twoClusterConfig();
    std::string more_clusters, more_groups, members;
    for (int i = 0; i < groups; ++i) {
        more_groups += ", {\"ClusterName\" : \"east\", \"GroupName\" : \"g" + std::to_string(i) + "\"}";
        members += ", \"east:g" + std::to_string(i) + "\"";
    }
    for (int i = 0; i < clusters; ++i) {
        const std::string name = "c" + std::to_string(i);
        more_clusters += ", {\"ClusterUUID\" : \"" + extraUuid(i) + "\", \"Name\" : \"" + name +
                         "\", \"ClusterAddresses\" : [\"198.51.100." + std::to_string(30 + i) + "\"]}";
        more_groups += ", {\"ClusterName\" : \"" + name + "\", \"GroupName\" : \"g\"}";
        members += ", \"" + name + ":g\"";
    }
    const std::string west = "\"Name\" : \"west\", \"ClusterAddresses\" : [\"198.51.100.20\"]}";
    config.insert(config.find(west) + west.size(), more_clusters);
    const std::string app = "{\"ClusterName\" : \"west\", \"GroupName\" : \"app\"}";
    config.insert(config.find(app) + app.size(), more_groups);
    const std::string shop = "\"west:app\"";
    config.insert(config.find(shop) + shop.size(), members);
    return config;
}

// A peer's list of n dumps.
std::string dumpList(int n)
{
    std::string list = "{\"OperationType\" : \"-list\", \"ObjectType\" : \"ObjectCache\", \"IsOperationList\" : 1, "
                       "\"OperationList\" : [";
    for (int i = 0; i < n; ++i)
        list += std::string(i ? "," : "") + op("-dump", "ObjectCache", false);
    return list + "]}";
}

// Whether the web server admits the cluster's identity: the access list
// naming it is written after the configuration load.
bool admitted(const std::string& uuid)
{
    return eventually([&] {
        return rawExchange(SECURE_PORT, post(op("-alive", "ObjectCache", false)), peerIdentity(uuid))
                   .compare(0, 12, "HTTP/1.1 200") == 0;
    });
}

// Peers' requests, each within its bounds, add up to a long queue of costly
// operations: it is carried out a slice per pass, so a request that comes
// meanwhile is answered at once, not after the whole queue; and the queue
// itself is bounded, in all and for each sender.
TEST_F(ZebdTest, LongQueueIsCarriedOutInSlices)
{
    // Enough groups that one dump takes milliseconds.
    const int clusters = 9;
    resetFiles(busyConfig(12000, clusters));
    startDaemon();
    // Four lists of 256 dumps each: what one sender may have waiting.
    const std::string list = dumpList(256);
    std::vector<int> lists;
    for (int k = 0; k < 4; ++k) {
        lists.push_back(sendUnread(peerIdentity(WEST_UUID) + post(list)));
        ASSERT_GE(lists.back(), 0);
    }
    // The queue is being carried out.
    ASSERT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40135") != std::string::npos; }))
        << daemon.output();
    auto begun = std::chrono::steady_clock::now();
    std::string state = body_of(rawExchange(
        SECURE_PORT, post(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"nosuch\"]")),
        peerIdentity(EAST_UUID)));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_EQ(0u, state.find("{\"QuillonServices\" : [")) << state;
    for (int s : lists) {
        std::string reply = replyOn(s);
        EXPECT_EQ(std::string::npos, reply.find("\"MessageId\": 4098")) << "within the bounds: " << reply;
    }
    // West's share is taken: one list more is refused whole.
    std::string more = replyOn(sendUnread(peerIdentity(WEST_UUID) + post(list)));
    EXPECT_NE(std::string::npos, more.find("\"MessageId\": 40989")) << more;
    EXPECT_NE(std::string::npos, more.find("operations of that sender are already waiting.")) << more;
    // Other clusters' lists, each within its sender's share, together more
    // than the queue holds (far more than a few slices carry out meanwhile):
    // what does not fit is refused.
    for (int i = 0; i < clusters; ++i)
        ASSERT_TRUE(admitted(extraUuid(i))) << i;
    int refused_lists = 0;
    for (int batch = 0; batch < 6; ++batch) {
        lists.clear();
        for (int k = 0; k < 6; ++k) {
            lists.push_back(sendUnread(peerIdentity(extraUuid((batch * 6 + k) % clusters)) + post(list)));
            ASSERT_GE(lists.back(), 0);
        }
        for (int s : lists) {
            std::string reply = replyOn(s);
            if (reply.find("\"MessageId\": 40985") != std::string::npos) {
                ++refused_lists;
                EXPECT_NE(std::string::npos, reply.find("operations are already waiting.")) << reply;
            }
            EXPECT_EQ(std::string::npos, reply.find("\"MessageId\": 40984")) << reply;
            EXPECT_EQ(std::string::npos, reply.find("\"MessageId\": 40989")) << reply;
        }
    }
    EXPECT_GT(refused_lists, 0);
    EXPECT_NE(std::string::npos, daemon.output().find("WARNING R-16-25-40985 Refused ")) << daemon.output();
    begun = std::chrono::steady_clock::now();
    state = body_of(rawExchange(SECURE_PORT,
                                post(op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"nosuch\"]")),
                                peerIdentity(EAST_UUID)));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_EQ(0u, state.find("{\"QuillonServices\" : [")) << state;
    EXPECT_TRUE(daemon.running());
}

// One sender that keeps the queue full is refused only what is over its own
// share: another cluster's heartbeats are still taken in (their intake is
// their whole effect) and its operations still queued and carried out.
TEST_F(ZebdTest, OneSenderCannotShutOthersOutOfTheQueue)
{
    resetFiles(busyConfig(2000, 1));
    startDaemon();
    const std::string c0 = extraUuid(0);
    ASSERT_TRUE(admitted(c0)) << daemon.output();
    const std::string list = dumpList(256);
    std::atomic<bool> flooding{true};
    std::atomic<int> share_refusals{0}, other_refusals{0};
    // West sends list after list, four at a time, faster than dumps are done.
    std::thread flooder([&] {
        while (flooding) {
            std::vector<int> sockets;
            for (int k = 0; k < 4; ++k)
                sockets.push_back(sendUnread(peerIdentity(WEST_UUID) + post(list)));
            for (int s : sockets) {
                std::string reply = s >= 0 ? replyOn(s) : std::string();
                if (reply.find("\"MessageId\": 40989") != std::string::npos)
                    ++share_refusals;
                else if (reply.find("\"MessageId\": 4098") != std::string::npos)
                    ++other_refusals;
            }
        }
    });
    EXPECT_TRUE(eventually([&] { return share_refusals > 0; }, 30)) << "west's share is taken";
    const std::string ack =
        "{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"ObjectCache\",\n\"IsOperationList\" : 0}";
    for (int i = 0; i < 10; ++i) {
        std::string hb = body_of(rawExchange(
            SECURE_PORT, post(op("-controller-hb", "ObjectCache", false, ", \"SourceCluster\" : \"c0\"")),
            peerIdentity(c0)));
        EXPECT_EQ(ack, hb) << i;
    }
    std::string add = body_of(rawExchange(
        SECURE_PORT,
        post(op("-add", "Daemon", false,
                ", \"SourceCluster\" : \"c0\", \"OperationOptionsMap\" : {\"-add\" : \"from c0\", \"-sev\" : 3, "
                "\"-msgid\" : 7}")),
        peerIdentity(c0)));
    EXPECT_NE(std::string::npos, add.find("\"MessageId\": 30112")) << add;
    flooding = false;
    flooder.join();
    EXPECT_EQ(0, other_refusals.load());
    // The heartbeats' intake ran: c0 controls nothing here that this
    // cluster stands by for.
    EXPECT_EQ(10u, count(daemon.output(), "INFO R-16-25-40326 Received a false heartbeat from c0 cluster"))
        << daemon.output();
    // After west's waiting dumps, c0's message is logged.
    EXPECT_TRUE(
        eventually([&] { return daemon.output().find("NOTICE R-16-25-7 from c0") != std::string::npos; }, 180))
        << daemon.output();
}


TEST_F(ZebdTest, DumpAndSnapshotSweep)
{
    startDaemon();
    HttpReply r = curlPost(op("-dump", "ObjectCache", true));
    EXPECT_EQ(0u, r.body.find("{\"OperationType\" : \"-snapshot\",\n\"ObjectType\" : \"ObjectCache\",\n")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"TargetClusterName\" : \"east\"")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("west:app")) << r.body;

    // The local cluster's own identity sends a picture without west's group.
    std::string snapshot = std::string("{\"OperationType\" : \"-snapshot\", \"ObjectType\" : \"ObjectCache\", "
                                       "\"TargetClusterName\" : \"east\", \"Snapshot\" : {\"Clusters\" : [") +
                           "{\"ClusterUUID\" : \"" + EAST_UUID + "\", \"Name\" : \"east\"}, {\"ClusterUUID\" : \"" +
                           WEST_UUID + "\", \"Name\" : \"west\"}], \"ServiceGroups\" : [{\"ClusterName\" : \"east\", "
                           "\"GroupName\" : \"web\"}, {\"ClusterName\" : \"east\", \"GroupName\" : \"db\"}], "
                           "\"QuillonServices\" : [{\"Name\" : \"shop\", \"ControllerCluster\" : \"east\", "
                           "\"ServiceGroupList\" : [\"east:web\", \"east:db\"]}]}}";
    std::string raw = rawExchange(SECURE_PORT, post(snapshot), peerIdentity(EAST_UUID));
    EXPECT_EQ("{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"ObjectCache\",\n\"IsOperationList\" : 0}",
              body_of(raw));
    EXPECT_TRUE(eventually([&] { return daemon.output().find("R-16-25-40104") != std::string::npos; }))
        << daemon.output();
    r = curlPost(op("-display", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"]"));
    EXPECT_NE(std::string::npos, r.body.find("\"ServiceGroupList\" : [\"east:web\",\n\"east:db\"]")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find("west:app")) << r.body;
    // West shares no service any more: the access list names the local cluster only.
    EXPECT_TRUE(eventually([&] {
        return readFile(std::string(HOME_DIR) + "/web/admin/.yarvlaccess") ==
               std::string(EAST_UUID) + "@zeb_domain@192.0.2.7.tul:user\n";
    })) << readFile(std::string(HOME_DIR) + "/web/admin/.yarvlaccess");
}

TEST_F(ZebdTest, BodyInSeveralPiecesIsDispatchedOnce)
{
    startDaemon();
    std::string body = op("-addtags", "Daemon", true, ", \"ObjectNames\" : [\"DBG_MSG\"]");
    std::string req = post(body);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)SECURE_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    std::string first = peerIdentity(EAST_UUID) + req.substr(0, req.size() - 20);
    ASSERT_EQ((ssize_t)first.size(), ::send(s, first.data(), first.size(), MSG_NOSIGNAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string rest = req.substr(req.size() - 20);
    ASSERT_EQ((ssize_t)rest.size(), ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, (size_t)n);
    ::close(s);
    EXPECT_EQ(1u, count(reply, "HTTP/1.1 200 OK\r\n\r\n")) << reply;
    EXPECT_NE(std::string::npos, body_of(reply).find("Debug tags enabled are DBG_MSG")) << reply;
}

}  // namespace

namespace {

TEST_F(ZebdTest, AccessListEdgeCases)
{
    // No configurator address: nothing is written, the daemon goes on.
    ASSERT_TRUE(zebtestWrite(std::string(CONF_DIR) + "/zeb.conf", "yub_data_dir = /var/ZELKzeb-data\n"));
    startDaemon();
    // The access list is made after the configuration is loaded.
    EXPECT_TRUE(eventually([&] {
        return daemon.output().find("R-16-25-40118 Failed to generate new ACL.") != std::string::npos;
    })) << daemon.output();
    std::string out = daemon.output();
    EXPECT_NE(std::string::npos, out.find("R-16-25-37001 Unable to get central server name.")) << out;
    EXPECT_NE(0, access((std::string(HOME_DIR) + "/web/admin/.yarvlaccess").c_str(), F_OK));
    daemon.kill();

    // Neither peers nor a local uuid: the list is emptied.
    resetFiles(R"({"TargetClusterName" : "east", "Snapshot" : {"Clusters" : [
      {"ClusterUUID" : "u-east", "Name" : "east"}]}})");
    ASSERT_EQ(0, unlink((std::string(DATA_DIR) + "/clusteruuidfile").c_str()));
    ASSERT_TRUE(zebtestWrite(std::string(HOME_DIR) + "/web/admin/.yarvlaccess", "old:user\n"));
    startDaemon();
    EXPECT_TRUE(eventually([] { return readFile(std::string(HOME_DIR) + "/web/admin/.yarvlaccess").empty(); }));
    daemon.kill();
}

}  // namespace

namespace {

// ---- what one client may hold ------------------------------------------------------

const char* const ROOT_LOGIN = "Authorization: Basic cm9vdDpyb290cHc=\r\n";  // root:rootpw

// curl posting a file on the plain port: its exit status, then what it printed
// (the body and, on the last line, the status code).
std::pair<int, std::string> curl_file(const std::string& file, const std::vector<std::string>& extra = {},
                                      const std::string& method = "")
{
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-S", "--max-time", "30", "-u", "root:rootpw", "-o", "-",
                                  "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!method.empty()) {
        argv.push_back("-X");
        argv.push_back(method);
    }
    if (!file.empty()) {
        argv.push_back("--data-binary");
        argv.push_back("@" + file);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(PLAIN_PORT) + "/ZEB");
    std::string out;
    int rc = run(argv, &out, 60);
    return {rc, out};
}

int connect_from(const std::string& source, int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A connection from source to the plain port on which text is sent, as far
// as the daemon takes it within 20 s; the socket, or -1.
int sendFrom(const std::string& source, const std::string& text)
{
    int s = connect_from(source, PLAIN_PORT);
    if (s < 0)
        return -1;
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    return s;
}

// A "kB" value of the daemon's /proc status, in bytes.
long status_bytes(pid_t pid, const std::string& key)
{
    std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1) * 1024;
}

TEST_F(ZebdTest, OversizedBodiesGetTheirRefusalNotAReset)
{
    startDaemon();
    struct Case {
        size_t size;
        const char* code;     // curl's status code
        const char* answer;   // what the reply holds
    } cases[] = {
        {5000000, "\n200", "\"Message\": \"Invalid request\""},  // over the daemon's bound
        {9000000, "\n413", "413 Request body is too big"},       // over the web server's
    };
    std::string file = std::string(LOG_DIR) + "/big.json";
    for (const Case& c : cases) {
        std::string body = "{\"OperationType\" : \"-state\", \"x\" : \"" + std::string(c.size - 40, 'x') + "\"}";
        ASSERT_TRUE(zebtest::writeFile(file, body));
        // curl as it comes, and without its wait for "100 Continue".
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"-H", "Expect:"}}) {
            auto [rc, out] = curl_file(file, extra);
            EXPECT_EQ(0, rc) << c.size << " " << out.substr(0, 300);
            EXPECT_NE(std::string::npos, out.find(c.answer)) << c.size << " " << out.substr(0, 300);
            EXPECT_EQ(out.size() - std::strlen(c.code), out.rfind(c.code)) << c.size << " " << out.substr(0, 300);
        }
        // A raw client that sends the whole body before it reads.
        std::string raw = rawExchange(PLAIN_PORT, "POST /ZEB HTTP/1.1\r\nHost: x\r\n" + std::string(ROOT_LOGIN) +
                                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                      body);
        EXPECT_NE(std::string::npos, raw.find(c.answer)) << c.size << " " << raw.substr(0, 300);
    }
    // The daemon goes on answering.
    HttpReply r = curlPost(op("-state", "QuillonService", true));
    EXPECT_EQ(0u, r.body.find("{\"QuillonServices\"")) << r.body;
}

TEST_F(ZebdTest, HalfSentBodiesHoldBoundedMemory)
{
    startDaemon();
    // 300 clients declare 4,000,000 bytes each and send a quarter of them.
    const std::string part(1 << 20, 'x');
    const std::string head = "POST /ZEB HTTP/1.1\r\nHost: x\r\n" + std::string(ROOT_LOGIN) +
                             "Content-Length: 4000000\r\n\r\n{";
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        int s = sendFrom("127.0.0." + std::to_string(2 + i % 50), head + part);
        ASSERT_GE(s, 0) << i;
        clients.push_back(s);
    }
    // Let the daemon take in what was sent.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long data = status_bytes(daemon.pid(), "VmData");
    long rss = status_bytes(daemon.pid(), "VmRSS");
    EXPECT_GT(rss, 0);
#if !defined(ZEB_SANITIZED)
    // (A sanitizer's shadow and quarantine make these numbers its own.)
    EXPECT_LT(rss, 256L << 20);
    EXPECT_LT(data, 256L << 20);
#endif
    // Others are still answered meanwhile.
    HttpReply r = curlPost(op("-state", "QuillonService", true));
    EXPECT_EQ(0u, r.body.find("{\"QuillonServices\"")) << r.body;
    for (int s : clients)
        ::close(s);
}

// Which of the sockets had their bodies refused (their 30065 reply came)
// within the time given.
std::vector<bool> refusedWithin(const std::vector<int>& sockets, std::chrono::seconds wait)
{
    std::vector<std::string> replies(sockets.size());
    std::vector<bool> refused(sockets.size(), false), ended(sockets.size(), false);
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < sockets.size(); ++i)
            if (!refused[i] && !ended[i]) {
                fds.push_back({sockets[i], POLLIN, 0});
                which.push_back(i);
            }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 100) < 0)
            break;
        for (size_t k = 0; k < fds.size(); ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            size_t i = which[k];
            char buf[4096];
            ssize_t n = ::recv(sockets[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                replies[i].append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                ended[i] = true;
            refused[i] = replies[i].find("\"MessageId\": 30065") != std::string::npos;
        }
    }
    return refused;
}

// One requester's unfinished bodies hold at most its share of the room for
// them: root's login keeping as many bodies of the largest size as it can
// open, each sent but for its last byte, leaves room for another client's
// body of that size.
TEST_F(ZebdTest, OneRequestersUnfinishedBodiesLeaveRoomForOthers)
{
    startDaemon();
    const size_t size = 4u << 20;
    const std::string held = "POST /ZEB HTTP/1.1\r\nHost: x\r\n" + std::string(ROOT_LOGIN) +
                             "Content-Length: " + std::to_string(size) + "\r\n\r\n{" + std::string(size - 2, 'x');
    std::vector<int> holding, refused;
    // Each round opens as many as the one before lost, until root holds no more.
    for (int round = 0, wanted = 20; round < 5 && wanted > 0; ++round) {
        std::vector<int> sent;
        for (int i = 0; i < wanted; ++i) {
            int s = sendFrom("127.0.0." + std::to_string(2 + i), held);
            ASSERT_GE(s, 0) << i;
            sent.push_back(s);
        }
        std::vector<bool> lost = refusedWithin(sent, std::chrono::seconds(5));
        size_t before = holding.size();
        wanted = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (lost[i]) {
                refused.push_back(sent[i]);
                ++wanted;
            } else {
                holding.push_back(sent[i]);
            }
        }
        if (holding.size() == before)
            break;
    }
    // A quarter of the 64 MiB for all: three such bodies and part of a fourth.
    EXPECT_GE(4u, holding.size()) << daemon.output();
    EXPECT_LE(16u, refused.size());
    // The local cluster's program sends a body of the largest size.
    std::string body = op("-state", "QuillonService", true, ", \"ObjectNames\" : [\"shop\"], \"Pad\" : \"\"");
    body.insert(body.size() - 2, size - body.size(), 'y');
    ASSERT_EQ(size, body.size());
    std::string raw = rawExchange(SECURE_PORT, post(body), peerIdentity(EAST_UUID));
    EXPECT_EQ(0u, body_of(raw).find("{\"QuillonServices\" : [{\"Name\" : \"shop\"")) << raw.substr(0, 400);
    for (int s : holding)
        ::close(s);
    for (int s : refused)
        ::close(s);
}

TEST_F(ZebdTest, MethodsOtherThanPostAreClosedAtOnce)
{
    startDaemon();
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        auto t0 = std::chrono::steady_clock::now();
        auto [rc, out] = curl_file("", {"--max-time", "10"}, method);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << method;
        EXPECT_EQ(0, rc) << method << " " << out;
        EXPECT_EQ(out.size() - 4, out.rfind("\n405")) << method << " " << out;
    }
    std::string raw = rawExchange(PLAIN_PORT, "HEAD /ZEB HTTP/1.1\r\nHost: x\r\n" + std::string(ROOT_LOGIN) + "\r\n");
    EXPECT_EQ(0u, raw.find("HTTP/1.1 405 Method Not Allowed\r\n")) << raw;
}

}  // namespace
