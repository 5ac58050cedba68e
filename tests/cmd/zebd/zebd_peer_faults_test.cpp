// A peer daemon lost and found again, on the real library: east, west and
// north, each daemon in its own namespaces on a bridge with the identity the
// stand-in broker issued to its cluster. One service's groups form a chain
// across the three, east:web on west:app on north:db; east is the preferred
// controller, north the backup, west only hosts the middle group. The test
// plays the clusters' tiers and discovery: it reports a group's state under
// its cluster's identity when the tier stand-in was asked to act or when the
// cluster's daemon was asked for its states.
//
// West cut off during a start: the start fails naming west; once the link
// is back, east can start the service again within a ping interval and a
// pass, however long the cut lasted. West's daemon killed and started again
// in the middle of a start: the task fails naming west, and the next start
// completes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ClusterNode.h"
#include "SecureClient.h"
#include "StandinBroker.h"
#include "StandinRecords.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

const char* const OUTSIDE_ADDR = "192.0.2.254";
// West is pinged every 3 s once it did not answer.
const int PING_INTERVAL = 3;
// The longest pass of a daemon's loop (its poll waits at most 5 s).
const int PASS = 5;

const int OFFLINE = 1;
const int ONLINE = 4;

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

std::string config(const std::string& local) { return chainOfThree(local, "north"); }

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class ZebdPeerFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker = std::make_unique<standin::StandinBroker>(brokerUsers({EAST_UUID, WEST_UUID, NORTH_UUID}, password_of));
        ASSERT_TRUE(broker->ready());
        for (auto [n, name, uuid, node, addr] : {std::make_tuple(&east, "east", EAST_UUID, "e1", EAST_ADDR),
                                                  std::make_tuple(&west, "west", WEST_UUID, "w1", WEST_ADDR),
                                                  std::make_tuple(&north, "north", NORTH_UUID, "n1", NORTH_ADDR)}) {
            n->name = name;
            n->uuid = uuid;
            n->node_name = node;
            n->addr = addr;
            ASSERT_TRUE(prepareNode(*n,
                                    "CONTROLLER_HB_RETRY_INTERVAL = 2\nCONTROLLER_HB_RETRY_LIMIT = 3\n"
                                    "HTTP_CLIENT_TIMEOUT = 3\nPING_RETRY_INTERVALS = " +
                                        std::to_string(PING_INTERVAL) + "\nPING_RETRY_FREQUENCY = 1\n",
                                    config(name)))
                << name;
        }
        std::string error;
        ASSERT_TRUE(connectNodes({&east, &west, &north}, "zebbr0", OUTSIDE_ADDR, &error)) << error;
        // The standby first, so that the controller's query finds it.
        for (ClusterNode* n : {&north, &east, &west}) {
            std::string out;
            ASSERT_EQ(0, obtainNodeCredential(*n, broker->port(), broker->root_sha1(), password_of(n->uuid), &out))
                << n->name << ": " << out;
            ASSERT_NO_FATAL_FAILURE(start(*n));
        }
        for (ClusterNode* n : {&east, &west, &north}) {
            std::string out;
            ASSERT_EQ(0, obtainProfileCredential(n->uuid, "/var/zebclient-" + n->name, broker->port(),
                                                 broker->root_sha1(), password_of(n->uuid), &out))
                << out;
        }
        for (const auto& [n, g] : chain()) {
            SecureReply r = report(*n, g, OFFLINE, east);
            ASSERT_NE(std::string::npos, r.text.find("\"Update Successful\"")) << g << ": " << r.stage << " " << r.text;
        }
        // West and north ask east for its controllers once at start, again
        // every 5 s until east takes the question in. One arriving during a
        // test's start would read as a restarted daemon there.
        for (const char* uuid : {WEST_UUID, NORTH_UUID}) {
            const std::string asked =
                std::string("Received peer operation [-controller-query] from cluster [") + uuid + "@";
            ASSERT_TRUE(waitUntil([&] { return east.daemon.output().find(asked) != std::string::npos; }, 30))
                << uuid << " never asked east for its controllers\n"
                << east.daemon.output();
        }
    }

    void TearDown() override
    {
        for (ClusterNode* n : {&east, &west, &north})
            removeNode(*n);
        std::string ignored;
        run({"/usr/sbin/ip", "link", "del", "zebbr0"}, &ignored);
    }

    // The node's daemon, its peer traffic written (DBG_NETWORK1).
    void start(ClusterNode& n)
    {
        ASSERT_TRUE(n.daemon.start({"-foreground"},
                                   {{"TAQONE_LOCAL_NAME", n.node_name},
                                    {"YUB_USE_LIBPATH", REAL_LIB_DIR},
                                    {"ZEB_DEBUG_LOG_TAGS", "DBG_NETWORK1"}},
                                   n.enter(true, true)));
        ASSERT_TRUE(waitUntil([&] { return n.daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.daemon.output();
    }

    static std::string update(const std::string& fq_group, int state)
    {
        return "{\"OperationType\" : \"-update\", \"ObjectType\" : \"ServiceGroup\", \"CLIOperation\" : 1, "
               "\"Objects\" : [{\"ObjectName\" : \"" +
               fq_group + "\", \"Attributes\" : [{\"AttributeName\" : \"State\", \"Value\" : " +
               std::to_string(state) + "}]}]}";
    }

    // A group's state as its cluster reports it to the daemon `to`.
    SecureReply report(const ClusterNode& from, const std::string& fq_group, int state, const ClusterNode& to)
    {
        return secureExchange("/var/zebclient-" + from.name, true, zebPost(update(fq_group, state)), to.addr);
    }

    // How often the node's tier stand-in was asked `action` for fq_group.
    static size_t tierCalls(const ClusterNode& n, const std::string& action, const std::string& fq_group)
    {
        size_t count = 0;
        for (const zebtest::ArgVector& argv : zebtest::standinCalls(n.root + "/calls", "execTierCmd.pl")) {
            std::string joined;
            for (const std::string& a : argv)
                joined += a + '\0';
            count += joined.find(std::string("--object-name") + '\0' + fq_group + '\0') != std::string::npos &&
                     joined.find(std::string("--action") + '\0' + action + '\0') != std::string::npos;
        }
        return count;
    }

    // zebsvc -start shop on east: the task id, or "" with the refusal in *out.
    std::string startOnEast(std::string* out)
    {
        NodeRun r = runOnNode(east, ZEBSVC_PROGRAM, {"-start", "-noprompt", "shop"});
        *out = r.out;
        size_t at = r.out.find("with Task Id ");
        if (r.status != 0 || at == std::string::npos)
            return "";
        std::string id = r.out.substr(at + 13);
        return id.substr(0, id.find('\n'));
    }

    std::string task(const std::string& id) { return runOnNode(east, ZEBTASK_PROGRAM, {"-display", id}).out; }

    // The groups in start order, children first.
    std::vector<std::pair<ClusterNode*, std::string>> chain()
    {
        return {{&north, "north:db"}, {&west, "west:app"}, {&east, "east:web"}};
    }

    // Each group of `order` in turn: its cluster's tier asked online for the
    // nth time, then the group reported online to east.
    void bringOnline(const std::vector<std::pair<ClusterNode*, std::string>>& order, size_t nth)
    {
        for (const auto& [n, g] : order) {
            ASSERT_TRUE(waitUntil([&, n = n, g = g] { return tierCalls(*n, "online", g) == nth; }, 30))
                << g << " not asked online\n"
                << east.daemon.output();
            SecureReply r = report(*n, g, ONLINE, east);
            ASSERT_NE(std::string::npos, r.text.find("\"Update Successful\"")) << g << ": " << r.text;
        }
    }

    std::unique_ptr<standin::StandinBroker> broker;
    ClusterNode east;
    ClusterNode west;
    ClusterNode north;
};

}  // namespace

TEST_F(ZebdPeerFaultsTest, ClusterCutOffDuringAStartIsUsableAgainWithinAPingIntervalOfTheHeal)
{
    std::string out;
    ASSERT_EQ(0, run({"/usr/sbin/ip", "link", "set", "zv-west", "down"}, &out)) << out;
    std::string id = startOnEast(&out);
    ASSERT_FALSE(id.empty()) << out;

    // West never answers the prechecks: the start fails naming it.
    ASSERT_TRUE(waitUntil([&] { return task(id).find("FAILED") != std::string::npos; }, 60)) << task(id);
    EXPECT_NE(std::string::npos,
              east.daemon.output().find("has failed as cluster(s) 'west' could not be reached"))
        << east.daemon.output();
    EXPECT_NE(std::string::npos, east.daemon.output().find("R-16-25-40950 The daemon of cluster 'west'"))
        << east.daemon.output();
    EXPECT_EQ("", startOnEast(&out));
    EXPECT_NE(std::string::npos, out.find("Following cluster(s) are unreachable: west.")) << out;
    // Pings that find nobody, for more than two ping intervals.
    std::this_thread::sleep_for(std::chrono::seconds(2 * PING_INTERVAL + 2));
    EXPECT_EQ("", startOnEast(&out));
    EXPECT_NE(std::string::npos, out.find("Following cluster(s) are unreachable: west.")) << out;

    // The link is back. East's next ping reaches west, whose answer makes
    // east ask for west's states; west's discovery reports them to its
    // daemon, which passes them on to east.
    const size_t before = west.daemon.output().size();
    ASSERT_EQ(0, run({"/usr/sbin/ip", "link", "set", "zv-west", "up"}, &out)) << out;
    auto healed = std::chrono::steady_clock::now();
    const std::string asked =
        std::string("Received peer operation [-request-state-update] from cluster [") + EAST_UUID + "@";
    ASSERT_TRUE(waitUntil([&] { return west.daemon.output().find(asked, before) != std::string::npos; }, 90))
        << "west was never asked for its states\n"
        << east.daemon.output();
    // Reported on west's own host, to west's daemon, which passes it on.
    NodeRun r = runOnNode(west, ZEBSVC_PROGRAM, {"-send", update("west:app", OFFLINE)});
    ASSERT_EQ(0, r.status) << r.out;

    std::string started;
    ASSERT_TRUE(waitUntil([&] { return !(started = startOnEast(&out)).empty(); }, 90)) << out;
    double waited = seconds_since(healed);
    RecordProperty("seconds_refused_after_the_heal", std::to_string(waited));
    EXPECT_LT(waited, PING_INTERVAL + PASS + 10.0) << "east refused starts " << waited << " s after the heal";
    EXPECT_NE(std::string::npos, east.daemon.output().find("R-16-25-40951 The daemon of cluster 'west' answers again"))
        << east.daemon.output();

    // And the start goes through.
    ASSERT_NO_FATAL_FAILURE(bringOnline(chain(), 1));
    EXPECT_TRUE(waitUntil([&] { return task(started).find("COMPLETE") != std::string::npos; }, 20)) << task(started);
}

TEST_F(ZebdPeerFaultsTest, PeerDaemonRestartedDuringAStartFailsTheTaskNamingItsCluster)
{
    std::string out;
    std::string id = startOnEast(&out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_NO_FATAL_FAILURE(bringOnline({chain()[0]}, 1));
    ASSERT_TRUE(waitUntil([&] { return tierCalls(west, "online", "west:app") == 1; }, 30)) << east.daemon.output();

    // West's daemon dies before its tier reports, and starts again.
    west.daemon.kill();
    ASSERT_NO_FATAL_FAILURE(start(west));
    std::string shown;
    ASSERT_TRUE(waitUntil([&] { return (shown = task(id)).find("FAILED") != std::string::npos; }, 30))
        << shown << "\n"
        << east.daemon.output();
    EXPECT_NE(std::string::npos, shown.find("The daemon of cluster 'west' restarted")) << shown;
    NodeRun progress = runOnNode(east, ZEBTASK_PROGRAM, {"-progress", id});
    EXPECT_NE(std::string::npos, progress.out.find("west:app online failed")) << progress.out;
    EXPECT_NE(std::string::npos, east.daemon.output().find("R-16-25-40952 The daemon of cluster 'west' has started "
                                                           "again and cannot complete subtask"))
        << east.daemon.output();

    // A new start: west's new daemon brings app online, then east web.
    std::string again = startOnEast(&out);
    ASSERT_FALSE(again.empty()) << out;
    ASSERT_NO_FATAL_FAILURE(bringOnline({chain()[1]}, 2));
    ASSERT_NO_FATAL_FAILURE(bringOnline({chain()[2]}, 1));
    EXPECT_TRUE(waitUntil([&] { return task(again).find("COMPLETE") != std::string::npos; }, 20)) << task(again);
}
