// Two real daemons on the real authentication library, east and west, each
// in its own mount and network namespace joined on a bridge. Each holds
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

#include "ClusterNode.h"
#include "StandinBroker.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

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
        for (ClusterNode* n : {&east, &west})
            ASSERT_TRUE(prepare(*n)) << n->name;
        std::string error;
        ASSERT_TRUE(connectNodes({&east, &west}, "zebbr0", "", &error)) << error;
    }

    void TearDown() override
    {
        for (ClusterNode* n : {&east, &west})
            removeNode(*n);
    }

    bool prepare(ClusterNode& n)
    {
        return prepareNode(n,
                           "CONTROLLER_HB_RETRY_INTERVAL = 4\nCONTROLLER_HB_RETRY_LIMIT = 4\nHTTP_CLIENT_TIMEOUT = 3\n",
                           config(n.name.c_str()));
    }

    void obtainCredential(const ClusterNode& n)
    {
        std::string out;
        ASSERT_EQ(0, obtainNodeCredential(n, broker->port(), broker->root_sha1(), password_of(n.uuid), &out)) << out;
    }

    void start(ClusterNode& n)
    {
        obtainCredential(n);
        ASSERT_TRUE(n.daemon.start({"-foreground"}, {{"TAQONE_LOCAL_NAME", n.node_name}, {"YUB_USE_LIBPATH", REAL_LIB_DIR}},
                                   n.enter(true, true)));
        ASSERT_TRUE(waitUntil([&] { return n.daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.daemon.output();
        EXPECT_NE(std::string::npos, n.daemon.output().find("Successfully found  credential for zebd."));
    }

    // A request the node's daemon answered for the other cluster: its
    // address and its verified identity, and no error status (a reply of
    // the handler is logged with status 0 and its length).
    static bool served(const ClusterNode& at, const ClusterNode& from)
    {
        const std::string who = from.addr + " - " + from.uuid + "@" + ZEB_DOMAIN_AT + ".tul [";
        for (const std::string& line : standin::split(at.accessLog(), '\n'))
            if (line.compare(0, who.size(), who) == 0 && line.find("\" 0 ") != std::string::npos &&
                line.find("\" 0 0 ") == std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<standin::StandinBroker> broker;
    ClusterNode east;
    ClusterNode west;
};

TEST_F(ZebdRealLibraryPeersTest, PeerOperationsRunOverMutuallyAuthenticatedConnections)
{
    start(west);
    start(east);
    // East, the controller, beats towards west; west asks east for its state.
    EXPECT_TRUE(waitUntil([&] { return served(west, east); }, 40)) << "west:\n"
                                                                     << west.accessLog() << west.daemon.output();
    EXPECT_TRUE(waitUntil([&] { return served(east, west); }, 40)) << "east:\n"
                                                                     << east.accessLog() << east.daemon.output();
    // Neither side refused the other's identity.
    for (ClusterNode* n : {&east, &west}) {
        EXPECT_EQ(std::string::npos, n->daemon.output().find("R-16-25-32224")) << n->name << ":\n"
                                                                                << n->daemon.output();
        for (const char* status : {"\" 401 ", "\" 403 "})
            EXPECT_EQ(std::string::npos, n->accessLog().find(status)) << n->name << ":\n" << n->accessLog();
        EXPECT_TRUE(n->daemon.running()) << n->daemon.output();
    }
}

}  // namespace
