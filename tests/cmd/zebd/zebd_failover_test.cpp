// Two daemons of one business service, each in its own mount and network
// namespace joined by a veth pair: east the preferred controller, west its
// standby. West must leave east the controller role while east answers, and
// take it over once east is killed and its heartbeats stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const char* const EAST_ADDR = "192.0.2.1";
const char* const WEST_ADDR = "192.0.2.2";
// Heartbeats every 4 seconds, four may be missed: a 16-second silence window,
// well above the gap between two beats when a pass waits its full 5 seconds.
const int HB_INTERVAL = 4;
const int HB_LIMIT = 4;

const char* const TAKE_OVER = "Local Cluster 'west' is taking over Controller Role for Quillon Service 'shop'";

bool sh(const std::string& command, std::string* out = nullptr)
{
    std::string ignored;
    return run({"/bin/sh", "-c", command}, out != nullptr ? out : &ignored, 30) == 0;
}

std::string config(const char* local)
{
    return std::string(R"({
 "TargetClusterName" : ")") + local + R"(",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "Name" : "east", "ClusterAddresses" : [")" + EAST_ADDR + R"("]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "Name" : "west", "ClusterAddresses" : [")" + WEST_ADDR + R"("]}],
  "Hosts" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "NodeName" : "e1", "IPAddresses" : [")" + EAST_ADDR + R"("]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "NodeName" : "w1", "IPAddresses" : [")" + WEST_ADDR + R"("]}],
  "ServiceGroups" : [
   {"ClusterName" : "east", "GroupName" : "web"},
   {"ClusterName" : "west", "GroupName" : "app"}],
  "QuillonServices" : [
   {"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "west:app"],
    "ControllerClusterList" : [{"Name" : "east", "value" : 1}, {"Name" : "west", "value" : 2}]}]
 }
})";
}

// One cluster's daemon: a process holding its namespaces, its own copies of
// the daemon's directories bound over the usual paths inside them.
struct Node {
    std::string name;
    std::string uuid;
    std::string node_name;
    std::string addr;
    std::string root;  // the node's files, seen from the test
    pid_t holder = -1;
    Daemon daemon;

    std::vector<std::string> enter(bool mounts = true) const
    {
        std::vector<std::string> argv{"/usr/bin/nsenter", "-t", std::to_string(holder), "-n"};
        if (mounts)
            argv.push_back("-m");
        argv.push_back("--");
        return argv;
    }

    std::string output() const { return daemon.output(); }

    // curl on the node's plain port, from inside its namespaces.
    std::string view(const std::string& body)
    {
        std::vector<std::string> argv = enter(false);
        for (const char* a : {"/usr/bin/curl", "-s", "--max-time", "10", "-0", "-u", "root:rootpw", "-H",
                              "Content-Type: application/json", "--data-binary"})
            argv.push_back(a);
        argv.push_back(body);
        argv.push_back("http://127.0.0.1:" + std::to_string(PLAIN_PORT) + "/ZEB");
        std::string out;
        run(argv, &out, 20);
        return out;
    }
};

std::string op(const std::string& type)
{
    return "{\"OperationType\" : \"" + type +
           "\", \"ObjectType\" : \"QuillonService\", \"CLIOperation\" : 1, \"ObjectNames\" : [\"shop\"]}";
}

class ZebdFailoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        east.name = "east";
        east.uuid = EAST_UUID;
        east.node_name = "e1";
        east.addr = EAST_ADDR;
        west.name = "west";
        west.uuid = WEST_UUID;
        west.node_name = "w1";
        west.addr = WEST_ADDR;
        for (Node* n : {&east, &west})
            ASSERT_TRUE(prepare(*n)) << n->name;
        std::string out;
        ASSERT_TRUE(sh("ip link add zebveth-e type veth peer name zebveth-w && ip link set zebveth-e netns " +
                           std::to_string(east.holder) + " && ip link set zebveth-w netns " +
                           std::to_string(west.holder),
                       &out))
            << out;
        for (Node* n : {&east, &west}) {
            std::string dev = n == &east ? "zebveth-e" : "zebveth-w";
            std::vector<std::string> argv = n->enter(false);
            argv.insert(argv.end(), {"/bin/sh", "-c",
                                     "ip link set lo up && ip addr add " + n->addr + "/24 dev " + dev +
                                         " && ip link set " + dev + " up"});
            ASSERT_EQ(0, run(argv, &out)) << out;
        }
        // The link carries traffic once both ends are up.
        std::vector<std::string> link = east.enter(false);
        link.insert(link.end(), {"/usr/sbin/ip", "-o", "link", "show", "dev", "zebveth-e"});
        ASSERT_TRUE(waitUntil([&] { return run(link, &out, 5) == 0 && out.find("LOWER_UP") != std::string::npos; },
                               10))
            << out;
    }

    void TearDown() override
    {
        for (Node* n : {&east, &west}) {
            n->daemon.kill();
            if (n->holder > 0) {
                ::kill(n->holder, SIGKILL);
                int st;
                ::waitpid(n->holder, &st, 0);
                n->holder = -1;
            }
            sh("rm -rf '" + n->root + "'");
        }
    }

    // Writes the node's files and starts the process that holds its namespaces
    // with the node's directories bound in place.
    bool prepare(Node& n)
    {
        n.root = "/var/zebnode-" + n.name;
        const std::string conf = n.root + "/conf", log = n.root + "/log", data = n.root + "/data",
                          calls = n.root + "/calls", home = n.root + "/home";
        if (!sh("rm -rf '" + n.root + "' && mkdir -p " + conf + " " + log + " " + data + " " + calls + " " + home +
                " && cp -a " + HOME_DIR + "/. " + home + "/"))
            return false;
        bool ok = zebtest::writeFile(data + "/clusteruuidfile", n.uuid + "\n") &&
                  zebtest::writeFile(conf + "/zeb.conf",
                                     std::string("yub_data_dir = ") + DATA_DIR + "\n" + "CONFIGURATOR_IPS = " +
                                         CONFIGURATOR + "\n" + "TIER_TYPE = TAQ\n" +
                                         "CONTROLLER_HB_RETRY_INTERVAL = " + std::to_string(HB_INTERVAL) + "\n" +
                                         "CONTROLLER_HB_RETRY_LIMIT = " + std::to_string(HB_LIMIT) + "\n" +
                                         "HTTP_CLIENT_TIMEOUT = 3\n") &&
                  zebtest::writeFile(conf + "/zeb_embedx.conf",
                                     "listen_ports " + std::to_string(PLAIN_PORT) + "u," +
                                         std::to_string(SECURE_PORT) + "\n" + "document_root " + HOME_DIR +
                                         "/web\n" + "access_log " + LOG_DIR + "/log/access.log\n" + "var_dir " +
                                         LOG_DIR + "\n" + "yub_home " + HOME_DIR + "\n") &&
                  zebtest::writeFile(conf + "/zebmain.json", config(n.name.c_str()));
        if (!ok)
            return false;
        std::string binds;
        for (const auto& pair : {std::make_pair(conf, std::string(CONF_DIR)), std::make_pair(log, std::string(LOG_DIR)),
                                 std::make_pair(data, std::string(DATA_DIR)),
                                 std::make_pair(calls, std::string(STANDIN_LOG)),
                                 std::make_pair(home, std::string(HOME_DIR))})
            binds += "mkdir -p " + pair.second + " && mount --bind " + pair.first + " " + pair.second + " && ";
        // The holder binds the directories in its own namespaces, then waits to be killed.
        int ready[2];
        if (::pipe(ready) != 0)
            return false;
        n.holder = ::fork();
        if (n.holder == 0) {
            ::close(ready[0]);
            ::dup2(ready[1], 3);
            const std::string script = binds + "echo ready >&3 && exec 3>&- && exec /bin/sleep 600";
            ::execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c",
                    script.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        if (n.holder < 0) {
            ::close(ready[0]);
            return false;
        }
        // Bounded wait for the holder's word.
        std::string word;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 500) == 0)
                continue;
            ssize_t r = ::read(ready[0], &c, 1);
            if (r <= 0)
                break;
            word += c;
            if (c == '\n')
                break;
        }
        ::close(ready[0]);
        return word == "ready\n";
    }

    void start(Node& n, const std::vector<std::string>& wrapper = {})
    {
        std::vector<std::string> launcher = n.enter();
        launcher.insert(launcher.end(), wrapper.begin(), wrapper.end());
        ASSERT_TRUE(n.daemon.start({"-foreground"},
                                   {{"TAQONE_LOCAL_NAME", n.node_name},
                                    {"ZEB_STANDIN_HOST_USER", n.uuid},
                                    {"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}},
                                   launcher));
        ASSERT_TRUE(waitUntil([&] { return n.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.output();
        // The heartbeats each side sends and hears are written with DBG_MSG on.
        std::string reply = n.view("{\"OperationType\" : \"-addtags\", \"ObjectType\" : \"Daemon\", "
                                   "\"CLIOperation\" : 1, \"ObjectNames\" : [\"DBG_MSG\"]}");
        ASSERT_NE(std::string::npos, reply.find("\"ExitCode\" : 0")) << reply;
    }

    Node east;
    Node west;
};

TEST_F(ZebdFailoverTest, StandbyTakesOverOnlyAfterTheControllerIsKilled)
{
    // The standby first: the controller's own query then finds it and the
    // controller beats at once; the standby's silence counts from its start.
    start(west);
    start(east);

    // While east runs and beats, west stands by: for two silence windows no
    // take-over, west hears east's heartbeats and names east the controller.
    const int window = HB_INTERVAL * HB_LIMIT;
    std::this_thread::sleep_for(std::chrono::seconds(2 * window));
    ASSERT_TRUE(east.daemon.running()) << east.output();
    ASSERT_TRUE(west.daemon.running()) << west.output();
    EXPECT_NE(std::string::npos, west.output().find("Received heartbeat message from controller cluster 'east'"))
        << west.output();
    EXPECT_EQ(std::string::npos, west.output().find("R-16-25-40312")) << west.output();
    EXPECT_EQ(std::string::npos, west.output().find("R-16-25-40313")) << west.output();
    EXPECT_EQ(std::string::npos, east.output().find("R-16-25-40313")) << east.output();
    std::string view = west.view(op("-display"));
    EXPECT_NE(std::string::npos, view.find("\"ControllerClusters\" : [{\"Name\" : \"east\",\n"
                                           "\"ClusterAddresses\" : [\"192.0.2.1\"],\n"
                                           "\"ObjectNames\" : [\"shop\"]}]"))
        << view;
    view = west.view(op("-state"));
    EXPECT_NE(std::string::npos, view.find("\"ControllerClusters\" : [{\"Name\" : \"east\"")) << view;

    // The controller dies without a word. West takes over once the window has
    // passed with nothing heard: not sooner than the window less the last
    // beat's gap (a pass of 5 seconds and the clock's rounding), and no later
    // than the window and two passes of its check.
    east.daemon.kill();
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return west.output().find(TAKE_OVER) != std::string::npos; }, window + 18))
        << west.output();
    auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(took, std::chrono::seconds(window - 6)) << west.output();
    std::string out = west.output();
    size_t expired = out.find("R-16-25-40312 The cluster 'east' has expired heartbeat time");
    EXPECT_NE(std::string::npos, expired) << out;
    EXPECT_LT(expired, out.find(TAKE_OVER)) << out;
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = out.find("R-16-25-40313"); at != std::string::npos; at = out.find("R-16-25-40313", at + 1))
            ++n;
        return n;
    }()) << out;

    // West is the controller now: no remote controller left in its views,
    // and it beats towards east, its standby.
    view = west.view(op("-display"));
    EXPECT_NE(std::string::npos, view.find("\"ControllerClusters\" : []")) << view;
    EXPECT_TRUE(waitUntil(
        [&] {
            std::string o = west.output();
            return o.find(std::string("alive message to cluster [") + EAST_UUID + "]", o.find(TAKE_OVER)) !=
                   std::string::npos;
        },
        2 * (HB_INTERVAL + 5)))
        << west.output();
    EXPECT_TRUE(west.daemon.running()) << west.output();
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A process in the node's network namespace holding n idle connections to
// its plain port, from several loopback addresses; killed by the caller.
pid_t flood(const Node& n, int count)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    int ns = ::open(("/proc/" + std::to_string(n.holder) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        ::_exit(2);
    struct rlimit rl{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &rl);
    for (int i = 0; i < count; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + i % 20)).c_str(), &a.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)PLAIN_PORT);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    for (;;)
        ::pause();
}

TEST_F(ZebdFailoverTest, DescriptorFloodOnTheControllerStopsNeitherItsBeatsNorItsAnswers)
{
    start(west);
    // East may hold 256 descriptors; the flood is four times that.
    start(east, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
    ASSERT_TRUE(waitUntil(
        [&] { return west.output().find("Received heartbeat message from controller cluster 'east'") !=
                     std::string::npos; },
        2 * HB_INTERVAL + 10))
        << west.output();
    pid_t flooder = flood(east, 1024);
    ASSERT_GT(flooder, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t beats = count_of(west.output(), "Received heartbeat message from controller cluster 'east'");
    // For two silence windows east answers and beats: west hears it and stays standby.
    const int window = HB_INTERVAL * HB_LIMIT;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2 * window);
    int answered = 0, asked = 0;
    while (std::chrono::steady_clock::now() < until) {
        ++asked;
        if (east.view(op("-state")).find("\"QuillonServices\"") != std::string::npos)
            ++answered;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
    EXPECT_EQ(asked, answered);
    EXPECT_GT(count_of(west.output(), "Received heartbeat message from controller cluster 'east'"), beats + 2)
        << west.output();
    EXPECT_EQ(std::string::npos, west.output().find(TAKE_OVER)) << west.output();
    EXPECT_TRUE(east.daemon.running()) << east.output();
}

}  // namespace
