// Three daemons of one business service on a bridge, each in its own mount
// and network namespace: east the preferred controller, west the backup,
// north a communicator. The daemons run on the stand-in of the library's
// calls; the discovery stand-in reports each cluster's groups from its tier
// state file, which the test writes when it plays a cluster's tier.
//
// Whatever the start order, the daemons agree on one controller once they
// are up and keep it, also when the preferred controller can no longer reach
// its backup; a start whose controller is killed ends in a failed task on the
// cluster that takes the role over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ClusterNode.h"
#include "StandinRecords.h"
#include "TestSupport.h"
#include "ZebdSandbox.h"

using namespace zebdtest;

namespace {

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// Heartbeats every 3 s, three may be missed: a 9-second silence window,
// above the gap between two beats of a daemon whose passes wait 5 s.
const int HB_INTERVAL = 3;
const int HB_LIMIT = 3;
const int WINDOW = HB_INTERVAL * HB_LIMIT;
// An unanswered notification of the controller comes again after 10 s.
const int NOTIFY_RETRY = 10;
// One pass of a daemon at most (its poll waits 5 s), with a second of the
// clock's rounding.
const int PASS = 6;

const int OFFLINE = 1;
const int ONLINE = 4;

std::string config(const std::string& local) { return chainOfThree(local, "west"); }

std::string op(const std::string& type, const std::string& obj_type, const std::string& rest)
{
    return "{\"OperationType\" : \"" + type + "\", \"ObjectType\" : \"" + obj_type + "\", \"CLIOperation\" : 1" +
           rest + "}";
}

const char* const SHOP = ", \"ObjectNames\" : [\"shop\"]";

class ZebdElectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto [n, name, uuid, node, addr] : {std::make_tuple(&east, "east", EAST_UUID, "e1", EAST_ADDR),
                                                  std::make_tuple(&west, "west", WEST_UUID, "w1", WEST_ADDR),
                                                  std::make_tuple(&north, "north", NORTH_UUID, "n1", NORTH_ADDR)}) {
            n->name = name;
            n->uuid = uuid;
            n->node_name = node;
            n->addr = addr;
            ASSERT_TRUE(prepareNode(*n,
                                    "CONTROLLER_HB_RETRY_INTERVAL = " + std::to_string(HB_INTERVAL) +
                                        "\nCONTROLLER_HB_RETRY_LIMIT = " + std::to_string(HB_LIMIT) +
                                        "\nCONTROLLER_NOTIFICATION_RETRY_INTERVAL = " + std::to_string(NOTIFY_RETRY) +
                                        "\nHTTP_CLIENT_TIMEOUT = 3\n",
                                    config(name)))
                << name;
        }
        std::string error;
        ASSERT_TRUE(connectNodes(nodes(), "zebbr1", "", &error)) << error;
    }

    void TearDown() override
    {
        // The whole story of a failed run: what each daemon wrote.
        if (HasFailure())
            for (ClusterNode* n : nodes())
                std::fprintf(stderr, "==== %s\n%s\n", n->name.c_str(), n->daemon.output().c_str());
        for (ClusterNode* n : nodes())
            removeNode(*n);
        std::string ignored;
        run({"/usr/sbin/ip", "link", "del", "zebbr1"}, &ignored);
    }

    std::vector<ClusterNode*> nodes() { return {&east, &west, &north}; }

    // Starts the node's daemon; returns once it has loaded its configuration.
    void start(ClusterNode& n)
    {
        ASSERT_TRUE(n.daemon.start({"-foreground"},
                                   {{"TAQONE_LOCAL_NAME", n.node_name},
                                    {"ZEB_STANDIN_HOST_USER", n.uuid},
                                    {"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}},
                                   n.enter(true, true)));
        ASSERT_TRUE(waitUntil([&] { return n.daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.daemon.output();
    }

    // curl on the node's plain port, from inside its network.
    // A request as the node's own programs send it.
    static std::string request(const ClusterNode& n, const std::string& body) { return n.postAsCluster(body); }

    // The controller the node's daemon names for the service: itself when
    // its view lists no controller to ask.
    static std::string controllerOf(const ClusterNode& n)
    {
        std::string view = request(n, op("-display", "QuillonService", SHOP));
        if (view.find("\"ControllerClusters\" : []") != std::string::npos)
            return n.name;
        const std::string key = "\"ControllerClusters\" : [{\"Name\" : \"";
        size_t at = view.find(key);
        if (at == std::string::npos)
            return "?";
        at += key.size();
        return view.substr(at, view.find('"', at) - at);
    }

    bool allNameEast()
    {
        for (ClusterNode* n : nodes())
            if (controllerOf(*n) != "east")
                return false;
        return true;
    }

    // The cluster's tier holds its group in state: written to the node's tier
    // state file, and reported through the discovery stand-in, which posts
    // the file's states to the node's daemon.
    static void tier(const ClusterNode& n, const std::string& fq_group, int state)
    {
        ASSERT_TRUE(zebtest::writeFile(n.root + "/calls/tier.states", fq_group + " " + std::to_string(state) + "\n"));
        std::vector<std::string> argv = n.enter(true, true);
        argv.insert(argv.end(), {"/opt/ZELKkolqh/bin/perl", "/opt/ZELKkolqh/bin/kolqh_ctl.pl", "--family", "TAQ",
                                 "--refresh", "--wait"});
        std::string out;
        ASSERT_EQ(0, run(argv, &out, 20,
                         {{"ZEB_STANDIN_LOG", STANDIN_LOG},
                          {"ZEB_STANDIN_HOST_USER", n.uuid},
                          {"ZEB_STANDIN_HOST_DOMAIN", ZEB_DOMAIN_AT}}))
            << out;
    }

    // The tier commands of action that the node's daemon started for fq_group.
    static size_t tierCalls(const ClusterNode& n, const std::string& action, const std::string& fq_group)
    {
        size_t calls = 0;
        for (const zebtest::ArgVector& argv : zebtest::standinCalls(n.root + "/calls", "execTierCmd.pl")) {
            std::string all;
            for (const std::string& a : argv)
                all += a + '\0';
            calls += all.find(std::string("--object-name") + '\0' + fq_group + '\0') != std::string::npos &&
                     all.find(std::string("--action") + '\0' + action + '\0') != std::string::npos;
        }
        return calls;
    }

    // Once the daemons agree on east, nobody takes the role over for two
    // more silence windows and all still name east.
    void expectEastKeepsTheRole(const std::chrono::steady_clock::time_point& all_up)
    {
        ASSERT_TRUE(waitUntil([&] { return allNameEast(); }, WINDOW + 2 * PASS))
            << "no agreement within a window\neast:\n"
            << east.daemon.output() << "\nwest:\n"
            << west.daemon.output() << "\nnorth:\n"
            << north.daemon.output();
        EXPECT_LT(std::chrono::steady_clock::now() - all_up, std::chrono::seconds(WINDOW + 2 * PASS));
        std::vector<size_t> take_overs;
        for (ClusterNode* n : nodes())
            take_overs.push_back(occurrences(n->daemon.output(), "R-16-25-40313"));
        std::this_thread::sleep_for(std::chrono::seconds(2 * WINDOW));
        for (size_t i = 0; i < nodes().size(); ++i) {
            ClusterNode& n = *nodes()[i];
            EXPECT_EQ(take_overs[i], occurrences(n.daemon.output(), "R-16-25-40313")) << n.name << ":\n"
                                                                              << n.daemon.output();
            EXPECT_EQ("east", controllerOf(n)) << n.name << ":\n" << n.daemon.output();
            EXPECT_TRUE(n.daemon.running()) << n.daemon.output();
        }
        // The backup heard the preferred controller all along: it never took over.
        for (ClusterNode* n : {&west, &north}) {
            EXPECT_EQ(std::string::npos, n->daemon.output().find("R-16-25-40312")) << n->name << ":\n"
                                                                                 << n->daemon.output();
            EXPECT_EQ(std::string::npos, n->daemon.output().find("R-16-25-40313")) << n->name << ":\n"
                                                                                 << n->daemon.output();
        }
    }

    // East's connections to west's secure port fail from the "add" of the
    // rule until its "del"; west's to east get through.
    void cutEastFromWest(const char* verb)
    {
        std::vector<std::string> argv = east.enter(false, true);
        argv.insert(argv.end(), {"/usr/sbin/ip", "rule", verb, "to", WEST_ADDR, "ipproto", "tcp", "dport",
                                 std::to_string(SECURE_PORT), "blackhole"});
        std::string out;
        ASSERT_EQ(0, run(argv, &out)) << out;
    }

    // East first, west and north lead seconds after it.
    void startEastAhead(int lead)
    {
        start(east);
        ASSERT_FALSE(HasFatalFailure());
        std::this_thread::sleep_for(std::chrono::seconds(lead));
        start(west);
        ASSERT_FALSE(HasFatalFailure());
        start(north);
        ASSERT_FALSE(HasFatalFailure());
        expectEastKeepsTheRole(std::chrono::steady_clock::now());
    }

    ClusterNode east;
    ClusterNode west;
    ClusterNode north;
};

TEST_F(ZebdElectionTest, PreferredControllerStartedFiveSecondsAheadKeepsTheRole)
{
    startEastAhead(5);
}

TEST_F(ZebdElectionTest, PreferredControllerStartedFifteenSecondsAheadKeepsTheRole)
{
    startEastAhead(15);
}

// East's connections to west fail while west's to east get through: west
// misses east's heartbeats and claims the role; east refuses the claim and
// tells west, which never hears it. West's claim comes again, which shows
// that, and east gives way: one controller, kept.
TEST_F(ZebdElectionTest, PreferredControllerThatCannotReachItsBackupGivesWayToItsRepeatedClaim)
{
    // East last, so that its query finds west; then a window of east's
    // beats reaching west shows east settled as the running controller.
    start(west);
    start(north);
    start(east);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return allNameEast(); }, WINDOW + 2 * PASS)) << east.daemon.output();
    std::this_thread::sleep_for(std::chrono::seconds(WINDOW + PASS));
    ASSERT_EQ(std::string::npos, west.daemon.output().find("R-16-25-40312")) << west.daemon.output();

    cutEastFromWest("add");
    ASSERT_FALSE(HasFatalFailure());
    auto all_name_west = [&] {
        for (ClusterNode* n : nodes())
            if (controllerOf(*n) != "west")
                return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(all_name_west, WINDOW + NOTIFY_RETRY + 4 * PASS)) << "no agreement";
    EXPECT_NE(std::string::npos, east.daemon.output().find("R-16-25-40974")) << "east refused the first claim";
    EXPECT_NE(std::string::npos, east.daemon.output().find("R-16-25-40976")) << "and took the one that came again";

    const size_t take_overs = occurrences(west.daemon.output(), "R-16-25-40313");
    std::this_thread::sleep_for(std::chrono::seconds(2 * WINDOW));
    EXPECT_TRUE(all_name_west());
    EXPECT_EQ(take_overs, occurrences(west.daemon.output(), "R-16-25-40313"));
    EXPECT_EQ(0u, occurrences(east.daemon.output(), "R-16-25-40313")) << "east never took the role back";

    // The cut heals: the three keep agreeing on one controller, and nobody
    // misses a heartbeat any more.
    cutEastFromWest("del");
    ASSERT_FALSE(HasFatalFailure());
    std::vector<size_t> misses;
    for (ClusterNode* n : nodes())
        misses.push_back(occurrences(n->daemon.output(), "R-16-25-40312"));
    auto one_agreement = [&] {
        std::string first = controllerOf(east);
        return (first == "east" || first == "west") && controllerOf(west) == first && controllerOf(north) == first;
    };
    ASSERT_TRUE(waitUntil(one_agreement, WINDOW + 2 * PASS)) << "no agreement after the cut healed";
    const std::string agreed = controllerOf(north);
    std::this_thread::sleep_for(std::chrono::seconds(2 * WINDOW));
    for (size_t i = 0; i < nodes().size(); ++i) {
        ClusterNode& n = *nodes()[i];
        EXPECT_EQ(agreed, controllerOf(n)) << n.name << ":\n" << n.daemon.output();
        EXPECT_EQ(misses[i], occurrences(n.daemon.output(), "R-16-25-40312")) << n.name << ":\n"
                                                                            << n.daemon.output();
    }
}

// West misses east's beats (east cannot reach it) and claims the role;
// north takes the claim, east refuses it. West then dies before its claim
// comes again: east tells north again that it controls the service.
TEST_F(ZebdElectionTest, CommunicatorNamesThePreferredControllerAgainWhenItsContestingBackupDies)
{
    start(west);
    start(north);
    start(east);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return allNameEast(); }, WINDOW + 2 * PASS)) << east.daemon.output();
    cutEastFromWest("add");
    ASSERT_FALSE(HasFatalFailure());
    // Killed once both took the claim in, before it comes again.
    ASSERT_TRUE(waitUntil(
        [&] { return east.daemon.output().find("R-16-25-40974") != std::string::npos && controllerOf(north) == "west"; },
        WINDOW + 3 * PASS))
        << "west's claim did not reach both";
    west.daemon.kill();
    EXPECT_EQ(std::string::npos, east.daemon.output().find("R-16-25-40976")) << "east gave way before west died";
    // West's silence outlasts the longer of the window and the retry
    // interval; east's notification job sees it at its next run.
    EXPECT_TRUE(waitUntil([&] { return controllerOf(north) == "east"; },
                          std::max(WINDOW, NOTIFY_RETRY) + NOTIFY_RETRY + 2 * PASS))
        << "north keeps naming the dead backup\neast:\n"
        << east.daemon.output() << "\nnorth:\n"
        << north.daemon.output();
    EXPECT_EQ("east", controllerOf(east));
}

TEST_F(ZebdElectionTest, StartInFlightWhenTheControllerIsKilledEndsInAFailedTaskOnTheNewController)
{
    // The standby and the communicator first: east's query then finds west.
    start(west);
    start(north);
    start(east);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return allNameEast(); }, WINDOW + 2 * PASS)) << east.daemon.output();

    // Every tier holds its group offline; the controller then knows them all.
    for (auto [n, g] : {std::make_pair(&east, "east:web"), std::make_pair(&west, "west:app"),
                        std::make_pair(&north, "north:db")})
        ASSERT_NO_FATAL_FAILURE(tier(*n, g, OFFLINE));
    ASSERT_TRUE(waitUntil(
        [&] {
            return request(east, op("-state", "QuillonService", SHOP)).find("\"AvailabilityStatus\" : 1}") !=
                   std::string::npos;
        },
        15))
        << request(east, op("-state", "QuillonService", SHOP));

    // The start runs as far as west:app: north:db came online, west was
    // asked for its group, and east dies before that group is online.
    std::string reply = request(east, op("-start", "QuillonService", SHOP));
    ASSERT_NE(std::string::npos, reply.find("\"ExitCode\" : 0")) << reply;
    ASSERT_TRUE(waitUntil([&] { return tierCalls(north, "online", "north:db") == 1; }, 60)) << east.daemon.output();
    ASSERT_NO_FATAL_FAILURE(tier(north, "north:db", ONLINE));
    ASSERT_TRUE(waitUntil([&] { return tierCalls(west, "online", "west:app") == 1; }, 30)) << east.daemon.output();
    east.daemon.kill();

    // West takes the role over and records the start it lost as failed.
    ASSERT_TRUE(waitUntil(
        [&] {
            return west.daemon.output().find(
                       "Local Cluster 'west' is taking over Controller Role for Quillon Service 'shop'") !=
                   std::string::npos;
        },
        WINDOW + 3 * PASS))
        << west.daemon.output();
    // The log writer may not have written the pass's later lines yet.
    EXPECT_TRUE(waitUntil(
        [&] {
            return west.daemon.output().find("R-16-25-40975 The start of quillon service 'shop' was in progress on "
                                             "controller cluster 'east', which stopped sending heartbeats") !=
                   std::string::npos;
        },
        5))
        << west.daemon.output();
    std::string tasks = request(west, op("-display", "Task", SHOP + std::string(", \"OperationOptions\" : "
                                                                                "[\"-zeb\", \"-donot-redirect\"]")));
    EXPECT_NE(std::string::npos, tasks.find("\"Type\" : \"Start\"")) << tasks;
    EXPECT_NE(std::string::npos, tasks.find("\"State\" : 4")) << tasks;
    EXPECT_NE(std::string::npos,
              tasks.find("Outcome unknown: controller cluster 'east' stopped sending heartbeats during the start"))
        << tasks;
    EXPECT_NE(std::string::npos, tasks.find("Service group(s) still waiting: west:app.")) << tasks;

    // Nothing is in progress on the service any more: west takes a new start.
    reply = request(west, op("-start", "QuillonService", SHOP + std::string(", \"OperationOptions\" : [\"-ignore\"]")));
    EXPECT_NE(std::string::npos, reply.find("\"MessageId\": 40288")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("40289")) << reply;

    // East comes back: its tier reports its group again, and west, which
    // lost east's groups with east, knows east:web's state once more.
    const std::string web = op("-state", "ServiceGroup", ", \"ObjectNames\" : [\"east:web\"]");
    std::string view = request(west, web);
    EXPECT_NE(std::string::npos, view.find("\"State\" : 16,")) << "not probed since east was lost\n" << view;
    start(east);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil(
        [&] {
            view = request(west, web);
            return view.find("\"State\" : 1,") != std::string::npos;
        },
        3 * PASS))
        << view << "\n"
        << west.daemon.output();
    EXPECT_TRUE(west.daemon.running()) << west.daemon.output();
}

}  // namespace
