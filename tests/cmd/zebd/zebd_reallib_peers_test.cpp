// Two real daemons on the real authentication library, east and west, each
// in its own mount and network namespace joined by a veth pair. Each holds
// the identity the stand-in broker issued to its cluster (through zebcred)
// and the peer operations between them run over mutually authenticated
// secure connections: each side's access log names the other cluster's
// verified identity.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "StandinBroker.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

class SandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(enterSandbox()) << "the private namespaces could not be set up"; }
    void TearDown() override { leaveSandbox(); }
};
::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const char* const EAST_ADDR = "192.0.2.1";
const char* const WEST_ADDR = "192.0.2.2";
// Inside each node: the daemon's library profile (zeb.conf yub_data_dir).
const char* const NODE_PROFILE = "/var/ZELKzeb/sec";

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

bool sh(const std::string& command, std::string* out = nullptr)
{
    std::string ignored;
    return run({"/bin/sh", "-c", command}, out != nullptr ? out : &ignored, 30) == 0;
}

bool eventually(const std::function<bool()>& check, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return check();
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

// One cluster's daemon: a process holding its namespaces, with the node's
// own copies of the daemon's directories bound over the usual paths.
struct Node {
    std::string name;
    std::string uuid;
    std::string node_name;
    std::string addr;
    std::string root;  // the node's files, seen from the test
    pid_t holder = -1;
    Daemon daemon;

    std::vector<std::string> enter(bool mounts, bool net) const
    {
        std::vector<std::string> argv{"/usr/bin/nsenter", "-t", std::to_string(holder)};
        if (net)
            argv.push_back("-n");
        if (mounts)
            argv.push_back("-m");
        argv.push_back("--");
        return argv;
    }
    std::string accessLog() const { return readFile(root + "/log/log/access.log"); }
};

class ZebdRealLibraryPeersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string users;
        for (const char* uuid : {EAST_UUID, WEST_UUID})
            users += std::string(users.empty() ? "" : ",") + "{\"type\":\"tul\",\"domain\":\"" + ZEB_DOMAIN_AT +
                     "\",\"name\":\"" + uuid + "\",\"password\":\"" + password_of(uuid) +
                     "\",\"kind\":\"credential\"}";
        broker = std::make_unique<standin::StandinBroker>("{\"users\":[" + users + "]}");
        ASSERT_TRUE(broker->ready());
        for (auto [n, name, uuid, node, addr] : {std::make_tuple(&east, "east", EAST_UUID, "e1", EAST_ADDR),
                                                  std::make_tuple(&west, "west", WEST_UUID, "w1", WEST_ADDR)}) {
            n->name = name;
            n->uuid = uuid;
            n->node_name = node;
            n->addr = addr;
        }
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
            std::vector<std::string> argv = n->enter(false, true);
            argv.insert(argv.end(), {"/bin/sh", "-c",
                                     "ip link set lo up && ip addr add " + n->addr + "/24 dev " + dev +
                                         " && ip link set " + dev + " up"});
            ASSERT_EQ(0, run(argv, &out)) << out;
        }
        std::vector<std::string> link = east.enter(false, true);
        link.insert(link.end(), {"/usr/sbin/ip", "-o", "link", "show", "dev", "zebveth-e"});
        ASSERT_TRUE(eventually([&] { return run(link, &out, 5) == 0 && out.find("LOWER_UP") != std::string::npos; },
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

    bool prepare(Node& n)
    {
        n.root = "/var/zebpeer-" + n.name;
        const std::string conf = n.root + "/conf", log = n.root + "/log", calls = n.root + "/calls",
                          home = n.root + "/home";
        if (!sh("rm -rf '" + n.root + "' && mkdir -p " + conf + " " + log + "/sec " + calls + " " + home +
                " && cp -a " + HOME_DIR + "/. " + home + "/"))
            return false;
        bool ok = zebtest::writeFile(log + "/sec/clusteruuidfile", n.uuid + "\n") &&
                  zebtest::writeFile(conf + "/zeb.conf", std::string("yub_data_dir = ") + NODE_PROFILE + "\n" +
                                                             "CONFIGURATOR_IPS = " + CONFIGURATOR + "\n" +
                                                             "TIER_TYPE = TAQ\n" +
                                                             "CONTROLLER_HB_RETRY_INTERVAL = 4\n" +
                                                             "CONTROLLER_HB_RETRY_LIMIT = 4\n" +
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
                                 std::make_pair(calls, std::string(STANDIN_LOG)),
                                 std::make_pair(home, std::string(HOME_DIR))})
            binds += "mkdir -p " + pair.second + " && mount --bind " + pair.first + " " + pair.second + " && ";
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
        std::string word;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 500) == 0)
                continue;
            if (::read(ready[0], &c, 1) <= 0)
                break;
            word += c;
            if (c == '\n')
                break;
        }
        ::close(ready[0]);
        return word == "ready\n";
    }

    // zebcred in the node's mounts (its profile where its daemon looks) and
    // the test's network (where the broker listens).
    void obtainCredential(const Node& n)
    {
        std::string pwfile = n.root + "/pw";
        ASSERT_TRUE(zebtest::writeFile(pwfile, password_of(n.uuid) + "\n"));
        std::vector<std::string> argv = n.enter(true, false);
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM,
                                 "--broker", "127.0.0.1:" + std::to_string(broker->port()), "--uuid", n.uuid,
                                 "--domain", ZEB_DOMAIN_AT, "--root-sha1", broker->root_sha1(), "--data-dir",
                                 NODE_PROFILE});
        std::string out;
        int rc = run(argv, &out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", pwfile}});
        ::unlink(pwfile.c_str());
        ASSERT_EQ(0, rc) << out;
    }

    void start(Node& n)
    {
        obtainCredential(n);
        ASSERT_TRUE(n.daemon.start({"-foreground"}, {{"TAQONE_LOCAL_NAME", n.node_name}, {"YUB_USE_LIBPATH", REAL_LIB_DIR}},
                                   n.enter(true, true)));
        ASSERT_TRUE(eventually([&] { return n.daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.daemon.output();
        EXPECT_NE(std::string::npos, n.daemon.output().find("Successfully found  credential for zebd."));
    }

    // A request the node's daemon answered for the other cluster: its
    // address and its verified identity, and no error status (a reply of
    // the handler is logged with status 0 and its length).
    static bool served(const Node& at, const Node& from)
    {
        const std::string who = from.addr + " - " + from.uuid + "@" + ZEB_DOMAIN_AT + ".tul [";
        for (const std::string& line : standin::split(at.accessLog(), '\n'))
            if (line.compare(0, who.size(), who) == 0 && line.find("\" 0 ") != std::string::npos &&
                line.find("\" 0 0 ") == std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<standin::StandinBroker> broker;
    Node east;
    Node west;
};

TEST_F(ZebdRealLibraryPeersTest, PeerOperationsRunOverMutuallyAuthenticatedConnections)
{
    start(west);
    start(east);
    // East, the controller, beats towards west; west asks east for its state.
    EXPECT_TRUE(eventually([&] { return served(west, east); }, 40)) << "west:\n"
                                                                     << west.accessLog() << west.daemon.output();
    EXPECT_TRUE(eventually([&] { return served(east, west); }, 40)) << "east:\n"
                                                                     << east.accessLog() << east.daemon.output();
    // Neither side refused the other's identity.
    for (Node* n : {&east, &west}) {
        EXPECT_EQ(std::string::npos, n->daemon.output().find("R-16-25-32224")) << n->name << ":\n"
                                                                                << n->daemon.output();
        for (const char* status : {"\" 401 ", "\" 403 "})
            EXPECT_EQ(std::string::npos, n->accessLog().find(status)) << n->name << ":\n" << n->accessLog();
        EXPECT_TRUE(n->daemon.running()) << n->daemon.output();
    }
}

}  // namespace
