// The whole system on the real library: three clusters, east, west and
// north, each daemon in its own mount and network namespace on a bridge,
// each holding the identity the stand-in broker issued to its cluster
// (through zebcred), and the operators' commands run on each cluster's own
// host. One business service has groups on all three clusters with
// dependencies crossing them; east is its preferred controller, west the
// backup. The test plays the clusters' tiers: the tier stand-in records each
// group command the daemons start, and the test reports the group's new
// state to the cluster's own daemon, which forwards it to the service's
// controllers, and to the controller under that cluster's identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// A cluster the broker knows but no configuration names.
const char* const STRANGER_UUID = "{5e1f0000-0000-4000-8000-0000000000c3}";
const char* const SOUTH_UUID = "{5e1f0000-0000-4000-8000-0000000000d4}";
const char* const SOUTH_ADDR = "192.0.2.4";
// The test's own end of the bridge: where outside clients come from.
const char* const OUTSIDE_ADDR = "192.0.2.254";
const char* const STRANGER_PROFILE = "/var/zebclient-stranger";
const char* const ANONYMOUS_PROFILE = "/var/zebclient-none";

std::string password_of(const std::string& uuid) { return "pw-" + uuid.substr(uuid.size() - 4, 3); }

// The same snapshot on every cluster, each naming itself the target. The
// service's groups: east:web on west:app on north:db. With south, a fourth
// cluster whose address takes connections and never answers.
std::string config(const std::string& local, bool south)
{
    if (!south)
        return chainOfThree(local, "west");
    SnapshotMore more;
    more.clusters = std::string(",\n   {\"ClusterUUID\" : \"") + SOUTH_UUID +
                    "\", \"Name\" : \"south\", \"ClusterAddresses\" : [\"" + SOUTH_ADDR + "\"]}";
    more.hosts = std::string(",\n   {\"ClusterUUID\" : \"") + SOUTH_UUID + "\", \"NodeName\" : \"s1\", \"IPAddresses\" : [\"" +
                 SOUTH_ADDR + "\"]}";
    more.groups = ",\n   {\"ClusterName\" : \"east\", \"GroupName\" : \"log\"},"
                  "\n   {\"ClusterName\" : \"south\", \"GroupName\" : \"cache\"}";
    // A service of east's with a group there, so that east asks south too.
    more.services = ",\n   {\"Name\" : \"depot\", \"ControllerCluster\" : \"east\", \"ServiceGroupList\" : "
                    "[\"east:log\", \"south:cache\"],\n    \"ControllerClusterList\" : [{\"Name\" : \"east\", \"value\" : 1}]}";
    return chainOfThree(local, "west", more);
}

std::string post(const std::string& body) { return zebPost(body); }

using Outcome = NodeRun;

class ZebdSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker = std::make_unique<standin::StandinBroker>(
            brokerUsers({EAST_UUID, WEST_UUID, NORTH_UUID, STRANGER_UUID}, password_of));
        ASSERT_TRUE(broker->ready());
        for (auto [n, name, uuid, node, addr] : {std::make_tuple(&east, "east", EAST_UUID, "e1", EAST_ADDR),
                                                  std::make_tuple(&west, "west", WEST_UUID, "w1", WEST_ADDR),
                                                  std::make_tuple(&north, "north", NORTH_UUID, "n1", NORTH_ADDR)}) {
            n->name = name;
            n->uuid = uuid;
            n->node_name = node;
            n->addr = addr;
            // A short heartbeat silence window: west takes over within seconds.
            ASSERT_TRUE(prepareNode(*n,
                                    "CONTROLLER_HB_RETRY_INTERVAL = 2\nCONTROLLER_HB_RETRY_LIMIT = 3\n"
                                    "HTTP_CLIENT_TIMEOUT = 3\n",
                                    config(name, black_hole)))
                << name;
        }
        std::string error;
        ASSERT_TRUE(connectNodes(nodes(), "zebbr0", OUTSIDE_ADDR, &error)) << error;
    }

    void TearDown() override
    {
        for (ClusterNode* n : nodes())
            removeNode(*n);
        std::string ignored;
        run({"/usr/sbin/ip", "link", "del", "zebbr0"}, &ignored);
    }

    std::vector<ClusterNode*> nodes() { return {&east, &west, &north}; }

    void start(ClusterNode& n, const std::map<std::string, std::string>& more_env = {})
    {
        std::string out;
        ASSERT_EQ(0, obtainNodeCredential(n, broker->port(), broker->root_sha1(), password_of(n.uuid), &out))
            << n.name << ": " << out;
        // The discovery stand-in reports the node's groups through zebsvc.
        std::map<std::string, std::string> env{{"TAQONE_LOCAL_NAME", n.node_name},
                                               {"YUB_USE_LIBPATH", REAL_LIB_DIR},
                                               {"ZEB_STANDIN_ZEBSVC", ZEBSVC_PROGRAM}};
        env.insert(more_env.begin(), more_env.end());
        ASSERT_TRUE(n.daemon.start({"-foreground"}, env, n.enter(true, true)));
        ASSERT_TRUE(waitUntil([&] { return n.daemon.output().find("R-16-25-40117") != std::string::npos; }, 30))
            << n.name << ":\n"
            << n.daemon.output();
    }

    // A command program run on the node's own host: its mounts, its network.
    Outcome command(const ClusterNode& n, const std::string& program, const std::vector<std::string>& args)
    {
        return runOnNode(n, program, args);
    }

    void obtainClientCredential(const std::string& uuid, const std::string& profile)
    {
        std::string out;
        ASSERT_EQ(0, obtainProfileCredential(uuid, profile, broker->port(), broker->root_sha1(), password_of(uuid), &out))
            << out;
    }

    // A group's new state as its cluster's tier reports it: to the cluster's
    // own daemon (zebsvc on its host) while it runs, and to the controller
    // (`to`, else east) under the cluster's identity, so that a forward the
    // loaded daemon loses (they are not retried) costs the controller
    // nothing. The controller's reply; the own daemon's is checked here.
    //
    // The cluster's discovery reports what the tier state file holds; it
    // reads the file and hands its report over under the file's lock. Taken
    // here around the change and the reports, the lock keeps a discovery
    // that read the old state from delivering it to the own daemon after the
    // new one. That daemon's forwards are not ordered: an old one still
    // under way could reach the controller after the direct report; the
    // forward of this report, started later, would then set it right.
    std::string report(ClusterNode& from, const std::string& fq_group, int state, const ClusterNode* to = nullptr)
    {
        const std::string file = from.root + "/calls/tier.states";
        int lock = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_LE(0, lock) << file;
        EXPECT_EQ(0, ::flock(lock, LOCK_EX)) << file;
        std::string& states = tier_states[from.name];
        size_t at = states.find(fq_group + " ");
        if (at != std::string::npos)
            states.erase(at, states.find('\n', at) + 1 - at);
        states += fq_group + " " + std::to_string(state) + "\n";
        EXPECT_TRUE(zebtest::writeFile(file, states));
        const std::string body = "{\"OperationType\" : \"-update\", \"ObjectType\" : \"ServiceGroup\", "
                                 "\"CLIOperation\" : 1, \"Objects\" : [{\"ObjectName\" : \"" +
                                 fq_group + "\", \"Attributes\" : [{\"AttributeName\" : \"State\", \"Value\" : " +
                                 std::to_string(state) + "}]}]}";
        if (from.daemon.running()) {
            Outcome own = command(from, ZEBSVC_PROGRAM, {"-send", body});
            EXPECT_NE(std::string::npos, own.out.find("\"Update Successful\"")) << from.name << ": " << own.out;
        }
        SecureReply r = secureExchange("/var/zebclient-" + from.name, true, post(body), (to != nullptr ? to : &east)->addr);
        ::close(lock);
        return r.stage + " " + r.text;
    }

    // The tier commands of action the node's daemon started for fq_group:
    // when the stand-in recorded each (its record's time), in ns.
    static std::vector<long long> tierCalls(const ClusterNode& n, const std::string& action, const std::string& fq_group)
    {
        std::vector<long long> times;
        const std::string dir = n.root + "/calls";
        for (pid_t pid : zebtest::standinPids(dir, "execTierCmd.pl")) {
            const std::string file = dir + "/execTierCmd.pl." + std::to_string(pid);
            const std::string argv = readFile(file);
            struct stat st;
            if (argv.find(std::string("\0--object-name\0") + fq_group + '\0') == std::string::npos ||
                argv.find(std::string("\0--action\0") + action + '\0') == std::string::npos ||
                ::stat(file.c_str(), &st) != 0)
                continue;
            times.push_back((long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
        }
        return times;
    }

    // Every group probed offline, every identity at hand: the service can start.
    void startAllProbed()
    {
        for (ClusterNode* n : nodes())
            start(*n);
        for (ClusterNode* n : nodes())
            obtainClientCredential(n->uuid, "/var/zebclient-" + n->name);
        for (const auto& [n, g] : groups()) {
            std::string r = report(*n, g, OFFLINE);
            ASSERT_NE(std::string::npos, r.find("\"Update Successful\"")) << g << ": " << r;
        }
    }

    // zebsvc -start on east: each group's cluster is told to bring it online
    // only once the group it depends on is online (the tier stand-in records
    // when), and the tier then reports it online to the controller.
    void startInOrder(std::string* id)
    {
        startAllProbed();
        Outcome r = command(east, ZEBSVC_PROGRAM, {"-start", "shop", "-tag", "rel"});
        ASSERT_EQ(0, r.status) << r.out << east.daemon.output();
        size_t at = r.out.find("with Task Id ");
        ASSERT_NE(std::string::npos, at) << r.out;
        *id = r.out.substr(at + 13);
        *id = id->substr(0, id->find('\n'));
        ASSERT_EQ(36u, id->size()) << *id;

        ASSERT_NO_FATAL_FAILURE(expectAskedInOrder(groups(), "online", ONLINE, nullptr));
    }

    // Each group's cluster is asked `action` once, after the group before it
    // and before any after it; the tier then reports the group in `state` to
    // its cluster and the controller (`to`, or east).
    void expectAskedInOrder(const std::vector<std::pair<ClusterNode*, std::string>>& order, const char* action,
                            int state, const ClusterNode* to)
    {
        long long previous = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            ClusterNode& n = *order[i].first;
            const std::string& g = order[i].second;
            ASSERT_TRUE(waitUntil([&] { return tierCalls(n, action, g).size() == 1; }, 20))
                << g << " never asked " << action << "\n" << (to != nullptr ? *to : n).daemon.output();
            long long when = tierCalls(n, action, g)[0];
            EXPECT_LT(previous, when) << g;
            previous = when;
            for (size_t j = i + 1; j < order.size(); ++j)
                EXPECT_TRUE(tierCalls(*order[j].first, action, order[j].second).empty())
                    << order[j].second << " asked " << action << " before " << g;
            std::string rep = report(n, g, state, to);
            ASSERT_NE(std::string::npos, rep.find("\"Update Successful\"")) << g << ": " << rep;
        }
    }

    // The service's groups in dependency order, children first.
    std::vector<std::pair<ClusterNode*, std::string>> groups()
    {
        return {{&north, "north:db"}, {&west, "west:app"}, {&east, "east:web"}};
    }

    static const int OFFLINE = 1;
    static const int ONLINE = 4;

    bool black_hole = false;
    std::map<std::string, std::string> tier_states;  // node name -> its tier state file
    std::unique_ptr<standin::StandinBroker> broker;
    ClusterNode east;
    ClusterNode west;
    ClusterNode north;
};

TEST_F(ZebdSystemTest, EveryClusterAnswersItsOwnHostAndRefusesOutsiders)
{
    for (ClusterNode* n : nodes())
        start(*n);

    // zebsvc on each cluster's own host, over its secure port with the
    // cluster's own identity: the service of all three clusters.
    for (ClusterNode* n : nodes()) {
        Outcome r = command(*n, ZEBSVC_PROGRAM, {"-state"});
        EXPECT_EQ(0, r.status) << n->name << ":\n" << r.out << "\n" << n->daemon.output();
        EXPECT_EQ(0u, r.out.find("Name        AvailabilityStatus \nshop        |")) << n->name << ":\n" << r.out;
        // Asked of its own cluster's daemon, under that cluster's identity.
        const std::string own = n->addr + " - " + n->uuid + "@" + ZEB_DOMAIN_AT + ".tul [";
        EXPECT_TRUE(waitUntil([&] { return n->accessLog().find(own) != std::string::npos; }, 5))
            << n->name << ":\n"
            << n->accessLog();
    }

    // From outside the clusters: an identity of the same broker that the
    // access list does not name is refused, none at all is not known.
    obtainClientCredential(STRANGER_UUID, STRANGER_PROFILE);
    obtainClientCredential(STRANGER_UUID, ANONYMOUS_PROFILE);
    const std::string state =
        post("{\"OperationType\" : \"-state\", \"ObjectType\" : \"QuillonService\", \"CLIOperation\" : 1}");
    for (ClusterNode* n : nodes()) {
        SecureReply stranger = secureExchange(STRANGER_PROFILE, true, state, n->addr);
        ASSERT_EQ("done", stranger.stage) << n->name << ": " << stranger.status << " " << stranger.text;
        EXPECT_EQ(0u, stranger.text.find(std::string("peer tul ") + ZEB_DOMAIN_AT + " " + n->uuid + "\n"))
            << stranger.text;
        EXPECT_NE(std::string::npos, stranger.text.find("HTTP/1.1 403")) << n->name << ": " << stranger.text;
        EXPECT_EQ(std::string::npos, stranger.text.find("QuillonServices")) << stranger.text;

        SecureReply none = secureExchange(ANONYMOUS_PROFILE, false, state, n->addr);
        ASSERT_EQ("done", none.stage) << n->name << ": " << none.status << " " << none.text;
        EXPECT_NE(std::string::npos, none.text.find("HTTP/1.1 401")) << n->name << ": " << none.text;
        EXPECT_EQ(std::string::npos, none.text.find("QuillonServices")) << none.text;
    }
    for (ClusterNode* n : nodes()) {
        std::string log;
        EXPECT_TRUE(waitUntil(
            [&] {
                log = n->accessLog();
                return log.find(std::string(OUTSIDE_ADDR) + " - " + STRANGER_UUID) != std::string::npos &&
                       log.find("\" 403 ") != std::string::npos && log.find("\" 401 ") != std::string::npos;
            },
            10))
            << n->name << ":\n"
            << log;
        EXPECT_TRUE(n->daemon.running()) << n->daemon.output();
    }
}


TEST_F(ZebdSystemTest, StartOnEastBringsGroupsOnlineInDependencyOrderAcrossClusters)
{
    std::string id;
    startInOrder(&id);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<ClusterNode*, std::string>> order = groups();

    // One task with its subtasks, the same on every cluster.
    for (ClusterNode* n : nodes()) {
        Outcome t;
        EXPECT_TRUE(waitUntil(
            [&] {
                t = command(*n, ZEBTASK_PROGRAM, {"-display", id});
                return t.out.find("SubtasksCompleted 3\n") != std::string::npos;
            },
            20))
            << n->name << ":\n"
            << t.out;
        EXPECT_NE(std::string::npos, t.out.find("ObjectName        shop\n")) << t.out;
        EXPECT_NE(std::string::npos, t.out.find("SubtasksTotal     3\n")) << t.out;
        EXPECT_NE(std::string::npos, t.out.find("TaskId            " + id + "\n")) << t.out;
        t = command(*n, ZEBTASK_PROGRAM, {"-subtasks", id});
        EXPECT_EQ(0, t.status) << n->name << ": " << t.out;
        size_t last = 0;
        for (const auto& [gn, g] : order) {
            size_t here = t.out.find("ObjectName   " + g + "\n");
            EXPECT_NE(std::string::npos, here) << n->name << ": " << g << "\n" << t.out;
            EXPECT_LE(last, here) << n->name << ": " << g << "\n" << t.out;
            last = here == std::string::npos ? last : here;
        }
        EXPECT_EQ(std::string::npos, t.out.find("|INITIATED|")) << n->name << ":\n" << t.out;
    }
    Outcome state;
    EXPECT_TRUE(waitUntil(
        [&] {
            state = command(west, ZEBSVC_PROGRAM, {"-state"});
            return state.out.find("shop        |ONLINE|") != std::string::npos;
        },
        30))
        << state.out;
}

// A discovery of north that read the tier while north:db was still offline
// and is slow to report it (as under load): the tier's online report comes
// after that discovery's report, and the controller and the standby keep
// north:db online.
TEST_F(ZebdSystemTest, TierReportComesAfterADiscoveryThatReadTheOldState)
{
    start(east);
    start(west);
    start(north, {{"ZEB_STANDIN_DISCOVERY_PAUSE", "3"}});
    ASSERT_FALSE(HasFatalFailure());
    for (ClusterNode* n : nodes())
        obtainClientCredential(n->uuid, "/var/zebclient-" + n->name);
    std::string r = report(north, "north:db", OFFLINE);
    ASSERT_NE(std::string::npos, r.find("\"Update Successful\"")) << r;

    // East asks north for fresh states, as after a reconnect; north's
    // discovery holds the tier's lock while it reads and reports.
    const std::string calls = north.root + "/calls";
    const std::string lock_file = calls + "/tier.states.lock";
    auto discovery_busy = [&] {
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    };
    SecureReply ask = secureExchange(
        "/var/zebclient-east", true,
        post("{\"OperationType\" : \"-request-state-update\", \"ObjectType\" : \"ServiceGroup\", "
             "\"SourceCluster\" : \"east\"}"),
        north.addr);
    ASSERT_NE(std::string::npos, ask.text.find("\"-ack\"")) << ask.stage << " " << ask.text;
    ASSERT_TRUE(waitUntil(discovery_busy, 20)) << north.daemon.output();

    r = report(north, "north:db", ONLINE);
    ASSERT_NE(std::string::npos, r.find("\"Update Successful\"")) << r;
    // The report waited for the discovery's, which carried the old state.
    std::vector<pid_t> reported = zebtest::standinPids(calls, "kolqh_report");
    EXPECT_FALSE(reported.empty()) << "the report did not wait for the discovery under way";
    for (pid_t pid : reported)
        EXPECT_NE(std::string::npos, readFile(calls + "/kolqh_report." + std::to_string(pid))
                                         .find("\"north:db\", \"Attributes\" : [{\"AttributeName\" : \"State\", "
                                               "\"Value\" : 1}"));

    const std::string db_state = post("{\"OperationType\" : \"-state\", \"ObjectType\" : \"ServiceGroup\", "
                                      "\"CLIOperation\" : 1, \"ObjectNames\" : [\"north:db\"]}");
    auto online_on = [&](const ClusterNode& n) {
        SecureReply s = secureExchange("/var/zebclient-" + n.name, true, db_state, n.addr);
        return s.text.find("\"State\" : 4,") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil([&] { return online_on(east) && online_on(west); }, 30))
        << east.daemon.output() << "\n" << west.daemon.output();
    // Every discovery under way has reported by now, none of them after the
    // online report.
    ASSERT_TRUE(waitUntil([&] { return !discovery_busy(); }, 30));
    EXPECT_TRUE(online_on(east)) << east.daemon.output();
    EXPECT_TRUE(online_on(west)) << west.daemon.output();
    EXPECT_EQ(std::string::npos, east.daemon.output().find("The service group 'north:db' has '0' previous fault, "
                                                           "'0' new fault.The previous state was 'online'"))
        << east.daemon.output();
}

TEST_F(ZebdSystemTest, WestTakesOverWhenEastIsKilledAndStopsTheServiceInReverseOrder)
{
    std::string id;
    startInOrder(&id);
    ASSERT_FALSE(HasFatalFailure());

    // East dies without a word; west, the backup, takes the role once the
    // silence window (3 beats of 2 s) has passed, and shows the service.
    east.daemon.kill();
    const std::string take_over = "Local Cluster 'west' is taking over Controller Role for Quillon Service 'shop'";
    ASSERT_TRUE(waitUntil([&] { return west.daemon.output().find(take_over) != std::string::npos; }, 30))
        << west.daemon.output();
    EXPECT_EQ(std::string::npos, north.daemon.output().find("Local Cluster 'north' is taking over"))
        << north.daemon.output();
    // The tiers report to the new controller what they run (east's daemon is
    // gone).
    for (const auto& [n, g] : groups()) {
        std::string rep = report(*n, g, ONLINE, &west);
        ASSERT_NE(std::string::npos, rep.find("\"Update Successful\"")) << g << ": " << rep;
    }
    Outcome state;
    EXPECT_TRUE(waitUntil(
        [&] {
            state = command(west, ZEBSVC_PROGRAM, {"-state"});
            return state.out.find("shop        |ONLINE|") != std::string::npos;
        },
        30))
        << state.out;

    // East comes back: its first pass leaves west the controller, which
    // beats towards it from its next pass on (the receipt is a debug line).
    start(east, {{"ZEB_DEBUG_LOG_TAGS", "DBG_MSG"}});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(std::string::npos, east.daemon.output().find("Local Cluster 'east' is taking over"))
        << east.daemon.output();
    EXPECT_TRUE(waitUntil(
        [&] {
            return east.daemon.output().find("Received heartbeat message from controller cluster 'west'") !=
                   std::string::npos;
        },
        30))
        << east.daemon.output();
    // Its tier reports east's group again once it is back (through zebsvc on
    // east's host): the restarted daemon knows its state.
    const std::string web_state = post("{\"OperationType\" : \"-state\", \"ObjectType\" : \"ServiceGroup\", "
                                       "\"CLIOperation\" : 1, \"ObjectNames\" : [\"east:web\"]}");
    SecureReply web;
    EXPECT_TRUE(waitUntil(
        [&] {
            web = secureExchange("/var/zebclient-east", true, web_state, east.addr);
            return web.text.find("\"State\" : 4,") != std::string::npos;
        },
        30))
        << web.stage << " " << web.text << "\n"
        << east.daemon.output();

    // zebsvc -stop through west: each group's cluster is told to take it
    // offline only once every group depending on it is offline.
    Outcome r = command(west, ZEBSVC_PROGRAM, {"-stop", "shop"});
    ASSERT_EQ(0, r.status) << r.out << west.daemon.output();
    std::vector<std::pair<ClusterNode*, std::string>> order = groups();
    std::reverse(order.begin(), order.end());
    ASSERT_NO_FATAL_FAILURE(expectAskedInOrder(order, "offline", OFFLINE, &west));
    EXPECT_TRUE(waitUntil(
        [&] {
            state = command(west, ZEBSVC_PROGRAM, {"-state"});
            return state.out.find("shop        |OFFLINE|") != std::string::npos;
        },
        30))
        << state.out;
    // Still west's role after east's return.
    EXPECT_EQ(std::string::npos, east.daemon.output().find("Local Cluster 'east' is taking over"))
        << east.daemon.output();
    EXPECT_TRUE(west.daemon.running()) << west.daemon.output();
}

// A fourth cluster in the snapshot whose address takes connections (the
// kernel completes them) and never answers a byte.
class ZebdSystemBlackHoleTest : public ZebdSystemTest {
protected:
    void SetUp() override
    {
        black_hole = true;
        ZebdSystemTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        std::string out;
        ASSERT_EQ(0, run({"/usr/sbin/ip", "addr", "add", std::string(SOUTH_ADDR) + "/32", "dev", "zebbr0"}, &out))
            << out;
        hole = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_LE(0, hole);
        int on = 1;
        ::setsockopt(hole, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)SECURE_PORT);
        ASSERT_EQ(1, ::inet_pton(AF_INET, SOUTH_ADDR, &a.sin_addr));
        ASSERT_EQ(0, ::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, ::listen(hole, 512));
    }
    void TearDown() override
    {
        if (hole >= 0)
            ::close(hole);
        ZebdSystemTest::TearDown();
    }

    // Connections the daemons made to the black hole (taken off its queue).
    int drainHole()
    {
        int n = 0;
        for (int c; (c = ::accept4(hole, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
            ::close(c);
        return n;
    }

    static int openDescriptors(pid_t pid)
    {
        int n = 0;
        if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            while (dirent* e = ::readdir(d))
                n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }

    int hole = -1;
};

TEST_F(ZebdSystemBlackHoleTest, SilentPeerBlocksNeitherTheOthersNorLeaksDescriptors)
{
    auto began = std::chrono::steady_clock::now();
    std::string id;
    startInOrder(&id);
    ASSERT_FALSE(HasFatalFailure());
    for (ClusterNode* n : nodes()) {
        Outcome t = command(*n, ZEBTASK_PROGRAM, {"-display", id});
        EXPECT_EQ(0, t.status) << n->name << ": " << t.out;
    }
    // Each daemon went on while its requests to south hung until their time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(45));

    // Descriptors held now, and after more requests and passes.
    std::vector<int> before;
    for (ClusterNode* n : nodes())
        before.push_back(openDescriptors(n->daemon.pid()));
    // The daemons asked south at start-up (state, version) and went on.
    EXPECT_LT(0, drainHole()) << "no daemon tried south\n" << east.daemon.output();
    for (int round = 0; round < 3; ++round)
        for (ClusterNode* n : nodes()) {
            Outcome st = command(*n, ZEBSVC_PROGRAM, {"-state"});
            EXPECT_EQ(0, st.status) << n->name << ": " << st.out;
        }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (size_t i = 0; i < before.size(); ++i) {
        ClusterNode& n = *nodes()[i];
        int after = 0;
        // A request to south in flight holds one descriptor until its time-out.
        EXPECT_TRUE(waitUntil([&] { return (after = openDescriptors(n.daemon.pid())) <= before[i]; }, 10))
            << n.name << ": " << before[i] << " descriptors before, " << after << " after";
        EXPECT_LT(0, before[i]) << n.name;
        EXPECT_TRUE(n.daemon.running()) << n.daemon.output();
    }
}

}  // namespace
