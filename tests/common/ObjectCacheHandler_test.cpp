// The "ObjectCache" operations at intake and when performed, who may send
// them, and the messages the object cache sends to peer daemons.
#include <cstdlib>
#include <memory>
#include <string>

#include "BizFixture.h"
#include "ObjectCache.h"
#include "OperationSource.h"
#include "TestSupport.h"

using namespace biztest;

namespace {

const char* const kAck = "{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"ObjectCache\",\n\"IsOperationList\" : 0}";

// The shared world is small: the local cluster east controls the service "shop", which has one
// group on east and one on the peer west. Tests that need another state change it themselves.
class ObjectCacheHandlerTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        // The flag is static, so a snapshot taken by an earlier test in the same process would
        // otherwise still show here.
        ObjectCache::first_snapshot_received = false;
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        QuillonService* shop = service("shop", "east");
        group(east, "web", shop);
        group(west, "app", shop);
        // Building the world may itself leave log entries or calls behind. The tests compare exact
        // counts and whole id lists, so recording has to start empty.
        clear_records();
    }

    // The operation of a JSON text; the parsed data is kept for its lifetime.
    ZEBOperation* op(const std::string& text)
    {
        // The operation is built from the parsed object, so the parsed data goes into the fixture
        // first and stays there while the operation is in use.
        held.push_back(parse_object(text));
        ZEBOperation* o = ZEBOperation::create_from_JSON_data(held.back().object());
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // creation is reported here and the null pointer is still handed back.
        EXPECT_NE(nullptr, o) << text;
        // The fixture owns the operation and the caller gets a plain pointer. That lets a test run
        // one operation twice, at intake and then performed, without deleting it.
        ops.emplace_back(o);
        return o;
    }

    // With perform false the operation is handled as at intake, with true as when it is taken up
    // for execution. The sender is passed separately from the message, so a test can make the two
    // disagree.
    std::string run(ZEBOperation* o, bool perform, const OperationSource& from)
    {
        return take_text(ObjectCache::process_operation(o, perform, from));
    }

    // The extra members are pasted straight after the ObjectType value, so a non-empty text must
    // begin with its own comma, as in ", \"SourceCluster\" : \"west\"".
    static std::string simple(const char* type, const char* extra = "")
    {
        return std::string("{\"OperationType\" : \"") + type + "\", \"ObjectType\" : \"ObjectCache\"" + extra + "}";
    }

    // These two are set in the fixture's SetUp() alone. A test that calls BizTest::TearDown() and
    // BizTest::SetUp() directly does not refresh them and must not use them afterwards.
    Cluster* east = nullptr;
    Cluster* west = nullptr;
    // Declared before ops on purpose of lifetime: members are destroyed in reverse order, so the
    // operations go before the parsed data they were made from.
    std::vector<Parsed> held;
    std::vector<std::unique_ptr<ZEBOperation>> ops;
    const OperationSource from_west{"u-west", false};
    // No test registers this uuid, so it stands for a sender that has an identity but no known
    // cluster.
    const OperationSource from_stranger{"u-stranger", false};
    // A program on this host has no cluster uuid; the second field is what sets it apart from a
    // peer without an identity, {nullptr, false}.
    const OperationSource from_cli{nullptr, true};
};

// Compared with the fixture's world this adds the cluster south and gives "shop" the group
// south:db in place of west:app, so both an addition and a removal can be seen. Some tests swap
// members by searching for their exact text; if the spacing here changes, the search finds nothing
// and std::string::replace throws.
const char* const kSnapshotFromWest = R"({"OperationType" : "-snapshot", "ObjectType" : "ObjectCache",
 "SourceCluster" : "west", "TargetClusterName" : "east",
 "Snapshot" : {"Clusters" : [{"ClusterUUID" : "u-east", "Name" : "east"}, {"ClusterUUID" : "u-west", "Name" : "west"},
   {"ClusterUUID" : "u-south", "Name" : "south"}],
  "ServiceGroups" : [{"ClusterName" : "east", "GroupName" : "web"}, {"ClusterName" : "south", "GroupName" : "db"}],
  "QuillonServices" : [{"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "south:db"]}]}})";

}  // namespace

TEST_F(ObjectCacheHandlerTest, PingIsAcknowledgedAndAnsweredWhenPerformed)
{
    ZEBOperation* ping = op(simple("-ping", ", \"SourceCluster\" : \"west\""));
    EXPECT_EQ(kAck, run(ping, false, from_west));
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << "the answer waits for the queued operation";
    // The performed ping has no direct reply: its answer is a separate "-alive" message, posted to
    // the sender's cluster and examined below.
    EXPECT_EQ("<none>", run(ping, true, from_west));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    const zebdouble::Post& p = zebdouble::rec().posts[0];
    EXPECT_EQ("u-west", p.cluster_uuid);
    EXPECT_EQ("/ZEB", p.path);
    EXPECT_FALSE(p.has_address);
    EXPECT_TRUE(p.verbose);
    // The message is parsed and not compared as text, so the order and spacing of its members are
    // free to change.
    Parsed alive = parse_object(p.text);
    ASSERT_NE(nullptr, alive.object());
    EXPECT_STREQ("-alive", alive.object()->inquire("OperationType", false)->getstr());
    EXPECT_STREQ("ObjectCache", alive.object()->inquire("ObjectType", false)->getstr());
    EXPECT_STREQ("east", alive.object()->inquire("SourceCluster", false)->getstr());
    EXPECT_STREQ("node1", alive.object()->inquire("SourceSystem", false)->getstr());
    // Presence alone is checked, so a new version number does not break the test.
    EXPECT_NE(nullptr, alive.object()->inquire("SourceMajorVersion", false));
}

TEST_F(ObjectCacheHandlerTest, PingActsForTheAuthenticatedClusterOnly)
{
    // The message claims another cluster than the one that sent it.
    ZEBOperation* forged = op(simple("-ping", ", \"SourceCluster\" : \"east\""));
    EXPECT_EQ("<none>", run(forged, false, from_west));
    EXPECT_EQ("<none>", run(forged, true, from_west));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // One entry for the refusal at intake and one for the refusal when performed: the sender is
    // checked at both stages.
    EXPECT_EQ(2u, zebdouble::log_count(40995));

    // Without a claim the answer goes to the sender, whatever it is.
    EXPECT_EQ("<none>", run(op(simple("-ping")), true, from_west));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);

    // An unknown sender gets nothing; the cluster is reported not found.
    clear_records();
    EXPECT_EQ("<none>", run(op(simple("-ping")), true, from_stranger));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // The sender's uuid leads to no cluster and the message names none, which is why the log text
    // below has no name to show.
    EXPECT_EQ(1u, zebdouble::log_count(40130));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Cluster '(nullptr)' not found"));
}

TEST_F(ObjectCacheHandlerTest, AliveAndHeartbeatAreDoneAtIntake)
{
    ZEBOperation* alive = op(simple("-alive"));
    // The acknowledgement belongs to intake. Performing the same operation afterwards gives no
    // reply.
    EXPECT_EQ(kAck, run(alive, false, from_west));
    EXPECT_EQ("<none>", run(alive, true, from_west));

    // west controls nothing the local cluster stands by for: a false heartbeat.
    ZEBOperation* hb = op(simple("-controller-hb", ", \"SourceCluster\" : \"west\""));
    EXPECT_EQ(kAck, run(hb, false, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40326));
    EXPECT_EQ("<none>", run(hb, true, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40326)) << "nothing more when performed";

    // From a cluster that is not registered: acknowledged, otherwise ignored.
    EXPECT_EQ(kAck, run(op(simple("-controller-hb")), false, from_stranger));
    EXPECT_EQ(1u, zebdouble::log_count(40326));

    // A heartbeat claiming to come from west but sent by another cluster is dropped.
    clear_records();
    // This is the same operation that was accepted from west above; the sender alone differs, and
    // its uuid does not match the claimed name.
    EXPECT_EQ("<none>", run(hb, false, from_stranger));
    EXPECT_EQ(0u, zebdouble::log_count(40326));
    EXPECT_EQ(1u, zebdouble::log_count(40995));
}

TEST_F(ObjectCacheHandlerTest, SnapshotFromARegisteredPeerIsTaken)
{
    ZEBOperation* snap = op(kSnapshotFromWest);
    EXPECT_EQ(kAck, run(snap, false, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40132));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Processing snapshot from cluster 'west'."));
    EXPECT_EQ(nullptr, Cluster::find("u-south")) << "nothing is applied at intake";
    EXPECT_FALSE(ObjectCache::first_snapshot_received);

    // Performing the operation is what changes the world: the flag is set, south and its group
    // appear, and west:app goes because the service's new group list leaves it out.
    EXPECT_EQ("<none>", run(snap, true, from_west));
    EXPECT_TRUE(ObjectCache::first_snapshot_received);
    EXPECT_NE(nullptr, Cluster::find("u-south"));
    EXPECT_NE(nullptr, ServiceGroup::find("south:db"));
    EXPECT_EQ(nullptr, ServiceGroup::find("west:app")) << "the service dropped it";
    EXPECT_EQ(1u, zebdouble::log_count(40103));
    EXPECT_EQ(1u, zebdouble::log_count(40104));
    EXPECT_EQ(1u, zebdouble::log_count(40124));
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
    // The peers changed (west for south): the access list follows.
    EXPECT_EQ(1u, zebdouble::calls_of("gen_new_acl").size());

    // The same picture again changes no peer: the list stays as written.
    clear_records();
    // West lost its group but is still listed among the snapshot's clusters, so it remains
    // registered and its second snapshot is accepted too.
    EXPECT_EQ("<none>", run(op(kSnapshotFromWest), true, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40104));
    EXPECT_TRUE(zebdouble::calls_of("gen_new_acl").empty());
}

TEST_F(ObjectCacheHandlerTest, SnapshotFromAnyoneElseIsRefusedAndLogged)
{
    // Each case pairs a message text and a sender with the id of the log entry that its refusal
    // must produce.
    struct Case {
        const char* what;
        std::string text;
        OperationSource from;
        s32 message;
    };
    std::string to_west = kSnapshotFromWest;
    // The count is the length of the member being replaced: 19 characters for the quoted key, 3
    // for the separator and 6 for the quoted value make 28. For "SourceCluster" it is 15 + 3 + 6 =
    // 24.
    to_west.replace(to_west.find("\"TargetClusterName\" : \"east\""), 28, "\"TargetClusterName\" : \"west\"");
    std::string untargeted = kSnapshotFromWest;
    // Renaming the key leaves the snapshot without a TargetClusterName, which must be refused with
    // the same id as a wrong one.
    untargeted.replace(untargeted.find("\"TargetClusterName\" : \"east\""), 28, "\"Target\" : \"east\"");
    std::string claims_east = kSnapshotFromWest;
    claims_east.replace(claims_east.find("\"SourceCluster\" : \"west\""), 24, "\"SourceCluster\" : \"east\"");
    const Case cases[] = {
        {"an unregistered cluster", kSnapshotFromWest, {"u-stranger", false}, 40971},
        {"no authenticated sender", kSnapshotFromWest, {nullptr, false}, 40971},
        {"written for another cluster", to_west, {"u-west", false}, 40973},
        {"written for no cluster", untargeted, {"u-west", false}, 40973},
        {"claiming to be the local cluster", claims_east, {"u-west", false}, 40972},
    };
    for (const Case& c : cases) {
        // This empties the records but does not rebuild the clusters and groups. The cases share
        // one world, and the checks at the end of the loop confirm that a refusal left it as it
        // was.
        clear_records();
        ZEBOperation* snap = op(c.text);
        EXPECT_EQ("<none>", run(snap, false, c.from)) << c.what;
        EXPECT_EQ("<none>", run(snap, true, c.from)) << c.what;
        // Two entries, since the operation is run at intake and again as performed, and it is
        // refused both times.
        EXPECT_EQ(2u, zebdouble::log_count(c.message)) << c.what;
        EXPECT_EQ(0u, zebdouble::log_count(40103)) << c.what;
        EXPECT_EQ(nullptr, Cluster::find("u-south")) << c.what;
        EXPECT_NE(nullptr, ServiceGroup::find("west:app")) << c.what;
        EXPECT_FALSE(ObjectCache::first_snapshot_received) << c.what;
        EXPECT_TRUE(zebdouble::calls_of("refresh_discovery").empty()) << c.what;
    }
}

TEST_F(ObjectCacheHandlerTest, SnapshotFromTheLocalClustersOwnIdentity)
{
    std::string own = kSnapshotFromWest;
    own.replace(own.find("\"SourceCluster\" : \"west\""), 24, "\"SourceCluster\" : \"east\"");
    // A program on this host.
    EXPECT_EQ("<none>", run(op(own), true, from_cli));
    EXPECT_NE(nullptr, Cluster::find("u-south"));

    // The local cluster's daemon identity before its cluster is registered.
    BizTest::TearDown();
    BizTest::SetUp();
    // With no cluster registered, this uuid is what identifies the sender below as the local
    // cluster and keeps it from being refused as unregistered.
    zebdouble::rec().local_cluster_uuid = "u-east";
    EXPECT_EQ("<none>", run(op(own), true, OperationSource{"u-east", false}));
    EXPECT_NE(nullptr, Cluster::find("u-south"));
    EXPECT_EQ(0u, zebdouble::log_count(40971));
}

TEST_F(ObjectCacheHandlerTest, SnapshotWithoutSnapshotMemberStillCounts)
{
    // The message is correctly addressed but carries no content. It still sets the flag and
    // refreshes discovery, while existing groups stay and 40124, logged for a full snapshot, does
    // not appear.
    EXPECT_EQ("<none>", run(op(simple("-snapshot", ", \"TargetClusterName\" : \"east\"")), true, from_west));
    EXPECT_TRUE(ObjectCache::first_snapshot_received);
    EXPECT_EQ(1u, zebdouble::log_count(40103));
    EXPECT_EQ(1u, zebdouble::log_count(40104));
    EXPECT_EQ(0u, zebdouble::log_count(40124));
    EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
    EXPECT_NE(nullptr, ServiceGroup::find("west:app"));
}

TEST_F(ObjectCacheHandlerTest, RequestSnapshotSendsTheRequestersPicture)
{
    ZEBOperation* req = op(simple("-request-snapshot", ", \"SourceCluster\" : \"west\", \"SourceSystem\" : \"w1\""));
    EXPECT_EQ(kAck, run(req, false, from_west));
    // The two spaces after "snapshot" are part of the logged text and must match.
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("Received request for snapshot  from cluster 'west'."));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // Built before the request is performed, for the same target, so the posted text can be
    // compared as a whole. This call adds no log entry, or the id list below would be longer.
    std::string expected = take_text(ObjectCache::generate_snapshot("west"));
    EXPECT_EQ("<none>", run(req, true, from_west));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_EQ(expected, zebdouble::rec().posts[0].text);
    EXPECT_NE(std::string::npos, expected.find("\"TargetClusterName\" : \"west\""));
    // 40131 comes from intake and the rest from performing: 40133 as the request is taken up,
    // 40107 for the attempt at the named source system, 40108 for its success.
    EXPECT_EQ((std::vector<s32>{40131, 40133, 40107, 40108}), zebdouble::log_ids());
    // The mark goes on the cluster that was sent a snapshot, not on the local one.
    EXPECT_TRUE(west->get_first_snapshot());
    EXPECT_FALSE(east->get_first_snapshot());
}

TEST_F(ObjectCacheHandlerTest, RequestSnapshotAttempts)
{
    // Both attempts refused: logged, the cluster not marked.
    zebdouble::rec().transport_fails = true;
    EXPECT_EQ("<none>", run(op(simple("-request-snapshot", ", \"SourceSystem\" : \"w1\"")), true, from_west));
    // The ids show both attempts: 40107 for the source system, then 40110 for the cluster's
    // address, each followed by 40109 because the transport refused it.
    EXPECT_EQ((std::vector<s32>{40133, 40107, 40109, 40110, 40109}), zebdouble::log_ids());
    EXPECT_FALSE(west->get_first_snapshot());

    // No source system: one attempt to the cluster's address.
    clear_records();
    zebdouble::rec().transport_fails = false;
    EXPECT_EQ("<none>", run(op(simple("-request-snapshot")), true, from_west));
    EXPECT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ((std::vector<s32>{40133, 40110, 40108}), zebdouble::log_ids());
    EXPECT_TRUE(west->get_first_snapshot());

    // A refused first attempt is made once more.
    clear_records();
    // Exactly one post is refused, then the transport works again. A refused post is not recorded,
    // so one post is expected although two attempts were made.
    zebdouble::rec().transport_refusals = 1;
    EXPECT_EQ("<none>", run(op(simple("-request-snapshot", ", \"SourceSystem\" : \"w1\"")), true, from_west));
    EXPECT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ((std::vector<s32>{40133, 40107, 40109, 40110, 40108}), zebdouble::log_ids());
}

TEST_F(ObjectCacheHandlerTest, RequestSnapshotFromUnknownOrForgedSenders)
{
    EXPECT_EQ("<none>", run(op(simple("-request-snapshot")), true, from_stranger));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // A sender with a uuid that matches no cluster gets its own log entry, unlike the next case,
    // where there is no uuid to look up.
    EXPECT_EQ(1u, zebdouble::log_count(40134));

    clear_records();
    EXPECT_EQ("<none>", run(op(simple("-request-snapshot")), true, OperationSource{nullptr, false}));
    EXPECT_EQ((std::vector<s32>{40133}), zebdouble::log_ids()) << "no source at all: nothing to answer";

    // A request naming west sent by another cluster gets nothing, not even an ack.
    clear_records();
    ZEBOperation* forged = op(simple("-request-snapshot", ", \"SourceCluster\" : \"west\""));
    EXPECT_EQ("<none>", run(forged, false, from_stranger));
    EXPECT_EQ("<none>", run(forged, true, from_stranger));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_FALSE(west->get_first_snapshot());
}

TEST_F(ObjectCacheHandlerTest, ConfigurationUpdateReloadsTheFile)
{
    zebtest::TempDir dir("objcache");
    // The configuration directory is read from the environment, which belongs to the whole
    // process; it is removed at the end so that later tests do not see this directory.
    setenv("ZEB_CONF", dir.path().c_str(), 1);
    ZEBOperation* note = op(simple("-notify-config-update"));
    EXPECT_EQ(kAck, run(note, false, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40125));

    // No file: the load fails and nothing else happens.
    clear_records();
    EXPECT_EQ("<none>", run(note, true, from_west));
    EXPECT_EQ(1u, zebdouble::log_count(40116));
    EXPECT_TRUE(zebdouble::calls_of("gen_new_acl").empty());

    // The file describes the same objects as the fixture, so what is observed below comes from the
    // reload itself and not from a changed world. The loop is pointless without the file, hence
    // the fatal assertion.
    ASSERT_TRUE(zebtest::writeFile(dir.file("zebmain.json"), R"({"TargetClusterName" : "east", "Snapshot" : {
      "Clusters" : [{"ClusterUUID" : "u-east", "Name" : "east"}, {"ClusterUUID" : "u-west", "Name" : "west"}],
      "ServiceGroups" : [{"ClusterName" : "east", "GroupName" : "web"}, {"ClusterName" : "west", "GroupName" : "app"}],
      "QuillonServices" : [{"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "west:app"]}]}})"));
    // The second pass makes writing the access list fail. That adds 40118 but does not stop the
    // reload: discovery is still refreshed and west is still asked for its state.
    for (bool acl_written : {true, false}) {
        clear_records();
        zebdouble::rec().acl_written = acl_written;
        EXPECT_EQ("<none>", run(note, true, from_west));
        EXPECT_EQ(1u, zebdouble::log_count(40117));
        EXPECT_EQ(acl_written ? 0u : 1u, zebdouble::log_count(40118));
        EXPECT_EQ(1u, zebdouble::calls_of("gen_new_acl").size());
        EXPECT_EQ(1u, zebdouble::calls_of("refresh_discovery").size());
        // The state of the groups on west is asked for.
        EXPECT_EQ(1u, zebdouble::log_count(40127));
        ASSERT_EQ(1u, zebdouble::rec().posts.size());
        EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
        EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"-request-state-update\""));
    }
    unsetenv("ZEB_CONF");
}

TEST_F(ObjectCacheHandlerTest, DumpIsAnsweredAtOnce)
{
    ZEBOperation* dump = op(simple("-dump"));
    // A null name list gives the full dump, which is what a "-dump" without ObjectNames must
    // return.
    std::string expected = take_text(ObjectCache::generate_dump("east", nullptr));
    EXPECT_EQ(expected, run(dump, false, from_west)) << "a peer's dump is answered at intake";
    EXPECT_EQ(expected, run(dump, true, from_cli));
    EXPECT_EQ(2u, zebdouble::log_count(40135));

    ZEBOperation* missing = op(simple("-dump", ", \"ObjectNames\" : [\"shop\", \"nothing\"]"));
    // One unknown name replaces the whole reply with the error, even though "shop" exists.
    EXPECT_EQ("Quillon Service nothing does not exist", run(missing, true, from_cli));

    BizTest::TearDown();
    BizTest::SetUp();
    // With no cluster registered the reply is an empty object. The named service does not exist
    // here either, yet no error is given.
    EXPECT_EQ("{}", run(op(simple("-dump", ", \"ObjectNames\" : [\"shop\"]")), true, from_cli));
}

TEST_F(ObjectCacheHandlerTest, OtherTypesAreNeitherAcknowledgedNorPerformed)
{
    for (const char* type : {"-snapshot-ack", "-bogus", "-update"}) {
        ZEBOperation* o = op(simple(type));
        EXPECT_EQ("<none>", run(o, false, from_west)) << type;
        EXPECT_EQ("<none>", run(o, true, from_west)) << type;
    }
    // A null operation is tolerated and gives a null reply; the sender argument is left to its
    // default.
    EXPECT_EQ(nullptr, ObjectCache::process_operation(nullptr, false));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // The log was emptied at the end of SetUp(), so this covers the whole test: none of these
    // operations leaves an entry.
    EXPECT_TRUE(zebdouble::rec().log.empty());
}

TEST_F(ObjectCacheHandlerTest, MessagesToPeers)
{
    clock.advance(100);
    EXPECT_TRUE(ObjectCache::request_snapshot("u-west"));
    // Advancing the clock first makes this stamp differ from the one at the start, and the next
    // advance makes the refused request's stamp differ from this one.
    EXPECT_EQ(static_cast<s32>(clock.now()), ObjectCache::time_last_snap_polled);
    clock.advance(5);
    EXPECT_FALSE(ObjectCache::request_snapshot("u-nowhere")) << "the transport refuses an unknown cluster";
    EXPECT_EQ(static_cast<s32>(clock.now()), ObjectCache::time_last_snap_polled) << "stamped whatever the result";
    EXPECT_TRUE(ObjectCache::notify_config_update("u-west"));
    EXPECT_TRUE(ObjectCache::notify_request_state_update("u-west"));
    // Four messages were tried; the one to the unknown cluster was refused and is not recorded, so
    // the indexes below match the three accepted ones in calling order.
    ASSERT_EQ(3u, zebdouble::rec().posts.size());
    // The state request is addressed to "ServiceGroup", although ObjectCache sends it.
    const char* expected[][2] = {{"-request-snapshot", "ObjectCache"},
                                 {"-notify-config-update", "ObjectCache"},
                                 {"-request-state-update", "ServiceGroup"}};
    for (size_t i = 0; i < 3; i++) {
        Parsed msg = parse_object(zebdouble::rec().posts[i].text);
        ASSERT_NE(nullptr, msg.object());
        EXPECT_STREQ(expected[i][0], msg.object()->inquire("OperationType", false)->getstr());
        EXPECT_STREQ(expected[i][1], msg.object()->inquire("ObjectType", false)->getstr());
        EXPECT_STREQ("east", msg.object()->inquire("SourceCluster", false)->getstr());
    }
}

TEST_F(ObjectCacheHandlerTest, StateRequestsGoToTheCommunicators)
{
    EXPECT_TRUE(ObjectCache::request_state_from_communicators());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    // East controls "shop" and west holds one of its groups, so west is the one cluster asked; the
    // local cluster does not post to itself.
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Requesting cluster [u-west] for state update"));

    // The local cluster controls nothing any more: no communicator.
    clear_records();
    // Handing "shop" to west leaves east without a service to control. With nobody to ask, the
    // call returns false and posts nothing.
    QuillonService::find("shop")->set_controller_cluster("west");
    EXPECT_FALSE(ObjectCache::request_state_from_communicators());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}
